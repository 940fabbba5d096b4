#include "core/connection_budget.h"

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using HttpTicket = CConnectionBudget::Ticket;
using HttpSite = CConnectionBudget::Site;

// 4 per address; the domains' web clients 10 places, the last 3 for addresses holding fewer
// than 2, at most 8 for one domain; the administration site 4 places of its own, the last one
// for light addresses.
const CConnectionBudget::Limits kSmallHttpLimits = {4, 2, {10, 3}, 8, {4, 1}};

struct TakenPlaces {
    std::vector<HttpTicket> tickets;
    // Names of the connections that were told to give way, and why.
    std::vector<std::string> dropped;
    std::vector<CConnectionBudget::Yield> why;
    std::map<std::string, int> taken_from;
};

// Takes places for the address until it is refused or `most` are taken; the drop of the n-th
// place the address took records "<address>#<n>".
void TakeEvery(CConnectionBudget& budget, TakenPlaces& taken, const char* address,
               const char* domain = "one", HttpSite site = HttpSite::Domain, size_t most = 100,
               bool head_complete = false) {
    for (size_t n = 0; n < most; ++n) {
        const std::string name =
            std::string(address) + "#" + std::to_string(taken.taken_from[address]);
        HttpTicket ticket =
            budget.Acquire(site, domain, address, [&taken, name](CConnectionBudget::Yield why) {
                taken.dropped.push_back(name);
                taken.why.push_back(why);
            });
        if (!ticket) {
            return;
        }
        ++taken.taken_from[address];
        if (head_complete) {
            // A complete request the server answers.
            ticket.HeadComplete();
            ticket.SetWorking(true);
        }
        taken.tickets.push_back(std::move(ticket));
    }
}

TEST(ConnectionBudgetTest, AnAddressStopsAtItsShareAndTheReserveIsLeftToLightAddresses) {
    CConnectionBudget budget(kSmallHttpLimits);
    TakenPlaces first, second, visitor, last;
    // Complete heads: nobody gives way, the limits alone decide.
    TakeEvery(budget, first, "192.0.2.1", "one", HttpSite::Domain, 100, true);
    EXPECT_EQ(first.tickets.size(), 4u) << "an address's own cap";
    // Another domain's part of what the first leaves, outside the room for light addresses.
    TakeEvery(budget, second, "192.0.2.2", "two", HttpSite::Domain, 100, true);
    EXPECT_EQ(second.tickets.size(), 2u);
    CShareLevel refused = CShareLevel::None;
    EXPECT_FALSE(budget.Acquire(HttpSite::Domain, "two", "192.0.2.2", {}, &refused));
    EXPECT_EQ(refused, CShareLevel::Group);
    // Inside the reserve a new address still gets two connections, a page and its style sheet.
    TakeEvery(budget, visitor, "198.51.100.9", "one", HttpSite::Domain, 100, true);
    EXPECT_EQ(visitor.tickets.size(), 2u);
    TakeEvery(budget, last, "203.0.113.5", "two", HttpSite::Domain, 1, true);
    EXPECT_EQ(last.tickets.size(), 1u);
    EXPECT_FALSE(budget.Acquire(HttpSite::Domain, "two", "203.0.113.6", {}, &refused));
    EXPECT_EQ(refused, CShareLevel::Group) << "the domain's part is taken";
    EXPECT_EQ(budget.InUse(), 9u);

    first.tickets.clear();
    EXPECT_EQ(budget.InUse("192.0.2.1"), 0u);
    // As a light address, then no further into the reserve.
    TakeEvery(budget, first, "192.0.2.1", "one", HttpSite::Domain, 100, true);
    EXPECT_EQ(first.tickets.size(), 2u);
    first.tickets.clear();
    visitor.tickets.clear();
    second.tickets.clear();
    last.tickets.clear();
    EXPECT_EQ(budget.InUse(), 0u);
    EXPECT_TRUE(first.dropped.empty() && second.dropped.empty() && visitor.dropped.empty());
}

