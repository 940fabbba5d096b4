#pragma once

#include "script/lua_module.h"

// The scheduled tasks as the administration pages and scripts list, read, add and delete them.
LuaFunctionFamily g_TaskFunctions();

// Makes every new administration state carry the task functions; the daemon calls it once at
// start-up.
void g_RegisterTaskFunctions();
