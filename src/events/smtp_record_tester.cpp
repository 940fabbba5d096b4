#include "events/smtp_record_tester.h"

#include <exception>

#include "config/server_record_lists.h"

bool g_TestSmtpRecord(const CSMTPServer& record, std::chrono::milliseconds connectTimeout,
                      std::chrono::milliseconds replyTimeout) {
    try {
        SMailer::MailSender sender(record.SMTPServer, record.SMTPServerPort, record.SMTPUserSsl,
                                   record.NeedAuthentication, record.SMTPUserName,
                                   record.SMTPPassWord);
        sender.setAllowSelfSigned(record.AllowSelfSigned);
        sender.setAllowPlainAuth(record.AllowPlainAuth);
        sender.setTimeouts(connectTimeout, replyTimeout);
        return sender.testSmtp();
    } catch (const std::exception&) {
        return false;
    }
}

void g_RegisterSmtpRecordTester() {
    g_SetSmtpTester([](const CSMTPServer& record) { return g_TestSmtpRecord(record); });
}