TEST(ConnectionBudgetTest, TheAdministrationSiteAndEachDomainKeepRoomTheOthersCannotTake) {
    CConnectionBudget budget(kSmallHttpLimits);
    TakenPlaces flood, admin, other, third;
    // A flood of complete heads against one domain from many addresses stops at its share.
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}) {
        TakeEvery(budget, flood, address, "one", HttpSite::Domain, 100, true);
    }
    EXPECT_EQ(flood.tickets.size(), 8u);
    EXPECT_FALSE(budget.Acquire(HttpSite::Domain, "one", "10.0.0.9"));
    // Other domains still get their first places of what it leaves.
    TakeEvery(budget, other, "10.0.1.1", "two", HttpSite::Domain, 100, true);
    EXPECT_EQ(other.tickets.size(), 1u);
    TakeEvery(budget, third, "10.0.1.2", "three", HttpSite::Domain, 100, true);
    EXPECT_EQ(third.tickets.size(), 1u);
    EXPECT_FALSE(budget.Acquire(HttpSite::Domain, "four", "10.0.1.3")) << "the pool is taken";
    // The administration site's places are its own.
    TakeEvery(budget, admin, "10.0.2.1", "", HttpSite::Administration, 100, true);
    EXPECT_EQ(admin.tickets.size(), 3u) << "its last place is for light addresses";
    TakeEvery(budget, admin, "10.0.2.2", "", HttpSite::Administration, 100, true);
    EXPECT_EQ(admin.tickets.size(), 4u);
    EXPECT_EQ(budget.InUse(HttpSite::Administration), 4u);
    EXPECT_EQ(budget.InUse(HttpSite::Domain), 10u);
    // And the web clients' places cannot go to the administration site.
    flood.tickets.clear();
    EXPECT_FALSE(budget.Acquire(HttpSite::Administration, "", "10.0.2.3"));
    EXPECT_TRUE(flood.dropped.empty() && admin.dropped.empty());
}

// An address's web-client connections do not count against its place on the administration
// site, nor the other way round: each pool has its own share per address.
TEST(ConnectionBudgetTest, AnAddressHasAShareOfEachPoolApart) {
    CConnectionBudget budget({4, 2, {20, 3}, 8, {8, 1}});
    TakenPlaces web, admin;
    TakeEvery(budget, web, "127.0.0.1", "one", HttpSite::Domain, 100, true);
    ASSERT_EQ(web.tickets.size(), 4u);
    TakeEvery(budget, admin, "127.0.0.1", "", HttpSite::Administration, 100, true);
    EXPECT_EQ(admin.tickets.size(), 4u);
    EXPECT_EQ(budget.InUse("127.0.0.1"), 8u);
    // Full on the administration site, its unfinished heads are what a newcomer there weighs,
    // once they have been arriving for longer than a real client takes.
    budget.SetStaleAge(std::chrono::milliseconds(0));
    admin.tickets.clear();
    TakeEvery(budget, admin, "127.0.0.1", "", HttpSite::Administration, 2);
    TakeEvery(budget, admin, "10.0.0.2", "", HttpSite::Administration, 3);
    TakeEvery(budget, admin, "10.0.0.3", "", HttpSite::Administration, 2);
    TakeEvery(budget, admin, "10.0.0.5", "", HttpSite::Administration, 1);
    ASSERT_EQ(budget.InUse(HttpSite::Administration), 8u);
    TakeEvery(budget, admin, "10.0.0.4", "", HttpSite::Administration, 1);
    EXPECT_EQ(admin.dropped, std::vector<std::string>{"10.0.0.2#0"});
    EXPECT_TRUE(web.dropped.empty());
}

