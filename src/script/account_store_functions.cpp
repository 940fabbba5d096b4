/*
 * Lets Lua pages inspect and steer the store behind a domain's accounts, and try out MySQL or ODBC
 * logins. The two reading functions ask MayReadDomain about the domain named in argument 1, while
 * the other four turn a read-only administrator away first. Managers are held in a PTR that must
 * pass valid() before it is used. A refused call returns no values, which a page can tell apart
 * from a pushed false.
 */
#include "script/account_store_functions.h"

#include "accounts/user_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/registry.h"
#include "db/access_mysql_data.h"
#include "db/access_odbc_data.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"

namespace {

// Hands out the stored option number as it is, without a name for it. A missing option manager and
// a missing read right look the same to the page: no value.
int c_AccessDataWay(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
    if (!options.valid() || !MayReadDomain(state, domain)) {
        return 0;
    }
    lua_pushinteger(state, options->GetOptionVal(DomainOption::Userdata_Access_Style));
    return 1;
}

// Whether a saved choice of the domain's account store waits for the domain's next start.
int c_AccountStoreSwitchWaits(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(domain));
    if (!users.valid() || !MayReadDomain(state, domain)) {
        return 0;
    }
    lua_pushboolean(state, users->StoreChoiceWaits());
    return 1;
}

// Returns nothing whether or not the reset ran, so the page cannot learn the outcome from the call
// itself.
int c_ResetUserData(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CMultiBase<CUserManager>::PTR users(
        CMultiBase<CUserManager>::getinstance(g_LuaArgText(state, 1)));
    if (users.valid()) {
        users->Reset();
    }
    return 0;
}

int c_ReconnectDB(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CMultiBase<CUserManager>::PTR users(
        CMultiBase<CUserManager>::getinstance(g_LuaArgText(state, 1)));
    if (users.valid()) {
        users->ReconnectDatabase();
    }
    return 0;
}

// The tests connect wherever the page says, so they need full rights.
int c_TestMysql(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const CStdStr database = g_LuaArgText(state, 5);
    // An empty database name answers false without a connection attempt, because && stops before
    // TestConnection and its remaining arguments are evaluated.
    const bool connected =
        !database.empty() &&
        CAccess_Mysql_Data::TestConnection(
            g_LuaArgText(state, 1), static_cast<int>(g_LuaArgInt(state, 2)), g_LuaArgText(state, 3),
            g_LuaArgText(state, 4), database, g_LuaArgText(state, 6));
    lua_pushboolean(state, connected);
    return 1;
}

int c_TestODBC(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    lua_pushboolean(
        state, CAccess_ODBC_Data::TestConnection(g_LuaArgText(state, 1), g_LuaArgText(state, 2),
                                                 g_LuaArgText(state, 3)));
    return 1;
}

const LuaFunctionRow kAccountStoreRows[] = {
    {"c_AccessDataWay", c_AccessDataWay}, {"c_AccountStoreSwitchWaits", c_AccountStoreSwitchWaits},
    {"c_ReconnectDB", c_ReconnectDB},     {"c_ResetUserData", c_ResetUserData},
    {"c_TestMysql", c_TestMysql},         {"c_TestODBC", c_TestODBC},
};

}  // namespace

LuaFunctionFamily g_AccountStoreFunctions() { return g_LuaFamily(kAccountStoreRows); }
