/*
 * Checks how CUPnPPortForwarding turns queued additions and removals into client calls, using a
 * fake client and a timer of a few milliseconds. The timer advances only while the test runs the
 * io_context, so a test queues ports, lets a chosen number of ticks pass and then compares the
 * recorded calls and the port states. Close starts the end of the table, which releases itself;
 * the context must then be run until it is out of work, and the pointer must not be used again.
 */
#include "domain/port_mapping.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/system_log.h"
#include "support/installation_dir.h"

namespace {

// A port-mapping client that answers as told and records what it was asked.
class FakeClient : public IPortMappingClient {
public:
    bool CanGoAhead() override {
        std::lock_guard<std::mutex> lock(mutex);
        // Counted even when the answer is no, so Tick also works while the client is unavailable.
        ++questions;
        return can_go_ahead;
    }
    int AddPortMapping(int port) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("add " + std::to_string(port));
        // The count check keeps operator[] from inserting a 0 for an unlisted port, which would
        // hide add_default from then on.
        return add_results.count(port) ? add_results[port] : add_default;
    }
    int DeletePortMapping(int port) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back("delete " + std::to_string(port));
        return delete_results.count(port) ? delete_results[port] : 0;
    }

    std::mutex mutex;
    bool can_go_ahead = true;
    int questions = 0;
    int add_default = 0;
    std::map<int, int> add_results;
    std::map<int, int> delete_results;
    std::vector<std::string> calls;
};

class PortMappingTest : public InstallationDirTest {
protected:
    void SetUp() override {
        InstallationDirTest::SetUp();
        // The table writes to this log, so it is created before the table and released after the
        // table has finished.
        CSingletonBase<CSystemLog>::instance();
        client_ = std::make_shared<FakeClient>();
        CUPnPPortForwarding::Timing timing;
        timing.Request = std::chrono::milliseconds(0);
        timing.Interval = std::chrono::milliseconds(2);
        timing.ClosePoll = std::chrono::milliseconds(1);
        // Close hands the table over to its own release.
        table_ = new CUPnPPortForwarding(io_, timing, client_);
    }
    void TearDown() override {
        // Null when the test has closed the table itself. Otherwise run() returns once the closing
        // work is done, so nothing of the table is left when the log goes.
        if (table_) {
            table_->Close();
            io_.run();
        }
        CSingletonBase<CSystemLog>::uninstance();
        InstallationDirTest::TearDown();
    }

    // Runs the timer until the table has asked the client count more times whether it can go
    // ahead, which it does once per tick.
    void Tick(int count = 1) {
        const int target = Questions() + count;
        // One run_one call executes one handler, which need not be a whole tick, so the loop
        // counts questions and not handlers.
        while (Questions() < target) {
            io_.run_one();
        }
    }
    int Questions() {
        std::lock_guard<std::mutex> lock(client_->mutex);
        return client_->questions;
    }
    std::vector<std::string> TakeCalls() {
        std::lock_guard<std::mutex> lock(client_->mutex);
        std::vector<std::string> calls;
        // The swap also empties the record, so the next check sees only later calls.
        calls.swap(client_->calls);
        return calls;
    }

    boost::asio::io_context io_;
    std::shared_ptr<FakeClient> client_;
    CUPnPPortForwarding* table_ = nullptr;
};

TEST_F(PortMappingTest, AMappedPortIsLoggedAndAPortRemovedBeforeTheTickIsOnlyRemoved) {
    table_->AddPortForwarding(21);
    table_->AddPortForwarding(std::vector<int>{7000});
    // The removal replaces the addition still waiting for 7000, so the client is never asked to
    // add it. Once deleted, the port leaves the table and only 21 remains.
    table_->RemovePortForwarding(7000);
    Tick();
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"add 21", "delete 7000"}));
    EXPECT_EQ(table_->GetPortStates(),
              (std::map<int, int>{{21, CUPnPPortForwarding::PORT_MAPPED}}));
    EXPECT_NE(CSingletonBase<CSystemLog>::instance()->GetAllLog().find(
                  "UPnP: Successful port mapping on port 21."),
              std::string::npos);
}

