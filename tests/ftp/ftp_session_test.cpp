/*
 * Runs whole FTP sessions over loopback sockets and checks what a client sees of them: reply
 * order, TLS upgrades, closing, kicking and time limits. The test thread drives a blocking client,
 * while two worker threads run the shared io service, on which a listener accepts connections and
 * starts a session for each. The listener copies the timing when it is made, so a test changes the
 * limits before calling Listen. Session state changes on the worker threads, so tests poll for it
 * after the client has seen the connection end. After each test the listeners stop first, then the
 * registry must become empty before the domain is torn down.
 */
#include "ftp/ftp_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>

#include "core/io_service.h"
#include "ftp/ftp_fixture.h"

namespace {

using tcp = boost::asio::ip::tcp;
using Lines = std::vector<std::string>;

// A blocking FTP client over a POSIX socket, with OpenSSL for TLS; every read gives up after
// five seconds.
class TestClient {
public:
    // A failed connect is only recorded, since a constructor cannot use ASSERT; tests check
    // connected() or fail at their first reply.
    explicit TestClient(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        // The limit belongs to the socket, so SSL_read, which reads from the same descriptor,
        // gives up after it too.
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    }

    // SSL_free does not close a descriptor given with SSL_set_fd, so the socket is closed
    // separately. No TLS shutdown is sent; the server just sees the connection end.
    ~TestClient() {
        if (ssl_) {
            SSL_free(ssl_);
        }
        if (context_) {
            SSL_CTX_free(context_);
        }
        ::close(fd_);
    }

    // A copy would free the TLS objects and close the descriptor twice.
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return connected_; }

    // True only when all the bytes were taken; a partial write counts as a failure.
    bool Send(const std::string& data) {
        const int length = static_cast<int>(data.size());
        if (ssl_) {
            return SSL_write(ssl_, data.data(), length) == length;
        }
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
        // SIGPIPE.
        return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == length;
    }

    // TCP marks only the last byte as urgent: of "\xff\xf2", 0xff travels as ordinary data and
    // 0xf2 is the urgent byte. This goes past ssl_, so it fits plain connections only.
    bool SendUrgent(const std::string& data) {
        return ::send(fd_, data.data(), data.size(), MSG_OOB | MSG_NOSIGNAL) ==
               static_cast<ssize_t>(data.size());
    }

    // One line without its CR LF; nothing at the end of the stream or after the time-out.
    std::optional<std::string> ReadLine() {
        // One read may bring several lines or part of one. The buffer is searched before the
        // socket is read, so with two replies in it the second call returns without waiting.
        for (;;) {
            const size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            char chunk[4096];
            const int count = ssl_ ? SSL_read(ssl_, chunk, sizeof(chunk))
                                   : static_cast<int>(::recv(fd_, chunk, sizeof(chunk), 0));
            // Zero is the end of the stream and a negative count an error or the time-out; an
            // unfinished line stays in the buffer.
            if (count <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<size_t>(count));
        }
    }

    // The lines of one reply, up to the line with the code and a blank; "<none>" when it did not
    // come.
    Lines ReadReply() {
        Lines lines;
        std::optional<std::string> line = ReadLine();
        if (!line) {
            return {"<none>"};
        }
        lines.push_back(*line);
        // A dash after the code opens a multi-line reply: "211-Status" makes the loop read until a
        // line starts with "211 ". Lines between need not carry the code.
        if (line->size() >= 4 && (*line)[3] == '-') {
            const std::string last = line->substr(0, 3) + " ";
            while ((line = ReadLine()) && line->compare(0, 4, last) != 0) {
                lines.push_back(*line);
            }
            // The stream may end before the closing line; the marker then comes last, so Reply()
            // shows it.
            lines.push_back(line ? *line : "<none>");
        }
        return lines;
    }

    // For a multi-line reply this is the closing line; the lines before it are consumed and lost.
    std::string Reply() { return ReadReply().back(); }

    // From here on Send and ReadLine go through ssl_, even if the handshake fails. Plain replies
    // must be read first, because whatever is left in buffer_ would come out ahead of the
    // decrypted text.
    bool StartTls() {
        context_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(context_);
        SSL_set_fd(ssl_, fd_);
        return SSL_connect(ssl_) == 1;
    }

