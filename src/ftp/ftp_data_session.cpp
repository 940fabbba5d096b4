#include "ftp/ftp_data_session.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>

#include "accounts/user_manager.h"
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
#include "domain/connection_manager.h"
#include "domain/gateway_client.h"
#include "ftp/command_parser.h"
#include "ftp/ftp_data_handler.h"
#include "ftp/ftp_event_sink.h"
#include "ftp/passive_port_budget.h"
#include "ftp/quota_line.h"

namespace {

// Quota, volume and statistics are brought up to date once per this many bytes.
constexpr int64_t kAccountingStep = 102400;
// Binding a port that is taken fails at once; a wide range is not walked to its end.
constexpr int kMaxPassivePortTries = 4096;
constexpr int kEphemeralPorts = 28232;
constexpr int kFilePieceBuffer = 4 * 1024 * 1024;
// A download of at most this many bytes leaves from the thread that begins it, rather than from
// a wake of the connection's strand: one sendfile into a socket that was just given a send
// buffer of kFilePieceBuffer, which takes it whole without waiting for the client, and which
// costs microseconds from the page cache (one read of this size when the file is not cached,
// the same read the strand's thread would make). Larger files go in pieces on the strand.
constexpr int kSendAtOnceBytes = 64 * 1024;
constexpr int kDefaultConnectLimit = 30;
// An upload block gathers up to this many bytes; another read is armed for it only while at
// least kGatherRoom is free (more than one TLS record).
constexpr std::size_t kUploadBlock = 1024 * 1024;
// The block an upload starts with; a block that fills it grows it to kUploadBlock.
constexpr std::size_t kFirstUploadBlock = 64 * 1024;
constexpr std::size_t kGatherRoom = 64 * 1024;

void RaiseFtpEvent(const CStdStr& domain, int event, long session_id) {
    if (IFtpEventSink* events = g_GetFtpEventSink()) {
        events->DoFTPEvent(domain, event, session_id);
    }
}

bool EventsPresent(const CStdStr& domain) {
    IFtpEventSink* events = g_GetFtpEventSink();
    return !events || events->HasEventManager(domain);
}

template <typename T>
bool Present(const CStdStr& domain) {
    typename CMultiBase<T>::PTR instance(CMultiBase<T>::getinstance(domain));
    return instance.valid();
}

}  // namespace

data_session::data_session(FTP_Command_Service_Interface* command, const CStdStr& domain,
                           const CStdStr& user)
    : data_session(command, domain, user, Timing()) {}

data_session::data_session(FTP_Command_Service_Interface* command, const CStdStr& domain,
                           const CStdStr& user, const Timing& timing)
    : FTP_DATA_Service_Interface(command, domain, user),
      m_acceptor(GetStrand().get_inner_executor()),
      m_socket(GetStrand().get_inner_executor()),
      m_limitTimer(GetStrand().get_inner_executor()),
      m_listenTimer(GetStrand().get_inner_executor()),
      m_idleTimer(GetStrand().get_inner_executor()),
      m_timing(timing) {
    if (command) {
        CStdStr port;
        command->GetPeerName(m_strCommandPeerIp, port);
    }
    m_nStartTime = NowMs();
    m_nStatTime = m_nStartTime;
}

data_session::~data_session() = default;

data_session::IoHandler data_session::Bind(
    void (data_session::*method)(const boost::system::error_code&, std::size_t)) {
    auto self = shared_from_this();
    return boost::asio::bind_executor(
        m_strand, [self, method](const boost::system::error_code& error, std::size_t bytes) {
            std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
            try {
                ((*self).*method)(error, bytes);
            } catch (const std::exception&) {
                self->Abandon();
            }
        });
}

std::function<void(const boost::system::error_code&)> data_session::Bind(
    void (data_session::*method)(const boost::system::error_code&)) {
    auto self = shared_from_this();
    return boost::asio::bind_executor(m_strand,
                                      [self, method](const boost::system::error_code& error) {
                                          std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
                                          try {
                                              ((*self).*method)(error);
                                          } catch (const std::exception&) {
                                              self->Abandon();
                                          }
                                      });
}

void data_session::Abandon() {
    try {
        OnTransferError();
    } catch (const std::exception&) {
    }
    Close();
}

void data_session::AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) {
    m_socket.async_read_some(buffer, boost::asio::bind_executor(m_strand, std::move(handler)));
}

