/*
 * Keeps the live sessions of one domain in m_mapConnection, with ids drawn from a pool, and offers
 * lookups, field access, site messages, login blocks and chart samples on top. A record enters
 * through StoreNewRecord, followed by StartSession, and leaves by having its statistics ended and
 * then going through EraseRecord, which returns the id. The recursive m_mutex guards records,
 * blocks and figures, so methods can call each other while holding it. Two timers on one strand
 * remove expired blocks and take chart samples; their pending waits are counted, because the
 * object deletes itself after Close and must not go while a handler is due.
 */
#include "domain/connection_manager.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>

#include "config/domain_log.h"
#include "config/ip_rule.h"
#include "config/option_manager.h"
#include "core/global_function.h"
#include "core/io_service.h"
#include "core/ip_address.h"
#include "domain/session_interfaces.h"
#include "domain/session_registry.h"
#include "domain/session_variable_sources.h"

namespace {

constexpr int kClientVersionLength = 64;
// A session's message log keeps its newest lines within this many bytes.
constexpr size_t kSiteMsgCap = 32 * 1024;

// XML character data: only "&" and "<" need escaping there.
CStdStr xml_text(const CStdStr& text) {
    CStdStr escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '&') {
            escaped += "&amp;";
        } else if (c == '<') {
            escaped += "&lt;";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

const char* protocol_element(ConnectionKind kind) {
    switch (kind) {
        case ConnectionKind::Web:
            return "<protocol>HTTP</protocol>";
        case ConnectionKind::Ftp:
            return "<protocol>FTP</protocol>";
        case ConnectionKind::Sftp:
            return "<protocol>SFTP</protocol>";
        default:
            return "<protocol>UNKONWN</protocol>";
    }
}

// Line breaks become spaces, so "\r\n" turns into two. AppendSiteMsg trims its log at "\r\n" and
// needs one message to be one line, and a break would also split the reply sent to an FTP client.
CStdStr one_line(CStdStr text) {
    text.Replace('\r', ' ');
    text.Replace('\n', ' ');
    return text;
}

}  // namespace

// An empty environment means the system clock and the process-wide id pool.
CConnectionManager::CConnectionManager(const CStdStr& strDomain)
    : CConnectionManager(strDomain, Environment()) {}

// The chart takes its start time from the parameter instead of calling Now(), so it does not
// depend on m_environment having been set up already.
CConnectionManager::CConnectionManager(const CStdStr& strDomain, const Environment& environment)
    : CMultiBase<CConnectionManager>(strDomain),
      m_strand(boost::asio::make_strand(g_io_service())),
      m_timerHammer(g_io_service()),
      m_timerClose(g_io_service()),
      m_Chart(environment.Now ? environment.Now() : std::time(nullptr)),
      m_timerStat(g_io_service()),
      m_environment(environment) {
    g_RegisterSessionVariableSources();
    {
        // The handler may run on another thread as soon as the wait is set up. Holding the mutex
        // makes it wait until ArmStatTimer has counted the wait.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        ArmStatTimer();
    }
    // Comes last, as the object can be found as the domain's session counter from here on.
    g_RegisterSessionCounter(m_strDomain, this);
}

// After Close the counter is no longer registered and the first call does nothing more. Ids of
// records still in the table go back to the pool, which may outlive this object.
CConnectionManager::~CConnectionManager() {
    UnregisterCounter();
    for (const auto& record : m_mapConnection) {
        Ids().Release(record.first);
    }
}

// Takes the domain's counter entry away if it is this object, and leaves an entry of another
// object alone. That makes a second call harmless.
void CConnectionManager::UnregisterCounter() {
    bool registered = false;
    {
        // The hold lasts to the end of this inner block, so it is released before the removal is
        // asked for.
        CSessionCounterHold counter = g_GetSessionCounter(m_strDomain);
        registered = counter.operator->() == static_cast<ISessionCounter*>(this);
    }
    // The domain manager creates a domain's registry only after the previous one of that name
    // was closed, so no other registry can take the name between the look and the removal.
    if (registered) {
        g_UnregisterSessionCounter(m_strDomain);
    }
}

// An environment clock governs blocks and chart samples. The times a CConnection sets in its
// constructor still come from the system clock.
int64_t CConnectionManager::Now() const {
    return m_environment.Now ? m_environment.Now() : static_cast<int64_t>(std::time(nullptr));
}

CSessionIdPool& CConnectionManager::Ids() const {
    return m_environment.Ids ? *m_environment.Ids : CSessionIdPool::Process();
}

// Hands the object over to itself: handle_close deletes it later, so the caller must not use it
// after this call. m_bClosing is set under the mutex before the timers are cancelled, which keeps
// the handlers and StartHammerTimer from arming new waits.
void CConnectionManager::Close() {
    UnregisterCounter();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_bClosing = true;
    m_timerHammer.cancel();
    m_timerStat.cancel();
    ArmCloseTimer();
}

// This wait is not counted like the others, as its handler is the one that deletes the object.
void CConnectionManager::ArmCloseTimer() {
    m_timerClose.expires_after(m_environment.ClosePoll);
    m_timerClose.async_wait(boost::asio::bind_executor(
        m_strand, [this](const boost::system::error_code& error) { handle_close(error); }));
}

void CConnectionManager::handle_close(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    std::unique_lock<std::recursive_mutex> lock(m_mutex);
    // The pending handlers hold a bare pointer to this object. A cancelled wait still runs its
    // handler, with an error, and that handler lowers the count; until both counts are 0 the
    // object must stay, so the check is put off by another ClosePoll.
    if (m_nHammerWaits != 0 || m_nStatWaits != 0) {
        m_timerHammer.cancel();
        m_timerStat.cancel();
        ArmCloseTimer();
        return;
    }
    // The mutex is a member: unlocking after the deletion would touch freed memory.
    lock.unlock();
    delete this;  // the registry handed ownership over with Close
}

// -1 stands for no id, and the callers pass it on as their own failure.
long CConnectionManager::CreateID() {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return Ids().Acquire();
    } catch (const std::exception&) {
        return -1;
    }
}

