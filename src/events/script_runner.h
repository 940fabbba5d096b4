#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <lua.hpp>

#include "core/std_string.h"

// Makes the state an event script runs in; without one, a fresh administration state
// (InitAdminLuaModule). Tests set a factory of their own.
using LuaStateFactory = std::function<lua_State*()>;
void g_SetEventLuaStateFactory(LuaStateFactory factory);

// The longest an event or task script may run (600 s unless set); its programs end with it.
void g_SetEventScriptTimeLimit(std::chrono::milliseconds limit);
std::chrono::milliseconds g_EventScriptTimeLimit();

struct EventScriptResult {
    bool ran = false;  // compiled and ran to its end
    bool cancel = false;
    bool self_authenticated = false;
    std::string error;  // the Lua error when it did not run
};

// Runs one event script in a fresh state: the module search path extended with "./lua/?.lua",
// the module ServerInterface loaded, the global bCancelEvent false, and the global table
// EventVariables holding the given values. bCancelEvent and bSelfAuthenticated are read back
// after a run.
EventScriptResult g_RunEventScript(const CStdStr& script,
                                   const std::vector<std::pair<std::string, std::string>>& values);
