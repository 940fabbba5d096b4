#pragma once

#include <chrono>
#include <cstdint>

#include "accounts/user_pin.h"
#include "config/domain_log.h"
#include "core/std_string.h"
#include "http/web_connection.h"
#include "http/web_throttle.h"

class CConnectionManager;
class CUserManager;
class Web_Server;

// The record of one connection's transfer in the domain's sessions and accounts: whose it is,
// under which session, which way it goes, its pacing (both directions share one window: a
// connection carries one transfer at a time) and the bytes it still has to account.
class CWebTransfer {
public:
    // The bytes of a transfer not yet reported to the sessions and accounts, and not yet held
    // against the user's limits; and those of the whole file since it began, for its speed.
    struct ByteMeter {
        int64_t unreported = 0;
        int64_t unchecked = 0;
        uint32_t last_report_ms = 0;
        int64_t file_bytes = 0;
        uint32_t file_start_ms = 0;

        // A new file starts to count at now.
        void Restart(uint32_t now) { *this = ByteMeter{0, 0, now, 0, now}; }
        // Seconds since the last report, at least a millisecond, so a rate is always defined.
        double SecondsSinceReport(uint32_t now) const {
            const uint32_t elapsed = now - last_report_ms;
            return (elapsed > 0 ? elapsed : 1) / 1000.0;
        }
        // KB/s of the file from its start to now.
        double FileSpeed(uint32_t now) const {
            const uint32_t elapsed = now - file_start_ms;
            return static_cast<double>(file_bytes) / 1024.0 / (elapsed > 0 ? elapsed : 1) * 1000.0;
        }
    };

    // key: how the domain's statistics tell this connection's transfer from the other
    // transfers of the same session.
    CWebTransfer(IWebConnection& connection, const CStdStr& domain, const Web_Server* key);
    // Ends what EndSubSessions and EndLinkConnection end, where they were not called.
    ~CWebTransfer();
    CWebTransfer(const CWebTransfer&) = delete;
    CWebTransfer& operator=(const CWebTransfer&) = delete;

    const CStdStr& Domain() const { return m_strDomain; }
    CStdStr PeerAddress() const;
    const CStdStr& User() const { return m_strUser; }
    void SetUser(const CStdStr& user) { m_strUser = user; }
    const CStdStr& SessionId() const { return m_strSessionID; }
    void SetSessionId(const CStdStr& id) { m_strSessionID = id; }
    long ConnectionId() const { return m_nConnectionID; }

    // Registers the web session's transfer as a connection; the user and session become this
    // transfer's.
    long AddConnection(const CStdStr& user, const CStdStr& directory, const CStdStr& session_id,
                       const CStdStr& command);
    // Registers a web-link download or an upload-link upload as a session of its own, removed
    // with this transfer.
    long AddLinkConnection(const CStdStr& link_user, const CStdStr& command,
                           const CStdStr& last_file);
    // The user's mask bans the name the web session asked for: the attempt is recorded as a
    // connection of the session, and its event raised.
    void RecordBannedName(const CStdStr& user, const CStdStr& directory, const CStdStr& session_id,
                          const CStdStr& command);
    void Log(int category, const CStdStr& text, const CStdStr& session_id,
             CDomainLog::Cap cap = CDomainLog::Cap::Applies) const;
    // A log line of this transfer's own session (link transfers).
    void LogForConnection(int category, const CStdStr& text,
                          CDomainLog::Cap cap = CDomainLog::Cap::Applies) const;
    // Whose share of the log's room past its cap the transfer's kept lines take: the file
    // actions of its account, or its address for a link without one.
    CLogOwner LogOwner() const;

    // A download or upload of the registered connection begins, before its first byte: counted
    // against the user's transfers (a link's owner's for a link transfer) and the domain's and
    // the server's, and shown as running. The user stays cached until the connection ends.
    void Start(int direction);
    // Keeps the user a transfer of this connection books to cached until the connection ends:
    // what the transfer books after the user's sessions ended or were kicked is kept.
    void HoldUser(CUserManager& users, const CStdStr& user);
    // Takes back what Start counted.
    void Release(int direction);
    // A write failed or a check refused the transfer: its count is given back, and a refused
    // download is over, so a refusal's own reply does not end it as a finished one.
    void Fail();

