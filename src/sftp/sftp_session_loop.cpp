#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "core/heap_trim.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "sftp/sftp_request_worker.h"
#include "sftp/sftp_session.h"
#include "sftp/ssh_event_sink.h"

#include <libssh/callbacks.h>

namespace {

constexpr int kChannelOpenAttempts = 6;
constexpr auto kChannelOpenPause = std::chrono::milliseconds(100);
constexpr int kSubsystemMessages = 20;
// One wait for queued replies to leave; a kick ends it at once.
constexpr int kFlushWaitMs = 30000;
// Keeps the time-out in milliseconds within an int.
constexpr int64_t kMaxIdleSeconds = INT32_MAX / 1000;

}  // namespace

void SFTPsession::start() {
    try {
        handle_client();
    } catch (const std::exception&) {
        // The session ends like any other; the close below logs it.
    }
    close();
    AwaitRefusedClient();
    // Freed here rather than with the object, which may go on another thread later: the
    // library's packet buffers came from this thread's heap, which is trimmed as it ends, while
    // a heap whose thread has ended keeps what is freed into it.
    FreeSshObjects();
    m_startup.Release();
    m_slot.Release();
    m_sshOwner = std::thread::id();
}

void SFTPsession::SetFirstPacketWait(int milliseconds) {
    ms_nFirstPacketWaitMs = milliseconds > 0 ? milliseconds : kFirstPacketMs;
}

int SFTPsession::IdleTimeoutMs() const { return m_nIdleTimeout > 0 ? m_nIdleTimeout * 1000 : -1; }

bool SFTPsession::handle_client() {
    {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomain));
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        ISshEventSink* events = g_GetSshEventSink();
        if (!connections.valid() || !users.valid() || !events ||
            !events->HasEventManager(m_strDomain)) {
            SetCloseReason("Internal error.");
            return false;
        }
    }
    if (RefuseWithoutSlot()) {
        return false;
    }
    // Only the steps of the login count as its progress, never bytes that complete none.
    m_sessionCallbacks = ssh_callbacks_struct{};
    m_sessionCallbacks.userdata = this;
    m_sessionCallbacks.connect_status_function = &SFTPsession::OnConnectStatus;
    ssh_callbacks_init(&m_sessionCallbacks);
    ssh_set_callbacks(m_session, &m_sessionCallbacks);
    // The client has had the server's identification since it came.
    if (m_strIdentification.empty()) {
        SetCloseReason("The client left before the server's identification reached it.");
        return false;
    }
    if (!m_sink.TakeClientLine(m_nSocketFd)) {
        // Its grace time, or the client's end, says why.
        SetCloseReason("The client sent no SSH identification.");
        return false;
    }
    m_bIdentified = true;
    if (!m_sink.HandOver(m_session, m_nSocketFd, m_strIdentification)) {
        AddToDomainLog(
            "The SSH library could not take the connection over after the server's "
            "identification.",
            DOMAIN_LOG_SECURITY);
        SetCloseReason("Internal error.");
        return false;
    }
    if (ssh_handle_key_exchange(m_session) != SSH_OK) {
        AddToDomainLog("Failed to exchange the keys.", DOMAIN_LOG_SECURITY);
        return false;
    }
    m_bKeysExchanged = true;
    m_startup.Reached(CSshStartups::Stage::KeysExchanged);
    // Keyboard-interactive is answered like a password, so it is offered with it.
    ssh_set_auth_methods(m_session, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY |
                                        SSH_AUTH_METHOD_INTERACTIVE);
    if (!authenticate()) {
        return false;
    }
    m_channel = recv_channel();
    if (!m_channel) {
        SetCloseReason("Failed to create the ssh channel.");
        return false;
    }
    ssh_set_message_callback(m_session, &SFTPsession::RefuseMessage, this);
    // Admission comes before any wait on the client, so a refused login holds no thread.
    if (!CheckUserAdmission()) {
        return false;
    }
    m_process.Init(m_strUser, m_strDomain, m_nConnectionId);
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (users.valid()) {
            const int64_t seconds = int64_t{users->GetConnectTimeOut(m_strUser)} * 60;
            m_nIdleTimeout = static_cast<int>(std::clamp<int64_t>(seconds, 0, kMaxIdleSeconds));
        }
    }
    // A client that never sends its first packet is not waited for without limit, even when
    // the user has no idle time-out.
    const int first_wait = m_nIdleTimeout > 0 ? IdleTimeoutMs() : ms_nFirstPacketWaitMs.load();
    if (!ssh_pop_data(m_strFirstPacket, first_wait)) {
        m_bClientEnded = ssh_channel_is_eof(m_channel) != 0;
        return true;
    }

    return ServeRequests();
}

