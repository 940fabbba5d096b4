#include "sftp/ssh_thread_slots.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "domain/session_factories.h"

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

// SFTP ports held open for domains, as their listeners count them; closed when it goes.
struct SftpPorts {
    void Open(const std::string& domain) {
        g_SftpPortOpened(domain);
        open.push_back(domain);
    }
    void Close(const std::string& domain) {
        const auto found = std::find(open.begin(), open.end(), domain);
        ASSERT_NE(found, open.end());
        g_SftpPortClosed(domain);
        open.erase(found);
    }
    ~SftpPorts() {
        for (const std::string& domain : open) {
            g_SftpPortClosed(domain);
        }
    }
    std::vector<std::string> open;
};

struct Step {
    const char* domain;
    // "*" for a new account at each try; "+port" and "-port" open and close an SFTP port of the
    // domain instead.
    const char* user;
    int tries;
    int taken;
    // An account refused while its domain still lets in an account that runs no session is told
    // that its own part is taken.
    Refusal last;
};

struct Row {
    const char* name;
    std::vector<Step> steps;
};

// Runs the steps, by default on 16 places, 4 of them kept for accounts without a session: 12
// outside the reserve. Each session comes from an address of its own.
void RunSteps(const Row& row, SftpPorts& ports,
              CSshThreadSlots::Limits limits = CSshThreadSlots::Limits{16, 16, 4}) {
    SCOPED_TRACE(row.name);
    Holder holder(limits);
    int made = 0;
    int addresses = 0;
    for (const Step& step : row.steps) {
        SCOPED_TRACE(std::string(step.domain) + " " + step.user);
        if (std::string(step.user) == "+port") {
            ports.Open(step.domain);
            continue;
        }
        if (std::string(step.user) == "-port") {
            ports.Close(step.domain);
            continue;
        }
        int taken = 0;
        Refusal last = Refusal::None;
        for (int n = 0; n < step.tries; ++n) {
            const std::string user =
                std::string(step.user) == "*" ? "new" + std::to_string(made++) : step.user;
            ++addresses;
            last = holder.Take(
                "10.1." + std::to_string(addresses / 256) + "." + std::to_string(addresses % 256),
                user, step.domain);
            taken += last == Refusal::None ? 1 : 0;
        }
        EXPECT_EQ(taken, step.taken);
        EXPECT_EQ(last, step.last);
        // Refused before its key exchange when none of its accounts could get in.
        EXPECT_EQ(holder.slots.Peek("10.0.0.1", step.domain) == Refusal::Domain,
                  step.last == Refusal::Domain);
    }
}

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

// A domain's administrator makes as many accounts as it likes: beside other domains that serve
// SFTP, the domain runs at most half of what the other domains leave, so the reserve and the
// other domains' places stay.
TEST(SshThreadSlots, OneDomainRunsOnlyItsShareHoweverManyAccountsItHas) {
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
        SftpPorts ports;
        for (const char* domain :
             {"big", "small", "second", "third", "fourth", "fifth", "sixth", "seventh"}) {
            ports.Open(domain);
        }
        RunSteps(row, ports);
    }
}

// The share is kept for domains that can use the places: a domain alone in serving SFTP is bound
// only by the total, the address's and the account's shares, whatever the domains without an
// SFTP port run.
TEST(SshThreadSlots, TheDomainShareBindsOnlyBesideAnotherSftpDomain) {
    const Row rows[] = {
        {"a lone SFTP domain fills the places past half",
         {{"big", "+port", 0, 0, Refusal::None},
          {"big", "u", 10, 6, Refusal::Account},
          {"big", "*", 20, 10, Refusal::Total}}},
        {"a domain without an SFTP port does not count",
         {{"big", "+port", 0, 0, Refusal::None},
          {"quiet", "*", 3, 3, Refusal::None},
          {"big", "*", 20, 13, Refusal::Total}}},
        {"with a second SFTP domain the halving holds",
         {{"big", "+port", 0, 0, Refusal::None},
          {"small", "+port", 0, 0, Refusal::None},
          {"big", "*", 20, 8, Refusal::Domain},
          {"small", "*", 20, 4, Refusal::Domain}}},
        {"a domain that opens its port later binds the first from then",
         {{"big", "+port", 0, 0, Refusal::None},
          {"big", "*", 10, 10, Refusal::None},
          {"late", "+port", 0, 0, Refusal::None},
          {"big", "*", 10, 0, Refusal::Domain},
          {"late", "*", 10, 3, Refusal::Domain},
          {"late", "-port", 0, 0, Refusal::None},
          {"big", "*", 10, 3, Refusal::Total}}},
    };
    for (const Row& row : rows) {
        SftpPorts ports;
        RunSteps(row, ports);
    }
}

// While another domain serves SFTP, a domain's own share binds, and of it the places kept for
// accounts running no session stay theirs: however few accounts of a domain hold sessions, the
// domain's other accounts still get in. Alone, an account keeps nearly half of the places, and a
// domain alone in serving SFTP all of them.
TEST(SshThreadSlots, AFewAccountsLeaveTheirDomainsOtherAccountsTheirFirstSessions) {
    const CSshThreadSlots::Limits limits = CSshThreadSlots::kDefaultLimits;
    const Row rows[] = {
        {"two accounts beside another SFTP domain, then the domain's others",
         {{"example", "+port", 0, 0, Refusal::None},
          {"other", "+port", 0, 0, Refusal::None},
          {"example", "u001", 300, 224, Refusal::Account},
          {"example", "u002", 300, 1, Refusal::Account},
          {"example", "u003", 1, 1, Refusal::None},
          {"example", "*", 100, 30, Refusal::Domain},
          {"other", "v001", 1, 1, Refusal::None}}},
        {"an account alone on an idle server",
         {{"example", "+port", 0, 0, Refusal::None},
          {"example", "u001", 300, 224, Refusal::Account}}},
        {"a domain alone in serving SFTP fills every place",
         {{"example", "+port", 0, 0, Refusal::None},
          {"example", "u001", 300, 224, Refusal::Account},
          {"example", "u002", 300, 112, Refusal::Account},
          {"example", "*", 300, 176, Refusal::Total}}},
    };
    for (const Row& row : rows) {
        SftpPorts ports;
        RunSteps(row, ports, limits);
    }
}