void data_session::AsyncWrite(boost::asio::const_buffer buffer, IoHandler handler) {
    boost::asio::async_write(m_socket, buffer,
                             boost::asio::bind_executor(m_strand, std::move(handler)));
}

bool data_session::IsEndOfStream(const boost::system::error_code& error) const {
    return error == boost::asio::error::eof;
}

data_session::tcp::endpoint data_session::ActiveLocalEndpoint(
    const boost::asio::ip::address& local) const {
    return tcp::endpoint(local, 20);
}

int data_session::ConnectLimitSeconds() {
    CMultiBase<COptionManager>::PTR options(
        CMultiBase<COptionManager>::getinstance(m_strDomainName));
    const int seconds =
        options.valid() ? options->GetOptionVal(DomainOption::Passive_Listener_Timeout) : 0;
    return seconds > 0 ? seconds : kDefaultConnectLimit;
}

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
                    const int bound = m_acceptor.local_endpoint().port();
                    if (record.Host != address) {
                        const CStdStr side = record.ListenOnSingleIP ? record.Host : CStdStr("*");
                        link->AddPassiveListener(address, bound, side, bound, m_strCommandPeerIp);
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
    if (m_acceptor.is_open()) {
        m_acceptor.close(error);
    }
    return false;
}

int data_session::Open(const CStdStr& address) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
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
        const bool forward =
            options->GetOptionVal(DomainOption::Auto_Passive_Port_Forward) == 1 &&
            !(options->GetOptionVal(DomainOption::Use_LANIP_For_LAN_Client_Passive) == 1 &&
              g_IPIsLAN(m_strCommandPeerIp));
        const int low = options->GetOptionVal(DomainOption::Min_Passive_Port);
        CPassivePortSequence ports(low, options->GetOptionVal(DomainOption::Max_Passive_Port));
        // Port 0 alone lets the system choose from its whole ephemeral range.
        const int range_size = low == 0 && ports.Size() == 1 ? kEphemeralPorts : ports.Size();
        m_passiveClaim = CPassivePortBudget::Take(
            m_strDomainName, m_strUserName, m_strCommandPeerIp, range_size, &m_passiveRefused);
        if (!m_passiveClaim.Held()) {
            return -1;
        }
        bool listening = false;
        int port = 0;
        for (int tries = 0; !listening && tries < kMaxPassivePortTries && ports.Next(port);
             ++tries) {
            listening = Listen(address, port, forward);
        }
        if (!listening) {
            m_passiveClaim.Release();
            return -1;
        }
        const int configured = options->GetOptionVal(DomainOption::Passive_Listener_Timeout);
        limit_seconds = configured > 0 ? configured : kDefaultConnectLimit;
    }
    boost::system::error_code error;
    const int port = m_acceptor.local_endpoint(error).port();
    m_acceptor.async_accept(m_socket, Bind(&data_session::handle_accept));
    // The listener closes after the time-out whether a client came or not; a waiting accept
    // then fails.
    m_listenTimer.expires_after(std::chrono::seconds(limit_seconds));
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
    }
    m_listenTimer.cancel();
    CloseListener();
    ChannelOpened(error);
}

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
        g_OpenCloseOnExec(m_socket, local.protocol(), error);
        if (error) {
            return -1;
        }
        m_socket.set_option(boost::asio::socket_base::reuse_address(true), error);
        if (!through_gateway) {
            // Port 20 needs privileges; without them the system picks the port.
            m_socket.bind(local, error);
        }
        m_socket.async_connect(target, Bind(&data_session::handle_connect));
        return 0;
    } catch (const std::exception&) {
        boost::system::error_code ignored;
        m_socket.close(ignored);
        return -1;
    }
}

void data_session::handle_connect(const boost::system::error_code& error) { ChannelOpened(error); }

bool data_session::CheckEnableFxp() {
    CMultiBase<COptionManager>::PTR options(
        CMultiBase<COptionManager>::getinstance(m_strDomainName));
    if (!options.valid()) {
        return false;
    }
    boost::system::error_code error;
    const tcp::endpoint peer = m_socket.remote_endpoint(error);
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
        addresses = record.Host + ",";
    }
    return g_IsGatewayAddress(addresses, data_peer);
}

void data_session::ChannelOpened(const boost::system::error_code& error) {
    if (error || m_bClosing) {
        OnTransferError();
        Close();
        return;
    }
    try {
        SocketReady();
    } catch (const std::exception&) {
        OnTransferError();
        Close();
    }
}

