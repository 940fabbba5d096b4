#include "sftp/sftp_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <utility>

#include <libssh/ssh2.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>

#include "accounts/account_codes.h"
#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/ip_rule.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/server_record_lists.h"
#include "core/global_function.h"
#include "core/heap_trim.h"
#include "core/io_service.h"
#include "core/registry.h"
#include "domain/connection.h"
#include "domain/connection_manager.h"
#include "domain/domain_tls_context.h"
#include "sftp/socket_arrivals.h"
#include "sftp/ssh_channel_close.h"
#include "sftp/ssh_event_sink.h"
#include "sftp/ssh_refusal.h"
#include "vfs/user_file_manager.h"

namespace {

constexpr const char* kDefaultBanner = "TulmFTPServer";
constexpr int kMaxBannerLength = 30;
constexpr const char* kDefaultHostKeyList = "ssh-rsa,rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp256";
constexpr long kSshTimeoutSeconds = 30;
constexpr auto kFirstCloseDelay = std::chrono::milliseconds(50);

// Peer or local address text; an IPv4 peer of a dual-stack socket is shown as IPv4.
CStdStr AddressText(const boost::asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return address.to_v6().to_v4().to_string();
    }
    return address.to_string();
}

bool FileExists(const CStdStr& path) {
    boost::system::error_code error;
    return boost::filesystem::exists(path.c_str(), error);
}

bool ReadWholeFile(const CStdStr& path, CStdStr& text) {
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return true;
}

// A private key from its file text; null when it does not load with the pass phrase.
ssh_key ImportPrivateKey(const CStdStr& text, const CStdStr& pass_phrase) {
    ssh_key key = nullptr;
    // An empty pass phrase is passed as such: without one the library would prompt on the
    // terminal for a protected key.
    if (ssh_pki_import_privkey_base64(text.c_str(), pass_phrase.c_str(), nullptr, nullptr, &key) !=
        SSH_OK) {
        ssh_key_free(key);
        return nullptr;
    }
    return key;
}

// The bind owns a key it takes; one it refuses (an unusable type or size) is freed here.
void HandKeyToBind(ssh_bind bind, ssh_key key) {
    if (ssh_bind_options_set(bind, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
        ssh_key_free(key);
    }
}

// The software name the domain's server sends in its identification string.
CStdStr DomainBanner(const CStdStr& domain) {
    CStdStr banner;
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
    if (options.valid()) {
        banner = options->GetOptionStr(DomainOption::SSH_Banner);
    }
    if (banner.empty() || banner.GetLength() > kMaxBannerLength) {
        banner = kDefaultBanner;
    }
    return banner;
}

// Serialises the first creation of the default host key between sessions set up at once.
std::mutex& HostKeyCreationMutex() {
    static std::mutex mutex;
    return mutex;
}

// What a crowd of sessions held (request and reply buffers, the library's packets, their
// threads' heaps) goes back once most have ended; the trim comes later than the members' end.
CHeapTrimOnDrain g_live_sessions{8};

}  // namespace

SFTPsession::SFTPsession(CStdStr domain, CStdStr client_address)
    : m_strDomain(std::move(domain)),
      m_strand(boost::asio::make_strand(g_io_service())),
      m_timerClose(g_io_service()),
      m_timerGrace(g_io_service()),
      m_timerPlace(g_io_service()) {
    if (!client_address.empty()) {
        m_strClientAddress = std::move(client_address);
    }
    g_live_sessions.Opened();
}

SFTPsession::~SFTPsession() {
    // The budget reads the socket while the connection holds its place: the place goes first.
    m_placeTurn.Release();
    m_startup.Release();
    m_slot.Release();
    FreeSshObjects();
    if (m_nSocketFd >= 0) {
        ::close(m_nSocketFd);
    }
    g_live_sessions.Closed();
}

