#include "script/user_record_functions.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "accounts/admin_manager.h"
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

// The call of c_AddUser a page makes, with the arguments from 3 on given as Lua text.
std::string AddUserCall(const std::string& name, const std::string& rest) {
    return "c_AddUser('" + std::string(DomainTest::kDomain) + "', '" + name + "', " + rest + ")";
}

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

TEST_F(UserAdminTest, RightsDecideWhoReadsAndWhoChanges) {
    struct Row {
        const char* name;
        const char* session;
        bool reads;
        bool changes;
    };
    const std::string own = std::string(
                                "_SESSION = {admin = 'd', admin_domainadmin = 1, "
                                "admin_domainlist = '") +
                            kDomain + "'}";
    const Row rows[] = {
        {"page without session", "", false, false},
        {"full administrator", kFull, true, true},
        {"read-only administrator", "_SESSION = {admin = 'r', admin_readonly = 1}", true, false},
        {"domain administrator of another domain",
         "_SESSION = {admin = 'd', admin_domainadmin = 1, admin_domainlist = 'other'}", false,
         false},
        {"domain administrator of this domain", own.c_str(), true, true},
    };
    StoredUser("alice");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto page = Page(row.session);
        const std::string domain = std::string("'") + kDomain + "'";
        EXPECT_EQ(page->Eval("return c_UserExist(" + domain + ", 'alice')"),
                  row.reads ? "true" : "nil");
        EXPECT_EQ(page->Eval("return c_GetUser(" + domain + ", 'alice') ~= nil"),
                  row.reads ? "true" : "false");
        EXPECT_EQ(page->Eval("return c_GetUserList(" + domain + ")"), row.reads ? "alice" : "nil");
        page->Eval(AddUserCall("bob", kPlainUserArguments));
        EXPECT_EQ(UserStored("bob"), row.changes);
        page->Eval("c_DeleteUser(" + domain + ", 'alice')");
        EXPECT_EQ(UserStored("alice"), !row.changes);
        StoredUser("alice");
        store_.users.erase("bob");
        CMultiBase<CUserManager>::PTR(CMultiBase<CUserManager>::getinstance(kDomain))
            ->DeleteUser("bob");
    }
}

// A page must tell a missing account from a store that did not answer.
TEST_F(UserAdminTest, AccountReadsSayWhenTheStoreDidNotAnswer) {
    auto page = Page(kFull);
    const std::string domain = std::string("'") + kDomain + "'";
    const char* reads[] = {"c_GetUser(%s, 'alice')", "c_GetGroup(%s, 'staff')", "c_GetUserList(%s)",
                           "c_GetGroupList(%s)"};
    for (const char* read : reads) {
        SCOPED_TRACE(read);
        std::string call = read;
        call.replace(call.find("%s"), 2, domain);
        const std::string probe = "local found, failure = " + call + "; return tostring(failure)";
        store_.unreachable = false;
        EXPECT_EQ(page->Eval(probe), "nil");
        store_.unreachable = true;
        EXPECT_EQ(page->Eval("local found, failure = " + call +
                             "; return tostring(found) .. ' ' .. tostring(failure)"),
                  "nil unreachable");
    }
}

TEST_F(UserAdminTest, UserRecordsRoundTripAsTables) {
    StoredUser("staffer");
    StoredGroup("staff");
    auto page = Page(kFull);
    page->Eval(AddUserCall(
        " carol ",
        "'digest', 3, true, 1, 10, 20, 5, 6, 7, 2, 8, 1, 0, 1, 4096, 2, 3, 1, 1, 1.5, 100, 1, "
        "'Carol', 'Street', 'Zip', 'Phone', 'Fax', 'c@example.org', 'Memo', "
        "{{'/srv/carol', '\\\\', false, true, 0}, {'', '/x'}, {'/srv/pub', '/pub'}}, "
        "{{'10.0.0.*'}, {'10.0.1.*', true}}, {{'*.exe', true}}, {{'staff'}, {''}}, 1, "
        "{{1, '08:00:00', '17:00:00'}}, 2, 1, 3.7, 10, 1, 0, 20, 1, '2030-01-01 00:00:00', 30, "
        "40, '/keys/carol', {{'/srv/pub/ro', 'ignored', true, true, false}}, 1, 1, 0, 1"));
    ASSERT_TRUE(UserStored("carol"));
    const CUser& stored = store_.users["carol"];
    EXPECT_EQ(stored.CurrentQuota, 1024);
    EXPECT_EQ(stored.MaxQuota, 102400);
    EXPECT_EQ(stored.CurLimitUploadSize, 3 * 1048576);
    EXPECT_FALSE(stored.EnablePassword);  // a boolean reads as 0
    ASSERT_EQ(stored.Folder.size(), 3u);
    EXPECT_TRUE(stored.Folder[0].Home_Dir);  // the alias "\" becomes "/"
    EXPECT_TRUE(stored.Folder[0].File_Read);
    EXPECT_TRUE(stored.Folder[0].File_Write);    // 0 is a true value
    EXPECT_FALSE(stored.Folder[0].File_Append);  // a missing position is off
    EXPECT_EQ(stored.Folder[2].Alias, SUBDIR_PERMISSION_ALIAS);
    EXPECT_FALSE(stored.Folder[2].Home_Dir);
    ASSERT_EQ(stored.Blocked_Ip.size(), 2u);
    EXPECT_FALSE(stored.Blocked_Ip[0].Refuse);
    EXPECT_EQ(stored.Group, std::vector<CStdStr>{"staff"});

    const std::string get = std::string("local u = c_GetUser('") + kDomain + "', 'carol') ";
    EXPECT_EQ(page->Eval(get + "return table.concat({u.username, u.current_quota, u.max_quota, "
                               "u.cur_upload_size, #u.directories, #u.subdir_perm, "
                               "u.directories[2].alias, tostring(u.ipmasks[1].refuse), "
                               "u.filemasks[1].filename, u.usergroups[1].groupname, "
                               "u.schedules[1].timeto, tostring(u.ssh_auth_method), "
                               "u.note_email, u.max_upload_account}, '|')"),
              "carol|1|100|3|2|1|/pub|false|*.exe|staff|17:00:00|true|c@example.org|40");
    // Pages learn only whether a password is set; a task script gets the digest.
    EXPECT_EQ(page->Eval(get + "return u.password"), "true");
    LuaStateHolder task(InitAdminLuaModule());
    EXPECT_EQ(task.Eval(get + "return u.password"), "digest");
    // Saving the form without a new password keeps the stored one.
    page->Eval(AddUserCall("carol", std::string("''") + (kPlainUserArguments + 5)));
    EXPECT_EQ(store_.users["carol"].Password, "digest");
    // The ratio-exempt names are no argument either; a save keeps them too.
    CUser exempt = store_.users["carol"];
    exempt.RatioUnlimitFile = {"*.txt"};
    ASSERT_TRUE(CMultiBase<CUserManager>::PTR(CMultiBase<CUserManager>::getinstance(kDomain))
                    ->AddUser(exempt));
    page->Eval(AddUserCall("carol", std::string("''") + (kPlainUserArguments + 5)));
    EXPECT_EQ(store_.users["carol"].RatioUnlimitFile, std::vector<CStdStr>{"*.txt"});
    EXPECT_EQ(page->Eval(get + "return tostring(u.directories)"), "nil");
    EXPECT_EQ(page->Eval(std::string("return c_GetUser('") + kDomain + "', 'nobody')"), "nil");
}

