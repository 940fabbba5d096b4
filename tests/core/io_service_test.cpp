#include "core/io_service.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace {

using boost::asio::ip::tcp;

// The thread a service runs its handlers on.
std::thread::id thread_of(boost::asio::io_context& service) {
    std::promise<std::thread::id> ran;
    boost::asio::post(service, [&ran] { ran.set_value(std::this_thread::get_id()); });
    return ran.get_future().get();
}

}  // namespace

TEST(PinnedIoServices, ConnectionsGoToTheServicesInTurnEachOnAThreadOfItsOwn) {
    EXPECT_EQ(&CPinnedIoServices::Next(), &g_io_service());
    {
        CPinnedIoServices services(2);
        boost::asio::io_context& first = CPinnedIoServices::Next();
        boost::asio::io_context& second = CPinnedIoServices::Next();
        EXPECT_NE(&first, &second);
        EXPECT_NE(&first, &g_io_service());
        EXPECT_EQ(&CPinnedIoServices::Next(), &first);
        // Every handler of one service runs on the same thread, another service's elsewhere.
        const std::thread::id thread = thread_of(first);
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(thread_of(first), thread);
        }
        EXPECT_NE(thread_of(second), thread);
    }
    // Stopped: connections stay on the shared service again.
    EXPECT_EQ(&CPinnedIoServices::Next(), &g_io_service());
}

// The daemon sets its services up before the listeners and holds them until it is ready:
// listeners see them at once, but nothing runs on them before Run.
TEST(PinnedIoServices, HeldServicesAreListedButRunNothingUntilRun) {
    EXPECT_TRUE(CPinnedIoServices::Running().empty());
    {
        CPinnedIoServices services(2, -1, true);
        const std::vector<boost::asio::io_context*> running = CPinnedIoServices::Running();
        ASSERT_EQ(running.size(), 2u);
        EXPECT_FALSE(g_HasBlockingThreads());
        std::promise<void> ran;
        boost::asio::post(*running[0], [&ran] { ran.set_value(); });
        std::future<void> done = ran.get_future();
        EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        services.Run();
        EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_TRUE(g_HasBlockingThreads());
        EXPECT_NE(thread_of(*running[0]), thread_of(*running[1]));
    }
    EXPECT_TRUE(CPinnedIoServices::Running().empty());
}

TEST(PinnedIoServices, AMovedSocketKeepsItsConnection) {
    CPinnedIoServices services(1);
    boost::asio::io_context& pinned = CPinnedIoServices::Next();
    boost::asio::io_context local;
    tcp::acceptor acceptor(local, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(local);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted(local);
    acceptor.accept(accepted);
    const auto peer = accepted.remote_endpoint();

    tcp::socket moved = g_PinSocket(std::move(accepted));
    ASSERT_TRUE(moved.is_open());
    EXPECT_EQ(&g_ContextOf(moved.get_executor()), &pinned);
    EXPECT_EQ(moved.remote_endpoint(), peer);
    boost::asio::write(client, boost::asio::buffer("ping", 4));
    char got[4] = {};
    boost::asio::read(moved, boost::asio::buffer(got, 4));
    EXPECT_EQ(std::string(got, 4), "ping");
}

// The count follows the affinity the daemon was started with, not the host's processors.
TEST(PinnedIoServices, UsableProcessorsFollowTheAffinity) {
    cpu_set_t original;
    CPU_ZERO(&original);
    ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
    EXPECT_EQ(g_UsableProcessors(), CPU_COUNT(&original));
    int first = 0;
    while (!CPU_ISSET(first, &original)) {
        ++first;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    const int narrowed = g_UsableProcessors();
    sched_setaffinity(0, sizeof(original), &original);
    EXPECT_EQ(narrowed, 1);
}

// A socket accepted onto a connection service stays there: moving it on would register it
// with a second service for nothing.
TEST(PinnedIoServices, ASocketOnAConnectionServiceStaysThere) {
    CPinnedIoServices services(2);
    boost::asio::io_context& pinned = CPinnedIoServices::Next();
    boost::asio::io_context local;
    tcp::acceptor acceptor(local, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(local);
    client.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept(pinned);
    const int handle = accepted.native_handle();

    tcp::socket kept = g_PinSocket(std::move(accepted));
    EXPECT_EQ(&g_ContextOf(kept.get_executor()), &pinned);
    EXPECT_EQ(kept.native_handle(), handle);
    boost::asio::write(client, boost::asio::buffer("ping", 4));
    char got[4] = {};
    boost::asio::read(kept, boost::asio::buffer(got, 4));
    EXPECT_EQ(std::string(got, 4), "ping");
}

// Work of one share takes at most half of the blocking threads; another share's work runs
// beside it, and the waiting work of the first runs once a thread of its share is free.
TEST(PinnedIoServices, OneShareOfBlockingWorkLeavesThreadsForAnother) {
    CPinnedIoServices services(2);  // eight blocking threads
    boost::asio::io_context& back = CPinnedIoServices::Next();
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    int most = 0;
    int finished = 0;
    bool released = false;
    const auto held = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        most = std::max(most, ++running);
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        --running;
    };
    const auto finish = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++finished;
        changed.notify_all();
    };
    for (int i = 0; i < 10; ++i) {
        g_RunBlockingThen(back.get_executor(), held, finish, "busy");
    }
    std::promise<void> other;
    g_RunBlockingThen(
        back.get_executor(), [&other] { other.set_value(); }, [] {}, "quiet");
    EXPECT_EQ(other.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    {
        std::unique_lock<std::mutex> lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return running == 4; }));
        released = true;
        changed.notify_all();
        EXPECT_TRUE(
            changed.wait_for(lock, std::chrono::seconds(10), [&] { return finished == 10; }));
        EXPECT_EQ(most, 4);
    }
}
