#include "http/web_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <exception>

#include "accounts/transfer_tables.h"
#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"
#include "core/name_validation.h"
#include "core/partial_upload_marks.h"
#include "core/registry.h"
#include "core/thumbnail.h"
#include "db/sqlite_bookmark.h"
#include "domain/connection_manager.h"
#include "domain/domain_manager.h"
#include "domain/web_session_file.h"
#include "http/upload_link_request.h"
#include "http/web_event_sink.h"
#include "http/web_request_reader.h"
#include "http/web_request_text.h"
#include "http/web_response.h"
#include "http/web_router.h"
#include "http/web_server_shared.h"
#include "http/web_transfer.h"
#include "http/web_upload_answers.h"
#include "vfs/list_cache_manager.h"
#include "vfs/path_text.h"
#include "vfs/server_options.h"
#include "vfs/upload_verifier.h"
#include "vfs/user_file_manager.h"

using web_server_shared::events_for;
using web_server_shared::file_name_of;
using web_server_shared::holds_parent_step;
using web_server_shared::Instance;
using web_server_shared::instance_of;
using web_server_shared::kLogWebCommand;
using web_server_shared::kReportStep;
using web_server_shared::value_after;
using namespace web_upload_answers;

namespace {

// Whether a folder path has a ".." step, which the pages never send: above the home, or an
// address made by hand.
bool has_parent_step(const CStdStr& path) {
    size_t start = 0;
    while (start <= path.size()) {
        const size_t end = path.find_first_of("/\\", start);
        if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") ==
            0) {
            return true;
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return false;
}

// Without an event sink registered the HTTP service raises nothing, and the steps that need the
// event manager go on as if it were there.
bool events_usable(const CStdStr& domain) {
    return events_for(domain) != nullptr || g_GetWebEventSink() == nullptr;
}

CStdStr lower(CStdStr text) {
    text.MakeLower();
    return text;
}

// The folder part of a folder upload's relative path ("photos/2020/" for "photos/2020/a.jpg"),
// or empty when the value is not a safe relative path ending with the file's name.
CStdStr relative_folder_of(CStdStr value, const CStdStr& name) {
    if (value.empty() || value.size() > CMultipartReader::kMaxRelativePath ||
        g_HasControlBytes(value)) {
        return CStdStr();
    }
    value.Replace("\\", "/");
    if (value.size() <= name.size() ||
        value.compare(value.size() - name.size(), name.size(), name) != 0 ||
        value[value.size() - name.size() - 1] != '/') {
        return CStdStr();
    }
    CStdStr folder(value.substr(0, value.size() - name.size()));
    if (folder[0] == '/' || folder.find("//") != std::string::npos) {
        return CStdStr();
    }
    // Every step must be a plain name: no "." or ".." anywhere.
    size_t start = 0;
    while (start < folder.size()) {
        const size_t slash = folder.find('/', start);
        const CStdStr step(folder.substr(start, slash - start));
        if (step == "." || step == "..") {
            return CStdStr();
        }
        start = slash + 1;
    }
    return folder;
}

// A "Range: bytes=N-" header of an upload: the offset where the sent bytes continue the file.
bool resume_offset_of(const CStdStr& head, int64_t& offset) {
    CStdStr value;
    if (!g_FindHttpHeader(head, "Range", value)) {
        return false;
    }
    value.Trim();
    if (lower(value).compare(0, 6, "bytes=") != 0) {
        return false;
    }
    CStdStr rest(value.substr(6));
    const size_t dash = rest.find('-');
    if (dash == std::string::npos || dash == 0) {
        offset = -1;
        return true;
    }
    offset = g_StrToInt64(CStdStr(rest.substr(0, dash)), -1);
    return true;
}

// Creates the partial file of a guest's upload to path: in the same folder, hidden, under a name
// of its own that still shows whose file it is where that fits. -1 when it cannot.
int open_partial_file(const CStdStr& path, CStdStr& partial) {
    static const std::string kSuffix = ".upload-XXXXXX";
    const size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash + 1);
    const std::string name = path.substr(slash + 1);
    std::string pattern =
        folder + (name.size() + 1 + kSuffix.size() <= NAME_MAX ? "." + name + kSuffix : kSuffix);
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd >= 0) {
        partial = CStdStr(pattern);
    }
    return fd;
}

}  // namespace

