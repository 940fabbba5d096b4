#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "core/connection_budget.h"
#include "core/heap_trim.h"
#include "core/send_queue.h"
#include "core/std_string.h"
#include "core/uninitialized_allocator.h"
#include "domain/session_interfaces.h"
#include "http/tls_socket_layer.h"
#include "http/web_connection.h"

class Web_Server;

// The connection's waits; tests shorten them.
struct WebSessionTiming {
    std::chrono::milliseconds FirstCheck{100};
    std::chrono::milliseconds CheckPeriod{5000};
    // A transfer without progress this long has its recorded speed set to 0.
    std::chrono::milliseconds SpeedIdle{5000};
    // A connection without transfer progress this long is closed.
    std::chrono::milliseconds IdleClose{120000};
    // Longest wait for queued bytes after Close before the socket is closed anyway.
    std::chrono::milliseconds FlushLimit{30000};
    // Longest wait for the client's side of a TLS shutdown.
    std::chrono::milliseconds TlsShutdownLimit{2000};
    // Longest time the rest of a request body not read is dropped after its answer.
    std::chrono::milliseconds DrainLimit{5000};
    // How long a cut download's last bytes may take to reach a client that still reads, looked
    // at every TailPoll.
    std::chrono::milliseconds TailLimit{500};
    std::chrono::milliseconds TailPoll{20};
    // The whole request head (and the TLS handshake before it) must arrive within this time of
    // the connection, however it trickles: the idle check goes by the last byte only. So must
    // the form body of a client without a session. A request still arriving then is answered
    // 408 (a client whose handshake has not ended is closed on).
    std::chrono::milliseconds HeadLimit{20000};
    // Longest time a newcomer waits in line for a place of a full pool before it is answered
    // 503, and how often it asks meanwhile.
    // A connection refused before it sent its request waits as long for the request.
    std::chrono::milliseconds LongestWait{10000};
    std::chrono::milliseconds WaitCheck{100};
};