void SFTPsession::createthread(std::unique_ptr<tcp::socket> socket) {
    std::shared_ptr<SFTPsession> self = shared_from_this();
    m_sshOwner = std::this_thread::get_id();
    m_connectedAt = std::chrono::steady_clock::now();
    if (socket && socket->is_open()) {
        // A reply's short last segment must not wait for the client's delayed ACK.
        boost::system::error_code error;
        socket->set_option(tcp::no_delay(true), error);
        m_peerEndpoint = socket->remote_endpoint(error);
        if (!error) {
            m_localEndpoint = socket->local_endpoint(error);
        }
        const int descriptor = socket->release(error);
        if (!error && descriptor >= 0) {
            m_nSocketFd = descriptor;
            // Not inherited by the programs that event actions start.
            ::fcntl(m_nSocketFd, F_SETFD, FD_CLOEXEC);
        }
    }
    bool ready = false;
    try {
        ready = m_nSocketFd >= 0 && init_session();
    } catch (const std::exception&) {
        ready = false;
    }
    Launch(ready);
}

void SFTPsession::Launch(bool ready) {
    std::shared_ptr<SFTPsession> self = shared_from_this();
    if (ready) {
        try {
            // The key exchange's grace runs from the place's being given (the wait for it was the
            // server's), the identification's and the login's from the connection.
            const auto now = std::chrono::steady_clock::now();
            m_keyExchangeDeadline = now + std::chrono::milliseconds(ms_nKeyExchangeGraceMs.load());
            ArmLoginGrace(
                std::min(m_keyExchangeDeadline, m_connectedAt + CSshStartups::kIdentificationAge) -
                now);
            m_sshOwner = std::thread::id();
            std::thread([self]() mutable {
                self->m_sshOwner = std::this_thread::get_id();
                self->start();
                self.reset();
                // The packets and buffers of the session go back with the thread, rather than
                // staying with its heap.
                g_TrimThreadHeap();
            }).detach();
            return;
        } catch (const std::exception&) {
            m_sshOwner = std::this_thread::get_id();
            SetCloseReason("Internal error.");
        }
    }
    if (!m_bRefusing && !m_bWaitingForPlace) {
        close();
    }
    if (!m_bWaitingForPlace) {
        m_startup.Release();
        m_slot.Release();
    }
    m_sshOwner = std::thread::id();
}

bool SFTPsession::init_session() {
    {
        CMultiBase<COptionManager>::PTR options(
            CMultiBase<COptionManager>::getinstance(m_strDomain));
        CMultiBase<CUserFileManager>::PTR files(
            CMultiBase<CUserFileManager>::getinstance(m_strDomain));
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (!options.valid() || !files.valid() || !connections.valid()) {
            return false;
        }
    }
    GetClientSockInfo(m_strClientAddress, m_strClientPort);
    GetServerSockInfo(m_strLocalAddress, m_strLocalPort);

    m_strBanner = DomainBanner(m_strDomain);
    CStdStr reason;
    if (CheckIpBlocked(m_strClientAddress)) {
        reason.Format("The IP %s is banned permanently.", m_strClientAddress.c_str());
        SetCloseReason(reason);
        return false;
    }
    {
        int seconds = 0;
        {
            CMultiBase<CConnectionManager>::PTR connections(
                CMultiBase<CConnectionManager>::getinstance(m_strDomain));
            if (!connections.valid()) {
                return false;
            }
            seconds = connections->HammerSecondsLeft(m_strClientAddress);
        }
        if (seconds > 0) {
            reason = BlockedReason();
            SetCloseReason(reason);
            RefuseBeforeExchange(SSH2_DISCONNECT_HOST_NOT_ALLOWED_TO_CONNECT,
                                 BlockedClientText(reason, seconds));
            return false;
        }
    }
    return AdmitStartup() && SetUpAdmitted();
}

CStdStr SFTPsession::BlockedReason() const {
    CStdStr reason;
    reason.Format("The IP %s is banned temporarily.", m_strClientAddress.c_str());
    return reason;
}

CStdStr SFTPsession::BlockedClientText(const CStdStr& reason, int seconds) {
    CStdStr told;
    told.Format("%s Try again in %d seconds.", reason.c_str(), seconds);
    return told;
}

