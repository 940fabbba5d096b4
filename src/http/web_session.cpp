#include "http/web_session.h"

#include <sys/sendfile.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "accounts/user_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/checksum_queue.h"
#include "core/heap_trim.h"
#include "core/io_service.h"
#include "core/ip_address.h"
#include "core/registry.h"
#include "domain/domain.h"
#include "http/web_response.h"
#include "http/web_server.h"

using boost::asio::ip::tcp;

namespace {

constexpr int kDefaultRecvSize = 4096;
// The receive buffer a connection starts with: room for a request head with its cookies.
constexpr int kFirstRecvSize = 8192;
// Once the live connections fall to a quarter of a peak at least this high, the heap is trimmed.
constexpr int kTrimPeak = 32;

// Every connection object of the process, for CutStoppedTransfers.
struct LiveSessions {
    std::mutex mutex;
    std::set<web_session*> sessions;
};

LiveSessions& live_sessions() {
    // Never destroyed: a connection may outlive the static destructors.
    static auto* live = new LiveSessions();
    return *live;
}

}  // namespace

CHeapTrimOnDrain web_session::s_live{kTrimPeak};

web_session::web_session(const CStdStr& domain, tcp::socket socket,
                         boost::asio::ssl::context* context, const Timing& timing)
    : m_timing(timing),
      m_strDomain(domain),
      m_socket(std::move(socket)),
      m_strand(boost::asio::make_strand(m_socket.get_executor())),
      m_pContext(context),
      m_closeTimer(m_socket.get_executor()),
      m_delayTimer(m_socket.get_executor()),
      m_checkTimer(m_socket.get_executor()),
      m_headTimer(m_socket.get_executor()),
      m_waitTimer(m_socket.get_executor()),
      m_lastActive(std::chrono::steady_clock::now()) {
    s_live.Opened();
    {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
        if (options.valid()) {
            const int configured = options->GetOptionVal(DomainOption::Transfer_Buffer_Size);
            m_nMaxRecvSize = configured < kDefaultRecvSize ? kDefaultRecvSize : configured;
        }
    }
    m_nRecvSize = m_nMaxRecvSize;
    // Most connections carry one head: a buffer of the full transfer size would be allocated,
    // and its pages faulted in and given back, for every one of them.
    m_recvBuf.resize(static_cast<size_t>(std::min(kFirstRecvSize, m_nMaxRecvSize)) + 1);
    // Plain pieces are written inline until the socket would block.
    boost::system::error_code ignored;
    m_socket.native_non_blocking(true, ignored);
    m_pWebServer = std::make_unique<Web_Server>(*this, domain);
    std::lock_guard<std::mutex> lock(live_sessions().mutex);
    live_sessions().sessions.insert(this);
}

web_session::~web_session() {
    {
        std::lock_guard<std::mutex> lock(live_sessions().mutex);
        live_sessions().sessions.erase(this);
    }
    // The handler settles the registry while the connection's answers still work.
    m_pWebServer.reset();
    m_pTls.reset();
    m_recvBuf = RecvBuffer();
    s_live.Closed();
}

void web_session::CutStoppedTransfers() {
    std::vector<std::shared_ptr<web_session>> stopped;
    {
        LiveSessions& live = live_sessions();
        std::lock_guard<std::mutex> lock(live.mutex);
        for (web_session* session : live.sessions) {
            std::shared_ptr<web_session> held = session->weak_from_this().lock();
            if (held && g_ContextOf(session->m_socket.get_executor()).stopped()) {
                stopped.push_back(std::move(held));
            }
        }
    }
    for (const std::shared_ptr<web_session>& session : stopped) {
        std::lock_guard<std::recursive_mutex> lock(session->m_mutex);
        if (session->m_pWebServer) {
            session->m_pWebServer->CutTransfers();
        }
    }
}

void web_session::SetSslLayer(bool on) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (on == m_bUseSSL) {
        return;
    }
    m_bUseSSL = on;
    if (!on || m_pTls) {
        return;
    }
    SSL_CTX* context = nullptr;
    if (m_pContext) {
        context = m_pContext->native_handle();
    } else {
        CMultiBase<domain>::PTR owner(CMultiBase<domain>::getinstance(m_strDomain));
        if (owner.valid()) {
            context = owner->GetSSLContext().native_handle();
        }
    }
    auto layer = std::make_unique<CTlsSocketLayer>(context, m_socket.native_handle());
    if (layer->Valid()) {
        m_pTls = std::move(layer);
    }
}

