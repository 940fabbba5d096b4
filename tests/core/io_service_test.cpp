#include "core/io_service.h"

#include <future>
#include <set>
#include <thread>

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
