#include "ftp/ftp_session.h"

#include <poll.h>

#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/write.hpp>

#include "config/option_table.h"
#include "core/checksum_queue.h"
#include "core/heap_trim.h"
#include "core/io_service.h"
#include "core/registry.h"
#include "domain/domain.h"

namespace {

// Replies left unsent beyond which the client's commands are no longer read: one that sends
// commands and never reads the answers must not make the queue grow without bound.
constexpr std::size_t kMaxUnsentReplies = 64 * 1024;

// What a crowd of sessions held (replies, transfer buffers) goes back once most have ended.
CHeapTrimOnDrain g_live_sessions{8};

}  // namespace

session::session(const CStdStr& domain, tcp::socket socket)
    : session(domain, std::move(socket), Timing()) {}

session::session(const CStdStr& domain, tcp::socket socket, const Timing& timing)
    : m_strand(boost::asio::make_strand(g_ContextOf(socket.get_executor()))),
      m_pParser(std::make_unique<CCommandParser>(this, domain)),
      m_socket(std::move(socket)),
      m_closeTimer(m_strand.get_inner_executor()),
      m_timeoutTimer(m_strand.get_inner_executor()),
      m_strDomain(domain),
      m_lastActivity(std::chrono::steady_clock::now()),
      m_timing(timing) {
    // Urgent data (the Telnet sequence clients send before ABOR) stays in the stream, where the
    // line assembler takes it out.
    boost::system::error_code ignored;
    m_socket.set_option(boost::asio::socket_base::out_of_band_inline(true), ignored);
    g_live_sessions.Opened();
}

session::~session() {
    g_live_sessions.Closed();
    // Only when the I/O service dropped our handlers unrun: the registry must not keep a pointer
    // to this object.
    if (!m_bInterpreterClosed) {
        try {
            m_pParser->Close();
        } catch (const std::exception&) {
        }
    }
}

bool session::GetPeerName(CStdStr& address, CStdStr& port) {
    boost::system::error_code error;
    const tcp::endpoint remote = m_socket.remote_endpoint(error);
    port.Format("%d", error ? 0 : static_cast<int>(remote.port()));
    if (!m_strRealClientAddress.empty()) {
        address = m_strRealClientAddress;
    } else {
        address = error ? CStdStr() : CStdStr(remote.address().to_string());
    }
    return true;
}

bool session::GetServerName(CStdStr& address, CStdStr& port) {
    boost::system::error_code error;
    const tcp::endpoint local = m_socket.local_endpoint(error);
    address = error ? CStdStr() : CStdStr(local.address().to_string());
    port.Format("%d", error ? 0 : static_cast<int>(local.port()));
    return true;
}

void session::start(const CStdStr& client_address, const CStdStr& gateway_name) {
    auto self = shared_from_this();
    boost::asio::dispatch(m_strand, [self, client_address, gateway_name] {
        self->Begin(client_address, gateway_name);
    });
}

void session::Begin(const CStdStr& client_address, const CStdStr& gateway_name) {
    if (!client_address.empty()) {
        m_strRealClientAddress = client_address;
    }
    if (!gateway_name.empty()) {
        m_pParser->SetGatewayName(gateway_name);
    }
    bool implicit_tls = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_bClosed) {
            return;
        }
        implicit_tls = m_bSslWanted;
    }
    // Replies are small and the client waits for each: no delay behind an unacknowledged one.
    boost::system::error_code ignored;
    m_socket.set_option(tcp::no_delay(true), ignored);
    if (implicit_tls) {
        // Registration and the welcome wait for the handshake.
        m_pParser->SetUseSSL(true);
        m_bImplicitStart = true;
        StartHandshake();
    } else {
        m_pParser->SetPeerName();
        m_pParser->SetServerName();
        m_pParser->SendResponse(DomainOption::Message_Welcome);
        StartRead();
    }
    ArmTimeout(m_timing.LoginLimit);
}

void session::Refuse(const CStdStr& reply) {
    auto self = shared_from_this();
    boost::asio::dispatch(m_strand, [self, reply] {
        bool implicit_tls = false;
        {
            std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
            if (self->m_bClosed) {
                return;
            }
            implicit_tls = self->m_bSslWanted;
        }
        if (!implicit_tls) {
            self->m_pParser->SendResponse(reply);
            self->Close();
            return;
        }
        self->m_strRefusal = reply;
        self->StartHandshake();
        self->ArmTimeout(self->m_timing.LoginLimit);
    });
}