void SFTPsession::EndBlockedSession() {
    int seconds = 0;
    {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (connections.valid()) {
            seconds = connections->HammerSecondsLeft(m_strClientAddress);
        }
    }
    const CStdStr reason = BlockedReason();
    SetCloseReason(reason);
    const CStdStr told = seconds > 0 ? BlockedClientText(reason, seconds) : reason;
    ssh_session_set_disconnect_message(m_session, told.c_str());
}

bool SFTPsession::SetUpAdmitted() {
    {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        if (!connections.valid()) {
            return false;
        }
        CConnection record;
        record.m_strUser = "<not logged in>";
        record.m_strIP = m_strClientAddress;
        record.m_strDir = "/";
        record.m_nProtocol = CON_PROTOCOL_SSH;
        record.m_pSftpSession = this;
        const long id = connections->AddConnection(record);
        if (id <= 0) {
            SetCloseReason("Internal error.");
            return false;
        }
        m_nConnectionId = id;
    }
    CStdStr line;
    line.Format("Connected from %s (local address %s, port %s)", m_strClientAddress.c_str(),
                m_strLocalAddress.c_str(), m_strLocalPort.c_str());
    AddToDomainLog(line, DOMAIN_LOG_SECURITY);

    // The library's own descriptor, made only once the place is given: a connection waiting for
    // one holds a single descriptor.
    if (!m_sink.Open()) {
        SetCloseReason("Internal error.");
        return false;
    }
    m_bind = ssh_bind_new();
    if (!m_bind) {
        return false;
    }
    ssh_bind_set_blocking(m_bind, 1);
    // Only the installation's settings configure the server: the library would otherwise read
    // the machine-wide server configuration file, which may change the algorithms offered.
    bool process_config = false;
    ssh_bind_options_set(m_bind, SSH_BIND_OPTIONS_PROCESS_CONFIG, &process_config);
    m_session = ssh_new();
    if (!m_session) {
        AddToDomainLog("Failed to create the ssh session.", DOMAIN_LOG_SECURITY);
        return false;
    }
    if (!LoadHostKeys()) {
        return false;
    }

    const int log_level =
        CSingletonBase<CGlobalOptionManager>::instance()->GetOptionVal(GlobalOption::SSHLogLevel);
    ssh_bind_options_set(m_bind, SSH_BIND_OPTIONS_BANNER, m_strBanner.c_str());
    ssh_bind_options_set(m_bind, SSH_BIND_OPTIONS_LOG_VERBOSITY, &log_level);
    ApplyAlgorithmOptions();
    const long timeout = kSshTimeoutSeconds;
    ssh_options_set(m_session, SSH_OPTIONS_TIMEOUT, &timeout);

    const bool bound = ssh_bind_accept_fd(m_bind, m_session, m_sink.LibraryEnd()) == SSH_OK;
    // A failed bind may or may not have given the descriptor to the session: whoever holds it
    // closes it, once.
    if (bound || ssh_get_fd(m_session) == m_sink.LibraryEnd()) {
        m_sink.LibraryTook();
    }
    if (!bound) {
        line.Format("Failed to bind the native socket: %s", ssh_get_error(m_bind));
        AddToDomainLog(line, DOMAIN_LOG_SECURITY);
        return false;
    }
    return true;
}

