#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/domain_fixture.h"
#include "db/access_mysql_data.h"
#include "db/account_samples.h"
#include "db/mariadb_fixture.h"
#include "db/mysql_store_fixture.h"

namespace {

const char* const kStoreTables[] = {"tulf_mysqltable_user_group", "tulf_mysqltable_user",
                                    "tulf_mysqltable_dir",        "tulf_mysqltable_filemask",
                                    "tulf_mysqltable_ipmask",     "tulf_mysqltable_schedule",
                                    "tulf_mysqltable_group",      "tulf_mysqltable_dir2",
                                    "tulf_mysqltable_filemask2",  "tulf_mysqltable_ipmask2"};

// The store's record writes on the tables it makes (InnoDB) and on tables an older release made
// (MyISAM, without transactions), each with the users keeper (in staff and crew) and other (in
// crew) and their groups, written by the store.
class MysqlWriteTest : public MysqlStoreFixture, public ::testing::WithParamInterface<std::string> {
protected:
    void SetUp() override {
        MysqlStoreFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        if (GetParam() == "MyISAM") {
            for (const char* table : kStoreTables) {
                ASSERT_TRUE(sql_->Exec(std::string("alter table ") + table + " engine=MyISAM"));
            }
            store_ = MakeStore();
            ASSERT_TRUE(store_->InitDatabase());
        }
        for (const char* table : kStoreTables) {
            ASSERT_EQ(GetParam(), sql_->Value("select engine from information_schema.tables "
                                              "where table_schema=database() and table_name='" +
                                              std::string(table) + "'"))
                << table;
        }
        keeper_ = account_samples::SampleUser("keeper");
        keeper_.Group = {"staff", "crew"};
        ASSERT_TRUE(store_->StoreUser(kDomain, "keeper", keeper_));
        CUser other = account_samples::SampleUser("other");
        other.Group = {"crew"};
        ASSERT_TRUE(store_->StoreUser(kDomain, "other", other));
        CGroup staff;
        staff.User = {"keeper"};
        ASSERT_TRUE(store_->StoreGroup(kDomain, "staff", staff, STORE_GROUP_WHOLE, ""));
        crew_.User = {"keeper", "other"};
        CDirectory folder;
        folder.Path = "/srv/crew";
        crew_.Folder = {folder};
        CFileMask mask;
        mask.Mask = "*.tmp";
        crew_.File_Mask = {mask};
        ASSERT_TRUE(store_->StoreGroup(kDomain, "crew", crew_, STORE_GROUP_WHOLE, ""));
        ASSERT_EQ("3", Count("tulf_mysqltable_user_group"));
    }

