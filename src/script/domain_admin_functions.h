#pragma once

#include "core/std_string.h"
#include "script/lua_module.h"

// Domains and their listeners: list, create and delete domains, change their listeners, start
// and stop them, and move the administration listener.
LuaFunctionFamily g_DomainAdminFunctions();

// True for a name that may become a domain directory under Data: not empty, not "." or "..",
// and not starting with "_", which the installation keeps for its own directories.
bool g_IsAdministrableDomainName(const CStdStr& name);
