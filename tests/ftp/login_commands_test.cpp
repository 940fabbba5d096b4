/*
 * Sends login and security commands to an FTP command parser and checks the replies together with
 * what they leave behind: the connection record, the counted sessions, the events, the blocked
 * addresses and the closed flag of the fake control connection. Accounts and options are set
 * first, then USER and PASS go through the parser as a client would send them. The parser keeps
 * its state between lines, so within a test the order of the commands, and often of the table
 * rows, is part of what is checked.
 */
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/account_codes.h"
#include "ftp/command_parser.h"
#include "ftp/ftp_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Adds the account bob, with the password secret, to the parser fixture for tests that need no
// special account settings.
class LoginCommandsTest : public ParserTest {
protected:
    void SetUp() override {
        ParserTest::SetUp();
        AddPasswordUser("bob", "secret");
    }

    // The change runs last before the account is added, so it can override the defaults set here.
    // The password is stored as an MD5 hash, while the tests send the plain word with PASS.
    void AddUserWith(const std::string& name, const std::function<void(CUser&)>& change) {
        CUser user;
        user.UserName = name;
        user.Password = MD5Sum("secret").GetHash();
        user.Folder = {Folder(Home(), "", true, kAll)};
        change(user);
        Users().AddUser(user);
    }

    // Reads the name from the connection table and not from the parser, so it shows what the rest
    // of the server sees; before a login that is "<not logged in>".
    std::string RecordedUser() { return Connections().GetUserName(parser_->GetConnectionId()); }
};

TEST_F(LoginCommandsTest, LogsInWithTimeOutEventAndRecord) {
    AddUserWith("carol", [](CUser& user) { user.SessionNoCommandTimeOut = 3; });
    EXPECT_EQ(Reply("USER carol"), "331 Password required for carol");
    EXPECT_EQ(Command("PASS secret"), Lines{"230 User carol logged in."});
    // The account's limit is in minutes and the control connection's in seconds: 3 * 60 = 180.
    EXPECT_EQ(control_.timeout_seconds, 180);
    EXPECT_EQ(RecordedUser(), "carol");
    EXPECT_EQ(events_.Count(FTP_EVENT_USER_LOGGED_IN), 1);
    EXPECT_EQ(Reply("PWD"), "257 \"/\" is current directory.");
    EXPECT_EQ(Reply("PASS secret"), "503 Bad sequence of commands.");
}

