/*
 * Answers the SFTP requests that delete, rename, inspect or change files by path or handle. Each
 * handler reads its packet front to back, does the work through the domain's managers and returns
 * the encoded reply; an empty return means no reply, as for a cut packet, which ends the session.
 * Manager pointers live in narrow scopes and are released before an event is raised, and the
 * session's last file is set beforehand because the event handlers read it. Both attribute-setting
 * requests share one parser and one routine that applies the changes, and a size change keeps the
 * user's quota in step with the file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "core/file_lock.h"
#include "core/name_validation.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "sftp/sftp_directory_entry.h"
#include "sftp/sftp_file_events.h"
#include "sftp/sftp_process.h"
#include "sftp/sftp_protocol.h"
#include "vfs/file_op_result.h"
#include "vfs/list_cache_manager.h"
#include "vfs/path_text.h"
#include "vfs/switched_off.h"
#include "vfs/user_file_manager.h"

namespace {

using UsersPtr = CMultiBase<CUserManager>::PTR;
using FilesPtr = CMultiBase<CUserFileManager>::PTR;
using ConnectionsPtr = CMultiBase<CConnectionManager>::PTR;

// Only a probe: both pointers are released on return, so callers fetch their own afterwards and
// test them again.
bool ManagersPresent(const CStdStr& domain) {
    FilesPtr files(CMultiBase<CUserFileManager>::getinstance(domain));
    ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(domain));
    return files.valid() && connections.valid();
}

// What reading an attribute block found.
enum class AttributesRead {
    // Each field the flags announce was read. Bytes left over are noticed only when the extended
    // flag is set, since only that branch compares the position with the packet's end.
    Complete,
    // A field is missing: the request is cut, and the session ends.
    Cut,
    // The extended attributes are not as many as their count says: the request is refused.
    BadExtended,
};

// The promise that nothing was changed holds because ReadSetStat returns before ApplyAttributes is
// reached.
constexpr const char* kBadExtendedAttributes =
    "The request's extended attributes do not match their count; nothing was changed.";

// The attribute block of SETSTAT and FSETSTAT; extended attributes are read past and not applied.
AttributesRead ReadAttributes(const CStdStr& packet, uint32_t& position, ATTRS& attrs) {
    // Fields whose flag is absent are not assigned below, so they keep what the clearing leaves in
    // them.
    CSftpDirectoryList::attrs_clear(&attrs);
    bool ok = false;
    // The flags tell which fields follow, and the protocol fixes their order, so the reads below
    // must not be rearranged. With size and permissions flagged, the block is 4 bytes of flags, 8
    // of size and 4 of permissions, 16 in all.
    attrs.flags = ssh_sftp_packet::b2uint32(packet, position, ok);
    // Testing ok before each read stops at the first missing field; a further read would overwrite
    // the failure.
    if (ok && (attrs.flags & SSH_FILEXFER_ATTR_SIZE)) {
        attrs.size = ssh_sftp_packet::b2uint64(packet, position, ok);
    }
    if (ok && (attrs.flags & SSH_FILEXFER_ATTR_UIDGID)) {
        attrs.uid = ssh_sftp_packet::b2uint32(packet, position, ok);
        if (ok) {
            attrs.gid = ssh_sftp_packet::b2uint32(packet, position, ok);
        }
    }
    if (ok && (attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS)) {
        attrs.permissions = ssh_sftp_packet::b2uint32(packet, position, ok);
    }
    if (ok && (attrs.flags & SSH_FILEXFER_ATTR_ACMODTIME)) {
        attrs.atime = ssh_sftp_packet::b2uint32(packet, position, ok);
        if (ok) {
            attrs.mtime = ssh_sftp_packet::b2uint32(packet, position, ok);
        }
    }
    // This test separates the two failures: a fixed field missing up to here is a cut packet,
    // while anything wrong from here on, a missing count included, is a bad extended block.
    if (!ok) {
        return AttributesRead::Cut;
    }
    if (attrs.flags & SSH_FILEXFER_ATTR_EXTENDED) {
        const uint32_t count = ssh_sftp_packet::b2uint32(packet, position, ok);
        // Each pair is a type and its data; the count ends the loop at the first one missing,
        // however large it claims to be.
        for (uint32_t pair = 0; ok && pair < count; ++pair) {
            // The text is dropped; the call serves to move position past it.
            ssh_sftp_packet::b2string(packet, position, ok);
            if (ok) {
                ssh_sftp_packet::b2string(packet, position, ok);
            }
        }
        // Surplus data is a mismatch as well: a count of 1 followed by two pairs leaves position
        // short of the packet's end.
        if (!ok || position != packet.size()) {
            return AttributesRead::BadExtended;
        }
    }
    return AttributesRead::Complete;
}

// Changes the size of an open file; the quota follows the change. known_size is what the
// quota holds of the file.
uint32_t ResizeOpenFile(const CStdStr& domain, const CStdStr& user, int fd, int64_t known_size,
                        int64_t size, CStdStr& message) {
    // Growth is booked before the file is touched, so a refusal leaves both file and quota as they
    // were. Going from 100 to 250 bytes books 150.
    if (size > known_size) {
        UsersPtr users(CMultiBase<CUserManager>::getinstance(domain));
        // Growing a file books quota as an upload does, so it waits as one does.
        const CStdStr held = users.valid() ? users->TransferHeld(user, true) : CStdStr();
        // An empty text means that nothing holds the user's transfers back.
        if (!held.empty()) {
            message = "Transfer refused: " + held + ".";
            return SSH_FX_PERMISSION_DENIED;
        }
        if (users.valid() && !users->CheckAddUserQuota(user, size - known_size, true)) {
            message = "Maximum quota exceeded.Transfer aborted.";
            return SSH_FX_PERMISSION_DENIED;
        }
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
        // Gives back what was booked above. A failed shrink has booked nothing, so it has nothing
        // to return.
        if (size > known_size) {
            UsersPtr users(CMultiBase<CUserManager>::getinstance(domain));
            if (users.valid()) {
                users->DecUserQuota(user, size - known_size);
            }
        }
        message = "Cannot change the file size.";
        return SSH_FX_FAILURE;
    }
    // A shrink is credited only once the file really is shorter: going from 250 to 100 bytes
    // returns 150. An unchanged size moves no quota.
    if (size < known_size) {
        UsersPtr users(CMultiBase<CUserManager>::getinstance(domain));
        if (users.valid()) {
            users->DecUserQuota(user, known_size - size);
        }
    }
    return SSH_FX_OK;
}

}  // namespace

// Returns true only when the file was deleted; otherwise message and code tell why. If the
// managers are missing it returns before setting code, so the caller has to initialise it.
bool ssh_sftp_process::delete_file(const CStdStr& path, CStdStr& message, int& code) {
    if (!HasEventManager() || !ManagersPresent(m_strDomain)) {
        return false;
    }
    const CStdStr prepared = normalize_path(path);
    message.clear();
    // Known before the file goes: the last file names it afterwards.
    const CStdStr local = LocalPathOf(prepared);
    {
        FilesPtr files(CMultiBase<CUserFileManager>::getinstance(m_strDomain));
        if (!files.valid()) {
            return false;
        }
        code = files->DeleteFile(m_strUser, prepared, m_strBaseDir);
    }
    // The last file is recorded in a switch of its own, ahead of the one that raises the events,
    // because the handlers look there for the file's name. It covers exactly the two outcomes that
    // raise one.
    switch (code) {
        case OK_RETURN:
        case ERROR_BANNED_FILE: {
            // A path that maps to no local file is shown as the normalized path instead.
            const CStdStr shown = local.empty() ? prepared : local;
            ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
            if (connections.valid()) {
                connections->SetLastFile(m_nConnectionId, shown);
            }
            break;
        }
        default:
            break;
    }
    // Only the success case returns from inside the switch; the others set their text and fall out
    // to the false below.
    switch (code) {
        case OK_RETURN:
            message = "File deleted successfully.";
            RaiseEvent(SSH_EVENT_FILE_DELETED);
            return true;
        case ERROR_NO_PERM:
            message = "Cannot delete file. No permission.";
            break;
        case ERROR_NO_FILE:
            message = "File name is invalid.";
            break;
        case ERROR_BANNED_FILE:
            message = "This file is banned on server!";
            RaiseEvent(SSH_EVENT_FILE_BANNED);
            break;
        case ERROR_NORMAL:
            message = "Cannot delete file.";
            break;
        default:
            message = "Unknown error when deleting the directory.";
            break;
    }
    return false;
}

// Asks the before-event first, then lets delete_file do the work and raise the after-events, and
// finally turns its code into a protocol status.
CStdStr ssh_sftp_process::Process_Remove_Packet(const CStdStr& packet) {
    uint32_t position = 0;
    RequestHead head;
    if (!read_head(packet, SSH_FXP_REMOVE, true, position, head)) {
        return CStdStr();
    }
    bool ok = false;
    const CStdStr name = ssh_sftp_packet::b2string(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    AddToDomainLog("SSH_FXP_REMOVE: File name " + name, DOMAIN_LOG_SSH_COMMAND);
    // delete_file makes this test too, but here it keeps the before-event from being asked when
    // the deletion cannot run, and it gives no reply instead of a failure status.
    if (!HasEventManager() || !ManagersPresent(m_strDomain)) {
        return CStdStr();
    }
    // The before-event sees the file it is asked about as the session's last file.
    CStdStr previous;
    {
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (!connections.valid()) {
            return CStdStr();
        }
        // Saved so that the name shown to the before-event can be taken back: after a refusal the
        // session still has the last file it had before.
        previous = connections->GetLastFile(m_nConnectionId);
        const CStdStr local = LocalPathOf(name);
        // A name without a local path leaves the last file alone; the event is asked all the same.
        if (!local.empty()) {
            connections->SetLastFile(m_nConnectionId, local);
        }
    }
    const bool allowed = BeforeEvent(SSH_EVENT_BEFORE_FILE_DELETED);
    {
        // The pointer is fetched afresh because the earlier one was released before the handler
        // ran. This restore comes before the verdict is looked at, so it happens for both answers.
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (connections.valid()) {
            connections->SetLastFile(m_nConnectionId, previous);
        }
    }
    // A refusing handler refuses this request only; the session goes on.
    if (!allowed) {
        return StatusReply(head.request_id, SSH_FX_PERMISSION_DENIED,
                           "Cannot delete file. No permission.");
    }
    CStdStr message;
    int code = 0;
    if (delete_file(name, message, code)) {
        return StatusReply(head.request_id, SSH_FX_OK, message);
    }
    // Codes not matched below keep the general failure. ERROR_NORMAL is reported as a missing
    // file, though its message says only that the file cannot be deleted.
    uint32_t status = SSH_FX_FAILURE;
    if (code == ERROR_NO_FILE || code == ERROR_NORMAL) {
        status = SSH_FX_NO_SUCH_FILE;
    } else if (code == ERROR_NO_PERM || code == ERROR_BANNED_FILE) {
        status = SSH_FX_PERMISSION_DENIED;
    }
    return StatusReply(head.request_id, status, message);
}

// Returns true only after a completed rename. The file manager does the work and hands back both
// local paths, which are stored in the session before the event is raised so that its handler can
// name them.
bool ssh_sftp_process::rename(const CStdStr& old_path, const CStdStr& new_path, CStdStr& message,
                              int& code) {
    if (!HasEventManager() || !ManagersPresent(m_strDomain)) {
        return false;
    }
    message.clear();
    CStdStr old_local;
    CStdStr new_local;
    CStdStr renamed;
    // Starts as a failure, so the last file stays untouched unless the lookup below runs and
    // succeeds.
    int found = ERROR_NO_FILE;
    {
        FilesPtr files(CMultiBase<CUserFileManager>::getinstance(m_strDomain));
        if (!files.valid()) {
            return false;
        }
        code = files->RenameSSH(m_strUser, old_path, new_path, m_strBaseDir, old_local, new_local);
        // The lookup runs for the two outcomes that raise an event. It asks for the new path, so
        // after a rename the last file is the file under its new name.
        if (code == OK_RETURN || code == ERROR_BANNED_FILE) {
            found = files->GetFile(m_strUser, new_path, m_strBaseDir, renamed);
        }
    }
    {
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (connections.valid()) {
            // The path pair is stored only for a rename that took place; a banned one leaves the
            // earlier pair in the session.
            if (code == OK_RETURN) {
                connections->SetOldFilePath(m_nConnectionId, old_local);
                connections->SetNewFilePath(m_nConnectionId, new_local);
            }
            if (found == OK_RETURN) {
                connections->SetLastFile(m_nConnectionId, renamed);
            }
        }
    }
    switch (code) {
        case OK_RETURN:
            message = "File renamed successfully";
            RaiseEvent(SSH_EVENT_FILE_RENAMED);
            return true;
        case ERROR_NO_PERM:
            message = "No permission.";
            break;
        case ERROR_BANNED_FILE:
            message = "This file is banned on server !";
            RaiseEvent(SSH_EVENT_FILE_BANNED);
            break;
        case ERROR_FILE_EXIST:
            message = "File already exists.";
            break;
        case ERROR_SYNTAX:
            message = kControlInNameRefusal;
            break;
        case ERROR_NORMAL:
            message = "Internal error.";
            break;
        default:
            message = "450 Unknown error.";
            break;
    }
    return false;
}

// Both paths must be read before anything is done, so a packet cut in the second one renames
// nothing. No before-event is asked here, unlike for a deletion.
CStdStr ssh_sftp_process::Process_Rename_Packet(const CStdStr& packet) {
    uint32_t position = 0;
    RequestHead head;
    if (!read_head(packet, SSH_FXP_RENAME, true, position, head)) {
        return CStdStr();
    }
    bool ok = false;
    const CStdStr old_path = ssh_sftp_packet::b2string(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    const CStdStr new_path = ssh_sftp_packet::b2string(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    AddToDomainLog(
        "SSH_FXP_RENAME: Original path: " + old_path + ", Destination path: " + new_path + ".",
        DOMAIN_LOG_SSH_COMMAND);
    CStdStr message;
    int code = 0;
    if (rename(old_path, new_path, message, code)) {
        return StatusReply(head.request_id, SSH_FX_OK, message);
    }
    // An existing target and a refused name have no status of their own: both go out as the
    // general failure, and only the message tells them apart.
    uint32_t status = SSH_FX_FAILURE;
    if (code == ERROR_NORMAL) {
        status = SSH_FX_NO_SUCH_FILE;
    } else if (code == ERROR_NO_PERM || code == ERROR_BANNED_FILE) {
        status = SSH_FX_PERMISSION_DENIED;
    }
    return StatusReply(head.request_id, status, message);
}

// Serves three request types, so read_head is given no single type and head.type is compared here.
// The one string that follows is a path for STAT and LSTAT and a handle for FSTAT.
CStdStr ssh_sftp_process::Process_Stat_Packet(const CStdStr& packet) {
    uint32_t position = 0;
    RequestHead head;
    if (!m_pHandles || !read_head(packet, 0, true, position, head) ||
        (head.type != SSH_FXP_STAT && head.type != SSH_FXP_LSTAT && head.type != SSH_FXP_FSTAT)) {
        return CStdStr();
    }
    bool ok = false;
    const CStdStr text = ssh_sftp_packet::b2string(packet, position, ok);
    if (!ok || !ManagersPresent(m_strDomain)) {
        return CStdStr();
    }
    AddToDomainLog("SSH_FXP_STAT: path: " + text + ".", DOMAIN_LOG_SSH_COMMAND);
    CStdStr target = text;
    if (head.type == SSH_FXP_FSTAT) {
        // The handle is only translated into the name it was opened with. From there FSTAT takes
        // the same path as the others, so the user's rights are checked again and the attributes
        // are read by path. An entry in state 0 is treated like no entry.
        const sftp_handle::sftphandle* entry = m_pHandles->GetEntry(text);
        if (!entry || entry->state == 0) {
            return StatusReply(head.request_id, SSH_FX_FAILURE, "Invalid handle.");
        }
        target = entry->name;
    }
    CDirectory record;
    int result = ERROR_NO_PERM;
    {
        FilesPtr files(CMultiBase<CUserFileManager>::getinstance(m_strDomain));
        if (!files.valid()) {
            return CStdStr();
        }
        CStdStr readable;
        // This lookup serves the session's last file alone, and its failure is not reported. The
        // reply depends on the mapping below, which also fills in the local path and the rights.
        if (files->GetFile(m_strUser, target, m_strBaseDir, readable) == OK_RETURN) {
            ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
            if (connections.valid()) {
                connections->SetLastFile(m_nConnectionId, readable);
            }
        }
        result = files->ConvertPathToLocal(m_strBaseDir, target, m_strUser, record);
    }
    if (result != OK_RETURN) {
        return Status(head.request_id, MappingStatus(result),
                      result == ERROR_NO_FILE   ? "File not found."
                      : result == ERROR_NO_PERM ? "permission denied."
                                                : "Unknown Error.");
    }
    CStdStr local = record.Path;
    // Only a text of two characters passes the length tests: "C:" becomes "C:/", while "/" and
    // "C:/data" stay as they are.
    if (local.size() < 3 && local.size() > 1 && local[1] == ':') {
        local += "/";
    }
    s_SSH_FXP_ATTRS reply;
    reply.request_id = head.request_id;
    CSftpDirectoryList::attrs_clear(&reply.attrs);
    if (!CSftpDirectoryList::attrs_set(&reply.attrs, local)) {
        // Copied at once, because later calls may overwrite errno.
        const int error = errno;
        if (error == EACCES) {
            return Status(head.request_id, SSH_FX_PERMISSION_DENIED, "permission denied.");
        }
        // ENOTDIR means that a component in the middle of the path is not a directory, so the path
        // names nothing and counts as missing.
        if (error == ENOENT || error == ENOTDIR) {
            return Status(head.request_id, SSH_FX_NO_SUCH_FILE, "File not found.");
        }
        return Status(head.request_id, SSH_FX_FAILURE, "Unknown Error.");
    }
    // What a file holds is told only to those who may read or list it.
    const bool is_directory = (reply.attrs.permissions & S_IFMT) == S_IFDIR;
    // Either right is enough for a file, and a directory is described without them. The type comes
    // from the attributes just read, so this test has to follow attrs_set.
    if (!is_directory && !record.File_Read && !record.Directory_List) {
        return Status(head.request_id, SSH_FX_PERMISSION_DENIED, "permission denied.");
    }
    CStdStr out;
    fxp_attrs_tobuffer(reply, out);
    CStdStr line;
    line.Format(
        "SSH_FXP_ATTRS: Filesize: %lld, UserID: %d, GroupID: %d, Permissions: %d, Last modify "
        "time: %d.",
        static_cast<long long>(reply.attrs.size), static_cast<int>(reply.attrs.uid),
        static_cast<int>(reply.attrs.gid), static_cast<int>(reply.attrs.permissions),
        static_cast<int>(reply.attrs.mtime));
    AddToDomainLog(line, DOMAIN_LOG_SSH_RESPONSE);
    return out;
}

// Takes one of two routes. A writable handle of this session is resized through its own
// descriptor, since the upload already holds the file. Everything else is mapped, checked for
// rights, opened and locked here. On both routes ResizeOpenFile does the change and the quota.
uint32_t ssh_sftp_process::SetFileSize(const CStdStr& path, uint64_t size,
                                       sftp_handle::sftphandle* entry, CStdStr& message) {
    // The wire value is unsigned, but the quota sums and ftruncate are signed: 2^63 would turn
    // negative and pass for a shrink.
    if (size > static_cast<uint64_t>(INT64_MAX)) {
        message = "Cannot change the file size.";
        return SSH_FX_FAILURE;
    }
    const int64_t wanted = static_cast<int64_t>(size);
    // The session's own upload holds the file: its handle changes it.
    if (entry && entry->file && entry->writable) {
        // The growth written so far is charged first, so the quota knows the whole file.
        if (entry->uncharged_growth > 0) {
            UsersPtr users(CMultiBase<CUserManager>::getinstance(m_strDomain));
            if (users.valid()) {
                // The result is not tested, because these bytes have been written already and
                // cannot be refused any more.
                users->ChargeUserQuota(m_strUser, entry->uncharged_growth);
            }
            // Zeroed so that the same bytes are not charged a second time.
            entry->uncharged_growth = 0;
        }
        const uint32_t status = ResizeOpenFile(m_strDomain, m_strUser, ::fileno(entry->file),
                                               entry->charged_size, wanted, message);
        // The handle's figure moves only with a successful change, because the next one is
        // measured from it. After a cut from 1000 to 400, growing to 500 books 100.
        if (status == SSH_FX_OK) {
            entry->charged_size = wanted;
        }
        return status;
    }
    CStdStr prepared = normalize_path(path);
    PreparePathText(prepared);
    CDirectory record;
    int result = ERROR_NO_PERM;
    {
        FilesPtr files(CMultiBase<CUserFileManager>::getinstance(m_strDomain));
        if (!files.valid()) {
            return SSH_FX_FAILURE;
        }
        // The mask is tested on the name alone and before the mapping, so a banned name gets the
        // same refusal whether or not the file exists.
        if (files->CheckuserFileMask(m_strUser, NameOf(prepared))) {
            message = "This file is banned on server!";
            return SSH_FX_PERMISSION_DENIED;
        }
        result = files->ConvertPathToLocal(m_strBaseDir, prepared, m_strUser, record);
    }
    if (result != OK_RETURN) {
        message = result == ERROR_NO_FILE ? "File not found." : "permission denied.";
        return MappingStatus(result);
    }
    if (!record.File_Write) {
        message = "Cannot change the file size. No permission.";
        return SSH_FX_PERMISSION_DENIED;
    }
    // Without O_NONBLOCK, opening a FIFO that has no reader would hang the session. O_NOCTTY keeps
    // a terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out of
    // programs started later.
    const int fd = ::open(record.Path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    struct stat info {};
    // The type is checked on the descriptor, not the path, so the file examined is the very one
    // that is resized. Directories, devices and pipes are refused.
    if (fd < 0 || ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        // The descriptor is open here when fstat failed or the file is not a regular one.
        if (fd >= 0) {
            ::close(fd);
        }
        message = "Cannot change the file size.";
        return SSH_FX_FAILURE;
    }
    // Never under a transfer that is writing the file.
    CFileLock lock;
    if (!lock.LockExclusive(fd)) {
        ::close(fd);
        message = "File can not be locked.";
        return SSH_FX_FAILURE;
    }
    // No handle keeps count on this route, so the size on disk stands for what the quota holds of
    // the file.
    const uint32_t status = ResizeOpenFile(m_strDomain, m_strUser, fd,
                                           static_cast<int64_t>(info.st_size), wanted, message);
    // The lock belongs to this descriptor, so it is released while the descriptor is still open.
    lock.Unlock();
    ::close(fd);
    return status;
}

// Applies the flagged parts in the order size, time, mode. A failed size ends the request at once,
// whereas a refused time does not keep the mode from being tried. entry is null when the client
// named a path instead of a handle.
CStdStr ssh_sftp_process::ApplyAttributes(uint32_t request_id, const CStdStr& path,
                                          const ATTRS& attrs, sftp_handle::sftphandle* entry) {
    // Owners are the host's business; nothing is changed and nothing reported as done.
    if (attrs.flags & SSH_FILEXFER_ATTR_UIDGID) {
        // Returning ahead of the other parts means that a request combining an owner with a size
        // or mode changes nothing at all.
        return Status(request_id, SSH_FX_OP_UNSUPPORTED, "Changing the owner is not supported");
    }
    uint32_t status = SSH_FX_OK;
    CStdStr message = "Set file attribute successfully";
    // Each part refused says why; the reply carries all of them, with the last one's code.
    std::vector<CStdStr> refusals;
    const auto refuse = [&](uint32_t code, const CStdStr& why) {
        // Overwritten by each refusal, which is how the last one's code ends up in the reply.
        status = code;
        refusals.push_back(why);
    };
    const auto refuse_switched_off = [&](SwitchedOff what) {
        refuse(SSH_FX_PERMISSION_DENIED, g_SwitchedOffReply(what));
        // The client gets the refusal each time; the log line is written only when First allows
        // it.
        if (m_switchedOffNotes.First(what)) {
            AddToDomainLog(g_SwitchedOffLogLine(what, m_strUser), DOMAIN_LOG_MESSAGE);
        }
    };
    // The size first: changing it moves the modification time.
    if (attrs.flags & SSH_FILEXFER_ATTR_SIZE) {
        CStdStr refusal;
        // Nothing has been collected yet, so this refusal goes out alone, and time and mode stay
        // untouched.
        const uint32_t sized = SetFileSize(path, attrs.size, entry, refusal);
        if (sized != SSH_FX_OK) {
            return Status(request_id, sized, refusal);
        }
    }
    if (attrs.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        if (g_IsSwitchedOff(SwitchedOff::FileTimes)) {
            refuse_switched_off(SwitchedOff::FileTimes);
        } else {
            // Only the modification time is passed on. The access time was read because it
            // precedes it in the packet.
            FilesPtr files(CMultiBase<CUserFileManager>::getinstance(m_strDomain));
            const int result =
                files.valid() ? files->ChangeTime(m_strUser, path,
                                                  static_cast<int64_t>(attrs.mtime), m_strBaseDir)
                              : ERROR_NORMAL;
            switch (result) {
                case OK_RETURN:
                    break;
                case ERROR_NO_PERM:
                    refuse(SSH_FX_PERMISSION_DENIED, "Cannot set the file time. No permission.");
                    break;
                case ERROR_BANNED_FILE:
                    refuse(SSH_FX_PERMISSION_DENIED, "This file is banned on server!");
                    break;
                case ERROR_NO_FILE:
                    refuse(SSH_FX_NO_SUCH_FILE, "File not found.");
                    break;
                default:
                    refuse(SSH_FX_FAILURE, "chmtime failed");
                    break;
            }
        }
    }
    if (attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
        if (g_IsSwitchedOff(SwitchedOff::FileModes)) {
            refuse_switched_off(SwitchedOff::FileModes);
        } else {
            // Mapping, write right and existence are tested in turn, so each failure gets its own
            // answer, and chmod comes last. The mode is cut to the nine permission bits: 0104755
            // is applied as 0755, so neither the set-user-ID bit nor the file type gets through.
            CDirectory record;
            const int result = MapPath(path, record);
            struct stat info {};
            if (result != OK_RETURN) {
                refuse(MappingStatus(result),
                       result == ERROR_NO_FILE ? "File not found." : "permission denied.");
            } else if (!record.File_Write) {
                refuse(SSH_FX_PERMISSION_DENIED, "Cannot change the mode. No permission.");
            } else if (record.Path.empty() || ::stat(record.Path.c_str(), &info) != 0) {
                refuse(SSH_FX_NO_SUCH_FILE, "File not found.");
            } else if (::chmod(record.Path.c_str(), attrs.permissions & 0777) != 0) {
                refuse(SSH_FX_FAILURE, "chmod failed");
            }
        }
    }
    // If the time fails with "chmtime failed" and the mode with "File not found.", the client
    // reads both texts joined by a space, under the missing-file status.
    if (!refusals.empty()) {
        message = refusals.front();
        for (size_t index = 1; index < refusals.size(); ++index) {
            message += " " + refusals[index];
        }
    }
    // Sizes, modes and times show in cached listings whose directory time has not moved.
    const CStdStr local = LocalPathOf(path);
    // The entry shows in its parent's listing, so that is the one dropped. This runs after
    // refusals too, because another part may have been applied.
    if (!local.empty()) {
        CListCacheManager::DelCache(LIST_CACHE_ALL, LocalParentOf(local));
    }
    return Status(request_id, status, message);
}

// Shared front half of SETSTAT and FSETSTAT; target is a path for the first and a handle for the
// second. False means stop and return reply as it stands: empty for a cut packet, filled for a
// refused one.
bool ssh_sftp_process::ReadSetStat(const CStdStr& packet, uint8_t type, uint32_t& request_id,
                                   CStdStr& target, ATTRS& attrs, CStdStr& reply) {
    // Cleared first, so that each early false below carries an empty reply.
    reply.clear();
    uint32_t position = 0;
    RequestHead head;
    if (!read_head(packet, type, true, position, head)) {
        return false;
    }
    request_id = head.request_id;
    bool ok = false;
    target = ssh_sftp_packet::b2string(packet, position, ok);
    if (!ok || !ManagersPresent(m_strDomain)) {
        return false;
    }
    switch (ReadAttributes(packet, position, attrs)) {
        case AttributesRead::Complete:
            return true;
        case AttributesRead::Cut:
            // Leaves reply empty: a cut packet is not answered.
            break;
        case AttributesRead::BadExtended:
            reply = StatusReply(head.request_id, SSH_FX_BAD_MESSAGE, kBadExtendedAttributes);
            break;
    }
    return false;
}

CStdStr ssh_sftp_process::Process_SetStat_Packet(const CStdStr& packet) {
    uint32_t request_id = 0;
    CStdStr path;
    ATTRS attrs;
    CStdStr reply;
    if (!ReadSetStat(packet, SSH_FXP_SETSTAT, request_id, path, attrs, reply)) {
        return reply;
    }
    AddToDomainLog("SSH_FXP_SETSTAT: path: " + path + ".", DOMAIN_LOG_SSH_COMMAND);
    // Without an entry, a size change opens and locks the file by its path.
    return ApplyAttributes(request_id, path, attrs, nullptr);
}

CStdStr ssh_sftp_process::Process_FSetStat_Packet(const CStdStr& packet) {
    uint32_t request_id = 0;
    CStdStr handle;
    ATTRS attrs;
    CStdStr reply;
    // When the handle table is missing, nothing has filled reply, so this returns the empty
    // string.
    if (!m_pHandles || !ReadSetStat(packet, SSH_FXP_FSETSTAT, request_id, handle, attrs, reply)) {
        return reply;
    }
    // An unknown handle must not fall back to the empty name, which is the user's root.
    sftp_handle::sftphandle* entry = m_pHandles->GetEntry(handle);
    if (!entry || entry->state == 0) {
        return StatusReply(request_id, SSH_FX_FAILURE, "Invalid handle.");
    }
    const CStdStr path = entry->name;
    // A copy, because get_real_dir takes it by reference and the session's base directory must not
    // move. Only the outcome counts here; the directory itself is not used again.
    CStdStr directory = m_strBaseDir;
    CStdStr message;
    int code = 0;
    if (!get_real_dir(directory, path, message, code)) {
        return StatusReply(request_id, MappingStatus(code), message);
    }
    AddToDomainLog("SSH_FXP_FSETSTAT: path: " + path + ".", DOMAIN_LOG_SSH_COMMAND);
    // Passing the entry lets a size change go through the upload's own descriptor and keep its
    // charged size current.
    return ApplyAttributes(request_id, path, attrs, entry);
}

// The path is read in full before the refusal, so a cut packet still gets no reply and a whole one
// is logged.
CStdStr ssh_sftp_process::Process_ReadLink_Packet(const CStdStr& packet) {
    uint32_t position = 0;
    RequestHead head;
    if (!read_head(packet, SSH_FXP_READLINK, true, position, head)) {
        return CStdStr();
    }
    bool ok = false;
    const CStdStr path = ssh_sftp_packet::b2string(packet, position, ok);
    if (!ok || !ManagersPresent(m_strDomain)) {
        return CStdStr();
    }
    AddToDomainLog("SSH_FXP_READLINK: path: " + path + ".", DOMAIN_LOG_SSH_COMMAND);
    return Status(head.request_id, SSH_FX_OP_UNSUPPORTED, "Reading symlink is not supported");
}

// Only the head is read, since the refusal needs nothing but the request id; the two paths are
// neither checked nor logged.
CStdStr ssh_sftp_process::Process_Symlink_Packet(const CStdStr& packet) {
    uint32_t position = 0;
    RequestHead head;
    if (!read_head(packet, SSH_FXP_SYMLINK, true, position, head)) {
        return CStdStr();
    }
    // Links are never made: answered as what it is, not as done.
    return StatusReply(head.request_id, SSH_FX_OP_UNSUPPORTED, "Creating symlink is not supported");
}
