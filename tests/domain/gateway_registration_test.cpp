#include "domain/gateway_registration.h"

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include "config/server_record_lists.h"
#include "domain/domain.h"
#include "domain/gateway_fixture.h"
#include "domain/gateway_timers.h"

namespace {

constexpr const char* kDomain = "example";

class GatewayRegistrationTest : public GatewayTest {
protected:
    // The timers stop before the base class deletes the records, since their check starts links
    // anew and could otherwise do so while the links are being closed.
    void TearDown() override {
        if (timers_) {
            timers_->Stop();
            timers_.reset();
        }
        GatewayTest::TearDown();
    }

    // The values go into the XML unchecked, so a test can put an impossible gateway port such as
    // 65536 in front of the reader.
    static std::string GatewayListenerXml(int type, int port, const std::string& gateway_host,
                                          int gateway_port) {
        return "<Port_Listener_List><Type>" + std::to_string(type) +
               "</Type><Ip_Address>127.0.0.1</Ip_Address><Port>" + std::to_string(port) +
               "</Port><GatewayHost>" + gateway_host + "</GatewayHost><GatewayPort>" +
               std::to_string(gateway_port) + "</GatewayPort></Port_Listener_List>";
    }

    // Stores the record (its trial runs on the only worker) and waits for its link.
    void AddGateway(CGateway record) {
        // The lambda uses this frame's record and promise by reference; get() holds the frame
        // until the worker has set the result. The record is a copy, so the link the store writes
        // into it does not reach the caller's record.
        std::promise<bool> added;
        boost::asio::post(g_io_service(), [&] {
            added.set_value(CServerRecordLists().AddUpdateGateway(record.Host, record));
        });
        ASSERT_TRUE(added.get_future().get());
        // Timers started after this find a link that is already logged in. A failed ASSERT leaves
        // only this helper, and the test goes on.
        ASSERT_TRUE(LoggedIn(record.Client));
    }

    void StartTimers() {
        CGatewayTimers::Timing timing;
        timing.FirstCheck = std::chrono::milliseconds(50);
        // The first pass comes after 50 ms and the next ones every 300 ms, so the fixed waits of
        // 700 and 800 ms in the first test each span about two passes.
        timing.CheckPeriod = std::chrono::milliseconds(300);
        timing.ForwardDelay = std::chrono::milliseconds(50);
        timers_ = std::make_shared<CGatewayTimers>(g_io_service(), timing);
        timers_->Start();
    }

    // Returns a copy of the table, empty when no domain of that name is loaded.
    static std::map<int, CPortListener> Table(const std::string& name = kDomain) {
        std::map<int, CPortListener> table;
        CMultiBase<domain>::PTR entry(CMultiBase<domain>::getinstance(name));
        if (entry.valid()) {
            entry->GetPortListenerList(table);
        }
        return table;
    }
    // An unknown identifier counts as not registered; count() comes first because at() would
    // throw. A wait for the mark to go therefore also ends when the listener itself has gone.
    static bool Registered(int id, const std::string& name = kDomain) {
        const auto table = Table(name);
        return table.count(id) && table.at(id).m_bRegistered;
    }

