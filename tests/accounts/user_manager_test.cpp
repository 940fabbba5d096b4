/*
 * Runs the account manager against a fake store that notes its calls as text, and checks how a
 * store is chosen, when changed users are written, and what closing, kicking and resetting leave
 * behind. A test first puts records and options in place, then starts the manager or reaches it
 * through Login or Manager(), and lastly reads the call log, the stored records and the fake
 * session list. Options that pick the store have to be set before the manager starts. Background
 * saves happen while RunUntil or RunFor drives the timers. The last test covers the session
 * counter registry by itself.
 */
#include "accounts/user_manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "accounts/user_manager_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class UserManagerSetup : public UserManagerTest {
protected:
    // Short periods for the tests that run the timers.
    static CUserManager::Timing FastTiming() {
        // Starts from the quiet values, so the periods not set here keep them. With a first save
        // at 10 ms and one every 40 ms after it, ticks fall near 10, 50 and 90 ms, so a run of 120
        // ms covers about three.
        CUserManager::Timing timing = QuietTiming();
        timing.FirstSave = milliseconds(10);
        timing.SavePeriod = milliseconds(40);
        return timing;
    }
};

TEST_F(UserManagerSetup, StoreFollowsTheAccessStyleAndFallsBackToXml) {
    struct Case {
        const char* name;
        int style;
        bool factory;
        bool fake_store;
        const char* log_line;
    };
    const Case cases[] = {
        {"xml files", 1, true, false, nullptr},
        {"registered database store", 2, true, true, nullptr},
        {"mysql not built in", 2, false, false, "The MySQL account store is not built in"},
        {"odbc not built in", 3, false, false, "The ODBC account store is not built in"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // GoogleTest has already called SetUp for the first row and will call TearDown once more
        // after the last, so both have to bear being called twice in a row.
        SetUp();
        if (!row.factory) {
            // Registering a null factory takes the database store away, so choosing it has to end
            // in the XML fallback and a log line instead of a failed start.
            CUserManager::RegisterStore(2, nullptr);
        }
        // The style has to be in the options before StartManager, because the manager picks its
        // store as it starts.
        SetDomainOption(DomainOption::Userdata_Access_Style, row.style);
        StartManager(QuietTiming());
        EXPECT_EQ(store_.stores_built, row.fake_store ? 1 : 0);
        EXPECT_EQ(store_.Count("InitDatabase"), row.fake_store ? 1 : 0);

        CUser user;
        user.UserName = "carol";
        Manager().AddUser(user);
        // The fake store writes no file, so carol.xml on disk shows that the XML store took the
        // account. This also proves that the fallback rows still end with a store that works.
        EXPECT_EQ(boost::filesystem::exists(DomainPath("users/carol.xml")), !row.fake_store);
        const std::string log = DomainLogText();
        if (row.log_line) {
            EXPECT_NE(log.find(row.log_line), std::string::npos) << log;
        } else {
            EXPECT_EQ(log.find("not built in"), std::string::npos) << log;
        }
        TearDown();
        // Cleared after TearDown, not before: the closing manager still calls the store, and those
        // calls would otherwise count towards the next row.
        store_ = FakeStoreState();
    }
}

TEST_F(UserManagerSetup, ChangedUsersAreSavedAfterOneTickThenEveryPeriod) {
    StoredUser("bob");
    StartManager(FastTiming());
    ASSERT_EQ(Login("bob"), OK_CHECK_CONNECTION);

    // RunUntil also comes back when its time is up, so the condition is checked again by the next
    // line, which then reports the count that was reached.
    RunUntil([&] { return store_.Count("UpdateUser bob") == 1; });
    EXPECT_EQ(store_.Count("UpdateUser bob"), 1);
    EXPECT_EQ(store_.users["bob"].LoginCount, 1);

    // Saved and unchanged since: later periods leave it alone.
    RunFor(milliseconds(120));
    EXPECT_EQ(store_.Count("UpdateUser bob"), 1);

    // Counting a second connection changes the user again: LoginCount goes from 1 to 2, and the
    // next period has to write that.
    int limit = 0;
    ASSERT_EQ(Manager().CheckUserConnection("bob", "10.0.0.2", false, limit), OK_CHECK_CONNECTION);
    RunUntil([&] { return store_.Count("UpdateUser bob") == 2; });
    EXPECT_EQ(store_.Count("UpdateUser bob"), 2);
    EXPECT_EQ(store_.users["bob"].LoginCount, 2);
}

TEST_F(UserManagerSetup, FailedSaveKeepsTheChangedFlagAndIsRetried) {
    StoredUser("bob");
    StartManager(FastTiming());
    ASSERT_EQ(Login("bob"), OK_CHECK_CONNECTION);
    store_.fail_update_user = true;
    // The store notes a write even when it refuses it. A second attempt without a new login proves
    // that the first failure left the user marked as changed.
    RunUntil([&] { return store_.Count("UpdateUser bob") >= 2; });
    EXPECT_GE(store_.Count("UpdateUser bob"), 2);

    store_.fail_update_user = false;
    // Taken once the store accepts writes again. The next write succeeds and clears the mark, so
    // the 120 ms that follow have to leave the total at exactly one more.
    const int before = store_.Count("UpdateUser bob");
    RunUntil([&] { return store_.users["bob"].LoginCount == 1; });
    EXPECT_EQ(store_.users["bob"].LoginCount, 1);
    RunFor(milliseconds(120));
    EXPECT_EQ(store_.Count("UpdateUser bob"), before + 1);
}

TEST_F(UserManagerSetup, LoginsGoOnWhileTheSaverWritesAUser) {
    StoredUser("bob");
    StoredUser("carol");
    // The saver runs on a thread of its own and stays inside bob's write until released.
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool inside = false;
    bool released = false;
    std::atomic<bool> carol_saved{false};
    store_.on_update_user = [&](const std::string& name) {
        std::unique_lock<std::mutex> hold(gate_mutex);
        // The wait gives up gate_mutex while it blocks, so the test thread can lock it to read
        // inside and to set released. Since released is not set back, a later write of bob passes
        // straight through.
        if (name == "bob") {
            inside = true;
            gate.notify_all();
            gate.wait(hold, [&] { return released; });
        } else if (name == "carol") {
            carol_saved = true;
        }
    };
    auto release = [&] {
        std::lock_guard<std::mutex> hold(gate_mutex);
        released = true;
        gate.notify_all();
    };
    StartManager(FastTiming());
    ASSERT_EQ(Login("bob"), OK_CHECK_CONNECTION);
    ASSERT_EQ(Login("carol"), OK_CHECK_CONNECTION);
    // The bound of 60 seconds covers the two waits of 30 seconds below, so the saver does not give
    // up while the test is still holding the gate.
    std::thread saver([&] { RunUntil([&] { return carol_saved.load(); }, seconds(60)); });
    {
        std::unique_lock<std::mutex> hold(gate_mutex);
        gate.wait_for(hold, seconds(30), [&] { return inside; });
        EXPECT_TRUE(inside) << "the saver did not write bob";
    }

    // Another login of a cached user needs the manager, not the store: it ends while the write
    // is held. Waited for with a bound only so that a failure does not hang the run.
    auto login = std::async(std::launch::async, [&] { return Login("carol", "10.0.0.2"); });
    // Has to be sampled before release(): once the gate is open, a login that had been waiting for
    // the save would finish too and the difference could not be seen.
    const bool finished_during_save = login.wait_for(seconds(30)) == std::future_status::ready;
    // Comes before login.get() and saver.join(), since both could block forever if the gate stayed
    // shut and the login depended on it.
    release();
    EXPECT_TRUE(finished_during_save) << "the login waited for the save";
    EXPECT_EQ(login.get(), OK_CHECK_CONNECTION);
    saver.join();
    EXPECT_TRUE(carol_saved);
    // One login came before the saver started and one while bob's write was held. Carol is written
    // after that, so the single record holds both.
    EXPECT_EQ(store_.users["carol"].LoginCount, 2);
    // The hook refers to locals of this test. It has to go before they do, because closing the
    // manager in TearDown may write users again.
    store_.on_update_user = nullptr;
}

TEST_F(UserManagerSetup, SaveTimerWithoutCachedUsersCallsNoStore) {
    StartManager(FastTiming());
    RunFor(milliseconds(120));
    // Compares the whole log, so a save tick that made even one needless call to the store would
    // fail here.
    EXPECT_EQ(store_.calls, std::vector<std::string>{"InitDatabase"});
}

TEST_F(UserManagerSetup, CloseWritesChangedUsersAndEveryGroupThenDeletesTheStore) {
    StoredGroup("staff", {"bob", "dave"});
    StoredUser("bob", "secret", {"staff"});
    StoredUser("dave", "secret", {"staff"});
    ldap_passwords_["lena"] = "pw";
    // Lena has no stored record. With LDAP on, her password is checked against ldap_passwords_,
    // which makes her a cached user that must not reach the store.
    SetDomainOption(DomainOption::LDAP_Enable, 1);

    ASSERT_EQ(Login("bob"), OK_CHECK_CONNECTION);  // changed
    CUser copy;
    ASSERT_TRUE(Manager().GetUserCopy("dave", copy, true));  // cached, unchanged
    ASSERT_EQ(Manager().CheckUser("lena", "pw", "10.0.0.9", CON_PROTOCOL_FTP, true),
              OK_CHECK_CONNECTION);
    int limit = 0;
    ASSERT_EQ(Manager().CheckUserConnection("lena", "10.0.0.9", false, limit),
              OK_CHECK_CONNECTION);  // changed, but LDAP only

    CloseManager();
    EXPECT_EQ(store_.Count("UpdateUser bob"), 1);
    EXPECT_EQ(store_.Count("UpdateUser dave"), 0);
    EXPECT_EQ(store_.Count("UpdateUser lena"), 0);
    EXPECT_EQ(store_.Count("UpdateGroup staff"), 1);
    // Closing writes through UpdateUser. A StoreUser call would mean that whole records were
    // written, which could also create an account for lena.
    EXPECT_EQ(store_.CountPrefix("StoreUser"), 0);
    EXPECT_EQ(store_.users.count("lena"), 0u);
    EXPECT_EQ(store_.stores_alive, 0);
}

TEST_F(UserManagerSetup, KickAllConnectionsFlushesKeepsTheStoreAndKicks) {
    StoredGroup("staff", {"bob"});
    StoredUser("bob", "secret", {"staff"});
    ASSERT_EQ(Login("bob"), OK_CHECK_CONNECTION);

    EXPECT_EQ(Manager().KickAllConnections(), 1);
    EXPECT_EQ(sessions_.kick_all, 1);
    EXPECT_EQ(store_.Count("UpdateUser bob"), 1);
    EXPECT_EQ(store_.Count("UpdateGroup staff"), 1);
    EXPECT_EQ(store_.stores_alive, 1);
    EXPECT_EQ(Manager().GetOnlineUserCnts("bob"), 0);

    // The sessions closing afterwards find nothing to undo; the next lookup reads the store.
    Manager().DecUserConnection("bob", "10.0.0.1");
    CUser copy;
    ASSERT_TRUE(Manager().GetUserCopy("bob", copy, true));
    // The first load came from the login and the second from this lookup, which shows that the
    // kick emptied the cache and did not just write it out.
    EXPECT_EQ(store_.Count("LoadUser bob"), 2);

    // The number of kicked sessions comes from the registered counter. Without one the call still
    // works and answers 0.
    g_UnregisterSessionCounter(kDomain);
    EXPECT_EQ(Manager().KickAllConnections(), 0);
}

TEST_F(UserManagerSetup, ResetBuildsANewStoreFromTheCurrentOptions) {
    StoredUser("bob");
    ASSERT_EQ(Login("bob"), OK_CHECK_CONNECTION);
    SetDomainOption(DomainOption::Userdata_Access_Style, 1);

    Manager().Reset();
    EXPECT_EQ(sessions_.kick_all, 1);
    // The login count reaches the old store before that store is destroyed. In the other order the
    // change would be lost, as the new store does not know bob.
    EXPECT_EQ(store_.Count("UpdateUser bob"), 1);
    EXPECT_EQ(store_.stores_alive, 0);
    EXPECT_EQ(Manager().GetOnlineUserCnts("bob"), 0);

    CUser copy;
    EXPECT_FALSE(Manager().GetUserCopy("bob", copy, true)) << "the XML files hold no bob";
}

TEST_F(UserManagerSetup, AStoreChoiceIsTakenUpWhenTheOptionsChoseAnotherStore) {
    struct Case {
        const char* name;
        int option;
        OptionValue value;
        bool switched;
        int stores_built;
        const char* log_line;
    };
    const Case cases[] = {
        {"nothing changed", DomainOption::Userdata_Access_Style, 2, false, 1, nullptr},
        {"another database", DomainOption::MYSQL_DatabaseName, CStdStr("other_db"), true, 2,
         "The account store changes from the MySQL database \"tulf_database\" on localhost:3306 "
         "to the MySQL database \"other_db\" on localhost:3306"},
        {"another password only", DomainOption::MYSQL_Password, CStdStr("new secret"), true, 2,
         "to the MySQL database \"tulf_database\" on localhost:3306"},
        {"xml files", DomainOption::Userdata_Access_Style, 1, true, 1,
         "to XML files: accounts are read from there from now on"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SetUp();
        StoredUser("bob");
        ASSERT_EQ(Login("bob"), OK_CHECK_CONNECTION);
        SetDomainOption(row.option, row.value);

        // Only store_ is replaced between rows, while sessions_ keeps counting, so the row is
        // judged by the difference.
        const int kicks = sessions_.kick_all;
        EXPECT_EQ(Manager().ApplyStoreChoice(), row.switched);
        EXPECT_EQ(sessions_.kick_all - kicks, row.switched ? 1 : 0);
        // Counts fake stores alone: a switch to another database builds a second one, while a
        // switch to XML files leaves the number at 1 although the store did change.
        EXPECT_EQ(store_.stores_built, row.stores_built);
        if (row.log_line) {
            EXPECT_NE(DomainLogText().find(row.log_line), std::string::npos) << DomainLogText();
        }
        EXPECT_EQ(DomainLogText().find("new secret"), std::string::npos);
        // Taken up once: the next start finds the store it chose.
        EXPECT_FALSE(Manager().ApplyStoreChoice());
        TearDown();
        store_ = FakeStoreState();
    }
}

TEST_F(UserManagerSetup, DatabaseConnectionCallsReachTheStore) {
    Manager().DisconnectDatabase();
    Manager().ReconnectDatabase();
    // The first Close belongs to the disconnect. Reconnecting closes again before it opens, so it
    // has to work on a connection that is already closed.
    EXPECT_EQ(store_.calls, (std::vector<std::string>{"InitDatabase", "Close", "Close", "Open"}));
}

TEST_F(UserManagerSetup, IdleWebSessionsExpireAfterTenMinutes) {
    StoredUser("web");
    CUserManager::Timing timing = QuietTiming();
    timing.ClearSessionPeriod = milliseconds(10);
    StartManager(timing);

    int limit = 0;
    // Two counted connections, so that after one session expires the online count has to be
    // exactly 1, neither 0 nor still 2.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(Manager().CheckUser("web", "secret", "10.0.0.5", CON_PROTOCOL_WEB, true),
                  OK_CHECK_CONNECTION);
        ASSERT_EQ(Manager().CheckUserConnection("web", "10.0.0.5", true, limit),
                  OK_CHECK_CONNECTION);
    }
    const auto add = [&](int32_t id, const char* web_id, std::time_t age) {
        sessions_.Add(id, "web", "10.0.0.5");
        sessions_.sessions.back().WebSessionId = web_id;
        sessions_.sessions.back().RegisterTime = now_ - age;
    };
    add(7, "w-expired", 600);
    add(3, "w-fresh", 599);
    add(5, "", 100000);  // FTP or SFTP: never expired here

    RunUntil([&] { return !sessions_.cleared.empty(); });
    // The limit is 600 seconds and is inclusive: the session aged 600 goes, the one aged 599
    // stays.
    EXPECT_EQ(sessions_.cleared, std::vector<int32_t>{7});
    EXPECT_EQ(Manager().GetOnlineUserCnts("web"), 1);
    RunFor(milliseconds(40));
    EXPECT_EQ(sessions_.cleared, std::vector<int32_t>{7});
}

