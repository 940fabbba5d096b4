#include "script/lua_state_manager.h"

#include <utility>

namespace {

int open_standard_libraries(lua_State* state) {
    luaL_openlibs(state);
    return 0;
}

}  // namespace

CLuaStateManager::CLuaStateManager(int thread_count) {
    m_bUseStateManager = true;
    int built = 0;
    for (int i = 0; i < thread_count; ++i) {
        if (lua_State* state = NewWebClientState()) {
            PushState(state);
            ++built;
        }
    }
    m_nThreadNum = built;
}

CLuaStateManager::~CLuaStateManager() {
    for (int i = 0; i < m_nThreadNum; ++i) {
        lua_State* state = PopState();
        if (!state) {
            break;
        }
        lua_close(state);
    }
}

void CLuaStateManager::PushState(lua_State* state) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_stack.push_back(state);
}

lua_State* CLuaStateManager::PopState() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_stack.empty()) {
        return nullptr;
    }
    lua_State* state = m_stack.back();
    m_stack.pop_back();
    return state;
}

void CLuaStateManager::AddModuleRegistrar(ModuleRegistrar registrar) {
    std::lock_guard<std::mutex> lock(registrars_mutex_);
    registrars_.push_back(registrar);
}

lua_State* CLuaStateManager::NewWebClientState() {
    std::vector<ModuleRegistrar> registrars;
    {
        std::lock_guard<std::mutex> lock(registrars_mutex_);
        registrars = registrars_;
    }
    lua_State* state = luaL_newstate();
    if (!state) {
        return nullptr;
    }
    // Protected calls: an allocation failure or a failing module must not reach Lua's panic
    // handler, which ends the process.
    bool ok = lua_cpcall(state, open_standard_libraries, nullptr) == 0;
    for (size_t i = 0; ok && i < registrars.size(); ++i) {
        ok = lua_cpcall(state, registrars[i], nullptr) == 0;
    }
    if (!ok) {
        lua_close(state);
        return nullptr;
    }
    return state;
}
