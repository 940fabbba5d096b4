/*
 * Runs Lua snippets against the c_ functions for sessions, kicks, address rules and logs, and
 * checks both the text Eval returns and what the call left behind. Sessions are registered on fake
 * connections, which record the replies they were sent and how often they were closed. The effects
 * are then read back directly from the registry, the account store, the domain's options and the
 * log texts, so a refused call cannot hide behind its own result. The tests are mostly tables of
 * rows sharing one registry, store and log, so a row has to remove or reset what an earlier one
 * left.
 */
#include "script/session_admin_functions.h"

#include <set>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "admin_domain_fixture.h"
#include "config/domain_log.h"

namespace {

class SessionAdminTest : public AdminDomainTest {
protected:
    // Builds the Lua call as text, so arguments must already be valid Lua, with strings in their
    // own quotes. After the domain come the session id, the mode, the minutes, three rule
    // switches, the disable switch, the whole-address switch and the message.
    static std::string Kick(const std::string& arguments) {
        return "return c_KickSession(" + Domain() + ", " + arguments + ")";
    }

    // Maps a blocked address to a number of seconds. Kicks with minutes add entries here, apart
    // from the permanent rules that DomainRules reads.
    static std::map<CStdStr, int> TemporaryBlocks() {
        std::map<CStdStr, int> blocked;
        Registry()->GetBlockedHammerIPList(blocked);
        return blocked;
    }

    // Reads the rules from the domain's option manager and not from the settings file, so it shows
    // what the running domain works with.
    static std::vector<CBlockedIp> DomainRules() {
        std::vector<CBlockedIp> rules;
        CMultiBase<COptionManager>::PTR(CMultiBase<COptionManager>::getinstance(kDomain))
            ->GetBlockIpList(rules);
        return rules;
    }

    // Replaces the whole list; an empty one clears it. It drops the result of the update, so a
    // test that needs the write to succeed must make sure the settings file can be written.
    static void SetDomainRules(const std::vector<CBlockedIp>& rules) {
        CMultiBase<COptionManager>::PTR(CMultiBase<COptionManager>::getinstance(kDomain))
            ->UpdateBlockIpList(rules);
    }
};

TEST_F(SessionAdminTest, SessionRowsNameProtocolAndLastFile) {
    struct Row {
        const char* name;
        int protocol;
        const char* last_file;
        const char* shown_protocol;
        const char* shown_file;
    };
    // The file shown is what follows the last slash or backslash: "/pub/dir/a.bin" gives "a.bin".
    // "bare" has no separator and gives an empty text. The leading space in both FTPS names is
    // part of the value, since the comparison is exact.
    const Row rows[] = {
        {"plain FTP, slashes", CON_PROTOCOL_FTP, "/pub/dir/a.bin", "FTP", "a.bin"},
        {"explicit TLS, backslashes", CON_PROTOCOL_FTPS_EXPLICIT_SSL, "C:\\in\\b.txt",
         " FTPS(EXPLICIT)", "b.txt"},
        {"implicit TLS, bare name", CON_PROTOCOL_FTPS_IMPLICIT_SSL, "bare", " FTPS(IMPLICIT)", ""},
        {"HTTP", CON_PROTOCOL_WEB, "", "HTTP", ""},
        {"HTTPS", CON_PROTOCOL_WEB_SSL, "", "HTTPS", ""},
        {"SFTP", CON_PROTOCOL_SSH, "", "SSH(SFTP)", ""},
        {"no known value", 3, "", "UNKNOWN", ""},
        {"zero", 0, "", "UNKNOWN", ""},
    };
    auto page = Page(kFull);
    // A known domain without sessions gives an empty table, an unknown one nil, so a script can
    // tell the two apart.
    EXPECT_EQ(page->Eval("return #c_GetConnectionsList(" + Domain() + ")"), "0");
    EXPECT_EQ(page->Eval("return c_GetConnectionsList('nosuchdomain')"), "nil");
    FakeControlConnection connection;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const long id = AddFtpSession(connection, "bob", "10.1.1.1", row.protocol);
        Registry()->SetLastFile(id, row.last_file);
        Registry()->ChangeDir(id, "/pub");
        Registry()->ChangeLastCommand(id, "RETR x");
        // Lua counts from 1, and the row's own session is the sole entry because the loop deletes
        // it at the end.
        const std::string list = "local r = c_GetConnectionsList(" + Domain() + ")[1] ";
        EXPECT_EQ(page->Eval(list + "return r.protocol"), row.shown_protocol);
        EXPECT_EQ(page->Eval(list + "return r.lastfile"), row.shown_file);
        EXPECT_EQ(page->Eval(list + "return r.id"), std::to_string(id));
        EXPECT_EQ(page->Eval(list + "return r.username .. '|' .. r.ip .. '|' .. r.directory .. "
                                    "'|' .. r.lastcommand"),
                  "bob|10.1.1.1|/pub|RETR x");
        Registry()->DelConnection(id);
    }
}

