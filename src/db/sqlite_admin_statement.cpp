#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "db/sqlite_handle.h"

namespace {

struct CheckedStatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using CheckedStatement = std::unique_ptr<sqlite3_stmt, CheckedStatementDeleter>;

struct ConnectionMutexHold {
    explicit ConnectionMutexHold(sqlite3_mutex* mutex) : mutex_(mutex) {
        sqlite3_mutex_enter(mutex_);
    }
    ~ConnectionMutexHold() { sqlite3_mutex_leave(mutex_); }
    ConnectionMutexHold(const ConnectionMutexHold&) = delete;
    ConnectionMutexHold& operator=(const ConnectionMutexHold&) = delete;
    sqlite3_mutex* mutex_;
};

// The actions an administrator's statement may not take on a connection others share: files
// (ATTACH also carries VACUUM INTO), connection settings, transactions left open for every
// other user, and temporary objects that would shadow the real tables for them.
int authorize(void*, int action, const char* first, const char*, const char*, const char*) {
    switch (action) {
        case SQLITE_ATTACH:
        case SQLITE_DETACH:
        case SQLITE_PRAGMA:
        case SQLITE_TRANSACTION:
        case SQLITE_SAVEPOINT:
        case SQLITE_CREATE_TEMP_INDEX:
        case SQLITE_CREATE_TEMP_TABLE:
        case SQLITE_CREATE_TEMP_TRIGGER:
        case SQLITE_CREATE_TEMP_VIEW:
        case SQLITE_CREATE_VTABLE:
            return SQLITE_DENY;
        case SQLITE_FUNCTION:
            return first && std::strcmp(first, "load_extension") == 0 ? SQLITE_DENY : SQLITE_OK;
        default:
            return SQLITE_OK;
    }
}

bool only_blanks(const char* text, const char* end) {
    for (; text < end; ++text) {
        if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n' && *text != ';') {
            return false;
        }
    }
    return true;
}

// Clears the connection's authorizer when the statement is done with.
struct AuthorizerReset {
    sqlite3* db;
    ~AuthorizerReset() { sqlite3_set_authorizer(db, nullptr, nullptr); }
};

// Runs the statement on db with the authorizer in place. The caller holds whatever keeps db
// open.
SQLiteRun run_on(sqlite3* db, const CStdStr& sql, bool read_only, SQLiteResult& result) {
    // The authorizer belongs to the connection: the connection's own (recursive) mutex keeps every
    // other thread's statements out while it is set. It stays set while the statement steps, as
    // pragma functions and VACUUM INTO prepare their inner statements only then.
    ConnectionMutexHold hold(sqlite3_db_mutex(db));
    sqlite3_set_authorizer(db, authorize, nullptr);
    AuthorizerReset reset{db};
    const char* tail = nullptr;
    sqlite3_stmt* raw = nullptr;
    const int code =
        sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()) + 1, &raw, &tail);
    CheckedStatement statement(raw);
    if (code == SQLITE_AUTH) {
        return SQLiteRun::Refused;
    }
    if (code != SQLITE_OK || !statement) {
        return SQLiteRun::Failed;
    }
    // Whatever follows the first statement would have run too: a second statement is refused.
    if (tail && !only_blanks(tail, sql.c_str() + sql.size())) {
        return SQLiteRun::Refused;
    }
    if (read_only && !sqlite3_stmt_readonly(statement.get())) {
        return SQLiteRun::Refused;
    }
    if (sqlite_support::StepRows(statement.get(), result)) {
        return SQLiteRun::Done;
    }
    return sqlite3_errcode(db) == SQLITE_AUTH ? SQLiteRun::Refused : SQLiteRun::Failed;
}

CStdStr sql_quoted(const std::string& text, char quote) {
    CStdStr out(1, quote);
    for (const char c : text) {
        out += c;
        if (c == quote) {
            out += c;
        }
    }
    out += quote;
    return out;
}

// A private in-memory database holding the rows of the given domains of every table of the file
// that has an f_domain column; other tables are left out.
sqlite_support::Connection domain_copy(const std::string& path,
                                       const std::vector<std::string>& domains) {
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close_v2(raw);
        return nullptr;
    }
    sqlite_support::Connection copy(raw);
    sqlite3_busy_timeout(copy.get(), sqlite_support::kBusyTimeoutMs);
    if (sqlite_support::ExecuteBound(copy.get(), "ATTACH DATABASE ? AS source", {path}) !=
        SQLITE_OK) {
        return nullptr;
    }
    SQLiteResult tables;
    if (!sqlite_support::TableQuery(
            copy.get(),
            "SELECT m.name FROM source.sqlite_master m WHERE m.type = 'table' AND EXISTS "
            "(SELECT 1 FROM pragma_table_info(m.name, 'source') WHERE name = 'f_domain')",
            tables)) {
        return nullptr;
    }
    CStdStr list;
    for (const std::string& domain : domains) {
        list += list.empty() ? "" : ",";
        list += sql_quoted(domain, '\'');
    }
    if (list.empty()) {
        list = "NULL";
    }
    for (unsigned row = 0; row < tables.rows; ++row) {
        const auto& name = tables.cells[(row + 1) * tables.columns];
        if (!name) {
            continue;
        }
        const CStdStr table = sql_quoted(*name, '"');
        const CStdStr copy_rows = "CREATE TABLE main." + table + " AS SELECT * FROM source." +
                                  table + " WHERE f_domain IN (" + list + ")";
        if (sqlite_support::ExecuteBound(copy.get(), copy_rows, {}) != SQLITE_OK) {
            return nullptr;
        }
    }
    if (sqlite_support::ExecuteBound(copy.get(), "DETACH DATABASE source", {}) != SQLITE_OK) {
        return nullptr;
    }
    return copy;
}

}  // namespace

SQLiteRun SQLiteHandle::db_run_checked(const CStdStr& sql, const SQLiteStatementRules& rules) {
    m_result.reset();
    try {
        auto result = std::make_unique<SQLiteResult>();
        SQLiteRun run = SQLiteRun::Failed;
        if (rules.domains) {
            // Rows of other domains are not in the copy at all, so no statement can reach them.
            const std::string path = db_file_path();
            {
                std::shared_lock<std::shared_mutex> lock(m_lock);
                if (!m_connection || path.empty()) {
                    return SQLiteRun::Failed;
                }
            }
            sqlite_support::Connection copy = domain_copy(path, *rules.domains);
            if (!copy) {
                return SQLiteRun::Failed;
            }
            run = run_on(copy.get(), sql, true, *result);
        } else {
            std::shared_lock<std::shared_mutex> lock(m_lock);
            if (!m_connection) {
                return SQLiteRun::Failed;
            }
            run = run_on(m_connection, sql, rules.read_only, *result);
        }
        if (run == SQLiteRun::Done) {
            m_result = std::move(result);
        }
        return run;
    } catch (const std::bad_alloc&) {
        return SQLiteRun::Failed;
    }
}