    std::shared_ptr<CGatewayTimers> timers_;
};

TEST_F(GatewayRegistrationTest, RunningListenersArePublishedOnceAndWithdrawnWhenTheDomainStops) {
    auto gateway = StartGateway();
    const int ftp = FreePort();
    // Identifiers follow the order in the file. Only listener 1 can be published: 2 and 3 have
    // gateway ports outside 1 to 65535, 4 names a gateway without a record, and 5 names none.
    WriteDomain(kDomain, "",
                GatewayListenerXml(LISTENER_FTP, ftp, "127.0.0.1", 2121) +
                    GatewayListenerXml(LISTENER_HTTP, FreePort(), "127.0.0.1", 0) +
                    GatewayListenerXml(LISTENER_HTTPS, FreePort(), "127.0.0.1", 65536) +
                    GatewayListenerXml(LISTENER_SFTP, FreePort(), "192.0.2.9", 2222) +
                    GatewayListenerXml(LISTENER_HTTP, FreePort(), "", 8080));
    Manager()->LoadDomains();
    AddGateway(Record(*gateway));
    StartTimers();

    const std::string published = "ADDP 127.0.0.1," + std::to_string(ftp) + ",*,2121,1,0";
    ASSERT_TRUE(WaitFor([&] { return Registered(1); }));
    EXPECT_EQ(CountMessages(*gateway, published), 1);
    // Further passes leave a registered listener alone; the others never qualify.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(CountMessages(*gateway, published), 1);
    int published_count = 0;
    for (const std::string& message : AllMessages(*gateway)) {
        // Adds 1 for each message that begins with ADDP, whatever its fields, so a publication of
        // listeners 2 to 5 would show up here although its exact text is not known.
        published_count += message.rfind("ADDP", 0) == 0;
    }
    EXPECT_EQ(published_count, 1);
    for (int id : {2, 3, 4, 5}) {
        EXPECT_FALSE(Registered(id)) << id;
    }

    // A withdrawal repeats the first four fields only; type and failover are left out.
    const std::string withdrawn = "DELP 127.0.0.1," + std::to_string(ftp) + ",*,2121";
    {
        CMultiBase<domain>::PTR entry(CMultiBase<domain>::getinstance(kDomain));
        entry->stop(DOMAIN_STOP_KEEP_SESSIONS);
    }
    ASSERT_TRUE(WaitFor([&] { return CountMessages(*gateway, withdrawn) == 1; }));
    // The pass clears the mark after the gateway has the withdrawal.
    EXPECT_TRUE(WaitFor([&] { return !Registered(1); }));
    // Later passes must neither repeat the withdrawal nor publish the listener of the stopped
    // domain again.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(CountMessages(*gateway, withdrawn), 1);
    EXPECT_EQ(CountMessages(*gateway, published), 1);

    {
        CMultiBase<domain>::PTR entry(CMultiBase<domain>::getinstance(kDomain));
        entry->start();
    }
    // The count covers the whole log, so 2 means one new publication after the restart.
    ASSERT_TRUE(WaitFor([&] { return CountMessages(*gateway, published) == 2; }));
    ASSERT_TRUE(WaitFor([&] { return Registered(1); }));

    // A deleted domain's publications go too.
    EXPECT_EQ(Manager()->DeleteDomain(kDomain), 1);
    // The domain is no longer there to be asked, but its listener must still be withdrawn; this is
    // the second DELP after the one for the stop.
    EXPECT_TRUE(WaitFor([&] { return CountMessages(*gateway, withdrawn) == 2; }));
}

TEST_F(GatewayRegistrationTest, AddedChangedAndDeletedListenersReachTheGatewayAtOnce) {
    auto gateway = StartGateway();
    // The domain starts without listeners, so the first ADDP in the log can only come from the add
    // below.
    WriteDomain(kDomain, "");
    Manager()->LoadDomains();
    AddGateway(Record(*gateway));
    // No timers run: whatever reaches the gateway is sent because of the change itself.
    CMultiBase<domain>::PTR entry(CMultiBase<domain>::getinstance(kDomain));
    ASSERT_TRUE(entry.valid());
    const int port = FreePort();
    // The part that the ADDP and DELP texts below share; the gateway port and the remaining fields
    // are appended to it.
    const std::string listener = "127.0.0.1," + std::to_string(port) + ",*,";

    CPortListener record = Listener(LISTENER_FTP, "127.0.0.1", port);
    record.m_strGatewayHost = "127.0.0.1";
    record.m_nGatewayPort = 2121;
    ASSERT_EQ(entry->AddPortListener(record), LISTENER_DONE);
    EXPECT_TRUE(
        WaitFor([&] { return CountMessages(*gateway, "ADDP " + listener + "2121,1,0") == 1; }));
    EXPECT_TRUE(WaitFor([&] { return Registered(1); }));

    // Only the gateway port changes, yet the old publication has to be withdrawn under 2121 before
    // the listener counts as moved to 2122. The mark alone would prove little, as it may still be
    // set from the first publication, so both messages are awaited first.
    record.m_nGatewayPort = 2122;
    ASSERT_EQ(entry->UpdatePortListener(1, record), LISTENER_DONE);
    EXPECT_TRUE(WaitFor([&] { return CountMessages(*gateway, "DELP " + listener + "2121") == 1; }));
    EXPECT_TRUE(
        WaitFor([&] { return CountMessages(*gateway, "ADDP " + listener + "2122,1,0") == 1; }));
    EXPECT_TRUE(WaitFor([&] { return Registered(1); }));

    // The withdrawal has to name 2122, the port of the latest publication, although the listener
    // has left the table.
    ASSERT_EQ(entry->DeletePortListener(1), LISTENER_DONE);
    EXPECT_TRUE(WaitFor([&] { return CountMessages(*gateway, "DELP " + listener + "2122") == 1; }));
}

TEST_F(GatewayRegistrationTest, TheRecordDecidesTheGatewaySideAddressAndFailover) {
    struct Row {
        const char* name;
        std::string host;
        bool single_ip;
        bool failover;
        std::string fields;
    };
    // Both rows are HTTP listeners, hence type 3. ListenOnSingleIP puts the gateway's host in
    // place of "*", and IsFailover turns the last field from 0 to 1.
    const std::vector<Row> rows = {
        {"every gateway address", "127.0.0.1", false, false, ",*,2121,3,0"},
        {"the gateway's own address, with failover", "127.0.0.2", true, true,
         ",127.0.0.2,2121,3,1"},
    };
    std::vector<std::unique_ptr<StandinProcess>> gateways;
    std::vector<int> ports;
    std::string listeners;
    for (const Row& row : rows) {
        // Each row needs a gateway on its own loopback address, because a listener finds its
        // record by the host name.
        gateways.push_back(StartGateway({}, row.host));
        ports.push_back(FreePort());
        listeners += GatewayListenerXml(LISTENER_HTTP, ports.back(), row.host, 2121);
    }
    WriteDomain(kDomain, "", listeners);
    Manager()->LoadDomains();
    for (size_t i = 0; i < rows.size(); ++i) {
        CGateway record = Record(*gateways[i], rows[i].host);
        record.ListenOnSingleIP = rows[i].single_ip;
        record.IsFailover = rows[i].failover;
        AddGateway(record);
    }
    StartTimers();
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        const std::string expected = "ADDP 127.0.0.1," + std::to_string(ports[i]) + rows[i].fields;
        EXPECT_TRUE(WaitFor([&] { return CountMessages(*gateways[i], expected) == 1; }));
        // The listeners were written in row order, so row 0 has identifier 1 and row 1 has
        // identifier 2.
        EXPECT_TRUE(WaitFor([&] { return Registered(static_cast<int>(i) + 1); }));
    }
}

