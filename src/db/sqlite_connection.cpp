/*
 * Keeps the audit log in SQLite: it opens the file, inserts rows singly or in one transaction,
 * counts them and trims the table to a given size. Opening goes through db_connect, which passes
 * open_audit_database to the base class, while the other operations run on the shared connection.
 * A trim first counts rows per account, has g_PlanAuditTrim decide how many each one loses, then
 * picks the oldest matching ids and deletes them in batches. Picking finishes before the first
 * deletion starts, so a failed pick removes nothing.
 */
#include "db/sqlite_connection.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"
#include "db/audit_trim.h"

using namespace sqlite_support;

namespace {

constexpr char kDefaultFileName[] = "audit_db";
// A file this small holds no table yet: it was just created, or never filled.
constexpr off_t kEmptyDatabaseBytes = 256;

// Returns 0 only when the table is not found and cannot be made; index failures go unreported.
// kInsertAudit names no columns, so the number and order of the columns here must stay in step
// with its VALUES list.
int make_audit_table(sqlite3* db) {
    if (!TableExists(db, "tulf_dblogs")) {
        SQLiteResult ignored;
        const CStdStr create = CreateStatement(
            "tulf_dblogs",
            {"f_id INTEGER PRIMARY KEY", "f_domain TEXT NOT NULL", "f_username TEXT NOT NULL",
             "f_action INTEGER DEFAULT '0' NOT NULL", "f_protocol INTEGER DEFAULT '0' NOT NULL",
             "f_time DATETIME DEFAULT '' NOT NULL", "f_filename TEXT DEFAULT ''",
             "f_filepath TEXT DEFAULT ''", "f_oldfilepath TEXT DEFAULT ''",
             "f_filesize INTEGER DEFAULT '0' NOT NULL", "f_clientinfo TEXT DEFAULT ''",
             "f_dir TEXT DEFAULT ''", "f_ip TEXT DEFAULT ''"});
        if (!TableQuery(db, create, ignored)) {
            return 0;
        }
    }
    RunAll(
        db,
        {"CREATE INDEX IF NOT EXISTS tulf_dblogs_index_7 ON tulf_dblogs(f_domain);",
         "CREATE INDEX IF NOT EXISTS tulf_dblogs_index_8 ON tulf_dblogs(f_domain,f_action);",
         "CREATE INDEX IF NOT EXISTS tulf_dblogs_index_9 ON tulf_dblogs(f_domain,f_protocol);",
         "CREATE INDEX IF NOT EXISTS tulf_dblogs_index_10 ON tulf_dblogs(f_domain,f_time);",
         "CREATE INDEX IF NOT EXISTS tulf_dblogs_index_11 ON tulf_dblogs(f_domain,f_filesize);"});
    return 1;
}

// A missing file counts as needing tables, and so does one of at most 256 bytes: the smallest
// SQLite page is 512 bytes, so such a file cannot hold a table.
bool needs_tables(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) != 0 || info.st_size <= kEmptyDatabaseBytes;
}

sqlite3* open_audit_database() {
    const std::string path = SQLiteConnection::DatabasePath();
    const bool create = needs_tables(path);
    Connection db = OpenFile(path);
    if (!db) {
        return nullptr;
    }
    if (create) {
        make_audit_table(db.get());
    }
    // Rows name users, paths and addresses: owner only, also for a file made by an older
    // version with the default mode.
    RestrictFileModes(path);
    return db.release();
}

}  // namespace

SQLiteConnection::SQLiteConnection() : SQLiteHandle(conn, conn_lock_, SQLITE_OK) { db_connect(); }

SQLiteConnection::~SQLiteConnection() = default;

// An empty option gives "audit_db" in the Log folder. A name with a slash or backslash is taken as
// a path and returned unchanged, so a relative one such as "logs/a" is resolved from the working
// directory and not from the application folder.
std::string SQLiteConnection::DatabasePath() {
    CStdStr name = CSingletonBase<CGlobalOptionManager>::instance()->GetOptionStr(
        GlobalOption::AuditDatabaseFilename);
    if (name.empty()) {
        name = kDefaultFileName;
    }
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
        return name;
    }
    return g_GetAppPath() + "Log/" + name;
}

int SQLiteConnection::db_connect() { return connect_with(open_audit_database) ? 1 : 0; }

int SQLiteConnection::create_tables() { return with_connection(make_audit_table, 0); }

namespace {

// The order is that of the eleven markers in kInsertAudit, not that of the struct: time comes
// fifth, before the file names. The key and f_clientinfo are fixed in the statement and have no
// value here.
std::vector<SQLiteParam> audit_values(const AuditRow& row) {
    return {row.domain,    row.user,          row.action,    row.protocol, row.time, row.file_name,
            row.file_path, row.old_file_path, row.file_size, row.dir,      row.ip};
}

// The row's own time when it has one, else the time of the insert.
constexpr char kInsertAudit[] =
    "insert into tulf_dblogs values (NULL, ?, ?, ?, ?, "
    "COALESCE(NULLIF(?, ''), STRFTIME('%Y-%m-%d %H:%M:%S','now','localtime')), ?, ?, ?, ?, '', "
    "?, ?)";

}  // namespace

