#pragma once

#include <lua.hpp>

#include "core/std_string.h"

// Why an administrator may not give this local path to an account (a folder, a key file);
// empty when it may. The path must be absolute; after resolving ".." and symbolic links it may
// not be or contain the installation directory, nor lie inside one of the server's own folders
// (accounts, sessions, pages, logs). A domain administrator is held to its own folder, and one
// without an own folder may give no path at all. An empty path names nothing and passes.
CStdStr g_AdminPathRefusal(lua_State* state, const CStdStr& path);

// The same rules without a caller: the installation rules only, or with the own folder when
// own_folder is set.
CStdStr g_PathRefusal(const CStdStr& path, const CStdStr* own_folder);
