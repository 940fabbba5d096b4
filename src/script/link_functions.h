#pragma once

#include "script/lua_module.h"

// The web client's web-link and upload-link functions: making, changing, reading and removing a
// user's links, and the admission tests of uploads through a link.
LuaFunctionFamily g_LinkFunctions();
