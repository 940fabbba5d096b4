/*
 * Checks how failed logins from an address add up to a timed block, and how blocks are listed,
 * shortened, lifted and expire. The tests pass the time in as a number, so none of them sleeps.
 * IsBlocked takes no time, so a block that has run out still holds until a sweep such as Expire
 * removes it. User names matter only when failures are cleared; counting goes by address, or by
 * /64 for IPv6.
 */
#include "domain/anti_hammer.h"

#include <map>

#include <gtest/gtest.h>

namespace {

constexpr int64_t kStart = 1700000000;
// With these limits the fifth failure within a window blocks the address for 120 seconds. The
// window is inclusive: a failure 60 seconds after the first still belongs to it, and one at 61
// seconds opens a new window.
constexpr int kFailures = 5;
constexpr int kBlock = 120;
constexpr int kWindow = 60;

using Result = CAntiHammer::FailureResult;

// Fills in the shared limits, so a call shows only what varies: address, time and user.
Result Fail(CAntiHammer& hammer, const char* address, int64_t at, const char* user = "bob") {
    return hammer.CountFailure(address, user, kFailures, kBlock, kWindow, at);
}

}  // namespace

TEST(AntiHammerTest, FifthFailureInTheWindowBlocksAndCountingStartsAfresh) {
    CAntiHammer hammer;
    // The failures fall at 0, 10, 20 and 30 seconds, and the fifth comes at 60, the last second of
    // the window that the first one opened.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Fail(hammer, "10.1.1.1", kStart + i * 10), Result::Counted);
    }
    EXPECT_FALSE(hammer.IsBlocked("10.1.1.1"));
    EXPECT_EQ(Fail(hammer, "10.1.1.1", kStart + kWindow), Result::Blocked);
    EXPECT_TRUE(hammer.IsBlocked("10.1.1.1"));
    EXPECT_FALSE(hammer.HasCounter("10.1.1.1"));

    std::map<CStdStr, int> blocked;
    hammer.GetBlocked(blocked, kStart + kWindow);
    EXPECT_EQ(blocked["10.1.1.1"], kBlock);

    // The block removed the counter, so a failure during the block starts again at 1 and does not
    // block once more.
    EXPECT_EQ(Fail(hammer, "10.1.1.1", kStart + kWindow + 1), Result::Counted);
    EXPECT_EQ(hammer.FailedCount("10.1.1.1"), 1);
}

TEST(AntiHammerTest, FailureAfterTheWindowOpensANewOne) {
    CAntiHammer hammer;
    for (int i = 0; i < 4; ++i) {
        Fail(hammer, "10.1.1.1", kStart);
    }
    // If the four earlier failures still counted, this one would be the fifth and would block.
    EXPECT_EQ(Fail(hammer, "10.1.1.1", kStart + kWindow + 1), Result::Counted);
    EXPECT_EQ(hammer.FailedCount("10.1.1.1"), 1);
}

TEST(AntiHammerTest, ThresholdOfZeroOrOneBlocksAtTheFirstFailure) {
    // A threshold of 0 acts like 1 and does not switch blocking off.
    for (const int threshold : {0, 1}) {
        SCOPED_TRACE(threshold);
        CAntiHammer hammer;
        EXPECT_EQ(hammer.CountFailure("10.1.1.1", "bob", threshold, kBlock, kWindow, kStart),
                  Result::Blocked);
    }
}

TEST(AntiHammerTest, AutomaticBlockNeverShortensALongerOne) {
    CAntiHammer hammer;
    hammer.AddBlock("10.1.1.1", 3600, kStart);
    for (int i = 0; i < 4; ++i) {
        Fail(hammer, "10.1.1.1", kStart);
    }
    // The fifth failure would set 120 seconds, but 3600 are already running. The longer block
    // stays, and the result tells the caller so.
    EXPECT_EQ(Fail(hammer, "10.1.1.1", kStart), Result::AlreadyBlockedLonger);
    std::map<CStdStr, int> blocked;
    hammer.GetBlocked(blocked, kStart);
    EXPECT_EQ(blocked["10.1.1.1"], 3600);

    // An administrator may shorten it.
    hammer.AddBlock("10.1.1.1", 10, kStart);
    hammer.GetBlocked(blocked, kStart);
    EXPECT_EQ(blocked["10.1.1.1"], 10);
}

