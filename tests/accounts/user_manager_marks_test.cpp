#include "accounts/user_manager.h"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "accounts/user_manager_fixture.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int64_t kBooked = 1572864;     // 1.5 MiB
constexpr int64_t kMore = 1048576;       // 1 MiB
constexpr int64_t kQuota = 2 * 1000000;  // 2 MB

// qa with a 2 MB quota in crew, and other in staff. The store opens further connections as a
// database store does, and holds one chosen write until the test lets it go.
class WritesInFlight : public UserManagerTest {
protected:
    void SetUp() override {
        UserManagerTest::SetUp();
        store_.more_connections = true;
        store_.counters_only_update = true;
        StoreAccounts();
    }

    void TearDown() override {
        // Whatever a failed check left waiting in the store.
        gate_->Open();
        UserManagerTest::TearDown();
    }

    void StoreAccounts() {
        std::lock_guard<std::recursive_mutex> lock(store_.mutex);
        store_.users.clear();
        store_.groups.clear();
        store_.fail_update_user = false;
        store_.fail_store = false;
        store_.before_write = nullptr;
        StoredGroup("crew", {"qa"});
        CUser& qa = StoredUser("qa", "secret", {"crew"});
        qa.CanChangePassword = true;
        qa.EnableQuota = true;
        qa.MaxQuota = kQuota;
        StoredGroup("staff", {"other"});
        StoredUser("other", "secret", {"staff"});
    }

    static CUserManager::Timing Timing(milliseconds bound = seconds(30)) {
        CUserManager::Timing timing = QuietTiming();
        timing.RetryPeriod = milliseconds(20);
        timing.StoreCallBound = bound;
        return timing;
    }

    // The first write made as `call` ("UpdateUser qa") waits in the store until the gate opens.
    void HoldWrite(const std::string& call) {
        gate_->Open();
        gate_ = std::make_unique<StoreGate>();
        StoreGate* gate = gate_.get();
        std::lock_guard<std::recursive_mutex> lock(store_.mutex);
        store_.before_write = [gate, call](const std::string& made) {
            if (made == call) {
                gate->Pass();
            }
        };
    }

    // The store refuses every write from now on, or takes them again.
    void StoreRefuses(bool refuses) {
        std::lock_guard<std::recursive_mutex> lock(store_.mutex);
        store_.fail_update_user = refuses;
        store_.fail_store = refuses;
    }