    // True when the server ended the connection before the time-out; the bytes that came first
    // are kept in the buffer.
    bool WaitClosed() {
        // Reads the raw socket even under TLS, so pending() is readable text only on a plain
        // connection.
        for (;;) {
            char chunk[4096];
            const ssize_t count = ::recv(fd_, chunk, sizeof(chunk), 0);
            if (count == 0) {
                return true;
            }
            if (count < 0) {
                // Any error but the time-out, such as a connection reset, also counts as closed.
                return errno != EAGAIN && errno != EWOULDBLOCK;
            }
            buffer_.append(chunk, static_cast<size_t>(count));
        }
    }

    const std::string& pending() const { return buffer_; }

private:
    int fd_ = -1;
    bool connected_ = false;
    SSL_CTX* context_ = nullptr;
    SSL* ssl_ = nullptr;
    // Bytes received but not yet returned as lines; ReadLine and WaitClosed both add to it.
    std::string buffer_;
};

// A loopback port that starts a session for every connection, as the domain's listeners do,
// keeping the last one it started for the test.
class TestListener : public std::enable_shared_from_this<TestListener> {
public:
    // Port 0 lets the system pick a free port. The acceptor already listens once constructed, but
    // nothing is accepted until Start.
    TestListener(bool implicit_tls, const session::Timing& timing)
        : strand_(boost::asio::make_strand(g_io_service())),
          acceptor_(strand_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          implicit_tls_(implicit_tls),
          timing_(timing) {}

    unsigned short port() const { return port_; }

    // Cannot be part of the constructor, because Accept uses shared_from_this, which needs an
    // owning shared_ptr. The port is stored before accepting begins, so the test thread can read
    // it without touching the acceptor.
    void Start() {
        port_ = acceptor_.local_endpoint().port();
        Accept();
    }

    // The acceptor is closed on its strand, never while a handler there is using it. The wait
    // keeps the captured promise alive until it is set, and blocks forever unless the worker
    // threads are running.
    void Stop() {
        std::promise<void> done;
        boost::asio::post(strand_, [this, &done] {
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            done.set_value();
        });
        done.get_future().wait();
    }

    // Null before the first connection and once the last session is gone, as only a weak reference
    // is kept.
    std::shared_ptr<session> Last() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_.lock();
    }

private:
    // Keeps one accept pending and renews it from the handler. The handler holds a shared pointer
    // to the listener, which therefore outlives its pending accept.
    void Accept() {
        acceptor_.async_accept(
            g_io_service(),
            boost::asio::bind_executor(
                strand_, [self = shared_from_this()](const boost::system::error_code& error,
                                                     tcp::socket peer) {
                    // Closing the acceptor in Stop ends the pending accept with an error;
                    // returning here breaks the chain and drops the reference to the listener.
                    if (error) {
                        return;
                    }
                    auto started = std::make_shared<session>(DomainTest::kDomain, std::move(peer),
                                                             self->timing_);
                    if (self->implicit_tls_) {
                        started->SetSslLayer(true);
                    }
                    // Kept before the start: a client may have its replies before this
                    // handler goes on, and the test then asks for the session.
                    {
                        std::lock_guard<std::mutex> lock(self->mutex_);
                        self->last_ = started;
                    }
                    started->start("", "");
                    self->Accept();
                }));
    }

    // Declared before acceptor_, which is constructed from it; members are initialised in
    // declaration order.
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    tcp::acceptor acceptor_;
    bool implicit_tls_;
    session::Timing timing_;
    unsigned short port_ = 0;
    // Guards last_, which a worker thread writes and the test thread reads.
    std::mutex mutex_;
    // Weak, so that the listener does not keep a finished session alive.
    std::weak_ptr<session> last_;
};

