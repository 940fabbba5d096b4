/*
 * Runs single Server_Listener objects against real loopback sockets and judges them by
 * IsListening, by connection attempts and by the lines they leave in a log. The fixture creates
 * one fresh domain per test, and that domain's name is the key under which the lines are read
 * back; the administration case reads the administration log instead. Where a competing program is
 * needed, an acceptor owned by the test takes the port before the listener starts. A listener that
 * got its port is stopped before its test ends, because the base TearDown waits for the I/O
 * service to run out of work and an armed accept would keep it busy.
 */
#include "domain/port_listener.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/io_service.h"
#include "core/ip_address.h"
#include "domain/server_install_fixture.h"
#include "domain/session_factories.h"

namespace {

constexpr const char* kDomain = "example";

class PortListenerTest : public ServerInstallTest {
protected:
    void SetUp() override {
        // Must come first: it enters the installation directory and creates the option stores and
        // logs, and it starts the I/O service.
        ServerInstallTest::SetUp();
        // With an empty list the domain gets no listeners of its own, so the log lines about ports
        // come from the listeners a test makes.
        std::vector<CPortListener> none;
        ASSERT_EQ(Manager()->CreateDomain(kDomain, none), 1);
    }

    static std::shared_ptr<Server_Listener> Make(int type, const std::string& ip, int port,
                                                 const std::string& domain = kDomain) {
        return std::make_shared<Server_Listener>(domain, type, ip, port, "", 0);
    }

