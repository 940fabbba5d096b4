/*
 * Checks how the account manager changes passwords, and the smaller account settings beside that:
 * group message rights, live session counts per group, folder path clean-up and public key lookup.
 * The tests put accounts into a fake store, bring them into the manager's memory where the call
 * needs a cached user, make the call, then compare its answer with what the store recorded. Store
 * contents and domain options are shared state that must be set before the call that depends on
 * them. One table-driven test resets both between its rows, while the others build up their state
 * step by step.
 */
#include "accounts/user_manager.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "accounts/user_manager_fixture.h"

namespace {

class PasswordChange : public UserManagerTest {
protected:
    // Loads the account into the manager's memory, since ChangeUserPass and CanChangePass turn
    // down a name that is not cached. A failed ASSERT here ends only this helper; the calling test
    // carries on and fails at its own checks.
    void Cache(const std::string& name) {
        CUser copy;
        ASSERT_TRUE(Manager().GetUserCopy(name, copy, true));
    }
};

// Each row sets up one account and one password change. Where a row breaks two rules at once, the
// expected code shows which is tested first: expiry comes before the old password, and the old
// password before the permission to change it.
TEST_F(PasswordChange, RulesInOrder) {
    struct Case {
        const char* name;
        std::function<void(CUser&)> change;
        std::vector<std::pair<int, int>> options;
        const char* old_password;
        const char* new_password;
        int expected;
    };
    const auto allowed = [](CUser& u) { u.CanChangePassword = true; };
    const Case cases[] = {
        {"changed", allowed, {}, "secret", "n3w", CHANGE_PASS_OK},
        {"not allowed", [](CUser&) {}, {}, "secret", "n3w", CHANGE_PASS_NOT_ALLOWED},
        {"wrong old password before not allowed",
         [](CUser&) {},
         {},
         "wrong",
         "n3w",
         CHANGE_PASS_WRONG_OLD},
        {"expired before a wrong old password",
         [](CUser& u) {
             // The end date lies in the past, so the account has expired and the wrong old
             // password is never reported.
             u.EnableExpire = true;
             u.ExpireTime = "2020-01-01 00:00:00";
         },
         {},
         "wrong",
         "n3w",
         CHANGE_PASS_UNAVAILABLE},
        {"password switch not consulted",
         [](CUser& u) {
             // Even with EnablePassword off, the old password is still compared, so "wrong" is
             // refused as wrong.
             u.CanChangePassword = true;
             u.EnablePassword = false;
         },
         {},
         "wrong",
         "n3w",
         CHANGE_PASS_WRONG_OLD},
        {"domain minimum length",
         allowed,
         {{DomainOption::Min_Password_Length, 12}},
         "secret",
         "0123456789",
         CHANGE_PASS_TOO_SHORT},
        {"account minimum length wins over the domain's",
         [](CUser& u) {
             // The new password has 10 characters: too short for the domain's 12, long enough for
             // the account's own 8. The account's value replaces the domain's rather than the
             // stricter of the two being taken.
             u.CanChangePassword = true;
             u.PasswordLength = 8;
         },
         {{DomainOption::Min_Password_Length, 12}},
         "secret",
         "0123456789",
         CHANGE_PASS_OK},
        {"account minimum length",
         [](CUser& u) {
             u.CanChangePassword = true;
             u.PasswordLength = 8;
         },
         {},
         "secret",
         "1234567",
         CHANGE_PASS_TOO_SHORT},
        {"upper case missing",
         allowed,
         {{DomainOption::Password_Have_Numerals, 1}, {DomainOption::Password_Have_Uppercase, 1}},
         "secret",
         "abc123",
         CHANGE_PASS_NEED_UPPERCASE},
        {"digit tested before upper case",
         allowed,
         {{DomainOption::Password_Have_Numerals, 1}, {DomainOption::Password_Have_Uppercase, 1}},
         "secret",
         "ABCDEF",
         CHANGE_PASS_NEED_DIGIT},
        {"lower case missing",
         allowed,
         {{DomainOption::Password_Have_Lowercase, 1}},
         "secret",
         "ABC123",
         CHANGE_PASS_NEED_LOWERCASE},
        {"other character missing",
         allowed,
         {{DomainOption::Password_Have_Nonalphanumeric, 1}},
         "secret",
         "Abc123",
         CHANGE_PASS_NEED_OTHER},
        {"every class present",
         allowed,
         {{DomainOption::Password_Have_Numerals, 1},
          {DomainOption::Password_Have_Lowercase, 1},
          {DomainOption::Password_Have_Uppercase, 1},
          {DomainOption::Password_Have_Nonalphanumeric, 1}},
         "secret",
         "Abc1-",
         CHANGE_PASS_OK},
    };
    // Remembers how many options were already saved, so that each row undoes only the options it
    // set itself.
    const size_t mark = saved_options_.size();
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The manager is closed before the store is replaced, so no cached bob from the previous
        // row meets the new store. The fresh store also starts its call record from nothing, which
        // lets the count below be exactly 1 or 0.
        CloseManager();
        store_ = FakeStoreState();
        // The stored record is changed before Cache reads it, so the manager sees the row's
        // settings.
        row.change(StoredUser("bob"));
        for (const auto& [index, value] : row.options) {
            SetDomainOption(index, value);
        }
        Cache("bob");
        EXPECT_EQ(Manager().ChangeUserPass("bob", row.old_password, row.new_password),
                  row.expected);
        // A refused change must not write the account at all; an accepted one writes it once.
        EXPECT_EQ(store_.Count("StoreUser bob"), row.expected == CHANGE_PASS_OK ? 1 : 0);
        RestoreOptions(mark);
    }
}

