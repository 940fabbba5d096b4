/*
 * Exercises a domain's session registry with fake sessions, a fake server table and a clock the
 * tests move by hand. The fixture builds the registry through an environment that supplies the
 * clock, the timer periods and the pool of session ids. Tests add sessions, report transfers or
 * failures, advance the clock and compare the figures that come back. The registry's timers still
 * run in real time, so their effects are polled for, while direct calls are checked at once.
 * Registries are closed rather than deleted by their handles, so what they use must outlive the
 * test body.
 */
#include "domain/connection_manager.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/strand.hpp>
#include <boost/filesystem.hpp>

#include "config/domain_fixture.h"
#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/option_manager.h"
#include "config/variable_sources.h"
#include "core/io_service.h"
#include "domain/session_interfaces.h"
#include "domain/session_registry.h"

namespace {

// Half an hour before a month ends in UTC, so adding 3600 seconds crosses an hour, a day and a
// month at once.
constexpr int64_t kJan31At2330Utc = 1706743800;
// Widened to 64 bits because multiples are used: 3 * kGiB is 3221225472, which does not fit in a
// 32-bit int.
constexpr int64_t kGiB = int64_t(1) << 30;

// Stands in for an FTP session and records just the closes and the replies; the other calls do
// nothing or return fixed values. The records made by the fixture hold its plain address, so one
// object can serve several registered sessions.
class FakeFtpSession : public FTP_Command_Service_Interface {
public:
    // The strand is a real one on the shared service, because GetStrand has to return a reference
    // to a living object.
    FakeFtpSession() : strand_(boost::asio::make_strand(g_io_service())) {}

    bool GetPeerName(CStdStr&, CStdStr&) override { return false; }
    bool GetServerName(CStdStr&, CStdStr&) override { return false; }
    int Send(const char*, int) override { return 0; }
    // Counted rather than flagged, so that a session closed twice shows up as 2.
    void Close() override { ++closes; }
    void StartTimeout(int) override {}
    void SetSslLayer(bool) override {}
    void start(const CStdStr&, const CStdStr&) override {}
    CCommandParser* GetCommandParser() override { return nullptr; }
    bool SendResponse(const CStdStr& text) override {
        responses.push_back(text);
        return true;
    }
    SessionStrand& GetStrand() override { return strand_; }
    int GetTransferMode() override { return 0; }
    int GetZlibLevel() override { return 8; }
    bool HasDataSocket() override { return false; }
    void DestroyDataSocket() override {}

    int closes = 0;
    std::vector<std::string> responses;

private:
    SessionStrand strand_;
};

// Has no way to take a reply, so the tests can observe an SFTP session only through its closes.
class FakeSftpSession : public SFTP_Session_Interface {
public:
    void createthread(std::unique_ptr<boost::asio::ip::tcp::socket>) override {}
    void close() override { ++closes; }

    int closes = 0;
};

// Records what a registry reports to the server-wide tables. The counter is atomic and the set is
// locked, so reports may arrive from other threads while a test reads them.
class FakeServerTables : public IServerSessionTables {
public:
    void SetServerMaxOnlineSessions() override { ++peak_updates; }
    // An arbitrary value that the message variable test recognises when it comes back through the
    // registered tables.
    int GetServerMaxOnlineSessions() override { return 42; }
    void DeleteTraSes(long id, int direction) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The id and the direction form one key, so dropping an upload does not pass for dropping
        // the download of the same session.
        deleted.insert({id, direction});
    }
    bool Deleted(long id, int direction) {
        std::lock_guard<std::mutex> lock(mutex);
        return deleted.count({id, direction}) != 0;
    }

    std::atomic<int> peak_updates{0};
    std::mutex mutex;
    std::set<std::pair<long, int>> deleted;
};

// Lets a unique_ptr end a registry with Close instead of delete, so that resetting or leaving a
// handle never frees the object directly.
struct CloseRegistry {
    void operator()(CConnectionManager* registry) const { registry->Close(); }
};
using RegistryHandle = std::unique_ptr<CConnectionManager, CloseRegistry>;

// Only the address of a transfer matters to the registry.
const Web_Server* TransferKey(int n) {
    // Gives distinct non-null addresses that are never dereferenced: 1 becomes 0x1010 and 2
    // becomes 0x1020. Null is what the tests pass for transfers outside a web session.
    return reinterpret_cast<const Web_Server*>(0x1000 + 16 * n);
}

}  // namespace

// Holds the surroundings of one registry. The clock, the failure flag and the id pools are members
// because a registry may still use them after the test body has returned.
class ConnectionManagerTest : public DomainInstallTest {
protected:
    void SetUp() override {
        DomainInstallTest::SetUp();
        // The domain's options and log are set up before the registry, which consults the white
        // list and writes its block messages there.
        CMultiBase<COptionManager>::createinstance(kDomain);
        CMultiBase<CDomainLog>::createinstance(kDomain);
        g_SetServerSessionTables(&tables_);
        registry_ = Make();
    }

    // Undoes SetUp in reverse: the registry is closed while the tables, the log and the options
    // still exist.
    void TearDown() override {
        registry_.reset();
        g_SetServerSessionTables(nullptr);
        CMultiBase<CDomainLog>::uninstance(kDomain);
        CMultiBase<COptionManager>::uninstance(kDomain);
        DomainInstallTest::TearDown();
    }

    // With the default period of one hour the statistics timer does not fire during a test; the
    // chart tests pass 10 or 250 ms. The block timer runs every 10 ms of real time, but how long a
    // block lasts is measured on now_.
    RegistryHandle Make(std::chrono::milliseconds stat_period = std::chrono::hours(1),
                        CSessionIdPool* ids = nullptr) {
        CConnectionManager::Environment environment;
        environment.StatPeriod = stat_period;
        environment.HammerPeriod = std::chrono::milliseconds(10);
        environment.ClosePoll = std::chrono::milliseconds(5);
        environment.Now = [this] {
            // The exchange reads and clears the flag in one step, so exactly one caller gets the
            // exception even when several threads ask for the time together.
            if (throw_once_.exchange(false)) {
                throw std::runtime_error("clock failure");
            }
            return now_.load();
        };
        // Registries made without a pool share ids_, which is what makes their numbers unique
        // across domains.
        environment.Ids = ids ? ids : &ids_;
        return RegistryHandle(new CConnectionManager(kDomain, environment));
    }

