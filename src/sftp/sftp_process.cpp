/*
 * Runs the server side of an SFTP session: it cuts channel bytes into packets, picks a handler by
 * the type byte and joins the encoded replies. Handlers resolve client paths through the domain's
 * file manager, starting at the base directory, and build replies with encoders that write the
 * length before the fields. An empty reply from a handler means that the session must end, while a
 * refusal is an ordinary STATUS reply. Log lines pass through a pacing object, and those of
 * audited requests are held until the reply shows whether the request succeeded. Init must run
 * before packets are processed.
 */
#include "sftp/sftp_process.h"

#include <sys/stat.h>

#include <array>

#include "accounts/account_records.h"
#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "core/registry.h"
#include "domain/connection.h"
#include "domain/connection_manager.h"
#include "sftp/sftp_packet.h"
#include "sftp/sftp_protocol.h"
#include "sftp/ssh_event_sink.h"
#include "vfs/file_op_result.h"
#include "vfs/path_text.h"
#include "vfs/user_file_manager.h"

namespace {

// Bounds the part of a client's path that get_real_dir quotes in its refusal message, so a huge
// path cannot swell the reply or the log line.
constexpr size_t kMaxLoggedPath = 256;

// Any reply but a STATUS with an error code.
bool reply_succeeded(const CStdStr& reply) {
    // Skips the four-byte length, so the first read gives the type. An empty reply fails that read
    // and counts as not succeeded.
    uint32_t position = 4;
    bool ok = false;
    const uint8_t type = ssh_sftp_packet::b2byte(reply, position, ok);
    if (!ok) {
        return false;
    }
    if (type != SSH_FXP_STATUS) {
        return true;
    }
    // The request id is read only to step over it; the status code follows it.
    ssh_sftp_packet::b2uint32(reply, position, ok);
    const uint32_t code = ok ? ssh_sftp_packet::b2uint32(reply, position, ok) : SSH_FX_FAILURE;
    return ok && code == SSH_FX_OK;
}

}  // namespace

// The handle table stays null until Init, which is why the destructor and End test it before use.
ssh_sftp_process::ssh_sftp_process() : m_strBaseDir("/") {}

ssh_sftp_process::ssh_sftp_process(const CStdStr& user, const CStdStr& domain, long connection_id)
    : m_strBaseDir("/") {
    Init(user, domain, connection_id);
}

ssh_sftp_process::~ssh_sftp_process() {
    // The members are still alive while this body runs, so a line the table logs through its
    // callback can still use the domain and the log pace.
    if (m_pHandles) {
        m_pHandles->CloseAllSftpHandle();
    }
}

void ssh_sftp_process::Init(const CStdStr& user, const CStdStr& domain, long connection_id) {
    if (m_pHandles) {
        // The old handles are closed before the user, domain and connection id change, so lines
        // logged by the closing still go to the log of the old domain.
        m_pHandles->CloseAllSftpHandle();
    }
    m_strUser = user;
    m_strDomain = domain;
    m_nConnectionId = connection_id;
    // The callback keeps a plain pointer to this object. That holds because the object cannot be
    // copied and owns the table.
    m_pHandles = std::make_unique<sftp_handle>(
        domain, user, connection_id,
        [this](const CStdStr& text, int category) { AddToDomainLog(text, category); });
    // Null differs from the text of every row, so the first request after Init is reported to the
    // registry.
    m_pLastCommand = nullptr;
    m_logPace = CSftpLogPace();
}

void ssh_sftp_process::End() {
    // Comes before the handles are closed, so that the setting already applies to the lines the
    // closing logs.
    m_logPace.KeepAll();
    if (m_pHandles) {
        m_pHandles->CloseAllSftpHandle();
    }
    // The count is read after the closing, since lines logged by it may pass through the same
    // pace.
    if (m_logPace.LeftOutCount() > 0) {
        CStdStr text;
        text.Format("%lld SFTP request and reply lines of this session were not logged.",
                    static_cast<long long>(m_logPace.LeftOutCount()));
        AddToDomainLog(text, DOMAIN_LOG_SSH_COMMAND);
    }
}