    bool IsStreamingDownload() const {
        return m_way == Way::Download || m_way == Way::LinkDownload;
    }
    bool IsUploading() const { return m_way == Way::Upload || m_way == Way::LinkUpload; }
    // A web session's upload was started (an upload link's never is).
    bool IsSessionUpload() const { return m_way == Way::Upload; }
    bool IsWebLinkDownload() const { return m_way == Way::LinkDownload; }
    bool IsUploadLink() const { return m_way == Way::LinkUpload; }
    // The download is over (or never was).
    void StopDownload();
    // The web session's upload of a file is over; an upload link's stays one for the next file.
    void StopUpload();
    // The link file a link transfer goes through.
    void SetWebLinkDownload(const CStdStr& link_file);
    void SetUploadLink(const CStdStr& link_file);
    const CStdStr& LinkFile() const { return m_strLinkFile; }

    // Adds the bytes to the session's statistics (and lists this transfer among its
    // sub-sessions, which go with it).
    void AddStatistics(CConnectionManager& sessions, bool upload, int64_t bytes, double seconds);
    ByteMeter& Meter() { return m_meter; }
    // Reports what the meter holds unreported to the session's statistics and, with book_user,
    // to the user's transfer totals (path is the file they moved); the meter's next report
    // counts from now.
    void ReportBytes(bool upload, const CStdStr& path, bool book_user = true);

    // The pacing of downloads and uploads: the delay (ms) before the next piece after bytes
    // moved; total counts every byte of the connection that way. Sets gone when the session was
    // kicked meanwhile; speed and limit (KB/s) are the current ones.
    int64_t DownloadDelay(int64_t bytes, int64_t total, bool& gone, int& speed, int& limit);
    int64_t UploadDelay(int64_t bytes, int64_t total, bool& gone, int& speed, int& limit);
    // The limit the last piece was paced by (KB/s); 0 for none.
    int PaceLimit() const { return m_window.Limit(); }
    // Body bytes read while no upload was counted (with the head, or between files): the next
    // upload to start counts them in its pace.
    void AddUnpacedUpload(int64_t bytes);
    // When the answer to an upload may leave: once the bytes counted so are due.
    std::chrono::steady_clock::time_point UploadDue() const { return m_uploadDue; }

    // The end of the connection: its sub-sessions go and its session uploads no more.
    void EndSubSessions();
    // The end of the connection: a link transfer's own session goes.
    void EndLinkConnection();

private:
    // Which way the transfer goes, and for whom: a web session's user or a link's holder.
    enum class Way { None, Download, LinkDownload, Upload, LinkUpload };

    // The download limit (KB/s) at the current speed; sets gone when the session was kicked.
    int DownloadLimit(int speed, bool& gone) const;
    int UploadLimit(int speed, bool& gone) const;
    int64_t Pace(bool upload, int64_t bytes, int64_t total, bool& gone, int& speed, int& limit);
    // Counts the body bytes read unpaced in the running upload's pace.
    void PaceUnpacedUpload();
    bool SessionGone(CConnectionManager& sessions) const;
    // The speed of the web session's transfer of a direction, from one of its parallel
    // transfers' speed and their number.
    static int SessionSpeed(int speed, int parallel);

    IWebConnection& m_connection;
    CStdStr m_strDomain;
    CStdStr m_strUser;
    CStdStr m_strSessionID;
    const Web_Server* m_pKey;
    ByteMeter m_meter;
    uint32_t m_nStartMS;
    CThrottleWindow m_window;
    long m_nConnectionID = -1;
    // m_nConnectionID is a link transfer's own session, removed with this transfer.
    bool m_bLinkConnection = false;
    // The domain's statistics list this transfer among its session's sub-sessions.
    bool m_bDownSubSes = false;
    bool m_bUpSubSes = false;
    // EndSubSessions ran.
    bool m_bEnded = false;
    Way m_way = Way::None;
    CStdStr m_strLinkFile;
    int64_t m_nUnpacedUpload = 0;
    std::chrono::steady_clock::time_point m_uploadDue{};
    // Let go last, once the connection's end has booked what its transfer moved.
    CUserPin m_userPin;
};
