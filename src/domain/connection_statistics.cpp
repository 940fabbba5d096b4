/*
 * Counts sessions and adds up transfer bytes, files and speeds at three levels: domain totals in
 * m_Statistic, sessions in m_mapSessionStat and users in m_mapUserStat. Transfer reports always
 * reach the domain totals first, and go on to the session and user figures only while
 * m_mapConnection still holds the session. Ending a session drops its own figures but leaves the
 * domain totals. The shared state is guarded by m_mutex, which has to be recursive because
 * EndWebSession calls EndSession while holding it. Averages, totals and current speeds of the
 * domain are worked out when GetConStatistic asks for them.
 */
#include <algorithm>
#include <climits>
#include <exception>

#include "core/ip_address.h"
#include "domain/connection_manager.h"
#include "domain/session_registry.h"

namespace {

constexpr double kBytesPerKB = 1024.0;
constexpr int kHoursKept = 24;

// m_mapSessionStat is keyed by the decimal text of the id, m_mapConnection by the number itself,
// so each lookup of session figures goes through this conversion.
CStdStr stat_key(long id) {
    CStdStr key;
    key.Format("%ld", id);
    return key;
}

// A plain cast could turn a large value negative; here 3,000,000,000 becomes INT_MAX,
// 2,147,483,647.
int clamp_to_int(int64_t value) {
    return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

// Gives KB per second: 2,097,152 bytes in 4 seconds are 2048 KB / 4 = 512. The caller must make
// sure that seconds is above zero.
double speed(int64_t bytes, double seconds) { return bytes / kBytesPerKB / seconds; }

// The direction's members of a session's figures.
struct Direction {
    // The members are references bound to one side of the statistic, so writing through a
    // Direction changes the statistic itself. It must not outlive the statistic it was built from.
    Direction(CSessionTransferStatistic& statistic, bool upload)
        : Bytes(upload ? statistic.m_llUploadBytes : statistic.m_llDownloadBytes),
          Seconds(upload ? statistic.m_dUploadSeconds : statistic.m_dDownloadSeconds),
          AvgSpeed(upload ? statistic.m_dUploadAvgSpeed : statistic.m_dDownloadAvgSpeed),
          Speed(upload ? statistic.m_dUploadSpeed : statistic.m_dDownloadSpeed),
          Files(upload ? statistic.m_llUploadFiles : statistic.m_llDownloadFiles),
          Transfers(upload ? statistic.m_mapUploadSpeed : statistic.m_mapDownloadSpeed) {}

    int64_t& Bytes;
    double& Seconds;
    double& AvgSpeed;
    double& Speed;
    int64_t& Files;
    // The last reported speed of each parallel transfer. The pointer only identifies the transfer
    // and is not followed in these methods.
    std::map<const Web_Server*, double>& Transfers;
};

// Clears only the figures that join both directions. The bytes and seconds of each direction stay,
// so the next report starts a new overall average while the direction's average goes on from its
// old sums.
void reset_overall(CSessionTransferStatistic& statistic) {
    statistic.m_dAvgSpeed = 0;
    statistic.m_llTotalBytes = 0;
    statistic.m_dTotalSeconds = 0;
}

}  // namespace

int CConnectionManager::GetAllSessionCount() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return static_cast<int>(m_mapConnection.size());
}

// Both addresses are turned into keys by the same function, so sessions are matched by key and not
// by the raw address text. A failure answers 0, the same as no session.
int CConnectionManager::GetIpSessionCount(const CStdStr& strIP) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const CStdStr key = g_ClientAddressKey(strIP);
        return static_cast<int>(std::count_if(
            m_mapConnection.begin(), m_mapConnection.end(), [&key](const auto& record) {
                return g_ClientAddressKey(record.second.m_strIP) == key;
            }));
    } catch (const std::exception&) {
        return 0;
    }
}

