#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/access_data_interface.h"
#include "accounts/domain_fixture.h"
#include "accounts/session_counter.h"
#include "accounts/transfer_tables.h"
#include "accounts/user_manager.h"
#include "config/option_table.h"
#include "core/io_service.h"
#include "core/md5_sum.h"
#include "core/sha256.h"

// A recursive mutex that a copy of its owner does not share: each copy has its own.
class StateMutex : public std::recursive_mutex {
public:
    StateMutex() = default;
    StateMutex(const StateMutex&) : std::recursive_mutex() {}
    StateMutex& operator=(const StateMutex&) { return *this; }
};

// What the fake store holds and what was asked of it; it outlives the store the manager owns.
struct FakeStoreState {
    std::map<std::string, CUser> users;
    std::map<std::string, CGroup> groups;
    std::vector<std::string> calls;  // "UpdateUser bob", "StoreGroup staff 1 bob", ...
    bool fail_update_user = false;
    // StoreUser and StoreGroup refuse every record, as a full disk would.
    bool fail_store = false;
    // Single writes refused: "StoreUser bob", "StoreGroup staff", "DeleteGroup staff", ...
    std::set<std::string> refused;
    // Every load fails as a database server that is down does.
    bool unreachable = false;
    // UpdateUser writes only what a database store's statistics update writes: the counters
    // and the login fields.
    bool counters_only_update = false;
    // StoreUser and UpdateUser store the record and then answer as a connection lost after the
    // statement was sent: refused, with the outcome unknown.
    bool answer_lost = false;
    // ReleaseReserve gives room back: the refusals of a full disk end.
    bool has_reserve = false;
    int reserves_released = 0;
    // Runs when the reserve is given back: room for the other files of the domain too.
    std::function<void()> on_release_reserve;
    // RetryNow ends the refusals: a database that answers again but failed a moment ago.
    bool refuses_until_retry = false;
    // Runs inside StoreUser before it answers, with the user's name.
    std::function<void(const std::string& name)> on_store_user;
    // Runs inside UpdateUser before it records anything, on the calling thread.
    std::function<void(const std::string& name)> on_update_user;
    // Runs first in every write ("StoreUser bob", "UpdateUser bob", "StoreGroup staff",
    // "DeleteUser bob", "DeleteGroup staff", "UpdateGroup staff"), outside the state's lock, so
    // that it may wait while other connections go on.
    std::function<void(const std::string& call)> before_write;
    // The store opens further connections over the same state, as a database store does; the
    // manager then runs each call on a thread of its connection.
    bool more_connections = false;
    int stores_built = 0;
    int stores_alive = 0;
    // Held by every call; tests that run calls on other threads read the state under it.
    StateMutex mutex;

    int Count(const std::string& call) const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), call));
    }
    int CountPrefix(const std::string& prefix) const {
        return static_cast<int>(std::count_if(
            calls.begin(), calls.end(),
            [&](const std::string& c) { return c.compare(0, prefix.size(), prefix) == 0; }));
    }
};

class FakeStore : public CAccess_Data_Interface {
public:
    explicit FakeStore(FakeStoreState& state, bool another_connection = false)
        : state_(state), another_connection_(another_connection) {
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        if (!another_connection_) {
            ++state_.stores_built;
        }
        ++state_.stores_alive;
    }
    ~FakeStore() override {
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        --state_.stores_alive;
    }
    Opener MoreConnections() const override {
        if (!state_.more_connections) {
            return {};
        }
        FakeStoreState* state = &state_;
        return [state] { return std::make_unique<FakeStore>(*state, true); };
    }

