#pragma once

#include <cstddef>

#include <lua.hpp>

// One script function as a state registers it: the global name and the C function.
struct LuaFunctionRow {
    const char* name;
    lua_CFunction function;
};

// A family of script functions, defined in the file that implements them.
struct LuaFunctionFamily {
    const LuaFunctionRow* rows;
    size_t count;
};

template <size_t N>
constexpr LuaFunctionFamily g_LuaFamily(const LuaFunctionRow (&rows)[N]) {
    return {rows, N};
}

// A new web client state: standard libraries, the web client functions and the two cache tables
// the pages keep between requests. The caller owns it and closes it; null when Lua cannot build
// it.
lua_State* InitLuaModule();

// A new administration state: standard libraries and the administration functions, no other
// globals. The caller owns it and closes it; null when Lua cannot build it.
lua_State* InitAdminLuaModule();

// Adds a family of a later subsystem that every new administration state carries after the
// families above; the daemon adds them once at start-up.
void g_AddAdministrationFamily(LuaFunctionFamily (*family)());

// Registers the rows as globals of the state.
void g_RegisterLuaFunctions(lua_State* state, const LuaFunctionFamily& family);
