#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "sftp/sftp_session.h"
#include "sftp/ssh_event_sink.h"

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
    if (ssh_handle_key_exchange(m_session) != SSH_OK) {
        AddToDomainLog("Failed to exchange the keys.", DOMAIN_LOG_SECURITY);
        return false;
    }
    m_bKeysExchanged = true;
    m_startup.KeysExchanged();
    // Keyboard-interactive is answered like a password, so it is offered with it.
    ssh_set_auth_methods(m_session, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY |
                                        SSH_AUTH_METHOD_INTERACTIVE);
    if (!authenticate() || !AdmitLoggedIn()) {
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

    CStdStr input = m_strFirstPacket;
    CStdStr output;
    // Replies not yet written: an upload's status replies are a few bytes each, and written
    // one by one each would cost a packet, its MAC and a system call.
    CStdStr pending;
    int deferred = 0;
    const auto push_pending = [&] {
        deferred = 0;
        if (pending.empty()) {
            return true;
        }
        const bool pushed = Push(pending);
        pending.clear();
        return pushed;
    };
    while (m_nEnded == 0 && !m_bClosing) {
        // The processor answers a bounded batch at a time; once a batch's worth of replies has
        // gathered they leave before any more input is taken, so a client that sends without
        // reading holds at most a batch here.
        while (!input.empty() && m_nEnded == 0) {
            const int consumed = m_process.Process(input, output);
            if (consumed < 0) {
                push_pending();
                return true;
            }
            input.erase(0, static_cast<size_t>(consumed));
            if (pending.empty()) {
                pending.swap(output);
            } else {
                pending += output;
            }
            if (pending.size() >= ssh_sftp_process::kReplyBatchBytes && !push_pending()) {
                return true;
            }
            if (consumed == 0) {
                break;
            }
        }
        // A client that waits for these replies sends nothing meanwhile: they leave now.
        if (!pending.empty() && (++deferred > kDeferredReads || !RequestsWaiting()) &&
            !push_pending()) {
            return true;
        }
        if (!ssh_pop_data(input, pending.empty() ? IdleTimeoutMs() : kDeferredReplyWaitMs)) {
            m_bClientEnded = ssh_channel_is_eof(m_channel) != 0;
            if (pending.empty() || m_bClientEnded || !ssh_channel_is_open(m_channel)) {
                break;
            }
            // The rest of the next request is late: the replies go without waiting for it.
            if (!push_pending()) {
                return true;
            }
            continue;
        }
        if (input.size() > kMaxInputBuffer) {
            break;
        }
    }
    push_pending();
    return true;
}

int SFTPsession::RefuseMessage(ssh_session /*session*/, ssh_message /*message*/, void* /*data*/) {
    // 1: the library sends its default refusal (a channel-open failure, a request failure).
    return 1;
}

bool SFTPsession::ssh_pop_data(CStdStr& out, int timeout_ms) {
    if (!m_readBuffer) {
        m_readBuffer.reset(static_cast<char*>(std::malloc(kReadSize)));
        if (!m_readBuffer) {
            return false;
        }
    }
    // The library sends a window adjustment whenever a read asks for more than the client may
    // still send. Reads ask for half the window until half of it is used, and then for all of
    // it: one adjustment per half window, as OpenSSH sends, rather than one per packet.
    const bool reopen = m_nReadSinceWindow >= kReadSize / 2;
    const int count = ssh_channel_read_timeout(m_channel, m_readBuffer.get(),
                                               reopen ? kReadSize : kReadSize / 2, 0, timeout_ms);
    if (count <= 0) {
        return false;
    }
    m_nReadSinceWindow = (reopen ? 0 : m_nReadSinceWindow) + static_cast<uint32_t>(count);
    out.append(m_readBuffer.get(), static_cast<size_t>(count));
    return true;
}

bool SFTPsession::RequestsWaiting() const {
    int waiting = 0;
    return m_nSocketFd >= 0 && ::ioctl(m_nSocketFd, FIONREAD, &waiting) == 0 && waiting > 0;
}

bool SFTPsession::Push(const CStdStr& text) {
    // One write for all the replies: the library cuts it into packets as large as the
    // client takes, where pieces of our own would each leave as a packet of their own.
    size_t written = 0;
    for (int call = 0; call < kWritesPerReply && written < text.size(); ++call) {
        const int count = ssh_channel_write(m_channel, text.data() + written,
                                            static_cast<uint32_t>(text.size() - written));
        if (count < 0) {
            return false;
        }
        written += static_cast<size_t>(count);
    }
    if (written < text.size()) {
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
