#pragma once

#include "core/std_string.h"
#include "script/lua_module.h"

// Administrator accounts and the administration login: password and address checks, failed
// logins, session files.
LuaFunctionFamily g_AdminLoginFunctions();

// Whether the id has the form the administration site gives its sessions: 64 lower-case
// hexadecimal digits. Session files are named after it, so nothing else may reach a path.
bool g_IsAdminSessionId(const CStdStr& id);