bool SFTPsession::LoadHostKeys() {
    CStdStr key_name;
    {
        CMultiBase<COptionManager>::PTR options(
            CMultiBase<COptionManager>::getinstance(m_strDomain));
        if (options.valid()) {
            key_name = options->GetOptionStr(DomainOption::SSH_Name);
        }
    }
    CServerRecordLists records;
    CSSHKey record;
    CStdStr key_path;
    CStdStr pass_phrase;
    if (records.GetSshOpt(key_name, record) && records.CheckSshOpt(key_name)) {
        key_path = record.KeyPath;
        pass_phrase = record.PassWord;
    } else {
        key_path = g_DefaultSshRsaKeyPath();
    }
    CStdStr text;
    bool loaded = false;
    try {
        std::lock_guard<std::mutex> lock(HostKeyCreationMutex());
        if (!FileExists(key_path)) {
            // Created 0600 and never over an existing file.
            if (!g_LoadOrCreateSshHostKey(key_path, false, text)) {
                AddToDomainLog("Failed to create the ssh host key.", DOMAIN_LOG_SECURITY);
                return false;
            }
            loaded = true;
        }
    } catch (const std::exception&) {
        AddToDomainLog("Failed to create the ssh host key.", DOMAIN_LOG_SECURITY);
        return false;
    }
    if (!loaded && !ReadWholeFile(key_path, text)) {
        text.clear();
    }
    // A key that does not load leaves the bind without it, and binding the socket then fails
    // with the library's message.
    if (ssh_key rsa = ImportPrivateKey(text, pass_phrase)) {
        HandKeyToBind(m_bind, rsa);
    }

    if (CSingletonBase<CGlobalOptionManager>::instance()->GetOptionVal(
            GlobalOption::DisableECDSAKey) == 0) {
        CStdStr ecdsa_text;
        if (ReadWholeFile(g_DefaultSshEcdsaKeyPath(), ecdsa_text)) {
            ssh_key ecdsa = ImportPrivateKey(ecdsa_text, "");
            if (ecdsa && ssh_key_type(ecdsa) == SSH_KEYTYPE_ECDSA_P256) {
                HandKeyToBind(m_bind, ecdsa);
            } else {
                ssh_key_free(ecdsa);
            }
        }
    }
    return true;
}

void SFTPsession::ApplyAlgorithmOptions() {
    CGlobalOptionManager* global = CSingletonBase<CGlobalOptionManager>::instance();
    const CStdStr host_keys = global->GetOptionStr(GlobalOption::SFTPHostKey);
    if (!host_keys.empty() && host_keys != kDefaultHostKeyList) {
        ssh_options_set(m_session, SSH_OPTIONS_HOSTKEYS, host_keys.c_str());
    }
    const CStdStr kex = global->GetOptionStr(GlobalOption::SFTPKexAlgos);
    ssh_options_set(m_session, SSH_OPTIONS_KEY_EXCHANGE, kex.c_str());
    const CStdStr ciphers = global->GetOptionStr(GlobalOption::SFTPEncAlgos);
    ssh_options_set(m_session, SSH_OPTIONS_CIPHERS_S_C, ciphers.c_str());
    ssh_options_set(m_session, SSH_OPTIONS_CIPHERS_C_S, ciphers.c_str());
    const CStdStr macs = global->GetOptionStr(GlobalOption::SFTPMacAlgos);
    ssh_options_set(m_session, SSH_OPTIONS_HMAC_S_C, macs.c_str());
    ssh_options_set(m_session, SSH_OPTIONS_HMAC_C_S, macs.c_str());
}

void SFTPsession::SetLoginGrace(std::chrono::milliseconds key_exchange,
                                std::chrono::milliseconds login) {
    ms_nKeyExchangeGraceMs =
        key_exchange.count() > 0 ? key_exchange.count() : kKeyExchangeGrace.count();
    ms_nLoginGraceMs = login.count() > 0 ? login.count() : kLoginGrace.count();
}

void SFTPsession::ArmLoginGrace(std::chrono::steady_clock::duration delay) {
    boost::asio::post(m_strand, [self = shared_from_this(), delay] {
        self->m_timerGrace.expires_after(delay);
        self->m_timerGrace.async_wait(boost::asio::bind_executor(
            self->m_strand,
            [self](const boost::system::error_code& error) { self->handle_login_grace(error); }));
    });
}

