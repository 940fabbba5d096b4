#include <algorithm>
#include <chrono>
#include <cstdint>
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
        return true;
    }

    CStdStr input = m_strFirstPacket;
    CStdStr output;
    while (m_nEnded == 0 && !m_bClosing) {
        if (!input.empty()) {
            output.clear();
            const int consumed = m_process.Process(input, output);
            if (consumed < 0) {
                break;
            }
            if (consumed > 0) {
                input.erase(0, static_cast<size_t>(consumed));
            }
            if (!Push(output)) {
                break;
            }
        }
        CStdStr data;
        if (!ssh_pop_data(data, IdleTimeoutMs())) {
            break;
        }
        input += data;
        if (input.size() > kMaxInputBuffer) {
            break;
        }
    }
    return true;
}

bool SFTPsession::ssh_pop_data(CStdStr& out, int timeout_ms) {
    std::vector<char> buffer(kReadSize, 0);
    const int count = ssh_channel_read_timeout(m_channel, buffer.data(), kReadSize, 0, timeout_ms);
    if (count <= 0) {
        return false;
    }
    out.assign(buffer.data(), static_cast<size_t>(count));
    return true;
}

bool SFTPsession::Push(const CStdStr& text) {
    if (text.empty()) {
        return PushChunk(text);
    }
    for (size_t offset = 0; offset < text.size(); offset += kReplyPiece) {
        if (!PushChunk(text.substr(offset, kReplyPiece))) {
            return false;
        }
    }
    return true;
}

bool SFTPsession::PushChunk(const CStdStr& piece) {
    size_t written = 0;
    for (int call = 0; call < kWritesPerPiece && written < piece.size(); ++call) {
        const int count = ssh_channel_write(m_channel, piece.data() + written,
                                            static_cast<uint32_t>(piece.size() - written));
        if (count <= 0) {
            return false;
        }
        written += static_cast<size_t>(count);
    }
    return written == piece.size();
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
