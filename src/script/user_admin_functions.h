#pragma once

#include "script/lua_module.h"

// Users and groups of one domain: lists, copies, deletion, statistics, single folders, and
// whole records as script tables.
LuaFunctionFamily g_UserAdminFunctions();
