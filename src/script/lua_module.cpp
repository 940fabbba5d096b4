#include "script/lua_module.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "script/account_functions.h"
#include "script/account_store_functions.h"
#include "script/admin_login_functions.h"
#include "script/archive_functions.h"
#include "script/bookmark_functions.h"
#include "script/common_functions.h"
#include "script/domain_admin_functions.h"
#include "script/file_content_functions.h"
#include "script/file_manager_functions.h"
#include "script/link_functions.h"
#include "script/list_admin_functions.h"
#include "script/lua_state_manager.h"
#include "script/monitor_functions.h"
#include "script/option_admin_functions.h"
#include "script/script_programs.h"
#include "script/server_control_functions.h"
#include "script/server_record_functions.h"
#include "script/session_admin_functions.h"
#include "script/shared_admin_functions.h"
#include "script/string_guard.h"
#include "script/user_change_functions.h"
#include "script/user_list_functions.h"
#include "script/user_record_functions.h"
#include "script/utility_functions.h"
#include "script/web_login_functions.h"

namespace {

// The function families of each kind of state, registered in this order; a later family's row
// replaces an earlier one of the same name. Each API family adds its table here.
LuaFunctionFamily (*const kWebClientFamilies[])() = {
    &g_CommonWebClientFunctions,
    &g_WebLoginFunctions,
    &g_SharedWebClientAdminFunctions,
    &g_LinkFunctions,
    &g_FileManagerFunctions,
    &g_FileContentFunctions,
    &g_ArchiveFunctions,
    &g_BookmarkFunctions,
    &g_AccountFunctions,
};

LuaFunctionFamily (*const kAdministrationFamilies[])() = {
    &g_CommonAdministrationFunctions,
    &g_SharedAdministrationFunctions,
    &g_AdminLoginFunctions,
    &g_UserListFunctions,
    &g_UserChangeFunctions,
    &g_UserRecordFunctions,
    &g_AccountStoreFunctions,
    &g_ServerControlFunctions,
    &g_DomainAdminFunctions,
    &g_OptionAdminFunctions,
    &g_SessionAdminFunctions,
    &g_ListAdminFunctions,
    &g_MonitorFunctions,
    &g_ServerRecordFunctions,
    &g_UtilityFunctions,
};

std::mutex g_later_families_mutex;
std::vector<LuaFunctionFamily (*)()> g_later_families;

template <size_t N>
void register_families(lua_State* state, LuaFunctionFamily (*const (&families)[N])()) {
    for (auto family : families) {
        g_RegisterLuaFunctions(state, family());
    }
}

// Instructions between two looks at the clock while the time limit holds. The clock is also
// read on every return from a function: a call that blocked (a program, a pipe, a database)
// passes no instructions, and a loop of such calls few.
constexpr int kHookInstructions = 10000;

thread_local std::chrono::steady_clock::time_point t_deadline =
    std::chrono::steady_clock::time_point::max();

void deadline_hook(lua_State* state, lua_Debug*) {
    if (std::chrono::steady_clock::now() < t_deadline) {
        return;
    }
    // From now on every step raises, so that no protected call can go on after catching it.
    lua_sethook(state, deadline_hook, LUA_MASKCALL | LUA_MASKRET | LUA_MASKCOUNT, 1);
    luaL_error(state, "lua execution timeout!");
}

// The allocator's account of one state. The state's own block is the first taken and the last
// given back, so the account goes with it.
struct MemoryAccount {
    size_t used = 0;
    size_t limit = 0;
};

void* limited_alloc(void* data, void* block, size_t old_size, size_t new_size) {
    auto* account = static_cast<MemoryAccount*>(data);
    if (block == nullptr) {
        old_size = 0;
    }
    if (new_size == 0) {
        std::free(block);
        account->used -= old_size;
        if (account->used == 0) {
            delete account;
        }
        return nullptr;
    }
    if (new_size > old_size && new_size - old_size > account->limit - account->used) {
        return nullptr;
    }
    void* moved = std::realloc(block, new_size);
    if (moved) {
        account->used = account->used - old_size + new_size;
    }
    return moved;
}

bool past_deadline() { return std::chrono::steady_clock::now() >= t_deadline; }

// Lua runs an error handler with hooks off when the error came from a hook, so a handler that
// loops would outlast the time limit: past it, the message is passed on without the handler.
int guarded_error_handler(lua_State* state) {
    if (past_deadline()) {
        return 1;
    }
    lua_pushvalue(state, lua_upvalueindex(1));
    lua_insert(state, 1);
    lua_call(state, lua_gettop(state) - 1, 1);
    return 1;
}

// xpcall as the base library has it, with the handler guarded.
int guarded_xpcall(lua_State* state) {
    luaL_checkany(state, 2);
    lua_settop(state, 2);
    lua_pushcclosure(state, guarded_error_handler, 1);
    lua_insert(state, 1);
    const int status = lua_pcall(state, 0, LUA_MULTRET, 1);
    lua_pushboolean(state, status == 0);
    lua_replace(state, 1);
    return lua_gettop(state);
}

// Scripts must not outrun the time limit. Hooks do not run in __gc metamethods, so scripts get
// no way to set one: newproxy goes, the file handles' metatable is hidden, and of the debug
// library (which could also take the hook away) only traceback stays.
void guard_time_limit(lua_State* state) {
    lua_newtable(state);
    lua_getglobal(state, "debug");
    if (lua_istable(state, -1)) {
        lua_getfield(state, -1, "traceback");
        lua_setfield(state, -3, "traceback");
    }
    lua_pop(state, 1);
    lua_setglobal(state, "debug");

    lua_pushnil(state);
    lua_setglobal(state, "newproxy");
    g_GuardStringLibrary(state);
    lua_pushcfunction(state, guarded_xpcall);
    lua_setglobal(state, "xpcall");
    g_GuardBlockingCalls(state);

    luaL_getmetatable(state, LUA_FILEHANDLE);
    if (lua_istable(state, -1)) {
        lua_pushboolean(state, 0);
        lua_setfield(state, -2, "__metatable");
    }
    lua_pop(state, 1);
}

int open_web_client_state(lua_State* state) {
    luaL_openlibs(state);
    guard_time_limit(state);
    register_families(state, kWebClientFamilies);
    lua_newtable(state);
    lua_setglobal(state, "_CACHE_ID");
    lua_newtable(state);
    lua_setglobal(state, "_CACHE_CONTENT");
    return 0;
}

int open_administration_state(lua_State* state) {
    luaL_openlibs(state);
    guard_time_limit(state);
    register_families(state, kAdministrationFamilies);
    std::vector<LuaFunctionFamily (*)()> later;
    {
        // Not held while Lua may raise an error: that would jump over the unlock.
        std::lock_guard<std::mutex> lock(g_later_families_mutex);
        later = g_later_families;
    }
    for (auto family : later) {
        g_RegisterLuaFunctions(state, family());
    }
    return 0;
}

// Building runs protected: an allocation failure must not reach the panic handler, which ends
// the process.
lua_State* build_state(lua_CFunction opener) {
    auto* account = new (std::nothrow) MemoryAccount{0, kLuaStateMemoryLimit};
    if (!account) {
        return nullptr;
    }
    lua_State* state = lua_newstate(limited_alloc, account);
    if (!state) {
        delete account;
        return nullptr;
    }

    if (lua_cpcall(state, opener, nullptr) != 0) {
        lua_close(state);
        return nullptr;
    }
    return state;
}

}  // namespace

