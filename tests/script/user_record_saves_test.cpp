/*
 * Saves users and groups through c_AddUser and c_AddGroup and checks what is refused, what is
 * stored and how a save is merged with changes made meanwhile. Lua helpers start from a plain
 * record, replace single positions and answer the results joined by bars. The first two tests run
 * tables of such calls through one check that compares the answer, the store's writes and the log.
 * The last two put a change by the server between reading and saving; position 55 then carries the
 * record as it was shown, which lets the save tell the administrator's changes from the server's.
 */
#include "script/user_record_functions.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "accounts/admin_manager.h"
#include "core/io_service.h"
#include "user_admin_fixture.h"

namespace {

// c_AddUser and c_AddGroup with one argument changed from a plain record. The Lua helpers
// answer "result|message".
constexpr char kAddHelpers[] = R"(
  function plain(name) return {D, name, PLAIN} end
  function add_user(name, changes)
    local a = plain(name)
    for k, v in pairs(changes or {}) do a[k] = v end
    local ok, why = c_AddUser(unpack(a, 1, 54))
    return tostring(ok) .. '|' .. tostring(why)
  end
  -- A save from a page that showed the plain record with the shown changes, sending it with the
  -- changes on top; pages pass no password unless one was typed.
  function save_page(name, shown, changes)
    local a, b = plain(name), plain(name)
    a[3], b[3] = '', ''
    for k, v in pairs(shown or {}) do a[k] = v b[k] = v end
    for k, v in pairs(changes or {}) do a[k] = v end
    a[55] = b
    local ok, why, keys = c_AddUser(unpack(a, 1, 55))
    return tostring(ok) .. '|' .. tostring(why) .. '|' .. table.concat(keys or {}, ',')
  end
  function add_group(name, changes)
    local a = {D, name, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, {}, {}, {}, 0, 0, 0, 0, {}, {}}
    for k, v in pairs(changes or {}) do a[k] = v end
    local ok, why = c_AddGroup(unpack(a, 1, 21))
    return tostring(ok) .. '|' .. tostring(why)
  end
)";

// Adds the Lua helpers and a shared row check to the base fixture, and removes the administrators
// that a test may have made.
class UserAdminInputTest : public UserAdminTest {
protected:
    // Only a test that adds administrators creates their manager, hence the question whether it
    // exists. After it is removed the service is restarted and polled, as a service that has run
    // out of work runs no further handlers until it is restarted. The base fixture is taken down
    // last.
    void TearDown() override {
        if (CSingletonBase<CAdminManager>::exists()) {
            CSingletonBase<CAdminManager>::uninstance();
            g_io_service().restart();
            g_io_service().poll();
        }
        UserAdminTest::TearDown();
    }

    // Makes a page for the session and defines the helpers in it, along with the globals D and
    // INSTALL that the rows use.
    std::unique_ptr<LuaStateHolder> Helpers(const std::string& session) {
        auto page = Page(session);
        std::string helpers = kAddHelpers;
        // Puts the plain arguments in place of the word PLAIN. Together with D and the name in
        // front, plain() then returns a table of 54 values whose index is the argument position of
        // c_AddUser.
        helpers.replace(helpers.find("PLAIN"), 5, kPlainUserArguments);
        page->Eval(std::string("D = '") + kDomain + "' INSTALL = '" + install_dir_.string() + "' " +
                   helpers);
        return page;
    }

    struct Row {
        const char* name;
        std::string call;
        const char* message;  // part of the refusal; empty: saved
    };

    // Every refused row changes nothing and logs nothing; every saved one answers true.
    void Check(LuaStateHolder& page, const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            // Counts the store's calls whose text begins with Store, so writes of users and of
            // groups both count.
            const size_t stored = store_.CountPrefix("Store");
            const std::string log = AdminLog();
            const std::string answer = page.Eval("return " + row.call);
            if (*row.message) {
                // The search is tied to position 0, so the answer must begin with false and not
                // merely hold it somewhere.
                EXPECT_EQ(answer.rfind("false|", 0), 0u) << answer;
                EXPECT_NE(answer.find(row.message), std::string::npos) << answer;
                EXPECT_EQ(store_.CountPrefix("Store"), stored);
                EXPECT_EQ(AdminLog(), log);
            } else {
                // Compared whole: a save that succeeds gives no message at all.
                EXPECT_EQ(answer, "true|nil");
            }
        }
    }
};