TEST_F(SessionAdminTest, SessionRowsCarryTheTransferInProgress) {
    struct Row {
        const char* name;
        int state;
        int64_t size;       // -1: none set
        int64_t reported;   // bytes reported over two seconds, in the row's direction
        bool later_state;   // the state changes again after the size was set
        const char* shown;  // transfer|bytes|speed|size
    };
    // Speed is bytes divided by the two seconds reported: 3 << 20 is 3145728 bytes, which makes
    // 1572864 a second, and 10 << 20 gives the size 10485760. For the upload, 1048576 bytes make
    // 524288 a second.
    const Row rows[] = {
        {"idle session", CON_TRANSFER_IDLE, -1, 0, false, "|0|0|nil"},
        {"download of a known size", CON_TRANSFER_DOWNLOAD, 10 << 20, 3 << 20, false,
         "download|3145728|1572864|10485760"},
        {"upload of unknown size", CON_TRANSFER_UPLOAD, -1, 1 << 20, false,
         "upload|1048576|524288|nil"},
        {"idle again after a transfer forgets its size", CON_TRANSFER_DOWNLOAD, 4096, 0, true,
         "|0|0|nil"},
    };
    auto page = Page(kFull);
    FakeControlConnection connection;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const long id = AddFtpSession(connection, "bob", "10.1.1.1");
        // The state comes before the size, because a change of state can drop a size already set,
        // as the last row shows.
        Registry()->SetConTransferState(id, row.state);
        if (row.size >= 0) {
            Registry()->SetTransferSize(id, row.size);
        }
        // The first argument is true for an upload, so the bytes count in the direction the row's
        // state names. Rows with 0 make no report at all, and their byte count and speed must stay
        // 0.
        if (row.reported > 0) {
            Registry()->IncTransfStatis(row.state == CON_TRANSFER_UPLOAD, id, row.reported, 2.0,
                                        nullptr);
        }
        if (row.later_state) {
            Registry()->SetConTransferState(id, CON_TRANSFER_IDLE);
        }
        // The size needs tostring because Lua raises an error when nil is joined to a string, and
        // a session without a known size has nil there. The other three fields are joined
        // directly, so they must never be nil, even for an idle session.
        EXPECT_EQ(page->Eval("local r = c_GetConnectionsList(" + Domain() +
                             ")[1] return r.transfer .. '|' .. r.transfer_bytes .. '|' .. "
                             "r.transfer_speed .. '|' .. tostring(r.transfer_size)"),
                  row.shown);
        Registry()->DelConnection(id);
    }
}

