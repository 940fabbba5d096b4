#pragma once

#include "script/lua_module.h"

// The web client's account self-service: password change, quota, transfer pre-checks, the
// client version, the welcome message and messages to the domain's administrator.
LuaFunctionFamily g_AccountFunctions();
