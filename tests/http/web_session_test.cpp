#include "http/web_session.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "http/web_server.h"
#include "support/free_port.h"
#include "support/installation_dir.h"

namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) {
            return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return predicate();
}

std::string LinkOf(int fd) {
    char target[256] = {};
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(path.c_str(), target, sizeof(target) - 1);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// A real connection on loopback, served by a web_session on an I/O thread of its own.
class WebSessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        installation_.Enter("web-session-test", {"webadmin"});
        std::ofstream("webadmin/hello.css", std::ios::binary) << "hello";
        thread_ = std::thread([this] { io_.run(); });
    }
    void TearDown() override {
        work_.reset();
        io_.stop();
        thread_.join();
        installation_.Leave();
    }

    // Accepts one client and starts a session on it; the server side's descriptor in fd.
    std::weak_ptr<web_session> Connect(tcp::socket& client, const WebSessionTiming& timing,
                                       int& fd) {
        const int port = FreeLoopbackPortRange(1);
        tcp::acceptor acceptor(io_, {boost::asio::ip::make_address("127.0.0.1"),
                                     static_cast<unsigned short>(port)});
        client.connect(acceptor.local_endpoint());
        tcp::socket accepted(io_);
        acceptor.accept(accepted);
        fd = accepted.native_handle();
        auto session = std::make_shared<web_session>(Web_Server::kAdminSite, std::move(accepted),
                                                     nullptr, timing);
        session->start("127.0.0.1", "");
        return session;
    }

    TemporaryInstallation installation_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{
        io_.get_executor()};
    std::thread thread_;
};

TEST_F(WebSessionTest, AnIdleClientIsClosedAndItsDescriptorFreed) {
    WebSessionTiming timing;
    timing.CheckPeriod = 50ms;
    timing.FirstCheck = 50ms;
    timing.IdleClose = 300ms;
    boost::asio::io_context client_io;
    tcp::socket client(client_io);
    int fd = -1;
    const std::weak_ptr<web_session> session = Connect(client, timing, fd);
    const std::string socket_link = LinkOf(fd);
    ASSERT_EQ(socket_link.compare(0, 7, "socket:"), 0);

    // The client sends nothing and keeps its side open.
    ASSERT_TRUE(WaitUntil([&] { return session.expired(); }));
    EXPECT_NE(LinkOf(fd), socket_link);
    char byte = 0;
    boost::system::error_code error;
    client.read_some(boost::asio::buffer(&byte, 1), error);
    EXPECT_TRUE(error);
}

TEST_F(WebSessionTest, BytesAfterTheRequestDoNotHoldTheResponsesEnd) {
    boost::asio::io_context client_io;
    tcp::socket client(client_io);
    int fd = -1;
    const std::weak_ptr<web_session> session = Connect(client, WebSessionTiming(), fd);
    boost::asio::write(client, boost::asio::buffer(std::string(
                                   "GET /hello.css HTTP/1.0\r\n\r\nmore bytes the server ignores")));
    std::string reply;
    boost::system::error_code error;
    char buffer[4096];
    for (;;) {
        const size_t got = client.read_some(boost::asio::buffer(buffer), error);
        if (error) {
            break;
        }
        reply.append(buffer, got);
    }
    EXPECT_EQ(reply.compare(0, 20, "HTTP/1.0 200 HTTP OK"), 0);
    EXPECT_EQ(reply.substr(reply.size() - 9), "\r\n\r\nhello");
    EXPECT_TRUE(WaitUntil([&] { return session.expired(); }));
}

}  // namespace
