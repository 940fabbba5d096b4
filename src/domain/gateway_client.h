#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "core/std_string.h"

// The periods and limits of a gateway link; tests shorten them.
struct GatewayTimings {
    std::chrono::milliseconds FirstKeepAlive{20000};
    std::chrono::milliseconds KeepAlive{10000};
    // Each login step and each request exchange must be done within this.
    std::chrono::milliseconds Exchange{10000};
    // How long a test link may take to prove its password.
    std::chrono::milliseconds Trial{2000};
    // How long one verification code serves every login.
    std::chrono::milliseconds CodeReuse{10000};
    // Release polling while an exchange still holds the link.
    std::chrono::milliseconds ClosePoll{100};
};

// What a link tells its owner about the gateway's certificate. Both run on the link's strand and
// must not wait for the link.
struct GatewayCertificateEvents {
    // Set: a link without a pinned fingerprint also takes a certificate the system does not trust
    // for the gateway, and reports its SHA-256 here so that it is pinned from now on.
    std::function<void(const std::string& fingerprint)> FirstUse;
    // The certificate a link refused because it is not the pinned one.
    std::function<void(const std::string& fingerprint)> Refused;
};

// GatewayClient::m_nState values.
enum GatewayLinkState : int {
    GATEWAY_LINK_FAILED = -1,
    GATEWAY_LINK_CONNECTING = 0,
    GATEWAY_LINK_LOGGED_IN = 1,
};

// The server's TLS link to one relay gateway: it logs in, keeps the link alive and carries the
// requests that publish listeners at the gateway. The gateway's certificate must verify (against
// the system's CA store and the gateway's address, or against a pinned SHA-256 fingerprint)
// before anything is sent. Requests are synchronous on the caller's thread, each with a time
// limit; the login and the keep-alive run on the link's strand. Owned through a shared_ptr: every
// pending operation holds one, so the link goes once its owners dropped it and its last handler
// has run.
class GatewayClient : public std::enable_shared_from_this<GatewayClient> {
public:
    // Positions in m_strCommand.
    enum Command : int {
        CMD_NONE = 0,
        CMD_AUTH,
        CMD_CODE,
        CMD_PASS,
        CMD_ADDP,
        CMD_DELP,
        CMD_GWIP,
        CMD_KEEP,
        CMD_TEST,
        CMD_HTTP,
        CMD_INFO,
    };
    static const char* const m_strCommand[];

    // Builds a link and starts connecting to host (a literal IP address) and port (decimal
    // text). A test link only proves the password. An empty fingerprint asks for a certificate
    // the system trusts for host.
    static std::shared_ptr<GatewayClient> Create(boost::asio::io_context& io, const CStdStr& host,
                                                 const CStdStr& port, const CStdStr& password,
                                                 bool test, const CStdStr& fingerprint = "",
                                                 const GatewayTimings& timings = {},
                                                 const GatewayCertificateEvents& events = {});

    GatewayClient(const GatewayClient&) = delete;
    GatewayClient& operator=(const GatewayClient&) = delete;
    ~GatewayClient();

    // Stops the keep-alive and closes the socket, at once or as soon as a running exchange ends.
    // The owner drops its pointer afterwards.
    void Close();
    // Waits up to the trial time for the login outcome; true once logged in. Blocks the calling
    // thread, so the link must run on a service that other threads drive.
    bool CheckReturnValue();
    bool IsSocketOpened();
    int GetState() const { return m_nState; }
    const CStdStr& GetGatewayHost() const { return m_strGatewayIp; }

