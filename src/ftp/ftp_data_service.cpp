/*
 * Takes one data connection through a transfer, from the request to the final reply and the
 * closing of the accounts. Transfer creates a handler and either calls OnTransferBegin or parks
 * the path until the socket is ready. Completed I/O then reaches the handler through OnTransfered,
 * and the transfer finishes in OnTransferEnd, OnTransferError or a -1 from the handler. These
 * paths share m_bFinished, which stops a second ending, and m_bFinalReplySent, which stops a
 * second final reply. Replies have to go out before Close, because SendResponse drops everything
 * once m_bClosing is set.
 */
#include "ftp/ftp_data_service.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "accounts/user_manager.h"
#include "core/global_function.h"
#include "core/io_service.h"
#include "core/registry.h"
#include "core/thumbnail.h"
#include "domain/connection_manager.h"
#include "domain/domain_manager.h"
#include "ftp/command_parser.h"
#include "ftp/ftp_data_handler.h"
#include "ftp/ftp_download_handler.h"
#include "ftp/ftp_list_handler.h"
#include "ftp/ftp_upload_handler.h"
#include "vfs/listing_stream.h"

namespace {

constexpr const char* kCannotOpen = "425 Can't open data connection.";
constexpr const char* kAborted = "426 Connection closed; transfer aborted.";

// Register and ReleaseRegistration both depend on this test, so a kind added here is entered and
// removed alike. Listings stay out of both.
bool IsRegisteredKind(int kind) {
    return kind == TRANSFER_KIND_UPLOAD || kind == TRANSFER_KIND_DOWNLOAD;
}

// A reply line that ends its command: three digits, a blank (not the "-" of a continued
// reply) and not a preliminary 1xx reply.
bool IsFinalReply(const CStdStr& text) {
    // The size test comes first so that the indexing stays in range. "226" and "226 Done" are
    // final; "426-Sorry" fails on its dash and "150 Opening" on its first digit.
    return text.size() >= 3 && text[0] >= '2' && text[0] <= '5' &&
           (text.size() == 3 || text[3] == ' ');
}

}  // namespace

// Members are initialised in the order the class declares them, so m_nBufferSize has to stay
// declared ahead of m_pBuffer and m_nRecvChunk, which are computed from it. Without a command
// service the strand runs on the global I/O service and there is no interpreter.
FTP_DATA_Service_Interface::FTP_DATA_Service_Interface(
    FTP_Command_Service_Interface* command_service, const CStdStr& domain, const CStdStr& user)
    : m_pCommandService(command_service),
      m_strDomainName(domain),
      m_strUserName(user),
      // The control connection's service: both connections' handlers stay on its thread.
      m_strand(command_service ? command_service->GetStrand().get_inner_executor()
                               : g_io_service().get_executor()),
      m_nBufferSize(g_TransferBufferSize(domain)),
      m_pBuffer(m_nBufferSize + 1),
      m_nRecvChunk(m_nBufferSize),
      m_pInterpreter(command_service ? command_service->GetCommandParser() : nullptr) {}

FTP_DATA_Service_Interface::~FTP_DATA_Service_Interface() {
    // The guard ends with the destructor's body, before m_mutex itself is destroyed.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        // The handler goes first, while the members it may reach through its service pointer still
        // exist. An exception from here or from the release is swallowed, so the interpreter is
        // still told below.
        m_pHandler.reset();
        ReleaseRegistration(false);
    } catch (const std::exception&) {
    }
    ResetDataSocket();
}

int64_t FTP_DATA_Service_Interface::NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double FTP_DATA_Service_Interface::TransferSpeed() const {
    if (m_nTransfered <= 0) {
        return 0;
    }
    // At least one millisecond is assumed, which avoids dividing by zero in the first instant. For
    // example, 2097152 bytes after 4000 ms are 2048 KB over 4 seconds, or 512 KB/s.
    const double seconds = std::max<int64_t>(NowMs() - m_nStartTime, 1) / 1000.0;
    return static_cast<double>(m_nTransfered) / 1024.0 / seconds;
}

int FTP_DATA_Service_Interface::SendData(const char*, int, bool) { return 0; }

int FTP_DATA_Service_Interface::SendFile(int, int64_t, int, bool) { return 0; }

int FTP_DATA_Service_Interface::ReceiveData() { return 0; }

int FTP_DATA_Service_Interface::BeginReceiveData() { return 0; }

int FTP_DATA_Service_Interface::Open(const CStdStr&) { return -1; }

int FTP_DATA_Service_Interface::Connect(const CStdStr&, int, const CStdStr&) { return -1; }

void FTP_DATA_Service_Interface::Close() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The base only raises the flag; a derived connection closes its sockets in its own override.
    // From here on SendResponse sends nothing and Transfer refuses.
    m_bClosing = true;
}

