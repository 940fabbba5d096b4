#include "domain/port_listener.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string/split.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include "accounts/admin_manager.h"
#include "config/admin_log.h"
#include "config/domain_log.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/close_on_exec.h"
#include "core/io_service.h"
#include "core/ip_address.h"
#include "core/registry.h"
#include "domain/address_admission.h"
#include "domain/connection_manager.h"
#include "domain/listener_table.h"
#include "domain/session_factories.h"
#include "domain/session_interfaces.h"

namespace {

using boost::asio::ip::tcp;

constexpr int kAdminInfo = 1;
constexpr int kAdminError = 2;
constexpr auto kRepeatWindow = std::chrono::seconds(9);
// How long a relayed connection may take to announce its client.
constexpr auto kGatewayWait = std::chrono::milliseconds(1000);
// Between an FTP or SFTP connection and the next accept of the port.
constexpr auto kAcceptPause = std::chrono::milliseconds(2);
// After an accept failed for want of descriptors: the first wait, doubled up to the longest.
constexpr auto kFirstBackoff = std::chrono::milliseconds(50);
constexpr auto kLongestBackoff = std::chrono::milliseconds(1000);

const char* const kAllIpv4 = "All IPv4 addresses";
const char* const kAllIpv6 = "All IPv6 addresses";

// Texts of the domain log by listener type (index 1..5).
struct TypeTexts {
    const char* Start;
    const char* Busy;
    const char* Stopped;
    // The stop of a listener that never got its port.
    const char* GaveUp;
    const char* StopFailed;
    const char* AcceptError;
};

const TypeTexts kTypeTexts[] = {
    {"", "", "", "", "", ""},
    {"FTP server starts listening on port %d.  IP %s",
     "FTP server cannot listen on port %d: %s (will try again every %s).",
     "FTP server stops listening on port %d.",
     "FTP server stops waiting for port %d, which it never got.",
     "FTP server on port %d is not normally shutdown.",
     "An error arose on ftp port %d (error code:%d)."},
    {"FTPS server starts listening on port %d.  IP %s",
     "FTPS server cannot listen on port %d: %s (will try again every %s).",
     "FTPS server stops listening on port %d.",
     "FTPS server stops waiting for port %d, which it never got.",
     "FTPS server on port %d is not normally shutdown.",
     "An error arose on ftp port %d (error code:%d)."},
    {"HTTP server starts listening on port %d.  IP %s",
     "HTTP server cannot listen on port %d: %s (will try again every %s).",
     "HTTP server stops listening on port %d.",
     "HTTP server stops waiting for port %d, which it never got.",
     "HTTP server on port %d is not normally shutdown.",
     "An error arose on http port %d (error code:%d)."},
    {"HTTPS server starts listening on port %d.  IP %s",
     "HTTPS server cannot listen on port %d: %s (will try again every %s).",
     "HTTPS server stops listening on port %d.",
     "HTTPS server stops waiting for port %d, which it never got.",
     "HTTPS server on port %d is not normally shutdown.",
     "An error arose on http port %d (error code:%d)."},
    {"SFTP(SSH) server starts listening on port %d.  IP %s",
     "SFTP(SSH) server cannot listen on port %d: %s (will try again every %s).",
     "SFTP(SSH) server stops listening on port %d.",
     "SFTP(SSH) server stops waiting for port %d, which it never got.",
     "SFTP(SSH) server on port %d is not normally shutdown.",
     "An error arose on ssh port %d (error code:%d)."},
};

const TypeTexts kAdminTexts = {
    "Administration server starts listening on port %d.  IP %s",
    "Administration server cannot listen on port %d: %s (will try again every %s).",
    "Administration server stops listening on port %d.",
    "Administration server stops waiting for port %d, which it never got.",
    "Administration server is not normally shutdown.",
    "An error arose on http port %d (error code:%d).",
};

enum class ProtocolKind { Ftp, Web, Ssh };

struct ProtocolTexts {
    ProtocolKind Kind;
    const char* AcceptException;
};

const ProtocolTexts kFtpTexts = {ProtocolKind::Ftp, "ftp acceptor exception: %s"};
const ProtocolTexts kWebTexts = {ProtocolKind::Web, "http acceptor exception: %s"};
const ProtocolTexts kSshTexts = {ProtocolKind::Ssh, "sftp acceptor exception: %s"};

const ProtocolTexts& ProtocolOf(int type) {
    switch (type) {
        case LISTENER_HTTP:
        case LISTENER_HTTPS:
            return kWebTexts;
        case LISTENER_SFTP:
            return kSshTexts;
        default:
            return kFtpTexts;
    }
}

// The two addresses of the host itself that the administration site treats as local.
bool IsLoopbackText(const CStdStr& address) { return address == "127.0.0.1" || address == "::1"; }

template <typename T>
bool Registered(const CStdStr& name) {
    typename CMultiBase<T>::PTR instance(CMultiBase<T>::getinstance(name));
    return instance.valid();
}

const TypeTexts& TextsOf(int type) {
    if (type < 1 || type > 5) {
        return kTypeTexts[1];
    }
    return kTypeTexts[type];
}

// The longest accept queue the system allows: a burst of connections then waits for its accept
// instead of being dropped. The kernel caps what listen asks for at net.core.somaxconn.
int ListenBacklog() {
    static const int backlog = [] {
        std::ifstream setting("/proc/sys/net/core/somaxconn");
        int value = 0;
        if (setting >> value && value > 0) {
            return value;
        }
        return static_cast<int>(boost::asio::socket_base::max_listen_connections);
    }();
    return backlog;
}

using ReusePort = boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;

// Errors after which the connection still waits in the queue, and a new accept at once would
// fail the same way.
bool OutOfResources(const boost::system::error_code& error) {
    return error == boost::system::errc::too_many_files_open ||
           error == boost::system::errc::too_many_files_open_in_system ||
           error == boost::system::errc::no_buffer_space ||
           error == boost::system::errc::not_enough_memory;
}

// A bind undone at once: tells whether the port is free there, and otherwise why not. With
// address reuse, as the listener itself binds: a socket listening there still refuses it, while
// the closed connections of the last run (TIME-WAIT, left by every web request the server ended)
// do not hold the port for a minute after a restart.
bool TrialBind(const tcp::endpoint& endpoint, boost::system::error_code& why) {
    tcp::acceptor trial(g_io_service());
    boost::system::error_code error;
    g_OpenCloseOnExec(trial, endpoint.protocol(), error);
    if (error) {
        why = error;
        return false;
    }
    if (endpoint.address().is_v6()) {
        trial.set_option(boost::asio::ip::v6_only(true), error);
    }
    trial.set_option(boost::asio::socket_base::reuse_address(true), error);
    trial.bind(endpoint, error);
    const bool bound = !error;
    if (!bound) {
        why = error;
    }
    trial.close(error);
    return bound;
}

// "second" or "3 seconds", for the line of a port that could not be opened.
CStdStr RetryText(std::chrono::seconds interval) {
    if (interval.count() == 1) {
        return "second";
    }
    CStdStr text;
    text.Format("%d seconds", static_cast<int>(interval.count()));
    return text;
}

// Why a port could not be opened, as the line says it; most often another program holds it.
CStdStr BindFailureText(const boost::system::error_code& error) {
    if (!error || error == boost::system::errc::address_in_use) {
        return "it is in use";
    }
    return error.message();
}

CStdStr Formatted(const char* format, int port) {
    CStdStr text;
    text.Format(format, port);
    return text;
}

}  // namespace