// Reading and clearing are separate rights: the read-only administrator sees the sessions and the
// log but cannot empty it. An administrator of another domain gets the same refusals as a page
// without a session.
TEST_F(SessionAdminTest, ReadersSeeOnlyTheirDomainsSessionsAndLogs) {
    struct Row {
        const char* name;
        const char* session;
        bool reads;
        bool clears;
    };
    const Row rows[] = {
        {"page without session", "", false, false},
        {"full administrator", kFull, true, true},
        {"read-only administrator", kReadOnly, true, false},
        {"domain administrator of another domain", kOtherDomainAdmin, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row writes a fresh line first. Otherwise the log emptied by the full administrator
        // would still be empty for the later rows, and a clear refused to them would look as if it
        // had worked.
        CMultiBase<CDomainLog>::PTR(CMultiBase<CDomainLog>::getinstance(kDomain))
            ->AddLog(DOMAIN_LOG_MESSAGE, "a line");
        auto page = Page(row.session);
        // The inner parentheses cut the call to exactly one value. If the function returned
        // nothing, type() would raise an error for a missing argument; this way it sees nil.
        EXPECT_EQ(page->Eval("return type((c_GetConnectionsList(" + Domain() + ")))"),
                  row.reads ? "table" : "nil");
        EXPECT_EQ(page->Eval("return c_GetDomainLog(" + Domain() + ") ~= nil"),
                  row.reads ? "true" : "false");
        EXPECT_EQ(page->Eval("return type((c_GetDomainLogDays(" + Domain() + ")))"),
                  row.reads ? "table" : "nil");
        // The result is ignored. DomainLogText then looks at the log without going through the
        // page's rights, so it also works for rows that may not read.
        page->Eval("c_ClearDomainLog(" + Domain() + ")");
        EXPECT_EQ(DomainLogText().empty(), row.clears);
        // After a clear, a permitted reader gets an empty string, which differs from the nil that
        // stands for a refusal.
        if (row.clears) {
            EXPECT_EQ(page->Eval("return c_GetDomainLog(" + Domain() + ")"), "");
        }
    }
}

// No session is registered here, so the id 4711 cannot match. The address to block is known solely
// through the session, so the lookup has to come before any block or log line. The result is 0 and
// not nil, which is kept for callers without the right.
TEST_F(SessionAdminTest, KickingAnUnknownSessionFailsAndBlocksNothing) {
    auto page = Page(kFull);
    // Mode 1 with ten minutes and the whole-address switch: nothing may be blocked or kicked.
    EXPECT_EQ(page->Eval(Kick("4711, 1, 10, 0, 0, 0, 0, 1, 'bye'")), "0");
    EXPECT_TRUE(TemporaryBlocks().empty());
    EXPECT_EQ(DomainLogText().find("is blocked"), std::string::npos);
}

TEST_F(SessionAdminTest, KickWithTemporaryBlockMessageAndWholeAddress) {
    FakeControlConnection kicked;
    FakeControlConnection same_address;
    FakeControlConnection elsewhere;
    const long id = AddFtpSession(kicked, "bob", "10.2.2.2");
    AddFtpSession(same_address, "carol", "10.2.2.2");
    AddFtpSession(elsewhere, "dave", "10.3.3.3");
    auto page = Page(kFull);
    // Lua turns the escapes into a real CR and LF, and each becomes one space, hence the two
    // spaces in "go  away". An unchanged line break would split the FTP reply into two lines.
    EXPECT_EQ(page->Eval(Kick(std::to_string(id) + ", 1, 1, 0, 0, 0, 0, 1, 'go\\r\\naway'")), "1");
    // This must be an ASSERT: the next line reads the first reply, which would be out of bounds if
    // none had been sent.
    ASSERT_EQ(kicked.responses.size(), 1u);
    EXPECT_EQ(kicked.responses[0], "214 go  away");
    EXPECT_EQ(kicked.closes, 1);
    EXPECT_EQ(same_address.closes, 1);
    EXPECT_EQ(elsewhere.closes, 0);
    const auto blocks = TemporaryBlocks();
    ASSERT_EQ(blocks.count("10.2.2.2"), 1u);
    // A range is checked and not exactly 60, since time may pass between the kick and this
    // reading.
    EXPECT_GT(blocks.at("10.2.2.2"), 0);
    EXPECT_LE(blocks.at("10.2.2.2"), 60);
    EXPECT_NE(DomainLogText().find("IP address:10.2.2.2 is blocked for 60 seconds."),
              std::string::npos);
    // The one session left is dave's, so the two kicked ones are gone from the registry and not
    // merely closed.
    EXPECT_EQ(page->Eval("return #c_GetConnectionsList(" + Domain() + ")"), "1");
}

// Mode 2 turns the three rule switches into lasting rules for the user, the group and the domain,
// while mode 1 ignores them. The disable switch works in mode 1 as well. A switch is on just for
// the value 1; the row with 2 must store nothing.
TEST_F(SessionAdminTest, KickRulesReachTheStoreAndTheSettings) {
    store_.groups["staff"].Group_Name = "staff";
    CUser& bob = store_.users["bob"];
    bob.UserName = "bob";
    bob.EnableAccount = true;
    bob.Group = {"staff"};
    struct Row {
        const char* name;
        const char* switches;  // arguments 3 to 8
        bool user_rule;
        bool group_rule;
        bool domain_rule;
        bool disabled;
    };
    const Row rows[] = {
        {"mode 2, every rule", "2, 0, 1, 1, 1, 0", true, true, true, false},
        {"mode 2, no switch", "2, 0, 0, 0, 0, 0", false, false, false, false},
        {"mode 2, switches of 2 count as off", "2, 0, 2, 2, 2, 0", false, false, false, false},
        {"mode 1, switches ignored, account disabled", "1, 0, 1, 1, 1, 1", false, false, false,
         true},
    };
    auto page = Page(kFull);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The store is reset before the user manager reads bob again below. In the other order the
        // manager could keep a rule or a disabled account from the previous row.
        store_.users["bob"].Blocked_Ip.clear();
        store_.users["bob"].EnableAccount = true;
        store_.groups["staff"].Blocked_Ip.clear();
        SetDomainRules({});
        {
            // Start from the stored records, with bob cached as for a live login.
            CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(kDomain));
            users->KickAllConnections();
            users->CheckUser("bob", "", "10.4.4.4", CON_PROTOCOL_FTP, false);
        }
        FakeControlConnection connection;
        const long id = AddFtpSession(connection, "bob", "10.4.4.4");
        // The row supplies the mode, the minutes and four switches; the text added here turns the
        // whole-address switch off and leaves the message empty.
        EXPECT_EQ(page->Eval(Kick(std::to_string(id) + ", " + row.switches + ", 0, ''")), "1");
        EXPECT_EQ(connection.closes, 1);
        const auto& user_rules = store_.users["bob"].Blocked_Ip;
        EXPECT_EQ(user_rules.size(), row.user_rule ? 1u : 0u);
        // A failed size check does not end the test, so the guard keeps the next lines from
        // reading an element of an empty list.
        if (row.user_rule && !user_rules.empty()) {
            EXPECT_EQ(user_rules[0].Ip, "10.4.4.4");
            EXPECT_TRUE(user_rules[0].Refuse);
        }
        EXPECT_EQ(store_.groups["staff"].Blocked_Ip.size(), row.group_rule ? 1u : 0u);
        const auto domain_rules = DomainRules();
        EXPECT_EQ(domain_rules.size(), row.domain_rule ? 1u : 0u);
        if (row.domain_rule && !domain_rules.empty()) {
            EXPECT_EQ(domain_rules[0].Ip, "10.4.4.4");
            EXPECT_EQ(domain_rules[0].Comment, "");
            EXPECT_TRUE(domain_rules[0].Refuse);
        }
        EXPECT_EQ(store_.users["bob"].EnableAccount, !row.disabled);
        // Zero minutes means no temporary block, even in mode 1, where the disabling still takes
        // place.
        EXPECT_TRUE(TemporaryBlocks().empty()) << "no minutes given";
    }
    SetDomainRules({});
}

