#include "share/share_properties.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace {

CShareOwner Owner(const std::string& group, const std::string& member) {
    return CShareOwner{group, member};
}

// Takes units for owner until the pool refuses or the driver's bound is reached; the count.
size_t Fill(CShareDriver& pool, const CShareOwner& owner, CShareDriver::Outcome* last = nullptr) {
    size_t taken = 0;
    while (taken < pool.Bound()) {
        const CShareDriver::Outcome outcome = pool.Take(owner);
        if (last) {
            *last = outcome;
        }
        if (!outcome.granted) {
            break;
        }
        ++taken;
    }
    return taken;
}

// Takes up to count units for members of group, one member after another as each reaches what
// the pool lets one member hold (a cap of the design, or the driver's bound), until the pool
// refuses a member its first unit; the owner of each unit taken, in order. Members are named after
// their group: some pools count an address across groups.
std::vector<CShareOwner> FillGroup(CShareDriver& pool, const std::string& group, size_t count) {
    std::vector<CShareOwner> taken;
    size_t member = 0;
    size_t held = 0;
    while (taken.size() < count) {
        if (held == pool.Bound()) {
            ++member;
            held = 0;
        }
        const CShareOwner owner = Owner(group, group + "-m" + std::to_string(member));
        const CShareDriver::Outcome outcome = pool.Take(owner);
        if (outcome.granted) {
            taken.push_back(owner);
            ++held;
        } else if (held > 0) {
            // The next member may still take its first unit from the group's room.
            ++member;
            held = 0;
        } else {
            break;
        }
    }
    return taken;
}

void ReleaseAll(CShareDriver& pool, const CShareOwner& owner) {
    for (size_t held = pool.Held(owner); held > 0; --held) {
        pool.Release(owner);
    }
}

// A newcomer's first unit: granted, and where another's unit made room, that of the owner
// holding the most.
void ExpectFirstUnit(CShareDriver& pool, const CShareOwner& newcomer,
                     const std::vector<CShareOwner>& heaviest) {
    const CShareDriver::Outcome outcome = pool.Take(newcomer);
    EXPECT_TRUE(outcome.granted) << newcomer.group << "/" << newcomer.member
                                 << " got no first unit";
    if (outcome.granted && outcome.displaced && !heaviest.empty()) {
        bool among = false;
        for (const CShareOwner& owner : heaviest) {
            among = among || owner == outcome.gave_way;
        }
        EXPECT_TRUE(among) << outcome.gave_way.group << "/" << outcome.gave_way.member
                           << " gave way, not the heaviest";
    }
}

// Asks of the pool what the properties ask, and holds every refusal to naming its level.
class CNamedRefusals : public CShareDriver {
public:
    explicit CNamedRefusals(CShareDriver& pool) : m_pool(pool) {}