void data_session::SocketReady() {
    if (!Present<CUserManager>(m_strDomainName) || !CheckEnableFxp()) {
        OnTransferError();
        Close();
        return;
    }
    // The last piece of a transfer must not wait for the acknowledgement of the one before.
    boost::system::error_code ignored;
    m_socket.set_option(tcp::no_delay(true), ignored);
    m_bConnected = true;
    OnSocketReady();
}

void data_session::BeginParkedTransfer() {
    if (m_bBeginPending) {
        m_bBeginPending = false;
        OnTransferBegin(m_strData);
    }
}

void data_session::OnSocketReady() {
    BeginParkedTransfer();
    if (m_bClosing) {
        return;
    }
    m_nLastActiveTime = NowMs();
    StartIdlePoll();
}

void data_session::StartIdlePoll() {
    m_idleTimer.expires_after(m_timing.IdlePoll);
    m_idleTimer.async_wait(Bind(&data_session::handle_clear_transfer_speed));
}

int data_session::ReceiveData() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bClosing || weak_from_this().expired()) {
        return 0;
    }
    // The block just handed over filled the buffer: more is coming than the first size holds.
    const bool filled = !m_uploadBuffer.empty() && m_nUploadFill == m_uploadBuffer.size();
    m_nUploadFill = 0;
    if (m_deferredReadError) {
        // Never from the handler's own call: the end of the upload runs the handler again.
        boost::asio::post(m_strand, [self = shared_from_this()] {
            std::lock_guard<std::recursive_mutex> held(self->m_mutex);
            try {
                self->handle_read(self->m_deferredReadError, 0);
            } catch (const std::exception&) {
                self->Abandon();
            }
        });
        return 0;
    }
    if (m_uploadBuffer.empty()) {
        m_uploadBuffer.resize(kFirstUploadBlock);
    } else if (filled && m_uploadBuffer.size() < kUploadBlock) {
        m_uploadBuffer.resize(kUploadBlock);
    }
    ArmUploadRead();
    return 0;
}

int data_session::BeginReceiveData() { return ReceiveData(); }

void data_session::ArmUploadRead() {
    const std::size_t room = m_uploadBuffer.size() - m_nUploadFill;
    // Under a speed limit the reads stay as small as the pacing wants them.
    const std::size_t wanted =
        m_nLastSpeedLimit > 0 ? std::min(room, static_cast<std::size_t>(m_nRecvChunk)) : room;
    AsyncReadSome(boost::asio::buffer(m_uploadBuffer.data() + m_nUploadFill, wanted),
                  Bind(&data_session::handle_read));
}

std::size_t data_session::ReadWaiting(boost::asio::mutable_buffer buffer,
                                      boost::system::error_code& error) {
    if (!m_socket.non_blocking()) {
        m_socket.non_blocking(true, error);
        if (error) {
            error.clear();
            return 0;
        }
    }
    const std::size_t got = m_socket.read_some(buffer, error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
        error.clear();
        return 0;
    }
    return got;
}

void data_session::handle_read(const boost::system::error_code& error, std::size_t bytes) {
    if (m_bFinished) {
        return;
    }
    const bool managers = Present<CConnectionManager>(m_strDomainName) &&
                          Present<CUserManager>(m_strDomainName) && EventsPresent(m_strDomainName);
    if (!managers) {
        OnTransferError();
        Close();
        return;
    }
    if (!error) {
        m_nUploadFill += bytes;
        if (m_nLastSpeedLimit <= 0) {
            boost::system::error_code waiting;
            while (m_nUploadFill < m_uploadBuffer.size()) {
                const std::size_t got =
                    ReadWaiting(boost::asio::buffer(m_uploadBuffer.data() + m_nUploadFill,
                                                    m_uploadBuffer.size() - m_nUploadFill),
                                waiting);
                if (waiting || got == 0) {
                    break;
                }
                m_nUploadFill += got;
            }
            if (waiting) {
                m_deferredReadError = waiting;
            } else if (m_uploadBuffer.size() - m_nUploadFill >= kGatherRoom && MoreArriving()) {
                ArmUploadRead();
                return;
            }
        }
    } else if (!m_deferredReadError) {
        m_deferredReadError = error;
    }
    if (m_nUploadFill > 0) {
        DeliverUploadBlock();
        return;
    }
    // Only the client's orderly close completes an upload; a reset, a time-out or a closed
    // connection leaves it failed.
    if (m_nTransferKind == TRANSFER_KIND_UPLOAD && !m_bClosing &&
        IsEndOfStream(m_deferredReadError)) {
        FinalStatistics(true);
        OnTransferEnd();
    } else {
        OnTransferError();
    }
    Close();
}

