#pragma once

#include "script/lua_module.h"

// The small functions both kinds of state offer: local file tests and changes, directory
// iteration, digests, clocks, a random number and the server's identifier. Paths are local
// paths, used as given: pages must hand them only paths the server mapped for the session.
LuaFunctionFamily g_CommonWebClientFunctions();
LuaFunctionFamily g_CommonAdministrationFunctions();
