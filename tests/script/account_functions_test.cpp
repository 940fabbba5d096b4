/*
 * Runs account-related script functions inside a Lua state and checks both the strings they return
 * and what they leave behind in user records, connections and outgoing mail. The managers for the
 * test domain live as long as the suite, while users, the web session, the Lua state and the mail
 * hook are set up again for each test. The page acts as ann, because its `_SESSION_ID` matches the
 * web session registered for her; bob is the other account, used to show what is refused across
 * users. Tests change a domain option, a user or a page global, then call the function through
 * `Page`.
 */
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/server_record_lists.h"
#include "config/variable_manager.h"
#include "domain/connection_manager.h"
#include "lua_fixture.h"
#include "script/lua_module.h"
#include "script/script_mailer.h"
#include "vfs/vfs_fixture.h"

namespace {

// The same value goes into ann's connection record and into the page's `_SESSION_ID`; the page
// acts as ann only while the two agree.
const std::string kAnnSession(64, 'd');

// One message caught by the mail hook. The hook fills it by position, so the member order must
// match the hook's argument order.
struct SentMail {
    std::string domain, receivers, subject, body;
};

class AccountFunctionsTest : public VfsTest {
protected:
    static void SetUpTestSuite() {
        VfsTest::SetUpTestSuite();
        CMultiBase<CConnectionManager>::createinstance(kDomain);
        CMultiBase<CVariableManager>::createinstance(kDomain);
    }
    static void TearDownTestSuite() {
        // Teardown mirrors the setup in reverse, with the base fixture going last.
        CMultiBase<CVariableManager>::uninstance(kDomain);
        CMultiBase<CConnectionManager>::uninstance(kDomain);
        VfsTest::TearDownTestSuite();
    }

    void SetUp() override {
        VfsTest::SetUp();
        // The connection manager outlives a single test, so sessions left from an earlier one are
        // dropped before ann's is added.
        Connections().KickAllConnections();
        // Three folders with different rights let the tests tell the checks apart: the home grants
        // everything, /ro has no write right, and /drop takes uploads but neither listings nor new
        // folders. The last argument is the quota limit reported later as 1000.
        AddUser("ann",
                {Folder(Home(), "", true, kAll), Folder(Outside("ro"), "/ro", false, "RL"),
                 Folder(Outside("drop"), "/drop", false, "W")},
                {}, 1000);
        MakeDirs(Outside("ro"));
        MakeDirs(Outside("drop"));
        // The edited record takes effect only when it is handed back through `AddUser`, which here
        // updates an account that already exists.
        CUser ann;
        Users().GetUserCopy("ann", ann, false);
        ann.CanChangePassword = true;
        ann.Password = "5f933566e6a228758725650790720349";  // MD5 of "password"
        Users().AddUser(ann);
        // bob is a real account, so refusals for him do not come from a missing user.
        AddHomeUser("bob");
        CConnection record;
        record.m_strUser = "ann";
        record.m_strIP = "127.0.0.1";
        record.m_strWebSessionId = kAnnSession;
        Connections().AddWebConnection(record);
        page_ = std::make_unique<LuaStateHolder>(InitLuaModule());
        // These globals stay in the Lua state, so later chunks see them until a test overwrites
        // them.
        Page("domain = '" + std::string(kDomain) + "' _SESSION_ID = '" + kAnnSession + "'");
        sent_.clear();
        // Messages land in `sent_` instead of going to a mail server. The lambda holds `this`, so
        // it must be removed before the fixture object is destroyed.
        g_SetScriptMessageMailer([this](const CStdStr& domain, const CStdStr& receivers,
                                        const CStdStr& subject, const CStdStr& body) {
            sent_.push_back({domain, receivers, subject, body});
        });
    }
    void TearDown() override {
        g_SetScriptMessageMailer(nullptr);
        page_.reset();
        Connections().KickAllConnections();
        VfsTest::TearDown();
    }

    static CConnectionManager& Connections() {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(kDomain));
        return *connections.get();
    }
    std::string Page(const std::string& chunk) { return page_->Eval(chunk); }
    // Reads the account anew on each call, so a check sees changes made by the page call just
    // before it.
    static CUser User(const std::string& name) {
        CUser user;
        Users().GetUserCopy(name, user, false);
        return user;
    }

    std::unique_ptr<LuaStateHolder> page_;
    std::vector<SentMail> sent_;
};