CWebUpload::CWebUpload(CWebResponse& response, CWebTransfer& transfer,
                       CUploadLinkRequest& upload_link)
    : m_response(response), m_transfer(transfer), m_uploadLink(upload_link) {}

CWebUpload::~CWebUpload() { EndUnfinishedFile(); }

bool CWebUpload::IsSameOriginReferer(const CStdStr& head, bool secure) {
    // The page refuses a request of another scheme or site after the body is in; the file
    // must not be stored before that, so both ask the same test.
    return g_RequestOrigin(head, secure) == RequestOrigin::Own;
}

bool CWebUpload::Start(const CStdStr& head, const CStdStr& content_length, bool secure) {
    if (m_response.IsAdminSite() || g_RequestMethod(head) != "POST") {
        return false;
    }
    CStdStr type;
    CStdStr boundary;
    if (!g_FindHttpHeader(head, "Content-Type", type) ||
        !CMultipartReader::BoundaryOf(type, boundary)) {
        return false;
    }
    m_strHead = head;
    m_strContentLength = content_length;
    m_bSecure = secure;
    m_pMultipart =
        std::make_unique<CMultipartReader>(boundary, static_cast<IMultipartSink&>(*this),
                                           static_cast<size_t>(CWebRequestReader::kMaxKeptRequest));
    if (!IsSameOriginReferer(head, secure)) {
        // A page of another site must not make the browser upload with this user's cookie. The
        // body is read and dropped, so that the page that sent it can read why at its end.
        // An opaque origin ("null") names no page either.
        CStdStr referer;
        CStdStr origin;
        const bool names_page =
            g_FindHttpHeader(head, "Referer", referer) ||
            (g_FindHttpHeader(head, "Origin", origin) && lower(origin) != "null");
        m_pForeignUpload = names_page ? kForeignPage : kUnnamedPage;
        CStdStr line;
        line.Format("Refused an upload because %s.", m_pForeignUpload);
        m_transfer.LogForConnection(kLogWebCommand, line);
    }
    return true;
}

bool CWebUpload::Feed(const char* data, size_t length) {
    if (m_pForeignUpload) {
        return true;
    }
    if (m_nWriteError == 0 && !m_pMultipart->Feed(data, length) && m_nWriteError == 0) {
        const char* malformed =
            m_pMultipart->Malformed() ? m_pMultipart->Malformed() : m_pMalformedUpload;
        if (malformed) {
            RefuseMalformedUpload(malformed);
            return false;
        }
        if (!m_bUploadFailed) {
            FailUpload(nullptr);
        }
        return false;
    }
    return true;
}

bool CWebUpload::Finish(bool announced_body) {
    if (m_pForeignUpload) {
        ReplyForeignUpload();
        return false;
    }
    if (m_nWriteError != 0) {
        ReplyWriteError();
        return false;
    }
    // The whole announced body came without its closing delimiter: the client sent a malformed
    // body, not a cut one, so its last file is not kept as the start of a resume.
    if (!m_pMultipart->Done() && announced_body) {
        RefuseMalformedUpload("it ends before its closing boundary");
        return false;
    }
    return true;
}

void CWebUpload::Cut() {
    if (m_pForeignUpload) {
        ReplyForeignUpload();
        FailUpload(nullptr);
        return;
    }
    // A browser that stops an upload goes the same way: what arrived of its file stays for a
    // resume.
    ReplyMalformedUpload("it ended before the length its head announced");
    FailUpload(nullptr);
}

