#include "http/web_session.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/io_service.h"
#include "http/web_page_runner.h"
#include "http/web_server.h"
#include "support/free_port.h"
#include "support/installation_dir.h"

namespace {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

const char* const kLiveSessionCookie = "Cookie: ADMINID=live\r\n";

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
        std::ofstream("webadmin/form.html", std::ios::binary) << "<p>";
        thread_ = std::thread([this] { io_.run(); });
        // The cookie kLiveSessionCookie names a live administrator session.
        g_RegisterAdminSessionCheck(
            [](const CStdStr& cookies, const CStdStr&) { return cookies == "ADMINID=live"; });
        // The places of the smallest open-file limit, whatever this process's is.
        CConnectionBudget::Http().SetLimits(CConnectionBudget::kHttpLimits);
    }
    void TearDown() override {
        g_RegisterWebPageRunner(nullptr);
        g_RegisterAdminSessionCheck(nullptr);
        work_.reset();
        io_.stop();
        thread_.join();
        installation_.Leave();
    }

    // Accepts one client and starts a session on it; the server side's descriptor in fd.
    std::weak_ptr<web_session> Connect(tcp::socket& client, const WebSessionTiming& timing, int& fd,
                                       const char* domain = Web_Server::kAdminSite) {
        const int port = FreeLoopbackPortRange(1);
        tcp::acceptor acceptor(
            io_, {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
        client.connect(acceptor.local_endpoint());
        tcp::socket accepted(io_);
        acceptor.accept(accepted);
        fd = accepted.native_handle();
        auto session = std::make_shared<web_session>(domain, std::move(accepted), nullptr, timing);
        session->start("127.0.0.1", "");
        return session;
    }

    // Writes the pieces with a pause between them, so each arrives in a read of its own, and
    // returns all the server answers until it closes.
    static std::string Exchange(tcp::socket& client, const std::vector<std::string>& pieces) {
        for (const std::string& piece : pieces) {
            boost::asio::write(client, boost::asio::buffer(piece));
            std::this_thread::sleep_for(30ms);
        }
        std::string reply;
        boost::system::error_code error;
        char buffer[4096];
        for (;;) {
            const size_t got = client.read_some(boost::asio::buffer(buffer), error);
            if (error) {
                return reply;
            }
            reply.append(buffer, got);
        }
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

// A request waiting for its checksum (being read, or waiting for its turn) is not idle: its
// answer comes however long the read takes.
TEST_F(WebSessionTest, ARequestWaitingForItsChecksumIsNotIdle) {
    WebSessionTiming timing;
    timing.CheckPeriod = 50ms;
    timing.FirstCheck = 50ms;
    timing.IdleClose = 300ms;
    boost::asio::io_context client_io;
    tcp::socket client(client_io);
    int fd = -1;
    const std::shared_ptr<web_session> session = Connect(client, timing, fd).lock();
    ASSERT_TRUE(session);
    const auto read = [](const std::function<bool()>& gone) {
        const auto until = std::chrono::steady_clock::now() + 1500ms;
        while (!gone() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(10ms);
        }
    };
    const auto answer = [session] {
        session->Send("answer", 6);
        session->Close();
    };
    // On the connection's only thread, as the request handler would ask.
    boost::asio::post(io_, [session, read, answer] {
        session->RunChecksum(ChecksumAccount{"d", "ann"}, read, answer, [](ChecksumRefusal) {});
    });
    EXPECT_EQ(Exchange(client, {}), "answer");
}

TEST_F(WebSessionTest, BytesAfterTheRequestDoNotHoldTheResponsesEnd) {
    boost::asio::io_context client_io;
    tcp::socket client(client_io);
    int fd = -1;
    const std::weak_ptr<web_session> session = Connect(client, WebSessionTiming(), fd);
    boost::asio::write(
        client, boost::asio::buffer(
                    std::string("GET /hello.css HTTP/1.0\r\n\r\nmore bytes the server ignores")));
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

TEST_F(WebSessionTest, PagesLeaveTheConnectionThreadWhateverPiecesTheHeadArrivesIn) {
    // With the blocking threads running, a page's script must not hold the connection thread.
    CPinnedIoServices services(1);
    std::atomic<int> runs{0};
    std::atomic<bool> on_connection_thread{false};
    const std::thread::id connection_thread = thread_.get_id();
    g_RegisterWebPageRunner([&](const WebPageRequest&, WebPageResult& result) {
        ++runs;
        if (std::this_thread::get_id() == connection_thread) {
            on_connection_thread = true;
        }
        result.output = "page";
        return true;
    });
    const std::string cookie = "Cookie: " + std::string(6000, 'c') + "\r\n";
    struct Row {
        const char* name;
        std::vector<std::string> pieces;
        const char* body;
        int page_runs;
    };
    const Row rows[] = {
        {"a page in one piece", {"GET /form.html HTTP/1.0\r\n\r\n"}, "page", 1},
        {"a page head in pieces",
         {"GET /form.html HTTP/1.0\r\n", cookie, "Host: x\r\n", "\r\n"},
         "page",
         1},
        {"a site file in one piece", {"GET /hello.css HTTP/1.0\r\n\r\n"}, "hello", 0},
        {"a site file head in pieces",
         {"GET /hello.css HTTP/1.0\r\n", cookie, "\r\nGET /form.html HTTP/1.0\r\n\r\n"},
         "hello",
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        runs = 0;
        boost::asio::io_context client_io;
        tcp::socket client(client_io);
        int fd = -1;
        const std::weak_ptr<web_session> session = Connect(client, WebSessionTiming(), fd);
        const std::string reply = Exchange(client, row.pieces);
        EXPECT_EQ(reply.compare(0, 20, "HTTP/1.0 200 HTTP OK"), 0) << reply.substr(0, 40);
        const size_t body = reply.find("\r\n\r\n");
        ASSERT_NE(body, std::string::npos);
        EXPECT_EQ(reply.substr(body + 4), row.body);
        EXPECT_EQ(runs.load(), row.page_runs);
        EXPECT_TRUE(WaitUntil([&] { return session.expired(); }));
    }
    EXPECT_FALSE(on_connection_thread.load());
}

TEST_F(WebSessionTest, ABodyOfManyReadsReachesThePageWhole) {
    // A page's blocking work needs the blocking threads.
    CPinnedIoServices services(1);
    std::string seen;
    g_RegisterWebPageRunner([&](const WebPageRequest& request, WebPageResult& result) {
        seen = request.body;
        result.output = "page";
        return true;
    });
    std::string body(300 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>('a' + i % 23);
    }
    boost::asio::io_context client_io;
    tcp::socket client(client_io);
    int fd = -1;
    const std::weak_ptr<web_session> session = Connect(client, WebSessionTiming(), fd);
    const std::string reply =
        Exchange(client, {"POST /form.html HTTP/1.0\r\n" + std::string(kLiveSessionCookie) +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body});
    EXPECT_EQ(reply.compare(0, 20, "HTTP/1.0 200 HTTP OK"), 0) << reply.substr(0, 40);
    EXPECT_TRUE(seen == body) << seen.size();
    EXPECT_TRUE(WaitUntil([&] { return session.expired(); }));
}

TEST_F(WebSessionTest, AHeadOrASessionlessBodyMustArriveWithinItsLimitHoweverItTrickles) {
    // Pieces after the first go to the shared workers: their return looks at the head too.
    CPinnedIoServices services(1);
    g_RegisterWebPageRunner([](const WebPageRequest&, WebPageResult& result) {
        result.output = "page";
        return true;
    });
    WebSessionTiming timing;
    timing.HeadLimit = 300ms;
    // A body that moves is progress: the idle limit, passed by the signed-in trickle below, does
    // not end it.
    timing.FirstCheck = 50ms;
    timing.CheckPeriod = 50ms;
    timing.IdleClose = 300ms;
    struct Row {
        const char* name;
        std::string first;
        std::string piece;
        // Pieces after the first; 0 sends until the server closes.
        int pieces;
        // Every piece was taken: the server did not close while the client still sent.
        bool all_sent;
        // How the reply begins.
        const char* reply;
    };
    const Row rows[] = {
        // A request cut off by its time is told so, not closed without a word.
        {"a head that never ends", "GET /form.html HTTP/1.0\r\n", "X-Line: trickle\r\n", 0, false,
         "HTTP/1.0 408 Request Timeout\r\n"},
        {"a head that stops half-way", "GET /form.html HTTP/1.0\r\nHost: f", "", 1, true,
         "HTTP/1.0 408 Request Timeout\r\n"},
        // Without a session the form's body has the head's time, however it trickles.
        {"a body that trickles after a complete head",
         "POST /form.html HTTP/1.0\r\nContent-Length: 4000\r\n\r\n", "b", 0, false,
         "HTTP/1.0 408 Request Timeout\r\n"},
        {"a signed-in body that trickles",
         "POST /form.html HTTP/1.0\r\n" + std::string(kLiveSessionCookie) +
             "Content-Length: 20\r\n\r\n",
         "b", 20, true, "HTTP/1.0 200 HTTP OK"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        boost::asio::io_context client_io;
        tcp::socket client(client_io);
        int fd = -1;
        const std::weak_ptr<web_session> session = Connect(client, timing, fd);
        boost::asio::write(client, boost::asio::buffer(row.first));
        // Each piece comes well inside the idle limit; together they pass the head's limit.
        boost::system::error_code error;
        const auto give_up = std::chrono::steady_clock::now() + 20s;
        for (int sent = 0; (row.pieces == 0 || sent < row.pieces) && !error &&
                           std::chrono::steady_clock::now() < give_up;
             ++sent) {
            std::this_thread::sleep_for(40ms);
            boost::asio::write(client, boost::asio::buffer(row.piece), error);
        }
        EXPECT_EQ(static_cast<bool>(error), !row.all_sent) << "cut while the client still sent";
        std::string reply;
        char buffer[4096];
        error.clear();
        while (!error) {
            const size_t got = client.read_some(boost::asio::buffer(buffer), error);
            reply.append(buffer, error ? 0 : got);
        }
        EXPECT_EQ(reply.compare(0, std::strlen(row.reply), row.reply), 0) << reply.substr(0, 40);
        EXPECT_TRUE(WaitUntil([&] { return session.expired(); }));
    }
}

// The upload of a client without a session (an upload link's) has no deadline: while the pool
// has room it goes on however slowly it comes; once the pool is full, a body below the floor
// rate gives way to a newcomer, whatever its last byte, and one at the rate does not.
TEST_F(WebSessionTest, ASlowUploadIsServedWhileThereIsRoomAndGivesWayBelowTheFloorOnceFull) {
    CPinnedIoServices services(1);
    CConnectionBudget& budget = CConnectionBudget::Http();
    const CFloorRate floor = budget.Floor();
    budget.SetFloor(floor, 100ms);
    WebSessionTiming timing;
    timing.HeadLimit = 300ms;
    struct Row {
        const char* name;
        size_t piece;  // bytes every 40 ms
        bool gives_way;
    };
    const Row rows[] = {
        {"a trickle below the rate", 1, true},
        {"a body above the rate", 400, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        boost::asio::io_context client_io;
        tcp::socket client(client_io);
        int fd = -1;
        const std::weak_ptr<web_session> session = Connect(client, timing, fd, "example");
        boost::asio::write(
            client, boost::asio::buffer(std::string(
                        "POST /uploadlink.html HTTP/1.0\r\nContent-Type: multipart/form-data; "
                        "boundary=b\r\nContent-Length: 1000000\r\n\r\n--b\r\n"
                        "Content-Disposition: form-data; name=\"f\"\r\n\r\n")));
        const auto send_for = [&](std::chrono::milliseconds span) {
            boost::system::error_code error;
            const auto until = std::chrono::steady_clock::now() + span;
            while (!error && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(40ms);
                boost::asio::write(client, boost::asio::buffer(std::string(row.piece, 'x')), error);
            }
            return !error;
        };
        // Far past the head's limit and the body's first moments: a slow link is served.
        EXPECT_TRUE(send_for(1000ms)) << "cut while the pool had room";

        // The domain's other places taken by answers the server works on; a newcomer comes.
        std::vector<CConnectionBudget::Ticket> others;
        for (size_t n = 1; n < budget.GetLimits().DomainShare; ++n) {
            others.push_back(
                budget.Acquire(CConnectionBudget::Site::Domain, "example",
                               "10.1." + std::to_string(n / 200) + "." + std::to_string(n % 200)));
            ASSERT_TRUE(others.back()) << n;
            others.back().HeadComplete();
            others.back().SetWorking(true);
        }
        // The newcomer asks again while the body goes on, as one waiting in the line does: a
        // handler writing the last byte holds the server's turn for a moment, whatever the rate.
        CConnectionBudget::Ticket newcomer;
        const auto asked_until = std::chrono::steady_clock::now() + 3s;
        while (!newcomer && std::chrono::steady_clock::now() < asked_until) {
            newcomer = budget.Acquire(CConnectionBudget::Site::Domain, "example", "203.0.113.1");
            if (!newcomer && !send_for(40ms)) {
                break;
            }
        }
        EXPECT_EQ(static_cast<bool>(newcomer), row.gives_way);
        EXPECT_EQ(WaitUntil([&] { return session.expired(); }, 2s), row.gives_way);
        EXPECT_EQ(send_for(200ms), !row.gives_way);
        newcomer = CConnectionBudget::Ticket();
        others.clear();
        client.close();
        EXPECT_TRUE(WaitUntil([&] { return session.expired(); }));
    }
    budget.SetFloor(floor, CConnectionBudget::kDefaultFirstProgress);
}

// A newcomer that finds every place at work waits, nothing of it read, and is served once a
// place frees; one for which no place frees within its longest wait is answered 503 once it sent
// its request, and closed on without a word when it sent none (a socket opened ahead).
TEST_F(WebSessionTest, ANewcomerWaitsForAPlaceThenIsServedOrToldWhy) {
    CPinnedIoServices services(1);
    CConnectionBudget& budget = CConnectionBudget::Http();
    WebSessionTiming timing;
    timing.LongestWait = 2s;
    timing.WaitCheck = 20ms;
    struct Row {
        const char* name;
        bool place_frees;
        bool sends_request;
        const char* reply;
    };
    const Row rows[] = {
        {"a place frees", true, true, "HTTP/1.0 200 "},
        {"none frees", false, true, "HTTP/1.0 503 Service Unavailable\r\nRetry-After: 5\r\n"},
        {"none frees, and no request came", false, false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<CConnectionBudget::Ticket> busy;
        for (int n = 0; n < 1000; ++n) {
            CConnectionBudget::Ticket ticket =
                budget.Acquire(CConnectionBudget::Site::Administration, "",
                               "10.2." + std::to_string(n / 200) + "." + std::to_string(n % 200));
            if (!ticket) {
                break;
            }
            ticket.HeadComplete();
            ticket.SetWorking(true);
            busy.push_back(std::move(ticket));
        }
        ASSERT_FALSE(busy.empty());
        boost::asio::io_context client_io;
        tcp::socket client(client_io);
        int fd = -1;
        const std::weak_ptr<web_session> session = Connect(client, timing, fd);
        if (row.sends_request) {
            boost::asio::write(client,
                               boost::asio::buffer(std::string("GET /hello.css HTTP/1.0\r\n\r\n")));
        }
        EXPECT_TRUE(WaitUntil(
            [&] { return budget.Waiting(CConnectionBudget::Site::Administration) == 1; }, 5s));
        std::this_thread::sleep_for(200ms);
        if (row.place_frees) {
            busy.pop_back();
        }
        const auto started = std::chrono::steady_clock::now();
        std::string reply;
        boost::system::error_code error;
        char buffer[4096];
        while (!error) {
            const size_t got = client.read_some(boost::asio::buffer(buffer), error);
            reply.append(buffer, error ? 0 : got);
        }
        EXPECT_EQ(reply.compare(0, std::strlen(row.reply), row.reply), 0) << reply.substr(0, 60);
        if (!row.sends_request) {
            EXPECT_EQ(reply, "");
        }
        if (row.place_frees) {
            EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "served once it freed";
        }
        EXPECT_EQ(budget.Waiting(CConnectionBudget::Site::Administration), 0u);
        busy.clear();
        EXPECT_TRUE(WaitUntil([&] { return session.expired(); }));
    }
}

}  // namespace
