#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

// What a TCP socket's kernel still holds of the bytes written to it. A byte handed to the kernel
// has not reached the client yet: it leaves the send queue only once the client acknowledges it,
// and a reset throws away what is left. A transfer counts what left.
struct SendQueueState {
    // Bytes written and not yet acknowledged by the peer: queued, or on their way.
    int64_t unacknowledged = 0;
    // The connection is over (the peer reset it, or the kernel gave it up): what it still holds
    // will never arrive.
    bool peer_gone = false;

    // The bytes that are lost for certain: every one held once the peer is gone, none while it
    // may still take them.
    int64_t Lost() const { return peer_gone ? unacknowledged : 0; }
};

// The state of the socket's send queue; empty for a descriptor that is no TCP socket.
SendQueueState g_SendQueueState(int fd);

// Of `plain` bytes that left as `wire` bytes (TLS records, each with its header and tag), the
// plain bytes among the last `wire_tail` wire bytes: the records' overhead is shared out in
// proportion, rounded so that what is counted as arrived is never more than arrived. With no wire
// bytes known, the tail is taken as plain.
int64_t g_PlainShareOfTail(int64_t wire_tail, int64_t plain, int64_t wire);

// Makes the socket's close throw away what its send queue holds, with a reset to the peer,
// instead of handing it on after the close.
void g_DiscardOnClose(int fd);

// Waits, without holding a thread, for the client to take what a socket whose writing is over
// still holds: until the peer has acknowledged all of it, has reset the connection, or the limit
// has passed, looking every poll. Only then is it known what arrived. The owner keeps the socket
// open meanwhile and holds the object in a shared_ptr.
class CSendQueueTail : public std::enable_shared_from_this<CSendQueueTail> {
public:
    // done gets the bytes never taken (0 when all arrived); it runs on the executor given.
    using Done = std::function<void(int64_t unacknowledged)>;

    CSendQueueTail(const boost::asio::any_io_executor& executor, std::chrono::milliseconds limit,
                   std::chrono::milliseconds poll);

    // Starts the wait when the socket holds bytes the peer may still take; false, and done never
    // runs, when it holds none or the peer is gone.
    bool Start(int fd, Done done);
    bool Running() const { return static_cast<bool>(m_done); }
    // Ends the wait; done does not run.
    void Cancel();

private:
    void Arm();
    void Look(const boost::system::error_code& error);

    boost::asio::steady_timer m_timer;
    std::chrono::milliseconds m_limit;
    std::chrono::milliseconds m_poll;
    std::chrono::steady_clock::time_point m_since;
    int m_fd = -1;
    Done m_done;
};