void session::Touch() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_lastActivity = std::chrono::steady_clock::now();
}

void session::StartRead() {
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_bClosed) {
            return;
        }
    }
    auto handler = boost::asio::bind_executor(
        m_strand,
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t length) {
            self->handle_read(error, length);
        });
    if (m_bSslEstablished) {
        m_pSslStream->async_read_some(boost::asio::buffer(m_readBuffer), std::move(handler));
    } else {
        m_socket.async_read_some(boost::asio::buffer(m_readBuffer), std::move(handler));
    }
}

void session::handle_read(const boost::system::error_code& error, std::size_t length) {
    if (error) {
        Close();
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_bClosed) {
            return;
        }
    }
    Touch();
    ConsumeInput(m_readBuffer.data(), length);
}

void session::ConsumeInput(const char* data, std::size_t length) {
    const std::size_t taken = m_lines.ParseBuffer(
        data, length,
        [this](const CStdStr& line, bool too_long) { return OnLine(line, too_long); });
    if (m_bReadPaused) {
        m_unparsed.assign(data + taken, length - taken);
        return;
    }
    // After an accepted AUTH the handshake starts once its reply is out, and reads on from there.
    if (m_bSslWanted && !m_bSslEstablished) {
        return;
    }
    StartRead();
}

void session::ResumeRead() {
    m_bReadPaused = false;
    std::string held;
    held.swap(m_unparsed);
    ConsumeInput(held.data(), held.size());
}

bool session::OnLine(const CStdStr& line, bool too_long) {
    if (too_long) {
        m_pParser->RefuseLongLine();
    } else {
        m_pParser->Parse(line);
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bClosed) {
        return false;
    }
    // Bytes that followed an accepted AUTH were sent in plain text: they are dropped, not read as
    // commands of the protected session.
    if (m_bSslWanted && !m_bSslEstablished) {
        return false;
    }
    m_bReadPaused = m_bBlockingWork || m_nUnsentBytes > kMaxUnsentReplies;
    return !m_bReadPaused;
}

int session::Send(const char* data, int length) {
    auto self = weak_from_this().lock();
    if (!self || length < 0) {
        return 1;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_sendQueue.emplace_back(data, static_cast<std::size_t>(length));
        m_nUnsentBytes += static_cast<std::size_t>(length);
        if (m_sendQueue.size() > 1) {
            return 1;  // the write in progress starts the next one
        }
    }
    boost::asio::dispatch(m_strand, [self] { self->StartWrite(); });
    return 1;
}

void session::RunBlocking(std::function<void()> work, std::function<void()> finish) {
    // On the shared service a blocked worker holds up no one else's connection.
    if (&m_strand.get_inner_executor().context() == &g_io_service()) {
        work();
        finish();
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_bBlockingWork = true;
        m_bReadPaused = true;
    }
    g_RunBlockingThen(m_strand, std::move(work), OnReturn(std::move(finish)), m_strDomain);
}

std::function<void()> session::OnReturn(std::function<void()> finish) {
    return [self = shared_from_this(), finish = std::move(finish)] {
        {
            std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
            self->m_bBlockingWork = false;
            // The idle time starts again from the command's end, not from before its work: the
            // idle check must not close the session under the reply it is about to send.
            self->m_lastActivity = std::chrono::steady_clock::now();
            if (self->m_bClosed) {
                return;
            }
        }
        finish();
        bool resume = false;
        {
            std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
            // Too many unread replies: the write that drains them resumes reading.
            resume = !self->m_bClosed && !self->m_bBlockingWork &&
                     self->m_nUnsentBytes <= kMaxUnsentReplies;
        }
        if (resume) {
            self->ResumeRead();
        }
    };
}

void session::RunChecksum(const ChecksumAccount& owner, ChecksumWork work,
                          std::function<void()> finish, ChecksumRefused refused) {
    // Commands that arrive meanwhile wait, as for blocking work.
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_bBlockingWork = true;
        m_bReadPaused = true;
    }
    CChecksumQueue::Shared().Submit(
        owner,
        [self = shared_from_this(),
         work = std::move(work)](const std::function<bool()>& next_turn) {
            const auto gone = [&] { return self->ClientGone() || next_turn(); };
            if (!gone()) {
                work(gone);
            }
        },
        [self = shared_from_this(), done = OnReturn(std::move(finish))] {
            boost::asio::post(self->m_strand, done);
        },
        [self = shared_from_this(), refused = std::move(refused)](ChecksumRefusal why) {
            boost::asio::post(self->m_strand, self->OnReturn([refused, why] { refused(why); }));
        },
        [self = shared_from_this()] { return self->ClientGone(); });
}

