#include "http/web_file_sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "accounts/transfer_tables.h"
#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"
#include "domain/connection_manager.h"
#include "domain/domain_manager.h"
#include "http/web_event_sink.h"
#include "http/web_request_text.h"
#include "http/web_response.h"
#include "http/web_server_shared.h"
#include "http/web_throttle.h"
#include "http/web_transfer.h"
#include "vfs/user_file_manager.h"

using web_server_shared::file_name_of;
using web_server_shared::Instance;
using web_server_shared::instance_of;
using web_server_shared::kLogWebCommand;
using web_server_shared::kReportStep;

namespace {

constexpr int kDefaultBuffer = 4096;
// Unpaced transfers move larger pieces: fewer round trips through the strand per byte. The
// accounting still runs on every piece with the same thresholds.
constexpr int kUnpacedChunk = 256 * 1024;
constexpr int64_t kZeroCopyPiece = 8 * 1024 * 1024;

const char* const kFileError = "500 Internal Error";
const char* const kLinkDownloader = "<WEBLINK>";

}  // namespace

CWebFileSender::CWebFileSender(IWebConnection& connection, CWebResponse& response,
                               CWebTransfer& transfer)
    : m_connection(connection), m_response(response), m_transfer(transfer) {
    m_nMaxBufSize = kDefaultBuffer;
    Instance<COptionManager> options(instance_of<COptionManager>(m_transfer.Domain()));
    if (options.valid()) {
        const int configured = options->GetOptionVal(DomainOption::Transfer_Buffer_Size);
        m_nMaxBufSize = configured <= kDefaultBuffer - 1 ? kDefaultBuffer : configured;
    }
    m_nBufSize = m_nMaxBufSize;
}

CWebFileSender::~CWebFileSender() { CloseFile(); }

void CWebFileSender::Send(const CStdStr& path, const CStdStr& head, bool download) {
    const CStdStr& domain = m_transfer.Domain();
    try {
        if (web_server_shared::holds_parent_step(path)) {
            Abandon();
            m_response.Refuse();
            return;
        }
        const CStdStr extension = g_FileExtension(path);
        if (extension.empty() || head.compare(0, 28, "GET /extension.html?download") == 0) {
            m_response.SetContentType("application/octet-stream");
        } else {
            m_response.SetContentType(g_MimeTypeOf(extension));
        }
        struct stat status {};
        // Site trees never deliver script sources; a user may download his own.
        if ((extension == ".lua" && !download) || ::stat(path.c_str(), &status) != 0 ||
            S_ISDIR(status.st_mode)) {
            // No file, no download: its end must not count as one.
            Abandon();
            m_response.Refuse();
            return;
        }
        const CStdStr modified = g_FormatTimeGMT(status.st_mtime);
        const CStdStr since = g_IfModifiedSince(head);
        if (!since.empty() && since == modified) {
            m_response.SendReply("", "304 Not Modified", "", 0);
            Abandon();
            return;
        }
        // Opened before the head goes out, so a file that cannot be read gets an error status
        // instead of a length that never arrives.
        // A user's file is opened as the mapping checked it: a link put in its place since is
        // not followed where the domain refuses links.
        const int fd =
            ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (download ? g_NoFollowFlag(domain) : 0));
        if (fd < 0 && errno == ELOOP) {
            m_response.Refuse();
            return;
        }
        if (fd < 0) {
            m_response.SendReply("", kFileError, "", 0);
            Abandon();
            m_response.Close();
            return;
        }
        CloseFile();
        m_nFd = fd;
        if (::fstat(fd, &status) != 0) {
            m_response.SendReply("", kFileError, "", 0);
            Abandon();
            m_response.Close();
            return;
        }
        const int64_t file_size = status.st_size;
        // A user's file is kept by no cache: it may change at any time, and once the user has
        // signed out the browser must not show it again.
        const CStdStr no_store = download ? "Cache-Control: private, no-store\r\n" : "";
        if (m_response.HeadOnly()) {
            // Only the head: no download starts, none is recorded.
            Abandon();
            m_response.SendHead(file_size, "200 HTTP OK",
                                "Last-Modified: " + modified + "\r\n" + no_store);
            return;
        }
        if (download && file_size > web_server_shared::kLongRequestBytes &&
            !m_connection.ClaimLongPlace()) {
            RefuseLongAnswer(path);
            return;
        }
        if (m_transfer.IsWebLinkDownload()) {
            m_transfer.AddLinkConnection(kLinkDownloader, "DOWNLOAD FILE", path);
            m_transfer.Start(TRANSFER_KIND_DOWNLOAD);
            m_transfer.LogForConnection(kLogWebCommand, "Client " + m_transfer.PeerAddress() +
                                                            " started downloading file '" +
                                                            file_name_of(path) + "'");
        }
        if (m_bNameAfterFile) {
            m_strDownloadName = g_GetFileNameFromPath(path);
        }
        CStdStr extra = "Last-Modified: " + modified + "\r\n" + no_store;
        // The page asks for a thumbnail with its picture's size and time in the address, so the
        // browser may keep it instead of asking again for every row.
        if (!download && path.find("/thumbimg/") != std::string::npos) {
            extra += "Cache-Control: private, max-age=604800\r\n";
        }
        if (!m_strDownloadName.empty() &&
            ((extension != ".swf" && extension != ".htm") || download)) {
            extra += g_ContentDisposition(head, m_strDownloadName);
        }
        const ByteRange range = g_ParseByteRange(head, file_size);
        if (range.kind == ByteRange::Kind::Invalid) {
            m_response.SendReply("", kFileError, "", 0);
            Abandon();
            return;
        }
        CStdStr status_text = "200 HTTP OK";
        m_nPos = 0;
        m_nEnd = file_size;
        if (range.kind == ByteRange::Kind::Partial) {
            CStdStr lines;
            lines.Format("Accept-Ranges: bytes\r\nContent-Range: bytes %s-%s/%s\r\n",
                         g_Int64ToStr(range.first, "0"), g_Int64ToStr(range.last, "0"),
                         g_Int64ToStr(file_size, "0"));
            extra += lines;
            status_text = "206 HTTP Partial Content";
            m_nPos = range.first;
            m_nEnd = range.last + 1;
        }
        m_strPath = path;
        if (m_transfer.IsStreamingDownload()) {
            Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(domain));
            if (sessions.valid()) {
                sessions->SetTransferSize(m_transfer.ConnectionId(), m_nEnd - m_nPos);
            }
            // The limit is known before the first piece, which is then paced as well; a kicked
            // session is noticed at the next piece.
            bool gone = false;
            DownloadDelay(0, 0, gone);
        }
        m_nBodyLength = m_nEnd - m_nPos;
        m_response.SendHead(m_nBodyLength, status_text, extra);
        // A connection that wrote the head at once has asked for the first piece already.
        if (m_nSent == 0) {
            SendNextPiece();
        }
        // A user at the limit goes no further; the bytes count once they are written.
        if (m_transfer.IsStreamingDownload()) {
            WithinDownloadLimit();
        }
    } catch (const std::exception&) {
        m_response.SendReply("", kFileError, "", 0);
        Abandon();
    }
}

