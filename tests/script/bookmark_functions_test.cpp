/*
 * Covers the bookmark list, which lives in an SQLite table keyed by domain, user and folder, and
 * the full-text search, which starts a separate program from the installation directory. Lua calls
 * do the work while direct queries on the same table confirm what was stored. The table is emptied
 * before each test, and the Search program and its trace file are removed after each. The session
 * decides which user may act, and the Lua global domain decides which domain's rows are reached.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db/sqlite_bookmark.h"
#include "web_file_fixture.h"

namespace {

class BookmarkFunctions : public WebFileTest {
protected:
    static void TearDownTestSuite() {
        // The temporaries used here and in SetUp work on a connection shared between objects. It
        // is closed once per suite, ahead of the base class teardown.
        SQLiteBookmark().db_disconnect();
        WebFileTest::TearDownTestSuite();
    }

    void SetUp() override {
        WebFileTest::SetUp();
        SQLiteBookmark().db_execute("delete from tulf_bookmark");
    }

    void TearDown() override {
        // The error code overload keeps remove from throwing.
        boost::system::error_code ignored;
        boost::filesystem::remove(install_dir_ / "Search", ignored);
        boost::filesystem::remove(install_dir_ / "ran.txt", ignored);
        WebFileTest::TearDown();
    }

    // The folders GetBookmark gives, joined by "\n".
    std::string Bookmarks(const std::string& user = "bob") {
        // Column 0 of each row holds the folder. An empty list joins to "", so a result of ""
        // still means that a table came back.
        return Page("local list = c_GetBookmark('" + user +
                    "') local out = {} for i, row in ipairs(list) do out[i] = row[0] end "
                    "return table.concat(out, '\\n')");
    }

    // The condition is pasted into the statement as SQL, so pass only literals written in the
    // test.
    static int64_t Rows(const std::string& condition = "1=1") {
        SQLiteBookmark db;
        EXPECT_TRUE(db.db_query("select count(*) from tulf_bookmark where " + condition));
        return db.db_get_result_int(0, 0);
    }
};

}  // namespace

TEST_F(BookmarkFunctions, AddListAndDelete) {
    EXPECT_EQ(Bookmarks(), "");
    EXPECT_EQ(Page("return type(c_GetBookmark('bob'))"), "table");
    Page("c_AddBookmark('bob', '/docs')");
    Page("c_AddBookmark('bob', \"/it's here\")");
    Page("c_AddBookmark('bob', '/docs')");
    // The second add of '/docs' neither makes a new row nor moves the old one to the front;
    // otherwise '/docs' would come first.
    EXPECT_EQ(Bookmarks(), "/it's here\n/docs");
    EXPECT_EQ(Rows(), 2);

    Page("c_DeleteBookmark('bob', '/docs')");
    Page("c_DeleteBookmark('bob', '/never')");
    EXPECT_EQ(Bookmarks(), "/it's here");
    Page("c_DeleteBookmark('bob', \"/it's here\")");
    EXPECT_EQ(Rows(), 0);
}

TEST_F(BookmarkFunctions, TheNewestFiftyComeFirst) {
    for (int i = 1; i <= 60; ++i) {
        Page("c_AddBookmark('bob', '/f" + std::to_string(i) + "')");
    }
    std::string expected;
    // Of 60 folders the list keeps /f60 down to /f11, which is 50 entries. The newline is left out
    // after /f11, the last one.
    for (int i = 60; i > 10; --i) {
        expected += "/f" + std::to_string(i) + (i > 11 ? "\n" : "");
    }
    EXPECT_EQ(Bookmarks(), expected);
}

// Domain, user and folder are values, never SQL: a quote in any of them stays data.
TEST_F(BookmarkFunctions, QuotesInTheDomainStayData) {
    Page("c_AddBookmark('bob', '/mine')");
    // Pasted into a statement between quotes, this name would close the string and add a condition
    // that is true for each row, so bob's '/mine' in the other domain would show up or be deleted.
    const std::string quoted = "o'hare' or '1'='1";
    CMultiBase<CConnectionManager>::createinstance(quoted);
    {
        // The second domain needs its own connection record for the same session, or the calls
        // below would be refused. The block lets go of the pointer before uninstance removes the
        // manager.
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(quoted));
        CConnection record;
        record.m_strUser = "bob";
        record.m_strWebSessionId = kSession;
        connections->AddWebConnection(record);
    }
    Page("domain = \"" + quoted + "\"");
    EXPECT_EQ(Bookmarks(), "");
    Page("c_AddBookmark('bob', '/theirs')");
    EXPECT_EQ(Bookmarks(), "/theirs");
    Page("c_DeleteBookmark('bob', '/mine')");
    EXPECT_EQ(Rows("f_directory='/mine'"), 1);
    Page("c_DeleteBookmark('bob', '/theirs')");
    EXPECT_EQ(Bookmarks(), "");
    CMultiBase<CConnectionManager>::uninstance(quoted);

    Page("domain = '" + std::string(kDomain) + "'");
    EXPECT_EQ(Bookmarks(), "/mine");
}

TEST_F(BookmarkFunctions, AnotherUsersBookmarksAreOutOfReach) {
    Page("c_AddBookmark('bob', '/mine')");
    EXPECT_EQ(Results("c_GetBookmark('eve')"), "none");
    Page("c_AddBookmark('eve', '/theirs')");
    Page("c_DeleteBookmark('eve', '/mine')");
    // Only bob's row is left: the add for eve stored nothing and the delete under her name did not
    // touch '/mine'.
    EXPECT_EQ(Rows(), 1);
    EXPECT_EQ(Rows("f_username='eve'"), 0);
}

TEST_F(BookmarkFunctions, SearchNeedsTheReadRight) {
    const std::string program = (install_dir_ / "Search").string();
    const std::string ran = (install_dir_ / "ran.txt").string();
    WriteFile(program, "#!/bin/sh\ntouch '" + ran + "'\n");
    ::chmod(program.c_str(), 0700);
    AddUser("lister", {Folder(Home(), "", true, "L")});
    MakeDirs(Home("docs"));
    struct Case {
        const char* name;
        const char* user;
        const char* folder;
        const char* result;
        bool runs;
    };
    // The one row that runs the program comes last, because ran.txt stays once it is made. A
    // missing right or folder gives an empty string, while a parent step gives no values.
    const std::vector<Case> cases = {
        {"list right only", "lister", "/docs", "", false},
        {"missing folder", "bob", "/nothere", "", false},
        {"parent step", "bob", "/docs/../", "none", false},
        {"reader", "bob", "/docs", "", true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        SignIn(row.user);
        EXPECT_EQ(Results(std::string("c_FullTextSearch('") + row.user + "', '" + row.folder +
                          "', 'zebra')"),
                  row.result);
        EXPECT_EQ(Exists(ran), row.runs);
    }
}

#ifdef TULF_SEARCH_PROGRAM
TEST_F(BookmarkFunctions, SearchFindsAFileByAWordInIt) {
    boost::filesystem::copy_file(TULF_SEARCH_PROGRAM, install_dir_ / "Search",
                                 boost::filesystem::copy_option::overwrite_if_exists);
    WriteFile(Home("docs/report.txt"), "the quarterly zebra figures\n");
    WriteFile(Home("docs/other.txt"), "nothing here\n");
    EXPECT_EQ(Page("return c_FullTextSearch('bob', '/docs', 'zebra')"), "/docs/report.txt\n");
}
#endif
