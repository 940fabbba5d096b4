/*
 * Opens the data channel in one of two ways and hands the outcome to ChannelOpened. Open takes a
 * place in the passive port budget, tries ports through Listen until one binds, and leaves an
 * accept and a timer pending; Connect opens m_socket and leaves a connect pending. Both return
 * before the peer is there. CloseListener gives back the port, the budget place and the gateway
 * publication, and is reached from the accept, the timer and ListenerGaveWay. CheckEnableFxp then
 * judges the peer's address. The acceptor, claim, publication and socket are shared state, changed
 * under m_mutex.
 */
#include "ftp/ftp_data_session.h"

#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/server_record_lists.h"
#include "config/server_records.h"
#include "core/close_on_exec.h"
#include "core/io_service.h"
#include "core/ip_address.h"
#include "core/registry.h"
#include "domain/address_admission.h"
#include "domain/gateway_client.h"
#include "ftp/command_parser.h"
#include "ftp/passive_port_budget.h"

// How a data connection opens: a passive listener, with its place in the share of the domain's
// range, or an active connect; and the same-host rule for the peer that came.

namespace {

// Binding a port that is taken fails at once; a wide range is not walked to its end.
constexpr int kMaxPassivePortTries = 4096;
// The range size told to the budget when the only configured port is 0; counted as configured,
// that range would hold a single place.
constexpr int kEphemeralPorts = 28232;
constexpr int kDefaultConnectLimit = 30;

}  // namespace

int data_session::ConnectLimitSeconds() {
    CMultiBase<COptionManager>::PTR options(
        CMultiBase<COptionManager>::getinstance(m_strDomainName));
    const int seconds =
        options.valid() ? options->GetOptionVal(DomainOption::Passive_Listener_Timeout) : 0;
    // A missing domain, or a time-out of zero or less, gives the default: 0 becomes 30 seconds, 45
    // stays 45.
    return seconds > 0 ? seconds : kDefaultConnectLimit;
}

// Null unless the gateway is enabled and its link's socket is open. The record may already be
// filled when null comes back, so callers look at the result first.
std::shared_ptr<GatewayClient> data_session::FindGateway(CGateway& record) {
    CCommandParser* parser = Interpreter();
    if (!parser || parser->GetGatewayName().empty() ||
        !CSingletonBase<CGlobalOptionManager>::exists()) {
        return nullptr;
    }
    if (!CServerRecordLists(*CSingletonBase<CGlobalOptionManager>::instance())
             .GetGateway(parser->GetGatewayName(), record)) {
        return nullptr;
    }
    if (!record.EnableGateway || !record.Client || !record.Client->IsSocketOpened()) {
        return nullptr;
    }
    return record.Client;
}

// One try at one port. Each step runs only while error is clear, so the first failure falls
// through to the close at the end and Open can go on to the next port.
bool data_session::Listen(const CStdStr& address, int port, bool forward) {
    boost::system::error_code error;
    try {
        boost::asio::ip::address ip;
        if (g_ParseIpAddress(address, ip)) {
            const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
            g_OpenCloseOnExec(m_acceptor, endpoint.protocol(), error);
            if (!error) {
                m_acceptor.set_option(boost::asio::socket_base::reuse_address(true), error);
            }
            if (!error) {
                m_acceptor.bind(endpoint, error);
            }
            if (!error) {
                m_acceptor.listen(1, error);
            }
            if (!error && forward) {
                CGateway record;
                if (std::shared_ptr<GatewayClient> link = FindGateway(record)) {
                    // Read back from the socket, because with port 0 the system has chosen the
                    // number and the gateway must be told the real one.
                    const int bound = m_acceptor.local_endpoint().port();
                    // When the address to listen on is the gateway's own host, nothing is
                    // published and m_published stays empty.
                    if (record.Host != address) {
                        const CStdStr side = record.ListenOnSingleIP ? record.Host : CStdStr("*");
                        link->AddPassiveListener(address, bound, side, bound, m_strCommandPeerIp);
                        // Kept so that CloseListener can withdraw exactly what was published here;
                        // the link is held weakly and is not kept alive by it.
                        m_published = {link, address, bound, side};
                    }
                }
            }
            if (!error) {
                return true;
            }
        }
    } catch (const std::exception&) {
    }
    // The next try opens the same acceptor again, so a failed one must leave it closed.
    if (m_acceptor.is_open()) {
        m_acceptor.close(error);
    }
    return false;
}