void CWebUpload::Abandon() {
    if (m_nUploadFd < 0) {
        return;
    }
    // The client went away in the middle of a file.
    const bool uploading = m_transfer.IsUploading();
    EndUnfinishedFile();
    if (uploading) {
        m_transfer.Release(TRANSFER_KIND_UPLOAD);
    }
}

void CWebUpload::DiscardUploadFile() {
    if (m_nUploadFd < 0 && m_strPartialPath.empty()) {
        return;
    }
    const bool guest = !m_strPartialPath.empty();
    const bool emptied = guest                 ? ::unlink(m_strPartialPath.c_str()) == 0
                         : m_nUploadStart == 0 ? ::unlink(m_strUploadPath.c_str()) == 0
                                               : ::ftruncate(m_nUploadFd, m_nUploadStart) == 0;
    m_strPartialPath.clear();
    m_partialMark.Release();
    if (m_nUploadBooked != 0) {
        Instance<CUserManager> users(instance_of<CUserManager>(m_transfer.Domain()));
        if (users.valid()) {
            if (guest) {
                users->HoldUnplacedQuota(m_transfer.User(), -m_nUploadBooked);
            }
            if (emptied) {
                users->DecUserQuota(m_transfer.User(), m_nUploadBooked);
                m_nUploadBooked = 0;
            }
        }
    }
    CloseUploadFile();
}

void CWebUpload::BookStoredBytes() {
    struct stat info {};
    if (m_nUploadFd < 0 || ::fstat(m_nUploadFd, &info) != 0) {
        return;
    }
    const int64_t stored = std::max<int64_t>(0, info.st_size - m_nUploadStart);
    Instance<CUserManager> users(instance_of<CUserManager>(m_transfer.Domain()));
    if (!users.valid()) {
        return;
    }
    if (stored > m_nUploadBooked) {
        // Bytes that reached the disk count however the upload ends.
        users->ChargeUserQuota(m_transfer.User(), stored - m_nUploadBooked);
        users->ChargeUploadVolume(m_transfer.User(), stored - m_nUploadBooked);
    } else if (stored < m_nUploadBooked) {
        // Booked ahead for bytes the disk never took.
        users->DecUserQuota(m_transfer.User(), m_nUploadBooked - stored);
        users->ReturnUploadVolume(m_transfer.User(), m_nUploadBooked - stored);
    }
    m_nUploadBooked = stored;
    m_transfer.Meter().unchecked = 0;
}

void CWebUpload::EndUnfinishedFile() {
    // Only bytes the file took are counted as received.
    if (m_nUploadFd >= 0 || !m_strPartialPath.empty()) {
        ReportRemainingBytes();
    }
    if (!m_strPartialPath.empty()) {
        // A guest cannot continue an upload: what came of it goes.
        DiscardUploadFile();
        StoreBookings();
        return;
    }
    if (m_nUploadFd >= 0) {
        BookStoredBytes();
        CloseUploadFile();
        StoreBookings();
    }
}

void CWebUpload::StoreBookings() {
    // No session end writes what an upload of the web door booked: its end does.
    Instance<CUserManager> users(instance_of<CUserManager>(m_transfer.Domain()));
    if (users.valid() && !m_transfer.User().empty()) {
        users->StoreBookings(m_transfer.User());
    }
}

