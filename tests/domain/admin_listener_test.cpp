/*
 * Drives the administration listener of the domain manager over real loopback sockets and checks
 * its log. The listener tests start the site with LoadDomains, wait until it answers, and then
 * restart it, move it or edit its settings file. What they compare is which addresses and ports
 * answer, what GetAdminListener and the stored options report, and what the log says. The last
 * test needs no socket: it checks the tables of running transfers that the same manager keeps.
 */
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/option_table.h"
#include "domain/domain_manager.h"
#include "domain/server_install_fixture.h"

namespace {

class AdminListenerTest : public ServerInstallTest {
protected:
    static CAdminOptionManager* AdminOptions() {
        return CSingletonBase<CAdminOptionManager>::instance();
    }

    // Replaces the whole file, so after the call it holds the port and the address and nothing
    // else. The address goes in without XML escaping and must not contain markup characters. Call
    // it before LoadDomains when the site has to start with these values.
    void WriteAdminSettings(int port, const std::string& address) {
        WriteFile(Path("Data/_ADMINISTRATOR/settings.xml"),
                  "<?xml version=\"1.0\" ?>\n<Administrator><HttpPort>" + std::to_string(port) +
                      "</HttpPort><ListenerAddress>" + address +
                      "</ListenerAddress></Administrator>\n");
        AdminOptions()->LoadOptXML();
    }

    // A true result proves only that something accepted the TCP connection, not that it was the
    // administration site. The error code overload turns a refusal into false, but text that is no
    // address still makes make_address throw.
    static bool ConnectsTo(const char* address, int port) {
        boost::asio::io_context io;
        tcp::socket socket(io);
        boost::system::error_code error;
        socket.connect(tcp::endpoint(boost::asio::ip::make_address(address),
                                     static_cast<unsigned short>(port)),
                       error);
        return !error;
    }

    // Binding to port 0 lets the system pick a free port, so a failure is about the address and
    // not about a port in use. If open fails, bind fails as well on the closed acceptor, which is
    // why one check at the end is enough.
    static bool HostHas(const char* address) {
        boost::asio::io_context io;
        const auto ip = boost::asio::ip::make_address(address);
        tcp::acceptor acceptor(io);
        boost::system::error_code error;
        acceptor.open(ip.is_v6() ? tcp::v6() : tcp::v4(), error);
        acceptor.bind(tcp::endpoint(ip, 0), error);
        return !error;
    }

    // Keeps a port occupied for as long as the object lives. The io member has to stay above
    // acceptor, because members are initialised in the order of declaration and the acceptor is
    // built from it.
    struct PortHolder {
        boost::asio::io_context io;
        tcp::acceptor acceptor;
        // This acceptor constructor opens, binds and also listens. Asio sets address reuse by
        // default, and under that option Linux could let a second socket bind to a port that is
        // merely bound. It throws if the port is already taken.
        explicit PortHolder(int port)
            : acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                                         static_cast<unsigned short>(port))) {}
    };
};

TEST_F(AdminListenerTest, ListensOnTheConfiguredPortAndAddress) {
    Manager()->LoadDomains();
    EXPECT_TRUE(WaitFor([&] { return Connects(admin_port_, true); }));
    EXPECT_NE(AdminLog().find("Administration server starts listening on port " +
                              std::to_string(admin_port_) + ".  IP 127.0.0.1"),
              std::string::npos);
    // Both variables start with values other than the expected ones, so a call that left its
    // arguments untouched would fail the checks.
    int port = 0;
    bool secure = true;
    Manager()->GetAdminListener(port, secure);
    EXPECT_EQ(port, admin_port_);
    EXPECT_FALSE(secure);
}

TEST_F(AdminListenerTest, AnAddressTheHostLacksKeepsTheSiteOnLoopbackAndSaysWhy) {
    // The address belongs to a range reserved for documentation, so no host running the test
    // should own it.
    WriteAdminSettings(admin_port_, "203.0.113.7");
    Manager()->LoadDomains();
    EXPECT_TRUE(WaitFor([&] { return ConnectsTo("127.0.0.1", admin_port_); }));
    // Every address would answer on the rest of the loopback network too.
    EXPECT_FALSE(ConnectsTo("127.0.0.2", admin_port_));
    EXPECT_TRUE(WaitFor([&] {
        return AdminLog().find(
                   "ListenerAddress \"203.0.113.7\" is not an address of this host; "
                   "listening on 127.0.0.1 only.") != std::string::npos;
    }));
}

