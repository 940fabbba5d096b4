#include "ftp/passive_port_budget.h"

#include <set>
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

TEST(PassivePortBudgetTest, EachUserAndEachAddressHoldsItsShare) {
    const int range = 31;
    const int address_share = CPassivePortBudget::AddressShare(range);
    ASSERT_LT(address_share, range);

    // One account alone from one address takes half of what the room kept for others leaves,
    // but for the room it keeps for its own other addresses.
    std::vector<CPassivePortBudget::Claim> held;
    CShareLevel refused = CShareLevel::None;
    for (;;) {
        CPassivePortBudget::Claim claim =
            CPassivePortBudget::Take("d", "mallory", "10.0.0.1", range, &refused);
        if (!claim.Held()) {
            break;
        }
        held.push_back(std::move(claim));
    }
    const int user_share = static_cast<int>(held.size());
    EXPECT_EQ(refused, CShareLevel::Group);
    EXPECT_GE(user_share, range / 4);
    EXPECT_LT(user_share, address_share);
    const struct {
        const char* name;
        const char* domain;
        const char* user;
        const char* address;
        bool granted;
    } rows[] = {
        {"the user over its share", "d", "mallory", "10.0.0.1", false},
        {"the user under another spelling", "d", "MALLORY", "10.0.0.1", false},
        {"the user's first from another address", "d", "mallory", "10.0.0.2", true},
        {"another user from the same address", "d", "trent", "10.0.0.1", true},
        {"the same names in another domain", "e", "mallory", "10.0.0.1", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CPassivePortBudget::Take(row.domain, row.user, row.address, range).Held(),
                  row.granted);
    }

    // Other users fill the address's share.
    for (int i = user_share; i < address_share; ++i) {
        held.push_back(
            CPassivePortBudget::Take("d", "user" + std::to_string(i), "10.0.0.1", range));
        ASSERT_TRUE(held.back().Held());
    }
    EXPECT_FALSE(CPassivePortBudget::Take("d", "newcomer", "10.0.0.1", range).Held());
    EXPECT_TRUE(CPassivePortBudget::Take("d", "newcomer", "10.0.0.3", range).Held());

    // A released claim gives its place back, once.
    held.back().Release();
    held.back().Release();
    CPassivePortBudget::Claim again = CPassivePortBudget::Take("d", "newcomer", "10.0.0.1", range);
    EXPECT_TRUE(again.Held());
    EXPECT_FALSE(CPassivePortBudget::Take("d", "late", "10.0.0.1", range).Held());

    held.clear();
    again = CPassivePortBudget::Claim();
    for (int i = 0; i < user_share; ++i) {
        held.push_back(CPassivePortBudget::Take("d", "mallory", "10.0.0.1", range));
        EXPECT_TRUE(held.back().Held());
    }
}

}  // namespace