void CloseSocket(tcp::socket& socket) {
    try {
        boost::system::error_code ignored;
        if (socket.is_open()) {
            socket.shutdown(tcp::socket::shutdown_both, ignored);
            socket.close(ignored);
        }
    } catch (const std::exception&) {
    }
}

Server_Listener::Server_Listener(const CStdStr& domain, int type, const CStdStr& ip, int port,
                                 const CStdStr& gateway_host, int gateway_port)
    : m_strDomain(domain),
      m_nType(type),
      m_strIp(ip),
      m_nPort(port),
      m_strand(boost::asio::make_strand(g_io_service())),
      m_strGatewayHost(gateway_host),
      m_nGatewayPort(gateway_port) {}

Server_Listener::Acceptor::Acceptor(boost::asio::io_context& service)
    : socket(service), pause(service), backoff(kFirstBackoff) {}

Server_Listener::~Server_Listener() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_bStopped = true;
    CountSftpPort();
}

bool Server_Listener::IsAdministration() const { return m_strDomain == g_AdminDomainName; }

void Server_Listener::CountSftpPort() {
    const bool serving = m_bListening && !m_bStopped && !IsAdministration();
    if (serving != m_bPortCounted) {
        m_bPortCounted = serving;
        if (serving) {
            g_DomainPortOpened(m_strDomain);
        } else {
            g_DomainPortClosed(m_strDomain);
        }
    }
    const bool open = serving && m_nType == LISTENER_SFTP;
    if (open == m_bSftpPortCounted) {
        return;
    }
    m_bSftpPortCounted = open;
    if (open) {
        g_SftpPortOpened(m_strDomain);
    } else {
        g_SftpPortClosed(m_strDomain);
    }
}

