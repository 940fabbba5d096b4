/*
 * Checks the transfer volume limits of an account and of its domain: which checks are refused and
 * with what text, how bytes are counted, charged and given back, when counters start a new period,
 * and how the domain's counters reach the option file. A test stores an account, sets the domain's
 * limit record and logs the user in, because the account's own limit applies to a cached user. It
 * then calls the manager and reads both sets of counters back. Time comes from now_, which tests
 * move by hand across local period boundaries. The second fixture blocks the option file to see
 * what happens to counts that cannot be written.
 */
#include "accounts/user_manager.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "accounts/limit_period.h"
#include "accounts/user_manager_fixture.h"
#include "config/transfer_limit.h"

namespace {

// 1024 times 1024 bytes, the unit in which the refusal texts give a maximum.
constexpr int64_t kMB = 1048576;

// The fields of one period of the domain record, for table rows.
struct PeriodFields {
    const char* unit;
    // Pointers to members, so a table row can choose its period at run time:
    // limit.*(fields.upload_max) is the daily maximum with kDaily and the hourly one with kHourly.
    bool CTransferLimit::*upload_enabled;
    int64_t CTransferLimit::*upload_current;
    int64_t CTransferLimit::*upload_max;
    bool CTransferLimit::*download_enabled;
    int64_t CTransferLimit::*download_current;
    int64_t CTransferLimit::*download_max;
};

const PeriodFields kNever = {
    "MB",
    &CTransferLimit::Enable_Upload_Limit_Never,
    &CTransferLimit::Current_Upload_Size_Never,
    &CTransferLimit::Max_Upload_Size_Never,
    &CTransferLimit::Enable_Download_Limit_Never,
    &CTransferLimit::Current_Download_Size_Never,
    &CTransferLimit::Max_Download_Size_Never,
};
const PeriodFields kHourly = {
    "MB per hour",
    &CTransferLimit::Enable_Upload_Limit_Hourly,
    &CTransferLimit::Current_Upload_Size_Hourly,
    &CTransferLimit::Max_Upload_Size_Hourly,
    &CTransferLimit::Enable_Download_Limit_Hourly,
    &CTransferLimit::Current_Download_Size_Hourly,
    &CTransferLimit::Max_Download_Size_Hourly,
};
const PeriodFields kDaily = {
    "MB per day",
    &CTransferLimit::Enable_Upload_Limit_Daily,
    &CTransferLimit::Current_Upload_Size_Daily,
    &CTransferLimit::Max_Upload_Size_Daily,
    &CTransferLimit::Enable_Download_Limit_Daily,
    &CTransferLimit::Current_Download_Size_Daily,
    &CTransferLimit::Max_Download_Size_Daily,
};
const PeriodFields kWeekly = {
    "MB per week",
    &CTransferLimit::Enable_Upload_Limit_Weekly,
    &CTransferLimit::Current_Upload_Size_Weekly,
    &CTransferLimit::Max_Upload_Size_Weekly,
    &CTransferLimit::Enable_Download_Limit_Weekly,
    &CTransferLimit::Current_Download_Size_Weekly,
    &CTransferLimit::Max_Download_Size_Weekly,
};
const PeriodFields kMonthly = {
    "MB per month",
    &CTransferLimit::Enable_Upload_Limit_Monthly,
    &CTransferLimit::Current_Upload_Size_Monthly,
    &CTransferLimit::Max_Upload_Size_Monthly,
    &CTransferLimit::Enable_Download_Limit_Monthly,
    &CTransferLimit::Current_Download_Size_Monthly,
    &CTransferLimit::Max_Download_Size_Monthly,
};

const PeriodFields& FieldsOf(int period) {
    switch (period) {
        case LIMIT_RESET_HOURLY:
            return kHourly;
        case LIMIT_RESET_DAILY:
            return kDaily;
        case LIMIT_RESET_WEEKLY:
            return kWeekly;
        case LIMIT_RESET_MONTHLY:
            return kMonthly;
        // Covers the total without a period, and also a reset type that is not known, which is
        // treated as one that never resets.
        default:
            return kNever;
    }
}

// Runs in a zone 5 h 30 min east of UTC, where local midnight, the full local hour and the old
// 16:00 UTC day boundary all differ.
class VolumeLimits : public UserManagerTest {
protected:
    void SetUp() override {
        // In this notation the sign is reversed: minus 5:30 lies east of UTC. It is set before the
        // base fixture starts anything, so that local times are computed in one zone throughout.
        zone_ = std::make_unique<ScopedTimeZone>("TST-5:30");
        UserManagerTest::SetUp();
        // The options belong to the domain and not to one test, so a limit left there earlier
        // would refuse transfers here.
        SetDomainLimit(CTransferLimit());
    }

    void TearDown() override {
        // The manager closes first, while the zone still holds. Only then is the limit record
        // cleared and the zone given back.
        UserManagerTest::TearDown();
        SetDomainLimit(CTransferLimit());
        zone_.reset();
    }

    static void SetDomainLimit(CTransferLimit limit) {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        options->UpdateTransferLimit(limit, false);
    }

    static CTransferLimit DomainLimit() {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        CTransferLimit limit;
        options->GetTransferLimit(limit, false);
        return limit;
    }

    // The account's limit is checked for cached users and lets others pass, so a test that forgot
    // this login would see no refusal. A failed ASSERT here leaves this helper but not the test
    // that called it.
    void Cache(const std::string& name) { ASSERT_EQ(Login(name), OK_CHECK_CONNECTION); }

    // Returns a snapshot. Counters have to be read again after each call to the manager.
    CUser UserCopy(const std::string& name) {
        CUser user;
        EXPECT_TRUE(Manager().GetUserCopy(name, user, true));
        return user;
    }

    // With apply set, an allowed check also counts the bytes. Without it the call just asks.
    bool Check(bool upload, const std::string& name, int64_t bytes, bool apply) {
        return upload ? Manager().CheckUploadLimit(name, bytes, apply)
                      : Manager().CheckDownloadLimit(name, bytes, apply);
    }

