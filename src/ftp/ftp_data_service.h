#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "accounts/transfer_tables.h"
#include "accounts/user_pin.h"
#include "core/fair_share.h"
#include "core/std_string.h"
#include "domain/session_interfaces.h"

class FTP_DATA_Event_Hander_Interface;
class ListingSource;

// The base of one FTP data connection (plain or TLS). It joins the connection to its transfer
// handler: creates the handler for a transfer, begins it at once or parks it until the socket is
// ready, hands every event of the connection to it, and keeps the session registry, the account
// manager and the server-wide transfer table informed at the start and end of a transfer.
//
// The connection reaches its command interpreter only while it is attached to it: once the
// interpreter has removed it (Remove), it neither replies nor calls back, since the control
// connection may already be gone. m_mutex guards every such call, so Remove returning means no
// call is under way. Each transfer gets exactly one final reply: a second one is dropped, and a
// transfer that fails without one gets 425 (channel never opened) or 426.
class FTP_DATA_Service_Interface {
public:
    FTP_DATA_Service_Interface(FTP_Command_Service_Interface* command_service,
                               const CStdStr& domain, const CStdStr& user);
    // Releases a registration still held, then tells the interpreter the connection is gone.
    virtual ~FTP_DATA_Service_Interface();

    FTP_DATA_Service_Interface(const FTP_DATA_Service_Interface&) = delete;
    FTP_DATA_Service_Interface& operator=(const FTP_DATA_Service_Interface&) = delete;

    // Socket operations of the plain and TLS connections; the base does nothing.
    virtual int SendData(const char* data, int length, bool first);
    // Whether SendFile may carry the next piece of a download: a plain socket and no speed limit
    // in force. The base and the TLS connection copy every chunk through SendData instead.
    virtual bool CanSendFile() { return false; }
    // Sends length bytes of the open file from offset straight from the page cache; the result
    // is that of SendData. A file that ends early fails the transfer.
    virtual int SendFile(int fd, int64_t offset, int length, bool first);
    virtual int ReceiveData();
    virtual int BeginReceiveData();
    // Listens for a passive connection; the port, or -1.
    virtual int Open(const CStdStr& address);
    // After an Open that gave -1: the level of the passive range's share that was full, if
    // that was why.
    virtual CShareLevel PassiveRefusal() const { return CShareLevel::None; }
    // Before Open: since when the session has waited for a client of its passive listeners,
    // when one it had before saw none come.
    virtual void SetPassiveWaitingSince(std::chrono::steady_clock::time_point /*since*/) {}
    // Since when the session has waited for a client, while this connection's passive listener
    // waits or has closed without one; nullopt once a client came, or without a listener.
    virtual std::optional<std::chrono::steady_clock::time_point> PassiveWaitingSince() {
        return std::nullopt;
    }
    virtual int Connect(const CStdStr& ip, int port, const CStdStr& local_address);
    virtual void Close();
    // The command interpreter lets go of the connection: it will not be told of its end.
    virtual void Remove();
    // Ends a running transfer on the calling thread, counted, and closes: for a connection whose
    // completions will never run, as when the daemon has stopped the threads.
    virtual void CutAndClose();

    void Transfer(const CStdStr& path, int64_t offset, int kind, int ascii_flag);
    // ABOR: a requested transfer fails with a 426 reply and the connection closes. False when no
    // transfer was running; the connection then stays as it is.
    bool Abort();
    // -1 when the transfer cannot start.
    int OnTransferBegin(const CStdStr& path);
    // -1 closes the connection.
    int OnTransfered();
    void OnTransferEnd();
    void OnTransferError();