    Outcome Take(const CShareOwner& owner) override {
        const Outcome outcome = m_pool.Take(owner);
        EXPECT_TRUE(outcome.granted || outcome.refused != CShareLevel::None)
            << owner.group << "/" << owner.member << " was refused without a level";
        return outcome;
    }
    void Release(const CShareOwner& owner) override { m_pool.Release(owner); }
    size_t Held(const CShareOwner& owner) override { return m_pool.Held(owner); }
    size_t HeldByGroup(const std::string& group) override { return m_pool.HeldByGroup(group); }
    bool UnitsGiveWay() const override { return m_pool.UnitsGiveWay(); }
    size_t AloneAtLeast() const override { return m_pool.AloneAtLeast(); }
    size_t GroupAloneAtLeast() const override { return m_pool.GroupAloneAtLeast(); }
    bool OnlyGroup(const std::string& group) override { return m_pool.OnlyGroup(group); }
    bool MarkActive(const CShareOwner& owner) override { return m_pool.MarkActive(owner); }
    bool Trickle(const CShareOwner& owner) override { return m_pool.Trickle(owner); }
    bool BytesPastStageDeadline(const CShareOwner& owner) override {
        return m_pool.BytesPastStageDeadline(owner);
    }
    bool Wait(const CShareOwner& owner) override { return m_pool.Wait(owner); }
    size_t AccountPart() const override { return m_pool.AccountPart(); }
    bool TakeAsAccount(const CShareOwner& account, const std::string& address) override {
        return m_pool.TakeAsAccount(account, address);
    }
    bool WorkGivesWayOverPart() const override { return m_pool.WorkGivesWayOverPart(); }
    size_t OneTurnPart() const override { return m_pool.OneTurnPart(); }
    bool TakeLong(const CShareOwner& owner) override { return m_pool.TakeLong(owner); }
    bool Elapse(std::chrono::milliseconds time) override { return m_pool.Elapse(time); }
    bool SendNoise(const CShareOwner& owner) override { return m_pool.SendNoise(owner); }
    std::chrono::milliseconds StageDeadline() const override { return m_pool.StageDeadline(); }
    std::chrono::milliseconds AskToAuthenticate(const CShareOwner& owner) override {
        return m_pool.AskToAuthenticate(owner);
    }
    bool Queue(const CShareOwner& owner) override { return m_pool.Queue(owner); }
    Outcome AskAgain(const CShareOwner& owner) override { return m_pool.AskAgain(owner); }
    bool WorkGivesWayAbovePart() const override { return m_pool.WorkGivesWayAbovePart(); }
    bool QueueSilently(const CShareOwner& owner) override { return m_pool.QueueSilently(owner); }
    bool QueueAnswered(const CShareOwner& owner, bool& answered) override {
        return m_pool.QueueAnswered(owner, answered);
    }
    bool SharedByDomain() const override { return m_pool.SharedByDomain(); }
    Outcome TakeAt(const std::string& domain, const CShareOwner& owner) override {
        const Outcome outcome = m_pool.TakeAt(domain, owner);
        EXPECT_TRUE(outcome.granted || outcome.refused != CShareLevel::None)
            << owner.group << "/" << owner.member << " was refused without a level";
        return outcome;
    }
    size_t Capacity() const override { return m_pool.Capacity(); }
    size_t Bound() const override { return m_pool.Bound(); }

private:
    CShareDriver& m_pool;
};

// The owners of the units, each once, in the order they first took one.
std::vector<CShareOwner> OwnersOf(const std::vector<CShareOwner>& units) {
    std::vector<CShareOwner> owners;
    for (const CShareOwner& owner : units) {
        if (std::find(owners.begin(), owners.end(), owner) == owners.end()) {
            owners.push_back(owner);
        }
    }
    return owners;
}

// The group fills all it may; each of its owners then is made what mark makes it (false: the
// pool has no such notion), and a newcomer of the group must get its first unit in place of
// one of theirs.
void ExpectNewcomerDisplaces(CShareDriver& pool,
                             const std::function<bool(const CShareOwner&)>& mark) {
    const std::vector<CShareOwner> held = OwnersOf(FillGroup(pool, "d1", pool.Capacity()));
    ASSERT_FALSE(held.empty());
    for (const CShareOwner& owner : held) {
        if (!mark(owner)) {
            return;
        }
    }
    const CShareDriver::Outcome outcome = pool.Take(Owner("d1", "late"));
    EXPECT_TRUE(outcome.granted && outcome.displaced) << "nobody gave way to the newcomer";
}

// Members of group, one unit each, named apart from those of FillGroup.
std::vector<CShareOwner> Siblings(const std::string& group, size_t count) {
    std::vector<CShareOwner> siblings;
    for (size_t i = 0; i < count; ++i) {
        siblings.push_back(Owner(group, group + "-s" + std::to_string(i)));
    }
    return siblings;
}

struct Property {
    const char* name;
    std::function<void(CShareDriver&)> check;
};

CShareOwner Stranger(size_t n) {
    return Owner("n" + std::to_string(n), "n" + std::to_string(n) + "-m");
}

// Where an owner above its equal part gives way at work, an owner holding the whole pool would
// give way before any deadline: owner then holds one unit, and owners of one unit each fill the
// rest, asking to authenticate so that they stay at work past owner's deadlines. Elsewhere owner
// fills the pool.
void FillForOneOwner(CShareDriver& pool, const CShareOwner& owner) {
    if (!pool.WorkGivesWayAbovePart()) {
        Fill(pool, owner);
        return;
    }
    ASSERT_TRUE(pool.Take(owner).granted);
    for (size_t i = 1; i < pool.Capacity(); ++i) {
        const CShareOwner other = Owner("k" + std::to_string(i), "k-m" + std::to_string(i));
        ASSERT_TRUE(pool.Take(other).granted);
        pool.AskToAuthenticate(other);
    }
}