void Server_Listener::start() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // A stopped listener is on its way out, and a listening one would lose its accepts.
    if (m_bStopped || m_bListening) {
        return;
    }
    if (m_nPort < 0 || m_nPort > 65535) {
        AddToOwnLog(Formatted("Invalid port to listen: %d", m_nPort), DOMAIN_LOG_OTHER_ERROR,
                    kAdminError);
        return;
    }

    if (m_strIp == "*") {
        const CStdStr available = g_GetAvailableIpList();
        const bool has_v4 = available.Find(kAllIpv4) >= 0;
        const bool has_v6 = available.Find(kAllIpv6) >= 0;
        if (has_v4 && has_v6) {
            m_nIpMode = 0;
        } else if (has_v4) {
            m_nIpMode = 1;
        } else if (has_v6) {
            m_nIpMode = 2;
        }
    } else if (m_strIp == kAllIpv4) {
        m_nIpMode = 1;
    } else if (m_strIp == kAllIpv6) {
        m_nIpMode = 2;
    } else {
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address(m_strIp.c_str(), error);
        if (error) {
            CStdStr text;
            text.Format("Invalid IP address to listen: %s", m_strIp);
            AddToOwnLog(text, DOMAIN_LOG_OTHER_ERROR, kAdminError);
            return;
        }
        m_nIpMode = address.is_v4() ? 3 : 4;
    }

    m_bindError.clear();
    bool bound = false;
    // Nothing is armed after a failed start, so the acceptors of one can go.
    m_acceptors.clear();
    try {
        // The "every address" modes bind nothing unless every address is free.
        bound = (m_nIpMode > 2 || CheckForEachIP(m_nIpMode)) &&
                OpenForMode(static_cast<unsigned short>(m_nPort));
    } catch (const boost::system::system_error& error) {
        m_bindError = error.code();
        bound = false;
    } catch (const std::exception&) {
        bound = false;
    }
    // Any failed bind counts: an unbound socket that listens gets a random port.
    m_bListening = bound;
    CountSftpPort();

    const TypeTexts& texts = IsAdministration() ? kAdminTexts : TextsOf(m_nType);
    if (m_bListening) {
        for (const auto& acceptor : m_acceptors) {
            ArmAccept(*acceptor);
        }
        CStdStr text;
        text.Format(texts.Start, m_nPort, m_strListenIps);
        AddToOwnLog(text, DOMAIN_LOG_MESSAGE, kAdminInfo);
        return;
    }
    if (m_bReportBusyPort) {
        m_bReportBusyPort = false;
        CStdStr text;
        text.Format(texts.Busy, m_nPort, BindFailureText(m_bindError),
                    RetryText(IsAdministration() ? g_AdminListenerRetry : g_ListenerRetry));
        AddToOwnLog(text, DOMAIN_LOG_OTHER_ERROR, kAdminError);
    }
    CloseAcceptors();
}

