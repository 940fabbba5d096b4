/*
 * Runs SQLiteBookmark against real SQLite files in a temporary installation: what the first open
 * creates, how old link files are imported, how results are read, how text is escaped or bound,
 * and what happens when the database cannot be opened or is locked. The instances share the static
 * connection SQLiteBookmark::conn, and constructing one opens the database if that has not been
 * done. Files that an open should see must therefore be written before the first instance, and a
 * test that wants a second open has to disconnect explicitly.
 */
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>

#include "db/sqlite_bookmark.h"
#include "support/installation_dir.h"

namespace fs = boost::filesystem;

namespace {

// The connection is process-wide: every test closes it, so the first instance of the next test
// opens the database of that test's own installation directory.
class BookmarkDb : public InstallationDirTest {
protected:
    // Any instance can close the shared connection, so a temporary is enough. It goes before the
    // base class's tear-down, so that the connection is closed by the time the base finishes with
    // the test.
    void TearDown() override {
        SQLiteBookmark().db_disconnect();
        InstallationDirTest::TearDown();
    }

    // The type is pasted into the SQL, so pass only a plain literal such as "table" or "index".
    // SQLite's own objects are listed too: an AUTOINCREMENT column would add sqlite_sequence and
    // break the exact comparisons made with this set.
    static std::set<std::string> Names(const char* type) {
        SQLiteBookmark db;
        std::set<std::string> names;
        EXPECT_TRUE(
            db.db_query(std::string("SELECT name FROM sqlite_master WHERE type='") + type + "'"));
        for (unsigned row = 0; row < db.db_num_rows(); ++row) {
            names.insert(db.db_get_result_str(row, 0));
        }
        return names;
    }

    static unsigned FileMode(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        // The mask drops the file type bits, so a regular file's 0100600 compares as 0600.
        return info.st_mode & 0777;
    }
};

// LinkRows fills this by position, and as each field is a string, a changed order here would still
// compile but put values under the wrong names.
struct LinkRow {
    std::string domain, user, is_uplink, count, filename, filepath, filesize, expire, created;
};

// Rows are keyed by f_weblink, so the size of the map counts distinct links. Update time, client
// info and e-mail are checked here and not returned, as an imported row has the same values for
// them whatever its file held: the creation time again and two empty texts.
std::map<std::string, LinkRow> LinkRows() {
    SQLiteBookmark db;
    std::map<std::string, LinkRow> rows;
    EXPECT_TRUE(db.db_query(
        "SELECT f_weblink, f_domain, f_username, f_is_uplink, f_count, f_filename, f_filepath, "
        "f_filesize, f_expire_time, f_create_time, f_update_time, f_clientinfo, f_email "
        "FROM tulf_weblink"));
    for (unsigned r = 0; r < db.db_num_rows(); ++r) {
        EXPECT_EQ(db.db_get_result_str(r, 9), db.db_get_result_str(r, 10));
        EXPECT_EQ(db.db_get_result_str(r, 11), "");
        EXPECT_EQ(db.db_get_result_str(r, 12), "");
        rows[db.db_get_result_str(r, 0)] = {
            db.db_get_result_str(r, 1), db.db_get_result_str(r, 2), db.db_get_result_str(r, 3),
            db.db_get_result_str(r, 4), db.db_get_result_str(r, 5), db.db_get_result_str(r, 6),
            db.db_get_result_str(r, 7), db.db_get_result_str(r, 8), db.db_get_result_str(r, 9)};
    }
    return rows;
}

}  // namespace

