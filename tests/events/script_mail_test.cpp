/*
 * Runs Lua chunks that send mail and judges them by three things: the value the chunk returns, the
 * mail a local Python SMTP server recorded, and the lines added to the system log. The fixture
 * stores a record named "local" that points at its own server before each test, and the chunks
 * refer to it by that name. The log is shared and keeps growing, so each check first takes its
 * length as a mark and later reads only what follows.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/server_record_lists.h"
#include "config/system_log.h"
#include "events/event_fixture.h"
#include "events/python_smtp_server.h"
#include "events/script_mail.h"
#include "script/lua_module.h"

namespace {

// Runs the chunk in a fresh administration state and returns its first result as text; "none"
// when it returned nothing.
std::string RunScript(const std::string& chunk) {
    // Handed over before the state is built, as the chunks call the mail functions as plain
    // globals.
    g_AddAdministrationFamily(&g_ScriptMailFunctions);
    lua_State* state = InitAdminLuaModule();
    std::string result = "none";
    // On failure Lua leaves the message on top of the stack, which becomes the "error: " text.
    if (luaL_dostring(state, chunk.c_str()) != 0) {
        result = std::string("error: ") + lua_tostring(state, -1);
    } else if (lua_gettop(state) > 0 && !lua_isnil(state, 1)) {
        // Lua's own truth rule applies: whatever is neither nil nor false reads as "true", even
        // the number 0. Index 1 is the first result only because the stack is empty before the
        // chunk runs.
        result = lua_toboolean(state, 1) ? "true" : "false";
    } else if (lua_gettop(state) > 0) {
        result = "nil";
    }
    // The result is already a std::string of its own here; text from lua_tostring belongs to the
    // state and ends with it.
    lua_close(state);
    return result;
}

// The length of this text serves as the mark for LogSince. The log must not shrink in between,
// since substr throws when the mark lies past the end.
std::string SystemLogText() { return CSingletonBase<CSystemLog>::instance()->GetAllLog(); }

// Lines of the system log written since the mark.
std::string LogSince(size_t mark) { return SystemLogText().substr(mark); }

// The server is a member, so it is already running when SetUp reads its port. Each test gets a
// server of its own, whose mails therefore count from 1.
class ScriptMail : public EventTest {
protected:
    void SetUp() override {
        EventTest::SetUp();
        // A failed assertion here keeps the test body from running against port 0.
        ASSERT_NE(server_.port(), 0);
        CSMTPServer record;
        record.Name = "local";
        record.senderEmail = "server@example.com";
        record.SenderName = "Server";
        record.SMTPServer = "localhost";
        record.SMTPServerPort = server_.port();
        record.SMTPUserName = "mailer";
        record.SMTPPassWord = "secret";
        record.NeedAuthentication = true;
        record.SMTPUserSsl = true;
        record.AllowSelfSigned = true;
        CServerRecordLists().AddUpdateSmtpOpt("local", record);
    }

    // Polls for the summary file for up to 30 seconds, as the mail may be recorded only after the
    // script has returned.
    bool WaitForMail(int number) {
        return InstallationFiles::WaitFor(
            [&] {
                return std::filesystem::exists(
                    server_.file("msg" + std::to_string(number) + ".txt"));
            },
            std::chrono::seconds(30));
    }

    PythonSmtpServer server_;
};

TEST_F(ScriptMail, SendMailReachesTheServerThroughTheNamedRecord) {
    std::string receivers;
    for (int i = 1; i <= 30; ++i) {
        receivers += "u" + std::to_string(i) + "@example.com, ";
    }
    receivers += "not-an-address";
    const size_t mark = SystemLogText().size();
    // The doubled backslashes reach Lua as \r\n escapes, so the subject holds a real line break
    // followed by what looks like a Bcc header. The checks below want the break gone and the rest
    // kept as subject text.
    EXPECT_EQ(RunScript("return c_SendMail('" + receivers +
                        "', 'Report\\r\\nBcc: victim@example.com', 'line one', '', 'local', "
                        "false)"),
              "true")
        << LogSince(mark);
    ASSERT_TRUE(WaitForMail(1));
    const auto summary = server_.summary(1);
    std::string first29;
    for (int i = 1; i <= 29; ++i) {
        first29 += (i > 1 ? " " : "") + std::string("u") + std::to_string(i) + "@example.com";
    }
    // Receivers go out in the byte order of their names.
    std::vector<std::string> sorted;
    // The envelope is expected to hold u1 to u29; neither u30 nor the entry without an @ appears
    // in it.
    for (int i = 1; i <= 29; ++i) {
        sorted.push_back("u" + std::to_string(i) + "@example.com");
    }
    // The @ sorts after the digits, so u10 to u19 come before u1, and u20 to u29 before u2.
    std::sort(sorted.begin(), sorted.end());
    std::string expected;
    for (const std::string& address : sorted) {
        expected += (expected.empty() ? "" : " ") + address;
    }
    EXPECT_EQ(summary.at("rcpt_to"), expected);
    EXPECT_EQ(summary.at("tls"), "1");
    EXPECT_EQ(summary.count("header.Bcc"), 0u);
    EXPECT_EQ(summary.at("subject_decoded"), "ReportBcc: victim@example.com");
    const std::string log = LogSince(mark);
    EXPECT_NE(log.find("Lua script starts sending mail to u1@example.com,u2@example.com"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("[05]"), std::string::npos) << log;
}

TEST_F(ScriptMail, FailuresAreLoggedAndReturned) {
    struct Row {
        const char* name;
        std::string chunk;
        std::string result;
        std::string logged;
    };
    const std::string long_list = std::string(1014, 'a') + "@example.com";  // 1026 bytes
    // 25 addresses of 40 bytes and 24 commas.
    std::string exact;
    for (int i = 10; i < 35; ++i) {
        // The two-digit counter keeps every address at 2 + 26 + 12 = 40 bytes.
        exact +=
            (exact.empty() ? "" : ",") + std::to_string(i) + std::string(26, 'a') + "@example.com";
    }
    EXPECT_EQ(exact.size(), 1024u);
    const std::string port = std::to_string(server_.port());
    const std::vector<Row> rows = {
        {"no such record", "return c_SendMail('a@example.com', 's', 'b', '', 'none', false)",
         "false", "Lua Scripts send mail error,Please make sure SMTP config is correct."},
        {"too many receivers", "return c_SendMail('" + long_list + "', 's', 'b', '', 'local')",
         "false", "failed to send mail: too many receivers!"},
        {"1024 bytes are not too many", "return c_SendMail('" + exact + "', 's', 'b', '', 'local')",
         "true", "Lua script starts sending mail to"},
        // The test server's certificate signs itself: without the record's relaxation the
        // client does not trust it, so the password is never sent.
        {"self-signed certificate is refused",
         "return c_SendMailComplete('a@example.com', 's', 'b', '', 'server@example.com', 'S', "
         "'localhost', " +
             port + ", 'mailer', 'secret', true, true, false)",
         "false", "[05]"},
        {"read-only administrator gets nothing",
         "_SESSION = {admin_readonly = 1} return c_SendMail('a@example.com', 's', 'b', '', "
         "'local', false)",
         "none", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Taken anew for each row, so that a message logged by an earlier row cannot satisfy a
        // later one.
        const size_t mark = SystemLogText().size();
        EXPECT_EQ(RunScript(row.chunk), row.result);
        EXPECT_NE(LogSince(mark).find(row.logged), std::string::npos) << LogSince(mark);
    }
}

// A relay that offers no TLS gets no password, and the system log says so once, naming it.
TEST_F(ScriptMail, LoginWithheldWithoutTlsIsLoggedOnceWithTheServer) {
    // A second server beside the fixture's, with its own port and mail directory.
    PythonSmtpServer relay({"--no-tls"});
    ASSERT_NE(relay.port(), 0);
    CSMTPServer record;
    record.Name = "relay";
    record.senderEmail = "server@example.com";
    record.SMTPServer = "127.0.0.1";
    record.SMTPServerPort = relay.port();
    record.SMTPUserName = "mailer";
    record.SMTPPassWord = "secret";
    record.NeedAuthentication = true;
    CServerRecordLists().AddUpdateSmtpOpt("relay", record);

    const size_t mark = SystemLogText().size();
    EXPECT_EQ(RunScript("return c_SendMail('a@example.com', 's', 'b', '', 'relay', false)"),
              "false");
    const std::string log = LogSince(mark);
    const std::string line = "[05] ";
    const std::string reason = "Mail to a@example.com not sent through mail server 127.0.0.1:" +
                               std::to_string(relay.port()) +
                               ": this server offers no TLS, so the password was not sent.";
    EXPECT_NE(log.find(reason), std::string::npos) << log;
    size_t error_lines = 0;
    // Counts every error mark, not just those with the expected reason, so a second error line
    // with other words fails the test as well.
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) {
        ++error_lines;
    }
    EXPECT_EQ(error_lines, 1u) << log;
    // The refusal has to come before any mail is handed over, so the relay has recorded nothing.
    EXPECT_FALSE(std::filesystem::exists(relay.file("msg1.txt")));
}

}  // namespace
