/*
 * Provides what an event manager needs to run in a test: a temporary installation, one loaded
 * domain with options, log and variable expander, and sessions that the test can edit. The shared
 * parts are created once per suite, while each test gets a new manager and a single default
 * session. To expand a placeholder, the expander opens the domain through Sources and receives an
 * EventSessionSource, which looks up the session by its id in the map the test edits. Actions run
 * on pools shared by the process, so tests wait for them before they check results, and TearDown
 * waits again before it closes the manager.
 */
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/variable_manager.h"
#include "config/variable_sources.h"
#include "core/domain_names.h"
#include "core/io_service.h"
#include "core/registry.h"
#include "db/sqlite_connection.h"
#include "events/action_pool.h"
#include "events/event_manager.h"
#include "support/installation_dir.h"

// One live session of the test domain as the variable expander sees it.
struct EventSession {
    CStdStr UserName = "alice";
    CStdStr IP = "127.0.0.1";
    CStdStr Dir = "/pub";
    // Differs from Dir, so an expected value shows which of the two was used.
    CStdStr LastDir = "/pub/new";
    CStdStr LastFile;
    CStdStr OldFilePath;
    CStdStr NewFilePath;
    CStdStr ClientVersion;
};

// One installation directory for the whole suite with one loaded domain that has its option
// store, log, variable expander (fed from sessions the test sets) and a fresh event manager per
// test. Lines of every category reach the domain's screen log.
class EventTest : public ::testing::Test {
public:
    static constexpr const char* kDomain = "d1";
    // Key of the session that SetUp creates, and the id that tests pass along when they fire an
    // FTP or SSH event.
    static constexpr long kSession = 7;

    // An empty relative part gives the domain's own folder, which is how a test lists its files.
    static std::string DomainPath(const std::string& relative) {
        return (install_dir_ / "Data" / kDomain / relative).string();
    }

    static std::string Path(const std::string& relative) {
        return (install_dir_ / relative).string();
    }

protected:
    // Serves the domain names and the session values from one object. Its address is handed out as
    // a plain pointer, so the object is a static member that outlives the managers using it.
    class Sources : public IVariableSources, public IDomainNames {
    public:
        // The map has no lock, so tests edit it before they fire an event.
        std::map<int32_t, EventSession> Sessions;

        std::vector<CStdStr> LoadedDomainNames() const override { return {kDomain}; }
        std::unique_ptr<IDomainVariableSource> OpenDomain(const CStdStr& domain) override;
        bool GetConStatistic(const CStdStr&, CVariableStatistic&) override { return true; }
        // Returns the lowest id when several sessions have the same user, because the map is
        // walked in key order, and -1 when none has it.
        int32_t GetSessionID(const CStdStr&, const CStdStr& user) override {
            for (const auto& [id, session] : Sessions) {
                if (session.UserName == user) {
                    return id;
                }
            }
            return -1;
        }
        int GetServerMaxOnlineSessions() override { return 0; }
    };

    static void SetUpTestSuite() {
        install_dir_ = installation_.Enter("tulf-events", {"Data", "Log", "lua"});
        InstallationFiles::WriteFile((install_dir_ / "lua/ServerInterface.lua").string(),
                                     "function page_loadtime() return 0 end\n");
        // Both pointers are set before the managers are created, so a manager finds them from its
        // first use on.
        g_SetDomainNames(&sources_);
        g_SetVariableSources(&sources_);
        CMultiBase<COptionManager>::createinstance(kDomain);
        CMultiBase<CDomainLog>::createinstance(kDomain);
        CMultiBase<CVariableManager>::createinstance(kDomain);
        for (int category = 1; category <= 14; ++category) {
            // The options of neighbouring categories lie two apart: category 1 uses the base index
            // and category 14 the base plus 26.
            SetDomainOption(DomainOption::Message_Log_Scrn_Enable + 2 * (category - 1), 1);
        }
    }

    static void TearDownTestSuite() {
        SQLiteConnection().db_disconnect();
        // The managers go in the reverse order of their creation, so the options and the log are
        // still there while the expander closes.
        CMultiBase<CVariableManager>::uninstance(kDomain);
        CMultiBase<CDomainLog>::uninstance(kDomain);
        CMultiBase<COptionManager>::uninstance(kDomain);
        CSingletonBase<CGlobalOptionManager>::uninstance();
        // A stopped io service runs nothing until it is restarted. The run then handles what is
        // still queued, for at most half a second, while the source pointers are still set.
        g_io_service().restart();
        g_io_service().run_for(std::chrono::milliseconds(500));
        g_SetVariableSources(nullptr);
        g_SetDomainNames(nullptr);
        installation_.Leave();
    }