TEST_F(UserManagerSetup, CloseWaitsForPendingHandlers) {
    CUserManager::Timing timing = QuietTiming();
    // Periods of 1 ms make it likely that handlers are pending at the moment the manager is
    // closed.
    timing.FirstSave = milliseconds(1);
    timing.SavePeriod = milliseconds(1);
    timing.ClearSessionPeriod = milliseconds(1);
    StartManager(timing);
    RunFor(milliseconds(20));
    // TearDown closes the manager and expects it to delete itself.
}

TEST(SessionCounterRegistry, HoldsKeepTheCounterUntilReleased) {
    FakeSessionCounter first;
    FakeSessionCounter second;
    EXPECT_FALSE(g_GetSessionCounter("counted"));
    g_RegisterSessionCounter("counted", &first);
    {
        CSessionCounterHold hold = g_GetSessionCounter("counted");
        ASSERT_TRUE(hold);
        EXPECT_EQ(hold.operator->(), &first);
    }
    g_RegisterSessionCounter("counted", &second);
    // The temporary hold ends with this statement, so it does not stand in the way of the
    // unregistering below. Registering a name again replaces its counter.
    EXPECT_EQ(g_GetSessionCounter("counted").operator->(), &second);
    EXPECT_FALSE(g_GetSessionCounter("other"));

    std::atomic<bool> unregistered{false};
    std::thread releaser;
    {
        CSessionCounterHold hold = g_GetSessionCounter("counted");
        // Started after the hold is taken, so the unregistering cannot get in first.
        releaser = std::thread([&] {
            g_UnregisterSessionCounter("counted");
            unregistered = true;
        });
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_FALSE(unregistered) << "unregistering must wait for the hold";
        EXPECT_EQ(hold.operator->(), &second);
    }
    // Joined after the block has dropped the hold. Inside the block this would deadlock, since the
    // thread waits for that very hold.
    releaser.join();
    EXPECT_TRUE(unregistered);
    EXPECT_FALSE(g_GetSessionCounter("counted"));
}

}  // namespace
