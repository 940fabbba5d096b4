/*
 * Runs SQL on a shared SQLite connection and keeps the rows of an instance's last query for its
 * getters. Results are stored as one flat list of cells, with the column names as the first row
 * and the data after it. Statements with parameters pass through prepare_bound, which accepts a
 * single statement and binds every value; plain text goes straight to SQLite. Queries hold the
 * lock shared, while db_disconnect takes it exclusively and so waits for running queries before
 * closing. The sqlite_support functions take a bare connection and no lock, so they also serve
 * while a database is being opened.
 */
#include "db/sqlite_handle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include <boost/lexical_cast.hpp>

namespace {

// A query that keeps meeting a busy or locked database is given up after this many runs.
constexpr int kQueryRuns = 6;

// Extended codes keep the primary code in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, SQLITE_BUSY.
bool is_busy(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Owns a prepared statement for the length of one call.
struct StatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

// Prepares exactly one statement and binds every parameter; a text that holds a second
// statement, or a parameter count that does not match, is refused so that no value can be
// left unbound or run as SQL.
int prepare_bound(sqlite3* db, const CStdStr& sql, const std::vector<SQLiteParam>& params,
                  Statement& statement) {
    const char* end = sql.c_str() + sql.size();
    const char* tail = nullptr;
    sqlite3_stmt* raw = nullptr;
    int code = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail);
    // Owned from here on, so every early return below finalizes the statement.
    statement.reset(raw);
    if (code != SQLITE_OK) {
        return code;
    }
    // Looks for a second statement in the remaining text. Spaces and comments compile to no
    // statement and are stepped over, so "DELETE FROM a; " passes, while "DELETE FROM a; DELETE
    // FROM b" gives SQLITE_MISUSE before either one has run.
    while (tail && tail < end) {
        sqlite3_stmt* extra = nullptr;
        const char* next = nullptr;
        code = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &extra, &next);
        if (extra) {
            sqlite3_finalize(extra);
            return SQLITE_MISUSE;
        }
        if (code != SQLITE_OK) {
            return code;
        }
        // Without progress the loop would never end.
        if (next == tail) {
            break;
        }
        tail = next;
    }
    // Text that is empty or only a comment leaves no statement. That counts as success, unless
    // values were passed that have nowhere to go.
    if (!statement) {
        return params.empty() ? SQLITE_OK : SQLITE_RANGE;
    }
    if (sqlite3_bind_parameter_count(statement.get()) != static_cast<int>(params.size())) {
        return SQLITE_RANGE;
    }
    for (size_t i = 0; i < params.size(); ++i) {
        // SQLite numbers its parameters from 1, the vector from 0.
        const int index = static_cast<int>(i + 1);
        const SQLiteParam& param = params[i];
        if (const auto* number = std::get_if<int64_t>(&param)) {
            code = sqlite3_bind_int64(statement.get(), index, *number);
        } else if (const auto* text = std::get_if<std::string>(&param)) {
            // The length is passed along, so text with a zero byte is bound whole.
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the statement does not depend on
            // how long params lives.
            code = sqlite3_bind_text64(statement.get(), index, text->data(), text->size(),
                                       SQLITE_TRANSIENT, SQLITE_UTF8);
        } else {
            code = sqlite3_bind_null(statement.get(), index);
        }
        if (code != SQLITE_OK) {
            return code;
        }
    }
    return SQLITE_OK;
}

// A refused statement leaves result as it was; once preparation succeeds, result is emptied and
// then filled by StepRows. Text without a statement succeeds with no rows.
bool bound_query(sqlite3* db, const CStdStr& sql, const std::vector<SQLiteParam>& params,
                 SQLiteResult& result) {
    Statement statement;
    if (prepare_bound(db, sql, params, statement) != SQLITE_OK) {
        return false;
    }
    result = SQLiteResult();
    if (!statement) {
        return true;
    }
    return sqlite_support::StepRows(statement.get(), result);
}

// sqlite3_exec runs every statement in the text, and with no callback the rows are dropped. The
// error message must be freed by the caller; freeing null does nothing.
int plain_execute(sqlite3* db, const CStdStr& sql) {
    char* error = nullptr;
    const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    sqlite3_free(error);
    return code;
}

