#pragma once

#include "script/lua_module.h"

// The web client's text editor, picture thumbnails, file sizes, ED2K links and page events.
LuaFunctionFamily g_FileContentFunctions();