void g_AddAdministrationFamily(LuaFunctionFamily (*family)()) {
    std::lock_guard<std::mutex> lock(g_later_families_mutex);
    for (auto known : g_later_families) {
        if (known == family) {
            return;
        }
    }
    g_later_families.push_back(family);
}

void g_RegisterLuaFunctions(lua_State* state, const LuaFunctionFamily& family) {
    for (size_t i = 0; i < family.count; ++i) {
        lua_pushcfunction(state, family.rows[i].function);
        lua_setglobal(state, family.rows[i].name);
    }
}

lua_State* InitLuaModule() {
    lua_State* state = build_state(open_web_client_state);
    if (state && !CLuaStateManager::RunModuleRegistrars(state)) {
        lua_close(state);
        return nullptr;
    }
    return state;
}

lua_State* InitAdminLuaModule() { return build_state(open_administration_state); }

bool g_LuaPastDeadline() { return past_deadline(); }

std::chrono::steady_clock::time_point g_LuaDeadline() { return t_deadline; }

size_t g_LuaStateMemory(lua_State* state) {
    void* data = nullptr;
    if (lua_getallocf(state, &data) != limited_alloc) {
        return 0;
    }
    return static_cast<MemoryAccount*>(data)->used;
}

CLuaDeadline::CLuaDeadline(lua_State* state, std::chrono::steady_clock::duration limit)
    : m_state(state), m_outer(t_deadline) {
    t_deadline = std::chrono::steady_clock::now() + limit;
    lua_sethook(state, deadline_hook, LUA_MASKCOUNT | LUA_MASKRET, kHookInstructions);
}

CLuaDeadline::~CLuaDeadline() {
    lua_sethook(m_state, nullptr, 0, 0);
    t_deadline = m_outer;
}