void data_session::DeliverUploadBlock() {
    const std::size_t bytes = m_nUploadFill;
    m_nLastActiveTime = NowMs();
    if (m_nTransferKind == TRANSFER_KIND_UPLOAD && !AdmitUploadBlock(bytes)) {
        return;
    }
    SetBlock(m_uploadBuffer.data(), bytes);
    m_nTransfered += static_cast<int64_t>(bytes);
    m_nStatBytes += static_cast<int64_t>(bytes);
    ReportStatistics(true);
    Pace(static_cast<int64_t>(bytes), true);
}

bool data_session::AdmitUploadBlock(std::size_t bytes) {
    bool quota_ok = true;
    bool limit_ok = true;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (!users.valid()) {
            return true;
        }
        const int64_t size = static_cast<int64_t>(bytes);
        if (m_bFirstBlock) {
            m_bFirstBlock = false;
            // The first block counts like every later one, or each transfer would pass up to
            // a block's worth past the volume limit unseen.
            quota_ok = users->CheckAddUserQuota(m_strUserName, size, true);
            m_nQuotaBooked += quota_ok ? size : 0;
            limit_ok = !quota_ok || users->CheckUploadLimit(m_strUserName, size, true);
        } else {
            m_nLimitBytes += size;
            if (m_nLimitBytes >= kAccountingStep) {
                // The charge books whether it fits or not; the check books only what fits.
                m_nQuotaBooked += m_nLimitBytes - size;
                quota_ok = users->ChargeUserQuota(m_strUserName, m_nLimitBytes - size) &&
                           users->CheckAddUserQuota(m_strUserName, size, true);
                m_nQuotaBooked += quota_ok ? size : 0;
                limit_ok = !quota_ok || users->CheckUploadLimit(m_strUserName, m_nLimitBytes, true);
                if (quota_ok && limit_ok) {
                    m_nLimitBytes = 0;
                }
            }
            if (!quota_ok || !limit_ok) {
                // The refused block is never stored; the ones before it were.
                m_nLimitBytes -= size;
            }
        }
    }
    if (!quota_ok) {
        RefuseQuota();
        return false;
    }
    if (!limit_ok) {
        RefuseLimit(0);
        return false;
    }
    return true;
}

void data_session::RefuseQuota() {
    RaiseFtpEvent(m_strDomainName, FTP_EVENT_QUOTA_EXCEEDED, m_nSessionId);
    CStdStr text;
    text.Format("426-Sorry, insufficient disk quota - receive file %s aborted.",
                m_strClientPath.c_str());
    SendResponse(text);
    int64_t used = 0;
    int64_t maximum = 0;
    bool known = false;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        known = users.valid() && users->GetUserQuota(m_strUserName, used, maximum);
    }
    if (known) {
        SendResponse(g_QuotaLine("426-", maximum, used));
    }
    SendResponse("426 Maximum quota exceeded.Transfer aborted.");
    OnTransferError();
    Close();
}

void data_session::RefuseLimit(int direction) {
    RaiseFtpEvent(m_strDomainName, FTP_EVENT_EXCEED_LIMIT, m_nSessionId);
    CStdStr text;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (users.valid()) {
            users->GetLimitErrInfo(m_strUserName, direction, text);
        }
    }
    if (!text.empty()) {
        SendResponse(text);
    }
    SendResponse(direction == 0 ? "426 Maximum upload exceeded.Transfer aborted."
                                : "426 Maximum download exceeded.Transfer aborted.");
    OnTransferError();
    Close();
}

int data_session::SendData(const char* data, int length, bool first) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bClosing || m_bFinished || length < 0 || weak_from_this().expired()) {
        return 0;
    }
    if (m_nTransferKind == TRANSFER_KIND_DOWNLOAD && !AdmitDownloadBytes(length, first)) {
        return 0;
    }
    m_sendQueue.emplace_back(data, static_cast<std::size_t>(length));
    if (m_sendQueue.size() == 1 && WriteReady()) {
        StartWriteFront();
    }
    return 1;
}