namespace {

// The wake-up from the request worker, drained when the poll sees it.
int DrainWake(socket_t fd, int /*revents*/, void* userdata) {
    // One read resets the counter, however many wake-ups it holds.
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t read = ::read(fd, &count, sizeof(count));
    *static_cast<bool*>(userdata) = true;
    return 0;
}

struct EventDeleter {
    void operator()(ssh_event event) const { ssh_event_free(event); }
};

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

}  // namespace

int SFTPsession::OnChannelData(ssh_session /*session*/, ssh_channel /*channel*/, void* data,
                               uint32_t len, int is_stderr, void* userdata) {
    auto* self = static_cast<SFTPsession*>(userdata);
    self->m_bActivity = true;
    if (is_stderr != 0) {
        return static_cast<int>(len);
    }
    // Gathered here and handed to the worker in larger pieces. Past two pieces (the worker being
    // full) nothing is taken: it stays in the library's channel buffer, and while that holds
    // much the library opens the client's window no further. What the library offers is taken
    // whole, from its front, so the order holds.
    CStdStr& arrived = self->m_strArrived;
    if (arrived.size() >= kMaxArrived && !self->m_bTakeAll) {
        self->m_bChannelHeld = true;
        return 0;
    }
    arrived.append(static_cast<const char*>(data), len);
    self->m_window.Taken(len);
    self->m_bChannelHeld = false;
    return static_cast<int>(len);
}

