#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "accounts/account_records.h"
#include "core/std_string.h"
#include "sftp/sftp_handle.h"
#include "sftp/sftp_log_pace.h"
#include "vfs/file_attrs.h"
#include "vfs/switched_off.h"

class CDomainLog;

// SFTP status codes of protocol version 3.
enum SftpStatusCode : uint32_t {
    SSH_FX_OK = 0,
    SSH_FX_EOF = 1,
    SSH_FX_NO_SUCH_FILE = 2,
    SSH_FX_PERMISSION_DENIED = 3,
    SSH_FX_FAILURE = 4,
    SSH_FX_BAD_MESSAGE = 5,
    SSH_FX_OP_UNSUPPORTED = 8,
};

// The SFTP engine of one session: cuts the bytes of the "sftp" channel into packets, answers
// each through the request table and hands back the encoded replies. Used only by the session's
// thread.
class ssh_sftp_process {
public:
    // The largest packet length accepted; a longer one, or 0, ends the session.
    static constexpr uint32_t kMaxPacketLength = 1024 * 1024;
    // The most bytes one READ answers, so a DATA reply stays inside a client's message limit.
    static constexpr uint32_t kMaxReadLength = 255 * 1024;
    // Quota and volume limits are charged whenever more than this has moved on a handle.
    static constexpr int64_t kChargeBytes = 102400;
    // Entries per READDIR page, and the most bytes of one NAME reply.
    static constexpr size_t kPageEntries = 1024;
    static constexpr size_t kWinScpPageEntries = 4096;
    static constexpr size_t kMaxPageBytes = 192 * 1024;

    struct s_SSH_FXP_VERSION {
        uint32_t version = 3;
    };
    struct s_SSH_FXP_STATUS {
        uint32_t length = 0;
        uint32_t request_id = 0;
        uint32_t status_code = SSH_FX_OK;
        CStdStr message;
        CStdStr language;
    };
    struct s_SSH_FXP_HANDLE {
        uint32_t length = 0;
        uint32_t request_id = 0;
        CStdStr handle;
    };
    struct s_SSH_FXP_DATA {
        uint32_t length = 0;
        uint32_t request_id = 0;
        CStdStr data;
    };
    struct s_SSH_FXP_NAME {
        uint32_t length = 0;
        uint32_t request_id = 0;
        uint32_t count = 0;
        std::vector<FILE_ATTRS> files;
    };
    struct s_SSH_FXP_ATTRS {
        uint32_t length = 0;
        uint32_t request_id = 0;
        ATTRS attrs{};
    };

    ssh_sftp_process();
    ssh_sftp_process(const CStdStr& user, const CStdStr& domain, long connection_id);
    ~ssh_sftp_process();

    ssh_sftp_process(const ssh_sftp_process&) = delete;
    ssh_sftp_process& operator=(const ssh_sftp_process&) = delete;

    // Called once after the login, before any data is passed.
    void Init(const CStdStr& user, const CStdStr& domain, long connection_id);
    // The session's requests are over: the transfers still open end as failed, and the log says
    // how many request and reply lines were left out.
    void End();

    // Replies are answered in batches of about this many bytes: a client that sends requests
    // without reading the replies then holds at most one batch in memory.
    static constexpr size_t kReplyBatchBytes = 64 * 1024;

    // Answers the complete packets at the front of the input into out, stopping after the
    // reply that brings out to kReplyBatchBytes. The bytes consumed (0 while the first packet
    // is incomplete), or -1 when the session must end.
    int Process(const CStdStr& input, CStdStr& out, bool unused = false);
    CStdStr ProcessPacket(uint8_t type, uint32_t request_id, const CStdStr& packet);

    CStdStr Process_Init_Packet(const CStdStr& packet);
    CStdStr Process_Realpath_Packet(const CStdStr& packet);
    CStdStr Process_Unsupported_Packet(const CStdStr& packet);

    // File requests.
    CStdStr Process_Open_Packet(const CStdStr& packet);
    CStdStr Process_Read_Packet(const CStdStr& packet);
    CStdStr Process_Write_Packet(const CStdStr& packet);
    CStdStr Process_Close_Packet(const CStdStr& packet);

