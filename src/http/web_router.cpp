/*
 * Sorts request targets into routes and decides whether the sender may have what they name.
 * RouteOf and the other static helpers judge text or the session file alone, while the remaining
 * methods add the site tree, the domain's live sessions, accounts and file rules. Web sessions are
 * looked at in two ways: ReadWebSession reads the values stored in the session's file, and
 * HasValidWebSession and its relatives ask the connection manager. The router keeps only the
 * domain and the site kind, which no method changes, and a missing manager instance leads to a
 * refusal.
 */
#include "http/web_router.h"

#include <sys/stat.h>

#include <cctype>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "accounts/user_manager.h"
#include "core/global_function.h"
#include "core/thumbnail.h"
#include "domain/connection_manager.h"
#include "domain/session_registry.h"
#include "domain/web_session_file.h"
#include "http/web_page_runner.h"
#include "http/web_request_text.h"
#include "http/web_server_shared.h"
#include "vfs/user_file_manager.h"

using web_server_shared::file_name_of;
using web_server_shared::holds_parent_step;
using web_server_shared::Instance;
using web_server_shared::instance_of;
using web_server_shared::kWebSessionMaxAgeSeconds;

// A folder named by the request is returned untouched. Only the stored one has its bracket codes
// turned back, so /a:{{1}}: becomes /a[1]. The result is empty when the session has no
// currentpath, which MayDownload refuses.
CStdStr WebSessionView::Folder(const CStdStr& now_path) const {
    if (!now_path.empty()) {
        return now_path;
    }
    const auto current = values.find("currentpath");
    CStdStr folder = current == values.end() ? CStdStr() : current->second;
    folder.Replace(":{{", "[");
    folder.Replace("}}:", "]");
    return folder;
}

CWebRouter::CWebRouter(const CStdStr& domain, bool admin_site)
    : m_strDomain(domain), m_bAdminSite(admin_site) {}

WebRoute CWebRouter::RouteOf(const CStdStr& target, bool admin_site) {
    // The administration site has neither download route; there such a target falls through to the
    // test for page or file.
    if (!admin_site) {
        if (target.find("?download&filename=") != std::string::npos) {
            return WebRoute::NamedDownload;
        }
        if (target.find("?download&weblink=") != std::string::npos) {
            return WebRoute::WebLink;
        }
    }
    // Targets of up to four characters, such as "/", count as pages, while /a.js with five is a
    // file. The search covers the query as well, so /a.png?x=.html is a page.
    const bool is_file = target.size() > 4 && target.find(".html") == std::string::npos;
    return is_file ? WebRoute::SiteFile : WebRoute::Page;
}

CStdStr CWebRouter::ThumbnailNameOf(const CStdStr& path) {
    std::vector<std::string> parts;
    std::istringstream steps{std::string(path)};
    std::string part;
    while (std::getline(steps, part, '/')) {
        // Skipping these components makes //thumbimg/./a.jpg give a.jpg, the same as the plain
        // spelling.
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
    }
    if (parts.empty() || parts[0] != "thumbimg") {
        return CStdStr();
    }
    // The folder itself and deeper paths give "thumbimg", which is not empty, so callers still
    // treat them as thumbnails: /thumbimg/x/y is checked under that name.
    return parts.size() == 2 ? CStdStr(parts[1]) : CStdStr("thumbimg");
}