// StartSession runs after this method's lock is released, and just when the record was stored.
// Returns the new id or -1.
long CConnectionManager::AddConnection(CConnection connection) {
    long id = -1;
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        id = StoreNewRecord(std::move(connection));
    } catch (const std::exception&) {
        return -1;
    }
    if (id != -1) {
        StartSession();
    }
    return id;
}

// Serves both a new web session and a later request of a known one. A known session keeps its id
// and start time while the rest of the record is replaced, including the register time by which it
// expires. StartSession is not called again then, so a session that sends 50 requests is started
// once.
long CConnectionManager::AddWebConnection(CConnection connection) {
    if (!g_IsValidWebSessionId(connection.m_strWebSessionId)) {
        return -1;
    }
    long id = -1;
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = FindWebSession(connection.m_strWebSessionId);
        if (found != m_mapConnection.end()) {
            // Saved first, since the assignment overwrites it with the start time of the new
            // request's record.
            const std::time_t start_time = found->second.m_tStartTime;
            found->second = std::move(connection);
            found->second.m_tStartTime = start_time;
            m_bTransferCountDirty = true;
            return found->first;
        }
        // Copied before the record is moved away, because connection can no longer be relied on
        // for the name afterwards.
        const CStdStr user = connection.m_strUser;
        id = StoreNewRecord(std::move(connection));
        if (id == -1) {
            return -1;
        }
        if (!m_mapUserStat.count(user)) {
            m_mapUserStat[user] = CUserStatInfo();
        }
    } catch (const std::exception&) {
        // A failure after the record was stored does not undo the session: with a valid id the
        // method goes on and starts it.
        if (id == -1) {
            return -1;
        }
    }
    StartSession();
    return id;
}