TEST_F(BookmarkDb, FirstOpenMakesTablesIndexesAndOwnerOnlyFile) {
    SQLiteBookmark db;
    ASSERT_NE(SQLiteBookmark::conn, nullptr);
    EXPECT_EQ(Names("table"), (std::set<std::string>{"tulf_bookmark", "tulf_weblink"}));
    EXPECT_EQ(Names("index"),
              (std::set<std::string>{"tulf_bookmark_index_1", "tulf_bookmark_index_2",
                                     "tulf_bookmark_index_3", "tulf_weblink_index_1",
                                     "tulf_weblink_index_2", "tulf_weblink_index_3"}));
    // The exact mode matters: group or other bits would let other accounts on the machine read the
    // links and bookmarks.
    EXPECT_EQ(FileMode(Path("Data/bookmark_db")), 0600u);

    // Crash safety: a write-ahead log that is synced, never a missing journal.
    ASSERT_TRUE(db.db_query("PRAGMA journal_mode"));
    EXPECT_EQ(db.db_get_result_str(0, 0), "wal");
    ASSERT_TRUE(db.db_query("PRAGMA synchronous"));
    // SQLite reports the level as a number; 1 is NORMAL.
    EXPECT_EQ(db.db_get_result_str(0, 0), "1");
    ASSERT_TRUE(db.db_query("PRAGMA page_size"));
    EXPECT_EQ(db.db_get_result_str(0, 0), "1024");

    // The insert makes sure that there is a log file to look at. SQLite gives the -wal file the
    // mode of the database file, so the mode has to be right before the log is made.
    ASSERT_EQ(db.db_execute("INSERT INTO tulf_bookmark VALUES (NULL, 'd', 'u', '/a')"), 0);
    EXPECT_EQ(FileMode(Path("Data/bookmark_db-wal")), 0600u);

    ASSERT_TRUE(db.db_query("SELECT f_directory FROM tulf_bookmark"));
    EXPECT_EQ(db.db_get_result_str(0, 0), "/a");
    // f_directory is left out here, so the query on f_id=2 below sees the column's default, "/".
    // The first insert passed NULL as its id and got 1, which makes this row 2.
    ASSERT_EQ(db.db_execute("INSERT INTO tulf_bookmark (f_domain, f_username) VALUES ('d','u')"),
              0);
    EXPECT_EQ(db.db_insert_result(""), 2);
    EXPECT_EQ(db.db_get_affected_rows(), 1);
    ASSERT_TRUE(db.db_query("SELECT f_directory FROM tulf_bookmark WHERE f_id=2"));
    EXPECT_EQ(db.db_get_result_str(0, 0), "/");
}

TEST_F(BookmarkDb, ExistingDatabaseFileGetsOwnerOnlyMode) {
    {
        // The first open creates the file and the disconnect lets go of it. Without that the next
        // instance would find the connection open and never look at the mode changed in between.
        SQLiteBookmark db;
        db.db_disconnect();
    }
    ASSERT_EQ(chmod(Path("Data/bookmark_db").c_str(), 0644), 0);
    SQLiteBookmark db;
    ASSERT_NE(SQLiteBookmark::conn, nullptr);
    EXPECT_EQ(FileMode(Path("Data/bookmark_db")), 0600u);
}

TEST_F(BookmarkDb, DataStaysAfterReopen) {
    {
        SQLiteBookmark db;
        ASSERT_EQ(db.db_execute("INSERT INTO tulf_bookmark VALUES (NULL, 'd', 'u', '/kept')"), 0);
        db.db_disconnect();
    }
    SQLiteBookmark db;
    ASSERT_TRUE(db.db_query("SELECT f_directory FROM tulf_bookmark"));
    ASSERT_EQ(db.db_num_rows(), 1u);
    EXPECT_EQ(db.db_get_result_str(0, 0), "/kept");
}

