/*
 * Runs short Lua chunks that call c_CheckUser, c_AddConnection, c_AddWebLog, c_Logout and
 * c_GetUserAbsolutePath, then checks both the text handed back to the page and the state left in
 * the session registry, the domain log and the recorded events. The page's context travels in Lua
 * globals such as domain, _REMOTE_IP and _SESSION_ID, which stay set from one chunk to the next
 * within a test. A full login has a fixed order that LogIn bundles: write the session file, check
 * the credentials, register the session. The registry and the event recorder live for the whole
 * suite, so SetUp has to wipe them, while the Lua state is new for each test.
 */
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/md5_sum.h"
#include "domain/connection_manager.h"
#include "domain/session_registry.h"
#include "domain/web_session_file.h"
#include "lua_fixture.h"
#include "script/lua_module.h"
#include "script/web_login_events.h"
#include "vfs/vfs_fixture.h"

namespace {

// Two ids of the same form, 64 characters, that differ in each position, so a lookup of one cannot
// match the other by a shared prefix.
const std::string kSessionA(64, 'a');
const std::string kSessionB(64, 'b');

// Holds its own copies of the strings, so a recorded event outlives the arguments of the call that
// raised it.
struct RaisedWebEvent {
    std::string domain;
    int event;
    std::string address;
};

// Takes the place of the login event handler: two flags steer the answer to the before-login event
// and two lists keep what was raised. The mutex covers the lists inside the methods; the tests
// touch the fields directly, so they do that between page calls, not during one.
class RecordingLoginEvents : public IWebLoginEvents {
public:
    bool HasEventManager(const CStdStr& /*domain*/) override { return true; }

    // Gives two separate answers: the return value admits or refuses the login, and
    // self_authenticated tells the caller that the password need not match. The name is recorded
    // before either answer, exactly as passed, so a test can see how the caller shortened it.
    bool BeforeWebLoginEvent(const CStdStr& /*domain*/, bool& self_authenticated,
                             const CStdStr& /*user_key*/, const CStdStr& /*address*/,
                             const CStdStr& user, const CStdStr& /*password*/) override {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_users.push_back(user);
        self_authenticated = self_authenticate;
        return !refuse;
    }

    void DoWebEvent(const CStdStr& domain, int event, const CStdStr& address) override {
        std::lock_guard<std::mutex> lock(mutex_);
        raised.push_back({domain, event, address});
    }

    // Scans what was recorded since the last clear and removes nothing. A test that wants to see
    // an event raised a second time has to clear raised first, or the earlier entry still answers
    // true.
    bool Raised(int event) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const RaisedWebEvent& row : raised) {
            if (row.event == event) {
                return true;
            }
        }
        return false;
    }

    bool refuse = false;
    bool self_authenticate = false;
    std::vector<std::string> seen_users;
    std::vector<RaisedWebEvent> raised;

private:
    std::mutex mutex_;
};

}  // namespace

class WebLoginTest : public VfsTest {
protected:
    // The base suite comes first because the registry is created for its domain and the session
    // folder lies under its install directory.
    static void SetUpTestSuite() {
        VfsTest::SetUpTestSuite();
        CMultiBase<CConnectionManager>::createinstance(kDomain);
        boost::filesystem::create_directories(install_dir_ / "session");
        g_SetWebLoginEvents(&events_);
    }

    // Undoes the setup in reverse order: the recorder is unhooked before the registry goes, so
    // nothing raised during the teardown reaches it.
    static void TearDownTestSuite() {
        g_SetWebLoginEvents(nullptr);
        CMultiBase<CConnectionManager>::uninstance(kDomain);
        VfsTest::TearDownTestSuite();
    }

    void SetUp() override {
        VfsTest::SetUp();
        events_.refuse = false;
        events_.self_authenticate = false;
        events_.seen_users.clear();
        events_.raised.clear();
        // Failure counting starts switched off, so that tests entering wrong passwords do not
        // block the address unless they turn it on and set their own limits.
        SetOption(DomainOption::Anti_Hammer_Enable, 0);
        // The index works out to the option four places after Message_Log_Scrn_Enable.
        SetOption(DomainOption::Message_Log_Scrn_Enable + 2 * (3 - 1), 1);
        Connections().KickAllConnections();
        Connections().ClearAllLoginFailures("127.0.0.1");
        // Blocks from an earlier test would survive in the shared registry and refuse later
        // logins. The addresses are gathered in a local map first, so deleting them from the
        // registry does not disturb the loop.
        std::map<CStdStr, int> blocked;
        Connections().GetBlockedHammerIPList(blocked);
        for (const auto& address : blocked) {
            Connections().DelIpToBlockedHammerIPList(address.first);
        }
        AddPasswordUser("bob");
        AddPasswordUser("eve");
        page_ = std::make_unique<LuaStateHolder>(InitLuaModule());
        // _SESSION_ID is left out on purpose of this chunk: a page has no session until LogIn or
        // the test itself sets one.
        Page("domain = '" + std::string(kDomain) +
             "' _REMOTE_IP = '127.0.0.1' _UseSSL = false "
             "_GATEWAY = ''");
    }

