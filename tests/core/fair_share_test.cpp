#include "core/fair_share.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

CShareOwner Owner(const std::string& group, const std::string& member) {
    return CShareOwner{group, member};
}

// Takes units for owner while the share grants them; the count.
size_t Fill(CFairShare& share, const CShareOwner& owner, size_t most = 100000) {
    size_t taken = 0;
    while (taken < most && share.Ask(owner).Granted()) {
        share.Take(owner);
        ++taken;
    }
    return taken;
}

CFairShare::Limits KeptRoom(size_t capacity) {
    CFairShare::Limits limits;
    limits.capacity = capacity;
    limits.member_part = {1, 2};
    limits.group_part = {1, 2};
    return limits;
}

}  // namespace

TEST(FairShare, OwnersOfAddressesAndAccounts) {
    struct Row {
        const char* address;
        const char* group;
        const char* member;
    };
    const Row rows[] = {
        {"192.0.2.77", "192.0.2.0/24", "192.0.2.77"},
        {"2001:db8:1:2:3::9", "2001:db8:1::/48", "2001:db8:1:2::/64"},
        {"not an address", "not an address", "not an address"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.address);
        const CShareOwner owner = g_ShareOwnerOfAddress(row.address);
        EXPECT_EQ(owner.group, row.group);
        EXPECT_EQ(owner.member, row.member);
    }
    EXPECT_EQ(g_ShareOwnerOfAccount("demo", "Bob"), g_ShareOwnerOfAccount("demo", "bob"));
}

// Where units cannot be taken back: a member alone takes half of what the newcomers' room
// leaves; newcomers then take their first units from the room until the pool is full.
TEST(FairShare, RoomKeptForNewcomersOfTheGroup) {
    CFairShare share(KeptRoom(512));
    EXPECT_EQ(Fill(share, Owner("d1", "u1")), 224u);
    EXPECT_EQ(share.Ask(Owner("d1", "u1")).refused, CShareLevel::Member);
    EXPECT_EQ(Fill(share, Owner("d1", "u2")), 112u);
    size_t newcomers = 0;
    while (share.Ask(Owner("d1", "n" + std::to_string(newcomers))).Granted()) {
        share.Take(Owner("d1", "n" + std::to_string(newcomers)));
        ++newcomers;
    }
    EXPECT_EQ(share.Held(), 512u);
    EXPECT_EQ(share.Ask(Owner("d1", "last")).refused, CShareLevel::Server);
    // Nobody is asked to give way where units cannot.
    EXPECT_FALSE(share.Ask(Owner("d2", "first")).has_giver);
}

// While another group may come, a group holds half of what the others leave, and its members
// share that outside its own room: two of them leave a third its first unit.
TEST(FairShare, AGroupKeepsToItsPartWhileAnotherMayCome) {
    CFairShare share(KeptRoom(512), [](const std::string&) { return true; });
    const size_t first = Fill(share, Owner("d1", "u1"));
    const size_t second = Fill(share, Owner("d1", "u2"));
    const size_t domain_allowance = share.GroupAllowance("d1");
    EXPECT_EQ(domain_allowance, 256u);
    EXPECT_EQ(first, 224u);
    EXPECT_LT(first + second, domain_allowance);
    EXPECT_TRUE(share.Ask(Owner("d1", "u3")).Granted());
    // A thousand accounts take no more than their domain may.
    for (int i = 0; i < 1000; ++i) {
        Fill(share, Owner("d1", "n" + std::to_string(i)), 3);
    }
    EXPECT_EQ(share.Held("d1"), domain_allowance);
    EXPECT_EQ(share.Ask(Owner("d1", "more")).refused, CShareLevel::Group);
    // Another domain's first account gets in, and grows to its part of what d1 leaves.
    EXPECT_GT(Fill(share, Owner("d2", "v1")), 1u);
}

TEST(FairShare, AGroupAloneTakesAllWhenNoOtherMayCome) {
    CFairShare share(KeptRoom(512), [](const std::string&) { return false; });
    for (int i = 0; i < 100; ++i) {
        Fill(share, Owner("d1", "u" + std::to_string(i)));
    }
    EXPECT_EQ(share.Held("d1"), 512u);
}

