#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "domain/connection_manager.h"
#include "lua_fixture.h"
#include "script/lua_module.h"
#include "script/web_file_events.h"
#include "vfs/vfs_fixture.h"

// The HTTP events the web file functions raised. A before-event is refused when allow says
// so; allow may look at the session's last folder or file to refuse one entry of a list.
class RecordingFileEvents : public IWebFileEvents {
public:
    bool HasEventManager(const CStdStr& /*domain*/) override { return present; }

    bool BeforeWebEvent(const CStdStr& /*domain*/, int event,
                        const CStdStr& web_session_id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        before.push_back(event);
        identities.push_back(web_session_id);
        return !allow || allow(event);
    }

    void DoWebEvent(const CStdStr& /*domain*/, int event, const CStdStr& web_session_id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        after.push_back(event);
        identities.push_back(web_session_id);
    }

    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        present = true;
        before.clear();
        after.clear();
        identities.clear();
        allow = nullptr;
    }

    bool present = true;
    std::vector<int> before;
    std::vector<int> after;
    std::vector<std::string> identities;
    std::function<bool(int)> allow;

private:
    std::mutex mutex_;
};

// The test domain with a session registry, the user "bob" (every right on the home folder) in a
// web session, and a web client state whose page globals name that session.
class WebFileTest : public VfsTest {
protected:
    static inline const std::string kSession = std::string(64, 'a');

    static void SetUpTestSuite() {
        VfsTest::SetUpTestSuite();
        CMultiBase<CConnectionManager>::createinstance(kDomain);
        g_SetWebFileEvents(&events_);
    }

    static void TearDownTestSuite() {
        g_SetWebFileEvents(nullptr);
        CMultiBase<CConnectionManager>::uninstance(kDomain);
        VfsTest::TearDownTestSuite();
    }

    void SetUp() override {
        VfsTest::SetUp();
        events_.Reset();
        Connections().KickAllConnections();
        AddHomeUser("bob");
        AddHomeUser("eve");
        SignIn("bob");
        page_ = std::make_unique<LuaStateHolder>(InitLuaModule());
        Page("domain = '" + std::string(kDomain) + "' _SESSION_ID = '" + kSession + "' S = '" +
             kSession + "'");
    }

    void TearDown() override {
        page_.reset();
        Connections().KickAllConnections();
        VfsTest::TearDown();
    }

    static CConnectionManager& Connections() {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(kDomain));
        return *connections.get();
    }

    // The web session kSession belongs to the user from now on.
    void SignIn(const std::string& user) {
        Connections().KickAllConnections();
        CConnection record;
        record.m_strUser = user;
        record.m_strIP = "127.0.0.1";
        record.m_strWebSessionId = kSession;
        session_id_ = Connections().AddWebConnection(record);
    }

    static bool Contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    // Runs the chunk; its first result as LuaStateHolder::Eval gives it.
    std::string Page(const std::string& chunk) { return page_->Eval(chunk); }

    // All results of a call as text joined by "|" ("none" when it gave none).
    std::string Results(const std::string& call) {
        return Page(
            "local r = {n = 0} local function keep(...) r.n = select('#', ...) "
            "for i = 1, r.n do r[i] = tostring((select(i, ...))) end end keep(" +
            call + ") if r.n == 0 then return 'none' end return table.concat(r, '|', 1, r.n)");
    }

    static inline RecordingFileEvents events_;
    long session_id_ = -1;
    std::unique_ptr<LuaStateHolder> page_;
};
