#include "script/admin_login_functions.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "accounts/admin_manager.h"
#include "config/ip_rule.h"
#include "core/global_function.h"
#include "core/utf8_text.h"
#include "script/admin_rights.h"
#include "script/admin_session.h"
#include "script/lua_args.h"
#include "script/lua_rows.h"
#include "script/save_watch.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kSessionIdLength = 64;
constexpr auto kStaleSessionAge = std::chrono::seconds(1200);

CAdminManager* admins() { return CSingletonBase<CAdminManager>::instance(); }

void admin_log(lua_State* state, const CStdStr& action) {
    admins()->AddToAdminLog("administrator '" + GetAdminName(state) + "'" + action, 1);
}

fs::path session_directory() { return fs::path(std::string(g_GetAppPath())) / "session_admin"; }

// A page may read the administrator it is logged in as; other records only with server-wide
// read rights.
bool may_read_admin(lua_State* state, const CStdStr& name) {
    return MayReadServerWide(state) || (!name.empty() && GetAdminName(state) == name);
}

// The registry key under which a page's state remembers the administrator whose password it has
// just checked; only that administrator's session can be started from this state.
constexpr char kVerifiedAdminKey[] = "tulf.verified_admin";

void set_verified_admin(lua_State* state, const CStdStr& name) {
    g_LuaPushText(state, name);
    lua_setfield(state, LUA_REGISTRYINDEX, kVerifiedAdminKey);
}

CStdStr verified_admin(lua_State* state) {
    lua_getfield(state, LUA_REGISTRYINDEX, kVerifiedAdminKey);
    const CStdStr name = lua_type(state, -1) == LUA_TSTRING ? g_LuaArgText(state, -1) : CStdStr();
    lua_pop(state, 1);
    return name;
}

// Sign-in lines name the administrator asked for and the address; the password never.
void login_log(const CStdStr& text, int category) { admins()->AddToAdminLog(text, category); }

// A sign-in refused before the password is looked at: false and why, for the page.
int refuse_sign_in(lua_State* state, const char* why) {
    lua_pushboolean(state, 0);
    lua_pushstring(state, why);
    return 2;
}

// True, or false and "blocked" while the address is blocked, "busy" while sign-ins from new
// addresses are paused, or "unreadable" while the administrator file cannot be read, so the page
// can say why.
int c_CheckAdmin(lua_State* state) {
    const CStdStr name = g_LuaArgText(state, 1);
    const CStdStr password = g_LuaArgText(state, 2);
    lua_settop(state, 0);
    const CStdStr address = g_LuaGlobalText(state, "_REMOTE_IP");
    set_verified_admin(state, CStdStr());
    // One keep-alive connection must not go on guessing once the address is blocked.
    if (admins()->IsAdminIpBlocked(address) != 0) {
        login_log("Administrator sign-in as '" + name + "' from " + address +
                      " refused: too many failed sign-ins from this address. ",
                  2);
        return refuse_sign_in(state, "blocked");
    }
    // Not counted against the address: the password was not even looked at.
    if (admins()->IsSignInPaused(address)) {
        return refuse_sign_in(state, "busy");
    }
    // Not counted either: no password can match a list the server could not read.
    if (admins()->FileUnreadable()) {
        login_log("Administrator sign-in as '" + name + "' from " + address +
                      " refused: the administrator file cannot be read. ",
                  2);
        return refuse_sign_in(state, "unreadable");
    }
    if (!admins()->CheckAdmin(name, password)) {
        login_log("Administrator sign-in as '" + name + "' from " + address + " failed. ", 2);
        lua_pushboolean(state, 0);
        return 1;
    }
    set_verified_admin(state, name);
    lua_pushboolean(state, 1);
    return 1;
}

int c_CheckAdminIp(lua_State* state) {
    const CStdStr name = g_LuaArgText(state, 1);
    const CStdStr address = g_LuaArgText(state, 2);
    const bool allowed =
        g_IsLoopbackAddress(address) || admins()->CheckIpSuccess(name, address) == 1;
    if (!allowed) {
        if (verified_admin(state) == name) {
            set_verified_admin(state, CStdStr());
        }
        login_log("Administrator '" + name + "' may not sign in from " + address + ". ", 2);
    }
    lua_pushboolean(state, allowed);
    return 1;
}