TEST_F(BookmarkDb, LinkFilesOfAnOlderInstallationAreImportedOnce) {
    const std::string target = Path("files/report.pdf").string();
    WriteFile("files/report.pdf", std::string(1234, 'x'));
    WriteFile("files/sub/keep", "k");
    struct Case {
        const char* name;
        const char* folder;
        std::string content;
    };
    // In a _WEBLINK file the first line is the path; in an _UPLOADLINK file it is the second, so
    // "oneline" gives an empty path. The file's name becomes the link's id, which is why one name
    // carries a quote and SQL text. "nolineend" has no line end after its path and yields no row:
    // eight files, seven rows.
    const std::vector<Case> files = {
        {"0123456789abcdef0123456789abcdef", "_WEBLINK", target + "\r\n-1\r\n-1\r\n"},
        {"deleted", "_WEBLINK", "/srv/gone/old.txt\r\n3\r\n-1\r\nsecret"},
        {"folder", "_WEBLINK", Path("files/sub").string() + "\r\n-1\r\n-1\r\n"},
        {"leading", "_WEBLINK", "/top\r\n-1\r\n-1\r\n"},
        {"quote'; DROP TABLE tulf_bookmark; --", "_WEBLINK", "/srv/it's here\r\n"},
        {"nolineend", "_WEBLINK", "/srv/a/b"},
        {"upload", "_UPLOADLINK", "alice\r\n/in/box\r\n-1\r\npass\r\na@b\r\nc@d"},
        {"oneline", "_UPLOADLINK", "bob"},
    };
    for (const auto& file : files) {
        WriteFile(std::string("Data/") + file.folder + "/" + file.name, file.content);
    }
    // A fixed time in the past cannot be mistaken for the current time, so the check on created
    // below shows that the link file's own time was taken.
    const std::time_t stamp = 1700000000;
    fs::last_write_time(Path("Data/_WEBLINK/deleted"), stamp);

    SQLiteBookmark first;
    ASSERT_NE(SQLiteBookmark::conn, nullptr);
    const auto rows = LinkRows();

    struct Expected {
        const char* id;
        const char* is_uplink;
        std::string filename, filepath, filesize;
    };
    // A download link is named by the part after the last slash, so "/srv/gone/old.txt" gives
    // "old.txt", but a slash at the very start is not split off and "/top" stays whole. An upload
    // link keeps its full path as its name. The size is 0 for a folder or a target that does not
    // exist.
    const std::vector<Expected> expected = {
        {"0123456789abcdef0123456789abcdef", "0", "report.pdf", target, "1234"},
        {"deleted", "0", "old.txt", "/srv/gone/old.txt", "0"},
        {"folder", "0", "sub", Path("files/sub").string(), "0"},
        {"leading", "0", "/top", "/top", "0"},
        {"quote'; DROP TABLE tulf_bookmark; --", "0", "it's here", "/srv/it's here", "0"},
        {"upload", "1", "/in/box", "/in/box", "0"},
        {"oneline", "1", "", "", "0"},
    };
    EXPECT_EQ(rows.size(), expected.size());
    EXPECT_EQ(rows.count("nolineend"), 0u);
    for (const auto& want : expected) {
        SCOPED_TRACE(want.id);
        const auto found = rows.find(want.id);
        ASSERT_NE(found, rows.end());
        const LinkRow& row = found->second;
        // The import fills in no owner, not even for the upload link whose file begins with
        // "alice".
        EXPECT_EQ(row.domain, "<UNKNOWN>");
        EXPECT_EQ(row.user, "<UNKNOWN>");
        EXPECT_EQ(row.is_uplink, want.is_uplink);
        EXPECT_EQ(row.count, "0");
        EXPECT_EQ(row.expire, "-1");
        EXPECT_EQ(row.filename, want.filename);
        EXPECT_EQ(row.filepath, want.filepath);
        EXPECT_EQ(row.filesize, want.filesize);
    }
    EXPECT_EQ(rows.at("deleted").created,
              SQLiteBookmark::GetFileFullDateStandard(Path("Data/_WEBLINK/deleted").string()));
    // The link named with a DROP TABLE statement was stored as text, so the bookmark table is
    // still there. The link files themselves stay on disk after the import.
    EXPECT_EQ(Names("table").count("tulf_bookmark"), 1u);
    EXPECT_TRUE(fs::exists(Path("Data/_WEBLINK/deleted")));

    // Only the open that makes the link table imports.
    first.db_disconnect();
    WriteFile("Data/_WEBLINK/later", "/srv/later\r\n");
    SQLiteBookmark second;
    ASSERT_NE(SQLiteBookmark::conn, nullptr);
    // The table already existed at this open, so "later" is not picked up and the count stays at
    // seven.
    EXPECT_EQ(LinkRows().size(), expected.size());
}