TEST_F(UserAdminTest, GroupRecordsRoundTripAsTables) {
    StoredUser("dave");
    auto page = Page(kFull);
    const std::string domain = std::string("'") + kDomain + "'";
    page->Eval("c_AddGroup(" + domain +
               ", ' team ', 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, "
               "{{'/srv/team', '/', false}, {'', '/empty', true}, {'/srv/b', '\\\\b', true}}, "
               "{{'192.0.2.*', true}}, {}, 11, 12, 13, 14, {{'dave'}}, {})");
    ASSERT_EQ(store_.groups.count("team"), 1u);
    const CGroup& group = store_.groups["team"];
    ASSERT_EQ(group.Folder.size(), 3u);
    EXPECT_TRUE(group.Folder[0].Home_Dir);
    EXPECT_FALSE(group.Folder[1].Home_Dir);  // only the alias "/" makes a home folder
    EXPECT_FALSE(group.Folder[2].Home_Dir);
    EXPECT_EQ(page->Eval("local g = c_GetGroup(" + domain +
                         ", 'team') return table.concat({g.groupname, g.max_upload_group, "
                         "#g.directories, g.ipmasks[1].comment, g.userlist[1].username, "
                         "tostring(g.show_hidden_file)}, '|')"),
              "team|14|3||dave|true");
    EXPECT_EQ(page->Eval("return c_GroupExist(" + domain + ", ' team ')"), "true");
}

