#include "config/log_room_shares.h"

#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/log_line.h"

namespace {

std::tm share_time() {
    std::tm local{};
    local.tm_year = 125;
    local.tm_mon = 0;
    local.tm_mday = 6;
    local.tm_wday = 1;
    local.tm_hour = 9;
    return local;
}

constexpr int64_t kShareCap = 1000;
constexpr int64_t kShareRoom = 64000;
constexpr int64_t kShareLine = 100;

// ShareFeeds lines of kShareLine bytes to shares whose file grows by what they let in.
struct ShareFeed {
    ShareFeed() { shares.SetRoom(kShareCap, kShareCap + kShareRoom, share_time()); }

    // How many of count lines of the owner went in.
    int Lines(const CLogOwner& owner, int count) {
        int written = 0;
        for (int i = 0; i < count; ++i) {
            if (shares.Admit(owner, kShareLine, size, now) == CLogRoomShares::Verdict::Written) {
                size += kShareLine;
                ++written;
            }
        }
        return written;
    }

    CLogRoomShares shares;
    int64_t size = kShareCap;
    CLogRoomShares::Clock::time_point now{};
};

std::string summary_line(const std::string& text) { return g_MakeLogLine(1, text, share_time()); }

}  // namespace

// One owner's flood takes its share, an eighth of the room while most of it is free; the rest
// is counted under its name, and an owner that comes after it still has room.
TEST(LogRoomShares, OneOwnerTakesItsShareAndTheNextStillHasRoom) {
    struct Row {
        const char* name;
        CLogOwner flood;
        const char* summary;
    };
    const Row rows[] = {
        {"an account", CLogOwner::Account("demo"),
         "120 more lines of the account demo were left out past the cap."},
        {"an address", CLogOwner::Address("10.0.0.9"),
         "120 more lines of the address 10.0.0.9 were left out past the cap."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ShareFeed feed;
        EXPECT_EQ(feed.Lines(row.flood, 200), kShareRoom / 8 / kShareLine);
        EXPECT_EQ(feed.Lines(CLogOwner::Account("alice"), 5), 5);
        EXPECT_EQ(feed.Lines(CLogOwner::Address("10.0.0.10"), 1), 1);
        EXPECT_TRUE(feed.shares.HasLeftOut());
        EXPECT_EQ(feed.shares.TakeSummaries(share_time()), summary_line(row.summary));
        // Told once.
        EXPECT_FALSE(feed.shares.HasLeftOut());
        EXPECT_EQ(feed.shares.TakeSummaries(share_time()), "");
    }
}

// Blocks of ever new addresses take a quarter of the room at most; their lines are counted
// together, and accounts keep the rest.
TEST(LogRoomShares, RotatingAddressesTakeAQuarterAtMost) {
    ShareFeed feed;
    int written = 0;
    for (int i = 0; i < 1000; ++i) {
        written += feed.Lines(
            CLogOwner::Address("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250)),
            1);
    }
    EXPECT_EQ(written, kShareRoom / 4 / kShareLine);
    EXPECT_EQ(feed.Lines(CLogOwner::Account("alice"), 5), 5);
    EXPECT_EQ(feed.shares.TakeSummaries(share_time()),
              summary_line("840 more lines of other accounts and addresses were left out past the "
                           "cap."));
}

// Once half of the room is used, a newcomer's share is a thirty-second of it; the room with
// the summaries set aside is never passed.
TEST(LogRoomShares, PastHalfTheRoomNewcomersTakeLess) {
    ShareFeed feed;
    std::vector<int> written;
    for (int account = 0; account < 40; ++account) {
        written.push_back(feed.Lines(CLogOwner::Account("user" + std::to_string(account)), 100));
    }
    EXPECT_EQ(written[0], kShareRoom / 8 / kShareLine);
    int newcomers = 0;
    for (size_t account = 4; account < written.size(); ++account) {
        EXPECT_LE(written[account], kShareRoom / 32 / kShareLine) << account;
        newcomers += written[account] > 0 ? 1 : 0;
    }
    EXPECT_GE(newcomers, 10);
    EXPECT_LE(feed.size + feed.shares.Reserved(), kShareCap + kShareRoom);
    const CStdStr summaries = feed.shares.TakeSummaries(share_time());
    EXPECT_LE(static_cast<int64_t>(summaries.size()), feed.shares.Reserved());
    EXPECT_NE(summaries.find("the account user0 were"), std::string::npos) << summaries;
}

// An account whose sign-in loop spent its share still has its transfers, deletions and renames
// written: they take a share of their own, and each kind is told apart in the summaries.
TEST(LogRoomShares, AnAccountsFileActionsHaveAShareOfTheirOwn) {
    ShareFeed feed;
    EXPECT_EQ(feed.Lines(CLogOwner::Account("demo"), 200), kShareRoom / 8 / kShareLine);
    EXPECT_EQ(feed.Lines(CLogOwner::AccountFiles("demo"), 5), 5);
    EXPECT_EQ(feed.Lines(CLogOwner::AccountFiles("demo"), 200), kShareRoom / 8 / kShareLine - 5);
    EXPECT_EQ(feed.shares.TakeSummaries(share_time()),
              summary_line("120 more lines of the account demo were left out past the cap.") +
                  summary_line("125 more lines of file actions of the account demo were left "
                               "out past the cap."));
}

// Once many accounts have filled the room but for the newcomers' quarter, an account that comes
// after them still has its sign-ins and its file actions written; the bound is kept.
TEST(LogRoomShares, AnAccountThatComesAfterManyStillHasRoom) {
    ShareFeed feed;
    for (int account = 0; account < 20; ++account) {
        feed.Lines(CLogOwner::Account("user" + std::to_string(account)), 200);
    }
    EXPECT_EQ(feed.Lines(CLogOwner::Account("bob"), 2), 2);
    EXPECT_EQ(feed.Lines(CLogOwner::AccountFiles("bob"), 2), 2);
    // Its share of the newcomers' room is small.
    EXPECT_EQ(feed.Lines(CLogOwner::Account("bob"), 10), 0);
    EXPECT_LE(feed.size + feed.shares.Reserved(), kShareCap + kShareRoom);
}

// A burst of new accounts takes only the part of the newcomers' room open at the time: half at
// first, an eighth more every quarter of an hour, so an account that comes later still has room.
TEST(LogRoomShares, ABurstOfNewAccountsTakesOnlyWhatIsOpen) {
    ShareFeed feed;
    const auto burst = [&feed](const std::string& prefix) {
        int written = 0;
        for (int account = 0; account < 200; ++account) {
            written += feed.Lines(CLogOwner::Account(prefix + std::to_string(account)), 10);
        }
        return written;
    };
    for (int account = 0; account < 12; ++account) {
        feed.Lines(CLogOwner::Account("user" + std::to_string(account)), 200);
    }
    // The accounts' half of the open half of the newcomers' quarter.
    constexpr int64_t kOpenAtFirst = kShareRoom / 4 / 2 / 2 / kShareLine;
    const int first = burst("first");
    EXPECT_GT(first, 0);
    EXPECT_LE(first, kOpenAtFirst);
    EXPECT_EQ(feed.Lines(CLogOwner::Account("bob"), 2), 0);
    feed.now += CLogRoomShares::kNewcomerPartEvery;
    EXPECT_EQ(feed.Lines(CLogOwner::Account("bob"), 2), 2);
    const int second = burst("second");
    EXPECT_LE(second, kShareRoom / 4 / 8 / 2 / kShareLine);
    feed.now += CLogRoomShares::kNewcomerPartEvery;
    EXPECT_EQ(feed.Lines(CLogOwner::Account("carol"), 2), 2);
    // Addresses keep their half of it.
    EXPECT_EQ(feed.Lines(CLogOwner::Address("10.0.0.1"), 2), 2);
    EXPECT_LE(feed.size + feed.shares.Reserved(), kShareCap + kShareRoom);
}

// Past the owners told apart, a new owner takes the place of the one quiet longest: later
// addresses still have their block lines written, the memory stays bounded, and the lines left
// out of the owner that made way are told with the others'.
TEST(LogRoomShares, LaterAddressesStillHaveRoomPastTheOwnersToldApart) {
    constexpr int64_t kLine = 10;
    constexpr int64_t kRoom = 64000;
    CLogRoomShares shares;
    shares.SetRoom(0, kRoom, share_time());
    int64_t size = 0;
    const CLogRoomShares::Clock::time_point now{};
    const auto lines = [&](const std::string& address, int count) {
        int written = 0;
        for (int i = 0; i < count; ++i) {
            if (shares.Admit(CLogOwner::Address(address), kLine, size, now) ==
                CLogRoomShares::Verdict::Written) {
                size += kLine;
                ++written;
            }
        }
        return written;
    };
    EXPECT_EQ(lines("10.9.9.9", kRoom / 8 / kLine + 100), kRoom / 8 / kLine);
    int written = 0;
    const int addresses = static_cast<int>(CLogRoomShares::kTrackedOwners) + 100;
    for (int i = 0; i < addresses; ++i) {
        written += lines("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), 1);
    }
    EXPECT_EQ(written, addresses);
    EXPECT_EQ(shares.Tracked(), CLogRoomShares::kTrackedOwners);
    EXPECT_EQ(
        shares.TakeSummaries(share_time()),
        summary_line("100 more lines of other accounts and addresses were left out past the cap."));
}