void FTP_DATA_Service_Interface::Remove() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Set before the virtual Close, so that whatever an override runs already finds Interpreter()
    // null and cannot call back.
    m_bRemoved = true;
    Close();
}

void FTP_DATA_Service_Interface::CutAndClose() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The error path may still owe the client a final reply, which would be dropped if Close ran
    // first.
    OnTransferError();
    Close();
}

bool FTP_DATA_Service_Interface::ControlGone() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A removed connection answers false, since Interpreter() is null by then; true means still
    // attached while the command service has no parser left.
    return Interpreter() != nullptr && m_pCommandService &&
           m_pCommandService->GetCommandParser() == nullptr;
}

std::unique_ptr<FTP_DATA_Event_Hander_Interface> FTP_DATA_Service_Interface::CreateHandler(
    int kind) {
    switch (kind) {
        case TRANSFER_KIND_UPLOAD:
            return std::make_unique<FTP_FILE_RECEIVE_Event_Hander>(this);
        case TRANSFER_KIND_DOWNLOAD:
            return std::make_unique<FTP_FILE_SEDN_Event_Hander>(this);
        default:
            return std::make_unique<FTP_LIST_DATA_Event_Hander>(this);
    }
}

void FTP_DATA_Service_Interface::CancelPending() {
    if (CCommandParser* parser = Interpreter()) {
        parser->CancelPending();
    }
}

void FTP_DATA_Service_Interface::Transfer(const CStdStr& path, int64_t offset, int kind,
                                          int ascii_flag) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // One connection carries one transfer; one that is closing or already used refuses at once
    // rather than leaving the command without a reply.
    if (m_bClosing || m_bBegun || m_bFinished) {
        // This goes to the parser directly because SendResponse would drop the text on a closing
        // connection, or after an earlier transfer's final reply.
        if (CCommandParser* parser = Interpreter()) {
            parser->SendResponse(kCannotOpen);
            parser->CancelPending();
        }
        return;
    }
    m_bFinalReplySent = false;
    m_bBeginPending = false;
    m_pHandler = CreateHandler(kind);
    m_nTransferKind = kind;
    if (m_pCommandService && m_pCommandService->GetTransferMode() == 1 &&
        !m_pHandler->InitZLib(m_pCommandService->GetZlibLevel())) {
        SendResponse("550 could not initialize zlib, please use MODE S instead");
        // The data connection stays for a retry in stream mode.
        m_pHandler.reset();
        CancelPending();
        return;
    }
    m_nRestOffset = offset;
    m_nAsciiFlag = ascii_flag;
    if (m_bConnected) {
        OnTransferBegin(path);
    } else {
        // m_strData holds the path until the socket is ready; the derived session then passes it
        // to OnTransferBegin.
        m_strData = path;
        m_bBeginPending = true;
    }
}

void FTP_DATA_Service_Interface::SetListingSource(std::unique_ptr<ListingSource> listing) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_pListing = std::move(listing);
}

std::unique_ptr<ListingSource> FTP_DATA_Service_Interface::TakeListingSource() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return std::move(m_pListing);
}

bool FTP_DATA_Service_Interface::Abort() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A parked transfer already has its handler, so it can be aborted too, before any data
    // connection exists.
    if (!m_pHandler || m_bFinished || m_bClosing) {
        return false;
    }
    m_bAborted = true;
    // This has to precede OnTransferError, because OnTransfered refuses a block once m_bFinished
    // is set. If storing the block itself ends the transfer, the error call below returns at once.
    StoreHeldUpload();
    OnTransferError();
    Close();
    return true;
}

int FTP_DATA_Service_Interface::OnTransferBegin(const CStdStr& path) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_pHandler) {
        return -1;
    }
    m_bBeginPending = false;
    // Without an attached interpreter the id stays -1, and the transfer runs unregistered.
    if (CCommandParser* parser = Interpreter()) {
        m_nSessionId = static_cast<int>(parser->GetConnectionId());
    }
    m_strFilePath = path;
    m_nSpeedTime = NowMs();
    m_nStartTime = m_nSpeedTime;
    m_nStatTime = m_nSpeedTime;
    // The handler may send its first piece, or take the first block, before it returns: the
    // budgets shared with other transfers must count this one by then.
    if (IsRegisteredKind(m_nTransferKind) && m_nSessionId != -1) {
        Register();
    }
    const int result = m_pHandler->OnTransferBegin(path, m_nRestOffset, m_nAsciiFlag);
    if (result == -1) {
        // Marking the transfer finished first turns a later OnTransferError into a no-op. The
        // fallback reply then has to leave before Close.
        m_bFinished = true;
        ReleaseRegistration(false);
        EnsureFinalReply();
        Close();
        CancelPending();
        return -1;
    }
    m_bBegun = true;
    // The id is tested again because it is back at -1 if the registration was released while the
    // handler was beginning.
    if (IsRegisteredKind(m_nTransferKind) && m_nSessionId != -1) {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomainName));
        if (connections.valid()) {
            connections->SetTransferSize(m_nSessionId, m_pHandler->TransferSize());
        }
    }
    AfterTransferBegun();
    return result;
}

