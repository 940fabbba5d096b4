/*
 * Keeps a fixed table of open files and directories for one session and does the bookkeeping of
 * every transfer that runs on them. Callers hold only a text, which is resolved to its entry again
 * at each call. A transfer takes an entry with OpenSftpHandle, gets its file and its first
 * bookings in SetSftpHandleFilePtr, then goes through CheckSftpHandleCanRW before each piece and
 * an Update method with the bytes moved. CloseSftpHandle or CloseAllSftpHandle ends it through
 * EndTransfer, which settles what the start booked. Transfers of one direction share a
 * DirectionPace, so the delay is worked out from their bytes together.
 */
#include "sftp/sftp_handle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include "accounts/transfer_tables.h"
#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"
#include "core/registry.h"
#include "core/thumbnail.h"
#include "domain/connection.h"
#include "domain/connection_manager.h"
#include "domain/session_registry.h"
#include "sftp/sftp_file_events.h"
#include "sftp/ssh_event_sink.h"
#include "vfs/list_cache_manager.h"
#include "vfs/upload_verifier.h"

namespace {

using UsersPtr = CMultiBase<CUserManager>::PTR;
using ConnectionsPtr = CMultiBase<CConnectionManager>::PTR;

// Seconds between two steady readings; never 0 or less, as a rate is divided by it.
double SecondsSince(int64_t then, int64_t now) {
    // Two readings in the same millisecond count as 0.001 seconds, so 2048 bytes moved in that
    // time come out as 2000 KB/s.
    const double seconds = static_cast<double>(now - then) / 1000.0;
    return seconds > 0 ? seconds : 0.001;
}

// Does nothing without a sink or when the domain has no event manager, so callers need not check
// first.
void RaiseEvent(const CStdStr& domain, int event, long connection_id) {
    ISshEventSink* sink = g_GetSshEventSink();
    if (sink && sink->HasEventManager(domain)) {
        sink->DoSSHEvent(domain, event, connection_id);
    }
}

// The web client's cached thumbnail of the file no longer shows it.
void DropThumbnail(const CStdStr& domain, const CStdStr& user, const CStdStr& local_path) {
    // An exception that got out here would leave EndTransfer before its counts, the closing of the
    // file and LeaveDirection.
    try {
        g_DropThumbnail(domain, user, local_path);
    } catch (const std::exception&) {
    }
}

// Works on its own copy, so the caller's path keeps its backslashes. "/a/b/c.txt" gives "/a/b",
// "/c.txt" gives "", and a path without a slash comes back whole.
CStdStr ParentOf(CStdStr local_path) {
    local_path.Replace('\\', '/');
    const int slash = local_path.ReverseFind('/');
    return slash < 0 ? local_path : local_path.Left(slash);
}

}  // namespace

sftp_handle::sftp_handle(const CStdStr& domain, const CStdStr& user, long connection_id, LogFn log)
    : m_strDomain(domain), m_strUser(user), m_nConnectionId(connection_id), m_log(std::move(log)) {}

sftp_handle::~sftp_handle() {
    // The processor ends the transfers first; nothing is left open whatever happened.
    for (sftphandle& entry : m_entries) {
        // This only releases locks and files. Counts, charges and the direction's registration are
        // settled in EndTransfer, so CloseAllSftpHandle has to run before the object goes.
        entry.lock.Unlock();
        if (entry.file) {
            std::fclose(entry.file);
            entry.file = nullptr;
        }
    }
}

// Steady readings do not jump when the system time is set, so differences between them can be used
// for rates and delays. A single value has no meaning as a time of day.
int64_t sftp_handle::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Entry 3 named "/a.txt" gives "3 /a.txt". The index is not checked here and must lie in 0 to
// kEntries - 1.
CStdStr sftp_handle::HandleText(int index) const {
    CStdStr text;
    text.Format("%d ", index);
    return text + m_entries[index].name;
}