bool data_session::AdmitDownloadBytes(int length, bool first) {
    if (!Present<CUserManager>(m_strDomainName) || !EventsPresent(m_strDomainName)) {
        OnTransferError();
        Close();
        return false;
    }
    bool allowed = true;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (first) {
            allowed = users->CheckDownloadLimit(m_strUserName, length, true);
            m_nAdmittedBytes += allowed ? length : 0;
        } else {
            m_nLimitBytes += length;
            m_nAdmittedBytes += length;
            if (m_nLimitBytes >= kAccountingStep) {
                allowed = users->CheckDownloadLimit(m_strUserName, m_nLimitBytes, true);
                if (allowed) {
                    m_nLimitBytes = 0;
                }
            }
        }
    }
    if (!allowed) {
        RefuseLimit(1);
    }
    return allowed;
}

bool data_session::CanSendFile() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_nTransferKind != TRANSFER_KIND_DOWNLOAD || m_bClosing || m_bFinished) {
        return false;
    }
    // Pieces of a whole file would defeat the pacing of a speed limit.
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
    // The speed last measured, which the account manager records for sharing its budgets.
    return users.valid() &&
           users->GetDownloadLimitSpeed(m_strUserName, m_nMeasuredSpeed, m_nSessionId, false) <= 0;
}

int data_session::SendFile(int fd, int64_t offset, int length, bool first) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bClosing || m_bFinished || length < 0 || fd < 0 || weak_from_this().expired() ||
        m_filePiece.left > 0 || !m_sendQueue.empty()) {
        return 0;
    }
    if (!AdmitDownloadBytes(length, first)) {
        return 0;
    }
    if (first) {
        // Room for a whole piece: fewer waits for the socket between sendfile calls.
        boost::system::error_code ignored;
        m_socket.set_option(boost::asio::socket_base::send_buffer_size(kFilePieceBuffer), ignored);
    }
    m_filePiece = FilePiece{fd, offset, length, 0};
    if (first && length <= kSendAtOnceBytes) {
        boost::system::error_code error;
        if (!SendPieceNow(error)) {
            // The completion asks the handler for what comes next: it waits for the end of the
            // begin (AfterTransferBegun), on this thread.
            m_bPieceSentAtBegin = true;
            m_pieceError = error;
            return 1;
        }
        m_socket.async_wait(tcp::socket::wait_write, Bind(&data_session::handle_sendfile_wait));
        return 1;
    }
    // Never from the caller's stack: the completion asks the handler for the next piece.
    boost::asio::post(m_strand, [self = shared_from_this()] {
        std::lock_guard<std::recursive_mutex> held(self->m_mutex);
        self->ContinueSendFile();
    });
    return 1;
}

void data_session::AfterTransferBegun() {
    if (m_bPieceSentAtBegin) {
        m_bPieceSentAtBegin = false;
        CompletePiece(m_pieceError);
    }
}

bool data_session::SendPieceNow(boost::system::error_code& error) {
    m_socket.native_non_blocking(true, error);
    while (!error && m_filePiece.left > 0) {
        off_t position = static_cast<off_t>(m_filePiece.offset);
        const ssize_t sent = ::sendfile(m_socket.native_handle(), m_filePiece.fd, &position,
                                        static_cast<size_t>(m_filePiece.left));
        if (sent > 0) {
            m_filePiece.offset += sent;
            m_filePiece.left -= sent;
            m_filePiece.sent += sent;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            // Zero bytes: the file ended before the length announced for it.
            error = sent == 0 ? boost::asio::error::eof
                              : boost::system::error_code(errno, boost::system::system_category());
        }
    }
    return false;
}

void data_session::ContinueSendFile() {
    if (m_bFinished || m_bClosing) {
        return;
    }
    boost::system::error_code error;
    if (SendPieceNow(error)) {
        m_socket.async_wait(tcp::socket::wait_write, Bind(&data_session::handle_sendfile_wait));
        return;
    }
    CompletePiece(error);
}

void data_session::CompletePiece(const boost::system::error_code& error) {
    const auto bytes = static_cast<std::size_t>(m_filePiece.sent);
    m_filePiece = FilePiece{};
    handle_write(error, bytes);
}

void data_session::handle_sendfile_wait(const boost::system::error_code& error) {
    if (error) {
        CompletePiece(error);
        return;
    }
    ContinueSendFile();
}

void data_session::StartWriteFront() {
    AsyncWrite(boost::asio::buffer(m_sendQueue.front()), Bind(&data_session::handle_write));
}