// A script that leaves the member list out changes no membership; a page passes the list it
// showed, and only what it changed in that list changes; a whole list replaces the members.
TEST_F(UserAdminTest, GroupMembersChangeOnlyWhereTheCallSaysSo) {
    StoredUser("dave", "secret", {"team"});
    StoredUser("erin");
    StoredGroup("team", {"dave"});
    auto page = Page(kFull);
    const std::string call =
        std::string("c_AddGroup('") + kDomain +
        "', 'team', 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, {}, {}, {}, 11, 12, 13, 14, ";
    struct Row {
        const char* name;
        const char* members_and_after;
        std::vector<CStdStr> members;
    };
    const Row rows[] = {
        {"no member list", "nil, {})", {"dave"}},
        {"the list a page showed and what it typed", "{{'erin'}}, {}, {})", {"dave", "erin"}},
        {"a whole list", "{{'erin'}}, {})", {"erin"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(page->Eval("return tostring(" + call + row.members_and_after + ")"), "true");
        EXPECT_EQ(store_.groups["team"].User, row.members);
        for (const char* name : {"dave", "erin"}) {
            const bool member =
                std::find(row.members.begin(), row.members.end(), name) != row.members.end();
            EXPECT_EQ(store_.users[name].Group,
                      member ? std::vector<CStdStr>{"team"} : std::vector<CStdStr>{})
                << name;
        }
    }
}

TEST_F(UserAdminTest, ChangesAreLoggedOnlyWhenTheyHappened) {
    StoredUser("erin");
    StoredUser("frank");
    auto page = Page(kFull);
    const std::string domain = std::string("'") + kDomain + "'";
    struct Row {
        const char* name;
        const char* call;
        const char* result;
        const char* logged;  // empty: nothing logged
    };
    const Row rows[] = {
        {"delete a padded name", "c_DeleteUser(D, ' erin ')", "nil", ""},
        {"delete a missing user", "c_DeleteUser(D, 'ghost')", "nil", ""},
        {"copy a missing source", "return c_CopyUser(D, 'ghost', 'g2')", "-1", ""},
        {"copy onto a padded existing name", "return c_CopyUser(D, 'erin', ' frank ')", "-2", ""},
        {"copy onto a name the manager refuses", "return c_CopyUser(D, 'erin', 'a/b')", "0", ""},
        {"folder for a missing user", "c_AddUserDirectory(D, 'ghost', '/srv', '/', true)", "nil",
         ""},
        {"copy", "return c_CopyUser(D, 'erin', 'erin2')", "1",
         "administrator 'root' copied a user from 'erin' to 'erin2'. [testdomain] "},
        {"delete", "c_DeleteUser(D, 'frank')", "nil",
         "administrator 'root' deleted user 'frank'. [testdomain] "},
    };
    page->Eval("D = " + domain);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = AdminLog();
        EXPECT_EQ(page->Eval(row.call), row.result);
        const std::string added = AdminLog().substr(before.size());
        if (*row.logged) {
            EXPECT_NE(added.find(row.logged), std::string::npos) << added;
        } else {
            EXPECT_EQ(added, "");
        }
    }
    EXPECT_TRUE(UserStored("erin"));
    EXPECT_TRUE(UserStored("erin2"));
    EXPECT_FALSE(UserStored("frank"));
}

// A change of several records that the store refuses is not made, and the page gets the reason
// in place of the administration log's line.
TEST_F(UserAdminTest, RefusedChangesOfSeveralRecordsSayWhy) {
    StoredGroup("crew", {"erin", "frank"});
    StoredUser("erin", "secret", {"crew"});
    StoredUser("frank", "secret", {"crew"});
    auto page = Page(kFull);
    page->Eval(std::string("D = '") + kDomain + "'");
    struct Row {
        const char* name;
        const char* call;
        const char* answer;
    };
    const Row rows[] = {
        {"group deleted", "c_DeleteGroup(D, 'crew')",
         "false|Group crew was not deleted; the domain log says why."},
        {"user deleted", "c_DeleteUser(D, 'frank')",
         "false|User frank was not deleted; the domain log says why."},
        {"group copied with its members", "c_CopyGroup(D, 'crew', 'crew2')",
         "0|Group crew2 was not made; the domain log says why."},
        {"user copied into its groups", "c_CopyUser(D, 'frank', 'frank2')",
         "0|User frank2 was not made; the domain log says why."},
        {"folder for a group", "c_AddGroupDirectory(D, 'crew', '/srv', '/x', false)",
         "false|The group could not be stored; the domain log says why."},
        {"folder for a user", "c_AddUserDirectory(D, 'frank', '/srv', '/x', false)",
         "false|The user could not be stored; the domain log says why."},
    };
    const auto before = std::make_pair(store_.users, store_.groups);
    store_.refused = {"StoreUser frank", "StoreGroup crew", "StoreGroup crew2"};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string log = AdminLog();
        EXPECT_EQ(page->Eval(std::string("local ok, why = ") + row.call +
                             " return tostring(ok) .. '|' .. tostring(why)"),
                  row.answer);
        EXPECT_EQ(AdminLog(), log);
        EXPECT_EQ(store_.users.size(), before.first.size());
        EXPECT_EQ(store_.groups.size(), before.second.size());
        EXPECT_EQ(store_.users["erin"].Group, std::vector<CStdStr>{"crew"});
        EXPECT_EQ(store_.groups["crew"].User, (std::vector<CStdStr>{"erin", "frank"}));
    }
    store_.refused.clear();
    EXPECT_EQ(page->Eval("return c_DeleteGroup(D, 'crew')"), "true");
    EXPECT_TRUE(store_.users["erin"].Group.empty());
}

// The reason a database store gives for a refusal (it could not be reached, a text is too long)
// reaches the page in place of the pointer to the log, and does not outlive its change.
TEST_F(UserAdminTest, AStoresReasonReachesThePage) {
    StoredGroup("crew", {"frank"});
    StoredUser("frank", "secret", {"crew"});
    auto page = Page(kFull);
    page->Eval(std::string("D = '") + kDomain + "'");
    store_.refused = {"StoreUser frank"};
    store_.on_store_user = [](const std::string&) {
        g_NoteStoreRefusal("the account store cannot be reached");
    };
    const std::string answer = " return tostring(ok) .. '|' .. tostring(why)";
    EXPECT_EQ(page->Eval("local ok, why = c_DeleteGroup(D, 'crew')" + answer),
              "false|Group crew was not deleted: the account store cannot be reached.");
    EXPECT_EQ(
        page->Eval("local ok, why = c_AddUserDirectory(D, 'frank', '/srv', '/x', false)" + answer),
        "false|The user could not be stored: the account store cannot be reached.");
    store_.on_store_user = nullptr;
    EXPECT_EQ(
        page->Eval("local ok, why = c_AddUserDirectory(D, 'frank', '/srv', '/x', false)" + answer),
        "false|The user could not be stored; the domain log says why.");
}

