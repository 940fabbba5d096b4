/*
 * Checks the limits a user manager applies to cached users: quota counters, idle timeouts and file
 * masks. Each test fills the fake store first and then logs the user in through Cache, because the
 * manager answers from its cached record. Timeouts and masks can also come from groups, the domain
 * or the server. Domain and server settings live outside the manager, so they are reset separately
 * from it.
 */
#include "accounts/user_manager.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/user_manager_fixture.h"
#include "config/global_option_manager.h"

namespace {

// Adds to the account fixture what these tests share: a login that caches a user, a setter for the
// domain's masks and a reader for the booked quota.
class QuotaAndMasks : public UserManagerTest {
protected:
    // Masks left in the domain's options or the global option manager would reach later tests, so
    // both go before the base class tears down the rest. The exists() check avoids removing an
    // instance that was never made.
    void TearDown() override {
        SetDomainMasks({});
        if (CGlobalOptionManager::exists()) {
            CSingletonBase<CGlobalOptionManager>::uninstance();
        }
        UserManagerTest::TearDown();
    }

    // The stored password must be "secret". A failed ASSERT leaves only this helper, so the
    // calling test would run on with an uncached user.
    void Cache(const std::string& name) {
        ASSERT_EQ(Manager().CheckUser(name, "secret", "10.0.0.1", CON_PROTOCOL_FTP, true),
                  OK_CHECK_CONNECTION);
    }

    static void SetDomainMasks(const std::vector<CFileMask>& masks) {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        options->UpdateFileMaskList(masks);
    }

    // GetUserQuota leaves its outputs alone when it returns false, so -1 cannot be mistaken for an
    // empty counter.
    int64_t CurrentQuota(const std::string& name) {
        int64_t current = -1;
        int64_t maximum = -1;
        EXPECT_TRUE(Manager().GetUserQuota(name, current, maximum));
        return current;
    }
};

TEST_F(QuotaAndMasks, QuotaBooking) {
    CUser& user = StoredUser("bob");
    user.EnableQuota = true;
    user.MaxQuota = 1000;
    user.CurrentQuota = 400;
    StoredUser("free").MaxQuota = 10;
    Cache("bob");
    Cache("free");

    // With false the call only asks and books nothing. The sum must stay below the maximum: 400 +
    // 599 = 999 passes, 400 + 600 = 1000 does not.
    EXPECT_TRUE(Manager().CheckAddUserQuota("bob", 599, false));
    EXPECT_FALSE(Manager().CheckAddUserQuota("bob", 600, false)) << "a full quota is refused";
    EXPECT_EQ(CurrentQuota("bob"), 400);
    // Adding this to 400 would overflow; it has to be refused rather than wrap to a negative sum
    // that fits.
    EXPECT_FALSE(Manager().CheckAddUserQuota("bob", std::numeric_limits<int64_t>::max(), false));
    EXPECT_EQ(CurrentQuota("bob"), 400);

    EXPECT_TRUE(Manager().CheckAddUserQuota("bob", 100, true));
    EXPECT_EQ(CurrentQuota("bob"), 500);
    CUser copy;
    ASSERT_TRUE(Manager().GetUserCopy("bob", copy, true));
    // Booking marks the cached record as having changed statistics.
    EXPECT_TRUE(copy.StatisticsChanged);

    Manager().DecUserQuota("bob", 200);
    EXPECT_EQ(CurrentQuota("bob"), 300);
    // Taking 500 from 300 stops at zero instead of leaving a negative counter that would grant
    // extra room.
    Manager().DecUserQuota("bob", 500);
    EXPECT_EQ(CurrentQuota("bob"), 0) << "never below zero";

    EXPECT_FALSE(Manager().CheckAddUserQuota("bob", 1000, true));
    EXPECT_EQ(CurrentQuota("bob"), 0) << "a refused booking changes no counter";
    EXPECT_TRUE(Manager().CheckAddUserQuota("bob", 999, true)) << "what fits still fits";
    EXPECT_EQ(CurrentQuota("bob"), 999);

    // Bytes already on disk are booked even past the maximum, and stop the transfer.
    EXPECT_FALSE(Manager().ChargeUserQuota("bob", 300));
    // ChargeUserQuota adds first and judges afterwards, so 999 + 300 is kept although the answer
    // is false.
    EXPECT_EQ(CurrentQuota("bob"), 1299);
    Manager().DecUserQuota("bob", 1299);
    EXPECT_TRUE(Manager().ChargeUserQuota("bob", 999));
    EXPECT_FALSE(Manager().ChargeUserQuota("bob", std::numeric_limits<int64_t>::max()));
    // 999 plus the largest value saturates at that value instead of overflowing.
    EXPECT_EQ(CurrentQuota("bob"), std::numeric_limits<int64_t>::max());

    // Quota off, or a user that is not cached: everything fits and nothing is booked.
    EXPECT_TRUE(Manager().CheckAddUserQuota("free", 1000000, true));
    EXPECT_TRUE(Manager().ChargeUserQuota("free", 1000000));
    int64_t current = -1;
    int64_t maximum = -1;
    EXPECT_FALSE(Manager().GetUserQuota("free", current, maximum));
    EXPECT_EQ(current, -1);
    EXPECT_TRUE(Manager().CheckAddUserQuota("ghost", 1000000, true));
    EXPECT_FALSE(Manager().GetUserQuota("ghost", current, maximum));
}

// Zero means not set at each level. The user's own value wins, then the first group in the user's
// list with a value, then the domain's: 0, 0, 10, 5 gives 10.
TEST_F(QuotaAndMasks, TimeOutsComeFromUserGroupsOrDomain) {
    struct Case {
        const char* name;
        int user_value;
        int first_group;
        int second_group;
        int domain_value;
        int expected;
    };
    const Case cases[] = {
        {"user's own", 3, 7, 10, 5, 3},
        {"first group with a value", 0, 0, 10, 5, 10},
        {"domain default", 0, 0, 0, 5, 5},
        {"none", 0, 0, 0, 0, 0},
    };
    // Remembers how many options were saved before the loop, so each row can undo just the ones it
    // set.
    const size_t mark = saved_options_.size();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Closing the manager drops the users cached by the previous row before the store is
        // emptied under it.
        CloseManager();
        store_ = FakeStoreState();
        CGroup& a = StoredGroup("a");
        CGroup& b = StoredGroup("b");
        a.Connection_Timeout = row.first_group;
        b.Connection_Timeout = row.second_group;
        a.NoDataTransfer_Timeout = row.first_group;
        b.NoDataTransfer_Timeout = row.second_group;
        // The group "missing" has no record; the search must pass over it and still reach b.
        CUser& user = StoredUser("bob", "secret", {"a", "missing", "b"});
        user.SessionNoCommandTimeOut = row.user_value;
        user.SessionNoTransferTimeOut = row.user_value;
        SetDomainOption(DomainOption::Command_Timeout_Min, row.domain_value);
        SetDomainOption(DomainOption::Transfer_Timeout_Minutes, row.domain_value);
        Cache("bob");
        EXPECT_EQ(Manager().GetConnectTimeOut("bob"), row.expected);
        EXPECT_EQ(Manager().GetTransferTimeOut("bob"), row.expected);
        // Holds even in rows where the domain has a value of 5.
        EXPECT_EQ(Manager().GetConnectTimeOut("ghost"), 0) << "only cached users";
        RestoreOptions(mark);
    }
}

