/*
 * Exercises the MySQL account store against a real MariaDB server, and against listening or closed
 * local ports where no server should answer. Most tests write users or groups through store_, then
 * read them back through the store or straight from the tables with sql_, so an error made alike
 * in writing and reading still shows. Tests on shared data open a second or third store on the
 * same database with MakeStore. Failure tests check three things together: the return value, the
 * account left behind, and the text in the domain log or the refusal. The fixture is expected to
 * have created the tables before a MysqlStoreTest body runs.
 */
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/domain_fixture.h"
#include "accounts/slapd_fixture.h"
#include "config/option_table.h"
#include "db/access_mysql_data.h"
#include "db/account_samples.h"
#include "db/mariadb_fixture.h"
#include "db/mysql_store_fixture.h"

namespace {

class MysqlStoreTest : public MysqlStoreFixture {
protected:
    static CUser SampleUser(const std::string& name) { return account_samples::SampleUser(name); }
    static void ExpectSameUser(const CUser& expected, const CUser& actual) {
        account_samples::ExpectSameUser(expected, actual);
    }

    // Without a found pointer a failed load is itself a test failure, named after the account.
    // Tests that expect a missing or unreadable account pass the pointer and judge the result
    // themselves.
    CUser Load(const std::string& name, bool* found = nullptr) {
        CUser user;
        const bool loaded = store_->LoadUser(kDomain, name, "", user, false);
        if (found) {
            *found = loaded;
        } else {
            EXPECT_TRUE(loaded) << name;
        }
        return user;
    }
};

TEST_F(MysqlStoreTest, InitDatabaseCreatesTheLayoutOnceAndLeavesItAlone) {
    const SqlClient::Rows columns = sql_->Query(
        "select column_name from information_schema.columns where table_schema='" +
        database_->name() + "' and table_name='tulf_mysqltable_dir' order by ordinal_position");
    std::vector<std::string> names;
    for (const auto& row : columns) {
        // A null column name would become an empty string here, so it shows up as a mismatch in
        // the list below instead of throwing.
        names.push_back(row[0].value_or(""));
    }
    // The order counts as well as the names: the query sorts by ordinal_position, so a column
    // added in another place fails this comparison.
    EXPECT_EQ(names,
              (std::vector<std::string>{
                  "Domain", "User_Name", "DirPath", "DirAlias", "Home_Dir", "File_Read",
                  "File_Write", "File_Append", "File_Delete", "Directory_List", "Directory_Rename",
                  "Directory_Make", "Directory_Delete", "File_Rename", "Zip_File", "Unzip_File"}));
    // Value hands the result back as text, which is why numbers are compared as strings
    // throughout.
    EXPECT_EQ("56", sql_->Value("select count(*) from information_schema.columns where "
                                "table_schema='" +
                                database_->name() + "' and table_name='tulf_mysqltable_user'"));
    EXPECT_EQ("0", Count("tulf_mysqltable_upgrade411"));

    // A later start changes nothing and runs the one-time key switch no more.
    CUser user = SampleUser("keyholder");
    // Key login is switched off on purpose. If the second InitDatabase ran the key switch again,
    // it could turn this setting back on, and the 0 expected below would be lost.
    user.EnableSSHPublicKeyAuth = false;
    ASSERT_TRUE(store_->StoreUser(kDomain, "keyholder", user));
    ASSERT_TRUE(MakeStore()->InitDatabase());
    // No where clause is needed, as keyholder is the only account in the table.
    EXPECT_EQ("0", sql_->Value("select EnableSSHPubKeyAuth from tulf_mysqltable_user"));
    EXPECT_EQ(std::string::npos, DomainLogText().find("Failed to initialize"));
}

TEST_F(MysqlStoreTest, InitDatabaseUpgradesAnOlderUserTable) {
    // The fixture has already built the current layout. Both tables must go: the user table to
    // make room for the old one, and the upgrade table so that InitDatabase treats this database
    // as one not yet upgraded.
    ASSERT_TRUE(sql_->Exec("drop table tulf_mysqltable_user, tulf_mysqltable_upgrade411"));
    // This older layout has six columns and lacks EnableWeblink, EnableUplink and
    // EnableSSHPubKeyAuth, which the checks below read. They can only come from the upgrade.
    ASSERT_TRUE(sql_->Exec(
        "create table tulf_mysqltable_user (Domain varchar(64) NOT NULL, User_Name varchar(64) "
        "NOT NULL, EnableAccount int(11) default '1', EnablePassword int(11) default '1', "
        "Password varchar(64) NOT NULL, SSHPublicKeyPath varchar(255) default '') "
        "ENGINE=MyISAM DEFAULT CHARSET=utf8"));
    // The two rows differ only in name and key path. After the upgrade 'old', with /k.pub, must
    // have key login on, and 'nokey', with an empty path, must have it off.
    ASSERT_TRUE(
        sql_->Exec("insert into tulf_mysqltable_user values "
                   "('testdomain','old','1','1','x','/k.pub'),"
                   "('testdomain','nokey','1','1','x','')"));
    ASSERT_TRUE(MakeStore()->InitDatabase());
    EXPECT_EQ("1", sql_->Value("select EnableWeblink from tulf_mysqltable_user where "
                               "User_Name='old'"));
    EXPECT_EQ("1", sql_->Value("select EnableUplink from tulf_mysqltable_user where "
                               "User_Name='old'"));
    EXPECT_EQ("1", sql_->Value("select EnableSSHPubKeyAuth from tulf_mysqltable_user where "
                               "User_Name='old'"));
    EXPECT_EQ("0", sql_->Value("select EnableSSHPubKeyAuth from tulf_mysqltable_user where "
                               "User_Name='nokey'"));
}

// Names and texts with the characters a cleaning by deletion loses come back unchanged, and
// names that differ only by them stay different accounts.
TEST_F(MysqlStoreTest, TextsRoundTripExactly) {
    struct Case {
        const char* name;
        std::string user_name;
    };
    // Several rows work as pairs or edge cases. "obrien" is what "o'brien" becomes if the quote is
    // deleted, so the two would collide. A trailing backslash, left unescaped, would swallow the
    // closing quote of the SQL text.
    const Case cases[] = {
        {"plain", "alice"},
        {"single quote", "o'brien"},
        {"quote removed", "obrien"},
        {"double quote", "say \"hi\""},
        {"backslash", "dom\\user"},
        {"trailing backslash", "tail\\"},
        {"injection", "x' or '1'='1"},
        {"non-ASCII", "Zoë"},
    };
    // All names are stored before any is loaded. Loading straight after each store would miss a
    // later name overwriting an earlier one.
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CUser user = SampleUser(row.user_name);
        ASSERT_TRUE(store_->StoreUser(kDomain, row.user_name, user));
    }
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        ExpectSameUser(SampleUser(row.user_name), Load(row.user_name));
    }
    // Eight names must give eight rows; fewer would mean that two of them were folded into one
    // account.
    EXPECT_EQ(std::to_string(std::size(cases)), Count("tulf_mysqltable_user"));
    // Read with plain SQL, so the quote in the path is seen as it lies in the table and not after
    // the store's own decoding. In the statement the name is written o\'brien, and Home_Dir=1
    // picks the home folder out of the user's folder rows.
    EXPECT_EQ("/srv/team's files",
              sql_->Value("select DirPath from tulf_mysqltable_dir where User_Name='o\\'brien' "
                          "and Home_Dir=1"));
}