// The resets answer whether the store took them, and why not; a store that did not answer for a
// name is not taken for a missing account; a change whose answer the store lost is not called
// refused; a group deletion cut short names the members it could not put back.
TEST_F(UserAdminTest, ResetsAndRefusalsSayWhatTheStoreDid) {
    StoredGroup("crew", {"frank"});
    StoredUser("frank", "secret", {"crew"});
    auto page = Page(kFull);
    page->Eval(std::string("D = '") + kDomain + "'");
    const std::string answer = " return tostring(ok) .. '|' .. tostring(why)";
    struct Row {
        const char* name;
        std::function<void(FakeStoreState&)> refuse;
        const char* call;
        const char* answer;
    };
    const auto full = [](FakeStoreState& store) { store.fail_store = true; };
    const auto counters = [](FakeStoreState& store) { store.fail_update_user = true; };
    const auto none = [](FakeStoreState&) {};
    const Row rows[] = {
        {"user statistics", full, "c_ResetUserStatistic(D, 'frank')",
         "false|The statistics of user frank were not reset; the domain log says why."},
        {"login address", counters, "c_ResetUserLoginIP(D, 'frank')",
         "false|The last login address of user frank was not reset; the domain log says why."},
        {"login time", counters, "c_ResetUserLoginTime(D, 'frank')",
         "false|The last login time of user frank was not reset; the domain log says why."},
        {"group statistics", full, "c_ResetGroupStatistic(D, 'crew')",
         "false|The statistics of group crew were not reset; the domain log says why."},
        {"no such user", none, "c_ResetUserStatistic(D, 'nobody')",
         "false|There is no user 'nobody' in this domain."},
        {"no such group", none, "c_ResetGroupStatistic(D, 'nowhere')",
         "false|There is no group 'nowhere' in this domain."},
        {"stored", none, "c_ResetUserLoginIP(D, 'frank')", "true|nil"},
        {"store not answering", [](FakeStoreState& store) { store.unreachable = true; },
         "c_UserExist(D, 'carol')", "false|unreachable"},
        {"answer lost", [](FakeStoreState& store) { store.answer_lost = true; },
         "c_AddUserDirectory(D, 'frank', '/srv', '/x', false)",
         "false|The account store stopped answering; reopen the page to see whether the change "
         "was stored."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        row.refuse(store_);
        EXPECT_EQ(page->Eval(std::string("local ok, why = ") + row.call + answer), row.answer);
        store_.fail_store = store_.fail_update_user = store_.unreachable = false;
        store_.answer_lost = false;
    }

    StoredGroup("big", {"m1", "m2", "m3"});
    for (const char* name : {"m1", "m2", "m3"}) {
        StoredUser(name, "secret", {"big"});
    }
    store_.on_store_user = [&](const std::string& name) {
        if (name == "m3") {
            store_.fail_store = true;
            g_NoteStoreRefusal("the account store cannot be reached");
        }
    };
    EXPECT_EQ(page->Eval("local ok, why = c_DeleteGroup(D, 'big')" + answer),
              "false|Group big was not deleted: the account store cannot be reached. These "
              "members had left the group before the refusal and could not be put back, so they "
              "are out of it now: m2, m1.");
    store_.on_store_user = nullptr;
}

TEST_F(UserAdminTest, ListPagesTakeColumnsFromTheFixedList) {
    auto page = Page(kFull);
    const std::string domain = std::string("'") + kDomain + "'";
    struct Row {
        const char* name;
        const char* arguments;
        const char* asked;
    };
    const Row rows[] = {
        {"column by number, descending", "2, 3, 1, ''", "2|TotalReceivedBytes|desc"},
        {"unknown column sorts by name", "1, 15, 2, ''", "1|User_Name|asc"},
        {"negative column sorts by name", "1, -1, 0, ''", "1|User_Name|asc"},
        {"a column name is no column", "1, 'Password', 0, ''", "1|User_Name|asc"},
        {"filter loses its quotes", "1, 14, 1, [[O'Brien\"\\]]",
         "1| and User_Name like '%OBrien%' |LastLoginTime desc"},
        {"filter of quotes only", "1, 0, 0, [[']]", "1| and User_Name like '%%' |User_Name asc"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        pages_.clear();
        page->Eval("c_GetUserListPage(" + domain + ", " + row.arguments + ")");
        ASSERT_EQ(pages_.size(), 1u);
        EXPECT_EQ(pages_[0], row.asked);
    }
    pages_.clear();
    page->Eval("c_GetUserListByNames(" + domain + ", [['a','b']])");
    EXPECT_EQ(pages_, std::vector<std::string>{"1|GROUP|'a','b'"});
}

// c_AddUser and c_AddGroup with one argument changed from a plain record. The Lua helpers
// answer "result|message".
constexpr char kAddHelpers[] = R"(
  function plain(name) return {D, name, PLAIN} end
  function add_user(name, changes)
    local a = plain(name)
    for k, v in pairs(changes or {}) do a[k] = v end
    local ok, why = c_AddUser(unpack(a, 1, 54))
    return tostring(ok) .. '|' .. tostring(why)
  end
  -- A save from a page that showed the plain record with the shown changes, sending it with the
  -- changes on top; pages pass no password unless one was typed.
  function save_page(name, shown, changes)
    local a, b = plain(name), plain(name)
    a[3], b[3] = '', ''
    for k, v in pairs(shown or {}) do a[k] = v b[k] = v end
    for k, v in pairs(changes or {}) do a[k] = v end
    a[55] = b
    local ok, why, keys = c_AddUser(unpack(a, 1, 55))
    return tostring(ok) .. '|' .. tostring(why) .. '|' .. table.concat(keys or {}, ',')
  end
  function add_group(name, changes)
    local a = {D, name, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, {}, {}, {}, 0, 0, 0, 0, {}, {}}
    for k, v in pairs(changes or {}) do a[k] = v end
    local ok, why = c_AddGroup(unpack(a, 1, 21))
    return tostring(ok) .. '|' .. tostring(why)
  end
)";

class UserAdminInputTest : public UserAdminTest {
protected:
    void TearDown() override {
        if (CSingletonBase<CAdminManager>::exists()) {
            CSingletonBase<CAdminManager>::uninstance();
            g_io_service().restart();
            g_io_service().poll();
        }
        UserAdminTest::TearDown();
    }

    std::unique_ptr<LuaStateHolder> Helpers(const std::string& session) {
        auto page = Page(session);
        std::string helpers = kAddHelpers;
        helpers.replace(helpers.find("PLAIN"), 5, kPlainUserArguments);
        page->Eval(std::string("D = '") + kDomain + "' INSTALL = '" + install_dir_.string() + "' " +
                   helpers);
        return page;
    }

    struct Row {
        const char* name;
        std::string call;
        const char* message;  // part of the refusal; empty: saved
    };

    // Every refused row changes nothing and logs nothing; every saved one answers true.
    void Check(LuaStateHolder& page, const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const size_t stored = store_.CountPrefix("Store");
            const std::string log = AdminLog();
            const std::string answer = page.Eval("return " + row.call);
            if (*row.message) {
                EXPECT_EQ(answer.rfind("false|", 0), 0u) << answer;
                EXPECT_NE(answer.find(row.message), std::string::npos) << answer;
                EXPECT_EQ(store_.CountPrefix("Store"), stored);
                EXPECT_EQ(AdminLog(), log);
            } else {
                EXPECT_EQ(answer, "true|nil");
            }
        }
    }
};

