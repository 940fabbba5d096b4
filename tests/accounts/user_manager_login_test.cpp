/*
 * Checks which result code a login gets, from the form of the account name through the account's
 * state to its password, with a fake store, a fake LDAP directory and a clock the tests can set.
 * Check() asks for the verdict on a login without opening a session; tests that need a live
 * session add it with CheckUserConnection or Login. That difference matters throughout, because a
 * cached record is kept while sessions are live or statistics are unsaved, and is otherwise read
 * again at the next login. Logins of names the store does not hold go to the directory when LDAP
 * is switched on.
 */
#include "accounts/user_manager.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "accounts/user_manager_fixture.h"

namespace {

class LoginCheck : public UserManagerTest {
protected:
    // Runs the login check alone, from one fixed address, and counts no session. With
    // check_password false it stands for a public-key login, where the password is not compared.
    int Check(const std::string& name, const std::string& password, int protocol = CON_PROTOCOL_FTP,
              bool check_password = true) {
        return Manager().CheckUser(name, password, "10.0.0.1", protocol, check_password);
    }

    static std::string Upper(std::string text) {
        for (char& c : text) {
            // std::toupper is undefined for negative values other than EOF, and a plain char may
            // be negative, hence the cast to unsigned char first.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return text;
    }
};

TEST_F(LoginCheck, EveryStoredDigestForm) {
    struct Case {
        const char* name;
        std::string stored;
        const char* password;
        int expected;
    };
    // The salted form is two salt characters followed by the MD5 of salt and password together:
    // salt "xY" and password "secret" give "xY" and then the digest of "xYsecret".
    const std::string salted = "xY" + Md5("xYsecret");
    // Capitals in the digest are accepted in the salted form alone; a plain MD5 or SHA-256 digest
    // must match exactly. The salt is always taken as stored: "XY" hashes "XYsecret", which does
    // not fit a digest made from "xYsecret".
    const Case cases[] = {
        {"md5", Md5("secret"), "secret", OK_CHECK_CONNECTION},
        {"md5 wrong password", Md5("secret"), "Secret", ERROR_PASS},
        {"md5 stored in upper case", Upper(Md5("secret")), "secret", ERROR_PASS},
        {"salted md5", salted, "secret", OK_CHECK_CONNECTION},
        {"salted md5, digest in upper case", "xY" + Upper(Md5("xYsecret")), "secret",
         OK_CHECK_CONNECTION},
        {"salted md5, salt used as stored", "XY" + Md5("xYsecret"), "secret", ERROR_PASS},
        {"salted md5 wrong password", salted, "secreT", ERROR_PASS},
        {"sha-256", Sha256("secret"), "secret", OK_CHECK_CONNECTION},
        {"sha-256 wrong password", Sha256("secret"), "secret ", ERROR_PASS},
        {"sha-256 stored in upper case", Upper(Sha256("secret")), "secret", ERROR_PASS},
        {"empty stored password", "", "", ERROR_PASS},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // No row opens a session, so the record is read from the store again each time and the
        // digest of the row before is not used.
        StoredUser("bob").Password = row.stored;
        EXPECT_EQ(Check("bob", row.password), row.expected);
    }
    EXPECT_EQ(DomainLogText().find("secret"), std::string::npos) << "passwords are never logged";
}

TEST_F(LoginCheck, AccountStateIsTestedInOrder) {
    // change edits the stored record before the login. The protocol, the password and
    // check_password describe the login itself.
    struct Case {
        const char* name;
        std::function<void(CUser&)> change;
        int protocol;
        const char* password;
        bool check_password;
        int expected;
    };
    // The time rows rest on the fixture's clock, which stands at 2024-01-15 09:00:00, a Monday.
    // ProtocolType is a set of bits, and a login passes when the bit of its protocol is among
    // them.
    const Case cases[] = {
        {"plain login", [](CUser&) {}, CON_PROTOCOL_FTP, "secret", true, OK_CHECK_CONNECTION},
        {"protocol not allowed", [](CUser& u) { u.ProtocolType = CON_PROTOCOL_SSH; },
         CON_PROTOCOL_WEB, "secret", true, ERROR_PROTOCOL_FORBIDDEN},
        {"protocol among several", [](CUser& u) { u.ProtocolType = 8 | 32; }, CON_PROTOCOL_SSH,
         "secret", true, OK_CHECK_CONNECTION},
        {"disabled", [](CUser& u) { u.EnableAccount = false; }, CON_PROTOCOL_FTP, "secret", true,
         ERROR_ACCOUNT_DISABLED_TULF},
        {"disabled and protocol not allowed: protocol first",
         [](CUser& u) {
             // Both reasons for a refusal hold at once, so the code returned shows which is tested
             // first. The protocol comes before the account switch.
             u.EnableAccount = false;
             u.ProtocolType = CON_PROTOCOL_FTP;
         },
         CON_PROTOCOL_SSH, "secret", true, ERROR_PROTOCOL_FORBIDDEN},
        {"expired a second ago",
         [](CUser& u) {
             u.EnableExpire = true;
             u.ExpireTime = "2024-01-15 08:59:59";
         },
         CON_PROTOCOL_FTP, "secret", true, ERROR_USER_EXPIRED},
        {"expiring this second",
         [](CUser& u) {
             // The expiry moment itself still belongs to the valid time; the account ends one
             // second later.
             u.EnableExpire = true;
             u.ExpireTime = "2024-01-15 09:00:00";
         },
         CON_PROTOCOL_FTP, "secret", true, OK_CHECK_CONNECTION},
        {"expiry switch off", [](CUser& u) { u.ExpireTime = "2000-01-01 00:00:00"; },
         CON_PROTOCOL_FTP, "secret", true, OK_CHECK_CONNECTION},
        {"blank expiry",
         [](CUser& u) {
             // A blank time means that no expiry is set, even with the switch on. It is not
             // treated like an unreadable one, which refuses the login.
             u.EnableExpire = true;
             u.ExpireTime = " ";
         },
         CON_PROTOCOL_FTP, "secret", true, OK_CHECK_CONNECTION},
        {"fields without leading zeros, later the same day",
         [](CUser& u) {
             u.EnableExpire = true;
             u.ExpireTime = "2024-1-15 10:0:0";
         },
         CON_PROTOCOL_FTP, "secret", true, OK_CHECK_CONNECTION},
        {"fields without leading zeros, a later month",
         [](CUser& u) {
             u.EnableExpire = true;
             u.ExpireTime = "2024-2-1";
         },
         CON_PROTOCOL_FTP, "secret", true, OK_CHECK_CONNECTION},
        {"fields without leading zeros, an earlier hour",
         [](CUser& u) {
             // This row needs the time to be read as numbers. Compared as text, "2024-1-15" sorts
             // after "2024-01-15" because '1' is greater than '0', and the account would pass as
             // valid. Read properly, 8:59 ends at 08:59:59, one second before the clock.
             u.EnableExpire = true;
             u.ExpireTime = "2024-1-15 8:59";
         },
         CON_PROTOCOL_FTP, "secret", true, ERROR_USER_EXPIRED},
        {"digits without separators",
         [](CUser& u) {
             // Fourteen digits are read as year, month, day, hour, minute and second, here
             // 09:00:00 on the same day, which is the current second and so still valid.
             u.EnableExpire = true;
             u.ExpireTime = "20240115090000";
         },
         CON_PROTOCOL_FTP, "secret", true, OK_CHECK_CONNECTION},
        {"a date alone lasts to the end of that day",
         [](CUser& u) {
             // Read as midnight at the start of the day, this would have expired nine hours ago.
             // It counts up to 23:59:59 instead.
             u.EnableExpire = true;
             u.ExpireTime = "2024-01-15";
         },
         CON_PROTOCOL_FTP, "secret", true, OK_CHECK_CONNECTION},
        {"a date alone of yesterday",
         [](CUser& u) {
             u.EnableExpire = true;
             u.ExpireTime = "2024-01-14";
         },
         CON_PROTOCOL_FTP, "secret", true, ERROR_USER_EXPIRED},
        {"a time without seconds lasts to the end of its minute",
         [](CUser& u) {
             // The missing seconds count as 59, so the account is valid until 09:00:59.
             u.EnableExpire = true;
             u.ExpireTime = "2024-01-15 09:00";
         },
         CON_PROTOCOL_FTP, "secret", true, OK_CHECK_CONNECTION},
        {"expired public-key login",
         [](CUser& u) {
             // A login without a password check must still pass the tests of the account's state.
             u.EnableExpire = true;
             u.ExpireTime = "2020-01-01 00:00:00";
         },
         CON_PROTOCOL_SSH, "", false, ERROR_USER_EXPIRED},
        {"public-key login skips the password", [](CUser&) {}, CON_PROTOCOL_SSH, "", false,
         OK_CHECK_CONNECTION},
        {"outside the schedule",
         [](CUser& u) {
             u.EnableSchedule = true;
             // The window opens at 10:00 and the clock says 09:00 on the same Monday, so the login
             // comes an hour too early.
             u.Access_Schedule = {CSchedule{MONDAY, "10:00:00", "11:00:00"}};
         },
         CON_PROTOCOL_FTP, "secret", true, ERROR_ACCESS_TIME},
        {"password switch off admits any password", [](CUser& u) { u.EnablePassword = false; },
         CON_PROTOCOL_FTP, "anything", true, OK_CHECK_CONNECTION},
        {"password switch off still checks the schedule",
         [](CUser& u) {
             u.EnablePassword = false;
             u.EnableSchedule = true;
             u.Access_Schedule = {CSchedule{MONDAY, "10:00:00", "11:00:00"}};
         },
         CON_PROTOCOL_FTP, "anything", true, ERROR_ACCESS_TIME},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The record is removed first so that no change made by an earlier row remains. StoredUser
        // returns the stored record by reference, and change edits it in place before the login
        // reads it.
        store_.users.erase("bob");
        row.change(StoredUser("bob"));
        EXPECT_EQ(Check("bob", row.password, row.protocol, row.check_password), row.expected);
    }
}

TEST_F(LoginCheck, AnUnreadableExpiryTimeCountsAsPassed) {
    // Nearly all of these texts point to the year 2099, so a lenient reader would admit the login.
    // They fail by a wrong separator, a day, month or hour that does not exist (30 February, month
    // 13, hour 24), a missing day, a wrong number of digits or a field too many. Refusing keeps a
    // mistyped time from turning into an account without an end.
    for (const char* text :
         {"2099/01/01 00:00:00", "never", "2099-01-01T00:00:00", "2099-02-30", "2099-13-01",
          "2099-01-01 24:00:00", "2099-01", "209901011", "2099-01-01 00:00:00:00", "99999-01-01"}) {
        SCOPED_TRACE(text);
        store_.users.erase("bob");
        CUser& user = StoredUser("bob");
        user.EnableExpire = true;
        user.ExpireTime = text;
        EXPECT_EQ(Check("bob", "secret"), ERROR_USER_EXPIRED);
    }
    EXPECT_NE(DomainLogText().find("User bob has an unreadable expiry time; it counts as expired."),
              std::string::npos);
}

// now is the moment of the login, and allowed is the answer expected from both the login and
// CheckAccessTime.
TEST_F(LoginCheck, WeeklySchedule) {
    struct Case {
        const char* name;
        std::vector<CSchedule> schedule;
        std::time_t now;
        bool allowed;
    };
    // 15 January 2024 is a Monday, the 14th a Sunday and the 16th a Tuesday, which is how the rows
    // below pick their weekday.
    const std::vector<CSchedule> monday = {CSchedule{MONDAY, "09:00:00", "17:00:00"}};
    const std::vector<CSchedule> two = {CSchedule{MONDAY, "08:00:00", "10:00:00"},
                                        CSchedule{MONDAY, "14:00:00", "16:00:00"}};
    // Both ends of a window belong to it: 17:00:00 passes and 17:00:01 does not. A day without an
    // entry is open, so Tuesday at 03:00 passes under a Monday schedule. That makes the Sunday row
    // a test of the day number: if SUNDAY did not match the 14th, the day would have no entry and
    // 02:00 would be allowed.
    const Case cases[] = {
        {"no entry for today", monday, LocalTime(2024, 1, 16, 3, 0, 0), true},
        {"end of the window is included", monday, LocalTime(2024, 1, 15, 17, 0, 0), true},
        {"one second after the window", monday, LocalTime(2024, 1, 15, 17, 0, 1), false},
        {"start of the window is included", monday, LocalTime(2024, 1, 15, 9, 0, 0), true},
        {"one second before the window", monday, LocalTime(2024, 1, 15, 8, 59, 59), false},
        {"first of two windows", two, LocalTime(2024, 1, 15, 9, 0, 0), true},
        {"second of two windows", two, LocalTime(2024, 1, 15, 15, 0, 0), true},
        {"between two windows", two, LocalTime(2024, 1, 15, 12, 0, 0), false},
        {"reversed window contains nothing",
         {CSchedule{MONDAY, "17:00:00", "09:00:00"}},
         LocalTime(2024, 1, 15, 12, 0, 0),
         false},
        {"unreadable window is skipped",
         {CSchedule{MONDAY, "10:00:00", "11:00:00"}, CSchedule{MONDAY, "ab:00:00", "23:00:00"}},
         LocalTime(2024, 1, 15, 12, 0, 0),
         true},
        {"sunday is day 0",
         {CSchedule{SUNDAY, "00:00:00", "01:00:00"}},
         LocalTime(2024, 1, 14, 2, 0, 0),
         false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        store_.users.erase("bob");
        CUser& user = StoredUser("bob");
        user.EnableSchedule = true;
        user.Access_Schedule = row.schedule;
        now_ = row.now;
        EXPECT_EQ(Check("bob", "secret"), row.allowed ? OK_CHECK_CONNECTION : ERROR_ACCESS_TIME);
        // The login above has to come first, because it puts bob in the cache and CheckAccessTime
        // answers true for a name that is not cached.
        EXPECT_EQ(Manager().CheckAccessTime("bob"), row.allowed);
    }
    EXPECT_TRUE(Manager().CheckAccessTime("not-cached"));
}

TEST_F(LoginCheck, NamesThatCannotBeAccountNamesNeverReachTheStore) {
    // With LDAP on, a name that got past the check would also be tried at the directory, so the
    // second counter below has something to catch.
    SetDomainOption(DomainOption::LDAP_Enable, 1);
    for (const char* name : {"a/b", "..", "a:b", "x*", "", "bad\\name", "line\nbreak"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(Check(name, "secret"), ERROR_PASS);
    }
    // The prefix covers a load under whatever spelling, so a cleaned-up form of one of these names
    // would be noticed too.
    EXPECT_EQ(store_.CountPrefix("LoadUser"), 0);
    EXPECT_EQ(ldap_checks_, 0);
}

// A store that does not answer knows nothing of the name: the login is neither a wrong password
// nor handed to the directory, and a copy does not pass for a missing account.
TEST_F(LoginCheck, AStoreThatDoesNotAnswerIsNoWrongPassword) {
    StoredUser("bob");
    SetDomainOption(DomainOption::LDAP_Enable, 1);
    // The directory would accept this very password. If the login fell through to it, the result
    // would be OK_CHECK_CONNECTION and the counter below would not be zero.
    ldap_passwords_["bob"] = "secret";
    store_.unreachable = true;
    EXPECT_EQ(Check("bob", "secret"), ERROR_STORE_UNREACHABLE);
    // An unknown name gets the same code, since without an answer nobody can tell whether it
    // exists.
    EXPECT_EQ(Check("nobody", "secret"), ERROR_STORE_UNREACHABLE);
    EXPECT_EQ(ldap_checks_, 0);
    CUser copy;
    EXPECT_FALSE(Manager().GetUserCopy("bob", copy, true));
    // A failed copy has two possible reasons, and this call tells them apart. It is asked right
    // after the copy, as the next answer of the store changes it.
    EXPECT_TRUE(Manager().StoreUnreachable());

    store_.unreachable = false;
    EXPECT_FALSE(Manager().GetUserCopy("nobody", copy, true));
    EXPECT_FALSE(Manager().StoreUnreachable()) << "an answer of no such user";
    EXPECT_EQ(Check("bob", "secret"), OK_CHECK_CONNECTION);
}

TEST_F(LoginCheck, LoginWithoutLiveSessionsRereadsTheStore) {
    StoredUser("bob");
    ASSERT_EQ(Check("bob", "secret"), OK_CHECK_CONNECTION);
    // Changes the record in the store without telling the manager, as another process might. The
    // new password can work only if the login reads the store again.
    StoredUser("bob", "changed");
    EXPECT_EQ(Check("bob", "changed"), OK_CHECK_CONNECTION);

    // With a live session the cached record is used.
    int limit = 0;
    // Opens the session that Check does not open. From here the cached record holds: "changed"
    // still works, and "again" is refused although the store has it.
    ASSERT_EQ(Manager().CheckUserConnection("bob", "10.0.0.1", false, limit), OK_CHECK_CONNECTION);
    StoredUser("bob", "again");
    EXPECT_EQ(Check("bob", "changed"), OK_CHECK_CONNECTION);
    EXPECT_EQ(Check("bob", "again"), ERROR_PASS);
}

// A login never waits for a write: an idle user whose statistics are unsaved is kept cached and
// logs in with them; the saver writes them, and the login after that reads the store again.
TEST_F(LoginCheck, UnsavedStatisticsOfAnIdleUserKeepItCachedUntilTheSaverWritesThem) {
    CUserManager::Timing timing = QuietTiming();
    // A short retry period lets the saver try the failed write again soon. The manager must be
    // started with it before the first login.
    timing.RetryPeriod = std::chrono::milliseconds(20);
    StartManager(timing);
    StoredUser("bob");
    ASSERT_EQ(Login("bob"), OK_CHECK_CONNECTION);
    // Switched on after the login, so that the write at the end of the session is the one that
    // fails.
    store_.fail_update_user = true;
    EndSession("bob");  // write fails: stays cached
    EXPECT_EQ(store_.Count("UpdateUser bob"), 1);
    ASSERT_EQ(Check("bob", "secret"), OK_CHECK_CONNECTION);
    EXPECT_EQ(store_.Count("UpdateUser bob"), 1) << "the login wrote nothing";
    EXPECT_EQ(store_.Count("LoadUser bob"), 1) << "kept while its statistics are unsaved";

    store_.fail_update_user = false;
    // The saver works on its own, so the test waits for the result instead of expecting it at
    // once. With the statistics written nothing holds the idle record in the cache, and the next
    // login loads it a second time.
    RunUntil([&] { return store_.users["bob"].LoginCount == 1; });
    EXPECT_EQ(store_.users["bob"].LoginCount, 1);
    ASSERT_EQ(Check("bob", "secret"), OK_CHECK_CONNECTION);
    EXPECT_EQ(store_.Count("LoadUser bob"), 2);
}

TEST_F(LoginCheck, LdapLogins) {
    ldap_passwords_["lena"] = "ldap-pw";
    EXPECT_EQ(Check("lena", "ldap-pw"), ERROR_PASS) << "LDAP off";
    // With LDAP off the directory must not even be asked.
    EXPECT_EQ(ldap_checks_, 0);

    SetDomainOption(DomainOption::LDAP_Enable, 1);
    EXPECT_EQ(Check("lena", "wrong"), ERROR_PASS);
    EXPECT_EQ(Check("nobody", "ldap-pw"), ERROR_PASS);
    EXPECT_EQ(Check("lena", "", CON_PROTOCOL_SSH, false), ERROR_PASS)
        << "a public-key login of an LDAP-only name has no password to bind with";
    EXPECT_EQ(Check("lena", "ldap-pw"), OK_CHECK_CONNECTION);

    CUser copy;
    // The store has no record of this name, so the copy can only come from the account built at
    // the directory login.
    ASSERT_TRUE(Manager().GetUserCopy("lena", copy, true)) << "cached as an LDAP account";
    EXPECT_TRUE(copy.LDAPUser);
    EXPECT_TRUE(Manager().IsADUser("lena"));
    EXPECT_EQ(copy.ProtocolType, 63);

    // A cached LDAP account is checked against the directory again.
    const int checks = ldap_checks_;
    EXPECT_EQ(Check("lena", "ldap-pw"), OK_CHECK_CONNECTION);
    EXPECT_EQ(ldap_checks_, checks + 1);
    // Switching LDAP off shuts out a cached account too, even with the right password.
    SetDomainOption(DomainOption::LDAP_Enable, 0);
    EXPECT_EQ(Check("lena", "ldap-pw"), ERROR_PASS);
    // The account lives in the cache alone: none of these logins may create or update a user in
    // the store.
    EXPECT_EQ(store_.CountPrefix("StoreUser"), 0);
    EXPECT_EQ(store_.CountPrefix("UpdateUser"), 0);
}

TEST_F(LoginCheck, LdapLoginWithoutAnAccountIsRefused) {
    SetDomainOption(DomainOption::LDAP_Enable, 1);
    ldap_passwords_["lena"] = "ldap-pw";
    int limit = 0;
    ASSERT_EQ(Check("lena", "ldap-pw"), OK_CHECK_CONNECTION);
    // The open session gives the cached account something to lose when the next login is refused.
    ASSERT_EQ(Manager().CheckUserConnection("lena", "10.0.0.1", false, limit), OK_CHECK_CONNECTION);

    // LDAP is switched off while the directory answers: no account can be built any more.
    during_ldap_check_ = [this] { SetDomainOption(DomainOption::LDAP_Enable, 0); };
    // The password is right, but the option is gone by the time the account is to be built, so the
    // result is the same as for a wrong password.
    EXPECT_EQ(Check("lena", "ldap-pw"), ERROR_PASS);
    EXPECT_NE(DomainLogText().find("LDAP login of lena refused"), std::string::npos);
    EXPECT_EQ(Manager().GetOnlineUserCnts("lena"), 1) << "the live session still counts";
}

TEST_F(LoginCheck, LdapLoginMappedToALocalAccountKeepsItsProtocols) {
    SetDomainOption(DomainOption::LDAP_Enable, 1);
    // The name before the colon is the directory's and the one after it is the local account that
    // supplies the rights.
    SetDomainOption(DomainOption::LDAP_User_Mapping, "lena:local-ftp");
    CUser& local = StoredUser("local-ftp", "local-pw");
    local.ProtocolType = CON_PROTOCOL_FTP;
    ldap_passwords_["lena"] = "ldap-pw";

    // The password is right here, yet the refusal follows from the protocols of the local account,
    // which allows FTP alone.
    EXPECT_EQ(Check("lena", "ldap-pw", CON_PROTOCOL_SSH), ERROR_PROTOCOL_FORBIDDEN);
    EXPECT_EQ(Check("lena", "ldap-pw", CON_PROTOCOL_FTP), OK_CHECK_CONNECTION);
    EXPECT_EQ(Check("lena", "local-pw", CON_PROTOCOL_FTP), ERROR_PASS)
        << "the mapped account's own password is not the LDAP login's";
}

TEST_F(LoginCheck, LdapLoginKeepsTheSessionsOfItsCachedAccount) {
    SetDomainOption(DomainOption::LDAP_Enable, 1);
    ldap_passwords_["lena"] = "ldap-pw";
    int limit = 0;
    ASSERT_EQ(Check("lena", "ldap-pw"), OK_CHECK_CONNECTION);
    ASSERT_EQ(Manager().CheckUserConnection("lena", "10.0.0.1", false, limit), OK_CHECK_CONNECTION);
    // The second directory login renews the account while a session is open. If it replaced the
    // cached entry with a fresh one, the count would start again, giving 1 and then 0 in place of
    // 2 and 1.
    ASSERT_EQ(Check("lena", "ldap-pw"), OK_CHECK_CONNECTION);
    ASSERT_EQ(Manager().CheckUserConnection("lena", "10.0.0.1", false, limit), OK_CHECK_CONNECTION);
    EXPECT_EQ(Manager().GetOnlineUserCnts("lena"), 2);
    Manager().DecUserConnection("lena", "10.0.0.1");
    EXPECT_EQ(Manager().GetOnlineUserCnts("lena"), 1);
}

TEST_F(LoginCheck, LdapLoginCreatesItsOwnDirectory) {
    const std::string base = DomainPath("ldap-homes");
    boost::filesystem::create_directories(base);
    SetDomainOption(DomainOption::LDAP_Enable, 1);
    SetDomainOption(DomainOption::LDAP_Enable_OwnDir, 1);
    // Lower case applies to the directory name: "Lena" gets the folder "lena", while the account
    // is still looked up as "Lena".
    SetDomainOption(DomainOption::LDAP_Dir_Lowercase, 1);
    SetDomainOption(DomainOption::LDAP_Directory, base);
    ldap_passwords_["Lena"] = "ldap-pw";

    ASSERT_EQ(Check("Lena", "ldap-pw"), OK_CHECK_CONNECTION);
    EXPECT_TRUE(boost::filesystem::is_directory(base + "/lena"));
    CUser copy;
    ASSERT_TRUE(Manager().GetUserCopy("Lena", copy, true));
    ASSERT_EQ(copy.Folder.size(), 1u);
    EXPECT_EQ(copy.Folder[0].Path, base + "/lena/");
}

TEST_F(LoginCheck, RecordingTheLogin) {
    StoredUser("bob");
    // The right to change the password is what brings this account under the first-logon rule
    // tested further down; bob serves as the ordinary case.
    StoredUser("fresh").CanChangePassword = true;
    ASSERT_EQ(Check("bob", "secret"), OK_CHECK_CONNECTION);
    ASSERT_EQ(Check("fresh", "secret"), OK_CHECK_CONNECTION);
    // The clock moves after both logins, so the time found below can only come from
    // UpdateUserLogin.
    now_ = LocalTime(2024, 3, 4, 5, 6, 7);

    // An empty address still records the time of the login and leaves the address empty.
    Manager().UpdateUserLogin("bob", "");
    CUser copy;
    ASSERT_TRUE(Manager().GetUserCopy("bob", copy, true));
    EXPECT_EQ(copy.LastLoginIp, "");
    EXPECT_EQ(copy.LastLoginTime, "2024-03-04 05:06:07");
    Manager().UpdateUserLogin("bob", "10.1.1.1");
    ASSERT_TRUE(Manager().GetUserCopy("bob", copy, true));
    EXPECT_EQ(copy.LastLoginIp, "10.1.1.1");
    // Recording a login must not leave the record marked as having unsaved statistics.
    EXPECT_FALSE(copy.StatisticsChanged);

    // A first-logon password change is due while the last address is empty.
    SetDomainOption(DomainOption::Change_Password_Firstlogon, 1);
    // The empty address is the mark that the password change is still due, so this call must not
    // fill it in; otherwise the user would escape the change by logging in once.
    Manager().UpdateUserLogin("fresh", "10.2.2.2");
    ASSERT_TRUE(Manager().GetUserCopy("fresh", copy, true));
    EXPECT_EQ(copy.LastLoginIp, "");
    // This call sets the address regardless of the rule and stores it, which ends the first-logon
    // state. The next UpdateUserLogin then records its address as usual.
    Manager().UpdateUserLoginIP("fresh", "10.2.2.2");
    EXPECT_EQ(store_.users["fresh"].LastLoginIp, "10.2.2.2");
    Manager().UpdateUserLogin("fresh", "10.3.3.3");
    ASSERT_TRUE(Manager().GetUserCopy("fresh", copy, true));
    EXPECT_EQ(copy.LastLoginIp, "10.3.3.3");

    // Both calls pass over a name that is not cached, and neither may write a record for it.
    Manager().UpdateUserLogin("not-cached", "10.0.0.1");
    Manager().UpdateUserLoginIP("not-cached", "10.0.0.1");
    EXPECT_EQ(store_.Count("UpdateUser not-cached"), 0);
}

}  // namespace
