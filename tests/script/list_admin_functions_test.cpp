/*
 * Checks the Lua functions with which administration pages read and replace a domain's address,
 * file and folder lists, the site's own address rules and the transfer limits. A test opens a page
 * state with the text of a session, runs setters through Eval and compares what the getters
 * return, or asks the native option managers where the Lua view rounds or leaves something out.
 * Those managers are shared instances, so the fixture clears the domain's lists and limits in
 * TearDown, while tests that touch the site's rules empty them in their last call.
 */
#include "script/list_admin_functions.h"

#include <string>

#include <gtest/gtest.h>

#include "admin_domain_fixture.h"
#include "config/admin_option_manager.h"
#include "config/transfer_limit.h"

namespace {

// Scripts exchange sizes in whole MiB but CTransferLimit holds bytes: a 40 sent by a page is
// stored as 40 * kMiB.
constexpr int64_t kMiB = 1024 * 1024;

class ListAdminTest : public AdminDomainTest {
protected:
    // Empties what tests store for the domain, because they rely on a clean start: the first test
    // expects each list to have length 0. The site's address rules are not covered here, so a test
    // that sets them must clear them itself.
    void TearDown() override {
        auto script = Script();
        for (const char* setter :
             {"c_SetIPMaskList", "c_SetIPWhitelist", "c_SetFileMaskList", "c_SetSfvDirList"}) {
            script->Eval(std::string(setter) + "(" + Domain() + ", {})");
        }
        CTransferLimit cleared;
        Options()->UpdateTransferLimit(cleared, false);
        AdminDomainTest::TearDown();
    }

    // Each call builds a new PTR that lives only to the end of the calling statement, so no test
    // keeps one while a script runs.
    static CMultiBase<COptionManager>::PTR Options() {
        return CMultiBase<COptionManager>::PTR(CMultiBase<COptionManager>::getinstance(kDomain));
    }

    // Reads the limits without going through Lua, which is what lets tests compare exact bytes.
    static CTransferLimit Stored() {
        CTransferLimit limit;
        Options()->GetTransferLimit(limit, false);
        return limit;
    }

    // Every row of the list the getter returns, "key=value" fields joined by "," and rows by ";".
    static std::string Rows(LuaStateHolder& state, const std::string& getter,
                            const std::string& keys) {
        // ipairs keeps the rows in list order. tostring turns an absent field into "nil", so a
        // missing key and an empty string look different. A getter that returns nil makes ipairs
        // raise, and the text then starts with "error: ".
        return state.Eval(
            "local out = {} for _, row in ipairs(" + getter +
            ") do local fields = {} for key in string.gmatch('" + keys +
            "', '[^,]+') do fields[#fields + 1] = key .. '=' .. tostring(row[key]) end "
            "out[#out + 1] = table.concat(fields, ',') end return table.concat(out, ';')");
    }
};

TEST_F(ListAdminTest, ListsComeBackAsStoredWithSlashesAndDefaults) {
    struct Row {
        const char* name;
        const char* setter;
        const char* getter;
        const char* keys;
        const char* rows;
        const char* expected;
    };
    // Backslashes are escaped twice, for C++ and for Lua: four here are one in the stored value,
    // which must come back as a slash. Entries that are not tables ('skipped', 7, 42) vanish
    // without stopping the rows after them; an absent refuse reads as false and an absent comment
    // as empty.
    const Row rows[] = {
        {"address rules", "c_SetIPMaskList", "c_GetIPMaskList", "ip,refuse,comment",
         "{{'10.0.0.0\\\\8', true, 'lan'}, {'192.168.1.1'}, 'skipped', 7}",
         "ip=10.0.0.0/8,refuse=true,comment=lan;ip=192.168.1.1,refuse=false,comment="},
        {"white list", "c_SetIPWhitelist", "c_GetIPWhiteList", "ip,comment",
         "{{'1.2.3.4', 'office'}, {'5.6.7.*'}}", "ip=1.2.3.4,comment=office;ip=5.6.7.*,comment="},
        {"file masks", "c_SetFileMaskList", "c_GetFileMaskList", "filename,refuse",
         "{{'*.exe', true}, 'text', 42, {'dir\\\\*.tmp', false}}",
         "filename=*.exe,refuse=true;filename=dir/*.tmp,refuse=false"},
    };
    auto page = Page(kFull);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string getter = std::string(row.getter) + "(" + Domain() + ")";
        EXPECT_EQ(page->Eval("return #" + getter), "0");
        // An unknown domain gives nil, not an empty table, so a page can tell it from a domain
        // without rules.
        EXPECT_EQ(page->Eval(std::string("return ") + row.getter + "('nosuchdomain')"), "nil");
        page->Eval(std::string(row.setter) + "(" + Domain() + ", " + row.rows + ")");
        EXPECT_EQ(Rows(*page, getter, row.keys), row.expected);
        // Not a table: the list is emptied and the file rewritten.
        page->Eval(std::string(row.setter) + "(" + Domain() + ", nil)");
        EXPECT_EQ(page->Eval("return #" + getter), "0");
    }
    page->Eval("c_SetIPWhitelist(" + Domain() + ", {{'5.5.5.5', 'kept'}})");
    // Finding the address first proves that the setter saves at once; without this check the
    // search after the nil call would also pass if nothing were ever written.
    EXPECT_NE(ReadFile(DomainPath("settings.xml")).find("5.5.5.5"), std::string::npos);
    page->Eval("c_SetIPWhitelist(" + Domain() + ", nil)");
    EXPECT_EQ(ReadFile(DomainPath("settings.xml")).find("5.5.5.5"), std::string::npos);
}