void CWebFileSender::RefuseLongAnswer(const CStdStr& path) {
    CloseFile();
    Abandon();
    m_transfer.LogForConnection(kLogWebCommand,
                                "Refused the download of '" + file_name_of(path) +
                                    "': the site's places for uploads and downloads are taken.");
    m_response.RefuseForNow(
        "\"" + file_name_of(path) +
            "\" cannot be downloaded now: this site serves as many uploads and downloads as it "
            "may at once, a part of its places being kept for pages and sign-ins. Try again in a "
            "few seconds.",
        "/main.html", "Back to your files", 5);
}

void CWebFileSender::Abandon() {
    m_transfer.Fail();
    // The response carries no file: its end must not count as a finished download.
    m_transfer.StopDownload();
    CloseFile();
}

int64_t CWebFileSender::SendNextPiece() {
    const int64_t remaining = m_nEnd - m_nPos;
    if (m_nFd < 0 || remaining <= 0 || m_bLastPieceHeld || m_bVolumeStopped) {
        return 0;
    }
    const bool paced = m_transfer.IsStreamingDownload() && m_transfer.PaceLimit() > 0;
    // Under a download volume the bytes go a stretch at a time, each let through by the check
    // of the one before: one large piece would carry the file far past the volume.
    int64_t stretch = kZeroCopyPiece;
    if (m_transfer.IsStreamingDownload() && DownloadVolumeApplies()) {
        if (m_transfer.Meter().unchecked == 0 && !WithinDownloadLimit()) {
            return 0;
        }
        stretch = kReportStep + 1;
    }
    if (!paced) {
        const int64_t piece = std::min(remaining, stretch);
        if (m_connection.SendFilePiece(m_nFd, m_nPos, piece)) {
            m_nPos += piece;
            m_nSent += piece;
            return piece;
        }
    }
    const int64_t chunk = std::min<int64_t>(
        {remaining, stretch, paced ? m_nBufSize : std::max<int64_t>(m_nBufSize, kUnpacedChunk)});
    if (paced && chunk == remaining) {
        // Each piece is paid for after it went, but nothing comes after the last: it leaves
        // once it is due under the grant, or a client fetching many small files one after
        // another would have every one of them at once.
        bool gone = false;
        const int64_t owed = DownloadDelay(chunk, m_nSent + chunk, gone);
        if (gone) {
            // What the pieces before it moved counts, as for any cut download.
            Cut();
            m_response.Close();
            return 0;
        }
        if (owed > 0) {
            m_bLastPieceHeld = true;
            m_connection.RunAfter(std::chrono::milliseconds(owed), [this] {
                // It counts once written, as every piece does.
                if (std::exchange(m_bLastPieceHeld, false)) {
                    ReadPiece(m_nEnd - m_nPos);
                }
            });
            return 0;
        }
    }
    return ReadPiece(chunk);
}