CStdStr sftp_handle::OpenSftpHandle(const CStdStr& name, bool directory, CShareLevel* refused) {
    // This refusal and a full table leave refused untouched, so a caller that wants to tell them
    // from a full share must set it beforehand.
    if (name.GetLength() > kMaxNameLength) {
        return CStdStr();
    }
    for (int index = 0; index < kEntries; ++index) {
        sftphandle& entry = m_entries[index];
        // An exhausted directory listing, state 2, still holds its entry until it is closed.
        if (entry.state == 0) {
            // The ticket is taken before the entry is touched, so a refusal leaves the entry free
            // and the count of open handles as it was.
            CFileHandleBudget::Ticket ticket =
                CFileHandleBudget::Process().Acquire(m_strDomain, m_strUser, refused);
            if (!ticket) {
                return CStdStr();
            }
            // The reset must come before the ticket is moved in, or it would throw the new ticket
            // away together with the old contents.
            entry = sftphandle();
            entry.ticket = std::move(ticket);
            entry.name = name;
            entry.state = 1;
            entry.directory = directory;
            m_nOpenHandles.fetch_add(1, std::memory_order_relaxed);
            return HandleText(index);
        }
    }
    return CStdStr();
}

// The same name may be open several times. The scan runs upwards, so the lowest of those entries
// is found, and entries in state 2 are passed over.
CStdStr sftp_handle::GetSftpHandle(const CStdStr& name) {
    for (int index = 0; index < kEntries; ++index) {
        if (m_entries[index].state == 1 && m_entries[index].name == name) {
            return HandleText(index);
        }
    }
    return CStdStr();
}

int sftp_handle::ParseSftpHandle(const CStdStr& handle) {
    // Only the first space separates, so names may contain spaces: "12 /a b" is index 12 and name
    // "/a b".
    const size_t space = handle.find(' ');
    if (space == std::string::npos || space == 0) {
        return -1;
    }
    const std::string digits = handle.substr(0, space);
    // strtol would skip leading white space and accept a plus sign; this test turns both away. A
    // minus sign gets through and is caught by the range check below.
    if (digits.find_first_not_of("-0123456789") != std::string::npos) {
        return -1;
    }
    errno = 0;
    char* end = nullptr;
    const long index = std::strtol(digits.c_str(), &end, 10);
    // errno catches numbers too large for a long, and the end pointer catches a minus sign in the
    // wrong place, such as "1-2".
    if (errno != 0 || end == digits.c_str() || *end != '\0' || index < 0 || index >= kEntries) {
        return -1;
    }
    // The rebuilt text refuses leading zeros and names that no longer match.
    return HandleText(static_cast<int>(index)) == handle ? static_cast<int>(index) : -1;
}

// The state is not looked at: a free entry has an empty name, so "5 " finds entry 5 even when it
// is free. Callers that need an open handle must check the state or the file. The pointer stays
// good because the table does not move, but closing the handle empties what it points to.
sftp_handle::sftphandle* sftp_handle::GetEntry(const CStdStr& handle) {
    const int index = ParseSftpHandle(handle);
    return index < 0 ? nullptr : &m_entries[index];
}

int sftp_handle::GetSftpHandleState(const CStdStr& handle) {
    const sftphandle* entry = GetEntry(handle);
    return entry ? entry->state : 0;
}

void sftp_handle::SetSftpHandleState(const CStdStr& handle, int state) {
    if (sftphandle* entry = GetEntry(handle)) {
        // The count moves only when the entry crosses between free and in use. Going from 1 to 2
        // changes nothing, as the handle is still open.
        if ((entry->state != 0) != (state != 0)) {
            m_nOpenHandles.fetch_add(state != 0 ? 1 : -1, std::memory_order_relaxed);
        }
        entry->state = state;
    }
}

CStdStr sftp_handle::GetSftpHandleFile(const CStdStr& handle) {
    const sftphandle* entry = GetEntry(handle);
    return entry ? entry->name : CStdStr();
}

