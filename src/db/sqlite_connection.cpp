#include "db/sqlite_connection.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include <boost/lexical_cast.hpp>

#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"

using namespace sqlite_support;

namespace {

constexpr char kDefaultFileName[] = "audit_db";
// A file this small holds no table yet: it was just created, or never filled.
constexpr off_t kEmptyDatabaseBytes = 256;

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
    RunAll(db,
           {"CREATE INDEX IF NOT EXISTS tulf_dblogs_index_7 ON tulf_dblogs(f_domain);",
            "CREATE INDEX IF NOT EXISTS tulf_dblogs_index_8 ON tulf_dblogs(f_domain,f_action);",
            "CREATE INDEX IF NOT EXISTS tulf_dblogs_index_9 ON tulf_dblogs(f_domain,f_protocol);",
            "CREATE INDEX IF NOT EXISTS tulf_dblogs_index_10 ON tulf_dblogs(f_domain,f_time);",
            "CREATE INDEX IF NOT EXISTS tulf_dblogs_index_11 ON tulf_dblogs(f_domain,f_filesize);"});
    return 1;
}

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

std::string SQLiteConnection::DatabasePath() {
    CStdStr name =
        CSingletonBase<CGlobalOptionManager>::instance()->GetOptionStr(
            GlobalOption::AuditDatabaseFilename);
    if (name.empty()) {
        name = kDefaultFileName;
    }
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
        return name;
    }
    return g_GetAppPath() + "/Log/" + name;
}

int SQLiteConnection::db_connect() { return connect_with(open_audit_database) ? 1 : 0; }

int SQLiteConnection::create_tables() { return with_connection(make_audit_table, 0); }

namespace {

std::vector<SQLiteParam> audit_values(const AuditRow& row) {
    return {row.domain,        row.user,      row.action, row.protocol,
            row.time,          row.file_name, row.file_path,
            row.old_file_path, row.file_size, row.dir,    row.ip};
}

// The row's own time when it has one, else the time of the insert.
constexpr char kInsertAudit[] =
    "insert into tulf_dblogs values (NULL, ?, ?, ?, ?, "
    "COALESCE(NULLIF(?, ''), STRFTIME('%Y-%m-%d %H:%M:%S','now','localtime')), ?, ?, ?, ?, '', "
    "?, ?)";

}  // namespace

bool SQLiteConnection::insert_audit_row(const AuditRow& row) {
    return db_query(kInsertAudit, audit_values(row));
}

bool SQLiteConnection::insert_audit_rows(const std::vector<AuditRow>& rows) {
    if (rows.empty()) {
        return true;
    }
    return with_connection(
        [&rows](sqlite3* db) {
            if (ExecuteBound(db, "BEGIN IMMEDIATE", {}) != SQLITE_OK) {
                return false;
            }
            for (const AuditRow& row : rows) {
                const int code = ExecuteBound(db, kInsertAudit, audit_values(row));
                if (code != SQLITE_OK && code != SQLITE_DONE) {
                    ExecuteBound(db, "ROLLBACK", {});
                    return false;
                }
            }
            if (ExecuteBound(db, "COMMIT", {}) != SQLITE_OK) {
                ExecuteBound(db, "ROLLBACK", {});
                return false;
            }
            return true;
        },
        false);
}

namespace {

struct AccountRows {
    std::string domain;
    std::string user;
    int64_t rows = 0;
};

int64_t cell_number(const SQLiteResult& result, unsigned row, unsigned column) {
    const auto& cell = result.cells[(row + 1) * result.columns + column];
    return cell ? boost::lexical_cast<int64_t>(*cell) : 0;
}

// The largest number of rows that every account may keep so that at least excess rows go.
int64_t level_to_keep(const std::vector<AccountRows>& accounts, int64_t excess) {
    const auto removed_at = [&accounts](int64_t level) {
        int64_t removed = 0;
        for (const AccountRows& account : accounts) {
            removed += std::max<int64_t>(0, account.rows - level);
        }
        return removed;
    };
    int64_t low = 0;
    int64_t high = 0;
    for (const AccountRows& account : accounts) {
        high = std::max(high, account.rows);
    }
    while (low < high) {
        const int64_t middle = low + (high - low + 1) / 2;
        if (removed_at(middle) >= excess) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

constexpr int64_t kTrimStep = 5000;

constexpr char kDeleteOldest[] =
    "DELETE FROM tulf_dblogs WHERE f_id IN (SELECT f_id FROM tulf_dblogs WHERE f_domain = ? AND "
    "f_username = ? ORDER BY f_id LIMIT ?)";

}  // namespace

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
            SQLiteResult result;
            if (!TableQuery(db,
                            "SELECT f_domain, f_username, count(*) FROM tulf_dblogs GROUP BY "
                            "f_domain, f_username",
                            result)) {
                return false;
            }
            std::vector<AccountRows> accounts;
            int64_t total = 0;
            try {
                for (unsigned row = 0; row < result.rows; ++row) {
                    const auto& domain = result.cells[(row + 1) * result.columns];
                    const auto& user = result.cells[(row + 1) * result.columns + 1];
                    accounts.push_back(
                        {domain.value_or(""), user.value_or(""), cell_number(result, row, 2)});
                    total += accounts.back().rows;
                }
            } catch (const std::exception&) {
                return false;
            }
            if (total <= keep) {
                return true;
            }
            const int64_t level = level_to_keep(accounts, total - keep);
            for (const AccountRows& account : accounts) {
                // In steps, each a statement of its own, so that the pages reading the table
                // between them do not wait for the whole of it.
                for (int64_t left = account.rows - level; left > 0; left -= kTrimStep) {
                    const int code =
                        ExecuteBound(db, kDeleteOldest,
                                     {account.domain, account.user, std::min(left, kTrimStep)});
                    if (code != SQLITE_OK) {
                        return false;
                    }
                }
            }
            return true;
        },
        false);
}