int64_t CWebFileSender::ReadPiece(int64_t chunk) {
    if (m_nFd < 0 || chunk <= 0) {
        return 0;
    }
    // Read straight into the piece the connection keeps: no copy between file and socket.
    std::string piece = m_connection.TakeSpareBuffer();
    piece.resize(static_cast<size_t>(chunk));
    const ssize_t read = ::pread(m_nFd, piece.data(), piece.size(), static_cast<off_t>(m_nPos));
    if (read <= 0) {
        // The file shrank under the announced length: the response cannot end normally, and a
        // download counts what it sent.
        Cut();
        m_transfer.Fail();
        m_response.Close();
        return 0;
    }
    piece.resize(static_cast<size_t>(read));
    m_nPos += read;
    m_nSent += read;
    m_connection.SendBuffer(std::move(piece));
    return read;
}

void CWebFileSender::CloseFile() {
    if (m_nFd >= 0) {
        ::close(m_nFd);
        m_nFd = -1;
    }
    m_nSent = 0;
    m_bLastPieceHeld = false;
    m_nAccounted = 0;
    m_nReported = 0;
    m_bVolumeStopped = false;
}

void CWebFileSender::Cut() {
    if (m_nFd >= 0 && m_transfer.IsStreamingDownload()) {
        CountCutDownload();
        m_transfer.Fail();
        // What the pieces sent so far booked is written as a finished download's is.
        Instance<CUserManager> users(instance_of<CUserManager>(m_transfer.Domain()));
        if (users.valid() && !m_transfer.User().empty()) {
            users->StoreBookings(m_transfer.User());
        }
    }
    CloseFile();
}

void CWebFileSender::CountCutDownload() {
    // Pieces queued and never written do not count, nor what the socket held and the client
    // never got; a piece cut short counts what of it arrived.
    const int64_t left = m_connection.ResponseBytesLeft();
    const int64_t written = left < 0 ? m_nSent : m_nBodyLength - std::min(left, m_nBodyLength);
    const int64_t arrived = std::clamp<int64_t>(written, 0, m_nSent);
    CWebTransfer::ByteMeter& meter = m_transfer.Meter();
    const int64_t charged = m_nAccounted - meter.unchecked;
    meter.unchecked = 0;
    meter.unreported = std::max<int64_t>(0, arrived - m_nReported);
    m_nReported += meter.unreported;
    m_nAccounted = arrived;
    m_transfer.ReportBytes(false, m_strPath);
    try {
        Instance<CUserManager> users(instance_of<CUserManager>(m_transfer.Domain()));
        if (users.valid()) {
            // Bytes that reached the client count against the volume however the download ends;
            // those counted as they were written and lost on the way are given back.
            if (arrived > charged) {
                users->ChargeDownloadVolume(m_transfer.User(), arrived - charged);
            } else {
                users->ReturnDownloadVolume(m_transfer.User(), charged - arrived);
            }
        }
    } catch (const std::exception&) {
    }
}

bool CWebFileSender::Unfinished() const { return m_nFd >= 0 && m_transfer.IsStreamingDownload(); }

void CWebFileSender::OnTransfered() {
    if (m_nFd < 0 || m_bVolumeStopped) {
        return;
    }
    // The queue ran empty: what it held is written, and counts now.
    if (m_transfer.IsStreamingDownload() && !AccountBytes(m_nSent - m_nAccounted)) {
        return;
    }
    SendNextPiece();
}

bool CWebFileSender::DownloadVolumeApplies() const {
    Instance<CUserManager> users(instance_of<CUserManager>(m_transfer.Domain()));
    return users.valid() && users->DownloadVolumeLimited(m_transfer.User());
}

bool CWebFileSender::WithinDownloadLimit() {
    if (m_bVolumeStopped) {
        return false;
    }
    const CStdStr& domain = m_transfer.Domain();
    CWebTransfer::ByteMeter& meter = m_transfer.Meter();
    Instance<CUserManager> users(instance_of<CUserManager>(domain));
    // The bytes went out already: they are charged whatever the volume says, and it decides
    // whether more may follow.
    const bool room =
        !users.valid() || users->ChargeDownloadVolume(m_transfer.User(), meter.unchecked);
    meter.unchecked = 0;
    if (room) {
        return true;
    }
    if (IWebEventSink* sink = web_server_shared::events_for(domain)) {
        sink->DoWebEvent(domain, WEB_EVENT_EXCEED_LIMIT, m_transfer.SessionId(), "", "", "", "");
    }
    // A cut like any other: the connection's end books what reached the client.
    m_bVolumeStopped = true;
    m_response.Close();
    return false;
}