TEST_F(MysqlStoreTest, DeleteUserRemovesOnlyThatUsersRows) {
    ASSERT_TRUE(store_->StoreUser(kDomain, "o'brien", SampleUser("o'brien")));
    ASSERT_TRUE(store_->StoreUser(kDomain, "obrien", SampleUser("obrien")));
    ASSERT_TRUE(store_->DeleteUser(kDomain, "o'brien"));
    // Starts as true, so the false expected below can only come from the load.
    bool found = true;
    Load("o'brien", &found);
    EXPECT_FALSE(found);
    ExpectSameUser(SampleUser("obrien"), Load("obrien"));
    // The load above only shows that the account row is gone. Rows left in these tables would be
    // picked up by a later account of the same name.
    for (const char* table :
         {"tulf_mysqltable_dir", "tulf_mysqltable_ipmask", "tulf_mysqltable_filemask",
          "tulf_mysqltable_schedule", "tulf_mysqltable_user_group"}) {
        SCOPED_TRACE(table);
        EXPECT_EQ("0", Count(table, "User_Name='o\\'brien'"));
    }
}

// A write the store refuses, or that the server rejects half way, leaves the account as it was.
TEST_F(MysqlStoreTest, FailedStoreKeepsTheOldAccount) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because none of these lambdas captures anything; one
        // that did would not convert to it.
        void (*change)(CUser&);
        const char* log;
    };
    // The first three cases exceed a column width by one character, such as 256 against 255, and
    // are refused by the store with a message naming the column. The other three pass that check
    // and fail in the server, after some of the account may already have been written.
    const Case cases[] = {
        {"folder path longer than its column",
         [](CUser& user) { user.Folder[0].Path = std::string(256, 'p'); },
         "DirPath is longer than 255"},
        {"group name longer than its column",
         [](CUser& user) { user.Group.push_back(std::string(65, 'g')); },
         "Group_Name is longer than 64"},
        {"address mask longer than its column",
         [](CUser& user) { user.Blocked_Ip[0].Ip = std::string(129, '1'); },
         "Ip is longer than 128"},
        // utf8 columns hold no four-byte characters: the server refuses the folder rows after
        // the account row went in.
        {"folder the server rejects",
         [](CUser& user) { user.Folder[0].Alias = "\xF0\x9F\x98\x80"; }, "Database query error: "},
        // On a later row of a table without transactions the server would store "????" with a
        // warning instead.
        {"folder the server would change",
         [](CUser& user) {
             // The first folder is changed to a valid new path and the second is the one rejected.
             // If the failed write were not undone, /srv/new would remain in the first folder.
             user.Folder[0].Path = "/srv/new";
             user.Folder[1].Alias = "\xF0\x9F\x98\x80";
         },
         "Database query error: "},
        {"group row the server rejects",
         [](CUser& user) { user.Group.insert(user.Group.begin(), "\xF0\x9F\x98\x80"); },
         "Database query error: "},
    };
    const CUser old = SampleUser("keeper");
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Stored afresh for each case, which also shows that the store still accepts writes after
        // the failure before it.
        ASSERT_TRUE(store_->StoreUser(kDomain, "keeper", old));
        CUser changed = old;
        // The password changes along with the faulty field, so an account row that was updated
        // before a list row failed is caught by the comparison with old.
        changed.Password = "0123456789abcdef0123456789abcdef";
        row.change(changed);
        EXPECT_FALSE(store_->StoreUser(kDomain, "keeper", changed));
        ExpectSameUser(old, Load("keeper"));
        EXPECT_NE(std::string::npos, DomainLogText().find(row.log)) << DomainLogText();
    }
}

