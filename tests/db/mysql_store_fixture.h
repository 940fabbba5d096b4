#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "accounts/domain_fixture.h"
#include "db/access_mysql_data.h"
#include "db/mariadb_fixture.h"

// A store of the test domain on a database of its own on the test server, and a client of its
// own on that database.
class MysqlStoreFixture : public DomainTest {
protected:
    void SetUp() override {
        DomainTest::SetUp();
        if (!MariaDbServer::Get().Running()) {
            GTEST_SKIP() << "no MariaDB server (scripts/install-deps.sh installs mariadb-server)";
        }
        database_ = std::make_unique<ScratchDatabase>();
        ASSERT_TRUE(database_->Created());
        store_ = MakeStore();
        ASSERT_TRUE(store_->InitDatabase());
        sql_ = std::make_unique<SqlClient>(database_->name());
        ASSERT_TRUE(sql_->Connected());
    }

    void TearDown() override {
        store_.reset();
        sql_.reset();
        database_.reset();
    }

    // Another store on the same database, as a second server sharing it would have.
    std::unique_ptr<CAccess_Mysql_Data> MakeStore() {
        const MariaDbServer& server = MariaDbServer::Get();
        return std::make_unique<CAccess_Mysql_Data>(kDomain, "127.0.0.1", server.port, server.user,
                                                    server.password, database_->name(), "");
    }

    std::string Count(const std::string& table, const std::string& condition = "") {
        return sql_->Value("select count(*) from " + table +
                           (condition.empty() ? "" : " where " + condition));
    }

    std::unique_ptr<ScratchDatabase> database_;
    std::unique_ptr<CAccess_Mysql_Data> store_;
    std::unique_ptr<SqlClient> sql_;
};
