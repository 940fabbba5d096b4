/*
 * Checks an event mail from the handler's texts to the server: receivers are split and validated,
 * placeholders are expanded, and the message goes out through the mail server record that the
 * domain's options name. Tests that need a server start a local Python one, store a record with
 * its port and select that record by name before they send. The outcome is then read from the
 * files the server wrote or from the log lines.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/server_record_lists.h"
#include "config/system_log.h"
#include "events/event_fixture.h"
#include "events/event_mail.h"
#include "events/python_smtp_server.h"

namespace {

using EventMail = EventTest;

}  // namespace

TEST(EventMailReceivers, SplitValidateAndCap) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> receivers;
        std::vector<std::string> rejected;
    };
    std::string sixty;
    std::vector<std::string> first49;
    for (int i = 0; i < 60; ++i) {
        const std::string address = "u" + std::to_string(i) + "@example.com";
        sixty += address + ",";
        // Of the 60 addresses the first 49 are kept. The other 11 are dropped without being listed
        // as rejected.
        if (i < 49) {
            first49.push_back(address);
        }
    }
    const std::vector<Case> cases = {
        {"blanks, doubled and trailing commas",
         " a@x.org ,, b@y.org, ",
         {"a@x.org", "b@y.org"},
         {}},
        {"line breaks are dropped", "a@x.org\r\n,b@y.org", {"a@x.org", "b@y.org"}, {}},
        {"header and command text is refused",
         "a@x.org,evil>\r\nRCPT TO:<c@z.org,\"q\"@x.org,noat,two@@x.org",
         {"a@x.org"},
         {"evil>RCPTTO:<c@z.org", "\"q\"@x.org", "noat", "two@@x.org"}},
        {"at most 49 receivers", sixty, first49, {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> rejected;
        EXPECT_EQ(g_EventMailReceivers(row.text, &rejected), row.receivers);
        EXPECT_EQ(rejected, row.rejected);
    }
}

TEST_F(EventMail, EventMailReachesTheServerWithoutInjectedHeaders) {
    PythonSmtpServer server;
    // Without a port there is nothing to connect to, and the rest of the test would only run into
    // its timeouts.
    ASSERT_NE(server.port(), 0);
    CSMTPServer record;
    record.Name = "local";
    record.senderEmail = "server@example.com";
    record.SenderName = "Server";
    record.SMTPServer = "localhost";
    record.SMTPServerPort = server.port();
    record.SMTPUserName = "mailer";
    record.SMTPPassWord = "secret";
    record.NeedAuthentication = true;
    // The record asks for a login, and a password is sent only over TLS, as the last test in this
    // file shows.
    record.SMTPUserSsl = true;
    record.AllowSelfSigned = true;
    CServerRecordLists().AddUpdateSmtpOpt("local", record);
    // The option holds just the name, so it has to match the one the record was stored under.
    SetDomainOption(DomainOption::SMTP_Name, CStdStr("local"));

    tag_event handler;
    handler.Enable_Mail = true;
    handler.Mail_To = "ops@example.com, %Name";
    handler.Mail_Subject = "Upload %FileName";
    // CR LF, a lone CR and a lone LF each count as one break and become one <br>.
    handler.Mail_PlainText = "one\r\ntwo\rthree\nfour";
    handler.Priority = 3;
    Events().SetFTPEvent(10, handler);
    Session().UserName = "x@example.com\r\nBcc: victim@example.com";
    // %FileName gives what follows the last slash. Its line break is dropped, so the rest joins
    // the subject as "aX-Injected: yes" instead of starting a header line.
    Session().LastFile = "/up/a\r\nX-Injected: yes";
    Events().DoFTPEvent(10, kSession);
    ASSERT_TRUE(WaitForActions());

    // The server is a process of its own and may write its file after the sending action has
    // ended, so an idle pool is not enough.
    ASSERT_TRUE(InstallationFiles::WaitFor(
        [&] { return std::filesystem::exists(server.file("msg1.txt")); }, std::chrono::seconds(30)))
        << DomainLogText();
    const auto summary = server.summary(1);
    EXPECT_EQ(summary.at("subject_decoded"), "Upload aX-Injected: yes");
    EXPECT_EQ(summary.count("header.X-Injected"), 0u);
    EXPECT_EQ(summary.count("header.Bcc"), 0u);
    EXPECT_EQ(summary.at("rcpt_to"), "ops@example.com");
    // The handler's Priority 3 is written as X-Priority 5: the two scales are not the same.
    EXPECT_EQ(summary.at("header.X-Priority"), "5");
    EXPECT_EQ(InstallationFiles::ReadFile(server.file("msg1.part1").string()),
              "one<br>two<br>three<br>four");
    EXPECT_NE(DomainLogText().find("Mail to ops@example.com successfully."), std::string::npos)
        << DomainLogText();
    EXPECT_NE(DomainLogText().find("Mail receiver refused"), std::string::npos);
}

TEST_F(EventMail, DomainWithoutSmtpRecordLogsTheConfigurationError) {
    SetDomainOption(DomainOption::SMTP_Name, CStdStr("no-such-record"));
    // Called directly and not through an event, so there is no pool to wait for: the log is read
    // as soon as the call returns.
    SendMail("a@example.com", "s", "b", "", 2, kDomain);
    EXPECT_NE(DomainLogText().find("Mail send error,Please make sure SMTP config is correct."),
              std::string::npos);
}

// An event mail whose login would go out in clear text: the domain log and the system log
// (where the server-wide mail record's operator looks) each get the reason once.
TEST_F(EventMail, LoginWithheldWithoutTlsReachesTheSystemLog) {
    PythonSmtpServer relay({"--no-tls"});
    ASSERT_NE(relay.port(), 0);
    CSMTPServer record;
    record.Name = "relay";
    record.senderEmail = "server@example.com";
    record.SMTPServer = "127.0.0.1";
    record.SMTPServerPort = relay.port();
    record.SMTPUserName = "mailer";
    record.SMTPPassWord = "secret";
    // The record wants a login and the relay offers no TLS; together they keep the mail from being
    // sent.
    record.NeedAuthentication = true;
    CServerRecordLists().AddUpdateSmtpOpt("relay", record);
    SetDomainOption(DomainOption::SMTP_Name, CStdStr("relay"));
    // The system log is not emptied between tests. Its text up to here is remembered, and its
    // length is cut off later, so only lines added by this send are searched.
    const std::string system_before = CSingletonBase<CSystemLog>::instance()->GetAllLog();

    SendMail("ops@example.com", "s", "b", "", 2, kDomain);
    const std::string line = "Mail to ops@example.com not sent through mail server 127.0.0.1:" +
                             std::to_string(relay.port()) +
                             ": this server offers no TLS, so the password was not sent.";
    EXPECT_NE(DomainLogText().find(line), std::string::npos) << DomainLogText();
    const std::string system_log =
        CSingletonBase<CSystemLog>::instance()->GetAllLog().substr(system_before.size());
    const size_t first = system_log.find(line);
    EXPECT_NE(first, std::string::npos) << system_log;
    // The search goes on one character after the first hit, so it finds a repeated line. If there
    // was no first hit, npos + 1 wraps to 0 and the search finds nothing again, so only the check
    // above fails.
    EXPECT_EQ(system_log.find(line, first + 1), std::string::npos) << system_log;
}
