#pragma once

#include <string>
#include <vector>

#include <lua.hpp>

#include "core/std_string.h"

// Administrator rights as the page loader leaves them in the script's _SESSION table. Event and
// task scripts have no _SESSION and pass every guard; a page state without _SESSION has no
// rights at all, so a page that runs before login cannot change anything.
CStdStr GetAdminName(lua_State* state);
// True for a read-only administrator and for a domain administrator.
bool IsReadonlyAdmin(lua_State* state);
// Whether the administrator may manage the domain.
bool IsGrantedAdmin(lua_State* state, CStdStr domain);

// Marks the state as one that runs an administration page.
void g_MarkAdminPageState(lua_State* state);
bool g_IsAdminPageState(lua_State* state);

// Guards of functions that only read. A read-only administrator reads everything, a domain
// administrator only the domains of its list; a page without _SESSION reads nothing.
bool MayReadServerWide(lua_State* state);
bool MayReadDomain(lua_State* state, const CStdStr& domain);

// Guard of the lists and tests any administrator may use: false only for a page without
// _SESSION.
bool MayUseAdminFunctions(lua_State* state);
// True for a domain administrator, with the non-empty items of its domain list.
bool GetAdminDomainLimit(lua_State* state, std::vector<std::string>& domains);
