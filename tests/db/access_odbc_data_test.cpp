/*
 * Runs the ODBC account store against a real data source, once per driver, and reads the tables
 * back over a second connection, so that a mistake made alike in the store's writing and reading
 * still shows. OdbcStoreTest drives the store directly: its fixture creates the tables, a test
 * stores or damages records, and a further store from MakeStore() plays the next start on the same
 * data. OdbcUserManagerTest goes in from above, through the account manager and its options. In
 * both fixtures the data source has to exist before anything connects to it and goes last.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/domain_fixture.h"
#include "accounts/user_manager_fixture.h"
#include "config/option_table.h"
#include "config/system_log.h"
#include "db/access_odbc_data.h"
#include "db/account_layout.h"
#include "db/account_samples.h"
#include "db/odbc_fixture.h"

namespace {

// Ten tables of accounts and three upgrade markers. Those ending in 2 hold the lists of groups,
// the ones without it those of users. A table added to InitDatabase belongs here as well, or its
// creation goes unchecked.
const char* const kAllTables[] = {
    "tulf_table_user_group", "tulf_table_dir",   "tulf_table_filemask",   "tulf_table_ipmask",
    "tulf_table_schedule",   "tulf_table_user",  "tulf_table_dir2",       "tulf_table_filemask2",
    "tulf_table_ipmask2",    "tulf_table_group", "tulf_table_upgrade360", "tulf_table_upgrade411",
    "tulf_table_upgrade622"};

// A store of the test domain on a fresh data source of each driver.
class OdbcStoreTest : public DomainTest, public ::testing::WithParamInterface<OdbcDriver> {
protected:
    // The domain comes first because the failure text of InitDatabase is read from its log. A
    // driver that cannot be used gives a skip reason; the function then returns with store_ and
    // client_ still null. The client connects after InitDatabase, so it finds the tables in place.
    // A failed assertion here keeps the test body from running.
    void SetUp() override {
        DomainTest::SetUp();
        source_ = std::make_unique<OdbcDataSource>(GetParam());
        if (!source_->skip().empty()) {
            GTEST_SKIP() << source_->skip();
        }
        store_ = MakeStore();
        ASSERT_TRUE(store_->InitDatabase()) << DomainLogText();
        client_ = std::make_unique<OdbcClient>(*source_);
        ASSERT_TRUE(client_->Connected());
    }

    // Runs after a skipped set-up too, where the first two pointers are null and resetting them
    // does nothing. The store and the client go before the data source they were opened on.
    void TearDown() override {
        store_.reset();
        client_.reset();
        source_.reset();
    }

    // Gives a store that has not looked at the tables yet. Calling InitDatabase on a second one
    // while store_ lives on is how the tests act out a restart on existing data.
    std::unique_ptr<CAccess_ODBC_Data> MakeStore() {
        return std::make_unique<CAccess_ODBC_Data>(kDomain, source_->dsn(), source_->user(),
                                                   source_->password());
    }

    // Loads without checking the password, hence the empty text and the false. Without `found` a
    // failed load is a test failure; with it the caller gets the answer and judges it, which tests
    // that expect a missing or unreadable user need. After a failed load the returned record
    // should not be relied on.
    CUser Load(const std::string& name, bool* found = nullptr) {
        CUser user;
        const bool loaded = store_->LoadUser(kDomain, name, "", user, false);
        if (found) {
            *found = loaded;
        } else {
            EXPECT_TRUE(loaded) << name << "\n" << DomainLogText();
        }
        return user;
    }

    // Reads one column past the store. A column name cannot be a bound parameter, so it is joined
    // into the statement and has to be a fixed text of the test; the user name is bound and may
    // hold quotes. The domain is not part of the condition, so the name must be unique across
    // domains.
    std::string UserValue(const std::string& column, const std::string& name) {
        return client_->Value("select " + column + " from tulf_table_user where User_Name=?",
                              {name});
    }

    std::unique_ptr<OdbcDataSource> source_;
    std::unique_ptr<CAccess_ODBC_Data> store_;
    std::unique_ptr<OdbcClient> client_;
};

TEST_P(OdbcStoreTest, InitDatabaseCreatesTheTablesOnceAndRunsNoUpgradeAgain) {
    for (const char* table : kAllTables) {
        SCOPED_TRACE(table);
        EXPECT_TRUE(client_->Exec(std::string("select * from ") + table));
    }
    // The upgrades switch links on, and key login too for users with a key. These three flags are
    // therefore stored as off: if the second start ran an upgrade again, they would come back as
    // on.
    CUser user = account_samples::SampleUser("keeper");
    user.EnableWeblink = false;
    user.EnableUplink = false;
    user.EnableSSHPublicKeyAuth = false;
    ASSERT_TRUE(store_->StoreUser(kDomain, "keeper", user));

    ASSERT_TRUE(MakeStore()->InitDatabase());
    const CUser loaded = Load("keeper");
    EXPECT_FALSE(loaded.EnableWeblink);
    EXPECT_FALSE(loaded.EnableUplink);
    EXPECT_FALSE(loaded.EnableSSHPublicKeyAuth);
}

TEST_P(OdbcStoreTest, UsersRoundTripWithTheirLists) {
    // Quotes and backslashes in names and values reach the data source as they are.
    const std::string name = "o'brien\\x";
    const CUser user = account_samples::SampleUser(name);
    ASSERT_TRUE(store_->StoreUser(kDomain, name, user)) << DomainLogText();
    account_samples::ExpectSameUser(user, Load(name));
    // Read directly, because a store that wrote the quote in an escaped form and undid that on
    // loading would pass the round trip above and still leave altered text in the table.
    EXPECT_EQ("/srv/team's files",
              client_->Value("select DirPath from tulf_table_dir where User_Name=? and Home_Dir=1",
                             {name}));

    CUser checked;
    EXPECT_TRUE(store_->LoadUser(kDomain, name, user.Password, checked, true));
    CUser refused;
    // Joined into a statement as plain text, this password would close its quotes and add a
    // condition that is true for any row. It has to count as nothing more than a wrong password.
    EXPECT_FALSE(store_->LoadUser(kDomain, name, "wrong' or '1'='1", refused, true));

    // Another domain's user of the same name is not this one.
    bool found = true;
    CUser other;
    EXPECT_FALSE(store_->LoadUser("otherdomain", name, "", other, false));
    Load("nobody", &found);
    EXPECT_FALSE(found);

    ASSERT_TRUE(store_->DeleteUser(kDomain, name));
    Load(name, &found);
    EXPECT_FALSE(found);
    // Deleting the user has to clear its rows in the list tables too. Rows left there would be
    // taken for those of a missing account at the next start.
    for (const char* table : {"tulf_table_dir", "tulf_table_ipmask", "tulf_table_filemask",
                              "tulf_table_schedule", "tulf_table_user_group"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ(
            "0", client_->Value(std::string("select count(1) from ") + table + " where User_Name=?",
                                {name}));
    }
}

TEST_P(OdbcStoreTest, UpdateWritesOnlyTheStatistics) {
    CUser user = account_samples::SampleUser("counted");
    ASSERT_TRUE(store_->StoreUser(kDomain, "counted", user));
    CUser changed = user;
    changed.TotalSentBytes = 7000000000LL;
    // Larger than 32 bits can hold (4294967295), so a counter cut short on its way into the column
    // or back out of it is noticed.
    changed.LoginCount = 99;
    changed.LastLoginIp = "192.0.2.7";
    // Changed along with the statistics to show the border: UpdateUser succeeds, yet the load
    // below still has to give the password from StoreUser.
    changed.Password = "not written by an update";
    ASSERT_TRUE(store_->UpdateUser(kDomain, "counted", changed));
    const CUser loaded = Load("counted");
    EXPECT_EQ(7000000000LL, loaded.TotalSentBytes);
    EXPECT_EQ(99, loaded.LoginCount);
    EXPECT_EQ("192.0.2.7", loaded.LastLoginIp);
    EXPECT_EQ(user.Password, loaded.Password);
}

// A write the data source refuses half way leaves the account as it was and says so.
TEST_P(OdbcStoreTest, FailedWritesKeepTheOldAccount) {
    const CUser old = account_samples::SampleUser("steady");
    ASSERT_TRUE(store_->StoreUser(kDomain, "steady", old));
    CGroup old_group;
    CDirectory group_folder;
    group_folder.Path = "/srv/group";
    old_group.Folder = {group_folder};
    old_group.User = {"steady"};
    ASSERT_TRUE(store_->StoreGroup(kDomain, "crew", old_group, STORE_GROUP_WHOLE, ""));

    // Tables whose rows can be deleted but no longer inserted.
    for (const char* table : {"tulf_table_schedule", "tulf_table_filemask2"}) {
        ASSERT_TRUE(client_->Exec(std::string("DROP TABLE ") + table));
        ASSERT_TRUE(client_->Exec(std::string("CREATE TABLE ") + table +
                                  " (Domain varchar (64), User_Name varchar (64))"));
    }

    // Both changes would show if part of the write stayed behind: the password would be the new
    // one, and the count of folders 0 in place of the sample's 2. The schedule table rebuilt above
    // lacks the columns a schedule needs, so the save fails there.
    CUser changed = old;
    changed.Password = "0123456789abcdef0123456789abcdef";
    changed.Folder.clear();
    g_ClearStoreRefusal();
    EXPECT_FALSE(store_->StoreUser(kDomain, "steady", changed));
    // Refused by the data source, which answered: the page is pointed to the log.
    EXPECT_EQ(g_StoreRefusal(), "");
    EXPECT_EQ(old.Password, UserValue("Password", "steady"));
    EXPECT_EQ("2", client_->Value("select count(1) from tulf_table_dir where User_Name='steady'"));

    // Has neither the folder nor the member of the stored group. Had the refused save already
    // removed the old rows for good, "/srv/group" and "steady" would be missing from the two
    // queries below.
    CGroup changed_group;
    CFileMask mask;
    mask.Mask = "*.tmp";
    changed_group.File_Mask = {mask};
    EXPECT_FALSE(store_->StoreGroup(kDomain, "crew", changed_group, STORE_GROUP_WHOLE, ""));
    EXPECT_EQ("/srv/group",
              client_->Value("select DirPath from tulf_table_dir2 where Group_Name='crew'"));
    EXPECT_EQ("steady", client_->Value(
                            "select User_Name from tulf_table_user_group where Group_Name='crew'"));
    EXPECT_NE(std::string::npos, DomainLogText().find("ODBC ERROR: ")) << DomainLogText();
}

// Each text is one character too long: 65 for the name, and a slash plus 255 letters, so 256, for
// the path. The path goes to a different table than the user's own row, so the final count of 0
// also shows that a refused folder leaves no user behind.
TEST_P(OdbcStoreTest, NamesLongerThanTheirColumnAreRefused) {
    const std::string long_name(65, 'n');
    EXPECT_FALSE(store_->StoreUser(kDomain, long_name, account_samples::SampleUser(long_name)));
    CUser user = account_samples::SampleUser("pathy");
    user.Folder[0].Path = "/" + std::string(255, 'p');
    EXPECT_FALSE(store_->StoreUser(kDomain, "pathy", user));
    EXPECT_EQ("0", client_->Value("select count(1) from tulf_table_user"));
}

// A text longer than its column is refused before anything is written, and the page learns
// which and its limit; one that fits exactly is stored whole.
TEST_P(OdbcStoreTest, TextsLongerThanTheirColumnAreRefused) {
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table cannot capture anything; each
        // works on the record it is handed.
        void (*change)(CUser&);
        const char* refusal;
    };
    const Case cases[] = {
        {"memo", [](CUser& user) { user.NotesMemo = std::string(300, 'm'); },
         "the memo has 300 characters; the account store takes at most 255"},
        {"address", [](CUser& user) { user.NotesAddress = std::string(256, 'a'); },
         "the address has 256 characters; the account store takes at most 255"},
        {"schedule", [](CUser& user) { user.Access_Schedule[0].TimeFrom = std::string(33, '0'); },
         "a schedule's start time has 33 characters; the account store takes at most 32"},
        {"address rule", [](CUser& user) { user.Blocked_Ip[0].Ip = std::string(129, '1'); },
         "an address rule has 129 characters; the account store takes at most 128"},
    };
    const CUser old = account_samples::SampleUser("writer");
    ASSERT_TRUE(store_->StoreUser(kDomain, "writer", old));
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Starts from the stored record each time, so a case carries one long text and not those
        // of the cases before it. The new password is the probe: it must not reach the table when
        // a text elsewhere in the record is refused.
        CUser changed = old;
        changed.Password = "0123456789abcdef0123456789abcdef";
        row.change(changed);
        // Empties the message of the case before, so that the text compared below comes from this
        // save.
        g_ClearStoreRefusal();
        EXPECT_FALSE(store_->StoreUser(kDomain, "writer", changed));
        EXPECT_EQ(g_StoreRefusal(), row.refusal);
        EXPECT_EQ(old.Password, UserValue("Password", "writer"));
    }
    // The other side of the limit: the memo case above is refused with 300 characters, while 255
    // must be accepted and come back uncut.
    CUser longest = old;
    longest.NotesMemo = std::string(255, 'm');
    ASSERT_TRUE(store_->StoreUser(kDomain, "writer", longest));
    EXPECT_EQ(longest.NotesMemo, Load("writer").NotesMemo);
}

// Rows of users and groups that do not exist are named in one line at the start and left as
// they are; another domain's rows are none of this one's business.
TEST_P(OdbcStoreTest, RowsOfMissingAccountsAreNamedAtTheStart) {
    ASSERT_TRUE(store_->StoreUser(kDomain, "keeper", account_samples::SampleUser("keeper")));
    CGroup staff;
    staff.User = {"keeper"};
    ASSERT_TRUE(store_->StoreGroup(kDomain, "staff", staff, STORE_GROUP_WHOLE, ""));
    CGroup other;
    // A group that exists and has a quote in its name. The search for rows without an account has
    // to get past such a name, and must not report it as missing.
    ASSERT_TRUE(store_->StoreGroup(kDomain, "it's", other, STORE_GROUP_WHOLE, ""));
    ASSERT_TRUE(
        client_->Exec("insert into tulf_table_schedule (Domain, User_Name, Weekday) values "
                      "('testdomain', 'ghost', 1), ('otherdomain', 'elsewhere', 1)"));
    // Three different cases: a missing user in an existing group, an existing user in a missing
    // group, and a missing user of another domain. The first two are reported under separate
    // headings, the third not at all.
    ASSERT_TRUE(
        client_->Exec("insert into tulf_table_user_group values "
                      "('testdomain', 'phantom', 'staff'), ('testdomain', 'keeper', "
                      "'gone'), ('otherdomain', 'phantom2', 'staff')"));
    // Sets the domain up afresh, so that the log read below tells of the second start and not of
    // the writes before it.
    DomainTest::SetUp();
    ASSERT_TRUE(MakeStore()->InitDatabase());
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("Rows that belong to no account are left as they are (they grant "
                       "nothing, and an account made under such a name replaces them): "
                       "folders, rules or schedules of missing users ghost; memberships of "
                       "missing users phantom; memberships in missing groups gone."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("elsewhere"), std::string::npos) << log;
    EXPECT_EQ("1", client_->Value("select count(1) from tulf_table_schedule where "
                                  "User_Name='ghost'"));
}

// Every number column converts on its own: an empty one reads as 0 without dropping the
// columns after it, and one that holds no number fails the load.
TEST_P(OdbcStoreTest, DamagedNumberColumnsAreReadOneByOne) {
    struct Case {
        const char* name;
        const char* column;
        const char* value;
        bool loads;
    };
    // The columns take any text, so the data source itself accepts these values and the check
    // falls to the load. "12abc" is there because a lenient conversion would stop at the letters
    // and return 12; here the whole text has to be a number.
    const Case cases[] = {
        {"empty credit", "CurrentCredit", "", true},
        {"empty received bytes", "TotalReceivedBytes", "", true},
        {"text in credit", "CurrentCredit", "lots", false},
        {"text in a limit", "MaxLimitUploadSize", "12abc", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const CUser user = account_samples::SampleUser("damaged");
        // Stored again for each case, which writes a whole record over the one the case before
        // damaged.
        ASSERT_TRUE(store_->StoreUser(kDomain, "damaged", user));
        ASSERT_TRUE(client_->Exec(std::string("update tulf_table_user set ") + row.column +
                                      "=? where User_Name='damaged'",
                                  {row.value}));
        // Passed to Load because two of the cases are meant to fail; without it Load would report
        // those as test failures.
        bool found = false;
        const CUser loaded = Load("damaged", &found);
        EXPECT_EQ(row.loads, found);
        if (row.loads) {
            // The restrictions after the damaged column are all there.
            EXPECT_EQ(user.MaxQuota, loaded.MaxQuota);
            EXPECT_TRUE(loaded.EnableQuota);
            EXPECT_EQ(user.MaxLimitDownloadLimit, loaded.MaxLimitDownloadLimit);
            EXPECT_EQ(user.LastLoginIp, loaded.LastLoginIp);
            EXPECT_EQ(user.EnableSSHPublicKeyAuth, loaded.EnableSSHPublicKeyAuth);
        } else {
            // A failed load has to name the column in the log, since that is what leads an
            // operator to the damaged value.
            EXPECT_NE(std::string::npos, DomainLogText().find(row.column)) << DomainLogText();
        }
    }
}

TEST_P(OdbcStoreTest, OlderTablesGainTheirColumnsAndKeepTheirAccounts) {
    // The user table as it was before key login and links, with the later markers missing.
    std::string definitions = "Domain varchar (64) NOT NULL";
    const auto& columns = account_layout::UserColumns();
    // Leaves out the last four entries of the column list, the ones InitDatabase has to add: of 50
    // columns, 0 to 45 would be created. This depends on the order of the list. A column appended
    // there shifts the four, and this bound and the expectations below have to follow.
    for (size_t at = 0; at + 4 < columns.size(); ++at) {
        // The type of the member a column maps to decides its definition. Texts get their own
        // width, capped at 255, so a width of 300 would become varchar (255); the rest are made as
        // varchar (64).
        const bool text = std::holds_alternative<CStdStr CUser::*>(columns[at].field);
        definitions += std::string(" , ") + columns[at].name +
                       (text ? " varchar (" + std::to_string(std::min(columns[at].width, 255)) + ")"
                             : std::string(" varchar (64)"));
    }
    // Without their markers, upgrades 411 and 622 are due again at the next start. The marker for
    // 360 stays, so that one counts as done.
    for (const char* table :
         {"tulf_table_user", "tulf_table_upgrade411", "tulf_table_upgrade622"}) {
        ASSERT_TRUE(client_->Exec(std::string("DROP TABLE ") + table));
    }
    ASSERT_TRUE(client_->Exec("CREATE TABLE tulf_table_user (" + definitions + ")"));
    // The two users differ in the key path. The upgrade has to switch key login on for the one
    // with a path and leave it off for the other, while links are switched on for both.
    ASSERT_TRUE(client_->Exec(
        "insert into tulf_table_user (Domain, User_Name, Password, SSHPublicKeyPath) values "
        "('testdomain', 'keyed', 'x', '/keys/k.pub'), ('testdomain', 'plain', 'y', '')"));

    ASSERT_TRUE(MakeStore()->InitDatabase());
    EXPECT_EQ("1", UserValue("EnableSSHPubKeyAuth", "keyed"));
    EXPECT_EQ("0", UserValue("EnableSSHPubKeyAuth", "plain"));
    EXPECT_EQ("0", UserValue("SSHAuthMethod", "keyed"));
    for (const char* name : {"keyed", "plain"}) {
        SCOPED_TRACE(name);
        const CUser loaded = Load(name);
        EXPECT_TRUE(loaded.EnableWeblink);
        EXPECT_TRUE(loaded.EnableUplink);
    }
}

// An upgrade resets settings, so it must not run while its marker cannot be made.
TEST_P(OdbcStoreTest, UpgradeWithoutItsMarkerDoesNotRun) {
    CUser user = account_samples::SampleUser("chosen");
    user.EnableSSHPublicKeyAuth = false;  // switched off although the user has a key
    user.EnableWeblink = false;
    ASSERT_TRUE(store_->StoreUser(kDomain, "chosen", user));
    // A marker name taken by a view that no longer works: not readable, not creatable.
    ASSERT_TRUE(client_->Exec("DROP TABLE tulf_table_upgrade411"));
    ASSERT_TRUE(client_->Exec("CREATE TABLE tulf_gone (version int)"));
    ASSERT_TRUE(client_->Exec("CREATE VIEW tulf_table_upgrade411 AS select * from tulf_gone"));
    ASSERT_TRUE(client_->Exec("DROP TABLE tulf_gone"));

    // Started twice, because the first failed start must not leave anything behind that lets the
    // second one take the upgrade as done or run it. Had it run, both flags would be on: the user
    // has a key, and links are switched on for everyone.
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        EXPECT_FALSE(MakeStore()->InitDatabase());
        const CUser loaded = Load("chosen");
        EXPECT_FALSE(loaded.EnableSSHPublicKeyAuth);
        EXPECT_FALSE(loaded.EnableWeblink);
    }
    EXPECT_NE(std::string::npos, DomainLogText().find("tulf_table_upgrade411"));
}

TEST_P(OdbcStoreTest, UnreachableDataSourceFailsAndKeepsThePasswordOutOfTheLog) {
    CSystemLog* system_log = CSingletonBase<CSystemLog>::instance();
    // The data source name does not exist, so each call on this store fails at connecting. The
    // password is a text of its own kind, so that a search of the log can find it wherever it
    // might appear.
    CAccess_ODBC_Data store(kDomain, "tulf_no_such_dsn", "someone", "pw-s3cret");
    EXPECT_FALSE(store.InitDatabase());
    // The driver manager's reason goes to the system log.
    const std::string system_text = system_log->GetAllLog();
    // The log text was copied above, before the instance is given up; system_log must not be used
    // from here on.
    CSingletonBase<CSystemLog>::uninstance();
    EXPECT_NE(std::string::npos,
              system_text.find("ODBC ERROR: Could not connect to DSN 'tulf_no_such_dsn' with "
                               "SQLSTATE:IM002"))
        << system_text;
    EXPECT_EQ(std::string::npos, system_text.find("\\r\\n")) << "a line break shown as text";
    int count = 0, pages = 0;
    // A store that does not answer gives -1 for both numbers, which keeps it apart from a domain
    // that has no users.
    store.GetPageCount(count, pages, kDomain);
    EXPECT_EQ(-1, count);
    EXPECT_EQ(-1, pages);
    // Filled beforehand to show that a failed call empties the list and does not leave the caller
    // with an earlier page.
    CStdStr list = "stale";
    EXPECT_EQ(0, store.GetUserListPage(kDomain, list, 1, "User_Name", "asc"));
    EXPECT_TRUE(list.empty());
    CUser user;
    EXPECT_FALSE(store.LoadUser(kDomain, "x", "", user, false));
    EXPECT_TRUE(store.Unreachable()) << "no answer is not \"no such user\"";
    g_ClearStoreRefusal();
    EXPECT_FALSE(store.StoreUser(kDomain, "x", user));
    EXPECT_EQ(g_StoreRefusal(), "the account store cannot be reached");
    const std::string log = DomainLogText();
    const std::string line = "ODBC ERROR: Could not connect to DSN tulf_no_such_dsn (user:someone)";
    EXPECT_NE(std::string::npos, log.find(line)) << log;
    // The first and the last place of the line being the same means it occurs once, although five
    // calls above needed the connection and failed.
    EXPECT_EQ(log.find(line), log.rfind(line)) << "one line per outage: " << log;
    EXPECT_EQ(std::string::npos, log.find("pw-s3cret")) << log;
    EXPECT_FALSE(CAccess_ODBC_Data::TestConnection("tulf_no_such_dsn", "", ""));
    // The counterpart of the line above: with a working data source the same function must answer
    // true.
    EXPECT_TRUE(
        CAccess_ODBC_Data::TestConnection(source_->dsn(), source_->user(), source_->password()));
}

TEST_P(OdbcStoreTest, ReconnectsAfterClose) {
    ASSERT_TRUE(store_->StoreUser(kDomain, "back", account_samples::SampleUser("back")));
    // No InitDatabase follows, so the load has to open the connection again by itself.
    store_->Close();
    Load("back");
}

TEST_P(OdbcStoreTest, UserListsPagesAndCounts) {
    // u001 .. u150, a name with a bar, and two that tell "_" in a filter from any character.
    ASSERT_TRUE(client_->database().BeginTransaction());
    std::vector<std::string> names = {"a_b", "axb", "bar|user"};
    for (int at = 1; at <= 150; ++at) {
        char name[8];
        std::snprintf(name, sizeof(name), "u%03d", at);
        names.push_back(name);
    }
    for (const std::string& name : names) {
        ASSERT_TRUE(client_->Exec(
            "insert into tulf_table_user (Domain, User_Name, Password, EnableExpire, ExpireTime, "
            "LoginCount) values ('testdomain', ?, 'p', ?, ?, 0)",
            {name, name == "u150" ? "1" : "0", name == "u150" ? "2000-01-01 00:00:00" : ""}));
    }
    ASSERT_TRUE(
        client_->Exec("insert into tulf_table_user (Domain, User_Name, Password) values "
                      "('otherdomain', 'elsewhere', 'p')"));
    ASSERT_TRUE(client_->database().Commit());

    int count = 0, pages = 0;
    store_->GetPageCount(count, pages, kDomain);
    // 150 numbered users and the three special names; the row of the other domain is not counted.
    // With 100 rows to a page, 153 rows make two pages.
    EXPECT_EQ(153, count);
    EXPECT_EQ(2, pages);

    // Takes the text before the first bar of each line. Each line, the last one included, must end
    // with a line break, because the position after it is what moves the loop on.
    const auto first_names = [](const std::string& list) {
        std::vector<std::string> result;
        size_t at = 0;
        while (at < list.size()) {
            const size_t end = list.find('\n', at);
            const std::string line = list.substr(at, end - at);
            result.push_back(line.substr(0, line.find('|')));
            at = end + 1;
        }
        return result;
    };
    CStdStr list;
    // The name with a bar is left out but takes its place on the page.
    EXPECT_EQ(99, store_->GetUserListPage(kDomain, list, 1, "User_Name", "asc"));
    // Page 1 covers 100 rows: a_b, axb, bar|user and u001 to u097. Without the name with a bar 99
    // are listed, and u001 stands at index 2. The checks do not depend on which of a_b and axb
    // sorts first. Page 2 has the remaining 53, u098 to u150.
    std::vector<std::string> listed = first_names(list);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ("u001", listed.at(2));
    EXPECT_EQ("u097", listed.back());
    EXPECT_EQ(53, store_->GetUserListPage(kDomain, list, 2, "User_Name", "asc"));
    listed = first_names(list);
    EXPECT_EQ("u098", listed.front());
    EXPECT_EQ("u150", listed.back());
    EXPECT_EQ(0, store_->GetUserListPage(kDomain, list, 3, "User_Name", "asc"));
    EXPECT_TRUE(list.empty());

    // The second way to call it: the field argument carries a filter, and the order argument
    // carries both column and direction. In LIKE an underscore stands for any one character, so an
    // unescaped filter would also find axb and return 2.
    EXPECT_EQ(1, store_->GetUserListPage(kDomain, list, 1, " and User_Name like '%a_b%' ",
                                         "User_Name asc"));
    EXPECT_EQ("a_b", first_names(list).at(0));
    // The third way: with GROUP as the field, the order argument is a list of quoted names, and
    // just those users are returned.
    EXPECT_EQ(2, store_->GetUserListPage(kDomain, list, 1, "GROUP", "'u002','a_b'"));

    // Expired users first; the line carries the expiry mark in place of the two columns.
    ASSERT_GT(store_->GetUserListPage(kDomain, list, 1, "ExpireTime", "desc"), 0);
    EXPECT_EQ(0u, list.find("u150||0|||1|")) << list.substr(0, 80);

    struct Refused {
        const char* field;
        const char* order;
    };
    // Each text departs from an accepted form in one place: a second statement after the column,
    // an extra expression after the direction, a further condition after the filter. The call must
    // return 0, and the count below shows that the table and its rows are still there.
    for (const Refused& row : {Refused{"User_Name; drop table tulf_table_user", "asc"},
                               Refused{"User_Name", "asc, (select 1)"},
                               Refused{" and User_Name like '%x%' or 1=1 ", "User_Name asc"}}) {
        SCOPED_TRACE(row.field);
        EXPECT_EQ(0, store_->GetUserListPage(kDomain, list, 1, row.field, row.order));
    }
    EXPECT_EQ("153", client_->Value("select count(1) from tulf_table_user where Domain=?",
                                    {std::string(kDomain)}));
}

TEST_P(OdbcStoreTest, GroupsAndMemberships) {
    CGroup group;
    group.Max_Session_For_User = 4;
    group.Hiden_File_Show = true;
    group.Total_Receive_Bytes = 6000000000LL;
    CDirectory folder;
    folder.Path = "/srv/crew's";
    group.Folder = {folder};
    CBlockedIp address;
    address.Ip = "10.*";
    group.Blocked_Ip = {address};
    group.User = {"ann", "bob"};
    ASSERT_TRUE(store_->StoreGroup(kDomain, "crew", group, STORE_GROUP_WHOLE, ""));
    // The group passed here still lists ann and bob. In these two modes the named member alone is
    // joined or removed, so the result is bob and cid. Writing the list of the record as a whole
    // would bring ann back and lose cid.
    ASSERT_TRUE(store_->StoreGroup(kDomain, "crew", group, STORE_GROUP_MEMBER_JOINED, "cid"));
    ASSERT_TRUE(store_->StoreGroup(kDomain, "crew", group, STORE_GROUP_MEMBER_LEFT, "ann"));

    CGroup loaded;
    ASSERT_TRUE(store_->LoadGroup(kDomain, "crew", loaded));
    EXPECT_EQ("crew", loaded.Group_Name);
    EXPECT_EQ(4, loaded.Max_Session_For_User);
    EXPECT_TRUE(loaded.Hiden_File_Show);
    EXPECT_EQ(6000000000LL, loaded.Total_Receive_Bytes);
    ASSERT_EQ(1u, loaded.Folder.size());
    EXPECT_EQ("/srv/crew's", loaded.Folder[0].Path);
    ASSERT_EQ(1u, loaded.Blocked_Ip.size());
    // Sorted before comparing, because the test does not count on any order of the members.
    std::sort(loaded.User.begin(), loaded.User.end());
    EXPECT_EQ((std::vector<CStdStr>{"bob", "cid"}), loaded.User);

    CGroup counted = loaded;
    counted.Login_Count = 12;
    ASSERT_TRUE(store_->UpdateGroup(kDomain, "crew", counted));
    CGroup reloaded;
    ASSERT_TRUE(store_->LoadGroup(kDomain, "crew", reloaded));
    EXPECT_EQ(12, reloaded.Login_Count);

    // Stored with zeta first, so the sorted list below cannot come from the order of insertion. An
    // empty group is a valid record and gets its place in the list.
    for (const char* name : {"zeta", "alpha"}) {
        ASSERT_TRUE(store_->StoreGroup(kDomain, name, CGroup(), STORE_GROUP_WHOLE, ""));
    }
    CStdStr list;
    EXPECT_EQ(3, store_->GetGroupList(kDomain, list));
    EXPECT_EQ("alpha\ncrew\nzeta\n", list);
    int count = 0, pages = 0;
    store_->GetGroupPageCount(count, pages, kDomain);
    EXPECT_EQ(3, count);
    EXPECT_EQ(1, pages);

    ASSERT_TRUE(store_->DeleteGroup(kDomain, "crew"));
    CGroup gone;
    EXPECT_FALSE(store_->LoadGroup(kDomain, "crew", gone));
    // Counts without a condition: crew was the one group with members, so deleting it has to leave
    // the membership table empty.
    EXPECT_EQ("0", client_->Value("select count(1) from tulf_table_user_group"));
}

// Runs each test above once per driver. The driver's name becomes the end of the test's name, so
// it has to be unique and made of characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(Drivers, OdbcStoreTest,
                         ::testing::Values(OdbcDriver::SQLite, OdbcDriver::MariaDB),
                         [](const auto& info) { return OdbcDriverName(info.param); });

// A domain's account manager on the ODBC store, chosen by its options as at start-up.
class OdbcUserManagerTest : public UserManagerTest,
                            public ::testing::WithParamInterface<OdbcDriver> {
protected:
    // The store is registered and the options are set before a test first calls Manager(), since
    // the manager picks its store by them. Style 3 is the number TearDown clears again, so the two
    // have to stay the same.
    void SetUp() override {
        UserManagerTest::SetUp();
        source_ = std::make_unique<OdbcDataSource>(GetParam());
        if (!source_->skip().empty()) {
            GTEST_SKIP() << source_->skip();
        }
        g_RegisterOdbcAccountStore();
        SetDomainOption(DomainOption::Userdata_Access_Style, 3);
        SetDomainOption(DomainOption::ODBC_DSN_Address, CStdStr(source_->dsn()));
        SetDomainOption(DomainOption::ODBC_DSN_Username, CStdStr(source_->user()));
        SetDomainOption(DomainOption::ODBC_DSN_Password, CStdStr(source_->password()));
    }

    // The base class finishes first, while the data source still exists. The registration is not
    // tied to this fixture object, so number 3 is set back to null for the tests that follow.
    void TearDown() override {
        UserManagerTest::TearDown();
        CUserManager::RegisterStore(3, nullptr);
        source_.reset();
    }

    std::unique_ptr<OdbcDataSource> source_;
};

TEST_P(OdbcUserManagerTest, AddedUserIsStoredAndLogsInThroughAnotherManager) {
    CUser user;
    user.UserName = "o'brien";
    // The record carries the MD5 of the password, while CheckUser below is given the plain text.
    user.Password = Md5("secret");
    CDirectory home;
    home.Path = "/srv/team's files";
    home.Home_Dir = true;
    user.Folder = {home};
    Manager().AddUser(user);

    // Closes the manager that added the user, so the next call to Manager() has to get the account
    // from the data source and not from memory.
    CloseManager();
    EXPECT_EQ(OK_CHECK_CONNECTION, Manager().CheckUser("o'brien", "secret", "127.0.0.1", 1, true));
    EXPECT_EQ(ERROR_PASS, Manager().CheckUser("o'brien", "wrong", "127.0.0.1", 1, true));
    CUser copy;
    ASSERT_TRUE(Manager().GetUserCopy("o'brien", copy, false));
    ASSERT_EQ(1u, copy.Folder.size());
    EXPECT_EQ("/srv/team's files", copy.Folder[0].Path);
}

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcUserManagerTest,
                         ::testing::Values(OdbcDriver::SQLite, OdbcDriver::MariaDB),
                         [](const auto& info) { return OdbcDriverName(info.param); });

}  // namespace