void SFTPsession::handle_login_grace(const boost::system::error_code& error) {
    if (error || m_bAuthenticated || m_bClosing) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto login_deadline = m_connectedAt + std::chrono::milliseconds(ms_nLoginGraceMs.load());
    // A client sends its identification at once: a connection that has not is none, and holds
    // no place (nor thread) longer.
    if (!m_bIdentified && !m_bKeysExchanged &&
        g_PeekSshIdentification(m_nSocketFd) != CIdentificationSeen::Whole &&
        now >= m_connectedAt + CSshStartups::kIdentificationAge) {
        SetCloseReason("The client sent no SSH identification within 2 seconds of connecting.");
        close();
        return;
    }
    if (!m_bKeysExchanged && now >= m_keyExchangeDeadline) {
        CStdStr reason;
        reason.Format(
            "Login grace time exceeded: the key exchange did not finish within %lld seconds.",
            static_cast<long long>((ms_nKeyExchangeGraceMs.load() + 999) / 1000));
        SetCloseReason(reason);
        close();
        return;
    }
    if (now >= login_deadline) {
        SetCloseReason("Login grace time exceeded.");
        close();
        return;
    }
    m_timerGrace.expires_at(m_bKeysExchanged ? login_deadline
                                             : std::min(m_keyExchangeDeadline, login_deadline));
    m_timerGrace.async_wait(boost::asio::bind_executor(
        m_strand, [self = shared_from_this()](const boost::system::error_code& wait_error) {
            self->handle_login_grace(wait_error);
        }));
}

bool SFTPsession::CheckIpBlocked(const CStdStr& address) {
    std::vector<CBlockedIp> domain_rules;
    {
        CMultiBase<COptionManager>::PTR options(
            CMultiBase<COptionManager>::getinstance(m_strDomain));
        if (options.valid()) {
            std::vector<CWhitelistIp> white_list;
            options->GetWhiteList(white_list);
            if (g_IsIpWhitelisted(white_list, address)) {
                return false;
            }
            options->GetBlockIpList(domain_rules);
        }
    }
    std::vector<CBlockedIp> server_rules;
    CServerRecordLists().GetBlockIpList(server_rules);
    return !g_IsIpAdmitted(domain_rules, server_rules, address);
}

void SFTPsession::GetClientSockInfo(CStdStr& address, CStdStr& port) {
    if (m_nSocketFd < 0) {
        return;
    }
    port.Format("%d", static_cast<int>(m_peerEndpoint.port()));
    address = m_strClientAddress.empty() ? CStdStr(AddressText(m_peerEndpoint.address()))
                                         : m_strClientAddress;
}

void SFTPsession::GetServerSockInfo(CStdStr& address, CStdStr& port) {
    if (m_nSocketFd < 0) {
        return;
    }
    address = AddressText(m_localEndpoint.address());
    port.Format("%d", static_cast<int>(m_localEndpoint.port()));
}

void SFTPsession::AddToDomainLog(const CStdStr& text, int category, CDomainLog::Cap cap) {
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
    if (log.valid()) {
        log->AddLog(category, g_SessionIdTag(m_nConnectionId) + text, cap,
                    CLogOwner::Account(m_strUser));
    }
}

void SFTPsession::SetCloseReason(const CStdStr& reason) {
    std::lock_guard<std::recursive_mutex> lock(m_closeLock);
    if (m_strCloseReason.empty()) {
        m_strCloseReason = reason;
    }
}

CStdStr SFTPsession::GetCloseReason() {
    std::lock_guard<std::recursive_mutex> lock(m_closeLock);
    return m_strCloseReason;
}

bool SFTPsession::OwnsSshObjects() const { return m_sshOwner.load() == std::this_thread::get_id(); }

void SFTPsession::ShutdownConnection() {
    if (m_nSocketFd >= 0) {
        // Both descriptors name one connection: the SSH library's blocked call wakes up too.
        ::shutdown(m_nSocketFd, SHUT_RDWR);
    }
}

void SFTPsession::FreeSshObjects() {
    std::lock_guard<std::recursive_mutex> lock(m_closeLock);
    if (m_channel) {
        // close() has usually closed it already; a second close would wait to send again.
        if (ssh_channel_is_open(m_channel)) {
            ssh_channel_close(m_channel);
        }
        ssh_channel_free(m_channel);
        m_channel = nullptr;
    }
    if (m_session) {
        ssh_disconnect(m_session);
        ssh_free(m_session);
        m_session = nullptr;
    }
    if (m_bind) {
        ssh_bind_free(m_bind);
        m_bind = nullptr;
    }
    m_readBuffer.reset();
    CStdStr().swap(m_strArrived);
    CStdStr().swap(m_strFirstPacket);
}