void data_session::handle_write(const boost::system::error_code& error, std::size_t bytes) {
    if (m_bFinished) {
        return;
    }
    // A write that failed may still have carried part of its bytes.
    m_nTransfered += static_cast<int64_t>(bytes);
    m_nStatBytes += static_cast<int64_t>(bytes);
    if (error || !Present<CConnectionManager>(m_strDomainName) ||
        !Present<CUserManager>(m_strDomainName)) {
        OnTransferError();
        Close();
        return;
    }
    // Chunks are queued only where a speed limit may be in force; pieces sent from the file
    // went out under none.
    const bool queued = !m_sendQueue.empty();
    if (queued) {
        m_sendQueue.pop_front();
    }
    if (!m_sendQueue.empty()) {
        StartWriteFront();
    } else if (m_nTransfered == m_nDataLength) {
        int64_t owed = 0;
        if (m_nTransferKind == TRANSFER_KIND_DOWNLOAD) {
            FinalStatistics(false);
            // What the last chunk was sent ahead of the grant is owed before the final reply,
            // as after any other chunk: a small file is a last chunk alone.
            owed = queued ? PaceDelay(static_cast<int64_t>(bytes), false) : 0;
        }
        // The client has all the data once the connection closes: it need not wait for the
        // bookkeeping of the end.
        EndStreamBeforeReply();
        if (owed > 0) {
            m_nLastActiveTime = NowMs();
            m_limitTimer.expires_after(std::chrono::milliseconds(owed));
            m_limitTimer.async_wait(Bind(&data_session::handle_paid_end));
            return;
        }
        OnTransferEnd();
        FinishSending();
    } else if (m_nTransferKind == TRANSFER_KIND_DOWNLOAD) {
        m_nLastActiveTime = NowMs();
        ReportStatistics(false);
        Pace(static_cast<int64_t>(bytes), false);
    } else {
        m_nLastActiveTime = NowMs();
        OnTransfered();
    }
}

void data_session::FinishSending() { Close(); }

void data_session::EndStreamBeforeReply() {
    boost::system::error_code ignored;
    if (m_socket.is_open()) {
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }
}

void data_session::ReportStatistics(bool upload) {
    const double seconds = static_cast<double>(m_nLastActiveTime - m_nStatTime) / 1000.0;
    if (seconds < 0.1 || m_nStatBytes < kAccountingStep) {
        return;
    }
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (users.valid()) {
            if (upload) {
                users->UpdateTotalReceiveByte(m_strUserName, m_nStatBytes, m_strFilePath);
            } else {
                users->UpdateTotalSendByte(m_strUserName, m_nStatBytes, m_strFilePath);
            }
        }
    }
    {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomainName));
        if (connections.valid()) {
            connections->IncTransfStatis(upload, m_nSessionId, m_nStatBytes, seconds, nullptr);
        }
    }
    m_nStatBytes = 0;
    m_nStatTime = m_nLastActiveTime;
}

void data_session::FinalStatistics(bool upload) {
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (users.valid()) {
            // The results only matter for the bytes they account.
            if (upload) {
                users->UpdateTotalReceiveByte(m_strUserName, m_nStatBytes, m_strFilePath);
                users->ChargeUserQuota(m_strUserName, m_nLimitBytes);
                m_nQuotaBooked += m_nLimitBytes;
                users->CheckUploadLimit(m_strUserName, m_nLimitBytes, true);
            } else {
                users->UpdateTotalSendByte(m_strUserName, m_nStatBytes, m_strFilePath);
                users->CheckDownloadLimit(m_strUserName, m_nLimitBytes, true);
            }
        }
    }
    double seconds = static_cast<double>(NowMs() - m_nStatTime) / 1000.0;
    if (seconds <= 0) {
        seconds = 0.001;
    }
    if (m_nStatBytes > 0) {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomainName));
        if (connections.valid()) {
            connections->IncTransfStatis(upload, m_nSessionId, m_nStatBytes, seconds, nullptr);
        }
    }
    m_nStatBytes = 0;
    m_nLimitBytes = 0;
}

void data_session::Pace(int64_t bytes, bool upload) {
    const int64_t delay = PaceDelay(bytes, upload);
    if (delay <= 0) {
        OnTransfered();
        return;
    }
    m_limitTimer.expires_after(std::chrono::milliseconds(delay));
    m_limitTimer.async_wait(Bind(&data_session::handle_limit));
}

