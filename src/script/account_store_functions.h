#pragma once

#include "script/lua_module.h"

// A domain's account store: which one it uses, re-selecting and reconnecting it, and testing a
// database connection before it is configured.
LuaFunctionFamily g_AccountStoreFunctions();
