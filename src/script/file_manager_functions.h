#pragma once

#include "script/lua_module.h"

// The web client's file manager: listing, changing folder, making, removing, renaming, moving
// and copying files and folders, with the session's bookkeeping, events and log lines.
LuaFunctionFamily g_FileManagerFunctions();