// The derived fields are refreshed inside m_Statistic and copied out last, so an exception before
// the copy leaves the caller's structure as it was.
void CConnectionManager::GetConStatistic(CStatistic& statistic) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const int64_t now = Now();
        m_Statistic.m_nCurSessions = static_cast<int>(m_mapConnection.size());
        // Running and ended sessions are counted apart: 3 open and 7 ended give a total of 10.
        m_Statistic.m_nTotalSessions = m_Statistic.m_nCurSessions + m_nEndedSessions;
        m_Statistic.m_nLast24hSessions = 0;
        for (const auto& hour : m_mapHourSessions) {
            m_Statistic.m_nLast24hSessions += hour.second;
        }
        int64_t running_seconds = 0;
        for (const auto& record : m_mapConnection) {
            const int64_t length = now - record.second.m_tRegisterTime;
            running_seconds += length;
            // A session still running can set the record. It is kept in m_Statistic, where
            // EndSession compares against it too.
            if (length > m_Statistic.m_nMaxSessionSeconds) {
                m_Statistic.m_nMaxSessionSeconds = clamp_to_int(length);
            }
        }
        // The average covers running and ended sessions: two running for 100 and 200 seconds and
        // one ended after 300 give 600 / 3 = 200. Without any session the division is skipped.
        m_Statistic.m_nAvgSessionSeconds =
            m_Statistic.m_nTotalSessions == 0
                ? 0
                : clamp_to_int((running_seconds + m_llEndedSessionSeconds) /
                               m_Statistic.m_nTotalSessions);
        // With no measured time the byte count is shown in KB, as if the transfer had taken one
        // second, which avoids a division by zero.
        m_Statistic.m_dDownloadAvgSpeed =
            m_dDownloadSeconds > 0 ? speed(m_Statistic.m_llDownloadBytes, m_dDownloadSeconds)
                                   : m_Statistic.m_llDownloadBytes / kBytesPerKB;
        m_Statistic.m_dUploadAvgSpeed = m_dUploadSeconds > 0
                                            ? speed(m_Statistic.m_llUploadBytes, m_dUploadSeconds)
                                            : m_Statistic.m_llUploadBytes / kBytesPerKB;
        // Both sums start from zero because the fields still hold the result of the previous call.
        m_Statistic.m_dDownloadSpeed = 0;
        m_Statistic.m_dUploadSpeed = 0;
        for (const auto& entry : m_mapSessionStat) {
            m_Statistic.m_dDownloadSpeed += entry.second.m_dDownloadSpeed;
            m_Statistic.m_dUploadSpeed += entry.second.m_dUploadSpeed;
        }
        statistic = m_Statistic;
    } catch (const std::exception&) {
    }
}

// The peaks are taken from the size of m_mapConnection, so the new session counts in them only
// when its record is already there.
void CConnectionManager::StartSession() {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Numbers the hours: times from 7200 to 10799 seconds all give key 2.
        const int key = static_cast<int>(Now() / 3600);
        if (key != m_nLastHourKey) {
            // The first session of a new hour drops the old buckets. With key 1000,
            // lower_bound(976) makes the erase stop before bucket 976, so that one and the later
            // ones stay.
            m_mapHourSessions.erase(m_mapHourSessions.begin(),
                                    m_mapHourSessions.lower_bound(key - kHoursKept));
            m_mapHourSessions[key] = 0;
        }
        ++m_mapHourSessions[key];
        m_nLastHourKey = key;
        const int sessions = static_cast<int>(m_mapConnection.size());
        if (sessions > m_Statistic.m_nPeakSessions) {
            m_Statistic.m_nPeakSessions = sessions;
        }
        // Holds the highest session count seen since the value was last lowered; this method only
        // raises it.
        m_nSessionsSinceSample = std::max(m_nSessionsSinceSample, sessions);
    } catch (const std::exception&) {
        return;
    }
    // The lock taken above has been released by now, so this call into the server-wide tables does
    // not add to the time it is held.
    if (IServerSessionTables* tables = g_GetServerSessionTables()) {
        tables->SetServerMaxOnlineSessions();
    }
}