bool Server_Listener::OpenForMode(unsigned short port) {
    switch (m_nIpMode) {
        case 0:
            return OpenAcceptors(tcp::endpoint(tcp::v6(), port)) &&
                   OpenAcceptors(tcp::endpoint(tcp::v4(), port));
        case 1:
            return OpenAcceptors(tcp::endpoint(tcp::v4(), port));
        case 2:
            return OpenAcceptors(tcp::endpoint(tcp::v6(), port));
        default: {
            m_strListenIps = m_strIp;
            const auto address = boost::asio::ip::make_address(m_strIp.c_str());
            return OpenAcceptors(tcp::endpoint(address, port));
        }
    }
}

bool Server_Listener::OpenAcceptors(const tcp::endpoint& endpoint) {
    // Port 0 would give every socket a port of its own.
    const bool per_service = ProtocolOf(m_nType).Kind == ProtocolKind::Web && m_nPort != 0;
    const std::vector<boost::asio::io_context*> services =
        per_service ? CPinnedIoServices::Running() : std::vector<boost::asio::io_context*>();
    if (services.empty()) {
        auto& acceptor = *m_acceptors.emplace_back(std::make_unique<Acceptor>(g_io_service()));
        acceptor.pin = ProtocolOf(m_nType).Kind != ProtocolKind::Ssh;
        return OpenAcceptor(acceptor, endpoint, false);
    }
    // Sharing the port must not hide another program on it: the sockets that share it would
    // bind where a plain socket is refused, so a plain one tries first.
    {
        Acceptor trial(g_io_service());
        if (!OpenAcceptor(trial, endpoint, false)) {
            return false;
        }
    }
    // Every connection service accepts on a socket of its own, and the kernel spreads new
    // connections among them: no thread hands a connection to another.
    for (boost::asio::io_context* service : services) {
        auto& acceptor = *m_acceptors.emplace_back(std::make_unique<Acceptor>(*service));
        if (!OpenAcceptor(acceptor, endpoint, true)) {
            return false;
        }
    }
    return true;
}

bool Server_Listener::OpenAcceptor(Acceptor& acceptor, const tcp::endpoint& endpoint,
                                   bool share_port) {
    tcp::acceptor& socket = acceptor.socket;
    g_OpenCloseOnExec(socket, endpoint.protocol());
    acceptor.protocol = endpoint.protocol();
    if (endpoint.address().is_v6()) {
        socket.set_option(boost::asio::ip::v6_only(true));
    }
    socket.set_option(boost::asio::socket_base::reuse_address(true));
    if (share_port) {
        socket.set_option(ReusePort(true));
    }
    boost::system::error_code error;
    socket.bind(endpoint, error);
    if (error) {
        m_bindError = error;
        return false;
    }
    socket.listen(ListenBacklog());
    // TakeConnection calls accept4 itself, which must not block a worker.
    socket.non_blocking(true);
    return true;
}

void Server_Listener::CloseAcceptors() {
    boost::system::error_code ignored;
    for (const auto& acceptor : m_acceptors) {
        if (acceptor->socket.is_open()) {
            acceptor->socket.close(ignored);
        }
    }
}