TEST_F(GatewayRegistrationTest, ARefusedPublicationIsTriedAgainAndTheLinkStays) {
    auto gateway = StartGateway({"--refuse", "ADDP"});
    const int port = FreePort();
    WriteDomain(kDomain, "", GatewayListenerXml(LISTENER_FTP, port, "127.0.0.1", 2121));
    Manager()->LoadDomains();
    CGateway record = Record(*gateway);
    AddGateway(record);
    StartTimers();
    const std::string published = "ADDP 127.0.0.1," + std::to_string(port) + ",*,2121,1,0";
    // A second identical message shows that a later pass tried again; the gateway refuses each
    // one, so the mark must stay off.
    ASSERT_TRUE(WaitFor([&] { return CountMessages(*gateway, published) >= 2; }));
    EXPECT_FALSE(Registered(1));
    // AddGateway worked on a copy of the record, so the running link has to be fetched from the
    // store.
    CGateway stored;
    ASSERT_TRUE(CServerRecordLists().GetGateway("127.0.0.1", stored));
    EXPECT_EQ(stored.Client->GetState(), GATEWAY_LINK_LOGGED_IN);
    // One trial and one running link: the refusal did not make the server connect again.
    EXPECT_EQ(CountLinks(*gateway, "OPEN"), 2);
}

