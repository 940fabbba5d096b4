#include "script/lua_page_runner.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "config/domain_log.h"
#include "config/system_log.h"
#include "core/global_function.h"
#include "core/registry.h"
#include "script/admin_rights.h"
#include "script/admin_session.h"
#include "script/file_content_functions.h"
#include "script/lua_args.h"
#include "script/lua_module.h"
#include "script/lua_state_manager.h"
#include "script/web_login_functions.h"

namespace {

constexpr char kAdministrationDomain[] = "_ADMINISTRATOR";
constexpr size_t kMaxContentTypeLength = 127;
constexpr char kRefreshHint[] = ", please try to refresh the web page.";

// Globals a page leaves that must not reach the next visitor served by the same pooled state:
// the session of the last page and the head lines it asked for.
const char* const kPerVisitorGlobals[] = {"_SESSION_ID",  "_SESSION",   "_ADMIN_SESSION_ID",
                                          "_CONTENTTYPE", "_SETCOOKIE", "_LINKLISTING",
                                          "_STATUS",      "_LOCATION"};

bool target_climbs(const CStdStr& path) {
    return path.find("../") != CStdStr::npos || path.find("..\\") != CStdStr::npos;
}

bool entry_script_exists(const CStdStr& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Texts stop at their first zero byte, as the pages have always received them.
void set_global_text(lua_State* state, const char* name, const CStdStr& value) {
    lua_pushstring(state, value.c_str());
    lua_setglobal(state, name);
}

void set_global_bool(lua_State* state, const char* name, bool value) {
    lua_pushboolean(state, value);
    lua_setglobal(state, name);
}

// A state for the page and how to give it back.
struct PageState {
    lua_State* state = nullptr;
    bool pooled = false;
};

// own: a state of the page's own, never one of the pool, which holds a state for each of the
// workers that serve pages.
PageState take_state(bool administration, bool own) {
    if (administration) {
        lua_State* state = InitAdminLuaModule();
        if (state) {
            g_MarkAdminPageState(state);
        }
        return {state, false};
    }
    if (CLuaStateManager::m_bUseStateManager && !own) {
        return {CLuaStateManager::PopState(), true};
    }
    return {InitLuaModule(), false};
}

// An emptied stack, so nothing of this page (an error message above all) is read by the next.
void give_back(PageState& page) {
    if (!page.state) {
        return;
    }
    lua_settop(page.state, 0);
    // The record of the page's reads lives no longer than the page.
    g_CountPageFileReads(page.state, nullptr);
    if (page.pooled) {
        CLuaStateManager::PushState(page.state);
    } else {
        lua_close(page.state);
    }
    page.state = nullptr;
}

void log_missing_state(const CStdStr& domain, bool administration) {
    if (administration) {
        if (CSingletonBase<CSystemLog>::exists()) {
            CSingletonBase<CSystemLog>::instance()->AddLog(
                2, "LuaState is missed in web administration.");
        }
        return;
    }
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(domain));
    if (log.valid()) {
        log->AddLog(11, "LuaState is missed in web client.");
    }
}

void set_request_globals(lua_State* state, const WebPageRequest& request, bool administration) {
    for (const char* name : kPerVisitorGlobals) {
        lua_pushnil(state);
        lua_setglobal(state, name);
    }
    if (!administration) {
        g_ForgetVerifiedLogin(state);
    }
    set_global_text(state, "urlparam", request.query);
    set_global_text(state, "strHead", request.head);
    set_global_text(state, "strContent", request.body);
    set_global_text(state, "_REMOTE_IP", request.client_address);
    if (!administration) {
        set_global_bool(state, "_UPLOADFILE", request.upload_done);
        set_global_text(state, "_UPLOADNAME", request.upload_name);
    }
    set_global_bool(state, "_UseSSL", request.secure);
    if (!administration && request.link_folder) {
        set_global_text(state, "_LINKLISTING", request.link_listing);
    }
    if (!administration) {
        set_global_text(state, "_GATEWAY", request.gateway);
    }
    set_global_text(state, "echo_out", CStdStr());
    set_global_text(state, "filetorun", request.target);
    set_global_text(state, "domain", request.domain);
}

bool is_state_failure(const CStdStr& output) {
    return output == "not enough memory" || output.compare(0, 11, "cannot read") == 0 ||
           output.compare(0, 11, "cannot open") == 0;
}

}  // namespace

int MyPanic(lua_State* state) {
    const char* message = lua_tostring(state, -1);
    std::printf("%s\n", message ? message : "");
    std::fflush(stdout);
    return 0;
}

bool LoadLuaPage(const WebPageRequest& request, WebPageResult& result) {
    const bool administration = request.domain == kAdministrationDomain;
    CStdStr entry;
    try {
        entry = g_GetAppPath() + (administration ? "webadmin/run.lua" : "webclient/run.lua");
    } catch (const std::exception&) {
        return false;
    }
    // A checksum's page runs beside the workers, for as long as its read takes.
    const bool checksum = !administration && request.client_gone;
    PageState page = take_state(administration, checksum);
    if (!page.state) {
        log_missing_state(request.domain, administration);
        return false;
    }
    bool ran = false;
    PageFileReads reads;
    try {
        if (target_climbs(request.target) || target_climbs(entry)) {
            give_back(page);
            return false;
        }
        lua_settop(page.state, 0);
        set_request_globals(page.state, request, administration);
        if (administration) {
            g_SetAdminSession(page.state, request);
        }
        g_AllowPageChecksums(page.state, checksum ? &request.client_gone : nullptr);
        g_CountPageFileReads(page.state, &reads);
        if (!entry_script_exists(entry)) {
            give_back(page);
            return false;
        }
        lua_atpanic(page.state, MyPanic);
        const bool succeeded =
            luaL_loadfile(page.state, entry.c_str()) == 0 && lua_pcall(page.state, 0, 0, 0) == 0;
        ran = true;
        if (succeeded) {
            result.output = g_LuaGlobalText(page.state, "echo_out");
            const CStdStr content_type = g_LuaGlobalText(page.state, "_CONTENTTYPE");
            if (content_type.size() > 1) {
                result.content_type = content_type.substr(0, kMaxContentTypeLength);
            }
            result.extra_headers = g_LuaGlobalText(page.state, "_SETCOOKIE");
            result.status =
                static_cast<int>(g_StrToInt64(g_LuaGlobalText(page.state, "_STATUS"), 0));
            result.location = g_LuaGlobalText(page.state, "_LOCATION");
            // Only what the output can hold of it went to the client: a page that read a file
            // to decide something about it sent nothing of the file.
            result.file_user = reads.user;
            result.file_bytes =
                std::min<int64_t>(reads.bytes, static_cast<int64_t>(result.output.size()));
        } else {
            // The interpreter's message is the page; it sets no head lines.
            result.output = g_LuaArgText(page.state, -1);
            if (page.pooled && is_state_failure(result.output)) {
                CLuaStateManager::m_bUseStateManager = false;
                result.output += kRefreshHint;
            }
        }
    } catch (const std::exception&) {
    }
    give_back(page);
    return ran;
}

void g_RegisterLuaPageRunner() {
    g_RegisterWebPageRunner(&LoadLuaPage);
    g_RegisterAdminSessionCheck(&g_IsLiveAdminSession);
}
