#pragma once

#include <lua.hpp>

#include "core/std_string.h"

// Administrator rights as the administration pages leave them in the script's _SESSION table.
// Event and task scripts have no _SESSION and pass every guard.
CStdStr GetAdminName(lua_State* state);
// True for a read-only administrator and for a domain administrator.
bool IsReadonlyAdmin(lua_State* state);
// Whether the administrator may manage the domain.
bool IsGrantedAdmin(lua_State* state, CStdStr domain);
