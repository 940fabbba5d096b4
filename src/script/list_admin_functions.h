#pragma once

#include "script/lua_module.h"

// The lists the option stores keep beside the options: SFV folders, address rules, white list,
// file masks, the administration listener's address rules, and a domain's transfer limits.
LuaFunctionFamily g_ListAdminFunctions();