void web_session::Begin() {
    ArmDeadline(std::chrono::steady_clock::now() + m_timing.HeadLimit);
    if (m_bUseSSL) {
        if (!m_pTls) {
            // No TLS context for the domain: the client cannot be served protected.
            Close();
            return;
        }
        DriveHandshake();
    } else {
        // No handler of this connection can run yet: the read may start from here.
        StartRead();
    }
}

template <typename Next>
void web_session::AwaitTls(CTlsSocketLayer::Result wanted, Next&& next) {
    m_socket.async_wait(wanted == CTlsSocketLayer::Result::WantWrite ? tcp::socket::wait_write
                                                                     : tcp::socket::wait_read,
                        OnStrand(std::forward<Next>(next)));
}

void web_session::DriveHandshake() {
    if (m_bSocketClosed || m_bShuttingDown) {
        return;
    }
    // Each step comes with the client's bytes.
    m_admission.Touch();
    const auto result = m_pTls->Handshake();
    if (result == CTlsSocketLayer::Result::Done) {
        handle_handshake(boost::system::error_code());
    } else if (result == CTlsSocketLayer::Result::WantRead ||
               result == CTlsSocketLayer::Result::WantWrite) {
        AwaitTls(result, [self = shared_from_this()](const boost::system::error_code& error) {
            std::lock_guard<std::recursive_mutex> held(self->m_mutex);
            if (error) {
                self->handle_handshake(error);
            } else {
                self->DriveHandshake();
            }
        });
    } else {
        handle_handshake(boost::asio::error::connection_aborted);
    }
}

void web_session::handle_handshake(const boost::system::error_code& error) {
    if (error) {
        Close();
        return;
    }
    m_bHandshakeDone = true;
    StartRead();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    Pump();
}

void web_session::StartRead() {
    if (m_bSocketClosed || m_bShuttingDown) {
        return;
    }
    auto handler = OnStrand(
        [self = shared_from_this()](const boost::system::error_code& error, std::size_t bytes) {
            self->handle_read(error, bytes);
        });
    // A read that filled the buffer: a body is arriving, which gets the full transfer size.
    const auto full = static_cast<size_t>(m_nMaxRecvSize) + 1;
    if (m_bRecvFilled && m_recvBuf.size() < full) {
        m_recvBuf.resize(full);
    }
    const size_t size = std::min(static_cast<size_t>(m_nRecvSize), m_recvBuf.size() - 1);
    auto buffer = boost::asio::buffer(m_recvBuf.data(), size);
    if (!(Secure() && m_bHandshakeDone)) {
        m_socket.async_read_some(buffer, std::move(handler));
        return;
    }
    std::size_t got = 0;
    const auto result = m_pTls->Read(m_recvBuf.data(), size, got);
    switch (result) {
        case CTlsSocketLayer::Result::Done:
            // Posted, not called: records already decrypted would otherwise recurse here.
            boost::asio::post(
                m_strand, [handler, got]() mutable { handler(boost::system::error_code(), got); });
            break;
        case CTlsSocketLayer::Result::WantRead:
        case CTlsSocketLayer::Result::WantWrite:
            AwaitTls(result, [self = shared_from_this(),
                              handler](const boost::system::error_code& error) mutable {
                if (error) {
                    handler(error, 0);
                } else {
                    self->StartRead();
                }
            });
            break;
        case CTlsSocketLayer::Result::Closed:
            handler(boost::asio::error::eof, 0);
            break;
        case CTlsSocketLayer::Result::Failed:
            handler(boost::asio::error::connection_reset, 0);
            break;
    }
}

