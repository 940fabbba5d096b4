#pragma once

#include <lua.hpp>

#include "http/web_page_runner.h"

// Runs one page: the site's run.lua (webadmin for the "_ADMINISTRATOR" domain, webclient for
// every other) in a fresh administration state or a pooled web client state, with the request
// described in globals, and reads back echo_out, _CONTENTTYPE and _SETCOOKIE. False when the
// entry script did not run.
bool LoadLuaPage(const WebPageRequest& request, WebPageResult& result);

// Panic function of the page states: prints the error to standard output.
int MyPanic(lua_State* state);

// Hands LoadLuaPage, and the check of administrator sessions, to the HTTP service; call once at
// start-up.
void g_RegisterLuaPageRunner();