TEST_F(UserAdminInputTest, BadRecordsAreRefusedWithTheReason) {
    // This expiry could not be entered today, so it is put straight into the stored record. One
    // row below saves it back unchanged and must succeed.
    StoredUser("alice").ExpireTime = "someday";
    StoredGroup("staff");
    auto page = Helpers(kFull);
    // The keys in brackets are argument positions: 9 sessions, 23 quota, 31 memo, 32 folders, 35
    // groups, 41 upload limit, 46 expiry, 49 key file, 50 sub-folder rules. The digits after a
    // backslash are decimal bytes in Lua: 252 alone is Latin-1 and refused, 195 188 is the same
    // letter in UTF-8 and accepted. 2^31 is one more than an int holds, and 0/0 is not a number,
    // which no range comparison accepts. The expiry is checked even where position 45 leaves it
    // switched off.
    const std::vector<Row> rows = {
        {"name of 300 bytes", "add_user(string.rep('x', 300))", "at most 64 bytes"},
        {"name ..", "add_user('..')", "cannot be a user name"},
        {"name .", "add_user('.')", "cannot be a user name"},
        {"name with a line feed", "add_user('new\\nline')", "control characters"},
        {"name with a carriage return", "add_user('new\\rline')", "control characters"},
        {"name with a tab", "add_user('new\\tline')", "control characters"},
        {"name with a slash", "add_user('a/b')", "may not hold any of"},
        {"name in Latin-1", "add_user('J\\252rgen')", "must be UTF-8 text"},
        {"name with a cut UTF-8 sequence", "add_user('bob\\195')", "must be UTF-8 text"},
        {"group name in Latin-1", "add_group('\\233quipe')", "must be UTF-8 text"},
        {"a good name in UTF-8", "add_user('J\\195\\188rgen')", ""},
        {"zero byte in a note", "add_user('bob', {[31] = 'memo\\0cut'})", "zero byte"},
        {"expiry on 31 February", "add_user('bob', {[45] = 1, [46] = '2026-02-31 23:59:59'})",
         "2026-02-31 23:59:59 is not a day and time of the calendar"},
        {"expiry on 29 February of a common year", "add_user('bob', {[46] = '2027-02-29'})",
         "is not a day and time"},
        {"expiry at hour 24", "add_user('bob', {[46] = '2027-03-01 24:00:00'})",
         "is not a day and time"},
        {"expiry that is no date", "add_user('bob', {[46] = 'next year'})",
         "is not a day and time"},
        {"expiry on 29 February of a leap year", "add_user('leap', {[46] = '2028-02-29 12:00:00'})",
         ""},
        // A text stored before is kept as it was when the rest of the account is saved.
        {"an unreadable expiry stored before", "add_user('alice', {[46] = 'someday'})", ""},
        {"1e18 MB", "add_user('bob', {[41] = 1e18})", "max_upload_size must be a number"},
        {"quota not a number", "add_user('bob', {[23] = 0/0})", "max_quota must be a number"},
        {"infinite quota", "add_user('bob', {[23] = 1/0})", "max_quota must be a number"},
        {"huge quota", "add_user('bob', {[23] = 2^62})", "max_quota must be a number"},
        {"negative quota", "add_user('bob', {[23] = -1})", "max_quota must be a number"},
        {"sessions beyond int", "add_user('bob', {[9] = 2^31})", "max_connection must be"},
        {"relative home", "add_user('bob', {[32] = {{'../..', '/', true}}})",
         "not an absolute path"},
        {"home in the accounts folder",
         "add_user('bob', {[32] = {{INSTALL .. '/Data', '/', true}}})", "lies inside"},
        {"the installation as a second folder",
         "add_user('bob', {[32] = {{'/srv/bob', '/', true}, {INSTALL, '/all'}}})",
         "is or contains"},
        {"sub-folder rule in the installation",
         "add_user('bob', {[50] = {{INSTALL .. '/webadmin/pages', 'x', true}}})", "lies inside"},
        {"key file in the accounts folder",
         "add_user('bob', {[49] = INSTALL .. '/Data/_ADMINISTRATOR/admins.xml'})", "lies inside"},
        {"group name with a quote", "add_group('g\"x')", "may not hold any of"},
        {"group name in brackets", "add_group('<g>')", "may not hold any of"},
        {"group name with a parent step", "add_group('../g')", "may not hold any of"},
        {"group name of 65 bytes", "add_group(string.rep('g', 65))", "at most 64 bytes"},
        {"group name that differs only in capitals", "add_group('STAFF')",
         "A group staff exists already; a name that differs only in capitals"},
        {"group limit beyond int", "add_group('team', {[5] = 1e18})", "max_connection must be"},
        {"group home in the sessions",
         "add_group('team', {[13] = {{INSTALL .. '/session_admin', '/'}}})", "lies inside"},
        {"a good user",
         "add_user('bob', {[23] = 1024, [32] = {{'/srv/bob', '/', true}}, "
         "[35] = {{'staff'}}})",
         ""},
        {"a good group", "add_group('team', {[20] = {{'alice'}}})", ""},
        // A script may make users before their groups and groups before their members.
        {"a group not made yet", "add_user('erin', {[35] = {{'staff'}, {'later'}}})", ""},
        {"a member not made yet", "add_group('crew', {[20] = {{'alice'}, {'later'}}})", ""},
    };
    Check(*page, rows);
    // The unknown group is stored by name as given, beside the known one.
    EXPECT_EQ(store_.users["erin"].Group, (std::vector<CStdStr>{"staff", "later"}));
    // The records made by the accepted rows are removed one by one, so the two counts below cover
    // only alice with bob and staff with team. Anything a refused row had stored would raise a
    // count.
    store_.users.erase("erin");
    store_.groups.erase("crew");
    EXPECT_EQ(store_.users["leap"].ExpireTime, "2028-02-29 12:00:00");
    // The same bytes as 195 188 in the Lua row. The escape ends by itself at the r, which is no
    // hexadecimal digit.
    store_.users.erase("J\xc3\xbcrgen");
    store_.users.erase("leap");
    // 1024 MB, kept in KB.
    EXPECT_EQ(store_.users["bob"].MaxQuota, 1024 * 1024);
    EXPECT_EQ(store_.users.size(), 2u);
    EXPECT_EQ(store_.groups.size(), 2u);

    // A store that does not write makes the save fail, and the cache keeps nothing.
    store_.fail_store = true;
    EXPECT_EQ(page->Eval("return add_user('carol')"),
              "false|The user could not be stored; the domain log says why.");
    // Asked after the failed save: an account that had stayed in the manager without being stored
    // would answer true here.
    EXPECT_EQ(page->Eval("return c_UserExist(D, 'carol')"), "false");
    // A copy reports the same failure as 0, where a save answers false.
    EXPECT_EQ(page->Eval("return c_CopyUser(D, 'alice', 'alice2')"), "0");
    EXPECT_EQ(page->Eval("return c_UserExist(D, 'alice2')"), "false");
}