TEST_F(UserAdminInputTest, BadRecordsAreRefusedWithTheReason) {
    StoredUser("alice").ExpireTime = "someday";
    StoredGroup("staff");
    auto page = Helpers(kFull);
    const std::vector<Row> rows = {
        {"name of 300 bytes", "add_user(string.rep('x', 300))", "at most 64 bytes"},
        {"name ..", "add_user('..')", "cannot be a user name"},
        {"name .", "add_user('.')", "cannot be a user name"},
        {"name with a line feed", "add_user('new\\nline')", "control characters"},
        {"name with a carriage return", "add_user('new\\rline')", "control characters"},
        {"name with a tab", "add_user('new\\tline')", "control characters"},
        {"name with a slash", "add_user('a/b')", "may not hold any of"},
        {"name in Latin-1", "add_user('J\\252rgen')", "must be UTF-8 text"},
        {"name with a cut UTF-8 sequence", "add_user('bob\\195')", "must be UTF-8 text"},
        {"group name in Latin-1", "add_group('\\233quipe')", "must be UTF-8 text"},
        {"a good name in UTF-8", "add_user('J\\195\\188rgen')", ""},
        {"zero byte in a note", "add_user('bob', {[31] = 'memo\\0cut'})", "zero byte"},
        {"expiry on 31 February", "add_user('bob', {[45] = 1, [46] = '2026-02-31 23:59:59'})",
         "2026-02-31 23:59:59 is not a day and time of the calendar"},
        {"expiry on 29 February of a common year", "add_user('bob', {[46] = '2027-02-29'})",
         "is not a day and time"},
        {"expiry at hour 24", "add_user('bob', {[46] = '2027-03-01 24:00:00'})",
         "is not a day and time"},
        {"expiry that is no date", "add_user('bob', {[46] = 'next year'})",
         "is not a day and time"},
        {"expiry on 29 February of a leap year", "add_user('leap', {[46] = '2028-02-29 12:00:00'})",
         ""},
        // A text stored before is kept as it was when the rest of the account is saved.
        {"an unreadable expiry stored before", "add_user('alice', {[46] = 'someday'})", ""},
        {"1e18 MB", "add_user('bob', {[41] = 1e18})", "max_upload_size must be a number"},
        {"quota not a number", "add_user('bob', {[23] = 0/0})", "max_quota must be a number"},
        {"infinite quota", "add_user('bob', {[23] = 1/0})", "max_quota must be a number"},
        {"huge quota", "add_user('bob', {[23] = 2^62})", "max_quota must be a number"},
        {"negative quota", "add_user('bob', {[23] = -1})", "max_quota must be a number"},
        {"sessions beyond int", "add_user('bob', {[9] = 2^31})", "max_connection must be"},
        {"relative home", "add_user('bob', {[32] = {{'../..', '/', true}}})",
         "not an absolute path"},
        {"home in the accounts folder",
         "add_user('bob', {[32] = {{INSTALL .. '/Data', '/', true}}})", "lies inside"},
        {"the installation as a second folder",
         "add_user('bob', {[32] = {{'/srv/bob', '/', true}, {INSTALL, '/all'}}})",
         "is or contains"},
        {"sub-folder rule in the installation",
         "add_user('bob', {[50] = {{INSTALL .. '/webadmin/pages', 'x', true}}})", "lies inside"},
        {"key file in the accounts folder",
         "add_user('bob', {[49] = INSTALL .. '/Data/_ADMINISTRATOR/admins.xml'})", "lies inside"},
        {"group name with a quote", "add_group('g\"x')", "may not hold any of"},
        {"group name in brackets", "add_group('<g>')", "may not hold any of"},
        {"group name with a parent step", "add_group('../g')", "may not hold any of"},
        {"group name of 65 bytes", "add_group(string.rep('g', 65))", "at most 64 bytes"},
        {"group name that differs only in capitals", "add_group('STAFF')",
         "A group staff exists already; a name that differs only in capitals"},
        {"group limit beyond int", "add_group('team', {[5] = 1e18})", "max_connection must be"},
        {"group home in the sessions",
         "add_group('team', {[13] = {{INSTALL .. '/session_admin', '/'}}})", "lies inside"},
        {"a good user",
         "add_user('bob', {[23] = 1024, [32] = {{'/srv/bob', '/', true}}, "
         "[35] = {{'staff'}}})",
         ""},
        {"a good group", "add_group('team', {[20] = {{'alice'}}})", ""},
        // A script may make users before their groups and groups before their members.
        {"a group not made yet", "add_user('erin', {[35] = {{'staff'}, {'later'}}})", ""},
        {"a member not made yet", "add_group('crew', {[20] = {{'alice'}, {'later'}}})", ""},
    };
    Check(*page, rows);
    EXPECT_EQ(store_.users["erin"].Group, (std::vector<CStdStr>{"staff", "later"}));
    store_.users.erase("erin");
    store_.groups.erase("crew");
    EXPECT_EQ(store_.users["leap"].ExpireTime, "2028-02-29 12:00:00");
    store_.users.erase("J\xc3\xbcrgen");
    store_.users.erase("leap");
    EXPECT_EQ(store_.users["bob"].MaxQuota, 1024 * 1024);
    EXPECT_EQ(store_.users.size(), 2u);
    EXPECT_EQ(store_.groups.size(), 2u);

    // A store that does not write makes the save fail, and the cache keeps nothing.
    store_.fail_store = true;
    EXPECT_EQ(page->Eval("return add_user('carol')"),
              "false|The user could not be stored; the domain log says why.");
    EXPECT_EQ(page->Eval("return c_UserExist(D, 'carol')"), "false");
    EXPECT_EQ(page->Eval("return c_CopyUser(D, 'alice', 'alice2')"), "0");
    EXPECT_EQ(page->Eval("return c_UserExist(D, 'alice2')"), "false");
}

