/*
 * Checks what the account manager keeps in its cache and what it writes to the store when users
 * and groups are looked up, mapped from LDAP, added, changed or deleted. Most tests put records
 * straight into the fake store, call the manager, and then compare three places: the copy the
 * manager hands out, the stored record and the log of store calls. The fake session list and the
 * fake LDAP answers are shared with the manager in the same way. An edit is expected to reach the
 * store first and the cache after it, and a refused one leaves both unchanged.
 */
#include "accounts/user_manager.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "accounts/user_manager_fixture.h"

namespace {

class UserCache : public UserManagerTest {};

TEST_F(UserCache, LookupLoadsTheUserWithItsGroupsOnce) {
    StoredGroup("staff", {"bob"}).Folder.resize(1);
    store_.groups["staff"].Folder[0].Path = "C:\\share\\";
    // The group named missing has no record. That must neither fail the load of the user nor
    // create an empty group.
    CUser& stored = StoredUser("bob", "secret", {"staff", "missing"});
    stored.Folder.resize(1);
    stored.Folder[0].Path = "/srv/bob/";

    CUser copy;
    ASSERT_TRUE(Manager().GetUserCopy("bob", copy, true));
    EXPECT_EQ(copy.Folder[0].Path, "/srv/bob") << "folder paths are normalised";
    CGroup group;
    ASSERT_TRUE(Manager().GetGroupCopy("staff", group));
    EXPECT_EQ(group.Folder[0].Path, "C:/share");
    // Answered from the cache: the load counts below stay at 1 for the user and for the group.
    ASSERT_TRUE(Manager().GetUserCopy("bob", copy, true));
    EXPECT_EQ(store_.Count("LoadUser bob"), 1);
    EXPECT_EQ(store_.Count("LoadGroup staff"), 1);
    EXPECT_FALSE(Manager().GetGroupCopy("missing", group));

    EXPECT_FALSE(Manager().GetUserCopy("Bob", copy, true)) << "names are exact";
    EXPECT_FALSE(Manager().GetUserCopy("ghost", copy, false)) << "LDAP off";
    EXPECT_FALSE(Manager().IsADUser("bob"));
}

TEST_F(UserCache, InvalidNamesNeverTouchTheStore) {
    // With LDAP on, a name the store does not know would go on to the directory. The count of 0 at
    // the end therefore shows that bad names are stopped before both.
    SetDomainOption(DomainOption::LDAP_Enable, 1);
    CUser copy;
    for (const char* name : {"a/b", "a\\b", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(Manager().GetUserCopy(name, copy, false));
        CUser user;
        user.UserName = name;
        Manager().AddUser(user);
        Manager().DeleteUser(name);
        Manager().ResetUserStatistic(name);
    }
    EXPECT_EQ(store_.CountPrefix("LoadUser"), 0);
    EXPECT_EQ(store_.CountPrefix("StoreUser"), 0);
    EXPECT_EQ(store_.CountPrefix("DeleteUser"), 0);
    EXPECT_EQ(ldap_checks_, 0);
}

TEST_F(UserCache, LdapUserMapping) {
    SetDomainOption(DomainOption::LDAP_Enable, 1);
    // Each line is a pattern, a colon and a local account. A line counts as a wildcard only if the
    // star stands before the colon, so x:y*z is an exact line for x, and it leads to a name that
    // no account can have.
    SetDomainOption(DomainOption::LDAP_User_Mapping,
                    "alice:  local-a  \r\nx:y*z\nsvc.*:local-svc \nb*:local-b\n");
    StoredUser("local-a").NotesName = "A";
    // Both spellings are stored, with and without the blank at the end, so the notes tell which
    // one the wildcard line found.
    StoredUser("local-svc ").NotesName = "wildcard, untrimmed";
    StoredUser("local-svc").NotesName = "trimmed";
    StoredUser("local-b").NotesName = "B";
    struct Case {
        const char* name;
        const char* login;
        const char* notes;  // nullptr: a virtual account
    };
    const Case cases[] = {
        {"exact line, trimmed", "alice", "A"},
        {"wildcard line, not trimmed, behind a star that stands after its colon", "svc.backup",
         "wildcard, untrimmed"},
        {"a dot in a pattern is only a dot", "svcXbackup", nullptr},
        {"second wildcard line", "bert", "B"},
        {"mapped to a name no account can have", "x", nullptr},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CUser copy;
        // Filled in beforehand to show whether the call writes the name: a mapped account sets it
        // to the login, a virtual one leaves it.
        copy.UserName = "caller's";
        ASSERT_TRUE(Manager().GetUserCopy(row.login, copy, false));
        EXPECT_TRUE(copy.LDAPUser || !row.notes);
        if (row.notes) {
            EXPECT_EQ(copy.NotesName, row.notes);
            EXPECT_EQ(copy.UserName, row.login);
            EXPECT_FALSE(copy.CanChangePassword);
        } else {
            EXPECT_EQ(copy.UserName, "caller's") << "a virtual account leaves the name alone";
            ASSERT_EQ(copy.Folder.size(), 1u);
        }
        // The second lookup asks by login and not by the mapped local name, so svc.backup is found
        // under svc.backup and not under local-svc.
        CUser cached;
        ASSERT_TRUE(Manager().GetUserCopy(row.login, cached, true)) << "cached under the login";
        EXPECT_TRUE(cached.LDAPUser);
        EXPECT_EQ(cached.UserName, row.login);
    }
    // Accounts that come from LDAP live in the cache alone. Storing them would turn them into
    // local accounts.
    EXPECT_EQ(store_.CountPrefix("StoreUser"), 0);
}

TEST_F(UserCache, LdapGroupMappingAndVirtualAccounts) {
    const std::string base = DomainPath("ldap");
    boost::filesystem::create_directories(base);
    SetDomainOption(DomainOption::LDAP_Enable, 1);
    SetDomainOption(DomainOption::LDAP_Group_Mapping, "cn=staff,dc=test:local-staff\n");
    SetDomainOption(DomainOption::LDAP_Directory, CStdStr(base));
    SetDomainOption(DomainOption::LDAP_Enable_FileWrite, 1);
    SetDomainOption(DomainOption::LDAP_Enable_DirList, 0);
    SetDomainOption(DomainOption::Enable_WebLink, 1);
    StoredUser("local-staff").NotesName = "staff account";
    // Groups come one to a line. The first has no mapping and the second line is empty, so the
    // search has to go on to the third to find local-staff.
    ldap_groups_["gina"] = "cn=other,dc=test\n\ncn=staff,dc=test\n";
    ldap_groups_["otto"] = "cn=other,dc=test\n";

    CUser copy;
    ASSERT_TRUE(Manager().GetUserCopy("gina", copy, false));
    EXPECT_EQ(copy.NotesName, "staff account");
    EXPECT_TRUE(copy.LDAPUser);

    CUser other;
    // The caller's record already has one folder, so the folder of the virtual account lands at
    // index 1. The cached record checked further down must hold its own folder and not the
    // caller's.
    other.Folder.resize(1);
    ASSERT_TRUE(Manager().GetUserCopy("otto", other, false));
    ASSERT_EQ(other.Folder.size(), 2u) << "the folder is appended to the caller's record";
    const CDirectory& folder = other.Folder[1];
    EXPECT_EQ(folder.Path, base + "/");
    EXPECT_EQ(folder.Alias, "/");
    EXPECT_TRUE(folder.Home_Dir);
    EXPECT_TRUE(folder.File_Read);
    EXPECT_TRUE(folder.File_Write);
    EXPECT_FALSE(folder.Directory_List);
    EXPECT_FALSE(folder.File_Delete);
    EXPECT_EQ(other.SessionNoCommandTimeOut, 5);
    EXPECT_EQ(other.SessionNoTransferTimeOut, 5);
    EXPECT_TRUE(other.EnableWeblink);
    EXPECT_FALSE(other.EnableUplink);
    CUser cached;
    ASSERT_TRUE(Manager().GetUserCopy("otto", cached, true));
    EXPECT_EQ(cached.LastLoginIp, "127.0.0.1");
    EXPECT_EQ(cached.Folder.size(), 1u);

    // The LDAP lookup is on and would accept unknown names, so it is the line break in the name
    // that gets it refused.
    EXPECT_FALSE(Manager().GetUserCopy("line\nbreak", copy, false));
}

TEST_F(UserCache, AddUserCreatesOrReplacesAccountData) {
    StoredGroup("staff", {"old-member"});
    // The group spells the member BOB. Leaving the group has to find him all the same, or he would
    // stay in the old group.
    StoredGroup("web", {"BOB"});
    CUser& stored = StoredUser("bob", "secret", {"web"});
    stored.LoginCount = 7;
    stored.LastLoginTime = "2023-01-01 00:00:00";
    int resets = 0;
    CUserManager::SetListCacheReset([&] { ++resets; });

    CUser update;
    update.UserName = "bob";
    update.Password = Sha256("new");
    update.Group = {"staff"};
    // These values differ from the stored ones on purpose. For an account that exists they are
    // dropped, so an edit cannot overwrite what logins have counted in the meantime.
    update.LoginCount = 99;
    update.LastLoginTime = "2030-01-01 00:00:00";
    update.Folder.resize(1);
    update.Folder[0].Path = "/data/bob/";
    Manager().AddUser(update);

    const CUser& written = store_.users["bob"];
    EXPECT_EQ(written.Password, Sha256("new"));
    EXPECT_EQ(written.LoginCount, 7) << "statistics stay";
    EXPECT_EQ(written.LastLoginTime, "2023-01-01 00:00:00");
    EXPECT_EQ(written.Folder[0].Path, "/data/bob");
    EXPECT_EQ(store_.groups["staff"].User, (std::vector<CStdStr>{"old-member", "bob"}));
    EXPECT_TRUE(store_.groups["web"].User.empty()) << "membership compared ignoring case";
    EXPECT_EQ(store_.Count("StoreGroup web 1 bob"), 1);
    EXPECT_EQ(store_.Count("StoreGroup staff 2 bob"), 1);
    // The first update changed the password, group and folder, but not the flag for hidden files.
    // Only that flag changes what a cached listing shows, so nothing is reset yet.
    EXPECT_EQ(resets, 0);

    update.ShowHiddenFile = true;
    Manager().AddUser(update);
    EXPECT_EQ(resets, 1) << "ShowHiddenFile changed";

    CUser fresh;
    fresh.UserName = "new-user";
    // A new account has no statistics to protect, so the login time is taken from the record as
    // given.
    fresh.LastLoginTime = "2030-01-01 00:00:00";
    Manager().AddUser(fresh);
    EXPECT_EQ(store_.users["new-user"].LastLoginTime, "2030-01-01 00:00:00");
    fresh.UserName = " ";
    Manager().AddUser(fresh);
    EXPECT_EQ(store_.users.count(" "), 0u);
}

TEST_F(UserCache, AddUserMovesLiveSessionsToTheNewGroups) {
    StoredGroup("old", {"bob"});
    StoredGroup("new");
    StoredUser("bob", "secret", {"old"});
    ASSERT_EQ(Login("bob"), OK_CHECK_CONNECTION);
    sessions_.Add(1, "bob", "10.0.0.1");

    // A copy of the stored record, so the group is the one thing that differs.
    CUser update = store_.users["bob"];
    update.Group = {"new"};
    Manager().AddUser(update);
    CGroup group;
    ASSERT_TRUE(Manager().GetGroupCopy("new", group));
    // The live session moves from one group's count to the other's: new goes from 0 to 1 and old
    // from 1 to 0. Otherwise the end of the session would be taken off a group that never counted
    // it.
    EXPECT_EQ(group.SessionCount, 1);
    ASSERT_TRUE(Manager().GetGroupCopy("old", group));
    EXPECT_EQ(group.SessionCount, 0);
    EXPECT_EQ(Manager().GetOnlineUserCnts("bob"), 1) << "the user's own counts stay";
}

TEST_F(UserCache, DeleteUserLeavesGroupsStoreAndSessions) {
    StoredGroup("staff", {"Bob", "eve"});
    StoredUser("bob", "secret", {"staff"});
    Manager().DeleteUser("bob");
    EXPECT_EQ(store_.groups["staff"].User, std::vector<CStdStr>{"eve"});
    EXPECT_EQ(store_.Count("StoreGroup staff 1 bob"), 1);
    EXPECT_EQ(store_.users.count("bob"), 0u);
    EXPECT_EQ(sessions_.kicked_names, std::vector<CStdStr>{"bob"});

    // A name without an account is still passed on to the store and to the sessions, so leftovers
    // under that name go too.
    Manager().DeleteUser("nobody");
    EXPECT_EQ(store_.Count("DeleteUser nobody"), 1);
    EXPECT_EQ(sessions_.kicked_names.size(), 2u);

    // An LDAP account has no stored record to delete. The call leaves it cached, as IsADUser
    // shows.
    SetDomainOption(DomainOption::LDAP_Enable, 1);
    ldap_passwords_["lena"] = "pw";
    ASSERT_EQ(Manager().CheckUser("lena", "pw", "", CON_PROTOCOL_FTP, true), OK_CHECK_CONNECTION);
    Manager().DeleteUser("lena");
    EXPECT_EQ(store_.Count("DeleteUser lena"), 0);
    EXPECT_TRUE(Manager().IsADUser("lena"));
}

TEST_F(UserCache, AnAccountDisabledOrExpiredEndsItsSessions) {
    struct Row {
        const char* name;
        bool enabled;
        const char* expiry;
        bool usable;
    };
    const Row rows[] = {
        {"unchanged", true, "", true},
        {"disabled", false, "", false},
        {"expired", true, "2001-01-01 00:00:00", false},
        {"expiring later", true, "2999-01-01 00:00:00", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StoredUser("bob", "secret");
        // DeleteUser at the end of a row kicks bob as well. Without clearing the list, that entry
        // would count in the next row.
        sessions_.kicked_names.clear();
        CUser bob;
        ASSERT_TRUE(Manager().GetUserCopy("bob", bob, false));
        bob.EnableAccount = row.enabled;
        // An empty date in the table means that the account has no expiry at all.
        bob.EnableExpire = row.expiry[0] != '\0';
        bob.ExpireTime = row.expiry;
        Manager().AddUser(bob);
        EXPECT_EQ(Manager().IsAccountUsable("bob"), row.usable);
        EXPECT_EQ(sessions_.kicked_names.size(), row.usable ? 0u : 1u);
        Manager().DeleteUser("bob");
    }
    EXPECT_FALSE(Manager().IsAccountUsable("bob"));
}

TEST_F(UserCache, StatisticsResetAndAppendOperations) {
    CUser& stored = StoredUser("bob");
    stored.LoginCount = 4;
    stored.TotalSentBytes = 100;
    stored.LastLoginIp = "10.0.0.1";
    stored.LastLoginTime = "2023-01-01 00:00:00";
    Manager().ResetUserStatistic("bob");
    EXPECT_EQ(store_.users["bob"].LoginCount, 0);
    EXPECT_EQ(store_.users["bob"].TotalSentBytes, 0);
    EXPECT_EQ(store_.users["bob"].LastLoginIp, "");
    // The reset clears the counters and the last address but keeps the time of the last login.
    EXPECT_EQ(store_.users["bob"].LastLoginTime, "2023-01-01 00:00:00");

    CDirectory folder;
    folder.Path = "/extra";
    Manager().AddUserDirectory("bob", folder);
    EXPECT_EQ(store_.users["bob"].Folder.size(), 1u);
    ASSERT_EQ(Login("bob", "10.0.0.1"), OK_CHECK_CONNECTION);  // stays cached while in use
    // Serves as the base for the counts below: the file mask has to add one write and the address
    // rule a second one.
    const int stores = store_.CountPrefix("StoreUser");
    // A mask held in the cache alone would be written by the next whole-record write, or lost
    // with the next flush: stored at once, like an address rule.
    EXPECT_TRUE(Manager().AddUserFileMask("bob", CFileMask{"*.exe", true}));
    EXPECT_EQ(store_.CountPrefix("StoreUser"), stores + 1);
    ASSERT_EQ(store_.users["bob"].File_Mask.size(), 1u);
    EXPECT_TRUE(Manager().CheckFileMask("bob", "a.exe"));
    Manager().AddUserIPMask("bob", CBlockedIp{"10.0.0.9", "", true});
    // The rule applies to the cached user at once, without a reload.
    EXPECT_EQ(Login("bob", "10.0.0.9"), ERROR_IP_BANNED);
    // An address refusal is stored at once: it must outlive a flush of the cache.
    EXPECT_EQ(store_.CountPrefix("StoreUser"), stores + 2);
    ASSERT_FALSE(store_.users["bob"].Blocked_Ip.empty());
    EXPECT_EQ(store_.users["bob"].Blocked_Ip.back().Ip, "10.0.0.9");

    Manager().AddUserIPMask("ghost", CBlockedIp{"10.0.0.9", "", true});
    EXPECT_EQ(store_.users.count("ghost"), 0u);

    // Holds text beforehand to show that the list is replaced and not appended to. Each name is
    // followed by a line break.
    CStdStr list = "old";
    EXPECT_EQ(Manager().GetUserList(list), 1);
    EXPECT_EQ(list, "bob\n");
}

TEST_F(UserCache, VariableSourceCopy) {
    CUser& stored = StoredUser("bob");
    stored.NotesName = "Bob";
    stored.NotesEmail = "bob@example.test";
    stored.MaxQuota = 50;
    CVariableUser user;
    ASSERT_TRUE(Manager().GetVariableUser("bob", user));
    EXPECT_EQ(user.NotesName, "Bob");
    EXPECT_EQ(user.NotesEmail, "bob@example.test");
    EXPECT_EQ(user.MaxQuota, 50);
    EXPECT_FALSE(Manager().GetVariableUser("ghost", user));
}

}  // namespace

namespace {

// The cache changes only once the store took the record, so a page that reads it back never
// shows what was not written.
TEST_F(UserCache, ARecordTheStoreRefusesLeavesTheCacheAsItWas) {
    StoredGroup("old", {"bob"});
    StoredGroup("new");
    StoredUser("bob", "secret", {"old"});
    ASSERT_EQ(Login("bob"), OK_CHECK_CONNECTION);
    sessions_.Add(1, "bob", "10.0.0.1");
    // Switched on after the login, so bob is already cached with his old values when the store
    // starts to refuse.
    store_.fail_store = true;

    CUser update = store_.users["bob"];
    update.Group = {"new"};
    update.MaxConnection = 9;
    EXPECT_FALSE(Manager().AddUser(update));
    CUser cached;
    ASSERT_TRUE(Manager().GetUserCopy("bob", cached, true));
    // Still the 0 from the store and not the refused 9.
    EXPECT_EQ(cached.MaxConnection, 0);
    EXPECT_EQ(cached.Group, std::vector<CStdStr>{"old"});
    CGroup group;
    ASSERT_TRUE(Manager().GetGroupCopy("old", group));
    EXPECT_EQ(group.SessionCount, 1) << "the session stays counted in the old group";

    CUser fresh;
    fresh.UserName = "carol";
    EXPECT_FALSE(Manager().AddUser(fresh));
    EXPECT_FALSE(Manager().GetUserCopy("carol", cached, true));
    CGroup team;
    team.Group_Name = "team";
    EXPECT_FALSE(Manager().AddGroup(team));
    EXPECT_FALSE(Manager().GetGroupCopy("team", team));

    // The store accepts records again, so the refusals that follow can come from the check of the
    // name alone.
    store_.fail_store = false;
    for (const char* name : {"..", ".", "new\nline", "a\tb"}) {
        SCOPED_TRACE(name);
        fresh.UserName = name;
        EXPECT_FALSE(Manager().AddUser(fresh));
        team.Group_Name = name;
        EXPECT_FALSE(Manager().AddGroup(team));
    }
    // One byte over the longest allowed name is refused, while a name of exactly that length goes
    // through to the store.
    fresh.UserName = std::string(CUserManager::kAccountNameMaxBytes + 1, 'x');
    EXPECT_FALSE(Manager().AddUser(fresh));
    fresh.UserName = std::string(CUserManager::kAccountNameMaxBytes, 'x');
    EXPECT_TRUE(Manager().AddUser(fresh));
    EXPECT_EQ(store_.users.count(fresh.UserName), 1u);
}

}  // namespace
