/*
 * Checks that deleting a web link row removes just the row whose identifier and upload flag both
 * match. Insert fills tulf_weblink through bound parameters, CSQLiteWebLinkRows deletes, and Rows
 * reads the table back for comparison after each deletion.
 */
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "db/sqlite_bookmark.h"
#include "db/sqlite_web_link_rows.h"
#include "support/installation_dir.h"

namespace {

class WebLinkRows : public InstallationDirTest {
protected:
    void TearDown() override {
        SQLiteBookmark().db_disconnect();
        InstallationDirTest::TearDown();
    }

    static void Insert(const std::string& id, int upload) {
        SQLiteBookmark db;
        // A failed ASSERT here leaves this helper only; the calling test carries on.
        ASSERT_EQ(db.db_execute("INSERT INTO tulf_weblink (f_weblink, f_domain, f_username, "
                                "f_is_uplink) VALUES (?, 'd', 'u', ?)",
                                {id, static_cast<int64_t>(upload)}),
                  0);
    }

    // Being a set, the result doesn't depend on the order in which SQLite returns rows, but
    // identical pairs would collapse into one.
    static std::set<std::pair<std::string, int>> Rows() {
        SQLiteBookmark db;
        std::set<std::pair<std::string, int>> rows;
        EXPECT_TRUE(db.db_query("SELECT f_weblink, f_is_uplink FROM tulf_weblink"));
        for (unsigned row = 0; row < db.db_num_rows(); ++row) {
            rows.emplace(db.db_get_result_str(row, 0),
                         static_cast<int>(db.db_get_result_int(row, 1)));
        }
        return rows;
    }
};

TEST_F(WebLinkRows, DropsTheRowOfOneKindByBoundIdentifier) {
    // Pasted between quotes in a WHERE clause, this would read 'x' or '1'='1' and match every row.
    const std::string quoted = "x' or '1'='1";
    Insert("abc", 0);
    Insert("abc", 1);
    Insert("def", 0);
    Insert(quoted, 0);
    CSQLiteWebLinkRows rows;
    // False selects f_is_uplink 0, so the pair {"abc", 1} must survive.
    rows.DeleteLinkRow("abc", false);
    using Set = std::set<std::pair<std::string, int>>;
    EXPECT_EQ(Rows(), (Set{{"abc", 1}, {"def", 0}, {quoted, 0}}));
    rows.DeleteLinkRow("abc", true);
    EXPECT_EQ(Rows(), (Set{{"def", 0}, {quoted, 0}}));
    // The identifier is data, never SQL: a quote in it matches only itself.
    rows.DeleteLinkRow(quoted, false);
    EXPECT_EQ(Rows(), (Set{{"def", 0}}));
}

}  // namespace
