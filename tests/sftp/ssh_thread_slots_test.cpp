#include "sftp/ssh_thread_slots.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Refusal = CSshThreadSlots::Refusal;

// Takes a slot for the user of domain "d" at the address and keeps it; the refusal, if any.
struct Holder {
    explicit Holder(CSshThreadSlots::Limits limits) : slots(limits) {}

    Refusal Take(const std::string& address, const std::string& user,
                 const std::string& domain = "d") {
        Refusal why = Refusal::None;
        CSshThreadSlots::Slot slot = slots.Acquire(address, domain, user, why);
        EXPECT_EQ(static_cast<bool>(slot), why == Refusal::None);
        if (slot) {
            held.push_back(std::move(slot));
        }
        return why;
    }

    CSshThreadSlots slots;
    std::vector<CSshThreadSlots::Slot> held;
};

TEST(SshThreadSlots, LimitsAllThreadsAndThoseOfOneAddress) {
    Holder holder({3, 2, 0});
    EXPECT_EQ(holder.Take("10.0.0.1", "a"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.1", "b"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.1", "c"), Refusal::Address);
    EXPECT_EQ(holder.slots.Peek("10.0.0.1"), Refusal::Address);
    EXPECT_EQ(holder.slots.Peek("10.0.0.2"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.2", "c"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.3", "d"), Refusal::Total);
    EXPECT_EQ(holder.slots.Peek("10.0.0.3"), Refusal::Total);
    EXPECT_EQ(holder.slots.Running(), 3);

    holder.held.front().Release();
    EXPECT_EQ(holder.slots.Running(), 2);
    CSshThreadSlots::Slot moved = std::move(holder.held.back());
    holder.held.pop_back();
    EXPECT_EQ(holder.slots.Running(), 2);
    Refusal why = Refusal::None;
    EXPECT_TRUE(holder.slots.Acquire("10.0.0.1", "d", "a", why));  // released at once again
    holder.held.clear();
    moved = CSshThreadSlots::Slot();
    EXPECT_EQ(holder.slots.Running(), 0);
}

TEST(SshThreadSlots, AnIPv6ClientHoldsOneShareForItsWholeSlash64) {
    Holder holder({10, 2, 0});
    EXPECT_EQ(holder.Take("2001:db8::1", "a"), Refusal::None);
    EXPECT_EQ(holder.Take("2001:db8::2", "b"), Refusal::None);
    EXPECT_EQ(holder.Take("2001:db8::ffff:3", "c"), Refusal::Address);
    EXPECT_EQ(holder.Take("2001:db8:0:1::1", "c"), Refusal::None);
    holder.held.front().Release();
    EXPECT_EQ(holder.Take("2001:db8::3", "c"), Refusal::None);
}

// Spread over many addresses, one account runs at most half of what the others leave free; the
// others get in.
TEST(SshThreadSlots, OneAccountRunsOnlyItsShareFromAnyAddress) {
    Holder holder({10, 10, 0});
    for (int n = 1; n <= 5; ++n) {
        EXPECT_EQ(holder.Take("10.0.0." + std::to_string(n), "demo"), Refusal::None);
    }
    EXPECT_EQ(holder.Take("10.0.0.9", "demo"), Refusal::Account);
    // The same account spelt otherwise is no new one; the same name in another domain is.
    EXPECT_EQ(holder.Take("10.0.0.9", "DEMO"), Refusal::Account);
    EXPECT_EQ(holder.Take("10.0.0.9", "demo", "other"), Refusal::None);
    // Half of the four places the others leave.
    EXPECT_EQ(holder.Take("10.0.0.1", "victim"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.1", "victim"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.1", "victim"), Refusal::Account);
    EXPECT_EQ(holder.Take("10.0.0.1", "x"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.1", "y"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.1", "z"), Refusal::Total);
    EXPECT_EQ(holder.slots.Running("d", "Demo"), 5);
    holder.held.front().Release();
    EXPECT_EQ(holder.Take("10.0.0.9", "demo"), Refusal::Account);
    EXPECT_EQ(holder.Take("10.0.0.9", "z"), Refusal::None);
}

// However many accounts hold sessions, the last places go to accounts that run none yet.
TEST(SshThreadSlots, TheLastPlacesAreKeptForAccountsWithoutASession) {
    Holder holder({8, 8, 2});
    for (int n = 0; n < 3; ++n) {
        EXPECT_EQ(holder.Take("10.0.0.1", "demo"), Refusal::None);
    }
    EXPECT_EQ(holder.Take("10.0.0.1", "demo"), Refusal::Account);
    EXPECT_EQ(holder.Take("10.0.0.1", "bob"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.1", "carol"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.1", "carol"), Refusal::Account);
    EXPECT_EQ(holder.Take("10.0.0.1", "dave"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.1", "dave"), Refusal::Account);
    // Six places run; the last two go to accounts that had none.
    EXPECT_EQ(holder.Take("10.0.0.1", "erin"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.1", "fred"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.1", "gina"), Refusal::Total);
}

}  // namespace