    // Directory requests.
    CStdStr Process_Opendir_Packet(const CStdStr& packet);
    CStdStr Process_Readdir_Packet(const CStdStr& packet);
    CStdStr Process_Makedir_Packet(const CStdStr& packet);
    CStdStr Process_Removedir_Packet(const CStdStr& packet);

    // File and attribute requests; one handler serves STAT, LSTAT and FSTAT.
    CStdStr Process_Remove_Packet(const CStdStr& packet);
    CStdStr Process_Rename_Packet(const CStdStr& packet);
    CStdStr Process_Stat_Packet(const CStdStr& packet);
    CStdStr Process_SetStat_Packet(const CStdStr& packet);
    CStdStr Process_FSetStat_Packet(const CStdStr& packet);
    CStdStr Process_ReadLink_Packet(const CStdStr& packet);
    CStdStr Process_Symlink_Packet(const CStdStr& packet);

    // Open the file of a handle's entry with every check of the server and register it in the
    // entry. message is the text for the client; code keeps its value unless a check sets a
    // FileOpResult.
    bool open_file_for_read(const CStdStr& handle, CStdStr& message, int& code);
    // flags are the OPEN flags: the file is created only with CREAT, refused with CREAT and
    // EXCL when it exists, emptied only with TRUNC; with READ the download checks apply too.
    bool open_file_for_write(const CStdStr& handle, uint32_t flags, CStdStr& message, int& code);
    // At most length bytes at the offset: their count, 0 at the end of the file, -1 on an error.
    int64_t read(const CStdStr& handle, int64_t offset, uint32_t length, CStdStr& data);
    // Every byte at the offset (at the end for an appending handle); false otherwise.
    bool write(const CStdStr& handle, int64_t offset, const CStdStr& data);

    std::vector<FILE_ATTRS> list_dir(const CStdStr& path);
    bool make_dir(const CStdStr& path, CStdStr& message, int& code);
    bool remove_dir(const CStdStr& path, CStdStr& message, int& code);
    bool delete_file(const CStdStr& path, CStdStr& message, int& code);
    bool rename(const CStdStr& old_path, const CStdStr& new_path, CStdStr& message, int& code);

    // Each appends one whole reply packet to out.
    void fxp_version_tobuffer(s_SSH_FXP_VERSION& record, CStdStr& out);
    void fxp_status_tobuffer(s_SSH_FXP_STATUS& record, CStdStr& out);
    void fxp_handle_tobuffer(s_SSH_FXP_HANDLE& record, CStdStr& out);
    void fxp_data_tobuffer(s_SSH_FXP_DATA& record, CStdStr& out);
    void fxp_name_tobuffer(s_SSH_FXP_NAME& record, CStdStr& out);
    void fxp_attrs_tobuffer(s_SSH_FXP_ATTRS& record, CStdStr& out);
    static void file_attrs_tobuffer(const ATTRS& attrs, CStdStr& out);
    static uint32_t get_file_attrs_len(const ATTRS& attrs);

    // Path resolution shared by the path requests.
    static CStdStr normalize_path(const CStdStr& path);
    static CStdStr fix_backslashes(const CStdStr& text);
    // directory: the base directory in, the complete virtual path out (only when it maps). code:
    // the mapping's FileOpResult.
    bool get_real_dir(CStdStr& directory, const CStdStr& path, CStdStr& message, int& code);

    // Request and reply lines (SSH command and response) at the session's log pace; other lines
    // as they come. The lines of a transfer, deletion or rename wait for its reply.
    void AddToDomainLog(const CStdStr& text, int category);
    // Logs the lines held for the request just answered: whatever the pace and past the log's
    // size cap when it succeeded; at the pace and under the cap when it failed, since a failed
    // request costs the client nothing.
    void ReleaseHeldLines(bool succeeded);

    // The status of a path that does not map: 2 for -2, 3 for -1, else 4.
    static uint32_t MappingStatus(int code);