FILE* sftp_handle::GetSftpHandleFilePtr(const CStdStr& handle) {
    const sftphandle* entry = GetEntry(handle);
    return entry ? entry->file : nullptr;
}

void sftp_handle::SetSftpHandleErrCode(const CStdStr& handle, int code) {
    if (sftphandle* entry = GetEntry(handle)) {
        entry->error_code = code;
    }
}

// An unknown handle gives 0, the same as an entry without an error.
int sftp_handle::GetSftpHandleErrCode(const CStdStr& handle) {
    const sftphandle* entry = GetEntry(handle);
    return entry ? entry->error_code : 0;
}

// Each byte goes into separate tallies: the entry's total for the closing log line, the unflushed
// part for the next statistics, and the direction's figures for average speed, grant and delay.
// The uncharged amounts are not changed here.
void sftp_handle::UpdateSftpHandleRead(const CStdStr& handle, uint32_t bytes) {
    if (sftphandle* entry = GetEntry(handle)) {
        entry->bytes_read += bytes;
        entry->unflushed_read += bytes;
        if (entry->transfer_kind == TRANSFER_DOWNLOAD) {
            DirectionPace& pace = PaceOf(TRANSFER_DOWNLOAD);
            pace.bytes += bytes;
            pace.unasked_bytes += bytes;
            pace.window_bytes += bytes;
        }
    }
}

void sftp_handle::UpdateSftpHandleWrite(const CStdStr& handle, uint32_t bytes) {
    if (sftphandle* entry = GetEntry(handle)) {
        entry->bytes_written += bytes;
        entry->unflushed_written += bytes;
        // Bytes written through an entry that is not an upload stay out of the pacing, so they
        // delay nobody.
        if (entry->transfer_kind == TRANSFER_UPLOAD) {
            DirectionPace& pace = PaceOf(TRANSFER_UPLOAD);
            pace.bytes += bytes;
            pace.unasked_bytes += bytes;
            pace.window_bytes += bytes;
        }
    }
}

int64_t sftp_handle::DirectionPace::Owed(int64_t now) const {
    // Returning here also keeps a limit of 0 out of the division below.
    if (speed_limit <= 0) {
        return 0;
    }
    // The time the window's bytes should have taken. At 100 KB/s, 204800 bytes are due 2000 ms;
    // when 500 ms of the window have passed, 1500 ms are still owed.
    const int64_t due = window_bytes * 1000 / (int64_t{speed_limit} * 1024);
    return std::max<int64_t>(0, due - (now - window_start));
}

void sftp_handle::JoinDirection(int kind) {
    DirectionPace& pace = PaceOf(kind);
    // Only the step from 0 to 1 goes on; further transfers of the direction just raise the count
    // and use the running pace.
    if (pace.transfers++ > 0) {
        return;
    }
    // A run that begins while the one before is still ahead of its grant goes on with it: the
    // next file waits for what the last piece of the one before owes. Otherwise nothing is owed
    // and the run starts afresh, with its grant asked before its first byte.
    if (pace.Owed(NowMs()) == 0) {
        // The reset clears the count raised above as well, so it is set to 1 again. Without that
        // the matching LeaveDirection would find 0 and leave the direction registered.
        pace = DirectionPace();
        pace.transfers = 1;
        pace.start_time = NowMs();
        pace.asked_time = pace.start_time;
    }
    // Makes the next CheckSftpHandleCanRW ask for a grant. Until then a continued run keeps its
    // old limit and window, which hold the debt.
    pace.limit_known = false;
    UsersPtr users(CMultiBase<CUserManager>::getinstance(m_strDomain));
    if (users.valid()) {
        users->AddTransferCon(m_strUser, m_nConnectionId, kind);
    }
    CServerTransferHold table;
    if (table) {
        table->UpdateTraSesSpeed(m_nConnectionId, 0, kind);
    }
}

