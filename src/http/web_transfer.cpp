/*
 * Books one connection's transfer with its domain's connection and user managers, and works out
 * how long to pause between pieces. AddConnection or AddLinkConnection registers it and yields the
 * connection id that the later calls pass on. Start then counts the transfer, DownloadDelay or
 * UploadDelay paces it, ReportBytes books what moved, and Release takes the count back. The
 * managers are looked up by domain within the methods that need them, and the work that depends on
 * one is skipped when it is not valid. The destructor removes what is still registered.
 */
#include "http/web_transfer.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <utility>

#include "accounts/transfer_tables.h"
#include "accounts/user_manager.h"
#include "core/global_function.h"
#include "domain/connection_manager.h"
#include "domain/domain_manager.h"
#include "http/web_event_sink.h"
#include "http/web_server_shared.h"

using web_server_shared::Instance;
using web_server_shared::instance_of;

CWebTransfer::CWebTransfer(IWebConnection& connection, const CStdStr& domain, const Web_Server* key)
    : m_connection(connection), m_strDomain(domain), m_pKey(key), m_nStartMS(g_GetNowMS()) {
    // The first report's interval runs from construction, unless the meter is restarted before it.
    m_meter.last_report_ms = m_nStartMS;
}

CWebTransfer::~CWebTransfer() {
    // EndSubSessions needs this check because it does not test whether it ran before;
    // EndLinkConnection clears its own flag and can be called again.
    if (!m_bEnded) {
        EndSubSessions();
    }
    EndLinkConnection();
}

CStdStr CWebTransfer::PeerAddress() const {
    CStdStr address;
    CStdStr port;
    m_connection.GetPeerName(address, port);
    return address;
}

long CWebTransfer::AddConnection(const CStdStr& user, const CStdStr& directory,
                                 const CStdStr& session_id, const CStdStr& command) {
    Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
    if (!sessions.valid()) {
        return 0;
    }
    // User and session are taken over only once the manager is found, so a failed call leaves the
    // transfer as it was.
    m_strSessionID = session_id;
    m_strUser = user;
    CConnection record;
    record.m_strUser = user;
    record.m_strIP = PeerAddress();
    record.m_strLastCommand = command;
    record.m_strDir = directory;
    record.m_strWebSessionId = session_id;
    record.m_nProtocol = m_connection.IsUseSSL() ? CON_PROTOCOL_WEB_SSL : CON_PROTOCOL_WEB;
    m_nConnectionID = sessions->AddWebConnection(record);
    return m_nConnectionID;
}

long CWebTransfer::AddLinkConnection(const CStdStr& link_user, const CStdStr& command,
                                     const CStdStr& last_file) {
    Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
    if (!sessions.valid()) {
        return -1;
    }
    CConnection record;
    // The link's user goes into the record only. The account that limits, totals and log shares
    // use is m_strUser, which has to be set separately with SetUser.
    record.m_strUser = link_user;
    record.m_strIP = PeerAddress();
    record.m_strLastCommand = command;
    record.m_strLastFile = last_file;
    record.m_strDir = "/";
    record.m_nProtocol = m_connection.IsUseSSL() ? CON_PROTOCOL_WEB_SSL : CON_PROTOCOL_WEB;
    // No web session stands behind a link: the record is a session of its own, which lists,
    // counts and can be kicked like any other.
    m_nConnectionID = sessions->AddConnection(record);
    // Only a positive id marks a record that EndLinkConnection has to remove.
    m_bLinkConnection = m_nConnectionID > 0;
    return m_nConnectionID;
}

void CWebTransfer::RecordBannedName(const CStdStr& user, const CStdStr& directory,
                                    const CStdStr& session_id, const CStdStr& command) {
    // Comes before the event because it sets m_strSessionID, which the event passes on.
    AddConnection(user, directory, session_id, command);
    if (IWebEventSink* sink = web_server_shared::events_for(m_strDomain)) {
        sink->DoWebEvent(m_strDomain, WEB_EVENT_FILE_BANNED, m_strSessionID, "", "", "", "");
    }
}

