#include "sftp/ssh_startups.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sftp/ssh_startups_budget.h"

namespace {

TEST(SshStartups, EarlyDropFollowsStartRateFull) {
    // start 2, rate 50, full 6: at 2 pending the chance of refusal is 50 %, at 4 it is 75 %, at
    // 6 every newcomer of an address that holds a place is refused; one that holds none gets in
    // in place of a stuck one, or of one at work of the fillers' block, which holds more than an
    // equal part, where it comes from another block.
    struct Row {
        const char* name;
        int pending;
        int roll;
        const char* address;
        bool admitted;
        int dropped;
        // The fillers' clients have sent nothing for the stale age.
        bool stuck = false;
    };
    const Row rows[] = {
        {"below start every roll passes", 1, 0, "10.0.0.0", true, 0},
        {"at start a roll under the rate is refused", 2, 49, "10.0.0.0", false, 0},
        {"at start a roll at the rate passes", 2, 50, "10.0.0.0", true, 0},
        {"half way the chance has grown", 4, 74, "10.0.0.0", false, 0},
        {"half way a higher roll passes", 4, 75, "10.0.0.0", true, 0},
        {"at full even the highest roll is refused", 6, 99, "10.0.0.0", false, 0},
        {"an address without a place is not dropped early", 4, 0, "192.0.2.1", true, 0},
        {"at full an address of the fillers' block without a place waits while none is stuck", 6, 0,
         "10.0.0.9", false, 0},
        {"at full an address of another block takes a place of the fillers' block", 6, 0,
         "192.0.2.1", true, 1},
        {"at full an address without a place takes the oldest stuck one", 6, 0, "192.0.2.1", true,
         1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Budget budget({2, 50, 6, 100}, CSshStartups::kDefaultStaleAge);
        for (int i = 0; i < row.pending; ++i) {
            ASSERT_TRUE(budget.Admit("10.0.0." + std::to_string(i), "filler"));
        }
        if (row.stuck) {
            budget.Advance(CSshStartups::kDefaultStaleAge);
        }
        *budget.roll = row.roll;
        EXPECT_EQ(budget.Admit(row.address, "newcomer"), row.admitted);
        EXPECT_EQ(budget.startups.Pending(), row.pending + (row.admitted ? 1 : 0) - row.dropped);
        EXPECT_EQ(budget.dropped->size(), static_cast<size_t>(row.dropped));
    }
}

TEST(SshStartups, OneAddressHoldsOnlyItsShareOnceThePoolIsBusy) {
    // start 2: from the second pending connection on, the pool is busy.
    Budget budget({2, 30, 100, 2}, kNeverStale);
    EXPECT_TRUE(budget.Admit("10.0.0.1", "a"));
    EXPECT_TRUE(budget.Admit("10.0.0.1", "b"));
    // Both talk, so neither makes room.
    budget.held[0].Reached(CSshStartups::Stage::Authenticating);
    budget.held[1].Reached(CSshStartups::Stage::Authenticating);
    EXPECT_FALSE(budget.Admit("10.0.0.1", "c"));
    EXPECT_TRUE(budget.Admit("10.0.0.2", "d"));
    budget.held.front().Release();
    budget.held.erase(budget.held.begin());
    EXPECT_TRUE(budget.Admit("10.0.0.1", "e"));
    budget.held.clear();
    EXPECT_EQ(budget.startups.Pending(), 0);
}

// A client opening many sessions at once gets in while the pool has room, and what it holds
// beyond its share goes to other addresses' newcomers first once the pool is busy and its
// connections are stuck.
TEST(SshStartups, ABurstFromOneAddressTakesRoomTheOthersGetBack) {
    Budget budget({6, 100, 8, 2}, CSshStartups::kDefaultStaleAge);
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(budget.Admit("10.0.0.1", "burst " + std::to_string(i)));
    }
    // Busy now: the burst's address has used its share and more, and its connections are all
    // within their stage's deadline.
    EXPECT_FALSE(budget.Admit("10.0.0.1", "one more"));
    // Each newcomer of another address takes the idlest place beyond the burst's share (of
    // equally stuck ones the first), even though every early drop would refuse it (rate 100).
    budget.Advance(CSshStartups::kDefaultStaleAge);
    *budget.roll = 0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(budget.Admit("10.0.0." + std::to_string(2 + i), "other"));
    }
    const std::vector<std::string> dropped = {"burst 0", "burst 1", "burst 2", "burst 3"};
    EXPECT_EQ(*budget.dropped, dropped);
    EXPECT_EQ(*budget.reasons, std::vector<GiveWay>(4, GiveWay::BeyondAddressShare));
    // The burst keeps its share, its logins going on; now the early drop decides again for an
    // address with a place.
    budget.held[4].Reached(CSshStartups::Stage::Identified);
    budget.held[5].Reached(CSshStartups::Stage::Identified);
    EXPECT_FALSE(budget.Admit("10.0.0.2", "refused"));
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
    budget.held[0].Reached(CSshStartups::Stage::KeysExchanged);
    budget.held[1].Reached(CSshStartups::Stage::KeysExchanged);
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
        // Why each of them went.
        std::vector<GiveWay> reasons;
    };
    const Row rows[] = {
        {"full address: its oldest stale one goes",
         {2, 30, 100, 2},
         kAlwaysStale,
         0,
         "10.0.0.1",
         true,
         {"first"},
         {GiveWay::StuckInKeyExchange}},
        {"full address: one past its key exchange stays",
         {2, 30, 100, 2},
         kAlwaysStale,
         1,
         "10.0.0.1",
         true,
         {"second"},
         {GiveWay::StuckInKeyExchange}},
        // A client opening many sessions at once on a loaded machine: the later ones must not
        // push out its earlier ones that are still exchanging keys.
        {"full address: young ones in their key exchange stay",
         {2, 30, 100, 2},
         kNeverStale,
         0,
         "10.0.0.1",
         false,
         {},
         {}},
        {"full address: all just past their key exchange, refused",
         {2, 30, 100, 2},
         kNeverStale,
         2,
         "10.0.0.1",
         false,
         {},
         {}},
        {"full budget: the busiest address's stale one goes",
         {2, 30, 2, 100},
         kAlwaysStale,
         0,
         "10.0.0.9",
         true,
         {"first"},
         {GiveWay::BusiestAddress}},
        {"full budget: young ones stay for an address with a place",
         {2, 30, 2, 100},
         kNeverStale,
         0,
         "10.0.0.1",
         false,
         {},
         {}},
        {"full budget: an address holding all gives its young one to another of its block",
         {2, 30, 2, 100},
         kNeverStale,
         0,
         "10.0.0.9",
         true,
         {"first"},
         {GiveWay::AddressOverEqualPart}},
        {"early drop: a stale one goes instead",
         {2, 100, 10, 100},
         kAlwaysStale,
         1,
         "10.0.0.1",
         true,
         {"second"},
         {GiveWay::StuckInKeyExchange}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Budget budget(row.limits, row.stale_age);
        ASSERT_TRUE(budget.Admit("10.0.0.1", "first"));
        ASSERT_TRUE(budget.Admit("10.0.0.1", "second"));
        for (int i = 0; i < row.keys_exchanged; ++i) {
            budget.held[static_cast<size_t>(i)].Reached(CSshStartups::Stage::KeysExchanged);
        }
        EXPECT_EQ(budget.Admit(row.newcomer_address, "newcomer"), row.admitted);
        EXPECT_EQ(*budget.dropped, row.dropped);
        EXPECT_EQ(*budget.reasons, row.reasons);
        EXPECT_EQ(budget.startups.Pending(),
                  2 + (row.admitted ? 1 : 0) - static_cast<int>(row.dropped.size()));
        // The ticket of a connection that gave way gives nothing back twice.
        budget.held.clear();
        EXPECT_EQ(budget.startups.Pending(), 0);
    }
}

