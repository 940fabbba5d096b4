#pragma once

// The fixture of the tests of the scripting calls of users and groups: a domain whose account
// store notes how the list pages were asked for, and page states with a chosen session.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/user_manager_fixture.h"
#include "config/admin_log.h"
#include "core/io_service.h"
#include "lua_fixture.h"
#include "script/admin_rights.h"
#include "script/lua_module.h"

namespace {

// The fake store, also noting how the list pages were asked for.
class RecordingStore : public FakeStore {
public:
    RecordingStore(FakeStoreState& state, std::vector<std::string>& pages)
        : FakeStore(state), pages_(pages) {}
    int GetUserListPage(const CStdStr& domain, CStdStr& list, int page, const CStdStr& field,
                        const CStdStr& order) override {
        pages_.push_back(std::to_string(page) + "|" + std::string(field) + "|" +
                         std::string(order));
        return FakeStore::GetUserListPage(domain, list, page, field, order);
    }

private:
    std::vector<std::string>& pages_;
};

// Password digest, then every other argument at its default, positions 4 to 54.
const char kPlainUserArguments[] =
    "'abc', 63, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, '', '', '', '', '', "
    "'', '', {}, {}, {}, {}, 0, {}, 0, 0, 0, 0, 0, 0, 0, 0, '', 0, 0, '', {}, 0, 0, 0, 0";

class UserAdminTest : public UserManagerTest {
protected:
    void SetUp() override {
        UserManagerTest::SetUp();
        CUserManager::RegisterStore(
            2, [this](const CStdStr&) { return std::make_unique<RecordingStore>(store_, pages_); });
        // Registered under the domain's name, as the scripts find it.
        CMultiBase<CUserManager>::createinstance(kDomain);
    }

    void TearDown() override {
        CMultiBase<CUserManager>::uninstance(kDomain);
        RunFor(std::chrono::milliseconds(20));
        UserManagerTest::TearDown();
        CSingletonBase<CAdminLog>::uninstance();
        RunFor(std::chrono::milliseconds(1));
    }

    // A page state with the session given as Lua text; empty for none.
    static std::unique_ptr<LuaStateHolder> Page(const std::string& session) {
        auto page = std::make_unique<LuaStateHolder>(InitAdminLuaModule());
        g_MarkAdminPageState(page->get());
        if (!session.empty()) {
            page->Eval(session);
        }
        return page;
    }

    static std::string AdminLog() { return CSingletonBase<CAdminLog>::instance()->GetAllLog(); }

    bool UserStored(const std::string& name) const { return store_.users.count(name) == 1; }

    std::vector<std::string> pages_;
};

constexpr char kFull[] = "_SESSION = {admin = 'root'}";

}  // namespace