// Levels are asked in the order user, group, domain, server, and the first matching mask decides.
// Without a match a file is admitted, unless the domain has an allow mask, which then bans
// whatever it does not name.
TEST_F(QuotaAndMasks, FileMasksFirstMatchDecides) {
    struct Case {
        const char* name;
        std::vector<CFileMask> user_masks;
        std::vector<CFileMask> group_masks;
        std::vector<CFileMask> domain_masks;
        std::vector<CFileMask> server_masks;
        const char* file;
        bool banned;
    };
    // The second member is true for a mask that refuses and false for one that allows.
    const CFileMask refuse_exe{"*.exe", true};
    const CFileMask allow_txt{"*.txt", false};
    const CFileMask allow_doc{"*.doc", false};
    const CFileMask refuse_doc{"*.doc", true};
    const Case cases[] = {
        {"no masks at all", {}, {}, {}, {}, "a.doc", false},
        {"refused regardless of case", {refuse_exe}, {}, {}, {}, "Report.EXE", true},
        {"domain allow mask admits", {}, {}, {allow_txt}, {}, "a.txt", false},
        {"domain allow mask bans the rest", {}, {}, {allow_txt}, {}, "a.doc", true},
        {"user level before domain level", {allow_doc}, {}, {refuse_doc}, {}, "a.doc", false},
        {"group level applies", {}, {refuse_doc}, {}, {}, "x.doc", true},
        {"server level last", {}, {}, {}, {refuse_exe}, "setup.exe", true},
        {"domain allow before server refusal",
         {},
         {},
         {CFileMask{"*.exe", false}},
         {refuse_exe},
         "setup.exe",
         false},
        {"question mark is one character", {CFileMask{"a?c", true}}, {}, {}, {}, "abc", true},
        {"question mark needs a character", {CFileMask{"a?c", true}}, {}, {}, {}, "ac", false},
        {"dot is literal", {CFileMask{"a.c", true}}, {}, {}, {}, "abc", false},
        {"brackets are literal",
         {CFileMask{"[x](1)+{2}$^", true}},
         {},
         {},
         {},
         "[x](1)+{2}$^",
         true},
        {"vertical bar keeps its meaning",
         {CFileMask{"*.exe|*.bat", true}},
         {},
         {},
         {},
         "run.bat",
         true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CloseManager();
        store_ = FakeStoreState();
        StoredGroup("staff").File_Mask = row.group_masks;
        StoredUser("bob", "secret", {"staff"}).File_Mask = row.user_masks;
        SetDomainMasks(row.domain_masks);
        // Assigning the list for each row, even an empty one, keeps the server masks of the row
        // before from leaking in.
        CSingletonBase<CGlobalOptionManager>::instance()->WithRecords(
            [&](CGlobalRecords& records) { records.FileMasks = row.server_masks; });
        Cache("bob");
        // The result is true when the file is banned, not when it is allowed.
        EXPECT_EQ(Manager().CheckFileMask("bob", row.file), row.banned);
    }

    // Without a cached user only the domain and server levels count.
    SetDomainMasks({refuse_doc});
    EXPECT_TRUE(Manager().CheckFileMask("ghost", "a.doc"));
    // The last row left the server list empty and the domain now holds only a refusal, so an
    // unmatched name is admitted.
    EXPECT_FALSE(Manager().CheckFileMask("ghost", "a.txt"));
}

}  // namespace