// The callers hold m_mutex. An id that was acquired but could not be used goes back to the pool,
// so failures do not use ids up.
long CConnectionManager::StoreNewRecord(CConnection&& connection) {
    const long id = CreateID();
    if (id == -1) {
        return -1;
    }
    try {
        m_mapConnection[id] = std::move(connection);
    } catch (const std::exception&) {
        Ids().Release(id);
        return -1;
    }
    m_bTransferCountDirty = true;
    return id;
}

// Walks all records, since the table is ordered by session id and not by web session id. An id of
// invalid form ends the search at once. The caller must hold m_mutex for as long as it uses the
// iterator.
std::map<long, CConnection>::iterator CConnectionManager::FindWebSession(
    const CStdStr& strWebSessionId) {
    if (!g_IsValidWebSessionId(strWebSessionId)) {
        return m_mapConnection.end();
    }
    for (auto record = m_mapConnection.begin(); record != m_mapConnection.end(); ++record) {
        if (record->second.m_strWebSessionId == strWebSessionId) {
            return record;
        }
    }
    return m_mapConnection.end();
}

// The id is copied first because erasing ends the iterator. It is released last, so the pool
// cannot hand it out again while the old record is still in the table. The caller holds m_mutex
// and must not use the iterator afterwards.
void CConnectionManager::EraseRecord(std::map<long, CConnection>::iterator record) {
    const long id = record->first;
    m_mapConnection.erase(record);
    m_bTransferCountDirty = true;
    Ids().Release(id);
}

long CConnectionManager::GetSessionID(CStdStr strWebSessionId) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = FindWebSession(strWebSessionId);
        return found == m_mapConnection.end() ? -1 : found->first;
    } catch (const std::exception&) {
        return -1;
    }
}

// Compares names exactly, unlike GetConnectionInfoByName, which ignores case. With several
// sessions of one user the lowest id is returned, and -1 when there is none.
long CConnectionManager::GetSessionIDByUser(const CStdStr& strUser) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (const auto& record : m_mapConnection) {
            if (record.second.m_strUser == strUser) {
                return record.first;
            }
        }
    } catch (const std::exception&) {
    }
    return -1;
}

// Fills in a copy, so later changes to the session do not show in it. When the id is unknown,
// connection is left as it was.
bool CConnectionManager::GetConnectionInfoById(long id, CConnection& connection) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto found = m_mapConnection.find(id);
    if (found == m_mapConnection.end()) {
        return false;
    }
    connection = found->second;
    return true;
}

// The lock is released between the two lookups. If the session ends in between, the second lookup
// fails and the result is false.
bool CConnectionManager::GetConnectionInfoById(const CStdStr& strWebSessionId,
                                               CConnection& connection) {
    const long id = GetSessionID(strWebSessionId);
    return id != -1 && GetConnectionInfoById(id, connection);
}

// Takes the first match in id order and leaves connection untouched when there is none.
bool CConnectionManager::GetConnectionInfoByName(const CStdStr& strUser, CConnection& connection) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    for (const auto& record : m_mapConnection) {
        if (record.second.m_strUser.CompareNoCase(strUser) == 0) {
            connection = record.second;
            return true;
        }
    }
    return false;
}

void CConnectionManager::GetConnections(std::map<long, CConnection>& connections) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    connections = m_mapConnection;
}

// Lists the sessions in id order. Text fields pass through xml_text, because a user name or
// directory may hold "&" or "<" and would otherwise break the document.
CStdStr CConnectionManager::GetConnectionsXml() {
    CStdStr xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<alldata>\r\n";
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        for (const auto& record : m_mapConnection) {
            const CConnection& connection = record.second;
            CStdStr id;
            id.Format("%ld", record.first);
            xml += "<connection>\r\n";
            xml += "<id>" + id + "</id>";
            xml += "<username>" + xml_text(connection.m_strUser) + "</username>";
            xml += protocol_element(connection.GetKind());
            xml += "<ip>" + xml_text(connection.m_strIP) + "</ip>";
            xml += "<lastcommand>" + xml_text(connection.m_strLastCommand) + "</lastcommand>";
            xml += "<directory>" + xml_text(connection.m_strDir) + "</directory>\r\n";
            xml += "</connection>\r\n";
        }
    } catch (const std::exception&) {
    }
    xml += "</alldata>\r\n";
    return xml;
}