// Rows are stepped over and discarded, so a statement that returns some still runs to its end.
// Success is SQLITE_OK and not SQLITE_DONE, which lets callers compare with one value. A busy
// result is returned to the caller and not retried here.
int bound_execute(sqlite3* db, const CStdStr& sql, const std::vector<SQLiteParam>& params) {
    Statement statement;
    const int code = prepare_bound(db, sql, params, statement);
    if (code != SQLITE_OK || !statement) {
        return code;
    }
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
    }
    return step == SQLITE_DONE ? SQLITE_OK : step;
}

}  // namespace

namespace sqlite_support {

// For table "t" with columns "a INTEGER" and "b TEXT" the result is, apart from spacing, CREATE
// TABLE t ( a INTEGER, b TEXT);. The names and definitions go into the SQL unescaped, so they must
// be fixed texts.
CStdStr CreateStatement(const char* table, std::initializer_list<const char*> columns) {
    static const char kLineBreak[] = "\r\n \t\t\t\t\t ";
    CStdStr sql = "CREATE TABLE ";
    sql += table;
    sql += " ( ";
    bool first = true;
    for (const char* column : columns) {
        if (!first) {
            sql += ",";
        }
        sql += kLineBreak;
        sql += column;
        first = false;
    }
    sql += kLineBreak;
    sql += ");";
    return sql;
}

// Runs the text through sqlite3_get_table, at most six times and again only after a busy or locked
// code. Each retry starts from the first statement of the text. On failure result keeps its former
// contents.
bool TableQuery(sqlite3* db, const CStdStr& sql, SQLiteResult& result) {
    for (int run = 0; run < kQueryRuns; ++run) {
        char** table = nullptr;
        int rows = 0;
        int columns = 0;
        char* error = nullptr;
        const int code = sqlite3_get_table(db, sql.c_str(), &table, &rows, &columns, &error);
        sqlite3_free(error);
        if (code == SQLITE_OK) {
            result.rows = rows > 0 ? static_cast<unsigned>(rows) : 0;
            result.columns = columns > 0 ? static_cast<unsigned>(columns) : 0;
            // One row more than the data, for the column names: 1 row of 3 columns makes 6 cells.
            // SQLite reports 0 columns for a query without rows, so the list is then empty.
            const size_t count = static_cast<size_t>(result.rows + 1) * result.columns;
            result.cells.clear();
            result.cells.reserve(count);
            for (size_t i = 0; i < count; ++i) {
                // A null pointer stands for SQL NULL and becomes an empty optional, which stays
                // distinct from an empty string.
                if (table[i]) {
                    result.cells.emplace_back(table[i]);
                } else {
                    result.cells.emplace_back();
                }
            }
            sqlite3_free_table(table);
            return true;
        }
        sqlite3_free_table(table);
        if (!is_busy(code)) {
            return false;
        }
    }
    return false;
}

bool StepRows(sqlite3_stmt* stmt, SQLiteResult& result) {
    for (int run = 0; run < kQueryRuns; ++run) {
        // Each run starts from an empty result; otherwise rows read before a busy code would
        // appear twice after the retry.
        result = SQLiteResult();
        int code = SQLITE_ROW;
        while ((code = sqlite3_step(stmt)) == SQLITE_ROW) {
            // Like sqlite3_get_table, a query without rows has no columns either.
            if (result.rows == 0) {
                result.columns = static_cast<unsigned>(sqlite3_column_count(stmt));
                for (unsigned column = 0; column < result.columns; ++column) {
                    const char* name = sqlite3_column_name(stmt, static_cast<int>(column));
                    result.cells.emplace_back(name ? name : "");
                }
            }
            for (unsigned column = 0; column < result.columns; ++column) {
                const int index = static_cast<int>(column);
                // The text is fetched before its byte count, because fetching may convert the
                // value. Using the count keeps text with zero bytes whole.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
                if (text) {
                    result.cells.emplace_back(
                        std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, index))));
                } else {
                    result.cells.emplace_back();
                }
            }
            ++result.rows;
        }
        if (code == SQLITE_DONE) {
            return true;
        }
        // Takes the statement back to its first row for the next run. A reset keeps the bound
        // values, so they need not be bound again.
        sqlite3_reset(stmt);
        if (!is_busy(code)) {
            break;
        }
    }
    result = SQLiteResult();
    return false;
}


