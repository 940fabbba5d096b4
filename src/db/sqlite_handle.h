#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include <sqlite3.h>

#include "core/std_string.h"

// The rows of one query, laid out as sqlite3_get_table gives them: the column names first,
// then each row's cells in column order; a null cell holds no value.
struct SQLiteResult {
    std::vector<std::optional<std::string>> cells;
    unsigned rows = 0;
    unsigned columns = 0;
};

// A value bound to one "?" of a statement: SQL NULL, an integer or a text.
using SQLiteParam = std::variant<std::monostate, int64_t, std::string>;

// What an administrator's own statement may do. Every such statement is exactly one statement
// and never attaches files, runs pragmas, loads extensions, opens transactions or makes
// temporary objects: the connection is shared with every other user of the database.
struct SQLiteStatementRules {
    // Refuses a statement that would write to the database.
    bool read_only = false;
    // Set: the statement sees only the rows whose f_domain is one of these (tables without that
    // column not at all) and runs read-only on a private copy of those rows.
    std::optional<std::vector<std::string>> domains;
};

enum class SQLiteRun { Done, Refused, Failed };

// What the process-wide databases share: a short-lived handle on one process-wide connection
// that owns the rows of its last query. Statements run under a shared hold of the connection's
// lock, opening and closing under an exclusive one, so a statement never meets a handle that is
// being closed. Statements that carry client text should use the forms with bound parameters.
class SQLiteHandle {
public:
    virtual ~SQLiteHandle();
    SQLiteHandle(const SQLiteHandle&) = delete;
    SQLiteHandle& operator=(const SQLiteHandle&) = delete;

    // Frees the result and closes the shared connection; the next handle reopens it.
    int db_disconnect();
    void db_free_result() { m_result.reset(); }

    bool db_query(const CStdStr& sql);
    // One statement; each "?" takes the parameter of its position.
    bool db_query(const CStdStr& sql, const std::vector<SQLiteParam>& params);
    int db_execute(const CStdStr& sql);
    int db_execute(const CStdStr& sql, const std::vector<SQLiteParam>& params);
    // Runs an administrator's statement under the rules; the rows of a query become the
    // handle's result.
    SQLiteRun db_run_checked(const CStdStr& sql, const SQLiteStatementRules& rules);

    unsigned db_num_rows() const;
    unsigned db_num_fields() const;
    // Null for a null cell, a cell outside the result, or no result.
    const char* db_get_result(unsigned row, unsigned column) const;
    // Throws boost::bad_lexical_cast when the cell is not a decimal integer; 0 for null.
    int64_t db_get_result_int(unsigned row, unsigned column) const;
    CStdStr db_get_result_str(unsigned row, unsigned column) const;
    size_t db_get_length(unsigned row, unsigned column) const;

    int64_t db_insert_result(const CStdStr& unused);
    int64_t db_get_affected_rows();

    SQLiteResult* db_get_result_set() const { return m_result.get(); }
    // Hands the previous result back to the caller instead of freeing it.
    std::unique_ptr<SQLiteResult> db_set_result_set(std::unique_ptr<SQLiteResult> result);

    static CStdStr escapeString(const CStdStr& text);
    static CStdStr db_escape_string(const CStdStr& text, size_t max_length);
    static CStdStr db_escape_binary(const CStdStr& text, size_t length);

    int db_do_cleanup(const CStdStr& unused_first, const CStdStr& unused_second);

protected:
    // The file behind the connection, for the private copies of db_run_checked.
    virtual std::string db_file_path() const { return std::string(); }

    // The derived class owns the connection and its lock (statics of its own). db_execute
    // answers closed_code while the connection is closed.
    SQLiteHandle(sqlite3*& connection, std::shared_mutex& lock, int closed_code = SQLITE_CANTOPEN)
        : m_connection(connection), m_lock(lock), m_closedCode(closed_code) {}

    // Opens the connection with open() unless it is open already; true when it is open.
    template <typename Open>
    bool connect_with(Open open) {
        {
            std::shared_lock<std::shared_mutex> lock(m_lock);
            if (m_connection) {
                return true;
            }
        }
        std::unique_lock<std::shared_mutex> lock(m_lock);
        if (m_connection) {
            return true;
        }
        try {
            m_connection = open();
        } catch (const std::exception&) {
            // The working directory could not be read or memory ran out; the next handle retries.
            m_connection = nullptr;
        }
        return m_connection != nullptr;
    }

    // Runs work(connection) under a shared hold; fallback when the connection is closed.
    template <typename Work, typename Result>
    Result with_connection(Work work, Result fallback) {
        std::shared_lock<std::shared_mutex> lock(m_lock);
        return m_connection ? work(m_connection) : fallback;
    }

private:
    sqlite3*& m_connection;
    std::shared_mutex& m_lock;
    int m_closedCode;
    std::unique_ptr<SQLiteResult> m_result;
};

// Helpers for opening and filling the databases.
namespace sqlite_support {

constexpr int kBusyTimeoutMs = 60000;

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionCloser>;

// "CREATE TABLE <table> ( " with each column on a line of its own, as the files have always had.
CStdStr CreateStatement(const char* table, std::initializer_list<const char*> columns);
// sqlite3_get_table, retried while the database is busy or locked.
bool TableQuery(sqlite3* db, const CStdStr& sql, SQLiteResult& result);
bool TableExists(sqlite3* db, const char* table);
// One statement with bound parameters, stepped to its end; SQLite's result code.
int ExecuteBound(sqlite3* db, const CStdStr& sql, const std::vector<SQLiteParam>& params);
// Steps the statement to its end, collecting its rows; retried from the start while the
// database is busy or locked.
bool StepRows(sqlite3_stmt* statement, SQLiteResult& result);
// Runs each statement, ignoring the results.
void RunAll(sqlite3* db, std::initializer_list<const char*> statements);
// Creates the file owner-only when it is missing, opens it serialised with the busy time-out,
// page and cache sizes, a write-ahead log and normal syncing. Null when it cannot be opened.
Connection OpenFile(const std::string& path);
// The file and the journal files SQLite keeps beside it: owner only.
void RestrictFileModes(const std::string& path);

}  // namespace sqlite_support
