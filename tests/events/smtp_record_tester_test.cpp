/*
 * Tries SMTP records against local servers and checks the verdict, the reason given and which
 * fields of the record change. Most tests talk to the Python server, which demands TLS;
 * PlainAuthServer, a small thread in this process, covers a login in clear text. Tests start from
 * the working record of record_for and change only what the case is about. The last fixture goes
 * through CServerRecordLists instead, where the trial has to be registered first and the outcome
 * is stored in the record.
 */
#include "events/smtp_record_tester.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config/global_option_manager.h"
#include "config/server_record_lists.h"
#include "config/system_log.h"
#include "events/python_smtp_server.h"
#include "support/installation_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Opens a listening socket on a free port of the IPv4 loopback and returns it together with the
// port. The caller owns the descriptor and closes it. On failure the test is marked as failed, but
// the function still returns.
int loopback_listener(int& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then writes the chosen port
    // back into the same structure.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ADD_FAILURE() << "no loopback listener";
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A server for one connection that offers AUTH LOGIN without TLS and takes any login.
class PlainAuthServer {
public:
    // The socket already listens before the thread starts, so port() is valid as soon as the
    // object exists, and a client that connects early waits in the queue until accept.
    PlainAuthServer() {
        listener_ = loopback_listener(port_);
        thread_ = std::thread([this] { Serve(); });
    }
    // The thread is joined before the listener is closed, because Serve still polls and accepts on
    // it. The 10-second limits in Serve let the join end even when no client comes or one falls
    // silent.
    ~PlainAuthServer() {
        thread_.join();
        ::close(listener_);
    }

    int port() const { return port_; }
    bool login_seen() const { return login_seen_; }

private:
    void Serve() {
        pollfd ready{listener_, POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1) {
            return;
        }
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) {
            return;
        }
        Send(fd, "220 plain\r\n");
        // Bytes received but not yet ended by a line break. One read may bring half a line or
        // several lines, so only complete lines are taken off the front and the rest waits for the
        // next read.
        std::string pending;
        // 0 means commands are expected, 1 that the user name is due, 2 that the password is due.
        int auth_step = 0;
        char buffer[512];
        for (;;) {
            pollfd readable{fd, POLLIN, 0};
            if (::poll(&readable, 1, 10000) != 1) {
                break;
            }
            const ssize_t count = ::read(fd, buffer, sizeof(buffer));
            if (count <= 0) {
                break;
            }
            pending.append(buffer, static_cast<std::size_t>(count));
            bool quit = false;
            for (auto end = pending.find("\r\n"); end != std::string::npos;
                 end = pending.find("\r\n")) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 2);
                // The login steps are tested before the commands, since the two lines after AUTH
                // LOGIN are answers and must not be read as commands. Neither is compared with
                // anything.
                if (auth_step == 1) {
                    auth_step = 2;
                    Send(fd, "334 UGFzc3dvcmQ6\r\n");
                } else if (auth_step == 2) {
                    auth_step = 0;
                    login_seen_ = true;
                    Send(fd, "235 welcome\r\n");
                } else if (line.rfind("EHLO", 0) == 0) {
                    // The hyphen after 250 announces a further line and the blank marks the last
                    // one. STARTTLS is not listed, so the client has no TLS to turn to.
                    Send(fd, "250-plain\r\n250 AUTH LOGIN\r\n");
                } else if (line == "AUTH LOGIN") {
                    auth_step = 1;
                    Send(fd, "334 VXNlcm5hbWU6\r\n");
                } else if (line == "QUIT") {
                    Send(fd, "221 bye\r\n");
                    quit = true;
                } else {
                    Send(fd, "250 ok\r\n");
                }
            }
            if (quit) {
                break;
            }
        }
        ::close(fd);
    }

    static void Send(int fd, const std::string& text) {
        (void)!::write(fd, text.data(), text.size());
    }

    int listener_ = -1;
    int port_ = 0;
    // Written by the server thread and read by the test while that thread may still be running.
    std::atomic<bool> login_seen_{false};
    std::thread thread_;
};

// A record that passes against the Python server as it stands. It uses the name localhost, for
// which that server's certificate is made out, and allows the certificate to sign itself.
CSMTPServer record_for(int port) {
    CSMTPServer record;
    record.Name = "loopback";
    record.SMTPServer = "localhost";
    record.SMTPServerPort = port;
    record.SMTPUserName = "mailer";
    record.SMTPPassWord = "secret";
    record.SMTPUserSsl = true;
    record.AllowSelfSigned = true;
    return record;
}

// One Python server serves all tests of the suite: gtest creates it before the first and deletes
// it after the last. Its port is checked before each test, so a server that failed to start fails
// them all with a clear message.
class SmtpRecordTesterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new PythonSmtpServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        ASSERT_NE(server_->port(), 0) << "the Python SMTP server did not start";
    }

    static PythonSmtpServer* server_;
};

PythonSmtpServer* SmtpRecordTesterTest::server_ = nullptr;

