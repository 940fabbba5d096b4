#include "script/lua_module.h"

#include <mutex>
#include <vector>

#include "script/account_functions.h"
#include "script/account_store_functions.h"
#include "script/admin_login_functions.h"
#include "script/common_functions.h"
#include "script/link_functions.h"
#include "script/lua_state_manager.h"
#include "script/server_control_functions.h"
#include "script/shared_admin_functions.h"
#include "script/user_admin_functions.h"
#include "script/web_login_functions.h"

namespace {

// The function families of each kind of state, registered in this order; a later family's row
// replaces an earlier one of the same name. Each API family adds its table here.
LuaFunctionFamily (*const kWebClientFamilies[])() = {
    &g_CommonWebClientFunctions,
    &g_WebLoginFunctions,
    &g_SharedWebClientAdminFunctions,
    &g_LinkFunctions,
    &g_AccountFunctions,
};

LuaFunctionFamily (*const kAdministrationFamilies[])() = {
    &g_CommonAdministrationFunctions, &g_SharedAdministrationFunctions,
    &g_AdminLoginFunctions,           &g_UserAdminFunctions,
    &g_AccountStoreFunctions,         &g_ServerControlFunctions,
};

std::mutex g_later_families_mutex;
std::vector<LuaFunctionFamily (*)()> g_later_families;

template <size_t N>
void register_families(lua_State* state, LuaFunctionFamily (*const (&families)[N])()) {
    for (auto family : families) {
        g_RegisterLuaFunctions(state, family());
    }
}

int open_web_client_state(lua_State* state) {
    luaL_openlibs(state);
    register_families(state, kWebClientFamilies);
    lua_newtable(state);
    lua_setglobal(state, "_CACHE_ID");
    lua_newtable(state);
    lua_setglobal(state, "_CACHE_CONTENT");
    return 0;
}

int open_administration_state(lua_State* state) {
    luaL_openlibs(state);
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
    lua_State* state = luaL_newstate();
    if (!state) {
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