TEST(ConnectionBudgetTest, AnUnfinishedHeadOfTheHeaviestAddressGivesWayToANewcomer) {
    // One domain may take the whole pool.
    CConnectionBudget budget({4, 2, {10, 3}, 10, {4, 1}});
    budget.SetStaleAge(std::chrono::hours(1));
    TakenPlaces heavy, light, talker, visitor;
    TakeEvery(budget, talker, "192.0.2.7", "one", HttpSite::Domain, 1, true);
    TakeEvery(budget, heavy, "192.0.2.1", "one", HttpSite::Domain, 4);
    TakeEvery(budget, light, "192.0.2.2", "one", HttpSite::Domain, 2);
    TakeEvery(budget, light, "192.0.2.3", "one", HttpSite::Domain, 2);
    TakeEvery(budget, talker, "192.0.2.8", "one", HttpSite::Domain, 1, true);
    ASSERT_EQ(budget.InUse(), 10u);

    // Heads that have just begun are requests arriving, whoever holds them.
    EXPECT_FALSE(budget.Acquire(HttpSite::Domain, "one", "198.51.100.9"));
    EXPECT_TRUE(heavy.dropped.empty());

    // Once they have been arriving for longer than a real client takes, the idlest of the
    // address holding the most goes: its last byte is the oldest, though it came later.
    budget.SetStaleAge(std::chrono::milliseconds(0));
    const auto now = CConnectionBudget::Clock::now();
    for (size_t i = 0; i < heavy.tickets.size(); ++i) {
        heavy.tickets[i].Touch(now - std::chrono::seconds(i == 2 ? 60 : 1));
    }
    TakeEvery(budget, visitor, "198.51.100.9", "one", HttpSite::Domain, 1);
    ASSERT_EQ(visitor.tickets.size(), 1u);
    EXPECT_EQ(heavy.dropped, std::vector<std::string>{"192.0.2.1#2"});
    EXPECT_EQ(budget.InUse("192.0.2.1"), 3u);
    EXPECT_EQ(budget.InUse(), 10u);
    // Its ticket gives nothing back twice.
    heavy.tickets.erase(heavy.tickets.begin() + 2);
    EXPECT_EQ(budget.InUse(), 10u);

    // Once the head is complete, a connection stays: the next heaviest with an unfinished
    // head gives way, of two equals the one that came first.
    for (HttpTicket& ticket : heavy.tickets) {
        ticket.HeadComplete();
    }
    TakeEvery(budget, visitor, "198.51.100.10", "one", HttpSite::Domain, 1);
    EXPECT_EQ(light.dropped, std::vector<std::string>{"192.0.2.2#0"});
    TakeEvery(budget, visitor, "198.51.100.11", "one", HttpSite::Domain, 1);
    EXPECT_EQ(light.dropped, (std::vector<std::string>{"192.0.2.2#0", "192.0.2.3#0"}));
    EXPECT_EQ(heavy.dropped.size(), 1u);
    EXPECT_TRUE(talker.dropped.empty());
}

