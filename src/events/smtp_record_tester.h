#pragma once

#include <chrono>

#include "config/server_records.h"
#include "events/mail_sender.h"

// Runs the SMTP dialogue of the mail client against the record's server, up to the login and
// QUIT, with the record's TLS and login switches; no mail is sent. False on any failing step;
// reason, when given, then tells why no connection came about or why a due login was withheld
// (empty for other failures).
bool g_TestSmtpRecord(
    const CSMTPServer& record,
    std::chrono::milliseconds connectTimeout = SMailer::MailSender::kDefaultConnectTimeout,
    std::chrono::milliseconds replyTimeout = SMailer::MailSender::kDefaultReplyTimeout,
    CStdStr* reason = nullptr);

// Makes g_TestSmtpRecord the tester behind the SMTP trial of the server-wide store; the daemon
// calls it once at start-up.
void g_RegisterSmtpRecordTester();