    void SetUp() override {
        sources_.Sessions.clear();
        sources_.Sessions[kSession] = EventSession();
        // Taken by the overload of remove that reports through it instead of throwing; a file that
        // is not there is the normal case.
        boost::system::error_code ignored;
        // Has to happen before createinstance, which loads these files: handlers of the previous
        // test would otherwise still be active.
        for (const char* file : {"ftpevents.xml", "sshevents.xml", "webevents.xml"}) {
            boost::filesystem::remove(DomainPath(file), ignored);
        }
        CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(kDomain));
        // The log lives as long as the suite, and a line from an earlier test could satisfy a
        // search in this one.
        log->ClearScreenLog();
        CMultiBase<CEventManager>::createinstance(kDomain);
    }

    // The pools have to be idle before the manager is closed, since a running action may still
    // work for this domain. EXPECT lets the function go on after a timeout, so the manager is
    // closed in any case.
    void TearDown() override {
        for (CActionPool* pool :
             {&CActionPool::Programs(), &CActionPool::Mails(), &CActionPool::Scripts()}) {
            EXPECT_TRUE(pool->WaitIdle(std::chrono::seconds(60))) << pool->name();
        }
        CMultiBase<CEventManager>::uninstance(kDomain);
    }

    static CEventManager& Events() {
        // The test thread is the only user; the registry keeps the manager until TearDown.
        CMultiBase<CEventManager>::PTR events(CMultiBase<CEventManager>::getinstance(kDomain));
        return *events.get();
    }

    // A reference into the map: an edit through it is what the next event sees.
    static EventSession& Session() { return sources_.Sessions[kSession]; }

    static void SetDomainOption(int index, OptionValue value) {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        options->SetOption(index, std::move(value));
    }

    static void SetGlobalOption(int index, OptionValue value) {
        CSingletonBase<CGlobalOptionManager>::instance()->SetOption(index, std::move(value));
    }

    static std::string DomainLogText() {
        CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(kDomain));
        return log->GetAllLog();
    }

    // Writes the file, making its folders first.
    static void WriteFile(const std::string& path, const std::string& text) {
        boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
        InstallationFiles::WriteFile(path, text);
    }

    static bool WaitForActions() {
        bool idle = true;
        for (CActionPool* pool :
             {&CActionPool::Programs(), &CActionPool::Mails(), &CActionPool::Scripts()}) {
            // The wait stands to the left of &&, so each pool is waited for even after an earlier
            // one timed out. The other way round, the first timeout would skip the rest.
            idle = pool->WaitIdle(std::chrono::seconds(60)) && idle;
        }
        return idle;
    }

    static tag_event LuaHandler(const std::string& script) {
        tag_event record;
        record.Enable_Lua = true;
        record.Lua_Script = script;
        return record;
    }

    // Inline static members are defined in the header itself and exist once in the program,
    // however many test sources include it.
    static inline TemporaryInstallation installation_;
    static inline boost::filesystem::path install_dir_;
    static inline Sources sources_;
};

// Reads the fixture's map at the time of each call, so edits made after the domain was opened
// still count.
class EventSessionSource : public IDomainVariableSource {
public:
    explicit EventSessionSource(std::map<int32_t, EventSession>& sessions) : sessions_(sessions) {}
    CStdStr GetUserName(int32_t id) override { return Find(id).UserName; }
    CStdStr GetIP(int32_t id) override { return Find(id).IP; }
    CStdStr GetDir(int32_t id) override { return Find(id).Dir; }
    CStdStr GetLastDir(int32_t id) override { return Find(id).LastDir; }
    CStdStr GetLastFile(int32_t id) override { return Find(id).LastFile; }
    CStdStr GetOldFilePath(int32_t id) override { return Find(id).OldFilePath; }
    CStdStr GetNewFilePath(int32_t id) override { return Find(id).NewFilePath; }
    CStdStr GetClientVersion(int32_t id) override { return Find(id).ClientVersion; }
    int GetProtocolType(int32_t) override { return 0; }
    bool GetSessionTransfStatis(int32_t, CVariableTransfer&) override { return false; }
    void GetConStatistic(CVariableStatistic&) override {}
    bool GetUserCopy(const CStdStr&, CVariableUser&) override { return false; }

private:
    // Returns a copy. An unknown id gives a default session, so the user name is then "alice" and
    // not empty.
    EventSession Find(int32_t id) {
        const auto found = sessions_.find(id);
        return found == sessions_.end() ? EventSession() : found->second;
    }
    std::map<int32_t, EventSession>& sessions_;
};

// Defined down here because it needs the complete EventSessionSource. A domain other than the
// fixture's gives null. The returned source refers to Sessions and must not outlive this object.
inline std::unique_ptr<IDomainVariableSource> EventTest::Sources::OpenDomain(
    const CStdStr& domain) {
    if (domain != kDomain) {
        return nullptr;
    }
    return std::make_unique<EventSessionSource>(Sessions);
}