uint32_t ssh_sftp_process::MappingStatus(int code) {
    switch (code) {
        case ERROR_NO_FILE:
            return SSH_FX_NO_SUCH_FILE;
        case ERROR_NO_PERM:
            return SSH_FX_PERMISSION_DENIED;
        default:
            return SSH_FX_FAILURE;
    }
}

// The table has 256 rows, one for each value of the type byte, so the lookup needs no range check.
// It is built on the first call and shared by all sessions afterwards.
const ssh_sftp_process::RequestRow& ssh_sftp_process::FindRequest(uint8_t type) {
    static const std::array<RequestRow, 256> table = [] {
        std::array<RequestRow, 256> rows;
        // Every row starts as unsupported and the known types then overwrite theirs, so a type
        // without a row of its own gets a STATUS reply instead of an empty handler pointer.
        rows.fill({"SSH_FXP_UNSPORT", &ssh_sftp_process::Process_Unsupported_Packet, false});
        rows[SSH_FXP_INIT] = {"SSH_FXP_INIT", &ssh_sftp_process::Process_Init_Packet, false};
        rows[SSH_FXP_OPEN] = {"SSH_FXP_OPEN", &ssh_sftp_process::Process_Open_Packet, true};
        rows[SSH_FXP_CLOSE] = {"SSH_FXP_CLOSE", &ssh_sftp_process::Process_Close_Packet, true};
        rows[SSH_FXP_READ] = {"SSH_FXP_READ", &ssh_sftp_process::Process_Read_Packet, false};
        rows[SSH_FXP_WRITE] = {"SSH_FXP_WRITE", &ssh_sftp_process::Process_Write_Packet, false};
        // These three types share one handler and one command text, so the registry does not tell
        // them apart.
        rows[SSH_FXP_LSTAT] = {"SSH_FXP_STAT", &ssh_sftp_process::Process_Stat_Packet, false};
        rows[SSH_FXP_FSTAT] = {"SSH_FXP_STAT", &ssh_sftp_process::Process_Stat_Packet, false};
        rows[SSH_FXP_STAT] = {"SSH_FXP_STAT", &ssh_sftp_process::Process_Stat_Packet, false};
        rows[SSH_FXP_SETSTAT] = {"SSH_FXP_SETSTAT", &ssh_sftp_process::Process_SetStat_Packet,
                                 false};
        rows[SSH_FXP_FSETSTAT] = {"SSH_FXP_FSETSTAT", &ssh_sftp_process::Process_FSetStat_Packet,
                                  false};
        rows[SSH_FXP_OPENDIR] = {"SSH_FXP_OPENDIR", &ssh_sftp_process::Process_Opendir_Packet,
                                 false};
        rows[SSH_FXP_READDIR] = {"SSH_FXP_READDIR", &ssh_sftp_process::Process_Readdir_Packet,
                                 false};
        rows[SSH_FXP_REMOVE] = {"SSH_FXP_REMOVE", &ssh_sftp_process::Process_Remove_Packet, true};
        rows[SSH_FXP_MKDIR] = {"SSH_FXP_MKDIR", &ssh_sftp_process::Process_Makedir_Packet, false};
        rows[SSH_FXP_RMDIR] = {"SSH_FXP_RMDIR", &ssh_sftp_process::Process_Removedir_Packet, true};
        rows[SSH_FXP_REALPATH] = {"SSH_FXP_REALPATH", &ssh_sftp_process::Process_Realpath_Packet,
                                  false};
        rows[SSH_FXP_RENAME] = {"SSH_FXP_RENAME", &ssh_sftp_process::Process_Rename_Packet, true};
        rows[SSH_FXP_READLINK] = {"SSH_FXP_READLINK", &ssh_sftp_process::Process_ReadLink_Packet,
                                  false};
        rows[SSH_FXP_SYMLINK] = {"SSH_FXP_SYMLINK", &ssh_sftp_process::Process_Symlink_Packet,
                                 false};
        return rows;
    }();
    return table[type];
}

