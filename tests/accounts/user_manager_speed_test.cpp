/*
 * Checks the cap the user manager returns for a running transfer and the speed it records for it.
 * A test signs a user in, registers transfers with AddTransferCon, passes a current speed to a
 * limit call, then compares the returned cap and the speeds held in the user, the group and the
 * server table. A limit call records as well as answers, so order matters: speeds of competing
 * transfers go in first, with limits at 0, and the limit under test is set afterwards. A returned
 * 0 means no limit.
 */
#include "accounts/user_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/user_manager_fixture.h"
#include "config/global_option_manager.h"

namespace {

using std::chrono::milliseconds;

constexpr int kUpload = TRANSFER_KIND_UPLOAD;
constexpr int kDownload = TRANSFER_KIND_DOWNLOAD;

// Adds a server-wide transfer table to the base fixture and resets the server-wide options after
// each test, as these are not part of the per-test store.
class SpeedLimits : public UserManagerTest {
protected:
    void SetUp() override {
        UserManagerTest::SetUp();
        g_SetServerTransferTable(&table_);
    }

    void TearDown() override {
        // The table is a member of this fixture, so the global pointer is cleared here, before the
        // member is destroyed; otherwise it would dangle after the test.
        g_SetServerTransferTable(nullptr);
        if (CGlobalOptionManager::exists()) {
            // The server-wide settings file outlives the manager within the suite.
            CGlobalOptionManager::instance()->SetOption(GlobalOption::MaxDownloadSpeed, 0);
            CGlobalOptionManager::instance()->SetOption(GlobalOption::MaxUploadSpeed, 0);
            // Comes after both options are back at 0: dropping the manager first would leave this
            // test's budget in the settings for the next one.
            CSingletonBase<CGlobalOptionManager>::uninstance();
        }
        UserManagerTest::TearDown();
    }

    // ASSERT_EQ works only in a function returning void, so this helper reports a failed sign-in
    // itself instead of returning the result.
    void Cache(const std::string& name) { ASSERT_EQ(Login(name), OK_CHECK_CONNECTION); }

    // Transfers of the user running at the given speeds, recorded while no budget applies;
    // ids from 1 up.
    void RunDownloads(const std::string& name, const std::vector<int>& speeds) {
        for (size_t i = 0; i < speeds.size(); ++i) {
            const long id = static_cast<long>(i) + 1;
            Manager().AddTransferCon(name, id, kDownload);
            // Called for its side effect: the returned cap is ignored, and the speed passed in
            // becomes the recorded one. The user must be cached and the budget 0 at this point.
            Manager().GetDownloadLimitSpeed(name, speeds[i], id, false);
        }
    }

    // Returns a snapshot, so a test takes a new copy after each call whose effect it checks.
    // EXPECT_TRUE is used because the ASSERT macros cannot stand in a function that returns a
    // value.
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

    FakeServerTransferTable table_;
};

// The split is budget divided by transfers, plus what slower ones leave unused. With 100 for two
// transfers the share is 50; if the other runs at 10, this one may use 90. If the other runs at
// 60, above its share, nothing is left over and the cap stays 50.
TEST_F(SpeedLimits, PerUserBudgetIsSharedFairlyWithHandBack) {
    struct Case {
        const char* name;
        int budget;
        std::vector<int> others;  // speeds of the user's other downloads
        // The speed the transfer reports in the call; the next two fields are what the call
        // returns and what it stores. In these rows the stored value is the smaller of the current
        // speed and the cap: 80 under a cap of 90 stays 80, while 120 under 100 becomes 100.
        int current;
        int cap;
        int recorded;
    };
    const Case cases[] = {
        {"slower transfer hands its unused share back", 100, {10}, 80, 90, 80},
        {"two fast transfers split evenly", 100, {60}, 70, 50, 50},
        {"idle transfers give their share back", 100, {0, 0}, 50, 100, 50},
        {"a lone transfer gets the whole budget", 100, {}, 120, 100, 100},
        {"odd shares are cut down", 100, {90, 90}, 90, 33, 33},
        // More transfers than KB/s: each is still held to the minimum share.
        {"budget below the transfer count caps at the minimum", 2, {5, 5}, 5, 1, 1},
        {"many transfers cannot escape a small budget", 10, std::vector<int>(40, 50), 50, 1, 1},
    };
    // Far above the ids RunDownloads hands out, which reach 40 in the longest row, so the measured
    // transfer never replaces one of the others.
    const long this_id = 1000;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Each row starts with a closed manager and an empty store, so transfers of the row before
        // do not count in its split.
        CloseManager();
        store_ = FakeStoreState();
        StoredUser("bob");
        Cache("bob");
        // The budget stays off while the others record. With 100 already in force, two downloads
        // at 90 would be stored as 90 and 50, and the row would no longer describe the case it
        // names.
        SetDomainOption(DomainOption::Per_User_Max_Download_Speed, 0);
        RunDownloads("bob", row.others);
        SetDomainOption(DomainOption::Per_User_Max_Download_Speed, row.budget);

        Manager().AddTransferCon("bob", this_id, kDownload);
        EXPECT_EQ(Manager().GetDownloadLimitSpeed("bob", row.current, this_id, false), row.cap);
        EXPECT_EQ(UserCopy("bob").DownloadTransfers[this_id], row.recorded);
        EXPECT_EQ(table_.speeds[kDownload][this_id], row.recorded);
        // The table belongs to the fixture and survives CloseManager, so it is emptied by hand
        // between rows.
        table_.speeds.clear();
    }
}

