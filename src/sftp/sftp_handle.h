#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "accounts/user_pin.h"
#include "core/file_handle_budget.h"
#include "core/file_lock.h"
#include "core/std_string.h"
#include "vfs/file_attrs.h"

// The open file and directory handles of one SFTP session, with the bookkeeping of each file
// transfer: the account manager's byte, file, quota and volume figures, the session registry's
// transfer state and statistics, the server-wide transfer table, throttling to the user's speed
// limit, the upload and download events and the upload verification. A handle text is the
// entry's index in decimal, one space and the entry's name. Only the session's thread uses the
// table, so it has no lock.
//
// The account manager grants speed per session, not per handle: the transfers of one direction
// are registered once, while any of them runs, and share one pacing window, so that a client
// opening several handles at once moves no faster than one.
class sftp_handle {
public:
    static constexpr int kEntries = 500;
    static constexpr int kMaxNameLength = 2000;
    // Statistics are passed on in chunks of at least this many bytes.
    static constexpr int64_t kFlushBytes = 204800;

    enum TransferKind : int { TRANSFER_NONE = 0, TRANSFER_UPLOAD = 1, TRANSFER_DOWNLOAD = 2 };

    struct sftphandle {
        CStdStr name;  // OPEN: the path as the client sent it; OPENDIR: the resolved path
        CStdStr local_path;
        int state = 0;  // 0 free, 1 open, 2 exhausted (a directory listing sent completely)
        FILE* file = nullptr;
        int64_t bytes_read = 0;
        int64_t bytes_written = 0;
        int transfer_kind = TRANSFER_NONE;
        int64_t unflushed_read = 0;
        int64_t unflushed_written = 0;
        // Milliseconds of the steady clock.
        int64_t start_time = 0;
        int64_t flush_time = 0;
        int error_code = 0;  // 0 none, 1 opened, or a refusal that later requests answer
        // A write failed or was refused: the upload is incomplete even when the client closes
        // the handle, and counts, logs and announces itself so.
        bool write_failed = false;

        bool directory = false;  // taken by OPENDIR
        bool readable = false;
        bool writable = false;
        // Moved since the volume limits and the quota were last charged. The quota is charged
        // with the growth of the file, not with bytes written over existing ones.
        int64_t uncharged_read = 0;
        int64_t uncharged_written = 0;
        int64_t uncharged_growth = 0;
        // The size of the file as the quota knows it.
        int64_t charged_size = 0;
        // An upload holds the file exclusively until it is closed.
        CFileLock lock;
        // A directory listing taken at the first READDIR and sent page by page.
        std::vector<FILE_ATTRS> listing;
        size_t listed = 0;
        bool listing_taken = false;
        // The entry's place in the account's share of the process's open files.
        CFileHandleBudget::Ticket ticket;
        // The transfer counts among those that keep the user pinned (see m_userPin).
        bool pinned = false;
    };

    // Writes a line of the session to the domain log; by default straight to the domain's log.
    using LogFn = std::function<void(const CStdStr& text, int category)>;

    sftp_handle(const CStdStr& domain, const CStdStr& user, long connection_id, LogFn log = {});
    ~sftp_handle();

    sftp_handle(const sftp_handle&) = delete;
    sftp_handle& operator=(const sftp_handle&) = delete;

    // The lowest free entry opened under the name; "" when none is free, the name is longer
    // than kMaxNameLength or a share of open files is taken, which refused then names.
    CStdStr OpenSftpHandle(const CStdStr& name, bool directory = false,
                           CShareLevel* refused = nullptr);
    // The lowest entry in state 1 with exactly that name; "" when none.
    CStdStr GetSftpHandle(const CStdStr& name);
    // The entry index the handle text names, or -1.
    int ParseSftpHandle(const CStdStr& handle);
    // The entry the handle text names, or null.
    sftphandle* GetEntry(const CStdStr& handle);

