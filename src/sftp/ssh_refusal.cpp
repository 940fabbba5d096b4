/*
 * Builds an unencrypted SSH disconnect packet, sends it and keeps the socket open until the client
 * closes or a time limit passes. Both the blocking path and the asynchronous one shut down the
 * sending side after the bytes and then discard whatever the client sends. This draining matters
 * because closing a TCP socket with unread data can reset the connection and lose the refusal
 * before the client reads it. The blocking calls leave the descriptor open for the caller, while
 * the asynchronous one closes it before calling done.
 */
#include "sftp/ssh_refusal.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include <libssh/ssh2.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "sftp/ssh_identification.h"

namespace {

// The block size of packets before any cipher is agreed.
constexpr size_t kPlainBlock = 8;
constexpr size_t kMinPadding = 4;

// Most significant byte first: 258 becomes 00 00 01 02.
void AppendUint32(std::string& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xff);
    }
}

void AppendString(std::string& out, const std::string& text) {
    AppendUint32(out, static_cast<uint32_t>(text.size()));
    out += text;
}

// A refused connection kept open until its client has read the refusal and closed its side.
class RefusalWatch : public std::enable_shared_from_this<RefusalWatch> {
public:
    RefusalWatch(boost::asio::io_context& io, int watched, std::function<void()> done)
        : m_strand(boost::asio::make_strand(io)),
          m_descriptor(m_strand, watched),
          m_timer(m_strand),
          m_done(std::move(done)) {}

    // Each pending handler holds a shared pointer, which keeps the object alive until the last one
    // has run. The strand runs them one at a time, so m_bFinished needs no lock.
    void Start(std::chrono::milliseconds wait) {
        m_timer.expires_after(wait);
        m_timer.async_wait(boost::asio::bind_executor(
            m_strand, [self = shared_from_this()](const boost::system::error_code& error) {
                // An error here means that the wait was cancelled, as Finish does.
                if (!error) {
                    self->Finish();
                }
            }));
        Watch();
    }

private:
    void Watch() {
        m_descriptor.async_wait(
            boost::asio::posix::stream_descriptor::wait_read,
            boost::asio::bind_executor(
                m_strand, [self = shared_from_this()](const boost::system::error_code& error) {
                    if (error || self->ClientClosed()) {
                        self->Finish();
                    } else {
                        self->Watch();
                    }
                }));
    }

    // Drops what has arrived; true once the client has closed its side or the connection failed.
    bool ClientClosed() {
        char discarded[4096];
        for (;;) {
            const ssize_t count =
                ::recv(m_descriptor.native_handle(), discarded, sizeof(discarded), MSG_DONTWAIT);
            if (count > 0 || (count < 0 && errno == EINTR)) {
                continue;
            }
            // EAGAIN means the socket is drained but still open, so Watch waits again.
            return count == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }

    void Finish() {
        // Closing the descriptor also ends a pending wait with an error, and that handler calls
        // Finish again; done must run just once.
        if (m_bFinished) {
            return;
        }
        m_bFinished = true;
        m_timer.cancel();
        boost::system::error_code ignored;
        m_descriptor.close(ignored);
        m_done();
    }

    // Declared first because the descriptor and the timer are constructed from it.
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::posix::stream_descriptor m_descriptor;
    boost::asio::steady_timer m_timer;
    std::function<void()> m_done;
    bool m_bFinished = false;
};

// Milliseconds left until the deadline, at least 0.
int MillisecondsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a millisecond left counts as 0, which ends the callers' waits.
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

CStdStr g_SshRefusalBytes(const CStdStr& software, uint32_t reason_code, const CStdStr& text,
                          bool with_identification) {
    std::string payload;
    payload += static_cast<char>(SSH2_MSG_DISCONNECT);
    AppendUint32(payload, reason_code);
    AppendString(payload, text);
    AppendString(payload, "");  // no language tag
    // Length field, padding-length byte, payload and padding fill whole blocks.
    size_t padding = kPlainBlock - (4 + 1 + payload.size()) % kPlainBlock;
    // An 11-character text gives a 24-byte payload; the 29 bytes before the padding leave 3 to
    // fill, under the minimum, so 11 are added and the packet takes 40 bytes.
    if (padding < kMinPadding) {
        padding += kPlainBlock;
    }
    std::string bytes = with_identification ? std::string(g_SshIdentificationLine(software)) : "";
    // The length leaves out its own four bytes: 36 for that packet of 40.
    AppendUint32(bytes, static_cast<uint32_t>(1 + payload.size() + padding));
    bytes += static_cast<char>(padding);
    bytes += payload;
    bytes.append(padding, '\0');
    return CStdStr(bytes);
}

// One deadline covers both sending and waiting. True means that the bytes were all sent, even if
// the client had not closed by then.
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
        // A full send buffer is waited on until the deadline; other failures give up at once.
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

// Returns without waiting for the client; once started, the watch owns the descriptor.
void g_SendSshRefusalAsync(boost::asio::io_context& io, int watched, const CStdStr& bytes,
                           std::chrono::milliseconds wait, std::function<void()> done) {
    // A new connection's send buffer takes the few bytes at once.
    [[maybe_unused]] const ssize_t sent =
        ::send(watched, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(watched, SHUT_WR);
    try {
        std::make_shared<RefusalWatch>(io, watched, done)->Start(wait);
    } catch (const std::exception&) {
        ::close(watched);
        done();
    }
}