// The digest type is chosen when a password is set. After SHA-256 is switched off, the old
// password still matches its stored SHA-256 digest, and only the new one is stored as MD5, 32 hex
// characters long.
TEST_F(PasswordChange, NewDigestFollowsTheDomainAndLogsInNext) {
    StoredUser("bob").CanChangePassword = true;
    Cache("bob");
    ASSERT_EQ(Manager().ChangeUserPass("bob", "secret", "next-one"), CHANGE_PASS_OK);
    EXPECT_EQ(store_.users["bob"].Password, Sha256("next-one"));

    SetDomainOption(DomainOption::EnableSHA256, 0);
    ASSERT_EQ(Manager().ChangeUserPass("bob", "next-one", "md5-one"), CHANGE_PASS_OK);
    EXPECT_EQ(store_.users["bob"].Password, Md5("md5-one"));
    EXPECT_EQ(store_.users["bob"].Password.size(), 32u);
    EXPECT_EQ(Manager().CheckUser("bob", "md5-one", "", CON_PROTOCOL_FTP, true),
              OK_CHECK_CONNECTION);
    // The new password must not appear in the domain log as plain text.
    EXPECT_EQ(DomainLogText().find("md5-one"), std::string::npos);

    EXPECT_EQ(Manager().ChangeUserPass("not-cached", "x", "y"), CHANGE_PASS_UNAVAILABLE);
}

// An account that logged in through LDAP lives in memory only. The switch set here shows up in the
// cached copy, yet no StoreUser call is made for any name.
TEST_F(PasswordChange, LdapAccountsNeverChangeOrReachTheStore) {
    SetDomainOption(DomainOption::LDAP_Enable, 1);
    ldap_passwords_["lena"] = "ldap-pw";
    ASSERT_EQ(Manager().CheckUser("lena", "ldap-pw", "", CON_PROTOCOL_FTP, true),
              OK_CHECK_CONNECTION);
    EXPECT_FALSE(Manager().CanChangePass("lena"));
    Manager().SetUserAccountEnable("lena", false);
    Manager().ResetUserStatistic("lena");
    Manager().AddUserDirectory("lena", CDirectory());
    EXPECT_EQ(store_.CountPrefix("StoreUser"), 0);
    CUser copy;
    ASSERT_TRUE(Manager().GetUserCopy("lena", copy, true));
    EXPECT_FALSE(copy.EnableAccount);
}

// The right to send messages comes from the account itself, as for sam, or from any one of its
// groups: tom has it through talkers although quiet lacks it.
TEST_F(PasswordChange, SmallAccountSwitches) {
    StoredGroup("talkers").Send_Message = true;
    StoredGroup("quiet");
    StoredUser("bob", "secret", {"quiet"}).CanChangePassword = true;
    StoredUser("tom", "secret", {"quiet", "talkers"});
    StoredUser("sam").CanSendMessageToServer = true;
    for (const char* name : {"bob", "tom", "sam"}) {
        Cache(name);
    }
    EXPECT_TRUE(Manager().CanChangePass("bob"));
    EXPECT_FALSE(Manager().CanChangePass("tom"));
    EXPECT_FALSE(Manager().CanChangePass("not-cached"));
    EXPECT_FALSE(Manager().CheckCanSendMessage("bob"));
    EXPECT_TRUE(Manager().CheckCanSendMessage("tom"));
    EXPECT_TRUE(Manager().CheckCanSendMessage("sam"));
    EXPECT_FALSE(Manager().CheckCanSendMessage("not-cached"));

    // Disabling takes effect in the store and for the next login, which fails despite the right
    // password.
    Manager().SetUserAccountEnable("bob", false);
    EXPECT_FALSE(store_.users["bob"].EnableAccount);
    EXPECT_EQ(Manager().CheckUser("bob", "secret", "", CON_PROTOCOL_FTP, true),
              ERROR_ACCOUNT_DISABLED_TULF);
    Manager().SetUserAccountEnable("not-cached", false);
    EXPECT_EQ(store_.Count("StoreUser not-cached"), 0);
}