void sftp_handle::LeaveDirection(int kind) {
    DirectionPace& pace = PaceOf(kind);
    // The check for 0 keeps the count from going negative, and only the last transfer to leave
    // takes the registration back. The pace itself is kept, since JoinDirection reads what it
    // still owes.
    if (pace.transfers <= 0 || --pace.transfers > 0) {
        return;
    }
    UsersPtr users(CMultiBase<CUserManager>::getinstance(m_strDomain));
    ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
    if (users.valid()) {
        users->DecTransferCon(m_strUser, m_nConnectionId, kind);
    }
    if (IServerSessionTables* tables = g_GetServerSessionTables()) {
        tables->DeleteTraSes(m_nConnectionId, kind);
    }
    if (connections.valid()) {
        // The other direction may still be running.
        const int other = kind == TRANSFER_UPLOAD ? TRANSFER_DOWNLOAD : TRANSFER_UPLOAD;
        connections->SetConTransferState(m_nConnectionId, Pace(other).transfers > 0 ? other : 0);
    }
}

// An unknown handle changes nothing and does not take over the file. With a kind other than upload
// or download the entry holds the file, but nothing is booked or paced.
void sftp_handle::SetSftpHandleFilePtr(const CStdStr& handle, FILE* file, int kind,
                                       const CStdStr& local_path) {
    sftphandle* entry = GetEntry(handle);
    if (!entry) {
        return;
    }
    entry->local_path = local_path;
    entry->transfer_kind = kind;
    entry->file = file;
    // The tallies start again for the new transfer. Fields not listed here, such as charged_size,
    // write_failed and the lock, keep what they already hold.
    entry->bytes_read = 0;
    entry->bytes_written = 0;
    entry->unflushed_read = 0;
    entry->unflushed_written = 0;
    entry->error_code = 0;
    entry->uncharged_read = 0;
    entry->uncharged_written = 0;
    entry->uncharged_growth = 0;
    if (kind != TRANSFER_UPLOAD && kind != TRANSFER_DOWNLOAD) {
        return;
    }
    {
        UsersPtr users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (users.valid() && connections.valid()) {
            if (kind == TRANSFER_UPLOAD) {
                // The upload counts as failed until it ends normally.
                users->UpdateReceiveFailedFile(m_strUser, 1);
            } else {
                // Both bookings are provisional. EndTransfer takes the temporary one back in
                // either case, and the failed one only when the client closes the handle.
                users->UpdataSendTempFile(m_strUser, 1, local_path);
                users->UpdataSendFailedFile(m_strUser, 1);
            }
            // The first pinned transfer of the session creates the pin. The flag keeps one entry
            // from being counted twice, and EndTransfer lowers the count only for entries that
            // carry it.
            if (!entry->pinned && m_nPinnedTransfers++ == 0) {
                m_userPin = CUserPin(*users.get(), m_strUser);
            }
            entry->pinned = true;
            connections->SetConTransferState(m_nConnectionId, kind);
            // The descriptor is open already, so asking its size touches no disk.
            struct stat status {};
            if (kind == TRANSFER_DOWNLOAD && file && ::fstat(::fileno(file), &status) == 0) {
                connections->SetTransferSize(m_nConnectionId, status.st_size);
            }
            connections->SetLastFile(m_nConnectionId, local_path);
        }
    }
    // Called after the block above has let go of its manager pointers, as JoinDirection fetches
    // its own. It runs even when the managers were missing, because EndTransfer calls
    // LeaveDirection in that case too.
    JoinDirection(kind);
    AddToDomainLog("Transfer starting for  " + entry->name, DOMAIN_LOG_SSH_COMMAND);
    // Read after the bookings, so the time they took does not lower the logged speed.
    entry->start_time = NowMs();
    entry->flush_time = entry->start_time;
}

