#pragma once

#include <cstdint>

#include <lua.hpp>

#include "core/std_string.h"

// The argument and global readers every script function uses. A text that is missing or not a
// string or number reads as empty, an integer as 0, a flag as false.
CStdStr g_LuaArgText(lua_State* state, int index);
int64_t g_LuaArgInt(lua_State* state, int index);
bool g_LuaArgBool(lua_State* state, int index);

CStdStr g_LuaGlobalText(lua_State* state, const char* name);
bool g_LuaGlobalBool(lua_State* state, const char* name);

// Pushes the text with its full length, zero bytes included.
void g_LuaPushText(lua_State* state, const CStdStr& text);