// Each pass of the loop answers one whole packet. With 14 bytes that hold a 9-byte INIT and 5
// bytes of a longer request, it returns 9, and the caller must pass the other 5 again together
// with what follows. On -1, out may still hold the replies to earlier packets of the same input.
int ssh_sftp_process::Process(const CStdStr& input, CStdStr& out, bool /*unused*/) {
    out.clear();
    // An account disabled, deleted or expired since the login takes no further request.
    {
        // The check runs once for each call with data, not for each packet. A missing user manager
        // ends the session as well, and the block lets go of the manager before any handler runs.
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (!input.empty() && (!users.valid() || !users->IsAccountUsable(m_strUser))) {
            AddToDomainLog(
                "User " + m_strUser + " is disabled, deleted or expired; the session ends.",
                DOMAIN_LOG_SECURITY);
            return -1;
        }
    }
    const uint32_t size = static_cast<uint32_t>(input.size());
    uint32_t consumed = 0;
    while (consumed < size) {
        uint32_t position = consumed;
        bool ok = false;
        const uint32_t length = ssh_sftp_packet::b2uint32(input, position, ok);
        // Fewer than four bytes are left, so the length itself is incomplete and stays for the
        // next call.
        if (!ok) {
            return static_cast<int>(consumed);
        }
        // Such a packet can never be answered: waiting for it would only hold the session.
        if (length == 0 || length > kMaxPacketLength) {
            CStdStr text;
            text.Format("SFTP packet length %u is out of range", length);
            AddToDomainLog(text, DOMAIN_LOG_OTHER_ERROR);
            return -1;
        }
        // The limit checked above keeps this sum from wrapping; it is at most 1048580.
        const uint32_t total = length + 4;
        if (size - consumed < total) {
            return static_cast<int>(consumed);
        }
        const uint8_t type = ssh_sftp_packet::b2byte(input, position, ok);
        if (!ok) {
            AddToDomainLog("can't read sftp packet type", DOMAIN_LOG_OTHER_ERROR);
            return -1;
        }
        uint32_t request_id = 0;
        // INIT carries its version where other requests carry an id. Any other request needs a
        // length of at least 5: with a length of 3 the packet ends at byte 7, but the id would end
        // at byte 9.
        if (type != SSH_FXP_INIT) {
            request_id = ssh_sftp_packet::b2uint32(input, position, ok);
            // The id must lie inside this packet, not in the next one.
            if (!ok || position > consumed + total) {
                CStdStr text;
                text.Format("can't read SFTP packet [ %d ] id", type);
                AddToDomainLog(text, DOMAIN_LOG_OTHER_ERROR);
                return -1;
            }
        }
        // The handler gets the packet with its length field, so it starts to read at position 0
        // again.
        CStdStr reply = ProcessPacket(type, request_id, input.substr(consumed, total));
        if (reply.empty()) {
            CStdStr text;
            text.Format("can't process SFTP packet [ %d ]", type);
            AddToDomainLog(text, DOMAIN_LOG_OTHER_ERROR);
            return -1;
        }
        // A DATA reply is most of the bytes moved: taken over, not copied, when it comes first.
        if (out.empty()) {
            out.swap(reply);
        } else {
            out += reply;
        }
        // The packet counts as consumed before the batch limit is tested, so a full batch never
        // leads to the same packet being answered twice. The limit is tested after a reply is
        // added, so out can exceed it by nearly one whole reply.
        consumed += total;
        if (out.size() >= kReplyBatchBytes) {
            break;
        }
    }
    return static_cast<int>(consumed);
}