    void SendResponse(const CStdStr& text);
    // The configured 226 reply of a domain message option.
    void SendResponse(int option_index);
    // -1 while the length is not known yet.
    void SetDataLength(int64_t length) { m_nDataLength = length; }
    // The listing a LIST transfer sends; its handler takes it when the transfer begins.
    void SetListingSource(std::unique_ptr<ListingSource> listing);
    std::unique_ptr<ListingSource> TakeListingSource();
    int64_t GetTransfered() const { return m_nTransfered; }
    // KB/s of the running transfer over the whole of it so far; 0 before a byte moved.
    double TransferSpeed() const;
    // The upload block the connection holds for the handler; it stays valid until the handler
    // asks for the next one.
    void SetData(const CStdStr& data) {
        m_strData = data;
        m_block = m_strData;
    }
    void SetBlock(const char* data, std::size_t size) { m_block = std::string_view(data, size); }
    std::string_view GetBlock() const { return m_block; }
    // The file as the client named it; replies show this rather than the local path.
    void SetClientPath(const CStdStr& path) { m_strClientPath = path; }
    CStdStr GetDomainName() const { return m_strDomainName; }
    CStdStr GetUserName() const { return m_strUserName; }
    // The session id the running transfer is registered under; -1 when none is.
    int GetSessionId() const { return m_nSessionId; }
    SessionStrand& GetStrand() { return m_strand; }
    FTP_Command_Service_Interface* GetCommandService() const { return m_pCommandService; }
    FTP_DATA_Event_Hander_Interface* GetHandler() const { return m_pHandler.get(); }
    // Tells the command interpreter that its data connection is gone, unless it was removed.
    void ResetDataSocket();
    // The interpreter that created the connection; by default the control connection's one at
    // construction.
    void SetCommandParser(CCommandParser* parser);
    void DynamicAdjustRecvBuf(int measured, int limit);

protected:
    // The handler of a transfer kind; tests substitute their own.
    virtual std::unique_ptr<FTP_DATA_Event_Hander_Interface> CreateHandler(int kind);
    // Whether bytes can move yet: the socket is ready (and, over TLS, the handshake is done).
    virtual bool ChannelOpen() const { return m_bConnected; }
    // The transfer has begun and its start is booked: what the handler sent while it began
    // may now complete, on the thread that began it. m_mutex held.
    virtual void AfterTransferBegun() {}
    // A begun transfer is cut short (a reset, an abort, a refusal, a failed write): the bytes
    // it moved and has not reported yet are counted. m_mutex held.
    virtual void CountCutTransfer() {}
    // ABOR: an upload block that arrived and waits for its pace goes to the file before the
    // transfer ends, so that what is counted is what is stored. m_mutex held.
    virtual void StoreHeldUpload() {}
    // A transfer that the end of its session cut has no final reply to show for it: a line
    // names it and what it moved.
    void LogCutBySessionEnd();
    // The control connection has closed: no reply can tell the client any more.
    bool ControlGone();

    // The interpreter while the connection is attached to it; null once removed. Hold m_mutex
    // while using it.
    CCommandParser* Interpreter() const { return m_bRemoved ? nullptr : m_pInterpreter; }
    void CancelPending();
    // Sends the fallback final reply when the transfer has had none.
    void EnsureFinalReply();
    // Milliseconds of a monotonic 64-bit clock.
    static int64_t NowMs();

    FTP_Command_Service_Interface* m_pCommandService;
    bool m_bConnected = false;
    bool m_bBeginPending = false;
    bool m_bRemoved = false;
    int64_t m_nDataLength = 0;
    int64_t m_nTransfered = 0;
    int64_t m_nRestOffset = 0;
    int64_t m_nStatBytes = 0;
    int64_t m_nSpeedBytes = 0;
    int64_t m_nLimitBytes = 0;
    // Bytes of the user's quota this upload booked as they arrived; settled against what the
    // file grew by when the transfer ends.
    int64_t m_nQuotaBooked = 0;
    int m_nLastSpeedLimit = 0;
    CStdStr m_strData;
    std::unique_ptr<ListingSource> m_pListing;
    std::string_view m_block;
    int m_nAsciiFlag = -1;
    CStdStr m_strDomainName;
    CStdStr m_strUserName;
    CStdStr m_strFilePath;
    CStdStr m_strClientPath;
    bool m_bClosing = false;
    std::recursive_mutex m_mutex;
    SessionStrand m_strand;
    std::unique_ptr<FTP_DATA_Event_Hander_Interface> m_pHandler;
    int m_nTransferKind = TRANSFER_KIND_LIST;
    // Milliseconds of NowMs.
    int64_t m_nStartTime = 0;
    int64_t m_nStatTime = 0;
    int64_t m_nSpeedTime = 0;
    int m_nBufferSize;
    std::vector<char> m_pBuffer;
    int m_nRecvChunk;
    int m_nSessionId = -1;
    // Keeps the user cached while the registered transfer books to it.
    CUserPin m_userPin;
    int m_nHandlerDepth = 0;
    // The handler's OnTransferBegin succeeded.
    bool m_bBegun = false;
    // OnTransferEnd or OnTransferError has run, or the handler stopped the transfer.
    bool m_bFinished = false;
    bool m_bFinalReplySent = false;
    bool m_bAborted = false;
    // A cut download's booking waits for its last bytes (see data_session::AwaitTail): the line
    // naming the cut comes with the booking.
    bool m_bCutLogDeferred = false;

private:
    // Enters the upload or download in the session registry, the account manager's transfer
    // maps and the server's table, which the shared speed budgets are divided by.
    void Register();
    // The bookkeeping that ends a registered upload or download.
    void ReleaseRegistration(bool drop_average);
    // Books what the file grew by in place of what arrived: bytes that met a full disk or a
    // failed write were booked but never stored, and MODE Z stores more than arrives.
    void SettleUploadQuota();

    CCommandParser* m_pInterpreter;
};