// A domain administrator may use folders only below the own folder. That folder comes from the
// administrator's record, which is found by the name in the session, so the session's admin and
// Admin_Name must agree.
TEST_F(UserAdminInputTest, DomainAdministratorsStayInTheirOwnFolder) {
    namespace fs = boost::filesystem;
    fs::create_directories(install_dir_ / "Data" / "_ADMINISTRATOR");
    // Lies below the installation folder, and a home in it is still accepted, whereas the rows of
    // the test before refuse Data, webadmin/pages and session_admin.
    const fs::path own = install_dir_ / "home" / "keeper";
    fs::create_directories(own);
    CAdmin keeper;
    keeper.Admin_Name = "keeper";
    keeper.IsDomainAdmin = true;
    keeper.DomainList = kDomain;
    keeper.MyDirectory = own.string();
    ASSERT_TRUE(CSingletonBase<CAdminManager>::instance()->AddAdmin(keeper));
    // The same administrator without an own folder, used at the end of the test.
    CAdmin bare = keeper;
    bare.Admin_Name = "bare";
    bare.MyDirectory.clear();
    ASSERT_TRUE(CSingletonBase<CAdminManager>::instance()->AddAdmin(bare));
    // Placed straight into the store, because this administrator could not save a home at the
    // root. The copy further down and the row with the single folder work on it.
    StoredUser("rooted").Folder = {CDirectory()};
    store_.users["rooted"].Folder[0].Path = "/";
    store_.users["rooted"].Folder[0].Alias = "/";
    store_.users["rooted"].Folder[0].Home_Dir = true;

    auto page = Helpers(std::string("_SESSION = {admin = 'keeper', admin_domainadmin = 1, "
                                    "admin_domainlist = '") +
                        kDomain + "'}");
    page->Eval("OWN = '" + own.string() + "'");
    // OWN/../.. leads from home/keeper back up to the installation folder itself, so that row is
    // refused for being it. The root is refused for containing the installation, although it lies
    // outside the own folder as well. The single folder is wrapped in a function because Check
    // puts a return in front of the call and expects one text.
    const std::vector<Row> rows = {
        {"home outside", "add_user('bob', {[32] = {{'/etc', '/', true}}})", "lies outside"},
        {"home at the root", "add_user('bob', {[32] = {{'/', '/', true}}})", "is or contains"},
        {"home in the installation", "add_user('bob', {[32] = {{INSTALL, '/', true}}})",
         "is or contains"},
        {"home stepping out", "add_user('bob', {[32] = {{OWN .. '/../..', '/', true}}})",
         "is or contains"},
        {"key file outside", "add_user('bob', {[49] = '/etc/shadow'})", "lies outside"},
        {"group folder outside", "add_group('team', {[13] = {{'/etc', '/'}}})", "lies outside"},
        {"single folder outside",
         "(function() local ok, why = c_AddUserDirectory(D, 'rooted', '/etc', '/x', false) "
         "return tostring(ok) .. '|' .. tostring(why) end)()",
         "lies outside"},
        {"home inside", "add_user('bob', {[32] = {{OWN .. '/bob', '/', true}}})", ""},
        // A full administrator placed this user and group outside the own folder: what the
        // save leaves as it was is not checked again, what it changes is.
        {"new password, folder outside as it was",
         "add_user('placed', {[3] = 'new', [32] = {{'/srv/elsewhere', '/', true}}})", ""},
        {"switched off, folder outside as it was",
         "add_user('placed', {[3] = 'new', [6] = 0, [32] = {{'/srv/elsewhere', '/', true}}})", ""},
        {"a right added to the folder outside",
         "add_user('placed', {[32] = {{'/srv/elsewhere', '/', true, true}}})", "lies outside"},
        {"another folder outside",
         "add_user('placed', {[32] = {{'/srv/elsewhere', '/', true}, {'/srv/more', '/more'}}})",
         "lies outside"},
        {"group folder outside as it was", "add_group('outer', {[13] = {{'/srv/elsewhere', '/'}}})",
         ""},
        {"group folder moved outside", "add_group('outer', {[13] = {{'/srv/other', '/'}}})",
         "lies outside"},
    };
    // Must equal what the rows send, or the folder counts as changed and is refused. They pass
    // path, alias and home flag only and a missing position is off, so the read and list rights
    // are switched off here too. The row that adds a fourth value turns reading on, and that one
    // difference is enough for a refusal.
    CDirectory elsewhere;
    elsewhere.Path = "/srv/elsewhere";
    elsewhere.Alias = "/";
    elsewhere.Home_Dir = true;
    elsewhere.File_Read = false;
    elsewhere.Directory_List = false;
    StoredUser("placed").Folder = {elsewhere};
    StoredGroup("outer").Folder = {elsewhere};
    Check(*page, rows);
    // Both values come from the accepted row that switched the account off. The refused rows after
    // it would have put back the plain password and an enabled account, so they show as well that
    // those changed nothing.
    EXPECT_EQ(store_.users["placed"].Password, "new");
    EXPECT_FALSE(store_.users["placed"].EnableAccount);
    // The copy would give a new user the folder "/". The rule that keeps an unchanged folder does
    // not help here, as nothing was stored under the new name before.
    EXPECT_EQ(page->Eval("return c_CopyUser(D, 'rooted', 'rooted2')"), "0");
    // select(2, ...) leaves only the second answer, the reason.
    EXPECT_EQ(page->Eval("return select(2, c_CopyUser(D, 'rooted', 'rooted2'))"),
              "The folder '/' is or contains the server's installation folder; choose a folder "
              "outside it.");
    EXPECT_EQ(store_.users.count("rooted2"), 0u);

    // Without an own folder every folder is refused, even one that the other administrator could
    // use, but a user with no folder can still be made.
    auto without = Helpers(std::string("_SESSION = {admin = 'bare', admin_domainadmin = 1, "
                                       "admin_domainlist = '") +
                           kDomain + "'}");
    without->Eval("OWN = '" + own.string() + "'");
    Check(*without, {{"no own folder", "add_user('dan', {[32] = {{OWN .. '/dan', '/', true}}})",
                      "has no own folder"},
                     {"no folder at all", "add_user('dan')", ""}});
}

