/*
 * Builds and sends the mail of an event and logs what became of it. SendMail fetches the SMTP
 * record for the domain and passes its settings to SendMailComplete, which can also be called with
 * settings given directly. That function filters the receivers, assembles the message from the
 * body and an optional attachment, and sends it on the calling thread. Neither function returns a
 * result to its caller.
 */
#include "events/event_mail.h"

#include <exception>
#include <memory>

#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/server_record_lists.h"
#include "config/server_records.h"
#include "config/system_log.h"
#include "events/mail_message.h"
#include "events/mail_sender.h"

namespace {

constexpr int kSystemLogMailError = 5;

void domain_log(const CStdStr& domain, int category, const CStdStr& text) {
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(domain));
    // Without a valid log for the domain the entry is dropped, so callers need no check of their
    // own.
    if (log.valid()) {
        log->AddLog(category, text);
    }
}

// The "@" must be single, with at least one character on each side: "a@b" passes, "a@" and "@b" do
// not. No dot is required in the part after it.
bool plain_address(const std::string& address) {
    const size_t at = address.find('@');
    if (at == std::string::npos || at == 0 || at + 1 >= address.size() ||
        address.find('@', at + 1) != std::string::npos) {
        return false;
    }
    for (const char c : address) {
        // Compared as unsigned, so that bytes from 0x80 up are not taken for negative values below
        // the blank and refused.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7f || c == '"' || c == '<' || c == '>' || c == '(' ||
            c == ')' || c == '[' || c == ']' || c == ',' || c == ';' || c == ':' || c == '\\') {
            return false;
        }
    }
    return true;
}

// Removes blanks inside a piece too, so "a b@c" becomes "ab@c". Tabs stay, and plain_address later
// refuses the piece that holds one.
CStdStr without_blanks(const CStdStr& text) {
    CStdStr result;
    for (const char c : text) {
        if (c != ' ' && c != '\r' && c != '\n') {
            result += c;
        }
    }
    return result;
}

// Only 1 and 3 are told apart; 0, 2 and any other number from an event file are sent as normal.
const CStdStr& priority_text(int priority) {
    switch (priority) {
        case 1:
            return SMailer::Priority::important;
        case 3:
            return SMailer::Priority::trivial;
        default:
            return SMailer::Priority::normal;
    }
}

}  // namespace

// Nothing takes the place of a removed break, so "a\r\nb" becomes "ab".
CStdStr g_StripLineBreaks(const CStdStr& text) {
    CStdStr result;
    result.reserve(text.size());
    for (const char c : text) {
        if (c != '\r' && c != '\n') {
            result += c;
        }
    }
    return result;
}

std::vector<std::string> g_EventMailReceivers(const CStdStr& text,
                                              std::vector<std::string>* rejected) {
    std::vector<std::string> receivers;
    const CStdStr compact = without_blanks(text);
    size_t start = 0;
    // start may equal the size once, after a trailing comma. "a@b," yields "a@b" with start 4,
    // then an empty piece that is skipped, and start 5 ends the loop. Refused pieces do not count
    // towards the limit; once it is reached, the remaining text is neither kept nor reported as
    // rejected. Duplicates are kept.
    while (start <= compact.size() && receivers.size() < kMaxEventMailReceivers) {
        size_t comma = compact.find(',', start);
        if (comma == std::string::npos) {
            comma = compact.size();
        }
        const std::string piece = compact.substr(start, comma - start);
        if (!piece.empty()) {
            if (plain_address(piece)) {
                receivers.push_back(piece);
            } else if (rejected) {
                rejected->push_back(piece);
            }
        }
        start = comma + 1;
    }
    return receivers;
}