// Goes through db_query, so it also replaces the result held by this instance.
bool SQLiteConnection::insert_audit_row(const AuditRow& row) {
    return db_query(kInsertAudit, audit_values(row));
}

bool SQLiteConnection::insert_audit_rows(const std::vector<AuditRow>& rows, int* failure) {
    // With no rows there is nothing to write: the call succeeds even without a connection and
    // leaves failure untouched.
    if (rows.empty()) {
        return true;
    }
    // This code stays in place when there is no open connection and the function below never runs.
    int failed = SQLITE_CANTOPEN;
    const bool written = with_connection(
        [&rows, &failed](sqlite3* db) {
            // IMMEDIATE takes the write lock at the start, so a competing writer shows up here,
            // before any row has been inserted.
            failed = ExecuteBound(db, "BEGIN IMMEDIATE", {});
            if (failed != SQLITE_OK) {
                return false;
            }
            for (const AuditRow& row : rows) {
                // One failed row undoes the whole batch. Its code is saved before the rollback, so
                // the caller learns why the insert failed and not how the rollback went.
                const int code = ExecuteBound(db, kInsertAudit, audit_values(row));
                if (code != SQLITE_OK && code != SQLITE_DONE) {
                    failed = code;
                    ExecuteBound(db, "ROLLBACK", {});
                    return false;
                }
            }
            failed = ExecuteBound(db, "COMMIT", {});
            // A commit can fail and leave the transaction open; without the rollback the next
            // BEGIN on this connection would be refused.
            if (failed != SQLITE_OK) {
                ExecuteBound(db, "ROLLBACK", {});
                return false;
            }
            return true;
        },
        false);
    if (!written && failure) {
        *failure = failed;
    }
    return written;
}

