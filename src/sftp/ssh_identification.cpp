#include "sftp/ssh_identification.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace {

constexpr char kPrefix[] = "SSH-";
constexpr size_t kPrefixLength = sizeof(kPrefix) - 1;
// RFC 4253 section 4.2: the line with its CR LF.
constexpr size_t kLongestLine = 255;
// How long the library may take to write its identification into the stand-in.
constexpr int kFlushMs = 1000;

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

bool CSshIdentificationSink::HandOver(ssh_session session, int socket, const CStdStr& sent) {
    const int library_end = ssh_get_fd(session);
    if (library_end < 0 || m_nPeer < 0) {
        return false;
    }
    // Without blocking, the first call sends the identification and returns before anything
    // comes back: the peer end never writes.
    ssh_set_blocking(session, 0);
    const int started = ssh_handle_key_exchange(session);
    const bool flushed = started != SSH_ERROR && ssh_blocking_flush(session, kFlushMs) == SSH_OK;
    std::string written;
    char piece[kLongestLine];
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
    // The library's descriptor becomes the client's connection in one step, close-on-exec as
    // the one it replaces.
    if (!flushed || written != std::string(sent) ||
        ::dup3(socket, library_end, O_CLOEXEC) != library_end) {
        return false;
    }
    ssh_set_blocking(session, 1);
    return true;
}
