#include "config/log_room_shares.h"

#include <cstdio>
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
// Lines of the room, and what one kind of lines may take of it at most: half.
constexpr int kRoomLines = kShareRoom / kShareLine;
constexpr int kKindLines = kRoomLines / 2;

// ShareFeeds lines of kShareLine bytes to shares whose file grows by what they let in.
struct ShareFeed {
    ShareFeed() { shares.SetRoom(kShareCap, kShareCap + kShareRoom, share_time()); }

    // How many of count lines of the owner went in.
    int Lines(const CLogOwner& owner, int count, int64_t length = kShareLine) {
        int written = 0;
        for (int i = 0; i < count; ++i) {
            if (shares.Admit(owner, length, size) == CLogRoomShares::Verdict::Written) {
                size += length;
                ++written;
            }
            const CStdStr started = shares.TakeStartNotes(share_time());
            notes += started;
            size += static_cast<int64_t>(started.size());
        }
        return written;
    }

    // What was written and the room set aside never pass the room.
    void ExpectWithinTheRoom() const {
        EXPECT_LE(size + shares.Reserved(), kShareCap + kShareRoom);
    }

    CLogRoomShares shares;
    int64_t size = kShareCap;
    // The lines that told where runs of lines left out began.
    std::string notes;
};

std::string summary_line(const std::string& text) { return g_MakeLogLine(1, text, share_time()); }

// The summary of lines left out; why names the share that was full.
std::string left_out(int count, const std::string& whose, const std::string& why = "") {
    return summary_line(std::to_string(count) + " more lines of " + whose +
                        " were left out past the cap" + why + ".");
}

const char kOwnShare[] = ": its share was used up";

}  // namespace