// Moves the session's length into the ended sums, then removes its figures. The user's figures go
// only with the user's last session.
void CConnectionManager::EndSession(long registerTime, long id, const CStdStr& strUser) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        ++m_nEndedSessions;
        const int64_t length = Now() - registerTime;
        m_llEndedSessionSeconds += length;
        if (length > m_Statistic.m_nMaxSessionSeconds) {
            m_Statistic.m_nMaxSessionSeconds = clamp_to_int(length);
        }
        m_mapSessionStat.erase(stat_key(id));
        const auto user = m_mapUserStat.find(strUser);
        if (user == m_mapUserStat.end()) {
            return;
        }
        const bool other_session =
            std::any_of(m_mapConnection.begin(), m_mapConnection.end(), [&](const auto& record) {
                // The ending session may still be in m_mapConnection, so its own id is left out;
                // otherwise it would count as another session and keep the user's entry alive.
                // User names match without regard to case.
                return record.first != id && record.second.m_strUser.CompareNoCase(strUser) == 0;
            });
        if (!other_session) {
            m_mapUserStat.erase(user);
        }
    } catch (const std::exception&) {
    }
}

void CConnectionManager::EndWebSession(CConnection& connection) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // The session counts as ended only when the deletion succeeds, so a call whose deletion
        // fails leaves the figures alone.
        if (!DeleteWebSessionFile(connection.m_strWebSessionId)) {
            return;
        }
        EndSession(connection.m_tRegisterTime, GetSessionID(connection.m_strWebSessionId),
                   connection.m_strUser);
    } catch (const std::exception&) {
    }
}

void CConnectionManager::IncTransferFileCnt(bool upload, long id) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // The domain's file count rises even when the session is already gone.
        ++(upload ? m_Statistic.m_nUploadFiles : m_Statistic.m_nDownloadFiles);
        // A report that arrives after its session ended would leave an entry nothing removes.
        const auto record = m_mapConnection.find(id);
        if (record == m_mapConnection.end()) {
            return;
        }
        // The first report of a session creates its entry here. The temporary Direction is enough,
        // since its Files member refers into the stored entry.
        ++Direction(m_mapSessionStat[stat_key(id)], upload).Files;
        const auto user = m_mapUserStat.find(record->second.m_strUser);
        // User figures are only updated where an entry exists; a report does not create one.
        if (user != m_mapUserStat.end()) {
            ++(upload ? user->second.m_nUploadFiles : user->second.m_nDownloadFiles);
        }
    } catch (const std::exception&) {
    }
}

void CConnectionManager::IncTransfStatis(bool upload, long id, int64_t bytes, double seconds,
                                         const Web_Server* transfer) {
    // Written as a negation so that NaN is refused along with zero and negative times. The bytes
    // of such a report are not counted at any level.
    if (!(seconds > 0)) {
        return;
    }
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        (upload ? m_Statistic.m_llUploadBytes : m_Statistic.m_llDownloadBytes) += bytes;
        (upload ? m_dUploadSeconds : m_dDownloadSeconds) += seconds;
        // A late report of an ended session would leave a current speed that no end resets and
        // that every domain speed would go on counting.
        const auto record = m_mapConnection.find(id);
        if (record == m_mapConnection.end()) {
            return;
        }

        const CStdStr key = stat_key(id);
        const auto stored = m_mapSessionStat.find(key);
        // The changes are made on a copy and stored at the end, so an exception on the way leaves
        // the session's entry as it was.
        CSessionTransferStatistic statistic =
            stored == m_mapSessionStat.end() ? CSessionTransferStatistic() : stored->second;
        Direction direction(statistic, upload);
        direction.Bytes += bytes;
        direction.Seconds += seconds;
        // The average comes from the sums, not from the chunk speeds: 1024 KB in 1 second and then
        // 1024 KB in 3 seconds give 2048 / 4 = 512 KB per second.
        direction.AvgSpeed = speed(direction.Bytes, direction.Seconds);
        const double chunk_speed = speed(bytes, seconds);
        if (transfer) {
            // Parallel HTTP transfers of one web session add up.
            direction.Transfers[transfer] = chunk_speed;
            // The sum is rebuilt because this transfer's old value was replaced: with A at 100 and
            // B at 50 the speed is 150, and when A next reports 80 it becomes 130.
            direction.Speed = 0;
            for (const auto& parallel : direction.Transfers) {
                direction.Speed += parallel.second;
            }
        } else {
            direction.Speed = chunk_speed;
        }
        // These totals take in uploads and downloads alike, unlike the direction's own figures
        // above.
        statistic.m_llTotalBytes += bytes;
        statistic.m_dTotalSeconds += seconds;
        statistic.m_dAvgSpeed = speed(statistic.m_llTotalBytes, statistic.m_dTotalSeconds);
        m_mapSessionStat[key] = statistic;

        const auto user = m_mapUserStat.find(record->second.m_strUser);
        if (user != m_mapUserStat.end()) {
            (upload ? user->second.m_nUploadBytes : user->second.m_nDownloadBytes) += bytes;
            (upload ? user->second.m_dUploadSeconds : user->second.m_dDownloadSeconds) += seconds;
        }
    } catch (const std::exception&) {
    }
}

