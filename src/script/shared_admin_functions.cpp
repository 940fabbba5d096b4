/*
 * Gives Lua pages the server version, the local path behind a virtual folder and the picture names
 * of a domain. Two tables at the end bind script names to handlers, one for web client states and
 * one for administration. The handlers push their results and return how many there are, so a
 * return of 0 reaches the script as no value.
 */
#include "script/shared_admin_functions.h"

#include <filesystem>
#include <system_error>

#include "accounts/account_records.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/server_version.h"
#include "core/global_function.h"
#include "core/registry.h"
#include "script/lua_args.h"
#include "script/session_user.h"
#include "vfs/user_file_manager.h"

namespace {

int c_GetVersion(lua_State* state) {
    lua_pushstring(state, SERVER_VERSION);
    return 1;
}

// The test is on plain text with either slash, so a folder name that merely ends in two dots, as
// in "a../b", counts as a step up too.
bool has_parent_step(const CStdStr& path) {
    return path.find("../") != CStdStr::npos || path.find("..\\") != CStdStr::npos;
}

// Pushes the local path the virtual folder maps to for the user, or the empty text; nothing
// when the domain has no file manager or the folder climbs.
int push_user_absolute_path(lua_State* state, const CStdStr& domain, const CStdStr& user,
                            const CStdStr& folder) {
    if (has_parent_step(folder)) {
        return 0;
    }
    CMultiBase<CUserFileManager>::PTR files(CMultiBase<CUserFileManager>::getinstance(domain));
    if (!files.valid()) {
        return 0;
    }
    CDirectory mapped;
    CStdStr local;
    // Any result but 1 leaves local empty, and the script then gets an empty text, unlike the two
    // early returns, which push nothing.
    if (files->ConvertPathToLocal("/", folder, user, mapped) == 1) {
        local = mapped.Path;
        local.Replace("\\", "/");
    }
    g_LuaPushText(state, local);
    return 1;
}

int c_GetUserAbsolutePath(lua_State* state) {
    return push_user_absolute_path(state, g_LuaArgText(state, 1), g_LuaArgText(state, 2),
                                   g_LuaArgText(state, 3));
}

int c_GetUserAbsolutePathForSession(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    const CStdStr user = g_LuaArgText(state, 2);
    // The check and the lookup must see the same domain and user, so both are read once above and
    // handed to each.
    if (!g_IsSessionUser(state, domain, user)) {
        return 0;
    }
    return push_user_absolute_path(state, domain, user, g_LuaArgText(state, 3));
}

// The picture named after the domain when the domain has its own logos switched on and the
// file exists, else the default name.
int push_domain_picture(lua_State* state, const char* prefix, const char* extension,
                        const char* fallback) {
    // Called without a domain, a page asks for its own.
    const CStdStr domain = lua_gettop(state) >= 1 && !lua_isnil(state, 1)
                               ? g_LuaArgText(state, 1)
                               : g_LuaGlobalText(state, "domain");
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
    if (!options.valid()) {
        return 0;
    }
    // For the domain m1 the large logo gives loginbg_m1.jpg and the small one logodomain_m1.gif.
    const CStdStr own = CStdStr(prefix) + domain + extension;
    bool use_own = false;
    // The domain becomes part of a file name, so one with a slash or a step up keeps the default
    // picture without a look at the disk.
    if (options->GetOptionVal(DomainOption::Enable_Domain_Logo) != 0 && !has_parent_step(domain) &&
        domain.find('/') == CStdStr::npos) {
        std::error_code error;
        try {
            // A failed lookup sets the error code and yields false, and an exception leaves
            // use_own false, so either way the default is used.
            use_own = std::filesystem::is_regular_file(
                std::string(g_GetAppPath() + "webclient/images/" + own), error);
        } catch (const std::exception&) {
        }
    }
    g_LuaPushText(state, use_own ? own : CStdStr(fallback));
    return 1;
}

int c_GetDomainLogo(lua_State* state) {
    return push_domain_picture(state, "loginbg_", ".jpg", "loginbg.jpg");
}

int c_GetDomainSmallLogo(lua_State* state) {
    return push_domain_picture(state, "logodomain_", ".gif", "logo.gif");
}

// The name c_GetUserAbsolutePath is bound to the session form here and to the plain form in the
// table below; swapping them would drop the session check for web client pages.
const LuaFunctionRow kSharedWebClientRows[] = {
    {"c_GetDomainLogo", c_GetDomainLogo},
    {"c_GetDomainSmallLogo", c_GetDomainSmallLogo},
    {"c_GetUserAbsolutePath", c_GetUserAbsolutePathForSession},
    {"c_GetVersion", c_GetVersion},
};

const LuaFunctionRow kSharedAdministrationRows[] = {
    {"c_GetVersion", c_GetVersion},
    {"c_GetUserAbsolutePath", c_GetUserAbsolutePath},
};

}  // namespace

LuaFunctionFamily g_SharedWebClientAdminFunctions() { return g_LuaFamily(kSharedWebClientRows); }

LuaFunctionFamily g_SharedAdministrationFunctions() {
    return g_LuaFamily(kSharedAdministrationRows);
}