void web_session::handle_read(const boost::system::error_code& error, std::size_t bytes) {
    if (error) {
        if (error == boost::asio::error::eof) {
            m_pWebServer->OnInputEnd();
        }
        Close();
        return;
    }
    m_nReadTotal += static_cast<int64_t>(bytes);
    // Bytes read are progress too: an upload writes nothing until its answer.
    MarkActive();
    // Only a body's bytes are judged by their rate; a head's have its deadline, and what a
    // client sends after its request buys it nothing.
    if (m_bBodyArriving && !m_bRequestSettled) {
        m_admission.Moved(static_cast<int64_t>(bytes), m_lastActive);
    }
    m_bRecvFilled = m_bRecvFilled || bytes + 1 >= m_recvBuf.size();
    if (m_pWebServer->IsUploading()) {
        bool gone = false;
        int speed = 0;
        int limit = 0;
        const int64_t delay = m_pWebServer->UploadDelay(static_cast<int64_t>(bytes), m_nReadTotal,
                                                        gone, speed, limit);
        if (gone) {
            Close();
            return;
        }
        if (limit > 0) {
            m_nRecvSize = g_AdjustChunkSize(m_nRecvSize, m_nMaxRecvSize, speed, limit);
        }
        if (delay > 0) {
            // The bytes wait with the next read: the client is slowed by its own send window,
            // and the wait is the server's.
            m_admission.Credit(m_lastActive + std::chrono::milliseconds(delay));
            std::string kept(m_recvBuf.data(), bytes);
            m_delayTimer.expires_after(std::chrono::milliseconds(delay));
            m_delayTimer.async_wait(OnStrand([self = shared_from_this(), kept = std::move(kept)](
                                                 const boost::system::error_code& waited) {
                self->handle_read_delay(waited, kept);
            }));
            return;
        }
    }
    HandleBytes(bytes);
}

// Hands the bytes read into m_recvBuf to the request handler, and reads on once it is done.
void web_session::HandleBytes(std::size_t bytes) {
    // A hop to a worker and back costs two thread wake-ups, more than a site file's stat and
    // open: only what may block leaves this thread.
    if (!g_HasBlockingThreads() || &g_ContextOf(m_socket.get_executor()) == &g_io_service() ||
        !m_pWebServer->NeedsWorker(m_recvBuf.data(), static_cast<int>(bytes))) {
        m_pWebServer->ParseBuffer(m_recvBuf.data(), static_cast<int>(bytes));
        CheckHead();
        ReadOn();
        return;
    }
    // What a request does with its bytes (files opened, written, synced and locked, accounts
    // saved) runs on a shared worker: this thread carries other users' connections. The next
    // read waits, so the buffer stays the worker's, and the handler is touched by no one else
    // until it is done.
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        SetHandlerBusy(true);
    }
    g_RunBlockingThen(
        m_strand,
        [self = shared_from_this(), bytes] {
            self->m_pWebServer->ParseBuffer(self->m_recvBuf.data(), static_cast<int>(bytes));
        },
        [self = shared_from_this()] { self->AfterWorker(); }, m_strDomain);
}

void web_session::AfterWorker() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    SetHandlerBusy(false);
    CheckHead();
    if (std::exchange(m_bDelayMissed, false) && !m_bClosing) {
        m_pWebServer->OnTransfered();
    }
    Pump();
    if (std::exchange(m_bYieldPending, false)) {
        GiveWay(m_pendingYield);
        return;
    }
    ReadOn();
}

void web_session::ReadOn() {
    const auto pause = m_pWebServer->TakeInputPause();
    if (pause.count() <= 0) {
        StartRead();
        return;
    }
    // The client waits with what it has not sent yet; the handler then takes what it held. The
    // wait is the server's.
    m_admission.Credit(std::chrono::steady_clock::now() + pause);
    m_delayTimer.expires_after(pause);
    m_delayTimer.async_wait(
        OnStrand([self = shared_from_this()](const boost::system::error_code& error) {
            std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
            if (error || self->m_bClosing) {
                return;
            }
            if (!g_HasBlockingThreads() ||
                &g_ContextOf(self->m_socket.get_executor()) == &g_io_service()) {
                self->m_pWebServer->ResumeInput();
                self->CheckHead();
                self->ReadOn();
                return;
            }
            self->SetHandlerBusy(true);
            g_RunBlockingThen(
                self->m_strand, [self] { self->m_pWebServer->ResumeInput(); },
                [self] { self->AfterWorker(); }, self->m_strDomain);
        }));
}

void web_session::handle_read_delay(const boost::system::error_code& error,
                                    const std::string& kept) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (error || m_bClosing) {
        return;
    }
    std::copy(kept.begin(), kept.end(), m_recvBuf.begin());
    HandleBytes(kept.size());
}