    // Every row of every table, as "table|column|..." lines in an order of their own.
    std::vector<std::string> Rows() {
        std::vector<std::string> lines;
        for (const char* table : kStoreTables) {
            for (const auto& row : sql_->Query(std::string("select * from ") + table)) {
                std::string line = table;
                for (const auto& value : row) {
                    line += "|" + value.value_or("NULL");
                }
                lines.push_back(line);
            }
        }
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    CUser keeper_;
    CGroup crew_;
};

INSTANTIATE_TEST_SUITE_P(Engines, MysqlWriteTest, ::testing::Values("InnoDB", "MyISAM"),
                         [](const auto& info) { return info.param; });

// The server refuses one statement of a write half way (a trigger of the operator): the write
// answers false, every table holds what it held before, and the log has the server's reason.
TEST_P(MysqlWriteTest, AStatementRefusedHalfWayLeavesEveryRowAsItWas) {
    CUser moved = keeper_;
    moved.Folder[1].Path = "/srv/moved";
    CUser masked = keeper_;
    masked.Blocked_Ip.push_back(CBlockedIp{});
    masked.Blocked_Ip.back().Ip = "10.9.9.9";
    CUser renamed = keeper_;
    renamed.Password = "0123456789abcdef0123456789abcdef";
    CGroup fewer = crew_;
    fewer.User = {"keeper"};
    struct Case {
        const char* name;
        const char* table;
        const char* event;
        const char* refused_row;
        std::function<bool(CAccess_Mysql_Data&)> write;
    };
    const Case cases[] = {
        {"user deleted, its row refused", "tulf_mysqltable_user", "DELETE",
         "OLD.User_Name='keeper'",
         [](CAccess_Mysql_Data& store) { return store.DeleteUser(kDomain, "keeper"); }},
        {"user deleted, one folder refused", "tulf_mysqltable_dir", "DELETE",
         "OLD.DirPath='C:\\\\data\\\\shared'",
         [](CAccess_Mysql_Data& store) { return store.DeleteUser(kDomain, "keeper"); }},
        {"user deleted, its memberships refused", "tulf_mysqltable_user_group", "DELETE",
         "OLD.User_Name='keeper' and OLD.Group_Name='crew'",
         [](CAccess_Mysql_Data& store) { return store.DeleteUser(kDomain, "keeper"); }},
        {"user saved, its row refused", "tulf_mysqltable_user", "UPDATE", "OLD.User_Name='keeper'",
         [&](CAccess_Mysql_Data& store) { return store.StoreUser(kDomain, "keeper", renamed); }},
        {"user saved, a new address rule refused", "tulf_mysqltable_ipmask", "INSERT",
         "NEW.Ip='10.9.9.9'",
         [&](CAccess_Mysql_Data& store) { return store.StoreUser(kDomain, "keeper", masked); }},
        {"user saved, its folder's change refused", "tulf_mysqltable_dir", "UPDATE",
         "OLD.DirPath='C:\\\\data\\\\shared'",
         [&](CAccess_Mysql_Data& store) { return store.StoreUser(kDomain, "keeper", moved); }},
        {"group deleted, a member refused", "tulf_mysqltable_user_group", "DELETE",
         "OLD.User_Name='other'",
         [](CAccess_Mysql_Data& store) { return store.DeleteGroup(kDomain, "crew"); }},
        {"group deleted, its folder refused", "tulf_mysqltable_dir2", "DELETE",
         "OLD.Group_Name='crew'",
         [](CAccess_Mysql_Data& store) { return store.DeleteGroup(kDomain, "crew"); }},
        {"group saved, a member leaving refused", "tulf_mysqltable_user_group", "DELETE",
         "OLD.User_Name='other'",
         [&](CAccess_Mysql_Data& store) {
             return store.StoreGroup(kDomain, "crew", fewer, STORE_GROUP_WHOLE, "");
         }},
        {"group saved, a member joining refused", "tulf_mysqltable_user_group", "INSERT",
         "NEW.User_Name='newbie'",
         [&](CAccess_Mysql_Data& store) {
             return store.StoreGroup(kDomain, "crew", crew_, STORE_GROUP_MEMBER_JOINED, "newbie");
         }},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string> before = Rows();
        ASSERT_TRUE(sql_->Exec(std::string("create trigger refuse_one before ") + row.event +
                               " on " + row.table + " for each row begin if " + row.refused_row +
                               " then signal sqlstate '45000' set message_text = 'refused for "
                               "the test'; end if; end"))
            << sql_->Error();
        DomainTest::SetUp();
        g_ClearStoreRefusal();
        EXPECT_FALSE(row.write(*store_));
        ASSERT_TRUE(sql_->Exec("drop trigger refuse_one"));
        EXPECT_EQ(before, Rows());
        const std::string log = DomainLogText();
        EXPECT_NE(log.find("Database query error: refused for the test."), std::string::npos)
            << log;
        EXPECT_EQ(log.find("could not be written back"), std::string::npos) << log;
        // The server refused, it did not go away: the page points to the log.
        EXPECT_EQ(g_StoreRefusal(), "");
    }
}

// The connection goes (the server stopped, the connection killed) while a write waits in a
// statement: the write is refused, nothing is built or sent on the missing connection, and once
// the server answers again the record is as it was. In a transaction the server rolls the write
// back, so the store was not reachable; on tables without transactions a statement cut off may
// have been carried out, so the page hears that the outcome is not known.
TEST_P(MysqlWriteTest, AConnectionLostInAWriteIsRefused) {
    CUser renamed = keeper_;
    renamed.Password = "0123456789abcdef0123456789abcdef";
    CGroup fewer = crew_;
    fewer.User = {"keeper"};
    fewer.Group_Max_Session = 7;
    struct Case {
        const char* name;
        std::function<bool(CAccess_Mysql_Data&)> write;
    };
    const Case cases[] = {
        {"user saved",
         [&](CAccess_Mysql_Data& store) { return store.StoreUser(kDomain, "keeper", renamed); }},
        {"user deleted",
         [](CAccess_Mysql_Data& store) { return store.DeleteUser(kDomain, "keeper"); }},
        {"group saved",
         [&](CAccess_Mysql_Data& store) {
             return store.StoreGroup(kDomain, "crew", fewer, STORE_GROUP_WHOLE, "");
         }},
        {"group deleted",
         [](CAccess_Mysql_Data& store) { return store.DeleteGroup(kDomain, "crew"); }},
    };
    const std::vector<std::string> before = Rows();
    // Every first write of these changes waits in the server until its connection is killed.
    int triggers = 0;
    for (const std::string trigger :
         {"before update on tulf_mysqltable_user", "before delete on tulf_mysqltable_user",
          "before update on tulf_mysqltable_group", "before delete on tulf_mysqltable_group"}) {
        ASSERT_TRUE(sql_->Exec("create trigger wait_" + std::to_string(++triggers) + " " + trigger +
                               " for each row set @waited = sleep(30)"))
            << sql_->Error();
    }
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Waits out the retry interval of the outage the case before left.
        std::this_thread::sleep_for(CAccess_Mysql_Data::kRetryInterval +
                                    std::chrono::milliseconds(100));
        std::thread killer([this] {
            SqlClient watcher;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline) {
                const std::string id =
                    watcher.Value("select id from information_schema.processlist where db='" +
                                  database_->name() + "' and state='User sleep'");
                if (!id.empty()) {
                    watcher.Exec("kill connection " + id);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        g_ClearStoreRefusal();
        const bool written = row.write(*store_);
        killer.join();
        EXPECT_FALSE(written);
        EXPECT_TRUE(store_->Unreachable());
        const bool transactional = std::string(GetParam()) != "MyISAM";
        EXPECT_EQ(store_->OutcomeUnknown(), !transactional);
        EXPECT_EQ(g_StoreOutcomeUnknown(), !transactional);
        EXPECT_EQ(g_StoreRefusal(), transactional ? "the account store cannot be reached"
                                                  : "the account store stopped answering");
    }
    for (const auto& trigger : sql_->Query("select trigger_name from information_schema.triggers "
                                           "where trigger_schema=database()")) {
        ASSERT_TRUE(sql_->Exec("drop trigger " + trigger[0].value_or("")));
    }
    EXPECT_EQ(before, Rows());
    std::this_thread::sleep_for(CAccess_Mysql_Data::kRetryInterval +
                                std::chrono::milliseconds(100));
    CUser loaded;
    ASSERT_TRUE(store_->LoadUser(kDomain, "keeper", "", loaded, false));
    account_samples::ExpectSameUser(keeper_, loaded);
}

// Whatever moment a save is cut at, the account has its row and a folder, and no folder twice:
// at the start of every statement of the saves (seen by a trigger on each of the user's tables)
// both stand, and the user has no more folder rows than the two its versions hold at most.
TEST_P(MysqlWriteTest, ASaveNeverPassesThroughAStateWithoutTheAccount) {
    ASSERT_TRUE(sql_->Exec("create table witness (what varchar(64)) engine=MyISAM"));
    const std::string missing =
        "not exists (select 1 from tulf_mysqltable_user where User_Name='keeper') or not exists "
        "(select 1 from tulf_mysqltable_dir where User_Name='keeper') or (select count(*) from "
        "tulf_mysqltable_dir where User_Name='keeper') > 2";
    for (const char* table :
         {"tulf_mysqltable_user", "tulf_mysqltable_dir", "tulf_mysqltable_ipmask",
          "tulf_mysqltable_filemask", "tulf_mysqltable_schedule", "tulf_mysqltable_user_group"}) {
        for (const std::string event : {"insert", "update", "delete"}) {
            const std::string name = std::string("seen_") + (table + 16) + "_" + event;
            ASSERT_TRUE(sql_->Exec("create trigger " + name + " before " + event + " on " + table +
                                   " for each row insert into witness select '" + table + " " +
                                   event + "' from dual where " + missing))
                << sql_->Error();
        }
    }
    CUser changed = keeper_;
    changed.Password = "0123456789abcdef0123456789abcdef";
    changed.Folder[0].Path = "/srv/elsewhere";
    changed.Folder.pop_back();
    changed.Blocked_Ip[0].Ip = "10.1.1.*";
    changed.File_Mask.clear();
    changed.Group = {"crew", "web"};
    changed.Access_Schedule[0].TimeTo = "18:00:00";
    for (const CUser* user : {&changed, &keeper_, &changed}) {
        ASSERT_TRUE(store_->StoreUser(kDomain, "keeper", *user));
        CUser loaded;
        ASSERT_TRUE(store_->LoadUser(kDomain, "keeper", "", loaded, false));
        account_samples::ExpectSameUser(*user, loaded);
    }
    EXPECT_EQ("0", Count("witness"));
    EXPECT_EQ("1", Count("tulf_mysqltable_dir where User_Name='keeper'"));
}

// Rows of users and groups that do not exist (left by a cut write of an older release, or named
// by a script before it made the account) are named at the start and left; a user or group
// made under such a name replaces them.
TEST_P(MysqlWriteTest, RowsOfMissingAccountsAreNamedAtTheStartAndReplacedByANewAccount) {
    for (const char* rows :
         {"insert into tulf_mysqltable_dir (Domain,User_Name,DirPath) values "
          "('testdomain','ghost','/stale'),('otherdomain','elsewhere','/x')",
          "insert into tulf_mysqltable_user_group values ('testdomain','phantom','crew'),"
          "('testdomain','keeper','gone'),('otherdomain','phantom2','crew')",
          "insert into tulf_mysqltable_ipmask2 (Domain,Group_Name,Ip) values "
          "('testdomain','lost','10.0.0.1')"}) {
        ASSERT_TRUE(sql_->Exec(rows)) << sql_->Error();
    }
    DomainTest::SetUp();
    ASSERT_TRUE(MakeStore()->InitDatabase());
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("Rows that belong to no account are left as they are (they grant nothing, "
                       "and an account made under such a name replaces them): folders, rules or "
                       "schedules of missing users ghost; folders or rules of missing groups "
                       "lost; memberships of missing users phantom; memberships in missing "
                       "groups gone."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("elsewhere"), std::string::npos) << log;
    EXPECT_EQ("2", Count("tulf_mysqltable_dir where DirPath in ('/stale','/x')"));

    CUser ghost = account_samples::SampleUser("ghost");
    ghost.Group.clear();
    ASSERT_TRUE(store_->StoreUser(kDomain, "ghost", ghost));
    CUser phantom = account_samples::SampleUser("phantom");
    phantom.Group.clear();
    ASSERT_TRUE(store_->StoreUser(kDomain, "phantom", phantom));
    CGroup gone;
    ASSERT_TRUE(store_->StoreGroup(kDomain, "gone", gone, STORE_GROUP_WHOLE, ""));
    CGroup lost;
    ASSERT_TRUE(store_->StoreGroup(kDomain, "lost", lost, STORE_GROUP_WHOLE, ""));
    EXPECT_EQ("0", Count("tulf_mysqltable_dir where DirPath='/stale'"));
    EXPECT_EQ("0", Count("tulf_mysqltable_user_group where User_Name='phantom' or "
                         "Group_Name='gone'"));
    EXPECT_EQ("0", Count("tulf_mysqltable_ipmask2"));
    DomainTest::SetUp();
    ASSERT_TRUE(MakeStore()->InitDatabase());
    EXPECT_EQ(DomainLogText().find("Rows that belong to no account"), std::string::npos)
        << DomainLogText();
}

}  // namespace