    int GetSftpHandleState(const CStdStr& handle);
    void SetSftpHandleState(const CStdStr& handle, int state);
    CStdStr GetSftpHandleFile(const CStdStr& handle);
    FILE* GetSftpHandleFilePtr(const CStdStr& handle);
    void SetSftpHandleErrCode(const CStdStr& handle, int code);
    int GetSftpHandleErrCode(const CStdStr& handle);
    void UpdateSftpHandleRead(const CStdStr& handle, uint32_t bytes);
    void UpdateSftpHandleWrite(const CStdStr& handle, uint32_t bytes);

    // Starts a transfer (kind TRANSFER_UPLOAD or TRANSFER_DOWNLOAD) on an entry whose file has
    // just been opened; the entry owns the file from now on.
    void SetSftpHandleFilePtr(const CStdStr& handle, FILE* file, int kind,
                              const CStdStr& local_path);
    // Before every READ and WRITE: passes on statistics and sleeps as long as the session's
    // grant for the direction asks. False when the handle names no entry with an open file.
    bool CheckSftpHandleCanRW(const CStdStr& handle);
    // Ends the entry's transfer (counts, charges what is not charged yet, raises the event,
    // closes the file, verifies an upload) and frees the entry. False when closing the file
    // failed (its last bytes may not have reached the disk); an unknown handle closes fine.
    bool CloseSftpHandle(const CStdStr& handle);
    // speed_kbs: the upload's speed over the whole of it, which the release's records keep.
    void CheckSFV(const CStdStr& local_path, double speed_kbs);

    // Frees every entry still in use at the end of the session. Transfers the client did not
    // close count as failed: no uploaded or downloaded event and no verification.
    void CloseAllSftpHandle();

    void AddToDomainLog(const CStdStr& text, int category);

    // Handles open (files, transfers under way or not, and directories being listed); read by
    // the session's thread beside the worker that opens and closes them.
    int OpenHandles() const { return m_nOpenHandles.load(std::memory_order_relaxed); }

    // The steady clock in milliseconds.
    static int64_t NowMs();

private:
    // The session's pacing of one direction, shared by all its transfers of that direction.
    struct DirectionPace {
        // Entries transferring in this direction; the direction is registered while above 0.
        int transfers = 0;
        // Milliseconds of the steady clock when the run of transfers began, and the bytes they
        // moved since: the session's speed, which the account manager shares its budgets by.
        int64_t start_time = 0;
        int64_t bytes = 0;
        // Bytes since the grant was last asked for, and when that was.
        int64_t unasked_bytes = 0;
        int64_t asked_time = 0;
        int speed_limit = 0;       // KB/s; 0 or less means none
        bool limit_known = false;  // speed_limit holds a grant of this run
        int64_t window_start = 0;
        int64_t window_bytes = 0;

        // Milliseconds the bytes of the window are still ahead of the grant at now; 0 for none.
        int64_t Owed(int64_t now) const;
    };
    const DirectionPace& Pace(int kind) const { return m_pace[kind == TRANSFER_UPLOAD ? 0 : 1]; }
    DirectionPace& PaceOf(int kind) { return m_pace[kind == TRANSFER_UPLOAD ? 0 : 1]; }
    // A transfer of the kind begins or ends: the first registers the session's transfer of that
    // direction with the account manager, the session registry and the server-wide table, the
    // last takes it back.
    void JoinDirection(int kind);
    void LeaveDirection(int kind);
    CStdStr HandleText(int index) const;
    // The transfer's end: counts, charges, event and log line, then the file closed and the
    // transfer tables left. closed_by_client false is the session end. False when closing the
    // file failed.
    bool EndTransfer(sftphandle& entry, bool closed_by_client);
    // Flushes and closes the entry's file, if any; false when either step failed.
    static bool CloseFile(sftphandle& entry);

    sftphandle m_entries[kEntries];
    // Keeps the user cached while any transfer of the session books to it.
    CUserPin m_userPin;
    int m_nPinnedTransfers = 0;
    std::atomic<int> m_nOpenHandles{0};
    DirectionPace m_pace[2];
    CStdStr m_strDomain;
    CStdStr m_strUser;
    long m_nConnectionId;
    LogFn m_log;
};

// The status message of a handle refused for want of open files: the share that was full; ""
// when no share refused it.
CStdStr g_OpenFilesRefusal(CShareLevel refused);