TEST_F(AdminListenerTest, AMovedSiteListensOnTheAddressAsked) {
    Manager()->LoadDomains();
    ASSERT_TRUE(WaitFor([&] { return Connects(admin_port_, true); }));
    // Asked once, because the answer decides which rows can run at all. Rows that merely list ::1
    // as not reached need no such check: without IPv6 that connection fails too.
    const bool has_ipv6_loopback = HostHas("::1");
    struct Row {
        const char* name;
        const char* wanted;
        // Addresses that reach the site and addresses that do not.
        std::vector<const char*> reached;
        std::vector<const char*> not_reached;
        bool needs_ipv6;
    };
    const Row rows[] = {
        {"a trailing blank", "127.0.0.1 ", {"127.0.0.1"}, {"127.0.0.2", "::1"}, false},
        {"a typo", "127.0.0.l", {"127.0.0.1"}, {"127.0.0.2", "::1"}, false},
        {"IPv6 loopback", "::1", {"::1"}, {"127.0.0.1"}, true},
        {"every IPv6 address", "All IPv6 addresses", {"::1"}, {"127.0.0.1"}, true},
        {"empty is every address", "", {"127.0.0.1", "127.0.0.2"}, {}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_ipv6 && !has_ipv6_loopback) {
            continue;
        }
        // Each row needs a port of its own: a restart on the current port changes only the
        // protocol and would ignore row.wanted.
        const int port = FreePort();
        ASSERT_EQ(Manager()->RestartAdminListener(port, false, row.wanted), 1);
        // These probes run once, without WaitFor, so the new listener has to be open by the time
        // RestartAdminListener returns.
        for (const char* address : row.reached) {
            EXPECT_TRUE(ConnectsTo(address, port)) << address;
        }
        for (const char* address : row.not_reached) {
            EXPECT_FALSE(ConnectsTo(address, port)) << address;
        }
    }
}

TEST_F(AdminListenerTest, ABusyPortIsRetriedUntilItIsFree) {
    // The port is taken before LoadDomains, so the first attempt to listen has to fail. The
    // pointer lets the test give the port back halfway through.
    auto holder = std::make_unique<PortHolder>(admin_port_);
    Manager()->LoadDomains();
    const std::string busy = "Administration server cannot listen on port " +
                             std::to_string(admin_port_) +
                             ": it is in use (will try again every 3 seconds).";
    EXPECT_TRUE(WaitFor([&] { return AdminLog().find(busy) != std::string::npos; }));
    holder.reset();
    // The message promises a try every 3 seconds, so 5 seconds cover a full interval with some to
    // spare.
    EXPECT_TRUE(WaitFor([&] { return Connects(admin_port_, true); }, std::chrono::seconds(5)));
    // A second copy of the line would mean that a repeated failure is logged again.
    EXPECT_EQ(Count(AdminLog(), busy), 1);
}

TEST_F(AdminListenerTest, RestartOnTheSamePortOnlySwitchesTheProtocol) {
    Manager()->LoadDomains();
    ASSERT_TRUE(WaitFor([&] { return Connects(admin_port_, true); }));
    // The address is another documentation one that the host lacks. The result 1 and the loopback
    // connection below show that the address is not applied while the port stays the same.
    EXPECT_EQ(Manager()->RestartAdminListener(admin_port_, true, "198.51.100.1"), 1);
    int port = 0;
    bool secure = false;
    Manager()->GetAdminListener(port, secure);
    EXPECT_EQ(port, admin_port_);
    EXPECT_TRUE(secure);
    EXPECT_TRUE(Connects(admin_port_, true));
}

