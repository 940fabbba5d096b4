#pragma once

#include <lua.hpp>

#include "core/std_string.h"

// Whether the user named by a page is the one the domain's session registry holds for the
// page's web session (the global _SESSION_ID) and the domain is the page's own (the global
// domain). Web client functions refuse a user a page names when this fails, so a page cannot
// act for someone else by passing another name.
bool g_IsSessionUser(lua_State* state, const CStdStr& domain, const CStdStr& user);