// Closes a transfer: the direction keeps its average over all its bytes, while its current speed
// drops to zero.
void CConnectionManager::DelTransAverage(bool upload, long id) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto stored = m_mapSessionStat.find(stat_key(id));
        if (stored != m_mapSessionStat.end()) {
            Direction direction(stored->second, upload);
            // Without any measured time the division below would be by zero. As Seconds is a
            // reference, the 1 is also stored in the session's entry.
            if (!(direction.Seconds > 0)) {
                direction.Seconds = 1;
            }
            direction.AvgSpeed = speed(direction.Bytes, direction.Seconds);
            direction.Speed = 0;
            reset_overall(stored->second);
        }
        // While the domain is stopping, a session goes once its transfer is over. This also runs
        // for a session that has no figures yet.
        if (m_bDomainStopping) {
            KickConnection(id);
        }
    } catch (const std::exception&) {
    }
}

int CConnectionManager::GetWebSubSesCnts(bool upload, long id, const Web_Server* transfer) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto stored = m_mapSessionStat.find(stat_key(id));
        // An unknown session or a null transfer counts as a single transfer. Otherwise the pointer
        // plays no part, and the answer is the number of registered transfers in this direction.
        if (stored == m_mapSessionStat.end() || !transfer) {
            return 1;
        }
        return static_cast<int>(Direction(stored->second, upload).Transfers.size());
    } catch (const std::exception&) {
        return 0;
    }
}

void CConnectionManager::AddWebSubSes(bool upload, long id, const Web_Server* transfer) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!transfer || m_mapConnection.find(id) == m_mapConnection.end()) {
            return;
        }
        // Creates the session's entry when it has none. Registering the same transfer twice
        // changes nothing, because emplace keeps the speed already stored.
        CSessionTransferStatistic& statistic = m_mapSessionStat[stat_key(id)];
        // Its speed shows with its first report.
        Direction(statistic, upload).Transfers.emplace(transfer, 0.0);
    } catch (const std::exception&) {
    }
}

void CConnectionManager::DelWebSubSes(bool upload, long id, const Web_Server* transfer) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto stored = m_mapSessionStat.find(stat_key(id));
        if (stored == m_mapSessionStat.end() || !transfer) {
            return;
        }
        Direction direction(stored->second, upload);
        direction.Transfers.erase(transfer);
        // While other transfers remain, only the registration is removed; the speed is summed
        // again at their next report.
        if (!direction.Transfers.empty()) {
            return;
        }
        direction.Speed = 0;
        reset_overall(stored->second);
        // Reached only after the direction's last parallel transfer has gone, so the end of one of
        // them does not kick a session whose others still run.
        if (m_bDomainStopping) {
            KickConnection(id);
        }
    } catch (const std::exception&) {
    }
}

