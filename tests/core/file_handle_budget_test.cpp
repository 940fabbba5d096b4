#include "core/file_handle_budget.h"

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

TEST(FileHandleBudgetTest, AnAccountStopsAtItsShareAndTheProcessAtItsTotal) {
    CFileHandleBudget budget({6, 4});
    std::vector<Ticket> greedy = TakeAll(budget, "example", "mallory");
    EXPECT_EQ(greedy.size(), 4u);
    // The same name in another domain is another account.
    std::vector<Ticket> other = TakeAll(budget, "shop", "mallory");
    EXPECT_EQ(other.size(), 2u);
    EXPECT_FALSE(budget.Acquire("example", "alice"));
    EXPECT_EQ(budget.InUse(), 6u);

    greedy.pop_back();
    EXPECT_EQ(budget.InUse("example", "mallory"), 3u);
    Ticket freed = budget.Acquire("example", "alice");
    EXPECT_TRUE(freed);
    EXPECT_FALSE(budget.Acquire("example", "mallory"));

    // A moved ticket gives its handle back once.
    Ticket moved = std::move(freed);
    freed = std::move(moved);
    freed.Release();
    freed.Release();
    EXPECT_EQ(budget.InUse(), 5u);
    EXPECT_EQ(budget.InUse("example", "alice"), 0u);

    greedy.clear();
    other.clear();
    EXPECT_EQ(budget.InUse(), 0u);
}

TEST(FileHandleBudgetTest, ASmallerLimitRefusesNewHandlesAndKeepsTheHeldOnes) {
    CFileHandleBudget budget({10, 10});
    std::vector<Ticket> held = TakeAll(budget, "example", "alice");
    ASSERT_EQ(held.size(), 10u);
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