    // The requests; a link that is not logged in sends nothing and answers "".
    CStdStr AddProxyListener(const CStdStr& listener_ip, int listener_port,
                             const CStdStr& gateway_address, int gateway_port, int type,
                             int failover);
    void AddPassiveListener(const CStdStr& listen_ip, int passive_port,
                            const CStdStr& gateway_address, int gateway_port,
                            const CStdStr& client_ip);
    CStdStr RemoveProxyListener(const CStdStr& listener_ip, int listener_port,
                                const CStdStr& gateway_address, int gateway_port);
    // The gateway's addresses, each followed by a comma; fetched once, then kept.
    CStdStr GetGatewayIPs();
    // The addresses as far as they are known, without asking the gateway: for callers that must
    // not wait for it. Empty until the gateway has answered.
    CStdStr GetKnownGatewayIPs() const;
    CStdStr GetGatewayInfo();
    void SendWebClientIP(const CStdStr& client_ip, const CStdStr& protocol);
    // Clears the registered marks of the listeners published on this gateway. The walk is
    // handed to the I/O service, so it never runs under the locks of the caller.
    void ResetListenerStatus();

private:
    struct PrivateTag {};

public:
    GatewayClient(PrivateTag, boost::asio::io_context& io, const CStdStr& host, const CStdStr& port,
                  const CStdStr& password, bool test, const CStdStr& fingerprint,
                  const GatewayTimings& timings, const GatewayCertificateEvents& events);

private:
    // Broken: no answer in time, or a flood of bytes nobody asked for; the link is failed then.
    enum class ExchangeResult { Skipped, Done, WriteFailed, Broken, Aborted };
    enum class Wait { Ready, TimedOut, Aborted };
    using Clock = std::chrono::steady_clock;

    void Start();
    void handle_connect(const boost::system::error_code& error);
    void handle_handshake(const boost::system::error_code& error);
    void handle_write(const boost::system::error_code& error, std::size_t bytes);
    void handle_read(const boost::system::error_code& error, std::size_t bytes);
    void HandleMessage(const CStdStr& line);
    void SendKeepAlive(const boost::system::error_code& error);
    void handle_close(const boost::system::error_code& error);

    // The login phase; each expects m_mutex to be held.
    void SendLoginMessage(int command, const CStdStr& message);
    void ArmLoginDeadline();
    void FailLogin();
    bool MakeCode(CStdStr& code);
    void ArmKeepAlive(std::chrono::milliseconds delay);

    // One request: write, then read once up to limit bytes. Takes m_mutex. A silent gateway
    // fails the link; a failed write does when the request says so.
    ExchangeResult Exchange(int command, const CStdStr& message, std::size_t limit, CStdStr& reply,
                            boost::system::error_code& write_error, bool write_failure_fails_link);
    bool WriteMessage(const CStdStr& message, Clock::time_point deadline,
                      boost::system::error_code& error, Wait& waited);
    Wait WaitReady(short events, Clock::time_point deadline);
    // Reads away what arrived outside an exchange (the rest of an overlong or late reply), so it
    // is not taken for the next reply. False when the gateway keeps sending.
    bool DiscardPending();
    // Marks the link failed, clears its listeners' marks and closes the socket.
    void FailLink();
    void CloseSocket();

    std::atomic<int> m_nState{GATEWAY_LINK_CONNECTING};
    // Written under m_mutex and m_ipsMutex; read under either.
    CStdStr m_strGatewayIps;
    mutable std::mutex m_ipsMutex;
    boost::asio::io_context& m_io;
    boost::asio::ssl::context m_sslContext;
    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> m_sslStream;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::steady_timer m_closeTimer;
    boost::asio::steady_timer m_keepAliveTimer;
    boost::asio::steady_timer m_loginTimer;
    unsigned m_nLoginStep = 0;
    CStdStr m_strLine;
    CStdStr m_strOutgoing;
    std::array<char, 512> m_readBuffer{};
    int m_nCommand = CMD_NONE;
    std::atomic<bool> m_bLoggedIn{false};
    const CStdStr m_strGatewayIp;
    const CStdStr m_strPort;
    const CStdStr m_strPassword;
    const std::string m_strFingerprint;
    const bool m_bTest;
    std::atomic<bool> m_bBusy{false};
    std::atomic<bool> m_bClosing{false};
    std::recursive_mutex m_mutex;
    bool m_bKeepAliveRetry = false;
    const GatewayTimings m_timings;
    const GatewayCertificateEvents m_certificateEvents;
    // Filled by the certificate check: the SHA-256 of the gateway's certificate, and whether the
    // system's trust failed it somewhere (taken on first use, or refused).
    std::string m_strSeenFingerprint;
    bool m_bUntrusted = false;

    // One verification code serves every login of the reuse period, whichever link makes it.
    static inline std::mutex ms_codeMutex;
    static inline CStdStr m_strVerifyCode;
    static inline Clock::time_point m_llCodeTime;
};
