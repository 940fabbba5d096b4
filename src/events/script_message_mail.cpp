/*
 * Installs a callback that sends each script message as event mail of its domain on a detached
 * thread, and removes it again.
 */
#include "events/script_message_mail.h"

#include <exception>
#include <thread>

#include "events/event_mail.h"
#include "script/script_mailer.h"

namespace {

constexpr int kNormalPriority = 2;

}  // namespace

void g_RegisterScriptMessageMailer() {
    g_SetScriptMessageMailer([](const CStdStr& domain, const CStdStr& receivers,
                                const CStdStr& subject, const CStdStr& html_body) {
        // The page does not wait for the SMTP dialogue.
        std::thread([domain, receivers, subject, html_body] {
            // An exception leaving a thread's function would end the whole process, so a failed
            // send stops here.
            try {
                SendMail(receivers, subject, html_body, "", kNormalPriority, domain);
            } catch (const std::exception&) {
            }
        }).detach();
    });
}

void g_UnregisterScriptMessageMailer() { g_SetScriptMessageMailer(nullptr); }
