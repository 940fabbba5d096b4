/*
 * Exercises the administrator functions that Lua pages and scripts call, from sign-in and address
 * blocks to records, logout and the session files behind _SESSION. Tests evaluate Lua in a page or
 * task state and compare the answer with the administrator manager, the log or the files on disk.
 * A sign-in has an order: c_CheckAdmin must accept the password in the same state before
 * c_StartAdminSession gives a session. The second fixture builds on the first and runs a small
 * page through LoadLuaPage, which shows the rights the loader took from a session file and the
 * administrator's record.
 */
#include "script/admin_login_functions.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "accounts/admin_manager.h"
#include "config/admin_log.h"
#include "config/admin_option_manager.h"
#include "core/io_service.h"
#include "core/sha256.h"
#include "lua_fixture.h"
#include "script/admin_rights.h"
#include "script/admin_session.h"
#include "script/lua_module.h"
#include "script/lua_page_runner.h"
#include "support/installation_dir.h"

namespace {

constexpr char kFullAdmin[] = "_SESSION = {admin = 'root'}";
constexpr char kReadonlyAdmin[] = "_SESSION = {admin = 'viewer', admin_readonly = 1}";
constexpr char kDomainAdmin[] =
    "_SESSION = {admin = 'dom', admin_domainadmin = 1, admin_domainlist = 'd1'}";
// 64 lowercase hexadecimal characters, the form c_AdminLogout accepts; the logout test varies its
// case and length.
constexpr char kSessionId[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Holds an installation folder with the places for administrator records and session files, and
// the process-wide manager instances that work on them. Each test starts without administrators
// and adds its own through AddAdmin or through Lua.
class AdminLoginTest : public InstallationDirTest {
protected:
    void SetUp() override {
        InstallationDirTest::SetUp();
        boost::filesystem::create_directories(Path("Data/_ADMINISTRATOR"));
        boost::filesystem::create_directories(Path("session_admin"));
        // Created after the folders, so they are already there when the manager starts.
        CSingletonBase<CAdminManager>::instance();
    }

    // The instances go first, then handlers still queued run, and the installation folder goes
    // last, so late work still finds its files.
    void TearDown() override {
        CSingletonBase<CAdminManager>::uninstance();
        CSingletonBase<CAdminOptionManager>::uninstance();
        CSingletonBase<CAdminLog>::uninstance();
        g_io_service().restart();
        g_io_service().poll();
        InstallationDirTest::TearDown();
    }

    // An administration page's state: no rights until the loader sets _SESSION.
    static lua_State* PageState() {
        lua_State* state = InitAdminLuaModule();
        g_MarkAdminPageState(state);
        return state;
    }

    // Stores the SHA-256 digest, while c_CheckAdmin is later given the plain password. No limiting
    // flag is set, which makes the record a full administrator. The result is dropped because a
    // test may add the same name twice.
    static void AddAdmin(const std::string& name, const std::string& password) {
        CAdmin admin;
        admin.Admin_Name = name;
        admin.Password = make_sha256(password);
        CSingletonBase<CAdminManager>::instance()->AddAdmin(admin);
    }

    // Asks the manager directly, so the answer does not depend on the rights of the Lua state
    // under test.
    static bool Exists(const std::string& name) {
        CAdmin admin;
        return CSingletonBase<CAdminManager>::instance()->GetAdmin(name, admin);
    }

    static std::string AdminLog() { return CSingletonBase<CAdminLog>::instance()->GetAllLog(); }
};

TEST_F(AdminLoginTest, PageWithoutSessionHasNoRights) {
    AddAdmin("root", "secret");
    LuaStateHolder page(PageState());
    // What the calls return is ignored here; the manager shows whether they had an effect.
    page.Eval("c_AddAdmin('intruder', 'x', 0, {}, 0, '', '')");
    page.Eval("c_DeleteAdmin('root')");
    EXPECT_FALSE(Exists("intruder"));
    EXPECT_TRUE(Exists("root"));
    // A refused read answers nil, which a page can tell apart from an empty table.
    EXPECT_EQ(page.Eval("return c_GetAdminList()"), "nil");
    EXPECT_EQ(page.Eval("return c_GetAdmin('root')"), "nil");

    // Event and task scripts have no _SESSION either and stay trusted.
    LuaStateHolder task(InitAdminLuaModule());
    task.Eval("c_AddAdmin('helper', 'x', 0, {}, 0, '', '')");
    EXPECT_TRUE(Exists("helper"));
    // Lua lists count from 1: root is entry 1 and helper entry 2. An intruder that got in would
    // also change the positions.
    EXPECT_EQ(task.Eval("return c_GetAdminList()[2].username"), "helper");
}

TEST_F(AdminLoginTest, LimitedAdministratorsCannotManageAdministrators) {
    for (const char* session : {kReadonlyAdmin, kDomainAdmin}) {
        SCOPED_TRACE(session);
        // Added again in each round, so the second session is tested against an existing root
        // whatever the first one did.
        AddAdmin("root", "secret");
        LuaStateHolder page(PageState());
        page.Eval(session);
        page.Eval("c_AddAdmin('intruder', 'x', 0, {}, 0, '', '')");
        page.Eval("c_DeleteAdmin('root')");
        EXPECT_FALSE(Exists("intruder"));
        EXPECT_TRUE(Exists("root"));
    }
    // A read-only administrator reads the list; a domain administrator reads none of it.
    LuaStateHolder viewer(PageState());
    viewer.Eval(kReadonlyAdmin);
    // Read-only rights refuse the changes above but leave reading open, even for another
    // administrator's record.
    EXPECT_EQ(viewer.Eval("return c_GetAdmin('root').username"), "root");
    LuaStateHolder domain_admin(PageState());
    domain_admin.Eval(kDomainAdmin);
    EXPECT_EQ(domain_admin.Eval("return c_GetAdminList()"), "nil");
    EXPECT_EQ(domain_admin.Eval("return c_GetAdmin('root')"), "nil");
    // A limited administrator still reads its own record.
    AddAdmin("viewer", "v");
    LuaStateHolder page(PageState());
    page.Eval(kReadonlyAdmin);
    EXPECT_EQ(page.Eval("return c_GetAdmin('viewer').username"), "viewer");
    // Refused calls leave no line about the intruder, so the log does not report a change that did
    // not happen.
    EXPECT_EQ(AdminLog().find("intruder"), std::string::npos);
}

TEST_F(AdminLoginTest, CheckAdminRefusesWhileTheAddressIsBlocked) {
    AddAdmin("root", "secret");
    LuaStateHolder page(PageState());
    // The check takes the client's address from this global, so one state can play several clients
    // by changing it.
    page.Eval("_REMOTE_IP = '192.0.2.7'");
    EXPECT_EQ(page.Eval("return c_CheckAdmin('root', 'wrong')"), "false");
    // The password is right, but names are compared with their case: 'Root' is not 'root'.
    EXPECT_EQ(page.Eval("return c_CheckAdmin('Root', 'secret')"), "false");
    // Two failed checks before this one are not enough to block the address.
    EXPECT_EQ(page.Eval("return c_CheckAdmin('root', 'secret')"), "true");
    // Four reported failures are enough for a block, and a blocked address is refused even with
    // the right password.
    page.Eval("for i = 1, 4 do c_AddAdminFailedIp('192.0.2.7') end");
    EXPECT_EQ(page.Eval("return c_CheckAdmin('root', 'secret')"), "false");
    // Another address is not affected, and clearing the count lifts the block.
    page.Eval("_REMOTE_IP = '192.0.2.8'");
    EXPECT_EQ(page.Eval("return c_CheckAdmin('root', 'secret')"), "true");
    page.Eval("_REMOTE_IP = '192.0.2.7'; c_RemoveAdminFailedIp('192.0.2.7')");
    EXPECT_EQ(page.Eval("return c_CheckAdmin('root', 'secret')"), "true");
}

TEST_F(AdminLoginTest, SignInsFailuresAndBlocksAreLogged) {
    AddAdmin("root", "secret");
    LuaStateHolder page(PageState());
    page.Eval("_REMOTE_IP = '192.0.2.9'");
    // The administrator exists and the id has the right form, but no password was checked in this
    // state yet.
    EXPECT_EQ(page.Eval("return c_StartAdminSession('" + std::string(kSessionId) + "', 'root')"),
              "false");
    EXPECT_EQ(page.Eval("return c_CheckAdmin('root', 'wrong')"), "false");
    EXPECT_NE(AdminLog().find("Administrator sign-in as 'root' from 192.0.2.9 failed."),
              std::string::npos);
    EXPECT_EQ(page.Eval("return c_CheckAdmin('root', 'secret')"), "true");
    // Only the administrator whose password this state checked gets a session.
    EXPECT_EQ(page.Eval("return c_StartAdminSession('" + std::string(kSessionId) + "', 'other')"),
              "false");
    EXPECT_EQ(page.Eval("return c_StartAdminSession('" + std::string(kSessionId) + "', 'root')"),
              "true");
    EXPECT_NE(AdminLog().find("Administrator 'root' signed in from 192.0.2.9."), std::string::npos);
    page.Eval("for i = 1, 4 do c_AddAdminFailedIp('192.0.2.9', 'root') end");
    // A block gives 'blocked' as a second value, so a page can tell it from a wrong password. Both
    // values are joined into one text for a single comparison.
    EXPECT_EQ(page.Eval("local good, why = c_CheckAdmin('root', 'secret'); "
                        "return tostring(good) .. ' ' .. tostring(why)"),
              "false blocked");
    // Two separate lines are expected: one for the block of the address and one for the sign-in it
    // refused.
    EXPECT_NE(AdminLog().find("Address 192.0.2.9 is blocked"), std::string::npos);
    EXPECT_NE(AdminLog().find("from 192.0.2.9 refused: too many failed sign-ins"),
              std::string::npos);
}

TEST_F(AdminLoginTest, TheSiteKeepsAFullAdministratorAndNobodyDeletesItself) {
    AddAdmin("root", "r");
    AddAdmin("second", "s");
    LuaStateHolder page(PageState());
    page.Eval(kFullAdmin);
    // Joins the success flag and the reason. A call that succeeds gives no reason, so it reads
    // "true nil".
    const auto answer = [&page](const std::string& call) {
        return page.Eval("local done, why = " + call +
                         "; return tostring(done) .. ' ' .. tostring(why)");
    };
    // second is still a full administrator at this point, so the refusal comes from the rule
    // against deleting oneself and not from the rule about the last one.
    EXPECT_EQ(answer("c_DeleteAdmin('root')"), "false yourself");
    EXPECT_EQ(answer("c_DeleteAdmin('ghost')"), "false no such administrator");
    // The third argument, 1, makes second read-only, which takes it out of the full
    // administrators. This is allowed because root remains.
    EXPECT_EQ(answer("c_AddAdmin('second', '', 1, {}, 0, '', '')"), "true nil");
    // The administrators share one XML file: a name that is no UTF-8 text would spoil it.
    EXPECT_EQ(answer("c_AddAdmin('J\\252rgen', 'pw', 1, {}, 0, '', '')"), "false name not UTF-8");
    // Lua's \252 is decimal and \xfc is the same byte in hexadecimal. Followed by a plain letter
    // it cannot be part of UTF-8 text.
    EXPECT_FALSE(Exists("J\xfcrgen"));
    // root is now the only full administrator: it may neither be demoted nor deleted.
    EXPECT_EQ(answer("c_AddAdmin('root', '', 0, {}, 1, 'd1', '/srv/d1')"),
              "false last full administrator");
    // A task script has no signed-in administrator, so the rule against deleting oneself does not
    // apply and the rule about the last full administrator has to answer.
    LuaStateHolder task(InitAdminLuaModule());
    EXPECT_EQ(task.Eval("local done, why = c_DeleteAdmin('root'); return tostring(done) .. ' ' .. "
                        "tostring(why)"),
              "false last full administrator");
    EXPECT_TRUE(Exists("root"));
    // second is read-only by now, so deleting it leaves the number of full administrators as it
    // was.
    EXPECT_EQ(answer("c_DeleteAdmin('second')"), "true nil");
    EXPECT_FALSE(Exists("second"));
}

// The right password from an address the administrator's own rules refuse is no sign-in: the
// list of administrators keeps the last one that was let in.
TEST_F(AdminLoginTest, ASignInRefusedByTheAddressRulesIsNotRecorded) {
    CAdmin locked;
    locked.Admin_Name = "locked";
    locked.Password = make_sha256("pw");
    CBlockedIp rule;
    rule.Ip = "198.51.100.1";
    // An allow rule. With it in the list, an address that no rule names is refused.
    rule.Refuse = false;
    locked.Blocked_Ip.push_back(rule);
    ASSERT_TRUE(CSingletonBase<CAdminManager>::instance()->AddAdmin(locked));
    // Reads the record again on each call, so it shows the state after the latest sign-in attempt.
    const auto last_login = [] {
        CAdmin admin;
        CSingletonBase<CAdminManager>::instance()->GetAdmin("locked", admin);
        return std::string(admin.LastLoginIp);
    };
    // Both states run the same text, so the client address is what makes their results differ.
    const std::string start =
        "return c_StartAdminSession('" + std::string(kSessionId) + "', 'locked')";

    LuaStateHolder refused(PageState());
    refused.Eval("_REMOTE_IP = '192.0.2.9'");
    EXPECT_EQ(refused.Eval("return c_CheckAdmin('locked', 'pw')"), "true");
    EXPECT_EQ(refused.Eval("return c_CheckAdminIp('locked', '192.0.2.9')"), "false");
    // The password check passed in this state, yet the session is refused: c_StartAdminSession
    // applies the address rules itself and does not rely on the page having called c_CheckAdminIp.
    EXPECT_EQ(refused.Eval(start), "false");
    EXPECT_EQ(last_login(), "");
    EXPECT_EQ(AdminLog().find("'locked' signed in"), std::string::npos);

    // The password check belongs to one state, so the new state has to pass it again before it can
    // start a session.
    LuaStateHolder let_in(PageState());
    let_in.Eval("_REMOTE_IP = '198.51.100.1'");
    EXPECT_EQ(let_in.Eval("return c_CheckAdmin('locked', 'pw')"), "true");
    EXPECT_EQ(let_in.Eval("return c_CheckAdminIp('locked', '198.51.100.1')"), "true");
    EXPECT_EQ(let_in.Eval(start), "true");
    EXPECT_EQ(last_login(), "198.51.100.1");
}

TEST_F(AdminLoginTest, CheckAdminIpTrustsOnlyTheExactLoopbackTexts) {
    LuaStateHolder page(PageState());
    // Adding an administrator needs full rights; a page without a session would be refused and
    // leave no 'locked' to ask about.
    page.Eval(kFullAdmin);
    // One allow rule: every address it does not name is refused.
    page.Eval("c_AddAdmin('locked', '', 0, {{'198.51.100.1', false}}, 0, '', '')");
    struct Row {
        const char* address;
        const char* allowed;
    };
    const Row rows[] = {{"127.0.0.1", "true"},
                        {"::1", "true"},
                        {"127.0.0.2", "false"},
                        {"0:0:0:0:0:0:0:1", "false"},
                        {"192.0.2.1", "false"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        EXPECT_EQ(page.Eval(std::string("return c_CheckAdminIp('locked', '") + row.address + "')"),
                  row.allowed);
    }
}

// The server's own addresses are let in whatever an administrator's rules say: a save answers
// which of them the rules alone would refuse, so that the page can say so.
TEST_F(AdminLoginTest, ASaveNamesTheServersOwnAddressesItsRulesWouldRefuse) {
    LuaStateHolder page(PageState());
    page.Eval(kFullAdmin);
    struct Row {
        const char* name;
        const char* rules;
        const char* answer;
    };
    const Row rows[] = {
        {"no rules", "{}", "true none"},
        {"deny 127.0.0.1", "{{'127.0.0.1', true}}", "true 127.0.0.1"},
        {"only another address allowed", "{{'198.51.100.1', false}}", "true 127.0.0.1,::1"},
        {"another address denied", "{{'198.51.100.1', true}}", "true none"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The second value is a table of addresses, or nil when there are none. An empty table
        // would give an empty text and fail the "none" rows. Each row saves 'ops' again, so its
        // rules replace those of the row before.
        EXPECT_EQ(
            page.Eval(std::string("local done, refused = c_AddAdmin('ops', 'x', 0, ") + row.rules +
                      ", 0, '', ''); return tostring(done) .. ' ' .. "
                      "(refused and table.concat(refused, ',') or 'none')"),
            row.answer);
    }
}

TEST_F(AdminLoginTest, AdministratorRecordsAsTables) {
    LuaStateHolder page(PageState());
    page.Eval(kFullAdmin);
    const std::string digest = make_sha256("pw");
    // Loose Lua values are turned into a clean record. The 2 counts as true for read-only, the
    // entry 'plain text' is no table and is dropped, which leaves 2 masks, and a refuse value of 1
    // reads back as true. After both levels of escaping the folder is C:\sites\ops, and it is
    // stored with forward slashes.
    page.Eval("c_AddAdmin('ops', '" + digest +
              "', 2, {{'10.0.0.*', false}, 'plain text', {'10.0.1.*', 1}}, 1, 'd1,d2', "
              "'C:\\\\sites\\\\ops')");
    EXPECT_EQ(page.Eval("local a = c_GetAdmin('ops'); return table.concat({a.username, "
                        "tostring(a.readonly), tostring(a.domainadmin), a.domainlist, "
                        "a.mydirectory, #a.ipmasks, a.ipmasks[1].ip, "
                        "tostring(a.ipmasks[1].refuse), tostring(a.ipmasks[2].refuse)}, '|')"),
              "ops|true|true|d1,d2|C:/sites/ops|2|10.0.0.*|false|true");
    // A page learns only whether a password is set; a task script gets the digest.
    EXPECT_EQ(page.Eval("return c_GetAdmin('ops').password"), "true");
    // A second state over the same manager: it sees what the page saves and, unlike the page, can
    // read the digest.
    LuaStateHolder task(InitAdminLuaModule());
    EXPECT_EQ(task.Eval("return c_GetAdmin('ops').password"), digest);
    EXPECT_EQ(task.Eval("return c_GetAdmin('nobody')"), "nil");

    // Saving the form without a new password keeps the stored one.
    page.Eval("c_AddAdmin('ops', '', 0, nil, 0, '', '')");
    EXPECT_EQ(task.Eval("return c_GetAdmin('ops').password"), digest);
    // The same save passed nil for the masks. Unlike the empty password, that clears the stored
    // list, and a record without masks has no ipmasks field.
    EXPECT_EQ(task.Eval("return c_GetAdmin('ops').ipmasks"), "nil");
    EXPECT_NE(AdminLog().find("administrator 'root' added or modified admin 'ops'. "),
              std::string::npos);
}

TEST_F(AdminLoginTest, DeleteLogsOnlyWhatHappened) {
    // A second full administrator, so that deleting 'old' cannot be refused for being the last
    // one.
    AddAdmin("keeper", "k");
    AddAdmin("old", "x");
    LuaStateHolder page(PageState());
    page.Eval(kFullAdmin);
    page.Eval("c_DeleteAdmin('ghost')");
    // The name does not exist, so nothing was deleted and nothing may be logged.
    EXPECT_EQ(AdminLog().find("ghost"), std::string::npos);
    page.Eval("c_DeleteAdmin('old')");
    EXPECT_FALSE(Exists("old"));
    EXPECT_NE(AdminLog().find("administrator 'root' deleted admin 'old'. "), std::string::npos);
    EXPECT_EQ(page.Eval("return c_AdminExist('old')"), "false");
}

TEST_F(AdminLoginTest, LogoutRemovesOnlySessionFilesOfTheServersForm) {
    // This is the file that the id '../victim' would reach from session_admin once .lua is added;
    // the one below is reached by the plain id 'victim'.
    WriteFile("victim.lua", "keep");
    WriteFile("session_admin/victim.lua", "keep");
    WriteFile(std::string("session_admin/") + kSessionId + ".lua", "session");
    LuaStateHolder page(PageState());
    // Ids that miss the form in different ways: a climbing path, a plain name, an absolute path,
    // 64 characters in upper case, 32 characters instead of 64, and no text.
    for (const char* id : {"../victim", "victim", "/tmp/x",
                           "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF",
                           "0123456789abcdef0123456789abcdef", ""}) {
        SCOPED_TRACE(id);
        page.Eval(std::string("c_AdminLogout('") + id + "')");
    }
    EXPECT_TRUE(boost::filesystem::exists(Path("victim.lua")));
    EXPECT_TRUE(boost::filesystem::exists(Path("session_admin/victim.lua")));
    // The same function with an id of the right form does remove its file, so the files above were
    // not kept just because logout does nothing.
    page.Eval(std::string("c_AdminLogout('") + kSessionId + "')");
    EXPECT_FALSE(
        boost::filesystem::exists(Path(std::string("session_admin/") + kSessionId + ".lua")));
}

TEST_F(AdminLoginTest, ClearAdminSessionRemovesStaleFiles) {
    WriteFile("session_admin/old.lua", "");
    WriteFile("session_admin/fresh.lua", "");
    // Taken once, so both file ages are counted from the same moment.
    const std::time_t now = std::time(nullptr);
    // The times are set back instead of waited for. 1300 seconds is past the age limit and 1000
    // seconds is still within it.
    boost::filesystem::last_write_time(Path("session_admin/old.lua"), now - 1300);
    boost::filesystem::last_write_time(Path("session_admin/fresh.lua"), now - 1000);
    LuaStateHolder page(PageState());
    page.Eval("c_ClearAdminSession()");
    EXPECT_FALSE(boost::filesystem::exists(Path("session_admin/old.lua")));
    EXPECT_TRUE(boost::filesystem::exists(Path("session_admin/fresh.lua")));
}

}  // namespace

namespace {

// The page loader's _SESSION: from a fresh session file of the same address, with the rights of
// the administrator's record.
class AdminSessionTest : public AdminLoginTest {
protected:
    void SetUp() override {
        AdminLoginTest::SetUp();
        // The page prints what the loader gave it: name, read-only flag, domain flag, domain list
        // and a mark for the session id, such as dom|0|1|d1|id, or none without _SESSION. The
        // empty text in the last field works because Lua counts an empty string as true.
        WriteFile("webadmin/run.lua",
                  "echo_out = _SESSION and table.concat({_SESSION.admin, "
                  "_SESSION.admin_readonly, _SESSION.admin_domainadmin, "
                  "_SESSION.admin_domainlist, _ADMIN_SESSION_ID == nil and '' or 'id'}, '|') "
                  "or 'none'");
        // The record behind the sessions: a domain administrator of d1 who is not read-only. The
        // session files name it but carry none of these rights.
        CAdmin admin;
        admin.Admin_Name = "dom";
        admin.IsDomainAdmin = true;
        admin.DomainList = "d1";
        CSingletonBase<CAdminManager>::instance()->AddAdmin(admin);
    }

    // The client address is fixed, so a session file opens a session here when it was written for
    // 192.0.2.5.
    static WebPageRequest Request(const std::string& cookies) {
        WebPageRequest request;
        request.domain = "_ADMINISTRATOR";
        request.target = "/main.html";
        request.cookies = cookies;
        request.client_address = "192.0.2.5";
        return request;
    }

    // Sends one request through the real loader and returns the page's output. Nothing is kept
    // between calls, so the files and the record decide the answer.
    static std::string Page(const std::string& cookies) {
        WebPageResult result;
        LoadLuaPage(Request(cookies), result);
        return result.output;
    }
};

TEST_F(AdminSessionTest, LoaderTrustsOnlyASessionFileTheServerWrote) {
    const std::string file = std::string("session_admin/") + kSessionId + ".lua";
    // Another cookie stands in front, so the loader has to find ADMINID inside the header and not
    // just at its start.
    const std::string cookie = std::string("lang=en; ADMINID=") + kSessionId;
    const std::string other_id(64, 'a');
    // Three genuine files are written and read back as text: one that fits, one for another id and
    // one for another address. The third overwrites the first on disk, so the texts are kept in
    // strings and written back row by row.
    ASSERT_TRUE(g_WriteAdminSessionFile(kSessionId, "dom", "192.0.2.5"));
    const std::string sealed = ReadFile(file);
    ASSERT_TRUE(g_WriteAdminSessionFile(CStdStr(other_id), "dom", "192.0.2.5"));
    const std::string sealed_for_other = ReadFile("session_admin/" + other_id + ".lua");
    ASSERT_TRUE(g_WriteAdminSessionFile(kSessionId, "dom", "192.0.2.6"));
    const std::string other_address = ReadFile(file);
    // The name and address lines as the server writes them, but with no seal after them.
    const std::string unsealed =
        "_SESSION['admin']=\"dom\"\r\n_SESSION['ipaddress']=\"192.0.2.5\"\r\n";
    struct Row {
        const char* name;
        std::string content;
        std::string cookies;
        const char* seen;
    };
    // Just the first row may open a session. The changed name is made on a copy, so sealed itself
    // stays intact for later rows. The loader must read a file as data: if it ran the text, the
    // endless loop would hang the test and the code row would add an administrator.
    const Row rows[] = {
        // The rights come from the record, not from anything the file says.
        {"written by the server", sealed, cookie, "dom|0|1|d1|id"},
        {"other address", other_address, cookie, "none"},
        {"planted in the server's form without a seal", unsealed, cookie, "none"},
        {"seal of another session", sealed_for_other, cookie, "none"},
        {"seal kept, name changed", std::string(sealed).replace(sealed.find("dom"), 3, "ghost"),
         cookie, "none"},
        {"a right added", sealed + "_SESSION['admin_domainadmin']=\"0\"\r\n", cookie, "none"},
        {"code", "c_AddAdmin('x', '', 0, {}, 0, '', '')", cookie, "none"},
        {"endless loop", "while true do end", cookie, "none"},
        {"long bracket", "_SESSION['admin']=[[dom]]", cookie, "none"},
        {"no cookie", sealed, "", "none"},
        {"climbing id", sealed, "ADMINID=../session_admin/" + std::string(kSessionId), "none"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The content goes to the file of kSessionId in each row, including the one whose seal was
        // made for other_id.
        WriteFile(file, row.content);
        EXPECT_EQ(Page(row.cookies), row.seen);
    }
    // The code row would have created 'x' if its text had been run at some point.
    EXPECT_FALSE(Exists("x"));

    WriteFile(file, sealed);
    // The same text opened a session in the first row, so its age of 1300 seconds is the one thing
    // that closes it now.
    boost::filesystem::last_write_time(Path(file), std::time(nullptr) - 1300);
    EXPECT_EQ(Page(cookie), "none");
}

TEST_F(AdminSessionTest, ASessionFileCopiedBackAfterLogoutOpensNothing) {
    const std::string file = std::string("session_admin/") + kSessionId + ".lua";
    const std::string cookie = std::string("ADMINID=") + kSessionId;
    ASSERT_TRUE(g_WriteAdminSessionFile(kSessionId, "dom", "192.0.2.5"));
    // Keeps the exact bytes of a working session, to put them back after the logout.
    const std::string sealed = ReadFile(file);
    // Shows that the session works before the logout; otherwise the "none" further down would
    // prove nothing.
    ASSERT_EQ(Page(cookie), "dom|0|1|d1|id");

    LuaStateHolder page(PageState());
    page.Eval(std::string("c_AdminLogout('") + kSessionId + "')");
    EXPECT_FALSE(boost::filesystem::exists(Path(file)));
    WriteFile(file, sealed);
    // The file is fresh and has the same bytes as the one that worked, so removing it cannot be
    // all that logout does: the old seal has to stop counting as well.
    EXPECT_EQ(Page(cookie), "none");

    // A new sign-in under the same id is a session again.
    ASSERT_TRUE(g_WriteAdminSessionFile(kSessionId, "dom", "192.0.2.5"));
    EXPECT_EQ(Page(cookie), "dom|0|1|d1|id");
}

TEST_F(AdminSessionTest, NamesWithQuotesAndControlBytesStayData) {
    const CStdStr name(std::string("a\"b\\c']\r\nd\x01e\x7f", 13));
    ASSERT_TRUE(g_WriteAdminSessionFile(kSessionId, name, "::1"));
    const std::string text = ReadFile(std::string("session_admin/") + kSessionId + ".lua");
    // The name holds a line break of its own. It is written escaped, so the file has just the
    // three line ends of its own lines and the name cannot start a new one.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
    CStdStr admin;
    CStdStr address;
    // Reading has to undo the escapes exactly. The id is passed along because a seal is good just
    // for the session it was made for.
    ASSERT_TRUE(g_ReadAdminSessionText(text, kSessionId, admin, address));
    EXPECT_EQ(admin, name);
    EXPECT_EQ(address, "::1");
}

}  // namespace