// Connections that exchange keys and then make no step hold no place a newcomer needs once the
// idle age has passed; those that have begun to authenticate keep theirs for the typing grace.
// In the full pool the address holding the most gives way, at work too where it holds more than
// an equal part of its block's places.
TEST(SshStartups, ConnectionsSilentAfterTheirKeyExchangeGiveWay) {
    struct Row {
        const char* name;
        // Of a1 (10.0.0.1), b1 and b2 (10.0.0.2) and c1 (10.0.0.4), admitted in this order.
        std::vector<size_t> authenticating;
        milliseconds silent_for;
        const char* newcomer_address;
        bool admitted;
        std::vector<std::string> dropped;
        // Why each of them went.
        std::vector<GiveWay> reasons;
    };
    const milliseconds idle = CSshStartups::kDefaultIdleAge;
    const GiveWay silent = GiveWay::SilentAfterKeyExchange;
    const GiveWay busiest = GiveWay::BusiestAddress;
    const Row rows[] = {
        {"the busiest address's first silent one goes",
         {},
         idle,
         "10.0.0.3",
         true,
         {"b1"},
         {busiest}},
        {"those authenticating stay", {1, 3}, idle, "10.0.0.3", true, {"b2"}, {busiest}},
        {"an address at its share replaces its own", {}, idle, "10.0.0.2", true, {"b1"}, {silent}},
        // Their key exchange ended within the idle age: they make progress.
        {"within the idle age the address holding two gives one to an address without a place",
         {},
         idle - milliseconds(1),
         "10.0.0.3",
         true,
         {"b1"},
         {GiveWay::AddressOverEqualPart}},
        {"within the idle age an address with a place is refused",
         {},
         idle - milliseconds(1),
         "10.0.0.1",
         false,
         {},
         {}},
        {"all authenticating: an address with a place is refused",
         {0, 1, 2, 3},
         idle * 10,
         "10.0.0.4",
         false,
         {},
         {}},
        {"all authenticating past the typing grace: the busiest address's first goes",
         {0, 1, 2, 3},
         CSshStartups::kDefaultTypingGrace,
         "10.0.0.3",
         true,
         {"b1"},
         {busiest}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Full at four, two places per address.
        Budget budget({2, 30, 4, 2}, kNeverStale);
        for (const auto& [address, name] : std::vector<std::pair<std::string, std::string>>{
                 {"10.0.0.1", "a1"}, {"10.0.0.2", "b1"}, {"10.0.0.2", "b2"}, {"10.0.0.4", "c1"}}) {
            ASSERT_TRUE(budget.Admit(address, name));
            budget.held.back().Reached(CSshStartups::Stage::KeysExchanged);
        }
        for (const size_t index : row.authenticating) {
            budget.held[index].Reached(CSshStartups::Stage::Authenticating);
        }
        budget.Advance(row.silent_for);
        EXPECT_EQ(budget.Admit(row.newcomer_address, "newcomer"), row.admitted);
        EXPECT_EQ(*budget.dropped, row.dropped);
        EXPECT_EQ(*budget.reasons, row.reasons);
        EXPECT_EQ(budget.startups.Pending(),
                  4 + (row.admitted ? 1 : 0) - static_cast<int>(row.dropped.size()));
    }
}

// Each connection that ends without a login adds to its address's penalty, which runs down with
// time; an address with much of it left is held back while the pool is busy.
TEST(SshStartups, AddressesWhoseConnectionsEndWithoutALoginAreHeldBack) {
    struct Row {
        const char* name;
        int ended;
        int logged_in;
        milliseconds later;
        bool busy;
        bool held_back;
        bool admitted;
    };
    const milliseconds per_end = CSshStartups::kPenaltyPerEnd;
    const milliseconds most = CSshStartups::kMostPenalty;
    const milliseconds from = CSshStartups::kHoldBackFrom;
    const int enough = static_cast<int>(from / per_end);
    const Row rows[] = {
        {"enough ends hold it back", enough, 0, milliseconds(0), true, true, false},
        {"one fewer does not", enough - 1, 0, milliseconds(0), true, false, true},
        {"the penalty runs down", enough, 0, milliseconds(1), true, false, true},
        {"logins add nothing", 0, 100, milliseconds(0), true, false, true},
        {"an idle pool lets it in", enough, 0, milliseconds(0), false, true, true},
        {"the penalty has a ceiling", 1000, 0, most - from + milliseconds(1), true, false, true},
        {"up to which it holds", 1000, 0, most - from, true, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Budget budget({2, 30, 100, 4}, kNeverStale);
        for (int i = 0; i < row.ended; ++i) {
            budget.End("10.0.0.1", false);
        }
        for (int i = 0; i < row.logged_in; ++i) {
            budget.End("10.0.0.1", true);
        }
        budget.Advance(row.later);
        if (row.busy) {
            ASSERT_TRUE(budget.Admit("10.0.0.5", "filler"));
            ASSERT_TRUE(budget.Admit("10.0.0.5", "filler"));
        }
        EXPECT_EQ(budget.startups.HeldBack("10.0.0.1"), row.held_back);
        EXPECT_EQ(budget.Admit("10.0.0.1", "newcomer"), row.admitted);
        // Another address is not held back with it.
        EXPECT_TRUE(budget.Admit("10.0.0.6", "other"));
        EXPECT_TRUE(budget.dropped->empty());
    }
}

// A connection that gives way earns its address no penalty: another's coming was not its
// doing. Past the bound of the remembered addresses a new one is still held back.
TEST(SshStartups, PenaltiesOfGivenWayConnectionsAndManyAddresses) {
    Budget budget({0, 30, 100, 1}, kAlwaysStale);
    const int enough = static_cast<int>(CSshStartups::kHoldBackFrom / CSshStartups::kPenaltyPerEnd);
    ASSERT_TRUE(budget.Admit("10.0.0.1", "first"));
    for (int i = 0; i < enough * 2; ++i) {
        // At its share of one: the stale one gives way to the next.
        ASSERT_TRUE(budget.Admit("10.0.0.1", "next")) << i;
    }
    EXPECT_EQ(budget.dropped->size(), static_cast<size_t>(enough * 2));
    EXPECT_FALSE(budget.startups.HeldBack("10.0.0.1"));

    for (size_t n = 0; n < CSshStartups::kMaxPenalised; ++n) {
        budget.End("10.1." + std::to_string(n / 256) + "." + std::to_string(n % 256), false);
    }
    for (int i = 0; i < enough; ++i) {
        budget.End("192.0.2.1", false);
    }
    EXPECT_TRUE(budget.startups.HeldBack("192.0.2.1"));
}

// In a full pool of stuck connections the share decides who gives way: the block holding the
// most, then its address holding the most, and among equals the idlest connection (of equally
// stuck ones the first to come), never the address that sorts first.
TEST(SshStartups, AFullPoolMakesTheHeaviestOrTheFirstGiveWay) {
    struct Row {
        const char* name;
        // Admitted in this order, named by their place in it.
        std::vector<std::string> holders;
        const char* newcomer;
        std::string dropped;
        GiveWay reason;
    };
    const Row rows[] = {
        {"each in a block of its own: the first to come",
         {"10.9.0.1", "10.1.0.1", "10.5.0.1"},
         "10.0.0.1",
         "0",
         GiveWay::IdlestOfEqualHolders},
        {"each address of one block holding one: the first to come",
         {"10.0.0.9", "10.0.0.2", "10.0.0.5"},
         "10.0.0.1",
         "0",
         GiveWay::IdlestOfEqualHolders},
        {"strangers of one block push out their own block's first",
         {"10.1.0.1", "10.2.0.1", "10.2.0.2", "10.2.0.3"},
         "10.2.0.4",
         "1",
         GiveWay::IdlestOfEqualHolders},
        {"the block holding the most, by its address holding the most",
         {"10.1.0.1", "10.2.0.1", "10.2.0.2", "10.2.0.2"},
         "10.0.0.1",
         "2",
         GiveWay::BusiestBlock},
        {"within the newcomer's block, the address holding the most",
         {"10.0.0.7", "10.0.0.3", "10.0.0.3"},
         "10.0.0.1",
         "1",
         GiveWay::BusiestAddress},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const int full = static_cast<int>(row.holders.size());
        Budget budget({0, 30, full, 10}, kAlwaysStale);
        for (size_t i = 0; i < row.holders.size(); ++i) {
            ASSERT_TRUE(budget.Admit(row.holders[i], std::to_string(i)));
        }
        EXPECT_TRUE(budget.Admit(row.newcomer, "newcomer"));
        EXPECT_EQ(*budget.dropped, std::vector<std::string>{row.dropped});
        EXPECT_EQ(*budget.reasons, std::vector<GiveWay>{row.reason});
        EXPECT_EQ(budget.startups.Pending(), full);
    }
}

// Strangers keep the pool full of stuck connections from fresh addresses, each coming back from a
// new one when its connection is pushed out: a user's stuck connection from a low address keeps
// its place while the strangers ahead of it go, and against strangers of one block for good.
TEST(SshStartups, AUserKeepsItsPlaceWhileStrangersChurnFreshAddresses) {
    struct Row {
        const char* name;
        // The address of the n-th stranger.
        std::string (*stranger)(int n);
        int arrivals;
        bool kept;
    };
    constexpr int kFull = 8;
    const Row rows[] = {
        {"strangers in blocks of their own, as many as came before the user",
         [](int n) { return "10.100." + std::to_string(n) + ".1"; }, kFull - 1, true},
        {"strangers in blocks of their own, one more",
         [](int n) { return "10.100." + std::to_string(n) + ".1"; }, kFull, false},
        {"strangers of one block, however many",
         [](int n) { return "10.100.0." + std::to_string(n % 250 + 1); }, 200, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Budget budget({0, 30, kFull, 10}, kAlwaysStale);
        int strangers = 0;
        for (; strangers < kFull; ++strangers) {
            ASSERT_TRUE(budget.Admit(row.stranger(strangers), "stranger"));
        }
        ASSERT_TRUE(budget.Admit("10.0.0.1", "user"));
        for (int i = 0; i < row.arrivals; ++i, ++strangers) {
            ASSERT_TRUE(budget.Admit(row.stranger(strangers), "stranger"));
        }
        const bool user_dropped = std::find(budget.dropped->begin(), budget.dropped->end(),
                                            "user") != budget.dropped->end();
        EXPECT_EQ(!user_dropped, row.kept);
        EXPECT_EQ(budget.startups.Pending(), kFull);
    }
}

// Strangers churn bare connections from fresh blocks, 100 a second, into a full pool, while a
// user logs in over a link of 300 ms round trip: each step of its login comes a round trip after
// the one before, and then a person types the password. A connection within its stage's deadline
// never gives way, so the user keeps its place for as long as its login goes on and for a
// person's time to type; a step repeated, or one that comes after a later one, moves no deadline.
TEST(SshStartups, AClientMakingItsStepsKeepsItsPlaceWhileStrangersChurn) {
    using Stage = CSshStartups::Stage;
    using Steps = std::vector<std::pair<milliseconds, Stage>>;
    const Steps slow_login = {{milliseconds(150), Stage::Identified},
                              {milliseconds(450), Stage::KeyExchange},
                              {milliseconds(1050), Stage::KeysExchanged},
                              {milliseconds(1350), Stage::ServiceRequested},
                              {milliseconds(1650), Stage::Authenticating}};
    struct Row {
        const char* name;
        Steps steps;
        // How long the strangers churn after the user came.
        milliseconds churn;
        bool kept;
    };
    const Row rows[] = {
        {"a login over a slow link, then a person typing", slow_login, milliseconds(20000), true},
        {"a person typing past the grace", slow_login,
         milliseconds(1650) + CSshStartups::kDefaultTypingGrace + milliseconds(500), false},
        {"a client that stops after its identification",
         {{milliseconds(150), Stage::Identified}},
         milliseconds(3000),
         false},
        {"a client repeating its identification",
         {{milliseconds(150), Stage::Identified},
          {milliseconds(1000), Stage::Identified},
          {milliseconds(1800), Stage::Identified},
          {milliseconds(2600), Stage::Identified}},
         milliseconds(3000),
         false},
        {"a step that comes after a later one moves nothing",
         {{milliseconds(150), Stage::KeyExchange}, {milliseconds(1500), Stage::Identified}},
         milliseconds(3000),
         false},
    };
    constexpr int kFull = 128;
    const milliseconds between_strangers(10);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Budget budget({0, 30, kFull, 10}, CSshStartups::kDefaultStaleAge);
        int strangers = 0;
        const auto stranger = [&] {
            const int n = strangers++;
            budget.Advance(between_strangers);
            return budget.Admit(
                "10." + std::to_string(100 + n / 256 % 100) + "." + std::to_string(n % 256) + ".1",
                "stranger");
        };
        for (int i = 0; i < kFull; ++i) {
            ASSERT_TRUE(stranger());
        }
        // The first strangers are stuck by now.
        budget.Advance(CSshStartups::kDefaultStaleAge);
        ASSERT_TRUE(budget.Admit("192.0.2.1", "user"));
        const size_t user = budget.held.size() - 1;
        size_t next_step = 0;
        for (milliseconds since(0); since < row.churn; since += between_strangers) {
            while (next_step < row.steps.size() && row.steps[next_step].first <= since) {
                budget.held[user].Reached(row.steps[next_step++].second);
            }
            EXPECT_TRUE(stranger()) << "a stranger found no stuck place";
        }
        const bool user_dropped = std::find(budget.dropped->begin(), budget.dropped->end(),
                                            "user") != budget.dropped->end();
        EXPECT_EQ(!user_dropped, row.kept);
        EXPECT_EQ(budget.startups.Pending(), kFull);
        // Neither the user nor the strangers that gave way held back any address.
        EXPECT_FALSE(budget.startups.HeldBack("192.0.2.1"));
    }
}

// Bytes the server has not read yet are its own to answer: while they wait, a connection past
// its stage's deadline gives way to no one. Bytes it has read and that completed no step keep
// nothing.
TEST(SshStartups, BytesTheServerHasNotReadKeepAConnectionAtWork) {
    struct Row {
        const char* name;
        bool unread;
        bool kept;
    };
    const Row rows[] = {
        {"the server is behind", true, true},
        {"the client is", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Budget budget({0, 30, 1, 10}, CSshStartups::kDefaultStaleAge);
        auto asked = std::make_shared<int>(0);
        ASSERT_TRUE(budget.Admit("10.0.0.1", "user", [unread = row.unread, asked] {
            ++*asked;
            return unread;
        }));
        budget.Advance(CSshStartups::kDefaultStaleAge);
        EXPECT_EQ(budget.Admit("192.0.2.1", "newcomer"), !row.kept);
        // One decision asks the socket once.
        EXPECT_EQ(*asked, 1);
    }
}

// A newcomer that finds every place at work waits in line: at each decision a place that frees
// or falls idle goes to the first in line and is kept for it until it comes for it, never to one
// that came later, nor to a newcomer without a turn (unless a block above its equal part gives
// one up to it). The line holds twice as many as the pool;
// when it is full, a newcomer of a block waiting with less pushes out the latest arrival of the
// block waiting with the most, which is refused when it next asks.
TEST(SshStartups, ANewcomerWaitsInLineForAPlaceThatFreesOrFallsIdle) {
    constexpr int kFull = 2;
    Budget budget({0, 30, kFull, 10}, CSshStartups::kDefaultStaleAge);
    for (int i = 0; i < kFull; ++i) {
        ASSERT_TRUE(budget.Admit("10." + std::to_string(i + 1) + ".0.1", "talker"));
        budget.held.back().Reached(CSshStartups::Stage::Identified);
    }
    const auto ask = [&](const std::string& address, CSshStartups::Turn& turn) {
        StartupRefusal why = StartupRefusal::None;
        CSshStartups::Ticket ticket = budget.startups.Admit(address, {}, why, {}, &turn);
        EXPECT_EQ(static_cast<bool>(ticket), why == StartupRefusal::None);
        if (ticket) {
            budget.held.push_back(std::move(ticket));
        }
        return why;
    };
    // Four of one block, then one of another: the line holds four.
    std::vector<CSshStartups::Turn> block(4);
    for (size_t i = 0; i < block.size(); ++i) {
        EXPECT_EQ(ask("192.0.2." + std::to_string(i + 1), block[i]), StartupRefusal::Waiting);
    }
    CSshStartups::Turn other;
    EXPECT_EQ(ask("198.51.100.1", other), StartupRefusal::Waiting);
    EXPECT_EQ(budget.startups.Waiting(), 4);
    // The latest of the block waiting with the most made room, and is refused when it asks.
    EXPECT_EQ(ask("192.0.2.4", block[3]), StartupRefusal::Full);
    EXPECT_FALSE(block[3]);
    // The talkers' steps are all that keep them: once their deadline has passed, places fall
    // idle and go to the first two in line, whoever asks first; the others wait on.
    budget.Advance(CSshStartups::kDefaultIdleAge);
    EXPECT_EQ(ask("198.51.100.1", other), StartupRefusal::Waiting);
    StartupRefusal why = StartupRefusal::None;
    EXPECT_FALSE(budget.startups.Admit("203.0.113.1", {}, why));
    EXPECT_EQ(why, StartupRefusal::Full);
    EXPECT_EQ(budget.dropped->size(), 2u);
    EXPECT_EQ(budget.startups.Pending(), kFull);
    EXPECT_EQ(budget.startups.Waiting(), 2);
    // Kept until they come for them, however long that takes.
    budget.Advance(CSshStartups::kDefaultIdleAge * 10);
    EXPECT_EQ(ask("192.0.2.3", block[2]), StartupRefusal::Waiting);
    EXPECT_EQ(ask("192.0.2.2", block[1]), StartupRefusal::None);
    EXPECT_EQ(ask("192.0.2.1", block[0]), StartupRefusal::None);
    EXPECT_FALSE(block[0] || block[1]);
    // Taken, a place's deadlines run from its identification, which came before it waited: one
    // whose client made no step since for the idle age goes to the next in line, of the same
    // block; the block then holds every place, more than an equal part, and gives one at work to
    // the newcomer of another block behind it.
    budget.Advance(CSshStartups::kDefaultIdleAge / 2);
    budget.held.back().Reached(CSshStartups::Stage::KeyExchange);
    EXPECT_EQ(ask("198.51.100.1", other), StartupRefusal::Waiting);
    budget.Advance(CSshStartups::kDefaultIdleAge / 2);
    EXPECT_EQ(ask("198.51.100.1", other), StartupRefusal::None);
    EXPECT_EQ(ask("192.0.2.3", block[2]), StartupRefusal::None);
    EXPECT_EQ(budget.startups.Waiting(), 0);
    EXPECT_EQ(budget.startups.Pending(), kFull);
    // A turn given up leaves the line, and a place kept for it goes back to the pool.
    for (CSshStartups::Ticket& held : budget.held) {
        held.Reached(CSshStartups::Stage::KeyExchange);
    }
    CSshStartups::Turn given_up;
    EXPECT_EQ(ask("192.0.2.10", given_up), StartupRefusal::Waiting);
    given_up.Release();
    EXPECT_EQ(budget.startups.Waiting(), 0);
    CSshStartups::Turn placed_then_gone;
    EXPECT_EQ(ask("192.0.2.11", placed_then_gone), StartupRefusal::Waiting);
    budget.held.back().Release();
    EXPECT_FALSE(budget.startups.Admit("203.0.113.1", {}, why));
    EXPECT_EQ(budget.startups.Pending(), kFull);
    placed_then_gone.Release();
    EXPECT_EQ(budget.startups.Pending(), kFull - 1);
    EXPECT_FALSE(budget.startups.HeldBack("192.0.2.11"));
}

// The early drop is for newcomers that find a busy pool: one whose turn in the line has come gets
// the place that freed, even from an address that holds one already, while a newcomer from that
// address that did not wait is dropped.
TEST(SshStartups, AWaiterWhoseTurnHasComeIsNotDroppedEarly) {
    struct Row {
        const char* name;
        bool waited;
        bool admitted;
    };
    const Row rows[] = {
        {"a waiter", true, true},
        {"a newcomer that did not wait", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Busy from one on; every roll drops an address that holds a place.
        Budget budget({1, 100, 3, 10}, CSshStartups::kDefaultStaleAge);
        *budget.roll = 0;
        for (const char* address : {"10.0.0.1", "10.1.0.1", "10.2.0.1"}) {
            ASSERT_TRUE(budget.Admit(address, "talker"));
            budget.held.back().Reached(CSshStartups::Stage::Identified);
        }
        CSshStartups::Turn turn;
        StartupRefusal why = StartupRefusal::None;
        if (row.waited) {
            EXPECT_FALSE(budget.startups.Admit("10.0.0.1", {}, why, {}, &turn));
            EXPECT_EQ(why, StartupRefusal::Waiting);
        }
        budget.held[1].Release();
        CSshStartups::Ticket ticket = budget.startups.Admit("10.0.0.1", {}, why, {}, &turn);
        EXPECT_EQ(static_cast<bool>(ticket), row.admitted);
        EXPECT_EQ(why, row.admitted ? StartupRefusal::None : StartupRefusal::EarlyDrop);
    }
}

// A refused newcomer is told which level was full: its address's share, its address held back,
// or the pool.
TEST(SshStartups, ARefusalNamesWhatWasFull) {
    struct Row {
        const char* name;
        CSshStartups::Limits limits;
        int ended_without_login;
        int roll;
        StartupRefusal refused;
    };
    const int enough = static_cast<int>(CSshStartups::kHoldBackFrom / CSshStartups::kPenaltyPerEnd);
    const Row rows[] = {
        {"the address holds its share", {2, 30, 100, 2}, 0, 99, StartupRefusal::Address},
        {"the address is held back", {2, 30, 100, 4}, enough, 99, StartupRefusal::HeldBack},
        {"dropped early from a busy pool", {2, 30, 100, 4}, 0, 0, StartupRefusal::EarlyDrop},
        {"the pool is full", {2, 30, 2, 4}, 0, 99, StartupRefusal::Full},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Budget budget(row.limits, kNeverStale);
        for (int i = 0; i < row.ended_without_login; ++i) {
            budget.End("10.0.0.1", false);
        }
        ASSERT_TRUE(budget.Admit("10.0.0.1", "first"));
        ASSERT_TRUE(budget.Admit("10.0.0.1", "second"));
        *budget.roll = row.roll;
        EXPECT_FALSE(budget.Admit("10.0.0.1", "refused"));
        EXPECT_EQ(budget.refused, row.refused);
        EXPECT_TRUE(budget.dropped->empty());
    }
}

}  // namespace
