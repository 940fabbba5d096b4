/*
 * Tries out an SMTP record by running the mail client's dialogue without a mail, and registers
 * that trial as the store's tester with the default time-outs of 30 and 60 seconds.
 */
#include "events/smtp_record_tester.h"

#include <exception>

#include "config/server_record_lists.h"

bool g_TestSmtpRecord(const CSMTPServer& record, std::chrono::milliseconds connectTimeout,
                      std::chrono::milliseconds replyTimeout, CStdStr* reason) {
    try {
        SMailer::MailSender sender(record.SMTPServer, record.SMTPServerPort, record.SMTPUserSsl,
                                   record.NeedAuthentication, record.SMTPUserName,
                                   record.SMTPPassWord);
        sender.setAllowSelfSigned(record.AllowSelfSigned);
        sender.setAllowPlainAuth(record.AllowPlainAuth);
        sender.setTimeouts(connectTimeout, replyTimeout);
        const bool passed = sender.testSmtp();
        // The reason is written only after a failed test. A connection failure comes first,
        // because without a connection no login was due; both texts are empty for other failures.
        if (!passed && reason) {
            *reason =
                sender.connectFailure().empty() ? sender.loginWithheld() : sender.connectFailure();
        }
        return passed;
    } catch (const std::exception&) {
        return false;
    }
}

void g_RegisterSmtpRecordTester() {
    g_SetSmtpTester([](const CSMTPServer& record, CStdStr& reason) {
        return g_TestSmtpRecord(record, SMailer::MailSender::kDefaultConnectTimeout,
                                SMailer::MailSender::kDefaultReplyTimeout, &reason);
    });
}