int64_t data_session::PaceDelay(int64_t bytes, bool upload) {
    // With no limit in force the limits are asked once per accounting step, not per block:
    // each ask takes the account manager's lock.
    if (m_bLimitAsked && m_nLastSpeedLimit <= 0 && m_nUnpacedBytes + bytes < kAccountingStep) {
        m_nUnpacedBytes += bytes;
        m_nSpeedBytes += bytes;
        return 0;
    }
    m_bLimitAsked = true;
    m_nUnpacedBytes = 0;
    int64_t window = NowMs() - m_nSpeedTime;
    int speed = 0;
    if (window > 0) {
        speed = static_cast<int>((m_nSpeedBytes * 1000) / (window * 1024));
    }
    if (speed == 0) {
        const double age = static_cast<double>(m_nLastActiveTime - m_nStartTime) / 1000.0;
        if (age > 0) {
            speed = static_cast<int>(static_cast<double>(m_nTransfered / 1024) / age);
        }
    }
    int limit = 0;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (users.valid()) {
            limit = upload
                        ? users->GetUploadLimitSpeed(m_strUserName, speed, m_nSessionId, false)
                        : users->GetDownloadLimitSpeed(m_strUserName, speed, m_nSessionId, false);
        }
    }
    m_nMeasuredSpeed = speed;
    if (limit != m_nLastSpeedLimit) {
        m_nSpeedTime = NowMs();
        m_nSpeedBytes = 0;
        m_nLastSpeedLimit = limit;
    }
    m_nSpeedBytes += bytes;
    if (limit <= 0) {
        return 0;
    }
    const int64_t due = (m_nSpeedBytes * 1000) / (static_cast<int64_t>(limit) * 1024);
    const int64_t delay = due - (NowMs() - m_nSpeedTime);
    if (upload) {
        DynamicAdjustRecvBuf(speed, limit);
    } else if (m_pHandler) {
        m_pHandler->DynamicAdjustBuffer(speed, limit);
    }
    return delay;
}

void data_session::handle_limit(const boost::system::error_code& error) {
    if (!error && !m_bClosing) {
        OnTransfered();
        return;
    }
    // The connection closed while the transfer waited for its pace.
    OnTransferError();
}

void data_session::handle_paid_end(const boost::system::error_code& error) {
    // Every byte has gone: a close meanwhile (the session ending) still ends a complete
    // transfer, only without its reply; an abort has ended it already.
    OnTransferEnd();
    if (!error && !m_bClosing) {
        FinishSending();
    }
}

void data_session::CountCutTransfer() {
    if (m_nTransferKind == TRANSFER_KIND_DOWNLOAD) {
        // Bytes admitted with a piece that never went out are not charged.
        const int64_t charged = m_nAdmittedBytes - m_nLimitBytes;
        m_nLimitBytes = std::clamp<int64_t>(m_nTransfered - charged, 0, m_nLimitBytes);
        FinalStatistics(false);
    } else if (m_nTransferKind == TRANSFER_KIND_UPLOAD) {
        FinalStatistics(true);
    }
}

void data_session::handle_clear_transfer_speed(const boost::system::error_code& error) {
    if (error || m_bClosing) {
        return;
    }
    int timeout_minutes = 0;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (!users.valid()) {
            return;
        }
        const int64_t idle = NowMs() - m_nLastActiveTime;
        if ((m_nTransferKind == TRANSFER_KIND_UPLOAD ||
             m_nTransferKind == TRANSFER_KIND_DOWNLOAD) &&
            m_bBegun && idle > m_timing.SpeedZeroAfter.count()) {
            users->SetTransferSpeedZero(m_strUserName, m_nSessionId);
        }
        timeout_minutes = users->GetTransferTimeOut(m_strUserName);
    }
    const int64_t idle = NowMs() - m_nLastActiveTime;
    if (timeout_minutes > 0 && idle > timeout_minutes * m_timing.TimeoutMinute.count()) {
        OnTransferError();
        Close();
        return;
    }
    StartIdlePoll();
}

void data_session::Close() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bClosing) {
        return;
    }
    m_bClosing = true;
    boost::system::error_code ignored;
    CloseListener();
    if (m_socket.is_open()) {
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }
    m_listenTimer.cancel();
    m_limitTimer.cancel();
    m_idleTimer.cancel();
}