int data_session::Open(const CStdStr& address) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // One object carries one connection: a second Open, or an Open after Connect has opened the
    // socket, is refused.
    if (m_bClosing || m_acceptor.is_open() || m_socket.is_open()) {
        return -1;
    }
    int limit_seconds = kDefaultConnectLimit;
    {
        CMultiBase<COptionManager>::PTR options(
            CMultiBase<COptionManager>::getinstance(m_strDomainName));
        if (!options.valid()) {
            return -1;
        }
        // With both options at 1, a client on the LAN gets no forwarding while one from outside
        // does.
        const bool forward =
            options->GetOptionVal(DomainOption::Auto_Passive_Port_Forward) == 1 &&
            !(options->GetOptionVal(DomainOption::Use_LANIP_For_LAN_Client_Passive) == 1 &&
              g_IPIsLAN(m_strCommandPeerIp));
        const int low = options->GetOptionVal(DomainOption::Min_Passive_Port);
        CPassivePortSequence ports(low, options->GetOptionVal(DomainOption::Max_Passive_Port));
        // Port 0 alone lets the system choose from its whole ephemeral range.
        const int range_size = low == 0 && ports.Size() == 1 ? kEphemeralPorts : ports.Size();
        CPassivePortBudget::Waiting waiting;
        // A start handed over through SetPassiveWaitingSince is kept, so the wait counts from
        // there and not from this call.
        waiting.since = m_passiveWaitingSince.value_or(std::chrono::steady_clock::now());
        // At once, not on the strand: the port must be free when the PASV it went to binds.
        // Only a later Open takes an earlier listener's place, so two never wait for each other.
        waiting.give_way = [weak = weak_from_this()] {
            // Held weakly, so the callback does not keep the session alive; if the session is gone
            // there is nothing to close.
            if (std::shared_ptr<data_session> self = weak.lock()) {
                std::lock_guard<std::recursive_mutex> held(self->m_mutex);
                self->ListenerGaveWay();
            }
        };
        m_passiveWaitingSince = waiting.since;
        m_passiveClaim =
            CPassivePortBudget::Take(m_strDomainName, m_strUserName, m_strCommandPeerIp, range_size,
                                     &m_passiveRefused, std::move(waiting));
        if (!m_passiveClaim.Held()) {
            return -1;
        }
        // Set as soon as a place is held, before any port is bound, so PassiveWaitingSince has a
        // time to give even when every bind fails.
        m_bPassiveListened = true;
        bool listening = false;
        int port = 0;
        // Next is asked last, so no port is drawn once one listens. If the first two ports drawn
        // are taken and the third binds, the loop ends after three tries.
        for (int tries = 0; !listening && tries < kMaxPassivePortTries && ports.Next(port);
             ++tries) {
            listening = Listen(address, port, forward);
        }
        if (!listening) {
            // No listener exists that would give the place back later, so it is released here.
            m_passiveClaim.Release();
            return -1;
        }
        const int configured = options->GetOptionVal(DomainOption::Passive_Listener_Timeout);
        limit_seconds = configured > 0 ? configured : kDefaultConnectLimit;
    }
    boost::system::error_code error;
    // The inner port variable may be 0; the caller needs the number the system bound.
    const int port = m_acceptor.local_endpoint(error).port();
    m_acceptor.async_accept(m_socket, Bind(&data_session::handle_accept));
    // The listener closes after the time-out whether a client came or not; a waiting accept
    // then fails.
    m_listenTimer.expires_after(std::chrono::seconds(limit_seconds));
    // The error is ignored because the handler also runs when the timer is cancelled;
    // CloseListener then finds the acceptor closed and nothing published.
    m_listenTimer.async_wait(boost::asio::bind_executor(
        m_strand, [self = shared_from_this()](const boost::system::error_code&) {
            std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
            self->CloseListener();
        }));
    return port;
}