// Session caps apply to one transfer as they stand, while budgets are divided by the three running
// transfers. Only budgets lower the recorded speed: with a session cap of 20 and every budget at
// 900, the call returns 20 but records 300, which is 900 / 3.
TEST_F(SpeedLimits, EachLevelCapsAndTheSmallestWins) {
    struct Case {
        const char* name;
        int kind;
        int user_session_cap;
        int group_session_cap;
        int group_budget;
        int domain_session_cap;  // option 2 or 3 by kind
        int domain_user_budget;  // option 6 or 7
        int domain_budget;       // option 4 or 5
        int server_budget;       // server-wide option 10 or 11
        int cap;
        int recorded;  // session caps leave the current speed recorded
    };
    // Three transfers of the user run in its group, the domain and the server, all at 500.
    const Case cases[] = {
        {"no limit anywhere", kDownload, 0, 0, 0, 0, 0, 0, 0, 0, 500},
        {"domain session cap", kDownload, 0, 0, 0, 50, 0, 0, 0, 50, 500},
        {"group session cap before the domain's", kDownload, 0, 40, 0, 50, 0, 0, 0, 40, 500},
        {"user session cap before the group's", kDownload, 30, 40, 0, 50, 0, 0, 0, 30, 500},
        {"group budget split among its transfers", kDownload, 0, 0, 90, 0, 0, 0, 0, 30, 30},
        {"domain budget split among the domain's downloads", kDownload, 0, 0, 0, 0, 0, 1000, 0, 333,
         333},
        {"server budget split among the server's downloads", kDownload, 0, 0, 0, 0, 0, 0, 600, 200,
         200},
        {"per-user budget below the session cap", kDownload, 100, 0, 0, 0, 150, 0, 0, 50, 50},
        {"session cap below every budget", kDownload, 20, 0, 900, 0, 900, 900, 900, 20, 300},
        {"upload session cap", kUpload, 0, 0, 0, 70, 0, 0, 0, 70, 500},
        {"upload domain budget", kUpload, 0, 0, 0, 0, 0, 90, 0, 30, 30},
        {"upload server budget", kUpload, 0, 0, 0, 0, 0, 0, 60, 20, 20},
    };
    const long this_id = 3;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CloseManager();
        store_ = FakeStoreState();
        table_.speeds.clear();
        sessions_.transfer_states.clear();
        const bool upload = row.kind == kUpload;
        // Both calls pass 500, above every share in the table, so the other two transfers leave
        // nothing to hand over and each budget divides plainly: 1000 / 3 gives 333.
        const auto limit_speed = [&](long id) {
            return upload ? Manager().GetUploadLimitSpeed("bob", 500, id, false)
                          : Manager().GetDownloadLimitSpeed("bob", 500, id, false);
        };

        // The other transfers record their speed while nothing limits them.
        for (int option :
             {DomainOption::Per_Session_Max_Upload_Speed, DomainOption::Per_User_Max_Upload_Speed,
              DomainOption::Domain_Max_Upload_Speed, DomainOption::Per_Session_Max_Download_Speed,
              DomainOption::Per_User_Max_Download_Speed, DomainOption::Domain_Max_Download_Speed}) {
            // Clears both directions, since rows switch between upload and download and a limit
            // left by an earlier row would change the result.
            SetDomainOption(option, 0);
        }
        CGlobalOptionManager::instance()->SetOption(GlobalOption::MaxUploadSpeed, 0);
        CGlobalOptionManager::instance()->SetOption(GlobalOption::MaxDownloadSpeed, 0);
        StoredUser("bob", "secret", {"staff"});
        StoredGroup("staff", {"bob"});
        Cache("bob");
        for (long id = 1; id <= 3; ++id) {
            Manager().AddTransferCon("bob", id, row.kind);
            // The limit calls below pass false as their last argument and so do not set the
            // session state; the state and the server table entry are filled in by hand to make
            // the domain and the server see three transfers.
            sessions_.transfer_states[id] = row.kind;
            table_.speeds[row.kind][id] = 500;
        }
        // Only the first two record here; the third makes its call once the row's limits are in
        // place.
        limit_speed(1);
        limit_speed(2);

        // Copied after the speeds are recorded, so the account handed back to AddUser carries its
        // running transfers along with the new cap. The group below is treated the same way.
        CUser user = UserCopy("bob");
        (upload ? user.MaxUploadSpeedPerSession : user.MaxDownloadSpeedPerSession) =
            row.user_session_cap;
        Manager().AddUser(user);
        CGroup group = GroupCopy("staff");
        (upload ? group.Max_Upload_Speed_Per_Session : group.Max_Download_Speed_Per_Session) =
            row.group_session_cap;
        (upload ? group.Max_Upload_Speed_Group : group.Max_Download_Speed_Group) = row.group_budget;
        Manager().AddGroup(group);
        SetDomainOption(upload ? DomainOption::Per_Session_Max_Upload_Speed
                               : DomainOption::Per_Session_Max_Download_Speed,
                        row.domain_session_cap);
        SetDomainOption(upload ? DomainOption::Per_User_Max_Upload_Speed
                               : DomainOption::Per_User_Max_Download_Speed,
                        row.domain_user_budget);
        SetDomainOption(upload ? DomainOption::Domain_Max_Upload_Speed
                               : DomainOption::Domain_Max_Download_Speed,
                        row.domain_budget);
        CSingletonBase<CGlobalOptionManager>::instance()->SetOption(
            upload ? GlobalOption::MaxUploadSpeed : GlobalOption::MaxDownloadSpeed,
            row.server_budget);

        EXPECT_EQ(limit_speed(this_id), row.cap);
        const CUser user_copy = UserCopy("bob");
        const CGroup group_copy = GroupCopy("staff");
        // at() throws if the transfer is missing, so a lost entry cannot pass for a recorded 0.
        // The user, the group and the server table must all hold the same speed.
        EXPECT_EQ((upload ? user_copy.UploadTransfers : user_copy.DownloadTransfers).at(this_id),
                  row.recorded);
        EXPECT_EQ((upload ? group_copy.UploadTransfers : group_copy.DownloadTransfers).at(this_id),
                  row.recorded);
        EXPECT_EQ(table_.speeds[row.kind][this_id], row.recorded);
    }
}

