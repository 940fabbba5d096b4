#pragma once

#include <cstdint>
#include <functional>

#include "core/std_string.h"
#include "script/lua_module.h"

// The web client's text editor, picture thumbnails, file sizes, ED2K links and page events.
LuaFunctionFamily g_FileContentFunctions();

// Lets the page running in state read a file for its checksum (c_GetFileCRC32), which stops
// once client_gone says true; null takes that away again. The page runner allows it only to a
// page on the checksum threads, which the caller's client_gone outlives.
void g_AllowPageChecksums(lua_State* state, const std::function<bool()>* client_gone);

// The bytes of a user's files a page read for its output (the editor's text), and whose.
struct PageFileReads {
    CStdStr user;
    int64_t bytes = 0;
};

// Has the page running in state count what it reads of a user's files for its output into
// reads; null stops the counting. The page runner passes its own record, which outlives the
// page.
void g_CountPageFileReads(lua_State* state, PageFileReads* reads);
