#pragma once

#include <functional>

#include "core/std_string.h"

// The mail client lives in a later library, which registers this at start-up. The script
// functions hand it a finished message for the domain's SMTP record; it sends it on a thread of
// its own and returns at once. Without one registered no message goes out.
using ScriptMessageMailer = std::function<void(const CStdStr& domain, const CStdStr& receivers,
                                               const CStdStr& subject, const CStdStr& html_body)>;

// Any thread may register or look up; an empty function removes the mailer.
void g_SetScriptMessageMailer(ScriptMessageMailer mailer);
ScriptMessageMailer g_GetScriptMessageMailer();