bool CWebUpload::CheckUploadPermission(CStdStr& session_file, CDirectory& dir, CStdStr& name,
                                       const CStdStr& relative_path) {
    const CStdStr& domain = m_transfer.Domain();
    try {
        // Start has turned away the uploads of other sites' pages.
        WebSessionView session = CWebRouter::ReadWebSession(m_strHead);
        session_file = session.file;
        if (session.state == WebSessionView::State::Missing) {
            CStdStr local;
            if (!m_uploadLink.AcceptUploadLink(m_strHead, name, local)) {
                return false;
            }
            dir.Path = local;
            return true;
        }
        if (session.state == WebSessionView::State::Stale) {
            return false;
        }
        const CStdStr& id = session.id;
        // The reason of an upload refused before was answered with it: left in the session, it
        // would be taken for this upload's.
        if (!session.values["upload_errorcode"].empty()) {
            g_AppendWebSessionFile(id, {{"upload_errorcode", ""}});
        }
        const CStdStr user = session.values["username"];
        const CStdStr target = g_RequestTarget(m_strHead);
        const CStdStr now_path = g_UrlDecode(value_after(target, "nowpath="));
        // A folder upload's own path with a ".." step is refused as the folder's would be.
        const bool climbs = has_parent_step(now_path) || has_parent_step(relative_path);
        const char* const path_refusal = climbs                             ? kCodeOutsideHome
                                         : g_HasNameBreakingBytes(now_path) ? kCodeBadName
                                                                            : nullptr;
        if (path_refusal) {
            m_transfer.SetSessionId(id);
            SaveUploadErrorCode(path_refusal);
            return false;
        }
        if (g_IsUnsafeTarget(target)) {
            return false;
        }
        const CStdStr folder = session.Folder(now_path);
        Instance<CUserFileManager> files(instance_of<CUserFileManager>(domain));
        Instance<CUserManager> users(instance_of<CUserManager>(domain));
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(domain));
        if (!files.valid() || !users.valid() || !sessions.valid() || !events_usable(domain) ||
            user.empty() || folder.empty() || !users->IsAccountUsable(user)) {
            return false;
        }
        if (files->ConvertPathToLocal("/", folder, user, dir) != 1) {
            return false;
        }
        if (!dir.File_Write) {
            m_transfer.SetSessionId(id);
            SaveUploadErrorCode(kCodeFolderRefused);
            return false;
        }
        if (files->CheckuserFileMask(user, name)) {
            m_transfer.RecordBannedName(user, folder, id, "UPLOAD FILE");
            return false;
        }
        const CStdStr relative_folder = relative_folder_of(relative_path, name);
        if (!relative_folder.empty()) {
            const char* refusal = nullptr;
            if (!dir.Directory_Make) {
                refusal = kCodeNoMakeDir;
            } else if (!MakeRelativeFolders(dir.Path, relative_folder)) {
                refusal = kCodeMakeDirFailed;
            } else {
                CStdStr virtual_folder = folder;
                if (virtual_folder.back() != '/') {
                    virtual_folder += "/";
                }
                virtual_folder += relative_folder;
                CDirectory inner;
                if (files->ConvertPathToLocal("/", virtual_folder, user, inner) != 1 ||
                    !inner.File_Write) {
                    refusal = kCodeFolderRefused;
                } else {
                    dir = inner;
                }
            }
            if (refusal) {
                m_transfer.SetSessionId(id);
                SaveUploadErrorCode(refusal);
                return false;
            }
        }
        m_transfer.AddConnection(user, folder, id, "UPLOAD FILE");
        m_transfer.Log(kLogWebCommand, "Start uploading file '" + name + "'", id);
        m_transfer.Start(TRANSFER_KIND_UPLOAD);
        if (!users->TransferHeld(user, true).empty()) {
            SaveUploadErrorCode(kCodeCountersHeld);
            return false;
        }
        if (!users->CheckAddUserQuota(user, 0, true)) {
            SaveUploadErrorCode(kCodeQuota);
            return false;
        }
        if (!users->CheckUploadLimit(user, 0, false)) {
            SaveUploadErrorCode(kCodeLimit);
            return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool CWebUpload::MakeRelativeFolders(const CStdStr& local_folder, const CStdStr& relative_folder) {
    const unsigned mode = ParseOctalMode(ServerOptionStr(GlobalOption::DefaultFolderPerm));
    CStdStr path = local_folder;
    size_t start = 0;
    while (start < relative_folder.size()) {
        const size_t slash = relative_folder.find('/', start);
        if (slash == std::string::npos) {
            break;
        }
        path += "/" + CStdStr(relative_folder.substr(start, slash - start));
        start = slash + 1;
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) {
            // A link could lead out of the user's tree: only a real folder is entered.
            if (!S_ISDIR(info.st_mode)) {
                return false;
            }
            continue;
        }
        if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
            return false;
        }
        ::chmod(path.c_str(), static_cast<mode_t>(mode));
    }
    return true;
}