// Tests by reading from the table, so an empty table counts as present. False means only that the
// query failed, which can also come from a lock that outlasts the retries. The name is pasted into
// the SQL and must be a fixed text.
bool TableExists(sqlite3* db, const char* table) {
    SQLiteResult ignored;
    return TableQuery(db, CStdStr("SELECT * FROM ") + table + " LIMIT 1", ignored);
}

int ExecuteBound(sqlite3* db, const CStdStr& sql, const std::vector<SQLiteParam>& params) {
    return bound_execute(db, sql, params);
}

void RunAll(sqlite3* db, std::initializer_list<const char*> statements) {
    SQLiteResult ignored;
    for (const char* sql : statements) {
        TableQuery(db, sql, ignored);
    }
}

Connection OpenFile(const std::string& path) {
    // Created owner-only up front, so the write-ahead log (which takes the file's mode) is
    // never readable by others either. An empty file is a valid empty database.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // O_EXCL makes this fail for a file that already exists, which is then left as it is. Other
    // failures are not handled here, since opening the database below reports them.
    if (fd >= 0) {
        ::close(fd);
    }

    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Wrapped before the code is checked, because SQLite usually returns a handle even for a
    // failed open, and that handle has to be closed as well.
    Connection db(raw);
    if (code != SQLITE_OK) {
        return nullptr;
    }
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    // Write-ahead log with normal syncing: a crash or power loss can lose the last commits but
    // never corrupts the file.
    RunAll(db.get(), {"PRAGMA page_size = 1024;", "PRAGMA cache_size = 5000;",
                      "PRAGMA journal_mode = WAL;", "PRAGMA synchronous = NORMAL;"});
    return db;
}

void RestrictFileModes(const std::string& path) {
    // The log and shared memory files hold database content or its index, so they get the same
    // mode. Where one does not exist, chmod fails and is ignored.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ::chmod((path + suffix).c_str(), 0600);
    }
}

}  // namespace sqlite_support

SQLiteHandle::~SQLiteHandle() = default;

// Drops this instance's rows and closes the connection under the exclusive lock. Setting the
// pointer to null makes later queries return false and a second call do nothing. The result is 0
// in every case.
int SQLiteHandle::db_disconnect() {
    m_result.reset();
    std::unique_lock<std::shared_mutex> lock(m_lock);
    if (m_connection) {
        sqlite3_close_v2(m_connection);
        m_connection = nullptr;
    }
    return 0;
}

