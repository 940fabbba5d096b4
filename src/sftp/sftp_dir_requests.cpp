/*
 * Answers the SFTP requests that open, read, create and remove directories. Each packet handler
 * reads the request head, then the path or handle string behind it, and returns an encoded reply,
 * or an empty string when the packet cannot be read. OPENDIR yields a handle whose table entry
 * carries the listing from one READDIR to the next until it is used up. MKDIR and RMDIR leave the
 * work to make_dir and remove_dir, then turn the result code into a status and raise an event on
 * success.
 */
#include <sys/stat.h>

#include <utility>

#include "config/domain_log.h"
#include "core/name_validation.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "sftp/sftp_directory_entry.h"
#include "sftp/sftp_file_events.h"
#include "sftp/sftp_process.h"
#include "sftp/sftp_protocol.h"
#include "vfs/file_op_result.h"
#include "vfs/user_file_manager.h"

namespace {

using FilesPtr = CMultiBase<CUserFileManager>::PTR;
using ConnectionsPtr = CMultiBase<CConnectionManager>::PTR;

// Limits how much of a client's path is echoed in an error message: a path of 300 bytes is quoted
// by its first 256, a shorter one in full.
constexpr size_t kMaxQuotedPath = 256;

// Clients that announce large listings get larger pages.
size_t PageEntries(const CStdStr& client_version) {
    // The 14 is the length of the prefix, so whatever follows it in the version string does not
    // matter. An empty or shorter version compares unequal and gets the ordinary page size.
    return client_version.compare(0, 14, "SSH-2.0-WinSCP") == 0
               ? ssh_sftp_process::kWinScpPageEntries
               : ssh_sftp_process::kPageEntries;
}

// The bytes one entry takes in a NAME reply.
size_t EncodedSize(const FILE_ATTRS& entry) {
    // The 8 covers the two 4-byte length prefixes of the file name and the long name. A 5-byte
    // name with a 60-byte long name takes 8 + 5 + 60 = 73 bytes plus its attribute block.
    return 8 + entry.file_name.size() + entry.long_name.size() +
           ssh_sftp_process::get_file_attrs_len(entry.attrs);
}

}  // namespace

// The result code of the listing is not passed on: an unmapped path or a missing right gives an
// empty vector, just as an empty directory does.
std::vector<FILE_ATTRS> ssh_sftp_process::list_dir(const CStdStr& path) {
    std::vector<FILE_ATTRS> entries;
    CSftpDirectoryList::GetSshDirectoryList(m_strDomain, m_strUser, m_strBaseDir, path, entries);
    return entries;
}

