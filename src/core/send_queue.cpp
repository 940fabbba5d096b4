/*
 * Reads from the kernel how much of a TCP socket's output the peer has not acknowledged, and waits
 * on a timer for that to reach zero. CSendQueueTail::Start arms the timer, and Look reads the
 * state at each poll and either arms it again or hands the remaining count to the callback. The
 * callback doubles as the sign that a wait is running.
 */
#include "core/send_queue.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>

SendQueueState g_SendQueueState(int fd) {
    SendQueueState state;
    if (fd < 0) {
        return state;
    }
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
        return state;
    }
    // Not before the connection was set up: the kernel answers nothing useful then.
    if (info.tcpi_state == TCP_SYN_SENT || info.tcpi_state == TCP_SYN_RECV ||
        info.tcpi_state == TCP_LISTEN) {
        return state;
    }
    // What SIOCOUTQ answers. A reset leaves the sequence numbers as they were: the count stays
    // what it was.
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
        state.unacknowledged = queued;
    }
    state.peer_gone = info.tcpi_state == TCP_CLOSE;
    return state;
}

int64_t g_PlainShareOfTail(int64_t wire_tail, int64_t plain, int64_t wire) {
    if (wire_tail <= 0 || plain <= 0) {
        return 0;
    }
    // Without overhead to share out, tail bytes count one for one, up to plain.
    if (wire <= 0 || wire <= plain) {
        return std::min(wire_tail, plain);
    }
    // The product may exceed 64 bits. Adding wire - 1 rounds up: a tail of 100 with plain 1000 and
    // wire 1030 gives 98, not 97.
    const __int128 share = (static_cast<__int128>(wire_tail) * plain + wire - 1) / wire;
    return static_cast<int64_t>(std::min<__int128>(share, plain));
}

void g_DiscardOnClose(int fd) {
    // Lingering switched on with a time of zero is what turns close into a reset.
    const linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
}

CSendQueueTail::CSendQueueTail(const boost::asio::any_io_executor& executor,
                               std::chrono::milliseconds limit, std::chrono::milliseconds poll)
    : m_timer(executor), m_limit(limit), m_poll(poll) {}

bool CSendQueueTail::Start(int fd, Done done) {
    const SendQueueState state = g_SendQueueState(fd);
    if (Running() || state.peer_gone || state.unacknowledged == 0) {
        return false;
    }
    m_fd = fd;
    m_done = std::move(done);
    m_since = std::chrono::steady_clock::now();
    Arm();
    return true;
}

void CSendQueueTail::Cancel() {
    // Cleared as well as cancelling, because a handler already queued may still run without an
    // error; Look then finds no callback and stops.
    m_done = nullptr;
    m_timer.cancel();
}

void CSendQueueTail::Arm() {
    m_timer.expires_after(m_poll);
    // The handler shares ownership, so the object lives until the timer has answered.
    m_timer.async_wait(
        [self = shared_from_this()](const boost::system::error_code& error) { self->Look(error); });
}

void CSendQueueTail::Look(const boost::system::error_code& error) {
    if (error || !m_done) {
        return;
    }
    const SendQueueState state = g_SendQueueState(m_fd);
    const bool late = std::chrono::steady_clock::now() - m_since >= m_limit;
    if (state.unacknowledged > 0 && !state.peer_gone && !late) {
        Arm();
        return;
    }
    // Taken out first: done may start another wait, or let the owner go.
    Done done = std::move(m_done);
    m_done = nullptr;
    done(state.unacknowledged);
}