// Moving a user between groups must carry the live sessions along, in total and per address. Three
// sessions from two addresses leave old at 0 and give new 3, split 2 and 1.
TEST_F(PasswordChange, GroupListChangesMoveLiveSessionCounts) {
    StoredGroup("old");
    StoredGroup("new");
    StoredUser("bob", "secret", {"old"});
    int limit = 0;
    for (const char* address : {"10.0.0.1", "10.0.0.1", "10.0.0.2"}) {
        Cache("bob");
        ASSERT_EQ(Manager().CheckUserConnection("bob", address, true, limit), OK_CHECK_CONNECTION);
    }
    sessions_.Add(1, "bob", "10.0.0.1");
    sessions_.Add(2, "bob", "10.0.0.1");
    sessions_.Add(3, "bob", "10.0.0.2");
    sessions_.Add(4, "Bob", "10.0.0.3");  // another account: names compare exactly

    Manager().UpdateUserGroupList("bob", {"old", "x"}, {"x", "old"});
    CGroup group;
    ASSERT_TRUE(Manager().GetGroupCopy("old", group));
    EXPECT_EQ(group.SessionCount, 3) << "the same names in another order change nothing";

    // No group called nowhere exists; that name is passed over and the move to new still happens.
    Manager().UpdateUserGroupList("bob", {"old"}, {"new", "nowhere"});
    ASSERT_TRUE(Manager().GetGroupCopy("old", group));
    EXPECT_EQ(group.SessionCount, 0);
    // Addresses with no sessions left are removed, not kept with a count of 0.
    EXPECT_TRUE(group.SessionsPerIp.empty());
    ASSERT_TRUE(Manager().GetGroupCopy("new", group));
    EXPECT_EQ(group.SessionCount, 3);
    EXPECT_EQ(group.SessionsPerIp.at("10.0.0.1"), 2);
    EXPECT_EQ(group.SessionsPerIp.at("10.0.0.2"), 1);
}

TEST_F(PasswordChange, FolderPathsAndPublicKeySettings) {
    const std::string existing = DomainPath("home");
    boost::filesystem::create_directories(existing);
    CUser user;
    // Backslashes become slashes and a single trailing slash is dropped, so a path ending in two
    // keeps one. The root "/" stays whole, as dropping its slash would leave an empty path.
    user.Folder.resize(3);
    user.Folder[0].Path = "C:\\data\\files\\";
    user.Folder[1].Path = "/";
    user.Folder[2].Path = existing + "//";
    Manager().NormalizeUserDirPath(user);
    EXPECT_EQ(user.Folder[0].Path, "C:/data/files");
    EXPECT_EQ(user.Folder[1].Path, "/");
    EXPECT_EQ(user.Folder[2].Path, existing + "/");

    // This account is not cached first; the key lookup finds it without that.
    CUser& stored = StoredUser("keyed");
    stored.EnableSSHPublicKeyAuth = true;
    stored.SSHAuthMethod = 1;
    stored.SSHPublicKeyPath = "/keys/keyed.pub";
    bool key_auth = false;
    int method = -1;
    EXPECT_EQ(Manager().GetSSHPublicKeyPath("keyed", key_auth, method), "/keys/keyed.pub");
    EXPECT_TRUE(key_auth);
    EXPECT_EQ(method, 1);
    key_auth = false;
    // The value -1 shows that for an unknown user the output arguments are left as the caller set
    // them.
    method = -1;
    EXPECT_EQ(Manager().GetSSHPublicKeyPath("ghost", key_auth, method), "");
    EXPECT_FALSE(key_auth);
    EXPECT_EQ(method, -1);
}

}  // namespace
