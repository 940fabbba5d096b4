#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sftp/sftp_server_fixture.h"
#include "sftp/ssh_startups.h"
#include "sftp/ssh_thread_slots.h"

namespace {

using std::chrono::milliseconds;

// Connections that log in: silent sockets must neither hold the running sessions' places nor
// keep a client that talks out, and whoever does not log in in time is let go.
class SshLoginBudgetTest : public SftpServerTest {
protected:
    void SetUp() override {
        SftpServerTest::SetUp();
        // Earlier tests' connections that ended without a login hold nobody back here.
        CSshStartups::Process().ForgetPenalties();
    }

    void TearDown() override {
        silent_.clear();
        SftpServerTest::TearDown();
        EXPECT_TRUE(WaitFor([] { return CSshStartups::Process().Pending() == 0; }));
        CSshStartups::Process().SetLimits(CSshStartups::kDefaultLimits);
        CSshStartups::Process().SetStaleAge(CSshStartups::kDefaultStaleAge);
        CSshStartups::Process().SetIdleAge(CSshStartups::kDefaultIdleAge);
        CSshStartups::Process().ForgetPenalties();
        CSshThreadSlots::Process().SetLimits(CSshThreadSlots::kDefaultLimits);
        SFTPsession::SetLoginGrace(milliseconds(0), milliseconds(0));
    }

    // Connects a socket that never sends a byte.
    void OpenSilentSocket() {
        auto socket = std::make_unique<tcp::socket>(g_io_service());
        socket->connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_));
        socket->non_blocking(true);
        silent_.push_back(std::move(socket));
    }

    // Whether the server has closed the socket (after its identification string, if any).
    static bool ClosedByServer(tcp::socket& socket) {
        char buffer[256];
        boost::system::error_code error;
        do {
            socket.read_some(boost::asio::buffer(buffer), error);
        } while (!error);
        return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
    }

    static size_t Occurrences(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++count;
        }
        return count;
    }

    std::vector<std::unique_ptr<tcp::socket>> silent_;
};

