/*
 * Exercises the c_ functions that the admin Lua module offers to scripts, running them as Lua
 * chunks and comparing the returned text, the database rows, the link files and the bytes sent
 * over a loopback socket. The caller's rights are set by assigning the Lua global _SESSION, so a
 * test picks its role by evaluating one of the session chunks before the call under test. Checks
 * on the audit table go through C++ connection objects instead of Lua, which makes them
 * independent of that role. The fixture refills the tables and builds a new Lua state for each
 * test. Host splitting is tested as a plain C++ function without the fixture.
 */
#include <sqlite3.h>

#include <atomic>
#include <ctime>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

#include "accounts/domain_fixture.h"
#include "db/link_files.h"
#include "db/sqlite_bookmark.h"
#include "db/sqlite_connection.h"
#include "lua_fixture.h"
#include "script/admin_rights.h"
#include "script/lua_module.h"
#include "script/utility_functions.h"

namespace {

// These session constants are Lua chunks, not SQL. Each replaces the whole _SESSION table, so a
// flag such as admin_readonly does not linger from the role set before.
const char kSqlFull[] = "_SESSION = {admin = 'root'}";
const char kSqlReadOnly[] = "_SESSION = {admin = 'viewer', admin_readonly = 1}";
const char kSqlDomainD1[] =
    "_SESSION = {admin = 'd', admin_domainadmin = 1, admin_domainlist = 'd1'}";
// With no session table the caller counts as a script, and the last row of the DoSQL table expects
// such a caller to be able to delete.
const char kSqlScript[] = "_SESSION = nil";

// Joins the first two cells of each row ("-" for a missing cell); "nil" when nothing came back.
const char kSqlRowsHelper[] = R"(
function rows_of(result)
  if result == nil then return 'nil' end
  local out = {}
  for _, row in ipairs(result) do
    out[#out + 1] = (row[0] or '-') .. ':' .. (row[1] or '-')
  end
  return table.concat(out, ',')
end
)";

// Tests reach Lua through state_, while the audit and link databases are shared by the whole
// process. Tests that delete or add rows therefore rely on SetUp to restore the starting data.
class UtilityFunctionsTest : public DomainTest {
protected:
    static void SetUpTestSuite() {
        DomainTest::SetUpTestSuite();
        boost::filesystem::create_directories(install_dir_ / "Log");
    }

    // Both database connections are closed before the base class tears down, the reverse of the
    // order in SetUpTestSuite.
    static void TearDownTestSuite() {
        SQLiteConnection().db_disconnect();
        SQLiteBookmark().db_disconnect();
        DomainTest::TearDownTestSuite();
    }

    // Leaves three audit rows, in the order d1, d2, d1 with users u_d1, u_d2, u_d1, and no links.
    // The counts of 3 and the "d1:2" grouping expected by the tests come from here. The new Lua
    // state starts without the _SESSION of an earlier test, and it needs rows_of loaded again
    // because globals belong to one state.
    void SetUp() override {
        DomainTest::SetUp();
        SQLiteConnection audit;
        ASSERT_EQ(audit.db_execute("delete from tulf_dblogs"), SQLITE_OK);
        for (const char* domain : {"d1", "d2", "d1"}) {
            AuditRow row;
            row.domain = domain;
            row.user = std::string("u_") + domain;
            ASSERT_TRUE(audit.insert_audit_row(row));
        }
        SQLiteBookmark links;
        links.db_execute("delete from tulf_weblink");
        state_ = std::make_unique<LuaStateHolder>(InitAdminLuaModule());
        state_->Eval(kSqlRowsHelper);
    }

    std::string Eval(const std::string& chunk) { return state_->Eval(chunk); }

    // Counts straight through the C++ connection, so rows hidden from a domain administrator are
    // still counted.
    static int64_t AuditCount() {
        SQLiteConnection audit;
        audit.db_query("select count(*) from tulf_dblogs");
        return audit.db_get_result_int(0, 0);
    }