// The id is not used here, because each handler reads it from the packet itself.
CStdStr ssh_sftp_process::ProcessPacket(uint8_t type, uint32_t /*request_id*/,
                                        const CStdStr& packet) {
    const RequestRow& row = FindRequest(type);
    // A transfer repeats one command thousands of times: the registry is told of changes only.
    if (row.last_command != m_pLastCommand) {
        // The test above compares the addresses of the literals, not their texts. If two rows with
        // equal text had different addresses, the only effect would be one more report to the
        // registry.
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        // Without the connection manager the empty reply makes Process end the session.
        if (!connections.valid()) {
            return CStdStr();
        }
        connections->ChangeLastCommand(m_nConnectionId, row.last_command);
        m_pLastCommand = row.last_command;
    }
    // Must come before the handler, whose log lines are judged as part of this request.
    m_logPace.BeginRequest(row.audited);
    if (!row.audited) {
        return (this->*row.handler)(packet);
    }
    // From here AddToDomainLog only collects lines, as their treatment depends on a reply that
    // does not exist yet.
    m_bHoldLines = true;
    CStdStr reply;
    try {
        reply = (this->*row.handler)(packet);
    } catch (...) {
        // Without this an exception would leave the hold switched on, and the lines of later
        // requests would pile up unwritten. The request counts as failed and the exception goes on
        // to the caller.
        ReleaseHeldLines(false);
        throw;
    }
    ReleaseHeldLines(reply_succeeded(reply));
    return reply;
}

