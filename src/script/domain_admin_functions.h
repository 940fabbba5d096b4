#pragma once

#include "core/std_string.h"
#include "script/lua_module.h"

// Domains and their listeners: list, create and delete domains, change their listeners, start
// and stop them, and move the administration listener.
LuaFunctionFamily g_DomainAdminFunctions();

// True for a name that may be a domain directory under Data: 1 to 128 bytes, not "." or "..",
// no slash, backslash or comma, and not starting with "_", which the installation keeps for its
// own directories. Deletion refuses what creation could never have made.
bool g_IsAdministrableDomainName(const CStdStr& name);