    std::unique_ptr<LuaStateHolder> state_;
};

TEST_F(UtilityFunctionsTest, DoSqlRunsOneStatementWithinTheCallersRights) {
    struct Row {
        const char* name;
        const char* session;
        const char* sql;
        // "nil" means no result table, which is what both a refused statement and a successful
        // command give. An empty string means a table without rows, as for a failed query. Only
        // rows_left tells a refused delete from one that ran.
        const char* result;
        // Audit rows remaining after this case. The data is not refilled between cases, so the
        // numbers build on each other.
        int64_t rows_left;
    };
    // Order matters here. The count stays 3 until the full administrator deletes the single d2
    // row, leaving 2; the refused pair of statements must keep it at 2, and the script's delete
    // brings it to 0. A new case that changes data belongs after those that expect 3. Where only
    // one column is selected, or the second is NULL, rows_of prints "-" in its place, hence
    // "d2:-".
    const Row rows[] = {
        {"full administrator reads every row", kSqlFull,
         "select f_domain, f_username from tulf_dblogs order by f_id", "d1:u_d1,d2:u_d2,d1:u_d1",
         3},
        {"a query in capitals is a query", kSqlReadOnly,
         "SELECT f_domain FROM tulf_dblogs WHERE f_domain = 'd2'", "d2:-", 3},
        {"a null cell leaves its key out", kSqlFull,
         "select f_domain, NULL from tulf_dblogs where f_domain = 'd2'", "d2:-", 3},
        {"a failed query is an empty table", kSqlFull, "select * from no_such_table", "", 3},
        {"a second statement is refused", kSqlFull,
         "select 1 from tulf_dblogs; delete from tulf_dblogs", "nil", 3},
        {"read-only: a second statement is refused", kSqlReadOnly,
         "select 1; delete from tulf_dblogs", "nil", 3},
        {"read-only: a command is refused", kSqlReadOnly, "delete from tulf_dblogs", "nil", 3},
        {"read-only: blanks before select make a command", kSqlReadOnly,
         " select f_domain from tulf_dblogs", "nil", 3},
        {"pragma functions are refused", kSqlFull,
         "select name from pragma_table_info('tulf_dblogs')", "nil", 3},
        {"domain administrator sees its own domains only", kSqlDomainD1,
         "select f_domain, count(*) from tulf_dblogs group by f_domain", "d1:2", 3},
        {"domain administrator: the schema name does not reach other rows", kSqlDomainD1,
         "select f_domain from main.tulf_dblogs where f_domain = 'd2'", "", 3},
        {"domain administrator: a command is refused", kSqlDomainD1,
         "delete from tulf_dblogs where f_domain = 'd1'", "nil", 3},
        {"full administrator runs one command", kSqlFull,
         "delete from tulf_dblogs where f_domain = 'd2'", "nil", 2},
        {"a command with a second statement runs neither", kSqlFull,
         "delete from tulf_dblogs where f_domain = 'd1'; delete from tulf_dblogs", "nil", 2},
        {"scripts run commands", kSqlScript, "delete from tulf_dblogs", "nil", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Eval(row.session);
        // Lua long brackets carry the single quotes of the SQL unescaped, so a statement in the
        // table must not contain "]]".
        EXPECT_EQ(Eval(std::string("return rows_of(c_DoSQL([[") + row.sql + "]]))"), row.result);
        EXPECT_EQ(AuditCount(), row.rows_left);
    }
}

// Statements that would change the shared connection for every other user of it.
TEST_F(UtilityFunctionsTest, DoSqlLeavesTheSharedConnectionAsItWas) {
    const std::string attached = (install_dir_ / "attached.db").string();
    // The upper-case word ATTACHED is a placeholder for the real path. The search skips the
    // keyword in "ATTACH DATABASE" because a blank follows its H, and finds the quoted word.
    const char* const statements[] = {
        "ATTACH DATABASE 'ATTACHED' AS other",
        "VACUUM INTO 'ATTACHED'",
        "PRAGMA journal_mode = DELETE",
        "BEGIN",
        "SAVEPOINT held",
        "CREATE TEMP VIEW tulf_dblogs AS SELECT 1",
        "select load_extension('libc.so.6')",
    };
    Eval(kSqlFull);
    // Taken by value because the placeholder is replaced in the copy.
    for (std::string sql : statements) {
        SCOPED_TRACE(sql);
        const size_t mark = sql.find("ATTACHED");
        if (mark != std::string::npos) {
            sql.replace(mark, 8, attached);
        }
        // The result is dropped; what counts is the state of the connection afterwards, checked
        // after every statement so that a failure names the one that caused it.
        Eval("c_DoSQL([[" + sql + "]])");
        EXPECT_FALSE(boost::filesystem::exists(attached));
        SQLiteConnection audit;
        ASSERT_TRUE(audit.db_query("PRAGMA journal_mode"));
        EXPECT_EQ(audit.db_get_result_str(0, 0), "wal");
        // SQLite turns autocommit off while a transaction is open, and a SAVEPOINT outside a
        // transaction opens one just as BEGIN does. A nonzero value shows that neither took hold.
        EXPECT_NE(sqlite3_get_autocommit(SQLiteConnection::conn), 0);
        // SQLite resolves an unqualified name in the temp schema first, so a temp view called
        // tulf_dblogs would hide the real table from every later query on this connection.
        // AuditCount would then see the view's single row instead of 3.
        ASSERT_TRUE(audit.db_query("select count(*) from sqlite_temp_master"));
        EXPECT_EQ(audit.db_get_result_int(0, 0), 0);
        EXPECT_EQ(AuditCount(), 3);
    }
}

TEST_F(UtilityFunctionsTest, ExecuteSqlLimitsDomainAdministratorsOnTheLinkDatabase) {
    SQLiteBookmark links;
    for (const char* domain : {"d1", "d2"}) {
        ASSERT_EQ(links.db_execute("insert into tulf_weblink (f_weblink, f_domain, f_username) "
                                   "values (?, ?, 'u')",
                                   {std::string("link_") + domain, std::string(domain)}),
                  SQLITE_OK);
    }
    Eval(kSqlDomainD1);
    EXPECT_EQ(Eval("return rows_of(c_ExecuteSQL('select f_weblink from tulf_weblink'))"),
              "link_d1:-");
    // "nil" alone would not show whether the delete ran, so the query as full administrator below
    // confirms that both links remain, the caller's own d1 link included.
    EXPECT_EQ(Eval("return rows_of(c_ExecuteSQL('delete from tulf_weblink'))"), "nil");
    Eval(kSqlFull);
    EXPECT_EQ(Eval("return rows_of(c_ExecuteSQL('select f_weblink from tulf_weblink order by "
                   "f_weblink'))"),
              "link_d1:-,link_d2:-");
}

// Statements keep running while the shared connection is closed and reopened under them.
TEST_F(UtilityFunctionsTest, DisconnectWaitsForRunningStatements) {
    // The readers capture these locals by reference, so every thread must be joined before the
    // test returns.
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) {
        readers.emplace_back([&] {
            // Each thread has its own Lua state, since one state must not be used by two threads
            // at once; only the database connection is shared.
            LuaStateHolder reader(InitAdminLuaModule());
            reader.Eval(kSqlRowsHelper);
            while (!stop) {
                const std::string rows =
                    reader.Eval("return rows_of(c_DoSQL('select count(*) from tulf_dblogs'))");
                // Only a complete answer counts. Any other result is passed over, and the reader
                // simply tries again.
                if (rows == "3:-") {
                    ++answered;
                }
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        Eval("c_DisconnectSQLITE()");
    }
    // The first 50 disconnects may finish before the readers have answered much, so disconnecting
    // goes on until 50 answers are in. The time limit turns a stall of the readers' progress into
    // a failed expectation instead of an endless loop.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered < 50 && std::chrono::steady_clock::now() < deadline) {
        Eval("c_DisconnectSQLITE()");
    }
    // Must come before the joins, because the readers loop until they see it.
    stop = true;
    for (std::thread& reader : readers) {
        reader.join();
    }
    EXPECT_GE(answered.load(), 50);
    // The last disconnect is followed by one more query, which has to reopen the connection and
    // find the three rows again.
    EXPECT_EQ(Eval("return rows_of(c_DoSQL('select count(*) from tulf_dblogs'))"), "3:-");
}

TEST_F(UtilityFunctionsTest, DeleteWeblinkTakesOnlyWellFormedIds) {
    const std::string a(32, 'a');
    const std::string b(32, 'b');
    const std::string keep(32, 'c');
    // Creates a link as a pair, a file and a table row with the same id. ASSERT_TRUE returns from
    // the enclosing function, so the lambda must return void, and a failure leaves only the
    // lambda.
    auto make = [&](const std::string& id, bool upload) {
        ASSERT_TRUE(g_WriteLinkFile(g_LinkFilePath(upload, id), "x"));
        SQLiteBookmark().db_execute(
            "insert into tulf_weblink (f_weblink, f_domain, f_username, f_is_uplink) values (?, "
            "'d1', 'u', ?)",
            {id, int64_t{upload ? 1 : 0}});
    };
    // True only when the file is there and exactly one row matches. The kind is part of the query
    // because keep exists both as an upload link and as a web link under one id.
    auto exists = [](const std::string& id, bool upload) {
        SQLiteBookmark links;
        links.db_query("select count(*) from tulf_weblink where f_weblink = ? and f_is_uplink = ?",
                       {id, int64_t{upload ? 1 : 0}});
        return boost::filesystem::exists(std::string(g_LinkFilePath(upload, id))) &&
               links.db_get_result_int(0, 0) == 1;
    };
    struct Row {
        const char* name;
        std::string ids;
        // Passed as the second argument: "1" selects upload links, "2" web links.
        std::string kind;
        bool a_left;
        bool b_left;
    };
    // Ids are joined by "||", and a trailing separator is allowed. The first case comes out as
    // "||||", which holds nothing but empty pieces. In the second, the text after the 32 letters
    // makes the whole piece malformed, so not even link a may go.
    const std::vector<Row> rows = {
        {"empty pieces and a bare separator touch nothing", "||" + a.substr(0, 0) + "||", "1", true,
         true},
        {"a quote cannot widen the statement", a + "' or '1'='1", "1", true, true},
        {"a path is not an id", "../_UPLOADLINK/" + a, "1", true, true},
        {"the web kind leaves upload links alone", a + "||" + b, "2", true, true},
        {"two ids of the upload kind", a + "||" + b + "||", "1", false, false},
    };
    Eval(kSqlFull);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without clearing the table, links left by the previous case would be inserted a second
        // time and exists would no longer count exactly one row.
        SQLiteBookmark().db_execute("delete from tulf_weblink");
        for (const std::string& id : {a, b}) {
            make(id, true);
        }
        make(keep, true);
        make(keep, false);
        Eval("c_DeleteWeblink([[" + row.ids + "]], '" + row.kind + "')");
        EXPECT_EQ(exists(a, true), row.a_left);
        EXPECT_EQ(exists(b, true), row.b_left);
        EXPECT_TRUE(exists(keep, true));
        EXPECT_TRUE(exists(keep, false));
        // The upload directory itself has to outlast the cases with empty pieces and with a path
        // as id.
        EXPECT_TRUE(boost::filesystem::is_directory(std::string(g_LinkDirectory(true))));
    }
    Eval(kSqlReadOnly);
    Eval("c_DeleteWeblink('" + keep + "', '1')");
    EXPECT_TRUE(exists(keep, true));
}

TEST_F(UtilityFunctionsTest, TextHelpers) {
    // The expected value is computed with mktime in local time, so it holds in whatever time zone
    // the test runs. Months count from 0, making 1 February, and tm_isdst of -1 lets mktime work
    // out daylight saving.
    std::tm midnight{};
    midnight.tm_year = 2024 - 1900;
    midnight.tm_mon = 1;
    midnight.tm_mday = 29;
    midnight.tm_isdst = -1;
    const std::string leap_day = std::to_string(static_cast<long long>(std::mktime(&midnight)));
    struct Row {
        const char* name;
        std::string chunk;
        std::string result;
    };
    // Positions count from 0, so 'ca' in 'abcabc' is at 2. The four backslashes shrink to two in
    // the Lua source and to one in the Lua string, which is a\b, and the slash is found at 1. The
    // two letters of the length case take two bytes each in UTF-8, giving 4.
    const std::vector<Row> rows = {
        {"date only is midnight", "return c_TranslateTime('2024-2-29')", leap_day},
        {"21 bytes give 0", "return c_TranslateTime('2024-02-29 00:00:00  ')", "0"},
        {"found as written", "return c_StringFind('abcabc', 'ca')", "2"},
        {"found after backslashes became slashes", "return c_StringFind('a\\\\b', '/')", "1"},
        {"not found", "return c_StringFind('abc', 'x')", "-1"},
        {"empty pattern", "return c_StringFind('abc', '')", "0"},
        {"length counts bytes", "return c_StringLength('\xc3\xa4\xc3\xb6')", "4"},
        {"no guest account", "return c_GuestAccountEnabled()", "false"},
        {"server variables", "return c_RepaceGlobalVar('%ServerName')", "Tulm FTP Server"},
        {"text without variables", "return c_ReplaceGlobalVar('100 percent')", "100 percent"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Eval(row.chunk), row.result);
    }
}

// A loopback stand-in for the host of an outgoing request: takes at most one connection and
// reads it to its end.
class RequestCatcher {
public:
    // Port 0 lets the system choose a free port, which port() reports. The non-blocking acceptor
    // makes Take return at once when nobody has connected.
    RequestCatcher() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        acceptor_.non_blocking(true);
    }
    int port() const { return acceptor_.local_endpoint().port(); }

    // The request of the one connection waiting, or "none".
    std::string Take() {
        boost::system::error_code error;
        boost::asio::ip::tcp::socket socket(io_);
        acceptor_.accept(socket, error);
        if (error) {
            return "none";
        }
        // Reads have to wait for the peer here. A non-blocking read with no data yet would report
        // an error, and the loop below would take that for the end of the request.
        socket.non_blocking(false);
        std::string text;
        char buffer[512];
        for (;;) {
            const size_t got = socket.read_some(boost::asio::buffer(buffer), error);
            // Appended before the error is looked at; the peer closing the connection also arrives
            // as an error and is the normal way out of the loop.
            text.append(buffer, got);
            if (error) {
                return text;
            }
        }
    }

private:
    // Declared before acceptor_, which is constructed from it and must be destroyed first.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

TEST_F(UtilityFunctionsTest, HttpRequestIsOneGetWithoutInjectedLines) {
    RequestCatcher catcher;
    const std::string host = "127.0.0.1:" + std::to_string(catcher.port());
    struct Row {
        const char* name;
        std::string host;
        std::string path;
        std::string request;
    };
    // The path is sent after a slash that the function adds itself, so "ping" becomes "/ping" and
    // "/x" becomes "//x". For a host or path with a blank or a line break the expected "none"
    // means that no connection is made at all, not that a cleaned request is sent.
    const std::vector<Row> rows = {
        {"path with a query", host, "ping?a=1&b=2",
         "GET /ping?a=1&b=2 HTTP/1.0\r\nHost: " + host +
             "\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        {"leading slash doubles", host, "/x",
         "GET //x HTTP/1.0\r\nHost: " + host + "\r\nAccept: */*\r\nConnection: close\r\n\r\n"},
        {"line break in the path", host, "x HTTP/1.0\r\nX-Evil: 1\r\n\r\nGET /y", "none"},
        {"blank in the path", host, "a b", "none"},
        {"line break in the host", host + "\r\nX-Evil: 1", "x", "none"},
        {"blank in the host", "127.0.0.1 :" + std::to_string(catcher.port()), "x", "none"},
    };
    Eval(kSqlFull);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The arguments are pushed with their lengths instead of being written into a chunk,
        // because a quoted Lua string cannot hold the raw line breaks of some cases. lua_pcall
        // removes the function and both arguments, which keeps the stack level from case to case.
        lua_getglobal(state_->get(), "c_DoHTTPRequest");
        lua_pushlstring(state_->get(), row.host.data(), row.host.size());
        lua_pushlstring(state_->get(), row.path.data(), row.path.size());
        ASSERT_EQ(lua_pcall(state_->get(), 2, 0, 0), 0);
        // Take does not wait for a connection, so the function must have connected by the time it
        // returns. Each call also removes the waiting connection, so the next case starts with
        // none.
        EXPECT_EQ(catcher.Take(), row.request);
    }
    Eval(kSqlReadOnly);
    Eval("c_DoHTTPRequest('" + host + "', 'x')");
    EXPECT_EQ(catcher.Take(), "none");
}

TEST(HttpHost, SplitsHostAndPort) {
    struct Row {
        const char* text;
        bool valid;
        const char* host;
        const char* port;
    };
    // The port defaults to 80. Brackets are stripped from an IPv6 address and are needed to add a
    // port to it: "[::1]:81" splits, while a bare "::1" is all host. A port after the colon must
    // be a number from 1 to 65535, so 0, 65536, "8o" and an empty port are refused.
    const Row rows[] = {
        {"example.org", true, "example.org", "80"},
        {"127.0.0.1:8080", true, "127.0.0.1", "8080"},
        {"[::1]:81", true, "::1", "81"},
        {"::1", true, "::1", "80"},
        {"host:", false, "", ""},
        {"host:0", false, "", ""},
        {"host:65536", false, "", ""},
        {"host:8o", false, "", ""},
        {"", false, "", ""},
        {"[::1", false, "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        CStdStr host;
        CStdStr port;
        ASSERT_EQ(g_SplitHttpHost(row.text, host, port), row.valid);
        // For refused text only the return value is checked; the contents of host and port are
        // left open.
        if (row.valid) {
            EXPECT_EQ(host, row.host);
            EXPECT_EQ(port, row.port);
        }
    }
}

}  // namespace