TEST_F(UserAdminInputTest, DomainAdministratorsStayInTheirOwnFolder) {
    namespace fs = boost::filesystem;
    fs::create_directories(install_dir_ / "Data" / "_ADMINISTRATOR");
    const fs::path own = install_dir_ / "home" / "keeper";
    fs::create_directories(own);
    CAdmin keeper;
    keeper.Admin_Name = "keeper";
    keeper.IsDomainAdmin = true;
    keeper.DomainList = kDomain;
    keeper.MyDirectory = own.string();
    ASSERT_TRUE(CSingletonBase<CAdminManager>::instance()->AddAdmin(keeper));
    CAdmin bare = keeper;
    bare.Admin_Name = "bare";
    bare.MyDirectory.clear();
    ASSERT_TRUE(CSingletonBase<CAdminManager>::instance()->AddAdmin(bare));
    StoredUser("rooted").Folder = {CDirectory()};
    store_.users["rooted"].Folder[0].Path = "/";
    store_.users["rooted"].Folder[0].Alias = "/";
    store_.users["rooted"].Folder[0].Home_Dir = true;

    auto page = Helpers(std::string("_SESSION = {admin = 'keeper', admin_domainadmin = 1, "
                                    "admin_domainlist = '") +
                        kDomain + "'}");
    page->Eval("OWN = '" + own.string() + "'");
    const std::vector<Row> rows = {
        {"home outside", "add_user('bob', {[32] = {{'/etc', '/', true}}})", "lies outside"},
        {"home at the root", "add_user('bob', {[32] = {{'/', '/', true}}})", "is or contains"},
        {"home in the installation", "add_user('bob', {[32] = {{INSTALL, '/', true}}})",
         "is or contains"},
        {"home stepping out", "add_user('bob', {[32] = {{OWN .. '/../..', '/', true}}})",
         "is or contains"},
        {"key file outside", "add_user('bob', {[49] = '/etc/shadow'})", "lies outside"},
        {"group folder outside", "add_group('team', {[13] = {{'/etc', '/'}}})", "lies outside"},
        {"single folder outside",
         "(function() local ok, why = c_AddUserDirectory(D, 'rooted', '/etc', '/x', false) "
         "return tostring(ok) .. '|' .. tostring(why) end)()",
         "lies outside"},
        {"home inside", "add_user('bob', {[32] = {{OWN .. '/bob', '/', true}}})", ""},
        // A full administrator placed this user and group outside the own folder: what the
        // save leaves as it was is not checked again, what it changes is.
        {"new password, folder outside as it was",
         "add_user('placed', {[3] = 'new', [32] = {{'/srv/elsewhere', '/', true}}})", ""},
        {"switched off, folder outside as it was",
         "add_user('placed', {[3] = 'new', [6] = 0, [32] = {{'/srv/elsewhere', '/', true}}})", ""},
        {"a right added to the folder outside",
         "add_user('placed', {[32] = {{'/srv/elsewhere', '/', true, true}}})", "lies outside"},
        {"another folder outside",
         "add_user('placed', {[32] = {{'/srv/elsewhere', '/', true}, {'/srv/more', '/more'}}})",
         "lies outside"},
        {"group folder outside as it was", "add_group('outer', {[13] = {{'/srv/elsewhere', '/'}}})",
         ""},
        {"group folder moved outside", "add_group('outer', {[13] = {{'/srv/other', '/'}}})",
         "lies outside"},
    };
    CDirectory elsewhere;
    elsewhere.Path = "/srv/elsewhere";
    elsewhere.Alias = "/";
    elsewhere.Home_Dir = true;
    elsewhere.File_Read = false;
    elsewhere.Directory_List = false;
    StoredUser("placed").Folder = {elsewhere};
    StoredGroup("outer").Folder = {elsewhere};
    Check(*page, rows);
    EXPECT_EQ(store_.users["placed"].Password, "new");
    EXPECT_FALSE(store_.users["placed"].EnableAccount);
    EXPECT_EQ(page->Eval("return c_CopyUser(D, 'rooted', 'rooted2')"), "0");
    EXPECT_EQ(page->Eval("return select(2, c_CopyUser(D, 'rooted', 'rooted2'))"),
              "The folder '/' is or contains the server's installation folder; choose a folder "
              "outside it.");
    EXPECT_EQ(store_.users.count("rooted2"), 0u);

    auto without = Helpers(std::string("_SESSION = {admin = 'bare', admin_domainadmin = 1, "
                                       "admin_domainlist = '") +
                           kDomain + "'}");
    without->Eval("OWN = '" + own.string() + "'");
    Check(*without, {{"no own folder", "add_user('dan', {[32] = {{OWN .. '/dan', '/', true}}})",
                      "has no own folder"},
                     {"no folder at all", "add_user('dan')", ""}});
}

