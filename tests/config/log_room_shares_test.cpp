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
            if (shares.Admit(owner, kShareLine, size) == CLogRoomShares::Verdict::Written) {
                size += kShareLine;
                ++written;
            }
        }
        return written;
    }

    CLogRoomShares shares;
    int64_t size = kShareCap;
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

// No more owners are told apart than the bound; the lines of those past it are counted together.
TEST(LogRoomShares, TheOwnersToldApartAreBounded) {
    CLogRoomShares shares;
    shares.SetRoom(0, 1 << 30, share_time());
    const size_t owners = CLogRoomShares::kTrackedOwners + 10;
    size_t written = 0;
    for (size_t i = 0; i < owners; ++i) {
        written +=
            shares.Admit(CLogOwner::Account("u" + std::to_string(i)), 10,
                         static_cast<int64_t>(written) * 10) == CLogRoomShares::Verdict::Written;
    }
    EXPECT_EQ(written, CLogRoomShares::kTrackedOwners);
    EXPECT_EQ(
        shares.TakeSummaries(share_time()),
        summary_line("10 more lines of other accounts and addresses were left out past the cap."));
}