bool session::ClientGone() {
    // Reading waits while the work runs, so the client's end is not read but looked for. The
    // socket closes only once m_bClosed is set, which this lock holds off.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bClosed) {
        return true;
    }
    pollfd watched{m_socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&watched, 1, 0) > 0 &&
           (watched.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void session::StartWrite() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Nothing may go out in plain text while the handshake runs; it resumes the queue.
    if (m_bWriting || m_sendQueue.empty() || m_bHandshaking) {
        return;
    }
    m_bWriting = true;
    // Replies queued meanwhile go out in one write.
    while (m_sendQueue.size() > 1) {
        m_sendQueue[0] += m_sendQueue[1];
        m_sendQueue.erase(m_sendQueue.begin() + 1);
    }
    auto handler = boost::asio::bind_executor(
        m_strand, [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            self->handle_write(error);
        });
    const auto buffer = boost::asio::buffer(m_sendQueue.front());
    if (m_bSslEstablished) {
        boost::asio::async_write(*m_pSslStream, buffer, std::move(handler));
    } else {
        boost::asio::async_write(m_socket, buffer, std::move(handler));
    }
}

void session::handle_write(const boost::system::error_code& error) {
    if (error) {
        {
            std::lock_guard<std::recursive_mutex> lock(m_mutex);
            m_bWriting = false;
        }
        Close();
        ShutDownSocket();
        return;
    }
    bool start_handshake = false;
    bool flushed = false;
    bool resume_read = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_lastActivity = std::chrono::steady_clock::now();
        m_bWriting = false;
        if (!m_sendQueue.empty()) {
            m_nUnsentBytes -= m_sendQueue.front().size();
            m_sendQueue.pop_front();
        }
        flushed = m_bClosed && m_sendQueue.empty();
        start_handshake = !m_bClosed && m_sendQueue.empty() && m_bSslWanted && !m_bSslEstablished &&
                          !m_bHandshaking;
        resume_read = !m_bClosed && m_sendQueue.empty() && m_bReadPaused && !m_bBlockingWork;
    }
    if (flushed) {
        ShutDownSocket();
    } else if (start_handshake) {
        StartHandshake();
    } else if (resume_read) {
        ResumeRead();
    } else {
        StartWrite();
    }
}

void session::SetSslLayer(bool on) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (on == m_bSslWanted) {
        return;
    }
    m_bSslWanted = on;
    if (on && !m_pSslStream) {
        try {
            CMultiBase<domain>::PTR owner(CMultiBase<domain>::getinstance(m_strDomain));
            if (owner.valid()) {
                m_pSslStream = std::make_unique<SslStream>(m_socket, owner->GetSSLContext());
            }
        } catch (const std::exception&) {
            m_pSslStream.reset();
        }
    }
}

void session::StartHandshake() {
    bool can_start = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_bClosed) {
            return;
        }
        // Without the domain's TLS context the client cannot be served protected.
        can_start = m_pSslStream != nullptr;
        m_bHandshaking = can_start;
    }
    if (!can_start) {
        Close();
        return;
    }
    m_pSslStream->async_handshake(
        boost::asio::ssl::stream_base::server,
        boost::asio::bind_executor(
            m_strand, [self = shared_from_this()](const boost::system::error_code& error) {
                self->handle_handshake(error);
            }));
}

void session::handle_handshake(const boost::system::error_code& error) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        m_bHandshaking = false;
        if (m_bClosed) {
            return;
        }
    }
    if (error) {
        Close();
        return;
    }
    m_bSslEstablished = true;
    if (!m_strRefusal.empty()) {
        m_pParser->SendResponse(m_strRefusal);
        StartWrite();
        Close();
        return;
    }
    if (m_bImplicitStart) {
        m_bImplicitStart = false;
        m_pParser->SetPeerName();
        m_pParser->SetServerName();
        m_pParser->SendResponse(DomainOption::Message_Welcome);
    }
    StartWrite();
    StartRead();
}

