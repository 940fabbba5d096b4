#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "core/std_string.h"
#include "domain/session_interfaces.h"
#include "ftp/command_parser.h"
#include "ftp/ftp_line_assembler.h"

// One FTP or FTPS control connection: reads the client's bytes and hands each complete command
// line to its command interpreter, writes the replies in order, turns TLS on (at once for an
// implicit-TLS listener, after the AUTH reply otherwise) and watches the login and idle limits.
//
// The object lives in a shared_ptr; every pending operation holds it. Its handlers and every
// operation on the socket run on its strand; the mutex guards the send queue, the closed flag
// and the time-out settings, which other threads reach through Send, Close and StartTimeout.
// The session registry keeps a plain pointer to it from the interpreter's registration until the
// interpreter's Close, which runs before the object can go.
class session : public FTP_Command_Service_Interface, public std::enable_shared_from_this<session> {
public:
    using tcp = boost::asio::ip::tcp;

    // Tests shorten these.
    struct Timing {
        std::chrono::milliseconds LoginLimit{30000};
        std::chrono::milliseconds IdleCheck{10000};
        std::chrono::milliseconds FirstClosePoll{60};
        std::chrono::milliseconds ClosePoll{100};
        // How long a closing connection waits for the client to take its last replies, and for
        // the transfer it cut to be counted.
        std::chrono::milliseconds CloseLinger{2000};
    };

    session(const CStdStr& domain, tcp::socket socket);
    session(const CStdStr& domain, tcp::socket socket, const Timing& timing);
    ~session() override;

    session(const session&) = delete;
    session& operator=(const session&) = delete;

    bool GetPeerName(CStdStr& address, CStdStr& port) override;
    bool GetServerName(CStdStr& address, CStdStr& port) override;
    int Send(const char* data, int length) override;
    void Close() override;
    void StartTimeout(int seconds) override;
    void SetSslLayer(bool on) override;
    void start(const CStdStr& client_address, const CStdStr& gateway_name) override;
    CCommandParser* GetCommandParser() override;
    bool SendResponse(const CStdStr& text) override;
    void Refuse(const CStdStr& reply) override;
    SessionStrand& GetStrand() override { return m_strand; }
    int GetTransferMode() override;
    int GetZlibLevel() override;
    bool HasDataSocket() override;
    void DestroyDataSocket() override;
    void RunBlocking(std::function<void()> work, std::function<void()> finish) override;
    void RunChecksum(const ChecksumAccount& owner, ChecksumWork work, std::function<void()> finish,
                     ChecksumRefused refused) override;

private:
    using SslStream = boost::asio::ssl::stream<tcp::socket&>;

    void Begin(const CStdStr& client_address, const CStdStr& gateway_name);
    void StartRead();
    void handle_read(const boost::system::error_code& error, std::size_t length);
    // Interprets the lines of the bytes and reads on, unless reading pauses or TLS starts.
    void ConsumeInput(const char* data, std::size_t length);
    // The client has taken its replies: the bytes held back are interpreted and reading goes on.
    void ResumeRead();
    // The interpreter's part of one line; false stops the rest of the read.
    bool OnLine(const CStdStr& line, bool too_long);
    void StartWrite();
    void handle_write(const boost::system::error_code& error);
    void StartHandshake();
    void handle_handshake(const boost::system::error_code& error);
    void ArmTimeout(std::chrono::milliseconds delay);
    void handle_timeout(const boost::system::error_code& error);
    void BeginClose();
    bool RepliesInFlight();
    void ShutDownSocket();
    void ArmClose(std::chrono::milliseconds delay);
    void handle_close(const boost::system::error_code& error);
    void Touch();
    // finish, to run on the strand once blocking work elsewhere is done: reading then goes on.
    std::function<void()> OnReturn(std::function<void()> finish);
    // The connection is closing, or the client ended its side or reset it: any thread may ask.
    bool ClientGone();

    SessionStrand m_strand;
    CFtpLineAssembler m_lines;
    std::unique_ptr<CCommandParser> m_pParser;
    std::recursive_mutex m_mutex;
    bool m_bClosed = false;
    std::chrono::steady_clock::time_point m_closeStarted;
    std::deque<std::string> m_sendQueue;
    std::size_t m_nUnsentBytes = 0;
    bool m_bWriting = false;
    // While the client leaves too many replies unread, its further commands wait unread in
    // m_unparsed and the socket; both only on the strand.
    bool m_bReadPaused = false;
    // Reading also waits while a command's blocking work runs elsewhere.
    bool m_bBlockingWork = false;
    std::string m_unparsed;
    tcp::socket m_socket;
    std::unique_ptr<SslStream> m_pSslStream;
    std::array<char, 4096> m_readBuffer{};
    bool m_bSslEstablished = false;
    bool m_bSslWanted = false;
    bool m_bHandshaking = false;
    bool m_bImplicitStart = false;
    // A refusal waiting for the implicit-TLS handshake; the connection closes once it is sent.
    CStdStr m_strRefusal;
    boost::asio::steady_timer m_closeTimer;
    boost::asio::steady_timer m_timeoutTimer;
    std::chrono::seconds m_idleTimeout{0};
    bool m_bIdleCheck = false;
    bool m_bInterpreterClosed = false;
    CStdStr m_strDomain;
    std::chrono::steady_clock::time_point m_lastActivity;
    bool m_bLoggedIn = false;
    CStdStr m_strRealClientAddress;
    Timing m_timing;
};