    void TearDown() override {
        // The Lua state goes first, while the registry and the domain its functions work on still
        // exist.
        page_.reset();
        Connections().KickAllConnections();
        VfsTest::TearDown();
    }

    // Stores the MD5 hash of "secret", while the pages send the plain word. With the default limit
    // of 0 bob and eve can log in repeatedly; the admission test passes 1 to have a second login
    // refused.
    void AddPasswordUser(const std::string& name, int max_connections = 0) {
        CUser user;
        user.UserName = name;
        user.Password = MD5Sum("secret").GetHash();
        user.Folder = {Folder(Home(), "", true, kAll)};
        user.MaxConnection = max_connections;
        Users().AddUser(user);
    }

    // The reference is returned after the local handle has gone, so it counts on the instance made
    // in SetUpTestSuite staying until TearDownTestSuite. Do not call this outside that span.
    static CConnectionManager& Connections() {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(kDomain));
        return *connections.get();
    }

    std::string Page(const std::string& chunk) { return page_->Eval(chunk); }

    // A page that logs in with the session id and registers the session, as the login page does.
    std::string LogIn(const std::string& user, const std::string& password,
                      const std::string& session_id) {
        // Must come before the chunk, so that the session file already names the user when the
        // session is registered.
        g_WriteWebSessionFile(session_id, {{"username", user}, {"currentpath", "/"}});
        // The text returned is the new session's number, "nil" when the registration is refused,
        // or the check's own code, such as "-1", when the credentials fail. _SESSION_ID keeps this
        // id for later chunks.
        return Page("_SESSION_ID = '" + session_id + "' local r = c_CheckUser('" + user + "', '" +
                    password + "') if r == 1 then r = c_AddConnection('" + user + "', '/', " +
                    "_REMOTE_IP, _SESSION_ID, 'LOGIN') end return r");
    }

    static inline RecordingLoginEvents events_;
    std::unique_ptr<LuaStateHolder> page_;
};

