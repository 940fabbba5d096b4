#include "accounts/user_manager.h"

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "accounts/user_manager_fixture.h"
#include "accounts/user_pin.h"

namespace {

using std::chrono::milliseconds;

constexpr int64_t kBooked = 1572864;     // 1.5 MiB
constexpr int64_t kQuota = 2 * 1000000;  // 2 MB
constexpr int64_t kRoomy = 100000000;    // 100 MB
constexpr int64_t kSmall = 200000;       // 200 KB

// qa with a 2 MB quota, in crew; the store keeps what a database keeps with UpdateUser.
class ServerOwnWrites : public UserManagerTest {
protected:
    void SetUp() override {
        UserManagerTest::SetUp();
        StoreQa();
        store_.counters_only_update = true;
    }

    void StoreQa() {
        store_.users["qa"] = CUser();
        store_.groups["crew"] = CGroup();
        StoredGroup("crew", {"qa"});
        CUser& qa = StoredUser("qa", "secret", {"crew"});
        qa.CanChangePassword = true;
        qa.EnableQuota = true;
        qa.MaxQuota = kQuota;
    }

    // The store answers again.
    void StoreAnswers() {
        store_.fail_store = false;
        store_.fail_update_user = false;
        store_.unreachable = false;
        store_.answer_lost = false;
    }

    static CUserManager::Timing RetryTiming() {
        CUserManager::Timing timing = QuietTiming();
        timing.RetryPeriod = milliseconds(20);
        return timing;
    }

    // qa logged in with 1.5 MiB booked against its quota.
    void UploadBooked() {
        ASSERT_EQ(Login("qa"), OK_CHECK_CONNECTION);
        sessions_.Add(1, "qa", "10.0.0.1");
        ASSERT_TRUE(Manager().CheckAddUserQuota("qa", kBooked, true));
    }

    int64_t QuotaUsed() {
        int64_t used = -1;
        int64_t maximum = 0;
        Manager().GetUserQuota("qa", used, maximum);
        return used;
    }

    bool PasswordWorks(const std::string& password) {
        return Manager().CheckUser("qa", password, "10.0.0.1", CON_PROTOCOL_FTP, true) ==
               OK_CHECK_CONNECTION;
    }

