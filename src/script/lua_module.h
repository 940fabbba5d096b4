#pragma once

#include <chrono>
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

// The memory one state may take: an allocation beyond it fails as a Lua memory error.
constexpr size_t kLuaStateMemoryLimit = 256 * 1024 * 1024;

// The bytes a state built here holds now; 0 for a state built elsewhere.
size_t g_LuaStateMemory(lua_State* state);

// Whether the time limit of the script running on this thread has passed.
bool g_LuaPastDeadline();

// The deadline of the script running on this thread; time_point::max() when none holds.
std::chrono::steady_clock::time_point g_LuaDeadline();

// A time limit for the script run on this thread in the state, for the life of the object. The
// clock is read every few thousand instructions and on every return from a function. Once
// it has passed, every further call, return and instruction raises "lua execution timeout!", so
// that a protected call cannot catch the error and go on. A script run while another's limit
// holds (an event raised by a task) has its own; the outer one comes back after it.
class CLuaDeadline {
public:
    CLuaDeadline(lua_State* state, std::chrono::steady_clock::duration limit);
    ~CLuaDeadline();
    CLuaDeadline(const CLuaDeadline&) = delete;
    CLuaDeadline& operator=(const CLuaDeadline&) = delete;

private:
    lua_State* m_state;
    std::chrono::steady_clock::time_point m_outer;
};
