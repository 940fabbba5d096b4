#pragma once

#include "script/lua_module.h"

// The FTP, SSH and HTTP event handlers of a domain, read and replaced as fourteen values each.
// The script library cannot reach the event manager, so start-up adds this family to the
// administration states (g_AddAdministrationFamily).
LuaFunctionFamily g_EventAdminFunctions();
