#pragma once

#include "script/lua_module.h"

// The web client's folder bookmarks, document list and full-text search.
LuaFunctionFamily g_BookmarkFunctions();