bool CConnectionManager::DeleteWebSessionFile(const CStdStr& strWebSessionId) {
    const CStdStr path = g_WebSessionFilePath(strWebSessionId);
    if (path.empty()) {
        return true;  // no file can belong to an id of another form
    }
    // A file already gone (expired, removed by hand) is what a logout wants, not a failure.
    return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// The two unnamed arguments have no effect. Returns 1 when the session was ended, 0 when it is
// unknown or its file could not be deleted.
int CConnectionManager::RemoveWebConnection(CStdStr strWebSessionId, CStdStr, CStdStr) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = FindWebSession(strWebSessionId);
        if (found == m_mapConnection.end()) {
            return 0;
        }
        // The file goes first: if it cannot be deleted the record stays, and the logout can be
        // tried again.
        if (!DeleteWebSessionFile(strWebSessionId)) {
            return 0;
        }
        // Called directly and not through EndStatistics, as the session file has been dealt with
        // above. It reads the record, so it comes before EraseRecord.
        EndSession(found->second.m_tRegisterTime, found->first, found->second.m_strUser);
        EraseRecord(found);
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

// Chooses the way of ending by the web session id. It does not remove the record, so callers do
// that afterwards.
void CConnectionManager::EndStatistics(long id, CConnection& connection) {
    if (!connection.m_strWebSessionId.empty()) {
        EndWebSession(connection);
    } else {
        EndSession(connection.m_tRegisterTime, id, connection.m_strUser);
    }
}

// An id that is already gone gives 0 and changes nothing, so a session may call this even after a
// kick has removed its record.
int CConnectionManager::DelConnection(long id) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = m_mapConnection.find(id);
        if (found == m_mapConnection.end()) {
            return 0;
        }
        EndStatistics(id, found->second);
        EraseRecord(found);
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

// Takes the lock anew for each entry, letting other threads in between, and therefore looks each
// record up again. A session listed with register time 1000 that has registered again at 1005 is
// kept; one still at 1000 is ended.
void CConnectionManager::ClearExpiredSession(std::map<long, CConnection>& expired) {
    for (const auto& listed : expired) {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = m_mapConnection.find(listed.first);
        if (found == m_mapConnection.end() || found->second.m_strWebSessionId.empty()) {
            continue;
        }
        // A request that registered the session since the list was taken keeps it alive.
        if (found->second.m_tRegisterTime > listed.second.m_tRegisterTime) {
            continue;
        }
        EndWebSession(found->second);
        EraseRecord(found);
    }
}

// Ends the sessions in ascending id order without comparing register times, so the caller's choice
// is final. Ids that are unknown or do not belong to a web session are passed over.
void CConnectionManager::ClearExpiredSession(const std::vector<int32_t>& ids) {
    std::vector<int32_t> ordered(ids);
    std::sort(ordered.begin(), ordered.end());
    for (const int32_t id : ordered) {
        // The try block sits inside the loop so that a failure with one session does not keep the
        // others from being ended.
        try {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            const auto found = m_mapConnection.find(id);
            if (found == m_mapConnection.end() || found->second.m_strWebSessionId.empty()) {
                continue;
            }
            EndWebSession(found->second);
            EraseRecord(found);
        } catch (const std::exception&) {
        }
    }
}

std::vector<CAccountSession> CConnectionManager::GetSessions() {
    std::vector<CAccountSession> sessions;
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    sessions.reserve(m_mapConnection.size());
    for (const auto& [id, connection] : m_mapConnection) {
        CAccountSession session;
        // The cast loses nothing, as session ids end at 9999999.
        session.Id = static_cast<int32_t>(id);
        session.User = connection.m_strUser;
        session.IP = connection.m_strIP;
        session.WebSessionId = connection.m_strWebSessionId;
        session.RegisterTime = static_cast<int64_t>(connection.m_tRegisterTime);
        session.TransferState = connection.m_nTransferState;
        sessions.push_back(std::move(session));
    }
    return sessions;
}

void CConnectionManager::SetWebUploading(const CStdStr& strWebSessionId, bool uploading) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = FindWebSession(strWebSessionId);
        if (found != m_mapConnection.end()) {
            found->second.m_bWebUploading = uploading;
        }
    } catch (const std::exception&) {
    }
}

