#pragma once

#include "core/std_string.h"
#include "script/lua_module.h"

// Text helpers, the LDAP test, SQL on the audit and link databases, link deletion and the
// outgoing HTTP request of the administration state.
LuaFunctionFamily g_UtilityFunctions();

// The host and port an outgoing request goes to: "host", "host:port" or "[v6]:port"; the port is
// 80 unless given. False for an empty host, a bad port, or blanks and control characters in it.
bool g_SplitHttpHost(const CStdStr& text, CStdStr& host, CStdStr& port);