// Past its head a connection is at work while the server holds its turn, or while what it moves
// on its client's terms keeps the floor rate; below the rate it is idle whatever its last byte,
// and the idlest of equal strangers gives way.
TEST(ConnectionBudgetTest, ABodyIsAtWorkOnlyWhileItKeepsTheFloorRate) {
    using std::chrono::milliseconds;
    using std::chrono::seconds;
    struct Row {
        const char* name;
        // What the body moved, and when (before now); a credit of the server's own, from now.
        int64_t bytes;
        milliseconds moved_ago;
        milliseconds credit;
        // How long the body has had its first moments; the strangers' heads complete and
        // answered (at work).
        milliseconds first_progress;
        bool heads_at_work;
        // Who gives way to the newcomer: "body", "head" or "" for nobody (refused).
        const char* dropped;
    };
    const Row rows[] = {
        {"a body at the rate beside idle heads: a head goes", 1 << 20, milliseconds(0),
         milliseconds(0), milliseconds(0), false, "head"},
        {"a body at the rate beside answers at work: the newcomer is refused", 1 << 20,
         milliseconds(0), milliseconds(0), milliseconds(0), true, ""},
        {"a trickle whose last byte just came, beside answers at work: the trickle goes", 1,
         milliseconds(5), milliseconds(0), milliseconds(0), true, "body"},
        {"a burst long ago buys no more than the window: the body goes", 1 << 30,
         milliseconds(21000), milliseconds(0), milliseconds(0), true, "body"},
        {"a body in its first moments stays", 0, milliseconds(0), milliseconds(0), seconds(3600),
         true, ""},
        {"a body the server pauses stays", 1, milliseconds(5), seconds(3600), milliseconds(0), true,
         ""},
        {"a trickle beside heads idle for longer: the idlest goes", 1, milliseconds(5),
         milliseconds(0), milliseconds(0), false, "head"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Room for four: the body first, then three strangers of one connection each.
        CConnectionBudget budget({4, 2, {4, 0}, 4, {4, 0}});
        budget.SetStaleAge(milliseconds(0));
        budget.SetFloor({4096, seconds(20)}, row.first_progress);
        TakenPlaces body, strangers, newcomer;
        TakeEvery(budget, body, "192.0.2.1", "one", HttpSite::Domain, 1);
        ASSERT_EQ(body.tickets.size(), 1u);
        const auto now = CConnectionBudget::Clock::now();
        body.tickets[0].HeadComplete();
        body.tickets[0].Moved(row.bytes, now - row.moved_ago);
        if (row.credit.count() > 0) {
            body.tickets[0].Credit(now + row.credit);
        }
        for (const char* address : {"198.51.100.1", "198.51.100.2", "198.51.100.3"}) {
            TakeEvery(budget, strangers, address, "one", HttpSite::Domain, 1, row.heads_at_work);
        }
        ASSERT_EQ(budget.InUse(), 4u);
        for (HttpTicket& ticket : strangers.tickets) {
            ticket.Touch(now - seconds(30));
            ticket.SetWorking(row.heads_at_work);
        }
        TakeEvery(budget, newcomer, "203.0.113.1", "one", HttpSite::Domain, 1);
        const std::string dropped = row.dropped;
        EXPECT_EQ(newcomer.tickets.size(), dropped.empty() ? 0u : 1u);
        EXPECT_EQ(body.dropped.size(), dropped == "body" ? 1u : 0u);
        EXPECT_EQ(strangers.dropped.size(), dropped == "head" ? 1u : 0u);
    }
}

// A head's deadline runs from its connection, whatever bytes of it come: a head that trickles
// gives way as one that stopped does, and until its deadline neither does.
TEST(ConnectionBudgetTest, AHeadsDeadlineIsNotMovedByItsBytes) {
    CConnectionBudget budget({4, 2, {2, 0}, 2, {4, 0}});
    budget.SetStaleAge(std::chrono::milliseconds(200));
    TakenPlaces strangers, newcomer;
    TakeEvery(budget, strangers, "198.51.100.1", "one", HttpSite::Domain, 1);
    TakeEvery(budget, strangers, "198.51.100.2", "one", HttpSite::Domain, 1);
    ASSERT_EQ(strangers.tickets.size(), 2u);
    EXPECT_FALSE(budget.Acquire(HttpSite::Domain, "one", "203.0.113.1")) << "young heads stay";
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    // Bytes of both heads come now; the one whose last byte is older goes all the same.
    strangers.tickets[0].Touch();
    strangers.tickets[1].Touch(CConnectionBudget::Clock::now() - std::chrono::milliseconds(1));
    TakeEvery(budget, newcomer, "203.0.113.1", "one", HttpSite::Domain, 1);
    EXPECT_EQ(newcomer.tickets.size(), 1u);
    EXPECT_EQ(strangers.dropped, std::vector<std::string>{"198.51.100.2#0"});
}

// A newcomer that finds every place at work waits; the places that free or fall idle go to the
// waiters in order of arrival, before any stranger who comes later.
TEST(ConnectionBudgetTest, NewcomersWhoWaitAreServedInOrderOfArrival) {
    CConnectionBudget budget({4, 2, {2, 0, 4}, 2, {4, 0, 0}});
    // Heads are young (at work); answers are idle as soon as the server lets go of them.
    budget.SetStaleAge(std::chrono::hours(1));
    budget.SetFloor(CConnectionBudget::kDefaultFloor, std::chrono::milliseconds(0));
    TakenPlaces busy;
    TakeEvery(budget, busy, "198.51.100.1", "one", HttpSite::Domain, 1, true);
    TakeEvery(budget, busy, "198.51.100.2", "one", HttpSite::Domain, 1, true);
    for (HttpTicket& ticket : busy.tickets) {
        ticket.SetWorking(true);
    }
    std::map<std::string, HttpTicket> served;
    const auto wait = [&](const char* address, uint64_t& place) {
        CShareLevel refused = CShareLevel::None;
        HttpTicket ticket = budget.Acquire(
            HttpSite::Domain, "one", address, [](CConnectionBudget::Yield) {}, &refused,
            [&served, name = std::string(address)](HttpTicket admitted) {
                served[name] = std::move(admitted);
            },
            &place);
        EXPECT_FALSE(ticket) << address;
        EXPECT_EQ(refused, CShareLevel::Server);
    };
    uint64_t first = 0;
    uint64_t second = 0;
    wait("203.0.113.1", first);
    wait("203.0.113.2", second);
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    EXPECT_EQ(budget.Waiting(HttpSite::Domain), 2u);

    // A place falls idle: the first waiter takes it, even as a stranger arrives for it.
    busy.tickets[0].SetWorking(false);
    uint64_t later = 0;
    wait("203.0.113.3", later);
    ASSERT_EQ(served.count("203.0.113.1"), 1u);
    EXPECT_TRUE(served["203.0.113.1"]);
    EXPECT_EQ(busy.dropped, std::vector<std::string>{"198.51.100.1#0"});
    EXPECT_EQ(served.count("203.0.113.2"), 0u);

    // A place frees: the second waiter's, not the stranger's who came after it.
    busy.tickets[1] = HttpTicket();
    ASSERT_EQ(served.count("203.0.113.2"), 1u);
    EXPECT_TRUE(served["203.0.113.2"]);
    EXPECT_EQ(served.count("203.0.113.3"), 0u);
    EXPECT_TRUE(budget.StopWaiting(later));
    EXPECT_FALSE(budget.StopWaiting(first)) << "no longer waiting";
    EXPECT_EQ(budget.Waiting(HttpSite::Domain), 0u);
    EXPECT_EQ(budget.InUse(), 2u);
}

// A signed-in account's connections count as its own, from any address, up to its part; its
// new request then takes the place of its own idle one, or is refused.
TEST(ConnectionBudgetTest, AnAccountKeepsToItsPartFromEveryAddress) {
    CConnectionBudget::Limits limits = {4, 2, {20, 0}, 20, {4, 0}};
    limits.PerAccount = 3;
    CConnectionBudget budget(limits);
    // Young heads: at work, for now.
    budget.SetStaleAge(std::chrono::hours(1));
    TakenPlaces alice;
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.1.1", "10.0.2.1", "10.0.3.1"}) {
        TakeEvery(budget, alice, address, "one", HttpSite::Domain, 1);
    }
    ASSERT_EQ(alice.tickets.size(), 5u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(alice.tickets[i].SignedIn(i == 0 ? "Alice" : "alice"));
    }
    EXPECT_EQ(budget.InUseByAccount("one", "ALICE"), 3u) << "one account, whatever the case";
    EXPECT_FALSE(alice.tickets[3].SignedIn("alice")) << "its own are all at work";
    EXPECT_TRUE(alice.dropped.empty());
    // Another account, and the address's own count, are apart from it.
    EXPECT_TRUE(alice.tickets[3].SignedIn("bob"));
    EXPECT_EQ(budget.InUse("10.0.0.1"), 1u);
    EXPECT_EQ(budget.InUse(), 5u);

    // Once its own fall idle, the idlest makes room for its new request.
    budget.SetStaleAge(std::chrono::milliseconds(0));
    alice.tickets[1].Touch(CConnectionBudget::Clock::now() - std::chrono::seconds(30));
    EXPECT_TRUE(alice.tickets[4].SignedIn("alice"));
    EXPECT_EQ(alice.dropped, std::vector<std::string>{"10.0.0.2#0"});
    EXPECT_EQ(budget.InUseByAccount("one", "alice"), 3u);
    EXPECT_EQ(budget.InUse(), 4u);
}

