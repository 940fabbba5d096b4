/*
 * Checks how the manager keeps ratio credit and transfer statistics for a user and his groups. The
 * tests seed "bob" in the fake store, log him in so that his record is cached, report transfers
 * through the update calls and read the result from fresh copies. Credit is tested by bytes and by
 * files, including downloads still running and the text shown to the user. The last two tests
 * cover a user who is not cached, and the point at which the collected counters reach the store.
 */
#include "accounts/user_manager.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/user_manager_fixture.h"

namespace {

// Values of RatioCountMethod. The tables also use 2 and 5 as methods that are neither.
constexpr int kFiles = 0;
constexpr int kBytes = 1;

class Credits : public UserManagerTest {
protected:
    // A cached user of group "staff" holding a ratio.
    CUser& RatioUser(int upload, int download, int method, int64_t credit) {
        // The reference returned is to the store's record, which loading copies. Changes through
        // it must come before the login, and it is no longer valid after Restart().
        CUser& user = StoredUser("bob", "secret", {"staff"});
        user.EnableRatio = true;
        user.RatioUpload = upload;
        user.RatioDownload = download;
        user.RatioCountMethod = method;
        user.CurrentCredit = credit;
        StoredGroup("staff", {"bob"});
        return user;
    }

    // Login() checks the password "secret", so the seeded user must have it. The session stays
    // open, which the statistics test relies on when it ends the last one.
    void Cache(const std::string& name) { ASSERT_EQ(Login(name), OK_CHECK_CONNECTION); }

    CUser UserCopy(const std::string& name) {
        CUser user;
        EXPECT_TRUE(Manager().GetUserCopy(name, user, true));
        return user;
    }

    CGroup GroupCopy(const std::string& name) {
        CGroup group;
        EXPECT_TRUE(Manager().GetGroupCopy(name, group));
        return group;
    }

