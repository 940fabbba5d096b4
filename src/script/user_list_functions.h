#pragma once

#include "script/lua_module.h"

// Users and groups of one domain as lists: whole, by page, by names, their counts, and whether
// one exists.
LuaFunctionFamily g_UserListFunctions();