bool CConnectionManager::GetWebUploading(const CStdStr& strWebSessionId) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = FindWebSession(strWebSessionId);
        return found != m_mapConnection.end() && found->second.m_bWebUploading;
    } catch (const std::exception&) {
        return false;
    }
}

// Shared body of the text setters: member is a pointer to one of the text fields of CConnection.
// Returns 1 when the value was stored and 0 for an unknown id or a failure.
template <typename Member>
int CConnectionManager::SetField(long id, Member member, const CStdStr& value) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = m_mapConnection.find(id);
        if (found == m_mapConnection.end()) {
            return 0;
        }
        found->second.*member = value;
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

// An unknown id and an empty field both give an empty string, so the result cannot tell whether
// the session exists.
template <typename Member>
CStdStr CConnectionManager::GetField(long id, Member member) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = m_mapConnection.find(id);
        if (found != m_mapConnection.end()) {
            return found->second.*member;
        }
    } catch (const std::exception&) {
    }
    return CStdStr();
}

// The mutex is held across both steps, although SetField takes it again, so that no other thread
// sees the new name without its entry in the user figures. An entry that exists is left alone and
// keeps what it has counted.
int CConnectionManager::SetUserName(long id, CStdStr strUser) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (SetField(id, &CConnection::m_strUser, strUser) == 0) {
            return 0;
        }
        if (!m_mapUserStat.count(strUser)) {
            m_mapUserStat[strUser] = CUserStatInfo();
        }
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

CStdStr CConnectionManager::GetUserName(long id) { return GetField(id, &CConnection::m_strUser); }

int CConnectionManager::SetIP(long id, CStdStr strIP) {
    return SetField(id, &CConnection::m_strIP, strIP);
}

CStdStr CConnectionManager::GetIP(long id) { return GetField(id, &CConnection::m_strIP); }

int CConnectionManager::ChangeLastCommand(long id, CStdStr strCommand) {
    return SetField(id, &CConnection::m_strLastCommand, strCommand);
}

CStdStr CConnectionManager::GetLastCommand(long id) {
    return GetField(id, &CConnection::m_strLastCommand);
}

int CConnectionManager::ChangeDir(long id, CStdStr strDir) {
    return SetField(id, &CConnection::m_strDir, strDir);
}

CStdStr CConnectionManager::GetDir(long id) { return GetField(id, &CConnection::m_strDir); }

int CConnectionManager::SetLastFile(long id, CStdStr strFile) {
    return SetField(id, &CConnection::m_strLastFile, strFile);
}

CStdStr CConnectionManager::GetLastFile(long id) {
    return GetField(id, &CConnection::m_strLastFile);
}

int CConnectionManager::SetLastDir(long id, CStdStr strDir) {
    return SetField(id, &CConnection::m_strLastDir, strDir);
}

CStdStr CConnectionManager::GetLastDir(long id) { return GetField(id, &CConnection::m_strLastDir); }

CStdStr CConnectionManager::GetSiteMsg(long id) { return GetField(id, &CConnection::m_strSiteMsg); }

// Keeps the first 64 characters, which limits what a client can make the record hold.
int CConnectionManager::SetClientVersion(long id, const CStdStr& strVersion) {
    return SetField(id, &CConnection::m_strClientVersion, strVersion.Left(kClientVersionLength));
}

CStdStr CConnectionManager::GetClientVersion(long id) {
    return GetField(id, &CConnection::m_strClientVersion);
}

int CConnectionManager::SetOldFilePath(long id, CStdStr strPath) {
    return SetField(id, &CConnection::m_strOldFilePath, strPath);
}

CStdStr CConnectionManager::GetOldFilePath(long id) {
    return GetField(id, &CConnection::m_strOldFilePath);
}

