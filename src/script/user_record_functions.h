#pragma once

#include "script/lua_module.h"

// Whole user and group records of one domain as script tables: read, and stored from a page
// or a script.
LuaFunctionFamily g_UserRecordFunctions();