bool sftp_handle::CheckSftpHandleCanRW(const CStdStr& handle) {
    sftphandle* entry = GetEntry(handle);
    if (!entry || !entry->file) {
        return false;
    }
    const bool upload = entry->transfer_kind == TRANSFER_UPLOAD;
    // A file that is open without being a transfer needs neither statistics nor a delay.
    if (!upload && entry->transfer_kind != TRANSFER_DOWNLOAD) {
        return true;
    }
    // A reference, so setting it to 0 after the flush clears the entry's own tally.
    int64_t& unflushed = upload ? entry->unflushed_written : entry->unflushed_read;
    const int64_t now = NowMs();
    const double since_flush = static_cast<double>(now - entry->flush_time) / 1000.0;
    // Both conditions must hold: 204800 bytes that arrive within 50 ms stay in the tally until a
    // later call finds 0.1 seconds gone. What is left at the end is passed on by EndTransfer.
    if (unflushed >= kFlushBytes && since_flush >= 0.1) {
        UsersPtr users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (users.valid()) {
            if (upload) {
                users->UpdateTotalReceiveByte(m_strUser, unflushed, entry->local_path);
            } else {
                users->UpdateTotalSendByte(m_strUser, unflushed, entry->local_path);
            }
        }
        if (connections.valid()) {
            connections->IncTransfStatis(upload, m_nConnectionId, unflushed, since_flush, nullptr);
        }
        unflushed = 0;
        entry->flush_time = now;
    }
    DirectionPace& pace = PaceOf(entry->transfer_kind);
    // The grant is asked once per chunk the session moves in the direction, not for every
    // request, and held in between.
    if (!pace.limit_known || (pace.unasked_bytes >= kFlushBytes && now - pace.asked_time >= 100)) {
        // Stays 0 when the account manager cannot be had, which Owed takes as no limit.
        int limit = 0;
        {
            UsersPtr users(CMultiBase<CUserManager>::getinstance(m_strDomain));
            if (users.valid()) {
                const double since_start = static_cast<double>(now - pace.start_time) / 1000.0;
                // The session's average in KB/s since the run began: 1048576 bytes in 2 seconds
                // give 1024 / 2 = 512.
                double average =
                    since_start > 0 ? static_cast<double>(pace.bytes / 1024) / since_start : 0;
                // Written as a negation so that a value that is not a number is caught too.
                // Converting such a value, or one beyond INT_MAX, to int would be undefined.
                if (!(average >= 0) || average > INT_MAX) {
                    average = 0;
                }
                const int speed = static_cast<int>(average);
                limit =
                    upload ? users->GetUploadLimitSpeed(m_strUser, speed, m_nConnectionId, false)
                           : users->GetDownloadLimitSpeed(m_strUser, speed, m_nConnectionId, false);
            }
        }
        pace.limit_known = true;
        pace.unasked_bytes = 0;
        pace.asked_time = now;
        // A new grant starts a new measuring window, which still owes what the bytes sent
        // ahead of the old one owed.
        if (limit != pace.speed_limit) {
            // Has to be worked out before the window and the limit change, as it depends on both.
            // Bytes moved while there was no limit owe nothing.
            const int64_t owed = pace.Owed(now);
            pace.window_start = now;
            pace.speed_limit = limit;
            // Turns the owed time into bytes at the new rate. 1500 ms at 200 KB/s become 307200
            // bytes, for which Owed gives 1500 ms again.
            pace.window_bytes = limit > 0 ? owed * limit * 1024 / 1000 : 0;
        }
    }
    // The clock is read anew, so time spent on the statistics and the grant counts towards the
    // delay. The manager pointers above are out of scope before the thread sleeps.
    const int64_t delay = pace.Owed(NowMs());
    if (delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    }
    return true;
}

