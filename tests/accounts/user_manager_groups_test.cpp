/*
 * Drives the manager's group calls against a fake store and compares what the store holds
 * afterwards with what was passed in. Tests seed store_ through StoredGroup and StoredUser, act
 * through Manager(), and then read the stored records and the call log. Membership exists twice,
 * as the member list of a group and as the group list of a user, so the tests that edit members
 * check both sides after one call. The table tests close the manager and replace the store before
 * each row, in that order, so that no cached record or logged call passes into the next row.
 */
#include "accounts/user_manager.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/user_manager_fixture.h"

namespace {

class GroupCache : public UserManagerTest {};

// The user records decide membership (the rights are read from them), so a member list given
// for a group, new or existing, is written to the members' records as well.
TEST_F(GroupCache, AddGroupWritesTheMembersSideOfTheList) {
    // stored_members is what the group record lists before the call and members is what the call
    // passes. users_written is in sorted order and names the users whose own record must be
    // stored, so a user left out of it must not be written at all.
    struct Row {
        const char* name;
        bool exists;
        std::vector<CStdStr> stored_members;
        std::vector<CStdStr> members;
        std::map<std::string, std::vector<CStdStr>> groups_after;
        std::vector<std::string> users_written;
    };
    // In each row bob starts in "other", eve in "STAFF" and dave in no group. Group names are
    // matched without regard to capitals: in the first row eve already counts as a member of
    // "staff", so her record keeps its spelling and only bob is written. "ghost" has no user
    // record, so the group may list it but no user write follows.
    const Row rows[] = {
        {"new group",
         false,
         {},
         {"bob", "eve", "ghost"},
         {{"bob", {"other", "staff"}}, {"eve", {"STAFF"}}, {"dave", {}}},
         {"bob"}},
        {"existing group gains a member",
         true,
         {"eve"},
         {"eve", "dave"},
         {{"bob", {"other"}}, {"eve", {"STAFF"}}, {"dave", {"staff"}}},
         {"dave"}},
        {"existing group loses its members",
         true,
         {"bob", "eve", "ghost"},
         {},
         {{"bob", {"other"}}, {"eve", {}}, {"dave", {}}},
         {"eve"}},
        {"existing group, one member in, one out",
         true,
         {"eve"},
         {"bob"},
         {{"bob", {"other", "staff"}}, {"eve", {}}, {"dave", {}}},
         {"bob", "eve"}},
        {"existing group, the same members in other capitals",
         true,
         {"eve"},
         {"EVE"},
         {{"bob", {"other"}}, {"eve", {"STAFF"}}, {"dave", {}}},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CloseManager();
        store_ = FakeStoreState();
        StoredUser("bob", "secret", {"other"});
        StoredUser("eve", "secret", {"STAFF"});
        StoredUser("dave");
        // The stored count of 9 is absent from the group passed below, whose count is left at its
        // default. That shows whether a write of the whole group overwrites the statistics of an
        // existing one.
        if (row.exists) {
            CGroup& stored = StoredGroup("staff", row.stored_members);
            stored.Login_Count = 9;
        }
        CGroup group;
        group.Group_Name = "staff";
        group.User = row.members;
        group.Group_Max_Session = 4;
        group.Folder.resize(1);
        // The slash at the end is there to be cut off: the stored path is expected as
        // "/srv/staff".
        group.Folder[0].Path = "/srv/staff/";
        ASSERT_TRUE(Manager().AddGroup(group));

        EXPECT_EQ(store_.Count("StoreGroup staff 0"), 1);
        // The list is stored as passed, unknown names and capitals included. In the last row the
        // group ends up with "EVE" while the record of eve stays untouched.
        EXPECT_EQ(store_.groups["staff"].User, row.members);
        EXPECT_EQ(store_.groups["staff"].Folder[0].Path, "/srv/staff");
        EXPECT_EQ(store_.groups["staff"].Login_Count, row.exists ? 9 : 0) << "statistics stay";
        for (const auto& [name, groups] : row.groups_after) {
            EXPECT_EQ(store_.users[name].Group, groups) << name;
        }
        std::vector<std::string> written;
        for (const std::string& call : store_.calls) {
            // Searching backwards from position 0 can match at the start of the text only, so this
            // is a prefix test. The prefix has ten characters with its space, so "StoreUser bob"
            // leaves "bob".
            if (call.rfind("StoreUser ", 0) == 0) {
                written.push_back(call.substr(10));
            }
        }
        // The order in which members are written is no part of the rule, so it is sorted away. A
        // user written twice would still show, as two equal entries.
        std::sort(written.begin(), written.end());
        EXPECT_EQ(written, row.users_written);
    }

    CGroup blank;
    // A name of nothing but a space is refused, and no group may appear in the store under it.
    blank.Group_Name = " ";
    EXPECT_FALSE(Manager().AddGroup(blank));
    EXPECT_EQ(store_.groups.count(" "), 0u);
}

// The user records decide membership, and one may name a group before it is made (restored, or
// written by a script): the new group lists that user with the members it was given, and
// nothing is written to the user.
TEST_F(GroupCache, ANewGroupListsTheUsersWhoseRecordsNameItAlready) {
    struct Row {
        const char* name;
        std::vector<CStdStr> members;
        std::vector<CStdStr> listed;
    };
    // The record of eve names "STAFF" in each row, so she must be listed even where the call does
    // not mention her. The given members come first and the ones found in user records follow. In
    // the last row "Eve" and "eve" are one member, and the spelling given in the call wins.
    const Row rows[] = {
        {"made without members", {}, {"eve"}},
        {"made with another member", {"bob"}, {"bob", "eve"}},
        {"made with that member already", {"Eve"}, {"Eve"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CloseManager();
        store_ = FakeStoreState();
        StoredUser("bob", "secret", {"other"});
        StoredUser("eve", "secret", {"STAFF"});
        StoredUser("dave");
        CGroup group;
        group.Group_Name = "staff";
        group.User = row.members;
        ASSERT_TRUE(Manager().AddGroup(group));
        EXPECT_EQ(store_.groups["staff"].User, row.listed);
        // The cached group is compared as well as the stored one, because a user found through the
        // records must be added to both.
        CGroup cached;
        ASSERT_TRUE(Manager().GetGroupCopy("staff", cached));
        EXPECT_EQ(cached.User, row.listed);
        EXPECT_EQ(store_.Count("StoreUser eve"), 0);
    }
}

// A page passes the member list it showed: only the members put in or taken out on it change,
// and who joined or left on their own page since the group page was opened stays so.
TEST_F(GroupCache, AMemberListFromAPageChangesOnlyWhatThePageChanged) {
    // stored_members is the membership when the page is saved, shown is the list the page was
    // opened with, and typed is the list it sends back. The edit is the difference between shown
    // and typed, applied to stored_members.
    struct Row {
        const char* name;
        std::vector<CStdStr> stored_members;
        std::vector<CStdStr> shown;
        std::vector<CStdStr> typed;
        std::vector<CStdStr> members_after;
    };
    // In the first row the page goes from {eve} to {eve, dave}, which means "add dave"; applied to
    // the stored {eve, bob} this gives {eve, bob, dave}. In the third row shown and typed are
    // equal, so eve, who left meanwhile, is not put back.
    const Row rows[] = {
        {"one joined meanwhile, the page puts in another",
         {"eve", "bob"},
         {"eve"},
         {"eve", "dave"},
         {"eve", "bob", "dave"}},
        {"one joined meanwhile, the page takes the shown one out",
         {"eve", "bob"},
         {"eve"},
         {},
         {"bob"}},
        {"one left meanwhile, the page keeps the list", {}, {"eve"}, {"eve"}, {}},
        {"the page changed nothing", {"bob"}, {}, {}, {"bob"}},
        {"taken out as shown in other capitals", {"eve"}, {"EVE"}, {}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CloseManager();
        store_ = FakeStoreState();
        for (const char* name : {"bob", "eve", "dave"}) {
            // Both sides are seeded to agree. A user record that named the group without being
            // listed, or the reverse, would bring in a second reason for a change and blur what
            // the row tests.
            const bool member = std::find(row.stored_members.begin(), row.stored_members.end(),
                                          name) != row.stored_members.end();
            StoredUser(name, "secret",
                       member ? std::vector<CStdStr>{"staff"} : std::vector<CStdStr>{});
        }
        StoredGroup("staff", row.stored_members);
        CGroup group;
        group.Group_Name = "staff";
        group.User = row.typed;
        // The second argument turns the typed list into a change against the shown one. Without
        // it, as in the first test, the list given replaces the membership of an existing group.
        ASSERT_TRUE(Manager().AddGroup(group, &row.shown));

        EXPECT_EQ(store_.groups["staff"].User, row.members_after);
        for (const char* name : {"bob", "eve", "dave"}) {
            const bool member = std::find(row.members_after.begin(), row.members_after.end(),
                                          name) != row.members_after.end();
            EXPECT_EQ(store_.users[name].Group,
                      member ? std::vector<CStdStr>{"staff"} : std::vector<CStdStr>{})
                << name;
        }
    }
}

// A member put in on the group is under the group's limits at once, with its live sessions
// counted for the group, and one taken out is no longer under them, however it joined.
TEST_F(GroupCache, MembersEditedOnTheGroupAreUnderItsLimitsWhileListed) {
    CGroup& stored = StoredGroup("solo");
    // The limit is one session per user, but the group has no members yet, so both logins of u1
    // below pass.
    stored.Max_Session_For_User = 1;
    StoredUser("u1");
    ASSERT_EQ(Login("u1"), OK_CHECK_CONNECTION);
    ASSERT_EQ(Login("u1"), OK_CHECK_CONNECTION);
    // The fake session list is filled by hand, one entry for each login that passed, so that the
    // group has two live sessions to count when u1 joins.
    sessions_.Add(1, "u1", "10.0.0.1");
    sessions_.Add(2, "u1", "10.0.0.1");
    // Starts from a copy of the current group so that its limit survives the write, then replaces
    // the whole member list. A failed ASSERT leaves this lambda only, not the test that called it.
    const auto edit_members = [this](std::vector<CStdStr> members) {
        CGroup group;
        ASSERT_TRUE(Manager().GetGroupCopy("solo", group));
        group.User = std::move(members);
        ASSERT_TRUE(Manager().AddGroup(group));
    };
    const auto group_sessions = [this] {
        CGroup group;
        EXPECT_TRUE(Manager().GetGroupCopy("solo", group));
        return group.SessionCount;
    };

    edit_members({"u1"});
    EXPECT_EQ(store_.users["u1"].Group, std::vector<CStdStr>{"solo"});
    // Joining with two live sessions against a limit of one ends neither of them, but the next
    // login is refused.
    EXPECT_EQ(Login("u1"), ERROR_MAX_CONNECT_ACCOUNT);
    EXPECT_EQ(group_sessions(), 2);

    edit_members({});
    EXPECT_TRUE(store_.users["u1"].Group.empty());
    // Leaving takes the sessions of u1 off the group's count although they are still live, and the
    // login after it is free of the limit.
    EXPECT_EQ(group_sessions(), 0);
    EXPECT_EQ(Login("u1"), OK_CHECK_CONNECTION);
    sessions_.Add(3, "u1", "10.0.0.1");

    // Joined on the user's side, taken out on the group's.
    CUser user;
    ASSERT_TRUE(Manager().GetUserCopy("u1", user, true));
    user.Group = {"solo"};
    ASSERT_TRUE(Manager().AddUser(user));
    EXPECT_EQ(store_.groups["solo"].User, std::vector<CStdStr>{"u1"});
    EXPECT_EQ(Login("u1"), ERROR_MAX_CONNECT_ACCOUNT);
    edit_members({});
    EXPECT_TRUE(store_.users["u1"].Group.empty());
    EXPECT_EQ(Login("u1"), OK_CHECK_CONNECTION);
    EXPECT_EQ(group_sessions(), 0);
}

TEST_F(GroupCache, DeleteGroupLeavesItsMembers) {
    StoredGroup("staff", {"bob", "ghost"});
    // The record spells the group "Staff" and the call says "staff": the entry must go all the
    // same, and "web" must stay. The listed "ghost" has no record and must not hinder the
    // deletion.
    StoredUser("bob", "secret", {"Staff", "web"});
    int limit = 0;
    ASSERT_EQ(Login("bob"), OK_CHECK_CONNECTION);
    Manager().DeleteGroup("staff");
    EXPECT_EQ(store_.users["bob"].Group, std::vector<CStdStr>{"web"});
    EXPECT_EQ(store_.groups.count("staff"), 0u);
    EXPECT_EQ(sessions_.kicked_names.size(), 0u) << "sessions are not touched";
    EXPECT_EQ(Manager().CheckUserConnection("bob", "10.0.0.1", false, limit), OK_CHECK_CONNECTION);

    // An unknown name is still passed on to the store.
    Manager().DeleteGroup("nowhere");
    EXPECT_EQ(store_.Count("DeleteGroup nowhere"), 1);
}

TEST_F(GroupCache, StatisticsResetAndStoredMasks) {
    CGroup& stored = StoredGroup("staff", {"bob"});
    stored.Login_Count = 3;
    stored.Total_Send_Bytes = 99;
    StoredUser("bob", "secret", {"staff"});
    Manager().ResetGroupStatistic("staff");
    EXPECT_EQ(store_.groups["staff"].Login_Count, 0);
    EXPECT_EQ(store_.groups["staff"].Total_Send_Bytes, 0);
    // Resetting an unknown group must not create it, which a store write would do.
    Manager().ResetGroupStatistic("nowhere");
    EXPECT_EQ(store_.CountPrefix("StoreGroup nowhere"), 0);

    CDirectory folder;
    folder.Path = "/srv/extra/";
    Manager().AddGroupDirectory("staff", folder);
    EXPECT_EQ(store_.groups["staff"].Folder.size(), 1u);
    EXPECT_EQ(store_.groups["staff"].Folder[0].Path, "/srv/extra/") << "stored as given";

    // This login puts bob in the cache before the rules are added, so the checks below show that a
    // new rule reaches a user who is already cached.
    ASSERT_EQ(Login("bob", "10.0.0.1"), OK_CHECK_CONNECTION);
    Manager().AddGroupIPMask("staff", CBlockedIp{"10.0.0.2", "", true});
    Manager().AddGroupFileMask("staff", CFileMask{"*.iso", true});
    EXPECT_EQ(Login("bob", "10.0.0.2"), ERROR_IP_BANNED);
    EXPECT_TRUE(Manager().CheckFileMask("bob", "disc.iso"));
    // Stored at once: a rule held in the cache alone would be written by the next whole-group
    // write, or lost with the next flush.
    EXPECT_EQ(store_.groups["staff"].Blocked_Ip.size(), 1u);
    EXPECT_EQ(store_.groups["staff"].File_Mask.size(), 1u);
    // Empties the caches, so the refusal that follows has to come from the stored rule.
    Manager().KickAllConnections();
    EXPECT_EQ(Login("bob", "10.0.0.2"), ERROR_IP_BANNED);
    EXPECT_FALSE(Manager().AddGroupFileMask("nowhere", CFileMask{"*.iso", true}));
}

TEST_F(GroupCache, RuleAddedThroughTheUserReachesEveryGroupOfTheStore) {
    StoredGroup("staff", {"bob"});
    StoredGroup("web", {"bob"});
    StoredUser("bob", "secret", {"staff", "web"});
    ASSERT_EQ(Login("bob", "10.0.0.1"), OK_CHECK_CONNECTION);
    // The call names a user and no group, so the rule has to be written to both groups that bob
    // belongs to.
    Manager().AddGroupIPMaskByUserName("bob", CBlockedIp{"10.0.0.3", "", true});
    EXPECT_EQ(Login("bob", "10.0.0.3"), ERROR_IP_BANNED);
    for (const char* name : {"staff", "web"}) {
        SCOPED_TRACE(name);
        // Stops the test if the rule is missing, since the next two lines index the first entry.
        ASSERT_EQ(store_.groups[name].Blocked_Ip.size(), 1u);
        EXPECT_EQ(store_.groups[name].Blocked_Ip[0].Ip, "10.0.0.3");
        EXPECT_TRUE(store_.groups[name].Blocked_Ip[0].Refuse);
    }
    // The rule outlives a flush of the caches.
    Manager().KickAllConnections();
    EXPECT_EQ(Login("bob", "10.0.0.3"), ERROR_IP_BANNED);
}

TEST_F(GroupCache, ListsForwardToTheStore) {
    StoredGroup("a");
    StoredGroup("b");
    // The old text shows that the list is replaced and not appended to. Each name in the result
    // ends with a line break.
    CStdStr list = "stale";
    EXPECT_EQ(Manager().GetGroupList(list), 2);
    EXPECT_EQ(list, "a\nb\n");
    list = "stale";
    EXPECT_EQ(Manager().GetGroupListPage(list, 3), 2);
    EXPECT_EQ(list, "a\nb\n");
    // Starting at -1 makes the zeros below prove that both values were really written.
    int count = -1;
    int pages = -1;
    Manager().GetGroupPageCount(count, pages);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(pages, 0);
}

}  // namespace