TEST(AntiHammerTest, AdministratorBlockTimeIsClamped) {
    struct Row {
        const char* name;
        int seconds;
        int expected;
    };
    // The time is held between 1 and 1000000 seconds: 0 and -5 become 1, and 2000000 becomes
    // 1000000.
    for (const Row& row : {Row{"zero", 0, 1}, Row{"negative", -5, 1}, Row{"plain", 300, 300},
                           Row{"too long", 2000000, 1000000}}) {
        SCOPED_TRACE(row.name);
        CAntiHammer hammer;
        hammer.AddBlock("10.1.1.1", row.seconds, kStart);
        std::map<CStdStr, int> blocked;
        hammer.GetBlocked(blocked, kStart);
        EXPECT_EQ(blocked["10.1.1.1"], row.expected);
    }
}

TEST(AntiHammerTest, PatternKeyBlocksItsRangeAndIsLiftedOnlyByItsOwnKey) {
    CAntiHammer hammer;
    hammer.AddBlock("10.0.0.*", 60, kStart);
    EXPECT_TRUE(hammer.IsBlocked("10.0.0.7"));
    EXPECT_FALSE(hammer.IsBlocked("10.0.1.7"));
    // DeleteBlock compares the key as written and does not match patterns. It returns false for an
    // address that is blocked only through a range, and the range stays.
    EXPECT_FALSE(hammer.DeleteBlock("10.0.0.7"));
    EXPECT_TRUE(hammer.IsBlocked("10.0.0.7"));
    EXPECT_TRUE(hammer.DeleteBlock("10.0.0.*"));
    EXPECT_FALSE(hammer.IsBlocked("10.0.0.7"));
}

TEST(AntiHammerTest, BlockHoldsThroughItsLastSecondButIsNoLongerListed) {
    CAntiHammer hammer;
    hammer.AddBlock("10.1.1.1", 10, kStart);
    const int64_t expiry = kStart + 10;
    // Expire removes a block only when the time is past its expiry, not when it is equal. It
    // returns true here, where a block is left, and false below, when none remains.
    EXPECT_TRUE(hammer.Expire(expiry));
    EXPECT_TRUE(hammer.IsBlocked("10.1.1.1"));
    std::map<CStdStr, int> blocked;
    hammer.GetBlocked(blocked, expiry);
    // At the expiry second no time is left, so the list drops the address although IsBlocked still
    // reports it.
    EXPECT_TRUE(blocked.empty());
    EXPECT_FALSE(hammer.Expire(expiry + 1));
    EXPECT_FALSE(hammer.IsBlocked("10.1.1.1"));
}