bool Server_Listener::CheckForEachIP(int mode) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const CStdStr available = g_GetAvailableIpList();
    m_strListenIps.clear();
    const auto port = static_cast<unsigned short>(m_nPort);
    const bool admin_default = IsAdministration() && m_nPort == g_AdminPort;

    if (mode == 0 || mode == 1 || mode == 3) {
        if (!TrialBind(tcp::endpoint(tcp::v4(), port), m_bindError) && !admin_default) {
            return false;
        }
    }
    if (mode == 3) {
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address(m_strIp.c_str(), error);
        if (!error && TrialBind(tcp::endpoint(address, port), m_bindError)) {
            return true;
        }
        return admin_default && m_strIp == "127.0.0.1";
    }

    std::vector<std::string> items;
    boost::algorithm::split(items, static_cast<const std::string&>(available),
                            [](char c) { return c == ','; });
    for (const std::string& raw : items) {
        CStdStr item(raw);
        item.Trim();
        if (item.Find(kAllIpv4) >= 0 || item.Find(kAllIpv6) >= 0) {
            continue;
        }
        boost::system::error_code error;
        const auto address = boost::asio::ip::make_address(item.c_str(), error);
        if (error) {
            return false;
        }
        if (address.is_v4() && (mode == 0 || mode == 1)) {
            if (!TrialBind(tcp::endpoint(address, port), m_bindError)) {
                if (admin_default && item == "127.0.0.1") {
                    continue;
                }
                return false;
            }
            m_strListenIps += item + ",";
        } else if (address.is_v6() && (mode == 0 || mode == 2)) {
            // An IPv6 address that cannot be bound is left out, not a failure.
            boost::system::error_code ignored;
            if (TrialBind(tcp::endpoint(address, port), ignored)) {
                m_strListenIps += item + ",";
            }
        }
    }
    m_strListenIps.TrimRight(',');
    return true;
}

void Server_Listener::stop() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bStopped) {
        return;
    }
    m_bStopped = true;
    CountSftpPort();
    const TypeTexts& texts = IsAdministration() ? kAdminTexts : TextsOf(m_nType);
    try {
        AddToOwnLog(Formatted(m_bListening ? texts.Stopped : texts.GaveUp, m_nPort),
                    DOMAIN_LOG_MESSAGE, kAdminInfo);
        // The armed accepts complete with an error and let go of the object.
        CloseAcceptors();
        for (const auto& acceptor : m_acceptors) {
            acceptor->pause.cancel();
        }
    } catch (const std::exception&) {
        AddToOwnLog(Formatted(texts.StopFailed, m_nPort), DOMAIN_LOG_OTHER_ERROR, kAdminError);
    }
}

void Server_Listener::SetReportBusyPort(bool report) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_bReportBusyPort = report;
}

bool Server_Listener::IsListening() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_bListening;
}

CStdStr Server_Listener::GetListenAddresses() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_bListening ? m_strListenIps : CStdStr();
}

int Server_Listener::GetPort() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_nPort;
}

int Server_Listener::GetType() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_nType;
}

CStdStr Server_Listener::GetIpAddress() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_strIp;
}

void Server_Listener::ChangeType(int type) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_nType = type;
    CountSftpPort();
}

void Server_Listener::ArmAccept(Acceptor& acceptor) {
    ++m_nPendingAccepts;
    acceptor.wanted = true;
    // Deferred: called from handle_accept, a full queue would nest one handle_accept in the next.
    TakeConnection(acceptor, false);
}