    // The manager goes first because its store refers to store_. Domain options are not reset
    // here.
    void Restart() {
        CloseManager();
        store_ = FakeStoreState();
    }
};

TEST_F(Credits, ByteModeEarnsByRatioAndSpendsDownToZero) {
    struct Case {
        const char* name;
        int upload_ratio;
        int download_ratio;
        int method;
        bool enabled;
        std::vector<CStdStr> unlimited;
        int64_t credit;
        bool is_upload;
        const char* path;
        int64_t bytes;
        int64_t expected_credit;
    };
    // Ratios are written U/D, and an upload earns bytes * D / U: 1001 bytes at 2/3 give 3003 / 2 =
    // 1501. A download costs its bytes one for one and stops at 0, so 5000 bytes against a credit
    // of 3000 leave 0. Exempt patterns are matched without regard to case and against the file
    // name alone, so "pub*" does not exempt /pub/file.txt. Ratio numbers of 0 and -2 both count as
    // 1.
    const Case cases[] = {
        {"1/3 ratio triples uploads", 1, 3, kBytes, true, {}, 0, true, "/up/a.bin", 1000, 3000},
        {"2/3 ratio rounds toward zero", 2, 3, kBytes, true, {}, 0, true, "/a.bin", 1001, 1501},
        {"download spends", 1, 3, kBytes, true, {}, 3000, false, "/a.bin", 1000, 2000},
        {"download past the credit leaves 0",
         1,
         3,
         kBytes,
         true,
         {},
         3000,
         false,
         "/a.bin",
         5000,
         0},
        {"exempt upload earns nothing",
         1,
         3,
         kBytes,
         true,
         {"*.ISO"},
         0,
         true,
         "/pub/Disk.iso",
         1000,
         0},
        {"exempt download spends nothing",
         1,
         1,
         kBytes,
         true,
         {"*.iso"},
         50,
         false,
         "/pub/DISK.ISO",
         40,
         50},
        {"directories are not matched",
         1,
         1,
         kBytes,
         true,
         {"pub*"},
         0,
         true,
         "/pub/file.txt",
         10,
         10},
        {"pattern characters are literal",
         1,
         1,
         kBytes,
         true,
         {"a+b(1).txt"},
         0,
         true,
         "/a+b(1).txt",
         10,
         0},
        {"ratio stored as 0 counts as 1", 0, -2, kBytes, true, {}, 0, true, "/a.bin", 100, 100},
        {"file mode ignores bytes", 1, 3, kFiles, true, {}, 5, true, "/a.bin", 1000, 5},
        {"unknown method changes nothing", 1, 3, 2, true, {}, 5, false, "/a.bin", 1000, 5},
        {"ratio off changes nothing", 1, 3, kBytes, false, {}, 5, true, "/a.bin", 1000, 5},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Restart();
        // The record is completed before Cache() loads it; later edits would not reach the
        // manager.
        CUser& user = RatioUser(row.upload_ratio, row.download_ratio, row.method, row.credit);
        user.EnableRatio = row.enabled;
        user.RatioUnlimitFile = row.unlimited;
        Cache("bob");
        if (row.is_upload) {
            Manager().UpdateTotalReceiveByte("bob", row.bytes, row.path);
        } else {
            Manager().UpdateTotalSendByte("bob", row.bytes, row.path);
        }
        const CUser copy = UserCopy("bob");
        EXPECT_EQ(copy.CurrentCredit, row.expected_credit);
        // The byte totals grow by the full size in each row, even where the credit stays put
        // because the file is exempt, the ratio is off or the method does not count bytes.
        EXPECT_EQ(row.is_upload ? copy.TotalReceivedBytes : copy.TotalSentBytes, row.bytes);
        const CGroup group = GroupCopy("staff");
        EXPECT_EQ(row.is_upload ? group.Total_Receive_Bytes : group.Total_Send_Bytes, row.bytes);
    }

    // The repaired ratio stays in the cached record.
    Restart();
    RatioUser(0, 0, kBytes, 0);
    Cache("bob");
    Manager().UpdateTotalReceiveByte("bob", 1, "/a");
    EXPECT_EQ(UserCopy("bob").RatioUpload, 1);
    EXPECT_EQ(UserCopy("bob").RatioDownload, 1);
}

// U uploads earn exactly D file credits, whichever of the two is larger.
TEST_F(Credits, FileModeUploadsEarnDCreditsPerUUploads) {
    struct Case {
        const char* name;
        int upload_ratio;
        int download_ratio;
        std::vector<int64_t> credit_after_each;
    };
    // After n uploads the credit is n * D / U rounded down over the whole run. At 3/7 the exact
    // values 2.33, 4.67 and 7 give 2, 4 and 7. Rounding each upload by itself would give 2, 4, 6,
    // and at 3/1 would earn nothing at all.
    const Case cases[] = {
        {"3/1: every third upload earns one", 3, 1, {0, 0, 1, 1, 1, 2}},
        {"1/1: one each", 1, 1, {1, 2, 3}},
        {"1/3: three each", 1, 3, {3, 6, 9}},
        {"2/2: one each", 2, 2, {1, 2, 3, 4}},
        {"2/3: remainder at every second", 2, 3, {1, 3, 4, 6}},
        {"2/5: remainder at every second", 2, 5, {2, 5, 7, 10}},
        {"3/10: remainder at every third", 3, 10, {3, 6, 10, 13, 16, 20}},
        {"3/7", 3, 7, {2, 4, 7, 9, 11, 14}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Restart();
        RatioUser(row.upload_ratio, row.download_ratio, kFiles, 0);
        Cache("bob");
        std::vector<int64_t> credits;
        for (size_t i = 0; i < row.credit_after_each.size(); ++i) {
            Manager().UpdateReceiveFile("bob", 1, "/up/file.txt");
            credits.push_back(UserCopy("bob").CurrentCredit);
        }
        EXPECT_EQ(credits, row.credit_after_each);
        EXPECT_EQ(UserCopy("bob").FileUpload, static_cast<int>(row.credit_after_each.size()));
    }
}

TEST_F(Credits, FileModeReservesRunningDownloads) {
    RatioUser(1, 1, kFiles, 1);
    Cache("bob");
    // The huge size makes no difference when files are counted; one credit pays for one file.
    EXPECT_TRUE(Manager().HasSufficientCredit("bob", 1 << 30));
    // A running download holds back one credit: 1 in the record less 1 reserved leaves 0, which is
    // also the figure shown in the text.
    Manager().UpdataSendTempFile("bob", 1, "/a.txt");
    EXPECT_FALSE(Manager().HasSufficientCredit("bob", 1));
    CStdStr text;
    Manager().GetCurrentCredit("bob", text);
    EXPECT_EQ(text, "Using U/D Ratio 1/1. Current credit 0, counting files over all sessions.");

    // The finished file is charged before its reservation is lifted, so there is no moment at
    // which the credit looks free for another download.
    Manager().UpdataSendFile("bob", 1, "/a.txt");
    Manager().UpdataSendTempFile("bob", -1, "/a.txt");
    EXPECT_EQ(UserCopy("bob").CurrentCredit, 0);
    EXPECT_EQ(UserCopy("bob").FileDownload, 1);
    EXPECT_EQ(GroupCopy("staff").File_Download, 1);
    EXPECT_FALSE(Manager().HasSufficientCredit("bob", 1));

    // A download end reported twice does not reserve credit below nothing.
    Manager().UpdataSendTempFile("bob", -1, "/a.txt");
    Manager().UpdateReceiveFile("bob", 1, "/b.txt");
    EXPECT_TRUE(Manager().HasSufficientCredit("bob", 1));
    // The credit is 1 again after the upload. Had the repeated end taken the number of running
    // downloads to -1, this start would only bring it back to 0 and the check below would still
    // find a credit.
    Manager().UpdataSendTempFile("bob", 1, "/a.txt");
    EXPECT_FALSE(Manager().HasSufficientCredit("bob", 1));
}

TEST_F(Credits, SufficientCreditAndItsText) {
    struct Case {
        const char* name;
        bool enabled;
        int method;
        int64_t credit;
        int64_t size;
        bool sufficient;
        const char* text;
    };
    // In bytes the credit must cover the whole size: 100 suffices for 100 but not for 101. In
    // files at least one credit is needed whatever the size, so 0 credits refuse even an empty
    // file. An unknown method is judged by bytes here, although transfers under it leave the
    // credit alone.
    const Case cases[] = {
        {"ratio off", false, kBytes, 0, 100, true, ""},
        {"bytes just enough", true, kBytes, 100, 100, true,
         "Using U/D Ratio 1/3. Current credit 100 bytes, counting bytes over all sessions."},
        {"bytes one short", true, kBytes, 100, 101, false,
         "Using U/D Ratio 1/3. Current credit 100 bytes, counting bytes over all sessions."},
        {"unknown method counts as bytes", true, 5, 10, 10, true,
         "Using U/D Ratio 1/3. Current credit 10 bytes, counting bytes over all sessions."},
        {"files with credit left", true, kFiles, 2, 1 << 30, true,
         "Using U/D Ratio 1/3. Current credit 2, counting files over all sessions."},
        {"files without credit", true, kFiles, 0, 0, false,
         "Using U/D Ratio 1/3. Current credit 0, counting files over all sessions."},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        Restart();
        RatioUser(1, 3, row.method, row.credit).EnableRatio = row.enabled;
        Cache("bob");
        EXPECT_EQ(Manager().HasSufficientCredit("bob", row.size), row.sufficient);
        // The old content shows that the text is overwritten, also by the empty one expected when
        // the ratio is off.
        CStdStr text = "stale";
        Manager().GetCurrentCredit("bob", text);
        EXPECT_EQ(text, row.text);
    }
}

TEST_F(Credits, UncachedUsersChangeNothing) {
    // There is no Cache() call, so bob exists only in the store.
    RatioUser(1, 1, kBytes, 10);
    Manager().UpdateTotalReceiveByte("bob", 100, "/a");
    Manager().UpdateReceiveFile("bob", 1, "/a");
    Manager().UpdateReceiveFailedFile("bob", 1);
    CStdStr text = "stale";
    Manager().GetCurrentCredit("bob", text);
    EXPECT_EQ(text, "");
    // The updates must not load the user just to count a transfer.
    EXPECT_EQ(store_.CountPrefix("LoadUser"), 0);
    EXPECT_EQ(store_.users["bob"].TotalReceivedBytes, 0);

    // The stored credit of 10 would cover 1 byte, but an uncached user is refused without a look
    // at it. With LDAP enabled the answer for such a user turns to yes. TearDown puts the option
    // back.
    EXPECT_FALSE(Manager().HasSufficientCredit("bob", 1));
    SetDomainOption(DomainOption::LDAP_Enable, 1);
    EXPECT_TRUE(Manager().HasSufficientCredit("bob", 1));
}

TEST_F(Credits, StatisticsReachUserAndGroupsAndAreSaved) {
    // "missing" has no group record and stands between the two that do, so crew's figures show
    // that the gap does not stop the update.
    StoredUser("bob", "secret", {"staff", "missing", "crew"});
    StoredGroup("staff", {"bob"});
    StoredGroup("crew", {"bob"});
    Cache("bob");
    // Failed transfers are counted ahead and taken back when they end well.
    Manager().UpdateReceiveFailedFile("bob", 1);
    Manager().UpdateReceiveFailedFile("bob", 1);
    Manager().UpdateReceiveFailedFile("bob", -1);
    Manager().UpdataSendFailedFile("bob", 1);
    Manager().UpdateTotalReceiveByte("bob", 700, "/x");
    Manager().UpdateTotalSendByte("bob", 300, "/y");
    // The second argument is a number of files, so this one call counts two uploads.
    Manager().UpdateReceiveFile("bob", 2, "/x");
    Manager().UpdataSendFile("bob", 1, "/y");

    const CUser user = UserCopy("bob");
    EXPECT_EQ(user.FailedUpload, 1);
    EXPECT_EQ(user.FailedDownload, 1);
    EXPECT_EQ(user.TotalReceivedBytes, 700);
    EXPECT_EQ(user.TotalSentBytes, 300);
    EXPECT_EQ(user.FileUpload, 2);
    EXPECT_EQ(user.FileDownload, 1);
    for (const char* name : {"staff", "crew"}) {
        SCOPED_TRACE(name);
        const CGroup group = GroupCopy(name);
        EXPECT_EQ(group.Failed_Upload, 1);
        EXPECT_EQ(group.Failed_Download, 1);
        EXPECT_EQ(group.Total_Receive_Bytes, 700);
        EXPECT_EQ(group.Total_Send_Bytes, 300);
        EXPECT_EQ(group.File_Upload, 2);
        EXPECT_EQ(group.File_Download, 1);
    }

    // The end of a transfer leaves them to the save of changed users; the end of the user's
    // last session writes them.
    store_.calls.clear();
    // The statistics are still only in the cache at this point, and no write of bob may follow
    // from the end of the transfer itself.
    Manager().DecTransferCon("bob", 1, TRANSFER_KIND_UPLOAD);
    EXPECT_EQ(store_.Count("UpdateUser bob"), 0);
    // Cache() opened the only session, so this ends the last one. EndSession() also runs the
    // shared I/O service, where the write waits; without that step the store would still hold the
    // old figures.
    EndSession("bob");
    EXPECT_EQ(store_.Count("UpdateUser bob"), 1);
    EXPECT_EQ(store_.users["bob"].TotalReceivedBytes, 700);
}

}  // namespace