// A page passes the values it showed with the form: the save changes what the administrator
// changed from them, keeps what the server changed meanwhile, and refuses a field both changed.
TEST_F(UserAdminInputTest, PageSavesChangeOnlyWhatTheAdministratorChanged) {
    constexpr int64_t kMB = 1048576;
    auto page = Helpers(kFull);
    // The manager the Lua calls reach as well. The server's changes are made through it, so they
    // meet the page's save on the same records.
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(kDomain));
    // Leaves the rights at their defaults. The row in which both sides add the same folder spells
    // these out as reading and listing on and the rest off; otherwise the two would not be equal.
    const auto folder = [](const char* path, const char* alias) {
        CDirectory entry;
        entry.Path = path;
        entry.Alias = alias;
        return entry;
    };
    struct Row {
        const char* name;
        std::function<void(CUser&)> stored;              // the record before the page was shown
        const char* shown;                               // what the page showed besides PLAIN
        std::function<void(const std::string&)> server;  // the server's change meanwhile
        const char* changes;                             // what the administrator changed
        const char* answer;                              // prefix of the answer
        std::function<void(const CUser&)> check;         // the stored record afterwards
    };
    const auto uploads = [](CUser& user) {
        user.EnableUploadLimit = true;
        // Stored in bytes and shown as 100 at position 41.
        user.MaxLimitUploadSize = 100 * kMB;
        // An arbitrary mark: it stays as it is while the period runs on and changes when the
        // period starts again.
        user.LimitResetTime = 12345;
    };
    const auto upload = [&](const std::string& name) {
        // Books 1.5 MB, a size that no page can show exactly, since it shows whole MB.
        ASSERT_TRUE(users->CheckUploadLimit(name, 3 * kMB / 2, true));
    };
    const char* const kUploadsShown = "{[39] = 1, [41] = 100}";
    // Three values meet in each field: the one shown, the one sent and the one stored now. Where
    // sent equals shown, the stored one stays. Where they differ, the sent one is written if the
    // stored one still matches what was shown, or already equals what was sent. Otherwise the save
    // is refused and names the field: with 0 shown and 5 sent, an upload of 1.5 MB in between
    // makes cur_upload_size such a case.
    const std::vector<Row> rows = {
        {"memo beside a password the user changed",
         [](CUser& user) { user.CanChangePassword = true; }, "{[15] = 1}",
         [&](const std::string& name) {
             ASSERT_EQ(users->ChangeUserPass(name, "secret", "n3w-Secret"), CHANGE_PASS_OK);
         },
         "{[31] = 'memo'}", "true|nil|",
         [](const CUser& user) {
             // The digest need only differ from the old one, which proves that the user's own
             // change outlived the save.
             EXPECT_NE(user.Password, Sha256("secret"));
             EXPECT_FALSE(user.Password.empty());
             EXPECT_EQ(user.NotesMemo, "memo");
         }},
        {"memo beside an upload", uploads, kUploadsShown, upload, "{[31] = 'memo'}", "true|nil|",
         [](const CUser& user) {
             EXPECT_EQ(user.CurLimitUploadSize, 3 * kMB / 2);
             EXPECT_EQ(user.LimitResetTime, 12345);
             EXPECT_EQ(user.NotesMemo, "memo");
         }},
        {"memo on a page that shows a counter in whole MB",
         [&](CUser& user) {
             uploads(user);
             // 1.5 MB shows as 1, and the quota of 1500 KB shows as 1 too. Both come back as 1 and
             // count as unchanged, so the exact figures stay; writing them would cut them to
             // 1048576 bytes and 1024 KB.
             user.CurLimitUploadSize = 3 * kMB / 2;
             user.CurrentQuota = 1500;
             user.CurrentCredit = 77;
         },
         "{[39] = 1, [41] = 100, [40] = 1, [22] = 1, [17] = 77}", nullptr, "{[31] = 'memo'}",
         "true|nil|",
         [](const CUser& user) {
             EXPECT_EQ(user.CurLimitUploadSize, 3 * kMB / 2);
             EXPECT_EQ(user.CurrentQuota, 1500);
         }},
        {"memo beside quota and credit booked",
         [](CUser& user) {
             user.EnableQuota = true;
             // This field counts KB, so the value is 102400 MB, the figure shown at position 23.
             user.MaxQuota = 100 * kMB;
         },
         "{[24] = 1, [23] = 102400}",
         [&](const std::string& name) { ASSERT_TRUE(users->ChargeUserQuota(name, 1500)); },
         "{[31] = 'memo'}", "true|nil|",
         [](const CUser& user) { EXPECT_EQ(user.CurrentQuota, 1500); }},
        {"counter the administrator set after an upload", uploads, kUploadsShown, upload,
         "{[40] = 5}",
         "false|User NAME was not saved: cur_upload_size changed since you opened the page. Open "
         "the user again to see the new values, then make your change there.|cur_upload_size",
         nullptr},
        {"counter set to 0 with no upload meanwhile",
         [&](CUser& user) {
             uploads(user);
             // 3.5 MB shows as 3. Nothing was booked meanwhile, so the 0 that was typed is no
             // conflict and is written.
             user.CurLimitUploadSize = 7 * kMB / 2;
         },
         "{[39] = 1, [41] = 100, [40] = 3}", nullptr, "{[40] = 0}", "true|nil|",
         [](const CUser& user) {
             EXPECT_EQ(user.CurLimitUploadSize, 0);
             EXPECT_NE(user.LimitResetTime, 12345);  // the period starts again
         }},
        {"memo beside a group joined on the group page", nullptr, nullptr,
         [&](const std::string& name) {
             CGroup crew;
             crew.Group_Name = "crew";
             // Naming the user as a member puts crew into the user's own record. The page showed
             // no group and sends none, so the group stays.
             crew.User = {name};
             ASSERT_TRUE(users->AddGroup(crew));
         },
         "{[31] = 'memo'}", "true|nil|",
         [](const CUser& user) { EXPECT_EQ(user.Group, std::vector<CStdStr>{"crew"}); }},
        {"session limit beside a folder added meanwhile", nullptr, nullptr,
         [&](const std::string& name) {
             ASSERT_TRUE(users->AddUserDirectory(name, folder("/srv/a", "/a")));
         },
         "{[9] = 3}", "true|nil|",
         [](const CUser& user) {
             EXPECT_EQ(user.MaxConnection, 3);
             ASSERT_EQ(user.Folder.size(), 1u);
             EXPECT_EQ(user.Folder[0].Path, "/srv/a");
         }},
        {"a folder added beside another added meanwhile", nullptr, nullptr,
         [&](const std::string& name) {
             ASSERT_TRUE(users->AddUserDirectory(name, folder("/srv/a", "/a")));
         },
         "{[32] = {{'/srv/b', '/b', false, true, false, false, false, true}}}",
         "false|User NAME was not saved: directories changed since you opened the page.", nullptr},
        {"the same folder added by both", nullptr, nullptr,
         [&](const std::string& name) {
             // Both sides arrive at the same list, so there is nothing to decide and the folder is
             // not added twice.
             ASSERT_TRUE(users->AddUserDirectory(name, folder("/srv/a", "/a")));
         },
         "{[32] = {{'/srv/a', '/a', false, true, false, false, false, true}}}", "true|nil|",
         [](const CUser& user) { EXPECT_EQ(user.Folder.size(), 1u); }},
        // The page never sees the digest: a password it sets replaces whichever is current.
        {"password typed on the page beside the user's",
         [](CUser& user) { user.CanChangePassword = true; }, "{[15] = 1}",
         [&](const std::string& name) {
             ASSERT_EQ(users->ChangeUserPass(name, "secret", "n3w-Secret"), CHANGE_PASS_OK);
         },
         "{[3] = 'typed'}", "true|nil|",
         [](const CUser& user) { EXPECT_EQ(user.Password, "typed"); }},
        // A script that read the digest is told of the user's change.
        {"password of a script beside the user's",
         [](CUser& user) { user.CanChangePassword = true; }, nullptr,
         [&](const std::string& name) {
             ASSERT_EQ(users->ChangeUserPass(name, "secret", "n3w-Secret"), CHANGE_PASS_OK);
         },
         "{[3] = 'typed'}", "false|User NAME was not saved: password changed", nullptr},
        {"user deleted meanwhile", nullptr, nullptr,
         [&](const std::string& name) { ASSERT_TRUE(users->DeleteUser(name)); }, "{[31] = 'x'}",
         "false|User NAME was not saved: it was deleted since you opened the page.|", nullptr},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a user of its own, u1, u2 and so on, so no row sees the changes of
        // another.
        const std::string name = "u" + std::to_string(++number);
        CUser& stored = StoredUser(name);
        if (row.stored) {
            row.stored(stored);
        }
        CUser shown;
        ASSERT_TRUE(users->GetUserCopy(name, shown, true));
        std::string shown_values = row.shown ? row.shown : "{}";
        // A page leaves the password out of the values it shows, but a script passes the digest it
        // read. The rows of a script are picked by the word in their name, so renaming such a row
        // changes what it tests.
        if (std::string(row.name).find("script") != std::string::npos) {
            shown_values = "{[3] = '" + std::string(Sha256("secret")) + "'}";
        }
        // Has to run between the values shown and the save; that gap is what the test is about.
        if (row.server) {
            row.server(name);
        }
        // Counted after the server's change, which may itself store the user, so that only the
        // writes of the save are measured.
        const size_t writes = store_.CountPrefix("StoreUser " + name);
        const std::string log = AdminLog();
        const std::string answer = page->Eval("return save_page('" + name + "', " + shown_values +
                                              ", " + row.changes + ")");
        std::string expected = row.answer;
        const size_t placeholder = expected.find("NAME");
        if (placeholder != std::string::npos) {
            expected.replace(placeholder, 4, name);
        }
        // Only the beginning is compared: some rows give just the start of a long message. The
        // last part of the answer lists the names of the fields in conflict, joined by commas, and
        // is empty after a save.
        EXPECT_EQ(answer.compare(0, expected.size(), expected), 0) << answer;
        if (row.check) {
            ASSERT_EQ(store_.users.count(name), 1u);
            row.check(store_.users[name]);
        } else {
            // A refused save writes nothing and logs nothing, even if some of its fields could
            // have been merged.
            EXPECT_EQ(store_.CountPrefix("StoreUser " + name), writes);
            EXPECT_EQ(AdminLog(), log);
        }
    }
    // The values shown must be those of the user saved.
    StoredUser("other");
    // u1 is still stored from the first row. The shown record belongs to another user, and the
    // names at position 2 are what gives it away.
    EXPECT_EQ(page->Eval("local a = plain('u1') a[3] = '' local b = {D, 'other'} "
                         "a[55] = b return select(2, c_AddUser(unpack(a, 1, 55)))"),
              "The values the page showed are of user other, not of u1; open the user again.");
}

