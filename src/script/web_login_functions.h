#pragma once

#include <lua.hpp>

#include "script/lua_module.h"

// The web client's login functions: checking credentials and admitting the session, entering it
// into the domain's session table, logging on its behalf and ending it.
LuaFunctionFamily g_WebLoginFunctions();

// Forgets the login this state last verified. The page runner calls it before every page, so a
// page can register only a session whose password it checked itself.
void g_ForgetVerifiedLogin(lua_State* state);