    void Restart() {
        CloseManager();
        StartManager(RetryTiming());
    }
};

// Each change the server makes to an account by itself goes to the store first; when the store
// refuses it the call says so and the cache keeps the record as the store has it.
TEST_F(ServerOwnWrites, ARefusedWriteLeavesTheCacheAsTheStoreHasIt) {
    struct Case {
        const char* name;
        std::function<void(FakeStoreState&)> refuse;
        std::function<bool(CUserManager&)> change;
        std::function<std::string(const CUser&, const CGroup&)> shown;
    };
    const auto full_disk = [](FakeStoreState& store) { store.fail_store = true; };
    const auto update_refused = [](FakeStoreState& store) { store.fail_update_user = true; };
    const Case cases[] = {
        {"password", full_disk,
         [](CUserManager& m) { return m.ChangeUserPass("qa", "secret", "n3w") == CHANGE_PASS_OK; },
         [](const CUser& u, const CGroup&) { return std::string(u.Password); }},
        {"account switch", full_disk,
         [](CUserManager& m) { return m.SetUserAccountEnable("qa", false); },
         [](const CUser& u, const CGroup&) { return std::to_string(u.EnableAccount); }},
        {"statistics reset", full_disk, [](CUserManager& m) { return m.ResetUserStatistic("qa"); },
         [](const CUser& u, const CGroup&) { return std::to_string(u.TotalReceivedBytes); }},
        {"login address", update_refused,
         [](CUserManager& m) { return m.UpdateUserLoginIP("qa", ""); },
         [](const CUser& u, const CGroup&) { return std::string(u.LastLoginIp); }},
        {"login time", update_refused, [](CUserManager& m) { return m.ResetUserLoginTime("qa"); },
         [](const CUser& u, const CGroup&) { return std::string(u.LastLoginTime); }},
        {"file mask", full_disk,
         [](CUserManager& m) {
             return m.AddUserFileMask("qa", CFileMask{"*.exe", true});
         },
         [](const CUser& u, const CGroup&) { return std::to_string(u.File_Mask.size()); }},
        {"group statistics reset", full_disk,
         [](CUserManager& m) { return m.ResetGroupStatistic("crew"); },
         [](const CUser&, const CGroup& g) { return std::to_string(g.Total_Receive_Bytes); }},
        {"group address rule", full_disk,
         [](CUserManager& m) {
             return m.AddGroupIPMask("crew", CBlockedIp{"10.*", "", true});
         },
         [](const CUser&, const CGroup& g) { return std::to_string(g.Blocked_Ip.size()); }},
        {"group file mask", full_disk,
         [](CUserManager& m) {
             return m.AddGroupFileMask("crew", CFileMask{"*.exe", true});
         },
         [](const CUser&, const CGroup& g) { return std::to_string(g.File_Mask.size()); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        StoreQa();
        store_.users["qa"].LastLoginIp = "10.9.9.9";
        store_.users["qa"].LastLoginTime = "2020-01-01 00:00:00";
        store_.users["qa"].TotalReceivedBytes = 100;
        store_.groups["crew"].Total_Receive_Bytes = 100;
        ASSERT_EQ(Login("qa"), OK_CHECK_CONNECTION);
        const CUser stored_user = store_.users["qa"];
        const CGroup stored_group = store_.groups["crew"];
        row.refuse(store_);

        EXPECT_FALSE(row.change(Manager()));
        CUser cached_user;
        CGroup cached_group;
        ASSERT_TRUE(Manager().GetUserCopy("qa", cached_user, true));
        ASSERT_TRUE(Manager().GetGroupCopy("crew", cached_group));
        EXPECT_EQ(row.shown(cached_user, cached_group), row.shown(stored_user, stored_group));
        EXPECT_EQ(row.shown(store_.users["qa"], store_.groups["crew"]),
                  row.shown(stored_user, stored_group));

        StoreAnswers();
        EXPECT_TRUE(row.change(Manager())) << "stored once the store takes it";
        ASSERT_TRUE(Manager().GetUserCopy("qa", cached_user, true));
        ASSERT_TRUE(Manager().GetGroupCopy("crew", cached_group));
        EXPECT_EQ(row.shown(cached_user, cached_group),
                  row.shown(store_.users["qa"], store_.groups["crew"]));
        EXPECT_NE(row.shown(cached_user, cached_group), row.shown(stored_user, stored_group));
        CloseManager();
    }
}

// A refused password change leaves the old password in force, also after the counters were
// written and the server started again; the reason reaches the caller.
TEST_F(ServerOwnWrites, ARefusedPasswordChangeKeepsTheOldPassword) {
    struct Case {
        const char* name;
        std::function<void(FakeStoreState&)> refuse;
        int expected;
    };
    const Case cases[] = {
        {"full disk", [](FakeStoreState& s) { s.fail_store = true; }, CHANGE_PASS_NOT_STORED},
        {"database stopped",
         [](FakeStoreState& s) {
             s.fail_store = true;
             s.unreachable = true;
         },
         CHANGE_PASS_STORE_UNREACHABLE},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        StartManager(RetryTiming());
        UploadBooked();
        row.refuse(store_);
        EXPECT_EQ(Manager().ChangeUserPass("qa", "secret", "n3w-Secret", CStdStr("10.0.0.1")),
                  row.expected);
        EXPECT_NE(DomainLogText().find("The password of user qa was not changed"),
                  std::string::npos);
        EXPECT_TRUE(PasswordWorks("secret"));
        EXPECT_FALSE(PasswordWorks("n3w-Secret"));

        // The store answers again: the counters go, and nothing else changes with them.
        StoreAnswers();
        Manager().DecUserConnection("qa", "10.0.0.1");
        sessions_.sessions.clear();
        RunPosted();
        Restart();
        EXPECT_EQ(store_.users["qa"].CurrentQuota, kBooked);
        EXPECT_TRUE(PasswordWorks("secret"));
        EXPECT_FALSE(PasswordWorks("n3w-Secret"));
        CloseManager();
        StoreQa();
    }

    // Stored, the new password holds after a start, with the address written along.
    StartManager(RetryTiming());
    UploadBooked();
    EXPECT_EQ(Manager().ChangeUserPass("qa", "secret", "n3w-Secret", CStdStr("10.7.7.7")),
              CHANGE_PASS_OK);
    EXPECT_EQ(store_.users["qa"].LastLoginIp, "10.7.7.7");
    Restart();
    EXPECT_TRUE(PasswordWorks("n3w-Secret"));
    EXPECT_FALSE(PasswordWorks("secret"));
}

// A write sent to a store that stopped answering may have been stored: the caller is told so,
// and once the store answers again the cache shows what it holds.
TEST_F(ServerOwnWrites, AWriteOfUnknownOutcomeIsReadBackOnceTheStoreAnswers) {
    StartManager(RetryTiming());
    UploadBooked();
    store_.answer_lost = true;
    EXPECT_EQ(Manager().ChangeUserPass("qa", "secret", "n3w-Secret"), CHANGE_PASS_OUTCOME_UNKNOWN);
    store_.answer_lost = false;
    RunUntil([&] { return PasswordWorks("n3w-Secret"); });
    EXPECT_TRUE(PasswordWorks("n3w-Secret"));
    EXPECT_FALSE(PasswordWorks("secret"));
    EXPECT_EQ(QuotaUsed(), kBooked) << "the counters stay as the server counted them";
}

// A domain stopped while the store refuses its writes keeps the users it could not write, with
// their bookings and their groups, and names them in the domain log; they are written once the
// store takes them.
TEST_F(ServerOwnWrites, AStopKeepsTheUsersItCouldNotWrite) {
    StartManager(RetryTiming());
    UploadBooked();
    store_.fail_update_user = true;
    store_.fail_store = true;

    Manager().KickAllConnections();
    Manager().DecUserConnection("qa", "10.0.0.1");
    sessions_.sessions.clear();
    RunPosted();
    EXPECT_EQ(QuotaUsed(), kBooked);
    CGroup crew;
    EXPECT_TRUE(Manager().GetGroupCopy("crew", crew));
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("User qa could not be stored as the domain's sessions ended (upload "
                       "counter of qa: 1,572,864 bytes not stored;"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("it stays in memory and is written once the account store takes it."),
              std::string::npos)
        << log;

    // A login after the start finds the booking, so the quota holds.
    EXPECT_EQ(Login("qa"), OK_CHECK_CONNECTION);
    EXPECT_FALSE(Manager().CheckAddUserQuota("qa", kBooked, true));

    store_.fail_update_user = false;
    RunUntil([&] { return store_.users["qa"].CurrentQuota == kBooked; });
    EXPECT_EQ(store_.users["qa"].CurrentQuota, kBooked);
}

// While the store refuses a user's counters, transfers that count against a limit do not start;
// others do. The hold ends with the next write the store takes.
TEST_F(ServerOwnWrites, TransfersAgainstALimitWaitForTheCountersToBeStored) {
    CUser& free_user = StoredUser("free");
    free_user.EnableQuota = false;
    StartManager(RetryTiming());
    UploadBooked();
    ASSERT_EQ(Login("free"), OK_CHECK_CONNECTION);
    EXPECT_EQ(Manager().TransferHeld("qa", true), "");

    store_.fail_update_user = true;
    EndSession("free");
    Manager().DecUserConnection("qa", "10.0.0.1");
    RunPosted();
    EXPECT_NE(Manager().TransferHeld("qa", true).find("could not record"), std::string::npos);
    EXPECT_EQ(Manager().TransferHeld("qa", false), "") << "qa's downloads count against nothing";
    EXPECT_EQ(Manager().TransferHeld("free", true), "");
    EXPECT_NE(DomainLogText().find("The account store did not take the counters of user qa"),
              std::string::npos);

    store_.fail_update_user = false;
    RunUntil([&] { return Manager().TransferHeld("qa", true).empty(); });
    EXPECT_EQ(Manager().TransferHeld("qa", true), "");
    EXPECT_EQ(store_.users["qa"].CurrentQuota, kBooked);
}

// A booking the store did not take holds only the transfers it could let past a limit once it
// is lost: those of its direction whose limit reads the counter it raised (or the credit it
// spent). A login alone, or a count the booking lowered, holds nothing.
TEST_F(ServerOwnWrites, OnlyABookingThatCouldPassALimitHoldsTransfers) {
    struct Row {
        const char* name;
        std::function<void(CUser&)> limits;
        std::function<void(CUserManager&)> booking;
        bool upload_held;
        bool download_held;
    };
    const Row rows[] = {
        {"a login alone",
         [](CUser& qa) {
             qa.EnableDownloadLimit = true;
             qa.MaxLimitDownloadLimit = kQuota;
             qa.EnableRatio = true;
             qa.CurrentCredit = kQuota;
         },
         [](CUserManager&) {}, false, false},
        {"an upload booked against the quota", [](CUser&) {},
         [](CUserManager& users) { users.CheckAddUserQuota("qa", kBooked, true); }, true, false},
        {"quota given back by a deletion", [](CUser& qa) { qa.CurrentQuota = kBooked; },
         [](CUserManager& users) { users.DecUserQuota("qa", kBooked); }, false, false},
        {"an upload booked against the upload volume",
         [](CUser& qa) {
             qa.EnableQuota = false;
             qa.EnableUploadLimit = true;
             qa.MaxLimitUploadSize = kQuota;
         },
         [](CUserManager& users) { users.CheckUploadLimit("qa", kBooked, true); }, true, false},
        {"a download booked against the download volume",
         [](CUser& qa) {
             qa.EnableDownloadLimit = true;
             qa.MaxLimitDownloadLimit = kQuota;
         },
         [](CUserManager& users) { users.CheckDownloadLimit("qa", kBooked, true); }, false, true},
        {"credit spent by a download",
         [](CUser& qa) {
             qa.EnableRatio = true;
             qa.RatioCountMethod = 1;
             qa.CurrentCredit = kQuota;
         },
         [](CUserManager& users) { users.UpdateTotalSendByte("qa", kBooked, "/a.bin"); }, false,
         true},
        // Far from a limit a lost booking lets nobody past it: the room left is larger.
        {"200 KB of a 100 MB quota", [](CUser& qa) { qa.MaxQuota = kRoomy; },
         [](CUserManager& users) { users.CheckAddUserQuota("qa", kSmall, true); }, false, false},
        {"200 KB of a 100 MB upload volume",
         [](CUser& qa) {
             qa.EnableQuota = false;
             qa.EnableUploadLimit = true;
             qa.MaxLimitUploadSize = kRoomy;
         },
         [](CUserManager& users) { users.CheckUploadLimit("qa", kSmall, true); }, false, false},
        {"200 KB of a 100 MB download volume",
         [](CUser& qa) {
             qa.EnableDownloadLimit = true;
             qa.MaxLimitDownloadLimit = kRoomy;
         },
         [](CUserManager& users) { users.CheckDownloadLimit("qa", kSmall, true); }, false, false},
        {"200 KB of 100 MB credit spent",
         [](CUser& qa) {
             qa.EnableRatio = true;
             qa.RatioCountMethod = 1;
             qa.CurrentCredit = kRoomy;
         },
         [](CUserManager& users) { users.UpdateTotalSendByte("qa", kSmall, "/a.bin"); }, false,
         false},
        {"200 KB near a full quota", [](CUser& qa) { qa.CurrentQuota = kQuota - 2 * kSmall + 1; },
         [](CUserManager& users) { users.CheckAddUserQuota("qa", kSmall, true); }, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StoreQa();
        row.limits(store_.users["qa"]);
        StartManager(RetryTiming());
        ASSERT_EQ(Login("qa"), OK_CHECK_CONNECTION);
        sessions_.Add(1, "qa", "10.0.0.1");
        row.booking(Manager());
        store_.fail_update_user = true;
        Manager().DecUserConnection("qa", "10.0.0.1");
        sessions_.sessions.clear();
        RunPosted();
        ASSERT_NE(DomainLogText().find("The account store did not take the counters of user qa"),
                  std::string::npos);
        EXPECT_EQ(!Manager().TransferHeld("qa", true).empty(), row.upload_held);
        EXPECT_EQ(!Manager().TransferHeld("qa", false).empty(), row.download_held);
        StoreAnswers();
        CloseManager();
        CMultiBase<CDomainLog>::PTR(CMultiBase<CDomainLog>::getinstance(kDomain))->ClearScreenLog();
    }
}

// A transfer that ends outside a session of its own (the web door, a link) has its booking
// written then, as a session's end writes it; the user stays cached, and a booking made before
// the queued write begins goes with it.
TEST_F(ServerOwnWrites, ABookingOutsideASessionIsWrittenWhenItsTransferEnds) {
    CUser owner;
    // Cached without a session, as the owner of a link is.
    ASSERT_TRUE(Manager().GetUserCopy("qa", owner, false));
    ASSERT_TRUE(Manager().CheckAddUserQuota("qa", 1000, true));
    Manager().StoreBookings("qa");
    ASSERT_TRUE(Manager().CheckAddUserQuota("qa", 2000, true));
    Manager().StoreBookings("qa");
    RunPosted();
    EXPECT_EQ(store_.users["qa"].CurrentQuota, 3000);
    EXPECT_EQ(store_.Count("UpdateUser qa"), 1);
    EXPECT_EQ(QuotaUsed(), 3000) << "still cached";

    ASSERT_TRUE(Manager().CheckAddUserQuota("qa", 500, true));
    Manager().StoreBookings("qa");
    RunPosted();
    EXPECT_EQ(store_.users["qa"].CurrentQuota, 3500);
}

// A transfer that books to a user holds it in the cache: neither the end of its last session
// nor a kick of every session drops it before the transfer has booked what it moved. Once the
// transfer lets it go, it is written with that and dropped, as at a session's end; a user that
// was cached without sessions stays cached.
TEST_F(ServerOwnWrites, ATransferKeepsItsUserCachedUntilItHasBooked) {
    struct Case {
        const char* name;
        std::function<void(CUserManager&)> sessions_go;
    };
    const Case cases[] = {
        {"its last session ends", [](CUserManager& m) { m.DecUserConnection("qa", "10.0.0.1"); }},
        {"every session is kicked", [](CUserManager& m) { m.KickAllConnections(); }},
        {"the kicked session ends after the flush",
         [](CUserManager& m) {
             m.KickAllConnections();
             m.DecUserConnection("qa", "10.0.0.1");
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        StartManager(RetryTiming());
        UploadBooked();
        CUserPin pin(Manager(), "qa");
        row.sessions_go(Manager());
        sessions_.sessions.clear();
        RunPosted();
        EXPECT_EQ(Manager().GetOnlineUserCnts("qa"), 0);
        // The rest of the transfer, booked after the sessions went.
        EXPECT_TRUE(Manager().ChargeUserQuota("qa", 1000));
        EXPECT_EQ(QuotaUsed(), kBooked + 1000);

        pin.Release(Manager());
        RunPosted();
        EXPECT_EQ(store_.users["qa"].CurrentQuota, kBooked + 1000);
        EXPECT_EQ(QuotaUsed(), -1) << "still cached once let go";
        CloseManager();
        StoreQa();
    }

    // A user cached without sessions, as a link's owner is, stays cached as it was.
    StartManager(RetryTiming());
    CUser owner;
    ASSERT_TRUE(Manager().GetUserCopy("qa", owner, false));
    CUserPin pin(Manager(), "qa");
    EXPECT_TRUE(Manager().ChargeUserQuota("qa", 1000));
    pin.Release(Manager());
    RunPosted();
    EXPECT_EQ(QuotaUsed(), 1000);
}

// A session's end writes what the user booked even while another session of the user goes on
// (an idle session of another door): nothing waits for the saver's round. A transfer the ended
// session leaves behind has its later bookings written when it lets the user go.
TEST_F(ServerOwnWrites, ASessionsEndWritesItsBookingsBesideAnotherSession) {
    struct Case {
        const char* name;
        bool transfer_outlives_session;
    };
    const Case cases[] = {{"the session ends", false},
                          {"a transfer of the session ends after it", true}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        StartManager(RetryTiming());
        // The idle session, then the one that uploads.
        ASSERT_EQ(Login("qa"), OK_CHECK_CONNECTION);
        sessions_.Add(2, "qa", "10.0.0.1");
        UploadBooked();
        CUserPin pin(Manager(), "qa");
        // A transfer of another session ends on its own: no write for it.
        CUserPin other(Manager(), "qa");
        other.Release(Manager());
        RunPosted();
        EXPECT_EQ(store_.users["qa"].CurrentQuota, 0);
        if (!row.transfer_outlives_session) {
            pin.Release(Manager());
        }
        Manager().DecUserConnection("qa", "10.0.0.1");
        RunPosted();
        EXPECT_EQ(store_.users["qa"].CurrentQuota, kBooked);
        EXPECT_EQ(store_.users["qa"].LoginCount, 2);
        if (row.transfer_outlives_session) {
            EXPECT_TRUE(Manager().ChargeUserQuota("qa", 1000));
            pin.Release(Manager());
            RunPosted();
            EXPECT_EQ(store_.users["qa"].CurrentQuota, kBooked + 1000);
        }
        EXPECT_EQ(Manager().GetOnlineUserCnts("qa"), 1);
        EXPECT_EQ(QuotaUsed(), store_.users["qa"].CurrentQuota) << "still cached";
        CloseManager();
        sessions_.sessions.clear();
        StoreQa();
    }
}

// A transfer the kick cut books the rest of what it moved and lets its user go while the flush
// waits for the store to write that user: the flush writes the user again before it drops it.
TEST_F(ServerOwnWrites, ABookingMadeWhileAKickWritesItsUserIsWrittenToo) {
    StartManager(RetryTiming());
    UploadBooked();
    CUserPin pin(Manager(), "qa");
    bool booked = false;
    store_.on_update_user = [&](const std::string&) {
        if (!std::exchange(booked, true)) {
            Manager().ChargeUserQuota("qa", 1000);
            pin.Release(Manager());
        }
    };
    Manager().KickAllConnections();
    sessions_.sessions.clear();
    RunPosted();
    store_.on_update_user = nullptr;
    EXPECT_TRUE(booked);
    EXPECT_EQ(store_.users["qa"].CurrentQuota, kBooked + 1000);
    EXPECT_EQ(QuotaUsed(), -1) << "dropped once written";
}

// Quota booked for a guest's file that has no name in its folder yet counts against the quota
// but is stored only once the file is in place: a kill meanwhile loses it with the partial file.
TEST_F(ServerOwnWrites, QuotaOfAFileNotYetInPlaceIsNotStored) {
    StartManager(RetryTiming());
    UploadBooked();
    ASSERT_TRUE(Manager().CheckAddUserQuota("qa", 1000, true));
    Manager().HoldUnplacedQuota("qa", 1000);
    Manager().StoreBookings("qa");
    RunPosted();
    EXPECT_EQ(store_.users["qa"].CurrentQuota, kBooked);
    EXPECT_EQ(QuotaUsed(), kBooked + 1000);
    EXPECT_FALSE(Manager().CheckAddUserQuota("qa", kQuota - kBooked - 1000, false));

    Manager().HoldUnplacedQuota("qa", -1000);
    Manager().StoreBookings("qa");
    RunPosted();
    EXPECT_EQ(store_.users["qa"].CurrentQuota, kBooked + 1000);
}

// The last flush gives back the store's reserve and tries again, also a database that failed a
// moment ago; what still cannot be written is named in the domain log with what it held.
TEST_F(ServerOwnWrites, TheLastFlushUsesTheReserveThenNamesWhatIsLost) {
    struct Case {
        const char* name;
        bool reserve;
        bool refuses_until_retry;
        int64_t stored_quota;
        const char* logged;
    };
    const Case cases[] = {
        {"reserve given back", true, false, kBooked,
         "room kept aside for the last writes is given back"},
        {"database back since its last failure", false, true, kBooked, nullptr},
        {"no reserve", false, false, 0,
         "User qa could not be stored before its account store closed: what it booked is kept "
         "in "},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        StartManager(RetryTiming());
        UploadBooked();
        store_.fail_update_user = true;
        store_.has_reserve = row.reserve;
        store_.refuses_until_retry = row.refuses_until_retry;
        CloseManager();
        EXPECT_EQ(store_.users["qa"].CurrentQuota, row.stored_quota);
        const std::string log = DomainLogText();
        if (row.logged) {
            EXPECT_NE(log.find(row.logged), std::string::npos) << log;
        }
        EXPECT_EQ(log.find("is lost"), std::string::npos) << log;
        StoreAnswers();
        StoreQa();
        sessions_.sessions.clear();
    }
}

// What the store does not take at the last flush is kept on local disk (mode 0600) and stored at
// the next start, once: a store that took the write whose answer was lost takes nothing more, a
// record another writer added to meanwhile gets the kept bookings on top, and a kill after the
// store took them and before the spool lost them changes nothing at the start after.
TEST_F(ServerOwnWrites, AStopKeepsWhatTheStoreDidNotTakeAndTheNextStartStoresItOnce) {
    struct Case {
        const char* name;
        bool answer_lost;
        int64_t added_by_another;
    };
    const Case cases[] = {{"refused", false, 0},
                          {"taken, its answer lost", true, 0},
                          {"another writer added meanwhile", false, 500}};
    const std::string spool = DomainPath("bookings-kept.xml");
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        StartManager(RetryTiming());
        UploadBooked();
        Manager().UpdateTotalReceiveByte("qa", kBooked, "/up.bin");
        (row.answer_lost ? store_.answer_lost : store_.fail_update_user) = true;
        CloseManager();
        ASSERT_TRUE(boost::filesystem::exists(spool));
        EXPECT_EQ(boost::filesystem::status(spool).permissions(),
                  boost::filesystem::owner_read | boost::filesystem::owner_write);
        EXPECT_NE(DomainLogText().find("what it booked is kept in " + spool), std::string::npos)
            << DomainLogText();

        StoreAnswers();
        store_.users["qa"].TotalReceivedBytes += row.added_by_another;
        // The spool as a kill between the store's commit and the spool's removal leaves it.
        std::string at_commit;
        store_.on_update_user = [&](const std::string&) {
            if (at_commit.empty()) {
                at_commit = ReadFile(spool);
            }
        };
        StartManager(RetryTiming());
        store_.on_update_user = nullptr;
        EXPECT_EQ(store_.users["qa"].CurrentQuota, kBooked);
        EXPECT_EQ(store_.users["qa"].TotalReceivedBytes, kBooked + row.added_by_another);
        EXPECT_FALSE(boost::filesystem::exists(spool));
        EXPECT_NE(DomainLogText().find("The bookings of user qa that the account store had not "
                                       "taken"),
                  std::string::npos)
            << DomainLogText();
        CloseManager();

        if (!at_commit.empty()) {
            WriteFile(spool, at_commit);
            StartManager(RetryTiming());
            EXPECT_EQ(store_.users["qa"].CurrentQuota, kBooked);
            EXPECT_EQ(store_.users["qa"].TotalReceivedBytes, kBooked + row.added_by_another);
            EXPECT_FALSE(boost::filesystem::exists(spool));
            CloseManager();
        } else {
            EXPECT_TRUE(row.answer_lost) << "no write was needed";
        }
        sessions_.sessions.clear();
        StoreQa();
    }
}

// A user whose bookings are kept logs in before the kept ones are stored (the store came back
// between two tries): the login reads them into its record, so its quota holds.
TEST_F(ServerOwnWrites, ALoginFindsTheBookingsKeptForItsUser) {
    StartManager(RetryTiming());
    UploadBooked();
    store_.fail_update_user = true;
    CloseManager();
    store_.unreachable = true;
    StartManager(RetryTiming());
    store_.unreachable = false;
    store_.fail_update_user = false;
    EXPECT_EQ(store_.users["qa"].CurrentQuota, 0);
    ASSERT_EQ(Login("qa"), OK_CHECK_CONNECTION);
    EXPECT_FALSE(Manager().CheckAddUserQuota("qa", kQuota - kBooked + 1, false));
    RunUntil([&] { return store_.users["qa"].CurrentQuota == kBooked; });
    EXPECT_EQ(store_.users["qa"].CurrentQuota, kBooked);
    EXPECT_FALSE(boost::filesystem::exists(DomainPath("bookings-kept.xml")));
}

// A session's end beside another session of its user writes what it booked at once; one that
// booked nothing but its login writes nothing.
TEST_F(ServerOwnWrites, ASessionThatBookedNothingWritesNothingBesideAnother) {
    struct Case {
        const char* name;
        int64_t booked;
        int writes;
    };
    const Case cases[] = {{"booked nothing", 0, 0}, {"booked an upload", 1000, 1}};
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        StartManager(RetryTiming());
        ASSERT_EQ(Login("qa"), OK_CHECK_CONNECTION);
        sessions_.Add(1, "qa", "10.0.0.1");
        EndSession("qa");
        ASSERT_EQ(Login("qa"), OK_CHECK_CONNECTION);
        sessions_.Add(1, "qa", "10.0.0.1");
        ASSERT_EQ(Login("qa"), OK_CHECK_CONNECTION);
        sessions_.Add(2, "qa", "10.0.0.1");
        const int before = store_.Count("UpdateUser qa");
        if (row.booked != 0) {
            ASSERT_TRUE(Manager().CheckAddUserQuota("qa", row.booked, true));
        }
        EndSession("qa");
        EXPECT_EQ(store_.Count("UpdateUser qa") - before, row.writes);
        EXPECT_EQ(store_.users["qa"].CurrentQuota, row.booked);
        CloseManager();
        sessions_.sessions.clear();
        StoreQa();
    }
}

// A group change that needs a member the store did not answer for is not made without it.
TEST_F(ServerOwnWrites, AGroupOfMembersTheStoreDidNotAnswerForIsNotMade) {
    StoredUser("d068");
    ASSERT_EQ(Login("qa"), OK_CHECK_CONNECTION);
    store_.unreachable = true;
    g_ClearStoreRefusal();
    CGroup team;
    team.Group_Name = "team";
    team.User = {"qa", "d068"};
    EXPECT_FALSE(Manager().AddGroup(team));
    EXPECT_EQ(g_StoreRefusal(), "the account store cannot be reached");
    EXPECT_EQ(store_.groups.count("team"), 0u);
    EXPECT_EQ(store_.users["qa"].Group, std::vector<CStdStr>{"crew"});
}

// A group deletion cut short names the members it could not put back.
TEST_F(ServerOwnWrites, ADeletionCutShortNamesTheMembersItCouldNotPutBack) {
    StoredGroup("big", {"m1", "m2", "m3"});
    for (const char* name : {"m1", "m2", "m3"}) {
        StoredUser(name, "secret", {"big"});
    }
    store_.on_store_user = [&](const std::string& name) {
        if (name == "m3") {
            store_.fail_store = true;
        }
    };
    g_ClearStoreRefusal();
    EXPECT_FALSE(Manager().DeleteGroup("big"));
    EXPECT_EQ(g_StoreKeptChanges(), "user 'm2', user 'm1'");
    EXPECT_EQ(store_.groups.count("big"), 1u);
}

}  // namespace