    int64_t StoredQuota() {
        std::lock_guard<std::recursive_mutex> lock(store_.mutex);
        return store_.users["qa"].CurrentQuota;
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

    // Whether the call ended while the store still holds the write; when it did not, the write
    // is let go so that the call can end.
    template <typename Result>
    bool EndsWhileHeld(std::future<Result>& call) {
        if (call.wait_for(seconds(10)) == std::future_status::ready) {
            return true;
        }
        gate_->Open();
        call.wait();
        return false;
    }

    std::unique_ptr<StoreGate> gate_ = std::make_unique<StoreGate>();
};

// A booking whose write waits in the store is neither dropped nor read again from the store by a
// new login of its user or a stop of its domain; when the store then refuses the write, the
// booking stays in memory, holds the user's limited transfers and is written once the store
// takes it. A stop of the server waits for the write up to the bound and names what it holds.
TEST_F(WritesInFlight, ABookingWhoseWriteWaitsOutlivesALoginAndAStop) {
    enum class Trigger { Login, DomainStop, ServerStop };
    struct Case {
        const char* name;
        Trigger trigger;
    };
    const Case cases[] = {
        {"the user logs in again", Trigger::Login},
        {"the domain stops", Trigger::DomainStop},
        {"the server stops", Trigger::ServerStop},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        StoreAccounts();
        const bool server_stop = row.trigger == Trigger::ServerStop;
        StartManager(Timing(server_stop ? milliseconds(300) : seconds(30)));
        ASSERT_EQ(Login("qa"), OK_CHECK_CONNECTION);
        ASSERT_TRUE(Manager().CheckAddUserQuota("qa", kBooked, true));

        // The session ends: its write goes to the blocking threads and waits in the store.
        HoldWrite("UpdateUser qa");
        Manager().DecUserConnection("qa", "10.0.0.1");
        std::thread blocking([] { RunPosted(); });
        ASSERT_TRUE(gate_->WaitHeld());

        if (row.trigger == Trigger::Login) {
            auto login = std::async(std::launch::async, [this] { return Login("qa"); });
            EXPECT_TRUE(EndsWhileHeld(login)) << "the login waited for the write";
            EXPECT_EQ(login.get(), OK_CHECK_CONNECTION);
            EXPECT_EQ(QuotaUsed(), kBooked);
            EXPECT_FALSE(Manager().CheckAddUserQuota("qa", kMore, true));
        } else if (row.trigger == Trigger::DomainStop) {
            auto stop =
                std::async(std::launch::async, [this] { return Manager().KickAllConnections(); });
            EXPECT_TRUE(EndsWhileHeld(stop)) << "the stop waited for the write";
            EXPECT_NE(DomainLogText().find("User qa was being written to the account store as "
                                           "the domain's sessions ended; it stays in memory"),
                      std::string::npos)
                << DomainLogText();
        } else {
            CUserManager* closing = manager_;
            manager_ = nullptr;
            auto stop = std::async(std::launch::async, [closing] { closing->Close(); });
            EXPECT_TRUE(EndsWhileHeld(stop)) << "the stop waited past the bound";
            EXPECT_NE(DomainLogText().find(
                          "User qa was still being written when its account store closed, and "
                          "whether the store took it is not known: upload counter of qa: "
                          "1,572,864 bytes not stored"),
                      std::string::npos)
                << DomainLogText();
        }

        StoreRefuses(true);
        gate_->Open();
        blocking.join();
        if (server_stop) {
            RunUntil([this] { return alive_.use_count() == 1; });
            EXPECT_EQ(alive_.use_count(), 1) << "the manager did not delete itself";
            continue;
        }
        EXPECT_EQ(QuotaUsed(), kBooked);
        EXPECT_FALSE(Manager().CheckAddUserQuota("qa", kMore, true));
        EXPECT_NE(Manager().TransferHeld("qa", true), "");

        StoreRefuses(false);
        RunUntil([this] { return StoredQuota() == kBooked; });
        EXPECT_EQ(StoredQuota(), kBooked);
        EXPECT_EQ(Manager().TransferHeld("qa", true), "");
        CloseManager();
    }
}

// No lock that logins need is held across a write: while each kind of write waits in the store,
// another user, not cached, logs in, its record read on another connection.
TEST_F(WritesInFlight, ALoginGoesOnWhileAWriteWaitsInTheStore) {
    struct Case {
        const char* name;
        const char* held;
        std::function<bool(CUserManager&)> write;
    };
    const Case cases[] = {
        {"password", "StoreUser qa",
         [](CUserManager& m) {
             return m.ChangeUserPass("qa", "secret", "n3w-Secret") == CHANGE_PASS_OK;
         }},
        {"page save", "StoreUser qa",
         [](CUserManager& m) {
             CUser qa;
             m.GetUserCopy("qa", qa, true);
             qa.NotesMemo = "changed";
             return m.AddUser(qa);
         }},
        {"account switch", "StoreUser qa",
         [](CUserManager& m) { return m.SetUserAccountEnable("qa", false); }},
        {"file mask", "StoreUser qa",
         [](CUserManager& m) {
             return m.AddUserFileMask("qa", CFileMask{"*.exe", true});
         }},
        {"login address", "UpdateUser qa",
         [](CUserManager& m) { return m.UpdateUserLoginIP("qa", "10.7.7.7"); }},
        {"group save", "StoreGroup crew",
         [](CUserManager& m) {
             CGroup crew;
             m.GetGroupCopy("crew", crew);
             crew.Send_Message = true;
             return m.AddGroup(crew);
         }},
        {"group rule", "StoreGroup crew",
         [](CUserManager& m) {
             return m.AddGroupIPMask("crew", CBlockedIp{"10.*", "", true});
         }},
        {"user deletion", "StoreGroup crew", [](CUserManager& m) { return m.DeleteUser("qa"); }},
        {"group deletion", "StoreUser qa", [](CUserManager& m) { return m.DeleteGroup("crew"); }},
        {"counters", "UpdateUser qa",
         [](CUserManager& m) {
             m.DecUserConnection("qa", "10.0.0.1");
             RunPosted();
             return true;
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        StoreAccounts();
        StartManager(Timing());
        ASSERT_EQ(Login("qa"), OK_CHECK_CONNECTION);
        HoldWrite(row.held);
        auto write = std::async(std::launch::async, [&] { return row.write(Manager()); });
        ASSERT_TRUE(gate_->WaitHeld());

        auto login = std::async(std::launch::async, [this] { return Login("other"); });
        EXPECT_TRUE(EndsWhileHeld(login)) << "the login waited for the write";
        EXPECT_EQ(login.get(), OK_CHECK_CONNECTION);
        gate_->Open();
        EXPECT_TRUE(write.get());
        CloseManager();
    }
}

// What the server counts while a write of its user waits in the store is kept once the store
// took the write, and stored with the next write of the counters.
TEST_F(WritesInFlight, WhatIsCountedWhileAWriteWaitsIsKept) {
    struct Case {
        const char* name;
        const char* held;
        std::function<bool(CUserManager&)> write;
    };
    const Case cases[] = {
        {"password", "StoreUser qa",
         [](CUserManager& m) {
             return m.ChangeUserPass("qa", "secret", "n3w-Secret") == CHANGE_PASS_OK;
         }},
        {"page save", "StoreUser qa",
         [](CUserManager& m) {
             CUser qa;
             m.GetUserCopy("qa", qa, true);
             qa.NotesMemo = "changed";
             return m.AddUser(qa);
         }},
        {"login address", "UpdateUser qa",
         [](CUserManager& m) { return m.UpdateUserLoginIP("qa", "10.7.7.7"); }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        StoreAccounts();
        StartManager(Timing());
        ASSERT_EQ(Login("qa"), OK_CHECK_CONNECTION);
        HoldWrite(row.held);
        auto write = std::async(std::launch::async, [&] { return row.write(Manager()); });
        ASSERT_TRUE(gate_->WaitHeld());
        auto upload = std::async(std::launch::async,
                                 [this] { return Manager().CheckAddUserQuota("qa", kMore, true); });
        EXPECT_TRUE(EndsWhileHeld(upload));
        EXPECT_TRUE(upload.get());
        gate_->Open();
        EXPECT_TRUE(write.get());
        EXPECT_EQ(QuotaUsed(), kMore);

        Manager().DecUserConnection("qa", "10.0.0.1");
        RunPosted();
        EXPECT_EQ(StoredQuota(), kMore);
        CloseManager();
    }
}

// A write the store does not answer within the bound is answered as not known to be stored; its
// user stays marked until the store answers it, so that no later write overtakes it, and is read
// back then.
TEST_F(WritesInFlight, AWriteTheStoreDoesNotAnswerInTimeIsReadBackOnceItAnswers) {
    StartManager(Timing(milliseconds(200)));
    ASSERT_EQ(Login("qa"), OK_CHECK_CONNECTION);
    HoldWrite("StoreUser qa");
    auto change = std::async(std::launch::async, [this] {
        return Manager().ChangeUserPass("qa", "secret", "n3w-Secret");
    });
    ASSERT_TRUE(EndsWhileHeld(change)) << "the write was not answered within the bound";
    EXPECT_EQ(change.get(), CHANGE_PASS_OUTCOME_UNKNOWN);
    EXPECT_TRUE(PasswordWorks("secret"));
    EXPECT_NE(DomainLogText().find("The account store did not answer within"), std::string::npos);
    EXPECT_EQ(Manager().ChangeUserPass("qa", "secret", "l4ter-Secret"),
              CHANGE_PASS_STORE_UNREACHABLE);

    gate_->Open();
    RunUntil([this] { return PasswordWorks("n3w-Secret"); });
    EXPECT_TRUE(PasswordWorks("n3w-Secret"));
    EXPECT_FALSE(PasswordWorks("secret"));
    EXPECT_EQ(Manager().ChangeUserPass("qa", "n3w-Secret", "l4ter-Secret"), CHANGE_PASS_OK);
}

// A transfer that ends outside a session while a write of its user waits in the store has its
// booking written once that write answered, not left to the saver's next round.
TEST_F(WritesInFlight, ABookingEndedWhileItsUserIsWrittenIsWrittenAfterIt) {
    // The saver's retry comes after the test.
    StartManager(QuietTiming());
    ASSERT_EQ(Login("qa"), OK_CHECK_CONNECTION);
    ASSERT_TRUE(Manager().CheckAddUserQuota("qa", kBooked, true));
    HoldWrite("UpdateUser qa");
    Manager().DecUserConnection("qa", "10.0.0.1");
    std::thread session_end([] { RunPosted(); });
    ASSERT_TRUE(gate_->WaitHeld());

    EXPECT_TRUE(Manager().CheckAddUserQuota("qa", 1000, true));
    Manager().StoreBookings("qa");
    std::thread transfer_end([] { RunPosted(); });
    // Time for the transfer's write to find the user marked; it waits for the mark.
    std::this_thread::sleep_for(milliseconds(200));
    gate_->Open();
    session_end.join();
    transfer_end.join();
    EXPECT_EQ(StoredQuota(), kBooked + 1000);
}

}  // namespace