// Strangers of one connection each: the one that gives way is the one whose last byte is the
// oldest, not the one that came first, and a request the server works on stays.
TEST(ConnectionBudgetTest, AmongEqualStrangersTheIdlestGivesWay) {
    CConnectionBudget budget({4, 2, {3, 0}, 3, {4, 0}});
    budget.SetStaleAge(std::chrono::milliseconds(0));
    TakenPlaces strangers, newcomer;
    for (const char* address : {"198.51.100.1", "198.51.100.2", "198.51.100.3"}) {
        TakeEvery(budget, strangers, address, "one", HttpSite::Domain, 1);
    }
    ASSERT_EQ(strangers.tickets.size(), 3u);
    const auto now = CConnectionBudget::Clock::now();
    strangers.tickets[0].Touch(now - std::chrono::seconds(1));
    strangers.tickets[1].Touch(now - std::chrono::seconds(20));
    strangers.tickets[2].Touch(now - std::chrono::seconds(10));
    strangers.tickets[1].SetWorking(true);
    TakeEvery(budget, newcomer, "203.0.113.1", "one", HttpSite::Domain, 1);
    EXPECT_EQ(strangers.dropped, std::vector<std::string>{"198.51.100.3#0"});
    strangers.tickets[1].SetWorking(false);
    TakeEvery(budget, newcomer, "203.0.113.2", "one", HttpSite::Domain, 1);
    EXPECT_EQ(strangers.dropped, (std::vector<std::string>{"198.51.100.3#0", "198.51.100.2#0"}));
}