TEST_F(ListAdminTest, SfvFoldersAreNormalised) {
    const std::string existing = DomainPath("");
    auto page = Page(kFull);
    page->Eval("c_SetSfvDirList(" + Domain() + ", {{'/srv/in\\\\rel'}, {'" + existing + "'}})");
    const std::string list = Rows(*page, "c_GetSfvDirList(" + Domain() + ")", "dir");
    // Only the first row is compared in full, since the second holds a path that depends on the
    // test's domain folder. The first shows the backslash turned into a slash and no slash added
    // at the end.
    EXPECT_EQ(list.substr(0, list.find(';')), "dir=/srv/in/rel");
    EXPECT_EQ(list.back(), '/') << "an existing folder ends in one slash";
}

TEST_F(ListAdminTest, AdministrationMasksHaveNoComment) {
    auto page = Page(kFull);
    page->Eval("c_SetAdminIPMaskList({{'127.0.0.1', false, 'dropped'}})");
    // "nil" here means the row has no comment key at all; a domain rule without a comment would
    // show "comment=".
    EXPECT_EQ(Rows(*page, "c_GetAdminIPMaskList()", "ip,refuse,comment"),
              "ip=127.0.0.1,refuse=false,comment=nil");
    std::vector<CBlockedIp> stored;
    // Asks the manager itself, because the getter leaves the comment out either way and could not
    // show whether 'dropped' was stored.
    CSingletonBase<CAdminOptionManager>::instance()->GetBlockIpList(stored);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Comment, "");
    page->Eval("c_SetAdminIPMaskList({})");
}

// The site lets the server's own addresses in whatever its rules say; a save names those its
// rules alone would refuse.
TEST_F(ListAdminTest, AdministrationRulesSavedNameTheServersOwnAddressesTheyWouldRefuse) {
    auto page = Page(kFull);
    // The setter returns two values: whether it saved, and a table of addresses or nil. The tail
    // joins them into one text, as Eval hands back only the first result.
    const std::string answer =
        "; return tostring(done) .. ' ' .. (refused and table.concat(refused, ',') or 'none')";
    // The refusing rule is still saved, hence "true"; the address is only reported. The empty list
    // below refuses nothing, so it reports "none", and it also clears the rule for later tests.
    EXPECT_EQ(page->Eval("local done, refused = c_SetAdminIPMaskList({{'::1', true}})" + answer),
              "true ::1");
    EXPECT_EQ(page->Eval("local done, refused = c_SetAdminIPMaskList({})" + answer), "true none");
}