// Not one of the login functions of old: the server writes the session file itself, sealed, for
// the administrator whose password this page state has just checked. True when written; else
// false and, when the file could not be written, the system's error number (ENOSPC: a full disk).
int c_StartAdminSession(lua_State* state) {
    const CStdStr id = g_LuaArgText(state, 1);
    const CStdStr name = g_LuaArgText(state, 2);
    const CStdStr address = g_LuaGlobalText(state, "_REMOTE_IP");
    if (name.empty() || verified_admin(state) != name) {
        lua_pushboolean(state, false);
        return 1;
    }
    int error_number = 0;
    if (!g_WriteAdminSessionFile(id, name, address, &error_number)) {
        login_log(
            "The session of administrator '" + name + "' could not be stored in " + g_GetAppPath() +
                "session_admin: " + CStdStr(std::generic_category().message(error_number)) + ". ",
            2);
        lua_pushboolean(state, false);
        lua_pushinteger(state, error_number);
        return 2;
    }
    // Recorded only now: a right password refused by the address rules is no sign-in.
    admins()->UpdateAdminLogin(name, address);
    login_log("Administrator '" + name + "' signed in from " + address + ". ", 1);
    lua_pushboolean(state, true);
    return 1;
}

int c_AdminLogout(lua_State* state) {
    g_EndAdminSession(g_LuaArgText(state, 1));
    return 0;
}

int c_AdminExist(lua_State* state) {
    CAdmin admin;
    lua_pushboolean(state, admins()->GetAdmin(g_LuaArgText(state, 1), admin));
    return 1;
}

std::vector<CBlockedIp> read_address_rules(lua_State* state, int index) {
    std::vector<CBlockedIp> rules;
    if (lua_type(state, index) != LUA_TTABLE) {
        return rules;
    }
    const int table = index < 0 ? lua_gettop(state) + index + 1 : index;
    lua_pushnil(state);
    while (lua_next(state, table) != 0) {
        if (lua_istable(state, -1)) {
            CBlockedIp rule;
            lua_rawgeti(state, -1, 1);
            rule.Ip = g_LuaArgText(state, -1);
            lua_pop(state, 1);
            lua_rawgeti(state, -1, 2);
            rule.Refuse = lua_toboolean(state, -1) != 0;
            lua_pop(state, 1);
            rules.push_back(rule);
        }
        lua_pop(state, 1);
    }
    return rules;
}

bool is_full_admin(const CAdmin& admin) { return !admin.Readonly && !admin.IsDomainAdmin; }

// Whether the list without the named administrator (or with it replaced) still has a full
// administrator: the site must keep one who can change it.
bool keeps_full_admin(const CStdStr& name, const CAdmin* replacement) {
    std::vector<CAdmin> list;
    admins()->GetAdminList(list);
    for (const CAdmin& admin : list) {
        if (admin.Admin_Name != name && is_full_admin(admin)) {
            return true;
        }
    }
    return replacement && is_full_admin(*replacement);
}

int refusal(lua_State* state, const char* reason) {
    lua_pushboolean(state, 0);
    lua_pushstring(state, reason);
    return 2;
}

// Answers true when the file was written (with the server's own addresses its rules would
// refuse, see g_LuaAnswerAdminRulesSaved), or false and the reason; nothing when refused.
int c_AddAdmin(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CAdmin admin;
    admin.Admin_Name = g_LuaArgText(state, 1);
    admin.Password = g_LuaArgText(state, 2);
    admin.Readonly = g_LuaArgInt(state, 3) != 0;
    admin.Blocked_Ip = read_address_rules(state, 4);
    admin.IsDomainAdmin = g_LuaArgInt(state, 5) != 0;
    admin.DomainList = g_LuaArgText(state, 6);
    admin.MyDirectory = g_LuaArgText(state, 7);
    admin.MyDirectory.Replace("\\", "/");
    if (admin.Admin_Name.empty()) {
        return refusal(state, "empty name");
    }
    if (!isStrictUTF8(admin.Admin_Name.data(), admin.Admin_Name.size())) {
        return refusal(state, "name not UTF-8");
    }
    // Pages never see digests, so a form saved without a new password keeps the old one.
    CAdmin stored;
    const bool known = admins()->GetAdmin(admin.Admin_Name, stored);
    if (admin.Password.empty() && known) {
        admin.Password = stored.Password;
    }
    if (known && is_full_admin(stored) && !keeps_full_admin(admin.Admin_Name, &admin)) {
        return refusal(state, "last full administrator");
    }
    const SaveWatch watch;
    const bool written = admins()->AddAdmin(admin);
    if (!written) {
        return watch.refuse(state, "The administrator");
    }
    admin_log(state, " added or modified admin '" + admin.Admin_Name + "'. ");
    return g_LuaAnswerAdminRulesSaved(state, admin.Blocked_Ip);
}

// Answers true when removed and written, or false and the reason; nothing when refused.
int c_DeleteAdmin(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const CStdStr name = g_LuaArgText(state, 1);
    CAdmin existing;
    if (!admins()->GetAdmin(name, existing)) {
        return refusal(state, "no such administrator");
    }
    if (!name.empty() && GetAdminName(state) == name) {
        return refusal(state, "yourself");
    }
    if (is_full_admin(existing) && !keeps_full_admin(name, nullptr)) {
        return refusal(state, "last full administrator");
    }
    const SaveWatch watch;
    const bool written = admins()->DeleteAdmin(name);
    if (!written) {
        return watch.refuse(state, "The administrator list");
    }
    admin_log(state, " deleted admin '" + name + "'. ");
    lua_pushboolean(state, 1);
    return 1;
}