    // No times are set here; a test that measures session lengths fills in the register time
    // itself.
    static CConnection Ftp(FakeFtpSession& session, const char* user, const char* ip = "10.0.0.1") {
        CConnection connection;
        connection.m_strUser = user;
        connection.m_strIP = ip;
        connection.m_nProtocol = CON_PROTOCOL_FTP;
        connection.m_pFtpSession = &session;
        return connection;
    }

    // A web session has no session object behind it. It is known by its text id, and both its
    // times are taken from the test clock.
    CConnection Web(const CStdStr& web_id, const char* user) {
        CConnection connection;
        connection.m_strUser = user;
        connection.m_strIP = "10.0.0.9";
        connection.m_nProtocol = CON_PROTOCOL_WEB;
        connection.m_strWebSessionId = web_id;
        connection.m_tRegisterTime = now_;
        connection.m_tStartTime = now_;
        return connection;
    }

    // Reads registry_ only; tests that make another registry have to question that one directly.
    CStatistic Statistic() {
        CStatistic statistic;
        registry_->GetConStatistic(statistic);
        return statistic;
    }

    std::string SessionFile(const CStdStr& web_id) { return Path("session/" + web_id + ".lua"); }
    void MakeSessionFile(const CStdStr& web_id) {
        boost::filesystem::create_directories(Path("session"));
        // The tests need the file to exist so they can see whether ending the session removes it.
        WriteFile(SessionFile(web_id), "_SESSION['username']=[[alice]]");
    }

    static CStdStr DomainLogText() {
        CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(kDomain));
        return log->GetAllLog();
    }

    static size_t Count(const std::string& text, const std::string& part) {
        size_t count = 0;
        // The search resumes one character further on, so overlapping matches would count too. The
        // tests use it to show that a message was logged once and not repeated.
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++count;
        }
        return count;
    }

    // Atomic because the registry's timers read the clock on other threads while a test moves it.
    std::atomic<int64_t> now_{kJan31At2330Utc};
    std::atomic<bool> throw_once_{false};
    // Registries release their ids when they are deleted, which happens after the test body.
    CSessionIdPool ids_;
    // Hands out 1, 2 and 3 and then runs dry, so the wrap can be reached with a handful of
    // sessions.
    CSessionIdPool small_ids_{0, 3};
    FakeServerTables tables_;
    RegistryHandle registry_;
};

// Two registries draw from one pool, so their numbers interleave as 1, 2, 3. Each registration
// also reports to the server peak, whichever domain it came from.
TEST_F(ConnectionManagerTest, IdsStartAtOneAndAreSharedAcrossDomains) {
    FakeFtpSession session;
    RegistryHandle other = Make();
    EXPECT_EQ(registry_->AddConnection(Ftp(session, "a")), 1);
    EXPECT_EQ(other->AddConnection(Ftp(session, "b")), 2);
    EXPECT_EQ(registry_->AddConnection(Ftp(session, "c")), 3);
    EXPECT_EQ(tables_.peak_updates, 3);
}

// With 1, 2 and 3 taken and 2 released, the search passes 3, wraps to 1, finds it in use and
// settles on 2. A full pool gives -1 instead of reusing a number, and a kick frees an id just as a
// normal end does.
TEST_F(ConnectionManagerTest, IdsWrapToOneAndSkipThoseStillInUse) {
    RegistryHandle registry = Make(std::chrono::hours(1), &small_ids_);
    FakeFtpSession session;
    const long first = registry->AddConnection(Ftp(session, "a"));
    const long second = registry->AddConnection(Ftp(session, "b"));
    EXPECT_EQ(registry->AddConnection(Ftp(session, "c")), 3);
    EXPECT_EQ(registry->DelConnection(second), 1);
    EXPECT_EQ(registry->AddConnection(Ftp(session, "d")), second);  // 1 is still in use
    EXPECT_EQ(registry->AddConnection(Ftp(session, "e")), -1);
    EXPECT_EQ(registry->KickConnection(first), 1);
    EXPECT_EQ(registry->AddConnection(Ftp(session, "f")), first);
}

// Registering the same web id again updates the stored session instead of opening another one, so
// ten requests leave a total of one.
TEST_F(ConnectionManagerTest, WebSessionKeepsItsIdAndStartTimeAcrossRegistrations) {
    const CStdStr web_id = g_CreateWebSessionId();
    const int64_t first_time = now_;
    long id = -1;
    for (int request = 1; request <= 10; ++request) {
        CConnection connection = Web(web_id, "alice");
        connection.m_strLastCommand.Format("request %d", request);
        const long registered = registry_->AddWebConnection(connection);
        if (request == 1) {
            id = registered;
        }
        EXPECT_EQ(registered, id);
        now_ += 7;
    }
    CConnection stored;
    ASSERT_TRUE(registry_->GetConnectionInfoById(web_id, stored));
    EXPECT_EQ(stored.m_tStartTime, first_time);
    // The clock had moved nine times before the tenth request, so the register time is 63 seconds
    // after the first, while the start time stays put.
    EXPECT_EQ(stored.m_tRegisterTime, first_time + 9 * 7);
    EXPECT_EQ(stored.m_strLastCommand, "request 10");
    EXPECT_EQ(registry_->GetSessionStartTime(id), first_time);
    EXPECT_EQ(Statistic().m_nTotalSessions, 1);
}