// A domain alone keeps every place of its part, however many connections each of its visitors
// holds: no room is kept empty for light addresses, since unfinished heads give way to them.
TEST(ConnectionBudgetTest, ADomainAloneKeepsItsWholePartForHeavyVisitors) {
    CConnectionBudget budget(CConnectionBudget::kHttpLimits);
    TakenPlaces visitors, light;
    for (int n = 1; n <= 12; ++n) {
        TakeEvery(budget, visitors, ("10.0.0." + std::to_string(n)).c_str(), "one",
                  HttpSite::Domain, 100, true);
    }
    EXPECT_EQ(visitors.tickets.size(), CConnectionBudget::kHttpLimits.DomainShare);
    // Another domain's visitors still find what the first leaves.
    TakeEvery(budget, light, "10.0.1.1", "two", HttpSite::Domain, 100, true);
    EXPECT_GT(light.tickets.size(), 0u);
    EXPECT_TRUE(visitors.dropped.empty());
}

TEST(ConnectionBudgetTest, AFullDomainOrSiteTakesItsPlaceFromItsOwnConnections) {
    // A pool large enough for one domain to reach its share beside another.
    CConnectionBudget budget({4, 2, {20, 3}, 16, {4, 1}});
    TakenPlaces one, two, admin, visitor;
    TakeEvery(budget, two, "192.0.2.9", "two", HttpSite::Domain, 4);
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5"}) {
        TakeEvery(budget, one, address, "one", HttpSite::Domain, 2);
    }
    CShareLevel refused = CShareLevel::None;
    ASSERT_FALSE(budget.Acquire(HttpSite::Domain, "one", "10.0.0.1", {}, &refused));
    ASSERT_EQ(refused, CShareLevel::Group);
    // A light address takes the domain's room for newcomers, up to the domain's share.
    TakeEvery(budget, one, "10.0.1.1", "one", HttpSite::Domain, 2);
    const size_t held = one.tickets.size();
    ASSERT_FALSE(budget.Acquire(HttpSite::Domain, "one", "10.0.1.1"));
    TakeEvery(budget, admin, "10.0.3.1", "", HttpSite::Administration, 2);
    TakeEvery(budget, admin, "10.0.3.2", "", HttpSite::Administration, 2);
    ASSERT_EQ(admin.tickets.size(), 4u);
    // The domain's share is full: the place comes from that domain, though another domain
    // holds a heavier address of unfinished heads (all arriving for longer than a client takes).
    budget.SetStaleAge(std::chrono::milliseconds(0));
    TakeEvery(budget, visitor, "198.51.100.9", "one", HttpSite::Domain, 1);
    ASSERT_EQ(visitor.tickets.size(), 1u);
    EXPECT_EQ(one.dropped, std::vector<std::string>{"10.0.0.1#0"});
    EXPECT_EQ(budget.InUse(HttpSite::Domain), 4u + held);
    // The administration site takes its place from its own.
    TakeEvery(budget, visitor, "198.51.100.10", "", HttpSite::Administration, 1);
    ASSERT_EQ(visitor.tickets.size(), 2u);
    EXPECT_EQ(admin.dropped, std::vector<std::string>{"10.0.3.1#0"});
    EXPECT_EQ(one.dropped.size(), 1u);
    EXPECT_TRUE(two.dropped.empty());
}