int CConnectionManager::SetNewFilePath(long id, CStdStr strPath) {
    return SetField(id, &CConnection::m_strNewFilePath, strPath);
}

CStdStr CConnectionManager::GetNewFilePath(long id) {
    return GetField(id, &CConnection::m_strNewFilePath);
}

// Anti-hammer.

bool CConnectionManager::IncLoginFailedCount(const CStdStr& strIP, const CStdStr& strUser,
                                             int failuresToBlock, int blockSeconds,
                                             int windowSeconds) {
    bool blocked = false;
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        {
            // Looks the options up by domain name; without them there is no whitelist and the
            // failure is counted.
            CMultiBase<COptionManager>::PTR options(
                CMultiBase<COptionManager>::getinstance(m_strDomain));
            if (options.valid()) {
                std::vector<CWhitelistIp> white_list;
                options->GetWhiteList(white_list);
                // One matching entry is enough. A whitelisted address leaves before CountFailure,
                // so its failures are not counted at all.
                for (const CWhitelistIp& entry : white_list) {
                    if (g_CheckIpMask(entry.Ip, false, strIP) == 1) {
                        return false;
                    }
                }
            }
        }
        const CAntiHammer::FailureResult result = m_AntiHammer.CountFailure(
            strIP, strUser, failuresToBlock, blockSeconds, windowSeconds, Now());
        if (result == CAntiHammer::FailureResult::Counted) {
            return false;
        }
        // Set before the log line and the timer, so a failure in either still reports the address
        // as blocked.
        blocked = true;
        // When a longer block already stands, nothing was changed and no line is written, but the
        // caller still gets true. The line names the address key, under which the block is kept.
        if (result == CAntiHammer::FailureResult::Blocked) {
            CStdStr line;
            line.Format("IP address:%s is blocked for %d seconds.", g_ClientAddressKey(strIP),
                        blockSeconds);
            // One line an address for each block: kept past the log's cap.
            AddToDomainLog(line, DOMAIN_LOG_SECURITY, CDomainLog::Cap::Exempt,
                           CLogOwner::Address(g_ClientAddressKey(strIP)));
        }
        StartHammerTimer();
    } catch (const std::exception&) {
    }
    return blocked;
}

// Meant for a successful login: failures of other users from the same address stay counted.
void CConnectionManager::ClearLoginFailedCnt(const CStdStr& strIP, const CStdStr& strUser) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_AntiHammer.ClearFailures(strIP, strUser);
    } catch (const std::exception&) {
    }
}

void CConnectionManager::ClearAllLoginFailures(const CStdStr& strIP) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_AntiHammer.ClearAllFailures(strIP);
    } catch (const std::exception&) {
    }
}

bool CConnectionManager::IsIpBlocked(const CStdStr& strIP) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_AntiHammer.IsBlocked(strIP);
    } catch (const std::exception&) {
        return false;
    }
}

int CConnectionManager::HammerSecondsLeft(const CStdStr& strIP) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_AntiHammer.SecondsLeft(strIP, Now());
    } catch (const std::exception&) {
        return 0;
    }
}

void CConnectionManager::GetBlockedHammerIPList(std::map<CStdStr, int>& blocked) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_AntiHammer.GetBlocked(blocked, Now());
}

// The key is stored as given and may be a range. Returns false if storing the block failed.
bool CConnectionManager::AddIpToBlockedHammerIPList(const CStdStr& strKey, int seconds) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_AntiHammer.AddBlock(strKey, seconds, Now());
        StartHammerTimer();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// The key must be the exact text the block is stored under; for a block made by failed logins that
// is the address key. The timer is left running and stops by itself when it finds no blocks.
bool CConnectionManager::DelIpToBlockedHammerIPList(const CStdStr& strKey) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_AntiHammer.DeleteBlock(strKey);
    } catch (const std::exception&) {
        return false;
    }
}