TEST_F(WebLoginTest, CredentialOutcomes) {
    struct Row {
        const char* name;
        bool refuse;
        bool self_authenticate;
        const char* password;
        const char* expected;
    };
    // The last two rows show what outranks the password: a refusal turns the right one into -5,
    // and self-authentication turns a wrong one into 1.
    const Row rows[] = {
        {"right password", false, false, "secret", "1"},
        {"wrong password", false, false, "wrong", "-1"},
        {"refused by the before-login script", true, false, "secret", "-5"},
        {"self-authenticated with a wrong password", false, true, "wrong", "1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        events_.refuse = row.refuse;
        events_.self_authenticate = row.self_authenticate;
        EXPECT_EQ(Page("return c_CheckUser('bob', '" + std::string(row.password) + "')"),
                  row.expected);
        // A successful check counts a connection for bob, and no session is registered here that
        // would release it later, so the count is given back by hand.
        if (std::string(row.expected) == "1") {
            Users().DecUserConnection("bob", "127.0.0.1");
        }
    }
}

TEST_F(WebLoginTest, LongNamesAreCutForTheEventAndTheCredentialCheckOnly) {
    // The name has 300 characters and the event must see the first 256. No such user exists, hence
    // the -1.
    const std::string long_name(300, 'x');
    EXPECT_EQ(Page("return c_CheckUser('" + long_name + "', 'secret')"), "-1");
    ASSERT_EQ(events_.seen_users.size(), 1u);
    EXPECT_EQ(events_.seen_users[0], long_name.substr(0, 256));
}

TEST_F(WebLoginTest, AntiHammerBlocksTheAddressAndClosesOnlyThePagesOwnSession) {
    SetOption(DomainOption::Anti_Hammer_Enable, 1);
    SetOption(DomainOption::Anti_Hammer_Login_Failed_Counts, 3);
    SetOption(DomainOption::Anti_Hammer_Block_Time, 600);
    SetOption(DomainOption::Anti_Hammer_Interval, 600);
    // An FTP session of the same address: its web session id is empty.
    CConnection ftp;
    ftp.m_strUser = "eve";
    ftp.m_strIP = "127.0.0.1";
    // This session is the bait: its empty web session id would equal the empty id of a page
    // without a session, and a careless match would close it.
    const long ftp_id = Connections().AddConnection(ftp);
    ASSERT_GE(ftp_id, 0);
    ASSERT_NE(LogIn("bob", "secret", kSessionA), "nil");
    const long web_id = Connections().GetSessionID(kSessionA);
    ASSERT_GE(web_id, 0);

    // Failures from a page without a session id kick nothing, even when they block.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        // Failures one and two of the three allowed, with the id missing altogether; the third
        // below uses an empty string, so both ways of having no id are covered.
        EXPECT_EQ(Page("_SESSION_ID = nil return c_CheckUser('bob', 'wrong')"), "-1");
    }
    EXPECT_FALSE(events_.Raised(3));
    EXPECT_EQ(Page("_SESSION_ID = '' return c_CheckUser('bob', 'wrong')"), "-1");
    EXPECT_TRUE(events_.Raised(3));
    EXPECT_TRUE(Connections().IsIpBlocked("127.0.0.1"));
    EXPECT_EQ(Connections().GetUserName(ftp_id), "eve");
    EXPECT_GE(Connections().GetSessionID(kSessionA), 0);

    // With the page's own id, the blocking failure closes that web session.
    Connections().ClearAllLoginFailures("127.0.0.1");
    // Without this the event from the first block would still be listed and the check after the
    // loop would prove nothing.
    events_.raised.clear();
    for (int attempt = 1; attempt <= 3; ++attempt) {
        EXPECT_EQ(Page("_SESSION_ID = '" + kSessionA + "' return c_CheckUser('bob', 'wrong')"),
                  "-1");
    }
    EXPECT_TRUE(events_.Raised(3));
    // A negative number means that no session has this id, so the web session was closed while the
    // FTP session stayed.
    EXPECT_LT(Connections().GetSessionID(kSessionA), 0);
    EXPECT_EQ(Connections().GetUserName(ftp_id), "eve");
    Connections().DelConnection(ftp_id);
}

TEST_F(WebLoginTest, ASuccessfulLoginClearsTheFailuresAndAntiHammerOffCountsNothing) {
    SetOption(DomainOption::Anti_Hammer_Enable, 1);
    SetOption(DomainOption::Anti_Hammer_Login_Failed_Counts, 2);
    SetOption(DomainOption::Anti_Hammer_Block_Time, 600);
    SetOption(DomainOption::Anti_Hammer_Interval, 600);
    // With a limit of 2, wrong, right, wrong makes two failures in total, but the success between
    // them resets the count, so it stands at 1 and the address stays open.
    EXPECT_EQ(Page("return c_CheckUser('bob', 'wrong')"), "-1");
    EXPECT_EQ(Page("return c_CheckUser('bob', 'secret')"), "1");
    EXPECT_EQ(Page("return c_CheckUser('bob', 'wrong')"), "-1");
    EXPECT_FALSE(Connections().IsIpBlocked("127.0.0.1"));

    SetOption(DomainOption::Anti_Hammer_Enable, 0);
    // Four failures are twice the limit that is still set, so only the switch can explain why
    // nothing is blocked.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        EXPECT_EQ(Page("return c_CheckUser('eve', 'wrong')"), "-1");
    }
    EXPECT_FALSE(Connections().IsIpBlocked("127.0.0.1"));
    EXPECT_FALSE(events_.Raised(3));
}

TEST_F(WebLoginTest, AdmissionRefusalRaisesItsEventWithoutCountingAFailure) {
    SetOption(DomainOption::Anti_Hammer_Enable, 1);
    // A limit of 1 makes the test strict: if the refusal were counted even once as a failed login,
    // the address would be blocked.
    SetOption(DomainOption::Anti_Hammer_Login_Failed_Counts, 1);
    SetOption(DomainOption::Anti_Hammer_Block_Time, 600);
    SetOption(DomainOption::Anti_Hammer_Interval, 600);
    AddPasswordUser("solo", 1);
    ASSERT_NE(LogIn("solo", "secret", kSessionA), "nil");
    // The password is right but solo's single connection is taken by the first session, so the
    // answer is -2 and event 11, not the -1 of a wrong password.
    EXPECT_EQ(Page("_SESSION_ID = '" + kSessionB + "' return c_CheckUser('solo', 'secret')"), "-2");
    EXPECT_TRUE(events_.Raised(11));
    EXPECT_FALSE(events_.Raised(3));
    EXPECT_FALSE(Connections().IsIpBlocked("127.0.0.1"));
    EXPECT_EQ(Page("return c_Logout('" + kSessionA + "')"), "1");
}