TEST_F(MysqlStoreTest, NamesLongerThanTheirColumnAreRefused) {
    // The longest name that fits must be accepted, and the same name with one more character
    // refused, which pins the limit from both sides.
    const std::string longest(CAccess_Mysql_Data::kNameWidth, 'n');
    EXPECT_TRUE(store_->StoreUser(kDomain, longest, SampleUser(longest)));
    ExpectSameUser(SampleUser(longest), Load(longest));

    const std::string overlong = longest + "x";
    EXPECT_FALSE(store_->StoreUser(kDomain, overlong, SampleUser(overlong)));
    bool found = true;
    Load(overlong, &found);
    EXPECT_FALSE(found);
    // The shortened name was not written either.
    EXPECT_EQ("1", Count("tulf_mysqltable_user"));

    CGroup group;
    // Groups obey the same name limit as users, and a refused group must leave no row either.
    EXPECT_FALSE(store_->StoreGroup(kDomain, overlong, group, STORE_GROUP_WHOLE, ""));
    EXPECT_EQ("0", Count("tulf_mysqltable_group"));
}

// Without the list rows an account would log in with fewer restrictions than it has.
TEST_F(MysqlStoreTest, LoadFailsWhenAListCannotBeRead) {
    ASSERT_TRUE(store_->StoreUser(kDomain, "masked", SampleUser("masked")));
    CGroup group;
    group.Folder.push_back(CDirectory{});
    ASSERT_TRUE(store_->StoreGroup(kDomain, "staff", group, STORE_GROUP_WHOLE, ""));
    struct Case {
        const char* table;
        bool user_loads;
        bool group_loads;
    };
    // Each table is needed only by the records that use it. Address masks and schedules belong to
    // users, dir2 to groups, and user_group holds the memberships that both read, so losing it
    // fails both loads.
    const Case cases[] = {
        {"tulf_mysqltable_ipmask", false, true},
        {"tulf_mysqltable_schedule", false, true},
        {"tulf_mysqltable_user_group", false, false},
        {"tulf_mysqltable_dir2", true, false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.table);
        // Renaming makes every query on the table fail while its rows are kept, so a missing table
        // can be told apart from an empty list.
        ASSERT_TRUE(sql_->Exec(std::string("rename table ") + row.table + " to moved_away"));
        bool found = false;
        Load("masked", &found);
        CGroup loaded;
        EXPECT_EQ(row.user_loads, found);
        EXPECT_EQ(row.group_loads, store_->LoadGroup(kDomain, "staff", loaded));
        // Moved back before the next round, so that each case has exactly one table missing and
        // the name moved_away is free again.
        ASSERT_TRUE(sql_->Exec(std::string("rename table moved_away to ") + row.table));
    }
    EXPECT_NE(std::string::npos, DomainLogText().find("Database query error: "));
}