void set_text(lua_State* state, const char* key, const CStdStr& value) {
    g_LuaPushText(state, value);
    lua_setfield(state, -2, key);
}

void set_bool(lua_State* state, const char* key, bool value) {
    lua_pushboolean(state, value);
    lua_setfield(state, -2, key);
}

int c_GetAdmin(lua_State* state) {
    const CStdStr name = g_LuaArgText(state, 1);
    if (!may_read_admin(state, name)) {
        return 0;
    }
    CAdmin admin;
    if (!admins()->GetAdmin(name, admin)) {
        lua_pushnil(state);
        return 1;
    }
    lua_newtable(state);
    set_text(state, "username", admin.Admin_Name);
    // The digest stays with the server for pages; event and task scripts are trusted.
    if (g_IsAdminPageState(state)) {
        set_bool(state, "password", !admin.Password.empty());
    } else {
        set_text(state, "password", admin.Password);
    }
    set_bool(state, "readonly", admin.Readonly);
    set_bool(state, "domainadmin", admin.IsDomainAdmin);
    set_text(state, "domainlist", admin.DomainList);
    set_text(state, "mydirectory", admin.MyDirectory);
    if (!admin.Blocked_Ip.empty()) {
        lua_newtable(state);
        int index = 1;
        for (const CBlockedIp& rule : admin.Blocked_Ip) {
            lua_newtable(state);
            set_text(state, "ip", rule.Ip);
            set_bool(state, "refuse", rule.Refuse);
            lua_rawseti(state, -2, index++);
        }
        lua_setfield(state, -2, "ipmasks");
    }
    return 1;
}

int c_GetAdminList(lua_State* state) {
    if (!MayReadServerWide(state)) {
        return 0;
    }
    std::vector<CAdmin> list;
    admins()->GetAdminList(list);
    lua_newtable(state);
    int index = 1;
    for (const CAdmin& admin : list) {
        lua_newtable(state);
        set_text(state, "username", admin.Admin_Name);
        set_text(state, "lastlogin", admin.LastLoginTime);
        set_text(state, "lastip", admin.LastLoginIp);
        lua_rawseti(state, -2, index++);
    }
    return 1;
}

// The optional second argument names the administrator the failure was for, so that a good
// login of another administrator from the same address does not clear it. Answers whether the
// address is blocked now, so that this page can say so with the form.
int c_AddAdminFailedIp(lua_State* state) {
    const CStdStr address = g_LuaArgText(state, 1);
    admins()->AddFailedIp(address, g_LuaArgText(state, 2));
    lua_pushboolean(state, admins()->IsAdminIpBlocked(address) == 1);
    return 1;
}

// With a name, clears only that administrator's failures; without one, the address's.
int c_RemoveAdminFailedIp(lua_State* state) {
    admins()->RemoveFailedIp(g_LuaArgText(state, 1), g_LuaArgText(state, 2));
    return 0;
}

int c_ClearAdminSession(lua_State*) {
    std::error_code error;
    fs::directory_iterator entry(session_directory(), error);
    if (error) {
        return 0;
    }
    const auto now = fs::file_time_type::clock::now();
    for (; entry != fs::directory_iterator(); entry.increment(error)) {
        if (error) {
            return 0;
        }
        const auto written = entry->last_write_time(error);
        if (error) {
            return 0;
        }
        if (now - written >= kStaleSessionAge && !fs::remove(entry->path(), error)) {
            return 0;
        }
    }
    return 0;
}

const LuaFunctionRow kAdminLoginRows[] = {
    {"c_AddAdmin", c_AddAdmin},
    {"c_AddAdminFailedIp", c_AddAdminFailedIp},
    {"c_AdminExist", c_AdminExist},
    {"c_AdminLogout", c_AdminLogout},
    {"c_CheckAdmin", c_CheckAdmin},
    {"c_CheckAdminIp", c_CheckAdminIp},
    {"c_ClearAdminSession", c_ClearAdminSession},
    {"c_DeleteAdmin", c_DeleteAdmin},
    {"c_GetAdmin", c_GetAdmin},
    {"c_GetAdminList", c_GetAdminList},
    {"c_RemoveAdminFailedIp", c_RemoveAdminFailedIp},
    {"c_StartAdminSession", c_StartAdminSession},
};

}  // namespace

bool g_IsAdminSessionId(const CStdStr& id) {
    if (id.size() != kSessionIdLength) {
        return false;
    }
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

LuaFunctionFamily g_AdminLoginFunctions() { return g_LuaFamily(kAdminLoginRows); }