bool web_session::Send(const char* data, int length) {
    if (length <= 0) {
        return true;
    }
    return SendBuffer(std::string(data, static_cast<size_t>(length)));
}

bool web_session::SendBuffer(std::string bytes) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bSocketClosed || m_bShuttingDown) {
        return false;
    }
    if (bytes.empty()) {
        return true;
    }
    Piece piece;
    piece.bytes = std::move(bytes);
    m_sendQueue.push_back(std::move(piece));
    SchedulePump();
    return true;
}

std::string web_session::TakeSpareBuffer() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    std::string spare;
    spare.swap(m_spareBytes);
    return spare;
}

bool web_session::SendFilePiece(int fd, int64_t offset, int64_t length) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bUseSSL || m_bSocketClosed || m_bShuttingDown || fd < 0 || length <= 0) {
        return false;
    }
    Piece piece;
    piece.fd = fd;
    piece.offset = offset;
    piece.left = length;
    m_sendQueue.push_back(std::move(piece));
    SchedulePump();
    return true;
}

void web_session::RunBlocking(std::function<void()> work, std::function<void()> finish) {
    // On the shared service, or from the handler's own turn on a worker, a blocked worker holds
    // up no one else's connection.
    if (&g_ContextOf(m_socket.get_executor()) == &g_io_service() || HandlerBusy()) {
        work();
        finish();
        return;
    }
    g_RunBlockingThen(m_strand, std::move(work), OnReturn(std::move(finish)), m_strDomain);
}

std::function<void()> web_session::OnReturn(std::function<void()> finish) {
    return [self = shared_from_this(), finish = std::move(finish)] {
        std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
        if (!self->m_bSocketClosed) {
            finish();
        }
    };
}

void web_session::RunChecksum(const ChecksumAccount& owner, ChecksumWork work,
                              std::function<void()> finish, ChecksumRefused refused) {
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        ++m_nChecksums;
    }
    // The answer counts as activity: the idle limit starts again from it.
    const auto settle = [self = shared_from_this()] {
        std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
        --self->m_nChecksums;
        self->MarkActive();
    };
    // Reading goes on meanwhile, so a client that hangs up closes the connection, and the
    // read stops.
    CChecksumQueue::Shared().Submit(
        owner,
        [self = shared_from_this(),
         work = std::move(work)](const std::function<bool()>& next_turn) {
            const auto gone = [&] { return self->m_bGone.load() || next_turn(); };
            if (!gone()) {
                work(gone);
            }
        },
        [self = shared_from_this(), settle, done = OnReturn(std::move(finish))] {
            boost::asio::post(self->m_strand, [settle, done] {
                settle();
                done();
            });
        },
        [self = shared_from_this(), settle, refused = std::move(refused)](ChecksumRefusal why) {
            boost::asio::post(self->m_strand,
                              [settle, answer = self->OnReturn([refused, why] { refused(why); })] {
                                  settle();
                                  answer();
                              });
        },
        [self = shared_from_this()] { return self->m_bGone.load(); });
}

void web_session::RunAfter(std::chrono::milliseconds wait, std::function<void()> next) {
    // A timer of its own: the session's timers pace and watch the response.
    auto timer = std::make_shared<boost::asio::steady_timer>(m_socket.get_executor(), wait);
    timer->async_wait(OnStrand([self = shared_from_this(), timer,
                                next = std::move(next)](const boost::system::error_code& error) {
        std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
        if (!error && !self->m_bSocketClosed) {
            next();
        }
    }));
}

void web_session::SchedulePump() {
    // On the strand the bytes go out at once: every hop to another worker costs a wake-up.
    if (m_strand.running_in_this_thread()) {
        Pump();
    } else {
        boost::asio::post(m_strand, [self = shared_from_this()] {
            std::lock_guard<std::recursive_mutex> held(self->m_mutex);
            self->Pump();
        });
    }
}

