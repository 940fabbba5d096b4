#pragma once

#include <functional>

#include "script/lua_module.h"

// The web client's text editor, picture thumbnails, file sizes, ED2K links and page events.
LuaFunctionFamily g_FileContentFunctions();

// Lets the page running in state read a file for its checksum (c_GetFileCRC32), which stops
// once client_gone says true; null takes that away again. The page runner allows it only to a
// page on the checksum threads, which the caller's client_gone outlives.
void g_AllowPageChecksums(lua_State* state, const std::function<bool()>* client_gone);