    void Open() override {
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        state_.calls.push_back("Open");
    }
    void Close() override {
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        state_.calls.push_back("Close");
    }
    bool InitDatabase() override {
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        state_.calls.push_back("InitDatabase");
        return true;
    }
    bool Unreachable() const override {
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        return state_.unreachable || state_.answer_lost;
    }
    bool OutcomeUnknown() const override {
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        return state_.answer_lost;
    }
    bool ReleaseReserve() override {
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        if (!state_.has_reserve) {
            return false;
        }
        state_.has_reserve = false;
        ++state_.reserves_released;
        state_.fail_store = false;
        state_.fail_update_user = false;
        if (state_.on_release_reserve) {
            state_.on_release_reserve();
        }
        return true;
    }
    void RetryNow() override {
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        if (state_.refuses_until_retry) {
            state_.refuses_until_retry = false;
            state_.fail_store = false;
            state_.fail_update_user = false;
        }
    }
    int GetUserList(const CStdStr&, CStdStr& list) override {
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        if (state_.unreachable) {
            return 0;
        }
        for (const auto& entry : state_.users) {
            list += entry.first + "\n";
        }
        return static_cast<int>(state_.users.size());
    }
    int GetUserListPage(const CStdStr& domain, CStdStr& list, int, const CStdStr&,
                        const CStdStr&) override {
        return GetUserList(domain, list);
    }
    void GetPageCount(int& count, int& pages, const CStdStr&) override {
        count = 0;
        pages = 0;
    }
    bool LoadUser(const CStdStr&, const CStdStr& name, const CStdStr&, CUser& user, bool) override {
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        state_.calls.push_back("LoadUser " + name);
        if (state_.unreachable) {
            return false;
        }
        const auto found = state_.users.find(name);
        if (found == state_.users.end()) {
            return false;
        }
        user = found->second;
        return true;
    }
    bool StoreUser(const CStdStr&, const CStdStr& name, const CUser& user) override {
        BeforeWrite("StoreUser " + name);
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        state_.calls.push_back("StoreUser " + name);
        if (state_.on_store_user) {
            state_.on_store_user(name);
        }
        if (state_.fail_store || state_.refused.count("StoreUser " + name)) {
            return false;
        }
        state_.users[name] = user;
        return Answered();
    }
    bool DeleteUser(const CStdStr&, const CStdStr& name) override {
        BeforeWrite("DeleteUser " + name);
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        state_.calls.push_back("DeleteUser " + name);
        if (state_.refused.count("DeleteUser " + name)) {
            return false;
        }
        state_.users.erase(name);
        return true;
    }
    bool UpdateUser(const CStdStr&, const CStdStr& name, const CUser& user) override {
        BeforeWrite("UpdateUser " + name);
        if (state_.on_update_user) {
            state_.on_update_user(name);
        }
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        state_.calls.push_back("UpdateUser " + name);
        if (state_.fail_update_user) {
            return false;
        }
        if (!state_.counters_only_update) {
            state_.users[name] = user;
            return Answered();
        }
        CUser& stored = state_.users[name];
        stored.CurrentCredit = user.CurrentCredit;
        stored.CurrentQuota = user.CurrentQuota;
        stored.CurLimitUploadSize = user.CurLimitUploadSize;
        stored.CurLimitDownloadLimit = user.CurLimitDownloadLimit;
        stored.TotalReceivedBytes = user.TotalReceivedBytes;
        stored.TotalSentBytes = user.TotalSentBytes;
        stored.LoginCount = user.LoginCount;
        stored.FileDownload = user.FileDownload;
        stored.FileUpload = user.FileUpload;
        stored.FailedDownload = user.FailedDownload;
        stored.FailedUpload = user.FailedUpload;
        stored.LastLoginIp = user.LastLoginIp;
        stored.LastLoginTime = user.LastLoginTime;
        return Answered();
    }
    int GetGroupList(const CStdStr&, CStdStr& list) override {
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        if (state_.unreachable) {
            return 0;
        }
        for (const auto& entry : state_.groups) {
            list += entry.first + "\n";
        }
        return static_cast<int>(state_.groups.size());
    }
    int GetGroupListPage(const CStdStr& domain, CStdStr& list, int) override {
        return GetGroupList(domain, list);
    }
    void GetGroupPageCount(int& count, int& pages, const CStdStr&) override {
        count = 0;
        pages = 0;
    }
    bool LoadGroup(const CStdStr&, const CStdStr& name, CGroup& group) override {
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        state_.calls.push_back("LoadGroup " + name);
        if (state_.unreachable) {
            return false;
        }
        const auto found = state_.groups.find(name);
        if (found == state_.groups.end()) {
            return false;
        }
        group = found->second;
        return true;
    }
    bool StoreGroup(const CStdStr&, const CStdStr& name, const CGroup& group, int operation,
                    const CStdStr& member) override {
        BeforeWrite("StoreGroup " + name);
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        std::string call = "StoreGroup " + std::string(name) + " " + std::to_string(operation);
        if (!member.empty()) {
            call += " " + member;
        }
        state_.calls.push_back(call);
        if (state_.fail_store || state_.refused.count("StoreGroup " + name)) {
            return false;
        }
        state_.groups[name] = group;
        return true;
    }
    bool DeleteGroup(const CStdStr&, const CStdStr& name) override {
        BeforeWrite("DeleteGroup " + name);
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        state_.calls.push_back("DeleteGroup " + name);
        if (state_.refused.count("DeleteGroup " + name)) {
            return false;
        }
        state_.groups.erase(name);
        return true;
    }
    bool UpdateGroup(const CStdStr&, const CStdStr& name, const CGroup& group) override {
        BeforeWrite("UpdateGroup " + name);
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        state_.calls.push_back("UpdateGroup " + name);
        // Statistics only, as a database store writes them.
        CGroup& stored = state_.groups[name];
        stored.Total_Receive_Bytes = group.Total_Receive_Bytes;
        stored.Total_Send_Bytes = group.Total_Send_Bytes;
        stored.Login_Count = group.Login_Count;
        stored.File_Download = group.File_Download;
        stored.File_Upload = group.File_Upload;
        stored.Failed_Download = group.Failed_Download;
        stored.Failed_Upload = group.Failed_Upload;
        return true;
    }
    // Keeps membership on both sides, as the XML files do.
    std::vector<CStdStr> UsersNamingGroup(const CStdStr&, const CStdStr& name) override {
        std::lock_guard<std::recursive_mutex> lock(state_.mutex);
        std::vector<CStdStr> naming;
        for (const auto& [user_name, user] : state_.users) {
            for (const CStdStr& group : user.Group) {
                if (group.CompareNoCase(name.c_str()) == 0) {
                    naming.push_back(user_name);
                    break;
                }
            }
        }
        return naming;
    }

private:
    void BeforeWrite(const std::string& call) {
        std::function<void(const std::string&)> hook;
        {
            std::lock_guard<std::recursive_mutex> lock(state_.mutex);
            hook = state_.before_write;
        }
        if (hook) {
            hook(call);
        }
    }