CStdStr ssh_sftp_process::Process_Init_Packet(const CStdStr& packet) {
    uint32_t position = 0;
    RequestHead head;
    if (!read_head(packet, SSH_FXP_INIT, false, position, head)) {
        return CStdStr();
    }
    bool ok = false;
    const uint32_t version = ssh_sftp_packet::b2uint32(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    // Kept for fxp_status_tobuffer, which leaves the texts out of a STATUS for versions up to 2.
    // Before INIT the value is 0, so such a reply is bare too.
    m_nClientVersion = version;
    CStdStr text;
    text.Format("SSH_FXP_INIT: client SSH version %d", static_cast<int>(version));
    AddToDomainLog(text, DOMAIN_LOG_SSH_COMMAND);

    s_SSH_FXP_VERSION reply;
    // The answer is 3 whatever version the client names.
    reply.version = 3;
    CStdStr out;
    fxp_version_tobuffer(reply, out);
    text.Format("SSH_FXP_VERSION: server SSH version %d", static_cast<int>(reply.version));
    AddToDomainLog(text, DOMAIN_LOG_SSH_RESPONSE);
    return out;
}

CStdStr ssh_sftp_process::Process_Realpath_Packet(const CStdStr& packet) {
    uint32_t position = 0;
    RequestHead head;
    if (!read_head(packet, SSH_FXP_REALPATH, true, position, head)) {
        return CStdStr();
    }
    bool ok = false;
    const CStdStr path = ssh_sftp_packet::b2string(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    AddToDomainLog("SSH_FXP_REALPATH: path " + path, DOMAIN_LOG_SSH_COMMAND);

    // Starts as the base directory and becomes the complete path only when the path maps or could
    // name a new entry, so a failure never reaches the NAME reply.
    CStdStr directory = m_strBaseDir;
    CStdStr message;
    // Must start at 0, because get_real_dir leaves it alone when the file manager is gone. The
    // client then gets SSH_FX_FAILURE with an empty message.
    int code = 0;
    if (!get_real_dir(directory, path, message, code) &&
        (code != ERROR_NO_FILE || !NewEntryPath(path, directory))) {
        return StatusReply(head.request_id, MappingStatus(code), message);
    }
    s_SSH_FXP_NAME reply;
    reply.request_id = head.request_id;
    FILE_ATTRS entry;
    entry.file_name = directory;
    entry.long_name = directory;
    entry.attrs = ATTRS{};
    reply.files.push_back(entry);
    CStdStr out;
    fxp_name_tobuffer(reply, out);
    AddToDomainLog("SSH_FXP_NAME: path " + path, DOMAIN_LOG_SSH_RESPONSE);
    return out;
}

// The parent alone is mapped and tested on disk, since the entry itself is expected to be missing.
// The output is written only on success.
bool ssh_sftp_process::NewEntryPath(const CStdStr& path, CStdStr& complete) {
    CStdStr whole;
    CUserFileManager::GetCompletePath(m_strBaseDir, normalize_path(path), whole);
    CStdStr parent;
    CStdStr name;
    SplitParent(whole, parent, name);
    if (!IsPlainName(name)) {
        return false;
    }
    CDirectory record;
    // The path is used only after the mapping succeeded, as the conditions are tested from left to
    // right. stat follows symbolic links, so a link to a directory is accepted as the parent.
    struct stat info {};
    if (MapPath(parent, record) != OK_RETURN || ::stat(record.Path.c_str(), &info) != 0 ||
        !S_ISDIR(info.st_mode)) {
        return false;
    }
    complete = whole;
    return true;
}

CStdStr ssh_sftp_process::Process_Unsupported_Packet(const CStdStr& packet) {
    // The head is read field by field because no single type belongs to this handler. The length
    // and the type only need to be stepped over, while the id is needed to address the refusal.
    uint32_t position = 0;
    bool ok = false;
    ssh_sftp_packet::b2uint32(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    ssh_sftp_packet::b2byte(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    const uint32_t request_id = ssh_sftp_packet::b2uint32(packet, position, ok);
    if (!ok) {
        return CStdStr();
    }
    AddToDomainLog("SSH_FXP_UNSUPPORTED_PACKET: packet unsupported.", DOMAIN_LOG_SSH_COMMAND);
    return StatusReply(request_id, SSH_FX_OP_UNSUPPORTED, "packet unsupported.");
}

CStdStr ssh_sftp_process::StatusReply(uint32_t request_id, uint32_t code, const CStdStr& message) {
    AddToDomainLog("SSH_FXP_STATUS: " + message, DOMAIN_LOG_SSH_RESPONSE);
    return Status(request_id, code, message);
}

CStdStr ssh_sftp_process::Status(uint32_t request_id, uint32_t code, const CStdStr& message) {
    s_SSH_FXP_STATUS reply;
    reply.request_id = request_id;
    reply.status_code = code;
    reply.message = message;
    CStdStr out;
    fxp_status_tobuffer(reply, out);
    return out;
}

CStdStr ssh_sftp_process::HandleReply(uint32_t request_id, const CStdStr& handle) {
    s_SSH_FXP_HANDLE reply;
    reply.request_id = request_id;
    reply.handle = handle;
    CStdStr out;
    fxp_handle_tobuffer(reply, out);
    return out;
}

int ssh_sftp_process::MapPath(const CStdStr& path, CDirectory& record) {
    CMultiBase<CUserFileManager>::PTR files(CMultiBase<CUserFileManager>::getinstance(m_strDomain));
    if (!files.valid()) {
        // A missing file manager looks like a refused path, so MappingStatus makes it
        // SSH_FX_PERMISSION_DENIED.
        return ERROR_NO_PERM;
    }
    return files->ConvertPathToLocal(m_strBaseDir, normalize_path(path), m_strUser, record);
}

CStdStr ssh_sftp_process::LocalPathOf(const CStdStr& path) {
    CDirectory record;
    return MapPath(path, record) == OK_RETURN ? record.Path : CStdStr();
}

bool ssh_sftp_process::HasEventManager() {
    ISshEventSink* sink = g_GetSshEventSink();
    return sink && sink->HasEventManager(m_strDomain);
}

void ssh_sftp_process::RaiseEvent(int event) {
    if (ISshEventSink* sink = g_GetSshEventSink()) {
        sink->DoSSHEvent(m_strDomain, event, m_nConnectionId);
    }
}

bool ssh_sftp_process::BeforeEvent(int event) {
    ISshEventSink* sink = g_GetSshEventSink();
    return sink && sink->BeforeSSHEvent(m_strDomain, event, m_nConnectionId);
}

void ssh_sftp_process::fxp_version_tobuffer(s_SSH_FXP_VERSION& record, CStdStr& out) {
    // The length does not count its own four bytes: one for the type and four for the version make
    // 5. This reply carries no request id.
    ssh_sftp_packet::uint322b(5, out);
    ssh_sftp_packet::byte2b(SSH_FXP_VERSION, out);
    ssh_sftp_packet::uint322b(record.version, out);
}

void ssh_sftp_process::fxp_status_tobuffer(s_SSH_FXP_STATUS& record, CStdStr& out) {
    // Version 1 and 2 clients expect the bare status code.
    const bool with_texts = m_nClientVersion > 2;
    // Type, id and code take 1 + 4 + 4 bytes. With texts come two length fields of four bytes and
    // the texts themselves, so a two-byte message and an empty language give 9 + 8 + 2 = 19. The
    // same condition must guard the writing below, or the client loses the packet boundary.
    record.length = 9;
    if (with_texts) {
        record.length += 8 + static_cast<uint32_t>(record.message.size() + record.language.size());
    }
    ssh_sftp_packet::uint322b(record.length, out);
    ssh_sftp_packet::byte2b(SSH_FXP_STATUS, out);
    ssh_sftp_packet::uint322b(record.request_id, out);
    ssh_sftp_packet::uint322b(record.status_code, out);
    if (with_texts) {
        ssh_sftp_packet::string2b(record.message, out);
        ssh_sftp_packet::string2b(record.language, out);
    }
}

void ssh_sftp_process::fxp_handle_tobuffer(s_SSH_FXP_HANDLE& record, CStdStr& out) {
    // The 9 covers the type, the id and the handle's own length field, so an 8-byte handle gives
    // 17.
    record.length = 9 + static_cast<uint32_t>(record.handle.size());
    ssh_sftp_packet::uint322b(record.length, out);
    ssh_sftp_packet::byte2b(SSH_FXP_HANDLE, out);
    ssh_sftp_packet::uint322b(record.request_id, out);
    ssh_sftp_packet::string2b(record.handle, out);
}

void ssh_sftp_process::fxp_data_tobuffer(s_SSH_FXP_DATA& record, CStdStr& out) {
    // Counted like a HANDLE reply, with the data in place of the handle; a read of 100 bytes gives
    // 109.
    record.length = 9 + static_cast<uint32_t>(record.data.size());
    ssh_sftp_packet::uint322b(record.length, out);
    ssh_sftp_packet::byte2b(SSH_FXP_DATA, out);
    ssh_sftp_packet::uint322b(record.request_id, out);
    ssh_sftp_packet::string2b(record.data, out);
}

void ssh_sftp_process::fxp_name_tobuffer(s_SSH_FXP_NAME& record, CStdStr& out) {
    record.count = static_cast<uint32_t>(record.files.size());
    // Type, id and count make 9, and each entry adds two length fields, its two names and its
    // attributes. The single entry "/" with no attribute flags gives 9 + 8 + 2 + 4 = 23. The sum
    // needs its own pass because the length is written first.
    record.length = 9;
    for (const FILE_ATTRS& file : record.files) {
        record.length += 8 + static_cast<uint32_t>(file.file_name.size() + file.long_name.size()) +
                         get_file_attrs_len(file.attrs);
    }
    ssh_sftp_packet::uint322b(record.length, out);
    ssh_sftp_packet::byte2b(SSH_FXP_NAME, out);
    ssh_sftp_packet::uint322b(record.request_id, out);
    ssh_sftp_packet::uint322b(record.count, out);
    for (const FILE_ATTRS& file : record.files) {
        ssh_sftp_packet::string2b(file.file_name, out);
        ssh_sftp_packet::string2b(file.long_name, out);
        file_attrs_tobuffer(file.attrs, out);
    }
}

void ssh_sftp_process::fxp_attrs_tobuffer(s_SSH_FXP_ATTRS& record, CStdStr& out) {
    // The 5 covers the type and the id; the flag word is already part of the attribute length.
    record.length = 5 + get_file_attrs_len(record.attrs);
    ssh_sftp_packet::uint322b(record.length, out);
    ssh_sftp_packet::byte2b(SSH_FXP_ATTRS, out);
    ssh_sftp_packet::uint322b(record.request_id, out);
    file_attrs_tobuffer(record.attrs, out);
}

// The receiver finds the fields by the flag word alone, so their order is fixed and each flag
// tested here must add the same size in get_file_attrs_len. The flags must not announce any field
// beyond these four groups, since none would be written for it.
void ssh_sftp_process::file_attrs_tobuffer(const ATTRS& attrs, CStdStr& out) {
    ssh_sftp_packet::uint322b(attrs.flags, out);
    if (attrs.flags & SSH_FILEXFER_ATTR_SIZE) {
        ssh_sftp_packet::uint642b(static_cast<int64_t>(attrs.size), out);
    }
    if (attrs.flags & SSH_FILEXFER_ATTR_UIDGID) {
        ssh_sftp_packet::uint322b(attrs.uid, out);
        ssh_sftp_packet::uint322b(attrs.gid, out);
    }
    if (attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
        ssh_sftp_packet::uint322b(attrs.permissions, out);
    }
    if (attrs.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        ssh_sftp_packet::uint322b(attrs.atime, out);
        ssh_sftp_packet::uint322b(attrs.mtime, out);
    }
}

uint32_t ssh_sftp_process::get_file_attrs_len(const ATTRS& attrs) {
    // Starts with the flag word, which is present even when no flag is set. Size and permissions
    // together give 4 + 8 + 4 = 16, and all four groups give 32.
    uint32_t length = 4;
    if (attrs.flags & SSH_FILEXFER_ATTR_SIZE) {
        length += 8;
    }
    if (attrs.flags & SSH_FILEXFER_ATTR_UIDGID) {
        length += 8;
    }
    if (attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS) {
        length += 4;
    }
    if (attrs.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
        length += 8;
    }
    return length;
}

CStdStr ssh_sftp_process::fix_backslashes(const CStdStr& text) {
    CStdStr fixed(text);
    fixed.Replace('\\', '/');
    return fixed;
}

// Brings the forms in which clients send a path to one that can be joined to the base directory.
// One leading slash is dropped, so "/docs/a" and "docs/a" both give "docs/a", and "/" gives "".
CStdStr ssh_sftp_process::normalize_path(const CStdStr& path) {
    CStdStr text(path);
    // A drive letter further in ("/home/C:/x") restarts the path at the drive.
    if (text.size() > 1) {
        const size_t colon = text.rfind(':');
        if (colon != std::string::npos && colon >= 1) {
            text = text.substr(colon - 1);
        }
    }
    const size_t slash = text.find('/');
    // Text without any slash is returned as it is, backslashes included.
    if (slash == std::string::npos) {
        return text;
    }
    const CStdStr head = fix_backslashes(text.substr(0, slash));
    const CStdStr tail = fix_backslashes(text.substr(slash + 1));
    // The path began with a slash, so the rest is taken relative to the directory the caller joins
    // it to.
    if (head.empty()) {
        return tail;
    }
    // The only slash is the last character, as in "docs/", and it is kept.
    if (tail.empty()) {
        return text;
    }
    if (tail.size() > 2 && tail[1] == ':' && tail[2] == '/') {
        return tail;
    }
    if (tail[0] == '/') {
        if (head.size() > 1 && text[1] == ':') {
            return head.Left(2) + tail;
        }
        return tail;
    }
    return head + "/" + tail;
}

bool ssh_sftp_process::get_real_dir(CStdStr& directory, const CStdStr& path, CStdStr& message,
                                    int& code) {
    CMultiBase<CUserFileManager>::PTR files(CMultiBase<CUserFileManager>::getinstance(m_strDomain));
    // Neither code nor message is set on this way out, so the caller must give both a value
    // beforehand.
    if (!files.valid()) {
        return false;
    }
    const CStdStr normalized = normalize_path(path);
    message.clear();
    CStdStr complete;
    // Uses the directory while it still holds the caller's base; it is overwritten only after the
    // mapping below has succeeded.
    CUserFileManager::GetCompletePath(directory, normalized, complete);
    CDirectory record;
    const int result = files->ConvertPathToLocal(directory, normalized, m_strUser, record);
    code = result;
    if (result == OK_RETURN) {
        directory = complete;
        return true;
    }
    // Quotes the path as the client sent it, not the normalised form. Since it is formatted as a C
    // string, the text stops at the first NUL in the path.
    const CStdStr shown = path.substr(0, kMaxLoggedPath);
    switch (result) {
        case ERROR_NO_PERM:
            message.Format("'%s': permission denied.", shown.c_str());
            break;
        case ERROR_NO_FILE:
            message.Format("'%s': No such file.", shown.c_str());
            break;
        default:
            message.Format("'%s': Unknown Error.", shown.c_str());
            break;
    }
    return false;
}

namespace {

// Only request and reply lines can be left out to save space; lines of other categories, such as
// errors, are written whatever the pace.
bool IsPacedCategory(int category) {
    return category == DOMAIN_LOG_SSH_COMMAND || category == DOMAIN_LOG_SSH_RESPONSE;
}

}  // namespace

void ssh_sftp_process::AddToDomainLog(const CStdStr& text, int category) {
    // Lines of every category are held, so that an error logged in the middle of a request keeps
    // its place among the other lines.
    if (m_bHoldLines) {
        m_heldLines.push_back({text, category});
        return;
    }
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
    if (!log.valid()) {
        return;
    }
    if (!IsPacedCategory(category)) {
        log->AddLog(category, g_SessionIdTag(m_nConnectionId) + text);
        return;
    }
    const char* note = nullptr;
    const CSftpLogPace::Standing standing =
        m_logPace.LineStanding(CSftpLogPace::Clock::now(), note);
    WritePacedLine(*log.get(), note, text, category, standing);
}

void ssh_sftp_process::WritePacedLine(CDomainLog& log, const char* note, const CStdStr& text,
                                      int category, CSftpLogPace::Standing standing) {
    // The note goes out even when the line itself is then left out, and it stands before the line
    // because it speaks of earlier ones.
    if (note) {
        log.AddLog(DOMAIN_LOG_SSH_COMMAND, g_SessionIdTag(m_nConnectionId) + note);
    }
    if (standing == CSftpLogPace::Standing::Quiet) {
        // Feeds the count that End reports.
        m_logPace.LeftOut();
        return;
    }
    // Only a line with the standing Kept may pass the log's size cap.
    log.AddLog(category, g_SessionIdTag(m_nConnectionId) + text,
               standing == CSftpLogPace::Standing::Kept ? CDomainLog::Cap::Exempt
                                                        : CDomainLog::Cap::Applies,
               CLogOwner::AccountFiles(m_strUser));
}

void ssh_sftp_process::ReleaseHeldLines(bool succeeded) {
    // The flag is cleared and the list emptied before the log is looked up, so the next request
    // starts with no held lines even when the log is gone and these are dropped.
    m_bHoldLines = false;
    std::vector<HeldLine> held;
    held.swap(m_heldLines);
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
    if (!log.valid()) {
        return;
    }
    for (const HeldLine& line : held) {
        if (!IsPacedCategory(line.category)) {
            log->AddLog(line.category, g_SessionIdTag(m_nConnectionId) + line.text);
            continue;
        }
        // The first request or reply line settles the request's standing for all of them.
        const char* note = nullptr;
        const CSftpLogPace::Standing standing =
            m_logPace.Settle(succeeded, CSftpLogPace::Clock::now(), note);
        WritePacedLine(*log.get(), note, line.text, line.category, standing);
    }
}