void web_session::Pump() {
    // Handlers called from here may queue more: the loop below takes it. While the request
    // handler runs on a worker, the end of its reply waits for it.
    if (m_bPumping || m_bHandlerBusy) {
        return;
    }
    m_bPumping = true;
    while (!m_sendQueue.empty() && !m_bWriteInFlight && !m_bSocketClosed && !m_bShuttingDown) {
        Piece& front = m_sendQueue.front();
        if (Secure() && !m_bHandshakeDone) {
            break;
        }
        boost::system::error_code error;
        CTlsSocketLayer::Result wanted = CTlsSocketLayer::Result::WantWrite;
        const bool finished =
            Secure() ? WriteSomeTls(front, wanted, error) : WriteSome(front, error);
        if (!finished) {
            // The answer waits on the client now.
            SetWriteInFlight(true);
            AwaitTls(wanted, [self = shared_from_this()](const boost::system::error_code& waited) {
                std::lock_guard<std::recursive_mutex> held(self->m_mutex);
                self->SetWriteInFlight(false);
                if (waited) {
                    self->AfterPiece(waited, 0);
                }
                self->Pump();
            });
            break;
        }
        AfterPiece(error, static_cast<std::size_t>(front.Written()));
    }
    m_bPumping = false;
}

bool web_session::WriteSome(Piece& piece, boost::system::error_code& error) {
    // Bytes pieces count their progress in offset; file pieces move offset through the file.
    const int handle = m_socket.native_handle();
    for (;;) {
        ssize_t sent = 0;
        if (piece.fd >= 0) {
            if (piece.left <= 0) {
                return true;
            }
            off_t position = static_cast<off_t>(piece.offset);
            sent = ::sendfile(handle, piece.fd, &position, static_cast<size_t>(piece.left));
        } else {
            const auto done = static_cast<size_t>(piece.offset);
            if (done >= piece.bytes.size()) {
                return true;
            }
            // A head with its body still to come waits for the body's first bytes, so that a
            // small response leaves as one segment; the body's write sends both.
            const bool head_of_more = m_nWritten == 0 && done == 0 && m_nExpected > 0 &&
                                      static_cast<int64_t>(piece.bytes.size()) < m_nExpected;
            sent = ::send(handle, piece.bytes.data() + done, piece.bytes.size() - done,
                          MSG_NOSIGNAL | MSG_DONTWAIT | (head_of_more ? MSG_MORE : 0));
        }
        if (sent > 0) {
            m_admission.Moved(sent);
            piece.offset += sent;
            if (piece.fd >= 0) {
                piece.left -= sent;
                piece.sent += sent;
            }
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return false;
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            // Zero bytes: the file ended before the length announced for it.
            error = sent == 0 ? boost::asio::error::eof
                              : boost::system::error_code(errno, boost::system::system_category());
            return true;
        }
    }
}

bool web_session::WriteSomeTls(Piece& piece, CTlsSocketLayer::Result& wanted,
                               boost::system::error_code& error) {
    for (;;) {
        const auto done = static_cast<size_t>(piece.offset);
        if (done >= piece.bytes.size()) {
            return true;
        }
        std::size_t written = 0;
        const auto result =
            m_pTls->Write(piece.bytes.data() + done, piece.bytes.size() - done, written);
        if (result == CTlsSocketLayer::Result::Done) {
            m_admission.Moved(static_cast<int64_t>(written));
            piece.offset += static_cast<int64_t>(written);
        } else if (result == CTlsSocketLayer::Result::WantRead ||
                   result == CTlsSocketLayer::Result::WantWrite) {
            wanted = result;
            return false;
        } else {
            error = boost::asio::error::connection_reset;
            return true;
        }
    }
}

void web_session::AfterPiece(const boost::system::error_code& error, std::size_t bytes) {
    if (error) {
        // What the failed piece carried before it failed has reached the client's side.
        if (!m_sendQueue.empty()) {
            m_nWritten += m_sendQueue.front().Written();
        }
        m_sendQueue.clear();
        m_pWebServer->OnTransferError();
        Close();
        return;
    }
    m_nWritten += static_cast<int64_t>(bytes);
    MarkActive();
    if (!m_sendQueue.empty()) {
        std::string& written = m_sendQueue.front().bytes;
        if (written.capacity() > m_spareBytes.capacity()) {
            m_spareBytes.swap(written);
        }
        m_sendQueue.pop_front();
    }
    if (!m_sendQueue.empty()) {
        return;
    }
    if (m_bClosing) {
        ShutdownSocket();
        return;
    }
    // Only bytes written count: what the client sends meanwhile must not move the end.
    if (m_nExpected >= 0 && m_nWritten >= m_nExpected) {
        m_nExpected = -1;
        m_pWebServer->OnTransferEnd();
        Close();
        return;
    }
    if (m_pWebServer->IsStreamingDownload()) {
        bool gone = false;
        const int64_t delay =
            m_pWebServer->DownloadDelay(static_cast<int64_t>(bytes), m_nWritten, gone);
        if (gone) {
            Close();
            return;
        }
        if (delay > 0) {
            m_delayTimer.expires_after(std::chrono::milliseconds(delay));
            m_delayTimer.async_wait(
                OnStrand([self = shared_from_this()](const boost::system::error_code& waited) {
                    self->handle_delay(waited);
                }));
            return;
        }
    }
    m_pWebServer->OnTransfered();
}