// One owner's flood takes its share, no less than an eighth of the room and no more than a
// quarter while it is alone; the rest is counted under its name, and owners that come after it
// still have room.
TEST(LogRoomShares, OneOwnerTakesItsShareAndTheNextStillHasRoom) {
    struct Row {
        const char* name;
        CLogOwner flood;
        const char* whose;
    };
    const Row rows[] = {
        {"an account", CLogOwner::Account("demo"), "the account demo"},
        {"an address", CLogOwner::Address("10.0.0.9"), "the address 10.0.0.9"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ShareFeed feed;
        const int written = feed.Lines(row.flood, 400);
        EXPECT_GE(written, kRoomLines / 8);
        EXPECT_LE(written, kRoomLines / 4);
        EXPECT_EQ(feed.Lines(CLogOwner::Account("alice"), 5), 5);
        EXPECT_EQ(feed.Lines(CLogOwner::AccountFiles("alice"), 5), 5);
        EXPECT_EQ(feed.Lines(CLogOwner::Address("10.0.0.10"), 1), 1);
        EXPECT_TRUE(feed.shares.HasLeftOut());
        EXPECT_EQ(feed.shares.TakeSummaries(share_time()),
                  left_out(400 - written, row.whose, kOwnShare));
        // Told once.
        EXPECT_FALSE(feed.shares.HasLeftOut());
        EXPECT_EQ(feed.shares.TakeSummaries(share_time()), "");
        feed.ExpectWithinTheRoom();
    }
}

// Many accounts of one kind, or blocks of ever new addresses, take what their kind may take and
// no more: the other kinds keep their room, and what was left out of owners that never had a
// line is counted together, the addresses' apart.
TEST(LogRoomShares, ManyOwnersOfOneKindTakeNoMoreThanItsPart) {
    struct Row {
        const char* name;
        CLogOwner (*owner)(int number);
        int owners;
        int lines_each;
        const char* counted_as;
    };
    const Row rows[] = {
        {"accounts signing in",
         [](int number) { return CLogOwner::Account("user" + std::to_string(number)); }, 200, 20,
         "other accounts and addresses"},
        {"accounts uploading",
         [](int number) { return CLogOwner::AccountFiles("user" + std::to_string(number)); }, 200,
         20, "other accounts and addresses"},
        {"blocks of rotating addresses",
         [](int number) {
             return CLogOwner::Address("10.0." + std::to_string(number / 250) + "." +
                                       std::to_string(number % 250));
         },
         1000, 1, "addresses without a login"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ShareFeed feed;
        int written = 0;
        for (int number = 0; number < row.owners; ++number) {
            written += feed.Lines(row.owner(number), row.lines_each);
        }
        EXPECT_GT(written, kRoomLines / 4);
        EXPECT_LE(written, kKindLines);
        const CLogOwner later[] = {CLogOwner::Account("bob"), CLogOwner::AccountFiles("bob"),
                                   CLogOwner::Address("192.0.2.1")};
        for (const CLogOwner& owner : later) {
            if (owner.kind != row.owner(0).kind || owner.lines != row.owner(0).lines) {
                EXPECT_EQ(feed.Lines(owner, 3), 3) << owner.name;
            }
        }
        const CStdStr summaries = feed.shares.TakeSummaries(share_time());
        EXPECT_NE(
            summaries.find(std::string(" more lines of ") + row.counted_as + " were left out"),
            std::string::npos)
            << summaries;
        EXPECT_LE(static_cast<int64_t>(summaries.size()), feed.shares.Reserved());
        feed.ExpectWithinTheRoom();
    }
}

// An account whose sign-in loop spent its share still has its transfers, deletions and renames
// written: they take a share of their own, and each kind is told apart in the summaries.
TEST(LogRoomShares, AnAccountsFileActionsHaveAShareOfTheirOwn) {
    ShareFeed feed;
    const int sign_ins = feed.Lines(CLogOwner::Account("demo"), 400);
    EXPECT_GE(sign_ins, kRoomLines / 8);
    EXPECT_EQ(feed.Lines(CLogOwner::AccountFiles("demo"), 5), 5);
    const int files = 5 + feed.Lines(CLogOwner::AccountFiles("demo"), 395);
    EXPECT_GE(files, kRoomLines / 8);
    EXPECT_EQ(feed.shares.TakeSummaries(share_time()),
              left_out(400 - files, "file actions of the account demo", kOwnShare) +
                  left_out(400 - sign_ins, "the account demo", kOwnShare));
    feed.ExpectWithinTheRoom();
}

// Accounts that took all they may take leave a newcomer its first lines; a burst of new accounts
// takes no more than their kind may, and the next account's file actions are still written.
TEST(LogRoomShares, NewcomersTakeTheirFirstLinesFromTheRoomOfTheirKind) {
    ShareFeed feed;
    int sign_ins = 0;
    for (int account = 0; account < 4; ++account) {
        sign_ins += feed.Lines(CLogOwner::Account("user" + std::to_string(account)), 400);
    }
    EXPECT_EQ(feed.Lines(CLogOwner::Account("user0"), 1), 0);
    // Its summary names the share that was full.
    EXPECT_NE(feed.shares.TakeSummaries(share_time())
                  .find("of the account user0 were left out past the cap: its share was used up."),
              std::string::npos);
    // A sign-in, its reply and the session's end.
    EXPECT_EQ(feed.Lines(CLogOwner::Account("bob"), 3), 3);
    int burst = 0;
    for (int account = 0; account < 200; ++account) {
        burst += feed.Lines(CLogOwner::Account("new" + std::to_string(account)), 10);
    }
    EXPECT_GT(burst, 0);
    EXPECT_LE(sign_ins + 3 + burst, kKindLines);
    EXPECT_EQ(feed.Lines(CLogOwner::AccountFiles("carol"), 3), 3);
    EXPECT_EQ(feed.Lines(CLogOwner::Address("10.0.0.1"), 2), 2);
    feed.ExpectWithinTheRoom();
}

// Where an owner's lines begin to be left out, one line says so at once; the next run of lines
// left out, after one of its lines was written again, is told again; however many owners are
// left out, those lines stay within the summaries' room.
TEST(LogRoomShares, WhereLinesBeginToBeLeftOutTheLogSaysSoOnceARun) {
    ShareFeed feed;
    const std::string started = summary_line(
        "Lines of the account demo are left out past the cap from now on: its share was used up.");
    int left = 400 - feed.Lines(CLogOwner::Account("demo"), 400);
    EXPECT_EQ(feed.notes, started);
    // A shorter line still fits its share.
    int64_t shorter = kShareLine;
    while (--shorter > 0 && feed.Lines(CLogOwner::Account("demo"), 1, shorter) == 0) {
        ++left;
    }
    ASSERT_GT(shorter, 0);
    EXPECT_EQ(feed.Lines(CLogOwner::Account("demo"), 5), 0);
    EXPECT_EQ(feed.notes, started + started);
    EXPECT_EQ(feed.shares.TakeSummaries(share_time()),
              left_out(left + 5, "the account demo", kOwnShare));

    ShareFeed many;
    for (int account = 0; account < 2000; ++account) {
        many.Lines(CLogOwner::Account("user" + std::to_string(account)), 8);
    }
    EXPECT_GT(many.notes.size(), 0u);
    EXPECT_LE(
        static_cast<int64_t>(many.notes.size() + many.shares.TakeSummaries(share_time()).size()),
        kShareRoom / 16 + 200);
    many.ExpectWithinTheRoom();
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
    const auto lines = [&](const std::string& address, int count) {
        int written = 0;
        for (int i = 0; i < count; ++i) {
            if (shares.Admit(CLogOwner::Address(address), kLine, size) ==
                CLogRoomShares::Verdict::Written) {
                size += kLine;
                ++written;
            }
        }
        return written;
    };
    const int flood = static_cast<int>(kRoom / kLine / 2);
    const int written = lines("10.9.9.9", flood);
    EXPECT_GE(written, kRoom / 8 / kLine);
    EXPECT_LT(written, flood);
    int later = 0;
    const int addresses = static_cast<int>(CLogRoomShares::kTrackedOwners) + 100;
    for (int i = 0; i < addresses; ++i) {
        later += lines("10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250), 1);
    }
    EXPECT_EQ(later, addresses);
    EXPECT_EQ(shares.Tracked(), CLogRoomShares::kTrackedOwners);
    EXPECT_EQ(
        shares.TakeSummaries(share_time()),
        left_out(flood - written, "addresses without a login", ": their shares were used up"));
}

// Ever new addresses past what their kind may take are told as one: one line where their lines
// begin to be left out, again for each later run, also when many accounts took the room of such
// lines, and every line left out is counted to the end.
TEST(LogRoomShares, AddressesWithoutASummaryOfTheirOwnAreToldAsOne) {
    const std::string started = summary_line(
        "Lines of addresses without a login are left out past the cap from now on: "
        "the share of addresses was used up.");
    int number = 0;
    const auto next_address = [&number] {
        ++number;
        return CLogOwner::Address("10.1." + std::to_string(number / 250) + "." +
                                  std::to_string(number % 250));
    };

    ShareFeed feed;
    int left = 0;
    for (int i = 0; i < 1000; ++i) {
        left += 1 - feed.Lines(next_address(), 1);
    }
    ASSERT_GT(left, 0);
    EXPECT_EQ(feed.notes, started);
    // A shorter line of a new address still fits: the run ends, and the next one is told.
    int64_t shorter = kShareLine;
    while (--shorter > 0 && feed.Lines(next_address(), 1, shorter) == 0) {
        ++left;
    }
    ASSERT_GT(shorter, 0);
    EXPECT_EQ(feed.Lines(next_address(), 5), 0);
    EXPECT_EQ(feed.notes, started + started);
    EXPECT_TRUE(feed.shares.HasLeftOut());
    EXPECT_EQ(
        feed.shares.TakeSummaries(share_time()),
        left_out(left + 5, "addresses without a login", ": the share of addresses was used up"));
    feed.ExpectWithinTheRoom();

    ShareFeed crowded;
    for (int account = 0; account < 2000; ++account) {
        crowded.Lines(CLogOwner::Account("user" + std::to_string(account)), 8);
    }
    const size_t accounts_notes = crowded.notes.size();
    left = 0;
    for (int i = 0; i < 1000; ++i) {
        left += 1 - crowded.Lines(next_address(), 1);
    }
    ASSERT_GT(left, 0);
    EXPECT_EQ(crowded.notes.substr(accounts_notes), started);
    EXPECT_NE(crowded.shares.TakeSummaries(share_time())
                  .find(left_out(left, "addresses without a login",
                                 ": the share of addresses was used up")),
              std::string::npos);
    crowded.ExpectWithinTheRoom();
}

// A 1500 KB log past its cap, fed the log lines of sessions as the server writes them.
struct DayLog {
    static constexpr int64_t kCapKB = 1500;

    DayLog() { shares.SetRoom(kCapKB * 1024, limit, share_time()); }

    CLogRoomShares::Verdict Admit(const CLogOwner& owner, int category, const std::string& text) {
        const CStdStr line = g_MakeLogLine(category, text, share_time());
        const auto verdict = shares.Admit(owner, static_cast<int64_t>(line.size()), size);
        if (verdict == CLogRoomShares::Verdict::Written) {
            size += static_cast<int64_t>(line.size());
        }
        size += static_cast<int64_t>(shares.TakeStartNotes(share_time()).size());
        return verdict;
    }

    // The lines of an account's FTP and SFTP uploads and deletions of one file each; how many
    // of them were written.
    size_t FileActions(const std::string& name, int session) {
        const CLogOwner files = CLogOwner::AccountFiles(name);
        const std::string ftp = "(" + std::to_string(10000000 + session).substr(1) + ") ";
        const std::string sftp = "(" + std::to_string(10000001 + session).substr(1) + ") ";
        const std::string lines[] = {
            ftp + "STOR " + name + "-ftp.txt",
            ftp + "150 Opening data channel for file upload to server of \"/" + name + "-ftp.txt\"",
            ftp + "226 Successfully transferred \"/" + name + "-ftp.txt\"",
            ftp + "DELE " + name + "-ftp.txt",
            ftp + "250 File deleted successfully",
            sftp + "SSH_FXP_OPEN: path /" + name + "-sftp.txt",
            sftp + "SSH_FXP_REMOVE: File name /" + name + "-sftp.txt",
        };
        size_t written = 0;
        for (const std::string& line : lines) {
            written += Admit(files, 3, line) == CLogRoomShares::Verdict::Written ? 1 : 0;
        }
        return written;
    }

    CLogRoomShares shares;
    const int64_t limit = g_LogFileBound(kCapKB) - 100;
    int64_t size = kCapKB * 1024;
};

std::string account_name(int number) { return "u" + std::to_string(1000 + number).substr(1); }

std::string session_tag(int session) {
    return "(" + std::to_string(10000000 + session).substr(1) + ") ";
}

// Six hundred accounts signing in three times each past the cap of a 1500 KB log: their lines
// take what sign-ins may take, the summaries' room stays bounded, and an account's uploads and
// deletions that come after them are still written.
TEST(LogRoomShares, SixHundredAccountsSigningInLeaveAnAccountsFileActionsWritten) {
    DayLog log;
    int session = 0;
    for (int round = 0; round < 3; ++round) {
        for (int number = 1; number <= 600; ++number) {
            const std::string name = account_name(number);
            const CLogOwner account = CLogOwner::Account(name);
            const std::string tag = session_tag(++session);
            log.Admit(account, 3, tag + "PASS ******");
            log.Admit(account, 4, tag + "230 User " + name + " logged in.");
            log.Admit(account, 2, tag + "Closed session, disconnected from 127.0.0.1");
        }
    }
    EXPECT_EQ(log.FileActions("bob", 9001), 7u);
    EXPECT_LE(log.size + log.shares.Reserved(), log.limit);
    // The summaries of the accounts left out fit the room set aside, a sixteenth of the room.
    EXPECT_LE(log.shares.Reserved(), (log.limit - DayLog::kCapKB * 1024) / 8);
    EXPECT_LE(static_cast<int64_t>(log.shares.TakeSummaries(share_time()).size()),
              log.shares.Reserved());
}

// Six hundred accounts, eight at a time, each sign in and make and remove a folder past the cap:
// none reserves more than its lines while the others come, so theirs are written and so are the
// uploads and deletions of accounts that come after them.
TEST(LogRoomShares, SixHundredAccountsFileActionsLeaveLaterAccountsFileActionsWritten) {
    DayLog log;
    size_t folders = 0;
    int session = 0;
    for (int first = 1; first <= 600; first += 8) {
        std::vector<std::vector<std::pair<CLogOwner, std::string>>> batch;
        for (int number = first; number < first + 8; ++number) {
            const std::string name = account_name(number);
            const std::string tag = session_tag(++session);
            const CLogOwner files = CLogOwner::AccountFiles(name);
            batch.push_back({
                {CLogOwner::Account(name), tag + "PASS ******"},
                {CLogOwner::Account(name), tag + "230 User " + name + " logged in."},
                {files, tag + "MKD folder-" + name},
                {files, tag + "257 \"/folder-" + name + "\" created successfully."},
                {files, tag + "RMD folder-" + name},
                {files, tag + "250 Directory deleted successfully."},
                {CLogOwner::Account(name), tag + "Closed session, disconnected from 127.0.0.1"},
            });
        }
        // Their sessions' lines come interleaved.
        for (size_t line = 0; line < batch.front().size(); ++line) {
            for (const auto& account : batch) {
                const bool written = log.Admit(account[line].first, 3, account[line].second) ==
                                     CLogRoomShares::Verdict::Written;
                folders += written && line == 5 ? 1 : 0;
            }
        }
    }
    EXPECT_EQ(folders, 600u);
    for (const char* later : {"bob", "carol"}) {
        SCOPED_TRACE(later);
        EXPECT_EQ(log.FileActions(later, ++session * 2), 7u);
    }
    EXPECT_LE(log.size + log.shares.Reserved(), log.limit);
}
