#include "core/connection_budget.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

using AddressTicket = CConnectionBudget::Ticket;

std::vector<AddressTicket> TakeEvery(CConnectionBudget& budget, const char* address) {
    std::vector<AddressTicket> tickets;
    for (AddressTicket ticket = budget.Acquire(address); ticket; ticket = budget.Acquire(address)) {
        tickets.push_back(std::move(ticket));
    }
    return tickets;
}

TEST(ConnectionBudgetTest, AnAddressStopsAtItsShareAndTheReserveIsLeftToLightAddresses) {
    // Total 10, 4 per address, the last 3 places for addresses holding fewer than 2.
    CConnectionBudget budget({10, 4, 3, 2});
    std::vector<AddressTicket> first = TakeEvery(budget, "192.0.2.1");
    EXPECT_EQ(first.size(), 4u);
    std::vector<AddressTicket> second = TakeEvery(budget, "192.0.2.2");
    EXPECT_EQ(second.size(), 3u) << "the reserve starts at 7";
    // Inside the reserve a new address still gets two connections, a page and its style sheet.
    std::vector<AddressTicket> visitor = TakeEvery(budget, "198.51.100.9");
    EXPECT_EQ(visitor.size(), 2u);
    AddressTicket last = budget.Acquire("203.0.113.5");
    EXPECT_TRUE(last);
    EXPECT_FALSE(budget.Acquire("203.0.113.6")) << "the total is taken";
    EXPECT_EQ(budget.InUse(), 10u);

    first.clear();
    EXPECT_EQ(budget.InUse("192.0.2.1"), 0u);
    // One place up to the reserve's edge, one more as a light address.
    EXPECT_EQ(TakeEvery(budget, "192.0.2.1").size(), 2u);
    visitor.clear();
    second.clear();
    last.Release();
    EXPECT_EQ(budget.InUse(), 0u);
}

}  // namespace