// A page passes the values it showed with the form: the save changes what the administrator
// changed from them, keeps what the server changed meanwhile, and refuses a field both changed.
TEST_F(UserAdminInputTest, PageSavesChangeOnlyWhatTheAdministratorChanged) {
    constexpr int64_t kMB = 1048576;
    auto page = Helpers(kFull);
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(kDomain));
    const auto folder = [](const char* path, const char* alias) {
        CDirectory entry;
        entry.Path = path;
        entry.Alias = alias;
        return entry;
    };
    struct Row {
        const char* name;
        std::function<void(CUser&)> stored;              // the record before the page was shown
        const char* shown;                               // what the page showed besides PLAIN
        std::function<void(const std::string&)> server;  // the server's change meanwhile
        const char* changes;                             // what the administrator changed
        const char* answer;                              // prefix of the answer
        std::function<void(const CUser&)> check;         // the stored record afterwards
    };
    const auto uploads = [](CUser& user) {
        user.EnableUploadLimit = true;
        user.MaxLimitUploadSize = 100 * kMB;
        user.LimitResetTime = 12345;
    };
    const auto upload = [&](const std::string& name) {
        ASSERT_TRUE(users->CheckUploadLimit(name, 3 * kMB / 2, true));
    };
    const char* const kUploadsShown = "{[39] = 1, [41] = 100}";
    const std::vector<Row> rows = {
        {"memo beside a password the user changed",
         [](CUser& user) { user.CanChangePassword = true; }, "{[15] = 1}",
         [&](const std::string& name) {
             ASSERT_EQ(users->ChangeUserPass(name, "secret", "n3w-Secret"), CHANGE_PASS_OK);
         },
         "{[31] = 'memo'}", "true|nil|",
         [](const CUser& user) {
             EXPECT_NE(user.Password, Sha256("secret"));
             EXPECT_FALSE(user.Password.empty());
             EXPECT_EQ(user.NotesMemo, "memo");
         }},
        {"memo beside an upload", uploads, kUploadsShown, upload, "{[31] = 'memo'}", "true|nil|",
         [](const CUser& user) {
             EXPECT_EQ(user.CurLimitUploadSize, 3 * kMB / 2);
             EXPECT_EQ(user.LimitResetTime, 12345);
             EXPECT_EQ(user.NotesMemo, "memo");
         }},
        {"memo on a page that shows a counter in whole MB",
         [&](CUser& user) {
             uploads(user);
             user.CurLimitUploadSize = 3 * kMB / 2;
             user.CurrentQuota = 1500;
             user.CurrentCredit = 77;
         },
         "{[39] = 1, [41] = 100, [40] = 1, [22] = 1, [17] = 77}", nullptr, "{[31] = 'memo'}",
         "true|nil|",
         [](const CUser& user) {
             EXPECT_EQ(user.CurLimitUploadSize, 3 * kMB / 2);
             EXPECT_EQ(user.CurrentQuota, 1500);
         }},
        {"memo beside quota and credit booked",
         [](CUser& user) {
             user.EnableQuota = true;
             user.MaxQuota = 100 * kMB;
         },
         "{[24] = 1, [23] = 102400}",
         [&](const std::string& name) { ASSERT_TRUE(users->ChargeUserQuota(name, 1500)); },
         "{[31] = 'memo'}", "true|nil|",
         [](const CUser& user) { EXPECT_EQ(user.CurrentQuota, 1500); }},
        {"counter the administrator set after an upload", uploads, kUploadsShown, upload,
         "{[40] = 5}",
         "false|User NAME was not saved: cur_upload_size changed since you opened the page. Open "
         "the user again to see the new values, then make your change there.|cur_upload_size",
         nullptr},
        {"counter set to 0 with no upload meanwhile",
         [&](CUser& user) {
             uploads(user);
             user.CurLimitUploadSize = 7 * kMB / 2;
         },
         "{[39] = 1, [41] = 100, [40] = 3}", nullptr, "{[40] = 0}", "true|nil|",
         [](const CUser& user) {
             EXPECT_EQ(user.CurLimitUploadSize, 0);
             EXPECT_NE(user.LimitResetTime, 12345);  // the period starts again
         }},
        {"memo beside a group joined on the group page", nullptr, nullptr,
         [&](const std::string& name) {
             CGroup crew;
             crew.Group_Name = "crew";
             crew.User = {name};
             ASSERT_TRUE(users->AddGroup(crew));
         },
         "{[31] = 'memo'}", "true|nil|",
         [](const CUser& user) { EXPECT_EQ(user.Group, std::vector<CStdStr>{"crew"}); }},
        {"session limit beside a folder added meanwhile", nullptr, nullptr,
         [&](const std::string& name) {
             ASSERT_TRUE(users->AddUserDirectory(name, folder("/srv/a", "/a")));
         },
         "{[9] = 3}", "true|nil|",
         [](const CUser& user) {
             EXPECT_EQ(user.MaxConnection, 3);
             ASSERT_EQ(user.Folder.size(), 1u);
             EXPECT_EQ(user.Folder[0].Path, "/srv/a");
         }},
        {"a folder added beside another added meanwhile", nullptr, nullptr,
         [&](const std::string& name) {
             ASSERT_TRUE(users->AddUserDirectory(name, folder("/srv/a", "/a")));
         },
         "{[32] = {{'/srv/b', '/b', false, true, false, false, false, true}}}",
         "false|User NAME was not saved: directories changed since you opened the page.", nullptr},
        {"the same folder added by both", nullptr, nullptr,
         [&](const std::string& name) {
             ASSERT_TRUE(users->AddUserDirectory(name, folder("/srv/a", "/a")));
         },
         "{[32] = {{'/srv/a', '/a', false, true, false, false, false, true}}}", "true|nil|",
         [](const CUser& user) { EXPECT_EQ(user.Folder.size(), 1u); }},
        // The page never sees the digest: a password it sets replaces whichever is current.
        {"password typed on the page beside the user's",
         [](CUser& user) { user.CanChangePassword = true; }, "{[15] = 1}",
         [&](const std::string& name) {
             ASSERT_EQ(users->ChangeUserPass(name, "secret", "n3w-Secret"), CHANGE_PASS_OK);
         },
         "{[3] = 'typed'}", "true|nil|",
         [](const CUser& user) { EXPECT_EQ(user.Password, "typed"); }},
        // A script that read the digest is told of the user's change.
        {"password of a script beside the user's",
         [](CUser& user) { user.CanChangePassword = true; }, nullptr,
         [&](const std::string& name) {
             ASSERT_EQ(users->ChangeUserPass(name, "secret", "n3w-Secret"), CHANGE_PASS_OK);
         },
         "{[3] = 'typed'}", "false|User NAME was not saved: password changed", nullptr},
        {"user deleted meanwhile", nullptr, nullptr,
         [&](const std::string& name) { ASSERT_TRUE(users->DeleteUser(name)); }, "{[31] = 'x'}",
         "false|User NAME was not saved: it was deleted since you opened the page.|", nullptr},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string name = "u" + std::to_string(++number);
        CUser& stored = StoredUser(name);
        if (row.stored) {
            row.stored(stored);
        }
        CUser shown;
        ASSERT_TRUE(users->GetUserCopy(name, shown, true));
        std::string shown_values = row.shown ? row.shown : "{}";
        if (std::string(row.name).find("script") != std::string::npos) {
            shown_values = "{[3] = '" + std::string(Sha256("secret")) + "'}";
        }
        if (row.server) {
            row.server(name);
        }
        const size_t writes = store_.CountPrefix("StoreUser " + name);
        const std::string log = AdminLog();
        const std::string answer = page->Eval("return save_page('" + name + "', " + shown_values +
                                              ", " + row.changes + ")");
        std::string expected = row.answer;
        const size_t placeholder = expected.find("NAME");
        if (placeholder != std::string::npos) {
            expected.replace(placeholder, 4, name);
        }
        EXPECT_EQ(answer.compare(0, expected.size(), expected), 0) << answer;
        if (row.check) {
            ASSERT_EQ(store_.users.count(name), 1u);
            row.check(store_.users[name]);
        } else {
            EXPECT_EQ(store_.CountPrefix("StoreUser " + name), writes);
            EXPECT_EQ(AdminLog(), log);
        }
    }
    // The values shown must be those of the user saved.
    StoredUser("other");
    EXPECT_EQ(page->Eval("local a = plain('u1') a[3] = '' local b = {D, 'other'} "
                         "a[55] = b return select(2, c_AddUser(unpack(a, 1, 55)))"),
              "The values the page showed are of user other, not of u1; open the user again.");
}

