#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "core/std_string.h"
#include "domain/address_admission.h"

// The default port of the administration listener.
constexpr int g_AdminPort = 5466;

// How often a listener whose port could not be opened tries again: a domain's listeners, and
// the administration site's.
constexpr std::chrono::seconds g_ListenerRetry{1};
constexpr std::chrono::seconds g_AdminListenerRetry{3};

// The name of the administration pseudo-domain.
constexpr const char* g_AdminDomainName = "_ADMINISTRATOR";

// One listening TCP port of a domain, or of the administration site, with an IPv4 and an IPv6
// acceptor. A web port runs one acceptor per connection service and address family, sharing
// the port, so that a connection is accepted and served on one thread. Owned through a
// shared_ptr: every armed accept holds one, so after stop the object goes once its last accept
// has completed.
class Server_Listener : public std::enable_shared_from_this<Server_Listener> {
public:
    Server_Listener(const CStdStr& domain, int type, const CStdStr& ip, int port,
                    const CStdStr& gateway_host, int gateway_port);
    ~Server_Listener();

    Server_Listener(const Server_Listener&) = delete;
    Server_Listener& operator=(const Server_Listener&) = delete;

    // Binds and arms the accepts; IsListening tells the outcome. May be called again after a
    // failed start.
    void start();
    // Closes the port; a second call does nothing.
    void stop();
    // False keeps start from logging that the port could not be opened, for a caller that says
    // the outcome itself.
    void SetReportBusyPort(bool report);

    bool IsListening();
    // The addresses the port is open on, comma-separated; empty while it does not listen.
    CStdStr GetListenAddresses();
    int GetPort();
    int GetType();
    CStdStr GetIpAddress();
    // Connections accepted from now on are handled as the new type; nothing is rebound.
    void ChangeType(int type);

    // Trial binds for the "every address" modes: true when every address the port is wanted on
    // can be bound. Fills the list of addresses for the start line.
    bool CheckForEachIP(int mode);

    // Lines for the domain log; a line equal to the last one within 9 seconds is dropped.
    void AddToDomainLog(const CStdStr& text, int category);
    void AddToAdminLog(const CStdStr& text, int category);

    // True when the domain's or the server's address lists refuse the client.
    bool CheckIpBlocked(const CStdStr& address);

private:
    using tcp = boost::asio::ip::tcp;

    // One listening socket with the pause before its next accept.
    struct Acceptor {
        explicit Acceptor(boost::asio::io_context& service);
        tcp::acceptor socket;
        boost::asio::steady_timer pause;
        // The next wait when accepts fail for want of descriptors.
        std::chrono::milliseconds backoff;
        // A shared acceptor's sockets go onto the connection services in turn.
        bool pin = false;
        // The address family it was opened for, which its connections share.
        tcp protocol = tcp::v4();
        // handle_accept waits for the next connection or accept error.
        bool wanted = false;
        // A wait for the socket to become readable is outstanding.
        bool waiting = false;
    };

    bool IsAdministration() const;
    // Tells the session factories' counts whether this is now an open port, and an open SFTP
    // port, of its domain.
    void CountSftpPort();
    // The administration listener's lines go to the administration log, others to the domain's.
    void AddToOwnLog(const CStdStr& text, int domain_category, int admin_category);
    // Binds the endpoint's acceptors: one on the shared service, or one on each connection
    // service for a web port. False when the port is taken.
    bool OpenAcceptors(const tcp::endpoint& endpoint);
    // Opens the acceptors of the address mode (m_nIpMode) on the port.
    bool OpenForMode(unsigned short port);
    bool OpenAcceptor(Acceptor& acceptor, const tcp::endpoint& endpoint, bool share_port);
    void CloseAcceptors();
    void ArmAccept(Acceptor& acceptor);
    // Takes the next connection for a waiting handle_accept, when one is queued, or leaves
    // a wait armed that brings it. handle_accept is called at once when direct, else deferred.
    void TakeConnection(Acceptor& acceptor, bool direct);
    // Arms the accept once the delay has passed, on a timer, so that no worker waits meanwhile.
    void ArmAcceptAfter(Acceptor& acceptor, std::chrono::milliseconds delay);
    // The frame of every completion: accept errors, exceptions and the next accept. The
    // protocol steps below answer whether the next accept is armed; a session they built is
    // left in session, so an exception drops it unstarted.
    // peer is the client's endpoint as the accept gave it.
    void handle_accept(Acceptor& acceptor, std::unique_ptr<tcp::socket> socket,
                       const tcp::endpoint& peer, const boost::system::error_code& error);
    bool handle_accept_ftp(std::unique_ptr<tcp::socket>& socket, const CStdStr& peer,
                           std::shared_ptr<void>& session);
    bool handle_accept_web(std::unique_ptr<tcp::socket>& socket, const CStdStr& peer,
                           std::shared_ptr<void>& session);
    bool handle_accept_ssh(std::unique_ptr<tcp::socket>& socket, const CStdStr& peer,
                           std::shared_ptr<void>& session);
    // The client's address, and the gateway's name when a relay gateway announced the client.
    void ResolveClient(tcp::socket& socket, const CStdStr& peer, CStdStr& address,
                       CStdStr& gateway_name);
    // The seconds the domain's anti-hammer block of the address still lasts (at least 1), 0 when
    // it is not blocked, -1 when the domain has no session registry any more.
    int HammerBlocked(const CStdStr& address);
    // Whether an FTP client under an anti-hammer block is told so before its connection closes
    // (domain option Anti_Hammer_Send_Message); otherwise it is closed without a reply.
    bool TellsBlockedClients();
    // The administration site's address rules.
    bool AdmitAdministrationClient(const CStdStr& peer);

    std::recursive_mutex m_mutex;
    // Built by start, kept until the object goes: armed accepts refer to them.
    std::vector<std::unique_ptr<Acceptor>> m_acceptors;
    CStdStr m_strDomain;
    int m_nType;
    CStdStr m_strIp;
    int m_nPort;
    bool m_bListening = false;
    int m_nIpMode = 0;
    bool m_bStopped = false;
    // Counted among its domain's open SFTP ports.
    bool m_bSftpPortCounted = false;
    bool m_bPortCounted = false;
    int m_nPendingAccepts = 0;
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    bool m_bReportBusyPort = true;
    // Why the last start could not bind, for its line.
    boost::system::error_code m_bindError;
    CStdStr m_strListenIps;
    CStdStr m_strGatewayHost;
    int m_nGatewayPort;
    // The gateway's addresses, each followed by a comma.
    CGatewayAddressCache m_strGatewayIps;
    CStdStr m_strLastLog;
    std::chrono::steady_clock::time_point m_tLastLog;
};

// Shuts an accepted socket down both ways and closes it; errors are swallowed.
void CloseSocket(boost::asio::ip::tcp::socket& socket);
