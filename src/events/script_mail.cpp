/*
 * Gives Lua scripts two ways to send a mail, and does the sending for both. The short form looks
 * up a named SMTP record and passes its fields to the long form, which takes the server, login and
 * sender directly. The long form builds the mail from body, attachment, receivers and headers, in
 * that order, then runs the SMTP dialogue on the calling thread. The outcome goes back to the
 * script as a boolean.
 */
#include "events/script_mail.h"

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "config/server_record_lists.h"
#include "config/system_log.h"
#include "core/global_function.h"
#include "core/registry.h"
#include "events/event_mail.h"
#include "events/mail_message.h"
#include "events/mail_sender.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"

namespace {

constexpr int kLogInformation = 1;
constexpr int kLogScriptMailError = 5;

const char kAddressPattern[] = "(\\w+([-+.]\\w+)*@\\w+([-.]\\w+)*\\.\\w+([-.]\\w+)*)";

void system_log(int category, const CStdStr& text) {
    CSingletonBase<CSystemLog>::instance()->AddLog(category, text);
}

// Drops spaces only; tabs and line breaks stay in the text.
CStdStr without_blanks(const CStdStr& text) {
    CStdStr result;
    for (const char c : text) {
        if (c != ' ') {
            result += c;
        }
    }
    return result;
}

int c_SendMail(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        // With no result pushed, the script receives nil, which tests as false just like a failed
        // send.
        return 0;
    }
    const bool sent = SendMailLua(g_LuaArgText(state, 1), g_LuaArgText(state, 2),
                                  g_LuaArgText(state, 3), g_LuaArgText(state, 4),
                                  g_LuaArgText(state, 5), lua_toboolean(state, 6) != 0, "");
    lua_pushboolean(state, sent);
    return 1;
}

int c_SendMailComplete(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    // The script supplies thirteen arguments and the reply address is passed empty. The last two
    // parameters keep their default of false, so a script cannot accept a self-signed certificate
    // or permit a login without TLS through this call; only a stored record used by SendMailLua
    // can.
    const bool sent = SendMailCompleteLua(
        g_LuaArgText(state, 1), g_LuaArgText(state, 2), g_LuaArgText(state, 3),
        g_LuaArgText(state, 4), g_LuaArgText(state, 5), g_LuaArgText(state, 6),
        g_LuaArgText(state, 7), static_cast<int>(g_LuaArgInt(state, 8)), g_LuaArgText(state, 9),
        g_LuaArgText(state, 10), lua_toboolean(state, 11) != 0, lua_toboolean(state, 12) != 0,
        lua_toboolean(state, 13) != 0, "");
    lua_pushboolean(state, sent);
    return 1;
}

const LuaFunctionRow kScriptMailRows[] = {
    {"c_SendMail", c_SendMail},
    {"c_SendMailComplete", c_SendMailComplete},
};

}  // namespace

bool SendMailLua(const CStdStr& receivers, const CStdStr& subject, const CStdStr& body,
                 const CStdStr& attachment, const CStdStr& smtp_name, bool html,
                 const CStdStr& reply_to) {
    CSMTPServer record;
    // An unknown record name ends here with a log entry, before a mail is built or a connection
    // opened.
    if (!CServerRecordLists().GetSmtpOpt(smtp_name, record)) {
        system_log(kLogScriptMailError,
                   "Lua Scripts send mail error,Please make sure SMTP config is correct.");
        return false;
    }
    return SendMailCompleteLua(receivers, subject, body, attachment, record.senderEmail,
                               record.SenderName, record.SMTPServer, record.SMTPServerPort,
                               record.SMTPUserName, record.SMTPPassWord, record.NeedAuthentication,
                               record.SMTPUserSsl, html, reply_to, record.AllowSelfSigned,
                               record.AllowPlainAuth);
}

bool SendMailCompleteLua(const CStdStr& receivers, const CStdStr& subject, const CStdStr& body,
                         const CStdStr& attachment, const CStdStr& sender_address,
                         const CStdStr& sender_name, const CStdStr& host, int port,
                         const CStdStr& user, const CStdStr& password, bool need_auth, bool use_tls,
                         bool html, const CStdStr& reply_to, bool allow_self_signed,
                         bool allow_plain_auth) {
    try {
        SMailer::MailInfo mail;
        // The mail is given the address of a body, so both live at function scope and not inside
        // the branch that picks one; the chosen body must still exist when sendMail runs. The
        // attachment's owner is declared out here for the same reason.
        SMailer::TextHtmlContent html_body(body, "utf-8");
        SMailer::TextPlainContent plain_body(body, "utf-8");
        if (html) {
            mail.addMimeContent(&html_body);
        } else {
            mail.addMimeContent(&plain_body);
        }
        std::unique_ptr<SMailer::AppOctStrmContent> file;
        if (!attachment.empty()) {
            file = std::make_unique<SMailer::AppOctStrmContent>(attachment);
            mail.addMimeContent(file.get());
        }

        const CStdStr listed = without_blanks(receivers);
        // The limit applies to the text after the spaces are gone, and a longer list is refused
        // whole instead of being cut.
        if (listed.size() > kMaxScriptMailReceiversText) {
            system_log(kLogScriptMailError, "failed to send mail: too many receivers!");
            return false;
        }
        // Line breaks are taken out so that the receivers text stays within one log entry.
        system_log(kLogInformation,
                   "Lua script starts sending mail to " + g_StripLineBreaks(listed) + ".");

        // Counts the non-empty pieces looked at, not the receivers accepted: an address that fails
        // the pattern uses up one of the 29 places, while an empty piece between two commas does
        // not.
        size_t examined = 0;
        size_t start = 0;
        while (start <= listed.size() && examined < kMaxScriptMailReceivers) {
            size_t comma = listed.find(',', start);
            if (comma == CStdStr::npos) {
                comma = listed.size();
            }
            const CStdStr piece = listed.substr(start, comma - start);
            start = comma + 1;
            if (piece.empty()) {
                continue;
            }
            ++examined;
            if (g_CheckRegex(piece, kAddressPattern)) {
                mail.addReceiver(piece, piece);
            }
        }

        // Header values never carry line breaks: a script's text cannot add header lines.
        mail.setSenderAddress(g_StripLineBreaks(sender_address));
        mail.setSubject(g_StripLineBreaks(subject));
        mail.setSenderName(g_StripLineBreaks(sender_name));
        // A reply address that is empty or fails the pattern is left out, and the mail is still
        // sent.
        if (!reply_to.empty() && g_CheckRegex(reply_to, kAddressPattern)) {
            mail.setReplyTo(reply_to);
        }

        SMailer::MailSender sender(host, port, use_tls, need_auth, user, password);
        sender.setAllowSelfSigned(allow_self_signed);
        sender.setAllowPlainAuth(allow_plain_auth);
        SMailer::MailWrapper wrapper(&mail);
        sender.setMail(&wrapper);
        CStdStr error;
        if (sender.sendMail(error)) {
            return true;
        }
        system_log(kLogScriptMailError, error);
        return false;
    } catch (const std::exception&) {
        return false;
    }
}

LuaFunctionFamily g_ScriptMailFunctions() { return g_LuaFamily(kScriptMailRows); }

void g_RegisterScriptMailFunctions() { g_AddAdministrationFamily(&g_ScriptMailFunctions); }
