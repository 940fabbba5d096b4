#pragma once

#include "core/std_string.h"
#include "script/lua_module.h"

// A script mail goes to at most this many of the listed addresses.
constexpr size_t kMaxScriptMailReceivers = 29;
// Longest receivers text (blanks removed) a script mail takes.
constexpr size_t kMaxScriptMailReceiversText = 1024;

// Mail sent by administration, event and task scripts on the calling thread, with the outcome
// in the system log and returned. The server's certificate is verified as for event mail.
bool SendMailLua(const CStdStr& receivers, const CStdStr& subject, const CStdStr& body,
                 const CStdStr& attachment, const CStdStr& smtp_name, bool html,
                 const CStdStr& reply_to);
bool SendMailCompleteLua(const CStdStr& receivers, const CStdStr& subject, const CStdStr& body,
                         const CStdStr& attachment, const CStdStr& sender_address,
                         const CStdStr& sender_name, const CStdStr& host, int port,
                         const CStdStr& user, const CStdStr& password, bool need_auth, bool use_tls,
                         bool html, const CStdStr& reply_to, bool allow_self_signed = false,
                         bool allow_plain_auth = false);

// c_SendMail and c_SendMailComplete.
LuaFunctionFamily g_ScriptMailFunctions();
// Adds them to the administration states; the daemon calls it once at start-up.
void g_RegisterScriptMailFunctions();