TEST_F(AccountFunctionsTest, PasswordChangesFollowTheDomainsRules) {
    SetOption(DomainOption::Min_Password_Length, 8);
    SetOption(DomainOption::Password_Have_Numerals, 1);
    SetOption(DomainOption::Password_Have_Uppercase, 1);
    SetOption(DomainOption::Change_Password_Firstlogon, 1);
    EXPECT_EQ(Page("local may, must = c_CanChangePass('ann') return tostring(may)..tostring(must)"),
              "truetrue");
    struct Row {
        const char* name;
        const char* user;
        const char* old_password;
        const char* new_password;
        const char* result;
    };
    // Each refused new password breaks one rule only: "Ab1" has a digit and a capital but 3
    // characters of the required 8. The successful row must stay last, since it replaces the old
    // password the other rows rely on and sets the recorded address.
    const Row rows[] = {
        {"wrong old password", "ann", "guess", "Longer123", "2"},
        {"too short", "ann", "password", "Ab1", "3"},
        {"no digit", "ann", "password", "Longerpass", "5"},
        {"no upper-case letter", "ann", "password", "longer123", "7"},
        {"another user than the page's own", "bob", "", "Longer123", "1"},
        {"by the rules", "ann", "password", "Longer123", "0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Page(std::string("return c_ChangeUserPass('") + row.user + "', '" +
                       row.old_password + "', '" + row.new_password + "', '198.51.100.4')"),
                  row.result);
        // Only the successful change records the address.
        EXPECT_EQ(User("ann").LastLoginIp, std::string(row.result) == "0" ? "198.51.100.4" : "");
    }
    // The successful change has cleared the demand for a first-logon change, while the permission
    // to change remains.
    EXPECT_EQ(Page("local may, must = c_CanChangePass('ann') return tostring(may)..tostring(must)"),
              "truefalse");
    // The new password meets every rule set above, so code 2 can only come from the old password,
    // which is no longer valid.
    EXPECT_EQ(Page("return c_ChangeUserPass('ann', 'password', 'Again1234', '')"), "2");
}

