/*
 * Judges a local path by a chain of checks in which the first failure supplies the sentence shown
 * to the administrator, and an empty string means no objection. g_AdminPathRefusal works out
 * whether the caller is limited and to which folder, then leaves the checks to g_PathRefusal. The
 * target is resolved before any comparison, so the folder it really leads to is judged rather than
 * its spelling.
 */
#include "script/admin_folder_rules.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "accounts/account_records.h"
#include "accounts/admin_manager.h"
#include "core/global_function.h"
#include "script/admin_rights.h"

namespace {

// The server's own folders below the installation directory: a login inside one could read
// accounts, plant pages or session files, or rewrite logs.
const char* const kServerFolders[] = {"Data", "session", "session_admin", "webadmin", "webclient",
                                      "lua",  "Log"};

// The path with ".." and symbolic links resolved as far as it exists, the rest lexically.
std::filesystem::path resolved(const std::string& path) {
    std::error_code error;
    std::filesystem::path result =
        std::filesystem::weakly_canonical(std::filesystem::path(path), error);
    if (error) {
        result = std::filesystem::path(path).lexically_normal();
    }
    std::string text = result.string();
    // A trailing slash would add an empty last component and make "/srv/a" seem to lie outside
    // "/srv/a/". The size test keeps "/" itself.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return std::filesystem::path(text);
}

// Whether inner is outer or lies below it; both resolved.
bool lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    auto in = inner.begin();
    // Compares whole components, so "/srv/ftp2" is not within "/srv/ftp", while equal paths count
    // as within.
    for (auto out = outer.begin(); out != outer.end(); ++out, ++in) {
        if (in == inner.end() || *in != *out) {
            return false;
        }
    }
    return true;
}

std::filesystem::path installation_dir() {
    try {
        return resolved(std::string(g_GetAppPath()));
    } catch (const std::exception&) {
        return resolved(".");
    }
}

CStdStr in_quotes(const CStdStr& path) { return "'" + path + "'"; }

}  // namespace

CStdStr g_PathRefusal(const CStdStr& path, const CStdStr* own_folder) {
    if (path.empty()) {
        return CStdStr();
    }
    // C file calls stop at a NUL, so a path containing one could be checked as one folder and
    // opened as another.
    if (path.find('\0') != CStdStr::npos || path[0] != '/') {
        return "The folder " + in_quotes(path) +
               " is not an absolute path; give the full path, starting with /.";
    }
    const std::filesystem::path target = resolved(path);
    const std::filesystem::path installation = installation_dir();
    // The installation is the inner path here: for "/opt/app" this refuses "/opt/app", "/opt" and
    // "/", but lets "/opt/app/files" go on to the next check.
    if (lies_within(installation, target)) {
        return "The folder " + in_quotes(path) +
               " is or contains the server's installation folder; choose a folder outside it.";
    }
    for (const char* folder : kServerFolders) {
        if (lies_within(target, installation / folder)) {
            return "The folder " + in_quotes(path) + " lies inside the server's own '" + folder +
                   "' folder; choose a folder outside it.";
        }
    }
    // Null means no own-folder limit; an empty string means a limit with no folder to allow.
    if (own_folder) {
        if (own_folder->empty()) {
            return CStdStr(
                "Your administrator account has no own folder, so it may not set folders on the "
                "server; ask a full administrator to give it one.");
        }
        if (!lies_within(target, resolved(std::string(*own_folder)))) {
            return "The folder " + in_quotes(path) + " lies outside your own folder " +
                   in_quotes(*own_folder) + ".";
        }
    }
    return CStdStr();
}

CStdStr g_AdminPathRefusal(lua_State* state, const CStdStr& path) {
    std::vector<std::string> domains;
    if (!GetAdminDomainLimit(state, domains)) {
        return g_PathRefusal(path, nullptr);
    }
    // The own folder comes from the administrator's record, never from the page.
    CStdStr own_folder;
    CAdmin admin;
    // Without a manager or a matching record own_folder stays empty, not null, so a limited
    // administrator is refused every non-empty path.
    if (CSingletonBase<CAdminManager>::exists() &&
        CSingletonBase<CAdminManager>::instance()->GetAdmin(GetAdminName(state), admin)) {
        own_folder = admin.MyDirectory;
        own_folder.Trim();
    }
    return g_PathRefusal(path, &own_folder);
}