    // Another program holding the port on one address.
    struct PortHolder {
        // Declared before the acceptor, because members are initialised in declaration order and
        // the acceptor is built on this context.
        boost::asio::io_context io;
        tcp::acceptor acceptor;
        // This acceptor constructor opens, binds and listens in one step and throws when it
        // cannot, so a PortHolder that exists does hold its port, until it is destroyed.
        explicit PortHolder(const std::string& ip, int port)
            : acceptor(io, tcp::endpoint(boost::asio::ip::make_address(ip),
                                         static_cast<unsigned short>(port))) {}
    };
};

TEST_F(PortListenerTest, ListensLogsAndClosesAcceptedConnections) {
    const int port = FreePort();
    auto listener = Make(LISTENER_FTP, "127.0.0.1", port);
    listener->start();
    ASSERT_TRUE(listener->IsListening());
    EXPECT_NE(DomainLog(kDomain).find("FTP server starts listening on port " +
                                      std::to_string(port) + ".  IP 127.0.0.1\r\n"),
              std::string::npos);
    // No protocol service takes a connection yet: each one is accepted and closed, and the
    // port stays open for the next.
    EXPECT_TRUE(Connects(port, true));
    // The second connection shows that the accept was armed again after the first. Otherwise the
    // kernel could still complete the handshake from the backlog, but nobody would close the
    // socket and the blocking read in Connects would hang.
    EXPECT_TRUE(Connects(port, true));

    // The weak pointer is taken while the test still owns the listener. After the reset only
    // references held elsewhere, such as by a pending accept, can keep it alive; those are dropped
    // on the service's thread, so the test has to wait for expiry instead of checking once.
    std::weak_ptr<Server_Listener> watch = listener;
    listener->stop();
    listener.reset();
    EXPECT_TRUE(WaitFor([&] { return watch.expired(); }))
        << "the armed accept keeps a stopped listener alive";
    EXPECT_FALSE(Connects(port));
    EXPECT_NE(DomainLog(kDomain).find("FTP server stops listening on port " + std::to_string(port) +
                                      ".\r\n"),
              std::string::npos);
}

TEST_F(PortListenerTest, EachTypeWritesItsOwnLines) {
    struct Row {
        const char* name;
        int type;
        const char* service;
    };
    const Row rows[] = {{"ftp", LISTENER_FTP, "FTP"},
                        {"ftps", LISTENER_FTPS_IMPLICIT, "FTPS"},
                        {"http", LISTENER_HTTP, "HTTP"},
                        {"https", LISTENER_HTTPS, "HTTPS"},
                        {"sftp", LISTENER_SFTP, "SFTP(SSH)"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int port = FreePort();
        auto listener = Make(row.type, "127.0.0.1", port);
        listener->start();
        ASSERT_TRUE(listener->IsListening());
        listener->stop();
        // The log still contains the lines of earlier rows, so service name and port number
        // together tie a match to this row.
        const std::string log = DomainLog(kDomain);
        const std::string number = std::to_string(port);
        EXPECT_NE(log.find(std::string(row.service) + " server starts listening on port " + number +
                           ".  IP 127.0.0.1"),
                  std::string::npos);
        EXPECT_NE(
            log.find(std::string(row.service) + " server stops listening on port " + number + "."),
            std::string::npos);
    }
}

TEST_F(PortListenerTest, EveryAddressListsTheBoundAddresses) {
    // A port free on loopback may be taken on another address by a parallel test: pick again.
    int port = 0;
    std::shared_ptr<Server_Listener> listener;
    // At most five ports are tried. The listener is null at first, so the body runs at least once
    // and the assertion after the loop has an object to ask. A listener that failed is stopped
    // before it is replaced.
    for (int attempt = 0; attempt < 5 && !(listener && listener->IsListening()); ++attempt) {
        if (listener) {
            listener->stop();
        }
        port = FreePort();
        listener = Make(LISTENER_FTP, "*", port);
        listener->start();
    }
    ASSERT_TRUE(listener->IsListening());
    // The host's IPv4 addresses, loopback first, as bound by the trial binds.
    CStdStr available = g_GetAvailableIpList();
    available.Replace("All IPv4 addresses, ", "");
    available.Replace(", ", ",");
    const std::string expected = available;
    EXPECT_NE(DomainLog(kDomain).find("FTP server starts listening on port " +
                                      std::to_string(port) + ".  IP " + expected + "\r\n"),
              std::string::npos);
    EXPECT_TRUE(Connects(port, true));
    listener->stop();
}

TEST_F(PortListenerTest, BusyPortOnALiteralAddressIsReportedOnce) {
    const int port = FreePort();
    // Held by pointer so that the port can be given up in the middle of the test.
    auto holder = std::make_unique<PortHolder>("127.0.0.1", port);
    auto listener = Make(LISTENER_HTTP, "127.0.0.1", port);
    // Three failed starts in a row stand for the repeated tries; the count below must still be 1.
    for (int attempt = 0; attempt < 3; ++attempt) {
        listener->start();
        EXPECT_FALSE(listener->IsListening());
    }
    const std::string busy = "HTTP server cannot listen on port " + std::to_string(port) +
                             ": it is in use (will try again every second).";
    EXPECT_EQ(Count(DomainLog(kDomain), busy), 1);

    holder.reset();
    // A failed start leaves the listener usable: the same object gets the port once the holder is
    // gone.
    listener->start();
    EXPECT_TRUE(listener->IsListening());
    listener->stop();
}

// The stop of a listener that never got its port says so, not that it stopped listening there.
TEST_F(PortListenerTest, AStopBeforeThePortCameFreeSaysItNeverGotIt) {
    const int port = FreePort();
    PortHolder holder("127.0.0.1", port);
    auto listener = Make(LISTENER_FTP, "127.0.0.1", port);
    listener->start();
    ASSERT_FALSE(listener->IsListening());
    listener->stop();
    const std::string log = DomainLog(kDomain);
    const std::string number = std::to_string(port);
    EXPECT_NE(log.find("FTP server stops waiting for port " + number + ", which it never got."),
              std::string::npos);
    // Neither wording contains the other, so this check cannot be met or broken by the line found
    // above.
    EXPECT_EQ(log.find("stops listening on port " + number), std::string::npos);
}
// A web port shares its port among the connection threads; that must not let it in beside
// another program, even one that shares its own port.
TEST_F(PortListenerTest, BusyPortIsReportedWhileConnectionThreadsRun) {
    // Built before the loop, so it exists at each start() below.
    CPinnedIoServices services(2);
    struct Row {
        const char* name;
        int type;
        bool holder_shares;
    };
    const Row rows[] = {
        {"http, plain holder", LISTENER_HTTP, false},
        {"http, sharing holder", LISTENER_HTTP, true},
        {"https, sharing holder", LISTENER_HTTPS, true},
        {"ftp, sharing holder", LISTENER_FTP, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int port = FreePort();
        boost::asio::io_context io;
        // Opened by hand instead of through PortHolder, whose constructor binds at once:
        // SO_REUSEPORT has to be set between open and bind to have an effect.
        tcp::acceptor holder(io);
        holder.open(tcp::v4());
        // The kernel lets two sockets share a port only when both set the option. A plain holder
        // is therefore refused company by the kernel itself, while beside a sharing holder a
        // listener that merely set the option on its own socket could get in.
        if (row.holder_shares) {
            holder.set_option(
                boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
        }
        holder.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                  static_cast<unsigned short>(port)));
        holder.listen();
        auto listener = Make(row.type, "127.0.0.1", port);
        listener->start();
        EXPECT_FALSE(listener->IsListening());
        EXPECT_NE(DomainLog(kDomain).find("port " + std::to_string(port) + ": it is in use"),
                  std::string::npos);
        listener->stop();
    }
}

// Listening on every address fails when one address is taken; that is said as for one address.
TEST_F(PortListenerTest, BusyPortUnderEveryAddressIsReportedOnce) {
    const int port = FreePort();
    // Only loopback is taken here, so that one address has to be enough to refuse "*".
    PortHolder holder("127.0.0.1", port);
    auto listener = Make(LISTENER_FTP, "*", port);
    listener->start();
    listener->start();
    EXPECT_FALSE(listener->IsListening());
    EXPECT_EQ(Count(DomainLog(kDomain), "FTP server cannot listen on port " + std::to_string(port) +
                                            ": it is in use (will try again every second)."),
              1);
}

TEST_F(PortListenerTest, RefusesBadPortsAndAddresses) {
    struct Row {
        const char* name;
        std::string ip;
        int port;
        const char* line;  // nullptr: the listener listens
    };
    // Ports are refused on both sides of the range: -1, and 65536, one above the highest port. The
    // address rows use a free port, so the address alone can be the reason; a host name is not
    // resolved. Binding port 0 lets the system choose a port, which is why that row listens.
    const std::vector<Row> rows = {
        {"negative port", "127.0.0.1", -1, "Invalid port to listen: -1"},
        {"port above range", "127.0.0.1", 65536, "Invalid port to listen: 65536"},
        {"no address", "256.1.2.3", FreePort(), "Invalid IP address to listen: 256.1.2.3"},
        {"host name", "localhost", FreePort(), "Invalid IP address to listen: localhost"},
        {"port 0 passes the check", "127.0.0.1", 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto listener = Make(LISTENER_FTP, row.ip, row.port);
        listener->start();
        EXPECT_EQ(listener->IsListening(), row.line == nullptr);
        if (row.line) {
            EXPECT_NE(DomainLog(kDomain).find(row.line), std::string::npos);
        }
        listener->stop();
    }
}

TEST_F(PortListenerTest, AnAddressTheHostLacksDoesNotListenOnAStrayPort) {
    // An unbound socket told to listen would take a random port; the failed bind must count.
    const int port = FreePort();
    // This address belongs to a range reserved for documentation, so no host should have it and
    // the bind fails although the port is free.
    auto listener = Make(LISTENER_FTP, "203.0.113.7", port);
    listener->start();
    EXPECT_FALSE(listener->IsListening());
    // The line names the system's reason, not a program holding the port.
    EXPECT_NE(DomainLog(kDomain).find("FTP server cannot listen on port " + std::to_string(port) +
                                      ": Cannot assign requested address (will try again every "
                                      "second)."),
              std::string::npos);
}

TEST_F(PortListenerTest, RepeatedLinesWithinNineSecondsAreWrittenOnce) {
    auto listener = Make(LISTENER_FTP, "127.0.0.1", FreePort());
    // A line is compared with the one written last, not with all recent ones. The first copy is
    // written, the second dropped, "another line" comes between, and the third copy is written
    // again: two copies in all.
    listener->AddToDomainLog("An error arose on ftp port 21 (error code:24).", 14);
    listener->AddToDomainLog("An error arose on ftp port 21 (error code:24).", 14);
    listener->AddToDomainLog("another line", 14);
    listener->AddToDomainLog("An error arose on ftp port 21 (error code:24).", 14);
    const std::string log = DomainLog(kDomain);
    EXPECT_EQ(Count(log, "An error arose on ftp port 21 (error code:24)."), 2);
    EXPECT_EQ(Count(log, "another line"), 1);
}

TEST_F(PortListenerTest, AdministrationListenerWritesToTheAdministrationLog) {
    const int port = FreePort();
    // The type is plain HTTP; the administration domain name is what changes both the log written
    // to and the service name in the line.
    auto listener = Make(LISTENER_HTTP, "127.0.0.1", port, g_AdminDomainName);
    listener->start();
    ASSERT_TRUE(listener->IsListening());
    listener->stop();
    const std::string log = AdminLog();
    const std::string number = std::to_string(port);
    EXPECT_NE(
        log.find("Administration server starts listening on port " + number + ".  IP 127.0.0.1"),
        std::string::npos);
    EXPECT_NE(log.find("Administration server stops listening on port " + number + "."),
              std::string::npos);
}

TEST_F(PortListenerTest, ChangeTypeKeepsThePortBound) {
    const int port = FreePort();
    auto listener = Make(LISTENER_HTTP, "127.0.0.1", port);
    listener->start();
    listener->ChangeType(LISTENER_HTTPS);
    EXPECT_EQ(listener->GetType(), LISTENER_HTTPS);
    EXPECT_EQ(listener->GetPort(), port);
    EXPECT_TRUE(listener->IsListening());
    // A real connection shows that accepting goes on after the switch, which the state getters
    // alone would not.
    EXPECT_TRUE(Connects(port, true));
    listener->stop();
}

// The SSH session places are shared among the domains with an open SFTP port: only a listening
// SFTP port counts, for as long as it listens.
TEST_F(PortListenerTest, AnOpenSftpPortCountsForItsDomain) {
    // Asks on behalf of a domain that has no ports here, so a true answer must come from the test
    // domain's listeners.
    const auto others_serve = [] { return g_OtherDomainServesSftp("elsewhere"); };
    const int busy_port = FreePort();
    PortHolder holder("127.0.0.1", busy_port);
    auto refused = Make(LISTENER_SFTP, "127.0.0.1", busy_port);
    refused->start();
    ASSERT_FALSE(refused->IsListening());
    auto ftp = Make(LISTENER_FTP, "127.0.0.1", FreePort());
    ftp->start();
    ASSERT_TRUE(ftp->IsListening());
    EXPECT_FALSE(others_serve()) << "a port that is not open, or not SFTP, counts";

    auto first = Make(LISTENER_SFTP, "127.0.0.1", FreePort());
    auto second = Make(LISTENER_SFTP, "127.0.0.1", FreePort());
    first->start();
    second->start();
    ASSERT_TRUE(first->IsListening() && second->IsListening());
    EXPECT_TRUE(others_serve());
    EXPECT_FALSE(g_OtherDomainServesSftp(kDomain)) << "a domain's own ports are no other's";
    // With two ports open, one stop must leave the answer true; a simple flag cleared by the first
    // stop would fail here.
    first->stop();
    EXPECT_TRUE(others_serve()) << "the domain still has a port open";
    // Changing the type of a listening port must adjust the count as well: from one to none here,
    // back to one with the next change, and to none again at the stop.
    second->ChangeType(LISTENER_FTP);
    EXPECT_FALSE(others_serve());
    second->ChangeType(LISTENER_SFTP);
    EXPECT_TRUE(others_serve());
    second->stop();
    EXPECT_FALSE(others_serve());
    ftp->stop();
}

}  // namespace