CStdStr ssh_sftp_process::Process_Opendir_Packet(const CStdStr& packet) {
    uint32_t position = 0;
    RequestHead head;
    // The handle table is tested first, so nothing is parsed without it. The position is carried
    // from here into b2string, which continues behind the head; the two reads must stay in this
    // order.
    if (!m_pHandles || !read_head(packet, SSH_FXP_OPENDIR, true, position, head)) {
        return CStdStr();
    }
    bool ok = false;
    const CStdStr path = ssh_sftp_packet::b2string(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    AddToDomainLog("SSH_FXP_OPENDIR: directory " + path, DOMAIN_LOG_SSH_COMMAND);
    // Goes into get_real_dir as the base directory. The handle is opened on what this holds
    // afterwards, not on the text the client sent.
    CStdStr directory = m_strBaseDir;
    CStdStr message;
    int code = 0;
    if (!get_real_dir(directory, path, message, code)) {
        return StatusReply(head.request_id, MappingStatus(code), message);
    }
    // A directory without a local path is a virtual one (a root that only holds mounts).
    const CStdStr local = LocalPathOf(path);
    struct stat info {};
    // The type is tested only where there is a local path. stat follows symbolic links, so a link
    // to a directory can be opened, while a missing path and a regular file get the same refusal.
    if (!local.empty() && (::stat(local.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))) {
        message.Format("'%s': Not a directory.", path.substr(0, kMaxQuotedPath).c_str());
        return StatusReply(head.request_id, SSH_FX_FAILURE, message);
    }
    CShareLevel refused = CShareLevel::None;
    const CStdStr handle = m_pHandles->OpenSftpHandle(directory, true, &refused);
    // An empty handle means the table refused to open one; the share level it reported through the
    // third argument selects the text the client gets.
    if (handle.empty()) {
        return StatusReply(head.request_id, SSH_FX_FAILURE, g_OpenFilesRefusal(refused));
    }
    AddToDomainLog("SSH_FXP_HANDLE: path " + path, DOMAIN_LOG_SSH_RESPONSE);
    return HandleReply(head.request_id, handle);
}

CStdStr ssh_sftp_process::Process_Readdir_Packet(const CStdStr& packet) {
    uint32_t position = 0;
    RequestHead head;
    if (!m_pHandles || !read_head(packet, SSH_FXP_READDIR, true, position, head)) {
        return CStdStr();
    }
    bool ok = false;
    const CStdStr handle = ssh_sftp_packet::b2string(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    CStdStr client_version;
    {
        FilesPtr files(CMultiBase<CUserFileManager>::getinstance(m_strDomain));
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (!files.valid() || !connections.valid()) {
            return CStdStr();
        }
        client_version = connections->GetClientVersion(m_nConnectionId);
    }
    const CStdStr path = m_pHandles->GetSftpHandleFile(handle);
    AddToDomainLog("SSH_FXP_READDIR: directory " + path, DOMAIN_LOG_SSH_COMMAND);
    // The entry outlives this call. Its state, listing and position are how one READDIR continues
    // where the previous one stopped.
    sftp_handle::sftphandle* entry = m_pHandles->GetEntry(handle);
    // An unknown handle and one in state 0 are answered with end of file, which ends a client's
    // read loop, and not with an error.
    if (!entry || entry->state == 0) {
        return StatusReply(head.request_id, SSH_FX_EOF, "End of file");
    }
    if (!entry->directory) {
        return StatusReply(head.request_id, SSH_FX_FAILURE, "Invalid handle.");
    }
    CStdStr directory = m_strBaseDir;
    CStdStr message;
    int code = 0;
    // The path is resolved again on each request that gets this far, even when the listing is
    // already taken. A directory that no longer resolves therefore fails in the middle of a
    // listing, and does so before the finished state is looked at below.
    if (!get_real_dir(directory, path, message, code)) {
        return StatusReply(head.request_id, MappingStatus(code), message);
    }
    {
        CDirectory record;
        // Moves the session's current directory only when the mapping grants listing and the
        // folder exists. A miss here does not stop the request: the listing is still attempted.
        if (MapPath(directory, record) == OK_RETURN && record.Directory_List &&
            CUserFileManager::FileExists(record.Path + "/", true)) {
            ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
            if (connections.valid()) {
                connections->ChangeDir(m_nConnectionId, directory);
            }
        }
    }
    if (entry->state != 1) {
        return StatusReply(head.request_id, SSH_FX_EOF, "End of file");
    }

    // The listing is taken once per handle and sent in pages, so a client reads a consistent
    // snapshot and no reply outgrows what clients accept in one message.
    if (!entry->listing_taken) {
        entry->listing = list_dir(directory);
        entry->listed = 0;
        entry->listing_taken = true;
    }
    s_SSH_FXP_NAME reply;
    reply.request_id = head.request_id;
    const size_t page = PageEntries(client_version);
    size_t bytes = 0;
    // A page ends at whichever comes first: the entry count for this client, the byte limit, or
    // the end of the listing.
    while (entry->listed < entry->listing.size() && reply.files.size() < page) {
        FILE_ATTRS& next = entry->listing[entry->listed];
        const size_t size = EncodedSize(next);
        // The first entry goes in whatever its size. Without that exception an entry larger than
        // kMaxPageBytes would give an empty page each time and the position would never advance.
        if (!reply.files.empty() && bytes + size > kMaxPageBytes) {
            break;
        }
        bytes += size;
        // The move empties the stored entry, so its size has to be taken beforehand. The position
        // then steps past it and it is not read again.
        reply.files.push_back(std::move(next));
        ++entry->listed;
    }
    if (entry->listed >= entry->listing.size()) {
        // State 2 is set together with the last page, so the client still receives these entries
        // and only the next READDIR gets end of file. With 250 entries and pages of 100, replies
        // carry 100, 100 and 50, and the fourth request ends the listing.
        entry->state = 2;
        // Swapping with a temporary gives the memory back at once; clear() may keep the capacity
        // for as long as the handle stays open.
        std::vector<FILE_ATTRS>().swap(entry->listing);
        entry->listed = 0;
    }
    CStdStr out;
    fxp_name_tobuffer(reply, out);
    CStdStr line;
    line.Format("SSH_FXP_NAME: %d items have been found", static_cast<int>(reply.files.size()));
    AddToDomainLog(line, DOMAIN_LOG_SSH_RESPONSE);
    return out;
}

// Returns true only when the directory was created. If a manager is unavailable it returns false
// and leaves code and message as the caller set them, so callers must initialise both.
bool ssh_sftp_process::make_dir(const CStdStr& path, CStdStr& message, int& code) {
    const CStdStr prepared = normalize_path(path);
    {
        FilesPtr files(CMultiBase<CUserFileManager>::getinstance(m_strDomain));
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (!files.valid() || !connections.valid()) {
            return false;
        }
        message.clear();
        code = files->MkDir(m_strUser, prepared, m_strBaseDir);
    }
    switch (code) {
        case OK_RETURN: {
            message = "Directory created successfully.";
            const CStdStr local = LocalPathOf(prepared);
            if (!local.empty()) {
                ConnectionsPtr connections(
                    CMultiBase<CConnectionManager>::getinstance(m_strDomain));
                if (connections.valid()) {
                    // The new directory becomes the session's last folder before the caller raises
                    // its event, so the order of the two matters to handlers that look at it.
                    connections->SetLastDir(m_nConnectionId, local);
                }
            }
            return true;
        }
        case ERROR_NO_PERM:
            message = "Cannot make directory. No permission.";
            break;
        case ERROR_NO_FILE:
            message = "Directory name is invalid";
            break;
        case ERROR_FILE_EXIST:
            message = "Directory or file already exists.";
            break;
        case ERROR_SYNTAX:
            message = kControlInNameRefusal;
            break;
        case ERROR_NORMAL:
            message = "Internal error when creating the directory.";
            break;
        default:
            message = "Unknown error when creating the directory.";
            break;
    }
    return false;
}

CStdStr ssh_sftp_process::Process_Makedir_Packet(const CStdStr& packet) {
    uint32_t position = 0;
    RequestHead head;
    if (!read_head(packet, SSH_FXP_MKDIR, true, position, head)) {
        return CStdStr();
    }
    bool ok = false;
    const CStdStr path = ssh_sftp_packet::b2string(packet, position, ok);
    // Tested before any work is done, so no directory is created whose event could not be raised.
    if (!ok || !HasEventManager()) {
        return CStdStr();
    }
    AddToDomainLog("SSH_FXP_MKDIR: path " + path, DOMAIN_LOG_SSH_COMMAND);
    CStdStr message;
    int code = 0;
    if (make_dir(path, message, code)) {
        RaiseEvent(SSH_EVENT_DIR_CREATED);
        return StatusReply(head.request_id, SSH_FX_OK, message);
    }
    // Only a bad name and a missing permission have a status of their own. Other codes, such as
    // ERROR_FILE_EXIST, become a general failure, and the message text carries the difference.
    const uint32_t status = code == ERROR_NO_FILE   ? SSH_FX_NO_SUCH_FILE
                            : code == ERROR_NO_PERM ? SSH_FX_PERMISSION_DENIED
                                                    : SSH_FX_FAILURE;
    return StatusReply(head.request_id, status, message);
}

// Follows the contract of make_dir: true only on success, and code and message untouched when a
// manager is unavailable.
bool ssh_sftp_process::remove_dir(const CStdStr& path, CStdStr& message, int& code) {
    const CStdStr prepared = normalize_path(path);
    // Known before the directory goes: the last folder names it afterwards.
    const CStdStr local = LocalPathOf(prepared);
    {
        FilesPtr files(CMultiBase<CUserFileManager>::getinstance(m_strDomain));
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (!files.valid() || !connections.valid()) {
            return false;
        }
        message.clear();
        code = files->DeleteDir(m_strUser, prepared, m_strBaseDir);
        if (code == OK_RETURN) {
            message = "Directory deleted successfully";
            if (!local.empty()) {
                connections->SetLastDir(m_nConnectionId, local);
            }
            return true;
        }
    }
    switch (code) {
        case ERROR_NO_PERM:
            message = "Cannot delete directory. No permission.";
            break;
        case ERROR_NO_FILE:
            message = "Directory name is invalid";
            break;
        case ERROR_NORMAL:
            message = "Cannot delete directory.";
            break;
        default:
            message = "Unknown error when deleting the directory.";
            break;
    }
    return false;
}

CStdStr ssh_sftp_process::Process_Removedir_Packet(const CStdStr& packet) {
    uint32_t position = 0;
    RequestHead head;
    if (!read_head(packet, SSH_FXP_RMDIR, true, position, head)) {
        return CStdStr();
    }
    bool ok = false;
    const CStdStr path = ssh_sftp_packet::b2string(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    AddToDomainLog("SSH_FXP_RMDIR: path " + path, DOMAIN_LOG_SSH_COMMAND);
    if (!HasEventManager()) {
        return CStdStr();
    }
    // The before-event sees the directory it is asked about as the session's last folder.
    {
        FilesPtr files(CMultiBase<CUserFileManager>::getinstance(m_strDomain));
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (!files.valid() || !connections.valid()) {
            return CStdStr();
        }
    }
    // Holds the last folder while the before-event runs. It is put back whatever the handler
    // decides, so a refused or failed removal leaves the session's last folder as it was;
    // remove_dir sets it anew once the directory is really gone.
    CStdStr previous;
    {
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        previous = connections->GetLastDir(m_nConnectionId);
        const CStdStr local = LocalPathOf(path);
        if (!local.empty()) {
            connections->SetLastDir(m_nConnectionId, local);
        }
    }
    const bool allowed = BeforeEvent(SSH_EVENT_BEFORE_DIR_DELETED);
    {
        ConnectionsPtr connections(CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (connections.valid()) {
            connections->SetLastDir(m_nConnectionId, previous);
        }
    }
    // A refusing handler refuses this request only; the session goes on.
    if (!allowed) {
        return StatusReply(head.request_id, SSH_FX_PERMISSION_DENIED,
                           "Cannot delete directory. No permission.");
    }
    CStdStr message;
    int code = 0;
    // The client's original path is passed on, since remove_dir normalises it itself. The
    // deleted-event follows only a successful removal.
    if (remove_dir(path, message, code)) {
        RaiseEvent(SSH_EVENT_DIR_DELETED);
        return StatusReply(head.request_id, SSH_FX_OK, message);
    }
    const uint32_t status = code == ERROR_NO_FILE   ? SSH_FX_NO_SUCH_FILE
                            : code == ERROR_NO_PERM ? SSH_FX_PERMISSION_DENIED
                                                    : SSH_FX_FAILURE;
    return StatusReply(head.request_id, status, message);
}
