#include "sftp/ssh_thread_slots.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Refusal = CSshThreadSlots::Refusal;

// Takes a slot for the user at the address and keeps it; the refusal, if any. Unless a test
// names one, each user is the only account of a domain of its own name.
struct Holder {
    explicit Holder(CSshThreadSlots::Limits limits) : slots(limits) {}

    Refusal Take(const std::string& address, const std::string& user,
                 const std::string& domain = "") {
        Refusal why = Refusal::None;
        CSshThreadSlots::Slot slot =
            slots.Acquire(address, domain.empty() ? user : domain, user, why);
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
    EXPECT_EQ(holder.slots.Peek("10.0.0.1", "c"), Refusal::Address);
    EXPECT_EQ(holder.slots.Peek("10.0.0.2", "c"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.2", "c"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.3", "d"), Refusal::Total);
    EXPECT_EQ(holder.slots.Peek("10.0.0.3", "d"), Refusal::Total);
    EXPECT_EQ(holder.slots.Running(), 3);

    holder.held.front().Release();
    EXPECT_EQ(holder.slots.Running(), 2);
    CSshThreadSlots::Slot moved = std::move(holder.held.back());
    holder.held.pop_back();
    EXPECT_EQ(holder.slots.Running(), 2);
    Refusal why = Refusal::None;
    EXPECT_TRUE(holder.slots.Acquire("10.0.0.1", "a", "a", why));  // released at once again
    holder.held.clear();
    moved = CSshThreadSlots::Slot();
    EXPECT_EQ(holder.slots.Running(), 0);
    EXPECT_EQ(holder.slots.Running("a"), 0);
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
    EXPECT_EQ(holder.Take("10.0.0.9", "DEMO", "demo"), Refusal::Account);
    EXPECT_EQ(holder.Take("10.0.0.9", "demo", "other"), Refusal::None);
    // Half of the four places the others leave.
    EXPECT_EQ(holder.Take("10.0.0.1", "victim"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.1", "victim"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.1", "victim"), Refusal::Account);
    EXPECT_EQ(holder.Take("10.0.0.1", "x"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.1", "y"), Refusal::None);
    EXPECT_EQ(holder.Take("10.0.0.1", "z"), Refusal::Total);
    EXPECT_EQ(holder.slots.Running("demo", "Demo"), 5);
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

// A domain's administrator makes as many accounts as it likes: the domain runs at most half of
// what the other domains leave, so the reserve and the other domains' places stay.
TEST(SshThreadSlots, OneDomainRunsOnlyItsShareHoweverManyAccountsItHas) {
    struct Step {
        const char* domain;
        // "*" for a new account at each try.
        const char* user;
        int tries;
        int taken;
        Refusal last;
    };
    struct Row {
        const char* name;
        std::vector<Step> steps;
    };
    // 16 places, 4 of them kept for accounts without a session: 12 outside the reserve.
    const Row rows[] = {
        {"a burst of new accounts takes half of the places",
         {{"big", "*", 30, 8, Refusal::Domain}, {"small", "amy", 1, 1, Refusal::None}}},
        {"each further domain half of what the others leave",
         {{"big", "u", 10, 6, Refusal::Account},
          {"big", "*", 10, 2, Refusal::Domain},
          {"second", "*", 10, 4, Refusal::Domain},
          {"third", "*", 10, 2, Refusal::Domain},
          {"fourth", "*", 10, 1, Refusal::Domain},
          {"fifth", "*", 10, 1, Refusal::Total}}},
        {"the reserve goes to new accounts within their domain's half",
         {{"big", "u", 10, 6, Refusal::Account},
          {"small", "v", 10, 3, Refusal::Account},
          {"third", "w", 10, 1, Refusal::Account},
          {"fourth", "x", 10, 1, Refusal::Account},
          // Eleven run: big is at its half, so its new accounts get none of the five left.
          {"big", "*", 10, 0, Refusal::Domain},
          {"small", "*", 10, 1, Refusal::Domain},
          {"fifth", "*", 10, 2, Refusal::Domain},
          {"sixth", "*", 10, 1, Refusal::Domain},
          {"seventh", "*", 10, 1, Refusal::Total}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Holder holder({16, 16, 4});
        int made = 0;
        for (const Step& step : row.steps) {
            SCOPED_TRACE(std::string(step.domain) + " " + step.user);
            int taken = 0;
            Refusal last = Refusal::None;
            for (int n = 0; n < step.tries; ++n) {
                const std::string user =
                    std::string(step.user) == "*" ? "new" + std::to_string(made++) : step.user;
                last = holder.Take("10.0.0.1", user, step.domain);
                taken += last == Refusal::None ? 1 : 0;
            }
            EXPECT_EQ(taken, step.taken);
            EXPECT_EQ(last, step.last);
            // Refused before its key exchange when none of its accounts could get in.
            EXPECT_EQ(holder.slots.Peek("10.0.0.1", step.domain) == Refusal::Domain,
                      step.last == Refusal::Domain);
        }
    }
}

}  // namespace