bool CWebFileSender::AccountBytes(int64_t bytes) {
    CWebTransfer::ByteMeter& meter = m_transfer.Meter();
    meter.unchecked += bytes;
    m_nAccounted += bytes;
    try {
        ReportArrived();
        if (meter.unchecked > kReportStep) {
            return WithinDownloadLimit();
        }
    } catch (const std::exception&) {
    }
    return true;
}

void CWebFileSender::ReportArrived() {
    CWebTransfer::ByteMeter& meter = m_transfer.Meter();
    if (m_nAccounted - m_nReported <= kReportStep || meter.SecondsSinceReport(g_GetNowMS()) < 0.1) {
        return;
    }
    // What the socket still holds may never arrive.
    const int64_t arrived =
        m_nAccounted - std::min(m_nAccounted, m_connection.BytesUnacknowledged());
    if (arrived - m_nReported <= kReportStep) {
        return;
    }
    meter.unreported = arrived - m_nReported;
    m_nReported = arrived;
    m_transfer.ReportBytes(false, m_strPath);
}

bool CWebFileSender::OnTransferEnd() {
    // Every byte of the response is written.
    const int64_t rest = m_nSent - m_nAccounted;
    const int64_t unreported = m_nSent - m_nReported;
    CloseFile();
    if (!m_transfer.IsStreamingDownload()) {
        return false;
    }
    const CStdStr& domain = m_transfer.Domain();
    CWebTransfer::ByteMeter& meter = m_transfer.Meter();
    meter.unreported = unreported;
    meter.unchecked += rest;
    m_transfer.ReportBytes(false, m_strPath);
    try {
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(domain));
        Instance<CUserManager> users(instance_of<CUserManager>(domain));
        Instance<CDomainLog> log(instance_of<CDomainLog>(domain));
        IWebEventSink* sink = web_server_shared::events_for(domain);
        if (sessions.valid() && users.valid() && log.valid() && (sink || !g_GetWebEventSink())) {
            const long id = m_transfer.ConnectionId();
            const CStdStr& user = m_transfer.User();
            sessions->IncTransferFileCnt(false, id);
            sessions->SetConTransferState(id, CON_TRANSFER_IDLE);
            users->UpdataSendFile(user, 1, m_strPath);
            users->DecTransferCon(user, id, TRANSFER_KIND_DOWNLOAD);
            if (CSingletonBase<CDomainManager>::exists()) {
                CSingletonBase<CDomainManager>::instance()->DeleteTraSes(id,
                                                                         TRANSFER_KIND_DOWNLOAD);
            }
            sessions->SetLastFile(id, m_strPath);
            if (m_transfer.IsWebLinkDownload()) {
                // A link download has no web session to take the event's variables from.
                const CStdStr address = m_transfer.PeerAddress();
                if (sink) {
                    sink->DoWebEvent(domain, WEB_EVENT_FILE_DOWNLOADED, "", domain, address,
                                     m_strPath, file_name_of(m_transfer.LinkFile()));
                }
                m_transfer.LogForConnection(
                    kLogWebCommand,
                    "Client " + address + " downloaded the file '" + file_name_of(m_strPath) + "'",
                    CDomainLog::Cap::Exempt);
            } else {
                if (sink) {
                    sink->DoWebEvent(domain, WEB_EVENT_FILE_DOWNLOADED, m_transfer.SessionId(), "",
                                     "", "", "");
                }
                m_transfer.Log(kLogWebCommand,
                               "Downloaded the file '" + file_name_of(m_strPath) + "'",
                               m_transfer.SessionId(), CDomainLog::Cap::Exempt);
            }
            users->ChargeDownloadVolume(user, meter.unchecked);
            // No session end writes what a download of the web door booked: its end does.
            users->StoreBookings(user);
        }
    } catch (const std::exception&) {
    }
    meter.Restart(g_GetNowMS());
    return true;
}

int64_t CWebFileSender::DownloadDelay(int64_t bytes, int64_t total, bool& gone) {
    int speed = 0;
    int limit = 0;
    const int64_t delay = m_transfer.DownloadDelay(bytes, total, gone, speed, limit);
    if (limit > 0) {
        m_nBufSize = g_AdjustChunkSize(m_nBufSize, m_nMaxBufSize, speed, limit);
    }
    return delay;
}
