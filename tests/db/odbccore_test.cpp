#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "db/odbc_fixture.h"
#include "db/odbccore.h"

namespace {

// The wrapper on a real driver, once per driver.
class OdbcCoreTest : public ::testing::TestWithParam<OdbcDriver> {
protected:
    void SetUp() override {
        source_ = std::make_unique<OdbcDataSource>(GetParam());
        if (!source_->skip().empty()) {
            GTEST_SKIP() << source_->skip();
        }
        ASSERT_TRUE(database_.Open(source_->dsn(), source_->user(), source_->password()));
        ASSERT_TRUE(
            database_.Execute("CREATE TABLE t (name varchar (64), n int, big varchar (64))"));
    }

    std::unique_ptr<OdbcDataSource> source_;
    CODBCDatabase database_;
};

TEST_P(OdbcCoreTest, UnknownDataSourceFailsAndLeavesFreshHandles) {
    CODBCDatabase other;
    EXPECT_FALSE(other.Open("tulf_no_such_dsn", "", ""));
    EXPECT_FALSE(other.IsConnected());
    // The fresh handles connect to a real data source afterwards.
    EXPECT_TRUE(other.Open(source_->dsn(), source_->user(), source_->password()));
    EXPECT_TRUE(other.IsConnected());
}

TEST_P(OdbcCoreTest, ExecuteReportsErrorsAndUnmatchedStatements) {
    EXPECT_FALSE(database_.Execute("selec nonsense"));
    CStdStr error;
    database_.GetErrMsg(error);
    EXPECT_EQ(0u, error.find("ODBC ERROR: ")) << error;
    EXPECT_FALSE(database_.NoRowMatched());

    // An update that matches nothing is not an error and keeps the last error text.
    database_.Execute("update t set n = 1 where name = 'nobody'");
    CStdStr after;
    database_.GetErrMsg(after);
    EXPECT_EQ(error, after);
    EXPECT_EQ(0, database_.GetRowsAffected());

    ASSERT_TRUE(database_.Execute("insert into t values ('a', 1, '1')"));
    EXPECT_EQ(1, database_.GetRowsAffected());
}

// Values go to the driver bound, so quotes, backslashes and markers arrive as they are.
TEST_P(OdbcCoreTest, BoundValuesRoundTripUnchanged) {
    const std::string tricky = "it's \\ a \"test\" ?; drop table t; --";
    ASSERT_TRUE(database_.Execute("insert into t values (?, 7, ?)", {tricky, ""}));
    CODBCRecordset rows(&database_);
    ASSERT_TRUE(rows.Open("select name, n, big from t where name = ?", {tricky}));
    ASSERT_FALSE(rows.IsEof());
    CStdStr name;
    int n = 0;
    EXPECT_TRUE(rows.GetFieldValue(0, name));
    EXPECT_TRUE(rows.GetFieldValue(1, &n));
    EXPECT_EQ(tricky, name);
    EXPECT_EQ(7, n);
}

TEST_P(OdbcCoreTest, RecordsetReadsMovesAndNulls) {
    ASSERT_TRUE(database_.Execute(
        "insert into t values ('one', 1, '5000000000'), ('two', NULL, NULL), ('three', 3, '')"));
    CODBCRecordset rows(&database_);
    ASSERT_TRUE(rows.Open("select name, n, big from t order by n"));
    // NULL sorts first in both drivers.
    ASSERT_FALSE(rows.IsEof());
    int n = 42;
    EXPECT_FALSE(rows.GetFieldValue(1, &n));
    EXPECT_EQ(42, n) << "a NULL leaves the target as it was";

    ASSERT_TRUE(rows.MoveAbsolute(2));
    long long big = 0;
    EXPECT_TRUE(rows.GetFieldValue(2, &big));
    EXPECT_EQ(5000000000LL, big);
    bool flag = false;
    EXPECT_TRUE(rows.GetFieldValue(1, &flag));
    EXPECT_TRUE(flag);

    EXPECT_FALSE(rows.MoveAbsolute(10));
    EXPECT_TRUE(rows.IsEof());
    EXPECT_TRUE(rows.IsBof());

    EXPECT_EQ(3, rows.GetFieldCount());
    EXPECT_EQ(1, rows.GetFieldIndex("n"));
    EXPECT_EQ(-1, rows.GetFieldIndex("missing"));
}

TEST_P(OdbcCoreTest, EmptyAndFailingQueries) {
    CODBCRecordset empty(&database_);
    ASSERT_TRUE(empty.Open("select name from t"));
    EXPECT_TRUE(empty.IsEof());
    empty.Close();

    CODBCRecordset failing(&database_);
    EXPECT_FALSE(failing.Open("select nothing from nowhere"));
    // The failed query took the connection down; the next check says so.
    EXPECT_FALSE(database_.IsConnected());
}

// Texts come back whole, also past the 255 bytes of one read and in several bytes a character.
TEST_P(OdbcCoreTest, LongTextsReadWhole) {
    ASSERT_TRUE(database_.Execute("CREATE TABLE long_texts (text varchar (255))"));
    std::string text;
    for (int at = 0; at < 255; ++at) {
        text += at % 2 ? "é" : "x";
    }
    ASSERT_TRUE(database_.Execute("insert into long_texts values (?)", {text}));
    CODBCRecordset rows(&database_);
    ASSERT_TRUE(rows.Open("select text from long_texts"));
    ASSERT_FALSE(rows.IsEof());
    CStdStr read;
    EXPECT_TRUE(rows.GetFieldValue(0, read));
    EXPECT_EQ(text, read);
}

TEST_P(OdbcCoreTest, RolledBackStatementsLeaveNoTrace) {
    ASSERT_TRUE(database_.Execute("insert into t values ('kept', 1, '1')"));
    ASSERT_TRUE(database_.BeginTransaction());
    ASSERT_TRUE(database_.Execute("delete from t"));
    ASSERT_TRUE(database_.Rollback());
    ASSERT_TRUE(database_.BeginTransaction());
    ASSERT_TRUE(database_.Execute("insert into t values ('added', 2, '2')"));
    ASSERT_TRUE(database_.Commit());
    // Back to committing every statement on its own.
    ASSERT_TRUE(database_.Execute("insert into t values ('later', 3, '3')"));

    OdbcClient other(*source_);
    ASSERT_TRUE(other.Connected());
    EXPECT_EQ((std::vector<std::string>{"added", "kept", "later"}),
              other.Column("select name from t order by name"));
}

// MariaDB's driver does not apply a statement's query time-out: a query on a table that another
// client holds locked fails after the connection's own time-out instead of waiting for the lock.
TEST_P(OdbcCoreTest, QueryOnALockedTableFailsInsteadOfWaiting) {
    if (GetParam() != OdbcDriver::MariaDB) {
        GTEST_SKIP() << "SQLite answers a locked file through its busy time-out";
    }
    auto holder = std::make_unique<SqlClient>(source_->database());
    ASSERT_TRUE(holder->Connected());
    ASSERT_TRUE(holder->Exec("LOCK TABLES t WRITE")) << holder->Error();
    // Should the query wait anyway, the lock ends after a while so that the test ends too.
    std::mutex mutex;
    std::condition_variable answered;
    bool done = false;
    std::thread releaser([&] {
        std::unique_lock<std::mutex> lock(mutex);
        answered.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
        holder.reset();
    });
    CODBCRecordset rows(&database_);
    const bool opened = rows.Open("select name from t");
    {
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    answered.notify_one();
    releaser.join();
    EXPECT_FALSE(opened);
    CStdStr error;
    database_.GetErrMsg(error);
    EXPECT_NE(std::string::npos, error.find("Lost connection")) << error;
    // A later connection works once the lock is gone.
    EXPECT_FALSE(database_.IsConnected());
    EXPECT_TRUE(database_.Open(source_->dsn(), source_->user(), source_->password()));
    CODBCRecordset again(&database_);
    EXPECT_TRUE(again.Open("select name from t"));
}

INSTANTIATE_TEST_SUITE_P(Drivers, OdbcCoreTest,
                         ::testing::Values(OdbcDriver::SQLite, OdbcDriver::MariaDB),
                         [](const auto& info) { return OdbcDriverName(info.param); });

}  // namespace

namespace {

// Names and passwords reach the driver in a connection string; the characters that string gives
// a meaning to still log in.
TEST(OdbcConnectTest, PasswordsWithConnectionStringMarksLogIn) {
    OdbcDataSource source(OdbcDriver::MariaDB);
    if (!source.skip().empty()) {
        GTEST_SKIP() << source.skip();
    }
    const std::string dsn = source.dsn() + "_bare";
    std::ofstream(OdbcDataSource::Dir() / "odbc.ini", std::ios::app)
        << "[" << dsn << "]\nDriver=MariaDB\nServer=127.0.0.1\nPort=" << MariaDbServer::Get().port
        << "\n\n";
    const struct {
        const char* name;
        const char* password;
    } rows[] = {
        {"semicolon and equals", "a;b=c"},
        {"braces", "}{x}}"},
        {"blanks around", " pass word "},
    };
    SqlClient admin;
    ASSERT_TRUE(admin.Connected());
    int counter = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string user =
            "tulf_pw_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
        ASSERT_TRUE(admin.Exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY '" +
                               row.password + "'"))
            << admin.Error();
        CODBCDatabase database;
        EXPECT_TRUE(database.Open(dsn, user, row.password));
        CODBCDatabase wrong;
        EXPECT_FALSE(wrong.Open(dsn, user, std::string(row.password) + "x"));
        admin.Exec("DROP USER '" + user + "'@'127.0.0.1'");
    }
}

}  // namespace
