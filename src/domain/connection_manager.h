#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "accounts/session_counter.h"
#include "accounts/transfer_tables.h"
#include "config/domain_log.h"
#include "core/registry.h"
#include "core/std_string.h"
#include "domain/anti_hammer.h"
#include "domain/connection.h"
#include "domain/statistics_chart.h"

class CSessionIdPool;

// The registry of the live sessions of one domain: the session table with its ids, web sessions,
// per-session fields, kicks, anti-hammer blocks, statistics, site messages and charts. One
// recursive mutex guards all of it; the protocol sessions' close operations are called under it.
// From construction until Close it is the domain's session counter for the account manager,
// which also reaches the transfer states through it.
class CConnectionManager : public CMultiBase<CConnectionManager>,
                           public ISessionCounter,
                           public ITransferStates {
public:
    // Tests shorten the periods, set the clock and give a pool of their own.
    struct Environment {
        std::chrono::milliseconds StatPeriod{5000};
        std::chrono::milliseconds HammerPeriod{1000};
        std::chrono::milliseconds ClosePoll{100};
        // Seconds since 1970; the system clock when empty.
        std::function<int64_t()> Now;
        // The process-wide pool when null.
        CSessionIdPool* Ids = nullptr;
    };

    explicit CConnectionManager(const CStdStr& strDomain);
    CConnectionManager(const CStdStr& strDomain, const Environment& environment);
    ~CConnectionManager() override;

    // Withdraws the registry from the account manager, stops the timers and deletes the registry
    // once no handler of its own is pending. The sessions are neither closed nor deleted; the
    // caller does not use the registry afterwards.
    void Close() override;

    // Registration and lookup. Web session ids must have the form the server issues
    // (g_IsValidWebSessionId); any other text, the empty one included, matches no session.
    long CreateID();
    long AddConnection(CConnection connection);
    long AddWebConnection(CConnection connection);
    long GetSessionID(CStdStr strWebSessionId);
    // The lowest id among the sessions whose user name equals the name exactly; -1 when none.
    long GetSessionIDByUser(const CStdStr& strUser);
    bool GetConnectionInfoById(long id, CConnection& connection);
    bool GetConnectionInfoById(const CStdStr& strWebSessionId, CConnection& connection);
    bool GetConnectionInfoByName(const CStdStr& strUser, CConnection& connection);
    void GetConnections(std::map<long, CConnection>& connections);
    // The same copy and, taken under the same lock, the transfer figures of those sessions
    // that have any.
    void GetConnections(std::map<long, CConnection>& connections,
                        std::map<long, CSessionTransferStatistic>& transfers);
    CStdStr GetConnectionsXml();
    int RemoveWebConnection(CStdStr strWebSessionId, CStdStr strUnused1, CStdStr strUnused2);
    int DelConnection(long id);
    // Ends the listed web sessions that are still registered and were not registered again
    // since the listed record was taken.
    void ClearExpiredSession(std::map<long, CConnection>& expired);
    // The account manager's form: ends those of the listed web sessions still registered.
    void ClearExpiredSession(const std::vector<int32_t>& ids) override;
    // A copy of every session as the account manager sees it, in ascending id order.
    std::vector<CAccountSession> GetSessions() override;
    void SetWebUploading(const CStdStr& strWebSessionId, bool uploading);
    bool GetWebUploading(const CStdStr& strWebSessionId);

    // Per-session fields: setters return 1 when the id is registered, getters the empty text
    // when it is not.
    int SetUserName(long id, CStdStr strUser);
    CStdStr GetUserName(long id);
    int SetIP(long id, CStdStr strIP);
    CStdStr GetIP(long id);
    int ChangeLastCommand(long id, CStdStr strCommand);
    CStdStr GetLastCommand(long id);
    int ChangeDir(long id, CStdStr strDir);
    CStdStr GetDir(long id);
    int SetLastFile(long id, CStdStr strFile);
    CStdStr GetLastFile(long id);
    int SetLastDir(long id, CStdStr strDir);
    CStdStr GetLastDir(long id);
    CStdStr GetSiteMsg(long id);
    int SetClientVersion(long id, const CStdStr& strVersion);
    CStdStr GetClientVersion(long id);
    int SetOldFilePath(long id, CStdStr strPath);
    CStdStr GetOldFilePath(long id);
    int SetNewFilePath(long id, CStdStr strPath);
    CStdStr GetNewFilePath(long id);

    // Kicks: each closes the session (FTP and SFTP), ends its statistics, removes its transfer
    // from the server-wide tables and removes its record.
    int KickConnection(long id);
    int KickConnectionByAdmin(long id, int block, int minutes, const CStdStr& strIP,
                              const CStdStr& strMessage, int wholeAddress);
    int KickUserName(const CStdStr& strUser) override;
    int KickAllConnections() override;
    // Leaves the sessions with a running transfer; each is kicked when its transfer ends.
    int KickAllCtrlCon();
    // Whether the session may start an archive or copy job: at most MaxThreadPool - 1 at once.
    bool CanZipUnzip(long id);

    // Anti-hammer. The login paths pass the address, the user name they tried and domain
    // options 38, 37 and 39 in that order.
    bool IncLoginFailedCount(const CStdStr& strIP, const CStdStr& strUser, int failuresToBlock,
                             int blockSeconds, int windowSeconds);
    // After a successful login: clears that user's failures from the address, no one else's.
    void ClearLoginFailedCnt(const CStdStr& strIP, const CStdStr& strUser);
    void ClearAllLoginFailures(const CStdStr& strIP);
    bool IsIpBlocked(const CStdStr& strIP);
    // How many seconds the anti-hammer block of the address still lasts; 0 when it is not
    // blocked.
    int HammerSecondsLeft(const CStdStr& strIP);
    void GetBlockedHammerIPList(std::map<CStdStr, int>& blocked);
    bool AddIpToBlockedHammerIPList(const CStdStr& strKey, int seconds);
    bool DelIpToBlockedHammerIPList(const CStdStr& strKey);
    void StartHammerTimer();
    void handle_caculate_hammer_timeout(const boost::system::error_code& error);

    // Session counts and transfer statistics.
    int GetAllSessionCount() override;
    int GetIpSessionCount(const CStdStr& strIP) override;
    void GetConStatistic(CStatistic& statistic);
    void StartSession();
    void EndSession(long registerTime, long id, const CStdStr& strUser);
    void EndWebSession(CConnection& connection);
    void IncTransferFileCnt(bool upload, long id);
    void IncTransfStatis(bool upload, long id, int64_t bytes, double seconds,
                         const Web_Server* transfer);
    void DelTransAverage(bool upload, long id);
    int GetWebSubSesCnts(bool upload, long id, const Web_Server* transfer);
    // Counts an HTTP transfer among its web session's parallel transfers of the direction
    // before its first byte, so that the session's speed grant is divided among them from the
    // start (statistics add it only with its first report).
    void AddWebSubSes(bool upload, long id, const Web_Server* transfer);
    void DelWebSubSes(bool upload, long id, const Web_Server* transfer);
    bool GetSessionTransfStatis(long id, CSessionTransferStatistic& statistic);
    void GetUserStatInfo(const CStdStr& strUser, CUserStatInfo& info);
    long GetSessionStartTime(long id);
    void SetConTransferState(long id, int state) override;
    // Call after the state is set: a change of state forgets the size.
    void SetTransferSize(long id, int64_t size);
    int GetConTransferState(long id) override;
    int GetConTransferCount(int state) override;

    // Site messages, protocol, domain start and the domain-log relay.
    void DomainStart();
    void AddSiteMsg(long id, CStdStr strText);
    void SendSiteMsg(long id, CStdStr strText);
    void BroadcastSiteMsg(CStdStr strText);
    int GetProtocolType(long id);
    int GetProtocolType(const CStdStr& strWebSessionId);
    void SetProtocolType(long id, int protocol);
    void AddToDomainLog(const CStdStr& strText, int category,
                        CDomainLog::Cap cap = CDomainLog::Cap::Applies,
                        const CLogOwner& owner = CLogOwner());

    // Statistics timer and charts.
    void stat_handle_timer(const boost::system::error_code& error);
    CStdStr GetChartData(int scale, int kind);

    void handle_close(const boost::system::error_code& error);

private:
    int64_t Now() const;
    CSessionIdPool& Ids() const;
    // Removes the domain's session counter when it is this registry. Waits for the account
    // manager's calls in progress, so m_mutex must not be held.
    void UnregisterCounter();
    // The first record (ascending id) of a valid web session id; end() otherwise.
    std::map<long, CConnection>::iterator FindWebSession(const CStdStr& strWebSessionId);
    // Stores the record under a new id; -1, and nothing stored, on a failure. Caller holds m_mutex.
    long StoreNewRecord(CConnection&& connection);
    // Removes the record and gives its id back to the pool.
    void EraseRecord(std::map<long, CConnection>::iterator record);
    // Closes the session, removes its server-wide transfer entries and ends its statistics; the
    // record stays.
    void CloseAndEnd(long id, const CConnection& connection);
    void EndStatistics(long id, CConnection& connection);
    bool DeleteWebSessionFile(const CStdStr& strWebSessionId);
    // Appends one line to a session's message log and keeps the log within its cap.
    static void AppendSiteMsg(CConnection& connection, const CStdStr& strTime,
                              const CStdStr& strSender, const CStdStr& strText);
    void ArmStatTimer();
    void ArmHammerTimer();
    void ArmCloseTimer();
    template <typename Member>
    int SetField(long id, Member member, const CStdStr& value);
    template <typename Member>
    CStdStr GetField(long id, Member member);

    std::map<long, CConnection> m_mapConnection;
    std::recursive_mutex m_mutex;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    CAntiHammer m_AntiHammer;
    boost::asio::steady_timer m_timerHammer;
    bool m_bDomainStopping = false;
    std::map<CStdStr, CUserStatInfo> m_mapUserStat;
    int m_nHammerWaits = 0;
    boost::asio::steady_timer m_timerClose;
    bool m_bTransferCountDirty = false;
    int m_nUploadSessions = 0;
    int m_nDownloadSessions = 0;
    CStatistic m_Statistic;
    int64_t m_llEndedSessionSeconds = 0;
    int m_nEndedSessions = 0;
    double m_dDownloadSeconds = 0;
    double m_dUploadSeconds = 0;
    std::map<CStdStr, CSessionTransferStatistic> m_mapSessionStat;
    // Hours since 1970: every hour its own key, whatever the calendar.
    int m_nLastHourKey = 0;
    std::map<int, int> m_mapHourSessions;
    CStatisticsChart m_Chart;
    // Since the latest chart point: the most sessions at once, and the byte counters then. A
    // session or transfer shorter than a tick still reaches the charts, so they agree with the
    // counted figures.
    int m_nSessionsSinceSample = 0;
    int64_t m_llDownloadBytesSampled = 0;
    int64_t m_llUploadBytesSampled = 0;
    boost::asio::steady_timer m_timerStat;
    int m_nStatWaits = 0;
    bool m_bClosing = false;
    Environment m_environment;
};