// A script reads a user, a page saves a memo and the server books an upload meanwhile, then the
// script writes back what it read with a new maximum quota. Passing what it read as shown keeps
// the other changes; a whole record puts back every field as read.
TEST_F(UserAdminInputTest, AScriptSaveKeepsChangesMadeSinceItReadTheUser) {
    constexpr int64_t kMB = 1048576;
    auto page = Helpers(kFull);
    // Not marked as a page, so the script reads the digest itself and can send it back.
    LuaStateHolder script(InitAdminLuaModule());
    // read_user puts key number n at position n + 1, after the domain. Booleans become 1 or 0,
    // because c_AddUser reads a boolean flag as 0, and a missing value becomes {}, since empty
    // lists read as nil. write_back changes position 23 in a copy, so the table it read stays as
    // it was and can serve as the shown record at position 55.
    script.Eval(std::string("D = '") + kDomain + "' " + R"(
      -- The keys of c_GetUser in the positions c_AddUser takes them, after the domain.
      KEYS = {'username', 'password', 'protocol_type', 'enable_password', 'enable_account',
        'max_download', 'max_upload', 'max_connection', 'connect_timeout', 'idle_timeout',
        'connect_per_ip', 'pass_length', 'show_hidden_file', 'change_pass', 'send_message',
        'ratio_credit', 'ratio_download', 'ratio_upload', 'ratio_count_method', 'enable_ratio',
        'current_quota', 'max_quota', 'enable_quota', 'note_name', 'note_address', 'note_zip',
        'note_phone', 'note_fax', 'note_email', 'note_memo', 'directories', 'ipmasks',
        'filemasks', 'usergroups', 'enable_schedule', 'schedules', 'limit_reset_type',
        'limit_enable_upload', 'cur_upload_size', 'max_upload_size', 'limit_enable_download',
        'cur_download_size', 'max_download_size', 'enable_expire', 'expiretime',
        'max_download_account', 'max_upload_account', 'ssh_pubkey_path', 'subdir_perm',
        'enable_ssh_pubkey_auth', 'ssh_auth_method', 'enable_weblink', 'enable_uplink'}
      function read_user(name)
        local u = c_GetUser(D, name)
        local args = {D}
        for position, key in ipairs(KEYS) do
          local value = u[key]
          if type(value) == 'boolean' then value = value and 1 or 0 end
          args[position + 1] = value == nil and {} or value
        end
        return args
      end
      function write_back(read, shown)
        local args = {unpack(read, 1, 54)}
        args[23] = 500
        if shown then args[55] = read end
        return tostring(c_AddUser(unpack(args, 1, 55)))
      end)");
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(kDomain));
    struct Row {
        const char* name;
        bool shown;
        const char* memo;  // the page's memo afterwards
        int64_t uploaded;  // the upload counter afterwards
    };
    const Row rows[] = {
        {"what it read passed as shown", true, "memo", 3 * kMB / 2},
        {"a whole record", false, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = row.shown ? "shown" : "whole";
        CUser& stored = StoredUser(name);
        stored.EnableUploadLimit = true;
        stored.MaxLimitUploadSize = 100 * kMB;
        // Read before the page's save and kept in a global, so it is out of date by the time it is
        // written back.
        script.Eval("READ = read_user('" + name + "')");
        EXPECT_EQ(page->Eval("return save_page('" + name + "', {[39] = 1, [41] = 100}, " +
                             "{[31] = 'memo'})"),
                  "true|nil|");
        ASSERT_TRUE(users->CheckUploadLimit(name, 3 * kMB / 2, true));
        EXPECT_EQ(script.Eval(std::string("return write_back(READ, ") +
                              (row.shown ? "true" : "false") + ")"),
                  "true");
        // In the first row the memo and the 1.5 MB stay, since the script sends for both just what
        // it had read. In the second row there is nothing to compare with, so the empty memo and
        // the counter of 0 from the time of reading are written over them.
        const CUser& saved = store_.users[name];
        EXPECT_EQ(saved.MaxQuota, 500 * 1024);
        EXPECT_EQ(saved.NotesMemo, row.memo);
        EXPECT_EQ(saved.CurLimitUploadSize, row.uploaded);
        // Shows that the flags came through as 1; an unconverted true would have switched the
        // account off.
        EXPECT_TRUE(saved.EnableAccount);
    }
}

}  // namespace