// Both maps are filled under one lock, so they show the same moment. A session without figures is
// missing from transfers, and exceptions reach the caller.
void CConnectionManager::GetConnections(std::map<long, CConnection>& connections,
                                        std::map<long, CSessionTransferStatistic>& transfers) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    connections = m_mapConnection;
    transfers.clear();
    for (const auto& record : m_mapConnection) {
        const auto stored = m_mapSessionStat.find(stat_key(record.first));
        if (stored != m_mapSessionStat.end()) {
            transfers.emplace(record.first, stored->second);
        }
    }
}

bool CConnectionManager::GetSessionTransfStatis(long id, CSessionTransferStatistic& statistic) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto stored = m_mapSessionStat.find(stat_key(id));
        // On false the caller's statistic has not been touched.
        if (stored == m_mapSessionStat.end()) {
            return false;
        }
        statistic = stored->second;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// When the user has no stored entry, info keeps what the caller passed in and the loop adds to it,
// so pass a fresh one.
void CConnectionManager::GetUserStatInfo(const CStdStr& strUser, CUserStatInfo& info) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto stored = m_mapUserStat.find(strUser);
        if (stored != m_mapUserStat.end()) {
            info = stored->second;
        }
        const int64_t now = Now();
        for (const auto& record : m_mapConnection) {
            if (record.second.m_strUser.CompareNoCase(strUser) == 0) {
                // Running sessions are added on top of the stored time, each in full even when
                // they overlap: 60 and 30 seconds add 90. Only the caller's copy grows, so
                // repeated calls do not pile up.
                info.m_nOnlineSeconds += clamp_to_int(now - record.second.m_tRegisterTime);
                ++info.m_nSessionCount;
            }
        }
    } catch (const std::exception&) {
    }
}

long CConnectionManager::GetSessionStartTime(long id) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        const auto found = m_mapConnection.find(id);
        // An unknown session answers 0. This is m_tStartTime, whereas session lengths are measured
        // from m_tRegisterTime.
        return found == m_mapConnection.end() ? 0 : static_cast<long>(found->second.m_tStartTime);
    } catch (const std::exception&) {
        return 0;
    }
}

void CConnectionManager::SetConTransferState(long id, int state) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto found = m_mapConnection.find(id);
    // Setting the same state again keeps the transfer size and the cached counts.
    if (found != m_mapConnection.end() && found->second.m_nTransferState != state) {
        found->second.m_nTransferState = state;
        // The size belonged to the previous state. SetTransferSize therefore has to follow the
        // state change, or its value is lost here.
        found->second.m_llTransferSize = -1;
        m_bTransferCountDirty = true;
    }
}

void CConnectionManager::SetTransferSize(long id, int64_t size) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto found = m_mapConnection.find(id);
    if (found != m_mapConnection.end()) {
        found->second.m_llTransferSize = size;
    }
}

int CConnectionManager::GetConTransferState(long id) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto found = m_mapConnection.find(id);
    // An unknown session answers 0, so the caller cannot tell it from a session whose state is 0.
    return found == m_mapConnection.end() ? 0 : found->second.m_nTransferState;
}

int CConnectionManager::GetConTransferCount(int state) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The sessions are counted again only after a change. Code that removes a session in one of
    // these two states must set the flag too, or the old count would stay.
    if (m_bTransferCountDirty) {
        m_nUploadSessions = 0;
        m_nDownloadSessions = 0;
        for (const auto& record : m_mapConnection) {
            if (record.second.m_nTransferState == CON_TRANSFER_UPLOAD) {
                ++m_nUploadSessions;
            } else if (record.second.m_nTransferState == CON_TRANSFER_DOWNLOAD) {
                ++m_nDownloadSessions;
            }
        }
        m_bTransferCountDirty = false;
    }
    switch (state) {
        case CON_TRANSFER_UPLOAD:
            return m_nUploadSessions;
        case CON_TRANSFER_DOWNLOAD:
            return m_nDownloadSessions;
        default:
            // Any other state answers the sessions that do neither: 10 sessions with 3 uploading
            // and 2 downloading give 5.
            return static_cast<int>(m_mapConnection.size()) - m_nUploadSessions -
                   m_nDownloadSessions;
    }
}