void web_session::handle_delay(const boost::system::error_code& error) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!error && !m_bClosing) {
        if (m_bHandlerBusy) {
            m_bDelayMissed = true;
            return;
        }
        m_pWebServer->OnTransfered();
    }
}

void web_session::ArmCheck(std::chrono::milliseconds wait) {
    m_checkTimer.expires_after(wait);
    m_checkTimer.async_wait(
        OnStrand([self = shared_from_this()](const boost::system::error_code& error) {
            self->handle_check(error);
        }));
}

void web_session::handle_check(const boost::system::error_code& error) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (error || m_bClosing) {
        return;
    }
    const auto idle = std::chrono::steady_clock::now() - m_lastActive;
    if (idle > m_timing.SpeedIdle && !m_bHandlerBusy &&
        (m_pWebServer->IsStreamingDownload() || m_pWebServer->IsUploading())) {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (users.valid()) {
            users->SetTransferSpeedZero(m_pWebServer->GetUser(), m_pWebServer->GetConnectionID());
        }
    }
    // A request waiting for its checksum (being read, or waiting for its turn) is not idle.
    if (idle > m_timing.IdleClose && m_nChecksums == 0) {
        Close();
        return;
    }
    ArmCheck(m_timing.CheckPeriod);
}

void web_session::Close() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bClosing) {
        return;
    }
    m_bClosing = true;
    m_bGone = true;
    // Nothing may keep the object alive once it closes: an idle client's pending read ends
    // with the socket, the timers here.
    m_checkTimer.cancel();
    m_delayTimer.cancel();
    m_headTimer.cancel();
    m_waitTimer.cancel();
    if (m_nWaiting != 0) {
        CConnectionBudget::Http().StopWaiting(std::exchange(m_nWaiting, 0));
    }
    StopAwaitingRequest();
    if (m_strand.running_in_this_thread() && m_sendQueue.empty() && !m_bWriteInFlight) {
        // Nothing left to flush: no flush limit to arm and cancel again.
        ShutdownSocket();
        return;
    }
    // What is queued still goes out; the socket closes once the queue has drained, or after the
    // flush limit for a client that stops reading.
    ArmClose(m_timing.FlushLimit);
    if (m_strand.running_in_this_thread()) {
        return;
    }
    boost::asio::post(m_strand, [self = shared_from_this()] {
        std::lock_guard<std::recursive_mutex> held(self->m_mutex);
        if (self->m_sendQueue.empty() && !self->m_bWriteInFlight) {
            self->ShutdownSocket();
        }
    });
}

void web_session::ArmClose(std::chrono::milliseconds wait) {
    m_closeTimer.expires_after(wait);
    m_closeTimer.async_wait(
        OnStrand([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error) {
                std::lock_guard<std::recursive_mutex> held(self->m_mutex);
                self->ShutdownSocket();
            }
        }));
}

void web_session::ShutdownSocket() {
    if (m_bSocketClosed || m_bShuttingDown) {
        return;
    }
    if (Secure() && m_bHandshakeDone) {
        // A TLS client must see close_notify, or it takes the response for a truncated one.
        m_bShuttingDown = true;
        boost::system::error_code ignored;
        m_socket.cancel(ignored);
        m_closeTimer.expires_after(m_timing.TlsShutdownLimit);
        m_closeTimer.async_wait(
            OnStrand([self = shared_from_this()](const boost::system::error_code& error) {
                if (!error) {
                    std::lock_guard<std::recursive_mutex> held(self->m_mutex);
                    self->CloseSocketNow();
                }
            }));
        // Our close_notify is enough: waiting for the client's would hold every client that
        // reads to the end of the connection (as HTTP/1.0 clients do) until the time limit.
        DriveShutdown();
        return;
    }
    EndSocket();
}