// Work does not stand above fairness: once nothing is idle, an owner holding more than an equal
// part of a full site gives up its body or answer moving least to a newcomer holding less, while
// owners within their part keep theirs, and what the server itself works on stays.
TEST(ConnectionBudgetTest, AnOwnerOverItsEqualPartGivesUpItsUnitMovingLeastEvenAtWork) {
    using std::chrono::seconds;
    using Yield = CConnectionBudget::Yield;
    struct Row {
        const char* name;
        // Units at work of the addresses 10.0.0.1, .2, ...: the first of the first address moved
        // least.
        std::vector<size_t> held;
        // The units of the first address are answers the server works on.
        bool server_works;
        // The last unit of the second address is idle (below the floor rate).
        bool one_idle;
        // Newcomers of one unit each, and who gives way to them ("10.0.0.1#0", ...).
        std::vector<std::string> dropped;
        Yield why;
    };
    const Row rows[] = {
        {"the heaviest gives up its unit moving least",
         {5, 2, 1},
         false,
         false,
         {"10.0.0.1#0"},
         Yield::OverPart},
        {"newcomers take from the heaviest only, never from owners within their part",
         {6, 1, 1},
         false,
         false,
         {"10.0.0.1#0", "10.0.0.1#1", "10.0.0.1#2"},
         Yield::OverPart},
        {"where every owner holds one, nobody gives way",
         {1, 1, 1, 1, 1, 1, 1, 1},
         false,
         false,
         {},
         Yield::OverPart},
        {"what the server works on stays", {5, 2, 1}, true, false, {}, Yield::OverPart},
        {"an idle unit goes before one at work",
         {5, 2, 1},
         false,
         true,
         {"10.0.0.2#2"},
         Yield::Idle},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CConnectionBudget budget({8, 2, {8, 0}, 8, {4, 0}});
        budget.SetFloor(CConnectionBudget::kDefaultFloor, std::chrono::milliseconds(0));
        TakenPlaces held;
        const auto now = CConnectionBudget::Clock::now();
        for (size_t n = 0; n < row.held.size(); ++n) {
            const std::string address = "10.0.0." + std::to_string(n + 1);
            const size_t before = held.tickets.size();
            TakeEvery(budget, held, address.c_str(), "one", HttpSite::Domain, row.held[n]);
            ASSERT_EQ(held.tickets.size(), before + row.held[n]);
            for (size_t i = before; i < held.tickets.size(); ++i) {
                HttpTicket& ticket = held.tickets[i];
                ticket.HeadComplete();
                // Bodies at the rate, the later ones bought further ahead.
                ticket.Moved(int64_t{4096} * static_cast<int64_t>(i + 2), now);
                ticket.SetWorking(n == 0 && row.server_works);
            }
        }
        if (row.one_idle) {
            held.tickets[row.held[0] + 1] = HttpTicket();
            TakeEvery(budget, held, "10.0.0.2", "one", HttpSite::Domain, 1);
            held.tickets.back().HeadComplete();
            held.tickets.back().Moved(1, now - seconds(30));
        }
        ASSERT_EQ(budget.InUse(HttpSite::Domain), 8u);
        TakenPlaces newcomers;
        const size_t asked = std::max<size_t>(1, row.dropped.size());
        for (size_t n = 0; n < asked; ++n) {
            TakeEvery(budget, newcomers, ("203.0.113." + std::to_string(n + 1)).c_str(), "one",
                      HttpSite::Domain, 1);
        }
        EXPECT_EQ(newcomers.tickets.size(), row.dropped.size());
        EXPECT_EQ(held.dropped, row.dropped);
        for (const Yield why : held.why) {
            EXPECT_EQ(why, row.why);
        }
    }
}

// Of a domain's places an eighth is kept for requests answered in one turn: long requests take
// the rest. Among them too an idle one gives way first, then one of an owner over its equal part;
// owners of one each are refused, naming the domain.
TEST(ConnectionBudgetTest, LongRequestsLeaveTheDomainItsPartForOneTurn) {
    using Yield = CConnectionBudget::Yield;
    using std::chrono::seconds;
    CConnectionBudget budget({16, 2, {16, 0}, 16, {4, 0}});
    budget.SetFloor(CConnectionBudget::kDefaultFloor, std::chrono::milliseconds(0));
    EXPECT_EQ(budget.LongBound("one"), 14u);
    const auto now = CConnectionBudget::Clock::now();
    const auto take_long = [&](TakenPlaces& taken, const std::string& address, int64_t moved,
                               CConnectionBudget::Clock::time_point when) {
        const size_t before = taken.tickets.size();
        TakeEvery(budget, taken, address.c_str(), "one", HttpSite::Domain, 1);
        if (taken.tickets.size() == before) {
            return CShareLevel::Server;
        }
        HttpTicket& ticket = taken.tickets.back();
        ticket.HeadComplete();
        ticket.Moved(moved, when);
        return ticket.BeginLong();
    };
    TakenPlaces heavy, light, late, pages;
    for (int n = 0; n < 10; ++n) {
        // The later ones bought further ahead: the first moved least.
        EXPECT_EQ(take_long(heavy, "10.0.0.1", 4096 * (n + 2), now), CShareLevel::None);
    }
    for (int n = 1; n <= 3; ++n) {
        EXPECT_EQ(take_long(light, "10.0.1." + std::to_string(n), 1 << 20, now), CShareLevel::None);
    }
    EXPECT_EQ(take_long(light, "10.0.1.4", 1, now - seconds(30)), CShareLevel::None);
    EXPECT_EQ(budget.LongInUse("one"), 14u);

    // A page still finds its place; uploads of newcomers take the idle one's, then that of the
    // heaviest's upload moving least.
    TakeEvery(budget, pages, "198.51.100.1", "one", HttpSite::Domain, 1);
    ASSERT_EQ(pages.tickets.size(), 1u);
    EXPECT_EQ(take_long(late, "203.0.113.1", 1 << 20, now), CShareLevel::None);
    EXPECT_EQ(light.dropped, std::vector<std::string>{"10.0.1.4#0"});
    EXPECT_EQ(light.why, std::vector<Yield>{Yield::Idle});
    EXPECT_EQ(take_long(late, "203.0.113.2", 1 << 20, now), CShareLevel::None);
    EXPECT_EQ(heavy.dropped, std::vector<std::string>{"10.0.0.1#0"});
    EXPECT_EQ(heavy.why, std::vector<Yield>{Yield::OverPart});
    EXPECT_EQ(budget.LongInUse("one"), 14u);

    // Owners of one long request each: the next is refused, and its place stays for one turn.
    heavy.tickets.clear();
    for (int n = 5; n <= 13; ++n) {
        EXPECT_EQ(take_long(light, "10.0.1." + std::to_string(n), 1 << 20, now), CShareLevel::None);
    }
    EXPECT_EQ(take_long(late, "203.0.113.3", 1 << 20, now), CShareLevel::Group);
    EXPECT_EQ(light.dropped.size(), 1u);
    EXPECT_EQ(budget.LongInUse("one"), 14u);
    EXPECT_EQ(budget.InUse(), 16u);
    late.tickets.clear();
    light.tickets.clear();
    pages.tickets.clear();
    EXPECT_EQ(budget.LongInUse("one"), 0u);
    EXPECT_EQ(budget.InUse(), 0u);
}