// A rule or switch the disk or the store would not take is named in a second value; the kick
// still happens and its result stays the first value.
TEST_F(SessionAdminTest, KickNamesWhatCouldNotBeStored) {
    store_.groups["staff"].Group_Name = "staff";
    CUser& bob = store_.users["bob"];
    bob.UserName = "bob";
    bob.Group = {"staff"};
    struct Row {
        const char* name;
        // Names the store calls to turn down, as the call and the account in one text, such as
        // "StoreUser bob".
        std::set<std::string> refused;
        bool domain_file_blocked;
        const char* not_stored;  // the second value
    };
    // The user's rule and the disabling are both saved by "StoreUser bob", so refusing it loses
    // two items. One lost item ends in "It stays as it was.", several in "They stay as they were."
    // The reason "is a directory" comes from the settings file; a refusal by the store adds none.
    const Row rows[] = {
        {"every write refused",
         {"StoreUser bob", "StoreGroup staff"},
         true,
         "The address rule of user 'bob', the address rule of the groups of user 'bob', the "
         "domain's address rule and the disabling of user 'bob' could not be stored: is a "
         "directory. They stay as they were."},
        {"the group refused",
         {"StoreGroup staff"},
         false,
         "The address rule of the groups of user 'bob' could not be stored. It stays as it was."},
        {"the domain file refused",
         {},
         true,
         "The domain's address rule could not be stored: is a directory. It stays as it was."},
        {"everything stored", {}, false, "nil"},
    };
    auto page = Page(kFull);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        store_.users["bob"].Blocked_Ip.clear();
        store_.users["bob"].EnableAccount = true;
        store_.groups["staff"].Blocked_Ip.clear();
        store_.refused.clear();
        // This has to run while settings.xml can still be written, so before the folder is put in
        // its place further down.
        SetDomainRules({});
        {
            // The braces release this pointer before the page runs the kick, so the test holds no
            // user manager of its own during the call.
            CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(kDomain));
            users->KickAllConnections();
            users->CheckUser("bob", "", "10.6.6.6", CON_PROTOCOL_FTP, false);
        }
        // Refusals start after bob has been loaded, so they hit the kick and not the preparation.
        store_.refused = row.refused;
        if (row.domain_file_blocked) {
            // A folder where the settings file goes cannot be replaced, as on a full disk.
            boost::filesystem::remove(DomainPath("settings.xml"));
            // The file must be removed first, since a directory cannot be created under a name
            // that a file holds.
            boost::filesystem::create_directory(DomainPath("settings.xml"));
        }
        FakeControlConnection connection;
        const long id = AddFtpSession(connection, "bob", "10.6.6.6");
        // Mode 2 with all three rules and the disabling switched on. The second value is nil when
        // everything was stored, so tostring is needed to join it, and the last row then expects
        // "1|nil".
        EXPECT_EQ(
            page->Eval("local kicked, why = c_KickSession(" + Domain() + ", " + std::to_string(id) +
                       ", 2, 0, 1, 1, 1, 1, 0, '') return kicked .. '|' .. tostring(why)"),
            std::string("1|") + row.not_stored);
        EXPECT_EQ(connection.closes, 1);
        // The folder must go before the next row, whose reset of the domain rules writes this file
        // again.
        if (row.domain_file_blocked) {
            boost::filesystem::remove(DomainPath("settings.xml"));
        }
        // What was not stored is not held in the caches either.
        const bool user_stored = !row.refused.count("StoreUser bob");
        const bool group_stored = !row.refused.count("StoreGroup staff");
        // The cached copy and the stored record are checked separately. A refused write must leave
        // both without the rule and with the account enabled, or the running server and the store
        // would disagree until a reload.
        CUser cached;
        CMultiBase<CUserManager>::PTR(CMultiBase<CUserManager>::getinstance(kDomain))
            ->GetUserCopy("bob", cached, true);
        EXPECT_EQ(cached.Blocked_Ip.size(), user_stored ? 1u : 0u);
        EXPECT_EQ(cached.EnableAccount, !user_stored);
        EXPECT_EQ(store_.users["bob"].Blocked_Ip.size(), user_stored ? 1u : 0u);
        EXPECT_EQ(store_.users["bob"].EnableAccount, !user_stored);
        EXPECT_EQ(store_.groups["staff"].Blocked_Ip.size(), group_stored ? 1u : 0u);
        // The option manager must have dropped the rule again when its file could not be written.
        EXPECT_EQ(DomainRules().size(), row.domain_file_blocked ? 0u : 1u);
    }
    store_.refused.clear();
    SetDomainRules({});
}