bool SFTPsession::ServeRequests() {
    FdCloser wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
    if (wake.fd < 0) {
        SetCloseReason("Internal error.");
        return false;
    }
    // Set when the worker has replies, or has finished what it was given.
    bool woken = true;
    std::unique_ptr<ssh_event_struct, EventDeleter> event(ssh_event_new());
    if (!event || ssh_event_add_session(event.get(), m_session) != SSH_OK ||
        ssh_event_add_fd(event.get(), wake.fd, POLLIN, &DrainWake, &woken) != SSH_OK) {
        SetCloseReason("Internal error.");
        return false;
    }
    const int wake_fd = wake.fd;
    // Another thread may wake the loop while it runs (a session giving way), never after.
    struct WakeShown {
        SFTPsession& session;
        WakeShown(SFTPsession& shown, int fd) : session(shown) {
            std::lock_guard<std::recursive_mutex> lock(session.m_closeLock);
            session.m_nWakeFd = fd;
        }
        ~WakeShown() {
            std::lock_guard<std::recursive_mutex> lock(session.m_closeLock);
            session.m_nWakeFd = -1;
        }
    } shown(*this, wake_fd);
    // Answers the requests beside this thread; stopped and joined when this returns.
    CSftpRequestWorker worker(
        [this](const CStdStr& input, CStdStr& out) { return m_process.Process(input, out); },
        [wake_fd] {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(wake_fd, &one, sizeof(one));
        });
    worker.Add(m_strFirstPacket.data(), m_strFirstPacket.size());
    // The read of the first packet opened the window to kReadSize.
    m_window = CSftpReceiveWindow();
    m_window.Granted(kReadSize);
    m_window.Taken(m_strFirstPacket.size());

    // A member, not a local: the channel may still deliver data while the session closes.
    m_channelCallbacks = ssh_channel_callbacks_struct{};
    m_channelCallbacks.userdata = this;
    m_channelCallbacks.channel_data_function = &SFTPsession::OnChannelData;
    ssh_callbacks_init(&m_channelCallbacks);
    ssh_set_channel_callbacks(m_channel, &m_channelCallbacks);

    // Replies not yet written: an upload's status replies are a few bytes each, and written
    // one by one each would cost a packet, its MAC and a system call.
    CStdStr pending;
    int deferred = 0;
    // Requests and replies that went through since this thread's heap was last trimmed.
    size_t since_trim = 0;
    const auto push = [&](size_t count) {
        deferred = 0;
        if (count == 0) {
            return true;
        }
        since_trim += count;
        const bool pushed = Push(pending.data(), count);
        pending.erase(0, count);
        return pushed;
    };
    auto last_activity = std::chrono::steady_clock::now();
    bool ok = true;
    bool waited = false;
    // Nothing more was ready at the last look: what has arrived goes to the worker now.
    bool quiet = false;
    CSftpRequestWorker::State state;
    while (ok && m_nEnded == 0 && !m_bClosing && !m_bGivingWay) {
        bool took = false;
        if (woken) {
            woken = false;
            state = worker.Take(pending);
            took = state.took;
        }
        if (!m_bChannelHeld) {
            OpenWindow(CSftpRequestWorker::kMaxInput - state.room + m_strArrived.size(),
                       pending.size());
        }
        if (!m_strArrived.empty() && (quiet || m_strArrived.size() >= kHandOverBytes)) {
            const size_t taken = worker.Add(m_strArrived);
            since_trim += taken;
            state.busy = state.busy || taken > 0;
            // When the worker is full it wakes this thread once it has answered some.
            state.room -= std::min(state.room, taken);
        }
        if (pending.size() >= kPushBytes) {
            // A download's replies go out in whole packets while more are being made.
            ok = push(state.busy ? pending.size() - pending.size() % kPacketBytes : pending.size());
        } else if (!pending.empty() && !state.busy && m_strArrived.empty()) {
            // Every request so far is answered. Unless more are arriving already, the client
            // waits for these replies and sends nothing meanwhile: they leave now.
            if (waited || (took && (++deferred > kDeferredReads || !RequestsWaiting()))) {
                ok = push(pending.size());
            }
        }
        if (!ok || (state.ended && !state.busy)) {
            break;
        }
        const bool drained = !state.busy && m_strArrived.empty() && !m_bChannelHeld;
        if (drained &&
            (ssh_channel_is_eof(m_channel) != 0 || ssh_channel_is_closed(m_channel) != 0)) {
            m_bClientEnded = true;
            break;
        }
        if (m_bChannelHeld && m_strArrived.empty()) {
            // What the library kept while the worker was full is read whole, once the worker has
            // room for all of it (or holds nothing): each read opens the client's window wide
            // again, so a read of part would let the client send on while the rest stayed held,
            // and the library's buffer would grow without bound.
            const int held = ssh_channel_poll(m_channel, 0);
            if (held < 0) {
                break;
            }
            if (static_cast<size_t>(held) <= state.room || !state.busy) {
                m_bChannelHeld = false;
                if (!TakeHeldData(held)) {
                    break;
                }
                if (!m_strArrived.empty()) {
                    quiet = true;
                    continue;
                }
            }
        }
        // Replies held back for the requests still arriving wait only briefly; data not yet
        // handed over only for what is ready now.
        const int idle = IdleTimeoutMs();
        const bool holding = !pending.empty() && !state.busy;
        const bool gathering = !m_strArrived.empty() && state.room > 0;
        int timeout = gathering ? 0 : holding ? kDeferredReplyWaitMs : idle;
        // A thread that goes quiet after a flood of requests and replies gives back the free end
        // of its heap, which would otherwise keep what the flood churned until the session ends.
        const bool trim_wait = !gathering && !holding && since_trim >= kTrimAfterBytes;
        if (trim_wait) {
            timeout = idle >= 0 ? std::min(idle, kIdleTrimWaitMs) : kIdleTrimWaitMs;
        }
        if (woken) {
            // The library polls the wake-up too, within the reads and flushes above (opening the
            // window reads): one it drained there has set `woken` and would not wake the wait
            // below, which may have no time limit.
            continue;
        }
        if (ssh_is_connected(m_session) == 0) {
            // The connection failed: the library no longer polls it, and a wait without limit
            // would only end with the worker's next wake-up, if one ever came.
            break;
        }
        // What the running sessions' budget reads while this thread waits: a request being
        // answered, replies not yet sent or any handle open (a file, a directory being listed)
        // keep the session.
        const sftp_handle* handles = m_process.GetHandleTable();
        m_activity->SetWorking(state.busy || !pending.empty() || !m_strArrived.empty() ||
                               (handles && handles->OpenHandles() > 0));
        m_bActivity = false;
        const int polled = ssh_event_dopoll(event.get(), timeout);
        if (polled == SSH_ERROR) {
            break;
        }
        if (trim_wait && polled == SSH_AGAIN && !m_bActivity) {
            since_trim = 0;
            if (pending.empty()) {
                CStdStr().swap(pending);
            }
            if (m_strArrived.empty()) {
                CStdStr().swap(m_strArrived);
            }
            g_TrimThreadHeap();
        }
        quiet = gathering && polled == SSH_AGAIN;
        waited = !gathering && holding && polled == SSH_AGAIN;
        const auto now = std::chrono::steady_clock::now();
        if (m_bActivity || state.busy || !pending.empty() || !m_strArrived.empty()) {
            last_activity = now;
            m_activity->Touch(now);
        } else if (polled == SSH_AGAIN && idle >= 0 &&
                   now - last_activity >= std::chrono::milliseconds(idle)) {
            break;
        }
    }
    if (ok && !pending.empty()) {
        push(pending.size());
    }
    ssh_remove_channel_callbacks(m_channel, &m_channelCallbacks);
    // Buffers change hands with the worker: what came from its heap goes back before it ends and
    // trims that heap. Freed later, it would stay with the heap of a thread that has ended.
    CStdStr().swap(pending);
    CStdStr().swap(m_strArrived);
    worker.Stop();
    m_process.End();
    ssh_event_remove_session(event.get(), m_session);
    return true;
}

