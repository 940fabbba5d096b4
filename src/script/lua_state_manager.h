#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include <lua.hpp>

// Pool of ready web client Lua states, one per worker thread: a page takes a state, runs in it
// and gives it back, instead of building the standard libraries and the module every time.
class CLuaStateManager {
public:
    // Registers a module's functions and globals in a new web client state, in the manner of
    // a luaopen_ function; it runs protected, so a Lua error there only discards that state.
    using ModuleRegistrar = lua_CFunction;

    // Builds thread_count states (the server-wide option MaxThreadPool) and switches the pool on.
    explicit CLuaStateManager(int thread_count);
    ~CLuaStateManager();
    CLuaStateManager(const CLuaStateManager&) = delete;
    CLuaStateManager& operator=(const CLuaStateManager&) = delete;

    static void PushState(lua_State* state);
    // Null when the pool is empty.
    static lua_State* PopState();

    // Adds a registrar that every web client state built from now on runs, in the order added.
    // The web client module registers itself here before the pool is built.
    static void AddModuleRegistrar(ModuleRegistrar registrar);
    // A new web client state (InitLuaModule), owned by the caller; null when Lua cannot build it.
    static lua_State* NewWebClientState();
    // Runs the added registrars on a new web client state; false when one of them failed.
    static bool RunModuleRegistrars(lua_State* state);

    // True while pages take their states from the pool; cleared for good by the page runner.
    static inline std::atomic<bool> m_bUseStateManager{false};
    // How many states the constructor built.
    static inline int m_nThreadNum = 0;

private:
    static inline std::vector<lua_State*> m_stack;
    static inline std::recursive_mutex m_mutex;

    static inline std::vector<ModuleRegistrar> registrars_;
    static inline std::mutex registrars_mutex_;
};