// One accepted HTTP or HTTPS connection: owns the socket, the TLS stream and the timers, queues and
// writes the response in order, paces downloads, and closes once the announced response is
// written or the connection stays idle too long. It knows nothing of HTTP: every byte read goes
// to its request handler. Lives in a shared_ptr; every handler holds it and runs on the strand.
class web_session : public Web_Service_Interface,
                    public IWebConnection,
                    public std::enable_shared_from_this<web_session> {
public:
    using Timing = WebSessionTiming;

    // context: the TLS server context; null takes the domain's when TLS is switched on.
    web_session(const CStdStr& domain, boost::asio::ip::tcp::socket socket,
                boost::asio::ssl::context* context = nullptr, const Timing& timing = Timing());
    ~web_session() override;

    // Web_Service_Interface and IWebConnection.
    bool Send(const char* data, int length) override;
    void Close() override;
    void DrainInputOnClose() override;
    void CancelTimer(int timer) override;
    bool GetPeerName(CStdStr& address, CStdStr& port) override;
    bool GetServerName(CStdStr& address, CStdStr& port) override;
    bool IsUseSSL() override;
    void SetSslLayer(bool on) override;
    void start(const CStdStr& client_address, const CStdStr& gateway_name) override;
    CStdStr GetGateway() override;
    void ExpectResponse(int64_t expected) override;
    int64_t ResponseBytesLeft() override;
    int64_t BytesUnacknowledged() override;
    bool SendFilePiece(int fd, int64_t offset, int64_t length) override;
    bool SendBuffer(std::string bytes) override;
    std::string TakeSpareBuffer() override;
    void RunBlocking(std::function<void()> work, std::function<void()> finish) override;
    void RunChecksum(const ChecksumAccount& owner, ChecksumWork work, std::function<void()> finish,
                     ChecksumRefused refused) override;
    void RunAfter(std::chrono::milliseconds wait, std::function<void()> next) override;
    bool ClaimAccountPlace(const CStdStr& account) override;
    bool ClaimLongPlace() override;

    // Live connection objects of the process.
    static int LiveCount() { return s_live.Live(); }
    // Once the daemon has stopped the connection threads nothing runs the handlers of the
    // connections left, also those of a close under way: the transfer each one carries is cut
    // here, by the stopping thread, and books what it moved while the accounts can still store
    // it. Connections whose threads still run are left alone.
    static void CutStoppedTransfers();

private:
    struct Piece {
        std::string bytes;
        int fd = -1;
        int64_t offset = 0;
        int64_t left = 0;
        int64_t sent = 0;

        // Bytes of the piece written so far.
        int64_t Written() const { return fd >= 0 ? sent : offset; }
    };
    using Strand = boost::asio::strand<boost::asio::any_io_executor>;

    template <typename Handler>
    auto OnStrand(Handler&& handler) {
        return boost::asio::bind_executor(m_strand, std::forward<Handler>(handler));
    }
    bool Secure() const { return m_bUseSSL && m_pTls; }
    // The connection has its place: the head's time starts, and so does the handshake or the
    // first read.
    void Begin();
    CConnectionBudget::Site BudgetSite() const;
    // Asks the budget for a place: the connection begins, waits in line, waits for its request
    // without a place (refused before it sent one), or is refused.
    void AskForPlace();
    // A place came while the connection waited in line (an empty ticket: it was pushed out).
    void Admitted(CConnectionBudget::Ticket ticket);
    void ArmWait();
    void handle_wait(const boost::system::error_code& error);
    // 1 when bytes of the request wait unread in the socket, 0 when none came yet, -1 when the
    // client has gone.
    int RequestWaiting();
    void StopAwaitingRequest();
    // Answers a connection the budget has no place for with 503, naming whose share was full,
    // once it sent its request (else it is closed on without a word), and closes.
    void RefuseNoRoom(CShareLevel refused);
    // Waits until the socket is ready for what the TLS layer asked, then runs next on the strand.
    template <typename Next>
    void AwaitTls(CTlsSocketLayer::Result wanted, Next&& next);
    void DriveHandshake();
    void DriveShutdown();
    void StartRead();
    void handle_handshake(const boost::system::error_code& error);
    void handle_read(const boost::system::error_code& error, std::size_t bytes);
    void handle_read_delay(const boost::system::error_code& error, const std::string& kept);
    void HandleBytes(std::size_t bytes);
    // The handler's turn on a worker is over: the answer goes out, reading goes on.
    void AfterWorker();
    // Reads on, after the pause the handler asks for.
    void ReadOn();
    // Writes the queue in order; plain pieces go out inline until the socket would block.
    void SchedulePump();
    void Pump();
    // False when the socket would block; error set on a failure.
    bool WriteSome(Piece& piece, boost::system::error_code& error);
    // The same for a bytes piece over TLS; wanted tells what to wait for when it would block.
    bool WriteSomeTls(Piece& piece, CTlsSocketLayer::Result& wanted,
                      boost::system::error_code& error);
    // One piece is written (or failed): ends the response, paces it or asks for more.
    void AfterPiece(const boost::system::error_code& error, std::size_t bytes);
    void handle_delay(const boost::system::error_code& error);
    void ArmCheck(std::chrono::milliseconds wait);
    void handle_check(const boost::system::error_code& error);
    void ArmClose(std::chrono::milliseconds wait);
    void ArmDeadline(std::chrono::steady_clock::time_point deadline);
    void handle_head_limit(const boost::system::error_code& error);
    // After the handler read bytes: once the rest of the request may take its time, the
    // deadline stops and the budget judges the connection by its progress. Before, a request
    // past its deadline ends the connection.
    void CheckHead();
    void ShutdownSocket();
    // The last step of a close once the answer is out: closes the socket, or first drops the
    // rest of a body not read (see DrainInputOnClose).
    void EndSocket();
    // A download cut here may still be taken by its client: the socket stays until the client
    // has acknowledged what it holds, has reset the connection, or TailLimit has passed; what
    // is left then is thrown away. True while that wait runs.
    bool AwaitTail();
    // Plain bytes written that will never reach the client.
    int64_t LostPlainBytes();
    void DrainInput();
    void CloseSocketNow();
    void MarkActive() {
        m_lastActive = std::chrono::steady_clock::now();
        m_admission.Touch(m_lastActive);
    }
    // The budget took this connection's place for a newcomer: it closes at once, and a request
    // past its head leaves a line saying why; a body that gave way at work is answered why
    // first.
    void GiveWay(CConnectionBudget::Yield why);
    // True when the client is answered why, and the connection closes after the answer.
    bool TellWhyGaveWay(CConnectionBudget::Yield why);
    // m_bHandlerBusy, told to the budget as well: a connection whose request the server works
    // on does not give way.
    void SetHandlerBusy(bool busy) {
        m_bHandlerBusy = busy;
        TellTurn();
    }
    void SetWriteInFlight(bool in_flight) {
        m_bWriteInFlight = in_flight;
        TellTurn();
    }
    // Tells the budget whether the server holds the request's turn (its handler runs, or the
    // request is complete and its answer is not waiting on the client): then it is at work;
    // while the turn is the client's (a body arriving, an answer the socket cannot take yet)
    // the rate of what moves decides.
    void TellTurn() {
        m_admission.SetWorking(m_bHandlerBusy || (m_bRequestSettled && !m_bWriteInFlight));
    }
    bool HandlerBusy();
    // finish, to run on the strand once work elsewhere is done, unless the socket closed.
    std::function<void()> OnReturn(std::function<void()> finish);

    static CHeapTrimOnDrain s_live;

    Timing m_timing;
    CStdStr m_strDomain;
    boost::asio::ip::tcp::socket m_socket;
    Strand m_strand;
    boost::asio::ssl::context* m_pContext;
    std::unique_ptr<CTlsSocketLayer> m_pTls;
    std::unique_ptr<Web_Server> m_pWebServer;

    std::recursive_mutex m_mutex;
    std::deque<Piece> m_sendQueue;
    std::string m_spareBytes;
    bool m_bClosing = false;
    // m_bClosing, for work on other threads.
    std::atomic<bool> m_bGone{false};
    bool m_bSocketClosed = false;
    bool m_bShuttingDown = false;
    // The answer was given before the request's body was read to its end; the socket half-closes
    // and drops the rest of it (m_bDraining) before it closes.
    bool m_bDrainInput = false;
    bool m_bDraining = false;
    std::vector<char> m_drainBuf;
    bool m_bPumping = false;
    bool m_bWriteInFlight = false;
    // The request handler is running on a shared worker.
    bool m_bHandlerBusy = false;
    // A pacing delay ended while it ran.
    bool m_bDelayMissed = false;
    // Checksums asked for and not yet answered.
    int m_nChecksums = 0;

    bool m_bUseSSL = false;
    bool m_bHandshakeDone = false;
    int64_t m_nWritten = 0;
    int64_t m_nExpected = -1;
    int64_t m_nReadTotal = 0;
    int m_nMaxRecvSize = 4096;
    // Size of the next read: paced uploads arrive in smaller pieces.
    int m_nRecvSize = 4096;
    // A read filled the receive buffer: it grows to m_nMaxRecvSize before the next one.
    bool m_bRecvFilled = false;
    // Not zero-filled: every read writes before the bytes are looked at.
    using RecvBuffer = std::vector<char, UninitializedAllocator<char>>;
    RecvBuffer m_recvBuf;

    boost::asio::steady_timer m_closeTimer;
    boost::asio::steady_timer m_delayTimer;
    boost::asio::steady_timer m_checkTimer;
    boost::asio::steady_timer m_headTimer;
    boost::asio::steady_timer m_waitTimer;
    std::shared_ptr<CSendQueueTail> m_tail;
    // Wire bytes the socket held at its close that never reached the client; -1 while open.
    int64_t m_nLostWire = -1;
    std::chrono::steady_clock::time_point m_headDeadline;
    // Nothing more of the request is to come.
    bool m_bRequestSettled = false;
    // A body that may take its time is arriving: no deadline, its rate is judged.
    bool m_bBodyArriving = false;
    // The connection's place in the budget's line while it waits for one; 0 once it has one.
    uint64_t m_nWaiting = 0;
    // Refused before its request came, it waits for the request without a place; it asks
    // again once, then.
    bool m_bAwaitingRequest = false;
    bool m_bAskedAgain = false;
    // It gave way while its handler ran on a worker: it closes once the handler returns.
    bool m_bYieldPending = false;
    CConnectionBudget::Yield m_pendingYield = CConnectionBudget::Yield::Idle;
    // The client's address as the budget counts it.
    CStdStr m_strAddressKey;
    std::chrono::steady_clock::time_point m_waitDeadline;
    // What was full when it began to wait.
    CShareLevel m_waitRefused = CShareLevel::None;
    std::chrono::steady_clock::time_point m_lastActive;
    CStdStr m_strClientIP;
    CStdStr m_strGateway;
    CConnectionBudget::Ticket m_admission;
};
