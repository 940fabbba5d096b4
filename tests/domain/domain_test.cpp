/*
 * Exercises a domain's port listeners through load, start, stop, add, update and delete, and
 * compares the listener table the domain reports with what a client sees when it connects to the
 * loopback port. Most tests write a configuration, let the manager load it, which also starts the
 * domain, and then reach the running instance by name. Results of a start or stop are checked at
 * once, while retries and changes to a running domain are polled with WaitFor.
 */
#include "domain/domain.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/server_install_fixture.h"

namespace {

constexpr const char* kDomain = "example";

class DomainTest : public ServerInstallTest {
protected:
    // An id missing from the table counts as not listening; the count check comes first because
    // at() would throw. Being static, it can be called from the captureless lambdas handed to
    // WaitFor.
    static bool Listening(int id) {
        CMultiBase<domain>::PTR running(CMultiBase<domain>::getinstance(kDomain));
        std::map<int, CPortListener> table;
        running->GetPortListenerList(table);
        return table.count(id) && table.at(id).m_nIsListening == 1;
    }
};

TEST_F(DomainTest, StartOpensTheListenersAtOnceAndStopClosesThem) {
    const int first = FreePort();
    const int second = FreePort();
    WriteDomain(kDomain, "",
                ListenerXml(LISTENER_FTP, "127.0.0.1", first) +
                    ListenerXml(LISTENER_HTTP, "127.0.0.1", second));
    Manager()->LoadDomains();
    CMultiBase<domain>::PTR running(CMultiBase<domain>::getinstance(kDomain));
    ASSERT_TRUE(running.valid());
    EXPECT_TRUE(running->GetDomainStatus());
    // The start binds before it returns, so whoever started the domain reads the outcome.
    EXPECT_TRUE(Listening(1) && Listening(2));
    EXPECT_TRUE(Connects(first, true));
    EXPECT_TRUE(Connects(second, true));

    // Starting a domain that already runs must change nothing, so the log still holds one start
    // line.
    running->start();
    EXPECT_EQ(Count(DomainLog(kDomain), "Domain has been started."), 1);

    running->stop(DOMAIN_STOP_KEEP_SESSIONS);
    EXPECT_FALSE(running->GetDomainStatus());
    EXPECT_FALSE(Listening(1));
    EXPECT_FALSE(Connects(first));
    EXPECT_FALSE(Connects(second));
    EXPECT_EQ(Count(DomainLog(kDomain), "Domain has been stopped."), 1);
    // The records stay; a new start binds them again.
    running->start();
    EXPECT_TRUE(Listening(1) && Listening(2));
}

TEST_F(DomainTest, ABusyPortIsRetriedEverySecondUntilItIsFree) {
    const int free_port = FreePort();
    const int busy_port = FreePort();
    // The acceptor uses the io_context, so the context is created first and outlives it. Nobody
    // runs the context: constructing the acceptor already binds the port.
    auto holder = std::make_unique<boost::asio::io_context>();
    auto taken = std::make_unique<tcp::acceptor>(
        *holder, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(busy_port)));
    // Ids follow the order written here: 1 is the free port, 2 the held one.
    WriteDomain(kDomain, "",
                ListenerXml(LISTENER_FTP, "127.0.0.1", free_port) +
                    ListenerXml(LISTENER_FTP, "127.0.0.1", busy_port));
    Manager()->LoadDomains();
    ASSERT_TRUE(WaitFor([] { return Listening(1); }));
    // Two more passes go by while the port is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    EXPECT_FALSE(Listening(2));
    const std::string busy = "FTP server cannot listen on port " + std::to_string(busy_port) +
                             ": it is in use (will try again every second).";
    // The failure is logged once, not once per retry.
    EXPECT_EQ(Count(DomainLog(kDomain), busy), 1);

    taken.reset();
    ASSERT_TRUE(WaitFor([] { return Listening(2); }, std::chrono::milliseconds(2500)));
    EXPECT_NE(DomainLog(kDomain).find("FTP server starts listening on port " +
                                      std::to_string(busy_port) + ".  IP 127.0.0.1"),
              std::string::npos);
    EXPECT_EQ(Count(DomainLog(kDomain), busy), 1);
}

TEST_F(DomainTest, ListenersAddedToARunningDomainStartByThemselves) {
    WriteDomain(kDomain, "");
    Manager()->LoadDomains();
    CMultiBase<domain>::PTR running(CMultiBase<domain>::getinstance(kDomain));
    ASSERT_TRUE(running->GetDomainStatus());
    EXPECT_NE(DomainLog(kDomain).find("Domain has been started."), std::string::npos);

    const int port = FreePort();
    CPortListener record = Listener(LISTENER_SFTP, "127.0.0.1", port);
    ASSERT_EQ(running->AddPortListener(record), LISTENER_DONE);
    ASSERT_TRUE(WaitFor([] { return Listening(1); }));
    EXPECT_TRUE(Connects(port, true));

    const int moved = FreePort();
    CPortListener update = Listener(LISTENER_SFTP, "127.0.0.1", moved);
    // The record keeps id 1 while its port changes, so the old port must refuse and the new one
    // answer.
    ASSERT_EQ(running->UpdatePortListener(1, update), LISTENER_DONE);
    ASSERT_TRUE(WaitFor([] { return Listening(1); }));
    EXPECT_FALSE(Connects(port));
    EXPECT_TRUE(Connects(moved, true));

    ASSERT_EQ(running->DeletePortListener(1), LISTENER_DONE);
    EXPECT_FALSE(Connects(moved));
}

// Only the domain object exists under this name, without the other instances a loaded domain has.
// The inner block drops the pointer before the instance is removed.
TEST_F(DomainTest, StartWithoutItsCompanionsDoesNothing) {
    CMultiBase<domain>::createinstance("lonely");
    {
        CMultiBase<domain>::PTR alone(CMultiBase<domain>::getinstance("lonely"));
        alone->start();
        EXPECT_FALSE(alone->GetDomainStatus());
    }
    CMultiBase<domain>::uninstance("lonely");
}

}  // namespace
