/*
 * Turns RETR, STOR, APPE and the listing commands into a data transfer. File commands go through
 * MapTransferFile, which checks the data channel, holds and permissions and yields the local path,
 * then through TransferIfAllowed, which may wait for a script's answer. Listings open their source
 * first and go straight to Transfer. Transfer sets m_bPending, copies the channel settings under
 * m_mutexDataSocket and starts the data connection. MLST answers on the control connection alone,
 * and ABOR stops what Transfer began.
 */
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "accounts/transfer_tables.h"
#include "accounts/user_manager.h"
#include "core/name_validation.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "ftp/command_parser.h"
#include "ftp/ftp_data_service.h"
#include "ftp/ftp_event_sink.h"
#include "ftp/quota_line.h"
#include "vfs/file_op_result.h"
#include "vfs/list_cache_manager.h"
#include "vfs/listing_stream.h"
#include "vfs/user_file_manager.h"

namespace {

constexpr const char* kCannotOpen = "425 Can't open data connection.";

CMultiBase<CUserFileManager>::PTR Files(const CStdStr& domain) {
    return CMultiBase<CUserFileManager>::PTR(CMultiBase<CUserFileManager>::getinstance(domain));
}

CMultiBase<CUserManager>::PTR Users(const CStdStr& domain) {
    return CMultiBase<CUserManager>::PTR(CMultiBase<CUserManager>::getinstance(domain));
}

// The size of a local file; false when it cannot be read.
bool LocalFileSize(const CStdStr& local, int64_t& size) {
    struct stat status {};
    // Folders, devices and pipes are refused as well, since their size says nothing about the
    // bytes to transfer.
    if (::stat(local.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    size = static_cast<int64_t>(status.st_size);
    return true;
}

enum ListingKind : int { LISTING_LIST = 1, LISTING_NLST = 2, LISTING_MLSD = 3 };

// Shared by STOR and APPE, so an APPE refusal names STOR too.
const CCommandParser::FileRefusals kStoreRefusals{"550 Cannot STOR. No permission.",
                                                  "550 Filename error", "501 Unknown error."};

}  // namespace

// Checks that PORT or PASV, or one of their kind, has prepared a channel, and answers 503 itself
// if not. Active mode needs an address and a port other than -1; passive mode needs an existing
// data socket. Callers just return on false, because the reply has been sent.
bool CCommandParser::DataChannelReady() {
    std::lock_guard<std::recursive_mutex> lock(m_mutexDataSocket);
    const bool active = m_TransferStatus.m_nPassive == 0 &&
                        !m_TransferStatus.m_strPortAddress.empty() &&
                        m_TransferStatus.m_nPortPort != -1;
    const bool passive =
        m_TransferStatus.m_nPassive == 1 && m_TransferStatus.m_pDataSocket != nullptr;
    if (!active && !passive) {
        SendResponse("503 Bad sequence of commands.");
        return false;
    }
    return true;
}

// Records the local path in the session's entry at the connection manager; without a manager
// nothing is recorded.
void CCommandParser::RememberLastFile(const CStdStr& local) {
    CMultiBase<CConnectionManager>::PTR connections(
        CMultiBase<CConnectionManager>::getinstance(m_strDomain));
    if (connections.valid()) {
        connections->SetLastFile(m_nSessionId, local);
    }
}

// Maps the command's argument to a local path for a download or a store. The channel comes first,
// then a hold on the user's transfers, then the file manager's verdict, which the switch turns
// into a reply. On true, local is set and nothing has been sent, so the caller goes on with its
// own checks; on false the caller only returns.
bool CCommandParser::MapTransferFile(int kind, bool append, const FileRefusals& refusals,
                                     CStdStr& local) {
    if (!DataChannelReady()) {
        return false;
    }
    {
        auto users = Users(m_strDomain);
        // A non-empty text is the reason for the hold and goes into the reply. The flag is true
        // for stores and false for downloads, so the two directions can be held separately.
        const CStdStr held =
            users.valid() ? users->TransferHeld(m_strUserName, kind != TRANSFER_KIND_DOWNLOAD)
                          : CStdStr();
        if (!held.empty()) {
            SendResponse("451 Transfer refused: " + held + ".");
            return false;
        }
    }
    int result = ERROR_NORMAL;
    // The path of a banned file, resolved through GetFile so that it can be recorded as the
    // session's last file. It stays empty for APPE and when GetFile fails, and then nothing is
    // recorded.
    CStdStr banned;
    {
        auto files = Files(m_strDomain);
        if (!files.valid()) {
            return false;
        }
        result =
            kind == TRANSFER_KIND_DOWNLOAD
                ? files->DownLoadFile(m_strUserName, m_strArgument, m_strCurrentDir, local)
                : files->StoreFile(m_strUserName, m_strArgument, m_strCurrentDir, local, append);
        // A banned APPE target is not recorded as the last file.
        if (result == ERROR_BANNED_FILE && !append &&
            files->GetFile(m_strUserName, m_strArgument, m_strCurrentDir, banned) != OK_RETURN) {
            banned.clear();
        }
    }
    switch (result) {
        case OK_RETURN:
            return true;
        case ERROR_NO_PERM:
            SendResponse(refusals.NoPermission);
            return false;
        case ERROR_NO_FILE:
            SendResponse(refusals.NotFound);
            return false;
        case ERROR_BANNED_FILE:
            if (!banned.empty()) {
                RememberLastFile(banned);
            }
            // The dash opens a multi-line reply that the next one closes, so the NoPermission text
            // of each caller must begin with "550 ".
            SendResponse("550-This file is banned on server!");
            SendResponse(refusals.NoPermission);
            RaiseEvent(FTP_EVENT_FILE_BANNED);
            return false;
        case ERROR_SYNTAX:
            SendResponse(CStdStr("553 ") + kControlInNameRefusal);
            return false;
        case ERROR_NORMAL:
            SendResponse("550 Internal error");
            return false;
        default:
            SendResponse(refusals.Unknown);
            return false;
    }
}

// Maps the file, checks the user's credit against its size, then records it and starts the
// transfer.
void CCommandParser::CmdRetr() {
    static const FileRefusals refusals{"550 Cannot RETR. No permission.", "550 File not found",
                                       "501 Unknown error"};
    CStdStr local;
    if (!MapTransferFile(TRANSFER_KIND_DOWNLOAD, false, refusals, local)) {
        return;
    }
    int64_t size = 0;
    // A size that cannot be read counts as 0 for the credit check.
    if (!LocalFileSize(local, size)) {
        size = 0;
    }
    bool credit = true;
    {
        auto users = Users(m_strDomain);
        // Without a user manager there is no credit to check, so the download goes on.
        credit = !users.valid() || users->HasSufficientCredit(m_strUserName, size);
    }
    if (!credit) {
        SendResponse("550 Sorry, insufficient credit for download! Please upload first!");
        return;
    }
    RememberLastFile(local);
    TransferIfAllowed(local, TRANSFER_KIND_DOWNLOAD, FTP_EVENT_BEFORE_FILE_DOWNLOADED);
}

// Checks the quota and the upload limit before any data is accepted. The size is not known yet, so
// both are asked with 0 bytes, which tells whether the user is already at the bound.
void CCommandParser::CmdStor() {
    CStdStr local;
    if (!MapTransferFile(TRANSFER_KIND_UPLOAD, false, kStoreRefusals, local)) {
        return;
    }
    // Both start as true, so a domain without a user manager refuses nothing here.
    bool quota = true;
    bool limit = true;
    bool known = false;
    int64_t used = 0;
    int64_t maximum = 0;
    CStdStr limit_text;
    {
        auto users = Users(m_strDomain);
        if (users.valid()) {
            quota = users->CheckAddUserQuota(m_strUserName, 0, true);
            if (!quota) {
                // Whether the two figures could be read; only then is the quota line sent.
                known = users->GetUserQuota(m_strUserName, used, maximum);
            } else {
                // Asked only when the quota allows the upload, so one refusal is reported and the
                // quota goes first.
                limit = users->CheckUploadLimit(m_strUserName, 0, false);
                if (!limit) {
                    users->GetLimitErrInfo(m_strUserName, 0, limit_text);
                }
            }
        }
    }
    if (!quota) {
        RaiseEvent(FTP_EVENT_QUOTA_EXCEEDED);
        CStdStr text;
        // The lines with "426-" continue one reply, which the last line with "426 " ends; a client
        // waits for that last line.
        text.Format("426-Sorry, insufficient disk quota - receive file %s aborted.",
                    m_strArgument.c_str());
        SendResponse(text);
        if (known) {
            SendResponse(g_QuotaLine("426-", maximum, used));
        }
        SendResponse("426 Maximum quota exceeded.Transfer aborted");
        return;
    }
    if (!limit) {
        if (!limit_text.empty()) {
            SendResponse(limit_text);
        }
        SendResponse("426 Maximum upload exceeded.Transfer aborted.");
        return;
    }
    RememberLastFile(local);
    TransferIfAllowed(local, TRANSFER_KIND_UPLOAD, FTP_EVENT_BEFORE_FILE_UPLOADED);
}

void CCommandParser::CmdAppe() {
    CStdStr local;
    if (!MapTransferFile(TRANSFER_KIND_UPLOAD, true, kStoreRefusals, local)) {
        return;
    }
    // The quota and volume limits are checked while the data arrives.
    int64_t size = 0;
    if (LocalFileSize(local, size)) {
        // Writing starts at the current end of the file: with 500 bytes present the offset is 500,
        // replacing one set by an earlier REST. Transfer takes it over and resets it to 0.
        m_TransferStatus.m_nRestartOffset = size;
    }
    RememberLastFile(local);
    TransferIfAllowed(local, TRANSFER_KIND_UPLOAD, FTP_EVENT_BEFORE_FILE_UPLOADED);
}

// Opens the listing before any data connection is started, so a missing folder or permission is
// answered on the control connection alone. The refusal text is the caller's, because it names the
// command.
void CCommandParser::SendListing(int listing, const char* refusal) {
    if (!DataChannelReady()) {
        return;
    }
    static const struct {
        int listing;
        int kind;
    } kinds[] = {{LISTING_LIST, LIST_CACHE_LIST}, {LISTING_NLST, LIST_CACHE_NLST}};
    // The kind for MLSD is the default; the table replaces it for LIST and NLST.
    int kind = LIST_CACHE_MLSD;
    for (const auto& row : kinds) {
        if (row.listing == listing) {
            kind = row.kind;
        }
    }
    std::unique_ptr<ListingSource> source;
    int result = ERROR_NORMAL;
    {
        auto files = Files(m_strDomain);
        if (!files.valid()) {
            return;
        }
        result = files->OpenListing(kind, m_strUserName, m_strCurrentDir, m_strArgument, source);
    }
    switch (result) {
        case OK_RETURN:
            // The path is empty because the data comes from the source, whose ownership passes on
            // to the connection.
            Transfer(CStdStr(), TRANSFER_KIND_LIST, std::move(source));
            return;
        case ERROR_NO_PERM:
            SendResponse(refusal);
            return;
        case ERROR_NO_FILE:
            SendResponse("550 Directory not found");
            return;
        case ERROR_NORMAL:
            SendResponse("550 Internal error");
            return;
        default:
            SendResponse("501 Unknown error");
            return;
    }
}

void CCommandParser::CmdList() { SendListing(LISTING_LIST, "550 Cannot LIST. No permission."); }

void CCommandParser::CmdNlst() { SendListing(LISTING_NLST, "550 Cannot LIST. No permission."); }

void CCommandParser::CmdMlsd() { SendListing(LISTING_MLSD, "550 Cannot MLSD. No permission."); }

// Describes one entry within the reply itself, so unlike MLSD it needs no data channel and does
// not call DataChannelReady.
void CCommandParser::CmdMlst() {
    CStdStr facts;
    int result = ERROR_NORMAL;
    {
        auto files = Files(m_strDomain);
        if (!files.valid()) {
            return;
        }
        result =
            files->GetFileFullList(m_strUserName, m_strCurrentDir, m_strArgument, facts, m_bUtf8On);
    }
    switch (result) {
        case OK_RETURN:
            // The entry's facts stand on their own line after one leading blank, between the
            // opening "250-" and the closing "250 ", the form RFC 3659 gives for MLST.
            SendResponse("250-Listing Begin\r\n " + facts + "\r\n250 End.");
            return;
        case ERROR_NO_PERM:
            SendResponse("550 Cannot MLST. No permission.");
            return;
        case ERROR_NO_FILE:
            SendResponse("550 Directory or file not found");
            return;
        case ERROR_NORMAL:
            SendResponse("550 Internal error");
            return;
        default:
            SendResponse("501 Unknown error");
            return;
    }
}

void CCommandParser::CmdAbor() {
    // The running transfer is stopped with its 426 reply before ABOR's own 226 (RFC 959).
    if (m_bPending) {
        std::shared_ptr<FTP_DATA_Service_Interface> connection = DataSocket();
        // Without a connection that accepts the abort, nothing else would end the pending state,
        // so it is cleared here.
        if (!connection || !connection->Abort()) {
            m_bPending = false;
        }
    }
    SendResponse("226 ABOR command successful");
}

// Asks the script of the before event, if there is one, and starts the transfer unless it says no.
// With a script the method returns before the answer is known, so callers must not rely on the
// transfer having begun and do nothing after this call.
void CCommandParser::TransferIfAllowed(const CStdStr& path, int kind, int before_event) {
    // Without a script the answer is yes: the transfer starts on this thread, without a round
    // to the shared workers and back.
    if (!BeforeEventRuns(before_event)) {
        Transfer(path, kind);
        return;
    }
    // Shared by the two closures, since this method's own variables are gone by the time they run.
    auto allowed = std::make_shared<bool>(true);
    // The first closure runs the script and stores its answer; the second acts on it. The log
    // setting is captured now and put back in force by the scope object, so the lines of the
    // second step still follow this command's setting.
    m_pOwner->RunBlocking([this, allowed, before_event] { *allowed = BeforeEvent(before_event); },
                          [this, allowed, path, kind, logging = Standing()] {
                              const CommandLogScope log_scope(*this, logging);
                              if (*allowed) {
                                  Transfer(path, kind);
                                  return;
                              }
                              // A prepared data connection is not left for another command.
                              RemoveDataSocket();
                              SendResponse("550 Can't access file.");
                          });
}

// Starts the data connection for a file or a listing; a listing brings its source and an empty
// path. In active mode a socket is created and connected here, in passive mode the one already
// prepared is used. When no connection comes about, the reply is 425 and pending is cleared, so
// the session can take its next command.
void CCommandParser::Transfer(const CStdStr& path, int kind,
                              std::unique_ptr<ListingSource> listing) {
    m_bPending = true;
    // The data connection's replies belong to this command, whatever comes meanwhile.
    m_transferLogging = Standing();
    int64_t offset = 0;
    int type = -1;
    int passive = 0;
    CStdStr address;
    int port = -1;
    {
        // The settings are copied in one go, so they belong together, and the lock is let go
        // before connecting.
        std::lock_guard<std::recursive_mutex> lock(m_mutexDataSocket);
        if (kind != TRANSFER_KIND_LIST) {
            // A restart offset applies to the one transfer that follows it.
            offset = m_TransferStatus.m_nRestartOffset;
            // After REST 100 the next RETR starts at 100 and the one after it at 0. A listing in
            // between leaves the offset in place.
            m_TransferStatus.m_nRestartOffset = 0;
        }
        type = m_TransferStatus.m_nRepresentationType;
        passive = m_TransferStatus.m_nPassive;
        address = m_TransferStatus.m_strPortAddress;
        port = m_TransferStatus.m_nPortPort;
    }
    std::shared_ptr<FTP_DATA_Service_Interface> connection;
    if (passive == 0) {
        connection = CreateDataSocket();
        AttachDataSocket(connection);
        if (connection->Connect(address, port, m_strServerAddress) != 0) {
            SendResponse(kCannotOpen);
            m_bPending = false;
            // The failed socket was already attached, so it has to be taken off again.
            RemoveDataSocket();
            return;
        }
    } else {
        // Fetched anew, as the socket seen by DataChannelReady may have gone since; an empty
        // pointer ends in the 425 below.
        connection = DataSocket();
    }
    if (!connection) {
        SendResponse(kCannotOpen);
        m_bPending = false;
        return;
    }
    // The client's path and the listing source must be set before Transfer, which starts the work
    // that uses them.
    connection->SetClientPath(m_strArgument);
    if (listing) {
        connection->SetListingSource(std::move(listing));
    }
    connection->Transfer(path, offset, kind, type == 1 ? 1 : 0);
}

void CCommandParser::DownloadEnd() { RaiseEvent(FTP_EVENT_FILE_DOWNLOADED); }

void CCommandParser::UploadEnd() { RaiseEvent(FTP_EVENT_FILE_UPLOADED); }