// Asio accepts without close-on-exec, and setting it afterwards costs two fcntl calls per
// connection: accept4 sets it in the accept and gives the client's address with it. Only when
// the queue is empty does a readiness wait bring the next connection; arming it re-reads the
// readiness, so a connection that came after the empty try is not missed.
void Server_Listener::TakeConnection(Acceptor& acceptor, bool direct) {
    if (!acceptor.wanted || !acceptor.socket.is_open()) {
        return;
    }
    boost::asio::io_context& own = g_ContextOf(acceptor.socket.get_executor());
    // An acceptor of a connection service completes on its one thread, which then serves the
    // connection too; the shared acceptor completes on the listener's strand.
    const bool shared = &own == &g_io_service();
    tcp::endpoint peer;
    socklen_t peer_size = static_cast<socklen_t>(peer.capacity());
    int fd = -1;
    do {
        peer_size = static_cast<socklen_t>(peer.capacity());
        fd = ::accept4(acceptor.socket.native_handle(), peer.data(), &peer_size, SOCK_CLOEXEC);
        // As Asio's accept does: a connection the client gave up while queued is skipped.
    } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED || errno == EPROTO));
    boost::system::error_code error;
    if (fd < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!acceptor.waiting) {
            acceptor.waiting = true;
            auto ready = [self = shared_from_this(),
                          &acceptor](const boost::system::error_code& failure) {
                std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
                acceptor.waiting = false;
                if (!failure) {
                    self->TakeConnection(acceptor, true);
                } else if (acceptor.wanted) {
                    acceptor.wanted = false;
                    self->handle_accept(acceptor, std::make_unique<tcp::socket>(g_io_service()),
                                        tcp::endpoint(), failure);
                }
            };
            if (shared) {
                acceptor.socket.async_wait(tcp::acceptor::wait_read,
                                           boost::asio::bind_executor(m_strand, std::move(ready)));
            } else {
                acceptor.socket.async_wait(tcp::acceptor::wait_read, std::move(ready));
            }
        }
        return;
    }
    if (fd < 0) {
        error.assign(errno, boost::system::system_category());
    } else {
        peer.resize(peer_size);
    }
    acceptor.wanted = false;
    // FTP and web connections run on a connection service: accepted straight onto it, the
    // socket is registered once instead of on the shared service first and then moved.
    boost::asio::io_context& target = shared && acceptor.pin ? CPinnedIoServices::Next() : own;
    auto socket = std::make_unique<tcp::socket>(target);
    if (fd >= 0) {
        socket->assign(acceptor.protocol, fd, error);
        if (error) {
            ::close(fd);
        }
    }
    if (direct) {
        handle_accept(acceptor, std::move(socket), peer, error);
        return;
    }
    auto complete = [self = shared_from_this(), &acceptor, socket = std::move(socket), peer,
                     error]() mutable {
        self->handle_accept(acceptor, std::move(socket), peer, error);
    };
    if (shared) {
        boost::asio::defer(m_strand, std::move(complete));
    } else {
        boost::asio::defer(own.get_executor(), std::move(complete));
    }
}

void Server_Listener::ArmAcceptAfter(Acceptor& acceptor, std::chrono::milliseconds delay) {
    ++m_nPendingAccepts;
    acceptor.pause.expires_after(delay);
    acceptor.pause.async_wait(boost::asio::bind_executor(
        m_strand, [self = shared_from_this(), &acceptor](const boost::system::error_code&) {
            std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
            --self->m_nPendingAccepts;
            if (!self->m_bStopped && acceptor.socket.is_open()) {
                self->ArmAccept(acceptor);
            }
        }));
}

void Server_Listener::handle_accept(Acceptor& acceptor, std::unique_ptr<tcp::socket> socket,
                                    const tcp::endpoint& peer,
                                    const boost::system::error_code& error) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    --m_nPendingAccepts;
    if (m_bStopped) {
        CloseSocket(*socket);
        return;
    }
    const ProtocolTexts& protocol = ProtocolOf(m_nType);
    if (error) {
        CStdStr text;
        text.Format(TextsOf(m_nType).AcceptError, m_nPort, error.value());
        AddToOwnLog(text, DOMAIN_LOG_OTHER_ERROR, kAdminError);
        CloseSocket(*socket);
        if (!acceptor.socket.is_open()) {
            return;
        }
        if (OutOfResources(error)) {
            // The client still waits in the queue; an accept at once would fail again and keep
            // a worker spinning while the descriptors stay taken.
            std::chrono::milliseconds& backoff = acceptor.backoff;
            ArmAcceptAfter(acceptor, backoff);
            backoff = std::min(backoff * 2, std::chrono::milliseconds(kLongestBackoff));
        } else {
            ArmAccept(acceptor);
        }
        return;
    }
    acceptor.backoff = kFirstBackoff;
    bool arm_next = true;
    bool paced = protocol.Kind != ProtocolKind::Web;
    // Declared out here so that an exception drops the session unstarted.
    std::shared_ptr<void> session;
    try {
        const CStdStr peer_text = peer.address().to_string();
        switch (protocol.Kind) {
            case ProtocolKind::Ftp:
                arm_next = handle_accept_ftp(socket, peer_text, session);
                break;
            case ProtocolKind::Web:
                arm_next = handle_accept_web(socket, peer_text, session);
                break;
            case ProtocolKind::Ssh:
                arm_next = handle_accept_ssh(socket, peer_text, session);
                break;
        }
    } catch (const std::exception& failure) {
        CStdStr text;
        text.Format(protocol.AcceptException, failure.what());
        AddToOwnLog(text, DOMAIN_LOG_OTHER_ERROR, kAdminError);
        if (socket) {
            CloseSocket(*socket);
        }
        arm_next = true;
        paced = false;
    }
    session.reset();
    if (!arm_next || !acceptor.socket.is_open()) {
        return;
    }
    // FTP and SFTP connections are paced; the pause runs on a timer, so the worker is free for
    // other handlers and the kernel keeps queueing new connections meanwhile.
    if (paced) {
        ArmAcceptAfter(acceptor, kAcceptPause);
    } else {
        ArmAccept(acceptor);
    }
}

