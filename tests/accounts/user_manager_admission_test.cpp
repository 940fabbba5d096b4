/*
 * Checks which logins the user manager admits, and what becomes of counts, statistics and cached
 * users when sessions end. Tests put users and groups into the fake store, log in through Admit,
 * and compare result codes, session counts and the store calls recorded. The number of loads shows
 * whether a user was still cached. Later tests stop the store inside a write with HeldWrite and
 * run logins, saves or a close against it. They release the write first, then stop the runner, and
 * only then run what is left on the shared service.
 */
#include "accounts/user_manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/user_manager_fixture.h"

namespace {

// Adds the two login steps and the white list to the common fixture.
class Admission : public UserManagerTest {
protected:
    // The white list belongs to the domain's options and not to the manager, so it is emptied
    // here, or a later test would inherit it.
    void TearDown() override {
        SetWhiteList({});
        UserManagerTest::TearDown();
    }

    // Login check (which caches the user) and admission.
    int Admit(const std::string& name, const std::string& address, bool new_session = false) {
        // Reset before each attempt, so a value other than -1 afterwards was written by this very
        // admission.
        limit_ = -1;
        const int checked = Manager().CheckUser(name, "secret", address, CON_PROTOCOL_FTP, true);
        // A failed login check ends the attempt: the admission is not asked, nothing is counted
        // and limit_ stays -1.
        if (checked != OK_CHECK_CONNECTION) {
            return checked;
        }
        return Manager().CheckUserConnection(name, address, new_session, limit_);
    }

    // Hands over the whole list at once; an empty one leaves no address white-listed.
    static void SetWhiteList(const std::vector<std::string>& addresses) {
        std::vector<CWhitelistIp> list;
        for (const std::string& address : addresses) {
            list.push_back(CWhitelistIp{address, ""});
        }
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        options->UpdateWhiteList(list);
    }

    // The limit reported by the last Admit, or -1 when none was written.
    int limit_ = -1;
};

// Holds the store's writes of one user until released, while another thread runs the shared
// service (the blocking threads of a test) until stopped.
class HeldWrite {
public:
    // Hooks into the store and starts the runner. The hook captures this object, so it has to be
    // removed before the object goes, which Stop does. Writes of other users pass straight
    // through.
    HeldWrite(FakeStoreState& store, std::string name) : store_(store), name_(std::move(name)) {
        store_.on_update_user = [this](const std::string& written) {
            if (written != name_) {
                return;
            }
            // The wait gives up the mutex while the write is held, so WaitUntilInside and Release
            // can take it. released_ is not reset: after one release, later writes of the user
            // pass without stopping.
            std::unique_lock<std::mutex> hold(mutex_);
            inside_ = true;
            changed_.notify_all();
            changed_.wait(hold, [this] { return released_; });
        };
        runner_ = std::thread([this] {
            // The end time lets the thread finish by itself if a test does not stop it.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!stop_ && std::chrono::steady_clock::now() < end) {
                // run_for leaves the service stopped when it runs out of work, and a stopped
                // service runs nothing until restart.
                g_io_service().restart();
                g_io_service().run_for(std::chrono::milliseconds(5));
            }
        });
    }
    // The order matters: Stop joins the runner, which could be stuck inside the held write until
    // Release lets it go.
    ~HeldWrite() {
        Release();
        Stop();
    }

    // Ends a session from another thread, as a connection thread would: true when the call came
    // back and the write began. A call that waits for the write is let go, so the run goes on.
    bool EndSession(CUserManager& manager, const char* user_name, const char* address) {
        // The future from std::async waits for its call when destroyed. If the call is itself
        // waiting for the write, returning without Release would hang here.
        auto end =
            std::async(std::launch::async, [&] { manager.DecUserConnection(user_name, address); });
        if (end.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            Release();
            return false;
        }
        return WaitUntilInside();
    }