void SendMail(CStdStr receivers, CStdStr subject, CStdStr body, CStdStr attachment, int priority,
              const CStdStr& domain) {
    CStdStr smtp_name;
    {
        // The block ends the use of the options manager before the mail is sent, so the handle is
        // not held through the SMTP dialogue. If the manager is not valid, the name stays empty
        // and the lookup below still decides.
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
        if (options.valid()) {
            smtp_name = options->GetOptionStr(DomainOption::SMTP_Name);
        }
    }
    CSMTPServer record;
    if (!CServerRecordLists().GetSmtpOpt(smtp_name, record)) {
        domain_log(domain, DOMAIN_LOG_MAIL_ERROR,
                   "Mail send error,Please make sure SMTP config is correct.");
        return;
    }
    // Arguments match by position, and many neighbours share a type, so a swapped pair would still
    // compile. The two allow flags come after the domain, apart from the other connection
    // settings.
    SendMailComplete(receivers, subject, body, attachment, priority, record.senderEmail,
                     record.SenderName, record.SMTPServer, record.SMTPServerPort,
                     record.SMTPUserName, record.SMTPPassWord, record.NeedAuthentication,
                     record.SMTPUserSsl, domain, record.AllowSelfSigned, record.AllowPlainAuth);
}

void SendMailComplete(const CStdStr& receivers, const CStdStr& subject, const CStdStr& body,
                      const CStdStr& attachment, int priority, const CStdStr& sender_address,
                      const CStdStr& sender_name, const CStdStr& host, int port,
                      const CStdStr& user, const CStdStr& password, bool need_auth, bool use_tls,
                      const CStdStr& domain, bool allow_self_signed, bool allow_plain_auth) {
    try {
        std::vector<std::string> rejected;
        const std::vector<std::string> addresses = g_EventMailReceivers(receivers, &rejected);
        // A refused address is logged but does not stop the mail to the others.
        for (const std::string& address : rejected) {
            domain_log(domain, DOMAIN_LOG_MAIL_ERROR,
                       CStdStr("Mail receiver refused: ") + g_StripLineBreaks(address) + ".");
        }
        if (addresses.empty()) {
            return;
        }
        SMailer::MailInfo mail;
        mail.setPriority(priority_text(priority));
        SMailer::TextHtmlContent html(body, "utf-8");
        mail.addMimeContent(&html);
        // Declared outside the if because the mail is handed a bare pointer: the attachment, like
        // html and the wrapper, has to exist until sendMail has returned.
        std::unique_ptr<SMailer::AppOctStrmContent> file;
        if (!attachment.empty()) {
            file = std::make_unique<SMailer::AppOctStrmContent>(attachment);
            mail.addMimeContent(file.get());
        }
        CStdStr listed;
        for (const std::string& address : addresses) {
            mail.addReceiver(address, address);
            listed += listed.empty() ? "" : ",";
            listed += address;
        }
        mail.setSenderAddress(g_StripLineBreaks(sender_address));
        mail.setSubject(g_StripLineBreaks(subject));
        mail.setSenderName(g_StripLineBreaks(sender_name));

        SMailer::MailSender sender(host, port, use_tls, need_auth, user, password);
        sender.setAllowSelfSigned(allow_self_signed);
        sender.setAllowPlainAuth(allow_plain_auth);
        SMailer::MailWrapper wrapper(&mail);
        sender.setMail(&wrapper);
        domain_log(domain, DOMAIN_LOG_MESSAGE, "start sending mail to " + listed + ".");
        CStdStr error;
        if (sender.sendMail(error)) {
            domain_log(domain, DOMAIN_LOG_MESSAGE, "Mail to " + listed + " successfully.");
        } else {
            domain_log(domain, DOMAIN_LOG_MAIL_ERROR, error);
            if (!sender.loginWithheld().empty()) {
                // A setting of the server-wide mail record: its operator reads the system log.
                CSingletonBase<CSystemLog>::instance()->AddLog(kSystemLogMailError, error);
            }
        }
    } catch (const std::exception&) {
        // A mail that cannot be built or sent is dropped; the event went ahead long ago.
    }
}