void SFTPsession::close() {
    std::lock_guard<std::recursive_mutex> lock(m_closeLock);
    if (m_bClosing.exchange(true)) {
        return;
    }
    if (OwnsSshObjects()) {
        if (m_channel && m_bRefusedAtLogin) {
            // The disconnect carries the reason; the library frees the channel with it. The
            // session thread then waits for the client to close (AwaitRefusedClient).
            LetNextPacketLeave();
            ssh_disconnect(m_session);
            m_channel = nullptr;
        } else if (m_channel) {
            // scp and sftp report their run by the exit status, as for a program at the other
            // end; without one they count even a complete copy as failed.
            if (ssh_channel_is_open(m_channel)) {
                ssh_channel_request_send_exit_status(m_channel, m_bClientEnded ? 0 : 1);
            }
            // WinSCP takes an EOF before the close as an error.
            if (m_strClientIdentification.Left(14) == "SSH-2.0-WinSCP") {
                g_CloseChannelWithoutEof(m_channel);
            } else {
                ssh_channel_close(m_channel);
            }
            if (m_bGivingWay) {
                // A session that gave way to another account tells its client why, in a
                // disconnect that leaves before the connection closes; the library frees the
                // channel with it.
                ssh_session_set_disconnect_message(m_session, m_strGaveWayText.c_str());
                LetNextPacketLeave();
                ssh_disconnect(m_session);
                m_channel = nullptr;
            }
        } else if (m_session) {
            ssh_disconnect(m_session);
            ShutdownConnection();
        } else {
            ShutdownConnection();
        }
    } else {
        ShutdownConnection();
    }
    try {
        m_timerClose.expires_after(kFirstCloseDelay);
        m_timerClose.async_wait(boost::asio::bind_executor(
            m_strand, [self = shared_from_this()](const boost::system::error_code& error) {
                self->handle_close(error);
            }));
    } catch (const std::exception&) {
    }
}

void SFTPsession::handle_close(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    m_timerGrace.cancel();
    bool logged_in = false;
    {
        // Taken with the admission step, so a login either counts here or is undone there.
        std::lock_guard<std::recursive_mutex> lock(m_closeLock);
        if (m_nEnded.exchange(1) != 0) {
            return;
        }
        logged_in = m_bLoggedIn;
    }
    // Without its registry the domain is gone, and with it every pointer to this session.
    CMultiBase<CConnectionManager>::PTR connections(
        CMultiBase<CConnectionManager>::getinstance(m_strDomain));
    if (!connections.valid()) {
        return;
    }
    CStdStr line;
    if (!m_strClientAddress.empty()) {
        line.Format("Closed session, disconnected from %s", m_strClientAddress.c_str());
    }
    const CStdStr reason = GetCloseReason();
    if (!reason.empty()) {
        line += ". The reason is: " + reason;
    }
    AddToDomainLog(line, DOMAIN_LOG_SECURITY,
                   logged_in ? CDomainLog::Cap::Exempt : CDomainLog::Cap::Applies);
    if (logged_in) {
        ISshEventSink* events = g_GetSshEventSink();
        if (events && events->HasEventManager(m_strDomain)) {
            events->DoSSHEvent(m_strDomain, SSH_EVENT_USER_DISCONNECT, m_nConnectionId);
        }
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (users.valid()) {
            users->DecUserConnection(m_strUser, m_strClientAddress);
        }
    }
    // Removed even when the account manager has gone: the registry must not keep a pointer to
    // a session that is about to be freed.
    connections->DelConnection(m_nConnectionId);
}

std::shared_ptr<SFTP_Session_Interface> g_CreateSftpSession(const CStdStr& domain,
                                                            const CStdStr& client_address) {
    try {
        return std::make_shared<SFTPsession>(domain, client_address);
    } catch (const std::exception&) {
        return nullptr;
    }
}
