#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "config/system_log.h"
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

// Rows the database refuses are counted and named in the system log twice: when the loss
// begins, and with how many were lost once rows are taken again.
TEST_F(AuditDb, LostRowsAreLoggedWhenTheLossBeginsAndWhenItEnds) {
    CSingletonBase<CSystemLog>::instance();
    CAuditWriter writer;
    writer.Add(row_of("before"));
    writer.Flush();
    // Inserts fail as they do on a full disk.
    ASSERT_EQ(SQLiteConnection().db_execute("CREATE TRIGGER refuse BEFORE INSERT ON tulf_dblogs "
                                            "BEGIN SELECT RAISE(ABORT, 'refused'); END"),
              SQLITE_OK);
    for (int i = 0; i < 3; ++i) {
        writer.Add(row_of("lost"));
        writer.Flush();
    }
    const auto log = [] {
        return std::string(CSingletonBase<CSystemLog>::instance()->GetAllLog());
    };
    EXPECT_NE(log().find("The audit database " + SQLiteConnection::DatabasePath() +
                         " did not take 1 row (constraint failed); rows are lost until it takes "
                         "them again"),
              std::string::npos)
        << log();
    EXPECT_EQ(log().find("did not take", log().find("did not take") + 1), std::string::npos)
        << "the first loss only";

    ASSERT_EQ(SQLiteConnection().db_execute("DROP TRIGGER refuse"), SQLITE_OK);
    writer.Add(row_of("after"));
    writer.Flush();
    EXPECT_NE(log().find("The audit database takes rows again; 3 rows could not be written "
                         "before and are lost."),
              std::string::npos)
        << log();
    EXPECT_EQ(writer.Failed(), 3);
    EXPECT_EQ(stored_audit_users(), (std::vector<std::string>{"before", "after"}));
    CSingletonBase<CSystemLog>::uninstance();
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

namespace {

constexpr int64_t kSignIn = 0;
constexpr int64_t kDownload = 8;
constexpr int64_t kUpload = 10;

AuditRow audit_row(const std::string& domain, const std::string& user, int64_t action,
                   const std::string& file_name) {
    AuditRow row;
    row.domain = domain;
    row.user = user;
    row.action = action;
    row.file_name = file_name;
    return row;
}

// The stored rows of an account, by kind: sign-ins and the others.
std::pair<int64_t, int64_t> rows_of(const std::string& domain, const std::string& user) {
    SQLiteConnection db;
    EXPECT_TRUE(db.db_query(
        "SELECT count(*), coalesce(sum(f_action = 0), 0) FROM tulf_dblogs WHERE f_domain = ? AND "
        "f_username = ?",
        {domain, user}));
    const int64_t all = db.db_get_result_int(0, 0);
    const int64_t sign_ins = db.db_get_result_int(0, 1);
    return {sign_ins, all - sign_ins};
}

bool has_file_row(const std::string& user, const std::string& file_name) {
    SQLiteConnection db;
    EXPECT_TRUE(
        db.db_query("SELECT count(*) FROM tulf_dblogs WHERE f_username = ? AND f_filename = ? AND "
                    "f_action <> 0",
                    {user, file_name}));
    return db.db_get_result_int(0, 0) == 1;
}

}  // namespace

// An account that downloads a file and then signs in and out until the table passes its bound
// loses sign-in rows: its own download row stays, and so do the other accounts' transfers.
TEST_F(AuditDb, ASignInFloodKeepsTheRowOfTheAccountsOwnTransfer) {
    constexpr int64_t kBound = 200;
    CAuditWriter writer(kBound);
    for (int account = 0; account < 20; ++account) {
        const std::string user = "user" + std::to_string(account);
        for (int i = 0; i < 5; ++i) {
            writer.Add(audit_row("d", user, kSignIn, ""));
        }
        for (int i = 0; i < 4; ++i) {
            writer.Add(audit_row("d", user, kUpload, "up" + std::to_string(i)));
        }
    }
    writer.Add(audit_row("d", "demo", kDownload, "secret.txt"));
    for (int i = 0; i < 600; ++i) {
        writer.Add(audit_row("d", "demo", kSignIn, ""));
        // Written as the daemon writes them: a few at a time, each write held to the bound.
        if (i % 50 == 0) {
            writer.Flush();
        }
    }
    writer.Flush();
    SQLiteConnection db;
    EXPECT_LE(db.count_audit_rows(), kBound);
    EXPECT_TRUE(has_file_row("demo", "secret.txt"));
    EXPECT_GT(rows_of("d", "demo").first, 0);
    for (int account = 0; account < 20; ++account) {
        EXPECT_EQ(rows_of("d", "user" + std::to_string(account)).second, 4) << account;
    }
    EXPECT_EQ(writer.Failed(), 0);
}

// Many accounts of one domain flooding sign-ins take their own domain's rows, not another
// domain's, whose one account holds more rows than any of them.
TEST_F(AuditDb, ManyAccountsOfOneDomainTakeTheirDomainsRowsOnly) {
    constexpr int64_t kBound = 300;
    CAuditWriter writer(kBound);
    for (int i = 0; i < 100; ++i) {
        writer.Add(audit_row("other", "carol", kSignIn, ""));
    }
    writer.Flush();
    for (int round = 0; round < 20; ++round) {
        for (int account = 0; account < 40; ++account) {
            writer.Add(audit_row("d", "u" + std::to_string(account), kSignIn, ""));
        }
        writer.Flush();
    }
    SQLiteConnection db;
    EXPECT_LE(db.count_audit_rows(), kBound);
    EXPECT_EQ(rows_of("other", "carol").first, 100);
    EXPECT_EQ(writer.Failed(), 0);
}

// A sign-in flood in one domain takes that domain's sign-in rows, never another domain's
// downloads, however many rows of the table those hold.
TEST_F(AuditDb, ASignInFloodInOneDomainKeepsAnotherDomainsTransferRows) {
    constexpr int64_t kBound = 300;
    CAuditWriter writer(kBound);
    for (int i = 0; i < 200; ++i) {
        writer.Add(audit_row("other", "carol", kDownload, "down" + std::to_string(i)));
    }
    writer.Flush();
    for (int i = 0; i < 400; ++i) {
        writer.Add(audit_row("d", "demo", kSignIn, ""));
        if (i % 50 == 0) {
            writer.Flush();
        }
    }
    writer.Flush();
    SQLiteConnection db;
    EXPECT_LE(db.count_audit_rows(), kBound);
    EXPECT_EQ(rows_of("other", "carol").second, 200);
    EXPECT_GT(rows_of("d", "demo").first, 0);
    EXPECT_EQ(writer.Failed(), 0);
}

// Of two domains left with as many sign-in rows, the one whose rows came first gives up the row
// more, whatever their names.
TEST_F(AuditDb, TiesOfATrimGoToTheDomainWhoseRowsCameFirst) {
    constexpr int64_t kBound = 100;
    CAuditWriter writer(kBound);
    for (const char* domain : {"zz", "aa"}) {
        for (int i = 0; i < 50; ++i) {
            writer.Add(audit_row(domain, "u", kSignIn, ""));
        }
        writer.Flush();
    }
    // One row more takes the table past its bound: 11 rows go to leave 90.
    writer.Add(audit_row("mm", "u", kSignIn, ""));
    writer.Flush();
    EXPECT_EQ(rows_of("zz", "u").first, 44);
    EXPECT_EQ(rows_of("aa", "u").first, 45);
    EXPECT_EQ(rows_of("mm", "u").first, 1);
}

// A file made by an earlier version (the same table, its indexes not yet made) opens, and a
// write past the bound trims it as any other.
TEST_F(AuditDb, AFileOfAnEarlierVersionOpensAndIsTrimmed) {
    SQLiteConnection().db_disconnect();
    {
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(Path("Log/audit_db").c_str(), &raw), SQLITE_OK);
        const std::string create =
            "DROP TABLE tulf_dblogs;"
            "CREATE TABLE tulf_dblogs ( f_id INTEGER PRIMARY KEY, f_domain TEXT NOT NULL, "
            "f_username TEXT NOT NULL, f_action INTEGER DEFAULT '0' NOT NULL, f_protocol INTEGER "
            "DEFAULT '0' NOT NULL, f_time DATETIME DEFAULT '' NOT NULL, f_filename TEXT DEFAULT "
            "'', f_filepath TEXT DEFAULT '', f_oldfilepath TEXT DEFAULT '', f_filesize INTEGER "
            "DEFAULT '0' NOT NULL, f_clientinfo TEXT DEFAULT '', f_dir TEXT DEFAULT '', f_ip TEXT "
            "DEFAULT '');"
            "INSERT INTO tulf_dblogs (f_domain, f_username, f_action, f_filename) VALUES "
            "('d', 'demo', 8, 'old.txt');"
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 120) "
            "INSERT INTO tulf_dblogs (f_domain, f_username, f_action) SELECT 'd', 'demo', 0 FROM "
            "n;";
        char* error = nullptr;
        EXPECT_EQ(sqlite3_exec(raw, create.c_str(), nullptr, nullptr, &error), SQLITE_OK)
            << (error ? error : "");
        sqlite3_free(error);
        sqlite3_close(raw);
    }
    CAuditWriter writer(100);
    writer.Add(audit_row("d", "demo", kSignIn, ""));
    writer.Flush();
    SQLiteConnection db;
    EXPECT_EQ(db.count_audit_rows(), 90);
    EXPECT_TRUE(has_file_row("demo", "old.txt"));
    EXPECT_EQ(writer.Failed(), 0);
}