// A rule that can match no client is refused with why, and the list stays as it was: stored, it
// would read as protection and admit everyone it names.
TEST_F(ListAdminTest, AddressListsRefuseWhatIsNoAddressRule) {
    struct Row {
        const char* name;
        const char* setter;
        const char* getter;
        const char* rows;
    };
    const std::string domain = Domain() + ", ";
    // Setters and domain getters are left with an open bracket for the loop to complete. The first
    // row puts a valid rule before the bad one, which shows that one bad entry refuses the whole
    // list and not just itself. The others fail on 300 being above 255, on a range from 9 down to
    // 1, and on an empty text.
    const Row rows[] = {
        {"site rule with a word in front", "c_SetAdminIPMaskList(", "c_GetAdminIPMaskList()",
         "{{'127.0.0.1', false}, {'deny 127.0.23.17', true}}"},
        {"domain rule that is a word", "c_SetIPMaskList(", "c_GetIPMaskList(",
         "{{'deny', true, '127.0.23.17'}}"},
        {"domain rule with a part out of range", "c_SetIPMaskList(", "c_GetIPMaskList(",
         "{{'10.0.0.300', true, ''}}"},
        {"white list entry running backwards", "c_SetIPWhitelist(", "c_GetIPWhiteList(",
         "{{'10.0.0.9-1', 'office'}}"},
        {"empty white list entry", "c_SetIPWhitelist(", "c_GetIPWhiteList(", "{{''}}"},
    };
    auto page = Page(kFull);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The site's setter takes no domain argument and its getter text is already a complete
        // call, so both are assembled differently.
        const bool site = std::string(row.setter) == "c_SetAdminIPMaskList(";
        const std::string target = site ? "" : domain;
        const std::string getter = site ? std::string(row.getter) : row.getter + Domain() + ")";
        // Stores one known entry to compare with after the refusal; if this fails the later check
        // means nothing, hence ASSERT. White list rows have the comment in second place, so true
        // lands there, but only ip is read back.
        ASSERT_EQ(page->Eval("return tostring(" + std::string(row.setter) + target +
                             "{{'192.168.7.7', true, 'kept'}}))"),
                  "true");
        // False, and a reason that starts with the refused rule.
        const std::string answer =
            page->Eval("local stored, why = " + std::string(row.setter) + target + row.rows +
                       ") return tostring(stored) .. '|' .. tostring(why)");
        // rfind limited to position 0 is a test for a prefix. For the row with 'deny' the answer
        // begins false|"deny".
        EXPECT_EQ(answer.rfind("false|\"", 0), 0u) << answer;
        EXPECT_EQ(page->Eval("local list = " + getter + " return #list .. ' ' .. list[1].ip"),
                  "1 192.168.7.7");
    }
    EXPECT_EQ(page->Eval("local _, why = c_SetAdminIPMaskList({{'deny 127.0.23.17', true}}) "
                         "return why"),
              "\"deny 127.0.23.17\" is not an address rule, so it would match no client. Write "
              "an address (10.0.0.7), a range (10.0.0.1-99 or 10.0.0.1-10.0.3.255), a mask "
              "(10.0.0.0/8 or 10.0.*.*), or an IPv6 address, range or wildcard (fd00::7, "
              "fd00::1-ff, fd00::*).");
    page->Eval("c_SetAdminIPMaskList({})");
}

