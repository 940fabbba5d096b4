#pragma once

#include <lua.hpp>

#include "core/std_string.h"
#include "http/web_page_runner.h"

// The cookie that carries the administration session id.
inline constexpr char kAdminSessionCookie[] = "ADMINID";

// Sets _SESSION of an administration page from the session file the request's cookie names,
// when the file is fresh, has exactly the form the server writes, carries the server's seal,
// was written for the same client address, names an administrator that still exists and a
// session this process started and has not ended. The rights come from the administrator's
// record, never from the file, so a session outlives no change of rights. Otherwise _SESSION stays
// nil: the page has no rights. Sets _NO_ADMINISTRATORS when the installation has none, so the login
// page can say how to add one, and _ADMINISTRATORS_UNREADABLE instead when the administrator file
// could not be read.
void g_SetAdminSession(lua_State* state, const WebPageRequest& request);

// Whether the cookies name a session g_SetAdminSession would give the page, for the address;
// unlike a page, the check does not keep the session alive.
bool g_IsLiveAdminSession(const CStdStr& cookies, const CStdStr& client_address);

// Writes session_admin/<id>.lua for the administrator and address, sealed with a key that lives
// only in this process: a file planted there by anyone else names no session. False when the
// id is malformed or the file could not be written; error_number then tells why (ENOSPC for a
// full disk).
bool g_WriteAdminSessionFile(const CStdStr& id, const CStdStr& admin, const CStdStr& address,
                             int* error_number = nullptr);

// Ends the session: it is no longer live in this process, whatever file may name it later, and
// its file goes.
void g_EndAdminSession(const CStdStr& id);

// The administrator and address of a session file's text; false unless the text has exactly
// the form g_WriteAdminSessionFile writes and its seal matches the id. Nothing in it is run.
bool g_ReadAdminSessionText(const std::string& text, const CStdStr& id, CStdStr& admin,
                            CStdStr& address);