// Can be called at any time: without blocks, or once the registry is closing, it does nothing. If
// the timer is already armed, its period begins anew.
void CConnectionManager::StartHammerTimer() {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!m_AntiHammer.HasBlocks() || m_bClosing) {
            return;
        }
        ArmHammerTimer();
    } catch (const std::exception&) {
    }
}

void CConnectionManager::ArmHammerTimer() {
    // Setting the expiry cancels a pending wait, whose handler then only counts itself out.
    m_timerHammer.expires_after(m_environment.HammerPeriod);
    m_timerHammer.async_wait(boost::asio::bind_executor(
        m_strand,
        [this](const boost::system::error_code& error) { handle_caculate_hammer_timeout(error); }));
    // Counted after async_wait has returned, so an exception there leaves the count right. The
    // handler cannot lower it too early, because the callers hold m_mutex and the handler waits
    // for it.
    ++m_nHammerWaits;
}

void CConnectionManager::handle_caculate_hammer_timeout(const boost::system::error_code& error) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Comes before the returns below, so cancelled waits are counted out as well. Otherwise
    // handle_close would wait for them without end.
    --m_nHammerWaits;
    if (error || m_bClosing) {
        return;
    }
    try {
        if (!m_AntiHammer.HasBlocks()) {
            m_timerHammer.cancel();
            return;
        }
        // The timer is armed again even if this removed the last block. The next run then finds
        // none and lets the timer rest.
        m_AntiHammer.Expire(Now());
        ArmHammerTimer();
    } catch (const std::exception&) {
    }
}

// Site messages, protocol, domain start and the domain-log relay.

void CConnectionManager::DomainStart() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Ends the stopping state that KickAllCtrlCon began.
    m_bDomainStopping = false;
}

void CConnectionManager::AppendSiteMsg(CConnection& connection, const CStdStr& strTime,
                                       const CStdStr& strSender, const CStdStr& strText) {
    CStdStr& log = connection.m_strSiteMsg;
    log += "[" + strTime + "] " + strSender + ": " + strText + "\r\n";
    // The oldest whole lines go first; the newest line always stays.
    while (log.size() > kSiteMsgCap) {
        const size_t line_end = log.find("\r\n");
        // Stops when a single line is left, that is when its line end is also the end of the log,
        // so a message longer than the cap is kept whole. With 33000 bytes and a first line of
        // 300, one round leaves 32700, which is below 32768.
        if (line_end == std::string::npos || line_end + 2 >= log.size()) {
            break;
        }
        log.erase(0, line_end + 2);
    }
}

// The sender shown is the session's own user name. An unknown id is ignored.
void CConnectionManager::AddSiteMsg(long id, CStdStr strText) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = m_mapConnection.find(id);
        if (found == m_mapConnection.end()) {
            return;
        }
        AppendSiteMsg(found->second, g_GetCurrentTimeGMT(), found->second.m_strUser,
                      one_line(strText));
    } catch (const std::exception&) {
    }
}

// Reaches FTP sessions alone; for other kinds nothing is sent or logged. The text is made one line
// before use, because it becomes part of a single reply.
void CConnectionManager::SendSiteMsg(long id, CStdStr strText) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = m_mapConnection.find(id);
        if (found == m_mapConnection.end() || !found->second.m_pFtpSession) {
            return;
        }
        const CStdStr text = one_line(strText);
        AppendSiteMsg(found->second, g_GetCurrentTimeGMT(), "Local Manager", text);
        found->second.m_pFtpSession->SendResponse("214 " + text);
    } catch (const std::exception&) {
    }
}

void CConnectionManager::BroadcastSiteMsg(CStdStr strText) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Taken once, so all sessions show the same time for the message.
        const CStdStr time = g_GetCurrentTimeGMT();
        const CStdStr text = one_line(strText);
        for (auto& record : m_mapConnection) {
            if (!record.second.m_pFtpSession) {
                continue;
            }
            AppendSiteMsg(record.second, time, "Local Manager", text);
            record.second.m_pFtpSession->SendResponse("214 " + text);
        }
    } catch (const std::exception&) {
    }
}