bool CWebUpload::OnFileBegin(const CStdStr& file_name, const CStdStr& relative_path) {
    try {
        CStdStr name = file_name;
        if (!g_NewNameAllowed(name)) {
            m_pMalformedUpload = kFileNameWithControlBytes;
            return false;
        }
        if (name == "." || name == ".." || name.find_first_of("/\\") != std::string::npos) {
            m_pMalformedUpload = kInvalidFileName;
            return false;
        }
        // Other unsafe folder paths leave the file in the folder the upload is sent to; a name
        // that no folder may have is refused, as it would be for the file.
        if (g_HasControlBytes(relative_path)) {
            m_pMalformedUpload = kFolderNameWithControlBytes;
            return false;
        }
        CStdStr session_file;
        CDirectory dir;
        if (!CheckUploadPermission(session_file, dir, name, relative_path)) {
            FailUpload(nullptr);
            return false;
        }
        m_bUploadDone = false;
        m_strUploadName = name;
        CStdStr path = dir.Path;
        path.TrimRight('/');
        path += "/" + name;
        if (holds_parent_step(path)) {
            FailUpload(nullptr);
            return false;
        }
        {
            Instance<CConnectionManager> sessions(
                instance_of<CConnectionManager>(m_transfer.Domain()));
            IWebEventSink* sink = events_for(m_transfer.Domain());
            if (sessions.valid()) {
                sessions->SetLastFile(m_transfer.ConnectionId(), path);
                if (sink &&
                    !sink->BeforeWebEvent(m_transfer.Domain(), WEB_EVENT_BEFORE_FILE_UPLOADED,
                                          m_transfer.SessionId(), "", "", "")) {
                    sessions->SetLastFile(m_transfer.ConnectionId(), "");
                    FailUpload(nullptr);
                    return false;
                }
            }
        }
        if (!OpenUploadFile(path)) {
            FailUpload(nullptr);
            return false;
        }
        m_strUploadPath = path;
        // A guest's file replaces nothing before it is whole.
        if (m_strPartialPath.empty()) {
            RemoveLinksOf(path);
        }
        if (!session_file.empty() && !m_transfer.SessionId().empty()) {
            g_AppendWebSessionFile(m_transfer.SessionId(), {{"last_filesize", m_strContentLength},
                                                            {"last_filename", name.Trim()}});
            Instance<CConnectionManager> sessions(
                instance_of<CConnectionManager>(m_transfer.Domain()));
            if (sessions.valid()) {
                sessions->SetWebUploading(m_transfer.SessionId(), true);
            }
        }
        m_transfer.Meter().Restart(g_GetNowMS());
        return true;
    } catch (const std::exception&) {
        FailUpload(nullptr);
        return false;
    }
}

void CWebUpload::RemoveLinksOf(const CStdStr& path) {
    Instance<CUserFileManager> files(instance_of<CUserFileManager>(m_transfer.Domain()));
    if (files.valid()) {
        files->RemoveLinks(m_transfer.User(), path, false);
    }
}