void CWebTransfer::LogForConnection(int category, const CStdStr& text, CDomainLog::Cap cap) const {
    Instance<CDomainLog> log(instance_of<CDomainLog>(m_strDomain));
    if (log.valid()) {
        // The id is -1 until a connection is registered; the log gets 0 in that case.
        log->AddWebLog(category, text, m_nConnectionID > 0 ? m_nConnectionID : 0, cap, LogOwner());
    }
}

CLogOwner CWebTransfer::LogOwner() const {
    // A link's transfers take the share of the account that made the link.
    return m_strUser.empty() ? CLogOwner::Address(PeerAddress())
                             : CLogOwner::AccountFiles(m_strUser);
}

void CWebTransfer::Log(int category, const CStdStr& text, const CStdStr& session_id,
                       CDomainLog::Cap cap) const {
    Instance<CDomainLog> log(instance_of<CDomainLog>(m_strDomain));
    Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
    if (log.valid() && sessions.valid()) {
        // The id comes from the session passed in, not from m_nConnectionID, so a line can be
        // logged before this transfer is registered.
        log->AddWebLog(category, text, sessions->GetSessionID(session_id), cap, LogOwner());
    }
}

void CWebTransfer::Start(int direction) {
    const bool upload = direction == TRANSFER_KIND_UPLOAD;
    // A link's transfer stays one: it counts for the link's owner, as a session's would.
    if (m_way != Way::LinkDownload && m_way != Way::LinkUpload) {
        m_way = upload ? Way::Upload : Way::Download;
    }
    Instance<CUserManager> users(instance_of<CUserManager>(m_strDomain));
    Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
    // The direction is already set at this point, so IsUploading or IsStreamingDownload answers
    // true even when nothing could be counted.
    if (!users.valid() || !sessions.valid()) {
        return;
    }
    // The user is pinned before the transfer is counted, so the account is already held when the
    // count refers to it.
    HoldUser(*users.get(), m_strUser);
    users->AddTransferCon(m_strUser, m_nConnectionID, direction);
    sessions->SetConTransferState(m_nConnectionID,
                                  upload ? CON_TRANSFER_UPLOAD : CON_TRANSFER_DOWNLOAD);
    sessions->AddWebSubSes(upload, m_nConnectionID, m_pKey);
    (upload ? m_bUpSubSes : m_bDownSubSes) = true;
    // Enters the transfer at speed 0 in the server-wide list; Release deletes the entry again.
    if (CSingletonBase<CDomainManager>::exists()) {
        CSingletonBase<CDomainManager>::instance()->UpdateTraSesSpeed(m_nConnectionID, 0,
                                                                      direction);
    }
    // Comes last because the limit depends on the connection and its number of parallel uploads,
    // which are registered above.
    if (upload) {
        PaceUnpacedUpload();
    }
}

void CWebTransfer::AddUnpacedUpload(int64_t bytes) { m_nUnpacedUpload += bytes; }

void CWebTransfer::PaceUnpacedUpload() {
    // Taking the bytes and zeroing the counter in one step makes sure they are paced once, even if
    // another upload starts later on this connection.
    const int64_t bytes = std::exchange(m_nUnpacedUpload, 0);
    if (bytes <= 0) {
        return;
    }
    bool gone = false;
    int speed = 0;
    int limit = 0;
    const int64_t delay = UploadDelay(bytes, bytes, gone, speed, limit);
    if (!gone && delay > 0) {
        // The later of the two times wins, so a new upload cannot bring forward a due time already
        // set. For example, 51200 bytes in a fresh window at 100 KB/s put it 500 ms from now.
        m_uploadDue = std::max(m_uploadDue,
                               std::chrono::steady_clock::now() + std::chrono::milliseconds(delay));
    }
}