    // Bounded only so that a failure does not hang the run.
    bool WaitUntilInside() {
        std::unique_lock<std::mutex> hold(mutex_);
        // Answers the value of inside_, so false means the write had not begun after 30 seconds. A
        // write that began before this call counts as well.
        return changed_.wait_for(hold, std::chrono::seconds(30), [this] { return inside_; });
    }
    // Works before the write arrives too, as the flag is set under the mutex and the hook tests it
    // before sleeping.
    void Release() {
        std::lock_guard<std::mutex> hold(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    // Ends the runner; what it left is run by the caller.
    void Stop() {
        // The runner is joined before the hook is cleared, so it cannot be running the hook at
        // that moment. The joinable test lets the destructor call this again after a test has done
        // so.
        stop_ = true;
        if (runner_.joinable()) {
            runner_.join();
        }
        store_.on_update_user = nullptr;
    }

private:
    // Must outlive this object, since Stop writes to it.
    FakeStoreState& store_;
    std::string name_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool inside_ = false;
    bool released_ = false;
    // Atomic because the runner reads it without taking the mutex.
    std::atomic<bool> stop_{false};
    std::thread runner_;
};

// Bound for waits that should end promptly; it is reached only when the tested call is blocked.
constexpr auto kBound = std::chrono::seconds(30);

// With the session counter unregistered, even a stored user with the right password is refused.
// Registering it again restores the state the rest of the test needs.
TEST_F(Admission, NeedsTheSessionRegistryAndAKnownUser) {
    StoredUser("bob");
    g_UnregisterSessionCounter(kDomain);
    EXPECT_EQ(Admit("bob", "10.0.0.1"), ERROR_UNKNOWN);
    g_RegisterSessionCounter(kDomain, &sessions_);

    // The admission is called directly, because "ghost" is in no store. It is refused while LDAP
    // is off and admitted once it is on, yet its online count stays 0.
    int limit = 0;
    EXPECT_EQ(Manager().CheckUserConnection("ghost", "10.0.0.1", false, limit), ERROR_UNKNOWN);
    SetDomainOption(DomainOption::LDAP_Enable, 1);
    EXPECT_EQ(Manager().CheckUserConnection("ghost", "10.0.0.1", false, limit), OK_CHECK_CONNECTION)
        << "an LDAP-only login is admitted uncounted";
    EXPECT_EQ(Manager().GetOnlineUserCnts("ghost"), 0);
}

// With a limit of 2 the third session is refused, from whatever address. White-listing the address
// lifts the limit but not the counting: the count then goes to 3.
TEST_F(Admission, AccountSessionLimitAndTheWhiteList) {
    StoredUser("bob").MaxConnection = 2;
    EXPECT_EQ(Admit("bob", "10.0.0.1"), OK_CHECK_CONNECTION);
    EXPECT_EQ(Admit("bob", "10.0.0.2"), OK_CHECK_CONNECTION);
    EXPECT_EQ(Admit("bob", "10.0.0.3"), ERROR_MAX_CONNECT_ACCOUNT);
    EXPECT_EQ(limit_, -1) << "the limit is written only for per-address refusals";
    EXPECT_EQ(Manager().GetOnlineUserCnts("bob"), 2) << "a refusal counts nothing";

    SetWhiteList({"10.0.0.3"});
    EXPECT_EQ(Admit("bob", "10.0.0.3"), OK_CHECK_CONNECTION);
    EXPECT_EQ(Manager().GetOnlineUserCnts("bob"), 3);
}

// Domain limits look at the sessions in the registry, here those of another user too. Admit adds
// none to it, so only the Add calls change the numbers.
TEST_F(Admission, DomainLimitsCountTheRegistrysSessions) {
    StoredUser("bob");
    for (int id = 1; id <= 3; ++id) {
        sessions_.Add(id, "other", "10.0.0.1");
    }
    // Three sessions are registered from this address. A new one would be the fourth, above 3, and
    // is refused. Without the flag the three are compared as they are, and 3 is allowed.
    SetDomainOption(DomainOption::Domain_Per_Ip_Max_Session, 3);
    EXPECT_EQ(Admit("bob", "10.0.0.1", true), ERROR_MAX_IP_DOMAIN);
    EXPECT_EQ(limit_, 3);
    EXPECT_EQ(Admit("bob", "10.0.0.1", false), OK_CHECK_CONNECTION)
        << "without the flag the session is already among the three";
    sessions_.Add(4, "bob", "10.0.0.1");
    EXPECT_EQ(Admit("bob", "10.0.0.1", false), ERROR_MAX_IP_DOMAIN);
    EXPECT_EQ(Admit("bob", "10.0.0.2", true), OK_CHECK_CONNECTION);

    // The registry holds 4 sessions in all: a new one makes 5 and is refused, while one already
    // among them passes.
    SetDomainOption(DomainOption::Domain_Max_Session, 4);
    EXPECT_EQ(Admit("bob", "10.0.0.2", true), ERROR_MAX_CONNECT_DOMAIN);
    EXPECT_EQ(Admit("bob", "10.0.0.2", false), OK_CHECK_CONNECTION);

    SetWhiteList({"10.0.0.*"});
    EXPECT_EQ(Admit("bob", "10.0.0.1", true), OK_CHECK_CONNECTION);
}

// Each row gives masks to bob and to his group, then tries one address.
TEST_F(Admission, AddressMasksOfTheAccountAndItsGroups) {
    struct Case {
        const char* name;
        std::vector<CBlockedIp> user_masks;
        std::vector<CBlockedIp> group_masks;
        const char* address;
        bool whitelisted;
        int expected;
    };
    // The last value makes a mask refuse when true and allow when false.
    const CBlockedIp allow_lan{"192.168.1.*", "", false};
    const CBlockedIp refuse_lan{"192.168.1.*", "", true};
    const CBlockedIp refuse_all{"*.*.*.*", "", true};
    // The rows fix these rules: the user's masks are looked at before the group's, and a match
    // there decides. An address that matches nothing passes when there are no masks but is refused
    // when there are only allowing ones. A white-listed address passes in both cases where the
    // masks would refuse it. Letter case in IPv6 addresses does not matter.
    const Case cases[] = {
        {"no masks", {}, {}, "10.0.0.1", false, OK_CHECK_CONNECTION},
        {"allow rules only, not matched", {allow_lan}, {}, "10.0.0.1", false, ERROR_IP_BANNED},
        {"allow rules only, matched", {allow_lan}, {}, "192.168.1.7", false, OK_CHECK_CONNECTION},
        {"allow rules only, white-listed", {allow_lan}, {}, "10.0.0.1", true, OK_CHECK_CONNECTION},
        {"group refusal applies to members",
         {},
         {refuse_lan},
         "192.168.1.7",
         false,
         ERROR_IP_BANNED},
        {"user allow before a group refusal wins",
         {allow_lan},
         {refuse_all},
         "192.168.1.7",
         false,
         OK_CHECK_CONNECTION},
        {"refusal of a white-listed address",
         {refuse_all},
         {},
         "10.0.0.1",
         true,
         OK_CHECK_CONNECTION},
        {"upper-case IPv6 address meets a lower-case rule",
         {CBlockedIp{"fe80::1", "", true}},
         {},
         "FE80::1",
         false,
         ERROR_IP_BANNED},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The manager goes before its store is replaced. A new one also has no cached copy of bob
        // or staff, so it loads this row's masks.
        CloseManager();
        store_ = FakeStoreState();
        StoredGroup("staff", {"bob"}).Blocked_Ip = row.group_masks;
        StoredUser("bob", "secret", {"staff"}).Blocked_Ip = row.user_masks;
        SetWhiteList(row.whitelisted ? std::vector<std::string>{row.address}
                                     : std::vector<std::string>{});
        EXPECT_EQ(Admit("bob", row.address), row.expected);
    }
}

// Each row sets one or two limits and makes three admissions, none of which ends, so the counts
// build up from 0 to 2 before the third.
TEST_F(Admission, SessionLimitsOfGroupsAndPerAddress) {
    struct Case {
        const char* name;
        std::function<void(CUser&, CGroup&)> change;
        int domain_per_account;
        // In both domain values 0 means no limit: rows with 0 are held back only by their own
        // account or group values.
        int domain_per_ip;
        // Results of three admissions from one address, then the written limit.
        std::vector<int> results;
        // Belongs to the third admission, as Admit resets it each time. Refusals per address write
        // the limit that was hit; refusals by total sessions leave -1.
        int limit;
    };
    const int ok = OK_CHECK_CONNECTION;
    const Case cases[] = {
        {"group session limit",
         [](CUser&, CGroup& g) { g.Group_Max_Session = 2; },
         0,
         0,
         {ok, ok, ERROR_MAX_CONNECT_GROUP},
         -1},
        {"group per-address limit",
         [](CUser&, CGroup& g) { g.Group_Per_Ip_Max_Session = 1; },
         0,
         0,
         {ok, ERROR_MAX_IP_GROUP, ERROR_MAX_IP_GROUP},
         1},
        {"account per-address limit",
         [](CUser& u, CGroup&) { u.ConnectionPerIp = 2; },
         0,
         0,
         {ok, ok, ERROR_MAX_IP_ACCOUNT},
         2},
        {"group's per-account limit",
         [](CUser&, CGroup& g) { g.Max_Session_For_User = 1; },
         0,
         0,
         {ok, ERROR_MAX_CONNECT_ACCOUNT, ERROR_MAX_CONNECT_ACCOUNT},
         -1},
        {"group's per-address limit for the account",
         [](CUser&, CGroup& g) { g.Max_Session_Per_Ip_For_User = 1; },
         0,
         0,
         {ok, ERROR_MAX_IP_ACCOUNT, ERROR_MAX_IP_ACCOUNT},
         1},
        {"own session limit skips the group's per-address value",
         [](CUser& u, CGroup& g) {
             // The account's own limit of 5 puts the group's per-address value of 1 out of use, so
             // all three sessions from one address are admitted.
             u.MaxConnection = 5;
             g.Max_Session_Per_Ip_For_User = 1;
         },
         0,
         0,
         {ok, ok, ok},
         -1},
        {"own session limit, domain per-address default",
         [](CUser& u, CGroup& g) {
             // The group's 1 is skipped again, but the domain's per-address value of 2 still
             // holds: two sessions pass, the third is refused and 2 is written.
             u.MaxConnection = 5;
             g.Max_Session_Per_Ip_For_User = 1;
         },
         0,
         2,
         {ok, ok, ERROR_MAX_IP_ACCOUNT},
         2},
        {"domain per-account default",
         [](CUser&, CGroup&) {},
         2,
         0,
         {ok, ok, ERROR_MAX_CONNECT_ACCOUNT},
         -1},
    };
    // A client on IPv6 holds a whole /64: three addresses of it are one address to the limits.
    const std::vector<std::vector<std::string>> clients = {
        {"10.0.0.1", "10.0.0.1", "10.0.0.1"},
        {"2001:db8:4:4::1", "2001:db8:4:4::2", "2001:db8:4:4:ffff::3"},
    };
    for (const Case& row : cases) {
        for (const auto& addresses : clients) {
            SCOPED_TRACE(std::string(row.name) + " from " + addresses.back());
            CloseManager();
            store_ = FakeStoreState();
            CGroup& group = StoredGroup("staff", {"bob"});
            CUser& user = StoredUser("bob", "secret", {"staff"});
            // Changes the stored records before the first Admit makes the manager load them.
            row.change(user, group);
            SetDomainOption(DomainOption::Max_Number_Sessions_Per_User_Account,
                            row.domain_per_account);
            SetDomainOption(DomainOption::Max_Sessions_Per_Ip_For_User_Account, row.domain_per_ip);
            std::vector<int> results;
            for (const std::string& address : addresses) {
                results.push_back(Admit("bob", address));
            }
            EXPECT_EQ(results, row.results);
            EXPECT_EQ(limit_, row.limit);
        }
    }
}

// Follows two sessions from admission to the end in the user, in a group and in the store. The
// group named "missing" is not stored, and bob is admitted all the same.
TEST_F(Admission, CountingAndTheEndOfSessions) {
    StoredGroup("staff", {"bob"});
    StoredGroup("web", {"bob"});
    StoredUser("bob", "secret", {"staff", "web", "missing"});
    ASSERT_EQ(Admit("bob", "10.0.0.1"), OK_CHECK_CONNECTION);
    ASSERT_EQ(Admit("bob", "10.0.0.2"), OK_CHECK_CONNECTION);
    EXPECT_EQ(Manager().GetOnlineUserCnts("bob"), 2);
    CGroup staff;
    ASSERT_TRUE(Manager().GetGroupCopy("staff", staff));
    EXPECT_EQ(staff.SessionCount, 2);
    EXPECT_EQ(staff.Login_Count, 2);
    EXPECT_EQ(staff.SessionsPerIp.at("10.0.0.1"), 1);

    // The end of a session lowers the totals even if its address is not known: 2 falls to 1 here,
    // and the next call ends the last session.
    Manager().DecUserConnection("bob", "10.0.0.9");  // an address without an entry
    EndSession("bob", "10.0.0.1");
    ASSERT_TRUE(Manager().GetGroupCopy("staff", staff));
    EXPECT_EQ(staff.SessionCount, 0);
    EXPECT_EQ(staff.SessionsPerIp.count("10.0.0.1"), 0u);
    EXPECT_EQ(Manager().GetOnlineUserCnts("bob"), 0);

    // The last session wrote the statistics and dropped the user; groups stay cached.
    EXPECT_EQ(store_.Count("UpdateUser bob"), 1);
    EXPECT_EQ(store_.users["bob"].LoginCount, 2);
    // Bob is no longer cached, so one more end changes nothing and the count does not fall below
    // 0.
    Manager().DecUserConnection("bob", "10.0.0.2");
    EXPECT_EQ(Manager().GetOnlineUserCnts("bob"), 0);
    CUser copy;
    // Two loads show that bob had left the cache and was read again; one load of staff shows that
    // the group had not.
    ASSERT_TRUE(Manager().GetUserCopy("bob", copy, true));
    EXPECT_EQ(store_.Count("LoadUser bob"), 2);
    EXPECT_EQ(store_.Count("LoadGroup staff"), 1);
}

// A user whose statistics could not be written must not leave the cache, or the login count would
// be lost.
TEST_F(Admission, AFailedWriteAtTheLastSessionKeepsTheUserForTheNextSave) {
    StoredUser("bob");
    ASSERT_EQ(Admit("bob", "10.0.0.1"), OK_CHECK_CONNECTION);
    store_.fail_update_user = true;
    EndSession("bob");
    EXPECT_EQ(store_.Count("UpdateUser bob"), 1);
    CUser copy;
    ASSERT_TRUE(Manager().GetUserCopy("bob", copy, true));
    // The change mark is still set and bob was loaded only once, so this is the cached record,
    // ready for another save.
    EXPECT_TRUE(copy.StatisticsChanged);
    EXPECT_EQ(store_.Count("LoadUser bob"), 1);

    store_.fail_update_user = false;
    // The next save finds the mark and writes the one login that the failed write did not store.
    Manager().StoreUserdata();
    EXPECT_EQ(store_.users["bob"].LoginCount, 1);
    Manager().Initial();
}

// The write happens on the thread that runs the service, not in the call that ends the session.
// Only after the write may the user be dropped.
TEST_F(Admission, TheLastSessionEndReturnsBeforeTheWriteAndTheUserLeavesAfterIt) {
    StoredGroup("staff", {"bob"});
    StoredUser("bob", "secret", {"staff"});
    ASSERT_EQ(Admit("bob", "10.0.0.1"), OK_CHECK_CONNECTION);
    HeldWrite write(store_, "bob");

    ASSERT_TRUE(write.EndSession(Manager(), "bob", "10.0.0.1"))
        << "the session end waited for the write";
    // The counts dropped at once, and the manager is free while the write is held.
    EXPECT_EQ(Manager().GetOnlineUserCnts("bob"), 0);
    // Getting a copy of the group while the write is held shows that the manager's data can be
    // reached meanwhile.
    CGroup staff;
    ASSERT_TRUE(Manager().GetGroupCopy("staff", staff));
    EXPECT_EQ(staff.SessionCount, 0);
    EXPECT_EQ(staff.SessionsPerIp.count("10.0.0.1"), 0u);

    write.Release();
    write.Stop();
    // Runs on this thread what the runner left, so that the user's removal from the cache is done
    // before the checks.
    RunPosted();
    EXPECT_EQ(store_.Count("UpdateUser bob"), 1);
    EXPECT_EQ(store_.users["bob"].LoginCount, 1);
    CUser copy;
    ASSERT_TRUE(Manager().GetUserCopy("bob", copy, true));
    EXPECT_EQ(store_.Count("LoadUser bob"), 2) << "the written user stayed cached";
}

// A new session may begin while the record of the last one is being written. The finished write
// must then neither drop the user nor wipe out the second login.
TEST_F(Admission, ALoginDuringTheWriteOfTheLastSessionKeepsItsCounts) {
    struct Row {
        const char* name;
        // What the login runs while bob's write is held.
        std::function<int(CUserManager&)> login;
        // An admission of the cached record needs no store; a login check rereads the stored
        // record of an idle user and so waits for the write.
        bool finishes_during_write;
    };
    const Row rows[] = {
        {"admission of the cached record",
         [](CUserManager& manager) {
             int limit = 0;
             return manager.CheckUserConnection("bob", "10.0.0.2", false, limit);
         },
         true},
        {"login check and admission",
         [](CUserManager& manager) {
             int limit = 0;
             const int checked =
                 manager.CheckUser("bob", "secret", "10.0.0.2", CON_PROTOCOL_FTP, true);
             return checked != OK_CHECK_CONNECTION
                        ? checked
                        : manager.CheckUserConnection("bob", "10.0.0.2", false, limit);
         },
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        store_ = FakeStoreState();
        StoredUser("bob");
        // Each row gets a manager of its own, started after the store was refilled.
        StartManager(QuietTiming());
        ASSERT_EQ(Admit("bob", "10.0.0.1"), OK_CHECK_CONNECTION);
        {
            HeldWrite write(store_, "bob");
            ASSERT_TRUE(write.EndSession(Manager(), "bob", "10.0.0.1"));
            auto login = std::async(std::launch::async, [&] { return row.login(Manager()); });
            // Only the first row has to finish while the write is held. The login check of the
            // second waits for the store, so nothing is asked of it yet.
            if (row.finishes_during_write) {
                EXPECT_EQ(login.wait_for(kBound), std::future_status::ready);
            }
            // Must come before get(): the second row's login cannot return until the write is let
            // go.
            write.Release();
            EXPECT_EQ(login.get(), OK_CHECK_CONNECTION);
            write.Stop();
        }
        RunPosted();
        // The held write stored the first login only. The second is still in memory, with its
        // session open.
        EXPECT_EQ(store_.users["bob"].LoginCount, 1);
        EXPECT_EQ(Manager().GetOnlineUserCnts("bob"), 1) << "the live user was dropped";
        // The rows may differ in how often bob was loaded so far, so the later check counts from
        // here.
        int loads = store_.Count("LoadUser bob");

        // The second session's end writes again, taking the stored count from 1 to 2, and now bob
        // does leave the cache: the copy below costs exactly one more load.
        EndSession("bob", "10.0.0.2");
        EXPECT_EQ(Manager().GetOnlineUserCnts("bob"), 0);
        EXPECT_EQ(store_.users["bob"].LoginCount, 2) << "the second login was lost";
        CUser copy;
        ASSERT_TRUE(Manager().GetUserCopy("bob", copy, true));
        EXPECT_EQ(store_.Count("LoadUser bob"), loads + 1);
        // Closes the manager before the next row replaces the store under it.
        CloseManager();
    }
}

// The periodic save needs the store, which the held write occupies. While it waits, calls that
// need only the manager's own data must still be answered.
TEST_F(Admission, APeriodicSaveWaitingForAWriteLeavesTheManagerFree) {
    StoredUser("bob");
    StoredUser("carol");
    CUserManager::Timing timing = QuietTiming();
    // The first save falls due 300 ms after the start; the sleep of 600 ms below therefore reaches
    // past it.
    timing.FirstSave = std::chrono::milliseconds(300);
    StartManager(timing);
    ASSERT_EQ(Admit("bob", "10.0.0.1"), OK_CHECK_CONNECTION);
    ASSERT_EQ(Admit("carol", "10.0.0.1"), OK_CHECK_CONNECTION);
    {
        HeldWrite write(store_, "bob");
        ASSERT_TRUE(write.EndSession(Manager(), "bob", "10.0.0.1"));
        // The held write occupies the runner; the periodic save comes on a second thread and
        // waits there for the store, carol's statistics being changed.
        std::atomic<bool> stop{false};
        // A second thread is needed because the runner is stuck in the write and could not start
        // the save.
        std::thread second([&stop] {
            while (!stop) {
                g_io_service().run_for(std::chrono::milliseconds(5));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        // Asked from another thread, so that a blocked manager fails the check below instead of
        // hanging the test.
        auto count =
            std::async(std::launch::async, [this] { return Manager().GetOnlineUserCnts("carol"); });
        EXPECT_EQ(count.wait_for(kBound), std::future_status::ready)
            << "the waiting save held the manager";
        // Comes before get() and join(), as the second thread may be waiting for the store and
        // could not end otherwise.
        write.Release();
        EXPECT_EQ(count.get(), 1);
        stop = true;
        second.join();
        write.Stop();
    }
    RunPosted();
    // One write each: the save does not repeat the write of bob's last session, and carol is
    // written by the save alone.
    EXPECT_EQ(store_.Count("UpdateUser bob"), 1);
    EXPECT_EQ(store_.Count("UpdateUser carol"), 1);
}

// When a save has already stored the statistics, the last session's end has nothing to write, so
// the user can go without a posted write.
TEST_F(Admission, AnUnchangedUserLeavesTheCacheAtOnce) {
    StoredUser("bob");
    CUserManager::Timing timing = QuietTiming();
    timing.FirstSave = std::chrono::milliseconds(1);
    StartManager(timing);
    ASSERT_EQ(Admit("bob", "10.0.0.1"), OK_CHECK_CONNECTION);
    RunUntil([this] { return store_.Count("UpdateUser bob") == 1; });  // the periodic save
    ASSERT_EQ(store_.Count("UpdateUser bob"), 1);

    // The test runs no posted work between this call and the copy. The second load thus shows that
    // bob was dropped within the call, and the write count stays at 1.
    Manager().DecUserConnection("bob", "10.0.0.1");
    CUser copy;
    ASSERT_TRUE(Manager().GetUserCopy("bob", copy, true));
    EXPECT_EQ(store_.Count("LoadUser bob"), 2);
    EXPECT_EQ(store_.Count("UpdateUser bob"), 1);
}

// Closing must not lose the last login, whether its write has yet to start or is already under
// way.
TEST_F(Admission, ClosingWithAWriteOfTheLastSessionPendingSavesTheUser) {
    StoredUser("bob");
    {
        SCOPED_TRACE("write still queued");
        ASSERT_EQ(Admit("bob", "10.0.0.1"), OK_CHECK_CONNECTION);
        // Nothing runs the service after this, so the write is still waiting when the manager
        // closes, and the close has to see to it.
        Manager().DecUserConnection("bob", "10.0.0.1");
        CloseManager();
        EXPECT_EQ(store_.Count("UpdateUser bob"), 1);
        EXPECT_EQ(store_.users["bob"].LoginCount, 1);
        EXPECT_EQ(store_.stores_alive, 0);
    }
    {
        SCOPED_TRACE("write in flight");
        // Clears the recorded calls but keeps the stored users, so the count of writes starts
        // again at 0 while LoginCount goes on from 1 to 2.
        store_.calls.clear();
        ASSERT_EQ(Admit("bob", "10.0.0.1"), OK_CHECK_CONNECTION);
        HeldWrite write(store_, "bob");
        ASSERT_TRUE(write.EndSession(Manager(), "bob", "10.0.0.1"));
        // The close waits for the write before it deletes the store.
        CUserManager* manager = manager_;
        manager_ = nullptr;
        // Runs on another thread because the close waits for the held write, which this thread has
        // yet to release.
        auto close = std::async(std::launch::async, [manager] { manager->Close(); });
        write.Release();
        close.get();
        write.Stop();
        // Runs the service until the fixture holds the only reference to alive_, the sign that the
        // manager is gone.
        RunUntil([this] { return alive_.use_count() == 1; });
        EXPECT_EQ(alive_.use_count(), 1) << "the manager did not delete itself";
        EXPECT_EQ(store_.Count("UpdateUser bob"), 1);
        EXPECT_EQ(store_.users["bob"].LoginCount, 2);
        EXPECT_EQ(store_.stores_alive, 0);
    }
}

}  // namespace
