#pragma once

#include "script/lua_module.h"

// Changes of single users and groups of one domain: deletion, copies, reset statistics and
// single folders.
LuaFunctionFamily g_UserChangeFunctions();