    // False, noted for the page as a database store notes it, when the answer is lost.
    bool Answered() const {
        if (state_.answer_lost) {
            g_NoteStoreOutcomeUnknown();
        }
        return !state_.answer_lost;
    }

    FakeStoreState& state_;
    bool another_connection_;
};

// Holds the first call that comes to Pass until Open, and tells the test once it is held.
class StoreGate {
public:
    // Holds the caller when it is the first to come; later callers go through.
    void Pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (entered_) {
            return;
        }
        entered_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // True once a call is held; waits for it up to the limit.
    bool WaitHeld(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return entered_; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool open_ = false;
};

// The session registry of the test domain, with the transfer states of its sessions.
class FakeSessionCounter : public ISessionCounter, public ITransferStates {
public:
    void SetConTransferState(long id, int state) override {
        transfer_states[id] = state;
        ++state_changes;
    }
    int GetConTransferState(long id) override {
        const auto found = transfer_states.find(id);
        return found == transfer_states.end() ? 0 : found->second;
    }
    int GetConTransferCount(int state) override {
        return static_cast<int>(
            std::count_if(transfer_states.begin(), transfer_states.end(),
                          [state](const auto& entry) { return entry.second == state; }));
    }

    int GetIpSessionCount(const CStdStr& address) override {
        int count = 0;
        for (const CAccountSession& session : sessions) {
            count += session.IP == address ? 1 : 0;
        }
        return count;
    }
    int GetAllSessionCount() override { return static_cast<int>(sessions.size()); }
    std::vector<CAccountSession> GetSessions() override { return sessions; }
    void ClearExpiredSession(const std::vector<int32_t>& ids) override {
        cleared.insert(cleared.end(), ids.begin(), ids.end());
        for (int32_t id : ids) {
            sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                          [&](const CAccountSession& s) { return s.Id == id; }),
                           sessions.end());
        }
    }
    int KickAllConnections() override {
        ++kick_all;
        sessions.clear();
        return 1;
    }
    int KickUserName(const CStdStr& user_name) override {
        kicked_names.push_back(user_name);
        return 0;
    }

    void Add(int32_t id, const CStdStr& user, const CStdStr& ip) {
        CAccountSession session;
        session.Id = id;
        session.User = user;
        session.IP = ip;
        sessions.push_back(session);
    }

    std::vector<CAccountSession> sessions;
    std::map<long, int> transfer_states;
    int state_changes = 0;
    std::vector<int32_t> cleared;
    std::vector<CStdStr> kicked_names;
    int kick_all = 0;
};