bool SQLiteHandle::db_query(const CStdStr& sql) {
    // Cleared first, so after a failed query the getters report no rows instead of those of the
    // query before.
    m_result.reset();
    std::shared_lock<std::shared_mutex> lock(m_lock);
    if (!m_connection) {
        return false;
    }
    try {
        // Filled in a local object and stored only on success, so m_result never holds a partly
        // read result.
        auto result = std::make_unique<SQLiteResult>();
        if (!sqlite_support::TableQuery(m_connection, sql, *result)) {
            return false;
        }
        m_result = std::move(result);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Like the plain form, but the text may hold only one statement and must have exactly as many
// markers as there are values; otherwise it returns false.
bool SQLiteHandle::db_query(const CStdStr& sql, const std::vector<SQLiteParam>& params) {
    m_result.reset();
    std::shared_lock<std::shared_mutex> lock(m_lock);
    if (!m_connection) {
        return false;
    }
    try {
        auto result = std::make_unique<SQLiteResult>();
        if (!bound_query(m_connection, sql, params, *result)) {
            return false;
        }
        m_result = std::move(result);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Returns the SQLite code, or m_closedCode when there is no open connection. Rows are discarded,
// and the result of the last query stays readable.
int SQLiteHandle::db_execute(const CStdStr& sql) {
    return with_connection([&sql](sqlite3* db) { return plain_execute(db, sql); }, m_closedCode);
}

int SQLiteHandle::db_execute(const CStdStr& sql, const std::vector<SQLiteParam>& params) {
    return with_connection([&](sqlite3* db) { return bound_execute(db, sql, params); },
                           m_closedCode);
}

unsigned SQLiteHandle::db_num_rows() const { return m_result ? m_result->rows : 0; }

unsigned SQLiteHandle::db_num_fields() const { return m_result ? m_result->columns : 0; }

// Rows and columns count from 0, and the row of column names is skipped: in a result of 3 columns,
// row 0 and column 1 are cell 4. Null means either a position outside the result or SQL NULL. The
// pointer is valid only until this instance's result is replaced or dropped.
const char* SQLiteHandle::db_get_result(unsigned row, unsigned column) const {
    if (!m_result || row >= m_result->rows || column >= m_result->columns) {
        return nullptr;
    }
    const auto& cell = m_result->cells[(static_cast<size_t>(row) + 1) * m_result->columns + column];
    return cell ? cell->c_str() : nullptr;
}

// NULL and positions outside the result give 0. Text that is not a whole number, such as "12.5" or
// an empty string, throws boost::bad_lexical_cast.
int64_t SQLiteHandle::db_get_result_int(unsigned row, unsigned column) const {
    const char* cell = db_get_result(row, column);
    return cell ? boost::lexical_cast<int64_t>(std::string(cell)) : 0;
}

CStdStr SQLiteHandle::db_get_result_str(unsigned row, unsigned column) const {
    const char* cell = db_get_result(row, column);
    return cell ? CStdStr(cell) : CStdStr();
}

// Counts the bytes as stored, including zero bytes at which the pointer from db_get_result would
// seem to end. NULL gives 0, like an empty text.
size_t SQLiteHandle::db_get_length(unsigned row, unsigned column) const {
    if (!db_get_result(row, column)) {
        return 0;
    }
    return m_result->cells[(static_cast<size_t>(row) + 1) * m_result->columns + column]->size();
}

// The argument is ignored. The id is that of the last insert on the connection, not of this
// instance, and is 0 when nothing was inserted or the connection is closed.
int64_t SQLiteHandle::db_insert_result(const CStdStr&) {
    return with_connection([](sqlite3* db) { return sqlite3_last_insert_rowid(db); }, int64_t{0});
}

int64_t SQLiteHandle::db_get_affected_rows() {
    return with_connection([](sqlite3* db) { return int64_t{sqlite3_changes64(db)}; }, int64_t{0});
}

// Swaps the stored result for the given one and returns the former to the caller, who then owns
// it. A caller can thus set rows aside, run another query on the same instance and put them back.
std::unique_ptr<SQLiteResult> SQLiteHandle::db_set_result_set(
    std::unique_ptr<SQLiteResult> result) {
    std::swap(m_result, result);
    return result;
}

// Doubles each single quote, so O'Brien becomes O''Brien. The outer quotes are not added, and the
// result is meant only for use between single quotes in SQL.
CStdStr SQLiteHandle::escapeString(const CStdStr& text) {
    CStdStr escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        escaped += c;
        if (c == '\'') {
            escaped += '\'';
        }
    }
    return escaped;
}

// Cuts before escaping, so a doubled quote is never split. The limit applies to the input bytes
// and the result can be longer: "a'b" cut at 2 gives "a'" and then "a''".
CStdStr SQLiteHandle::db_escape_string(const CStdStr& text, size_t max_length) {
    return escapeString(CStdStr(text.substr(0, max_length)));
}

CStdStr SQLiteHandle::db_escape_binary(const CStdStr& text, size_t length) {
    return db_escape_string(text, length);
}

// Both arguments are ignored. Returns 0 once VACUUM has been tried, whatever its outcome, and -1
// when there is no open connection.
int SQLiteHandle::db_do_cleanup(const CStdStr&, const CStdStr&) {
    return with_connection(
        [](sqlite3* db) {
            plain_execute(db, "VACUUM");
            return 0;
        },
        -1);
}