    uint32_t GetClientVersion() const { return m_nClientVersion; }
    sftp_handle* GetHandleTable() { return m_pHandles.get(); }

private:
    using Handler = CStdStr (ssh_sftp_process::*)(const CStdStr&);
    struct RequestRow {
        const char* last_command;
        Handler handler;
        // Transfers, deletions and renames: their lines wait for the reply, which decides how
        // they are logged.
        bool audited;
    };
    static const RequestRow& FindRequest(uint8_t type);

    // A request or reply line at its standing, after the note of lines left out, if any.
    void WritePacedLine(CDomainLog& log, const char* note, const CStdStr& text, int category,
                        CSftpLogPace::Standing standing);

    // A STATUS reply, with the log line "SSH_FXP_STATUS: " and the message.
    CStdStr StatusReply(uint32_t request_id, uint32_t code, const CStdStr& message);
    // A STATUS reply that logs nothing.
    CStdStr Status(uint32_t request_id, uint32_t code, const CStdStr& message);
    CStdStr HandleReply(uint32_t request_id, const CStdStr& handle);

    // The path as the requests map it: normalised and taken from the base directory.
    int MapPath(const CStdStr& path, CDirectory& record);
    // REALPATH of an entry that does not exist yet, as a client asks before it creates one:
    // the complete virtual path when the parent maps to a directory. Creating the entry
    // passes its own rights check later.
    bool NewEntryPath(const CStdStr& path, CStdStr& complete);
    // The local path the path maps to, or "" when it does not map.
    CStdStr LocalPathOf(const CStdStr& path);

    // The domain's events; all false or nothing without an event manager.
    bool HasEventManager();
    void RaiseEvent(int event);
    bool BeforeEvent(int event);

    // The checks of a download before the file is opened: volume, the before-event, rights and
    // file masks. Gives the local path.
    bool CheckDownload(const CStdStr& handle, const CStdStr& path, CStdStr& local, CStdStr& message,
                       int& code);
    // The handle of a READ or WRITE with its file name and entry (null when unknown). False with
    // the reply to send, "" for none, when the domain's managers are gone or the handle holds a
    // stored refusal.
    bool FindTransferHandle(const CStdStr& handle, uint32_t request_id, bool write_request,
                            CStdStr& name, sftp_handle::sftphandle*& entry, CStdStr& reply);
    // The refusal stored in the entry, answered without a log line; "" when there is none.
    CStdStr StoredRefusal(uint32_t request_id, int error_code, bool write_request);
    // The head, the path or handle and the attribute block of a SETSTAT or FSETSTAT. False with
    // the reply to send, "" for none, when the request is cut, the domain's managers are gone or
    // the extended attributes do not match their count.
    bool ReadSetStat(const CStdStr& packet, uint8_t type, uint32_t& request_id, CStdStr& target,
                     ATTRS& attrs, CStdStr& reply);
    // SETSTAT and FSETSTAT on the path (entry: the handle's own entry, or null).
    CStdStr ApplyAttributes(uint32_t request_id, const CStdStr& path, const ATTRS& attrs,
                            sftp_handle::sftphandle* entry);
    // Truncates or extends the file under the write right and the quota; 0 on success, else
    // the status code with the message.
    uint32_t SetFileSize(const CStdStr& path, uint64_t size, sftp_handle::sftphandle* entry,
                         CStdStr& message);

    CStdStr m_strBaseDir;
    CStdStr m_strDomain;
    CStdStr m_strUser;
    long m_nConnectionId = 0;
    std::unique_ptr<sftp_handle> m_pHandles;
    uint32_t m_nClientVersion = 0;
    // The command the session registry shows for this session.
    const char* m_pLastCommand = nullptr;
    CSftpLogPace m_logPace;
    struct HeldLine {
        CStdStr text;
        int category;
    };
    // Set while an audited request runs.
    bool m_bHoldLines = false;
    std::vector<HeldLine> m_heldLines;
    CSwitchedOffNotes m_switchedOffNotes;
};