// The owner's units make `steps` steps, then receive only bytes that complete none: strangers
// never take their place before the stage's deadline, and take it once it has passed.
void ExpectNoiseMovesNoDeadline(CShareDriver& pool, int steps) {
    const std::chrono::milliseconds deadline = pool.StageDeadline();
    if (deadline.count() == 0) {
        return;
    }
    const CShareOwner busy = Owner("d1", "u1");
    FillForOneOwner(pool, busy);
    for (int step = 0; step < steps; ++step) {
        ASSERT_TRUE(pool.MarkActive(busy));
    }
    size_t strangers = 0;
    for (int quarter = 1; quarter < 4; ++quarter) {
        pool.Elapse(deadline / 4);
        ASSERT_TRUE(pool.SendNoise(busy));
        // As many as the pool holds, so that it is full and some must find a place to take.
        for (size_t i = 0; i < pool.Capacity(); ++i) {
            const CShareDriver::Outcome outcome = pool.Take(Stranger(strangers++));
            EXPECT_FALSE(outcome.displaced && outcome.gave_way == busy)
                << "a unit within its stage's deadline gave way";
        }
    }
    pool.Elapse(deadline - 3 * (deadline / 4));
    ASSERT_TRUE(pool.SendNoise(busy));
    const CShareDriver::Outcome outcome = pool.Take(Stranger(strangers++));
    EXPECT_TRUE(outcome.granted && outcome.displaced && outcome.gave_way == busy)
        << "bytes that completed no step kept a unit past its stage's deadline";
}

// The pool is filled by owners of one unit each, every unit at work: strangers take none of
// their places.
void ExpectOwnersWithinTheirPartKeepTheirUnitsAtWork(CShareDriver& pool) {
    std::vector<CShareOwner> holders;
    for (size_t i = 0; i < pool.Capacity(); ++i) {
        const CShareOwner holder = Owner("h" + std::to_string(i), "h-m" + std::to_string(i));
        if (!pool.Take(holder).granted) {
            break;
        }
        ASSERT_TRUE(pool.MarkActive(holder));
        holders.push_back(holder);
    }
    for (size_t i = 0; i < std::min<size_t>(64, pool.Bound()); ++i) {
        const CShareDriver::Outcome outcome = pool.Take(Stranger(i));
        EXPECT_FALSE(outcome.displaced) << "a stranger took the place of a unit at work of "
                                        << outcome.gave_way.group << ", within its equal part";
    }
}

// Members of one group, one unit each and at work, until the pool is full; the holders. Where an
// owner above its equal part gives way at work, each is a group of its own.
std::vector<CShareOwner> FillAtWork(CShareDriver& pool) {
    std::vector<CShareOwner> holders;
    const bool apart = pool.WorkGivesWayAbovePart();
    for (size_t i = 0; i < pool.Capacity(); ++i) {
        const std::string n = std::to_string(i);
        const CShareOwner holder = apart ? Owner("h" + n, "h-m" + n) : Owner("h", "h-m" + n);
        if (!pool.Take(holder).granted) {
            break;
        }
        pool.MarkActive(holder);
        holders.push_back(holder);
    }
    return holders;
}

