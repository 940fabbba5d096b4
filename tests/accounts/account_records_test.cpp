/*
 * Pins down the values a fresh user, group, folder and administrator record start with, and what
 * copying, assigning and moving do to the session counts kept per address. A user and a group
 * differ here: a copied user arrives without those counts, a copied group with them. The tests
 * share no state, since each builds its own records.
 */
#include "accounts/account_records.h"

#include <utility>

#include <gtest/gtest.h>

namespace {

TEST(AccountRecords, Defaults) {
    const CUser user;
    EXPECT_TRUE(user.EnableAccount);
    EXPECT_TRUE(user.EnablePassword);
    EXPECT_EQ(user.ProtocolType, 63);
    EXPECT_EQ(user.RatioDownload, 1);
    EXPECT_EQ(user.RatioUpload, 1);
    EXPECT_FALSE(user.EnableRatio);
    EXPECT_FALSE(user.EnableQuota);
    EXPECT_EQ(user.MaxConnection, 0);
    EXPECT_EQ(user.MaxDownloadSpeedPerSession, 0);
    EXPECT_FALSE(user.EnableWeblink);
    EXPECT_FALSE(user.LDAPUser);

    const CGroup group;
    EXPECT_TRUE(group.Hiden_File_Show);
    EXPECT_FALSE(group.Send_Message);
    EXPECT_EQ(group.Group_Max_Session, 0);

    const CDirectory folder;
    EXPECT_TRUE(folder.File_Read);
    EXPECT_TRUE(folder.Directory_List);
    EXPECT_FALSE(folder.Home_Dir);
    // One expectation covers nine rights, so a failure tells that some right is granted by default
    // but not which.
    EXPECT_FALSE(folder.File_Write || folder.File_Append || folder.File_Delete ||
                 folder.Directory_Make || folder.Directory_Delete || folder.Directory_Rename ||
                 folder.File_Rename || folder.Zip_File || folder.Unzip_File);

    const CAdmin admin;
    EXPECT_EQ(admin.Type, 0);
    EXPECT_FALSE(admin.Readonly);
    EXPECT_FALSE(admin.IsDomainAdmin);
}

// The numbers agree with each other: 2 sessions from one address and 1 from the other make the
// SessionCount of 3.
CUser CachedUserWithSessions() {
    CUser user;
    user.UserName = "alice";
    user.SessionCount = 3;
    user.SessionsPerIp["10.0.0.1"] = 2;
    user.SessionsPerIp["10.0.0.2"] = 1;
    user.UploadTransfers[7] = 120;
    user.Folder.resize(2);
    user.Group = {"staff", "web"};
    return user;
}

// Only the account manager's cached record may carry per-address counts: copies handed out
// must not, or admission checks made on a copy would count sessions twice.
TEST(AccountRecords, UserCopiesLeavePerAddressCountsBehind) {
    CUser cached = CachedUserWithSessions();

    const CUser copy(cached);
    EXPECT_EQ(copy.SessionCount, 3);
    EXPECT_TRUE(copy.SessionsPerIp.empty());
    EXPECT_EQ(copy.UploadTransfers.at(7), 120);
    EXPECT_EQ(copy.Folder.size(), 2u);

    // The target starts with an address the source lacks, so a size of 1 and a count of 5 rule out
    // replacing, merging and clearing alike.
    CUser target;
    target.SessionsPerIp["192.168.1.1"] = 5;
    target = cached;
    EXPECT_EQ(target.UserName, "alice");
    ASSERT_EQ(target.SessionsPerIp.size(), 1u);
    EXPECT_EQ(target.SessionsPerIp.at("192.168.1.1"), 5);

    // Assigning a temporary keeps the target's counts as well.
    target = CUser();
    EXPECT_EQ(target.SessionsPerIp.at("192.168.1.1"), 5);
    EXPECT_TRUE(target.UserName.empty());

    // Moving the cached record into a new one relocates it, counts included.
    const CUser moved(std::move(cached));
    EXPECT_EQ(moved.SessionsPerIp.size(), 2u);
    EXPECT_EQ(moved.Group.size(), 2u);
}

TEST(AccountRecords, SelfAssignmentKeepsEverything) {
    CUser user = CachedUserWithSessions();
    // Assigning through a reference makes source and target one object; an assignment that cleared
    // its target before reading the source would lose the folders and groups here.
    CUser& same = user;
    user = same;
    EXPECT_EQ(user.Folder.size(), 2u);
    EXPECT_EQ(user.Group.size(), 2u);
    EXPECT_EQ(user.SessionsPerIp.at("10.0.0.1"), 2);

    CGroup group;
    group.User = {"a", "b"};
    CGroup& same_group = group;
    group = same_group;
    EXPECT_EQ(group.User.size(), 2u);
}

TEST(AccountRecords, GroupCopiesItsPerAddressCounts) {
    CGroup group;
    group.SessionsPerIp["10.0.0.1"] = 4;
    const CGroup copy(group);
    EXPECT_EQ(copy.SessionsPerIp.at("10.0.0.1"), 4);
}

}  // namespace