bool Server_Listener::handle_accept_ftp(std::unique_ptr<tcp::socket>& socket, const CStdStr& peer,
                                        std::shared_ptr<void>& session_holder) {
    const FtpSessionFactory factory = g_GetFtpSessionFactory(m_nType);
    if (!factory) {
        CloseSocket(*socket);
        return true;
    }
    if (!Registered<CConnectionManager>(m_strDomain) || !Registered<COptionManager>(m_strDomain)) {
        // The domain is being removed.
        CloseSocket(*socket);
        return false;
    }
    CStdStr address;
    CStdStr gateway_name;
    ResolveClient(*socket, peer, address, gateway_name);

    std::shared_ptr<FTP_Command_Service_Interface> session =
        factory(m_strDomain, std::move(socket));
    session_holder = session;
    if (!session) {
        return true;
    }
    if (m_nType == LISTENER_FTPS_IMPLICIT) {
        session->SetSslLayer(true);
    }

    bool arm_next = true;
    if (CheckIpBlocked(address)) {
        session->Refuse("421 Not logged in, IP " + address + " is banned permanently.");
    } else if (const int hammer = HammerBlocked(address); hammer != 0) {
        if (hammer < 0) {
            arm_next = false;
            session->Close();
        } else if (TellsBlockedClients()) {
            CStdStr reply;
            reply.Format("421 Not logged in, IP %s is banned temporarily. Try again in %d seconds.",
                         address, hammer);
            session->Refuse(reply);
        } else {
            // The administrator chose to close on such clients without a word: only the log
            // says why.
            CStdStr line;
            line.Format("(%07d) 421 Not logged in, IP %s is banned temporarily.", 0, address);
            AddToDomainLog(line, DOMAIN_LOG_FTP_RESPONSE);
            session->Close();
        }
    } else {
        session->start(address, gateway_name);
    }
    return arm_next;
}

bool Server_Listener::handle_accept_web(std::unique_ptr<tcp::socket>& socket, const CStdStr& peer,
                                        std::shared_ptr<void>& session_holder) {
    const bool administration = IsAdministration();
    const WebSessionFactory factory = g_GetWebSessionFactory(
        m_nType, administration ? SessionSite::Administration : SessionSite::Domain);
    if (!factory) {
        CloseSocket(*socket);
        return true;
    }
    if (!administration && !Registered<CConnectionManager>(m_strDomain)) {
        CloseSocket(*socket);
        return false;
    }
    CStdStr address = peer;
    CStdStr gateway_name;
    if (!administration) {
        ResolveClient(*socket, peer, address, gateway_name);
    }

    const bool secure = m_nType == LISTENER_HTTPS;
    std::shared_ptr<Web_Service_Interface> session =
        factory(m_strDomain, std::move(socket), secure);
    session_holder = session;
    if (!session) {
        return true;
    }
    if (secure) {
        session->SetSslLayer(true);
    }

    if (administration) {
        if (!AdmitAdministrationClient(peer)) {
            session->Close();
            return true;
        }
        if (IsLoopbackText(peer)) {
            session->SetSslLayer(false);
        }
        session->start(peer, "");
        return true;
    }

    CStdStr text;
    if (CheckIpBlocked(address)) {
        text.Format("(%07d)  IP %s is banned permanently.", 0, address);
        AddToDomainLog(text, DOMAIN_LOG_WEB_RESPONSE);
        session->Close();
        return true;
    }
    // An address under an anti-hammer block is let in: the site answers it with a page that
    // says why and for how long, and serves it nothing else but the site's own files.
    session->start(address, gateway_name);
    return true;
}

