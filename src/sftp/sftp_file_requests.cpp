/*
 * Serves the SFTP requests that open, read, write and close files: each takes a raw packet and
 * returns the reply to send, or an empty string for a packet that cannot be parsed. An open
 * registers a handle, runs the checks for its direction and leaves the stream, the local path and
 * the byte counters in the handle's entry. Reads and writes look that entry up again, refuse on an
 * error code stored in it and book their bytes there, so that the user's limits are charged in
 * batches. Closing gives the handle back and reports whether that succeeded.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <utility>

#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/option_table.h"
#include "core/name_validation.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "sftp/sftp_file_events.h"
#include "sftp/sftp_process.h"
#include "sftp/sftp_protocol.h"
#include "vfs/file_op_result.h"
#include "vfs/path_text.h"
#include "vfs/server_options.h"
#include "vfs/user_file_manager.h"

namespace {

using UsersPtr = CMultiBase<CUserManager>::PTR;
using FilesPtr = CMultiBase<CUserFileManager>::PTR;
using ConnectionsPtr = CMultiBase<CConnectionManager>::PTR;

// The status of a refused open.
uint32_t OpenStatus(int code) {
    // Refusals that leave the code at OK_RETURN, such as a before-event saying no or a lock that
    // cannot be had, fall to the default and reach the client as SSH_FX_FAILURE. ERROR_FILE_EXIST
    // goes the same way, so only the message tells the client that the name is taken.
    switch (code) {
        case ERROR_NO_PERM:
        case ERROR_BANNED_FILE:
            return SSH_FX_PERMISSION_DENIED;
        case ERROR_NO_FILE:
        case ERROR_NORMAL:
            return SSH_FX_NO_SUCH_FILE;
        default:
            return SSH_FX_FAILURE;
    }
}

// A test on the text alone, for either kind of slash: "a/../b" matches, and so does "a../b". The
// open paths run it on the local path that the file manager returned, not on the name the client
// sent.
bool HasParentStep(const CStdStr& text) { return text.Find("../") >= 0 || text.Find("..\\") >= 0; }

// Opens without waiting on a pipe or a device and keeps only regular files.
int OpenRegular(const CStdStr& local, int flags, mode_t mode = 0) {
    // O_NONBLOCK matters for the open call itself: a FIFO opened for reading would otherwise wait
    // for a writer and hold up the session. The flag is taken off again once the descriptor is
    // known to be a regular file. The mode counts only when the caller passes O_CREAT.
    const int fd = ::open(local.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode);
    if (fd < 0) {
        return -1;
    }
    // The type is read from the open descriptor rather than from the path, so the answer belongs
    // to the very file that will be used, even if the name is changed meanwhile.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        // Set after close, which may change errno itself. open_file_for_write compares errno with
        // EEXIST after a failure, so a stale value here would give the client the wrong message.
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// One row of a message table that RefusalMessage searches by code. The tables differ because the
// same code is worded differently for downloads and uploads.
struct RefusalText {
    int code;
    const char* message;
};

// The messages of the refusals that the file manager's checks give.
constexpr RefusalText kDownloadRefusals[] = {
    {ERROR_NO_PERM, "Cannot download file. No permission."},
    {ERROR_NO_FILE, "File not found"},
    {ERROR_BANNED_FILE, "This file is banned on server!"},
    {ERROR_NORMAL, "Internal Error."},
};
constexpr RefusalText kUploadRefusals[] = {
    {ERROR_NO_PERM, "Cannot STOR. No permission."},
    {ERROR_NO_FILE, "FileName Error"},
    {ERROR_BANNED_FILE, "This file is banned on server!"},
    {ERROR_SYNTAX, kControlInNameRefusal},
    {ERROR_NORMAL, "Internal Error"},
};

// N is deduced from the array, so rows can be added to a table without touching a count. The first
// row with the code wins, and a code without a row gets the caller's fallback text.
template <size_t N>
const char* RefusalMessage(const RefusalText (&table)[N], int code, const char* other) {
    for (const auto& row : table) {
        if (row.code == code) {
            return row.message;
        }
    }
    return other;
}

}  // namespace

// Turns the error code kept in a handle's entry into a reply, or returns an empty string when the
// code does not stop this kind of request. OK_RETURN has no row and so always gives the empty
// string, which FindTransferHandle takes as leave to go on.
CStdStr ssh_sftp_process::StoredRefusal(uint32_t request_id, int error_code, bool write_request) {
    struct Row {
        int code;
        bool read;
        bool write;
        uint32_t status;
        const char* message;
    };
    // The read and write columns keep the limits apart on a handle opened for both. After
    // ERROR_SFTP_DOWNLOAD_LIMIT a read is refused while a write finds no matching row and passes;
    // after a quota or upload refusal it is the other way round. A new code needs a row here to
    // stop later requests.
    static const Row kRows[] = {
        {ERROR_NO_PERM, true, true, SSH_FX_PERMISSION_DENIED, "Cannot STOR. No permission."},
        {ERROR_NO_FILE, true, true, SSH_FX_NO_SUCH_FILE, "FileName Error"},
        {ERROR_BANNED_FILE, true, true, SSH_FX_PERMISSION_DENIED, "This file is banned on server!"},
        {ERROR_NORMAL, true, true, SSH_FX_NO_SUCH_FILE, "Internal Error"},
        {ERROR_SFTP_QUOTA_EXCEED, false, true, SSH_FX_PERMISSION_DENIED,
         "Maximum quota exceeded.Transfer aborted."},
        {ERROR_SFTP_UPLOAD_LIMIT, false, true, SSH_FX_PERMISSION_DENIED,
         "Maximum upload exceeded.Transfer aborted."},
        {ERROR_SFTP_DOWNLOAD_LIMIT, true, false, SSH_FX_PERMISSION_DENIED,
         "Maximum download exceeded.Transfer aborted."},
    };
    for (const Row& row : kRows) {
        if (row.code == error_code && (write_request ? row.write : row.read)) {
            return Status(request_id, row.status, row.message);
        }
    }
    return CStdStr();
}

// The handle's entry is made before the file is opened, because the open methods take the path
// from it and store their result in it. The two out values, message and code, carry the reason of
// a refusal back here for the status reply.
CStdStr ssh_sftp_process::Process_Open_Packet(const CStdStr& packet) {
    uint32_t position = 0;
    RequestHead head;
    if (!m_pHandles || !read_head(packet, SSH_FXP_OPEN, true, position, head)) {
        return CStdStr();
    }
    bool ok = false;
    const CStdStr name = ssh_sftp_packet::b2string(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    const uint32_t flags = ssh_sftp_packet::b2uint32(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    AddToDomainLog("SSH_FXP_OPEN: path " + name, DOMAIN_LOG_SSH_COMMAND);

    // Every OPEN has an entry of its own, so two opens of one name never share a file, flags
    // or counters.
    CShareLevel refused = CShareLevel::None;
    const CStdStr handle = m_pHandles->OpenSftpHandle(name, false, &refused);
    int code = OK_RETURN;
    CStdStr message;
    bool opened = false;
    // No entry could be made, so the reason comes from the refused level instead of a file check.
    // The code is still OK_RETURN, which OpenStatus answers with SSH_FX_FAILURE.
    if (handle.empty()) {
        message = g_OpenFilesRefusal(refused);
    } else {
        // Any one of WRITE, APPEND or TRUNC selects the write path. READ with WRITE goes there
        // too, and that path runs the download checks itself; READ with CREAT alone goes to the
        // read path, which creates nothing.
        const bool writes = (flags & (SSH_FXF_WRITE | SSH_FXF_APPEND | SSH_FXF_TRUNC)) != 0;
        opened = writes ? open_file_for_write(handle, flags, message, code)
                        : open_file_for_read(handle, message, code);
    }
    // The open methods close their own descriptor when they fail but leave the entry in place, so
    // it has to be given back here or each refused open would leave one behind.
    if (!opened) {
        m_pHandles->CloseSftpHandle(handle);
        return StatusReply(head.request_id, OpenStatus(code), message);
    }
    AddToDomainLog("SSH_FXP_HANDLE: " + name + " has been opened.", DOMAIN_LOG_SSH_RESPONSE);
    return HandleReply(head.request_id, handle);
}

// Decides whether the user may download path and, if so, gives its local path in local. The order
// is transfer hold, download volume, before-event, then the file manager's rights and masks. Both
// open methods use it. Each block drops its manager pointers at its end, so none of those taken
// here is still held when an event runs; keep that when adding a step.
bool ssh_sftp_process::CheckDownload(const CStdStr& handle, const CStdStr& path, CStdStr& local,
                                     CStdStr& message, int& code) {
    {
        UsersPtr users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (!users.valid()) {
            return false;
        }
        const CStdStr held = users->TransferHeld(m_strUser, false);
        if (!held.empty()) {
            message = "Transfer refused: " + held + ".";
            code = ERROR_NO_PERM;
            AddToDomainLog("SSH_FXP_STATUS: " + message, DOMAIN_LOG_SSH_RESPONSE);
            return false;
        }
        if (!users->CheckDownloadLimit(m_strUser, 0, false)) {
            m_pHandles->SetSftpHandleErrCode(handle, ERROR_SFTP_DOWNLOAD_LIMIT);
            message = "Maximum download exceeded.Transfer aborted.";
            code = ERROR_NO_PERM;
            AddToDomainLog("SSH_FXP_STATUS: " + message, DOMAIN_LOG_SSH_RESPONSE);
            return false;
        }
    }
    message.clear();
    // The before-event sees the file it is asked about as the session's last file.
    CStdStr previous;
    {
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (!connections.valid()) {
            return false;
        }
        // The last file is borrowed for the length of the event and put back afterwards whatever
        // the answer. When the path has no local counterpart the event runs with the last file
        // unchanged.
        previous = connections->GetLastFile(m_nConnectionId);
        const CStdStr target = LocalPathOf(path);
        if (!target.empty()) {
            connections->SetLastFile(m_nConnectionId, target);
        }
    }
    const bool allowed = BeforeEvent(SSH_EVENT_BEFORE_FILE_DOWNLOADED);
    {
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (connections.valid()) {
            connections->SetLastFile(m_nConnectionId, previous);
        }
    }
    // The code is left alone on purpose of the reply: it is still OK_RETURN in both callers, so
    // the client gets a general failure and not a permission status.
    if (!allowed) {
        message = "Can't access file.";
        return false;
    }
    {
        FilesPtr files(CMultiBase<CUserFileManager>::getinstance(m_strDomain));
        if (!files.valid()) {
            return false;
        }
        code = files->DownLoadFile(m_strUser, path, m_strBaseDir, local);
        if (code != OK_RETURN) {
            message = RefusalMessage(kDownloadRefusals, code, "Unknow error.");
            if (code == ERROR_NO_PERM || code == ERROR_NO_FILE || code == ERROR_BANNED_FILE ||
                code == ERROR_NORMAL) {
                m_pHandles->SetSftpHandleErrCode(handle, code);
            }
            // DownLoadFile has refused, so the path is asked for again through GetFile to name the
            // banned file as the session's last file. This must precede the FILE_BANNED event
            // below, and unlike the before-event's borrowing it is not undone.
            if (code == ERROR_BANNED_FILE) {
                CStdStr banned;
                if (files->GetFile(m_strUser, path, m_strBaseDir, banned) == OK_RETURN) {
                    ConnectionsPtr connections(
                        CMultiBase<CConnectionManager>::getinstance(m_strDomain));
                    if (connections.valid()) {
                        connections->SetLastFile(m_nConnectionId, banned);
                    }
                }
            }
        }
    }
    if (code == ERROR_BANNED_FILE) {
        RaiseEvent(SSH_EVENT_FILE_BANNED);
    }
    if (code != OK_RETURN) {
        return false;
    }
    if (HasParentStep(local)) {
        message = "Unknown error.";
        code = ERROR_NO_PERM;
        return false;
    }
    return true;
}

// Opens the file for a download and hands the stream to the handle's entry. Until fdopen succeeds
// the bare descriptor belongs to this method, so each early return after the open closes it first.
bool ssh_sftp_process::open_file_for_read(const CStdStr& handle, CStdStr& message, int& code) {
    if (!HasEventManager() || !m_pHandles) {
        return false;
    }
    {
        // Only a probe that the managers exist, made before any check or event has an effect. The
        // pointers are dropped at once and taken anew where they are used.
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        FilesPtr files(CMultiBase<CUserFileManager>::getinstance(m_strDomain));
        if (!connections.valid() || !files.valid()) {
            return false;
        }
    }
    const CStdStr path = normalize_path(m_pHandles->GetSftpHandleFile(handle));
    CStdStr local;
    if (!CheckDownload(handle, path, local, message, code)) {
        return false;
    }
    const int fd = OpenRegular(local, O_RDONLY | g_NoFollowFlag(m_strDomain));
    if (fd < 0) {
        message = "Can't access file.";
        return false;
    }
    // A file being uploaded is not handed out half written.
    if (!CFileLock::CanShare(fd)) {
        ::close(fd);
        message = "Unknown error.";
        return false;
    }
    // The size is taken from the open descriptor, and the credit has to cover the whole file
    // before the first byte is sent. If fstat fails the size counts as 0.
    struct stat info {};
    const int64_t size = ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
    {
        UsersPtr users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (!users.valid() || !users->HasSufficientCredit(m_strUser, size)) {
            ::close(fd);
            message = "Sorry,insufficient credit for download! Please upload first!";
            return false;
        }
    }
    FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        ::close(fd);
        message = "Unknown error.";
        return false;
    }
    m_pHandles->SetSftpHandleFilePtr(handle, file, sftp_handle::TRANSFER_DOWNLOAD, local);
    sftp_handle::sftphandle* entry = m_pHandles->GetEntry(handle);
    entry->readable = true;
    // Clears whatever a check stored in the entry, since StoredRefusal looks at this code on each
    // later read and write.
    entry->error_code = OK_RETURN;
    message = "Data connection accepted; transfer starting.";
    return true;
}

// Opens or creates the file for an upload, and for reading as well if READ is set. The order
// matters: rights, then the download checks, then the before-event, then the open, the lock and
// only then the truncation, so that nothing on the disk changes for a request that one of the
// checks refuses.
bool ssh_sftp_process::open_file_for_write(const CStdStr& handle, uint32_t flags, CStdStr& message,
                                           int& code) {
    if (!HasEventManager() || !m_pHandles) {
        return false;
    }
    {
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        FilesPtr files(CMultiBase<CUserFileManager>::getinstance(m_strDomain));
        UsersPtr users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (!connections.valid() || !files.valid() || !users.valid()) {
            return false;
        }
        const CStdStr held = users->TransferHeld(m_strUser, true);
        if (!held.empty()) {
            message = "Transfer refused: " + held + ".";
            code = ERROR_NO_PERM;
            AddToDomainLog("SSH_FXP_STATUS: " + message, DOMAIN_LOG_SSH_RESPONSE);
            return false;
        }
        // Both checks are asked about 0 further bytes; what the upload really adds is charged
        // later in Process_Write_Packet. Both run before either is looked at, and when both fail
        // the quota gives the message and the stored code.
        const bool quota = users->CheckAddUserQuota(m_strUser, 0, true);
        const bool volume = users->CheckUploadLimit(m_strUser, 0, false);
        if (!quota || !volume) {
            m_pHandles->SetSftpHandleErrCode(
                handle, !quota ? ERROR_SFTP_QUOTA_EXCEED : ERROR_SFTP_UPLOAD_LIMIT);
            message = !quota ? "Maximum quota exceeded.Transfer aborted."
                             : "Maximum upload exceeded.Transfer aborted.";
            code = ERROR_NO_PERM;
            AddToDomainLog("SSH_FXP_STATUS: " + message, DOMAIN_LOG_SSH_RESPONSE);
            return false;
        }
    }
    const CStdStr path = normalize_path(m_pHandles->GetSftpHandleFile(handle));
    message.clear();

    // The write right and the file masks first, so the before-event sees the file's path.
    CStdStr local;
    {
        FilesPtr files(CMultiBase<CUserFileManager>::getinstance(m_strDomain));
        if (!files.valid()) {
            return false;
        }
        code =
            files->StoreFile(m_strUser, path, m_strBaseDir, local, (flags & SSH_FXF_APPEND) != 0);
        if (code != OK_RETURN) {
            message = RefusalMessage(kUploadRefusals, code, "Unknown error.");
            if (code == ERROR_BANNED_FILE) {
                CStdStr banned;
                if (files->GetFile(m_strUser, path, m_strBaseDir, banned) == OK_RETURN) {
                    ConnectionsPtr connections(
                        CMultiBase<CConnectionManager>::getinstance(m_strDomain));
                    if (connections.valid()) {
                        connections->SetLastFile(m_nConnectionId, banned);
                    }
                }
            }
        }
    }
    if (code == ERROR_BANNED_FILE) {
        RaiseEvent(SSH_EVENT_FILE_BANNED);
    }
    if (code != OK_RETURN) {
        return false;
    }
    if (HasParentStep(local)) {
        message = "Unknown error.";
        code = ERROR_NO_PERM;
        return false;
    }
    // lstat looks at the name itself, so a symbolic link counts as existing even when its target
    // is missing. Such a link is then opened without O_CREAT, and no file is created at the place
    // it points to.
    struct stat existing {};
    const bool exists = ::lstat(local.c_str(), &existing) == 0;
    if (exists && S_ISDIR(existing.st_mode)) {
        message = "FileName Error";
        code = ERROR_NO_FILE;
        return false;
    }

    // Reading through the handle is a download and passes its checks as well.
    const bool reads = (flags & SSH_FXF_READ) != 0;
    if (reads) {
        // An existing file goes through the full CheckDownload, so a read-write open raises the
        // before-download event and then the before-upload event. Only the verdict is used here:
        // the local path from StoreFile stays the one that is opened.
        if (exists) {
            CStdStr readable;
            if (!CheckDownload(handle, path, readable, message, code)) {
                return false;
            }
        } else {
            // A file that does not exist yet cannot be checked itself, so the read right of its
            // parent directory decides. The path is prepared in a copy, leaving the original text
            // for the other calls.
            CStdStr parent;
            CStdStr name;
            CStdStr prepared = path;
            PreparePathText(prepared);
            SplitParent(prepared, parent, name);
            CDirectory record;
            if (MapPath(parent, record) != OK_RETURN || !record.File_Read) {
                message = "Cannot download file. No permission.";
                code = ERROR_NO_PERM;
                return false;
            }
        }
        message.clear();
    }

    CStdStr previous;
    {
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (!connections.valid()) {
            return false;
        }
        previous = connections->GetLastFile(m_nConnectionId);
        connections->SetLastFile(m_nConnectionId, local);
    }
    const bool allowed = BeforeEvent(SSH_EVENT_BEFORE_FILE_UPLOADED);
    {
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (connections.valid()) {
            connections->SetLastFile(m_nConnectionId, previous);
        }
    }
    if (!allowed) {
        message = "Can't access file.";
        return false;
    }

    // Only TRUNC empties a file; other writes land at their offsets.
    if (exists && (flags & SSH_FXF_CREAT) && (flags & SSH_FXF_EXCL)) {
        message = "File already exists.";
        code = ERROR_FILE_EXIST;
        return false;
    }
    if (!exists && !(flags & SSH_FXF_CREAT)) {
        message = "FileName Error";
        code = ERROR_NO_FILE;
        return false;
    }
    const bool append = (flags & SSH_FXF_APPEND) != 0;
    const bool truncate = (flags & SSH_FXF_TRUNC) != 0;
    // O_TRUNC is left out here although the client may have asked for it. The file is emptied
    // further down, after the lock is held and the old size is known; truncating in the open call
    // would wipe a file that another transfer has locked.
    int open_flags =
        (reads ? O_RDWR : O_WRONLY) | (append ? O_APPEND : 0) | g_NoFollowFlag(m_strDomain);
    // O_EXCL guards the gap since lstat: if the name has come into being in the meantime, the open
    // fails with EEXIST rather than taking over a file that was not checked. A new file starts
    // with mode 0600 until the configured permissions are set below.
    if (!exists) {
        open_flags |= O_CREAT | O_EXCL;
    }
    const int fd = OpenRegular(local, open_flags, 0600);
    if (fd < 0) {
        message = errno == EEXIST ? "File already exists." : "Unknown error.";
        return false;
    }
    CFileLock lock;
    if (!lock.LockExclusive(fd)) {
        ::close(fd);
        message = "File can not be locked.";
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        lock.Unlock();
        ::close(fd);
        message = "Unknow error.";
        return false;
    }
    int64_t size = static_cast<int64_t>(info.st_size);
    // The old bytes go back to the quota and size becomes 0, the starting point for later growth.
    // Truncating a file of 5000 bytes returns 5000, and a first write of 1000 bytes at offset 0
    // then grows it by 1000. Without TRUNC the size stays 5000 and the same write grows it by
    // nothing.
    if (truncate && size > 0) {
        if (::ftruncate(fd, 0) != 0) {
            lock.Unlock();
            ::close(fd);
            message = "Unknown error.";
            return false;
        }
        UsersPtr users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (users.valid()) {
            users->DecUserQuota(m_strUser, size);
        }
        size = 0;
    }
    // Only a new or emptied file gets the configured permissions; one that is updated in place
    // keeps the mode it has.
    if (!exists || truncate) {
        ::fchmod(fd, ParseOctalMode(ServerOptionStr(GlobalOption::DefaultFilePerm)));
    }
    if (exists) {
        FilesPtr files(CMultiBase<CUserFileManager>::getinstance(m_strDomain));
        if (files.valid()) {
            files->RemoveLinks(m_strUser, local, false);
        }
    }
    // Unlike fopen, fdopen does not empty the file for a mode with "w", so "wb" is harmless to
    // contents that are to be kept. The mode only has to agree with the flags the descriptor was
    // opened with.
    const char* mode = append ? (reads ? "a+b" : "ab") : (reads ? "r+b" : "wb");
    FILE* file = ::fdopen(fd, mode);
    if (!file) {
        lock.Unlock();
        ::close(fd);
        message = "Unknow error.";
        return false;
    }
    m_pHandles->SetSftpHandleFilePtr(handle, file, sftp_handle::TRANSFER_UPLOAD, local);
    sftp_handle::sftphandle* entry = m_pHandles->GetEntry(handle);
    // The lock moves into the entry so that it outlives this method; left in the local variable,
    // it would no longer be tied to the handle's transfer.
    entry->lock = std::move(lock);
    entry->readable = reads;
    entry->writable = true;
    // charged_size is the file length the quota already accounts for. Process_Write_Packet
    // measures growth against it, so it has to start at the size left after a truncation.
    entry->charged_size = size;
    entry->error_code = OK_RETURN;
    message = "Opening BINARY mode data connection for file transfer.";
    return true;
}

// Returns the number of bytes put in data, 0 at the end of the file, or -1 on failure with data
// empty. It works on the descriptor with pread, bypassing the stream's buffer and position, so
// requests may arrive in any order of offsets.
int64_t ssh_sftp_process::read(const CStdStr& handle, int64_t offset, uint32_t length,
                               CStdStr& data) {
    data.clear();
    FILE* file = m_pHandles->GetSftpHandleFilePtr(handle);
    if (!file || offset < 0) {
        return -1;
    }
    const int fd = ::fileno(file);
    data.resize(length);
    size_t done = 0;
    // One pread may return less than asked, so the loop goes on until the length is reached or the
    // file ends. For a file of 100 bytes, offset 60 and length 64, the calls yield 40 bytes in all
    // and then 0, and data is cut to 40.
    while (done < length) {
        const ssize_t count = ::pread(fd, &data[done], length - done,
                                      static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            data.clear();
            return -1;
        }
        if (count == 0) {
            break;
        }
        done += static_cast<size_t>(count);
    }
    data.resize(done);
    m_pHandles->UpdateSftpHandleRead(handle, static_cast<uint32_t>(done));
    return static_cast<int64_t>(done);
}

// Stores all of data or returns false with errno telling why, which the caller uses to recognise a
// full disk. Like read it bypasses the stream, so the bytes are handed to the system before the
// reply is made.
bool ssh_sftp_process::write(const CStdStr& handle, int64_t offset, const CStdStr& data) {
    FILE* file = m_pHandles->GetSftpHandleFilePtr(handle);
    if (!file || offset < 0) {
        errno = EBADF;
        return false;
    }
    const int fd = ::fileno(file);
    size_t done = 0;
    while (done < data.size()) {
        // On a descriptor opened for appending the bytes go to the end whatever the offset.
        const ssize_t count = ::pwrite(fd, data.data() + done, data.size() - done,
                                       static_cast<off_t>(offset + static_cast<int64_t>(done)));
        if (count <= 0) {
            if (count < 0 && errno == EINTR) {
                continue;
            }
            // What a short write put on the disk before the failure was received all the same.
            const int error_number = count == 0 ? EIO : errno;
            m_pHandles->UpdateSftpHandleWrite(handle, static_cast<uint32_t>(done));
            errno = error_number;
            return false;
        }
        done += static_cast<size_t>(count);
    }
    m_pHandles->UpdateSftpHandleWrite(handle, static_cast<uint32_t>(done));
    return true;
}

// Three outcomes: true means the request may go on, false with a reply means a stored refusal to
// send, and false with an empty reply means the managers are not there. On true the entry can
// still be null for an unknown handle, so callers must test it before use.
bool ssh_sftp_process::FindTransferHandle(const CStdStr& handle, uint32_t request_id,
                                          bool write_request, CStdStr& name,
                                          sftp_handle::sftphandle*& entry, CStdStr& reply) {
    reply.clear();
    if (!HasEventManager()) {
        return false;
    }
    {
        UsersPtr users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (!users.valid()) {
            return false;
        }
    }
    name = m_pHandles->GetSftpHandleFile(handle);
    entry = m_pHandles->GetEntry(handle);
    if (entry) {
        reply = StoredRefusal(request_id, entry->error_code, write_request);
    }
    return reply.empty();
}

CStdStr ssh_sftp_process::Process_Read_Packet(const CStdStr& packet) {
    uint32_t position = 0;
    RequestHead head;
    if (!m_pHandles || !read_head(packet, SSH_FXP_READ, true, position, head)) {
        return CStdStr();
    }
    bool ok = false;
    const CStdStr handle = ssh_sftp_packet::b2string(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    const uint64_t offset = ssh_sftp_packet::b2uint64(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    const uint32_t wanted = ssh_sftp_packet::b2uint32(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    CStdStr name;
    sftp_handle::sftphandle* entry = nullptr;
    CStdStr refusal;
    if (!FindTransferHandle(handle, head.request_id, false, name, entry, refusal)) {
        return refusal;
    }
    // This also catches the null entry of an unknown handle and answers it with end of file,
    // whereas an entry without a stream is reported as a failure.
    if (!entry || entry->state != 1) {
        return Status(head.request_id, SSH_FX_EOF, "File " + name + " is not opened.");
    }
    if (!entry->file) {
        return StatusReply(head.request_id, SSH_FX_FAILURE, "File " + name + " is not opened.");
    }
    if (!entry->readable) {
        return StatusReply(head.request_id, SSH_FX_PERMISSION_DENIED,
                           "Cannot download file. No permission.");
    }
    // The wire offset is unsigned and the file calls take a signed one; a value above the signed
    // maximum would turn negative in the cast.
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return StatusReply(head.request_id, SSH_FX_FAILURE, "File " + name + " read failed");
    }
    if (entry->uncharged_read > kChargeBytes) {
        bool allowed = true;
        {
            UsersPtr users(CMultiBase<CUserManager>::getinstance(m_strDomain));
            // The reads before this one were sent: they are charged whatever the volume says,
            // and it decides whether this one goes. A refused read is neither read nor counted,
            // and the handle is refused from now on.
            allowed =
                !users.valid() || users->ChargeDownloadVolume(m_strUser, entry->uncharged_read);
        }
        // Reset whatever the answer, as the amount has just been handed over; keeping it would
        // charge the same bytes twice at the next read.
        entry->uncharged_read = 0;
        if (!allowed) {
            RaiseEvent(SSH_EVENT_EXCEED_LIMIT);
            entry->error_code = ERROR_SFTP_DOWNLOAD_LIMIT;
            return StatusReply(head.request_id, SSH_FX_PERMISSION_DENIED,
                               "Maximum download exceeded.Transfer aborted.");
        }
    }
    if (!m_pHandles->CheckSftpHandleCanRW(handle)) {
        return CStdStr();
    }
    CStdStr data;
    // A request for more than kMaxReadLength is answered with a shorter block, not refused. The
    // client sees the shorter length and asks for the rest at a later offset.
    const int64_t count =
        read(handle, static_cast<int64_t>(offset), std::min(wanted, kMaxReadLength), data);
    if (count < 0) {
        return StatusReply(head.request_id, SSH_FX_FAILURE, "File " + name + " read failed");
    }
    if (count == 0) {
        return Status(head.request_id, SSH_FX_EOF, "File transfer successful.");
    }
    entry->uncharged_read += count;
    s_SSH_FXP_DATA reply;
    reply.request_id = head.request_id;
    reply.data = std::move(data);
    CStdStr out;
    out.reserve(reply.data.size() + 13);
    fxp_data_tobuffer(reply, out);
    return out;
}

// Stores one block and books it against the user's quota and upload volume. The growth is worked
// out before the write, from the size the quota knows, but charged or booked only after the block
// is stored.
CStdStr ssh_sftp_process::Process_Write_Packet(const CStdStr& packet) {
    uint32_t position = 0;
    RequestHead head;
    if (!m_pHandles || !read_head(packet, SSH_FXP_WRITE, true, position, head)) {
        return CStdStr();
    }
    bool ok = false;
    const CStdStr handle = ssh_sftp_packet::b2string(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    const uint64_t offset = ssh_sftp_packet::b2uint64(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    const CStdStr data = ssh_sftp_packet::b2string(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    CStdStr name;
    sftp_handle::sftphandle* entry = nullptr;
    CStdStr refusal;
    if (!FindTransferHandle(handle, head.request_id, true, name, entry, refusal)) {
        return refusal;
    }
    if (!entry || entry->state == 0 || !entry->file) {
        return StatusReply(head.request_id, SSH_FX_FAILURE, "File " + name + " is not opened.");
    }
    if (!entry->writable) {
        return StatusReply(head.request_id, SSH_FX_PERMISSION_DENIED,
                           "Cannot STOR. No permission.");
    }
    const int64_t length = static_cast<int64_t>(data.size());
    // Subtracting on the right keeps the test itself from overflowing and makes offset + length
    // fit below. With a length of 10, an offset of the maximum less 10 passes and one byte more is
    // refused.
    if (offset > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - length)) {
        return StatusReply(head.request_id, SSH_FX_FAILURE, "File " + name + " write failed");
    }
    // The append state is not kept in the entry, so it is read back from the descriptor. For such
    // a file the client's offset says nothing about where the bytes land, and the end is counted
    // from charged_size.
    const bool append = (::fcntl(::fileno(entry->file), F_GETFL) & O_APPEND) != 0;
    const int64_t end =
        append ? entry->charged_size + length : static_cast<int64_t>(offset) + length;
    // With a charged size of 1000, 200 bytes at offset 900 end at 1100 and grow the file by 100;
    // 300 bytes at 500 only overwrite, and the growth is 0. A write at 2000 counts the gap before
    // it as growth too.
    const int64_t growth = std::max<int64_t>(0, end - entry->charged_size);

    // The quota is charged with what the file grows by, the upload volume with every byte
    // stored. A write is booked once it is on the disk: the writes before it are charged
    // whatever the limits say, and they decide whether this one goes; a failed write books
    // what it stored, and the writes a client sent on after a failure are not charged again
    // from its point.
    const int64_t pending_written = entry->uncharged_written + length;
    const int64_t pending_growth = entry->uncharged_growth + growth;
    bool charged = false;
    if (pending_written > kChargeBytes || pending_growth > kChargeBytes) {
        bool quota = true;
        bool volume = true;
        {
            UsersPtr users(CMultiBase<CUserManager>::getinstance(m_strDomain));
            if (users.valid()) {
                if (pending_growth > 0) {
                    // The earlier growth is charged, while this write's own growth is only
                    // checked, because it is not on the disk yet. If the charge already says no,
                    // the check is skipped.
                    quota = users->ChargeUserQuota(m_strUser, entry->uncharged_growth) &&
                            users->CheckAddUserQuota(m_strUser, growth, false);
                }
                volume = users->ChargeUploadVolume(m_strUser, entry->uncharged_written);
            }
        }
        entry->uncharged_written = 0;
        entry->uncharged_growth = 0;
        // Tells the end of the method to charge this write directly instead of booking it.
        // Supposing a threshold of 1000, with 900 bytes waiting and 200 arriving, the 900 are
        // charged here and the 200 after they are stored, leaving both counters at 0.
        charged = true;
        if (!quota) {
            RaiseEvent(SSH_EVENT_QUOTA_EXCEEDED);
        }
        if (!volume) {
            RaiseEvent(SSH_EVENT_EXCEED_LIMIT);
        }
        if (!quota || !volume) {
            entry->write_failed = true;
            // The stored code makes FindTransferHandle refuse the later writes on this handle
            // before any of this is worked out again.
            entry->error_code = !quota ? ERROR_SFTP_QUOTA_EXCEED : ERROR_SFTP_UPLOAD_LIMIT;
            return StatusReply(head.request_id, SSH_FX_PERMISSION_DENIED,
                               !quota ? "Maximum quota exceeded.Transfer aborted."
                                      : "Maximum upload exceeded.Transfer aborted.");
        }
    }
    if (!m_pHandles->CheckSftpHandleCanRW(handle)) {
        return CStdStr();
    }
    if (!write(handle, static_cast<int64_t>(offset), data)) {
        // Has to be read first, before fstat or the string building can change errno.
        const int error_number = errno;
        const bool first_failure = !entry->write_failed;
        entry->write_failed = true;
        // The quota holds what the file grew by before the failure.
        struct stat info {};
        // The real size shows how much of the block was stored. Moving charged_size up along with
        // the growth means a repeated write over the same range is not counted again. error_code
        // stays as it is, so later writes are still tried, for instance after space has been
        // freed.
        if (::fstat(::fileno(entry->file), &info) == 0 && info.st_size > entry->charged_size) {
            entry->uncharged_growth += info.st_size - entry->charged_size;
            entry->charged_size = info.st_size;
        }
        const bool full = error_number == ENOSPC || error_number == EDQUOT;
        const CStdStr message = "File " + name + " write failed" +
                                (full ? ": no space left on the server's disk." : "");
        // A client that pipelines its writes has many more on the way: the file's failure is
        // logged once.
        return first_failure ? StatusReply(head.request_id, SSH_FX_FAILURE, message)
                             : Status(head.request_id, SSH_FX_FAILURE, message);
    }
    if (charged) {
        UsersPtr users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (users.valid()) {
            if (growth > 0) {
                users->ChargeUserQuota(m_strUser, growth);
            }
            users->ChargeUploadVolume(m_strUser, length);
        }
    } else {
        entry->uncharged_written += length;
        entry->uncharged_growth += growth;
    }
    // The maximum keeps the value from falling when a block lands inside the file, which would
    // make the next write at the end count as growth a second time.
    entry->charged_size = std::max(entry->charged_size, end);
    return Status(head.request_id, SSH_FX_OK, "Success.");
}

CStdStr ssh_sftp_process::Process_Close_Packet(const CStdStr& packet) {
    uint32_t position = 0;
    RequestHead head;
    if (!m_pHandles || !read_head(packet, SSH_FXP_CLOSE, true, position, head)) {
        return CStdStr();
    }
    bool ok = false;
    const CStdStr handle = ssh_sftp_packet::b2string(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    // Taken before the close, since the name is still needed for the log line and the reply once
    // the handle is gone. The entry pointer, by contrast, is used only before the close.
    const CStdStr name = m_pHandles->GetSftpHandleFile(handle);
    // Closing a directory or an unknown handle ends no transfer and costs the client nothing.
    const sftp_handle::sftphandle* entry = m_pHandles->GetEntry(handle);
    if (!entry || entry->transfer_kind == sftp_handle::TRANSFER_NONE) {
        m_logPace.TreatAsOrdinary();
    }
    AddToDomainLog("SSH_FXP_CLOSE: path " + name, DOMAIN_LOG_SSH_COMMAND);
    // An upload whose last bytes may be lost must not look complete to the client.
    if (!m_pHandles->CloseSftpHandle(handle)) {
        // The handle is not kept for another try: the client learns of the failure from this
        // status, and the line about a successful close is left out of the log.
        return StatusReply(head.request_id, SSH_FX_FAILURE, "File " + name + " close failed");
    }
    AddToDomainLog("SSH_FXP_STATUS: " + name + " has been closed.", DOMAIN_LOG_SSH_RESPONSE);
    return Status(head.request_id, SSH_FX_OK, "");
}