// While another domain serves SFTP, one account of a domain runs sessions and other accounts
// fill every place the domain may hold: the next account of the domain gets in in place of a
// session of the account holding more than an equal part, at work or not, with a reason for the
// log. The session moving least goes: one not at work before one at work, then the one whose
// last request came longest ago. Never a session of an account whose limit the administrator
// set, nor of an account within an equal part.
TEST(SshThreadSlots, AnAccountAboveAnEqualPartGivesASessionToANewAccountEvenAtWork) {
    using Clock = CUnitActivity::Clock;
    struct Row {
        const char* name;
        // u001's sessions: how long ago their last request came, whether they are at work, the
        // one among them that is not (-1: none), and whether they may give way at all (no limit
        // of the administrator's).
        std::chrono::seconds quiet;
        bool working;
        int resting;
        bool yielding;
        // Sessions of u001, then of each other account (as many as it may, up to this).
        int heavy;
        int others_each;
        bool let_in;
        // What the newcomer is told before its key exchange.
        Refusal peek;
    };
    const Row rows[] = {
        {"idle sessions of the heaviest account", std::chrono::seconds(60), false, -1, true, 224, 1,
         true, Refusal::None},
        {"sessions at work of an account far above give way too", std::chrono::seconds(60), true,
         -1, true, 224, 1, true, Refusal::None},
        {"sessions with a request moments ago give way too", std::chrono::seconds(2), true, -1,
         true, 224, 1, true, Refusal::None},
        {"a session not at work goes before an older one at work", std::chrono::seconds(60), true,
         100, true, 224, 1, true, Refusal::None},
        {"the administrator's limit is kept", std::chrono::seconds(60), false, -1, false, 224, 1,
         false, Refusal::Domain},
        {"an account just above an equal part gives one at work", std::chrono::seconds(60), true,
         -1, true, 8, 8, true, Refusal::None},
        {"accounts of one session each keep them", std::chrono::seconds(60), true, -1, true, 1, 1,
         false, Refusal::Domain},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SftpPorts ports;
        ports.Open("example");
        ports.Open("other");
        CSshThreadSlots slots;
        std::vector<CSshThreadSlots::Slot> held;
        std::vector<std::shared_ptr<CUnitActivity>> activities;
        std::vector<std::string> gone;
        std::vector<CSshThreadSlots::GaveWay> told;
        const auto now = Clock::now();
        int address = 0;
        const auto take = [&](const std::string& user, bool yielding) {
            auto activity = std::make_shared<CUnitActivity>(now);
            activity->SetWorking(true);
            const std::string name = user + "#" + std::to_string(activities.size());
            activities.push_back(activity);
            CSshThreadSlots::Yielding yields;
            if (yielding) {
                yields = {[&gone, &told, name](const CSshThreadSlots::GaveWay& why) {
                              gone.push_back(name);
                              told.push_back(why);
                          },
                          activity};
            }
            Refusal why = Refusal::None;
            ++address;
            CSshThreadSlots::Slot slot = slots.Acquire(
                "10.2." + std::to_string(address / 256) + "." + std::to_string(address % 256),
                "example", user, why, std::move(yields));
            if (slot) {
                held.push_back(std::move(slot));
            }
            return why;
        };
        for (int n = 0; n < row.heavy; ++n) {
            ASSERT_EQ(take("u001", row.yielding), Refusal::None) << n;
        }
        // The others, at work, until the domain is full (past it, each newcomer takes a place).
        for (int other = 0; slots.Running("example") < 256; ++other) {
            int taken = 0;
            while (taken < row.others_each && slots.Running("example") < 256 &&
                   take("u" + std::to_string(100 + other), true) == Refusal::None) {
                ++taken;
            }
            ASSERT_GT(taken, 0);
        }
        ASSERT_EQ(slots.Running("example"), 256);
        ASSERT_TRUE(gone.empty());
        // Then u001's sessions go quiet (or on working), the last of them quiet longest.
        for (int n = 0; n < row.heavy; ++n) {
            activities[n]->Touch(now - row.quiet -
                                 (n == row.heavy - 1 ? row.quiet / 2 : std::chrono::seconds(0)));
            activities[n]->SetWorking(row.working && n != row.resting);
        }
        EXPECT_EQ(slots.Peek("10.3.0.1", "example"), row.peek);
        EXPECT_EQ(take("newcomer", true) == Refusal::None, row.let_in);
        EXPECT_EQ(slots.Running("example"), 256);
        if (row.let_in) {
            const int expected = row.resting >= 0 ? row.resting : row.heavy - 1;
            EXPECT_EQ(gone, std::vector<std::string>{"u001#" + std::to_string(expected)});
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].account, "u001");
            EXPECT_EQ(told[0].account_sessions, row.heavy);
            EXPECT_EQ(told[0].domain_sessions, 256);
            EXPECT_EQ(told[0].working, row.working && row.resting < 0);
            EXPECT_GE(told[0].idle, row.quiet);
            EXPECT_EQ(slots.Running("example", "u001"), row.heavy - 1);
            // Its slot gives nothing back twice.
            held.clear();
            EXPECT_EQ(slots.Running(), 0);
        } else {
            EXPECT_TRUE(gone.empty());
        }
    }
}

}  // namespace
