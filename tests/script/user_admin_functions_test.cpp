/*
 * Runs the Lua calls that read and change users and groups, as a page or a task script would make
 * them, against a manager whose store is an in-memory fake. Each test evaluates a Lua chunk, gets
 * its answer back as text and compares that with the expected text, often together with the
 * records in the fake store or the administration log. Failures are set up through flags, refused
 * names and hooks on the fake's state. Where a test walks a table of rows, the rows share one
 * store, so whatever a row leaves behind is there for the next one unless the loop puts it back.
 */
#include "script/user_record_functions.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "user_admin_fixture.h"

namespace {

// The call of c_AddUser a page makes, with the arguments from 3 on given as Lua text.
std::string AddUserCall(const std::string& name, const std::string& rest) {
    // Domain and name are pasted into single-quoted Lua text without escaping, so they must hold
    // no quote or backslash, while rest brings its own quotes. Name bob with rest "'abc', 63"
    // gives return c_AddUser('testdomain', 'bob', 'abc', 63).
    return "c_AddUser('" + std::string(DomainTest::kDomain) + "', '" + name + "', " + rest + ")";
}

// Every row gets a fresh page and makes three reads while alice is stored, then an add and a
// delete. The answers of the two changes are not looked at; the store shows whether they happened.
TEST_F(UserAdminTest, RightsDecideWhoReadsAndWhoChanges) {
    struct Row {
        const char* name;
        const char* session;
        bool reads;
        bool changes;
    };
    // A named string, because the last row keeps only its c_str(); a temporary would be gone
    // before the loop reads it.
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
        // A refused read answers nil and not false, because false is what c_UserExist says of an
        // account that does not exist.
        EXPECT_EQ(page->Eval("return c_UserExist(" + domain + ", 'alice')"),
                  row.reads ? "true" : "nil");
        // The record comes back as a table, which has no fixed text, so the comparison is made
        // inside Lua and yields true or false.
        EXPECT_EQ(page->Eval("return c_GetUser(" + domain + ", 'alice') ~= nil"),
                  row.reads ? "true" : "false");
        EXPECT_EQ(page->Eval("return c_GetUserList(" + domain + ")"), row.reads ? "alice" : "nil");
        page->Eval(AddUserCall("bob", kPlainUserArguments));
        EXPECT_EQ(UserStored("bob"), row.changes);
        page->Eval("c_DeleteUser(" + domain + ", 'alice')");
        // alice is gone exactly where the session may change records, hence the negation.
        EXPECT_EQ(UserStored("alice"), !row.changes);
        StoredUser("alice");
        // The next row must start without bob. He is taken out of the fake's map and then out of
        // the manager, which lives through all rows and could otherwise still know him. The answer
        // of DeleteUser is ignored, since in the refused rows bob was never made.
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
    // The four reads run once with the store answering and once without. Neither alice nor staff
    // is stored here, so the first value alone could not tell the two cases apart; the second one
    // has to.
    for (const char* read : reads) {
        SCOPED_TRACE(read);
        std::string call = read;
        // Only the first %s is replaced, which is enough as each call holds one.
        // "c_GetUserList(%s)" becomes "c_GetUserList('testdomain')".
        call.replace(call.find("%s"), 2, domain);
        const std::string probe = "local found, failure = " + call + "; return tostring(failure)";
        store_.unreachable = false;
        EXPECT_EQ(page->Eval(probe), "nil");
        // Set after the answering case and taken back at the top of the loop, so each call starts
        // with a store that answers.
        store_.unreachable = true;
        EXPECT_EQ(page->Eval("local found, failure = " + call +
                             "; return tostring(found) .. ' ' .. tostring(failure)"),
                  "nil unreachable");
    }
}

// One record is saved with a different value in nearly every position, checked field by field in
// the store, then read back. A position that slipped by one would show up as a wrong field on one
// of the two sides.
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
    // The name was passed as " carol " and is stored without the spaces. This has to be an ASSERT:
    // the subscript below would otherwise create an empty carol and the checks would run on that.
    ASSERT_TRUE(UserStored("carol"));
    const CUser& stored = store_.users["carol"];
    // Sizes are cut to whole MB before they are converted, and the units differ. The quota of 1.5
    // becomes 1 MB, kept as 1024 KB; the upload counter of 3.7 becomes 3 MB, kept as 3 * 1048576
    // bytes.
    EXPECT_EQ(stored.CurrentQuota, 1024);
    EXPECT_EQ(stored.MaxQuota, 102400);
    EXPECT_EQ(stored.CurLimitUploadSize, 3 * 1048576);
    EXPECT_FALSE(stored.EnablePassword);  // a boolean reads as 0
    // Three folders were passed but the one with the empty path is dropped, leaving two. The third
    // entry is the sub-folder rule from position 50, which is kept in the same list under a
    // reserved alias; the alias 'ignored' and the home flag it was passed with have no effect.
    ASSERT_EQ(stored.Folder.size(), 3u);
    EXPECT_TRUE(stored.Folder[0].Home_Dir);  // the alias "\" becomes "/"
    EXPECT_TRUE(stored.Folder[0].File_Read);
    EXPECT_TRUE(stored.Folder[0].File_Write);    // 0 is a true value
    EXPECT_FALSE(stored.Folder[0].File_Append);  // a missing position is off
    EXPECT_EQ(stored.Folder[2].Alias, SUBDIR_PERMISSION_ALIAS);
    EXPECT_FALSE(stored.Folder[2].Home_Dir);
    ASSERT_EQ(stored.Blocked_Ip.size(), 2u);
    // The mask was passed without a second value, which leaves Refuse off.
    EXPECT_FALSE(stored.Blocked_Ip[0].Refuse);
    // The entry with the empty group name is dropped.
    EXPECT_EQ(stored.Group, std::vector<CStdStr>{"staff"});

