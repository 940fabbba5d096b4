/*
 * Checks, on real loopback connections, how many sent bytes the peer has not acknowledged, when
 * they count as lost, and how CSendQueueTail waits for that number to settle. Fill() stuffs the
 * non-blocking writer until the kernel refuses and Drain() empties the reader, so a test can play
 * a peer that reads, stalls or resets. The last two tests need no connection: one passes
 * descriptors that are not TCP sockets, the other checks the arithmetic that turns a tail of wire
 * bytes into plain bytes.
 */
#include "core/send_queue.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

namespace {

// A loopback connection whose reader takes little at a time, so that what the writer sends
// stays in its send queue.
class LoopbackPair : public ::testing::Test {
protected:
    void SetUp() override {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(listener, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        socklen_t length = sizeof(address);
        // The zeroed address asked bind for port 0, which means any free port; this writes the
        // chosen one back for connect to use.
        ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
        reader_ = ::socket(AF_INET, SOCK_STREAM, 0);
        // A receive buffer size has to be set before connect to take effect on the connection.
        const int small = 16 * 1024;
        ::setsockopt(reader_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        // The kernel completes the handshake from the listen backlog, so this blocking connect
        // returns although accept is called later on the same thread.
        ASSERT_EQ(::connect(reader_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        writer_ = ::accept(listener, nullptr, nullptr);
        ::close(listener);
        ASSERT_GE(writer_, 0);
        ::fcntl(writer_, F_SETFL, ::fcntl(writer_, F_GETFL) | O_NONBLOCK);
    }

    void TearDown() override {
        // A test that closes a descriptor itself sets the member to -1, so the same number is not
        // closed a second time here.
        for (const int fd : {reader_, writer_}) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }

    // Writes until the kernel takes no more; the bytes it took.
    int64_t Fill() {
        const std::vector<char> chunk(64 * 1024, 'x');
        int64_t taken = 0;
        for (;;) {
            // On the non-blocking writer a full send buffer gives -1 instead of hanging.
            // MSG_NOSIGNAL turns a broken connection into an error too, where SIGPIPE would end
            // the test program.
            const ssize_t sent = ::send(writer_, chunk.data(), chunk.size(), MSG_NOSIGNAL);
            if (sent <= 0) {
                return taken;
            }
            taken += sent;
        }
    }

    // Reads everything that is there within a moment.
    int64_t Drain() {
        std::vector<char> buffer(64 * 1024);
        int64_t got = 0;
        // The loop runs its full 200 ms even when nothing is there at first, because held bytes
        // arrive only as reading opens the window. A result of 0 therefore means that nothing came
        // in all that time.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < until) {
            const ssize_t read = ::recv(reader_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (read > 0) {
                got += read;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return got;
    }

    int reader_ = -1;
    int writer_ = -1;
};

TEST_F(LoopbackPair, HeldBytesStayCountedAndAreLostOnceThePeerResets) {
    const int64_t written = Fill();
    ASSERT_GT(written, 0);
    // Gives acknowledgements still under way time to arrive, so that the count stands still before
    // it is compared with the one after the reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const SendQueueState held = g_SendQueueState(writer_);
    EXPECT_GT(held.unacknowledged, 0);
    EXPECT_LE(held.unacknowledged, written);
    EXPECT_FALSE(held.peer_gone);
    EXPECT_EQ(held.Lost(), 0) << "a peer that may still read loses nothing yet";

    // Lingering switched on with a time of zero makes close send a reset instead of an orderly
    // end.
    const linger reset{1, 0};
    ::setsockopt(reader_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(reader_);
    reader_ = -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const SendQueueState after = g_SendQueueState(writer_);
    EXPECT_TRUE(after.peer_gone);
    EXPECT_EQ(after.unacknowledged, held.unacknowledged) << "the reset keeps the count";
    EXPECT_EQ(after.Lost(), held.unacknowledged);
}

TEST_F(LoopbackPair, WhatThePeerReadLeavesTheQueue) {
    const int64_t written = Fill();
    int64_t read = 0;
    while (read < written) {
        const int64_t got = Drain();
        // Every round has to bring something, or the loop would never reach written and would
        // hang.
        ASSERT_GT(got, 0);
        read += got;
    }
    const SendQueueState state = g_SendQueueState(writer_);
    EXPECT_EQ(state.unacknowledged, 0);
    EXPECT_FALSE(state.peer_gone);
}

// The wait for a cut download's last bytes ends as soon as it is known what arrived: when the
// client read everything, when it reset the connection, or at the limit; a socket that holds
// nothing needs no wait, and a cancelled one never answers.
TEST_F(LoopbackPair, TheTailWaitEndsOnceItIsKnownWhatArrived) {
    enum class Client { Reads, Resets, Stalls };
    struct Row {
        const char* name;
        Client client;
        bool cancel;
        bool lost;  // bytes are reported never taken
    };
    const Row rows[] = {
        {"the client reads it all", Client::Reads, false, false},
        {"the client resets", Client::Resets, false, true},
        {"the client stalls past the limit", Client::Stalls, false, true},
        {"cancelled", Client::Stalls, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs a fresh connection, so the fixture's steps are repeated by hand; the
        // first TearDown closes what the framework's own SetUp opened.
        TearDown();
        SetUp();
        Fill();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        boost::asio::io_context io;
        auto tail = std::make_shared<CSendQueueTail>(
            io.get_executor(), std::chrono::milliseconds(300), std::chrono::milliseconds(10));
        int answers = 0;
        // Starts at -1 so that no answer differs from an answer of 0 bytes.
        int64_t left = -1;
        ASSERT_TRUE(tail->Start(writer_, [&](int64_t unacknowledged) {
            ++answers;
            left = unacknowledged;
        }));
        EXPECT_TRUE(tail->Running());
        EXPECT_FALSE(tail->Start(writer_, [](int64_t) {})) << "one wait at a time";
        // The client acts on its own thread because io.run() keeps this one busy until the wait is
        // over. Until join, only that thread touches reader_.
        std::thread client([&] {
            if (row.client == Client::Reads) {
                while (Drain() > 0) {
                }
            } else if (row.client == Client::Resets) {
                const linger reset{1, 0};
                ::setsockopt(reader_, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
                ::close(reader_);
                reader_ = -1;
            }
        });
        // Cancelled before io.run(), so no handler has run yet; run must still return, and answers
        // must stay 0.
        if (row.cancel) {
            tail->Cancel();
        }
        const auto started = std::chrono::steady_clock::now();
        io.run();
        client.join();
        EXPECT_FALSE(tail->Running());
        // Far above the 300 ms given to the tail, so a slow machine passes and only a wait that
        // drags on fails.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(answers, row.cancel ? 0 : 1);
        if (!row.cancel) {
            EXPECT_EQ(left > 0, row.lost) << left;
        }
    }
    // The last row was cancelled with its queue still full. Emptying it turns the same writer into
    // a socket that holds nothing, for which Start must return false.
    while (Drain() > 0) {
    }
    boost::asio::io_context io;
    auto idle = std::make_shared<CSendQueueTail>(io.get_executor(), std::chrono::milliseconds(300),
                                                 std::chrono::milliseconds(10));
    EXPECT_FALSE(idle->Start(writer_, [](int64_t) {})) << "nothing held, nothing to wait for";
}

TEST(SendQueueState, ADescriptorThatIsNoTcpSocketHoldsNothing) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    // A pipe is a valid descriptor without a TCP state, and -1 is no descriptor at all; both must
    // read as an empty queue.
    const SendQueueState state = g_SendQueueState(pipe_ends[1]);
    EXPECT_EQ(state.unacknowledged, 0);
    EXPECT_FALSE(state.peer_gone);
    ::close(pipe_ends[0]);
    ::close(pipe_ends[1]);
    EXPECT_EQ(g_SendQueueState(-1).unacknowledged, 0);
}

TEST(PlainShareOfTail, SharesTheRecordOverheadInProportion) {
    struct Case {
        const char* name;
        int64_t tail;
        int64_t plain;
        int64_t wire;
        int64_t expected;
    };
    // The share is tail * plain / wire. In the records row the tail is 10 of 100 records, so a
    // tenth of 1,638,400 plain bytes is left, 163,840. One wire byte gives 16384 / 16406, just
    // under 1, and rounds up to 1. A tail of 500,000 exceeds all 100,100 wire bytes and is capped
    // at the 100,000 plain ones. Without a wire count there is nothing to divide by, and the tail
    // is returned as it is.
    const Case cases[] = {
        {"plain socket", 5000, 100000, 100000, 5000},
        {"no wire count known", 5000, 100000, 0, 5000},
        {"records of 16 KiB and 22 bytes", 16406 * 10, 16384 * 100, 16406 * 100, 16384 * 10},
        {"rounded up, never more than was plain", 1, 16384, 16406, 1},
        {"a tail past everything", 500000, 100000, 100100, 100000},
        {"nothing held", 0, 100000, 100100, 0},
        {"nothing plain", 100, 0, 100, 0},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_PlainShareOfTail(row.tail, row.plain, row.wire), row.expected);
    }
}

}  // namespace