// Runs a test in the given POSIX time zone ("TST-5:30" is 5 h 30 min east of UTC, no daylight
// saving) and puts the previous zone back afterwards.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        const char* previous = std::getenv("TZ");
        had_zone_ = previous != nullptr;
        previous_ = previous ? previous : "";
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (had_zone_) {
            setenv("TZ", previous_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    bool had_zone_ = false;
    std::string previous_;
};

// The server-wide transfer table, by kind (1 upload, 2 download).
class FakeServerTransferTable : public IServerTransferTable {
public:
    int GetAllTraSesCnts(int kind) override { return static_cast<int>(speeds[kind].size()); }
    void GetAllTraSesMap(std::map<long, int>& transfers, int kind) override {
        transfers = speeds[kind];
    }
    void UpdateTraSesSpeed(long transfer_id, int speed, int kind) override {
        if (kind == 1 || kind == 2) {
            speeds[kind][transfer_id] = speed;
        }
    }

    std::map<int, std::map<long, int>> speeds;
};

// A manager of the test domain over the fake store (access style 2 with a registered
// factory), with the fake session registry, a settable clock and a fake LDAP directory.
class UserManagerTest : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        CUserManager::RegisterStore(
            2, [this](const CStdStr&) { return std::make_unique<FakeStore>(store_); });
        SetDomainOption(DomainOption::Userdata_Access_Style, 2);
        g_RegisterSessionCounter(kDomain, &sessions_);
        now_ = LocalTime(2024, 1, 15, 9, 0, 0);  // a Monday
    }

    void TearDown() override {
        CloseManager();
        g_UnregisterSessionCounter(kDomain);
        CUserManager::RegisterStore(2, nullptr);
        CUserManager::SetListCacheReset(nullptr);
        RestoreOptions(0);
    }

    // Puts back the options changed since the mark, a size of saved_options_.
    void RestoreOptions(size_t mark) {
        while (saved_options_.size() > mark) {
            SetOption(saved_options_.back().first, saved_options_.back().second);
            saved_options_.pop_back();
        }
    }

    // Periods long enough that no timer fires unless a test runs the I/O service on purpose.
    static CUserManager::Timing QuietTiming() {
        CUserManager::Timing timing;
        timing.FirstSave = std::chrono::hours(1);
        timing.SavePeriod = std::chrono::hours(1);
        timing.ClearSessionPeriod = std::chrono::hours(1);
        timing.StoreWatchPeriod = std::chrono::hours(1);
        timing.ClosePoll = std::chrono::milliseconds(1);
        return timing;
    }

    CUserManager& Manager() {
        if (!manager_) {
            StartManager(QuietTiming());
        }
        return *manager_;
    }

    void StartManager(CUserManager::Timing timing) {
        ASSERT_EQ(manager_, nullptr);
        timing.Now = [this, alive = alive_] { return now_; };
        CUserManager::LdapDirectory ldap;
        ldap.CheckAccount = [this](const CStdStr&, const CStdStr& user, const CStdStr& password) {
            ++ldap_checks_;
            if (during_ldap_check_) {
                during_ldap_check_();
            }
            const auto found = ldap_passwords_.find(user);
            return found != ldap_passwords_.end() && !password.empty() && found->second == password;
        };
        ldap.GetGroups = [this](const CStdStr&, const CStdStr& user) {
            const auto found = ldap_groups_.find(user);
            return found == ldap_groups_.end() ? CStdStr() : found->second;
        };
        manager_ = new CUserManager(kDomain, std::move(timing), std::move(ldap));
    }

    // Closes the manager and runs the I/O service until it has deleted itself.
    void CloseManager() {
        if (!manager_) {
            return;
        }
        manager_->Close();
        manager_ = nullptr;
        RunUntil([this] { return alive_.use_count() == 1; });
        EXPECT_EQ(alive_.use_count(), 1) << "the manager did not delete itself";
    }

    template <typename Done>
    static void RunUntil(Done done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < end) {
            g_io_service().restart();
            g_io_service().run_for(std::chrono::milliseconds(5));
        }
    }

    // Runs what is ready on the shared service, which stands in for the blocking threads while
    // the daemon has not started them: the writes handed over at the end of a last session.
    static void RunPosted() {
        g_io_service().restart();
        while (g_io_service().poll() > 0) {
        }
    }

    // Ends a session as a front end does and lets the write it handed over run.
    void EndSession(const std::string& name, const std::string& address = "10.0.0.1") {
        Manager().DecUserConnection(name, address);
        RunPosted();
    }

    static void RunFor(std::chrono::milliseconds period) {
        g_io_service().restart();
        g_io_service().run_for(period);
    }

    void SetDomainOption(int index, OptionValue value) {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        const t_Option& entry = m_Domain_Options[index];
        OptionValue old = entry.Type == 1 ? OptionValue(options->GetOptionVal(index))
                                          : OptionValue(options->GetOptionStr(index));
        saved_options_.emplace_back(index, std::move(old));
        options->SetOption(index, std::move(value));
    }

    static std::time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
        std::tm local{};
        local.tm_year = year - 1900;
        local.tm_mon = month - 1;
        local.tm_mday = day;
        local.tm_hour = hour;
        local.tm_min = minute;
        local.tm_sec = second;
        local.tm_isdst = -1;
        return std::mktime(&local);
    }

    static std::string Sha256(const std::string& password) { return make_sha256(password); }
    static std::string Md5(const std::string& password) { return MD5Sum(password).GetHash(); }

    // A stored user with a SHA-256 password and the given groups.
    CUser& StoredUser(const std::string& name, const std::string& password = "secret",
                      std::vector<CStdStr> groups = {}) {
        CUser& user = store_.users[name];
        user.UserName = name;
        user.Password = Sha256(password);
        user.Group = std::move(groups);
        return user;
    }

    CGroup& StoredGroup(const std::string& name, std::vector<CStdStr> members = {}) {
        CGroup& group = store_.groups[name];
        group.Group_Name = name;
        group.User = std::move(members);
        return group;
    }

    // Login check and admission as a front end runs them.
    int Login(const std::string& name, const std::string& address = "10.0.0.1") {
        int limit = 0;
        const int checked = Manager().CheckUser(name, "secret", address, CON_PROTOCOL_FTP, true);
        if (checked != OK_CHECK_CONNECTION) {
            return checked;
        }
        return Manager().CheckUserConnection(name, address, false, limit);
    }

    FakeStoreState store_;
    FakeSessionCounter sessions_;
    std::time_t now_ = 0;
    std::map<std::string, std::string> ldap_passwords_;
    std::map<std::string, std::string> ldap_groups_;
    int ldap_checks_ = 0;
    std::function<void()> during_ldap_check_;
    CUserManager* manager_ = nullptr;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::vector<std::pair<int, OptionValue>> saved_options_;
};