// A link's transfer of an owner who is not signed in: no account's budget holds it, the
// domain's session cap and the pools of the domain and the server do.
TEST_F(SpeedLimits, UncachedUsersGetTheDomainSessionCapAndThePools) {
    SetDomainOption(DomainOption::Per_Session_Max_Download_Speed, 50);
    SetDomainOption(DomainOption::Per_Session_Max_Upload_Speed, 70);
    // Set below the session caps to show that it is not applied: if it were, the calls below would
    // return 10 for the download instead of 50.
    SetDomainOption(DomainOption::Per_User_Max_Download_Speed, 10);
    EXPECT_EQ(Manager().GetDownloadLimitSpeed("ghost", 80, 4, false), 50);
    // Uploads are held to their own session cap, as downloads are.
    EXPECT_EQ(Manager().GetUploadLimitSpeed("ghost", 80, 5, false), 70);
    // Session caps leave the speed recorded, for the shares of the others.
    EXPECT_EQ(table_.speeds[kDownload][4], 80);
    EXPECT_EQ(table_.speeds[kUpload][5], 80);
    // Asking for a limit must not load the account from the store, even though it is not cached.
    EXPECT_EQ(store_.CountPrefix("LoadUser"), 0);

    struct Case {
        const char* name;
        int domain_budget;
        int server_budget;
        int cap;
    };
    // Two downloads in the domain and the server, the other one at 500.
    const Case cases[] = {
        {"domain budget", 300, 0, 150},
        {"server budget", 0, 120, 60},
        {"the smaller of the two", 300, 120, 60},
    };
    // The session cap of 50 would be smaller than every cap expected below and would hide the
    // pools, so it is lifted first.
    SetDomainOption(DomainOption::Per_Session_Max_Download_Speed, 0);
    sessions_.transfer_states[4] = kDownload;
    sessions_.transfer_states[6] = kDownload;
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Reset for each row because the call overwrites entry 6. The other download at 500 uses
        // more than its share, so 300 gives 150 and 120 gives 60, both below the 200 passed in.
        table_.speeds[kDownload] = {{4, 500}, {6, 0}};
        SetDomainOption(DomainOption::Domain_Max_Download_Speed, row.domain_budget);
        CGlobalOptionManager::instance()->SetOption(GlobalOption::MaxDownloadSpeed,
                                                    row.server_budget);
        EXPECT_EQ(Manager().GetDownloadLimitSpeed("ghost", 200, 6, false), row.cap);
        EXPECT_EQ(table_.speeds[kDownload][6], row.cap);
    }
}