void FTP_DATA_Service_Interface::Register() {
    {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomainName));
        if (connections.valid()) {
            connections->SetConTransferState(m_nSessionId, m_nTransferKind);
        }
    }
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (users.valid()) {
            users->AddTransferCon(m_strUserName, m_nSessionId, m_nTransferKind);
            // A pin left from an earlier registration is released through the manager already held
            // here, before the new one replaces it.
            m_userPin.Release(*users.get());
            m_userPin = CUserPin(*users.get(), m_strUserName);
        }
    }
    if (CSingletonBase<CDomainManager>::exists()) {
        CSingletonBase<CDomainManager>::instance()->UpdateTraSesSpeed(m_nSessionId, 0,
                                                                      m_nTransferKind);
    }
}

int FTP_DATA_Service_Interface::OnTransfered() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_pHandler || m_bFinished) {
        return -1;
    }
    ++m_nHandlerDepth;
    const int result = m_pHandler->OnTransfered();
    --m_nHandlerDepth;
    if (result == -1) {
        // The handler has stopped the transfer with its own reply; the registration goes with
        // the connection.
        m_bFinished = true;
        // Counting comes before settling: the derived session's count may book the last bytes to
        // the quota and raise m_nQuotaBooked, and SettleUploadQuota then corrects that total to
        // what was stored.
        CountCutTransfer();
        SettleUploadQuota();
        EnsureFinalReply();
        Close();
        CancelPending();
    }
    return result;
}

void FTP_DATA_Service_Interface::OnTransferEnd() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bFinished) {
        return;
    }
    // Set before the handler and parser are called, so that an end or error raised from inside
    // them returns at once.
    m_bFinished = true;
    CancelPending();
    if (m_pHandler) {
        // The handler finishes the file before the quota is settled, since its last write can
        // still change StoredGrowth.
        m_pHandler->OnTransferEnd();
    }
    SettleUploadQuota();
    // A handler whose last write, close or stream end failed has answered with an error: the
    // file is not complete, so no completion event and the thumbnail stays.
    const bool failed = m_pHandler && m_pHandler->TransferFailed();
    // A null parser skips the completion event and the thumbnail together, both after a failure
    // and on a removed connection.
    CCommandParser* parser = failed ? nullptr : Interpreter();
    if (parser && m_nTransferKind == TRANSFER_KIND_DOWNLOAD) {
        parser->DownloadEnd();
    } else if (parser && m_nTransferKind == TRANSFER_KIND_UPLOAD) {
        parser->UploadEnd();
        // A thumbnail that cannot be dropped must not keep the registration from being released
        // below.
        try {
            g_DropThumbnail(m_strDomainName, m_strUserName, m_strFilePath);
        } catch (const std::exception&) {
        }
    }
    ReleaseRegistration(true);
}

void FTP_DATA_Service_Interface::OnTransferError() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bFinished) {
        return;
    }
    m_bFinished = true;
    // Otherwise a socket that became ready later would start the parked transfer after it had
    // already failed.
    m_bBeginPending = false;
    // A handler that never began has no file open and sent no 150: it has nothing to undo.
    if (m_pHandler && m_bBegun) {
        m_pHandler->OnTransferError();
    }
    if (m_bBegun) {
        CountCutTransfer();
    }
    SettleUploadQuota();
    // With the flag set, the derived session writes this line itself once the download's last
    // bytes are accounted for.
    if (m_bBegun && !m_bCutLogDeferred) {
        LogCutBySessionEnd();
    }
    // With no handler no transfer was requested, so no command is waiting for a reply.
    if (m_pHandler) {
        EnsureFinalReply();
    }
    // This clears m_nSessionId, so it has to follow CountCutTransfer, which books or saves that
    // id.
    ReleaseRegistration(true);
    CancelPending();
}

void FTP_DATA_Service_Interface::LogCutBySessionEnd() {
    if (!IsRegisteredKind(m_nTransferKind) || !ControlGone()) {
        return;
    }
    const int64_t stored = m_pHandler ? m_pHandler->StoredGrowth() : -1;
    const bool upload = m_nTransferKind == TRANSFER_KIND_UPLOAD;
    CStdStr text;
    text.Format(upload ? "Upload of %s cut as the session ended: %s Bytes stored."
                       : "Download of %s cut as the session ended: %s Bytes sent.",
                m_strClientPath.c_str(),
                g_Int64ToStr(upload ? std::max<int64_t>(stored, 0) : m_nTransfered, "0").c_str());
    // ControlGone has just returned true, which requires a non-null Interpreter(), so the pointer
    // needs no test here.
    Interpreter()->LogCutTransfer(text);
}