TEST_F(WebLoginTest, OnlyAVerifiedLoginEntersANewSessionAndASessionKeepsItsUser) {
    // Without a checked password the page cannot register anyone.
    EXPECT_EQ(Page("return c_AddConnection('bob', '/', '127.0.0.1', '" + kSessionA + "', 'X')"),
              "nil");
    // A login of one page run does not carry over to the next run of the pooled state.
    const std::string first = LogIn("bob", "secret", kSessionA);
    ASSERT_NE(first, "nil");
    // No new password check is needed here, because the session is registered and belongs to bob.
    // The call returns the same number and moves the session to /docs.
    EXPECT_EQ(
        Page("return c_AddConnection('bob', '/docs', '127.0.0.1', '" + kSessionA + "', 'LIST')"),
        first);
    EXPECT_EQ(Connections().GetDir(std::stol(first)), "/docs");
    // Another user cannot take the session over, nor can an id of another form be entered.
    EXPECT_EQ(Page("return c_AddConnection('eve', '/', '127.0.0.1', '" + kSessionA + "', 'X')"),
              "nil");
    // The password check passes, yet the empty id is refused. The connection counted by that check
    // belongs to no session, which is why it is released below.
    EXPECT_EQ(Page("c_CheckUser('bob', 'secret') return c_AddConnection('bob', '/', "
                   "'127.0.0.1', '', 'X')"),
              "nil");
    Users().DecUserConnection("bob", "127.0.0.1");

    // A running job keeps its mark.
    Connections().ChangeLastCommand(std::stol(first), "COPY");
    // It is told apart from an ended session, which a page would sign out.
    EXPECT_EQ(Page("local id, busy = c_AddConnection('bob', '/', '127.0.0.1', '" + kSessionA +
                   "', 'LIST') return tostring(id) .. ',' .. tostring(busy)"),
              "nil,busy");
    EXPECT_EQ(Connections().GetLastCommand(std::stol(first)), "COPY");
}

TEST_F(WebLoginTest, WebLogAndLogoutUseTheRegisteredSession) {
    // An unknown session is still logged, with zeros in place of its number.
    Page("c_AddWebLog('not registered', '" + kSessionB + "', 3)");
    EXPECT_NE(DomainLogText().find("(0000000) not registered"), std::string::npos);

    const std::string id = LogIn("bob", "secret", kSessionA);
    ASSERT_NE(id, "nil");
    // The page names another user; the logout releases the session's own user.
    EXPECT_EQ(Page("return c_Logout('" + kSessionA + "', 'eve', '10.0.0.9')"), "1");
    EXPECT_LT(Connections().GetSessionID(kSessionA), 0);
    EXPECT_FALSE(boost::filesystem::exists(g_WebSessionFilePath(kSessionA)));
    // The first logout removed the session and its file, so repeating it finds nothing and returns
    // 0, as does an empty id.
    EXPECT_EQ(Page("return c_Logout('" + kSessionA + "', 'bob', '127.0.0.1')"), "0");
    EXPECT_EQ(Page("return c_Logout('', 'bob', '127.0.0.1')"), "0");
}

TEST_F(WebLoginTest, AbsolutePathsOnlyForTheSessionsOwnUser) {
    const std::string id = LogIn("bob", "secret", kSessionA);
    ASSERT_NE(id, "nil");
    const std::string domain = kDomain;
    EXPECT_EQ(Page("return c_GetUserAbsolutePath('" + domain + "', 'bob', '/')"), Home());
    EXPECT_EQ(Page("return c_GetUserAbsolutePath('" + domain + "', 'eve', '/')"), "nil");
    // Climbing above the user's root gives nil rather than a path outside the home folder.
    EXPECT_EQ(Page("return c_GetUserAbsolutePath('" + domain + "', 'bob', '/../')"), "nil");
    // Session B was never registered, so even the right user name gets nothing.
    EXPECT_EQ(Page("_SESSION_ID = '" + kSessionB + "' return c_GetUserAbsolutePath('" + domain +
                   "', 'bob', '/')"),
              "nil");
    // The admin module asks for no web session: it resolves eve's path although eve has not logged
    // in.
    LuaStateHolder admin(InitAdminLuaModule());
    EXPECT_EQ(admin.Eval("return c_GetUserAbsolutePath('" + domain + "', 'eve', '/')"), Home());
}