// The last argument of a limit call decides whether the session is marked as uploading or
// downloading. Repeating the same direction must not count as another change, switching direction
// replaces the state, and false leaves the session without one.
TEST_F(SpeedLimits, MarkSetsTheSessionStateOnlyWhenItDiffers) {
    StoredUser("bob");
    Cache("bob");
    Manager().GetDownloadLimitSpeed("bob", 10, 8, true);
    EXPECT_EQ(sessions_.transfer_states[8], kDownload);
    EXPECT_EQ(sessions_.state_changes, 1);
    Manager().GetDownloadLimitSpeed("bob", 10, 8, true);
    EXPECT_EQ(sessions_.state_changes, 1);
    Manager().GetUploadLimitSpeed("bob", 10, 8, true);
    EXPECT_EQ(sessions_.transfer_states[8], kUpload);
    Manager().GetUploadLimitSpeed("bob", 10, 9, false);
    EXPECT_EQ(sessions_.transfer_states.count(9), 0u);
}

// A read that leaves in one piece (the editor's text) is paced at the share a download
// starting now would get: one more at every level, with the unused share of slower transfers
// handed to it, and nothing recorded for it.
TEST_F(SpeedLimits, ANewDownloadsShareCountsItAsOneMoreAndRecordsNothing) {
    struct Row {
        const char* name;
        std::vector<int> others;  // speeds of the user's running downloads
        int share;
    };
    const Row rows[] = {
        {"alone", {}, 100},
        {"beside a fast download", {80}, 50},
        {"beside an idle download", {0}, 100},
        {"beside two fast downloads", {60, 60}, 33},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CloseManager();
        store_ = FakeStoreState();
        StoredUser("bob", "secret", {"staff"});
        StoredGroup("staff", {"bob"});
        Cache("bob");
        SetDomainOption(DomainOption::Per_User_Max_Download_Speed, 0);
        RunDownloads("bob", row.others);
        SetDomainOption(DomainOption::Per_User_Max_Download_Speed, 100);
        // RunDownloads has just written the other transfers here; clearing the table lets the
        // check below show that the share query adds no entry.
        table_.speeds.clear();

        EXPECT_EQ(Manager().GetNewDownloadLimitSpeed("bob"), row.share);
        // The asking download counts in the division but is not registered: beside two downloads
        // at 60 the share is 100 / 3 = 33, yet the user and the group still hold two.
        EXPECT_EQ(UserCopy("bob").DownloadTransfers.size(), row.others.size());
        EXPECT_EQ(GroupCopy("staff").DownloadTransfers.size(), row.others.size());
        EXPECT_TRUE(table_.speeds[kDownload].empty());
    }
}

