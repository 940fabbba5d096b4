/*
 * Keeps one process-wide mailer behind a mutex; a lookup returns a copy, so callers run it without
 * holding the lock.
 */
#include "script/script_mailer.h"

#include <mutex>
#include <utility>

namespace {

std::mutex g_mailerMutex;
ScriptMessageMailer g_mailer;

}  // namespace

void g_SetScriptMessageMailer(ScriptMessageMailer mailer) {
    std::lock_guard<std::mutex> lock(g_mailerMutex);
    g_mailer = std::move(mailer);
}

ScriptMessageMailer g_GetScriptMessageMailer() {
    std::lock_guard<std::mutex> lock(g_mailerMutex);
    return g_mailer;
}