// The credit line has to come first with "230-", because a client takes the line with "230 " as
// the end of the reply.
TEST_F(LoginCommandsTest, ShowsTheCreditBeforeTheLoginMessage) {
    AddUserWith("dave", [](CUser& user) {
        user.EnableRatio = true;
        user.RatioUpload = 1;
        user.RatioDownload = 2;
    });
    Reply("USER dave");
    const Lines lines = Command("PASS secret");
    ASSERT_EQ(lines.size(), 2u);
    // Finding the text at position 0 is a prefix test; the figures after it are left open.
    EXPECT_EQ(lines[0].rfind("230-Using U/D Ratio ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "230 User dave logged in.");
}

// Only bob's row sends a wrong password. The other rows send the right one, so their refusal comes
// from the state of the account. The rows share one session, which works only because a refusal
// leaves it open for the next USER.
TEST_F(LoginCommandsTest, RefusesLoginsByTheCheckResult) {
    AddUserWith("expired", [](CUser& user) {
        user.EnableExpire = true;
        user.ExpireTime = "2001-01-01 00:00:00";
    });
    AddUserWith("sshonly", [](CUser& user) { user.ProtocolType = CON_PROTOCOL_SSH; });
    AddUserWith("disabled", [](CUser& user) { user.EnableAccount = false; });
    struct Case {
        const char* name;
        const char* user;
        const char* password;
        const char* reply;
    };
    const Case cases[] = {
        {"wrong password", "bob", "guess", "530 Not logged in, password error."},
        {"expired account", "expired", "secret", "530 Not logged in, user account expired."},
        {"protocol not allowed", "sshonly", "secret",
         "530 Not logged in, the protocol is forbidden by the server."},
        {"disabled account", "disabled", "secret",
         "530 Not logged in, user account is disabled by the server."},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Reply(std::string("USER ") + row.user);
        EXPECT_EQ(Command(std::string("PASS ") + row.password), Lines{row.reply});
        EXPECT_EQ(Reply("PWD"), "530 Please login with USER and PASS first.");
        EXPECT_FALSE(control_.closed);
    }
}

// With a limit of 1, a single counted failure would block the address. PASS without USER is an
// error in the order of commands and must not count as a failed login.
TEST_F(LoginCommandsTest, PassWithoutUserChecksNoAccount) {
    SetOption(DomainOption::Anti_Hammer_Enable, 1);
    SetOption(DomainOption::Anti_Hammer_Login_Failed_Counts, 1);
    EXPECT_EQ(Reply("PASS secret"), "503 Bad sequence of commands.");
    EXPECT_FALSE(Connections().IsIpBlocked("127.0.0.1"));
    EXPECT_FALSE(control_.closed);
}

// With a limit of 3, the first two failures leave the connection open and the third closes it and
// blocks the address. USER is sent once, as the name stays in force after a wrong password.
TEST_F(LoginCommandsTest, BlocksTheAddressAfterTheConfiguredFailures) {
    SetOption(DomainOption::Anti_Hammer_Enable, 1);
    SetOption(DomainOption::Anti_Hammer_Login_Failed_Counts, 3);
    SetOption(DomainOption::Anti_Hammer_Block_Time, 120);
    SetOption(DomainOption::Anti_Hammer_Interval, 60);
    Reply("USER bob");
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        EXPECT_EQ(Reply("PASS wrong"), "530 Not logged in, password error.");
        EXPECT_FALSE(control_.closed);
    }
    EXPECT_EQ(Reply("PASS wrong"), "530 Not logged in, password error.");
    EXPECT_TRUE(control_.closed);
    EXPECT_EQ(events_.Count(FTP_EVENT_EXCEED_USERPASS), 1);
    EXPECT_TRUE(Connections().IsIpBlocked("127.0.0.1"));
}

// The limit is 2 and there are two failures in all, but the login between them sets the count
// back, so the second one counts as the first and the connection stays open.
TEST_F(LoginCommandsTest, SuccessfulLoginClearsTheFailureCount) {
    SetOption(DomainOption::Anti_Hammer_Enable, 1);
    SetOption(DomainOption::Anti_Hammer_Login_Failed_Counts, 2);
    Reply("USER bob");
    Reply("PASS wrong");
    Login();
    Reply("USER bob");
    EXPECT_EQ(Reply("PASS wrong"), "530 Not logged in, password error.");
    EXPECT_FALSE(control_.closed);
}

// Guards against clearing the count with an account one already owns. Bob's failures number 1 and
// 2 in the loop, eve logs in after both, and bob's next failure is still the third, which reaches
// the limit.
TEST_F(LoginCommandsTest, OneAccountsLoginLeavesTheFailuresAtOthers) {
    SetOption(DomainOption::Anti_Hammer_Enable, 1);
    SetOption(DomainOption::Anti_Hammer_Login_Failed_Counts, 3);
    SetOption(DomainOption::Anti_Hammer_Block_Time, 120);
    SetOption(DomainOption::Anti_Hammer_Interval, 60);
    AddPasswordUser("eve", "mine");
    for (int attempt = 1; attempt <= 2; ++attempt) {
        SCOPED_TRACE(attempt);
        Reply("USER bob");
        EXPECT_EQ(Reply("PASS guess"), "530 Not logged in, password error.");
        Login("eve", "mine");
    }
    Reply("USER bob");
    EXPECT_EQ(Reply("PASS guess"), "530 Not logged in, password error.");
    EXPECT_TRUE(control_.closed);
    EXPECT_TRUE(Connections().IsIpBlocked("127.0.0.1"));
}

// The first flag of the answer cancels the login, the second accepts it without a password check.
// A cancelled login is no failed password: with a limit of 1 the address would otherwise be
// blocked.
TEST_F(LoginCommandsTest, BeforeLoginEventVetoesOrAuthenticates) {
    SetOption(DomainOption::Anti_Hammer_Enable, 1);
    SetOption(DomainOption::Anti_Hammer_Login_Failed_Counts, 1);
    events_.SetLoginAnswer(true, false);
    Reply("USER bob");
    EXPECT_EQ(Reply("PASS secret"),
              "530 Authentication failed, cancelled by FTP_BEFORE_LOGIN_EVENT!");
    EXPECT_FALSE(Connections().IsIpBlocked("127.0.0.1"));

    events_.SetLoginAnswer(false, true);
    // No new USER is needed after the veto, since the name bob is still in force.
    EXPECT_EQ(Reply("PASS not-the-password"), "230 User bob logged in.");
}

TEST_F(LoginCommandsTest, RefusedAdmissionLeavesTheSessionOpen) {
    AddUserWith("erin", [](CUser& user) { user.ConnectionPerIp = 1; });
    // The second parser keeps a pointer to this control, so the control is declared first and
    // therefore destroyed last.
    FakeControl other_control;
    CCommandParser other(&other_control, kDomain);
    other.SetPeerName();
    other.Parse("USER erin");
    other.Parse("PASS secret");
    ASSERT_EQ(other_control.TakeLines().back(), "230 User erin logged in.");

    // The other session holds the only place erin has for this address, so the right password is
    // answered with 421. The session still answers QUIT afterwards.
    Reply("USER erin");
    EXPECT_EQ(Reply("PASS secret"),
              "421 Not logged in, only 1 sessions from same IP allowed concurrently.");
    EXPECT_EQ(events_.Count(FTP_EVENT_TOO_MANY_CONNECTIONS_PER_IP), 1);
    EXPECT_EQ(RecordedUser(), "<not logged in>");
    EXPECT_EQ(Reply("QUIT"), "221 Goodbye.");
    other.Close();
}

// With room for one session, the second login can succeed only if USER gave the first one back.
// The online count runs 1, 0, 1, and Close brings it to 0 again.
TEST_F(LoginCommandsTest, UserAfterLoginReleasesTheCountedSession) {
    AddUserWith("frank", [](CUser& user) { user.MaxConnection = 1; });
    Login("frank", "secret");
    EXPECT_EQ(Reply("USER frank"), "331 Password required for frank");
    EXPECT_EQ(RecordedUser(), "<not logged in>");
    EXPECT_EQ(Users().GetOnlineUserCnts("frank"), 0);
    EXPECT_EQ(Reply("PASS secret"), "230 User frank logged in.");
    EXPECT_EQ(Users().GetOnlineUserCnts("frank"), 1);
    parser_->Close();
    EXPECT_EQ(Users().GetOnlineUserCnts("frank"), 0);
}

// An unknown mechanism and a switched-off AUTH both answer 502 but with different texts, and
// neither may start TLS. The accepted command also turns on data protection, before any PROT is
// sent.
TEST_F(LoginCommandsTest, AuthUpgradesTheControlConnection) {
    EXPECT_EQ(Reply("AUTH TLS-C"), "502 Command not implemented.");
    EXPECT_FALSE(control_.ssl_layer);
    SetOption(DomainOption::Enable_AUTH_ON, 0);
    EXPECT_EQ(Reply("AUTH TLS"), "502 Command not supported.");
    SetOption(DomainOption::Enable_AUTH_ON, 1);

    EXPECT_EQ(Reply("AUTH tls"), "234 AUTH command OK. Initializing tls connection.");
    EXPECT_TRUE(control_.ssl_layer);
    EXPECT_EQ(CommandParserProbe::Security(*parser_), 1);
    EXPECT_TRUE(CommandParserProbe::DataProtection(*parser_));
    EXPECT_EQ(Connections().GetProtocolType(parser_->GetConnectionId()),
              CON_PROTOCOL_FTPS_EXPLICIT_SSL);
}

// PBSZ is accepted on a plain connection, PROT only after AUTH. A refused PROT C must leave the
// protection as AUTH set it.
TEST_F(LoginCommandsTest, ProtNeedsAProtectedControlConnection) {
    EXPECT_EQ(Reply("PBSZ 0"), "200 Command okay. PBSZ=0.");
    EXPECT_EQ(Reply("PROT P"), "503 Secure command connection required before PROT command.");
    Reply("AUTH TLS");
    SetServerOption(GlobalOption::AllowFTPProtC, 0);
    EXPECT_EQ(Reply("PROT C"), "534 Command not supported.");
    EXPECT_TRUE(CommandParserProbe::DataProtection(*parser_));
    SetServerOption(GlobalOption::AllowFTPProtC, 1);

    struct Case {
        const char* name;
        const char* line;
        const char* reply;
        // The protection expected after the line. The rows build on one another: clear turns it
        // off, private turns it on, and the refused levels after that must leave it on.
        bool protection;
    };
    const Case cases[] = {
        {"clear", "PROT c", "200 Not Encrypting Data Channel.", false},
        {"private", "PROT p", "200 Encrypting Data Channel.", true},
        {"safe has no TLS form", "PROT S", "536 Requested PROT level not supported by mechanism.",
         true},
        {"confidential has no TLS form", "PROT E",
         "536 Requested PROT level not supported by mechanism.", true},
        {"unknown level", "PROT X", "501 PROT X: command not understood", true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
        EXPECT_EQ(CommandParserProbe::DataProtection(*parser_), row.protection);
    }
}

// The method is kept between commands, so the rows run in order. An unknown argument changes
// nothing and reports the current method, which is CLIENT because the row before switched it on.
TEST_F(LoginCommandsTest, SscnSwitchesTheHandshakeRole) {
    Login();
    EXPECT_EQ(Reply("SSCN"), "503 SSCN command is not allowed");
    SetOption(DomainOption::Enable_FXP, 1);
    const ReplyCase cases[] = {
        {"a fresh session reports the server method", "SSCN", "200 SSCN:SERVER METHOD"},
        {"on", "SSCN on", "200 SSCN:CLIENT METHOD"},
        {"an unknown argument reports the method", "SSCN what", "200 SSCN:CLIENT METHOD"},
        {"off", "SSCN OFF", "200 SSCN:SERVER METHOD"},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
    }
}

TEST_F(LoginCommandsTest, QuitAndByeSayGoodbyeAndClose) {
    // The same command answers 530 before a login and 502 after it, so the login check comes ahead
    // of the answer for commands that are not implemented.
    EXPECT_EQ(Reply("ADAT x"), "530 Please login with USER and PASS first.");
    EXPECT_EQ(Reply("QUIT"), "221 Goodbye.");
    EXPECT_TRUE(control_.closed);
    // The fake control only notes that it was closed. Resetting the flag lets the same parser go
    // on and shows that BYE sets it again.
    control_.closed = false;
    Login();
    EXPECT_EQ(Reply("ADAT x"), "502 Command not implemented.");
    EXPECT_EQ(Reply("BYE"), "221 Goodbye.");
    EXPECT_TRUE(control_.closed);
}

}  // namespace