    // Ends in a space and declares u, so that a return statement can be appended to it in each
    // check below.
    const std::string get = std::string("local u = c_GetUser('") + kDomain + "', 'carol') ";
    // The conversions run backwards: 1024 KB reads as 1, 102400 KB as 100 and 3 * 1048576 bytes as
    // 3. The shared folder list is split again into two directories and one sub-folder rule. The
    // booleans go through tostring because table.concat takes only strings and numbers.
    EXPECT_EQ(page->Eval(get + "return table.concat({u.username, u.current_quota, u.max_quota, "
                               "u.cur_upload_size, #u.directories, #u.subdir_perm, "
                               "u.directories[2].alias, tostring(u.ipmasks[1].refuse), "
                               "u.filemasks[1].filename, u.usergroups[1].groupname, "
                               "u.schedules[1].timeto, tostring(u.ssh_auth_method), "
                               "u.note_email, u.max_upload_account}, '|')"),
              "carol|1|100|3|2|1|/pub|false|*.exe|staff|17:00:00|true|c@example.org|40");
    // Pages learn only whether a password is set; a task script gets the digest.
    EXPECT_EQ(page->Eval(get + "return u.password"), "true");
    // This state is not marked as an admin page the way Page() marks one, and it has no session.
    // It may still read the user, and it sees the digest itself.
    LuaStateHolder task(InitAdminLuaModule());
    EXPECT_EQ(task.Eval(get + "return u.password"), "digest");
    // Saving the form without a new password keeps the stored one.
    page->Eval(AddUserCall("carol", std::string("''") + (kPlainUserArguments + 5)));
    EXPECT_EQ(store_.users["carol"].Password, "digest");
    // The ratio-exempt names are no argument either; a save keeps them too.
    CUser exempt = store_.users["carol"];
    // The name list is set through the manager, since c_AddUser has no position for it. The save
    // that follows must carry it over from the stored record instead of clearing it.
    exempt.RatioUnlimitFile = {"*.txt"};
    ASSERT_TRUE(CMultiBase<CUserManager>::PTR(CMultiBase<CUserManager>::getinstance(kDomain))
                    ->AddUser(exempt));
    // Adding 5 skips the five characters 'abc' with their quotes at the head of the plain
    // arguments. The text then goes on at the comma, and '' takes the password's place.
    page->Eval(AddUserCall("carol", std::string("''") + (kPlainUserArguments + 5)));
    EXPECT_EQ(store_.users["carol"].RatioUnlimitFile, std::vector<CStdStr>{"*.txt"});
    // The plain record passed {} for the folders, which emptied the list, and an empty list reads
    // back as nil and not as an empty table.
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
    // Checked under the trimmed name, although ' team ' was passed.
    ASSERT_EQ(store_.groups.count("team"), 1u);
    const CGroup& group = store_.groups["team"];
    // Unlike c_AddUser, which drops a folder with an empty path, c_AddGroup keeps it, so all three
    // entries arrive. The home flags passed are false, true, true and the stored ones true, false,
    // false, as the alias alone decides.
    ASSERT_EQ(group.Folder.size(), 3u);
    EXPECT_TRUE(group.Folder[0].Home_Dir);
    EXPECT_FALSE(group.Folder[1].Home_Dir);  // only the alias "/" makes a home folder
    EXPECT_FALSE(group.Folder[2].Home_Dir);
    // The empty field between the two bars is the comment of the address mask, which was passed
    // without one. The 14 is the last of the four limits that stand before the member list.
    EXPECT_EQ(page->Eval("local g = c_GetGroup(" + domain +
                         ", 'team') return table.concat({g.groupname, g.max_upload_group, "
                         "#g.directories, g.ipmasks[1].comment, g.userlist[1].username, "
                         "tostring(g.show_hidden_file)}, '|')"),
              "team|14|3||dave|true");
    // The lookup trims the name too, so a page may pass it just as it was typed.
    EXPECT_EQ(page->Eval("return c_GroupExist(" + domain + ", ' team ')"), "true");
}

