#include "sftp/ssh_identification.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

namespace {

constexpr char kPrefix[] = "SSH-";
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
// RFC 4253 section 4.2: the line with its CR LF.
constexpr size_t kLongestLine = 255;
// How long the library may take to answer the client's identification in the stand-in, and how
// long the client's identification is waited for at most (its grace ends the connection sooner).
constexpr std::chrono::milliseconds kFlushWait{1000};
constexpr std::chrono::milliseconds kLineWait{10000};

bool SendAll(int socket, const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t count =
            ::send(socket, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        sent += static_cast<size_t>(count);
    }
    return true;
}

// Takes the client's identification line (its line break included) from the socket, and nothing
// after it, as it comes: bytes left unread would read as the server falling behind. False when
// it does not come, or is no identification.
bool TakeLine(int socket, std::string& line) {
    const auto deadline = std::chrono::steady_clock::now() + kLineWait;
    line.clear();
    for (;;) {
        char seen[kLongestLine];
        const size_t room = kLongestLine - line.size();
        ssize_t count = -1;
        do {
            count = ::recv(socket, seen, room, MSG_PEEK | MSG_DONTWAIT);
        } while (count < 0 && errno == EINTR);
        if (count == 0 || (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            return false;
        }
        if (count > 0) {
            const void* end = std::memchr(seen, '\n', static_cast<size_t>(count));
            const size_t take = end != nullptr
                                    ? static_cast<size_t>(static_cast<const char*>(end) - seen) + 1
                                    : static_cast<size_t>(count);
            if (::recv(socket, seen, take, MSG_DONTWAIT) != static_cast<ssize_t>(take)) {
                return false;
            }
            line.append(seen, take);
            if (line.compare(0, std::min(line.size(), kPrefixLength), kPrefix,
                             std::min(line.size(), kPrefixLength)) != 0) {
                return false;
            }
            if (end != nullptr) {
                return true;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd readable{socket, POLLIN, 0};
        if (line.size() >= kLongestLine || left.count() <= 0 ||
            ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) {
            return false;
        }
    }
}

}  // namespace

CStdStr g_SshIdentificationLine(const CStdStr& software) {
    return CStdStr("SSH-2.0-" + std::string(software) + "\r\n");
}

bool g_SendSshIdentification(int socket, const CStdStr& line) {
    for (;;) {
        const ssize_t sent = ::send(socket, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        return sent == static_cast<ssize_t>(line.size());
    }
}

CIdentificationSeen g_PeekSshIdentification(int socket) {
    char seen[kLongestLine];
    ssize_t count = -1;
    do {
        count = ::recv(socket, seen, sizeof(seen), MSG_PEEK | MSG_DONTWAIT);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) {
        return CIdentificationSeen::Partial;
    }
    const size_t length = static_cast<size_t>(count);
    if (std::memcmp(seen, kPrefix, std::min(length, kPrefixLength)) != 0) {
        return CIdentificationSeen::Invalid;
    }
    // Past the prefix, the first line break ends the line.
    if (std::memchr(seen, '\n', length) != nullptr) {
        return CIdentificationSeen::Whole;
    }
    return length < kLongestLine ? CIdentificationSeen::Partial : CIdentificationSeen::Invalid;
}

CSshIdentificationSink::~CSshIdentificationSink() {
    if (m_nLibraryEnd >= 0) {
        ::close(m_nLibraryEnd);
    }
    if (m_nPeer >= 0) {
        ::close(m_nPeer);
    }
}

bool CSshIdentificationSink::Open() {
    int ends[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return false;
    }
    m_nLibraryEnd = ends[0];
    m_nPeer = ends[1];
    return true;
}

bool CSshIdentificationSink::TakeClientLine(int socket) {
    return TakeLine(socket, m_strClientLine);
}

bool CSshIdentificationSink::HandOver(ssh_session session, int socket, const CStdStr& sent) {
    const int library_end = ssh_get_fd(session);
    if (library_end < 0 || m_nPeer < 0 || m_strClientLine.empty() ||
        !SendAll(m_nPeer, m_strClientLine)) {
        return false;
    }
    // Without blocking, each call reads what the stand-in holds and writes what it answers.
    ssh_set_blocking(session, 0);
    const auto deadline = std::chrono::steady_clock::now() + kFlushWait;
    int step = SSH_AGAIN;
    while (step == SSH_AGAIN && ssh_get_clientbanner(session) == nullptr &&
           std::chrono::steady_clock::now() < deadline) {
        step = ssh_handle_key_exchange(session);
    }
    const bool flushed =
        step != SSH_ERROR && ssh_get_clientbanner(session) != nullptr &&
        ssh_blocking_flush(session, static_cast<int>(kFlushWait.count())) == SSH_OK;
    std::string written;
    char piece[4096];
    for (;;) {
        const ssize_t count = ::recv(m_nPeer, piece, sizeof(piece), MSG_DONTWAIT);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        written.append(piece, static_cast<size_t>(count));
    }
    ::close(std::exchange(m_nPeer, -1));
    // The identification the client had already; what follows (the key exchange init) is sent
    // on. The library's descriptor then becomes the client's connection in one step,
    // close-on-exec as the one it replaces.
    const std::string identification(sent);
    if (!flushed || written.compare(0, identification.size(), identification) != 0 ||
        !SendAll(socket, written.substr(identification.size())) ||
        ::dup3(socket, library_end, O_CLOEXEC) != library_end) {
        return false;
    }
    ssh_set_blocking(session, 1);
    return true;
}