TEST_F(GatewayRegistrationTest, ABrokenLinkIsRestartedAndItsListenersArePublishedAgain) {
    auto gateway = StartGateway();
    const int port = FreePort();
    WriteDomain(kDomain, "", GatewayListenerXml(LISTENER_SFTP, port, "127.0.0.1", 2222));
    Manager()->LoadDomains();
    AddGateway(Record(*gateway));
    StartTimers();
    const std::string published = "ADDP 127.0.0.1," + std::to_string(port) + ",*,2222,5,0";
    ASSERT_TRUE(WaitFor([&] { return Registered(1); }));
    // Keep-alives may follow the publication on its link by the time it is read.
    EXPECT_EQ(CountMessages(*gateway, published), 1);

    gateway->Signal(SIGUSR1);
    // The link fails on its keep-alives, the check starts a new link and the pass publishes
    // again. On a busy machine a new link may fail in turn before its login; a later one then
    // carries the publication.
    ASSERT_TRUE(
        WaitFor([&] { return CountMessages(*gateway, published) == 2; }, std::chrono::seconds(30)))
        << ::testing::PrintToString(gateway->LogLines()) << " registered: " << Registered(1);
    // Passes skip a registered listener, so the second publication implies that the mark was
    // cleared when the link broke; it must now be set again.
    EXPECT_TRUE(WaitFor([&] { return Registered(1); }));
}

TEST_F(GatewayRegistrationTest, AResetClearsTheMarksOfOneGatewayInRunningDomainsOnly) {
    // Neither host has a gateway record, so no pass can register these listeners and disturb the
    // marks set by hand.
    WriteDomain("running", "",
                GatewayListenerXml(LISTENER_FTP, FreePort(), "192.0.2.1", 2121) +
                    GatewayListenerXml(LISTENER_FTP, FreePort(), "192.0.2.2", 2121));
    WriteDomain("stopped", "<Enable_Domain>0</Enable_Domain>", "");
    Manager()->LoadDomains();
    {
        // The listener is added through the domain, because a domain that has not run has not read
        // its file.
        CMultiBase<domain>::PTR stopped(CMultiBase<domain>::getinstance("stopped"));
        CPortListener listener = Listener(LISTENER_FTP, "127.0.0.1", FreePort());
        listener.m_strGatewayHost = "192.0.2.1";
        listener.m_nGatewayPort = 2121;
        ASSERT_EQ(stopped->AddPortListener(listener), LISTENER_DONE);
    }
    // The registration passes that loading and adding posted run on the same worker, so the
    // marks are set, reset and read there in one go, after them and before any later one.
    std::promise<std::vector<bool>> marks;
    boost::asio::post(g_io_service(), [&] {
        for (const char* name : {"running", "stopped"}) {
            CMultiBase<domain>::PTR entry(CMultiBase<domain>::getinstance(name));
            // The table is changed in place through a reference, which calls for the lock. It is
            // released at the end of each round, before the reset needs the tables.
            std::lock_guard<std::recursive_mutex> lock(entry->GetListenerMutex());
            for (auto& [id, record] : entry->GetPortListenerList()) {
                record.m_bRegistered = true;
            }
        }
        // Only listener 1 of the running domain has both this gateway host and a running domain,
        // so only the first of the three values read next may turn false.
        g_ResetListenerStatus("192.0.2.1");
        marks.set_value(
            {Registered(1, "running"), Registered(2, "running"), Registered(1, "stopped")});
    });
    const std::vector<bool> after = marks.get_future().get();
    EXPECT_FALSE(after[0]);
    EXPECT_TRUE(after[1]);
    EXPECT_TRUE(after[2]);
}

}  // namespace
