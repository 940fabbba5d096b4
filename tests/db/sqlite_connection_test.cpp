#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "db/audit_writer.h"
#include "db/sqlite_connection.h"
#include "support/installation_dir.h"

namespace fs = boost::filesystem;

namespace {

// The connection and the option store are process-wide: every test closes both, so the next
// test opens the database its own installation directory names.
class AuditDb : public InstallationDirTest {
protected:
    void SetUp() override {
        InstallationDirTest::SetUp();
        fs::create_directories(Path("Log"));
    }

    void TearDown() override {
        SQLiteConnection().db_disconnect();
        CSingletonBase<CGlobalOptionManager>::uninstance();
        InstallationDirTest::TearDown();
    }

    static void SetFileName(const std::string& name) {
        CSingletonBase<CGlobalOptionManager>::instance()->SetOption(
            GlobalOption::AuditDatabaseFilename, CStdStr(name));
    }

    static std::set<std::string> Names(const char* type) {
        SQLiteConnection db;
        std::set<std::string> names;
        EXPECT_TRUE(db.db_query(std::string("SELECT name FROM sqlite_master WHERE type='") + type +
                                "' AND name NOT LIKE 'sqlite_%'"));
        for (unsigned row = 0; row < db.db_num_rows(); ++row) {
            names.insert(db.db_get_result_str(row, 0));
        }
        return names;
    }

    static std::string Pragma(const char* name) {
        SQLiteConnection db;
        EXPECT_TRUE(db.db_query(std::string("PRAGMA ") + name));
        return db.db_get_result_str(0, 0);
    }

    static unsigned FileMode(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777;
    }
};

}  // namespace

TEST_F(AuditDb, FirstOpenMakesTableIndexesAndOwnerOnlyFileInLog) {
    SQLiteConnection db;
    ASSERT_NE(SQLiteConnection::conn, nullptr);
    EXPECT_EQ(Names("table"), (std::set<std::string>{"tulf_dblogs"}));
    EXPECT_EQ(Names("index"), (std::set<std::string>{"tulf_dblogs_index_7", "tulf_dblogs_index_8",
                                                     "tulf_dblogs_index_9", "tulf_dblogs_index_10",
                                                     "tulf_dblogs_index_11"}));
    ASSERT_TRUE(db.db_query("SELECT sql FROM sqlite_master WHERE name='tulf_dblogs'"));
    const std::string create = db.db_get_result_str(0, 0);
    EXPECT_EQ(
        create.rfind("CREATE TABLE tulf_dblogs ( \r\n \t\t\t\t\t f_id INTEGER PRIMARY KEY,", 0), 0u)
        << create;
    EXPECT_NE(create.find("f_ip TEXT DEFAULT ''\r\n \t\t\t\t\t )"), std::string::npos) << create;
    EXPECT_EQ(FileMode(Path("Log/audit_db")), 0600u);
}

TEST_F(AuditDb, FileThatOthersCouldReadIsMadeOwnerOnly) {
    SQLiteConnection().db_disconnect();
    ::chmod(Path("Log/audit_db").c_str(), 0644);
    SQLiteConnection db;
    ASSERT_NE(SQLiteConnection::conn, nullptr);
    EXPECT_EQ(FileMode(Path("Log/audit_db")), 0600u);
}

// A crash during an insert must not damage the file: a journal and synced writes.
TEST_F(AuditDb, WritesThroughAJournalWithNormalSync) {
    EXPECT_EQ(Pragma("journal_mode"), "wal");
    EXPECT_EQ(Pragma("synchronous"), "1");
}

TEST_F(AuditDb, FileNameOption) {
    struct Case {
        const char* name;
        std::string option;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"bare name lies in Log", "events_db", "Log/events_db"},
        {"name with a slash is used as it is", "other/audit.sqlite", "other/audit.sqlite"},
    };
    fs::create_directories(Path("other"));
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SetFileName(row.option);
        SQLiteConnection db;
        ASSERT_NE(SQLiteConnection::conn, nullptr);
        EXPECT_TRUE(fs::exists(Path(row.expected)));
        EXPECT_EQ(Names("table"), (std::set<std::string>{"tulf_dblogs"}));
        db.db_disconnect();
    }
}

// Values are bound: quotes, semicolons and SQL in names and paths are stored as they are and
// never run.
TEST_F(AuditDb, InsertStoresHostileValuesAsData) {
    AuditRow row;
    row.domain = "d1";
    row.user = "bob'); DROP TABLE tulf_dblogs; --";
    row.action = 9;
    row.protocol = 1;
    row.file_name = "";
    row.file_path = "/new 'name'.txt";
    row.old_file_path = "/old; name.txt";
    row.file_size = 0;
    row.dir = "/it's";
    row.ip = "127.0.0.1";
    SQLiteConnection db;
    ASSERT_TRUE(db.insert_audit_row(row));
    ASSERT_TRUE(db.db_query(
        "SELECT f_domain, f_username, f_action, f_protocol, f_filename, f_filepath, "
        "f_oldfilepath, f_filesize, f_clientinfo, f_dir, f_ip, f_time FROM tulf_dblogs"));
    ASSERT_EQ(db.db_num_rows(), 1u);
    const std::vector<std::string> expected = {"d1",          row.user,          "9", "1", "",
                                               row.file_path, row.old_file_path, "0", "",  row.dir,
                                               "127.0.0.1"};
    for (unsigned column = 0; column < expected.size(); ++column) {
        EXPECT_EQ(db.db_get_result_str(0, column), expected[column]) << "column " << column;
    }
    EXPECT_EQ(db.db_get_result_str(0, 11).size(), std::string("2026-01-01 00:00:00").size());
    EXPECT_EQ(Names("table"), (std::set<std::string>{"tulf_dblogs"}));
}