namespace {

// The first row of cells holds the column names, hence row + 1: with 6 columns, row 1 and column 2
// give cell (1 + 1) * 6 + 2 = 14. NULL reads as 0. Text that is not a whole number throws, and the
// callers catch that.
int64_t cell_number(const SQLiteResult& result, unsigned row, unsigned column) {
    const auto& cell = result.cells[(row + 1) * result.columns + column];
    return cell ? boost::lexical_cast<int64_t>(*cell) : 0;
}

// Rows deleted in one transaction: the pages reading the table between them do not wait for the
// whole trim.
constexpr size_t kTrimStep = 5000;
// The literal 0 in the query of count_account_rows stands for the same action, so both must change
// together or the counts and the picked rows disagree.
constexpr int64_t kSignInAction = 0;

// Adds one entry for each pair of domain and user. The comparison yields 1 or 0, so its sum counts
// the sign-ins, and the other rows are the difference: 10 rows with 7 sign-ins leave 3. The two
// minimums are the oldest id of each kind, NULL and thus 0 when the account has none.
bool count_account_rows(sqlite3* db, std::vector<AuditAccountRows>& accounts) {
    SQLiteResult result;
    if (!TableQuery(db,
                    "SELECT f_domain, f_username, sum(f_action = 0), count(*), "
                    "min(CASE WHEN f_action = 0 THEN f_id END), "
                    "min(CASE WHEN f_action <> 0 THEN f_id END) FROM tulf_dblogs "
                    "GROUP BY f_domain, f_username",
                    result)) {
        return false;
    }
    try {
        for (unsigned row = 0; row < result.rows; ++row) {
            const auto& domain = result.cells[(row + 1) * result.columns];
            const auto& user = result.cells[(row + 1) * result.columns + 1];
            const int64_t sign_ins = cell_number(result, row, 2);
            accounts.push_back({domain.value_or(""), user.value_or(""), sign_ins,
                                cell_number(result, row, 3) - sign_ins, cell_number(result, row, 4),
                                cell_number(result, row, 5)});
        }
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

// Finalizes the statement on every way out of the scope. A failed prepare leaves handle null,
// which callers test before use. Copying is disabled because two owners would finalize the same
// statement.
struct PreparedStatement {
    sqlite3_stmt* handle = nullptr;
    PreparedStatement(sqlite3* db, const char* sql) {
        sqlite3_prepare_v2(db, sql, -1, &handle, nullptr);
    }
    ~PreparedStatement() { sqlite3_finalize(handle); }
    PreparedStatement(const PreparedStatement&) = delete;
    PreparedStatement& operator=(const PreparedStatement&) = delete;
};

// The text is fetched before its length, because fetching it may convert the value and change the
// byte count. NULL becomes an empty string, as in count_account_rows, so both name the account
// alike.
std::string column_text(sqlite3_stmt* statement, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
}

// The ids of the rows the plan removes: each account's oldest rows of each kind, found in one
// pass over each domain's rows in the order they came.
bool pick_rows(sqlite3* db, const std::vector<AuditAccountRows>& accounts,
               const std::vector<AuditRemoval>& plan, std::vector<int64_t>& ids) {
    // plan[i] belongs to accounts[i], so both vectors must have the same length and order.
    // Accounts that lose nothing are left out, and a domain without any removal is not read at
    // all.
    std::map<std::string, std::map<std::string, AuditRemoval>> wanted;
    std::map<std::string, int64_t> domain_wanted;
    for (size_t i = 0; i < accounts.size(); ++i) {
        if (plan[i].sign_ins + plan[i].others > 0) {
            wanted[accounts[i].domain][accounts[i].user] = plan[i];
            domain_wanted[accounts[i].domain] += plan[i].sign_ins + plan[i].others;
        }
    }
    for (auto& domain : wanted) {
        PreparedStatement rows(
            db,
            "SELECT f_id, f_username, f_action FROM tulf_dblogs WHERE f_domain = ? "
            "ORDER BY f_id");
        if (!rows.handle || sqlite3_bind_text(rows.handle, 1, domain.first.data(),
                                              static_cast<int>(domain.first.size()),
                                              SQLITE_TRANSIENT) != SQLITE_OK) {
            return false;
        }
        // Counts the rows still to be found in this domain, so reading stops at the last one
        // needed. With a quota of two sign-ins and rows 1 sign-in, 2 upload, 3 sign-in, 4 sign-in,
        // ids 1 and 3 are taken and row 4 is not read.
        int64_t left = domain_wanted[domain.first];
        int code = SQLITE_ROW;
        while (left > 0 && (code = sqlite3_step(rows.handle)) == SQLITE_ROW) {
            const auto found = domain.second.find(column_text(rows.handle, 1));
            if (found == domain.second.end()) {
                continue;
            }
            // A reference, so the decrement below lowers the account's remaining quota in the map.
            int64_t& quota = sqlite3_column_int64(rows.handle, 2) == kSignInAction
                                 ? found->second.sign_ins
                                 : found->second.others;
            if (quota > 0) {
                --quota;
                --left;
                ids.push_back(sqlite3_column_int64(rows.handle, 0));
            }
        }
        // Rows removed meanwhile (the administration site may delete some) leave less to pick.
        if (code != SQLITE_ROW && code != SQLITE_DONE) {
            return false;
        }
    }
    return true;
}

// Deletes in steps of kTrimStep: 12000 ids make transactions of 5000, 5000 and 2000. A failure
// undoes only the current step, and earlier ones stay deleted. An id that no longer exists is no
// error, since the statement still ends with SQLITE_DONE.
bool delete_rows(sqlite3* db, const std::vector<int64_t>& ids) {
    PreparedStatement remove(db, "DELETE FROM tulf_dblogs WHERE f_id = ?");
    if (!remove.handle) {
        return false;
    }
    for (size_t start = 0; start < ids.size(); start += kTrimStep) {
        if (ExecuteBound(db, "BEGIN IMMEDIATE", {}) != SQLITE_OK) {
            return false;
        }
        const size_t end = std::min(ids.size(), start + kTrimStep);
        for (size_t i = start; i < end; ++i) {
            // A statement that has been stepped must be reset before it accepts a new binding.
            sqlite3_reset(remove.handle);
            sqlite3_bind_int64(remove.handle, 1, ids[i]);
            if (sqlite3_step(remove.handle) != SQLITE_DONE) {
                sqlite3_reset(remove.handle);
                ExecuteBound(db, "ROLLBACK", {});
                return false;
            }
        }
        // Ends the last deletion, so the statement is no longer active when the transaction is
        // committed.
        sqlite3_reset(remove.handle);
        if (ExecuteBound(db, "COMMIT", {}) != SQLITE_OK) {
            ExecuteBound(db, "ROLLBACK", {});
            return false;
        }
    }
    return true;
}

}  // namespace

// Returns -1 for a closed connection, a failed query or an unreadable number, which keeps these
// apart from an empty table, whose count is 0.
int64_t SQLiteConnection::count_audit_rows() {
    return with_connection(
        [](sqlite3* db) -> int64_t {
            SQLiteResult result;
            if (!TableQuery(db, "SELECT count(*) FROM tulf_dblogs", result) || result.rows != 1) {
                return -1;
            }
            try {
                return cell_number(result, 0, 0);
            } catch (const std::exception&) {
                return -1;
            }
        },
        int64_t{-1});
}

bool SQLiteConnection::trim_audit_rows(int64_t keep) {
    return with_connection(
        [keep](sqlite3* db) {
            std::vector<AuditAccountRows> accounts;
            if (!count_account_rows(db, accounts)) {
                return false;
            }
            int64_t total = 0;
            for (const AuditAccountRows& account : accounts) {
                total += account.sign_ins + account.others;
            }
            // Nothing is planned or deleted at or below the limit. With 1200 rows and keep at
            // 1000, the plan is asked for 200 removals.
            if (total <= keep) {
                return true;
            }
            std::vector<int64_t> ids;
            return pick_rows(db, accounts, g_PlanAuditTrim(accounts, total - keep), ids) &&
                   delete_rows(db, ids);
        },
        false);
}