bool SFTPsession::TakeHeldData(int held) {
    while (held > 0) {
        // The library may hand newer data to OnChannelData meanwhile: it passes its buffer from
        // the front, so each read here takes what follows what was appended.
        const int count = ssh_channel_read_nonblocking(
            m_channel, m_readBuffer.get(),
            static_cast<uint32_t>(std::min<size_t>(static_cast<size_t>(held), kHeldReadSize)), 0);
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            break;
        }
        m_strArrived.append(m_readBuffer.get(), static_cast<size_t>(count));
        m_window.Taken(static_cast<size_t>(count));
        held -= count;
    }
    return true;
}

void SFTPsession::OpenWindow(size_t unanswered, size_t replies_held) {
    // The client leaves room for the replies while its window for them is wide and they are not
    // piling up here.
    const bool replies_leave = replies_held < kPushBytes &&
                               ssh_channel_window_size(m_channel) >= CSftpReceiveWindow::kReplyRoom;
    const size_t window = m_window.Wanted(unanswered, replies_leave);
    if (window == 0 || !m_readBuffer || ssh_channel_is_eof(m_channel) != 0 ||
        ssh_channel_is_closed(m_channel) != 0) {
        return;
    }
    // The library has no call that opens the window: a read of more than it holds and the
    // window allows opens it that far first. With nothing held, the window becomes `window`; the
    // read waits for nothing, and what arrives during it goes to OnChannelData, which takes it
    // whole, so nothing is copied to the buffer.
    m_window.Granted(window);
    m_bTakeAll = true;
    const int count = ssh_channel_read_timeout(m_channel, m_readBuffer.get(),
                                               static_cast<uint32_t>(window), 0, 0);
    m_bTakeAll = false;
    if (count > 0) {
        m_strArrived.append(m_readBuffer.get(), static_cast<size_t>(count));
        m_window.Taken(static_cast<size_t>(count));
    }
}

void SFTPsession::OnConnectStatus(void* userdata, float status) {
    auto* self = static_cast<SFTPsession*>(userdata);
    // The library reports 0.4 and 0.5 once the identification has come, 0.6 and 0.8 once the
    // client's key exchange init has, and 1.0 at its NEWKEYS; later key exchanges come after the
    // login, when the session holds no place among those logging in.
    if (status >= 1.0f) {
        self->m_startup.Reached(CSshStartups::Stage::KeysExchanged);
    } else if (status >= 0.6f) {
        self->m_startup.Reached(CSshStartups::Stage::KeyExchange);
    } else if (status >= 0.4f) {
        self->m_bIdentified = true;
        self->m_startup.Reached(CSshStartups::Stage::Identified);
    }
}