void data_session::handle_accept(const boost::system::error_code& error) {
    if (!error && m_socket.is_open()) {
        g_SetCloseOnExec(m_socket.native_handle());
        // Set only for a real client, so after a failed accept PassiveWaitingSince still reports
        // the wait.
        m_bClientCame = true;
    }
    m_listenTimer.cancel();
    // One client is all this listener takes. Closing it before ChannelOpened frees the port and
    // its place before the transfer goes on.
    CloseListener();
    ChannelOpened(error);
}

std::optional<std::chrono::steady_clock::time_point> data_session::PassiveWaitingSince() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_bPassiveListened || m_bClientCame) {
        return std::nullopt;
    }
    return m_passiveWaitingSince;
}

// Runs under m_mutex, taken by the give_way callback. Closing the acceptor makes the pending
// accept complete with an error, which reaches ChannelOpened through handle_accept.
void data_session::ListenerGaveWay() {
    // Its client came meanwhile, or it closed.
    if (!m_acceptor.is_open()) {
        return;
    }
    boost::system::error_code error;
    // Must be read before CloseListener, since a closed acceptor has no local endpoint.
    const int port = m_acceptor.local_endpoint(error).port();
    if (CCommandParser* parser = Interpreter()) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() -
            m_passiveWaitingSince.value_or(std::chrono::steady_clock::now()));
        CStdStr line;
        line.Format(
            "Passive port %d waited %lld s for its client; it went to another session "
            "that asked while every port of the range was waiting.",
            port, static_cast<long long>(waited.count()));
        parser->Log(line, DOMAIN_LOG_MESSAGE);
    }
    m_listenTimer.cancel();
    CloseListener();
}

// May be called repeatedly: the open test and the emptied m_published turn a second call into a
// no-op for the socket and the gateway.
void data_session::CloseListener() {
    boost::system::error_code ignored;
    if (m_acceptor.is_open()) {
        m_acceptor.close(ignored);
    }
    m_passiveClaim.Release();
    if (std::shared_ptr<GatewayClient> link = m_published.Link.lock()) {
        // The exchange waits for the gateway: a shared worker carries it, not this connection.
        boost::asio::post(g_io_service(), [link, published = m_published] {
            link->RemoveProxyListener(published.Address, published.Port, published.GatewaySide,
                                      published.Port);
        });
    }
    m_published = {};
}