// Works on the difference, so it can run repeatedly. With 1000 bytes booked and 600 stored, 400
// are given back and m_nQuotaBooked becomes 600; a second call finds them equal and returns. A
// negative growth means there is nothing to settle.
void FTP_DATA_Service_Interface::SettleUploadQuota() {
    const int64_t stored = m_pHandler ? m_pHandler->StoredGrowth() : -1;
    if (stored < 0 || stored == m_nQuotaBooked) {
        return;
    }
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
    if (!users.valid()) {
        return;
    }
    if (stored > m_nQuotaBooked) {
        users->ChargeUserQuota(m_strUserName, stored - m_nQuotaBooked);
    } else {
        users->DecUserQuota(m_strUserName, m_nQuotaBooked - stored);
    }
    m_nQuotaBooked = stored;
}

void FTP_DATA_Service_Interface::EnsureFinalReply() {
    if (!m_bFinalReplySent) {
        // The || binds tighter than the ?:, so either condition selects 426. An ABOR on a transfer
        // still waiting for its socket therefore gets 426, not 425.
        SendResponse(m_bAborted || ChannelOpen() ? kAborted : kCannotOpen);
    }
}

void FTP_DATA_Service_Interface::ReleaseRegistration(bool drop_average) {
    if (!IsRegisteredKind(m_nTransferKind) || m_nSessionId == -1) {
        return;
    }
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomainName));
        // The removals run only when both managers are there, so the two stay in step with each
        // other.
        if (users.valid() && connections.valid()) {
            users->DecTransferCon(m_strUserName, m_nSessionId, m_nTransferKind);
            connections->SetConTransferState(m_nSessionId, 0);
            if (CSingletonBase<CDomainManager>::exists()) {
                CSingletonBase<CDomainManager>::instance()->DeleteTraSes(m_nSessionId,
                                                                         m_nTransferKind);
            }
            if (drop_average) {
                connections->DelTransAverage(m_nTransferKind == TRANSFER_KIND_UPLOAD, m_nSessionId);
            }
        }
        // Last: what the transfer booked is in the cached record by now.
        if (users.valid()) {
            m_userPin.Release(*users.get());
        }
    }
    // Cleared even when a manager was missing. It makes a further call return at the top, as when
    // the destructor follows OnTransferError.
    m_nSessionId = -1;
}

void FTP_DATA_Service_Interface::SendResponse(const CStdStr& text) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const bool final_reply = IsFinalReply(text);
    // Preliminary and continued lines pass in any number; only a second final line is held back.
    // Interpreter() merely tells whether the connection is still attached, while the text goes
    // through the command service's current parser.
    if (m_bClosing || !m_pCommandService || Interpreter() == nullptr ||
        (final_reply && m_bFinalReplySent)) {
        return;
    }
    if (CCommandParser* parser = m_pCommandService->GetCommandParser()) {
        parser->SendTransferResponse(text);
        m_bFinalReplySent = m_bFinalReplySent || final_reply;
    }
}

void FTP_DATA_Service_Interface::SendResponse(int option_index) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bClosing || !m_pCommandService || Interpreter() == nullptr || m_bFinalReplySent) {
        return;
    }
    if (CCommandParser* parser = m_pCommandService->GetCommandParser()) {
        parser->SendTransferResponse(option_index);
        // A configured reply counts as final without its text being examined.
        m_bFinalReplySent = true;
    }
}

void FTP_DATA_Service_Interface::ResetDataSocket() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (CCommandParser* parser = Interpreter()) {
        parser->ResetDataSocket(this);
    }
}

void FTP_DATA_Service_Interface::SetCommandParser(CCommandParser* parser) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_pInterpreter = parser;
}

void FTP_DATA_Service_Interface::DynamicAdjustRecvBuf(int measured, int limit) {
    // Shrinks by a tenth of the buffer when over the limit, down to 100 bytes, and otherwise grows
    // by a fifth, up to the full buffer. With a 32768-byte buffer, one step down gives 29492; the
    // next step up would give 36045 and is capped at 32768.
    if (measured > limit) {
        m_nRecvChunk = std::max(100, m_nRecvChunk - m_nBufferSize / 10);
    } else {
        m_nRecvChunk = std::min(m_nBufferSize, m_nRecvChunk + m_nBufferSize / 5);
    }
}
