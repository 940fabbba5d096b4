#include "accounts/user_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/user_manager_fixture.h"

namespace {

class GroupCache : public UserManagerTest {};

TEST_F(GroupCache, AddGroupTellsMembersOnlyWhenNew) {
    StoredUser("bob", "secret", {"other"});
    StoredUser("eve", "secret", {"STAFF"});
    CGroup group;
    group.Group_Name = "staff";
    group.User = {"bob", "eve", "ghost"};
    group.Group_Max_Session = 4;
    group.Folder.resize(1);
    group.Folder[0].Path = "/srv/staff/";
    Manager().AddGroup(group);

    EXPECT_EQ(store_.Count("StoreGroup staff 0"), 1);
    EXPECT_EQ(store_.groups["staff"].Folder[0].Path, "/srv/staff");
    EXPECT_EQ(store_.users["bob"].Group, (std::vector<CStdStr>{"other", "staff"}));
    EXPECT_EQ(store_.users["eve"].Group, std::vector<CStdStr>{"STAFF"}) << "ignoring case";
    EXPECT_EQ(store_.Count("StoreUser bob"), 1);
    EXPECT_EQ(store_.Count("StoreUser eve"), 0);
    EXPECT_EQ(store_.Count("StoreUser ghost"), 0);

    // Existing group: only the group changes; its statistics stay.
    CloseManager();
    store_.groups["staff"].Login_Count = 9;
    store_.calls.clear();
    StoredUser("dave");
    group.User = {"dave"};
    group.Login_Count = 0;
    Manager().AddGroup(group);
    EXPECT_EQ(store_.groups["staff"].User, std::vector<CStdStr>{"dave"});
    EXPECT_EQ(store_.groups["staff"].Login_Count, 9);
    EXPECT_EQ(store_.CountPrefix("StoreUser"), 0);

    group.Group_Name = " ";
    Manager().AddGroup(group);
    EXPECT_EQ(store_.groups.count(" "), 0u);
}

TEST_F(GroupCache, DeleteGroupLeavesItsMembers) {
    StoredGroup("staff", {"bob", "ghost"});
    StoredUser("bob", "secret", {"Staff", "web"});
    int limit = 0;
    ASSERT_EQ(Login("bob"), OK_CHECK_CONNECTION);
    Manager().DeleteGroup("staff");
    EXPECT_EQ(store_.users["bob"].Group, std::vector<CStdStr>{"web"});
    EXPECT_EQ(store_.groups.count("staff"), 0u);
    EXPECT_EQ(sessions_.kicked_names.size(), 0u) << "sessions are not touched";
    EXPECT_EQ(Manager().CheckUserConnection("bob", "10.0.0.1", false, limit), OK_CHECK_CONNECTION);

    Manager().DeleteGroup("nowhere");
    EXPECT_EQ(store_.Count("DeleteGroup nowhere"), 1);
}

TEST_F(GroupCache, StatisticsResetAndCachedOnlyMasks) {
    CGroup& stored = StoredGroup("staff", {"bob"});
    stored.Login_Count = 3;
    stored.Total_Send_Bytes = 99;
    StoredUser("bob", "secret", {"staff"});
    Manager().ResetGroupStatistic("staff");
    EXPECT_EQ(store_.groups["staff"].Login_Count, 0);
    EXPECT_EQ(store_.groups["staff"].Total_Send_Bytes, 0);
    Manager().ResetGroupStatistic("nowhere");
    EXPECT_EQ(store_.CountPrefix("StoreGroup nowhere"), 0);

    CDirectory folder;
    folder.Path = "/srv/extra/";
    Manager().AddGroupDirectory("staff", folder);
    EXPECT_EQ(store_.groups["staff"].Folder.size(), 1u);
    EXPECT_EQ(store_.groups["staff"].Folder[0].Path, "/srv/extra/") << "stored as given";

    ASSERT_EQ(Login("bob", "10.0.0.1"), OK_CHECK_CONNECTION);
    Manager().AddGroupIPMask("staff", CBlockedIp{"10.0.0.2", "", true});
    Manager().AddGroupFileMask("staff", CFileMask{"*.iso", true});
    EXPECT_EQ(Login("bob", "10.0.0.2"), ERROR_IP_BANNED);
    EXPECT_TRUE(Manager().CheckFileMask("bob", "disc.iso"));
    EXPECT_TRUE(store_.groups["staff"].Blocked_Ip.empty()) << "never stored";

    // A flush forgets the cached-only masks.
    Manager().KickAllConnections();
    EXPECT_EQ(Login("bob", "10.0.0.2"), OK_CHECK_CONNECTION);
}

TEST_F(GroupCache, RuleAddedThroughTheUserReachesEveryGroupOfTheStore) {
    StoredGroup("staff", {"bob"});
    StoredGroup("web", {"bob"});
    StoredUser("bob", "secret", {"staff", "web"});
    ASSERT_EQ(Login("bob", "10.0.0.1"), OK_CHECK_CONNECTION);
    Manager().AddGroupIPMaskByUserName("bob", CBlockedIp{"10.0.0.3", "", true});
    EXPECT_EQ(Login("bob", "10.0.0.3"), ERROR_IP_BANNED);
    for (const char* name : {"staff", "web"}) {
        SCOPED_TRACE(name);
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
    CStdStr list = "stale";
    EXPECT_EQ(Manager().GetGroupList(list), 2);
    EXPECT_EQ(list, "a\nb\n");
    list = "stale";
    EXPECT_EQ(Manager().GetGroupListPage(list, 3), 2);
    EXPECT_EQ(list, "a\nb\n");
    int count = -1;
    int pages = -1;
    Manager().GetGroupPageCount(count, pages);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(pages, 0);
}

}  // namespace