// Returns 0 once the connect is under way, not when it has succeeded; success or failure arrives
// in handle_connect. A result of -1 means nothing was started.
int data_session::Connect(const CStdStr& ip, int port, const CStdStr& local_address) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bClosing || m_socket.is_open() || port <= 0 || port > 65535) {
        return -1;
    }
    try {
        boost::asio::ip::address target_ip;
        boost::asio::ip::address local_ip;
        if (!g_ParseIpAddress(ip, target_ip) || !g_ParseIpAddress(local_address, local_ip)) {
            return -1;
        }
        tcp::endpoint target(target_ip, static_cast<unsigned short>(port));
        bool through_gateway = false;
        {
            CMultiBase<COptionManager>::PTR options(
                CMultiBase<COptionManager>::getinstance(m_strDomainName));
            if (options.valid() &&
                options->GetOptionVal(DomainOption::Auto_Active_Port_Forward) == 1) {
                // The gateway is told to listen on relay_port for the client's address and port,
                // and the socket then connects to the gateway instead. With client port 5000 and
                // relay port 6000, the connect goes to 6000.
                const int relay_port = options->GetPassivePort();
                CGateway record;
                boost::asio::ip::address gateway_ip;
                std::shared_ptr<GatewayClient> link = FindGateway(record);
                if (link && g_ParseIpAddress(record.Host, gateway_ip)) {
                    link->AddPassiveListener(ip, port, record.Host, relay_port, local_address);
                    target = tcp::endpoint(gateway_ip, static_cast<unsigned short>(relay_port));
                    through_gateway = true;
                }
            }
        }
        const tcp::endpoint local = ActiveLocalEndpoint(local_ip);
        boost::system::error_code error;
        // Opened explicitly with the local address's protocol, because the option and the bind
        // below need an open socket.
        g_OpenCloseOnExec(m_socket, local.protocol(), error);
        if (error) {
            return -1;
        }
        m_socket.set_option(boost::asio::socket_base::reuse_address(true), error);
        // Towards a gateway no local endpoint is bound, so the system chooses the source address
        // and port.
        if (!through_gateway) {
            // Port 20 needs privileges; without them the system picks the port.
            m_socket.bind(local, error);
        }
        m_socket.async_connect(target, Bind(&data_session::handle_connect));
        return 0;
    } catch (const std::exception&) {
        // An open socket would make a later Connect or Open refuse, so it is closed before the
        // failure is returned.
        boost::system::error_code ignored;
        m_socket.close(ignored);
        return -1;
    }
}

void data_session::handle_connect(const boost::system::error_code& error) { ChannelOpened(error); }

bool data_session::CheckEnableFxp() {
    CMultiBase<COptionManager>::PTR options(
        CMultiBase<COptionManager>::getinstance(m_strDomainName));
    // Without the domain's options the rule cannot be judged, so the peer is refused and
    // m_strDataPeerIp is left as it was.
    if (!options.valid()) {
        return false;
    }
    boost::system::error_code error;
    const tcp::endpoint peer = m_socket.remote_endpoint(error);
    // The peer is recorded even where FXP is allowed. If it cannot be read, the placeholder
    // differs from any real client address.
    m_strDataPeerIp = error ? CStdStr("0.0.0.0") : CStdStr(peer.address().to_string());
    if (options->GetOptionVal(DomainOption::Enable_FXP) != 0) {
        return true;
    }
    // Compared as addresses, so an IPv4-mapped form or another spelling is the same host.
    boost::asio::ip::address data_peer;
    boost::asio::ip::address command_peer;
    if (g_ParseIpAddress(m_strDataPeerIp, data_peer) &&
        g_ParseIpAddress(m_strCommandPeerIp, command_peer) && data_peer == command_peer) {
        return true;
    }
    // A relayed client's data connections are relayed too: they reach the server from the
    // gateway, not from the address the gateway announced for the control connection.
    return DataPeerIsGateway(m_strDataPeerIp);
}

// Unlike FindGateway, this needs no open link: an enabled record is enough, and a missing client
// falls back to the configured host.
bool data_session::DataPeerIsGateway(const CStdStr& data_peer) {
    CCommandParser* parser = Interpreter();
    CGateway record;
    if (!parser || parser->GetGatewayName().empty() ||
        !CSingletonBase<CGlobalOptionManager>::exists() ||
        !CServerRecordLists(*CSingletonBase<CGlobalOptionManager>::instance())
             .GetGateway(parser->GetGatewayName(), record) ||
        !record.EnableGateway) {
        return false;
    }
    // Never waits for the gateway: its addresses as its link knows them, or else its own.
    CStdStr addresses = record.Client ? record.Client->GetKnownGatewayIPs() : CStdStr();
    if (addresses.empty()) {
        // The trailing comma gives the single host the form of an address list, which
        // g_IsGatewayAddress receives in either case.
        addresses = record.Host + ",";
    }
    return g_IsGatewayAddress(addresses, data_peer);
}