bool CWebUpload::OpenUploadFile(const CStdStr& path) {
    int64_t offset = 0;
    const bool resume = resume_offset_of(m_strHead, offset);
    if (resume && offset < 0) {
        return false;
    }
    // A guest's file is written under a partial name beside its own and takes that name only
    // once it is whole: a cut upload never lies there as a finished file, nor holds the name.
    CStdStr partial;
    const int fd =
        m_transfer.IsUploadLink()
            ? open_partial_file(path, partial)
            : ::open(path.c_str(),
                     O_WRONLY | O_CREAT | O_CLOEXEC | g_NoFollowFlag(m_transfer.Domain()), 0600);
    if (fd < 0) {
        return false;
    }
    // Locked before anything changes, so the file of a running transfer is never cut.
    CFileLock lock;
    struct stat info {};
    const int64_t size = lock.LockExclusive(fd) && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)
                             ? static_cast<int64_t>(info.st_size)
                             : -1;
    // A resume continues exactly where the file ends; any other offset would leave a hole or
    // mix old and new bytes. A guest's new file has nothing to continue.
    const bool usable = size >= 0 && (!resume || offset == size) &&
                        (resume || size == 0 || ::ftruncate(fd, 0) == 0) &&
                        ::lseek(fd, 0, SEEK_END) >= 0;
    if (!usable) {
        lock.Unlock();
        ::close(fd);
        if (!partial.empty()) {
            ::unlink(partial.c_str());
        }
        return false;
    }
    if (!resume && size > 0) {
        Instance<CUserManager> users(instance_of<CUserManager>(m_transfer.Domain()));
        if (users.valid()) {
            users->DecUserQuota(m_transfer.User(), size);
        }
    }
    ::fchmod(fd,
             static_cast<mode_t>(ParseOctalMode(ServerOptionStr(GlobalOption::DefaultFilePerm))));
    m_nUploadFd = fd;
    m_uploadLock = std::move(lock);
    m_strPartialPath = partial;
    if (!partial.empty()) {
        m_partialMark = CPartialUploadMark(m_transfer.Domain(), m_transfer.User(), partial);
    }
    m_nUploadStart = resume ? offset : 0;
    m_nUploadBooked = 0;
    return true;
}

bool CWebUpload::OnFileData(const char* data, size_t length) {
    if (m_nUploadFd < 0) {
        return false;
    }
    CWebTransfer::ByteMeter& meter = m_transfer.Meter();
    // The limits are asked before the bytes are written; they count as received once written.
    meter.unchecked += static_cast<int64_t>(length);
    meter.file_bytes += static_cast<int64_t>(length);
    if (meter.unchecked > kReportStep) {
        if (!CheckUploadLimits(meter.unchecked)) {
            return false;
        }
        meter.unchecked = 0;
    }
    while (length > 0) {
        const ssize_t written = ::write(m_nUploadFd, data, length);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            StopOnWriteError(written == 0 ? EIO : errno);
            return false;
        }
        meter.unreported += written;
        data += written;
        length -= static_cast<size_t>(written);
    }
    ReportUploadedBytes();
    return true;
}

void CWebUpload::ReportUploadedBytes() {
    const CWebTransfer::ByteMeter& meter = m_transfer.Meter();
    if (meter.unreported > kReportStep && meter.SecondsSinceReport(g_GetNowMS()) >= 0.1) {
        ReportRemainingBytes();
    }
}

void CWebUpload::ReportRemainingBytes() {
    // A guest's bytes are the owner's only once the file is whole in its place.
    if (m_transfer.Meter().unreported > 0) {
        m_transfer.ReportBytes(true, m_strUploadPath, m_strPartialPath.empty());
    }
}

bool CWebUpload::CheckUploadLimits(int64_t bytes) {
    Instance<CUserManager> users(instance_of<CUserManager>(m_transfer.Domain()));
    if (!users.valid() || !events_usable(m_transfer.Domain())) {
        return true;
    }
    const char* code = nullptr;
    int event = 0;
    if (!users->CheckAddUserQuota(m_transfer.User(), bytes, true)) {
        code = kCodeQuota;
        event = WEB_EVENT_QUOTA_EXCEEDED;
    } else {
        m_nUploadBooked += bytes;
        if (!m_strPartialPath.empty()) {
            users->HoldUnplacedQuota(m_transfer.User(), bytes);
        }
        if (users->CheckUploadLimit(m_transfer.User(), bytes, true)) {
            return true;
        }
        code = kCodeLimit;
        event = WEB_EVENT_EXCEED_LIMIT;
    }
    // What this upload wrote goes, so a refusal never leaves the file it refused.
    DiscardUploadFile();
    {
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_transfer.Domain()));
        if (sessions.valid()) {
            sessions->SetLastFile(m_transfer.ConnectionId(), m_strUploadPath);
        }
    }
    CloseUploadFile();
    SaveUploadErrorCode(code);
    if (IWebEventSink* sink = events_for(m_transfer.Domain())) {
        sink->DoWebEvent(m_transfer.Domain(), event, m_transfer.SessionId(), "", "", "", "");
    }
    FailUpload(nullptr);
    return false;
}