class FtpSessionTest : public FtpDomainTest {
protected:
    static void SetUpTestSuite() {
        FtpDomainTest::SetUpTestSuite();
        // OpenSSL writes to the socket without MSG_NOSIGNAL, so a peer that has gone would
        // otherwise kill the test process.
        std::signal(SIGPIPE, SIG_IGN);
        // A stopped io service returns from run() at once until it is restarted.
        g_io_service().restart();
        // Keeps run() from returning while no handler is waiting, as between two tests.
        work_.emplace(g_io_service().get_executor());
        for (auto& worker : workers_) {
            worker = std::thread([] { g_io_service().run(); });
        }
    }

    static void TearDownTestSuite() {
        work_.reset();
        // Stop makes run() return without draining the queue; joining before the base teardown
        // ensures that no worker is still in a handler by then.
        g_io_service().stop();
        for (auto& worker : workers_) {
            worker.join();
        }
        FtpDomainTest::TearDownTestSuite();
    }

    void SetUp() override {
        FtpDomainTest::SetUp();
        AddPasswordUser("bob", "secret");
        // Short enough that the limits strike well within the client's five-second read time-out,
        // but each test must log in within this time.
        timing_.LoginLimit = std::chrono::milliseconds(600);
        timing_.IdleCheck = std::chrono::milliseconds(100);
    }

    // The clients were locals of the test body, so their sockets are already closed and the
    // sessions can end by themselves.
    void TearDown() override {
        for (auto& listener : listeners_) {
            listener->Stop();
        }
        listeners_.clear();
        EXPECT_TRUE(WaitFor([] { return Connections().GetAllSessionCount() == 0; }))
            << "a session is still registered";
        FtpDomainTest::TearDown();
    }

    // The reference stays valid until TearDown, even when a second listener makes the vector grow,
    // because the vector holds pointers.
    TestListener& Listen(bool implicit_tls) {
        listeners_.push_back(std::make_shared<TestListener>(implicit_tls, timing_));
        listeners_.back()->Start();
        return *listeners_.back();
    }

    // Checks the condition at least once, then about every 10 ms; false means it did not hold by
    // the deadline.
    static bool WaitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // The only registered session's record.
    static CConnection OnlySession(long* id = nullptr) {
        std::map<long, CConnection> sessions;
        Connections().GetConnections(sessions);
        EXPECT_EQ(sessions.size(), 1u);
        // The expectation above does not end the function, so an empty registry must be handled
        // here; id is then left unchanged.
        if (sessions.empty()) {
            return CConnection();
        }
        if (id) {
            *id = sessions.begin()->first;
        }
        return sessions.begin()->second;
    }

    session::Timing timing_;
    std::vector<std::shared_ptr<TestListener>> listeners_;
    static inline std::optional<
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>
        work_;
    static inline std::thread workers_[2];
};

TEST_F(FtpSessionTest, AnswersEveryPipelinedCommandInOrder) {
    TestClient client(Listen(false).port());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.ReadReply(), Lines{"220 Test server ready."});
    ASSERT_TRUE(client.Send("USER bob\r\nPASS secret\r\nPWD\r\nNOOP\r\n"));
    EXPECT_EQ(client.Reply(), "331 Password required for bob");
    EXPECT_EQ(client.Reply(), "230 User bob logged in.");
    EXPECT_EQ(client.Reply(), "257 \"/\" is current directory.");
    EXPECT_EQ(client.Reply(), "200 OK");
    EXPECT_EQ(OnlySession().m_strUser, "bob");

    // The replies queued ahead of QUIT's still go out before the connection ends, and nothing
    // after QUIT is acted on.
    ASSERT_TRUE(client.Send("CWD /\r\nSYST\r\nQUIT\r\nMKD late\r\n"));
    // WaitClosed gathers the bytes without splitting them, so the comparison below would also show
    // a reply to MKD.
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(client.pending(),
              "250 CWD command ok. \"/\" is current directory.\r\n215 UNIX Type: L8\r\n"
              "221 Goodbye.\r\n");
    EXPECT_FALSE(Exists(Home("late")));
}