void web_session::DriveShutdown() {
    if (m_bSocketClosed) {
        return;
    }
    const auto result = m_pTls->Shutdown();
    if (result == CTlsSocketLayer::Result::WantRead ||
        result == CTlsSocketLayer::Result::WantWrite) {
        AwaitTls(result, [self = shared_from_this()](const boost::system::error_code& error) {
            std::lock_guard<std::recursive_mutex> held(self->m_mutex);
            if (error) {
                self->CloseSocketNow();
            } else {
                self->DriveShutdown();
            }
        });
        return;
    }
    EndSocket();
}

void web_session::DrainInputOnClose() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_bDrainInput = true;
}

void web_session::EndSocket() {
    if (AwaitTail()) {
        return;
    }
    if (!m_bDrainInput || m_bDraining || m_bSocketClosed || m_nLostWire > 0) {
        CloseSocketNow();
        return;
    }
    m_bDraining = true;
    m_bShuttingDown = true;
    boost::system::error_code ignored;
    // The handler's own read, if one waits, ends here: what comes now is dropped.
    m_socket.cancel(ignored);
    m_socket.shutdown(tcp::socket::shutdown_send, ignored);
    m_closeTimer.expires_after(m_timing.DrainLimit);
    m_closeTimer.async_wait(
        OnStrand([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error) {
                std::lock_guard<std::recursive_mutex> held(self->m_mutex);
                self->CloseSocketNow();
            }
        }));
    m_drainBuf.resize(static_cast<size_t>(kDefaultRecvSize) * 4);
    DrainInput();
}

void web_session::DrainInput() {
    m_socket.async_read_some(
        boost::asio::buffer(m_drainBuf),
        OnStrand([self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
            std::lock_guard<std::recursive_mutex> held(self->m_mutex);
            if (self->m_bSocketClosed) {
                return;
            }
            if (error) {
                self->CloseSocketNow();
                return;
            }
            self->DrainInput();
        }));
}

void web_session::CloseSocketNow() {
    if (m_bSocketClosed) {
        return;
    }
    m_bSocketClosed = true;
    m_closeTimer.cancel();
    if (m_tail) {
        m_tail->Cancel();
    }
    if (m_nLostWire < 0) {
        m_nLostWire = g_SendQueueState(m_socket.native_handle()).Lost();
    }
    boost::system::error_code ignored;
    if (!(m_tail && m_nLostWire > 0)) {
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    m_socket.close(ignored);
    // A handler on a worker still owns the response; the release counts for it then.
    if (m_pWebServer && !m_bHandlerBusy) {
        m_pWebServer->OnConnectionClosed();
    }
}

void web_session::CancelTimer(int) {}

bool web_session::GetPeerName(CStdStr& address, CStdStr& port) {
    boost::system::error_code error;
    const tcp::endpoint peer = m_socket.remote_endpoint(error);
    port.Format("@%d", error ? 0 : static_cast<int>(peer.port()));
    if (!m_strClientIP.empty()) {
        address = m_strClientIP;
    } else {
        address = error ? CStdStr() : CStdStr(peer.address().to_string());
    }
    return true;
}

bool web_session::GetServerName(CStdStr& address, CStdStr& port) {
    boost::system::error_code error;
    const tcp::endpoint local = m_socket.local_endpoint(error);
    if (error) {
        address.clear();
        port.clear();
        return false;
    }
    address = local.address().to_string();
    port.Format("@%d", static_cast<int>(local.port()));
    return true;
}

bool web_session::IsUseSSL() { return m_bUseSSL; }

bool web_session::HandlerBusy() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_bHandlerBusy;
}

CStdStr web_session::GetGateway() { return m_strGateway; }

void web_session::ExpectResponse(int64_t expected) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_nExpected = expected;
    m_nWritten = 0;
}

int64_t web_session::ResponseBytesLeft() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_nExpected < 0) {
        return -1;
    }
    const int64_t written = m_nWritten + (m_sendQueue.empty() ? 0 : m_sendQueue.front().Written());
    return std::max<int64_t>(0, m_nExpected - (written - LostPlainBytes()));
}
