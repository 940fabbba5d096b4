#pragma once

#include "script/lua_module.h"

// Stopping the server, its version and system, the login pictures and logos, the thumbnail
// cache and the kind of an administrator.
LuaFunctionFamily g_ServerControlFunctions();

// The size a width x height picture gets in a box: unchanged when it fits, else shrunk to the
// box width and, when still too high, to the box height, keeping its proportions.
void g_FitPictureInBox(int width, int height, int box_width, int box_height, int& new_width,
                       int& new_height);