TEST_F(FtpSessionTest, RefusesOverlongLinesAndStripsTelnetSequences) {
    TestClient client(Listen(false).port());
    client.Reply();
    ASSERT_TRUE(client.Send("USER bob\r\nPASS secret\r\n"));
    client.Reply();
    client.Reply();
    // The command is 4 + 200 + 1 + 600 = 805 characters long. The PWD reply shows that the excess
    // was dropped up to the line end rather than read as another command, and the empty home that
    // no part of the path was created.
    ASSERT_TRUE(
        client.Send("MKD " + std::string(200, 'd') + "/" + std::string(600, 'e') + "\r\nPWD\r\n"));
    EXPECT_EQ(client.Reply(), "500 Command line too long.");
    EXPECT_EQ(client.Reply(), "257 \"/\" is current directory.");
    EXPECT_TRUE(boost::filesystem::is_empty(Home()));

    // As a client interrupts a transfer: the Telnet interrupt, then the data mark as urgent data.
    ASSERT_TRUE(client.Send("\xff\xf4"));
    ASSERT_TRUE(client.SendUrgent("\xff\xf2"));
    ASSERT_TRUE(client.Send("NOOP\r\n"));
    EXPECT_EQ(client.Reply(), "200 OK");
}

TEST_F(FtpSessionTest, QuitSaysGoodbyeClosesAndReleases) {
    TestClient client(Listen(false).port());
    client.Reply();
    client.Send("USER bob\r\nPASS secret\r\n");
    client.Reply();
    client.Reply();
    EXPECT_EQ(Users().GetOnlineUserCnts("bob"), 1);
    ASSERT_TRUE(client.Send("QUIT\r\n"));
    EXPECT_EQ(client.Reply(), "221 Goodbye.");
    EXPECT_TRUE(client.WaitClosed());
    // The client can see the close before the worker threads have released the session, so these
    // counts are polled.
    EXPECT_TRUE(WaitFor([] { return Connections().GetAllSessionCount() == 0; }));
    EXPECT_TRUE(WaitFor([] { return Users().GetOnlineUserCnts("bob") == 0; }));
    EXPECT_TRUE(WaitFor([] { return events_.Count(FTP_EVENT_USER_DISCONNECT) == 1; }));
}

TEST_F(FtpSessionTest, KickClosesTheConnection) {
    TestClient client(Listen(false).port());
    client.Reply();
    client.Send("USER bob\r\nPASS secret\r\n");
    client.Reply();
    client.Reply();
    long id = 0;
    OnlySession(&id);
    EXPECT_EQ(Connections().KickConnection(id), 1);
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(WaitFor([] { return Users().GetOnlineUserCnts("bob") == 0; }));
}

TEST_F(FtpSessionTest, AuthTlsUpgradesAndDropsThePlainTextAfterIt) {
    TestClient client(Listen(false).port());
    client.Reply();
    // USER travels in plain text together with AUTH. Had it been kept, its 331 reply would come
    // before the one to PBSZ below.
    ASSERT_TRUE(client.Send("AUTH TLS\r\nUSER injected\r\n"));
    EXPECT_EQ(client.Reply(), "234 AUTH command OK. Initializing TLS connection.");
    ASSERT_TRUE(client.StartTls());
    ASSERT_TRUE(client.Send("PBSZ 0\r\nPROT P\r\nUSER bob\r\nPASS secret\r\n"));
    EXPECT_EQ(client.Reply(), "200 Command okay. PBSZ=0.");
    EXPECT_EQ(client.Reply(), "200 Encrypting Data Channel.");
    EXPECT_EQ(client.Reply(), "331 Password required for bob");
    EXPECT_EQ(client.Reply(), "230 User bob logged in.");
    EXPECT_EQ(OnlySession().m_nProtocol, CON_PROTOCOL_FTPS_EXPLICIT_SSL);
    // Inside TLS a second AUTH gets the same reply but starts no new handshake: the NOOP sent with
    // it is answered over the running layer.
    ASSERT_TRUE(client.Send("AUTH TLS\r\nNOOP\r\n"));
    EXPECT_EQ(client.Reply(), "234 AUTH command OK. Initializing TLS connection.");
    EXPECT_EQ(client.Reply(), "200 OK");
}