TEST_F(SpeedLimits, AnIdleTransferGivesItsShareToTheOthers) {
    StoredUser("bob", "secret", {"staff"});
    StoredGroup("staff", {"bob"});
    Cache("bob");
    SetDomainOption(DomainOption::Per_User_Max_Download_Speed, 100);
    for (long id : {1L, 2L}) {
        Manager().AddTransferCon("bob", id, kDownload);
        // SetTransferSpeedZero depends on this state: as the last step shows, a session without
        // one is left alone.
        sessions_.transfer_states[id] = kDownload;
    }
    // The second transfer has not moved yet, so the first may use the whole budget.
    EXPECT_EQ(Manager().GetDownloadLimitSpeed("bob", 60, 1, false), 100);
    // The first transfer is now recorded at 60, over its share of 50, so it leaves nothing and the
    // second gets just its half. That call records 50, which in turn holds the first to 50.
    EXPECT_EQ(Manager().GetDownloadLimitSpeed("bob", 60, 2, false), 50);
    EXPECT_EQ(Manager().GetDownloadLimitSpeed("bob", 60, 1, false), 50);

    // Sets the speed to 0 but keeps the transfer registered. It still counts as one of two, yet
    // its whole share passes to the other, whose cap returns to 100.
    Manager().SetTransferSpeedZero("bob", 1);
    EXPECT_EQ(UserCopy("bob").DownloadTransfers.at(1), 0);
    EXPECT_EQ(GroupCopy("staff").DownloadTransfers.at(1), 0);
    EXPECT_EQ(table_.speeds[kDownload][1], 0);
    EXPECT_EQ(Manager().GetDownloadLimitSpeed("bob", 50, 2, false), 100);

    // A session without a transfer state changes nothing.
    Manager().SetTransferSpeedZero("bob", 77);
    EXPECT_EQ(UserCopy("bob").DownloadTransfers.count(77), 0u);
    EXPECT_EQ(table_.speeds[kDownload].count(77), 0u);
}

TEST_F(SpeedLimits, TransferEndForgetsItAndLeavesTheStoreAlone) {
    StoredUser("bob", "secret", {"staff"});
    StoredGroup("staff", {"bob"});
    Cache("bob");
    Manager().AddTransferCon("bob", 5, kUpload);
    Manager().AddTransferCon("bob", 6, kDownload);
    EXPECT_EQ(UserCopy("bob").UploadTransfers.count(5), 1u);
    EXPECT_EQ(GroupCopy("staff").DownloadTransfers.count(6), 1u);

    // Drops the calls made while signing in, so the count at the end covers only the two finished
    // transfers.
    store_.calls.clear();
    Manager().DecTransferCon("bob", 5, kUpload);
    EXPECT_EQ(UserCopy("bob").UploadTransfers.count(5), 0u);
    EXPECT_EQ(GroupCopy("staff").UploadTransfers.count(5), 0u);
    // Ending the upload must leave the download of the same user in place: the two directions are
    // kept apart.
    EXPECT_EQ(GroupCopy("staff").DownloadTransfers.count(6), 1u);

    Manager().DecTransferCon("bob", 6, kDownload);
    EXPECT_TRUE(GroupCopy("staff").DownloadTransfers.empty());
    // A store write per finished transfer would make every small file wait for the account
    // file; the changed statistics wait for the periodic save or the session's end.
    EXPECT_EQ(store_.CountPrefix("UpdateUser"), 0);
    EXPECT_TRUE(UserCopy("bob").StatisticsChanged);
}

// Follows the clean-up of a web session that ran out while its download was still registered: the
// sweep has to remove the transfer from the group as well as the user from the cache, or the
// group's budget would go on being split with a transfer that is gone.
TEST_F(SpeedLimits, AnExpiredWebSessionEndsItsTransfer) {
    StoredUser("web", "secret", {"staff"});
    StoredGroup("staff", {"web"});
    CUserManager::Timing timing = QuietTiming();
    // A short sweep period keeps the wait in RunUntil brief.
    timing.ClearSessionPeriod = milliseconds(10);
    StartManager(timing);
    int limit = 0;
    ASSERT_EQ(Manager().CheckUser("web", "secret", "10.0.0.5", CON_PROTOCOL_WEB, true),
              OK_CHECK_CONNECTION);
    ASSERT_EQ(Manager().CheckUserConnection("web", "10.0.0.5", true, limit), OK_CHECK_CONNECTION);
    Manager().AddTransferCon("web", 7, kDownload);
    sessions_.Add(7, "web", "10.0.0.5");
    sessions_.sessions.back().WebSessionId = "w-expired";
    // Backdated against the fixture's clock, so the session is already expired when the sweep
    // looks at it and no real time has to pass.
    sessions_.sessions.back().RegisterTime = now_ - 600;
    sessions_.sessions.back().TransferState = kDownload;

    RunUntil([&] { return !sessions_.cleared.empty(); });
    // Exactly one entry: the session is cleared once, and no other session with it.
    ASSERT_EQ(sessions_.cleared, std::vector<int32_t>{7});
    // The user left the cache with its last session; its group no longer counts the transfer.
    EXPECT_EQ(Manager().GetOnlineUserCnts("web"), 0);
    EXPECT_TRUE(GroupCopy("staff").DownloadTransfers.empty());
}

}  // namespace