    std::unique_ptr<ScopedTimeZone> zone_;
};

// What passed the maximum was served: the counter keeps it, and a refusal changes nothing.
TEST_F(VolumeLimits, AccountCounterPassesItsMaximumOnceAndKeepsIt) {
    for (bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        // Closing drops the cached bob of the previous round. Otherwise the login would find him
        // with his old counters and not read the new record.
        CloseManager();
        store_ = FakeStoreState();
        CUser& user = StoredUser("bob");
        (upload ? user.EnableUploadLimit : user.EnableDownloadLimit) = true;
        (upload ? user.MaxLimitUploadSize : user.MaxLimitDownloadLimit) = 10 * kMB;
        (upload ? user.CurLimitUploadSize : user.CurLimitDownloadLimit) = 9 * kMB;
        Cache("bob");
        const auto used = [&] {
            const CUser copy = UserCopy("bob");
            return upload ? copy.CurLimitUploadSize : copy.CurLimitDownloadLimit;
        };

        // The check looks at what is used already and not at the sum: 9 of 10 MB is below the
        // maximum, so 2 MB may go and the counter ends at 11 MB.
        EXPECT_TRUE(Check(upload, "bob", 2 * kMB, true));
        EXPECT_EQ(used(), 11 * kMB);
        // With 11 of 10 MB used even one more byte is refused. The refused megabyte on the next
        // line must not be added, or the counter would show 12 MB.
        EXPECT_FALSE(Check(upload, "bob", 1, false));
        EXPECT_FALSE(Check(upload, "bob", kMB, true));
        EXPECT_EQ(used(), 11 * kMB);
        // The other direction has no limit of its own.
        EXPECT_TRUE(Check(!upload, "bob", 100 * kMB, true));
    }

    CloseManager();
    CUser& zero = StoredUser("zero");
    // The maximum is left unset. Used 0 has already reached a maximum of 0, so even a request for
    // 0 bytes is refused.
    zero.EnableUploadLimit = true;
    Cache("zero");
    EXPECT_FALSE(Manager().CheckUploadLimit("zero", 0, false)) << "a maximum of 0 refuses all";
    EXPECT_TRUE(Manager().CheckUploadLimit("ghost", kMB, true)) << "uncached users pass";
}

TEST_F(VolumeLimits, RefusalTextsNameTheLimitOfEachPeriod) {
    struct Case {
        const char* name;
        bool domain;  // otherwise the account's limit refuses
        int period;   // the domain period, or the account's LimitResetType
        bool upload;
        const char* text;
    };
    const Case cases[] = {
        {"domain total upload", true, LIMIT_RESET_NEVER, true,
         "426-Sorry, The server limit domain maximum 5MB for upload"},
        {"domain hourly upload", true, LIMIT_RESET_HOURLY, true,
         "426-Sorry, The server limit domain maximum 5MB per hour for upload"},
        {"domain daily download", true, LIMIT_RESET_DAILY, false,
         "426-Sorry, The server limit domain maximum 5MB per day for download"},
        {"domain weekly upload", true, LIMIT_RESET_WEEKLY, true,
         "426-Sorry, The server limit domain maximum 5MB per week for upload"},
        {"domain monthly download", true, LIMIT_RESET_MONTHLY, false,
         "426-Sorry, The server limit domain maximum 5MB per month for download"},
        {"user without reset", false, LIMIT_RESET_NEVER, true,
         "426-Sorry, The server limit user maximum 100MB for upload"},
        {"user hourly", false, LIMIT_RESET_HOURLY, false,
         "426-Sorry, The server limit user maximum 100MB per hour for download"},
        {"user daily", false, LIMIT_RESET_DAILY, true,
         "426-Sorry, The server limit user maximum 100MB per day for upload"},
        {"user weekly", false, LIMIT_RESET_WEEKLY, true,
         "426-Sorry, The server limit user maximum 100MB per week for upload"},
        {"user monthly", false, LIMIT_RESET_MONTHLY, false,
         "426-Sorry, The server limit user maximum 100MB per month for download"},
        {"user with an unknown reset type", false, 9, true,
         "426-Sorry, The server limit user maximum 100MB for upload"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CloseManager();
        store_ = FakeStoreState();
        CTransferLimit limit;
        CUser& user = StoredUser("bob");
        user.LimitResetType = row.period;
        // Counted in the current period.
        user.LimitResetTime = now_;
        if (row.domain) {
            const PeriodFields& fields = FieldsOf(row.period);
            limit.Transfer_Limit_Enable = true;
            limit.*(row.upload ? fields.upload_enabled : fields.download_enabled) = true;
            // The 7 bytes on top show that the text gives whole megabytes, rounded down: 5 MB and
            // 7 bytes read as 5MB. The counter is set to the same value, so the limit is exactly
            // full.
            limit.*(row.upload ? fields.upload_max : fields.download_max) = 5 * kMB + 7;
            limit.*(row.upload ? fields.upload_current : fields.download_current) = 5 * kMB + 7;
        } else {
            (row.upload ? user.EnableUploadLimit : user.EnableDownloadLimit) = true;
            (row.upload ? user.MaxLimitUploadSize : user.MaxLimitDownloadLimit) = 100 * kMB;
            (row.upload ? user.CurLimitUploadSize : user.CurLimitDownloadLimit) = 100 * kMB;
        }
        SetDomainLimit(limit);
        Cache("bob");
        EXPECT_FALSE(Check(row.upload, "bob", 1, true));
        // Filled in beforehand to prove that the call replaces the text.
        CStdStr text = "stale";
        // The direction is passed as a number here: 0 asks about uploads and 1 about downloads.
        Manager().GetLimitErrInfo("bob", row.upload ? 0 : 1, text);
        EXPECT_EQ(text, row.text);
    }
}

TEST_F(VolumeLimits, TheTextFollowsTheLastRefusal) {
    CUser& user = StoredUser("bob");
    user.EnableDownloadLimit = true;
    user.MaxLimitDownloadLimit = 3 * kMB;
    user.CurLimitDownloadLimit = 3 * kMB;
    user.LimitResetType = LIMIT_RESET_DAILY;
    user.LimitResetTime = now_;
    Cache("bob");
    CTransferLimit limit;
    limit.Transfer_Limit_Enable = true;
    limit.Enable_Upload_Limit_Hourly = true;
    limit.Max_Upload_Size_Hourly = 2 * kMB;
    limit.Current_Upload_Size_Hourly = 2 * kMB;
    SetDomainLimit(limit);

    CStdStr text;
    // Asked before anything was refused, so there is no limit to name and the text stays empty.
    Manager().GetLimitErrInfo("ghost", 0, text);
    EXPECT_EQ(text, "") << "no refusal and no cached user";
    // The account limits downloads only, so this refusal comes from the domain's full hourly
    // upload limit.
    EXPECT_FALSE(Manager().CheckUploadLimit("bob", 1, true));
    Manager().GetLimitErrInfo("bob", 0, text);
    EXPECT_EQ(text, "426-Sorry, The server limit domain maximum 2MB per hour for upload");
    // The domain limits uploads only, so this refusal comes from the account. The text has to move
    // on to it and must not repeat the domain's limit.
    EXPECT_FALSE(Manager().CheckDownloadLimit("bob", 1, true));
    Manager().GetLimitErrInfo("bob", 1, text);
    EXPECT_EQ(text, "426-Sorry, The server limit user maximum 3MB per day for download");
}

TEST_F(VolumeLimits, OnlyAllowedChecksCountTheirBytes) {
    CUser& user = StoredUser("bob");
    user.EnableUploadLimit = true;
    user.MaxLimitUploadSize = 50 * kMB;
    Cache("bob");
    CTransferLimit limit;
    limit.Transfer_Limit_Enable = true;
    limit.Enable_Upload_Limit_Never = true;
    limit.Max_Upload_Size_Never = 100 * kMB;
    limit.Enable_Upload_Limit_Hourly = true;
    limit.Max_Upload_Size_Hourly = kMB;
    // The hourly limit is full while the total has room, so the check passes one limit before it
    // fails at the next.
    limit.Current_Upload_Size_Hourly = kMB;
    SetDomainLimit(limit);

    // The hourly limit refuses after the total passed: nothing is counted anywhere.
    EXPECT_FALSE(Manager().CheckUploadLimit("bob", 1000, true));
    EXPECT_EQ(DomainLimit().Current_Upload_Size_Never, 0);
    EXPECT_EQ(UserCopy("bob").CurLimitUploadSize, 0);

    limit.Max_Upload_Size_Hourly = 10 * kMB;
    SetDomainLimit(limit);
    EXPECT_TRUE(Manager().CheckUploadLimit("bob", 1000, true));
    // Only asks. The counters below therefore grow by 1000 and not by 2000: the hourly one goes
    // from 1048576 to 1049576.
    EXPECT_TRUE(Manager().CheckUploadLimit("bob", 1000, false));
    EXPECT_EQ(DomainLimit().Current_Upload_Size_Never, 1000);
    EXPECT_EQ(DomainLimit().Current_Upload_Size_Hourly, kMB + 1000);
    EXPECT_EQ(DomainLimit().Current_Download_Size_Never, 0);
    EXPECT_EQ(UserCopy("bob").CurLimitUploadSize, 1000);

    // A switched-off record limits and counts nothing.
    limit = DomainLimit();
    limit.Transfer_Limit_Enable = false;
    // At 10 of 10 MB the hourly limit would refuse if it were looked at, so a pass shows that the
    // switch turns the whole record off.
    limit.Current_Upload_Size_Hourly = 10 * kMB;
    SetDomainLimit(limit);
    EXPECT_TRUE(Manager().CheckUploadLimit("bob", 1000, true));
    EXPECT_EQ(DomainLimit().Current_Upload_Size_Never, 1000);
}

// Volume counted for bytes that never moved comes back off the account and the domain record
// alike, never below nothing, and only in its own direction.
TEST_F(VolumeLimits, VolumeCountedForBytesNeverMovedIsGivenBack) {
    for (bool upload : {true, false}) {
        SCOPED_TRACE(upload ? "upload" : "download");
        CloseManager();
        store_ = FakeStoreState();
        CUser& user = StoredUser("bob");
        user.EnableUploadLimit = true;
        user.MaxLimitUploadSize = 50 * kMB;
        user.EnableDownloadLimit = true;
        user.MaxLimitDownloadLimit = 50 * kMB;
        Cache("bob");
        const PeriodFields& never = FieldsOf(LIMIT_RESET_NEVER);
        const PeriodFields& daily = FieldsOf(LIMIT_RESET_DAILY);
        CTransferLimit limit;
        limit.Transfer_Limit_Enable = true;
        // Two periods are limited at once, because one transfer is counted in every enabled period
        // and has to be taken back from each.
        for (const PeriodFields* period : {&never, &daily}) {
            limit.*(period->upload_enabled) = limit.*(period->download_enabled) = true;
            limit.*(period->upload_max) = limit.*(period->download_max) = 100 * kMB;
        }
        // A head start of 1000 bytes keeps the daily counter apart from the total, so a value
        // written to the wrong period would show.
        limit.*(daily.upload_current) = limit.*(daily.download_current) = 1000;
        SetDomainLimit(limit);
        ASSERT_TRUE(Check(upload, "bob", 4 * kMB, true));
        // The other direction is charged as well, so that a return taken from the wrong side can
        // be seen.
        ASSERT_TRUE(Check(!upload, "bob", 4 * kMB, true));
        const auto used = [&](bool direction) {
            const CUser copy = UserCopy("bob");
            return direction ? copy.CurLimitUploadSize : copy.CurLimitDownloadLimit;
        };
        const auto returned = [&](int64_t bytes) {
            upload ? Manager().ReturnUploadVolume("bob", bytes)
                   : Manager().ReturnDownloadVolume("bob", bytes);
        };
        const auto current = [&](const PeriodFields& period) {
            return DomainLimit().*(upload ? period.upload_current : period.download_current);
        };

        // One of the 4 MB goes back: the account and the total fall to 3 MB, and the daily counter
        // to 3 MB and 1000 bytes.
        returned(kMB);
        EXPECT_EQ(used(upload), 3 * kMB);
        EXPECT_EQ(current(never), 3 * kMB);
        EXPECT_EQ(current(daily), 3 * kMB + 1000);
        EXPECT_EQ(used(!upload), 4 * kMB) << "the other direction keeps its count";

        // Returns more than is left. Taking 4 MB from 3 MB would give a negative count, which
        // would act as extra allowance, so the counters stop at 0.
        returned(4 * kMB);
        EXPECT_EQ(used(upload), 0);
        EXPECT_EQ(current(never), 0);
        EXPECT_EQ(current(daily), 0);
        // The domain's record outlives the closed manager, so it is cleared before the next round
        // begins.
        SetDomainLimit(CTransferLimit());
    }
}

// Bytes that moved are charged past every maximum, the account's and the domain's; the answer
// says whether the next stretch may go, and the refusal text names the limit that is full.
TEST_F(VolumeLimits, AChargeBooksWhatMovedPastTheLimitAndStopsTheNext) {
    struct Case {
        const char* name;
        int64_t user_used;
        int64_t domain_used;
        int64_t charged;
        bool room;
        const char* text;
    };
    const Case cases[] = {
        {"room left after the charge", 0, 0, kMB, true, ""},
        {"the account fills", 9 * kMB, 0, 2 * kMB, false, "user maximum 10MB"},
        {"the account was full before", 10 * kMB, 0, kMB, false, "user maximum 10MB"},
        {"the domain fills", 0, 19 * kMB, 2 * kMB, false, "domain maximum 20MB per day"},
        {"nothing charged while full", 10 * kMB, 0, 0, false, "user maximum 10MB"},
    };
    // In the second row the account goes from 9 to 11 of 10 MB: the 2 MB are booked in full and
    // the answer is no. The row that charges 0 bytes shows that the answer depends on what is
    // used, not on the size of the charge.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CloseManager();
        store_ = FakeStoreState();
        CUser& user = StoredUser("bob");
        user.EnableDownloadLimit = true;
        user.MaxLimitDownloadLimit = 10 * kMB;
        user.CurLimitDownloadLimit = row.user_used;
        Cache("bob");
        CTransferLimit limit;
        limit.Transfer_Limit_Enable = true;
        limit.Enable_Download_Limit_Daily = true;
        limit.Max_Download_Size_Daily = 20 * kMB;
        limit.Current_Download_Size_Daily = row.domain_used;
        SetDomainLimit(limit);

        // The answer is about the next stretch and does not undo this one. Unlike a check with
        // apply, a refusal here still leaves the bytes counted.
        EXPECT_EQ(Manager().ChargeDownloadVolume("bob", row.charged), row.room);
        EXPECT_EQ(UserCopy("bob").CurLimitDownloadLimit, row.user_used + row.charged);
        // The domain is charged even where the account is the one that is full, and the other way
        // round. Both records have to show the bytes that moved.
        EXPECT_EQ(DomainLimit().Current_Download_Size_Daily, row.domain_used + row.charged);
        CStdStr text;
        Manager().GetLimitErrInfo("bob", 1, text);
        // The text is compared only for rows without room, since the others leave no refusal to
        // describe.
        if (!row.room) {
            EXPECT_NE(text.find(row.text), std::string::npos) << text;
        }
    }
    SetDomainLimit(CTransferLimit());
}

TEST_F(VolumeLimits, ConcurrentChecksLoseNoAddition) {
    CUser& user = StoredUser("bob");
    user.EnableDownloadLimit = true;
    user.MaxLimitDownloadLimit = kMB;
    Cache("bob");
    CTransferLimit limit;
    limit.Transfer_Limit_Enable = true;
    limit.Enable_Download_Limit_Never = true;
    limit.Max_Download_Size_Never = kMB;
    limit.Enable_Download_Limit_Daily = true;
    limit.Max_Download_Size_Daily = kMB;
    SetDomainLimit(limit);

    // 8 threads with 400 checks of 3 bytes make 9600 bytes. That is far below the maximum of 1 MB,
    // so no check is refused and the sum is exact.
    constexpr int kThreads = 8;
    constexpr int kChecks = 400;
    // Fetched once before the threads start, so they share the manager and do not go through the
    // fixture.
    CUserManager& manager = Manager();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&manager] {
            for (int i = 0; i < kChecks; ++i) {
                manager.CheckDownloadLimit("bob", 3, true);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // If two threads read the same old value, one addition would be lost and a counter would end
    // below 9600. Each of the three counters has to hold the full sum.
    EXPECT_EQ(DomainLimit().Current_Download_Size_Never, 3 * kThreads * kChecks);
    EXPECT_EQ(DomainLimit().Current_Download_Size_Daily, 3 * kThreads * kChecks);
    EXPECT_EQ(UserCopy("bob").CurLimitDownloadLimit, 3 * kThreads * kChecks);
}

TEST_F(VolumeLimits, CountersResetAtLocalPeriodBoundaries) {
    struct Case {
        const char* name;
        int period;
        std::time_t last;
        std::time_t now;
        bool reset;
    };
    // In this zone 21:30 is 16:00 UTC, and the local hour from 11:00 to 11:59:59 runs from 05:30
    // to 06:29:59 UTC. 15 and 22 January 2024 are Mondays. The rows in 2040 lie beyond what a
    // signed 32-bit count of seconds can hold.
    const Case cases[] = {
        {"hour passes on the full local hour", LIMIT_RESET_HOURLY,
         LocalTime(2024, 1, 15, 10, 59, 59), LocalTime(2024, 1, 15, 11, 0, 0), true},
        {"a local hour spans a full UTC hour", LIMIT_RESET_HOURLY, LocalTime(2024, 1, 15, 11, 0, 0),
         LocalTime(2024, 1, 15, 11, 59, 59), false},
        {"day passes at local midnight", LIMIT_RESET_DAILY, LocalTime(2024, 1, 15, 23, 59, 59),
         LocalTime(2024, 1, 16, 0, 0, 0), true},
        {"16:00 UTC is no day boundary", LIMIT_RESET_DAILY, LocalTime(2024, 1, 15, 21, 29, 59),
         LocalTime(2024, 1, 15, 21, 30, 0), false},
        {"a whole local day", LIMIT_RESET_DAILY, LocalTime(2024, 1, 15, 0, 0, 0),
         LocalTime(2024, 1, 15, 23, 59, 59), false},
        {"week passes at Monday midnight", LIMIT_RESET_WEEKLY, LocalTime(2024, 1, 21, 23, 59, 59),
         LocalTime(2024, 1, 22, 0, 0, 0), true},
        {"Monday to Sunday is one week", LIMIT_RESET_WEEKLY, LocalTime(2024, 1, 15, 0, 0, 0),
         LocalTime(2024, 1, 21, 23, 59, 59), false},
        {"month passes on the first", LIMIT_RESET_MONTHLY, LocalTime(2024, 1, 31, 23, 59, 59),
         LocalTime(2024, 2, 1, 0, 0, 0), true},
        {"a leap February is one month", LIMIT_RESET_MONTHLY, LocalTime(2024, 2, 1, 0, 0, 0),
         LocalTime(2024, 2, 29, 23, 59, 59), false},
        {"day after 2038", LIMIT_RESET_DAILY, LocalTime(2040, 3, 1, 23, 59, 59),
         LocalTime(2040, 3, 2, 0, 0, 0), true},
        {"hour after 2038", LIMIT_RESET_HOURLY, LocalTime(2040, 3, 1, 23, 0, 0),
         LocalTime(2040, 3, 1, 23, 59, 59), false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CloseManager();
        store_ = FakeStoreState();
        CUser& user = StoredUser("bob");
        user.EnableUploadLimit = true;
        user.MaxLimitUploadSize = 10 * kMB;
        user.CurLimitUploadSize = 4 * kMB;
        // The account limits uploads only, yet its download counter is expected to reset as well.
        user.CurLimitDownloadLimit = 5 * kMB;
        user.LimitResetType = row.period;
        user.LimitResetTime = row.last;
        const PeriodFields& fields = FieldsOf(row.period);
        CTransferLimit limit;
        limit.Transfer_Limit_Enable = true;
        limit.Transfer_Limit_Reset = true;
        limit.Transfer_Limit_Reset_Time = row.last;
        limit.Enable_Upload_Limit_Never = true;
        limit.Current_Upload_Size_Never = 9;
        // The dot binds tighter than the member pointer operator, so this reads the pointer out of
        // fields first and then applies it to limit.
        limit.*fields.upload_enabled = true;
        limit.*fields.upload_current = 7;
        limit.*fields.download_enabled = true;
        limit.*fields.download_current = 8;
        SetDomainLimit(limit);
        // The login runs at the time of the last reset, so it cannot start a new period before the
        // step under test.
        now_ = row.last;
        Cache("bob");

        now_ = row.now;
        // One call handles the cached accounts and the domain's record.
        Manager().ResetTransferLimit();
        const CUser copy = UserCopy("bob");
        EXPECT_EQ(copy.CurLimitUploadSize, row.reset ? 0 : 4 * kMB);
        EXPECT_EQ(copy.CurLimitDownloadLimit, row.reset ? 0 : 5 * kMB);
        // A reset notes the current time. Without one the old time has to stay, since the next
        // boundary is worked out from it.
        EXPECT_EQ(copy.LimitResetTime, row.reset ? row.now : row.last);
        const CTransferLimit after = DomainLimit();
        EXPECT_EQ(after.*fields.upload_current, row.reset ? 0 : 7);
        EXPECT_EQ(after.*fields.download_current, row.reset ? 0 : 8);
        EXPECT_EQ(after.Current_Upload_Size_Never, 9) << "the total is never reset";
    }
}

// A limit full in an earlier period refuses nothing in the next one, though no transfer started
// and no hourly reset ran since: the check starts the new period itself.
TEST_F(VolumeLimits, TheCheckStartsAPeriodThatEndedSinceTheLastReset) {
    struct Case {
        const char* name;
        bool domain;  // otherwise the account's limit is the full one
        int period;
        bool upload;
        std::time_t last;  // when the full counters were last reset
        bool allowed;
    };
    const std::time_t now = LocalTime(2024, 1, 15, 9, 30, 0);
    // What matters is the boundary and not the time that has passed: from 8:59:59 to 9:30 is
    // little more than half an hour, yet it is a new hour. From 0:00 to 9:30 is still the same
    // day.
    const Case cases[] = {
        {"account hourly upload, two hours on", false, LIMIT_RESET_HOURLY, true,
         LocalTime(2024, 1, 15, 7, 0, 0), true},
        {"account daily upload, a day on", false, LIMIT_RESET_DAILY, true,
         LocalTime(2024, 1, 14, 18, 0, 0), true},
        {"account hourly download, an hour on", false, LIMIT_RESET_HOURLY, false,
         LocalTime(2024, 1, 15, 8, 59, 59), true},
        {"account hourly upload, same hour", false, LIMIT_RESET_HOURLY, true,
         LocalTime(2024, 1, 15, 9, 0, 0), false},
        {"account daily upload, same day", false, LIMIT_RESET_DAILY, true,
         LocalTime(2024, 1, 15, 0, 0, 0), false},
        {"domain hourly upload, two hours on", true, LIMIT_RESET_HOURLY, true,
         LocalTime(2024, 1, 15, 7, 0, 0), true},
        {"domain daily download, a day on", true, LIMIT_RESET_DAILY, false,
         LocalTime(2024, 1, 14, 18, 0, 0), true},
        // Any period passed moves the record's reset time: here none did.
        {"domain daily upload, same hour", true, LIMIT_RESET_DAILY, true,
         LocalTime(2024, 1, 15, 9, 5, 0), false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CloseManager();
        store_ = FakeStoreState();
        CTransferLimit limit;
        CUser& user = StoredUser("bob");
        if (row.domain) {
            const PeriodFields& fields = FieldsOf(row.period);
            limit.Transfer_Limit_Enable = true;
            limit.Transfer_Limit_Reset = true;
            limit.Transfer_Limit_Reset_Time = row.last;
            limit.*(row.upload ? fields.upload_enabled : fields.download_enabled) = true;
            // Maximum and counter are both 1 MB, so the limit is full, and nothing but a new
            // period can let the transfer through.
            limit.*(row.upload ? fields.upload_max : fields.download_max) = kMB;
            limit.*(row.upload ? fields.upload_current : fields.download_current) = kMB;
        } else {
            user.LimitResetType = row.period;
            user.LimitResetTime = row.last;
            (row.upload ? user.EnableUploadLimit : user.EnableDownloadLimit) = true;
            (row.upload ? user.MaxLimitUploadSize : user.MaxLimitDownloadLimit) = kMB;
            (row.upload ? user.CurLimitUploadSize : user.CurLimitDownloadLimit) = kMB;
        }
        SetDomainLimit(limit);
        // Logging in at the old time keeps the login from starting the new period, which is the
        // job of the check below.
        now_ = row.last;
        Cache("bob");

        now_ = now;
        EXPECT_EQ(Check(row.upload, "bob", 1000, true), row.allowed);
        const CUser copy = UserCopy("bob");
        const CTransferLimit after = DomainLimit();
        int64_t used = 0;
        if (row.domain) {
            const PeriodFields& fields = FieldsOf(row.period);
            used = after.*(row.upload ? fields.upload_current : fields.download_current);
            // The domain has one reset time for all its periods, while each account has its own.
            EXPECT_EQ(after.Transfer_Limit_Reset_Time, row.allowed ? now : row.last);
        } else {
            used = row.upload ? copy.CurLimitUploadSize : copy.CurLimitDownloadLimit;
            EXPECT_EQ(copy.LimitResetTime, row.allowed ? now : row.last);
        }
        // After a new period the counter holds just the 1000 bytes of this check. If it were not
        // cleared first it would hold 1 MB and 1000 bytes. A refused check leaves the full
        // megabyte.
        EXPECT_EQ(used, row.allowed ? 1000 : kMB);
    }
}

TEST_F(VolumeLimits, CountersWithoutPeriodOrSwitchStay) {
    CUser& user = StoredUser("bob");
    user.EnableUploadLimit = true;
    user.CurLimitUploadSize = 4;
    // With this type the counter has no period, so however old the reset time is, it stays at 4.
    user.LimitResetType = LIMIT_RESET_NEVER;
    user.LimitResetTime = LocalTime(2020, 1, 1, 0, 0, 0);
    CTransferLimit limit;
    limit.Transfer_Limit_Enable = true;
    // The record is enabled, but its resets are switched off, so the daily counter keeps its 7
    // whatever the clock says.
    limit.Transfer_Limit_Reset = false;
    limit.Enable_Upload_Limit_Daily = true;
    limit.Current_Upload_Size_Daily = 7;
    SetDomainLimit(limit);
    Cache("bob");
    Manager().ResetTransferLimit();
    EXPECT_EQ(UserCopy("bob").CurLimitUploadSize, 4);
    EXPECT_EQ(DomainLimit().Current_Upload_Size_Daily, 7);
}

// A download volume of the account or of one of the domain's periods makes downloads go in
// stretches; an upload volume, or a domain record that is off, does not.
TEST_F(VolumeLimits, TheDownloadVolumeIsKnownToApplyFromTheAccountOrTheDomain) {
    struct Row {
        const char* name;
        bool user_download;
        bool user_upload;
        bool domain_enabled;
        // Null in rows that set no switch of the domain. It has to be tested before use, as
        // applying a null member pointer is undefined.
        bool CTransferLimit::*domain_switch;
        bool limited;
    };
    const Row rows[] = {
        {"no volume", false, false, false, nullptr, false},
        {"the account's download volume", true, false, false, nullptr, true},
        {"the account's upload volume only", false, true, false, nullptr, false},
        {"a weekly domain download volume", false, false, true,
         &CTransferLimit::Enable_Download_Limit_Weekly, true},
        {"a domain upload volume only", false, false, true,
         &CTransferLimit::Enable_Upload_Limit_Daily, false},
        {"a domain record that is off", false, false, false,
         &CTransferLimit::Enable_Download_Limit_Never, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CloseManager();
        store_ = FakeStoreState();
        CUser& user = StoredUser("bob");
        user.EnableDownloadLimit = row.user_download;
        user.EnableUploadLimit = row.user_upload;
        CTransferLimit limit;
        // The last row sets a download switch inside a record that is off, and the record's own
        // switch has to win.
        limit.Transfer_Limit_Enable = row.domain_enabled;
        if (row.domain_switch) {
            limit.*row.domain_switch = true;
        }
        SetDomainLimit(limit);
        Cache("bob");
        // No maximum and no counter was set: the question is whether a volume applies at all, not
        // how much of it is left.
        EXPECT_EQ(Manager().DownloadVolumeLimited("bob"), row.limited);
    }
}

TEST_F(VolumeLimits, TheHourlyTimerResetsOnTheFullLocalHour) {
    CUser& user = StoredUser("bob");
    user.EnableUploadLimit = true;
    user.MaxLimitUploadSize = kMB;
    user.CurLimitUploadSize = 1000;
    user.LimitResetType = LIMIT_RESET_HOURLY;
    user.LimitResetTime = LocalTime(2024, 1, 15, 10, 30, 0);
    // One second before the full hour, and in the same hour as the last reset at 10:30, so neither
    // the login nor the transfer start may clear the 1000 bytes.
    now_ = LocalTime(2024, 1, 15, 10, 59, 59);
    Cache("bob");

    // The transfer start resets nothing yet and arms the timer for the next second.
    Manager().AddTransferCon("bob", 1, TRANSFER_KIND_UPLOAD);
    EXPECT_EQ(UserCopy("bob").CurLimitUploadSize, 1000);
    // The clock of the test is moved by hand, but the armed timer waits in real time. The 3
    // seconds allowed below leave a margin over its wait of one second.
    now_ = LocalTime(2024, 1, 15, 11, 0, 0);
    RunUntil([&] { return UserCopy("bob").CurLimitUploadSize == 0; }, std::chrono::seconds(3));
    EXPECT_EQ(UserCopy("bob").CurLimitUploadSize, 0);
    EXPECT_EQ(UserCopy("bob").LimitResetTime, now_);
    // TearDown closes the manager with the next hourly wait pending.
}

// The domain's volume counters are written by the saver of the accounts; while the option file
// refuses them the domain's limited transfers wait, and the last flush names what it lost.
class DomainVolumeCounters : public VolumeLimits {
protected:
    static constexpr const char* kHeldUploads =
        "the server could not record the domain's earlier uploads against its volume limit, so "
        "no upload starts until it does; try again later";

    void SetUp() override {
        VolumeLimits::SetUp();
        // Memory and option file both start at 0 uploaded bytes, so a later difference between
        // them is what a test caused.
        StoreDomainRecord(UploadLimited(0));
        StoredUser("bob");
    }

    void TearDown() override {
        // The file has to be writable again before the manager closes, so that its last flush can
        // succeed.
        DiskTakesWrites();
        VolumeLimits::TearDown();
    }

    // An upload total of most for the domain (4 MB unless given), counted up to used.
    static CTransferLimit UploadLimited(int64_t used, int64_t most = 4 * kMB) {
        CTransferLimit limit;
        limit.Transfer_Limit_Enable = true;
        limit.Enable_Upload_Limit_Never = true;
        limit.Max_Upload_Size_Never = most;
        limit.Current_Upload_Size_Never = used;
        return limit;
    }

    static void StoreDomainRecord(CTransferLimit limit) {
        // Changes the record in memory. The file follows only with UpdateOptXML below, and a
        // failure there stops this helper.
        SetDomainLimit(limit);
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        ASSERT_TRUE(options->UpdateOptXML());
    }

    static CUserManager::Timing SaverTiming() {
        CUserManager::Timing timing = QuietTiming();
        timing.FirstSave = std::chrono::milliseconds(10);
        timing.SavePeriod = std::chrono::milliseconds(20);
        // Short as well, so that a write refused once is soon tried again after the disk recovers.
        timing.RetryPeriod = std::chrono::milliseconds(20);
        return timing;
    }

    // The option file's writes fail, as on a full disk: its backup cannot be made.
    static void DiskRefusesWrites() {
        // A directory now stands where the backup file has to be created. This makes the write
        // fail without filling a disk or changing permissions.
        boost::filesystem::create_directories(DomainPath("settings.xml.bakfile"));
    }
    static void DiskTakesWrites() {
        // The call is also made when nothing blocks the file, so its result is not looked at.
        boost::system::error_code ignored;
        boost::filesystem::remove_all(DomainPath("settings.xml.bakfile"), ignored);
    }

    // The domain's upload total as the option file holds it.
    static int64_t FileCounter() {
        std::smatch found;
        // Kept in a named string, because the match points into the text and would dangle if it
        // had been made from a temporary.
        const std::string text = ReadFile(DomainPath("settings.xml"));
        // Gives -1 if the entry is not in the file, which cannot be mistaken for a real count, not
        // even for 0.
        return std::regex_search(text, found, std::regex("<Current_Upload_Size_Never>(\\d+)<"))
                   ? std::stoll(found[1])
                   : -1;
    }
};

TEST_F(DomainVolumeCounters, TheSaverStoresThemAndHoldsUploadsWhileTheFileRefusesThem) {
    StartManager(SaverTiming());
    Cache("bob");
    ASSERT_TRUE(Manager().CheckUploadLimit("bob", kMB, true));
    // Waits for the saver to bring the file up to the 1 MB in memory. The manager stays open, so
    // this is not the flush of a close.
    RunUntil([&] { return FileCounter() == kMB; });
    EXPECT_EQ(FileCounter(), kMB) << "stored by the saver, not only at the close";

    DiskRefusesWrites();
    // Memory now holds 3 MB and the file 1 MB. The 2 MB not stored exceed the 1 MB of room left
    // under the limit of 4 MB, so uploads have to wait.
    ASSERT_TRUE(Manager().CheckUploadLimit("bob", 2 * kMB, true));
    // The check itself succeeded. The hold appears only after the saver has tried to write and
    // failed.
    RunUntil([&] { return !Manager().TransferHeld("bob", true).empty(); });
    EXPECT_EQ(Manager().TransferHeld("bob", true), kHeldUploads);
    EXPECT_EQ(Manager().TransferHeld("bob", false), "") << "the domain limits no download";
    EXPECT_NE(DomainLogText().find("The option file of domain testdomain did not take the "
                                   "transfer volume counted against the domain's volume limit"),
              std::string::npos);
    EXPECT_EQ(FileCounter(), kMB);

    // The domain's sessions end: the counts stay in memory, named in the log.
    Manager().KickAllConnections();
    // The log gives the difference and not the total: 3 MB counted less 1 MB stored is 2,097,152
    // bytes.
    EXPECT_NE(DomainLogText().find("The transfer volume of domain testdomain could not be stored "
                                   "as the domain's sessions ended (upload volume of domain "
                                   "testdomain: 2,097,152 bytes not stored); it stays in memory"),
              std::string::npos)
        << DomainLogText();
    EXPECT_EQ(DomainLimit().Current_Upload_Size_Never, 3 * kMB);

    DiskTakesWrites();
    // The retry writes the file and lifts the hold without a new transfer or login. The file then
    // has the full 3 MB, so nothing counted during the failure was lost.
    RunUntil([&] { return Manager().TransferHeld("bob", true).empty(); });
    EXPECT_EQ(Manager().TransferHeld("bob", true), "");
    EXPECT_EQ(FileCounter(), 3 * kMB);
}

// A count the file did not take holds only the direction it could let past the domain's limit,
// and only once it reaches the room the limit leaves: uploads counted up near the limit hold
// uploads, and a reset of the downloads (which only tightens if it is lost) holds nothing.
TEST_F(DomainVolumeCounters, OnlyACountAboveTheStoredOneHoldsItsDirection) {
    CTransferLimit limit = UploadLimited(0);
    limit.Transfer_Limit_Reset = true;
    limit.Enable_Download_Limit_Hourly = true;
    limit.Max_Download_Size_Hourly = 100 * kMB;
    limit.Current_Download_Size_Hourly = kMB;
    // An hour back, so a full hour has passed since and the hourly download counter is due for a
    // reset.
    limit.Transfer_Limit_Reset_Time = now_ - 3600;
    StoreDomainRecord(limit);
    // No short save period here: KickAllConnections is what makes the manager try to write at each
    // step.
    StartManager(QuietTiming());
    Cache("bob");
    DiskRefusesWrites();
    // Memory falls to 0 while the file keeps 1 MB of downloads. If this reset were lost, the
    // higher count would come back and allow less, so there is no reason to hold downloads.
    Manager().ResetTransferLimit();
    ASSERT_EQ(DomainLimit().Current_Download_Size_Hourly, 0);
    Manager().KickAllConnections();
    ASSERT_NE(DomainLogText().find("did not take the transfer volume"), std::string::npos);
    EXPECT_EQ(Manager().TransferHeld("bob", true), "");
    EXPECT_EQ(Manager().TransferHeld("bob", false), "");

    // The kick has emptied the account cache, but the domain's counter is charged all the same.
    ASSERT_TRUE(Manager().CheckUploadLimit("bob", kMB, true));
    Manager().KickAllConnections();
    EXPECT_EQ(Manager().TransferHeld("bob", true), "") << "1 MB unstored, 3 MB of room left";
    // Now 2 MB are not stored and 2 MB of room are left. Reaching the room is enough for the hold,
    // it need not be exceeded.
    ASSERT_TRUE(Manager().CheckUploadLimit("bob", kMB, true));
    Manager().KickAllConnections();
    EXPECT_EQ(Manager().TransferHeld("bob", true), kHeldUploads);
    EXPECT_EQ(Manager().TransferHeld("bob", false), "");
}

// A session's end, and a transfer's that ends outside a session (see StoreBookings), write the
// domain's volume as they write the user's counters, not only the saver.
TEST_F(DomainVolumeCounters, TheEndOfASessionOrATransferWritesThem) {
    // The timers stay out of the way, so the file can owe its new count to the end of the session
    // or of the transfer.
    StartManager(QuietTiming());
    ASSERT_EQ(Login("bob"), OK_CHECK_CONNECTION);
    ASSERT_TRUE(Manager().CheckUploadLimit("bob", kMB, true));
    EndSession("bob");
    EXPECT_EQ(FileCounter(), kMB);

    ASSERT_TRUE(Manager().CheckUploadLimit("bob", kMB, true));
    // Puts the write in a queue and does not do it at once, so the file is read only after
    // RunPosted has worked the queue off.
    Manager().StoreBookings("bob");
    RunPosted();
    EXPECT_EQ(FileCounter(), 2 * kMB);
}

TEST_F(DomainVolumeCounters, TheLastFlushUsesTheReserveThenNamesWhatIsLost) {
    struct Case {
        const char* name;
        bool reserve;
        int64_t stored;
        const char* logged;
    };
    const Case cases[] = {
        {"reserve given back", true, 3 * kMB, "room kept aside for the last writes is given back"},
        {"no reserve", false, kMB,
         "The transfer volume of domain testdomain could not be stored before the domain "
         "stopped, and what it held is lost: upload volume of domain testdomain: 2,097,152 bytes "
         "not stored."},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Memory and file both start at 1 MB. The upload below brings memory to 3 MB, so the file
        // shows at once whether the last flush got through.
        StoreDomainRecord(UploadLimited(kMB));
        Cache("bob");
        DiskRefusesWrites();
        ASSERT_TRUE(Manager().CheckUploadLimit("bob", 2 * kMB, true));
        store_.has_reserve = row.reserve;
        // Stands for the room that a released reserve frees on the disk: the file takes writes
        // from that moment. Without a reserve the file stays blocked.
        store_.on_release_reserve = [] { DiskTakesWrites(); };
        // The close makes the last flush. It has to use the reserve and try again before it gives
        // up, as the count exists nowhere else after that.
        CloseManager();
        EXPECT_EQ(FileCounter(), row.stored);
        EXPECT_NE(DomainLogText().find(row.logged), std::string::npos) << DomainLogText();
        // The next row begins by writing the option file, which would fail if the blocking
        // directory were still there.
        DiskTakesWrites();
    }
}

}  // namespace