bool CWebUpload::OnFileEnd() {
    if (m_nUploadFd < 0) {
        return false;
    }
    CWebTransfer::ByteMeter& meter = m_transfer.Meter();
    if (!CheckUploadLimits(meter.unchecked)) {
        return false;
    }
    // A full disk may show only when the data is flushed or the file closed: an upload counts
    // as complete only when both succeed.
    if (::fdatasync(m_nUploadFd) != 0 && errno != EINVAL) {
        StopOnWriteError(errno);
        return false;
    }
    if (!CloseUploadFile()) {
        StopOnWriteError(errno);
        return false;
    }
    // An owner deleted or disabled meanwhile receives nothing: the guest is told the folder
    // cannot receive it, which is then true.
    if (!m_strPartialPath.empty() && (!OwnerReceives() || !PlaceGuestFile())) {
        DiscardUploadFile();
        FailUpload(nullptr);
        return false;
    }
    m_bUploadDone = true;
    ++m_nFilesStored;
    m_transfer.StopUpload();
    const uint32_t now = g_GetNowMS();
    const double seconds = meter.SecondsSinceReport(now);
    CompleteUpload(meter.unreported, meter.file_bytes, seconds, meter.FileSpeed(now));
    meter.Restart(g_GetNowMS());
    return true;
}

bool CWebUpload::OwnerReceives() {
    Instance<CUserManager> users(instance_of<CUserManager>(m_transfer.Domain()));
    return users.valid() && users->IsAccountUsable(m_transfer.User());
}

bool CWebUpload::PlaceGuestFile() {
    CStdStr path = m_strUploadPath;
    CStdStr name = m_strUploadName;
    int64_t replaced = 0;
    if (!m_uploadLink.PlaceUpload(m_strPartialPath, path, name, replaced)) {
        return false;
    }
    m_strPartialPath.clear();
    m_partialMark.Release();
    m_strUploadPath = path;
    m_strUploadName = name;
    Instance<CUserManager> users(instance_of<CUserManager>(m_transfer.Domain()));
    if (users.valid()) {
        // In its place, the file is the owner's like any other: its booking is stored.
        users->HoldUnplacedQuota(m_transfer.User(), -m_nUploadBooked);
        if (replaced > 0) {
            users->DecUserQuota(m_transfer.User(), replaced);
        }
    }
    RemoveLinksOf(path);
    return true;
}