TEST_F(AccountFunctionsTest, TransferPreChecksAndQuota) {
    WriteFile(Home("a.txt"), "12345");
    // Adds 400 to ann's usage, which gives 400/1000 against the limit from `SetUp`.
    Users().CheckAddUserQuota("ann", 400, true);
    EXPECT_EQ(Page("local c, m = c_GetUserQuota('ann') return c..'/'..m"), "400/1000");
    EXPECT_EQ(Page("local c, m = c_GetUserQuota('bob') return c..'/'..m"), "0/0");
    struct Row {
        const char* name;
        const char* call;
        const char* result;
    };
    // Results are two values joined as text. A call that returns one value leaves the second nil,
    // so "truenil" means a lone true, and "falsenil" differs from "nilnil", where the first value
    // is nil as well.
    const Row rows[] = {
        {"download allowed", "c_CheckDownloadFile('ann', 'a.txt', 1.9, '/')", "true0"},
        {"download without read right", "c_CheckDownloadFile('ann', 'a.txt', 1, '/nothere')",
         "nilnil"},
        {"upload into a writable folder", "c_CheckUploadFile('ann', '/')", "truenil"},
        {"upload into a read-only folder", "c_CheckUploadFile('ann', '/ro')", "falsenil"},
        {"upload into a folder that does not map", "c_CheckUploadFile('ann', '/nothere')",
         "falsenil"},
        {"another user's folder", "c_CheckUploadFile('bob', '/')", "falsenil"},
        {"upload into a drop box", "c_CheckUploadFile('ann', '/drop')", "truenil"},
        {"folders in a folder that grants it", "c_CheckMakeFolder('ann', '/')", "truenil"},
        {"folders in a drop box", "c_CheckMakeFolder('ann', '/drop')", "falsenil"},
        {"folders in a folder that does not map", "c_CheckMakeFolder('ann', '/nothere')",
         "falsenil"},
        {"folders in another user's folder", "c_CheckMakeFolder('bob', '/')", "falsenil"},
        {"a listing of a folder that grants it", "c_CheckListFolder('ann', '/')", "truenil"},
        {"a listing of a drop box", "c_CheckListFolder('ann', '/drop')", "falsenil"},
        {"a listing of another user's folder", "c_CheckListFolder('bob', '/')", "falsenil"},
        {"an account with a writable folder", "c_WritesSomewhere('ann')", "truenil"},
        {"another account", "c_WritesSomewhere('bob')", "falsenil"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(
            Page(std::string("local a, b = ") + row.call + " return tostring(a)..tostring(b)"),
            row.result);
    }
}

TEST_F(AccountFunctionsTest, MessagesGoOnlyFromALoggedInUserWithTheRightToTheAdministrator) {
    CSMTPServer record;
    record.Name = "mail";
    record.senderEmail = "admin@files.test";
    record.SMTPServer = "127.0.0.1";
    ASSERT_TRUE(CServerRecordLists().AddUpdateSmtpOpt("mail", record));
    // The option picks the SMTP record by its name, so it must equal the name the record was
    // stored under.
    SetOption(DomainOption::SMTP_Name, CStdStr("mail"));
    const std::string send =
        "return c_SendMessage(%s, 'Hello', 'Quota <b>please</b>', true, 'ann@client.test')";
    auto call = [&](const std::string& receivers) {
        std::string chunk = send;
        chunk.replace(chunk.find("%s"), 2, receivers);
        return Page(chunk);
    };
    // This answers true while ann still lacks the right to send, so it does not replace the check
    // made by the send call itself.
    EXPECT_EQ(Page("return c_CanSendMessage()"), "true");
    // Without the right nothing is sent.
    EXPECT_EQ(call("'admin@files.test'"), "false");
    CUser ann = User("ann");
    ann.CanSendMessageToServer = true;
    Users().AddUser(ann);
    struct Row {
        const char* name;
        std::string receivers;
        bool sent;
    };
    // An empty receiver falls back to the administrator. A mixed list is refused as a whole, not
    // trimmed to the permitted address.
    const Row rows[] = {
        {"the administrator", "'admin@files.test'", true},
        {"no receiver named", "''", true},
        {"any other address", "'victim@example.test'", false},
        {"the administrator and another", "'admin@files.test,victim@example.test'", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sent_.clear();
        EXPECT_EQ(call(row.receivers), row.sent ? "true" : "false");
        // Must be an ASSERT: on a wrong count it ends the test before `sent_[0]` is read from an
        // empty vector.
        ASSERT_EQ(sent_.size(), row.sent ? 1u : 0u);
        if (row.sent) {
            EXPECT_EQ(sent_[0].receivers, "admin@files.test");
            EXPECT_EQ(sent_[0].subject, "Hello");
            // The body is searched rather than compared because it also carries the sender's name.
            // Markup in the text arrives escaped, so <b> becomes &lt;b&gt;.
            EXPECT_NE(sent_[0].body.find("ann"), std::string::npos);
            EXPECT_NE(sent_[0].body.find("Quota &lt;b&gt;please"), std::string::npos);
        }
    }
    // A page without the user's web session sends nothing.
    sent_.clear();
    // ann holds the right by now, so the refusal comes from the missing session alone.
    Page("_SESSION_ID = ''");
    EXPECT_EQ(call("'admin@files.test'"), "false");
    EXPECT_TRUE(sent_.empty());
}

TEST_F(AccountFunctionsTest, WelcomeMessageKeepAliveAndClientVersion) {
    SetOption(DomainOption::Welcome_Message, CStdStr("Welcome %Name"));
    // The text is already set, so the empty answer shows that the switch decides.
    SetOption(DomainOption::Enable_Welcome_Message, 0);
    EXPECT_EQ(Page("return c_GetWelcomeMessage()"), "");
    SetOption(DomainOption::Enable_Welcome_Message, 1);
    EXPECT_EQ(Page("return c_GetWelcomeMessage()"), "Welcome ann");
    SetOption(DomainOption::HTTP_KeepAlive, 1);
    EXPECT_EQ(Page("return c_HttpKeepAlive()"), "true");

    // 100 characters go in and 64 are kept, so a longer version is cut, not rejected.
    Page("c_SetClientVersion('" + kAnnSession + "', string.rep('v', 100))");
    EXPECT_EQ(Connections().GetClientVersion(Connections().GetSessionID(kAnnSession)),
              std::string(64, 'v'));
    // An empty id names no session, not one of the FTP sessions that carry none.
    CConnection ftp;
    ftp.m_strUser = "bob";
    // The returned id lets the check reach this connection directly, as it has no web session id
    // to look it up by.
    const long other = Connections().AddWebConnection(ftp);
    Page("c_SetClientVersion('', 'x')");
    EXPECT_EQ(Connections().GetClientVersion(other), "");
}

TEST_F(AccountFunctionsTest, HiddenFileSettingAnswersOnlyForTheSessionsUser) {
    // Both accounts get the setting, so bob's false below is due to the session belonging to ann,
    // and her own later false to the blanked session.
    for (const char* name : {"ann", "bob"}) {
        CUser user = User(name);
        user.ShowHiddenFile = true;
        Users().AddUser(user);
    }
    EXPECT_EQ(Page("return c_ShowHiddenFile('ann')"), "true");
    EXPECT_EQ(Page("return c_ShowHiddenFile('bob')"), "false");
    Page("_SESSION_ID = ''");
    EXPECT_EQ(Page("return c_ShowHiddenFile('ann')"), "false");
}

}  // namespace