TEST_F(BookmarkDb, UnopenableDatabaseFailsEveryCallAndIsRetried) {
    // SQLite creates a missing database file but not its directory, so the open fails.
    fs::remove_all(Path("Data"));
    SQLiteBookmark closed;
    EXPECT_EQ(SQLiteBookmark::conn, nullptr);
    EXPECT_FALSE(closed.db_query("SELECT 1"));
    EXPECT_FALSE(closed.db_query("SELECT ?", {int64_t{1}}));
    EXPECT_NE(closed.db_execute("SELECT 1"), 0);
    EXPECT_NE(closed.db_execute("SELECT ?", {int64_t{1}}), 0);
    EXPECT_EQ(closed.db_num_rows(), 0u);
    EXPECT_EQ(closed.db_get_result(0, 0), nullptr);
    EXPECT_EQ(closed.db_insert_result(""), 0);
    EXPECT_EQ(closed.db_get_affected_rows(), 0);
    EXPECT_EQ(closed.db_do_cleanup("", ""), -1);

    fs::create_directories(Path("Data"));
    // Constructing another instance tries the open again. The connection is shared, so the earlier
    // instance, made while the open failed, works from then on as well.
    SQLiteBookmark open;
    EXPECT_NE(SQLiteBookmark::conn, nullptr);
    EXPECT_TRUE(closed.db_query("SELECT 1"));
}

TEST_F(BookmarkDb, ResultAccessors) {
    SQLiteBookmark db;
    ASSERT_TRUE(db.db_query("SELECT 42, NULL, 'it''s', '12x', -7 UNION ALL SELECT 1, 2, 3, 4, 5"));
    EXPECT_EQ(db.db_num_rows(), 2u);
    EXPECT_EQ(db.db_num_fields(), 5u);
    EXPECT_STREQ(db.db_get_result(0, 0), "42");
    // A null pointer tells NULL from an empty text; the string, integer and length accessors turn
    // NULL into "", 0 and 0.
    EXPECT_EQ(db.db_get_result(0, 1), nullptr);
    EXPECT_EQ(db.db_get_result_str(0, 1), "");
    EXPECT_EQ(db.db_get_result_int(0, 1), 0);
    EXPECT_EQ(db.db_get_length(0, 1), 0u);
    EXPECT_EQ(db.db_get_result_str(0, 2), "it's");
    EXPECT_EQ(db.db_get_length(0, 2), 4u);
    EXPECT_EQ(db.db_get_result_int(0, 4), -7);
    // The whole text has to be a number: "12x" throws instead of giving 12.
    EXPECT_THROW(db.db_get_result_int(0, 3), boost::bad_lexical_cast);
    EXPECT_THROW(db.db_get_result_int(0, 2), boost::bad_lexical_cast);
    EXPECT_STREQ(db.db_get_result(1, 4), "5");
    // Rows run from 0 to 1 and columns from 0 to 4 here; an index one past either end gives a null
    // pointer.
    EXPECT_EQ(db.db_get_result(2, 0), nullptr);
    EXPECT_EQ(db.db_get_result(0, 5), nullptr);

    // A result handed over is the caller's; the instance starts from none.
    auto taken = db.db_set_result_set(nullptr);
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->rows, 2u);
    EXPECT_EQ(db.db_num_rows(), 0u);
    // The call installs the given result and returns the one held before, so handing the result
    // back restores both rows.
    db.db_set_result_set(std::move(taken));
    EXPECT_EQ(db.db_num_rows(), 2u);

    // An empty table and a failed query both report 0 rows; only the return value of db_query
    // tells them apart.
    ASSERT_TRUE(db.db_query("SELECT * FROM tulf_bookmark"));
    EXPECT_EQ(db.db_num_rows(), 0u);

    EXPECT_FALSE(db.db_query("SELECT * FROM no_such_table"));
    EXPECT_EQ(db.db_num_rows(), 0u);
    EXPECT_EQ(db.db_num_fields(), 0u);
    EXPECT_EQ(db.db_get_result(0, 0), nullptr);
    EXPECT_EQ(db.db_get_result_set(), nullptr);
    EXPECT_EQ(db.db_execute("DELETE FROM no_such_table"), SQLITE_ERROR);
    EXPECT_EQ(db.db_do_cleanup("", ""), 0);
}