bool sftp_handle::EndTransfer(sftphandle& entry, bool closed_by_client) {
    const int kind = entry.transfer_kind;
    const bool upload = kind == TRANSFER_UPLOAD;
    const int64_t now = NowMs();
    // Statistics need the time since the last flush, the log line the time since the start, so
    // both are taken from one reading.
    const double total_seconds = SecondsSince(entry.start_time, now);
    const double flush_seconds = SecondsSince(entry.flush_time, now);
    const int64_t unflushed = upload ? entry.unflushed_written : entry.unflushed_read;
    const int64_t moved = upload ? entry.bytes_written : entry.bytes_read;

    // A transfer the client did not close counts as failed, and announces nothing: a client
    // closes a download once it has read as far as it wanted. An upload with a failed write is
    // incomplete however it ends.
    const bool complete = closed_by_client && !(upload && entry.write_failed);
    if (complete) {
        RaiseEvent(m_strDomain, upload ? SSH_EVENT_FILE_UPLOADED : SSH_EVENT_FILE_DOWNLOADED,
                   m_nConnectionId);
    }
    // Done for a failed upload too, since it may have changed part of the file.
    if (upload) {
        DropThumbnail(m_strDomain, m_strUser, entry.local_path);
    }
    {
        UsersPtr users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (users.valid()) {
            if (upload) {
                // Only the rest since the last flush: of 500000 bytes with 300000 already passed
                // on, 200000 are added here.
                users->UpdateTotalReceiveByte(m_strUser, unflushed, entry.local_path);
                if (complete) {
                    // Takes back the failure booked at the start. An incomplete upload leaves it
                    // standing.
                    users->UpdateReceiveFailedFile(m_strUser, -1);
                    users->UpdateReceiveFile(m_strUser, 1, entry.local_path);
                }
            } else {
                users->UpdataSendTempFile(m_strUser, -1, entry.local_path);
                users->UpdateTotalSendByte(m_strUser, unflushed, entry.local_path);
                // For a download this is the same as complete, because failed writes matter to
                // uploads only.
                if (closed_by_client) {
                    users->UpdataSendFailedFile(m_strUser, -1);
                    users->UpdataSendFile(m_strUser, 1, entry.local_path);
                }
            }
            // Bytes that reached the disk or the client are charged however the transfer ends;
            // the results do not undo what has moved.
            if (entry.uncharged_growth > 0) {
                users->ChargeUserQuota(m_strUser, entry.uncharged_growth);
            }
            if (entry.uncharged_written > 0) {
                users->ChargeUploadVolume(m_strUser, entry.uncharged_written);
            }
            if (entry.uncharged_read > 0) {
                users->ChargeDownloadVolume(m_strUser, entry.uncharged_read);
            }
            entry.uncharged_growth = 0;
            entry.uncharged_written = 0;
            entry.uncharged_read = 0;
        }
    }
    {
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (connections.valid()) {
            if (complete) {
                connections->IncTransferFileCnt(upload, m_nConnectionId);
            }
            if (unflushed > 0) {
                connections->IncTransfStatis(upload, m_nConnectionId, unflushed, flush_seconds,
                                             nullptr);
            }
            // An incomplete transfer drops its average at once. A complete one keeps it until the
            // file is closed and verified and the direction left.
            if (!complete) {
                connections->DelTransAverage(upload, m_nConnectionId);
            }
            connections->SetLastFile(m_nConnectionId, entry.local_path);
        }
    }
    const char* format =
        !upload    ? "File sent successful, transferred %s Bytes in %.1f seconds, %.1f KB/S"
        : complete ? "File received successful, transferred %s Bytes in %.1f seconds, %.1f KB/S"
                   : "File receive failed, transferred %s Bytes in %.1f seconds, %.1f KB/S";
    const double speed_kbs = static_cast<double>(moved) / 1024.0 / total_seconds;
    CStdStr line;
    line.Format(format, g_Int64ToStr(moved, "0").c_str(), total_seconds, speed_kbs);
    AddToDomainLog(line, DOMAIN_LOG_SSH_COMMAND);

    // The file is closed only after the counts, and verified closed.
    entry.lock.Unlock();
    // Buffered bytes may reach the disk only now, so a write error can still show up here. It goes
    // back to the caller as the result.
    const bool closed = CloseFile(entry);
    if (upload) {
        // An upload whose last bytes may be lost is not verified.
        if (complete && closed) {
            CheckSFV(entry.local_path, speed_kbs);
        }
        // Writes inside an existing file leave its directory's time alone: no cached listing
        // of any kind may keep the old size.
        CListCacheManager::DelCache(LIST_CACHE_ALL, ParentOf(entry.local_path));
    }
    // Uses the kind saved at the top and comes after the bytes have been booked, while the
    // session's transfer was still registered.
    LeaveDirection(kind);
    if (complete) {
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (connections.valid()) {
            connections->DelTransAverage(upload, m_nConnectionId);
        }
    }
    // Last: what the transfer booked is in the cached record by now.
    if (entry.pinned && --m_nPinnedTransfers == 0) {
        m_userPin.Release();
    }
    entry.pinned = false;
    // Marks the transfer as ended, so that its bookings are not taken back a second time.
    entry.transfer_kind = TRANSFER_NONE;
    return closed;
}