void session::StartTimeout(int seconds) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_idleTimeout = std::chrono::seconds(seconds);
    m_bLoggedIn = true;
    m_bIdleCheck = seconds > 0;
}

void session::ArmTimeout(std::chrono::milliseconds delay) {
    m_timeoutTimer.expires_after(delay);
    m_timeoutTimer.async_wait(boost::asio::bind_executor(
        m_strand, [self = shared_from_this()](const boost::system::error_code& error) {
            self->handle_timeout(error);
        }));
}

void session::handle_timeout(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    bool logged_in = false;
    bool idle_check = false;
    bool idle = false;
    bool blocking_work = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (m_bClosed) {
            return;
        }
        logged_in = m_bLoggedIn;
        idle_check = m_bIdleCheck;
        idle = std::chrono::steady_clock::now() - m_lastActivity >= m_idleTimeout;
        blocking_work = m_bBlockingWork;
    }
    if (!logged_in) {
        Close();
        return;
    }
    if (!idle_check) {
        return;
    }
    // A running data transfer is activity the control connection does not see; a command whose
    // work runs elsewhere (a checksum of a big file) is waiting for the server, not idle.
    if (idle && !blocking_work && !m_pParser->IsTransfering()) {
        m_pParser->TimeOut();
        Close();
        return;
    }
    ArmTimeout(m_timing.IdleCheck);
}

void session::Close() {
    bool closing = false;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        closing = m_bClosed;
        m_bClosed = true;
    }
    auto self = weak_from_this().lock();
    if (!self) {
        return;  // already on its way out
    }
    // Once the daemon has stopped the connection threads nothing runs this session's handlers,
    // also those of a close already under way: the transfer it carries is cut and counted here,
    // while the accounts can still store it.
    if (m_strand.get_inner_executor().context().stopped()) {
        m_pParser->CutDataTransfer();
    }
    if (!closing) {
        boost::asio::dispatch(m_strand, [self] { self->BeginClose(); });
    }
}

void session::BeginClose() {
    m_timeoutTimer.cancel();
    m_closeStarted = std::chrono::steady_clock::now();
    // Replies queued before the close (the QUIT reply, a refusal) still go out; the socket is
    // shut once they have, or when the client does not take them in time.
    if (!RepliesInFlight()) {
        ShutDownSocket();
    }
    ArmClose(m_timing.FirstClosePoll);
}

bool session::RepliesInFlight() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_bWriting || (!m_sendQueue.empty() && !m_bHandshaking);
}

void session::ShutDownSocket() {
    boost::system::error_code ignored;
    if (m_socket.is_open()) {
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }
}

void session::ArmClose(std::chrono::milliseconds delay) {
    m_closeTimer.expires_after(delay);
    m_closeTimer.async_wait(boost::asio::bind_executor(
        m_strand, [self = shared_from_this()](const boost::system::error_code& error) {
            self->handle_close(error);
        }));
}

void session::handle_close(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    const bool lingered = std::chrono::steady_clock::now() - m_closeStarted >= m_timing.CloseLinger;
    if (m_socket.is_open() && (!RepliesInFlight() || lingered)) {
        ShutDownSocket();
    }
    if (m_pParser->HasDataSocket()) {
        m_pParser->DestroyDataSocket();
    }
    // A transfer the close cuts is counted as its connection ends; the end of the session,
    // which stores the account's counters, comes after that.
    if (!m_bInterpreterClosed && (lingered || !m_pParser->HasDataSocket())) {
        m_bInterpreterClosed = true;
        m_pParser->Close();
    }
    // The object goes once this handler returns and the socket's operations have ended.
    if (m_socket.is_open() || m_pParser->HasDataSocket() || !m_bInterpreterClosed) {
        ArmClose(m_timing.ClosePoll);
    }
}

CCommandParser* session::GetCommandParser() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_bClosed ? nullptr : m_pParser.get();
}

bool session::SendResponse(const CStdStr& text) {
    CCommandParser* parser = GetCommandParser();
    if (!parser) {
        return false;
    }
    parser->SendResponse(text);
    return true;
}

int session::GetTransferMode() { return m_pParser->GetTransferMode(); }

int session::GetZlibLevel() { return m_pParser->GetZlibLevel(); }

bool session::HasDataSocket() { return m_pParser->HasDataSocket(); }

void session::DestroyDataSocket() { m_pParser->DestroyDataSocket(); }