// The FTP session has an empty web id, so an empty id must not match it. The path form would turn
// "session/../Data/victim.lua" into a file outside the session directory, which is why a file is
// placed there and must survive.
TEST_F(ConnectionManagerTest, WebSessionIdsOfAnotherFormMatchNothingAndDeleteNothing) {
    FakeFtpSession session;
    const long ftp_id = registry_->AddConnection(Ftp(session, "ftpuser"));
    WriteFile(Path("Data/victim.lua"), "keep");
    for (const char* id : {"", "../Data/victim", "ABC"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(registry_->AddWebConnection(Web(id, "mallory")), -1);
        EXPECT_EQ(registry_->GetSessionID(id), -1);
        EXPECT_EQ(registry_->RemoveWebConnection(id, "", ""), 0);
        registry_->SetWebUploading(id, true);
        EXPECT_EQ(registry_->GetProtocolType(CStdStr(id)), 0);
    }
    CConnection stored;
    ASSERT_TRUE(registry_->GetConnectionInfoById(ftp_id, stored));
    EXPECT_EQ(stored.m_strUser, "ftpuser");
    EXPECT_FALSE(stored.m_bWebUploading);
    EXPECT_TRUE(boost::filesystem::exists(Path("Data/victim.lua")));
}

TEST_F(ConnectionManagerTest, LogoutDeletesTheSessionFileAndEndsTheSession) {
    const CStdStr web_id = g_CreateWebSessionId();
    MakeSessionFile(web_id);
    const long id = registry_->AddWebConnection(Web(web_id, "alice"));
    ASSERT_GT(id, 0);
    // A well-formed id that belongs to no session returns 0 and leaves the files of others alone.
    EXPECT_EQ(registry_->RemoveWebConnection(g_CreateWebSessionId(), "", ""), 0);
    EXPECT_TRUE(boost::filesystem::exists(SessionFile(web_id)));
    EXPECT_EQ(registry_->RemoveWebConnection(web_id, "", ""), 1);
    EXPECT_FALSE(boost::filesystem::exists(SessionFile(web_id)));
    EXPECT_EQ(registry_->GetSessionID(web_id), -1);
    // The total counts sessions ever opened, so it stays at 1 after the logout, while the numeric
    // id goes back to the pool.
    EXPECT_EQ(Statistic().m_nTotalSessions, 1);
    EXPECT_FALSE(ids_.IsHeld(id));
}

// A missing file must not count as a failed logout, or the session and its id would stay behind.
TEST_F(ConnectionManagerTest, LogoutEndsTheSessionWhoseFileIsAlreadyGone) {
    const CStdStr web_id = g_CreateWebSessionId();
    const long id = registry_->AddWebConnection(Web(web_id, "alice"));
    ASSERT_GT(id, 0);
    ASSERT_FALSE(boost::filesystem::exists(SessionFile(web_id)));
    EXPECT_EQ(registry_->RemoveWebConnection(web_id, "", ""), 1);
    EXPECT_EQ(registry_->GetSessionID(web_id), -1);
    EXPECT_FALSE(ids_.IsHeld(id));
}

// Expiry works from a snapshot taken earlier. The session registers again 10 seconds after the
// snapshot, so its stored time no longer agrees with the copy and it is spared. The second
// snapshot is current, so the same call ends the session and deletes its file.
TEST_F(ConnectionManagerTest, ExpiredWebSessionsEndUnlessRegisteredAgain) {
    const CStdStr web_id = g_CreateWebSessionId();
    MakeSessionFile(web_id);
    const long id = registry_->AddWebConnection(Web(web_id, "alice"));
    std::map<long, CConnection> expired;
    registry_->GetConnections(expired);
    now_ += 10;
    registry_->AddWebConnection(Web(web_id, "alice"));
    registry_->ClearExpiredSession(expired);
    EXPECT_EQ(registry_->GetSessionID(web_id), id);

    registry_->GetConnections(expired);
    registry_->ClearExpiredSession(expired);
    EXPECT_EQ(registry_->GetSessionID(web_id), -1);
    EXPECT_FALSE(boost::filesystem::exists(SessionFile(web_id)));
}

// Whatever the way of kicking, the session is closed once, counted as ended once, dropped from the
// server tables in both directions, and its id released.
TEST_F(ConnectionManagerTest, EveryKickClosesEndsOnceAndDropsTheServerTransfer) {
    struct Row {
        const char* name;
        std::function<void(CConnectionManager&, long)> kick;
    };
    // The return values are not alike: KickUserName gives 0 although it ends the session, and it
    // finds "alice" when asked for "ALICE".
    const std::vector<Row> rows = {
        {"KickConnection",
         [](CConnectionManager& r, long id) { EXPECT_EQ(r.KickConnection(id), 1); }},
        {"KickConnectionByAdmin",
         [](CConnectionManager& r, long id) {
             EXPECT_EQ(r.KickConnectionByAdmin(id, 0, 0, "10.0.0.1", "", 0), 1);
         }},
        {"KickConnectionByAdmin whole address",
         [](CConnectionManager& r, long id) {
             EXPECT_EQ(r.KickConnectionByAdmin(id, 0, 0, "10.0.0.1", "", 1), 1);
         }},
        {"KickUserName",
         [](CConnectionManager& r, long) { EXPECT_EQ(r.KickUserName("ALICE"), 0); }},
        {"KickAllConnections",
         [](CConnectionManager& r, long) { EXPECT_EQ(r.KickAllConnections(), 1); }},
        {"KickAllCtrlCon", [](CConnectionManager& r, long) { EXPECT_EQ(r.KickAllCtrlCon(), 1); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FakeFtpSession session;
        // The rows share one registry, so ended sessions are compared as a difference: total minus
        // current must grow by exactly one.
        const int ended_before = Statistic().m_nTotalSessions - Statistic().m_nCurSessions;
        const long id = registry_->AddConnection(Ftp(session, "alice"));
        row.kick(*registry_, id);
        // KickAllCtrlCon leaves the registry treating the domain as stopping. Starting it again
        // keeps that state from reaching later sessions.
        registry_->DomainStart();
        EXPECT_EQ(session.closes, 1);
        // The session has already ended, so deleting it once more finds nothing and must not count
        // a second end.
        EXPECT_EQ(registry_->DelConnection(id), 0);
        const CStatistic after = Statistic();
        EXPECT_EQ(after.m_nCurSessions, 0);
        EXPECT_EQ(after.m_nTotalSessions - after.m_nCurSessions, ended_before + 1);
        EXPECT_TRUE(tables_.Deleted(id, CON_TRANSFER_UPLOAD));
        EXPECT_TRUE(tables_.Deleted(id, CON_TRANSFER_DOWNLOAD));
        EXPECT_FALSE(ids_.IsHeld(id));
    }
    EXPECT_EQ(registry_->KickConnection(12345), 0);
}

// FTP and SFTP sessions are closed through their own objects. A web session has none, so deleting
// its file is what ends it for the client.
TEST_F(ConnectionManagerTest, KickClosesEachKindOfSessionItsOwnWay) {
    FakeFtpSession ftp;
    FakeSftpSession sftp;
    CConnection sftp_record;
    sftp_record.m_pSftpSession = &sftp;
    const long ftp_id = registry_->AddConnection(Ftp(ftp, "a"));
    const long sftp_id = registry_->AddConnection(sftp_record);
    const CStdStr web_id = g_CreateWebSessionId();
    MakeSessionFile(web_id);
    const long web_id_number = registry_->AddWebConnection(Web(web_id, "w"));
    EXPECT_EQ(registry_->KickConnection(ftp_id), 1);
    EXPECT_EQ(registry_->KickConnection(sftp_id), 1);
    EXPECT_EQ(registry_->KickConnection(web_id_number), 1);
    EXPECT_EQ(ftp.closes, 1);
    EXPECT_EQ(sftp.closes, 1);
    EXPECT_FALSE(boost::filesystem::exists(SessionFile(web_id)));
    EXPECT_EQ(registry_->GetAllSessionCount(), 0);
}

// Stopping a domain ends idle sessions at once but lets a running transfer finish. The end of the
// transfer then triggers the kick that was held back.
TEST_F(ConnectionManagerTest, StoppingDomainKicksTransfersWhenTheyEnd) {
    FakeFtpSession idle;
    FakeFtpSession busy;
    const long idle_id = registry_->AddConnection(Ftp(idle, "a"));
    const long busy_id = registry_->AddConnection(Ftp(busy, "b"));
    registry_->SetConTransferState(busy_id, CON_TRANSFER_DOWNLOAD);
    registry_->KickAllCtrlCon();
    EXPECT_EQ(registry_->GetUserName(idle_id), "");
    EXPECT_EQ(registry_->GetUserName(busy_id), "b");
    EXPECT_EQ(busy.closes, 0);
    registry_->DelTransAverage(false, busy_id);  // no chunk was ever reported
    EXPECT_EQ(busy.closes, 1);
    EXPECT_EQ(registry_->GetAllSessionCount(), 0);

    // Starting the domain clears the stopping state, so the end of a later transfer leaves its
    // session registered.
    registry_->DomainStart();
    const long later = registry_->AddConnection(Ftp(busy, "c"));
    registry_->DelTransAverage(false, later);
    EXPECT_EQ(registry_->GetUserName(later), "c");
}

TEST_F(ConnectionManagerTest, AdminKickBlocksMessagesAndKicksTheWholeAddress) {
    FakeFtpSession first;
    FakeFtpSession second;
    FakeFtpSession elsewhere;
    const long first_id = registry_->AddConnection(Ftp(first, "a", "10.0.0.5"));
    registry_->AddConnection(Ftp(second, "b", "10.0.0.5"));
    const long other_id = registry_->AddConnection(Ftp(elsewhere, "c", "10.0.0.6"));
    EXPECT_EQ(registry_->KickConnectionByAdmin(first_id, 1, 10, "10.0.0.5", "bye", 1), 1);
    EXPECT_EQ(first.responses, std::vector<std::string>{"214 bye"});
    EXPECT_TRUE(second.responses.empty());
    EXPECT_EQ(first.closes + second.closes, 2);
    EXPECT_EQ(registry_->GetUserName(other_id), "c");
    EXPECT_TRUE(registry_->IsIpBlocked("10.0.0.5"));
    std::map<CStdStr, int> blocked;
    registry_->GetBlockedHammerIPList(blocked);
    EXPECT_EQ(blocked["10.0.0.5"], 600);
    EXPECT_EQ(Count(DomainLogText(), "IP address:10.0.0.5 is blocked for 600 seconds."), 1u);

    // A shorter block keeps the longer one and logs nothing; zero minutes blocks nothing.
    registry_->KickConnectionByAdmin(other_id, 1, 1, "10.0.0.5", "", 0);
    registry_->KickConnectionByAdmin(other_id, 1, 0, "10.0.0.6", "", 0);
    registry_->GetBlockedHammerIPList(blocked);
    EXPECT_EQ(blocked["10.0.0.5"], 600);
    EXPECT_FALSE(registry_->IsIpBlocked("10.0.0.6"));
    // The first of the two calls ended this session although it named another address for the
    // block; the second found no session left to close.
    EXPECT_EQ(elsewhere.closes, 1);
    EXPECT_EQ(Count(DomainLogText(), "is blocked for"), 1u);
}

// A job is recognised by the session's last command, COPY, ZIP or UNZIP, so setting or clearing
// that command starts or ends it for the count. A session that already runs one is refused a
// second.
TEST_F(ConnectionManagerTest, ArchiveJobsLeaveOneWorkerFree) {
    FakeFtpSession session;
    std::vector<long> ids;
    for (int i = 0; i < 8; ++i) {
        ids.push_back(registry_->AddConnection(Ftp(session, "a")));
    }
    EXPECT_TRUE(registry_->CanZipUnzip(ids[0]));
    registry_->ChangeLastCommand(ids[0], "COPY");
    EXPECT_FALSE(registry_->CanZipUnzip(ids[0]));  // its own job runs
    for (int i = 1; i < 6; ++i) {
        registry_->ChangeLastCommand(ids[i], i % 2 ? "ZIP" : "UNZIP");
    }
    EXPECT_TRUE(registry_->CanZipUnzip(ids[7]));  // six run with the default pool of eight
    // This makes seven jobs for eight workers; an eighth would leave no worker for anything else.
    registry_->ChangeLastCommand(ids[6], "ZIP");
    EXPECT_FALSE(registry_->CanZipUnzip(ids[7]));
    // An id without a session is refused as well.
    EXPECT_FALSE(registry_->CanZipUnzip(-1));

    CSingletonBase<CGlobalOptionManager>::instance()->SetOption(GlobalOption::MaxThreadPool, 1);
    for (int i = 1; i < 7; ++i) {
        registry_->ChangeLastCommand(ids[i], "");
    }
    // With a pool of one, keeping a worker free would forbid archive jobs altogether. One is still
    // allowed, but the COPY of the first session takes that place until its command is cleared.
    EXPECT_FALSE(registry_->CanZipUnzip(ids[7]));
    registry_->ChangeLastCommand(ids[0], "");
    EXPECT_TRUE(registry_->CanZipUnzip(ids[7]));
    // Drops the changed pool size so that later tests start from the default.
    CSingletonBase<CGlobalOptionManager>::uninstance();
}

// The limit is five failures and the block lasts 120 seconds. The call returns false for the first
// four and true for the one that reaches the limit.
TEST_F(ConnectionManagerTest, FiveFailuresBlockWithOneSecurityLineUntilTheBlockExpires) {
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(registry_->IncLoginFailedCount("10.1.1.1", "bob", 5, 120, 60));
        now_ += 10;
    }
    EXPECT_TRUE(registry_->IncLoginFailedCount("10.1.1.1", "bob", 5, 120, 60));
    EXPECT_TRUE(registry_->IsIpBlocked("10.1.1.1"));
    for (int i = 0; i < 5; ++i) {
        // Failures during the block must neither log again nor extend it, as the counts and the
        // expiry below show.
        registry_->IncLoginFailedCount("10.1.1.1", "bob", 5, 120, 60);
    }
    EXPECT_EQ(Count(DomainLogText(), "[02] "), 1u);
    EXPECT_EQ(Count(DomainLogText(), "IP address:10.1.1.1 is blocked for 120 seconds."), 1u);

    now_ += 120;
    // Gives the 10 ms block timer several rounds, so a block removed one second too early would be
    // noticed.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(registry_->IsIpBlocked("10.1.1.1"));  // still in its last second
    now_ += 1;
    // The timer lifts the block, not the query, so the result is waited for. At 120 seconds the
    // block still holds; at 121 it goes.
    EXPECT_TRUE(WaitFor([&] { return !registry_->IsIpBlocked("10.1.1.1"); }));
}

// An IPv6 client rotating through its /64 is one address to the failure count and the
// per-address session count.
TEST_F(ConnectionManagerTest, IPv6ClientsCountByTheirSlash64) {
    for (int i = 1; i < 5; ++i) {
        CStdStr address;
        address.Format("2001:db8:9:9::%d", i);
        EXPECT_FALSE(registry_->IncLoginFailedCount(address, "bob", 5, 120, 60));
    }
    // Four failures came from ::1 to ::4, so this fifth one, from yet another address, reaches the
    // shared limit.
    EXPECT_TRUE(registry_->IncLoginFailedCount("2001:db8:9:9::5", "bob", 5, 120, 60));
    // The first four groups are the same, so the block covers this address; the next one differs
    // in its fourth group and stays free.
    EXPECT_TRUE(registry_->IsIpBlocked("2001:db8:9:9:abcd::1"));
    EXPECT_FALSE(registry_->IsIpBlocked("2001:db8:9:a::1"));
    EXPECT_EQ(Count(DomainLogText(), "IP address:2001:db8:9:9::/64 is blocked for 120 seconds."),
              1u);

    FakeFtpSession first;
    FakeFtpSession second;
    FakeFtpSession elsewhere;
    registry_->AddConnection(Ftp(first, "a", "2001:db8:9:9::1"));
    registry_->AddConnection(Ftp(second, "b", "2001:db8:9:9::2"));
    registry_->AddConnection(Ftp(elsewhere, "c", "2001:db8:9:a::1"));
    // The address asked about has no session itself; the two counted belong to its neighbours ::1
    // and ::2.
    EXPECT_EQ(registry_->GetIpSessionCount("2001:db8:9:9::77"), 2);
    EXPECT_EQ(registry_->GetIpSessionCount("2001:db8:9:a::1"), 1);
}

// With a limit of 1 the first failure would already block, so ten without effect show that the
// white list stops the counting. It does not stop a block set by hand, which holds until it is
// removed; removing it twice returns false.
TEST_F(ConnectionManagerTest, WhiteListedAddressesAreNeverCounted) {
    {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        ASSERT_TRUE(options.valid());
        ASSERT_TRUE(options->UpdateWhiteList({CWhitelistIp{"192.168.1.*", ""}}));
    }
    for (int i = 0; i < 10; ++i) {
        EXPECT_FALSE(registry_->IncLoginFailedCount("192.168.1.20", "bob", 1, 120, 60));
    }
    EXPECT_FALSE(registry_->IsIpBlocked("192.168.1.20"));
    EXPECT_TRUE(registry_->AddIpToBlockedHammerIPList("192.168.1.20", 60));
    EXPECT_TRUE(registry_->IsIpBlocked("192.168.1.20"));
    EXPECT_TRUE(registry_->DelIpToBlockedHammerIPList("192.168.1.20"));
    EXPECT_FALSE(registry_->DelIpToBlockedHammerIPList("192.168.1.20"));
}

TEST_F(ConnectionManagerTest, SiteMessagesGoToFtpSessionsOnly) {
    FakeFtpSession ftp;
    FakeFtpSession ftp2;
    FakeSftpSession sftp;
    const long ftp_id = registry_->AddConnection(Ftp(ftp, "alice"));
    const long ftp2_id = registry_->AddConnection(Ftp(ftp2, "bob"));
    CConnection sftp_record;
    sftp_record.m_pSftpSession = &sftp;
    const long sftp_id = registry_->AddConnection(sftp_record);
    const long web = registry_->AddWebConnection(Web(g_CreateWebSessionId(), "w"));

    registry_->SendSiteMsg(ftp_id, "hello\r\nworld");
    // The carriage return and the line feed each become a space, hence two spaces. A message has
    // to stay on one line of the reply.
    EXPECT_EQ(ftp.responses, std::vector<std::string>{"214 hello  world"});
    const CStdStr log = registry_->GetSiteMsg(ftp_id);
    EXPECT_EQ(log.Left(1), "[");
    // The time stamp before the bracket varies, so only the last 31 characters are compared, line
    // end included.
    EXPECT_EQ(log.Right(31), "] Local Manager: hello  world\r\n");

    registry_->SendSiteMsg(sftp_id, "x");
    registry_->SendSiteMsg(web, "x");
    EXPECT_EQ(registry_->GetSiteMsg(sftp_id), "");
    EXPECT_EQ(registry_->GetSiteMsg(web), "");

    // This direction is from the user to the administrator: the line is logged under the user's
    // name and nothing is sent back to the client.
    registry_->AddSiteMsg(ftp2_id, "to the admin");
    EXPECT_EQ(registry_->GetSiteMsg(ftp2_id).Right(21), "] bob: to the admin\r\n");
    EXPECT_TRUE(ftp2.responses.empty());

    registry_->BroadcastSiteMsg("all");
    EXPECT_EQ(ftp.responses.back(), "214 all");
    EXPECT_EQ(ftp2.responses.back(), "214 all");
    const CStdStr last1 = registry_->GetSiteMsg(ftp_id);
    const CStdStr last2 = registry_->GetSiteMsg(ftp2_id);
    const auto last_line = [](const CStdStr& text) {
        // The log ends in a line break at size - 2, so the search begins at size - 3 to find the
        // break before it. Without one the log has a single line, which is returned whole.
        const size_t start = text.rfind("\r\n", text.size() - 3);
        return text.substr(start == std::string::npos ? 0 : start + 2);
    };
    // Both sessions must log a broadcast with the same text and the same time stamp.
    EXPECT_EQ(last_line(last1), last_line(last2));
    EXPECT_EQ(registry_->GetSiteMsg(sftp_id), "");
}

// 2000 messages of 105 characters pass 200,000 characters, far above the 32 KB cap. The lower
// bound of 30 KB shows that trimming drops just enough old lines rather than emptying the log.
TEST_F(ConnectionManagerTest, SiteMessageLogKeepsItsNewestLinesWithinTheCap) {
    FakeFtpSession ftp;
    const long id = registry_->AddConnection(Ftp(ftp, "alice"));
    for (int i = 0; i < 2000; ++i) {
        CStdStr text;
        text.Format("%04d %s", i, std::string(100, 'x').c_str());
        registry_->AddSiteMsg(id, text);
    }
    const CStdStr log = registry_->GetSiteMsg(id);
    EXPECT_LE(log.size(), 32u * 1024);
    EXPECT_GT(log.size(), 30u * 1024);
    EXPECT_NE(log.find("1999 xxx"), std::string::npos);
    EXPECT_EQ(log.find("0000 xxx"), std::string::npos);
    // A log that begins with a bracket was cut between two lines, not in the middle of one.
    EXPECT_EQ(log.Left(1), "[");
}

TEST_F(ConnectionManagerTest, FieldsAreReadAndWrittenPerSession) {
    FakeFtpSession ftp;
    const long id = registry_->AddConnection(Ftp(ftp, ""));
    // A client version is cut to 64 characters, and the call still reports success.
    EXPECT_EQ(registry_->SetClientVersion(id, CStdStr(std::string(100, 'v'))), 1);
    EXPECT_EQ(registry_->GetClientVersion(id), std::string(64, 'v'));
    EXPECT_EQ(registry_->ChangeDir(id, "/a&b"), 1);
    // Writing to an unknown id returns 0 and reading from it gives an empty text, so callers need
    // not check first that the session still exists.
    EXPECT_EQ(registry_->SetLastFile(99999, "x"), 0);
    EXPECT_EQ(registry_->GetLastFile(99999), "");
    registry_->SetProtocolType(id, CON_PROTOCOL_FTPS_EXPLICIT_SSL);
    EXPECT_EQ(registry_->GetProtocolType(id), CON_PROTOCOL_FTPS_EXPLICIT_SSL);

    CConnection copy;
    ASSERT_TRUE(registry_->GetConnectionInfoById(id, copy));
    // The record handed out is a copy; changing it must not reach the registry.
    copy.m_strDir = "/changed";
    EXPECT_EQ(registry_->GetDir(id), "/a&b");
}

// An empty registry still yields a complete document. User names and directories are escaped, so
// "a<b" and "/x&y" cannot break the markup.
TEST_F(ConnectionManagerTest, SessionListXml) {
    EXPECT_EQ(registry_->GetConnectionsXml(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<alldata>\r\n</alldata>\r\n");
    FakeFtpSession ftp;
    CConnection record = Ftp(ftp, "a<b");
    record.m_strDir = "/x&y";
    const long id = registry_->AddConnection(record);
    CStdStr expected;
    expected.Format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n<alldata>\r\n<connection>\r\n"
        "<id>%ld</id><username>a&lt;b</username><protocol>FTP</protocol><ip>10.0.0.1</ip>"
        "<lastcommand></lastcommand><directory>/x&amp;y</directory>\r\n</connection>\r\n"
        "</alldata>\r\n",
        id);
    EXPECT_EQ(registry_->GetConnectionsXml(), expected);
}

// A speed is bytes divided by seconds, so a chunk of zero seconds is dropped entirely: it creates
// no session figures and adds no bytes to the domain.
TEST_F(ConnectionManagerTest, ChunksWithoutDurationAreIgnored) {
    FakeFtpSession ftp;
    const long id = registry_->AddConnection(Ftp(ftp, "a"));
    registry_->IncTransfStatis(false, id, 1000, 0, nullptr);
    CSessionTransferStatistic statistic;
    EXPECT_FALSE(registry_->GetSessionTransfStatis(id, statistic));
    EXPECT_EQ(Statistic().m_llDownloadBytes, 0);
}

// Transfers of one web session are told apart by their key. Their current speeds add up, 100 + 50
// = 150 KB/s, while the average divides all bytes by all seconds: 150 KB in 2 seconds is 75.
TEST_F(ConnectionManagerTest, ParallelWebTransfersAddUp) {
    const long id = registry_->AddWebConnection(Web(g_CreateWebSessionId(), "alice"));
    EXPECT_EQ(registry_->GetWebSubSesCnts(false, id, TransferKey(1)), 1);  // no figures yet
    registry_->IncTransfStatis(false, id, 100 * 1024, 1.0, TransferKey(1));
    registry_->IncTransfStatis(false, id, 50 * 1024, 1.0, TransferKey(2));
    CSessionTransferStatistic statistic;
    ASSERT_TRUE(registry_->GetSessionTransfStatis(id, statistic));
    EXPECT_DOUBLE_EQ(statistic.m_dDownloadSpeed, 150);
    EXPECT_DOUBLE_EQ(statistic.m_dDownloadAvgSpeed, 75);
    // Transfers are counted by direction: two downloads here, and no upload on the next line.
    EXPECT_EQ(registry_->GetWebSubSesCnts(false, id, TransferKey(1)), 2);
    EXPECT_EQ(registry_->GetWebSubSesCnts(true, id, TransferKey(1)), 0);
    EXPECT_DOUBLE_EQ(Statistic().m_dDownloadSpeed, 150);

    registry_->DelWebSubSes(false, id, TransferKey(1));
    ASSERT_TRUE(registry_->GetSessionTransfStatis(id, statistic));
    // Ending one of two transfers leaves the figures standing; they are cleared when the last one
    // goes.
    EXPECT_DOUBLE_EQ(statistic.m_dDownloadSpeed, 150);
    registry_->DelWebSubSes(false, id, TransferKey(2));
    ASSERT_TRUE(registry_->GetSessionTransfStatis(id, statistic));
    EXPECT_DOUBLE_EQ(statistic.m_dDownloadSpeed, 0);
    EXPECT_EQ(statistic.m_llTotalBytes, 0);
}

// 200 KB in 2 seconds gives an average of 100 KB/s, which stays with the file count after the
// transfer. The current speed, the bytes and the seconds return to zero for the next one.
TEST_F(ConnectionManagerTest, EndOfTransferKeepsTheAverageOnly) {
    FakeFtpSession ftp;
    const long id = registry_->AddConnection(Ftp(ftp, "a"));
    registry_->IncTransfStatis(false, id, 200 * 1024, 2.0, nullptr);
    registry_->IncTransferFileCnt(false, id);
    registry_->DelTransAverage(false, id);
    CSessionTransferStatistic statistic;
    ASSERT_TRUE(registry_->GetSessionTransfStatis(id, statistic));
    EXPECT_DOUBLE_EQ(statistic.m_dDownloadAvgSpeed, 100);
    EXPECT_EQ(statistic.m_dDownloadSpeed, 0);
    EXPECT_EQ(statistic.m_dAvgSpeed, 0);
    EXPECT_EQ(statistic.m_llTotalBytes, 0);
    EXPECT_EQ(statistic.m_dTotalSeconds, 0);
    EXPECT_EQ(statistic.m_llDownloadFiles, 1);
    const CStatistic domain = Statistic();
    EXPECT_EQ(domain.m_nDownloadFiles, 1);
    EXPECT_DOUBLE_EQ(domain.m_dDownloadAvgSpeed, 100);
}

// A transfer may report once more after its session was kicked. The bytes and the file still count
// for the domain, but no session figures may appear, since nothing would ever clear their speed.
TEST_F(ConnectionManagerTest, ReportsAfterTheSessionEndedLeaveNoGhostSpeed) {
    FakeFtpSession ftp;
    const long id = registry_->AddConnection(Ftp(ftp, "a"));
    registry_->KickConnection(id);
    registry_->IncTransfStatis(false, id, 100 * 1024, 1.0, nullptr);
    registry_->IncTransferFileCnt(false, id);
    CSessionTransferStatistic statistic;
    EXPECT_FALSE(registry_->GetSessionTransfStatis(id, statistic));
    const CStatistic domain = Statistic();
    EXPECT_EQ(domain.m_dDownloadSpeed, 0);
    EXPECT_EQ(domain.m_llDownloadBytes, 100 * 1024);
    EXPECT_EQ(domain.m_nDownloadFiles, 1);
}

TEST_F(ConnectionManagerTest, ByteCountsPassTwoGigabytes) {
    FakeFtpSession ftp;
    const long id = registry_->AddConnection(Ftp(ftp, ""));
    // The session was registered without a name, so the account's figures begin once the name is
    // set.
    registry_->SetUserName(id, "bob");
    registry_->IncTransfStatis(true, id, 3 * kGiB, 30.0, nullptr);
    registry_->IncTransfStatis(true, id, 3 * kGiB, 30.0, nullptr);
    CUserStatInfo info;
    registry_->GetUserStatInfo("bob", info);
    EXPECT_EQ(info.m_nUploadBytes, 6 * kGiB);
    EXPECT_EQ(info.m_nSessionCount, 1);
    EXPECT_EQ(Statistic().m_llUploadBytes, 6 * kGiB);
    CSessionTransferStatistic statistic;
    ASSERT_TRUE(registry_->GetSessionTransfStatis(id, statistic));
    // The average is in KB/s over both chunks: 6 GiB in 60 seconds is 104857.6.
    EXPECT_DOUBLE_EQ(statistic.m_dUploadAvgSpeed, 6.0 * kGiB / 1024 / 60);
}

// The mean of 10, 20 and 31 seconds is 61 / 3, cut to 20. Each session ends before the next
// begins, so the peak stays at 1.
TEST_F(ConnectionManagerTest, SessionLengthsAverageOverEndedSessions) {
    FakeFtpSession ftp;
    for (const int seconds : {10, 20, 31}) {
        CConnection record = Ftp(ftp, "a");
        record.m_tRegisterTime = now_;
        const long id = registry_->AddConnection(record);
        now_ += seconds;
        registry_->DelConnection(id);
    }
    const CStatistic statistic = Statistic();
    EXPECT_EQ(statistic.m_nAvgSessionSeconds, 20);
    EXPECT_EQ(statistic.m_nMaxSessionSeconds, 31);
    EXPECT_EQ(statistic.m_nTotalSessions, 3);
    EXPECT_EQ(statistic.m_nPeakSessions, 1);
}

TEST_F(ConnectionManagerTest, LastDayCountAcrossTheEndOfAMonth) {
    FakeFtpSession ftp;
    registry_->AddConnection(Ftp(ftp, "a"));  // 31 January 23:30 UTC
    now_ += 3600;                             // 1 February 00:30
    registry_->AddConnection(Ftp(ftp, "b"));
    EXPECT_EQ(Statistic().m_nLast24hSessions, 2);
    now_ += 24 * 3600;  // 2 February 00:30: the hour of the first session is gone
    registry_->AddConnection(Ftp(ftp, "c"));
    // The count goes by whole hours: the second session is exactly 24 hours old and still counts
    // with the third, while the first, at 25 hours, has dropped out.
    EXPECT_EQ(Statistic().m_nLast24hSessions, 2);
}

// The counts must follow a state change, a kick during a transfer and a record that is already
// transferring when it is registered. Missing one of them would leave a count too high or too low
// for good.
TEST_F(ConnectionManagerTest, TransferCountsFollowStatesAndRegistrations) {
    FakeFtpSession ftp;
    const long up = registry_->AddConnection(Ftp(ftp, "a"));
    const long down = registry_->AddConnection(Ftp(ftp, "b"));
    registry_->AddConnection(Ftp(ftp, "c"));
    registry_->SetConTransferState(up, CON_TRANSFER_UPLOAD);
    registry_->SetConTransferState(down, CON_TRANSFER_DOWNLOAD);
    EXPECT_EQ(registry_->GetConTransferCount(CON_TRANSFER_DOWNLOAD), 1);
    EXPECT_EQ(registry_->GetConTransferCount(CON_TRANSFER_UPLOAD), 1);
    EXPECT_EQ(registry_->GetConTransferCount(CON_TRANSFER_IDLE), 1);

    registry_->SetConTransferState(up, CON_TRANSFER_IDLE);
    EXPECT_EQ(registry_->GetConTransferCount(CON_TRANSFER_DOWNLOAD), 1);
    EXPECT_EQ(registry_->GetConTransferCount(CON_TRANSFER_UPLOAD), 0);

    registry_->KickConnection(down);
    EXPECT_EQ(registry_->GetConTransferCount(CON_TRANSFER_DOWNLOAD), 0);
    CConnection transferring = Ftp(ftp, "d");
    transferring.m_nTransferState = CON_TRANSFER_UPLOAD;
    registry_->AddConnection(transferring);
    EXPECT_EQ(registry_->GetConTransferCount(CON_TRANSFER_UPLOAD), 1);
    // The session is gone, so its state reads as 0.
    EXPECT_EQ(registry_->GetConTransferState(down), 0);
}

// Figures belong to the account, not to a session: 1000 and 500 bytes from two sessions make 1500
// even after the first has ended. When the last session of the account goes, they go too.
TEST_F(ConnectionManagerTest, UserFiguresLastWhileTheAccountHasASession) {
    FakeFtpSession ftp;
    const long first = registry_->AddConnection(Ftp(ftp, ""));
    const long second = registry_->AddConnection(Ftp(ftp, ""));
    registry_->SetUserName(first, "carol");
    registry_->SetUserName(second, "carol");
    registry_->IncTransfStatis(false, first, 1000, 1.0, nullptr);
    registry_->IncTransfStatis(false, second, 500, 1.0, nullptr);
    registry_->IncTransferFileCnt(false, second);
    registry_->DelConnection(first);
    CUserStatInfo info;
    registry_->GetUserStatInfo("carol", info);
    EXPECT_EQ(info.m_nDownloadBytes, 1500);
    EXPECT_EQ(info.m_nDownloadFiles, 1);
    registry_->DelConnection(second);
    // A new object, so that the 1500 read before cannot linger in it and hide a missing reset.
    CUserStatInfo gone;
    registry_->GetUserStatInfo("carol", gone);
    EXPECT_EQ(gone.m_nDownloadBytes, 0);
}

TEST_F(ConnectionManagerTest, StatisticsTimerSamplesAndSurvivesAFailedTick) {
    RegistryHandle ticking = Make(std::chrono::milliseconds(10));
    FakeFtpSession ftp;
    const long id = ticking->AddConnection(Ftp(ftp, "a"));
    ticking->IncTransfStatis(false, id, 64 * 1024, 1.0, nullptr);
    // The next reader of the clock throws and clears the flag, so waiting for the flag to clear
    // shows that the failure has happened.
    throw_once_ = true;
    ASSERT_TRUE(WaitFor([&] { return !throw_once_; }));
    const auto newest = [&](int kind) {
        const CStdStr chart = ticking->GetChartData(0, kind);
        // Takes the text after the last comma, which is the newest point.
        return chart.Mid(chart.ReverseFind(',') + 1);
    };
    // 64 KB in one 10 ms tick is a mean of 6400 KB/s; the point may have been taken before the
    // failed tick or after it, so it is looked for among the newest points.
    const auto holds = [&](const char* value) {
        // Commas are put around the chart and the value so that 6400 does not match inside a
        // longer number such as 16400.
        const std::string chart = "," + std::string(ticking->GetChartData(0, 0)) + ",";
        return chart.find("," + std::string(value) + ",") != std::string::npos;
    };
    EXPECT_TRUE(WaitFor([&] { return newest(2) == "1" && holds("6400"); }));
    const CStdStr chart = ticking->GetChartData(0, 0);
    // 59 commas separate 60 points, so the chart has its full length from the start.
    EXPECT_EQ(std::count(chart.begin(), chart.end(), ','), 59);
}

// A point has to include sessions and bytes that came and went since the point before it. Both
// sessions are deleted right away, yet the session chart must still show 2.
TEST_F(ConnectionManagerTest, ChartPointsCountWhatHappenedBetweenTwoPoints) {
    // A quarter-second tick: 512 bytes in one tick are a mean of 2 KB/s.
    RegistryHandle ticking = Make(std::chrono::milliseconds(250));
    const auto holds = [&](int kind, const char* value) {
        const std::string chart = "," + std::string(ticking->GetChartData(0, kind)) + ",";
        return chart.find("," + std::string(value) + ",") != std::string::npos;
    };
    FakeFtpSession ftp;
    const long first = ticking->AddConnection(Ftp(ftp, "a"));
    const long second = ticking->AddConnection(Ftp(ftp, "b"));
    ticking->IncTransfStatis(false, first, 512, 1.0, nullptr);
    // 256 bytes in a quarter of a second are 1 KB/s, half the download figure, so swapped
    // directions would be noticed.
    ticking->IncTransfStatis(true, second, 256, 1.0, nullptr);
    ticking->DelConnection(first);
    ticking->DelConnection(second);
    // Whether a tick fell between the steps or not, some point shows both sessions and the
    // bytes at their mean speed.
    EXPECT_TRUE(WaitFor([&] { return holds(2, "2") && holds(0, "2") && holds(1, "1"); }));
}

// Reaches the registry by domain name through the variable sources, so it is created as the
// domain's shared instance here instead of through Make.
TEST_F(ConnectionManagerTest, RegistryServesTheMessageVariables) {
    CMultiBase<CConnectionManager>::createinstance(kDomain);
    IVariableSources* sources = g_GetVariableSources();
    ASSERT_NE(sources, nullptr);
    long id = -1;
    {
        CMultiBase<CConnectionManager>::PTR registry(
            CMultiBase<CConnectionManager>::getinstance(kDomain));
        FakeFtpSession ftp;
        id = registry->AddConnection(Ftp(ftp, "dora"));
        registry->IncTransfStatis(true, id, 2048, 1.0, nullptr);
    }
    {
        // The inner scope releases the source before the domain's registry is removed at the end.
        std::unique_ptr<IDomainVariableSource> source = sources->OpenDomain(kDomain);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(source->GetUserName(id), "dora");
        EXPECT_EQ(source->GetProtocolType(id), CON_PROTOCOL_FTP);
        CVariableTransfer transfer;
        ASSERT_TRUE(source->GetSessionTransfStatis(id, transfer));
        // 2048 bytes in one second are 2 KB/s; the byte count beside it is not scaled.
        EXPECT_DOUBLE_EQ(transfer.RealtimeUploadSpeed, 2);
        EXPECT_EQ(transfer.LastTransferBytes, 2048);
    }
    EXPECT_EQ(sources->GetSessionID(kDomain, "dora"), id);
    // This lookup respects upper and lower case, unlike KickUserName.
    EXPECT_EQ(sources->GetSessionID(kDomain, "DORA"), -1);
    // A domain without a registry gives a null source, which callers have to check for.
    EXPECT_EQ(sources->OpenDomain("nowhere"), nullptr);
    CVariableStatistic statistic;
    EXPECT_TRUE(sources->GetConStatistic(kDomain, statistic));
    EXPECT_EQ(statistic.OnlineSessions, 1);
    EXPECT_EQ(sources->GetServerMaxOnlineSessions(), 42);
    CMultiBase<CConnectionManager>::uninstance(kDomain);
}
