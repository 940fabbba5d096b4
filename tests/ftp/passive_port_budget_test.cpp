#include "ftp/passive_port_budget.h"

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST(PassivePortSequenceTest, GivesEveryPortOfTheRangeOnce) {
    const struct {
        const char* name;
        int low;
        int high;
        int size;
    } rows[] = {
        {"the default range", 1024, 1054, 31},
        {"one port", 5000, 5000, 1},
        {"a high end below the low end is the low port", 6000, 5000, 1},
        {"no range: the system picks", 0, 0, 1},
        {"a size with many divisors", 20000, 20359, 360},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CPassivePortSequence ports(row.low, row.high);
        EXPECT_EQ(ports.Size(), row.size);
        std::set<int> seen;
        int port = 0;
        while (ports.Next(port)) {
            EXPECT_GE(port, row.low);
            EXPECT_LE(port, row.low + row.size - 1);
            EXPECT_TRUE(seen.insert(port).second) << port << " came twice";
        }
        EXPECT_EQ(static_cast<int>(seen.size()), row.size);
    }
}

TEST(PassivePortSequenceTest, SessionsDoNotGetNeighbouringPorts) {
    // One port per session, as each PASV draws: in order they would run p, p+1, p+2, ...
    std::vector<int> firsts;
    for (int session = 0; session < 8; ++session) {
        CPassivePortSequence ports(30000, 30999);
        int port = 0;
        ASSERT_TRUE(ports.Next(port));
        firsts.push_back(port);
    }
    int neighbours = 0;
    for (size_t i = 1; i < firsts.size(); ++i) {
        neighbours += firsts[i] == firsts[i - 1] + 1 ? 1 : 0;
    }
    EXPECT_LT(neighbours, 7);
}

using Claims = std::vector<CPassivePortBudget::Claim>;

// A listener that has waited longer than a client may need, and counts the times its place was
// taken back.
CPassivePortBudget::Waiting Idle(int* gave_way = nullptr) {
    CPassivePortBudget::Waiting waiting;
    waiting.since = CPassivePortBudget::Clock::now() - 2 * CPassivePortBudget::kGivesWayAfter;
    waiting.give_way = [gave_way] {
        if (gave_way) {
            ++*gave_way;
        }
    };
    return waiting;
}

size_t HeldOf(const Claims& claims) {
    return static_cast<size_t>(std::count_if(claims.begin(), claims.end(),
                                             [](const auto& claim) { return claim.Held(); }));
}

// An account alone holds every port of the range, and the refusal then names its account.
TEST(PassivePortBudgetTest, AnAccountAloneHoldsTheWholeRange) {
    const int range = 50;
    Claims held;
    CShareLevel refused = CShareLevel::None;
    for (;;) {
        CPassivePortBudget::Claim claim =
            CPassivePortBudget::Take("alone", "mallory", "10.0.0.1", range, &refused, Idle());
        if (!claim.Held()) {
            break;
        }
        held.push_back(std::move(claim));
    }
    EXPECT_EQ(held.size(), 50u);
    EXPECT_EQ(refused, CShareLevel::Group);
    // The same names in another domain have a range of their own.
    EXPECT_TRUE(CPassivePortBudget::Take("alone-too", "mallory", "10.0.0.1", range).Held());
}

// Accounts whose sessions ask for more listeners than the range holds share it without empty
// ports: an account holding less than an equal part takes the place of the listener that has
// waited longest of the account holding the most, and one at its equal part is told that its
// account holds its part. Listeners that waited less than a client may need keep their places,
// and a refusal then names the domain's range, not the account holding one.
TEST(PassivePortBudgetTest, AccountsShareAFullRangeByTakingIdleListeners) {
    const int range = 50;
    const int sessions = 12;
    std::vector<int> gave_way(5, 0);
    std::vector<Claims> held(5);
    std::vector<CShareLevel> last(5, CShareLevel::None);
    for (size_t account = 0; account < held.size(); ++account) {
        for (int i = 0; i < sessions; ++i) {
            CPassivePortBudget::Claim claim =
                CPassivePortBudget::Take("shared", "u" + std::to_string(account), "10.0.0.1", range,
                                         &last[account], Idle(&gave_way[account]));
            if (claim.Held()) {
                held[account].push_back(std::move(claim));
            }
        }
    }
    size_t in_use = 0;
    for (size_t account = 0; account < held.size(); ++account) {
        SCOPED_TRACE("u" + std::to_string(account));
        EXPECT_EQ(HeldOf(held[account]), 10u);
        in_use += HeldOf(held[account]);
    }
    EXPECT_EQ(in_use, 50u);
    EXPECT_EQ(gave_way[0] + gave_way[1] + gave_way[2] + gave_way[3], 8);
    EXPECT_EQ(last[4], CShareLevel::Group);

    // A newcomer account takes an idle listener of the heaviest, and its first only.
    CShareLevel refused = CShareLevel::None;
    CPassivePortBudget::Claim newcomer =
        CPassivePortBudget::Take("shared", "late", "10.0.0.9", range, &refused, Idle());
    EXPECT_TRUE(newcomer.Held());
    EXPECT_EQ(gave_way[0], 3) << "the first of the equal holders gives way";

    // The claims taken back give nothing back twice.
    for (Claims& claims : held) {
        claims.clear();
    }
    newcomer.Release();
    Claims again;
    for (int i = 0; i < range; ++i) {
        again.push_back(CPassivePortBudget::Take("shared", "u9", "10.0.0.1", range));
        EXPECT_TRUE(again.back().Held());
    }

    // Listeners that have just opened keep their places: the range is what was full.
    CPassivePortBudget::Claim second =
        CPassivePortBudget::Take("shared", "late", "10.0.0.9", range, &refused, Idle());
    EXPECT_FALSE(second.Held());
    EXPECT_EQ(refused, CShareLevel::Server);
}

// Of the listeners of the account holding the most, only one that has waited longer than a
// client may need gives way, whichever was asked for first.
TEST(PassivePortBudgetTest, OnlyAListenerThatWaitedLongGivesWay) {
    const int range = 4;
    Claims held;
    int gave_way = 0;
    CPassivePortBudget::Waiting fresh;
    for (int i = 0; i < range - 1; ++i) {
        held.push_back(
            CPassivePortBudget::Take("again", "mallory", "10.0.0.1", range, nullptr, fresh));
    }
    held.push_back(
        CPassivePortBudget::Take("again", "mallory", "10.0.0.1", range, nullptr, Idle(&gave_way)));
    EXPECT_TRUE(CPassivePortBudget::Take("again", "alice", "10.0.0.2", range).Held());
    EXPECT_EQ(gave_way, 1);
    EXPECT_FALSE(held.back().Held());
    EXPECT_EQ(HeldOf(held), 3u);
}

}  // namespace