TEST_F(BookmarkDb, Escaping) {
    struct Row {
        const char* name;
        std::string text;
        size_t max;
        std::string escaped;
        std::string cut;
    };
    // The limit counts characters of the input, before quotes are doubled. "ab'c" cut at 3 is
    // "ab'", which becomes the four characters "ab''", so the output can be longer than the limit,
    // up to twice as long. Cutting after escaping could split a doubled quote and leave a literal
    // open.
    const std::vector<Row> rows = {
        {"plain", "abc", 10, "abc", "abc"},
        {"quotes", "it's 'x'", 100, "it''s ''x''", "it''s ''x''"},
        {"cut before quote", "ab'c", 2, "ab''c", "ab"},
        {"cut after quote", "ab'c", 3, "ab''c", "ab''"},
        {"empty", "", 5, "", ""},
        {"other quotes stay", "a\"b\\c", 9, "a\"b\\c", "a\"b\\c"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(SQLiteBookmark::escapeString(row.text), row.escaped);
        EXPECT_EQ(SQLiteBookmark::db_escape_string(row.text, row.max), row.cut);
        EXPECT_EQ(SQLiteBookmark::db_escape_binary(row.text, row.max), row.cut);
    }

    SQLiteBookmark db;
    const std::string folder = "/o'brien/'; DELETE FROM tulf_bookmark; --";
    ASSERT_EQ(db.db_execute("INSERT INTO tulf_bookmark VALUES (NULL, 'd', 'u', '" +
                            SQLiteBookmark::escapeString(folder) + "')"),
              0);
    ASSERT_TRUE(db.db_query("SELECT f_directory FROM tulf_bookmark"));
    ASSERT_EQ(db.db_num_rows(), 1u);
    EXPECT_EQ(db.db_get_result_str(0, 0), folder);
}

TEST_F(BookmarkDb, BoundParametersCarryAnyText) {
    SQLiteBookmark db;
    const std::string hostile = "x'); DROP TABLE tulf_bookmark; --";
    // The length 8 is given because the string would otherwise end at the embedded NUL, after four
    // characters. The length check below shows that all eight came back.
    ASSERT_EQ(db.db_execute("INSERT INTO tulf_bookmark VALUES (NULL, ?, ?, ?)",
                            {std::string("d"), hostile, std::string("it's\0nul", 8)}),
              0);
    // std::monostate binds NULL. The explicit id 10 sorts this row after the first, whose id was
    // assigned by SQLite.
    ASSERT_EQ(db.db_execute("INSERT INTO tulf_bookmark VALUES (?, ?, ?, ?)",
                            {int64_t{10}, std::string("d"), std::string("v"), std::monostate()}),
              0);

    ASSERT_TRUE(
        db.db_query("SELECT f_username, f_directory, f_id FROM tulf_bookmark "
                    "WHERE f_domain = ? ORDER BY f_id",
                    {std::string("d")}));
    ASSERT_EQ(db.db_num_rows(), 2u);
    EXPECT_EQ(db.db_num_fields(), 3u);
    EXPECT_EQ(db.db_get_result_str(0, 0), hostile);
    EXPECT_EQ(db.db_get_length(0, 1), 8u);
    EXPECT_EQ(db.db_get_result(1, 1), nullptr);
    EXPECT_EQ(db.db_get_result_int(1, 2), 10);

    ASSERT_TRUE(
        db.db_query("SELECT f_id FROM tulf_bookmark WHERE f_domain = ?", {std::string("none")}));
    EXPECT_EQ(db.db_num_rows(), 0u);
    // Without rows the field count is 0 too, although the statement selects one column.
    EXPECT_EQ(db.db_num_fields(), 0u);

    struct Refused {
        const char* name;
        const char* sql;
        std::vector<SQLiteParam> params;
    };
    // One statement with exactly as many values as markers is accepted. Blanks after the closing
    // semicolon are not a second statement, as the last query of this test shows.
    const std::vector<Refused> refused = {
        {"second statement", "SELECT ?; DELETE FROM tulf_bookmark", {int64_t{1}}},
        {"too few values", "SELECT ?, ?", {int64_t{1}}},
        {"too many values", "SELECT ?", {int64_t{1}, int64_t{2}}},
        {"bad sql", "SELEC ?", {int64_t{1}}},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(db.db_query(row.sql, row.params));
        EXPECT_EQ(db.db_get_result_set(), nullptr);
        EXPECT_NE(db.db_execute(row.sql, row.params), 0);
    }
    // Both rows are still there, so the DELETE behind the first refused statement did not run.
    ASSERT_TRUE(db.db_query("SELECT count(*) FROM tulf_bookmark", {}));
    EXPECT_EQ(db.db_get_result_str(0, 0), "2");
    EXPECT_TRUE(db.db_query("SELECT ?;  ", {int64_t{1}}));
}

TEST_F(BookmarkDb, LockedDatabaseIsQueriedSixTimesThenGivenUp) {
    SQLiteBookmark db;
    ASSERT_NE(SQLiteBookmark::conn, nullptr);
    int busy_calls = 0;
    // Give up at once on each run instead of waiting the minute, counting the runs.
    sqlite3_busy_handler(
        SQLiteBookmark::conn,
        [](void* calls, int) {
            ++*static_cast<int*>(calls);
            // Returning 0 makes SQLite report the lock at once, so the handler is called once for
            // each run and the counter equals the number of runs.
            return 0;
        },
        &busy_calls);

    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(Path("Data/bookmark_db").c_str(), &writer), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock straight away. In write-ahead mode readers are not
    // blocked by it, so the statements below have to be inserts to meet the lock.
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    EXPECT_FALSE(db.db_query("INSERT INTO tulf_bookmark VALUES (NULL, 'd', 'u', '/')"));
    EXPECT_EQ(busy_calls, 6);
    busy_calls = 0;
    EXPECT_FALSE(
        db.db_query("INSERT INTO tulf_bookmark VALUES (NULL, ?, 'u', '/')", {std::string("d")}));
    EXPECT_EQ(busy_calls, 6);
    busy_calls = 0;
    // Unlike db_query, db_execute runs the statement once and returns SQLite's own code.
    EXPECT_EQ(db.db_execute("INSERT INTO tulf_bookmark VALUES (NULL, 'd', 'u', '/')"), SQLITE_BUSY);
    EXPECT_EQ(busy_calls, 1);

    sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    // Giving up leaves the connection usable: the same insert succeeds once the other writer has
    // committed.
    EXPECT_TRUE(db.db_query("INSERT INTO tulf_bookmark VALUES (NULL, 'd', 'u', '/')"));
}

TEST_F(BookmarkDb, FileDateText) {
    WriteFile("stamped", "x");
    const std::time_t stamp = 1700000000;
    fs::last_write_time(Path("stamped"), stamp);
    // The expected text is built in local time, so the test holds in whatever time zone it runs.
    std::tm local{};
    localtime_r(&stamp, &local);
    char expected[32];
    std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
    EXPECT_EQ(SQLiteBookmark::GetFileFullDateStandard(Path("stamped").string()), expected);

    // A file whose time cannot be read gives the current time.
    const std::time_t before = std::time(nullptr);
    const std::string now = SQLiteBookmark::GetFileFullDateStandard(Path("missing").string());
    const std::time_t after = std::time(nullptr);
    std::set<std::string> allowed;
    // The clock may move on between the calls, so each second from before to after is allowed: if
    // it ticks once, two texts are accepted.
    for (std::time_t t = before; t <= after; ++t) {
        localtime_r(&t, &local);
        std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
        allowed.insert(expected);
    }
    EXPECT_EQ(allowed.count(now), 1u) << now;
}