TEST_F(AuditDb, UnopenableFileLeavesNoConnectionAndExecuteDoesNothing) {
    SetFileName("missing/dir/audit_db");
    SQLiteConnection db;
    EXPECT_EQ(SQLiteConnection::conn, nullptr);
    EXPECT_EQ(db.db_connect(), 0);
    EXPECT_EQ(db.db_execute("DELETE FROM tulf_dblogs"), 0);
    EXPECT_FALSE(db.db_query("SELECT 1"));
    EXPECT_FALSE(db.insert_audit_row(AuditRow()));
}

TEST_F(AuditDb, DisconnectClosesAndNextHandleReopens) {
    {
        SQLiteConnection db;
        ASSERT_NE(SQLiteConnection::conn, nullptr);
        ASSERT_TRUE(db.insert_audit_row(AuditRow{"d", "u", 0, 0, "f", "/f", "", 3, "/", "ip", ""}));
        EXPECT_EQ(db.db_disconnect(), 0);
        EXPECT_EQ(SQLiteConnection::conn, nullptr);
    }
    SQLiteConnection db;
    ASSERT_NE(SQLiteConnection::conn, nullptr);
    ASSERT_TRUE(db.db_query("SELECT f_filesize FROM tulf_dblogs"));
    EXPECT_EQ(db.db_get_result_int(0, 0), 3);
}

namespace {

std::vector<std::string> stored_audit_users() {
    SQLiteConnection db;
    std::vector<std::string> users;
    EXPECT_TRUE(db.db_query("SELECT f_username, f_time FROM tulf_dblogs ORDER BY f_id"));
    for (unsigned row = 0; row < db.db_num_rows(); ++row) {
        users.push_back(db.db_get_result_str(row, 0));
    }
    return users;
}

AuditRow row_of(const std::string& user) {
    AuditRow row;
    row.domain = "d";
    row.user = user;
    row.action = 10;
    return row;
}

}  // namespace

// Rows from several threads all arrive, each thread's in its order, stamped when added.
TEST_F(AuditDb, RowsFromManyThreadsAllArriveInTheirOrder) {
    CAuditWriter writer;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&writer, t] {
            for (int i = 0; i < 300; ++i) {
                writer.Add(row_of(std::to_string(t) + ":" + std::to_string(i)));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    writer.Flush();
    const std::vector<std::string> users = stored_audit_users();
    ASSERT_EQ(users.size(), 1200u);
    std::vector<int> next(4, 0);
    for (const std::string& user : users) {
        const int t = user[0] - '0';
        EXPECT_EQ(user.substr(2), std::to_string(next[static_cast<size_t>(t)]++));
    }
    SQLiteConnection db;
    ASSERT_TRUE(db.db_query("SELECT count(*) FROM tulf_dblogs WHERE length(f_time) = 19"));
    EXPECT_EQ(db.db_get_result_int(0, 0), 1200);
    EXPECT_EQ(writer.Failed(), 0);
}

// Stopping writes what is queued; a row added after the stop is written at once.
TEST_F(AuditDb, StopLosesNothing) {
    CAuditWriter writer;
    for (int i = 0; i < 50; ++i) {
        writer.Add(row_of("queued"));
    }
    writer.Stop();
    EXPECT_EQ(stored_audit_users().size(), 50u);
    writer.Add(row_of("late"));
    EXPECT_EQ(stored_audit_users().size(), 51u);
    EXPECT_EQ(stored_audit_users().back(), "late");
}

// Past its bound the table loses the oldest rows of the account that holds the most: a flood of
// one account removes its own rows, not those of the others.
TEST_F(AuditDb, PastItsBoundAFloodRemovesItsOwnOldestRows) {
    constexpr int64_t kBound = 100;
    CAuditWriter writer(kBound);
    const auto add = [&writer](const std::string& domain, const std::string& user, int number) {
        AuditRow row = row_of(user);
        row.domain = domain;
        row.file_name = std::to_string(number);
        writer.Add(row);
    };
    for (int i = 0; i < 10; ++i) {
        add("d", "alice", i);
    }
    for (int i = 0; i < 30; ++i) {
        // The same name in another domain is another account.
        add("e", "mallory", i);
    }
    for (int i = 0; i < 400; ++i) {
        add("d", "mallory", i);
    }
    writer.Flush();
    SQLiteConnection db;
    EXPECT_LE(db.count_audit_rows(), kBound);
    ASSERT_TRUE(db.db_query(
        "SELECT f_domain || ':' || f_username, count(*), min(CAST(f_filename AS INTEGER)), "
        "max(CAST(f_filename AS INTEGER)) FROM tulf_dblogs GROUP BY f_domain, f_username "
        "ORDER BY 1"));
    ASSERT_EQ(db.db_num_rows(), 3u);
    EXPECT_EQ(db.db_get_result_str(0, 0), "d:alice");
    EXPECT_EQ(db.db_get_result_int(0, 1), 10);
    EXPECT_EQ(db.db_get_result_str(1, 0), "d:mallory");
    const int64_t kept = db.db_get_result_int(1, 1);
    EXPECT_GT(kept, 0);
    // Its newest rows, without a gap.
    EXPECT_EQ(db.db_get_result_int(1, 3), 399);
    EXPECT_EQ(db.db_get_result_int(1, 2), 400 - kept);
    EXPECT_EQ(db.db_get_result_str(2, 0), "e:mallory");
    EXPECT_EQ(db.db_get_result_int(2, 1), 30);
    EXPECT_EQ(writer.Failed(), 0);
}
