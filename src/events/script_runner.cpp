/*
 * Runs an event script in a Lua state of its own and reports whether it ran and which flags it
 * left behind. Values go in as a global table, the script runs under a time limit, and two globals
 * are read back before the state is closed. One mutex guards the replaceable state factory and the
 * time limit.
 */
#include "events/script_runner.h"

#include <exception>
#include <memory>
#include <mutex>

#include "script/lua_module.h"

namespace {

constexpr char kPrefix[] =
    "package.path = package.path..\";./lua/?.lua\" require \"ServerInterface\" ";
std::mutex g_factory_mutex;
LuaStateFactory g_factory;
std::chrono::milliseconds g_time_limit{std::chrono::seconds(600)};

struct StateCloser {
    void operator()(lua_State* state) const { lua_close(state); }
};

lua_State* new_state() {
    // The factory is copied under the lock and called after its release, so building a state does
    // not hold up other threads.
    LuaStateFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factory_mutex);
        factory = g_factory;
    }
    // Event scripts run with every administration function and no _SESSION, so the rights
    // guards let them through.
    return factory ? factory() : InitAdminLuaModule();
}

bool global_truth(lua_State* state, const char* name) {
    lua_getglobal(state, name);
    // Lua's truth rules apply: only nil and false are false, so a script that sets bCancelEvent =
    // 0 does cancel.
    const bool truth = lua_toboolean(state, -1) != 0;
    lua_pop(state, 1);
    return truth;
}

}  // namespace

void g_SetEventLuaStateFactory(LuaStateFactory factory) {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    g_factory = std::move(factory);
}

void g_SetEventScriptTimeLimit(std::chrono::milliseconds limit) {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    g_time_limit = limit;
}

std::chrono::milliseconds g_EventScriptTimeLimit() {
    std::lock_guard<std::mutex> lock(g_factory_mutex);
    return g_time_limit;
}

EventScriptResult g_RunEventScript(const CStdStr& script,
                                   const std::vector<std::pair<std::string, std::string>>& values) {
    EventScriptResult result;
    std::unique_ptr<lua_State, StateCloser> state(new_state());
    if (!state) {
        result.error = "no Lua state";
        return result;
    }
    lua_State* L = state.get();
    try {
        lua_pushboolean(L, 0);
        lua_setglobal(L, "bCancelEvent");
        lua_newtable(L);
        for (const auto& [name, value] : values) {
            // The length is passed along, so a value with zero bytes arrives whole.
            lua_pushlstring(L, value.data(), value.size());
            lua_setfield(L, -2, name.c_str());
        }
        lua_setglobal(L, "EventVariables");

        const std::string text = kPrefix + script;
        const std::chrono::milliseconds limit = g_EventScriptTimeLimit();
        int code = 0;
        {
            // The scope limits the deadline to compiling and running, which includes loading
            // ServerInterface through the prefix.
            const CLuaDeadline deadline(L, limit);
            code = luaL_loadbuffer(L, text.data(), text.size(), "=event");
            if (code == 0) {
                code = lua_pcall(L, 0, LUA_MULTRET, 0);
            }
        }
        if (code != 0) {
            // lua_tostring gives null for an error object such as a table. The text is copied into
            // the result before the state closes and frees it.
            const char* message = lua_tostring(L, -1);
            result.error = message ? message : "unknown error";
            return result;
        }
        result.ran = true;
        result.cancel = global_truth(L, "bCancelEvent");
        result.self_authenticated = global_truth(L, "bSelfAuthenticated");
    } catch (const std::exception& error) {
        result.ran = false;
        result.error = error.what();
    }
    return result;
}