// A text longer than its column is refused before anything is written, and the page learns
// which and its limit, in characters; one that fits exactly is stored whole.
TEST_F(MysqlStoreTest, TextsLongerThanTheirColumnAreRefused) {
    // Each "é" takes two bytes in UTF-8, so this text has 65 characters but 130 bytes. The refusal
    // must speak of 65, which a count of bytes would get wrong.
    std::string accents;
    for (int at = 0; at < 65; ++at) {
        accents += "é";
    }
    struct Case {
        const char* name;
        // A std::function and not a plain pointer, because the case for the name captures accents.
        std::function<void(CUser&)> change;
        const char* refusal;
    };
    const Case cases[] = {
        {"memo", [](CUser& user) { user.NotesMemo = std::string(600, 'm'); },
         "the memo has 600 characters; the account store takes at most 512"},
        {"name in characters", [&](CUser& user) { user.NotesName = accents; },
         "the name has 65 characters; the account store takes at most 64"},
        {"expiry time", [](CUser& user) { user.ExpireTime = std::string(33, '9'); },
         "the expiry time has 33 characters; the account store takes at most 32"},
        {"schedule", [](CUser& user) { user.Access_Schedule[0].TimeTo = std::string(33, '9'); },
         "a schedule's end time has 33 characters; the account store takes at most 32"},
        {"file name rule", [](CUser& user) { user.File_Mask[0].Mask = std::string(129, '*'); },
         "a file name rule has 129 characters; the account store takes at most 128"},
    };
    const CUser old = SampleUser("writer");
    ASSERT_TRUE(store_->StoreUser(kDomain, "writer", old));
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CUser changed = old;
        row.change(changed);
        // Cleared each time so that a refusal left by the previous case cannot pass for this one.
        g_ClearStoreRefusal();
        EXPECT_FALSE(store_->StoreUser(kDomain, "writer", changed));
        EXPECT_EQ(g_StoreRefusal(), row.refusal);
        ExpectSameUser(old, Load("writer"));
    }
    CUser longest = old;
    longest.NotesMemo = std::string(512, 'm');
    // Cuts to 128 bytes, which is 64 characters of two bytes each. That is exactly the limit,
    // although a limit counted in bytes would refuse it.
    longest.NotesName = accents.substr(0, 64 * 2);
    ASSERT_TRUE(store_->StoreUser(kDomain, "writer", longest));
    ExpectSameUser(longest, Load("writer"));
}

