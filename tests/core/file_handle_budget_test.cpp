#include "core/file_handle_budget.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Ticket = CFileHandleBudget::Ticket;

std::vector<Ticket> TakeAll(CFileHandleBudget& budget, const char* domain, const char* user) {
    std::vector<Ticket> tickets;
    for (Ticket ticket = budget.Acquire(domain, user); ticket;
         ticket = budget.Acquire(domain, user)) {
        tickets.push_back(std::move(ticket));
    }
    return tickets;
}

// An account stops at its share, and its domain's accounts holding files leave an eighth of the
// budget to the accounts holding none; a domain alone fills the budget.
TEST(FileHandleBudgetTest, AnAccountStopsAtItsShareAndTheProcessAtItsTotal) {
    CFileHandleBudget budget({16, 8});
    std::vector<Ticket> greedy = TakeAll(budget, "example", "mallory");
    EXPECT_EQ(greedy.size(), 8u);
    std::vector<Ticket> second = TakeAll(budget, "example", "eve");
    EXPECT_EQ(second.size(), 6u);
    CShareLevel refused = CShareLevel::None;
    EXPECT_FALSE(budget.Acquire("example", "eve", &refused));
    EXPECT_EQ(refused, CShareLevel::Group);
    Ticket alice = budget.Acquire("example", "alice");
    Ticket carol = budget.Acquire("example", "carol");
    EXPECT_TRUE(alice && carol);
    EXPECT_EQ(budget.InUse(), 16u);
    EXPECT_FALSE(budget.Acquire("shop", "mallory", &refused));
    EXPECT_EQ(refused, CShareLevel::Server);

    greedy.pop_back();
    EXPECT_EQ(budget.InUse("example", "mallory"), 7u);
    Ticket freed = budget.Acquire("example", "dave");
    EXPECT_TRUE(freed);
    EXPECT_FALSE(budget.Acquire("example", "mallory"));

    // A moved ticket gives its handle back once.
    Ticket moved = std::move(freed);
    freed = std::move(moved);
    freed.Release();
    freed.Release();
    EXPECT_EQ(budget.InUse(), 15u);
    EXPECT_EQ(budget.InUse("example", "dave"), 0u);

    greedy.clear();
    second.clear();
    alice.Release();
    carol.Release();
    EXPECT_EQ(budget.InUse(), 0u);
}

// Two accounts of a domain that take all they can leave a third its first file while another
// domain serves; a thousand accounts of it take what the domain may, and the other domain's
// first account still gets a file.
TEST(FileHandleBudgetTest, ADomainsAccountsTakeOnlyTheDomainsShare) {
    CFileHandleBudget budget({64, 16});
    budget.SetOtherDomainsServe([](const std::string&) { return true; });
    std::vector<Ticket> held = TakeAll(budget, "example", "u1");
    for (Ticket& ticket : TakeAll(budget, "example", "u2")) {
        held.push_back(std::move(ticket));
    }
    held.push_back(budget.Acquire("example", "u3"));
    EXPECT_TRUE(held.back());
    for (int i = 0; i < 1000; ++i) {
        for (Ticket& ticket : TakeAll(budget, "example", ("n" + std::to_string(i)).c_str())) {
            held.push_back(std::move(ticket));
        }
    }
    EXPECT_LT(budget.InUse(), 64u);
    EXPECT_TRUE(budget.Acquire("shop", "first"));
}

// What owners alone hold of the usual budget (an open-file limit of 1024: 768 for transfers),
// and what stays kept: a file cannot be taken back from a transfer, so an eighth of a domain's
// part stays for its accounts holding none, and while another domain serves an eighth of the
// budget for domains holding none. A refusal names the level that was full.
TEST(FileHandleBudgetTest, WhatOwnersAloneHoldAndWhatStaysForNewcomers) {
    struct Row {
        const char* name;
        bool others_serve;
        int accounts;
        std::size_t held;
        CShareLevel refused;
    };
    const Row rows[] = {
        {"an account alone", false, 1, 192, CShareLevel::Member},
        {"a domain's accounts on a server of one domain", false, 4, 672, CShareLevel::Group},
        {"a domain's accounts while another domain serves", true, 4, 588, CShareLevel::Group},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CFileHandleBudget budget(CFileHandleBudget::LimitsFor(1024));
        ASSERT_EQ(budget.GetLimits().Total, 768u);
        budget.SetOtherDomainsServe([&](const std::string&) { return row.others_serve; });
        std::vector<Ticket> held;
        for (int account = 0; account < row.accounts; ++account) {
            for (Ticket& ticket :
                 TakeAll(budget, "example", ("u" + std::to_string(account)).c_str())) {
                held.push_back(std::move(ticket));
            }
        }
        EXPECT_EQ(held.size(), row.held);
        CShareLevel refused = CShareLevel::None;
        const std::string last = "u" + std::to_string(row.accounts - 1);
        EXPECT_FALSE(budget.Acquire("example", last.c_str(), &refused));
        EXPECT_EQ(refused, row.refused);
        EXPECT_TRUE(budget.Acquire("example", "newcomer"));
        EXPECT_TRUE(budget.Acquire("shop", "first"));
    }
}

TEST(FileHandleBudgetTest, ASmallerLimitRefusesNewHandlesAndKeepsTheHeldOnes) {
    CFileHandleBudget budget({10, 10});
    std::vector<Ticket> held = TakeAll(budget, "example", "alice");
    // All but the eighth kept for the domain's accounts holding none.
    ASSERT_EQ(held.size(), 8u);
    budget.SetLimits({4, 2});
    EXPECT_FALSE(budget.Acquire("example", "bob"));
    held.resize(4);
    EXPECT_FALSE(budget.Acquire("example", "bob"));
    held.resize(3);
    EXPECT_TRUE(budget.Acquire("example", "bob"));
}

TEST(FileHandleBudgetTest, TheLimitsLeaveAReserveForAcceptsAndShareTheRest) {
    struct Row {
        const char* name;
        std::size_t open_files;
    };
    const Row rows[] = {
        {"a tiny limit", 16},
        {"the usual default", 1024},
        {"a raised limit", 1048576},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CFileHandleBudget::Limits limits = CFileHandleBudget::LimitsFor(row.open_files);
        EXPECT_GE(row.open_files - limits.Total, row.open_files / 4);
        EXPECT_GT(limits.Total, 0u);
        EXPECT_GE(limits.PerAccount, 1u);
        EXPECT_LE(limits.PerAccount * 4, limits.Total);
    }
}

}  // namespace
