#pragma once

#include "script/lua_module.h"

// The administration functions that web client states carry as well. The web client forms
// check the user a page names against its verified web session.
LuaFunctionFamily g_SharedWebClientAdminFunctions();
LuaFunctionFamily g_SharedAdministrationFunctions();
