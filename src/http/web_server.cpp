#include "http/web_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <exception>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include "accounts/admin_manager.h"
#include "accounts/transfer_tables.h"
#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/server_version.h"
#include "core/global_function.h"
#include "core/registry.h"
#include "core/thumbnail.h"
#include "domain/connection_manager.h"
#include "domain/domain_manager.h"
#include "domain/session_registry.h"
#include "domain/web_session_file.h"
#include "http/web_event_sink.h"
#include "http/web_page_runner.h"
#include "http/web_request_text.h"
#include "http/web_server_shared.h"
#include "vfs/user_file_manager.h"

using web_server_shared::events_for;
using web_server_shared::holds_parent_step;
using web_server_shared::Instance;
using web_server_shared::instance_of;
using web_server_shared::kLogWebCommand;
using web_server_shared::kReportStep;
using web_server_shared::kWebSessionMaxAgeSeconds;

namespace {

constexpr int kDefaultBuffer = 4096;
// Unpaced transfers move larger pieces: fewer round trips through the strand per byte. The
// accounting still runs on every piece with the same thresholds.
constexpr int kUnpacedChunk = 256 * 1024;
constexpr int64_t kZeroCopyPiece = 8 * 1024 * 1024;

const char* const kNotFound = "404 Not found";
const char* const kWebLinkUser = "<WEBLINK>";
const char* const kInternalError = "500 Internal Error";

CStdStr value_after(const CStdStr& text, const char* key) {
    const size_t found = text.find(key);
    if (found == std::string::npos) {
        return CStdStr();
    }
    const size_t start = found + std::char_traits<char>::length(key);
    const size_t end = text.find('&', start);
    return CStdStr(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

CStdStr file_name_of(const CStdStr& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : CStdStr(path.substr(slash + 1));
}

// The entry name below the thumbnail folder that a site path reaches, with empty and "."
// components skipped as the file system skips them; "thumbimg" itself counts too, so no
// spelling reaches a thumbnail, or lists the folder, unchecked. Empty for any other path.
CStdStr thumbnail_name_of(const CStdStr& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        const std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = slash + 1;
    }
    if (parts.empty() || parts[0] != "thumbimg") {
        return CStdStr();
    }
    return parts.size() == 2 ? CStdStr(parts[1]) : CStdStr("thumbimg");
}

CStdStr html_text(const CStdStr& text) {
    static const std::pair<char, const char*> kEntities[] = {
        {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#39;"}};
    CStdStr escaped;
    for (const char c : text) {
        const auto* entity = std::find_if(std::begin(kEntities), std::end(kEntities),
                                          [c](const auto& row) { return row.first == c; });
        if (entity == std::end(kEntities)) {
            escaped += c;
        } else {
            escaped += entity->second;
        }
    }
    return escaped;
}

// A page's own redirect target: a path of this site, never another host or a header break.
bool is_site_path(const CStdStr& location) {
    if (location.size() < 1 || location.size() > 2048 || location[0] != '/' ||
        (location.size() > 1 && (location[1] == '/' || location[1] == '\\'))) {
        return false;
    }
    return std::none_of(location.begin(), location.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// A device name of the host the site tree must never open.
bool is_device_page(CStdStr target) {
    std::string name;
    for (const char c : target) {
        if (c != '/' && c != '\\') {
            name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
        }
    }
    return name == "aux.html" || name == "con.html" || name == "nul.html" || name == "prn.html" ||
           name.compare(0, 3, "com") == 0 || name.compare(0, 3, "lpt") == 0;
}

// Where ParseCommand sends a request, decided from its target alone.
enum class RequestRoute { NamedDownload, WebLink, Page, SiteFile };

RequestRoute route_of(const CStdStr& target, bool admin_site) {
    if (!admin_site) {
        if (target.find("?download&filename=") != std::string::npos) {
            return RequestRoute::NamedDownload;
        }
        if (target.find("?download&weblink=") != std::string::npos) {
            return RequestRoute::WebLink;
        }
    }
    const bool is_file = target.size() > 4 && target.find(".html") == std::string::npos;
    return is_file ? RequestRoute::SiteFile : RequestRoute::Page;
}

// An administrator's sign-in: the login form sent.
bool is_sign_in(const CStdStr& head, const CStdStr& target) {
    return g_RequestMethod(head) == "POST" && target.substr(0, target.find('?')) == "/login.html";
}

}  // namespace

const char* const Web_Server::kAdminSite = "_ADMINISTRATOR";

Web_Server::Web_Server(IWebConnection& owner, const CStdStr& domain)
    : m_service(owner),
      m_strDomain(domain),
      m_nLastReportMS(g_GetNowMS()),
      m_nStartMS(m_nLastReportMS) {
    SetContentType("text/html");
    {
        Instance<COptionManager> options(instance_of<COptionManager>(domain));
        if (options.valid()) {
            const int configured = options->GetOptionVal(DomainOption::Transfer_Buffer_Size);
            m_nMaxBufSize = configured <= kDefaultBuffer - 1 ? kDefaultBuffer : configured;
        }
    }
    m_nBufSize = m_nMaxBufSize;
}

Web_Server::~Web_Server() {
    try {
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
        if (sessions.valid()) {
            if (m_bUpSubSes) {
                sessions->DelWebSubSes(true, m_nConnectionID, this);
            }
            if (m_bDownSubSes) {
                sessions->DelWebSubSes(false, m_nConnectionID, this);
            }
            if (!m_strSessionID.empty()) {
                sessions->SetWebUploading(m_strSessionID, false);
            }
            if (m_nUploadFd >= 0 && m_bUploading) {
                // The client went away in the middle of a file: its bytes stay for a resume.
                CloseUploadFile();
                ReleaseTransfer(TRANSFER_KIND_UPLOAD);
            }
            if (m_bLinkConnection && m_nConnectionID > 0) {
                sessions->DelConnection(m_nConnectionID);
            }
        }
    } catch (const std::exception&) {
    }
    CloseUploadFile();
    CloseSendFile();
}

bool Web_Server::IsAdminSite() const { return m_strDomain == kAdminSite; }

CStdStr Web_Server::SiteRoot() const {
    return g_GetAppPath() + (IsAdminSite() ? "webadmin" : "webclient");
}

void Web_Server::SetContentType(const CStdStr& type) {
    const size_t length = std::min<size_t>(type.size(), sizeof(m_szContentType) - 1);
    std::fill(std::begin(m_szContentType), std::end(m_szContentType), '\0');
    std::copy_n(type.data(), length, m_szContentType);
}

void Web_Server::Close() { m_service.Close(); }

void Web_Server::Refuse() {
    if (IsAdminSite()) {
        RefuseWithPage("There is no such page on the administration site.", "/main.html",
                       "Go to the main page");
        return;
    }
    RefuseWithPage("There is no such page or file here.", "/main.html", "Go to your files");
}

CStdStr Web_Server::SitePage(const char* file, const std::vector<PageField>& fields) const {
    CStdStr page;
    try {
        std::ifstream stream((SiteRoot() + "/" + file).c_str(), std::ios::binary);
        std::stringstream content;
        content << stream.rdbuf();
        page = CStdStr(content.str());
        for (const PageField& field : fields) {
            page.Replace(CStdStr("{{") + field.first + "}}", html_text(field.second));
        }
    } catch (const std::exception&) {
        page.clear();
    }
    return page;
}

void Web_Server::SendSitePage(const CStdStr& page, const CStdStr& status,
                              const CStdStr& extra_headers) {
    // A site tree without the page answers with the bare status, as the server always did.
    if (!page.empty()) {
        SetContentType("text/html; charset=utf-8");
    }
    SendReply(page, status,
              page.empty() ? extra_headers : "Cache-Control: no-store\r\n" + extra_headers, 0);
    Close();
}

void Web_Server::RefuseWithPage(const CStdStr& message, const CStdStr& back,
                                const CStdStr& back_text) {
    SendSitePage(
        SitePage("notfound.html", {{"message", message}, {"back", back}, {"back_text", back_text}}),
        kNotFound);
}

bool Web_Server::RefuseBlockedSignIn(const CStdStr& head, const CStdStr& target) {
    if (!CSingletonBase<CAdminManager>::exists()) {
        return false;
    }
    CStdStr address;
    CStdStr port;
    m_service.GetPeerName(address, port);
    const int left = CSingletonBase<CAdminManager>::instance()->BlockedSecondsLeft(address);
    if (left <= 0) {
        return false;
    }
    // Only signing in pauses: whoever guessed from the same address (a NAT, the same host)
    // must not shut an administrator already signed in out of the session.
    if (!is_sign_in(head, target) && CarriesSession(head)) {
        return false;
    }
    // No script runs for the address meanwhile: a page is all it gets, the same for every page.
    CStdStr message;
    message.Format(
        "There were too many failed sign-ins from your address, so the administration site "
        "takes no sign-in from it for another %d second%s. Wait until then, and sign in again.",
        left, left == 1 ? "" : "s");
    CStdStr retry;
    retry.Format("Retry-After: %d\r\n", left);
    SendSitePage(SitePage("paused.html", {{"message", message}}), "429 Too Many Requests", retry);
    return true;
}

bool Web_Server::WaitForSignInTurn(const CStdStr& head, const CStdStr& target,
                                   const CStdStr& body) {
    if (!is_sign_in(head, target) || std::exchange(m_bSignInWaited, false) ||
        !CSingletonBase<CAdminManager>::exists()) {
        return false;
    }
    CStdStr address;
    CStdStr port;
    m_service.GetPeerName(address, port);
    const int wait = CSingletonBase<CAdminManager>::instance()->ReserveSignInTurn(address);
    if (wait <= 0) {
        return false;
    }
    // No thread waits: the request comes back once its turn has come.
    m_bSignInWaited = true;
    m_service.RunAfter(std::chrono::seconds(wait),
                       [this, head, target, body] { ParseCommand(head, body); });
    return true;
}

bool Web_Server::CarriesSession(const CStdStr& head) {
    if (!IsAdminSite()) {
        return HasValidWebSession(head);
    }
    const AdminSessionCheck check = g_GetAdminSessionCheck();
    if (!check) {
        return false;
    }
    CStdStr cookies;
    g_FindHttpHeader(head, "Cookie", cookies);
    CStdStr address;
    CStdStr port;
    m_service.GetPeerName(address, port);
    return check(cookies, address);
}

Web_Server::Arrival Web_Server::RequestArrival() const {
    if (m_bDispatched || m_bSignedIn) {
        return Arrival::Settled;
    }
    if (m_nHeadLength == 0) {
        return Arrival::Head;
    }
    return m_pMultipart ? Arrival::Upload : Arrival::Body;
}

void Web_Server::ParseBuffer(const char* data, int length) {
    m_nRecvBytes += length;
    // One request per connection: whatever follows a dispatched request is not a new one.
    if (m_bDispatched || length <= 0) {
        return;
    }
    if (m_bInputHeld) {
        m_strHeldBody.append(data, static_cast<size_t>(length));
        return;
    }
    if (m_pMultipart) {
        FeedMultipart(data, length);
        return;
    }
    if (m_nHeadLength == 0) {
        ReadHead(data, static_cast<size_t>(length));
        return;
    }
    if (static_cast<int64_t>(m_strRecvData.size()) + length > m_nHeadLength + kMaxKeptRequest) {
        OnTransferError();
        Close();
        return;
    }
    m_strRecvData.append(data, static_cast<size_t>(length));
    DispatchWhenComplete();
}

bool Web_Server::NeedsWorker(const char* data, int length) const {
    if (m_bDispatched || length <= 0) {
        return false;
    }
    // Only a first read is judged: a head in pieces, a body or a multipart upload keep to the
    // worker as a whole.
    if (m_pMultipart || m_nHeadLength != 0 || !m_strRecvData.empty()) {
        return true;
    }
    const std::string_view bytes(data, static_cast<size_t>(length));
    const size_t head_end = bytes.find("\r\n\r\n");
    // Still gathering the head, or refusing it as too large: nothing but memory is touched.
    if (head_end == std::string_view::npos || head_end + 4 > kMaxHead) {
        return false;
    }
    const CStdStr head(std::string(bytes.substr(0, head_end + 4)));
    CStdStr value;
    if (g_FindHttpHeader(head, "Content-Length", value) ||
        g_FindHttpHeader(head, "Transfer-Encoding", value)) {
        return true;
    }
    // A site file costs a stat and an open, as a listener's own files do; pages, downloads of
    // users' files and thumbnails read sessions, accounts and scripts.
    const CStdStr target = g_RequestTarget(head);
    if (g_IsUnsafeTarget(target)) {
        return false;
    }
    if (route_of(target, IsAdminSite()) != RequestRoute::SiteFile) {
        return true;
    }
    const CStdStr path = g_UrlDecode(CStdStr(target.substr(0, target.find('?'))));
    return !thumbnail_name_of(path).empty();
}

void Web_Server::ReadHead(const char* data, size_t length) {
    // Only the last three bytes kept can start the blank line with the new ones: every byte is
    // looked at once, whatever the pieces the head arrives in.
    const size_t searched = m_strRecvData.size() > 3 ? m_strRecvData.size() - 3 : 0;
    const size_t room = kMaxHead + 1 - std::min(m_strRecvData.size(), kMaxHead + 1);
    m_strRecvData.append(data, std::min(length, room));
    const size_t head_end = m_strRecvData.find("\r\n\r\n", searched);
    if (head_end == std::string::npos || head_end + 4 > kMaxHead) {
        if (m_strRecvData.size() > kMaxHead || head_end != std::string::npos) {
            RefuseLargeHead();
        }
        return;
    }
    const size_t head_length = head_end + 4;
    const CStdStr head(m_strRecvData.substr(0, head_length));
    CStdStr value;
    if (!g_FindHttpHeader(head, "Content-Length", value)) {
        m_bDispatched = true;
        ReleaseRequestText();
        if (g_FindHttpHeader(head, "Transfer-Encoding", value)) {
            // A body of unknown length is not read: taking the request as bodiless would
            // answer an upload with success.
            SendReply("", "411 Length Required", "", 0);
            Close();
            return;
        }
        ParseCommand(head, CStdStr());
        return;
    }
    const int64_t announced = g_StrToInt64(value, -1);
    if (announced < 0) {
        OnTransferError();
        Close();
        return;
    }
    m_strContentLength = value;
    m_nContentLength = announced;
    m_nHeadLength = static_cast<int64_t>(head_length);
    m_bSignedIn = announced > 0 && CarriesSession(head);
    // File parts go to disk as they arrive; only the head and the form fields are kept.
    if (StartMultipart(head)) {
        const CStdStr body_start(m_strRecvData.substr(head_length));
        ReleaseRequestText();
        m_inputPause = m_bSignedIn ? std::chrono::milliseconds(0) : ReserveUploadLinkCheck(head);
        if (m_inputPause.count() > 0) {
            // Nothing is read meanwhile: what is held is this read's rest.
            m_bInputHeld = true;
            m_strHeldBody = body_start;
            if (length > room) {
                m_strHeldBody.append(data + room, length - room);
            }
            return;
        }
        FeedMultipart(body_start.data(), static_cast<int64_t>(body_start.size()));
        if (!m_bDispatched && length > room) {
            FeedMultipart(data + room, static_cast<int64_t>(length - room));
        }
        return;
    }
    if (announced > kMaxSessionlessBody && !m_bSignedIn) {
        RefuseSessionlessBody(head);
        return;
    }
    if (announced > kMaxKeptRequest) {
        OnTransferError();
        Close();
        return;
    }
    if (length > room) {
        m_strRecvData.append(data + room, length - room);
    }
    DispatchWhenComplete();
}

void Web_Server::ResumeInput() {
    if (!m_bInputHeld) {
        return;
    }
    m_bInputHeld = false;
    CStdStr held;
    held.swap(m_strHeldBody);
    // Fed even when empty: a body that had all arrived completes here.
    FeedMultipart(held.data(), static_cast<int64_t>(held.size()));
}

void Web_Server::DispatchWhenComplete() {
    const auto head_length = static_cast<size_t>(m_nHeadLength);
    const auto body_bytes = static_cast<int64_t>(m_strRecvData.size() - head_length);
    if (body_bytes < m_nContentLength) {
        return;
    }
    m_bDispatched = true;
    const CStdStr head(m_strRecvData.substr(0, head_length));
    const CStdStr body(m_strRecvData.substr(head_length, static_cast<size_t>(m_nContentLength)));
    ReleaseRequestText();
    ParseCommand(head, body);
}

void Web_Server::RefuseLargeHead() {
    m_bDispatched = true;
    ReleaseRequestText();
    SendReply("", "431 Request Header Fields Too Large", "", 0);
    Close();
}

void Web_Server::RefuseSessionlessBody(const CStdStr& head) {
    m_bDispatched = true;
    ReleaseRequestText();
    const CStdStr target = g_RequestTarget(head);
    if (!IsAdminSite() && target.substr(0, target.find('?')) == "/api.html") {
        // The file manager's calls read an ended session from the answer, keep what was being
        // sent and offer the sign-in.
        SetContentType("application/json");
        SendReply(
            "{\"ok\":false,\"expired\":true,\"message\":\"Your session has ended. Sign in "
            "again.\"}",
            "413 Request Entity Too Large", "Cache-Control: no-store\r\n", 0);
        Close();
        return;
    }
    const CStdStr path = target.substr(0, target.find('?'));
    if (IsAdminSite() && path.size() > 1 && path[0] == '/' && path != "/login.html" &&
        target.find_first_of("\r\n") == CStdStr::npos) {
        // A page's form sent after the session ended (a restart): as for a shorter one, the
        // sign-in page says it was not saved and brings the page back to fill it in again.
        const CStdStr back = target + (target.find('?') == CStdStr::npos ? "?" : "&") + "unsent=1";
        SendReply(
            "", "303 See Other",
            "Location: /login.html?next=" + g_UrlEncode(back) + "\r\nCache-Control: no-store\r\n",
            0);
        Close();
        return;
    }
    CStdStr reason;
    reason.Format(
        "Without being signed in, a form may carry at most %d KiB. Sign in, then send "
        "it again.\n",
        static_cast<int>(kMaxSessionlessBody / 1024));
    SetContentType("text/plain; charset=utf-8");
    SendReply(reason, "413 Request Entity Too Large", "", 0);
    Close();
}

void Web_Server::ReleaseRequestText() { CStdStr().swap(m_strRecvData); }

void Web_Server::ParseCommand(const CStdStr& head, const CStdStr& body) {
    m_bHeadOnly = g_RequestMethod(head) == "HEAD";
    if (head.find("utf-8") != std::string::npos) {
        m_bAttachment = true;
    }
    const CStdStr target = g_RequestTarget(head);
    if (g_IsUnsafeTarget(target)) {
        Refuse();
        return;
    }
    if (!IsAdminSite()) {
        {
            Instance<COptionManager> options(instance_of<COptionManager>(m_strDomain));
            Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
            Instance<CUserManager> users(instance_of<CUserManager>(m_strDomain));
            IWebEventSink* sink = g_GetWebEventSink();
            if (!options.valid() || !sessions.valid() || !users.valid() ||
                (sink && !sink->HasEventManager(m_strDomain))) {
                // The domain is going away: nothing to answer with.
                Close();
                return;
            }
        }
    }
    const RequestRoute route = route_of(target, IsAdminSite());
    // Site files stay open to a blocked address, so that the page it gets looks as the site does.
    if (IsAdminSite() && route == RequestRoute::Page &&
        (RefuseBlockedSignIn(head, target) || WaitForSignInTurn(head, target, body))) {
        return;
    }
    switch (route) {
        case RequestRoute::NamedDownload:
            NamedDownload(target, head);
            return;
        case RequestRoute::WebLink:
            WebLinkRequest(target, head, body);
            return;
        case RequestRoute::Page:
            ProcessUrl(target, head, body);
            return;
        case RequestRoute::SiteFile:
            break;
    }
    CStdStr path(target.substr(0, target.find('?')));
    path = g_UrlDecode(path);
    if (path.find('~') != std::string::npos) {
        Refuse();
        return;
    }
    // Thumbnails show the users' files: each only to a web session of the user it was made for,
    // however the path is spelt.
    const CStdStr thumbnail = thumbnail_name_of(path);
    if (!IsAdminSite() && !thumbnail.empty() && !IsOwnThumbnailRequest(head, thumbnail)) {
        Refuse();
        return;
    }
    ProcessFileReq(SiteRoot() + path, head, false);
}

bool Web_Server::IsOwnThumbnailRequest(const CStdStr& head, const CStdStr& name) {
    const CStdStr id = g_WebSessionIdOf(head);
    if (!g_IsValidWebSessionId(id)) {
        return false;
    }
    Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
    CConnection record;
    return sessions.valid() && sessions->GetSessionID(id) > 0 &&
           sessions->GetConnectionInfoById(id, record) &&
           g_IsOwnThumbnail(name, m_strDomain, record.m_strUser);
}

bool Web_Server::HasValidWebSession(const CStdStr& head) {
    const CStdStr id = g_WebSessionIdOf(head);
    if (!g_IsValidWebSessionId(id)) {
        return false;
    }
    Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
    return sessions.valid() && sessions->GetSessionID(id) > 0;
}

void Web_Server::NamedDownload(const CStdStr& target, const CStdStr& head) {
    m_strAttachName = value_after(target, "?download&filename=");
    if (target.find("nowpath=") != std::string::npos) {
        m_strNowPath = g_UrlDecode(value_after(target, "nowpath="));
        if (holds_parent_step(m_strNowPath) || g_HasNameBreakingBytes(m_strNowPath)) {
            Refuse();
            return;
        }
    }
    const CStdStr name = g_UrlDecode(m_strAttachName);
    if (name.empty() || holds_parent_step(name) || g_HasNameBreakingBytes(name)) {
        Refuse();
        return;
    }
    CStdStr session_file;
    CDirectory dir;
    if (!CheckDownloadPermission(head, session_file, dir, name)) {
        const CStdStr folder = m_strNowPath.empty() ? CStdStr("/") : m_strNowPath;
        if (!HasValidWebSession(head)) {
            RefuseWithPage("Your session has ended, so \"" + file_name_of(name) +
                               "\" cannot be downloaded. Sign in again and try once more.",
                           "/login.html", "Sign in");
        } else {
            RefuseWithPage("\"" + file_name_of(name) +
                               "\" cannot be downloaded: it is no longer there, or you may not "
                               "read it. It may have been deleted, moved or renamed.",
                           "/main.html?path=" + g_UrlEncode(folder), "Back to the folder");
        }
        return;
    }
    const CStdStr path = dir.Path;
    {
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
        if (sessions.valid()) {
            sessions->SetLastFile(m_nConnectionID, path);
        }
    }
    if (IWebEventSink* sink = g_GetWebEventSink()) {
        if (!sink->BeforeWebEvent(m_strDomain, WEB_EVENT_BEFORE_FILE_DOWNLOADED, m_strSessionID, "",
                                  "", "")) {
            Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
            if (sessions.valid()) {
                sessions->SetLastFile(m_nConnectionID, "");
            }
            OnTransferError();
            Refuse();
            return;
        }
    }
    ProcessFileReq(path, head, true);
}

bool Web_Server::CheckDownloadPermission(const CStdStr& head, CStdStr& session_file,
                                         CDirectory& dir, const CStdStr& name) {
    try {
        const CStdStr id = g_WebSessionIdOf(head);
        if (!g_IsValidWebSessionId(id)) {
            return false;
        }
        session_file = g_WebSessionFilePath(id);
        struct stat status {};
        if (session_file.empty() || ::stat(session_file.c_str(), &status) != 0) {
            session_file.clear();
            return false;
        }
        if (std::time(nullptr) - status.st_mtime > kWebSessionMaxAgeSeconds) {
            return false;
        }
        std::ifstream stream(session_file.c_str(), std::ios::binary);
        std::stringstream content;
        content << stream.rdbuf();
        // Values are Lua string literals (the pages quote them) or long brackets.
        std::map<CStdStr, CStdStr> values = g_ParseWebSessionText(CStdStr(content.str()));
        const CStdStr user = values["username"];
        CStdStr folder = m_strNowPath;
        if (folder.empty()) {
            folder = values["currentpath"];
            folder.Replace(":{{", "[");
            folder.Replace("}}:", "]");
        }
        Instance<CUserFileManager> files(instance_of<CUserFileManager>(m_strDomain));
        Instance<CUserManager> users(instance_of<CUserManager>(m_strDomain));
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
        if (!files.valid() || !users.valid() || !sessions.valid() || user.empty() ||
            folder.empty() || !users->IsAccountUsable(user)) {
            return false;
        }
        // Folder and name as one virtual path: the rights of the folder the file really lies
        // in decide, sub-folder rules included.
        CStdStr virtual_path = folder;
        if (virtual_path.empty() || virtual_path.back() != '/') {
            virtual_path += "/";
        }
        virtual_path += name;
        if (files->ConvertPathToLocal("/", virtual_path, user, dir) != 1 || !dir.File_Read ||
            !CUserFileManager::FileExists(dir.Path, false)) {
            return false;
        }
        if (files->CheckuserFileMask(user, file_name_of(name))) {
            AddConnection(user, folder, id, "DOWNLOAD FILE");
            if (IWebEventSink* sink = events_for(m_strDomain)) {
                sink->DoWebEvent(m_strDomain, WEB_EVENT_FILE_BANNED, m_strSessionID, "", "", "",
                                 "");
            }
            return false;
        }
        struct stat file_status {};
        const int64_t size = ::stat(dir.Path.c_str(), &file_status) == 0 ? file_status.st_size : 0;
        if (!users->HasSufficientCredit(user, size)) {
            return false;
        }
        AddConnection(user, folder, id, "DOWNLOAD FILE");
        // A HEAD sends no file: a start line would have no end line.
        if (!m_bHeadOnly) {
            Log(kLogWebCommand, "Start downloading file '" + name + "'", id);
        }
        // A download keeps the web session alive.
        ::utime(session_file.c_str(), nullptr);
        m_bDownloading = true;
        users->AddTransferCon(user, m_nConnectionID, TRANSFER_KIND_DOWNLOAD);
        sessions->SetConTransferState(m_nConnectionID, CON_TRANSFER_DOWNLOAD);
        if (CSingletonBase<CDomainManager>::exists()) {
            CSingletonBase<CDomainManager>::instance()->UpdateTraSesSpeed(m_nConnectionID, 0,
                                                                          TRANSFER_KIND_DOWNLOAD);
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

long Web_Server::AddConnection(const CStdStr& user, const CStdStr& directory,
                               const CStdStr& session_id, const CStdStr& command) {
    Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
    if (!sessions.valid()) {
        return 0;
    }
    CStdStr address;
    CStdStr port;
    m_service.GetPeerName(address, port);
    m_strSessionID = session_id;
    m_strUser = user;
    CConnection record;
    record.m_strUser = user;
    record.m_strIP = address;
    record.m_strLastCommand = command;
    record.m_strDir = directory;
    record.m_strWebSessionId = session_id;
    record.m_nProtocol = m_service.IsUseSSL() ? CON_PROTOCOL_WEB_SSL : CON_PROTOCOL_WEB;
    m_nConnectionID = sessions->AddWebConnection(record);
    return m_nConnectionID;
}

long Web_Server::AddLinkConnection(const CStdStr& link_user, const CStdStr& command,
                                   const CStdStr& last_file) {
    Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
    if (!sessions.valid()) {
        return -1;
    }
    CStdStr address;
    CStdStr port;
    m_service.GetPeerName(address, port);
    CConnection record;
    record.m_strUser = link_user;
    record.m_strIP = address;
    record.m_strLastCommand = command;
    record.m_strLastFile = last_file;
    record.m_strDir = "/";
    record.m_nProtocol = m_service.IsUseSSL() ? CON_PROTOCOL_WEB_SSL : CON_PROTOCOL_WEB;
    // No web session stands behind a link: the record is a session of its own, which lists,
    // counts and can be kicked like any other.
    m_nConnectionID = sessions->AddConnection(record);
    m_bLinkConnection = m_nConnectionID > 0;
    return m_nConnectionID;
}

void Web_Server::LogForConnection(int category, const CStdStr& text, CDomainLog::Cap cap) {
    Instance<CDomainLog> log(instance_of<CDomainLog>(m_strDomain));
    if (log.valid()) {
        log->AddWebLog(category, text, m_nConnectionID > 0 ? m_nConnectionID : 0, cap);
    }
}

void Web_Server::Log(int category, const CStdStr& text, const CStdStr& session_id,
                     CDomainLog::Cap cap) {
    Instance<CDomainLog> log(instance_of<CDomainLog>(m_strDomain));
    Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
    if (log.valid() && sessions.valid()) {
        log->AddWebLog(category, text, sessions->GetSessionID(session_id), cap);
    }
}

void Web_Server::ProcessUrl(CStdStr target, const CStdStr& head, const CStdStr& body,
                            const CStdStr* link_listing) {
    if (target.empty() || target == "/" || target == "\\") {
        target = "/main.html";
    }
    if (!m_service.IsUseSSL() && !IsAdminSite()) {
        Instance<COptionManager> options(instance_of<COptionManager>(m_strDomain));
        CStdStr host;
        if (options.valid() && options->GetOptionVal(DomainOption::Enable_HTTPS_Redirect) == 1 &&
            g_FindHttpHeader(head, "Host", host)) {
            host = CStdStr(host.substr(0, host.find(':')));
            const size_t path_start = target.find_first_not_of('/');
            CStdStr location;
            location.Format(
                "Location: https://%s:%d/%s\r\n", host,
                options->GetOptionVal(DomainOption::HTTPS_Redirect_Port),
                CStdStr(path_start == std::string::npos ? "" : target.substr(path_start)));
            SendReply("", "307 Temporary Redirect",
                      g_HeaderSafeName(location.substr(0, location.size() - 2)) + "\r\n", 0);
            return;
        }
    }
    CStdStr parameters;
    const size_t question = target.find('?');
    if (question != std::string::npos) {
        parameters = CStdStr(target.substr(question + 1));
        target = CStdStr(target.substr(0, question));
    }
    if (is_device_page(target)) {
        Refuse();
        return;
    }
    WebPageRunner runner;
    WebPageRequest request;
    try {
        const CStdStr page = SiteRoot() + target;
        if (holds_parent_step(page) || !CUserFileManager::FileExists(page, false)) {
            Refuse();
            return;
        }
        runner = g_GetWebPageRunner();
        if (runner) {
            request.domain = m_strDomain;
            request.method = g_RequestMethod(head);
            request.target = target;
            request.query = parameters;
            request.head = head;
            request.body = body;
            g_FindHttpHeader(head, "Cookie", request.cookies);
            request.session_id = g_WebSessionIdOf(head);
            CStdStr port;
            m_service.GetPeerName(request.client_address, port);
            request.gateway = m_service.GetGateway();
            request.secure = m_service.IsUseSSL();
            request.upload_done = m_bUploadDone;
            request.upload_name = m_bUploadDone ? m_strUploadName : CStdStr();
            if (link_listing) {
                request.link_folder = true;
                request.link_listing = *link_listing;
            }
        }
    } catch (const std::exception&) {
        Refuse();
        return;
    }
    if (!runner) {
        FinishPage(target, parameters, false, WebPageResult());
        return;
    }
    struct Outcome {
        bool ran = false;
        bool failed = false;
        WebPageResult result;
    };
    auto outcome = std::make_shared<Outcome>();
    // A page's script may wait on a database or a directory server: it runs where it holds up
    // no other connection.
    m_service.RunBlocking(
        [runner = std::move(runner), request = std::move(request), outcome] {
            try {
                outcome->ran = runner(request, outcome->result);
            } catch (const std::exception&) {
                outcome->failed = true;
            }
        },
        [this, outcome, target, parameters] {
            if (outcome->failed) {
                Refuse();
                return;
            }
            FinishPage(target, parameters, outcome->ran, outcome->result);
        });
}

void Web_Server::FinishPage(const CStdStr& target, const CStdStr& parameters, bool ran,
                            const WebPageResult& result) {
    CStdStr output;
    CStdStr extra_headers;
    if (ran) {
        output = result.output;
        if (result.content_type.size() > 1) {
            SetContentType(result.content_type);
        }
        extra_headers = result.extra_headers;
    }
    if (output.empty() && parameters.empty() &&
        (target == "/login.html" || target == "/login_m.html" || target == "/main.html" ||
         target == "/main_m.html")) {
        output = "<script>window.location = '/main.html';</script>";
    }
    // Pages show the user's own data: none may be kept for the Back button after sign-out.
    if (extra_headers.find("Cache-Control:") == std::string::npos) {
        extra_headers += "Cache-Control: no-store\r\n";
    }
    CStdStr status = "200 HTTP OK";
    if (ran && result.status == 303 && is_site_path(result.location)) {
        status = "303 See Other";
        extra_headers += "Location: " + result.location + "\r\n";
    } else if (ran && result.status == 404) {
        status = kNotFound;
    }
    SendReply(output, status, extra_headers, 0);
}

void Web_Server::SendHead(int64_t length, const CStdStr& status, const CStdStr& extra_headers) {
    CStdStr custom;
    if (!IsAdminSite()) {
        Instance<COptionManager> options(instance_of<COptionManager>(m_strDomain));
        if (options.valid()) {
            custom = options->GetOptionStr(DomainOption::Additional_HTTP_Headers);
            if (custom == "\r\n") {
                custom.clear();
            }
        }
    }
    CStdStr head;
    head.Format(
        "HTTP/1.0 %s\r\nServer: %s(%s)\r\n%sContent-Type: %s\r\nContent-Length: %s\r\n"
        "Strict-Transport-Security: max-age=31536000; includeSubDomains\r\n"
        "X-Frame-Options: SAMEORIGIN\r\nX-XSS-Protection: 1; mode=block\r\n"
        "X-Content-Type-Options: nosniff\r\n%sConnection: close\r\n\r\n",
        status, SERVER_NAME, SERVER_VERSION, extra_headers, m_szContentType,
        g_Int64ToStr(length, "0"), custom);
    // A HEAD answer announces the body's length but carries none.
    m_service.ExpectResponse(static_cast<int64_t>(head.size()) + (m_bHeadOnly ? 0 : length));
    m_service.Send(head.data(), static_cast<int>(head.size()));
}

void Web_Server::SendReply(const CStdStr& content, const CStdStr& status,
                           const CStdStr& extra_headers, int64_t length) {
    if (length == 0) {
        length = static_cast<int64_t>(content.size());
    }
    SendHead(length, status, extra_headers);
    SendContent(content.data(), static_cast<int>(content.size()));
}

void Web_Server::SendContent(const char* data, int length) {
    if (length > 0 && !m_bHeadOnly) {
        m_service.Send(data, length);
    }
}

void Web_Server::ProcessFileReq(CStdStr path, const CStdStr& head, bool download) {
    try {
        if (holds_parent_step(path)) {
            AbandonTransfer();
            Refuse();
            return;
        }
        const CStdStr extension = g_FileExtension(path);
        if (extension.empty() || head.compare(0, 28, "GET /extension.html?download") == 0) {
            SetContentType("application/octet-stream");
        } else {
            SetContentType(g_MimeTypeOf(extension));
        }
        struct stat status {};
        // Site trees never deliver script sources; a user may download his own.
        if ((extension == ".lua" && !download) || ::stat(path.c_str(), &status) != 0 ||
            S_ISDIR(status.st_mode)) {
            // No file, no download: its end must not count as one.
            AbandonTransfer();
            Refuse();
            return;
        }
        const CStdStr modified = g_FormatTimeGMT(status.st_mtime);
        const CStdStr since = g_IfModifiedSince(head);
        if (!since.empty() && since == modified) {
            SendReply("", "304 Not Modified", "", 0);
            AbandonTransfer();
            return;
        }
        // Opened before the head goes out, so a file that cannot be read gets an error status
        // instead of a length that never arrives.
        // A user's file is opened as the mapping checked it: a link put in its place since is
        // not followed where the domain refuses links.
        const int fd = ::open(path.c_str(),
                              O_RDONLY | O_CLOEXEC | (download ? g_NoFollowFlag(m_strDomain) : 0));
        if (fd < 0 && errno == ELOOP) {
            Refuse();
            return;
        }
        if (fd < 0) {
            SendReply("", kInternalError, "", 0);
            AbandonTransfer();
            Close();
            return;
        }
        CloseSendFile();
        m_nSendFd = fd;
        if (::fstat(fd, &status) != 0) {
            SendReply("", kInternalError, "", 0);
            AbandonTransfer();
            Close();
            return;
        }
        m_nFileSize = status.st_size;
        // A user's file is kept by no cache: it may change at any time, and once the user has
        // signed out the browser must not show it again.
        const CStdStr no_store = download ? "Cache-Control: private, no-store\r\n" : "";
        if (m_bHeadOnly) {
            // Only the head: no download starts, none is recorded.
            AbandonTransfer();
            SendHead(m_nFileSize, "200 HTTP OK", "Last-Modified: " + modified + "\r\n" + no_store);
            return;
        }
        if (m_bWebLinkDownload) {
            AddLinkConnection(kWebLinkUser, "DOWNLOAD FILE", path);
            CStdStr address;
            CStdStr port;
            m_service.GetPeerName(address, port);
            LogForConnection(kLogWebCommand, "Client " + address + " started downloading file '" +
                                                 file_name_of(path) + "'");
        }
        if (m_bAttachment) {
            m_strAttachName = g_GetFileNameFromPath(path);
        }
        CStdStr extra = "Last-Modified: " + modified + "\r\n" + no_store;
        // The page asks for a thumbnail with its picture's size and time in the address, so the
        // browser may keep it instead of asking again for every row.
        if (!download && path.find("/thumbimg/") != std::string::npos) {
            extra += "Cache-Control: private, max-age=604800\r\n";
        }
        if (!m_strAttachName.empty() &&
            ((extension != ".swf" && extension != ".htm") || download)) {
            extra += g_ContentDisposition(head, m_strAttachName);
        }
        const ByteRange range = g_ParseByteRange(head, m_nFileSize);
        if (range.kind == ByteRange::Kind::Invalid) {
            SendReply("", kInternalError, "", 0);
            AbandonTransfer();
            return;
        }
        CStdStr status_text = "200 HTTP OK";
        m_nSendPos = 0;
        m_nSendEnd = m_nFileSize;
        if (range.kind == ByteRange::Kind::Partial) {
            CStdStr lines;
            lines.Format("Accept-Ranges: bytes\r\nContent-Range: bytes %s-%s/%s\r\n",
                         g_Int64ToStr(range.first, "0"), g_Int64ToStr(range.last, "0"),
                         g_Int64ToStr(m_nFileSize, "0"));
            extra += lines;
            status_text = "206 HTTP Partial Content";
            m_nSendPos = range.first;
            m_nSendEnd = range.last + 1;
        }
        m_strFilePath = path;
        if (IsStreamingDownload()) {
            Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
            if (sessions.valid()) {
                sessions->SetTransferSize(m_nConnectionID, m_nSendEnd - m_nSendPos);
            }
            // The limit is known before the first piece, which is then paced as well; a kicked
            // session is noticed at the next piece.
            bool gone = false;
            DownloadDelay(0, 0, gone);
        }
        SendHead(m_nSendEnd - m_nSendPos, status_text, extra);
        // A connection that wrote the head at once has asked for the first piece already.
        const int64_t first = m_nFileSent == 0 ? SendNextPiece() : 0;
        if (IsStreamingDownload()) {
            m_nUnreportedBytes += first;
            m_nTransferBytes += first;
            Instance<CUserManager> users(instance_of<CUserManager>(m_strDomain));
            IWebEventSink* sink = events_for(m_strDomain);
            if (users.valid() && !users->CheckDownloadLimit(m_strUser, m_nTransferBytes, true)) {
                if (sink) {
                    sink->DoWebEvent(m_strDomain, WEB_EVENT_EXCEED_LIMIT, m_strSessionID, "", "",
                                     "", "");
                }
                OnTransferError();
                Close();
                return;
            }
            m_nTransferBytes = 0;
        }
    } catch (const std::exception&) {
        SendReply("", kInternalError, "", 0);
        AbandonTransfer();
    }
}

void Web_Server::AbandonTransfer() {
    OnTransferError();
    // The response carries no file: its end must not count as a finished download.
    m_bDownloading = false;
    m_bWebLinkDownload = false;
    CloseSendFile();
}

int64_t Web_Server::SendNextPiece() {
    const int64_t remaining = m_nSendEnd - m_nSendPos;
    if (m_nSendFd < 0 || remaining <= 0) {
        return 0;
    }
    const bool paced = IsStreamingDownload() && m_window.Limit() > 0;
    if (!paced) {
        const int64_t piece = std::min(remaining, kZeroCopyPiece);
        if (m_service.SendFilePiece(m_nSendFd, m_nSendPos, piece)) {
            m_nSendPos += piece;
            m_nFileSent += piece;
            return piece;
        }
    }
    const int64_t chunk =
        std::min<int64_t>(remaining, paced ? m_nBufSize : std::max(m_nBufSize, kUnpacedChunk));
    // Read straight into the piece the connection keeps: no copy between file and socket.
    std::string piece = m_service.TakeSpareBuffer();
    piece.resize(static_cast<size_t>(chunk));
    const ssize_t read =
        ::pread(m_nSendFd, piece.data(), piece.size(), static_cast<off_t>(m_nSendPos));
    if (read <= 0) {
        // The file shrank under the announced length: the response cannot end normally.
        OnTransferError();
        Close();
        return 0;
    }
    piece.resize(static_cast<size_t>(read));
    m_nSendPos += read;
    m_nFileSent += read;
    m_service.SendBuffer(std::move(piece));
    return read;
}

void Web_Server::CloseSendFile() {
    if (m_nSendFd >= 0) {
        ::close(m_nSendFd);
        m_nSendFd = -1;
    }
    m_nFileSent = 0;
}

void Web_Server::OnTransfered() {
    if (m_nSendFd < 0) {
        return;
    }
    const int64_t sent = SendNextPiece();
    if (IsStreamingDownload()) {
        AccountDownloadedBytes(sent);
    }
}

void Web_Server::AccountDownloadedBytes(int64_t bytes) {
    m_nUnreportedBytes += bytes;
    m_nTransferBytes += bytes;
    if (m_nUnreportedBytes <= kReportStep && m_nTransferBytes <= kReportStep) {
        return;
    }
    try {
        const uint32_t now = g_GetNowMS();
        const double seconds = static_cast<uint32_t>(now - m_nLastReportMS) / 1000.0;
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
        Instance<CUserManager> users(instance_of<CUserManager>(m_strDomain));
        IWebEventSink* sink = events_for(m_strDomain);
        const bool managers = sessions.valid() && users.valid() && (sink || !g_GetWebEventSink());
        if (seconds >= 0.1 && m_nUnreportedBytes > kReportStep) {
            if (managers) {
                sessions->IncTransfStatis(false, m_nConnectionID, m_nUnreportedBytes, seconds,
                                          this);
                m_bDownSubSes = true;
                users->UpdateTotalSendByte(m_strUser, m_nUnreportedBytes, m_strFilePath);
            }
            m_nUnreportedBytes = 0;
            m_nLastReportMS = now;
        }
        if (m_nTransferBytes > kReportStep) {
            if (users.valid() && !users->CheckDownloadLimit(m_strUser, m_nTransferBytes, true)) {
                if (sink) {
                    sink->DoWebEvent(m_strDomain, WEB_EVENT_EXCEED_LIMIT, m_strSessionID, "", "",
                                     "", "");
                }
                OnTransferError();
                Close();
                return;
            }
            m_nTransferBytes = 0;
        }
    } catch (const std::exception&) {
    }
}

void Web_Server::OnTransferEnd() {
    CloseSendFile();
    if (!IsStreamingDownload()) {
        return;
    }
    try {
        const uint32_t now = g_GetNowMS();
        double seconds = static_cast<uint32_t>(now - m_nLastReportMS) / 1000.0;
        if (seconds <= 0) {
            seconds = 0.001;
        }
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
        Instance<CUserManager> users(instance_of<CUserManager>(m_strDomain));
        Instance<CDomainLog> log(instance_of<CDomainLog>(m_strDomain));
        IWebEventSink* sink = events_for(m_strDomain);
        if (sessions.valid() && users.valid() && log.valid() && (sink || !g_GetWebEventSink())) {
            if (m_nUnreportedBytes > 0) {
                sessions->IncTransfStatis(false, m_nConnectionID, m_nUnreportedBytes, seconds,
                                          this);
            }
            m_bDownSubSes = true;
            sessions->IncTransferFileCnt(false, m_nConnectionID);
            sessions->SetConTransferState(m_nConnectionID, CON_TRANSFER_IDLE);
            users->UpdataSendFile(m_strUser, 1, m_strFilePath);
            users->UpdateTotalSendByte(m_strUser, m_nUnreportedBytes, m_strFilePath);
            users->DecTransferCon(m_strUser, m_nConnectionID, TRANSFER_KIND_DOWNLOAD);
            if (CSingletonBase<CDomainManager>::exists()) {
                CSingletonBase<CDomainManager>::instance()->DeleteTraSes(m_nConnectionID,
                                                                         TRANSFER_KIND_DOWNLOAD);
            }
            sessions->SetLastFile(m_nConnectionID, m_strFilePath);
            if (m_bWebLinkDownload) {
                // A link download has no web session to take the event's variables from.
                CStdStr address;
                CStdStr port;
                m_service.GetPeerName(address, port);
                if (sink) {
                    sink->DoWebEvent(m_strDomain, WEB_EVENT_FILE_DOWNLOADED, "", m_strDomain,
                                     address, m_strFilePath, file_name_of(m_strLinkFile));
                }
                LogForConnection(kLogWebCommand,
                                 "Client " + address + " downloaded the file '" +
                                     file_name_of(m_strFilePath) + "'",
                                 CDomainLog::Cap::Exempt);
            } else {
                if (sink) {
                    sink->DoWebEvent(m_strDomain, WEB_EVENT_FILE_DOWNLOADED, m_strSessionID, "", "",
                                     "", "");
                }
                Log(kLogWebCommand, "Downloaded the file '" + file_name_of(m_strFilePath) + "'",
                    m_strSessionID, CDomainLog::Cap::Exempt);
            }
            users->CheckDownloadLimit(m_strUser, m_nTransferBytes, true);
        }
        CountWebLinkDownload();
    } catch (const std::exception&) {
    }
    m_nUnreportedBytes = 0;
    m_nTransferBytes = 0;
    m_nLastReportMS = g_GetNowMS();
}

void Web_Server::OnTransferError() {
    if (IsStreamingDownload()) {
        ReleaseTransfer(TRANSFER_KIND_DOWNLOAD);
        // A refused download is over: the refusal's own reply must not end it as a finished one.
        m_bDownloading = false;
        m_bWebLinkDownload = false;
    } else if (IsUploading()) {
        ReleaseTransfer(TRANSFER_KIND_UPLOAD);
    }
}

void Web_Server::ReleaseTransfer(int direction) {
    try {
        Instance<CUserManager> users(instance_of<CUserManager>(m_strDomain));
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
        if (!users.valid() || !sessions.valid()) {
            return;
        }
        users->DecTransferCon(m_strUser, m_nConnectionID, direction);
        sessions->SetConTransferState(m_nConnectionID, CON_TRANSFER_IDLE);
        if (CSingletonBase<CDomainManager>::exists()) {
            CSingletonBase<CDomainManager>::instance()->DeleteTraSes(m_nConnectionID, direction);
        }
    } catch (const std::exception&) {
    }
}

void Web_Server::DynamicAdjustBuf(int speed, int limit) {
    m_nBufSize = g_AdjustChunkSize(m_nBufSize, m_nMaxBufSize, speed, limit);
}

int64_t Web_Server::DownloadDelay(int64_t bytes, int64_t total, bool& gone) {
    gone = false;
    const uint32_t now = g_GetNowMS();
    const int speed = m_window.CurrentSpeed(now, total, m_nStartMS);
    int limit = 0;
    try {
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
        if (m_bWebLinkDownload) {
            Instance<COptionManager> options(instance_of<COptionManager>(m_strDomain));
            if (options.valid() && sessions.valid()) {
                // A link download is a session of its own: kicked, it stops.
                CConnection record;
                if (!sessions->GetConnectionInfoById(m_nConnectionID, record)) {
                    gone = true;
                    return 0;
                }
                limit = options->GetOptionVal(DomainOption::Per_Session_Max_Download_Speed);
            }
        } else {
            Instance<CUserManager> users(instance_of<CUserManager>(m_strDomain));
            if (users.valid() && sessions.valid()) {
                CConnection record;
                if (!sessions->GetConnectionInfoById(m_nConnectionID, record)) {
                    gone = true;
                    return 0;
                }
                limit = users->GetDownloadLimitSpeed(m_strUser, speed, m_nConnectionID, true) /
                        std::max(1, sessions->GetWebSubSesCnts(false, m_nConnectionID, this));
            }
        }
    } catch (const std::exception&) {
        limit = 0;
    }
    const int64_t delay = m_window.Step(now, bytes, limit);
    if (limit > 0) {
        DynamicAdjustBuf(speed, limit);
    }
    return delay;
}

int64_t Web_Server::UploadDelay(int64_t bytes, int64_t total, bool& gone, int& speed, int& limit) {
    gone = false;
    limit = 0;
    const uint32_t now = g_GetNowMS();
    speed = m_window.CurrentSpeed(now, total, m_nStartMS);
    try {
        Instance<CUserManager> users(instance_of<CUserManager>(m_strDomain));
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
        if (sessions.valid() && m_nConnectionID > 0) {
            CConnection record;
            if (!sessions->GetConnectionInfoById(m_nConnectionID, record)) {
                gone = true;
                return 0;
            }
        }
        if (users.valid()) {
            limit = users->GetUploadLimitSpeed(m_strUser, speed, m_nConnectionID, true);
            if (sessions.valid()) {
                limit /= std::max(1, sessions->GetWebSubSesCnts(true, m_nConnectionID, this));
            }
        }
    } catch (const std::exception&) {
        limit = 0;
    }
    return m_window.Step(now, bytes, limit);
}