TEST_F(SessionAdminTest, KicksNeedTheDomainRight) {
    struct Row {
        const char* name;
        const char* session;
        bool kicks;
    };
    const Row rows[] = {
        {"page without session", "", false},
        {"read-only administrator", kReadOnly, false},
        {"domain administrator of another domain", kOtherDomainAdmin, false},
        {"full administrator", kFull, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto page = Page(row.session);
        FakeControlConnection one;
        FakeControlConnection two;
        FakeControlConnection three;
        const long id = AddFtpSession(one, "bob", "10.5.5.5");
        AddFtpSession(two, "Eve", "10.5.5.6");
        AddFtpSession(three, "zed", "10.5.5.7");
        EXPECT_EQ(page->Eval(Kick(std::to_string(id) + ", 0, 0, 0, 0, 0, 0, 0, ''")),
                  row.kicks ? "1" : "nil");
        // The session is named "Eve", so 'eve' shows that case does not count. The call gives 0
        // here and also for 'nobody' below, so whether it hit someone shows in closes and not in
        // its result.
        EXPECT_EQ(page->Eval("return c_KickSessionByName(" + Domain() + ", 'eve')"),
                  row.kicks ? "0" : "nil");
        // For a permitted caller zed is the last session left. The counts below stay at 1 for the
        // first two, so sessions already kicked are not closed a second time.
        EXPECT_EQ(page->Eval("return c_KickAllSessions(" + Domain() + ")"),
                  row.kicks ? "1" : "nil");
        EXPECT_EQ(one.closes, row.kicks ? 1 : 0);
        EXPECT_EQ(two.closes, row.kicks ? 1 : 0) << "by name, case aside";
        EXPECT_EQ(three.closes, row.kicks ? 1 : 0);
        // In the refused rows the sessions are still registered, while their fake connections are
        // destroyed at the end of the row. They must leave the registry before that.
        Registry()->KickAllConnections();
    }
    EXPECT_EQ(Page(kFull)->Eval("return c_KickSessionByName(" + Domain() + ", 'nobody')"), "0");
}

TEST_F(SessionAdminTest, LogTextsStayOneLineAndTheAdministrationLogIsGuarded) {
    struct Row {
        const char* name;
        bool page;
        const char* session;
        bool writes_admin_log;
        bool reads_logs;
    };
    // The system log takes text from every row, even from a page without a session. The
    // administration log takes it from a script outside any page and from the full administrator,
    // and reading follows a third pattern.
    const Row rows[] = {
        {"event or task script", false, "", true, true},
        {"page without session", true, "", false, false},
        {"full administrator", true, kFull, true, true},
        {"read-only administrator", true, kReadOnly, false, true},
        {"domain administrator", true, kOtherDomainAdmin, false, false},
    };
    int line = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto state = row.page ? Page(row.session) : Script();
        // The logs keep the lines of earlier rows, so each row searches for a marker of its own,
        // "entry1" to "entry5".
        const std::string marker = "entry" + std::to_string(++line);
        state->Eval("c_AddAdminLog('" + marker + "\\r\\n[01] forged', 1)");
        state->Eval("c_AddSystemLog('" + marker + "\\r\\n[01] forged', 7)");
        const std::string admin_log = CSingletonBase<CAdminLog>::instance()->GetAllLog();
        const std::string system_log = CSingletonBase<CSystemLog>::instance()->GetAllLog();
        EXPECT_EQ(admin_log.find(marker) != std::string::npos, row.writes_admin_log);
        ASSERT_NE(system_log.find(marker), std::string::npos);
        // One line: the CR LF in the text is shown, never written.
        const size_t at = system_log.find(marker);
        EXPECT_EQ(system_log.substr(at, system_log.find("\r\n", at) - at),
                  marker + "\\r\\n[01] forged");
        // Goes back from the marker to the start of its line, or to the start of the text when no
        // line break comes before it. The five characters there hold the level, with 7 padded to
        // "[07] ".
        const size_t line_start = system_log.rfind('\n', at);
        EXPECT_EQ(system_log.substr(line_start == std::string::npos ? 0 : line_start + 1, 5),
                  "[07] ");
        EXPECT_EQ(state->Eval("return c_GetSystemLog() ~= nil and c_GetAdminLog() ~= nil"),
                  row.reads_logs ? "true" : "false");
    }
}

}  // namespace