bool sftp_handle::CloseFile(sftphandle& entry) {
    // Having no file counts as success, so the callers can run this again after EndTransfer has
    // closed the file.
    if (!entry.file) {
        return true;
    }
    // Both run whatever the first returns: the stream is gone after fclose either way.
    const bool flushed = std::fflush(entry.file) == 0;
    const bool closed = std::fclose(entry.file) == 0;
    entry.file = nullptr;
    return flushed && closed;
}

bool sftp_handle::CloseSftpHandle(const CStdStr& handle) {
    sftphandle* entry = GetEntry(handle);
    if (!entry) {
        return true;
    }
    // An entry already free was counted down before, so closing it again must not lower the count.
    if (entry->state != 0) {
        m_nOpenHandles.fetch_sub(1, std::memory_order_relaxed);
    }
    entry->state = 0;
    bool closed = true;
    if (entry->transfer_kind != TRANSFER_NONE) {
        closed = EndTransfer(*entry, true);
    }
    entry->lock.Unlock();
    // CloseFile stands first so that it runs even when closed is already false. After a transfer
    // it finds no file, and EndTransfer's result decides.
    closed = CloseFile(*entry) && closed;
    *entry = sftphandle();
    return closed;
}

// Takes entries in state 2 as well. Passing false to EndTransfer leaves the failure counts of the
// start in place, while the bytes moved are still booked and charged.
void sftp_handle::CloseAllSftpHandle() {
    for (sftphandle& entry : m_entries) {
        if (entry.state == 0) {
            continue;
        }
        entry.state = 0;
        m_nOpenHandles.fetch_sub(1, std::memory_order_relaxed);
        if (entry.transfer_kind != TRANSFER_NONE) {
            EndTransfer(entry, false);
        }
        entry.lock.Unlock();
        CloseFile(entry);
        entry = sftphandle();
    }
}

void sftp_handle::CheckSFV(const CStdStr& local_path, double speed_kbs) {
    {
        CMultiBase<COptionManager>::PTR options(
            CMultiBase<COptionManager>::getinstance(m_strDomain));
        // Without the options nothing is verified, just as when the option is 0. The block lets go
        // of them before the verifier runs.
        if (!options.valid() || options->GetOptionVal(DomainOption::Enable_SFV_Check) == 0) {
            return;
        }
    }
    if (IUploadVerifier* verifier = g_GetUploadVerifier()) {
        // SFTP has no reply that could carry the result box.
        CStdStr result_text;
        verifier->CheckUserUpload(m_strDomain, local_path, m_strUser, speed_kbs, result_text);
    }
}

// The callback gets the bare text. Only the direct way to the domain's log puts the session's tag
// in front.
void sftp_handle::AddToDomainLog(const CStdStr& text, int category) {
    if (m_log) {
        m_log(text, category);
        return;
    }
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
    if (log.valid()) {
        log->AddLog(category, g_SessionIdTag(m_nConnectionId) + text);
    }
}

CStdStr g_OpenFilesRefusal(CShareLevel refused) {
    return refused == CShareLevel::None ? CStdStr()
                                        : CStdStr(CFileHandleBudget::RefusalText(refused));
}
