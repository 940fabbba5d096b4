/*
 * Converts script arguments and globals into C++ values; the global readers push the global, read
 * it and pop it, leaving the stack as found.
 */
#include "script/lua_args.h"

CStdStr g_LuaArgText(lua_State* state, int index) {
    const int type = lua_type(state, index);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) {
        return CStdStr();
    }
    size_t length = 0;
    // On a number this call turns the stack slot itself into a string.
    const char* text = lua_tolstring(state, index, &length);
    return CStdStr(text, length);
}

int64_t g_LuaArgInt(lua_State* state, int index) {
    if (!lua_isnumber(state, index)) {
        return 0;
    }
    // Numeric strings count too, and fractions are cut towards zero: "3.9" gives 3.
    return static_cast<int64_t>(lua_tonumber(state, index));
}

bool g_LuaArgBool(lua_State* state, int index) { return lua_toboolean(state, index) != 0; }

CStdStr g_LuaGlobalText(lua_State* state, const char* name) {
    lua_getglobal(state, name);
    CStdStr text = g_LuaArgText(state, -1);
    lua_pop(state, 1);
    return text;
}

bool g_LuaGlobalBool(lua_State* state, const char* name) {
    lua_getglobal(state, name);
    const bool value = lua_toboolean(state, -1) != 0;
    lua_pop(state, 1);
    return value;
}

void g_LuaPushText(lua_State* state, const CStdStr& text) {
    lua_pushlstring(state, text.data(), text.size());
}