TEST_F(SmtpRecordTesterTest, DialogueFollowsTheRecord) {
    struct Row {
        const char* name;
        void (*change)(CSMTPServer&);
        bool passes;
    };
    const Row rows[] = {
        {"STARTTLS and login", [](CSMTPServer&) {}, true},
        {"certificate signs itself, not allowed", [](CSMTPServer& r) { r.AllowSelfSigned = false; },
         false},
        {"wrong password", [](CSMTPServer& r) { r.SMTPPassWord = "guess"; }, false},
        {"login without TLS, not allowed", [](CSMTPServer& r) { r.SMTPUserSsl = false; }, false},
        {"empty user name skips the login", [](CSMTPServer& r) { r.SMTPUserName = ""; }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Built anew for each row, so a change made for one case does not carry over into the
        // next.
        CSMTPServer record = record_for(server_->port());
        row.change(record);
        EXPECT_EQ(g_TestSmtpRecord(record, 5s, 10s), row.passes);
        // The trial only reports its verdict. Setting CanUse is left to CheckSmptCanUse, even when
        // the trial passes.
        EXPECT_FALSE(record.CanUse);
    }
}

TEST(SmtpRecordTester, PlainLoginOnlyWhenTheRecordAllowsIt) {
    for (const bool allowed : {true, false}) {
        SCOPED_TRACE(allowed ? "allowed" : "not allowed");
        // Takes a single connection, so each round needs its own server.
        PlainAuthServer server;
        CSMTPServer record = record_for(server.port());
        // The listener is bound to the IPv4 loopback alone, so the address is given directly
        // instead of a name that may also resolve to IPv6.
        record.SMTPServer = "127.0.0.1";
        record.SMTPUserSsl = false;
        record.AllowPlainAuth = allowed;
        EXPECT_EQ(g_TestSmtpRecord(record, 5s, 5s), allowed);
        // Looks at the server's side too: a refusal must mean that the login was never sent, not
        // just that the result was false.
        EXPECT_EQ(server.login_seen(), allowed);
    }
}

// A login the client will not send in clear text is refused with a reason a person can act on.
TEST_F(SmtpRecordTesterTest, WithheldLoginSaysWhy) {
    PythonSmtpServer plain({"--no-tls"});
    ASSERT_NE(plain.port(), 0);
    struct Row {
        const char* name;
        int port;
        bool tls;
        const char* user;
        bool passes;
        std::string reason;
    };
    const Row rows[] = {
        {"no TLS offered, TLS off", plain.port(), false, "mailer", false,
         SMailer::MailSender::kNoTlsOffered},
        {"no TLS offered, TLS asked", plain.port(), true, "mailer", false,
         SMailer::MailSender::kNoTlsOffered},
        {"no TLS offered, no login due", plain.port(), false, "", true, ""},
        {"TLS offered but off", server_->port(), false, "mailer", false,
         SMailer::MailSender::kTlsTurnedOff},
        {"wrong password is no withheld login", server_->port(), true, "nobody", false, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CSMTPServer record = record_for(row.port);
        record.NeedAuthentication = true;
        record.SMTPUserSsl = row.tls;
        record.SMTPUserName = row.user;
        // A starting value that no case produces, which shows whether the trial wrote to it. A
        // pass has to leave it alone and a failure has to replace it.
        CStdStr reason = "unset";
        EXPECT_EQ(g_TestSmtpRecord(record, 5s, 10s, &reason), row.passes);
        EXPECT_EQ(reason, row.passes ? "unset" : row.reason);
    }
}

TEST(SmtpRecordTester, ClosedPortFailsWithinItsTimeoutAndSaysNothingListens) {
    // The listener is closed as soon as its port is known, which leaves a port where a connection
    // is refused at once.
    int port = 0;
    ::close(loopback_listener(port));
    const CSMTPServer record = record_for(port);
    const auto start = Clock::now();
    CStdStr reason;
    EXPECT_FALSE(g_TestSmtpRecord(record, 2s, 2s, &reason));
    // One second more than the 2-second limits passed above.
    EXPECT_LT(Clock::now() - start, 3s);
    EXPECT_EQ(reason, "nothing listens at localhost port " + std::to_string(port) +
                          " (the connection was refused)");
}

class RegisteredSmtpTesterTest : public InstallationDirTest {
protected:
    // The tester is registered for the whole process, so it is cleared here lest later tests find
    // it. The singletons go before the base class takes down the installation folder.
    void TearDown() override {
        g_SetSmtpTester({});
        CSingletonBase<CGlobalOptionManager>::uninstance();
        CSingletonBase<CSystemLog>::uninstance();
        InstallationDirTest::TearDown();
    }
};

TEST_F(RegisteredSmtpTesterTest, StoreTrialUsesTheMailClient) {
    PythonSmtpServer server;
    ASSERT_NE(server.port(), 0);
    CServerRecordLists lists(*CSingletonBase<CGlobalOptionManager>::instance());
    CSMTPServer record = record_for(server.port());
    // Without a tester the check fails, although the same record passes once one is registered.
    EXPECT_FALSE(lists.CheckSmptCanUse(record)) << "no tester registered yet";
    EXPECT_FALSE(record.CanUse);

    g_RegisterSmtpRecordTester();
    EXPECT_TRUE(lists.CheckSmptCanUse(record));
    EXPECT_TRUE(record.CanUse);

    // A new record, because the first one already has CanUse set.
    CSMTPServer refused = record_for(server.port());
    refused.AllowSelfSigned = false;
    EXPECT_FALSE(lists.CheckSmptCanUse(refused));
    EXPECT_FALSE(refused.CanUse);
}

}  // namespace