TEST_F(AdminListenerTest, AMoveToABusyPortKeepsTheOldListenerAndTheOptions) {
    Manager()->LoadDomains();
    ASSERT_TRUE(WaitFor([&] { return Connects(admin_port_, true); }));
    const int busy_port = FreePort();
    // Holds the port on the same address that the move asks for, so the two are bound to collide.
    PortHolder holder(busy_port);
    EXPECT_EQ(Manager()->ChangeAdminListener(busy_port, false, "127.0.0.1"), 0);
    EXPECT_TRUE(Connects(admin_port_, true));
    EXPECT_EQ(AdminOptions()->GetOptionVal(AdminOption::HttpPort), admin_port_);
    // The log says what happened: the move, not the site, stopped.
    EXPECT_TRUE(WaitFor([&] {
        return AdminLog().find("Administration server: the move to port " +
                               std::to_string(busy_port) +
                               " was refused, the port could not be opened (it may be in use); "
                               "it keeps listening on port " +
                               std::to_string(admin_port_) + ".") != std::string::npos;
    }));
    // Looked for only once the refusal is in the log, so that a stop message written before it
    // would be found.
    EXPECT_EQ(AdminLog().find("stops listening"), std::string::npos);

    // A refused move must not stand in the way of the next one. After a successful move the stored
    // port, protocol and address all have to follow the listener.
    const int new_port = FreePort();
    EXPECT_EQ(Manager()->ChangeAdminListener(new_port, true, "127.0.0.1"), 1);
    EXPECT_TRUE(Connects(new_port, true));
    EXPECT_FALSE(Connects(admin_port_));
    EXPECT_EQ(AdminOptions()->GetOptionVal(AdminOption::HttpPort), new_port);
    EXPECT_EQ(AdminOptions()->GetOptionVal(AdminOption::HttpSecure), 1);
    EXPECT_EQ(AdminOptions()->GetOptionStr(AdminOption::ListenerAddress), "127.0.0.1");
}

TEST_F(AdminListenerTest, AnEditedSettingsFileMovesTheListener) {
    Manager()->LoadDomains();
    ASSERT_TRUE(WaitFor([&] { return Connects(admin_port_, true); }));
    const int new_port = FreePort();
    // Written directly and not through WriteAdminSettings, which would load the options itself and
    // leave the periodic reload nothing to notice.
    WriteFile(Path("Data/_ADMINISTRATOR/settings.xml"),
              "<?xml version=\"1.0\" ?>\n<Administrator><HttpPort>" + std::to_string(new_port) +
                  "</HttpPort><ListenerAddress>127.0.0.1</ListenerAddress></Administrator>\n");
    // The file time counts whole seconds here, so two writes within one second could look the
    // same. Ten seconds added make the edit plainly newer.
    boost::filesystem::last_write_time(
        Path("Data/_ADMINISTRATOR/settings.xml"),
        boost::filesystem::last_write_time(Path("Data/_ADMINISTRATOR/settings.xml")) + 10);
    AdminOptions()->SetReloadInterval(std::chrono::milliseconds(50));
    EXPECT_TRUE(WaitFor([&] { return Connects(new_port, true); }));
    // Waited for separately, since the new port may answer before the old one is closed.
    EXPECT_TRUE(WaitFor([&] { return !Connects(admin_port_); }));
}

TEST_F(AdminListenerTest, TransferTablesKeepOneEntryPerTransferAndDirection) {
    CDomainManager* manager = Manager();
    // The arguments are transfer, speed and direction, with 1 for uploads and 2 for downloads. The
    // second call for transfer 7 replaces speed 0 with 120 and adds no entry. Direction 3 is
    // ignored, and deleting the unknown transfer 42 does no harm.
    manager->UpdateTraSesSpeed(7, 0, 1);
    manager->UpdateTraSesSpeed(7, 120, 1);
    manager->UpdateTraSesSpeed(8, 50, 2);
    manager->UpdateTraSesSpeed(9, 50, 3);
    manager->DeleteTraSes(42, 1);
    struct Row {
        const char* name;
        int direction;
        std::map<long, int> expected;
    };
    const Row rows[] = {
        {"uploads", 1, {{7, 120}}}, {"downloads", 2, {{8, 50}}}, {"no such direction", 3, {}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts with a stale entry, which GetAllTraSesMap has to remove even when the direction
        // has no table.
        std::map<long, int> table = {{99, 1}};
        manager->GetAllTraSesMap(table, row.direction);
        EXPECT_EQ(table, row.expected);
        EXPECT_EQ(manager->GetAllTraSesCnts(row.direction), static_cast<int>(row.expected.size()));
    }
    manager->DeleteTraSes(7, 1);
    EXPECT_EQ(manager->GetAllTraSesCnts(1), 0);
}

}  // namespace
