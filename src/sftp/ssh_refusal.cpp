#include "sftp/ssh_refusal.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include <libssh/ssh2.h>

namespace {

// The block size of packets before any cipher is agreed.
constexpr size_t kPlainBlock = 8;
constexpr size_t kMinPadding = 4;

void AppendUint32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xff);
    }
}

void AppendString(std::string& out, const std::string& text) {
    AppendUint32(out, static_cast<uint32_t>(text.size()));
    out += text;
}

// Milliseconds left until the deadline, at least 0.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

void AwaitClientCloseUntil(int fd, std::chrono::steady_clock::time_point deadline) {
    ::shutdown(fd, SHUT_WR);
    char discarded[4096];
    for (int left = MillisecondsLeft(deadline); left > 0; left = MillisecondsLeft(deadline)) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, left) <= 0) {
            break;
        }
        const ssize_t count = ::recv(fd, discarded, sizeof(discarded), MSG_DONTWAIT);
        if (count == 0 ||
            (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            break;
        }
    }
}

}  // namespace

CStdStr g_SshRefusalBytes(const CStdStr& software, uint32_t reason_code, const CStdStr& text) {
    std::string payload;
    payload += static_cast<char>(SSH2_MSG_DISCONNECT);
    AppendUint32(payload, reason_code);
    AppendString(payload, text);
    AppendString(payload, "");  // no language tag
    // Length field, padding-length byte, payload and padding fill whole blocks.
    size_t padding = kPlainBlock - (4 + 1 + payload.size()) % kPlainBlock;
    if (padding < kMinPadding) {
        padding += kPlainBlock;
    }
    std::string bytes = "SSH-2.0-" + std::string(software) + "\r\n";
    AppendUint32(bytes, static_cast<uint32_t>(1 + payload.size() + padding));
    bytes += static_cast<char>(padding);
    bytes += payload;
    bytes.append(padding, '\0');
    return CStdStr(bytes);
}

bool g_SendSshRefusal(int fd, const CStdStr& bytes, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count > 0) {
            sent += static_cast<size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        pollfd writable{fd, POLLOUT, 0};
        const int left = MillisecondsLeft(deadline);
        if (count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) || left == 0 ||
            ::poll(&writable, 1, left) <= 0) {
            return false;
        }
    }
    AwaitClientCloseUntil(fd, deadline);
    return true;
}

void g_AwaitClientClose(int fd, std::chrono::milliseconds wait) {
    AwaitClientCloseUntil(fd, std::chrono::steady_clock::now() + wait);
}
