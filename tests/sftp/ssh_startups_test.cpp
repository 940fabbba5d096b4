#include "sftp/ssh_startups.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kNeverStale{3600 * 1000};
constexpr milliseconds kAlwaysStale{0};

// A budget whose early-drop roll the test sets, recording which connections were asked to go.
struct Budget {
    Budget(CSshStartups::Limits limits, milliseconds stale_age)
        : startups(limits, [roll = roll] { return *roll; }) {
        startups.SetStaleAge(stale_age);
    }

    bool Admit(const std::string& address, const std::string& name) {
        CSshStartups::Ticket ticket =
            startups.Admit(address, [dropped = dropped, name] { dropped->push_back(name); });
        if (!ticket) {
            return false;
        }
        held.push_back(std::move(ticket));
        return true;
    }

    // The highest roll passes every early drop, so filling never meets one.
    std::shared_ptr<int> roll = std::make_shared<int>(99);
    std::shared_ptr<std::vector<std::string>> dropped =
        std::make_shared<std::vector<std::string>>();
    CSshStartups startups;
    std::vector<CSshStartups::Ticket> held;
};

TEST(SshStartups, EarlyDropFollowsStartRateFull) {
    // start 2, rate 50, full 6: at 2 pending the chance of refusal is 50 %, at 4 it is 75 %, at
    // 6 every newcomer is refused.
    struct Row {
        const char* name;
        int pending;
        int roll;
        bool admitted;
    };
    const Row rows[] = {
        {"below start every roll passes", 1, 0, true},
        {"at start a roll under the rate is refused", 2, 49, false},
        {"at start a roll at the rate passes", 2, 50, true},
        {"half way the chance has grown", 4, 74, false},
        {"half way a higher roll passes", 4, 75, true},
        {"at full even the highest roll is refused", 6, 99, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Budget budget({2, 50, 6, 100}, kNeverStale);
        for (int i = 0; i < row.pending; ++i) {
            ASSERT_TRUE(budget.Admit("10.0.0." + std::to_string(i), "filler"));
        }
        *budget.roll = row.roll;
        EXPECT_EQ(budget.Admit("192.0.2.1", "newcomer"), row.admitted);
        EXPECT_EQ(budget.startups.Pending(), row.pending + (row.admitted ? 1 : 0));
        EXPECT_TRUE(budget.dropped->empty());
    }
}

TEST(SshStartups, OneAddressHoldsOnlyItsShareOnceThePoolIsBusy) {
    // start 2: from the second pending connection on, the pool is busy.
    Budget budget({2, 30, 100, 2}, kNeverStale);
    EXPECT_TRUE(budget.Admit("10.0.0.1", "a"));
    EXPECT_TRUE(budget.Admit("10.0.0.1", "b"));
    // Both talk, so neither makes room.
    budget.held[0].KeysExchanged();
    budget.held[1].KeysExchanged();
    EXPECT_FALSE(budget.Admit("10.0.0.1", "c"));
    EXPECT_TRUE(budget.Admit("10.0.0.2", "d"));
    budget.held.front().Release();
    budget.held.erase(budget.held.begin());
    EXPECT_TRUE(budget.Admit("10.0.0.1", "e"));
    budget.held.clear();
    EXPECT_EQ(budget.startups.Pending(), 0);
}

// A client opening many sessions at once gets in while the pool has room, and what it holds
// beyond its share goes to other addresses' newcomers first once the pool is busy.
TEST(SshStartups, ABurstFromOneAddressTakesRoomTheOthersGetBack) {
    Budget budget({6, 100, 8, 2}, kNeverStale);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(budget.Admit("10.0.0.1", "burst " + std::to_string(i)));
    }
    // Busy now: the burst's address has used its share and more.
    EXPECT_FALSE(budget.Admit("10.0.0.1", "one more"));
    // Each newcomer of another address takes the youngest place beyond the burst's share, even
    // though every early drop would refuse it (rate 100).
    *budget.roll = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(budget.Admit("10.0.0." + std::to_string(2 + i), "other"));
    }
    const std::vector<std::string> dropped = {"burst 5", "burst 4", "burst 3", "burst 2"};
    EXPECT_EQ(*budget.dropped, dropped);
    // The burst keeps its share; now the early drop decides again.
    EXPECT_FALSE(budget.Admit("10.0.0.9", "refused"));
    EXPECT_EQ(budget.startups.Pending(), 6);
}

