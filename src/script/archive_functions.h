#pragma once

#include "script/lua_module.h"

// The web client's zip and unzip jobs and new empty files.
LuaFunctionFamily g_ArchiveFunctions();