TEST_F(PortMappingTest, APassStopsMappingAfterFourFailuresAndRetriesDoNotCount) {
    client_->add_default = -1;
    client_->add_results[1] = IPortMappingClient::kRetryMapping;
    table_->AddPortForwarding(std::vector<int>{1, 2, 3, 4, 5, 6, 7});
    Tick();
    // Port 1 asks for a retry and does not count; ports 2 to 5 are the four failures that end the
    // pass, so 6 and 7 are not tried.
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"add 1", "add 2", "add 3", "add 4", "add 5"}));
    for (const auto& [port, state] : table_->GetPortStates()) {
        EXPECT_EQ(state, CUPnPPortForwarding::PORT_TO_MAP) << port;
    }
    client_->add_default = 0;
    Tick();
    // The failure count starts afresh with each pass, and all seven ports were still waiting.
    EXPECT_EQ(TakeCalls().size(), 7u);
}

TEST_F(PortMappingTest, ARemovalIsTriedOnFourPassesThenDropped) {
    struct Row {
        const char* name;
        int result;
        int attempts;
    };
    const std::vector<Row> rows = {
        {"removed", 0, 1},
        {"already gone", IPortMappingClient::kAlreadyRemoved, 1},
        {"keeps failing", -1, 4},
    };
    int port = 9000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++port;
        client_->delete_results[port] = row.result;
        table_->RemovePortForwarding(std::vector<int>{port});
        // Six ticks are more than the four attempts allowed, so a fifth attempt would show up in
        // the calls.
        Tick(6);
        EXPECT_EQ(TakeCalls(), std::vector<std::string>(static_cast<size_t>(row.attempts),
                                                        "delete " + std::to_string(port)));
        EXPECT_TRUE(table_->GetPortStates().empty());
    }
}

TEST_F(PortMappingTest, FourTicksWithoutTheClientForgetRemovalsAndMapAgain) {
    table_->AddPortForwarding(21);
    Tick();
    client_->can_go_ahead = false;
    table_->RemovePortForwarding(22);
    Tick(3);
    EXPECT_EQ(table_->GetPortStates(),
              (std::map<int, int>{{21, CUPnPPortForwarding::PORT_MAPPED},
                                  {22, CUPnPPortForwarding::PORT_TO_UNMAP}}));
    // The fourth tick without the client drops the removal of 22 and sets 21 back to waiting.
    Tick();
    EXPECT_EQ(table_->GetPortStates(),
              (std::map<int, int>{{21, CUPnPPortForwarding::PORT_TO_MAP}}));
    client_->can_go_ahead = true;
    // Discards the "add 21" of the first tick, so the last check can only see the new one.
    TakeCalls();
    Tick();
    EXPECT_EQ(TakeCalls(), std::vector<std::string>{"add 21"});
}

TEST_F(PortMappingTest, TheTableTakesPortsWhileItHoldsAtMostSixtyThousand) {
    client_->can_go_ahead = false;
    std::vector<int> ports;
    for (int port = 1; port <= 60001; ++port) {
        ports.push_back(port);
    }
    table_->AddPortForwarding(ports);
    // The size is checked before a port goes in: at 60000 entries one more is still taken, which
    // makes 60001.
    EXPECT_EQ(table_->GetPortStates().size(), 60001u);
    // Removal only marks the entry, so the table stays at 60001 and both additions below are
    // refused, even that of 5, which keeps its removal state.
    table_->RemovePortForwarding(5);
    table_->AddPortForwarding(5);
    table_->AddPortForwarding(70000);
    const auto states = table_->GetPortStates();
    EXPECT_EQ(states.size(), 60001u);
    EXPECT_EQ(states.at(5), CUPnPPortForwarding::PORT_TO_UNMAP);
}

TEST_F(PortMappingTest, CloseRemovesEveryMapping) {
    table_->AddPortForwarding(std::vector<int>{21, 22});
    Tick();
    TakeCalls();
    table_->Close();
    // Keeps TearDown from closing the table a second time.
    table_ = nullptr;
    io_.run();
    EXPECT_EQ(TakeCalls(), (std::vector<std::string>{"delete 21", "delete 22"}));
}

}  // namespace
