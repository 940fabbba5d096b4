#pragma once

#include <lua.hpp>

#include "http/web_page_runner.h"

// The cookie that carries the administration session id.
inline constexpr char kAdminSessionCookie[] = "ADMINID";

// Sets _SESSION of an administration page from the session file the request's cookie names,
// when the file is fresh, was written for the same client address and names an administrator
// that still exists. The rights come from the administrator's record, never from the file, so
// a session outlives no change of rights. Otherwise _SESSION stays nil: the page has no rights.
void g_SetAdminSession(lua_State* state, const WebPageRequest& request);