// Returns the number stored by the session, which is separate from GetKind. 0 also stands for an
// unknown id.
int CConnectionManager::GetProtocolType(long id) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = m_mapConnection.find(id);
        return found == m_mapConnection.end() ? 0 : found->second.m_nProtocol;
    } catch (const std::exception&) {
        return 0;
    }
}

int CConnectionManager::GetProtocolType(const CStdStr& strWebSessionId) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = FindWebSession(strWebSessionId);
        return found == m_mapConnection.end() ? 0 : found->second.m_nProtocol;
    } catch (const std::exception&) {
        return 0;
    }
}

void CConnectionManager::SetProtocolType(long id, int protocol) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = m_mapConnection.find(id);
        if (found != m_mapConnection.end()) {
            found->second.m_nProtocol = protocol;
        }
    } catch (const std::exception&) {
    }
}

// The text is dropped when the domain has no log at the moment.
void CConnectionManager::AddToDomainLog(const CStdStr& strText, int category, CDomainLog::Cap cap,
                                        const CLogOwner& owner) {
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
    if (log.valid()) {
        log->AddLog(category, strText, cap, owner);
    }
}

// Statistics timer and charts.

void CConnectionManager::ArmStatTimer() {
    m_timerStat.expires_after(m_environment.StatPeriod);
    m_timerStat.async_wait(boost::asio::bind_executor(
        m_strand, [this](const boost::system::error_code& error) { stat_handle_timer(error); }));
    // Counted under the mutex for the same reason as in ArmHammerTimer.
    ++m_nStatWaits;
}

void CConnectionManager::stat_handle_timer(const boost::system::error_code& error) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Counted out first, so that a cancelled wait does not hold up the deletion after Close.
    --m_nStatWaits;
    if (error || m_bClosing) {
        return;
    }
    try {
        m_Statistic.m_nCurSessions = static_cast<int>(m_mapConnection.size());
        // The current speeds are added up from zero on each tick, so sessions that have ended
        // since the last one drop out.
        m_Statistic.m_dDownloadSpeed = 0;
        m_Statistic.m_dUploadSpeed = 0;
        for (const auto& entry : m_mapSessionStat) {
            m_Statistic.m_dDownloadSpeed += entry.second.m_dDownloadSpeed;
            m_Statistic.m_dUploadSpeed += entry.second.m_dUploadSpeed;
        }
        // A point is the mean speed over its tick: the bytes counted since the previous point
        // over the period, so the area under a chart is what the byte figures count.
        const double kilobyte_seconds =
            1024.0 * std::chrono::duration<double>(m_environment.StatPeriod).count();
        // With a period of 2 seconds, 10240 more bytes give 10240 / (1024 * 2) = 5 KB/s. The
        // session value is the larger of the count kept since the last sample and the sessions
        // open now.
        m_Chart.AddSample(
            (m_Statistic.m_llDownloadBytes - m_llDownloadBytesSampled) / kilobyte_seconds,
            (m_Statistic.m_llUploadBytes - m_llUploadBytesSampled) / kilobyte_seconds,
            std::max(m_nSessionsSinceSample, m_Statistic.m_nCurSessions), Now());
        // The marks move after the sample was added. If adding it fails they stay, and the next
        // point takes in the bytes of the lost one.
        m_llDownloadBytesSampled = m_Statistic.m_llDownloadBytes;
        m_llUploadBytesSampled = m_Statistic.m_llUploadBytes;
        // The count for the next tick begins with the sessions that are open now.
        m_nSessionsSinceSample = m_Statistic.m_nCurSessions;
    } catch (const std::exception&) {
        // A lost sample must not stop the charts for good.
    }
    try {
        // Outside the first try block, so it is reached after a failed sample too.
        ArmStatTimer();
    } catch (const std::exception&) {
    }
}

// Returns an empty text when the chart cannot be produced.
CStdStr CConnectionManager::GetChartData(int scale, int kind) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        return m_Chart.GetChartData(scale, kind);
    } catch (const std::exception&) {
        return CStdStr();
    }
}