// The sort field, the direction, the filter and the name list reach the server only in the
// shapes the list knows; anything else is refused and changes nothing.
TEST_F(MysqlStoreTest, UserListAcceptsOnlyKnownOrders) {
    for (const std::string name : {"amy", "bob", "o'brien", "zed"}) {
        CUser user = SampleUser(name);
        user.LoginCount = static_cast<int>(name.size());
        // Every user gets the same past expiry time, but only zed has expiry enabled. This is what
        // puts zed first in the "expired first" case, so the sort has to weigh the switch and not
        // the date alone.
        user.EnableExpire = name == "zed";
        user.ExpireTime = "2001-02-03 04:05:06";
        ASSERT_TRUE(store_->StoreUser(kDomain, name, user));
    }
    struct Case {
        const char* name;
        std::string field;
        std::string order;
        // Holds just the leading names, so a case may leave the order of the rest open. "expired
        // first" names only zed, since the other three have no defined order among themselves.
        std::vector<std::string> first_names;  // empty: refused
    };
    const Case cases[] = {
        {"name ascending", "User_Name", "asc", {"amy", "bob", "o'brien", "zed"}},
        {"name descending", "User_Name", "DESC", {"zed", "o'brien", "bob", "amy"}},
        {"expired first", "ExpireTime", "desc", {"zed"}},
        {"name list", "GROUP", "'bob','o''brien'", {"bob", "o'brien"}},
        {"filter", " and User_Name like '%b%' ", "User_Name desc", {"o'brien", "bob"}},
        {"filter wildcard is literal", " and User_Name like '%_%' ", "User_Name asc", {}},
        {"unknown column", "Password", "asc", {}},
        {"statement in the field", "User_Name; drop table tulf_mysqltable_dir", "asc", {}},
        {"statement in the direction", "User_Name", "asc; drop table tulf_mysqltable_dir", {}},
        {"condition in the name list", "GROUP", "'bob') or ('1'='1", {}},
        {"condition in the filter", " and User_Name like '%' or '1'='1%' ", "User_Name asc", {}},
        {"subquery in the order", " and User_Name like '%b%' ", "(select 1) asc", {}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        CStdStr list;
        const int lines = store_->GetUserListPage(kDomain, list, 1, row.field, row.order);
        std::vector<std::string> names;
        // Takes the text before the first '|' of each line as the name. The walk relies on every
        // line ending in a newline, because start moves on to the character after it.
        for (size_t start = 0; start < list.size();) {
            const size_t end = list.find('\n', start);
            const std::string line = list.substr(start, end - start);
            names.push_back(line.substr(0, line.find('|')));
            start = end + 1;
        }
        EXPECT_EQ(static_cast<int>(names.size()), lines);
        // Cuts the result to the number of expected names. A result shorter than expected stays
        // short, so the comparison still fails.
        names.resize(std::min(names.size(), row.first_names.size()));
        EXPECT_EQ(row.first_names, names) << list;
    }
    // All four users, with two folder rows each, must still be there after the cases that carry a
    // drop statement or an extra condition.
    EXPECT_EQ("4", Count("tulf_mysqltable_user"));
    EXPECT_EQ("8", Count("tulf_mysqltable_dir"));
}

TEST_F(MysqlStoreTest, UserListLineAndPages) {
    // This name contains '|', the character that separates the fields of a list line.
    CUser expired = SampleUser("old|timer");
    ASSERT_TRUE(store_->StoreUser(kDomain, "old|timer", expired));
    expired.ExpireTime = "2001-02-03 04:05:06";
    ASSERT_TRUE(store_->StoreUser(kDomain, "expired", expired));
    CStdStr list;
    // Two accounts are stored but one is listed: "old|timer" is left out, as its name would shift
    // the fields of its line. The record stored as "expired" was made for another name, so the
    // name in the line is the one passed to StoreUser.
    EXPECT_EQ(1, store_->GetUserList(kDomain, list));
    EXPECT_EQ("expired|127.0.0.1|33|31|32|1|1|123|9000000000|1|5|34|35||2024-01-02 03:04:05\n",
              list);

    // Both start at 7 so that values left untouched would show. The count covers both accounts,
    // including the one the list leaves out: two users make one page, and after the deletions no
    // users make no pages.
    int count = 7, pages = 7;
    store_->GetPageCount(count, pages, kDomain);
    EXPECT_EQ(2, count);
    EXPECT_EQ(1, pages);
    ASSERT_TRUE(store_->DeleteUser(kDomain, "expired"));
    ASSERT_TRUE(store_->DeleteUser(kDomain, "old|timer"));
    store_->GetPageCount(count, pages, kDomain);
    EXPECT_EQ(0, count);
    EXPECT_EQ(0, pages);
}

// Two servers on one database: the statistics each gathered add up instead of the last write
// winning, while the current values are plain settings.
TEST_F(MysqlStoreTest, StatisticsOfTwoStoresAddUp) {
    CUser user = SampleUser("shared");
    ASSERT_TRUE(store_->StoreUser(kDomain, "shared", user));
    std::unique_ptr<CAccess_Mysql_Data> other = MakeStore();
    // Both stores load the same starting values before either writes. Each update is then measured
    // against what that store last loaded or wrote.
    CUser here = Load("shared");
    CUser there;
    ASSERT_TRUE(other->LoadUser(kDomain, "shared", "", there, false));

    here.LoginCount += 2;
    here.TotalSentBytes += 1000;
    there.LoginCount += 5;
    there.TotalReceivedBytes += 70;
    there.LastLoginIp = "127.0.0.9";
    ASSERT_TRUE(store_->UpdateUser(kDomain, "shared", here));
    ASSERT_TRUE(other->UpdateUser(kDomain, "shared", there));
    // The record now stands 3 above the start, but 2 of these were written by the first update, so
    // only 1 more may be added.
    here.LoginCount += 1;
    ASSERT_TRUE(store_->UpdateUser(kDomain, "shared", here));

    // Read by a third store: a load resets what the loading store has counted as written.
    CUser stored;
    ASSERT_TRUE(MakeStore()->LoadUser(kDomain, "shared", "", stored, false));
    // The logins add up as 2 from here, 5 from there and 1 from the second update, which makes 8.
    // The sent and received bytes were each changed on one side only, and the other side's update
    // must not undo them.
    EXPECT_EQ(user.LoginCount + 8, stored.LoginCount);
    EXPECT_EQ(user.TotalSentBytes + 1000, stored.TotalSentBytes);
    EXPECT_EQ(user.TotalReceivedBytes + 70, stored.TotalReceivedBytes);
    EXPECT_EQ("127.0.0.1", stored.LastLoginIp);

    // A settings change through one server keeps what the other counted meanwhile.
    there.LoginCount += 4;
    ASSERT_TRUE(other->UpdateUser(kDomain, "shared", there));
    here.Password = "00000000000000000000000000000000";
    // This record knows of only 3 new logins, while the table holds 8 plus the 4 just added.
    // Storing the new password must leave the 12 standing and not write the lower number back.
    ASSERT_TRUE(store_->StoreUser(kDomain, "shared", here));
    EXPECT_EQ(std::to_string(user.LoginCount + 12),
              sql_->Value("select LoginCount from tulf_mysqltable_user"));

    CGroup group;
    ASSERT_TRUE(store_->StoreGroup(kDomain, "crew", group, STORE_GROUP_WHOLE, ""));
    CGroup group_here, group_there;
    ASSERT_TRUE(store_->LoadGroup(kDomain, "crew", group_here));
    ASSERT_TRUE(other->LoadGroup(kDomain, "crew", group_there));
    // Both stores loaded the group at zero, so 3 and 4 must give 7. Only the other store counts
    // sent bytes, and they stay at 10.
    group_here.Login_Count = 3;
    group_there.Login_Count = 4;
    group_there.Total_Send_Bytes = 10;
    ASSERT_TRUE(store_->UpdateGroup(kDomain, "crew", group_here));
    ASSERT_TRUE(other->UpdateGroup(kDomain, "crew", group_there));
    CGroup group_stored;
    ASSERT_TRUE(MakeStore()->LoadGroup(kDomain, "crew", group_stored));
    EXPECT_EQ(7, group_stored.Login_Count);
    EXPECT_EQ(10, group_stored.Total_Send_Bytes);
}

TEST_F(MysqlStoreTest, UpdateUserOfAMissingUserSucceedsAndWritesNothing) {
    // Unlike StoreUser, an update never creates the account. Statistics that arrive after a user
    // was deleted therefore cannot bring the user back.
    EXPECT_TRUE(store_->UpdateUser(kDomain, "nobody", SampleUser("nobody")));
    EXPECT_EQ("0", Count("tulf_mysqltable_user"));
}

TEST_F(MysqlStoreTest, GroupRecordsAndMemberships) {
    CGroup group;
    group.User = {"amy", "o'brien"};
    group.Group_Max_Session = 9;
    group.Send_Message = true;
    // Larger than 4294967295, the most that 32 bits hold, so a narrower column or variable would
    // return another number.
    group.Total_Receive_Bytes = 5000000000LL;
    // The path stays empty on purpose: a folder row with only an alias must be kept and loaded
    // like any other.
    CDirectory empty_path;
    empty_path.Alias = "it's";
    group.Folder = {empty_path};
    CFileMask mask;
    mask.Mask = "*.b'ak";
    group.File_Mask = {mask};
    ASSERT_TRUE(store_->StoreGroup(kDomain, "it's", group, STORE_GROUP_WHOLE, ""));

    CGroup loaded;
    ASSERT_TRUE(store_->LoadGroup(kDomain, "it's", loaded));
    // The name was never set in the record; the load fills it in from the name it was asked for.
    EXPECT_EQ("it's", loaded.Group_Name);
    EXPECT_EQ(9, loaded.Group_Max_Session);
    EXPECT_TRUE(loaded.Send_Message);
    EXPECT_EQ(5000000000LL, loaded.Total_Receive_Bytes);
    ASSERT_EQ(1u, loaded.Folder.size());
    EXPECT_EQ("", loaded.Folder[0].Path);
    EXPECT_EQ("it's", loaded.Folder[0].Alias);
    ASSERT_EQ(1u, loaded.File_Mask.size());
    EXPECT_EQ("*.b'ak", loaded.File_Mask[0].Mask);
    EXPECT_EQ((std::vector<CStdStr>{"amy", "o'brien"}), loaded.User);

    struct Step {
        const char* name;
        int operation;
        const char* member;
        std::vector<CStdStr> members;
    };
    // Each step starts from the members the previous one left: amy and o'brien, then o'brien
    // alone, then o'brien and zed, the same two again after the repeated join, and finally nobody.
    // The order of the steps therefore matters.
    const Step steps[] = {
        {"member leaves", STORE_GROUP_MEMBER_LEFT, "amy", {"o'brien"}},
        {"member joins", STORE_GROUP_MEMBER_JOINED, "zed", {"o'brien", "zed"}},
        {"member joins twice", STORE_GROUP_MEMBER_JOINED, "zed", {"o'brien", "zed"}},
        {"whole group without members", STORE_GROUP_WHOLE, "", {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        CGroup record = loaded;
        record.User = step.members;
        ASSERT_TRUE(store_->StoreGroup(kDomain, "it's", record, step.operation, step.member));
        CGroup again;
        ASSERT_TRUE(store_->LoadGroup(kDomain, "it's", again));
        // Sorted because the order of members is not what is tested here; the expected lists are
        // written in sorted order to match.
        std::sort(again.User.begin(), again.User.end());
        EXPECT_EQ(step.members, again.User);
        // Every step writes the group record again, so a store that added the folder without
        // removing the old row would show two or more here.
        EXPECT_EQ(1u, again.Folder.size());
    }

    // A rejected write puts the old rows and members back.
    CGroup members = loaded;
    // The last step emptied the group, so the two members are put back first. Otherwise the check
    // after the rejected write could not show that they survived.
    ASSERT_TRUE(store_->StoreGroup(kDomain, "it's", members, STORE_GROUP_WHOLE, ""));
    CGroup broken = members;
    // The session limit and the joining member are valid changes, and only the alias is rejected.
    // Afterwards the limit must be 9 again and "new" must not be a member.
    broken.Group_Max_Session = 1;
    broken.Folder[0].Alias = "\xF0\x9F\x98\x80";
    EXPECT_FALSE(store_->StoreGroup(kDomain, "it's", broken, STORE_GROUP_MEMBER_JOINED, "new"));
    CGroup kept;
    ASSERT_TRUE(store_->LoadGroup(kDomain, "it's", kept));
    std::sort(kept.User.begin(), kept.User.end());
    EXPECT_EQ(9, kept.Group_Max_Session);
    EXPECT_EQ((std::vector<CStdStr>{"amy", "o'brien"}), kept.User);
    EXPECT_EQ("it's", kept.Folder[0].Alias);

    CStdStr list;
    EXPECT_EQ(1, store_->GetGroupList(kDomain, list));
    EXPECT_EQ("it's\n", list);
    ASSERT_TRUE(store_->DeleteGroup(kDomain, "it's"));
    CGroup gone;
    EXPECT_FALSE(store_->LoadGroup(kDomain, "it's", gone));
    // Deleting the group must also remove its membership rows, or a later group of the same name
    // would start with the old members.
    EXPECT_EQ("0", Count("tulf_mysqltable_user_group"));
}

TEST_F(MysqlStoreTest, ReconnectsAfterClose) {
    ASSERT_TRUE(store_->StoreUser(kDomain, "amy", SampleUser("amy")));
    store_->Close();
    // The second close finds nothing open and must not log another disconnect. The first and last
    // occurrence of the message being at the same place proves that there is only one.
    store_->Close();
    const std::string log = DomainLogText();
    ASSERT_NE(std::string::npos, log.find("Mysql database disconnected."));
    EXPECT_EQ(log.find("Mysql database disconnected."), log.rfind("Mysql database disconnected."));
    // No call reopens the store explicitly; the load has to connect again by itself.
    ExpectSameUser(SampleUser("amy"), Load("amy"));
}

// The factory defaults, and a database name that would break out of its quotes, connect
// nowhere.
class MysqlStoreSettingsTest : public DomainTest {};

TEST_F(MysqlStoreSettingsTest, UnsafeSettingsConnectNowhere) {
    struct Case {
        const char* name;
        std::string user;
        std::string password;
        std::string database;
        const char* log;
    };
    const Case cases[] = {
        {"default root without password", "root", "", "tulf_database", "not configured"},
        {"backquote in the database name", "tulf", "secret", "x`; DROP DATABASE `y",
         "contains a backquote"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh listener per case stands in for the server. With a port that really accepts
        // connections, a count of zero shows that the store refused the settings before dialling,
        // and not that the connection failed.
        SilentListener server;
        ASSERT_GT(server.port(), 0);
        CAccess_Mysql_Data store(kDomain, "127.0.0.1", server.port(), row.user, row.password,
                                 row.database, "");
        EXPECT_FALSE(store.InitDatabase());
        CUser user;
        // Every later call must hold to the refusal too, not just the opening one.
        EXPECT_FALSE(store.LoadUser(kDomain, "amy", "", user, false));
        EXPECT_EQ(0, server.Accepted());
        EXPECT_NE(std::string::npos, DomainLogText().find(row.log)) << DomainLogText();
    }
    SilentListener server;
    // The static connection test takes its settings directly, without a store, so it needs the
    // same check. An empty database name is refused as well.
    EXPECT_FALSE(
        CAccess_Mysql_Data::TestConnection("127.0.0.1", server.port(), "tulf", "x", "a`b", ""));
    EXPECT_FALSE(
        CAccess_Mysql_Data::TestConnection("127.0.0.1", server.port(), "tulf", "x", "", ""));
    EXPECT_EQ(0, server.Accepted());
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

// A server that is down: every call fails as unanswered, and the outage is one log line however
// many calls meet it.
TEST_F(MysqlStoreSettingsTest, AServerThatIsDownIsUnreachableAndLoggedOnce) {
    int port = 0;
    {
        // The listener only serves to find a free port. It is closed at the end of this block, so
        // that connecting to the port afterwards is refused.
        SilentListener closed;
        port = closed.port();
    }
    ASSERT_GT(port, 0);
    CAccess_Mysql_Data store(kDomain, "127.0.0.1", port, "tulf", "secret", "tulf_database", "");
    for (int call = 0; call < 3; ++call) {
        CUser user;
        EXPECT_FALSE(store.LoadUser(kDomain, "amy", "", user, false));
        EXPECT_TRUE(store.Unreachable());
    }
    EXPECT_EQ(Occurrences(DomainLogText(), "Failed to connect to mysql database"), 1u)
        << DomainLogText();
}

// A database the store could not reach when it was opened (here, one not made yet) gets its
// tables at the first call that reaches it, and until then the store says since when it is
// unreachable; a login then learns that there is no such user, not that the store is down.
TEST_F(MysqlStoreTest, AStoreUnreachableAtItsOpeningMakesItsTablesOnceItIsReached) {
    const MariaDbServer& server = MariaDbServer::Get();
    // Drops the database from its destructor, so it is removed even when an ASSERT leaves the test
    // early. It is declared before the store, which is therefore destroyed first and no longer
    // uses the database when it is dropped.
    struct DropLater {
        std::string name;
        ~DropLater() { SqlClient().Exec("DROP DATABASE IF EXISTS `" + name + "`"); }
    } late{database_->name() + "_late"};
    CAccess_Mysql_Data store(kDomain, "127.0.0.1", server.port, server.user, server.password,
                             late.name, "");
    // Fetched once, before the outage begins, and called again later: it must follow the store's
    // present state, giving a time during the outage and 0 after it.
    const CAccess_Data_Interface::OutageClock since = store.OutageSince();
    ASSERT_TRUE(since);
    EXPECT_FALSE(store.InitDatabase());
    EXPECT_TRUE(store.Unreachable());
    EXPECT_NE(since(), 0);

    ASSERT_TRUE(sql_->Exec("CREATE DATABASE `" + late.name + "`"));
    // After a failed connection the store waits for a retry interval before it tries again. This
    // call skips the wait, so the next load really reaches the server.
    store.RetryNow();
    CUser user;
    // The load fails in both states, so its result alone says nothing. Unreachable tells "no such
    // user" apart from "no answer".
    EXPECT_FALSE(store.LoadUser(kDomain, "amy", "", user, false));
    EXPECT_FALSE(store.Unreachable()) << DomainLogText();
    EXPECT_EQ(since(), 0);
    // InitDatabase is not called a second time; the load itself must have created all the tables
    // before running its query.
    EXPECT_EQ("11", sql_->Value("select count(*) from information_schema.tables where "
                                "table_schema='" +
                                late.name + "'"));
    EXPECT_EQ(std::string::npos, DomainLogText().find("Database query error")) << DomainLogText();
}

// A table another client holds locked: the read gives up after the query time-out instead of
// waiting for the lock, once logged; once the lock is gone the store answers again and says so.
TEST_F(MysqlStoreTest, ALockedTableEndsTheQueryAtItsTimeout) {
    ASSERT_TRUE(store_->StoreUser(kDomain, "amy", SampleUser("amy")));
    bool found = true;
    Load("nobody", &found);
    EXPECT_FALSE(found);
    EXPECT_FALSE(store_->Unreachable()) << "no such user is an answer";

    // The lock belongs to the connection of sql_, so the store, on its own connection, has to wait
    // for it.
    ASSERT_TRUE(sql_->Exec("lock tables tulf_mysqltable_user write"));
    // The first call runs into the time-out and the second falls within the same outage. Both must
    // report it, but only one query error may be logged.
    for (int call = 0; call < 2; ++call) {
        Load("amy", &found);
        EXPECT_FALSE(found);
        EXPECT_TRUE(store_->Unreachable());
    }
    ASSERT_TRUE(sql_->Exec("unlock tables"));
    // The server is tried again once the retry interval has passed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    CUser loaded;
    // Polls because the moment of the next retry is up to the store. If it never recovers, the
    // loop ends after 30 seconds and the comparison below fails on an empty record instead of the
    // test hanging.
    while (!store_->LoadUser(kDomain, "amy", "", loaded, false) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ExpectSameUser(SampleUser("amy"), loaded);
    EXPECT_FALSE(store_->Unreachable());
    const std::string log = DomainLogText();
    EXPECT_EQ(Occurrences(log, "Database query error: "), 1u) << log;
    const size_t failed = log.find("Database query error: ");
    // Searched from the position of the error onward, so that a connect message from before the
    // outage does not count as the recovery.
    EXPECT_NE(log.find("Mysql database connected successfully.", failed), std::string::npos) << log;
}

TEST_F(MysqlStoreTest, TestConnectionReachesTheServer) {
    const MariaDbServer& server = MariaDbServer::Get();
    EXPECT_TRUE(CAccess_Mysql_Data::TestConnection("127.0.0.1", server.port, server.user,
                                                   server.password, database_->name(), ""));
    // Only the password differs from the call above, so the failure must come from the server
    // rejecting the login.
    EXPECT_FALSE(CAccess_Mysql_Data::TestConnection("127.0.0.1", server.port, server.user, "wrong",
                                                    database_->name(), ""));
}

}  // namespace