bool Server_Listener::handle_accept_ssh(std::unique_ptr<tcp::socket>& socket, const CStdStr& peer,
                                        std::shared_ptr<void>& session_holder) {
    const SftpSessionFactory factory = g_GetSftpSessionFactory();
    if (!factory) {
        CloseSocket(*socket);
        return true;
    }
    CStdStr address;
    CStdStr gateway_name;
    ResolveClient(*socket, peer, address, gateway_name);

    std::shared_ptr<SFTP_Session_Interface> session = factory(m_strDomain, address);
    session_holder = session;
    if (!session) {
        CloseSocket(*socket);
        return true;
    }
    // The session makes its own address checks while it is prepared.
    session->createthread(std::move(socket));
    return true;
}

void Server_Listener::ResolveClient(tcp::socket& socket, const CStdStr& peer, CStdStr& address,
                                    CStdStr& gateway_name) {
    address = peer;
    gateway_name.clear();
    if (m_strGatewayHost.empty() || m_nGatewayPort < 1 || m_nGatewayPort > 65535) {
        return;
    }
    // Only the gateway itself may name another client; anyone else is who the socket says.
    if (!g_IsGatewayAddress(m_strGatewayIps.Get(m_strGatewayHost), peer)) {
        return;
    }
    CStdStr announced;
    if (g_ReadGatewayAnnouncement(socket, kGatewayWait, announced)) {
        address = announced;
        gateway_name = m_strGatewayHost;
    }
}

bool Server_Listener::CheckIpBlocked(const CStdStr& address) {
    return g_IsIpRefusedByLists(m_strDomain, address);
}

int Server_Listener::HammerBlocked(const CStdStr& address) {
    CMultiBase<CConnectionManager>::PTR registry(
        CMultiBase<CConnectionManager>::getinstance(m_strDomain));
    if (!registry.valid()) {
        return -1;
    }
    return registry->HammerSecondsLeft(address);
}

bool Server_Listener::TellsBlockedClients() {
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(m_strDomain));
    return !options.valid() || options->GetOptionVal(DomainOption::Anti_Hammer_Send_Message) != 0;
}

bool Server_Listener::AdmitAdministrationClient(const CStdStr& peer) {
    // Without the administrators nobody could log in anyway.
    if (!CSingletonBase<CAdminManager>::exists()) {
        return false;
    }
    CAdminManager* administrators = CSingletonBase<CAdminManager>::instance();
    // The address rules spare the host itself, so a wrong rule cannot lock the site out for good.
    // An address blocked after failed sign-ins is let in: the site answers it with a page that
    // says why and for how long, and runs no script for it.
    return IsLoopbackText(peer) || administrators->CheckAdminIPMasked(peer) != 1;
}

void Server_Listener::AddToOwnLog(const CStdStr& text, int domain_category, int admin_category) {
    if (IsAdministration()) {
        AddToAdminLog(text, admin_category);
    } else {
        AddToDomainLog(text, domain_category);
    }
}

void Server_Listener::AddToDomainLog(const CStdStr& text, int category) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    if (text == m_strLastLog && now - m_tLastLog <= kRepeatWindow) {
        return;
    }
    try {
        CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
        if (!log.valid()) {
            return;
        }
        log->AddLog(category, text);
        m_strLastLog = text;
        m_tLastLog = now;
    } catch (const std::exception&) {
    }
}

void Server_Listener::AddToAdminLog(const CStdStr& text, int category) {
    // Never brings the log back once the stop sequence has released it.
    if (CSingletonBase<CAdminLog>::exists()) {
        CSingletonBase<CAdminLog>::instance()->AddLog(category, text);
    }
}