void CWebUpload::CompleteUpload(int64_t bytes, int64_t file_bytes, double seconds,
                                double speed_kbs) {
    try {
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_transfer.Domain()));
        Instance<CUserManager> users(instance_of<CUserManager>(m_transfer.Domain()));
        Instance<CDomainLog> log(instance_of<CDomainLog>(m_transfer.Domain()));
        IWebEventSink* sink = events_for(m_transfer.Domain());
        const CStdStr path = m_strUploadPath;
        if (sessions.valid() && users.valid() && log.valid() &&
            events_usable(m_transfer.Domain())) {
            if (!m_transfer.SessionId().empty()) {
                sessions->SetWebUploading(m_transfer.SessionId(), false);
            }
            m_transfer.AddStatistics(*sessions.get(), true, bytes, seconds);
            sessions->IncTransferFileCnt(true, m_transfer.ConnectionId());
            sessions->SetConTransferState(m_transfer.ConnectionId(), CON_TRANSFER_IDLE);
            // A guest's file books what it received only now that it is in place.
            users->UpdateTotalReceiveByte(m_transfer.User(),
                                          m_transfer.IsUploadLink() ? file_bytes : bytes, path);
            users->UpdateReceiveFile(m_transfer.User(), 1, path);
            users->DecTransferCon(m_transfer.User(), m_transfer.ConnectionId(),
                                  TRANSFER_KIND_UPLOAD);
            StoreBookings();
            if (CSingletonBase<CDomainManager>::exists()) {
                CSingletonBase<CDomainManager>::instance()->DeleteTraSes(m_transfer.ConnectionId(),
                                                                         TRANSFER_KIND_UPLOAD);
            }
            const CStdStr address = m_transfer.PeerAddress();
            sessions->SetLastFile(m_transfer.ConnectionId(), path);
            const CStdStr name = g_GetFileNameFromPath(path);
            if (m_transfer.IsUploadLink()) {
                const CStdStr link_id = file_name_of(m_transfer.LinkFile());
                if (sink) {
                    sink->DoWebEvent(m_transfer.Domain(), WEB_EVENT_FILE_UPLOADED, "",
                                     m_transfer.Domain(), address, path, link_id);
                }
                m_transfer.LogForConnection(
                    kLogWebCommand, "Client " + address + " uploaded the file '" + name + "'",
                    CDomainLog::Cap::Exempt);
                CountUploadLink(link_id, address);
            } else {
                if (sink) {
                    sink->DoWebEvent(m_transfer.Domain(), WEB_EVENT_FILE_UPLOADED,
                                     m_transfer.SessionId(), "", "", "", "");
                }
                m_transfer.Log(kLogWebCommand, "Uploaded the file '" + name + "'",
                               m_transfer.SessionId(), CDomainLog::Cap::Exempt);
            }
        }
        // A thumbnail of the old content would show the wrong picture.
        g_DropThumbnail(m_transfer.Domain(), m_transfer.User(), path);
        bool verify = false;
        {
            Instance<COptionManager> options(instance_of<COptionManager>(m_transfer.Domain()));
            verify = options.valid() && options->GetOptionVal(DomainOption::Enable_SFV_Check) != 0;
        }
        {
            if (verify) {
                if (IUploadVerifier* verifier = g_GetUploadVerifier()) {
                    CStdStr ignored;
                    verifier->CheckUserUpload(m_transfer.Domain(), path, m_transfer.User(),
                                              speed_kbs, ignored);
                }
            }
        }
        CStdStr folder = path;
        folder.Replace("\\", "/");
        const size_t slash = folder.rfind('/');
        if (slash != std::string::npos) {
            folder = CStdStr(folder.substr(0, slash));
        }
        CListCacheManager::DelCache(LIST_CACHE_WEB_XML, folder);
    } catch (const std::exception&) {
    }
}

void CWebUpload::CountUploadLink(const CStdStr& link_id, const CStdStr& address) {
    SQLiteBookmark db;
    if (!db.db_query("select f_id from tulf_weblink where f_domain=? and f_weblink=? and "
                     "f_is_uplink=1 limit 1",
                     {std::string(m_transfer.Domain()), std::string(link_id)}) ||
        db.db_num_rows() == 0) {
        return;
    }
    CStdStr info;
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    if (::localtime_r(&now, &local)) {
        info.Format("%s / %04d-%02d-%02d %02d:%02d:%02d", address, local.tm_year + 1900,
                    local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    }
    db.db_execute(
        "update tulf_weblink set f_count=f_count+1,f_clientinfo=? where f_domain=? and "
        "f_weblink=? and f_is_uplink=1",
        {std::string(info), std::string(m_transfer.Domain()), std::string(link_id)});
}

bool CWebUpload::CloseUploadFile() {
    if (m_nUploadFd < 0) {
        return true;
    }
    m_uploadLock.Unlock();
    const bool closed = ::close(m_nUploadFd) == 0;
    m_nUploadFd = -1;
    return closed;
}