// A script that leaves the member list out changes no membership; a page passes the list it
// showed, and only what it changed in that list changes; a whole list replaces the members.
TEST_F(UserAdminTest, GroupMembersChangeOnlyWhereTheCallSaysSo) {
    StoredUser("dave", "secret", {"team"});
    StoredUser("erin");
    StoredGroup("team", {"dave"});
    auto page = Page(kFull);
    // Stops after position 19, so each row supplies the member list at 20 and what follows it. A
    // list at position 22 is the one the page showed.
    const std::string call =
        std::string("c_AddGroup('") + kDomain +
        "', 'team', 1, 2, 3, 4, 5, 6, 7, 8, 1, 0, {}, {}, {}, 11, 12, 13, 14, ";
    struct Row {
        const char* name;
        const char* members_and_after;
        std::vector<CStdStr> members;
    };
    // The rows build on each other. The first leaves dave alone. The second showed an empty list
    // and typed erin, so only erin is new, and dave, who was not in the list shown, stays. The
    // third has no shown list, so {'erin'} is taken as the whole and dave leaves.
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
            // The user's side must agree with the group's: a member holds exactly team and anyone
            // else holds no group at all.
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
    // c_CopyUser answers 1 for a copy, -1 for a missing source, -2 for a target that exists and 0
    // when the manager refuses. It trims the target name, while c_DeleteUser does not trim, so '
    // erin ' matches nobody. Order matters: erin has to outlast the padded delete to be copied,
    // and frank has to exist for the -2 row before the last row deletes him.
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
    // D becomes a Lua global of this page, which lets the rows be plain literals.
    page->Eval("D = " + domain);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string before = AdminLog();
        EXPECT_EQ(page->Eval(row.call), row.result);
        // Only what this row appended is compared, as the log keeps the lines of the rows before
        // it.
        const std::string added = AdminLog().substr(before.size());
        if (*row.logged) {
            // Looked up as a part of the text, so anything the log writes around the message does
            // not matter.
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
    // Both members are stored on both sides, which means that deleting or copying any of these
    // records has to write more than one.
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
    // Taken once after the setup and compared after every row. No row may succeed, so all six are
    // measured against the same state.
    const auto before = std::make_pair(store_.users, store_.groups);
    // Deleting crew has to take it out of frank's record, and that write is refused. erin's record
    // must then still hold crew, which the check in the loop confirms.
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
    // With nothing refused the same deletion goes through, so the failed attempts left nothing in
    // its way, and erin loses the group with it.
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
    // The hook runs when a user is stored and leaves a reason beside the refusal. The answer then
    // ends in a colon and that reason instead of the pointer to the domain log.
    store_.on_store_user = [](const std::string&) {
        g_NoteStoreRefusal("the account store cannot be reached");
    };
    const std::string answer = " return tostring(ok) .. '|' .. tostring(why)";
    EXPECT_EQ(page->Eval("local ok, why = c_DeleteGroup(D, 'crew')" + answer),
              "false|Group crew was not deleted: the account store cannot be reached.");
    EXPECT_EQ(
        page->Eval("local ok, why = c_AddUserDirectory(D, 'frank', '/srv', '/x', false)" + answer),
        "false|The user could not be stored: the account store cannot be reached.");
    // The write is still refused, but nobody gives a reason any more. A reason left over from the
    // change before would show up here.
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
    // The resets take different ways into the store: those of the statistics fail with fail_store,
    // those of the login address and time with fail_update_user. Each row therefore sets its own
    // flag through a function.
    const auto full = [](FakeStoreState& store) { store.fail_store = true; };
    const auto counters = [](FakeStoreState& store) { store.fail_update_user = true; };
    const auto none = [](FakeStoreState&) {};
    // After a lost answer the change may or may not have been stored, so the text claims neither
    // and sends the administrator back to the page.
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
        // All four flags are cleared after each row, whichever one it set, so that the next row
        // meets a store that works.
        store_.fail_store = store_.fail_update_user = store_.unreachable = false;
        store_.answer_lost = false;
    }

    StoredGroup("big", {"m1", "m2", "m3"});
    for (const char* name : {"m1", "m2", "m3"}) {
        StoredUser(name, "secret", {"big"});
    }
    // The store works for m1 and m2 and fails from m3 on, because the flag stays set. Those two
    // have left the group by then, and writing them back fails as well.
    store_.on_store_user = [&](const std::string& name) {
        if (name == "m3") {
            store_.fail_store = true;
            g_NoteStoreRefusal("the account store cannot be reached");
        }
    };
    // The members that could not be put back are named in reverse order of leaving, so m2 comes
    // before m1.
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
        // Exactly one request per call; it must be an ASSERT because the next check reads the
        // first entry.
        ASSERT_EQ(pages_.size(), 1u);
        EXPECT_EQ(pages_[0], row.asked);
    }
    pages_.clear();
    // The double brackets are a Lua long string, so the quoted names need no escaping. They reach
    // the store in the order argument, with GROUP in the column's place.
    page->Eval("c_GetUserListByNames(" + domain + ", [['a','b']])");
    EXPECT_EQ(pages_, std::vector<std::string>{"1|GROUP|'a','b'"});
}

TEST_F(UserAdminTest, UnknownDomainAnswersNothing) {
    // A task state without a session may read accounts, so the nil here comes from the unknown
    // domain and not from a missing right.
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

// A nil stands for a refused call and false for a connection that was tried or looked at and did
// not work. The store kind 2 is the number under which the fixture registers its store.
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
        // The data source does not exist, so a full administrator gets false here too and one
        // expected value serves both tests.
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
        // Cleared for each row, since the calls of the rows before would otherwise be compared as
        // well.
        store_.calls.clear();
        page->Eval("c_ReconnectDB(" + domain + ")");
        const std::vector<std::string> reopened = {"Close", "Open"};
        EXPECT_EQ(store_.calls, row.acts ? reopened : std::vector<std::string>());
        // A reset is recognised by a newly built store, so the count is taken after the reconnect,
        // just before the reset. Even the administrator of this very domain must not cause one.
        const int built = store_.stores_built;
        page->Eval("c_ResetUserData(" + domain + ")");
        EXPECT_EQ(store_.stores_built > built, row.acts);
    }
}

}  // namespace
