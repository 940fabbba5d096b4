/*
 * Adds an account through the account manager and checks that it lands in MariaDB tables and works
 * for a second manager. The fixture creates a scratch database, registers the MySQL store and sets
 * the domain's connection options, all before the test body first calls Manager(). The test then
 * reads the rows over an SQL connection of its own. With no server running it is skipped.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "accounts/user_manager_fixture.h"
#include "config/option_table.h"
#include "db/access_mysql_data.h"
#include "db/mariadb_fixture.h"

namespace {

// A domain's account manager on the MySQL store, chosen by its options as at start-up.
class MysqlUserManagerTest : public UserManagerTest {
protected:
    void SetUp() override {
        UserManagerTest::SetUp();
        if (!MariaDbServer::Get().Running()) {
            GTEST_SKIP() << "no MariaDB server (scripts/install-deps.sh installs mariadb-server)";
        }
        database_ = std::make_unique<ScratchDatabase>();
        ASSERT_TRUE(database_->Created());
        g_RegisterMysqlAccountStore();
        const MariaDbServer& server = MariaDbServer::Get();
        SetDomainOption(DomainOption::MYSQL_Address, CStdStr("127.0.0.1"));
        SetDomainOption(DomainOption::MYSQL_Port, server.port);
        SetDomainOption(DomainOption::MYSQL_Username, CStdStr(server.user));
        SetDomainOption(DomainOption::MYSQL_Password, CStdStr(server.password));
        SetDomainOption(DomainOption::MYSQL_DatabaseName, CStdStr(database_->name()));
    }

    // This runs after a skipped set-up too; database_ is then still null and the reset does
    // nothing. The base class finishes first, so the database is dropped last.
    void TearDown() override {
        UserManagerTest::TearDown();
        database_.reset();
    }

    std::unique_ptr<ScratchDatabase> database_;
};

TEST_F(MysqlUserManagerTest, AddedUserIsStoredAndLogsInThroughAnotherManager) {
    CUser user;
    user.UserName = "o'brien";
    user.Password = Md5("secret");
    CDirectory home;
    home.Path = "/srv/team's files";
    home.Home_Dir = true;
    user.Folder = {home};
    Manager().AddUser(user);

    SqlClient sql(database_->name());
    // MariaDB receives \' and reads it as one apostrophe. Value gives "" for a missing row, so an
    // account that was not stored fails here.
    EXPECT_EQ(Md5("secret"),
              sql.Value("select Password from tulf_mysqltable_user where Domain='testdomain' "
                        "and User_Name='o\\'brien'"));
    EXPECT_EQ("/srv/team's files",
              sql.Value("select DirPath from tulf_mysqltable_dir where User_Name='o\\'brien'"));

    // A fresh manager, as on another server, finds the account in the database.
    CloseManager();
    EXPECT_EQ(OK_CHECK_CONNECTION, Manager().CheckUser("o'brien", "secret", "127.0.0.1", 1, true));
    EXPECT_EQ(ERROR_PASS, Manager().CheckUser("o'brien", "wrong", "127.0.0.1", 1, true));
    CUser copy;
    ASSERT_TRUE(Manager().GetUserCopy("o'brien", copy, false));
    ASSERT_EQ(1u, copy.Folder.size());
    EXPECT_EQ("/srv/team's files", copy.Folder[0].Path);
}

}  // namespace