bool CWebRouter::IsDevicePage(const CStdStr& target) {
    std::string name;
    // Slashes are dropped and letters lowered before comparing, so /AUX.html matches aux.html. The
    // cast is needed because tolower is undefined for negative char values.
    for (const char c : target) {
        if (c != '/' && c != '\\') {
            name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    // For com and lpt the first three letters decide, so com1.html matches and IsSitePage turns
    // away every page whose name starts that way.
    return name == "aux.html" || name == "con.html" || name == "nul.html" || name == "prn.html" ||
           name.compare(0, 3, "com") == 0 || name.compare(0, 3, "lpt") == 0;
}

WebSessionView CWebRouter::ReadWebSession(const CStdStr& head) {
    WebSessionView view;
    view.id = g_WebSessionIdOf(head);
    // The id comes from the client, so it is validated before a file path is made from it.
    view.file = g_IsValidWebSessionId(view.id) ? g_WebSessionFilePath(view.id) : CStdStr();
    struct stat status {};
    if (view.file.empty() || ::stat(view.file.c_str(), &status) != 0) {
        // Clearing the path keeps the rule that file is empty exactly when the state is Missing.
        view.file.clear();
        return view;
    }
    // Age is counted from the file's last modification. A stale view keeps its file path but has
    // no values, since the text is not read.
    if (std::time(nullptr) - status.st_mtime > kWebSessionMaxAgeSeconds) {
        view.state = WebSessionView::State::Stale;
        return view;
    }
    std::ifstream stream(view.file.c_str(), std::ios::binary);
    std::stringstream content;
    content << stream.rdbuf();
    // Values are Lua string literals (the pages quote them) or long brackets.
    view.values = g_ParseWebSessionText(CStdStr(content.str()));
    view.state = WebSessionView::State::Live;
    return view;
}

bool CWebRouter::MayBlock(const CStdStr& head) const {
    // A site file costs a stat and an open, as a listener's own files do; pages, downloads of
    // users' files and thumbnails read sessions, accounts and scripts.
    const CStdStr target = g_RequestTarget(head);
    if (g_IsUnsafeTarget(target)) {
        return false;
    }
    if (RouteOf(target) != WebRoute::SiteFile) {
        return true;
    }
    // The query is cut off before decoding, so an encoded question mark (%3F) stays part of the
    // path. SiteFileOf does it in the same order, so both see the same thumbnail name.
    const CStdStr path = g_UrlDecode(CStdStr(target.substr(0, target.find('?'))));
    return !ThumbnailNameOf(path).empty();
}

CStdStr CWebRouter::SiteFileOf(const CStdStr& head, const CStdStr& target) const {
    const CStdStr path = g_UrlDecode(CStdStr(target.substr(0, target.find('?'))));
    if (path.find('~') != std::string::npos) {
        return CStdStr();
    }
    // Thumbnails show the users' files: each only to a web session of the user it was made for,
    // however the path is spelt.
    const CStdStr thumbnail = ThumbnailNameOf(path);
    if (!m_bAdminSite && !thumbnail.empty() && !IsOwnThumbnailRequest(head, thumbnail)) {
        return CStdStr();
    }
    // Only the path is built here; whether the file exists is not tested.
    return web_server_shared::site_root(m_bAdminSite) + path;
}

bool CWebRouter::IsSitePage(const CStdStr& page) const {
    // The device test comes first, so such a name never reaches the file system.
    if (IsDevicePage(page)) {
        return false;
    }
    const CStdStr file = web_server_shared::site_root(m_bAdminSite) + page;
    return !holds_parent_step(file) && CUserFileManager::FileExists(file, false);
}

bool CWebRouter::IsChecksumRequest(const CStdStr& target) const {
    const size_t question = target.find('?');
    if (m_bAdminSite || question == std::string::npos ||
        target.compare(0, question, "/upload.html") != 0) {
        return false;
    }
    std::istringstream fields{std::string(target.substr(question + 1))};
    std::string field;
    while (std::getline(fields, field, '&')) {
        // Each name is decoded before the comparison: in /upload.html?a=1&%63rc=5 the second field
        // is cut to %63rc and decodes to crc. A field without "=" is taken whole as a name.
        if (g_UrlDecode(CStdStr(field.substr(0, field.find('=')))) == "crc") {
            return true;
        }
    }
    return false;
}

bool CWebRouter::HasValidWebSession(const CStdStr& head) const {
    const CStdStr id = g_WebSessionIdOf(head);
    if (!g_IsValidWebSessionId(id)) {
        return false;
    }
    Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
    // A well-formed id is not enough; the connection manager must also know it, which a positive
    // result shows.
    return sessions.valid() && sessions->GetSessionID(id) > 0;
}

CStdStr CWebRouter::SessionAccountOf(const CStdStr& head) const {
    const CStdStr id = g_WebSessionIdOf(head);
    if (m_bAdminSite || !g_IsValidWebSessionId(id)) {
        return CStdStr();
    }
    Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
    CConnection record;
    // The tests run in this order because the manager may be used only once valid() holds, and
    // record is read only after it was filled.
    if (!sessions.valid() || sessions->GetSessionID(id) <= 0 ||
        !sessions->GetConnectionInfoById(id, record)) {
        return CStdStr();
    }
    return record.m_strUser;
}

bool CWebRouter::IsOwnThumbnailRequest(const CStdStr& head, const CStdStr& name) const {
    const CStdStr id = g_WebSessionIdOf(head);
    if (!g_IsValidWebSessionId(id)) {
        return false;
    }
    Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
    CConnection record;
    // Besides a live session, the name must match this domain and the session's user, so another
    // signed-in user is refused.
    return sessions.valid() && sessions->GetSessionID(id) > 0 &&
           sessions->GetConnectionInfoById(id, record) &&
           g_IsOwnThumbnail(name, m_strDomain, record.m_strUser);
}

bool CWebRouter::CarriesSession(const CStdStr& head, const CStdStr& address) const {
    if (!m_bAdminSite) {
        return HasValidWebSession(head);
    }
    // The administrator check is supplied from elsewhere as a callable; while none is set, no
    // administrator session is accepted.
    const AdminSessionCheck check = g_GetAdminSessionCheck();
    if (!check) {
        return false;
    }
    CStdStr cookies;
    g_FindHttpHeader(head, "Cookie", cookies);
    return check(cookies, address);
}

// The verdict starts as Refused, so each plain early return is a refusal. The order decides which
// answer is given: a missing or unreadable file is Refused even if its name is banned, and a hold
// is reported before a used-up volume. The local path is filled in only for Granted, while user
// and folder may be set in other verdicts too.
DownloadGrant CWebRouter::MayDownload(const CStdStr& head, const CStdStr& now_path,
                                      const CStdStr& name) const {
    DownloadGrant grant;
    try {
        grant.session = ReadWebSession(head);
        if (grant.session.state != WebSessionView::State::Live) {
            return grant;
        }
        // A session without a username yields an empty string here, which is refused below.
        grant.user = grant.session.values["username"];
        grant.folder = grant.session.Folder(now_path);
        Instance<CUserFileManager> files(instance_of<CUserFileManager>(m_strDomain));
        Instance<CUserManager> users(instance_of<CUserManager>(m_strDomain));
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
        if (!files.valid() || !users.valid() || !sessions.valid() || grant.user.empty() ||
            grant.folder.empty() || !users->IsAccountUsable(grant.user)) {
            return grant;
        }
        // Folder and name as one virtual path: the rights of the folder the file really lies
        // in decide, sub-folder rules included.
        CStdStr virtual_path = grant.folder;
        // The folder is known not to be empty here, as back() requires. Folder /pics and name
        // a/b.jpg join to /pics/a/b.jpg, so the rights of /pics/a apply.
        if (virtual_path.back() != '/') {
            virtual_path += "/";
        }
        virtual_path += name;
        CDirectory dir;
        if (files->ConvertPathToLocal("/", virtual_path, grant.user, dir) != 1 || !dir.File_Read ||
            !CUserFileManager::FileExists(dir.Path, false)) {
            return grant;
        }
        if (files->CheckuserFileMask(grant.user, file_name_of(name))) {
            grant.verdict = DownloadGrant::Verdict::Banned;
            return grant;
        }
        struct stat file_status {};
        // If the size cannot be read, the credit is checked against 0 bytes.
        const int64_t size = ::stat(dir.Path.c_str(), &file_status) == 0 ? file_status.st_size : 0;
        if (!users->HasSufficientCredit(grant.user, size)) {
            return grant;
        }
        grant.held = users->TransferHeld(grant.user, false);
        if (!grant.held.empty()) {
            grant.verdict = DownloadGrant::Verdict::Held;
            return grant;
        }
        if (!users->CheckDownloadLimit(grant.user, 0, false)) {
            grant.verdict = DownloadGrant::Verdict::OverVolume;
            return grant;
        }
        grant.path = dir.Path;
        grant.verdict = DownloadGrant::Verdict::Granted;
    } catch (const std::exception&) {
        // A failure in any of the checks ends as a refusal, whatever was filled in before it.
        grant.verdict = DownloadGrant::Verdict::Refused;
    }
    return grant;
}