void CWebTransfer::HoldUser(CUserManager& users, const CStdStr& user) {
    // A link without an account has no user to pin, and a user already pinned needs no second pin.
    if (user.empty() || m_userPin.Holds(user)) {
        return;
    }
    // The old pin is given back through the manager before the new one replaces it, as one
    // transfer holds one user at a time.
    m_userPin.Release(users);
    m_userPin = CUserPin(users, user);
}

// No flag records whether Start counted anything, and the direction stays as it is. Callers must
// pair this with Start themselves, with the same direction and while m_strUser and m_nConnectionID
// are unchanged.
void CWebTransfer::Release(int direction) {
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

void CWebTransfer::Fail() {
    if (IsStreamingDownload()) {
        Release(TRANSFER_KIND_DOWNLOAD);
        StopDownload();
    } else if (IsUploading()) {
        // Unlike a download, the upload keeps its direction: IsUploading stays true after the
        // failure until a session's upload is ended with StopUpload.
        Release(TRANSFER_KIND_UPLOAD);
    }
}

void CWebTransfer::StopDownload() {
    if (IsStreamingDownload()) {
        m_way = Way::None;
    }
}

void CWebTransfer::StopUpload() {
    if (m_way == Way::Upload) {
        m_way = Way::None;
    }
}

void CWebTransfer::SetWebLinkDownload(const CStdStr& link_file) {
    m_way = Way::LinkDownload;
    m_strLinkFile = link_file;
}

void CWebTransfer::SetUploadLink(const CStdStr& link_file) {
    m_way = Way::LinkUpload;
    m_strLinkFile = link_file;
}

void CWebTransfer::AddStatistics(CConnectionManager& sessions, bool upload, int64_t bytes,
                                 double seconds) {
    // With no bytes the statistics are left alone, but the flag below is still set, so
    // EndSubSessions asks for the sub-session's removal either way.
    if (bytes > 0) {
        sessions.IncTransfStatis(upload, m_nConnectionID, bytes, seconds, m_pKey);
    }
    (upload ? m_bUpSubSes : m_bDownSubSes) = true;
}

void CWebTransfer::ReportBytes(bool upload, const CStdStr& path, bool book_user) {
    try {
        const uint32_t now = g_GetNowMS();
        // Read before the meter is reset below, since the rate needs the time since the previous
        // report.
        const double seconds = m_meter.SecondsSinceReport(now);
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
        Instance<CUserManager> users(instance_of<CUserManager>(m_strDomain));
        if (sessions.valid() && users.valid()) {
            AddStatistics(*sessions.get(), upload, m_meter.unreported, seconds);
            if (book_user && upload) {
                users->UpdateTotalReceiveByte(m_strUser, m_meter.unreported, path);
            } else if (book_user) {
                users->UpdateTotalSendByte(m_strUser, m_meter.unreported, path);
            }
        }
        // Also runs when a manager was not valid, so those bytes are dropped and not booked later.
        // An exception skips both lines, which leaves the bytes and the time for the next report.
        m_meter.unreported = 0;
        m_meter.last_report_ms = now;
    } catch (const std::exception&) {
    }
}

int64_t CWebTransfer::DownloadDelay(int64_t bytes, int64_t total, bool& gone, int& speed,
                                    int& limit) {
    return Pace(false, bytes, total, gone, speed, limit);
}

int64_t CWebTransfer::UploadDelay(int64_t bytes, int64_t total, bool& gone, int& speed,
                                  int& limit) {
    return Pace(true, bytes, total, gone, speed, limit);
}

int64_t CWebTransfer::Pace(bool upload, int64_t bytes, int64_t total, bool& gone, int& speed,
                           int& limit) {
    gone = false;
    const uint32_t now = g_GetNowMS();
    // Measured before Step adds this piece, so the speed covers the earlier pieces of the window.
    speed = m_window.CurrentSpeed(now, total, m_nStartMS);
    try {
        limit = upload ? UploadLimit(speed, gone) : DownloadLimit(speed, gone);
    } catch (const std::exception&) {
        // Step takes a limit of 0 as no limit, so a failed lookup lets the transfer run on
        // unpaced.
        limit = 0;
    }
    // A kicked session also gets a delay of 0, so callers must look at gone before they take 0 as
    // leave to go on.
    return gone ? 0 : m_window.Step(now, bytes, limit);
}

int CWebTransfer::SessionSpeed(int speed, int parallel) {
    // The session's parallel transfers each keep to an equal part of its grant, so the session
    // moves about this one's speed times their number: the budgets are shared by what the
    // session moves, not by what one of its transfers does.
    return static_cast<int>(std::min<int64_t>(int64_t{speed} * parallel, INT_MAX));
}

bool CWebTransfer::SessionGone(CConnectionManager& sessions) const {
    // The record is filled only because the lookup needs somewhere to write; whether the id is
    // still known is all that counts.
    CConnection record;
    return !sessions.GetConnectionInfoById(m_nConnectionID, record);
}

int CWebTransfer::DownloadLimit(int speed, bool& gone) const {
    Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
    Instance<CUserManager> users(instance_of<CUserManager>(m_strDomain));
    if (!users.valid() || !sessions.valid()) {
        return 0;
    }
    // A link download is a session of its own: kicked, it stops.
    gone = SessionGone(*sessions.get());
    if (gone) {
        return 0;
    }
    // At least 1, because the count divides the limit below and may be 0 when no sub-session is
    // listed.
    const int parallel = std::max(1, sessions->GetWebSubSesCnts(false, m_nConnectionID, m_pKey));
    // The limit is asked for the session as a whole and then split: a grant of 900 KB/s over three
    // parallel downloads gives each 300.
    return users->GetDownloadLimitSpeed(m_strUser, SessionSpeed(speed, parallel), m_nConnectionID,
                                        true) /
           parallel;
}

int CWebTransfer::UploadLimit(int speed, bool& gone) const {
    Instance<CUserManager> users(instance_of<CUserManager>(m_strDomain));
    Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
    // Only a registered upload can be found kicked; one without a positive id goes on to the
    // user's limit. The flag is set here but not cleared, as Pace clears it before the call.
    if (sessions.valid() && m_nConnectionID > 0 && SessionGone(*sessions.get())) {
        gone = true;
        return 0;
    }
    if (!users.valid()) {
        return 0;
    }
    // Without a connection manager the upload counts as the only one and still keeps to the user's
    // limit, whereas a download then gets no limit.
    const int parallel =
        sessions.valid() ? std::max(1, sessions->GetWebSubSesCnts(true, m_nConnectionID, m_pKey))
                         : 1;
    return users->GetUploadLimitSpeed(m_strUser, SessionSpeed(speed, parallel), m_nConnectionID,
                                      true) /
           parallel;
}

void CWebTransfer::EndSubSessions() {
    // Set before anything can return or throw, so the destructor does not try again after a failed
    // attempt.
    m_bEnded = true;
    try {
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
        if (!sessions.valid()) {
            return;
        }
        // Each direction is removed only if this transfer was listed under it; a connection may
        // have carried both in turn.
        if (m_bUpSubSes) {
            sessions->DelWebSubSes(true, m_nConnectionID, m_pKey);
        }
        if (m_bDownSubSes) {
            sessions->DelWebSubSes(false, m_nConnectionID, m_pKey);
        }
        // AddLinkConnection sets no session id, so a link transfer normally has no uploading mark
        // to clear.
        if (!m_strSessionID.empty()) {
            sessions->SetWebUploading(m_strSessionID, false);
        }
    } catch (const std::exception&) {
    }
}

void CWebTransfer::EndLinkConnection() {
    try {
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_strDomain));
        // The order of the tests matters: the flag is cleared only once the manager is found, so a
        // call without one leaves the record for a later call, and a repeated call after removal
        // does nothing.
        if (sessions.valid() && std::exchange(m_bLinkConnection, false) && m_nConnectionID > 0) {
            sessions->DelConnection(m_nConnectionID);
        }
    } catch (const std::exception&) {
    }
}