TEST(AntiHammerTest, TheTimeLeftIsThatOfTheLongestBlockTakingTheAddressIn) {
    CAntiHammer hammer;
    hammer.AddBlock("10.0.0.*", 300, kStart);
    hammer.AddBlock("10.0.0.7", 60, kStart);
    hammer.AddBlock("2001:db8:1:2::/64", 90, kStart);
    struct Row {
        const char* name;
        const char* address;
        int64_t now;
        int left;
    };
    const Row rows[] = {
        {"no block", "10.0.1.7", kStart, 0},
        {"its own and a range's: the longer", "10.0.0.7", kStart + 10, 290},
        {"a range's alone", "10.0.0.8", kStart + 100, 200},
        {"an IPv6 client by its /64", "2001:db8:1:2::77", kStart + 30, 60},
        {"in its last second", "10.0.0.8", kStart + 300, 1},
        {"expired, not yet swept", "10.0.0.8", kStart + 400, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(hammer.SecondsLeft(row.address, row.now), row.left);
        // The two answers must agree: a blocked address never gets 0 seconds, and one that is not
        // blocked gets exactly 0.
        EXPECT_EQ(hammer.IsBlocked(row.address), row.left > 0);
    }
}

TEST(AntiHammerTest, ClearingFailuresLeavesABlock) {
    CAntiHammer hammer;
    hammer.AddBlock("10.1.1.1", 60, kStart);
    Fail(hammer, "10.1.1.1", kStart);
    hammer.ClearFailures("10.1.1.1", "bob");
    EXPECT_FALSE(hammer.HasCounter("10.1.1.1"));
    EXPECT_TRUE(hammer.IsBlocked("10.1.1.1"));
}

TEST(AntiHammerTest, ALoginClearsOnlyItsOwnUsersFailures) {
    // An insider who logs in between guesses at other accounts still reaches the block.
    CAntiHammer hammer;
    // The logins of eve take nothing off, since no failure was hers. The four guesses add up over
    // three different names, and the fifth blocks.
    for (const char* victim : {"alice", "carol", "alice", "dave"}) {
        EXPECT_EQ(Fail(hammer, "10.1.1.1", kStart, victim), Result::Counted);
        hammer.ClearFailures("10.1.1.1", "eve");
    }
    EXPECT_EQ(hammer.FailedCount("10.1.1.1"), 4);
    EXPECT_EQ(Fail(hammer, "10.1.1.1", kStart, "alice"), Result::Blocked);

    // A user who mistyped and then logged in takes back only those failures.
    Fail(hammer, "10.2.2.2", kStart, "alice");
    // The address now gets three failures, one by alice and two by bob. Clearing bob leaves 1, and
    // clearing alice takes the last one, which removes the counter itself.
    Fail(hammer, "10.2.2.2", kStart, "bob");
    Fail(hammer, "10.2.2.2", kStart, "bob");
    hammer.ClearFailures("10.2.2.2", "bob");
    EXPECT_EQ(hammer.FailedCount("10.2.2.2"), 1);
    hammer.ClearFailures("10.2.2.2", "Alice");
    EXPECT_EQ(hammer.FailedCount("10.2.2.2"), 1) << "names compare exactly";
    hammer.ClearFailures("10.2.2.2", "alice");
    EXPECT_FALSE(hammer.HasCounter("10.2.2.2"));

    // A new window forgets who failed in the old one.
    Fail(hammer, "10.3.3.3", kStart, "alice");
    // At 61 seconds this failure opens a new window that holds only bob, so clearing alice leaves
    // the count at 1.
    Fail(hammer, "10.3.3.3", kStart + kWindow + 1, "bob");
    hammer.ClearFailures("10.3.3.3", "alice");
    EXPECT_EQ(hammer.FailedCount("10.3.3.3"), 1);

    // Puts failures of two users on the counter, to show that ClearAllFailures asks for no name.
    Fail(hammer, "10.3.3.3", kStart + kWindow + 1, "carol");
    hammer.ClearAllFailures("10.3.3.3");
    EXPECT_FALSE(hammer.HasCounter("10.3.3.3"));
}

TEST(AntiHammerTest, CountersOfClosedWindowsAreDropped) {
    CAntiHammer hammer;
    for (int i = 0; i < 1000; ++i) {
        CStdStr address;
        address.Format("10.2.%d.%d", i / 256, i % 256);
        Fail(hammer, address, kStart);
    }
    EXPECT_EQ(hammer.CounterCount(), 1000u);
    Fail(hammer, "10.9.9.9", kStart + kWindow);  // the window of the others still holds
    EXPECT_EQ(hammer.CounterCount(), 1001u);
    // Counting a failure also drops closed windows. The thousand opened at 0 seconds are gone at
    // 61, while the one opened at 60 stays beside the new one, which makes 2.
    Fail(hammer, "10.9.9.8", kStart + kWindow + 1);
    EXPECT_EQ(hammer.CounterCount(), 2u);
    // The youngest window opened at 61 seconds and holds through 121, so 122 is the first second
    // at which both are closed.
    hammer.Expire(kStart + 2 * kWindow + 2);
    EXPECT_EQ(hammer.CounterCount(), 0u);
}

// A host given a /64 draws a fresh address for every try; the /64 is what counts and is blocked.
TEST(AntiHammerTest, IPv6ClientsCountByTheirSlash64) {
    CAntiHammer hammer;
    // Makes four failures from ::1 to ::4 of one /64, one short of the threshold.
    for (int i = 1; i < kFailures; ++i) {
        CStdStr address;
        address.Format("2001:db8:1:2::%x", i);
        EXPECT_EQ(Fail(hammer, address.c_str(), kStart), Result::Counted);
    }
    // Lookups reduce the address to its /64 as counting does, so an address that never failed
    // reports the shared count.
    EXPECT_EQ(hammer.FailedCount("2001:db8:1:2:ffff::1"), kFailures - 1);
    EXPECT_EQ(hammer.FailedCount("2001:db8:1:3::1"), 0);
    EXPECT_EQ(Fail(hammer, "2001:db8:1:2:abcd::9", kStart), Result::Blocked);
    EXPECT_TRUE(hammer.IsBlocked("2001:db8:1:2::77"));
    EXPECT_FALSE(hammer.IsBlocked("2001:db8:1:3::1"));
    std::map<CStdStr, int> blocked;
    hammer.GetBlocked(blocked, kStart);
    // The block is listed under the /64 key and not under the address that caused it.
    EXPECT_EQ(blocked.count("2001:db8:1:2::/64"), 1u);

    // A good login from another address of the /64 clears that user's failures there.
    Fail(hammer, "2001:db8:5:5::1", kStart, "carol");
    hammer.ClearFailures("2001:db8:5:5::2", "carol");
    EXPECT_FALSE(hammer.HasCounter("2001:db8:5:5::1"));

    // IPv4 clients stay exact.
    Fail(hammer, "10.1.1.1", kStart);
    EXPECT_EQ(hammer.FailedCount("10.1.1.2"), 0);
}
