#pragma once

#include "script/lua_module.h"

// The live sessions of a domain with their kicks, and the system, administration and domain logs.
LuaFunctionFamily g_SessionAdminFunctions();