int SFTPsession::RefuseMessage(ssh_session /*session*/, ssh_message /*message*/, void* /*data*/) {
    // 1: the library sends its default refusal (a channel-open failure, a request failure).
    return 1;
}

void SFTPsession::UnmapReadBuffer(void* buffer) {
    if (buffer != nullptr) {
        ::munmap(buffer, kReadBufferSize);
    }
}

bool SFTPsession::ssh_pop_data(CStdStr& out, int timeout_ms) {
    if (!m_readBuffer) {
        void* mapped = ::mmap(nullptr, kReadBufferSize, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) {
            return false;
        }
        m_readBuffer.reset(static_cast<char*>(mapped));
    }
    const int count =
        ssh_channel_read_timeout(m_channel, m_readBuffer.get(), kReadSize, 0, timeout_ms);
    if (count <= 0) {
        return false;
    }
    out.append(m_readBuffer.get(), static_cast<size_t>(count));
    return true;
}

bool SFTPsession::RequestsWaiting() const {
    int waiting = 0;
    return m_nSocketFd >= 0 && ::ioctl(m_nSocketFd, FIONREAD, &waiting) == 0 && waiting > 0;
}

bool SFTPsession::Push(const char* data, size_t size) {
    // The library keeps a packet's copy until the client takes it: replies go in pieces, each
    // waiting for the one before to leave, so that a client that does not read holds only one.
    for (size_t offset = 0; offset < size; offset += kPushBytes) {
        if (!PushPiece(data + offset, std::min(kPushBytes, size - offset))) {
            return false;
        }
    }
    return true;
}

bool SFTPsession::PushPiece(const char* data, size_t size) {
    // One write for the piece: the library cuts it into packets as large as the client takes,
    // where pieces of our own would each leave as a packet of their own.
    size_t written = 0;
    for (int call = 0; call < kWritesPerReply && written < size; ++call) {
        const int count =
            ssh_channel_write(m_channel, data + written, static_cast<uint32_t>(size - written));
        if (count < 0) {
            return false;
        }
        written += static_cast<size_t>(count);
    }
    if (written < size) {
        return false;
    }
    // The write returns once its packets are queued; a client that does not read leaves them
    // in the library's buffer, which must drain before more requests are taken.
    for (int wait = 0; wait < kWritesPerReply; ++wait) {
        const int flushed = ssh_blocking_flush(m_session, kFlushWaitMs);
        if (flushed == SSH_OK) {
            return true;
        }
        if (flushed == SSH_ERROR || m_nEnded != 0 || m_bClosing) {
            return false;
        }
    }
    return false;
}

ssh_channel SFTPsession::recv_channel() {
    ssh_channel channel = nullptr;
    bool answered_auth = false;
    for (int attempt = 0; attempt < kChannelOpenAttempts && !channel && !answered_auth; ++attempt) {
        ssh_message message = ssh_message_get(m_session);
        if (message) {
            const int type = ssh_message_type(message);
            if (type == SSH_REQUEST_CHANNEL_OPEN &&
                ssh_message_subtype(message) == SSH_CHANNEL_SESSION) {
                channel = ssh_message_channel_request_open_reply_accept(message);
            } else if (type == SSH_REQUEST_AUTH) {
                ssh_message_auth_reply_success(message, 0);
                answered_auth = true;
            } else {
                ssh_message_reply_default(message);
            }
            ssh_message_free(message);
        }
        if (!channel && !answered_auth) {
            std::this_thread::sleep_for(kChannelOpenPause);
        }
    }
    if (!channel) {
        return nullptr;
    }
    for (int examined = 0; examined < kSubsystemMessages; ++examined) {
        ssh_message message = ssh_message_get(m_session);
        if (!message) {
            return nullptr;
        }
        const char* subsystem = nullptr;
        if (ssh_message_type(message) == SSH_REQUEST_CHANNEL &&
            ssh_message_subtype(message) == SSH_CHANNEL_REQUEST_SUBSYSTEM) {
            subsystem = ssh_message_channel_request_subsystem(message);
        }
        if (subsystem && CStdStr(subsystem) == "sftp") {
            ssh_message_channel_request_reply_success(message);
            ssh_message_free(message);
            return channel;
        }
        ssh_message_reply_default(message);
        ssh_message_free(message);
    }
    return nullptr;
}
