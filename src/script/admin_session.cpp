#include "script/admin_session.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>

#include "accounts/admin_manager.h"
#include "core/global_function.h"
#include "script/admin_login_functions.h"
#include "script/lua_args.h"

namespace {

namespace fs = std::filesystem;

// Matches c_ClearAdminSession, which removes older files.
constexpr auto kSessionLifetime = std::chrono::seconds(1200);

CStdStr cookie_value(const CStdStr& cookies, const CStdStr& name) {
    size_t start = 0;
    while (start < cookies.size()) {
        size_t end = cookies.find(';', start);
        if (end == CStdStr::npos) {
            end = cookies.size();
        }
        CStdStr pair = cookies.substr(start, end - start);
        pair.Trim();
        const size_t equals = pair.find('=');
        if (equals != CStdStr::npos && pair.substr(0, equals) == name) {
            return pair.substr(equals + 1);
        }
        start = end + 1;
    }
    return CStdStr();
}

// Runs the file with nothing in reach but an empty _SESSION and reads the two fields the site
// writes. False when the file does not run.
bool read_session_file(lua_State* state, const std::string& path, CStdStr& admin,
                       CStdStr& address) {
    const int top = lua_gettop(state);
    if (luaL_loadfile(state, path.c_str()) != 0) {
        lua_settop(state, top);
        return false;
    }
    lua_newtable(state);  // the environment
    lua_newtable(state);  // its _SESSION
    lua_pushvalue(state, -1);
    lua_setfield(state, -3, "_SESSION");
    lua_insert(state, -3);  // chunk, env, session -> session, chunk, env
    lua_setfenv(state, -2);
    if (lua_pcall(state, 0, 0, 0) != 0) {
        lua_settop(state, top);
        return false;
    }
    lua_getfield(state, -1, "admin");
    admin = lua_type(state, -1) == LUA_TSTRING ? g_LuaArgText(state, -1) : CStdStr();
    lua_getfield(state, -2, "ipaddress");
    address = lua_type(state, -1) == LUA_TSTRING ? g_LuaArgText(state, -1) : CStdStr();
    lua_settop(state, top);
    return true;
}

bool is_fresh(const fs::path& path) {
    std::error_code error;
    const auto written = fs::last_write_time(path, error);
    return !error && fs::file_time_type::clock::now() - written < kSessionLifetime;
}

}  // namespace

void g_SetAdminSession(lua_State* state, const WebPageRequest& request) {
    const CStdStr id = cookie_value(request.cookies, kAdminSessionCookie);
    if (!g_IsAdminSessionId(id) || !CSingletonBase<CAdminManager>::exists()) {
        return;
    }
    const fs::path path =
        fs::path(std::string(g_GetAppPath())) / "session_admin" / (std::string(id) + ".lua");
    CStdStr name;
    CStdStr address;
    if (!is_fresh(path) || !read_session_file(state, path.string(), name, address) ||
        name.empty() || address != request.client_address) {
        return;
    }
    CAdmin admin;
    if (!CSingletonBase<CAdminManager>::instance()->GetAdmin(name, admin)) {
        return;
    }
    lua_newtable(state);
    g_LuaPushText(state, admin.Admin_Name);
    lua_setfield(state, -2, "admin");
    g_LuaPushText(state, address);
    lua_setfield(state, -2, "ipaddress");
    lua_pushinteger(state, admin.Readonly ? 1 : 0);
    lua_setfield(state, -2, "admin_readonly");
    lua_pushinteger(state, admin.IsDomainAdmin ? 1 : 0);
    lua_setfield(state, -2, "admin_domainadmin");
    g_LuaPushText(state, admin.DomainList);
    lua_setfield(state, -2, "admin_domainlist");
    lua_setglobal(state, "_SESSION");
    g_LuaPushText(state, id);
    lua_setglobal(state, "_ADMIN_SESSION_ID");
}