const std::vector<Property>& Properties() {
    static const std::vector<Property> properties = {
        {"an owner alone uses the pool, and all of it again once it gave it back",
         [](CShareDriver& pool) {
             const CShareOwner alone = Owner("d1", "u1");
             CShareDriver::Outcome last;
             const size_t first = Fill(pool, alone, &last);
             EXPECT_GE(first, std::min(pool.AloneAtLeast(), pool.Bound()));
             if (first < pool.Bound()) {
                 EXPECT_NE(last.refused, CShareLevel::None) << "a refusal names its level";
             }
             ReleaseAll(pool, alone);
             EXPECT_EQ(pool.HeldByGroup("d1"), 0u);
             EXPECT_EQ(Fill(pool, alone), first);
         }},
        {"a newcomer of the same group gets its first unit beside an owner that took all",
         [](CShareDriver& pool) {
             Fill(pool, Owner("d1", "u1"));
             ExpectFirstUnit(pool, Owner("d1", "late"), {Owner("d1", "u1")});
         }},
        {"a newcomer of another group gets its first unit beside an owner that took all",
         [](CShareDriver& pool) {
             Fill(pool, Owner("d1", "u1"));
             ExpectFirstUnit(pool, Owner("d2", "first"), {Owner("d1", "u1")});
         }},
        {"two members of a group that take all they can leave a third its first unit",
         [](CShareDriver& pool) {
             // Another group holds a unit: the group's own share binds.
             ASSERT_TRUE(pool.Take(Owner("d2", "v1")).granted);
             Fill(pool, Owner("d1", "u1"));
             Fill(pool, Owner("d1", "u2"));
             ExpectFirstUnit(pool, Owner("d1", "u3"), {Owner("d1", "u1"), Owner("d1", "u2")});
         }},
        {"six hundred members of one group leave another group its first unit",
         [](CShareDriver& pool) {
             std::vector<CShareOwner> many;
             for (int i = 0; i < 600; ++i) {
                 many.push_back(Owner("d1", "u" + std::to_string(i)));
             }
             for (const CShareOwner& owner : many) {
                 pool.Take(owner);
             }
             for (int round = 0; round < 4; ++round) {
                 for (size_t i = 0; i < 8; ++i) {
                     Fill(pool, many[i]);
                 }
             }
             std::vector<CShareOwner> heaviest(many.begin(), many.begin() + 8);
             ExpectFirstUnit(pool, Owner("d2", "v1"), {});
         }},
        {"a group alone takes at least what the server gave it before the share",
         [](CShareDriver& pool) {
             // A server of one domain where the pool can be told so.
             pool.OnlyGroup("d1");
             FillGroup(pool, "d1", pool.Capacity());
             EXPECT_GE(pool.HeldByGroup("d1"), pool.GroupAloneAtLeast());
         }},
        {"many members of one group, one unit each, are refused only once it holds a fair part",
         [](CShareDriver& pool) {
             ASSERT_TRUE(pool.Take(Owner("d2", "v1")).granted);
             for (const CShareOwner& sibling :
                  Siblings("d1", std::min<size_t>(600, pool.Capacity()))) {
                 if (!pool.Take(sibling).granted) {
                     // A third: what a group holds beside another that may take as much.
                     EXPECT_GE(pool.HeldByGroup("d1") * 3, pool.Capacity())
                         << sibling.member << " refused while the pool is mostly free";
                     break;
                 }
             }
         }},
        {"members of a group that took all they can, and many siblings, leave another its first "
         "unit",
         [](CShareDriver& pool) {
             ASSERT_TRUE(pool.Take(Owner("d2", "v1")).granted);
             const std::vector<CShareOwner> heavy = {Owner("d1", "u1"), Owner("d1", "u2")};
             for (const CShareOwner& owner : heavy) {
                 Fill(pool, owner);
             }
             std::vector<CShareOwner> held;
             for (const CShareOwner& sibling :
                  Siblings("d1", std::min<size_t>(600, pool.Capacity() / 4))) {
                 if (pool.Take(sibling).granted) {
                     held.push_back(sibling);
                 }
             }
             const CShareOwner late = Owner("d1", "late");
             if (pool.UnitsGiveWay()) {
                 ExpectFirstUnit(pool, late, heavy);
                 return;
             }
             if (pool.Take(late).granted) {
                 return;
             }
             // Where units cannot give way the newcomer waits for one of theirs, which those
             // that took all they can do not take first.
             ASSERT_FALSE(held.empty());
             pool.Release(held.back());
             for (const CShareOwner& owner : heavy) {
                 EXPECT_FALSE(pool.Take(owner).granted) << owner.member << " took the place";
             }
             ExpectFirstUnit(pool, late, {});
         }},
        {"a unit moving bytes never gives way to a stranger",
         [](CShareDriver& pool) {
             if (pool.WorkGivesWayAbovePart()) {
                 // Only a unit of an owner within its equal part keeps its place at work.
                 ExpectOwnersWithinTheirPartKeepTheirUnitsAtWork(pool);
                 return;
             }
             const CShareOwner busy = Owner("d1", "u1");
             Fill(pool, busy);
             if (!pool.MarkActive(busy)) {
                 return;
             }
             for (size_t i = 0; i < std::min<size_t>(64, pool.Bound()); ++i) {
                 const CShareDriver::Outcome outcome =
                     pool.Take(Owner("n" + std::to_string(i), "n" + std::to_string(i) + "-m"));
                 EXPECT_FALSE(outcome.displaced && outcome.gave_way == busy)
                     << "a stranger took the place of a unit at work";
             }
         }},
        {"a unit below the floor rate is idle whatever its last byte",
         [](CShareDriver& pool) {
             ExpectNewcomerDisplaces(pool,
                                     [&](const CShareOwner& owner) { return pool.Trickle(owner); });
         }},
        {"a stage's deadline is not moved by bytes",
         [](CShareDriver& pool) {
             ExpectNewcomerDisplaces(pool, [&](const CShareOwner& owner) {
                 return pool.BytesPastStageDeadline(owner);
             });
         }},
        {"a newcomer waiting for a place is served as one frees, before a later one",
         [](CShareDriver& pool) {
             const std::vector<CShareOwner> held = FillGroup(pool, "d1", pool.Capacity());
             ASSERT_GE(held.size(), 2u);
             for (const CShareOwner& owner : OwnersOf(held)) {
                 if (!pool.MarkActive(owner)) {
                     return;
                 }
             }
             const CShareOwner first = Owner("d1", "first");
             const CShareOwner second = Owner("d1", "second");
             if (!pool.Wait(first)) {
                 return;
             }
             ASSERT_TRUE(pool.Wait(second));
             pool.Release(held.back());
             EXPECT_EQ(pool.Held(first), 1u) << "the first to wait got the place that freed";
             EXPECT_EQ(pool.Held(second), 0u);
             // A stranger who comes now is behind the one still waiting.
             EXPECT_FALSE(pool.Take(Owner("d1", "later")).granted);
             pool.Release(held.front());
             EXPECT_EQ(pool.Held(second), 1u);
             EXPECT_EQ(pool.Held(Owner("d1", "later")), 0u);
         }},
        {"one account keeps to its part, from any address",
         [](CShareDriver& pool) {
             const size_t part = pool.AccountPart();
             if (part == 0) {
                 return;
             }
             const CShareOwner alice = Owner("d1", "alice");
             size_t taken = 0;
             while (taken < part + 8 &&
                    pool.TakeAsAccount(alice, "alice-" + std::to_string(taken))) {
                 ++taken;
             }
             EXPECT_EQ(taken, part);
             EXPECT_TRUE(pool.TakeAsAccount(Owner("d1", "bob"), "bob-0"));
             ExpectFirstUnit(pool, Owner("d1", "visitor"), {});
             ExpectFirstUnit(pool, Owner("d2", "visitor"), {});
         }},
        {"an owner over its equal part gives up a unit at work to a newcomer under its part",
         [](CShareDriver& pool) {
             if (!pool.WorkGivesWayOverPart()) {
                 return;
             }
             const CShareOwner heavy = Owner("d1", "heavy");
             const size_t held = Fill(pool, heavy);
             ASSERT_TRUE(pool.MarkActive(heavy));
             // Siblings of one unit each, at work, until one is refused: once the group is full
             // they take units of the heavy owner only, and only while it holds more than they.
             size_t displaced = 0;
             for (const CShareOwner& sibling : Siblings("d1", pool.Capacity())) {
                 const CShareDriver::Outcome outcome = pool.Take(sibling);
                 if (!outcome.granted) {
                     break;
                 }
                 pool.MarkActive(sibling);
                 if (outcome.displaced) {
                     EXPECT_EQ(outcome.gave_way, heavy)
                         << outcome.gave_way.member << " gave way within its equal part";
                     ++displaced;
                 }
             }
             EXPECT_GT(displaced, 0u) << "no unit at work gave way to a newcomer";
             EXPECT_LT(pool.Held(heavy), held);
             EXPECT_GT(pool.Held(heavy), 0u) << "the heavy owner keeps its equal part";
         }},
        {"part of a group's places is kept for what is answered in one turn",
         [](CShareDriver& pool) {
             const size_t part = pool.OneTurnPart();
             if (part == 0) {
                 return;
             }
             size_t long_units = 0;
             for (const CShareOwner& sibling : Siblings("d1", pool.Capacity())) {
                 if (!pool.TakeLong(sibling)) {
                     break;
                 }
                 ++long_units;
             }
             EXPECT_GT(long_units, 0u);
             EXPECT_LE(long_units + part, pool.GroupAloneAtLeast());
             for (size_t i = 0; i < part; ++i) {
                 const CShareOwner page = Owner("d1", "d1-p" + std::to_string(i));
                 EXPECT_TRUE(pool.Take(page).granted) << page.member << " found no place";
             }
         }},
        {"a stage's deadline is not moved by bytes that complete no step",
         [](CShareDriver& pool) { ExpectNoiseMovesNoDeadline(pool, 1); }},
        {"IGNORE messages after the key exchange are no progress",
         [](CShareDriver& pool) { ExpectNoiseMovesNoDeadline(pool, 3); }},
        {"a unit authenticating is not taken within the grace to type a password",
         [](CShareDriver& pool) {
             const CShareOwner typing = Owner("d1", "u1");
             constexpr std::chrono::milliseconds kTick{1};
             if (pool.WorkGivesWayAbovePart()) {
                 // One unit among owners of one each, who ask to authenticate a moment later.
                 ASSERT_TRUE(pool.Take(typing).granted);
             } else {
                 Fill(pool, typing);
             }
             const std::chrono::milliseconds grace = pool.AskToAuthenticate(typing);
             if (grace.count() == 0) {
                 return;
             }
             if (pool.WorkGivesWayAbovePart()) {
                 pool.Elapse(kTick);
                 for (size_t i = 1; i < pool.Capacity(); ++i) {
                     const CShareOwner other =
                         Owner("k" + std::to_string(i), "k-m" + std::to_string(i));
                     ASSERT_TRUE(pool.Take(other).granted);
                     pool.AskToAuthenticate(other);
                 }
                 pool.Elapse(grace - 2 * kTick);
             } else {
                 pool.Elapse(grace - kTick);
             }
             size_t strangers = 0;
             for (size_t i = 0; i < pool.Capacity(); ++i) {
                 const CShareDriver::Outcome outcome = pool.Take(Stranger(strangers++));
                 EXPECT_FALSE(outcome.displaced && outcome.gave_way == typing)
                     << "a unit authenticating gave way within the grace";
             }
             pool.Elapse(kTick);
             const CShareDriver::Outcome outcome = pool.Take(Stranger(strangers++));
             EXPECT_TRUE(outcome.granted && outcome.displaced && outcome.gave_way == typing)
                 << "a unit authenticating kept its place past the grace";
         }},
        {"a waiting newcomer is served before a later one",
         [](CShareDriver& pool) {
             const std::vector<CShareOwner> holders = FillAtWork(pool);
             const CShareOwner first = Owner("first", "first-m");
             const CShareOwner later = Owner("later", "later-m");
             if (!pool.Queue(first)) {
                 return;
             }
             ASSERT_GE(holders.size(), 2u);
             ASSERT_TRUE(pool.Queue(later));
             pool.Release(holders[0]);
             EXPECT_FALSE(pool.AskAgain(later).granted) << "a later newcomer went first";
             EXPECT_TRUE(pool.AskAgain(first).granted);
             pool.Release(holders[1]);
             EXPECT_TRUE(pool.AskAgain(later).granted);
         }},
        {"among equal holders the first to hold gives way, whatever their names",
         [](CShareDriver& pool) {
             const size_t half = pool.Capacity() / 2;
             if (!pool.UnitsGiveWay() || half < 2) {
                 return;
             }
             // "zz" began first and sorts last. Where the pool's own parts keep two groups from
             // holding half each, the two hold as much as both can.
             std::vector<CShareOwner> first = FillGroup(pool, "zz", half);
             const size_t second = FillGroup(pool, "aa", first.size()).size();
             ASSERT_GE(second, 2u);
             for (; first.size() > second; first.pop_back()) {
                 pool.Release(first.back());
             }
             // Newcomers of one unit each, until one needs a unit taken back.
             for (size_t i = 0; i < pool.Bound(); ++i) {
                 const CShareDriver::Outcome outcome =
                     pool.Take(Owner("n" + std::to_string(i), "n" + std::to_string(i) + "-m"));
                 if (!outcome.granted) {
                     break;
                 }
                 if (outcome.displaced) {
                     EXPECT_EQ(outcome.gave_way.group, "zz");
                     break;
                 }
             }
         }},
        {"an owner above its equal part gives up a unit at work to a newcomer under its part",
         [](CShareDriver& pool) {
             if (!pool.WorkGivesWayAbovePart()) {
                 return;
             }
             const CShareOwner heavy = Owner("d1", "u1");
             Fill(pool, heavy);
             ASSERT_TRUE(pool.MarkActive(heavy));
             // Members of its group holding none come, one unit each and at work, until one
             // finds the group or the pool full: that one gets a unit of the owner's.
             for (size_t i = 0; i < pool.Capacity(); ++i) {
                 const CShareOwner newcomer = Owner("d1", "d1-n" + std::to_string(i));
                 const CShareDriver::Outcome outcome = pool.Take(newcomer);
                 if (!outcome.granted || outcome.displaced) {
                     EXPECT_TRUE(outcome.granted && outcome.gave_way == heavy)
                         << "the owner holding the most kept its units at work";
                     return;
                 }
                 pool.MarkActive(newcomer);
             }
             ADD_FAILURE() << "the group was never full";
         }},
        {"a waiter that sent nothing holds no place in the line",
         [](CShareDriver& pool) {
             const std::vector<CShareOwner> holders = FillAtWork(pool);
             if (!pool.QueueSilently(Stranger(0))) {
                 return;
             }
             ASSERT_GE(holders.size(), 1u);
             // Twice as many as the pool: none of them keeps a talker out of the line.
             for (size_t i = 1; i < 2 * pool.Capacity(); ++i) {
                 EXPECT_TRUE(pool.QueueSilently(Stranger(i)));
             }
             const CShareOwner talker = Owner("talker", "talker-m");
             ASSERT_TRUE(pool.Queue(talker));
             pool.Release(holders.front());
             EXPECT_TRUE(pool.AskAgain(talker).granted);
         }},
        {"a newcomer told to wait is answered at once",
         [](CShareDriver& pool) {
             FillAtWork(pool);
             bool answered = false;
             if (!pool.QueueAnswered(Owner("waiter", "waiter-m"), answered)) {
                 return;
             }
             EXPECT_TRUE(answered);
         }},
        {"one domain's strangers leave another domain its part",
         [](CShareDriver& pool) {
             if (!pool.SharedByDomain()) {
                 return;
             }
             size_t strangers = 0;
             for (; strangers < pool.Capacity(); ++strangers) {
                 ASSERT_TRUE(pool.TakeAt("port-a", Stranger(strangers)).granted);
                 pool.MarkActive(Stranger(strangers));
             }
             const CShareOwner newcomer = Owner("b", "b-m");
             const CShareDriver::Outcome outcome = pool.TakeAt("port-b", newcomer);
             EXPECT_TRUE(outcome.granted && outcome.displaced)
                 << "another domain's strangers kept a newcomer out";
             pool.MarkActive(newcomer);
             EXPECT_FALSE(pool.TakeAt("port-a", Stranger(strangers)).granted)
                 << "a stranger took the place of another stranger at work";
         }},
    };
    return properties;
}

}  // namespace

void g_CheckShareProperties(const CSharePool& pool) {
    for (const Property& property : Properties()) {
        SCOPED_TRACE(pool.name + ": " + property.name);
        const std::unique_ptr<CShareDriver> driver = pool.make();
        CNamedRefusals named(*driver);
        property.check(named);
    }
}