// Beyond its share and while the pool is idle, an address takes another place without pushing
// any of its own out, however long they have been exchanging keys.
TEST(SshStartups, AnIdlePoolPushesNoOneOut) {
    Budget budget({100, 30, 100, 2}, kAlwaysStale);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(budget.Admit("10.0.0.1", "burst"));
    }
    EXPECT_TRUE(budget.dropped->empty());
    EXPECT_EQ(budget.startups.Pending(), 5);
}

TEST(SshStartups, AnIPv6ClientHoldsOneShareForItsWholeSlash64) {
    Budget budget({2, 30, 100, 2}, kNeverStale);
    EXPECT_TRUE(budget.Admit("2001:db8:1:1::1", "a"));
    EXPECT_TRUE(budget.Admit("2001:db8:1:1::2", "b"));
    budget.held[0].KeysExchanged();
    budget.held[1].KeysExchanged();
    EXPECT_FALSE(budget.Admit("2001:db8:1:1:ffff::3", "c"));
    EXPECT_TRUE(budget.Admit("2001:db8:1:2::1", "d"));
}

TEST(SshStartups, ConnectionsStillInKeyExchangeGiveWayToNewcomers) {
    struct Row {
        const char* name;
        CSshStartups::Limits limits;
        milliseconds stale_age;
        int keys_exchanged;  // of the two pending connections, the first this many
        const char* newcomer_address;
        bool admitted;
        std::vector<std::string> dropped;
    };
    const Row rows[] = {
        {"full address: its oldest stale one goes",
         {2, 30, 100, 2},
         kAlwaysStale,
         0,
         "10.0.0.1",
         true,
         {"first"}},
        {"full address: one past its key exchange stays",
         {2, 30, 100, 2},
         kAlwaysStale,
         1,
         "10.0.0.1",
         true,
         {"second"}},
        // A client opening many sessions at once on a loaded machine: the later ones must not
        // push out its earlier ones that are still exchanging keys.
        {"full address: young ones in their key exchange stay",
         {2, 30, 100, 2},
         kNeverStale,
         0,
         "10.0.0.1",
         false,
         {}},
        {"full address: all past their key exchange, refused",
         {2, 30, 100, 2},
         kNeverStale,
         2,
         "10.0.0.1",
         false,
         {}},
        {"full budget: a stale one of any address goes",
         {2, 30, 2, 100},
         kAlwaysStale,
         0,
         "10.0.0.9",
         true,
         {"first"}},
        {"full budget: young ones stay", {2, 30, 2, 100}, kNeverStale, 0, "10.0.0.9", false, {}},
        {"early drop: a stale one goes instead",
         {2, 100, 10, 100},
         kAlwaysStale,
         1,
         "10.0.0.9",
         true,
         {"second"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Budget budget(row.limits, row.stale_age);
        ASSERT_TRUE(budget.Admit("10.0.0.1", "first"));
        ASSERT_TRUE(budget.Admit("10.0.0.1", "second"));
        for (int i = 0; i < row.keys_exchanged; ++i) {
            budget.held[static_cast<size_t>(i)].KeysExchanged();
        }
        EXPECT_EQ(budget.Admit(row.newcomer_address, "newcomer"), row.admitted);
        EXPECT_EQ(*budget.dropped, row.dropped);
        EXPECT_EQ(budget.startups.Pending(),
                  2 + (row.admitted ? 1 : 0) - static_cast<int>(row.dropped.size()));
        // The ticket of a connection that gave way gives nothing back twice.
        budget.held.clear();
        EXPECT_EQ(budget.startups.Pending(), 0);
    }
}

}  // namespace
