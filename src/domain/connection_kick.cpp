/*
 * Ends sessions from the server's side, by id, user name, address or all together, and decides
 * whether a further archive or copy job may start. A kick goes through CloseAndEnd, which closes
 * the protocol session, removes its transfer entries and ends its statistics; the caller then
 * removes the record. Closing can change m_mapConnection on the same thread, so loops gather ids
 * or copy the table first. The methods call each other with m_mutex held, which works because it
 * is recursive.
 */
#include <exception>
#include <vector>

#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "core/ip_address.h"
#include "domain/connection_manager.h"
#include "domain/session_interfaces.h"
#include "domain/session_registry.h"

namespace {

// The table default of MaxThreadPool, for a registry used before the server-wide options exist.
constexpr int kDefaultThreadPool = 8;

bool is_job_command(const CStdStr& command) {
    return command == "ZIP" || command == "UNZIP" || command == "COPY";
}

}  // namespace

// The record itself stays; removing it is the caller's part. The connection passed in must not
// refer into m_mapConnection, since closing may erase that very record; both callers pass a copy.
void CConnectionManager::CloseAndEnd(long id, const CConnection& connection) {
    switch (connection.GetKind()) {
        case ConnectionKind::Ftp:
            connection.m_pFtpSession->Close();
            break;
        case ConnectionKind::Sftp:
            connection.m_pSftpSession->close();
            break;
        default:
            // A web session ends with its session file, which ending its statistics deletes.
            break;
    }
    // Whatever the recorded state says, a kicked session must not keep a share of the server's
    // bandwidth.
    if (IServerSessionTables* tables = g_GetServerSessionTables()) {
        tables->DeleteTraSes(id, CON_TRANSFER_UPLOAD);
        tables->DeleteTraSes(id, CON_TRANSFER_DOWNLOAD);
    }
    // EndStatistics takes a reference it may write to, so it gets a copy of its own.
    CConnection ended = connection;
    EndStatistics(id, ended);
}

// Returns 1 when the session was found and ended, 0 for an unknown id or a failure.
int CConnectionManager::KickConnection(long id) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = m_mapConnection.find(id);
        if (found == m_mapConnection.end()) {
            return 0;
        }
        // A copy, because the close may erase the record and leave the iterator dangling; the id
        // is looked up afresh afterwards.
        const CConnection connection = found->second;
        CloseAndEnd(id, connection);
        // The close may have run the session's own DelConnection on this thread.
        const auto still = m_mapConnection.find(id);
        if (still != m_mapConnection.end()) {
            EraseRecord(still);
        }
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

// The block is placed before the kicks, so it already stands when the client tries to come back.
// It needs block to be 1 and at least one minute; 5 minutes give 300 seconds. It applies to strIP
// as passed, not to the address recorded for the id.
int CConnectionManager::KickConnectionByAdmin(long id, int block, int minutes, const CStdStr& strIP,
                                              const CStdStr& strMessage, int wholeAddress) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (block == 1 && minutes >= 1) {
            const int64_t seconds = static_cast<int64_t>(minutes) * 60;
            if (m_AntiHammer.ExtendBlock(strIP, Now() + seconds)) {
                CStdStr line;
                line.Format("IP address:%s is blocked for %d seconds.", strIP,
                            static_cast<int>(seconds));
                AddToDomainLog(line, DOMAIN_LOG_SECURITY, CDomainLog::Cap::Exempt,
                               CLogOwner::Address(g_ClientAddressKey(strIP)));
            }
            // Also called when a longer block already stood and nothing was stored.
            StartHammerTimer();
        }
        // Must come before the kick: afterwards the record is gone and the message would find no
        // session.
        if (!strMessage.empty()) {
            SendSiteMsg(id, strMessage);
        }
        if (wholeAddress != 1) {
            return KickConnection(id);
        }
        // The ids are gathered first because KickConnection erases from the table being walked.
        // Addresses are compared as text, and the id plays no part here.
        std::vector<long> ids;
        for (const auto& record : m_mapConnection) {
            if (record.second.m_strIP == strIP) {
                ids.push_back(record.first);
            }
        }
        for (const long kicked : ids) {
            KickConnection(kicked);
        }
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

// User names match without regard to case, and every session of the user is ended. The result is 0
// whether or not one matched.
int CConnectionManager::KickUserName(const CStdStr& strUser) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        std::vector<long> ids;
        for (const auto& record : m_mapConnection) {
            if (record.second.m_strUser.CompareNoCase(strUser) == 0) {
                ids.push_back(record.first);
            }
        }
        for (const long kicked : ids) {
            KickConnection(kicked);
        }
    } catch (const std::exception&) {
    }
    return 0;
}

int CConnectionManager::KickAllConnections() {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Every record stays in the table while the others end, as the per-user figures expect.
        const std::map<long, CConnection> all = m_mapConnection;
        // Walks the copy, because a close may erase records from the table itself.
        for (const auto& record : all) {
            CloseAndEnd(record.first, record.second);
        }
        // Releases just the ids still in the table; a session that removed itself during its close
        // has already given its id back.
        for (const auto& record : m_mapConnection) {
            Ids().Release(record.first);
        }
        m_mapConnection.clear();
        m_mapUserStat.clear();
        m_mapSessionStat.clear();
        m_bTransferCountDirty = true;
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

// Refuses nothing that is under way: sessions with a transfer in progress stay, the idle ones go.
// The stopping mark remains until DomainStart clears it.
int CConnectionManager::KickAllCtrlCon() {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_bDomainStopping = true;
        std::vector<long> ids;
        for (const auto& record : m_mapConnection) {
            if (record.second.m_nTransferState == CON_TRANSFER_IDLE) {
                ids.push_back(record.first);
            }
        }
        for (const long kicked : ids) {
            KickConnection(kicked);
        }
        return 1;
    } catch (const std::exception&) {
        return 0;
    }
}

// A session may have one job at a time, and the domain's jobs together leave one worker free: with
// 8 workers a seventh job is allowed and an eighth refused. An id not in the table passes the
// first check.
bool CConnectionManager::CanZipUnzip(long id) {
    if (id < 0) {
        return false;
    }
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto own = m_mapConnection.find(id);
        if (own != m_mapConnection.end() && is_job_command(own->second.m_strLastCommand)) {
            return false;
        }
        int threads = kDefaultThreadPool;
        if (CSingletonBase<CGlobalOptionManager>::exists()) {
            threads = CSingletonBase<CGlobalOptionManager>::instance()->GetOptionVal(
                GlobalOption::MaxThreadPool);
        }
        // One worker always stays free for other work, so a pool below two still allows one job.
        if (threads < 2) {
            threads = 2;
        }
        int jobs = 0;
        for (const auto& record : m_mapConnection) {
            // The counter moves just for records with a running job, and the walk ends as soon as
            // the limit is reached.
            if (is_job_command(record.second.m_strLastCommand) && ++jobs >= threads - 1) {
                return false;
            }
        }
        return true;
    } catch (const std::exception&) {
        return true;
    }
}
