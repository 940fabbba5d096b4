/*
 * Keeps idle Lua states on a shared stack, from which a page pops one and to which it pushes it
 * back. The constructor fills the stack through NewWebClientState, and RunModuleRegistrars applies
 * the added registrars to a given state. The data is static, so registrars can be added before a
 * pool object exists.
 */
#include "script/lua_state_manager.h"

#include <utility>

#include "script/lua_module.h"

CLuaStateManager::CLuaStateManager(int thread_count) {
    m_bUseStateManager = true;
    int built = 0;
    for (int i = 0; i < thread_count; ++i) {
        if (lua_State* state = NewWebClientState()) {
            PushState(state);
            ++built;
        }
    }
    // Counts the states really built, so the destructor pops no more than that.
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

lua_State* CLuaStateManager::NewWebClientState() { return InitLuaModule(); }

bool CLuaStateManager::RunModuleRegistrars(lua_State* state) {
    // Copied so that the lock is free while registrars run; the mutex is not recursive, and a
    // registrar that added another would otherwise block on it.
    std::vector<ModuleRegistrar> registrars;
    {
        std::lock_guard<std::mutex> lock(registrars_mutex_);
        registrars = registrars_;
    }
    // Protected: a failing module discards the state instead of reaching the panic handler.
    for (ModuleRegistrar registrar : registrars) {
        if (lua_cpcall(state, registrar, nullptr) != 0) {
            return false;
        }
    }
    return true;
}