// The places follow the process's open-file limit: a quarter of it, never fewer than the
// smallest limit always gave and never more than the most that makes sense.
TEST(ConnectionBudgetTest, ThePlacesFollowTheOpenFileLimit) {
    struct Row {
        const char* name;
        std::size_t open_files;
        std::size_t places;
    };
    const Row rows[] = {
        {"a small limit keeps the fixed places", 256, 1024},
        {"the default soft limit", 1024, 1024},
        {"a quarter of a larger limit", 20000, 5000},
        {"a huge limit stops at the most", std::size_t{1} << 20, CConnectionBudget::kMostPlaces},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CConnectionBudget::Limits limits = CConnectionBudget::LimitsFor(row.open_files);
        EXPECT_EQ(limits.Sites.Total + limits.Administration.Total, row.places);
        EXPECT_EQ(limits.Administration.Total, row.places / 8);
        EXPECT_EQ(limits.DomainShare, limits.Sites.Total * 3 / 4);
        EXPECT_EQ(limits.PerAccount, limits.Sites.Total / 4);
        EXPECT_EQ(limits.Sites.Line, limits.Sites.Total / 4);
        EXPECT_EQ(limits.PerAddress, CConnectionBudget::kHttpLimits.PerAddress);
    }
    const CConnectionBudget::Limits smallest = CConnectionBudget::LimitsFor(1024);
    EXPECT_EQ(smallest.Sites.Total, CConnectionBudget::kHttpLimits.Sites.Total);
    EXPECT_EQ(smallest.DomainShare, CConnectionBudget::kHttpLimits.DomainShare);
    EXPECT_EQ(smallest.Administration.Reserve,
              CConnectionBudget::kHttpLimits.Administration.Reserve);
}

// Newcomers refused before they sent a request may wait for it, as many as the line holds and
// a light address's number from one address.
TEST(ConnectionBudgetTest, RefusedNewcomersWaitForTheirRequestWithinBounds) {
    CConnectionBudget budget({4, 2, {8, 0, 3}, 8, {4, 0, 1}});
    EXPECT_TRUE(budget.AwaitRequest(HttpSite::Domain, "10.0.0.1"));
    EXPECT_TRUE(budget.AwaitRequest(HttpSite::Domain, "10.0.0.1"));
    EXPECT_FALSE(budget.AwaitRequest(HttpSite::Domain, "10.0.0.1")) << "a light address's number";
    EXPECT_TRUE(budget.AwaitRequest(HttpSite::Domain, "10.0.0.2"));
    EXPECT_FALSE(budget.AwaitRequest(HttpSite::Domain, "10.0.0.3")) << "the line's number";
    EXPECT_TRUE(budget.AwaitRequest(HttpSite::Administration, "10.0.0.3")) << "each site apart";
    budget.StopAwaitingRequest(HttpSite::Domain, "10.0.0.1");
    EXPECT_TRUE(budget.AwaitRequest(HttpSite::Domain, "10.0.0.3"));
}

}  // namespace
