#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/io_service.h"
#include "domain/connection_accept_fixture.h"
#include "domain/port_listener.h"
#include "domain/session_factories.h"

namespace {

// FTP and web connections are accepted straight onto a connection service; SFTP sessions keep
// the shared one, where their own threads are started from.
TEST_F(ConnectionAcceptTest, FtpAndWebConnectionsAreAcceptedOntoAConnectionService) {
    CPinnedIoServices services(1);
    boost::asio::io_context& pinned = CPinnedIoServices::Next();
    ASSERT_NE(&pinned, &g_io_service());
    struct Row {
        const char* name;
        int type;
        boost::asio::io_context* expected;
    };
    const Row rows[] = {
        {"ftp", LISTENER_FTP, &pinned},
        {"http", LISTENER_HTTP, &pinned},
        {"sftp", LISTENER_SFTP, &g_io_service()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int port = Listen(row.type);
        Client client("127.0.0.2", port);
        const auto session = Latest();
        EXPECT_TRUE(WaitFor([&] { return session->Context() != nullptr; }));
        EXPECT_EQ(session->Context(), row.expected);
    }
}

// A web port accepts on every connection service, each connection on the thread that serves
// it; stopping the listener closes the port on all of them.
TEST_F(ConnectionAcceptTest, WebConnectionsAreAcceptedOnTheThreadThatServesThem) {
    CPinnedIoServices services(2);
    const std::vector<boost::asio::io_context*> running = CPinnedIoServices::Running();
    ASSERT_EQ(running.size(), 2u);
    struct Row {
        const char* name;
        int type;
        const char* ip;
    };
    const Row rows[] = {
        {"http", LISTENER_HTTP, "127.0.0.1"},
        {"https", LISTENER_HTTPS, "127.0.0.1"},
        {"every address", LISTENER_HTTP, "*"},
    };
    // The kernel spreads connections by their addresses: this many reach both services.
    constexpr size_t kClients = 40;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int port = Listen(row.type, "", row.ip);
        std::set<boost::asio::io_context*> served_on;
        for (size_t i = 0; i < kClients; ++i) {
            Client client("127.0.0.2", port);
            const auto session = Latest();
            EXPECT_TRUE(session->BuiltOnOwnThread());
            served_on.insert(session->Context());
        }
        EXPECT_EQ(served_on, std::set<boost::asio::io_context*>(running.begin(), running.end()));

        std::weak_ptr<Server_Listener> watch = listeners_.back();
        listeners_.back()->stop();
        listeners_.pop_back();
        EXPECT_TRUE(WaitFor([&] { return watch.expired(); }))
            << "an armed accept keeps a stopped listener alive";
        for (size_t i = 0; i < kClients / 4; ++i) {
            EXPECT_FALSE(Connects(port));
        }
    }
}

TEST_F(ConnectionAcceptTest, ATypeWithoutAFactoryClosesWhatItAccepts) {
    g_RegisterSftpSessionFactory(nullptr);
    const int port = Listen(LISTENER_SFTP);
    for (int attempt = 0; attempt < 2; ++attempt) {
        Client client("127.0.0.2", port);
        EXPECT_EQ(client.ReadToEnd(), "");
    }
    EXPECT_EQ(journal_.Count(), 0u);
}

TEST_F(ConnectionAcceptTest, AFailingSessionIsLoggedAndThePortGoesOnAccepting) {
    int calls = 0;
    g_RegisterFtpSessionFactory(
        LISTENER_FTP,
        [&](const CStdStr&,
            std::unique_ptr<tcp::socket> socket) -> std::shared_ptr<FTP_Command_Service_Interface> {
            if (++calls == 1) {
                throw std::runtime_error("no memory for the session");
            }
            auto session = std::make_shared<FakeFtpSession>(std::move(socket));
            journal_.Add(session);
            return session;
        });
    const int port = Listen(LISTENER_FTP);
    {
        Client client("127.0.0.2", port);
        EXPECT_EQ(client.ReadToEnd(), "");
    }
    // The failed factory took the socket with it, so the client may see the close first.
    EXPECT_TRUE(WaitFor([] {
        return DomainLog(kDomain).find("ftp acceptor exception: no memory for the session") !=
               std::string::npos;
    }));
    Client client("127.0.0.2", port);
    EXPECT_EQ(client.ReadLine(), "220 127.0.0.2\r\n");
}

// Opens a loopback connection without waiting for the handshake.
int StartConnect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    return fd;
}

bool HandshakeDone(int fd) {
    pollfd watch{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    return ::poll(&watch, 1, 0) == 1 &&
           ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

int SystemQueueLimit() {
    std::ifstream setting("/proc/sys/net/core/somaxconn");
    int value = 0;
    setting >> value;
    return value;
}

TEST_F(ConnectionAcceptTest, ABurstWaitsInTheQueueWhileTheAcceptsAreHeldUp) {
    constexpr int kBurst = 300;
    if (SystemQueueLimit() < kBurst + 1) {
        GTEST_SKIP() << "net.core.somaxconn is below the burst";
    }
    // The first connection holds the accepting worker, as a slow session start would; the
    // others must wait in the kernel's queue rather than be dropped.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Released however the test ends, so the worker is never left waiting.
    std::shared_ptr<void> releaser(nullptr, [&](void*) { release.set_value(); });
    std::atomic<int> built{0};
    g_RegisterFtpSessionFactory(
        LISTENER_FTP, [&](const CStdStr&, std::unique_ptr<tcp::socket> socket) {
            if (built++ == 0) {
                released.wait();
            }
            auto session = std::make_shared<FakeFtpSession>(std::move(socket));
            journal_.Add(session);
            return session;
        });
    const int port = Listen(LISTENER_FTP);
    std::vector<int> clients;
    for (int i = 0; i < kBurst; ++i) {
        clients.push_back(StartConnect(port));
    }
    EXPECT_TRUE(
        WaitFor([&] { return std::all_of(clients.begin(), clients.end(), HandshakeDone); }));
    releaser.reset();
    EXPECT_TRUE(WaitFor([&] { return journal_.Count() == static_cast<size_t>(kBurst); },
                        std::chrono::seconds(15)));
    for (const int fd : clients) {
        ::close(fd);
    }
}

TEST_F(ConnectionAcceptTest, AnAcceptWithoutDescriptorsWaitsInsteadOfSpinning) {
    const int port = Listen(LISTENER_HTTP);
    Client first("127.0.0.2", port);
    EXPECT_EQ(first.ReadLine(), "HTTP/1.0 200 127.0.0.2\r\n");

    // Every descriptor the process may open is taken while a client waits in the queue.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::vector<int> fillers;
    {
        rlimit lowered = saved;
        lowered.rlim_cur = static_cast<rlim_t>(waiting) + 64;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
        for (int fd = ::dup(waiting); fd >= 0; fd = ::dup(waiting)) {
            fillers.push_back(fd);
        }
    }
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(static_cast<uint16_t>(port));
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected =
        ::connect(waiting, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    for (const int fd : fillers) {
        ::close(fd);
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_EQ(connected, 0);

    const auto busy = [](const rusage& usage) {
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
               std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    // A worker retrying at once would have used most of that second.
    EXPECT_LT(busy(after) - busy(before), std::chrono::milliseconds(150));
    EXPECT_NE(DomainLog(kDomain).find("An error arose on http port " + std::to_string(port) +
                                      " (error code:24)."),
              std::string::npos);
    // The port goes on: the waiting client is served once descriptors are free again.
    EXPECT_TRUE(WaitFor([&] { return journal_.Count() == 2; }));
    ::close(waiting);
}

}  // namespace