// Where only the predicate tells whether a group may take more, groups that hold units but may
// take no more (their door closed) leave the one that may the rest; by default they bind it.
TEST(FairShare, HoldersBindOthersUnlessOnlyThePredicateDecides) {
    struct Row {
        const char* name;
        bool holders_contest;
        size_t d1_takes;
    };
    const Row rows[] = {
        {"holders bind", true, (512 - 100) / 2},
        {"only the predicate decides", false, 512 - 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CFairShare::Limits limits = KeptRoom(512);
        limits.holders_contest = row.holders_contest;
        // d2 took its sessions while it could; now only d1 may take more.
        bool d2_open = true;
        CFairShare share(limits,
                         [&](const std::string& group) { return d2_open && group != "d2"; });
        for (int i = 0; i < 100; ++i) {
            Fill(share, Owner("d2", "v" + std::to_string(i)), 1);
        }
        ASSERT_EQ(share.Held("d2"), 100u);
        d2_open = false;
        for (int i = 0; i < 1000; ++i) {
            Fill(share, Owner("d1", "u" + std::to_string(i)), 1);
        }
        EXPECT_EQ(share.Held("d1"), row.d1_takes);
    }
}

TEST(FairShare, AMemberCapHoldsWhateverIsFree) {
    CFairShare::Limits limits;
    limits.capacity = 64;
    limits.member_room = {0, 1};
    limits.member_cap = 4;
    limits.units_give_way = true;
    CFairShare share(limits);
    EXPECT_EQ(Fill(share, Owner("d1", "u1")), 4u);
    const CFairShare::Verdict verdict = share.Ask(Owner("d1", "u1"));
    EXPECT_EQ(verdict.refused, CShareLevel::Member);
    EXPECT_FALSE(verdict.has_giver);
}

// Where units give way, an owner alone fills the pool; a newcomer makes the heaviest give one up,
// a group first, then its heaviest member; one at an equal part makes nobody give way.
TEST(FairShare, TheHeaviestGivesWayToANewcomer) {
    CFairShare::Limits limits;
    limits.capacity = 12;
    limits.member_room = {0, 1};
    limits.units_give_way = true;
    struct Row {
        const char* name;
        std::vector<std::pair<CShareOwner, size_t>> held;
        CShareOwner asker;
        bool gives;
        CShareOwner giver;
    };
    const Row rows[] = {
        {"another group's newcomer: the heaviest group's heaviest member",
         {{Owner("d1", "a"), 3}, {Owner("d1", "b"), 7}, {Owner("d2", "c"), 2}},
         Owner("d3", "x"),
         true,
         Owner("d1", "b")},
        {"a newcomer of the heaviest group: its own heaviest member",
         {{Owner("d1", "a"), 4}, {Owner("d1", "b"), 4}, {Owner("d2", "c"), 4}},
         Owner("d1", "x"),
         true,
         Owner("d1", "a")},
        {"every group at an equal part and one member each: nobody",
         {{Owner("d1", "a"), 6}, {Owner("d2", "b"), 6}},
         Owner("d2", "b"),
         false,
         {}},
        {"the asker's own units never give way to it",
         {{Owner("d1", "a"), 12}},
         Owner("d1", "a"),
         false,
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CFairShare share(limits);
        for (const auto& held : row.held) {
            share.Take(held.first, held.second);
        }
        const CFairShare::Verdict verdict = share.Ask(row.asker);
        EXPECT_FALSE(verdict.Granted());
        EXPECT_EQ(verdict.has_giver, row.gives);
        if (row.gives) {
            EXPECT_EQ(verdict.giver, row.giver);
        }
    }
}

// Where units give way, a room kept for newcomers costs an owner alone what a newcomer could take
// from it instead: it is kept only while none of the held units may give way.
TEST(FairShare, ARoomIsKeptOnlyWhileNoHeldUnitMayGiveWay) {
    struct Row {
        const char* name;
        bool may_give;
        size_t alone;
        bool newcomer_has_giver;
    };
    const Row rows[] = {
        {"units that may give way", true, 64, true},
        {"none that may", false, 64 - 8, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CFairShare::Limits limits;
        limits.capacity = 64;
        limits.member_room = {1, 8};
        limits.units_give_way = true;
        CFairShare share(limits);
        const auto may_give = [&row](const CShareOwner&) { return row.may_give; };
        size_t alone = 0;
        while (share.Ask(Owner("d1", "u1"), 1, may_give).Granted()) {
            share.Take(Owner("d1", "u1"));
            ++alone;
        }
        EXPECT_EQ(alone, row.alone);
        const CFairShare::Verdict verdict = share.Ask(Owner("d1", "late"), 1, may_give);
        EXPECT_EQ(verdict.Granted() || verdict.has_giver, true);
        EXPECT_EQ(verdict.has_giver, row.newcomer_has_giver);
    }
}

// Ties go to whoever began to hold first, never to the name: the pool before a login is full of
// single connections from many addresses, and a newcomer takes the place of the oldest.
TEST(FairShare, TiesGoToAge) {
    CFairShare::Limits limits;
    limits.capacity = 4;
    limits.member_room = {0, 1};
    limits.units_give_way = true;
    limits.newcomer_displaces_equal = true;
    CFairShare share(limits);
    for (const char* block : {"z", "c", "m", "a"}) {
        share.Take(Owner(block, "1"));
    }
    CFairShare::Verdict verdict = share.Ask(Owner("b", "1"));
    ASSERT_TRUE(verdict.has_giver);
    EXPECT_EQ(verdict.giver, Owner("z", "1"));
    share.Give(verdict.giver);
    share.Take(Owner("b", "1"));
    verdict = share.Ask(Owner("y", "1"));
    ASSERT_TRUE(verdict.has_giver);
    EXPECT_EQ(verdict.giver, Owner("c", "1"));
    // Without the rule, equals keep their units.
    limits.newcomer_displaces_equal = false;
    share.SetLimits(limits);
    EXPECT_FALSE(share.Ask(Owner("y", "1")).has_giver);

    CShareOwner heaviest;
    ASSERT_TRUE(share.Heaviest({}, heaviest));
    EXPECT_EQ(heaviest, Owner("c", "1"));
    ASSERT_TRUE(
        share.Heaviest([](const CShareOwner& owner) { return owner.group != "c"; }, heaviest));
    EXPECT_EQ(heaviest, Owner("m", "1"));
}

TEST(FairShare, GivingBackForgetsOwners) {
    CFairShare share(KeptRoom(16));
    share.Take(Owner("d1", "a"), 3);
    share.Take(Owner("d2", "b"), 1);
    EXPECT_TRUE(share.Lighter(Owner("d2", "b"), Owner("d1", "a")));
    share.Give(Owner("d1", "a"), 5);
    EXPECT_EQ(share.Held(), 1u);
    EXPECT_EQ(share.Groups(), 1u);
    EXPECT_EQ(share.Since(Owner("d1", "a")), 0u);
    share.Give(Owner("nobody", "x"));
    EXPECT_EQ(share.Held(), 1u);
}

// Claim takes where granted; where a giver is named, the pool's unit of it goes first, and where
// the pool has none that can give way, nothing changes.
TEST(FairShare, AClaimTakesTheGiversUnitBackFirst) {
    CFairShare::Limits limits;
    limits.capacity = 4;
    limits.member_room = {0, 1};
    limits.member_cap = 3;
    limits.units_give_way = true;
    struct Row {
        const char* name;
        CShareOwner asker;
        // What the pool answers when asked for the giver's unit.
        bool pool_gives;
        CShareLevel refused;
        std::vector<CShareOwner> asked_of;
        size_t heavy_after;
    };
    const Row rows[] = {
        {"a newcomer, the heavy one's unit given back",
         Owner("d2", "new"),
         true,
         CShareLevel::None,
         {Owner("d1", "heavy")},
         2},
        {"a newcomer, none of the heavy one's units able to give way",
         Owner("d2", "new"),
         false,
         CShareLevel::Server,
         {Owner("d1", "heavy")},
         3},
        {"the member's cap: nobody asked", Owner("d1", "heavy"), true, CShareLevel::Member, {}, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CFairShare share(limits);
        share.Take(Owner("d1", "heavy"), 3);
        share.Take(Owner("d1", "light"), 1);
        std::vector<CShareOwner> asked_of;
        const CFairShare::Verdict verdict =
            share.Claim(row.asker, 1, {}, [&](const CShareOwner& giver) {
                asked_of.push_back(giver);
                return row.pool_gives;
            });
        EXPECT_EQ(verdict.refused, row.refused);
        EXPECT_EQ(asked_of, row.asked_of);
        EXPECT_EQ(share.Held(Owner("d1", "heavy")), row.heavy_after);
        EXPECT_EQ(share.Held(row.asker),
                  row.asker.member == "new" ? (verdict.Granted() ? 1u : 0u) : row.heavy_after);
    }
}