TEST_F(UserAdminTest, UnknownDomainAnswersNothing) {
    auto task = std::make_unique<LuaStateHolder>(InitAdminLuaModule());
    for (const char* call :
         {"return c_UserExist('nodomain', 'x')", "return c_GetUser('nodomain', 'x')",
          "return c_CopyUser('nodomain', 'x', 'y')", "return c_GetUserPageCount('nodomain')"}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(task->Eval(call), "nil");
    }
}

}  // namespace

namespace {

TEST_F(UserAdminTest, AccountStoreFunctionsAndTheirGuards) {
    struct Row {
        const char* name;
        const char* session;
        const char* store_kind;
        const char* connection_test;
    };
    const Row rows[] = {
        // Connecting wherever a page says needs full rights; without a database name nothing
        // is tried.
        {"full administrator", kFull, "2", "false"},
        {"read-only administrator", "_SESSION = {admin = 'r', admin_readonly = 1}", "2", "nil"},
        {"domain administrator of another domain",
         "_SESSION = {admin = 'd', admin_domainadmin = 1, admin_domainlist = 'other'}", "nil",
         "nil"},
        {"page without session", "", "nil", "nil"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto page = Page(row.session);
        EXPECT_EQ(page->Eval(std::string("return c_AccessDataWay('") + kDomain + "')"),
                  row.store_kind);
        EXPECT_EQ(page->Eval("return c_TestMysql('127.0.0.1', 1, 'u', 'p', '', '')"),
                  row.connection_test);
        EXPECT_EQ(page->Eval("return c_TestODBC('no-such-dsn', 'u', 'p')"), row.connection_test);
    }
    auto task = std::make_unique<LuaStateHolder>(InitAdminLuaModule());
    EXPECT_EQ(task->Eval("return c_AccessDataWay('nodomain')"), "nil");
}

TEST_F(UserAdminTest, OnlyFullAdministratorsReconnectOrResetTheStore) {
    struct Row {
        const char* name;
        const char* session;
        bool acts;
    };
    const Row rows[] = {
        {"full administrator", kFull, true},
        {"read-only administrator", "_SESSION = {admin = 'r', admin_readonly = 1}", false},
        {"domain administrator of this domain",
         "_SESSION = {admin = 'd', admin_domainadmin = 1, admin_domainlist = 'testdomain'}", false},
        {"page without session", "", false},
    };
    const std::string domain = std::string("'") + kDomain + "'";
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto page = Page(row.session);
        store_.calls.clear();
        page->Eval("c_ReconnectDB(" + domain + ")");
        const std::vector<std::string> reopened = {"Close", "Open"};
        EXPECT_EQ(store_.calls, row.acts ? reopened : std::vector<std::string>());
        const int built = store_.stores_built;
        page->Eval("c_ResetUserData(" + domain + ")");
        EXPECT_EQ(store_.stores_built > built, row.acts);
    }
}

}  // namespace