TEST_F(ListAdminTest, ReadersReadAndOnlyFullAdministratorsReplace) {
    struct Row {
        const char* name;
        const char* session;
        bool reads;
        bool writes;
    };
    // Holds the text for the whole test, because the table below keeps only a pointer from
    // c_str().
    const std::string own = std::string("_SESSION = {admin = 'd', admin_domainadmin = 1, ") +
                            "admin_domainlist = '" + kDomain + "'}";
    const Row rows[] = {
        {"page without session", "", false, false},
        {"full administrator", kFull, true, true},
        {"read-only administrator", kReadOnly, true, false},
        {"domain administrator of this domain", own.c_str(), true, false},
        {"domain administrator of another domain", kOtherDomainAdmin, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto page = Page(row.session);
        // Script() can write whatever the page's session allows, so every row starts from '*.old'
        // and a refused write is visible as that mask staying.
        Script()->Eval("c_SetFileMaskList(" + Domain() + ", {{'*.old', true}})");
        // The inner brackets cut the call to exactly one value; type() would raise an error if the
        // getter returned nothing.
        EXPECT_EQ(page->Eval("return type((c_GetFileMaskList(" + Domain() + ")))"),
                  row.reads ? "table" : "nil");
        EXPECT_EQ(page->Eval("return type((c_GetTransferLimit(" + Domain() + ")))"),
                  row.reads ? "table" : "nil");
        page->Eval("c_SetFileMaskList(" + Domain() + ", {{'*.new', true}})");
        // The third position is the maximum for uploads that never reset, so 9 must arrive as 9
        // MiB in Max_Upload_Size_Never.
        page->Eval("c_SetTransferLimit(" + Domain() + ", {true, 0, 9})");
        EXPECT_EQ(Rows(*Script(), "c_GetFileMaskList(" + Domain() + ")", "filename"),
                  row.writes ? "filename=*.new" : "filename=*.old");
        EXPECT_EQ(Stored().Max_Upload_Size_Never, row.writes ? 9 * kMiB : 0);
        // The read-only row follows the full administrator's and expects 0, so the 9 MiB must not
        // survive into it.
        CTransferLimit cleared;
        Options()->UpdateTransferLimit(cleared, false);
    }
}

TEST_F(ListAdminTest, TransferCountersKeepTheirLiveValueWhenSentBackUnchanged) {
    CTransferLimit live;
    // Deliberately not whole MiB: the page sees 5, and storing that 5 would lose 250 KiB of
    // counted traffic.
    live.Current_Upload_Size_Daily = 5 * kMiB + 250 * 1024;
    live.Current_Download_Size_Never = 3 * kMiB;
    live.Current_Upload_Size_Monthly = 7 * kMiB + 1;
    Options()->UpdateTransferLimit(live, false);
    auto page = Page(kFull);
    const std::string read = "local t = c_GetTransferLimit(" + Domain() + ") ";
    EXPECT_EQ(page->Eval(read + "return t.cur_upload_size_daily"), "5");
    EXPECT_EQ(page->Eval(read + "return t.cur_download_size_never"), "3");
    EXPECT_EQ(page->Eval(read + "return tostring(t.enable_upload_hourly)"), "false");

    // The page sends every value back as read, with the daily upload maximum changed and the
    // monthly counter cleared; meanwhile 1 KiB more was counted for the daily upload.
    live.Current_Upload_Size_Daily += 1024;
    // The counter moves from 250 to 251 KiB above 5 MiB, so the page still reads 5 and sends back
    // 5.
    Options()->UpdateTransferLimit(live, false);
    // Values go in six per period, in the order of keys. Position 13 is 2 * 6 + 1, the daily
    // upload switch; 15 is the daily upload maximum; 26 is 4 * 6 + 2, the monthly upload counter.
    page->Eval(read +
               "local keys = {'never', 'hourly', 'daily', 'weekly', 'monthly'} local v = {} "
               "for _, p in ipairs(keys) do for _, k in ipairs({'enable_upload_', "
               "'cur_upload_size_', 'max_upload_size_', 'enable_download_', "
               "'cur_download_size_', 'max_download_size_'}) do v[#v + 1] = t[k .. p] end end "
               "v[13] = true v[15] = 40 v[26] = 0 c_SetTransferLimit(" +
               Domain() + ", v)");
    const CTransferLimit now = Stored();
    EXPECT_EQ(now.Current_Upload_Size_Daily, 5 * kMiB + 251 * 1024) << "not cut to whole MiB";
    EXPECT_EQ(now.Current_Download_Size_Never, 3 * kMiB);
    // The 0 sent differs from the 7 shown, so it counts as an edit and replaces the 7 MiB + 1
    // byte.
    EXPECT_EQ(now.Current_Upload_Size_Monthly, 0) << "changed on the page";
    EXPECT_EQ(now.Max_Upload_Size_Daily, 40 * kMiB);
    EXPECT_TRUE(now.Enable_Upload_Limit_Daily);
    EXPECT_TRUE(now.Transfer_Limit_Enable);
    EXPECT_TRUE(now.Transfer_Limit_Reset);
}

TEST_F(ListAdminTest, TransferLimitArguments) {
    struct Row {
        const char* name;
        const char* arguments;
        bool stored;
        bool enabled;
        int64_t max_download_monthly;
    };
    // A setting's position is six times its period's index plus its place among the six: 30 is the
    // monthly download maximum and 28 its switch. A sparse table is accepted, but the table must
    // be the last argument.
    const Row rows[] = {
        {"all thirty values, none enabled", "{false, 0, 1, false, 0, 2}", true, false, 0},
        {"fewer values: missing maxima become 0", "{true}", true, true, 0},
        {"last position", "{[30] = 12, [28] = true}", true, true, 12 * kMiB},
        {"last argument is a number", "5", false, false, 0},
        {"table not last", "{true}, 1", false, false, 0},
    };
    auto page = Page(kFull);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CTransferLimit marker;
        // None of the rows fills the weekly upload maximum (position 21), so an accepted call
        // overwrites 77 with 0 and a rejected one leaves it. That makes it a marker for whether
        // anything was stored.
        marker.Max_Upload_Size_Weekly = 77;
        Options()->UpdateTransferLimit(marker, false);
        page->Eval("c_SetTransferLimit(" + Domain() + ", " + row.arguments + ")");
        const CTransferLimit now = Stored();
        EXPECT_EQ(now.Max_Upload_Size_Weekly != 77, row.stored);
        if (row.stored) {
            // One enabled limit is enough to switch on both flags, whether it stands in position 1
            // or 28; with none enabled both are off.
            EXPECT_EQ(now.Transfer_Limit_Enable, row.enabled);
            EXPECT_EQ(now.Transfer_Limit_Reset, row.enabled);
            EXPECT_EQ(now.Max_Download_Size_Monthly, row.max_download_monthly);
            EXPECT_GT(now.Transfer_Limit_Reset_Time, 0);
        }
    }
}

}  // namespace