TEST_F(SshLoginBudgetTest, SilentSocketsKeepNoClientOut) {
    AddPasswordUser("ann", "pw");
    // Two places per address for connections logging in, and the pool busy from two on; one
    // running session in all.
    CSshStartups::Process().SetLimits({2, 30, 100, 2});
    CSshThreadSlots::Process().SetLimits({1, 1, 0});
    OpenSilentSocket();
    OpenSilentSocket();
    ASSERT_TRUE(WaitFor([] { return CSshStartups::Process().Pending() == 2; }));
    // By the time the client comes, the sockets have been silent for longer than a key exchange
    // takes.
    CSshStartups::Process().SetStaleAge(milliseconds(0));

    const CommandResult result = Run(Python(R"(
t = transport()
t.auth_password("ann", "pw")
print("normalized", paramiko.SFTPClient.from_transport(t).normalize("."))
)"));
    EXPECT_NE(result.output.find("normalized /"), std::string::npos) << result.output;
    // The older silent socket made room.
    EXPECT_TRUE(WaitFor([this] { return ClosedByServer(*silent_.front()); }));
    EXPECT_TRUE(WaitFor([] {
        return DomainLogText().find(
                   "The reason is: Gave way to a newer connection: no key exchange in time.") !=
               std::string::npos;
    })) << DomainLogText();
}

TEST_F(SshLoginBudgetTest, ConnectionsSilentAfterTheirKeyExchangeKeepNoClientOut) {
    AddPasswordUser("ann", "pw");
    CSshStartups::Process().SetLimits({2, 30, 2, 2});
    // Silent at once: a client begins to authenticate as soon as the keys are in force.
    CSshStartups::Process().SetIdleAge(milliseconds(0));
    const CommandResult result = Run(Python(R"(
idle = [transport(), transport()]
t = transport()
t.auth_password("ann", "pw")
print("normalized", paramiko.SFTPClient.from_transport(t).normalize("."))
deadline = time.time() + 30
while all(i.is_active() for i in idle) and time.time() < deadline:
    time.sleep(0.05)
print("silent ones left:", sum(i.is_active() for i in idle))
)"));
    EXPECT_NE(result.output.find("normalized /"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("silent ones left: 1"), std::string::npos) << result.output;
    EXPECT_TRUE(WaitFor([] {
        return DomainLogText().find(
                   "The reason is: Gave way to a newer connection: no authentication request "
                   "in time after the key exchange.") != std::string::npos;
    })) << DomainLogText();
}

// With one place for connections logging in, a connection ahead of the client holds it: one
// whose bytes complete no step of its login (an identification sent a byte at a time, IGNORE
// messages after the key exchange) gives way once its stage's deadline has passed, and one that
// made its step keeps its place until the deadline of its next: the session tells the budget the
// steps the SSH library reaches.
TEST_F(SshLoginBudgetTest, OnlyTheStepsOfALoginKeepItsPlace) {
    struct Row {
        const char* name;
        // Sets `ahead` going and `start` to when it connected; `ahead_open()` tells whether the
        // server still serves it.
        const char* ahead;
        const char* reason;
        // The least time the connection ahead kept its place.
        double held_at_least;
    };
    const Row rows[] = {
        {"an identification a byte at a time", R"(
ahead = socket.create_connection(("127.0.0.1", PORT))
start = time.time()
def trickle():
    for byte in b"SSH-2.0-a-client-that-trickles\r\n":
        try:
            ahead.send(bytes([byte]))
        except OSError:
            return
        time.sleep(0.2)
threading.Thread(target=trickle, daemon=True).start()
ahead_open = lambda: open_socket(ahead)
)",
         "no key exchange in time.", 0.0},
        {"IGNORE messages after the key exchange", R"(
start = time.time()
ahead = transport()
def ignore():
    while ahead.is_active():
        ahead.send_ignore()
        time.sleep(0.2)
threading.Thread(target=ignore, daemon=True).start()
ahead_open = ahead.is_active
)",
         "no authentication request in time after the key exchange.", 0.0},
        {"an identification, then nothing", R"(
ahead = socket.create_connection(("127.0.0.1", PORT))
start = time.time()
ahead.send(b"SSH-2.0-a-client-that-pauses\r\n")
ahead_open = lambda: open_socket(ahead)
)",
         "no key exchange in time.", 1.5},
    };
    AddPasswordUser("ann", "pw");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CSshStartups::Process().SetLimits({0, 30, 1, 10});
        const CommandResult result = Run(Python(std::string(R"(
import select, socket, threading
def open_socket(sock):
    while select.select([sock], [], [], 0)[0]:
        try:
            if sock.recv(4096) == b"":
                return False
        except OSError:
            return False
    return True
)") + row.ahead + R"(
time.sleep(0.5)
t = transport()
t.auth_password("ann", "pw")
print("normalized", paramiko.SFTPClient.from_transport(t).normalize("."))
deadline = time.time() + 20
while ahead_open() and time.time() < deadline:
    time.sleep(0.05)
print("held for %.1f s" % (time.time() - start), "closed:", not ahead_open())
)"));
        EXPECT_NE(result.output.find("normalized /"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("closed: True"), std::string::npos) << result.output;
        const size_t held = result.output.find("held for ");
        ASSERT_NE(held, std::string::npos) << result.output;
        EXPECT_GE(std::stod(result.output.substr(held + 9)), row.held_at_least) << result.output;
        EXPECT_TRUE(
            LogShows("The reason is: Gave way to a newer connection: " + std::string(row.reason)))
            << DomainLogText();
        EXPECT_TRUE(WaitFor([] { return CSshStartups::Process().Pending() == 0; }));
    }
}

// The one place is held by a login that asked to authenticate: a newcomer hears the server's
// identification at once and waits, the server's key exchange init coming only with its place,
// while one that sends nothing is let go two seconds after it came, with a line saying why.
TEST_F(SshLoginBudgetTest, AWaiterHearsTheServerAtOnceAndOneThatSaysNothingLeaves) {
    CSshStartups::Process().SetLimits({0, 30, 1, 10});
    const CommandResult result = Run(Python(R"(
import socket
holder = transport()
try:
    holder.auth_none("stranger")
except paramiko.BadAuthenticationType:
    pass
def first_line(sock):
    got = b""
    while b"\r\n" not in got:
        piece = sock.recv(256)
        if not piece:
            break
        got += piece
    return got
waiter = socket.create_connection(("127.0.0.1", PORT), timeout=5)
started = time.time()
waiter.sendall(b"SSH-2.0-waiter\r\n")
print("waiter heard %r after %.1f s" % (first_line(waiter), time.time() - started))
waiter.settimeout(1.5)
print("then:", attempt(lambda: waiter.recv(256)))
silent = socket.create_connection(("127.0.0.1", PORT), timeout=10)
started = time.time()
print("silent heard %r" % first_line(silent))
print("silent closed:", silent.recv(256) == b"", "after %.0f s" % (time.time() - started))
)"));
    EXPECT_NE(result.output.find("waiter heard b'SSH-2.0-TulmFTPServer\\r\\n' after 0.0 s"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("then: TimeoutError"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("silent closed: True after 2 s"), std::string::npos)
        << result.output;
    EXPECT_TRUE(
        LogShows("The reason is: Every place of connections logging in was taken, and "
                 "the client sent no SSH identification within 2 seconds of connecting."))
        << DomainLogText();
}

TEST_F(SshLoginBudgetTest, WhoDoesNotLogInInTimeIsLetGo) {
    AddPasswordUser("bob", "pw");
    SFTPsession::SetLoginGrace(milliseconds(2000), milliseconds(2500));
    OpenSilentSocket();
    // One that identifies itself and then says nothing more.
    OpenSilentSocket();
    boost::asio::write(*silent_.back(), boost::asio::buffer(std::string("SSH-2.0-pauses\r\n")));
    // The logged-in client connects first, so the idle one's time runs out after its own.
    const CommandResult result = Run(Python(R"(
user = transport()
user.auth_password("bob", "pw")
sftp = paramiko.SFTPClient.from_transport(user)
idle = transport()
deadline = time.time() + 30
while idle.is_active() and time.time() < deadline:
    time.sleep(0.05)
print("idle closed:", not idle.is_active())
print("logged in works:", sftp.normalize("."))
)"));
    EXPECT_NE(result.output.find("idle closed: True"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("logged in works: /"), std::string::npos) << result.output;
    EXPECT_TRUE(WaitFor([this] { return ClosedByServer(*silent_.front()); }));
    EXPECT_TRUE(WaitFor([this] { return ClosedByServer(*silent_.back()); }));
    // The silent socket is told apart from the one that stopped after its identification and
    // from the client that exchanged keys and did not log in.
    EXPECT_TRUE(WaitFor([] {
        return Occurrences(DomainLogText(), "The reason is: Login grace time exceeded.") == 1 &&
               Occurrences(DomainLogText(),
                           "The reason is: Login grace time exceeded: the key exchange did not "
                           "finish within 2 seconds.") == 1 &&
               Occurrences(DomainLogText(),
                           "The reason is: The client sent no SSH identification within 2 "
                           "seconds of connecting.") == 1;
    })) << DomainLogText();
}

}  // namespace