TEST_F(FtpSessionTest, ImplicitTlsWelcomesAfterTheHandshake) {
    TestClient client(Listen(true).port());
    ASSERT_TRUE(client.StartTls());
    EXPECT_EQ(client.Reply(), "220 Test server ready.");
    ASSERT_TRUE(client.Send("USER bob\r\nPASS secret\r\n"));
    client.Reply();
    EXPECT_EQ(client.Reply(), "230 User bob logged in.");
    EXPECT_EQ(OnlySession().m_nProtocol, CON_PROTOCOL_FTPS_IMPLICIT_SSL);
}

TEST_F(FtpSessionTest, LoginLimitClosesWithoutAReply) {
    TestClient plain(Listen(false).port());
    EXPECT_EQ(plain.Reply(), "220 Test server ready.");
    // A refused command does not count as a login, so the limit still ends the connection.
    ASSERT_TRUE(plain.Send("NOOP\r\n"));
    EXPECT_EQ(plain.Reply(), "530 Please login with USER and PASS first.");
    EXPECT_TRUE(plain.WaitClosed());
    EXPECT_EQ(plain.pending(), "");

    // An implicit-TLS client that never starts its handshake hears nothing at all.
    TestClient silent(Listen(true).port());
    EXPECT_TRUE(silent.WaitClosed());
    EXPECT_EQ(silent.pending(), "");
    // Unlike the idle limit in the next tests, the login limit raises no time-out event.
    EXPECT_EQ(events_.Count(FTP_EVENT_CONNECT_TIMEOUT), 0);
}

TEST_F(FtpSessionTest, IdleLimitWaitsForARunningTransfer) {
    timing_.LoginLimit = std::chrono::milliseconds(1000);
    TestListener& listener = Listen(false);
    TestClient client(listener.port());
    client.Reply();
    client.Send("USER bob\r\nPASS secret\r\n");
    client.Reply();
    client.Reply();
    long id = 0;
    OnlySession(&id);
    // Only the registry's state is set; no data connection exists. The session must outlast the
    // sleep of 2000 ms, twice its login limit, because it counts as transferring.
    Connections().SetConTransferState(id, CON_TRANSFER_DOWNLOAD);
    listener.Last()->StartTimeout(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(Connections().GetAllSessionCount(), 1);

    Connections().SetConTransferState(id, CON_TRANSFER_IDLE);
    EXPECT_TRUE(client.WaitClosed());
    EXPECT_EQ(client.pending(), "");
    EXPECT_TRUE(WaitFor([] { return events_.Count(FTP_EVENT_CONNECT_TIMEOUT) == 1; }));
}

// A command waiting for its checksum (being read, or waiting for its turn) is not idle: its
// answer comes however long the read takes, and the idle limit counts again from there.
TEST_F(FtpSessionTest, IdleLimitWaitsForAChecksum) {
    timing_.LoginLimit = std::chrono::milliseconds(1000);
    TestListener& listener = Listen(false);
    TestClient client(listener.port());
    client.Reply();
    client.Send("USER bob\r\nPASS secret\r\n");
    client.Reply();
    client.Reply();
    // Keeps the session object alive through the test; the local is gone before TearDown runs.
    const std::shared_ptr<session> control = listener.Last();
    control->StartTimeout(1);
    // Stands in for a slow read: 2500 ms unless gone() ends it sooner, which still leaves the
    // client's five-second limit room for the answer.
    const auto read = [](const std::function<bool()>& gone) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        while (!gone() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    const auto answer = [control] {
        const std::string reply = "250 0\r\n";
        control->Send(reply.data(), static_cast<int>(reply.size()));
    };
    boost::asio::post(control->GetStrand(), [control, read, answer] {
        control->RunChecksum(ChecksumAccount{DomainTest::kDomain, "bob"}, read, answer,
                             [](ChecksumRefusal) {});
    });
    EXPECT_EQ(client.Reply(), "250 0");
    EXPECT_EQ(events_.Count(FTP_EVENT_CONNECT_TIMEOUT), 0);

    EXPECT_TRUE(client.WaitClosed());
    EXPECT_TRUE(WaitFor([] { return events_.Count(FTP_EVENT_CONNECT_TIMEOUT) == 1; }));
}

}  // namespace
