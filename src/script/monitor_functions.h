#pragma once

#include "script/lua_module.h"

// Live figures of sessions, domains and the server, chart series, site messages, temporary
// address blocks and the local addresses.
LuaFunctionFamily g_MonitorFunctions();
