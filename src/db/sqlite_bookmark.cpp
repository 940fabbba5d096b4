#include "db/sqlite_bookmark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <exception>
#include <initializer_list>
#include <mutex>

#include <boost/filesystem.hpp>
#include <boost/lexical_cast.hpp>

#include "core/global_function.h"

namespace fs = boost::filesystem;

namespace {

constexpr int kBusyTimeoutMs = 60000;
// A query that keeps meeting a busy or locked database is given up after this many runs.
constexpr int kQueryRuns = 6;
constexpr char kUnknownOwner[] = "<UNKNOWN>";

bool is_busy(int code) {
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

CStdStr create_statement(const char* table, std::initializer_list<const char*> columns) {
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

bool table_query(sqlite3* db, const CStdStr& sql, SQLiteResult& result) {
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
            const size_t count = static_cast<size_t>(result.rows + 1) * result.columns;
            result.cells.clear();
            result.cells.reserve(count);
            for (size_t i = 0; i < count; ++i) {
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
    statement.reset(raw);
    if (code != SQLITE_OK) {
        return code;
    }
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
        if (next == tail) {
            break;
        }
        tail = next;
    }
    if (!statement) {
        return params.empty() ? SQLITE_OK : SQLITE_RANGE;
    }
    if (sqlite3_bind_parameter_count(statement.get()) != static_cast<int>(params.size())) {
        return SQLITE_RANGE;
    }
    for (size_t i = 0; i < params.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        const SQLiteParam& param = params[i];
        if (const auto* number = std::get_if<int64_t>(&param)) {
            code = sqlite3_bind_int64(statement.get(), index, *number);
        } else if (const auto* text = std::get_if<std::string>(&param)) {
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
    sqlite3_stmt* stmt = statement.get();
    for (int run = 0; run < kQueryRuns; ++run) {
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
        sqlite3_reset(stmt);
        if (!is_busy(code)) {
            break;
        }
    }
    result = SQLiteResult();
    return false;
}

int plain_execute(sqlite3* db, const CStdStr& sql) {
    char* error = nullptr;
    const int code = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    sqlite3_free(error);
    return code;
}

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

bool table_exists(sqlite3* db, const char* table) {
    SQLiteResult ignored;
    return table_query(db, CStdStr("SELECT * FROM ") + table + " LIMIT 1", ignored);
}

void run_all(sqlite3* db, std::initializer_list<const char*> statements) {
    SQLiteResult ignored;
    for (const char* sql : statements) {
        table_query(db, sql, ignored);
    }
}

int make_bookmark_table(sqlite3* db) {
    if (!table_exists(db, "tulf_bookmark")) {
        SQLiteResult ignored;
        const CStdStr create = create_statement(
            "tulf_bookmark", {"f_id INTEGER PRIMARY KEY", "f_domain TEXT NOT NULL",
                              "f_username TEXT NOT NULL", "f_directory TEXT DEFAULT '/'"});
        if (!table_query(db, create, ignored)) {
            return 0;
        }
    }
    run_all(db, {"CREATE INDEX IF NOT EXISTS tulf_bookmark_index_1 ON tulf_bookmark(f_domain);",
                 "CREATE INDEX IF NOT EXISTS tulf_bookmark_index_2 ON tulf_bookmark(f_username);",
                 "CREATE INDEX IF NOT EXISTS tulf_bookmark_index_3 ON "
                 "tulf_bookmark(f_domain,f_username);"});
    return 1;
}

void make_weblink_indexes(sqlite3* db) {
    run_all(db, {"CREATE INDEX IF NOT EXISTS tulf_weblink_index_1 ON tulf_weblink(f_weblink);",
                 "CREATE INDEX IF NOT EXISTS tulf_weblink_index_2 ON tulf_weblink(f_domain);",
                 "CREATE INDEX IF NOT EXISTS tulf_weblink_index_3 ON "
                 "tulf_weblink(f_domain,f_is_uplink);"});
}

// Reads the whole file; false when it cannot be opened or read (a directory among them).
bool read_whole_file(const std::string& path, std::string& content) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    content.clear();
    char buffer[4096];
    bool ok = true;
    while (true) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count == 0) {
            break;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            ok = false;
            break;
        }
        content.append(buffer, static_cast<size_t>(count));
    }
    ::close(fd);
    return ok;
}

int64_t regular_file_size(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return 0;
    }
    return static_cast<int64_t>(info.st_size);
}

// Link files name the row's columns; every value is bound, so no name or path found on disk
// can change the statement.
void insert_imported_link(sqlite3* db, const std::string& id, bool upload_link,
                          const CStdStr& time_text, const std::string& file_name,
                          const std::string& file_path, int64_t file_size) {
    static const char kInsert[] =
        "INSERT INTO tulf_weblink (f_id, f_weblink, f_domain, f_username, f_is_uplink, "
        "f_create_time, f_update_time, f_count, f_filename, f_filepath, f_filesize, "
        "f_clientinfo, f_email, f_expire_time) "
        "VALUES (NULL, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, '', '', -1)";
    bound_execute(
        db, kInsert,
        {id, std::string(kUnknownOwner), std::string(kUnknownOwner), int64_t{upload_link ? 1 : 0},
         std::string(time_text), std::string(time_text), file_name, file_path, file_size});
}

// Calls handle(path, name, content) for each link file of the folder in directory order; ends
// quietly at the first entry that cannot be listed or read.
template <typename Handler>
void for_each_link_file(const fs::path& folder, Handler handle) {
    boost::system::error_code error;
    fs::directory_iterator entry(folder, error);
    for (; !error && entry != fs::directory_iterator(); entry.increment(error)) {
        const std::string path = entry->path().string();
        std::string content;
        if (!read_whole_file(path, content)) {
            return;
        }
        handle(path, entry->path().filename().string(), content);
    }
}

void import_web_links(sqlite3* db, const CStdStr& app_path) {
    for_each_link_file(
        fs::path(app_path + "/Data/_WEBLINK/"),
        [db](const std::string& path, const std::string& id, const std::string& content) {
            const size_t line_end = content.find("\r\n");
            if (line_end == std::string::npos) {
                return;
            }
            const std::string target = content.substr(0, line_end);
            const size_t slash = target.rfind('/');
            const std::string name =
                (slash == std::string::npos || slash == 0) ? target : target.substr(slash + 1);
            insert_imported_link(db, id, false, SQLiteBookmark::GetFileFullDateStandard(path), name,
                                 target, regular_file_size(target));
        });
}

void import_upload_links(sqlite3* db, const CStdStr& app_path) {
    for_each_link_file(
        fs::path(app_path + "/Data/_UPLOADLINK/"),
        [db](const std::string& path, const std::string& id, const std::string& content) {
            std::string folder;
            const size_t first = content.find("\r\n");
            if (first != std::string::npos) {
                const size_t second = content.find("\r\n", first + 2);
                if (second != std::string::npos) {
                    folder = content.substr(first + 2, second - first - 2);
                }
            }
            insert_imported_link(db, id, true, SQLiteBookmark::GetFileFullDateStandard(path),
                                 folder, folder, 0);
        });
}

int make_weblink_table(sqlite3* db, const CStdStr& app_path) {
    if (table_exists(db, "tulf_weblink")) {
        make_weblink_indexes(db);
        return 1;
    }
    SQLiteResult ignored;
    const CStdStr create = create_statement(
        "tulf_weblink",
        {"f_id INTEGER PRIMARY KEY", "f_weblink TEXT NOT NULL", "f_domain TEXT NOT NULL",
         "f_username TEXT NOT NULL", "f_is_uplink INTEGER DEFAULT '0' NOT NULL",
         "f_create_time DATETIME DEFAULT '' NOT NULL", "f_update_time DATETIME DEFAULT '' NOT NULL",
         "f_count INTEGER DEFAULT '0' NOT NULL", "f_filename TEXT DEFAULT ''",
         "f_filepath TEXT DEFAULT ''", "f_filesize INTEGER DEFAULT '0'",
         "f_clientinfo TEXT DEFAULT ''", "f_email TEXT DEFAULT ''",
         "f_expire_time INTEGER DEFAULT '-1'"});
    if (!table_query(db, create, ignored)) {
        return 0;
    }
    make_weblink_indexes(db);
    // A new link table means a new database: take over the link files of an older installation.
    import_web_links(db, app_path);
    import_upload_links(db, app_path);
    return 1;
}

// The file and the journal files SQLite keeps beside it hold every user's links: owner only.
void restrict_file_modes(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        ::chmod((path + suffix).c_str(), 0600);
    }
}

struct ConnectionCloser {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

sqlite3* open_database() {
    const CStdStr app_path = g_GetAppPath();
    const std::string path = app_path + "/Data/bookmark_db";

    // Created owner-only up front, so the write-ahead log (which takes the file's mode) is
    // never readable by others either. An empty file is a valid empty database.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
    }

    sqlite3* raw = nullptr;
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    const int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Closed again unless the whole set-up gets through.
    std::unique_ptr<sqlite3, ConnectionCloser> db(raw);
    if (code != SQLITE_OK) {
        return nullptr;
    }
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    // Write-ahead log with normal syncing: a crash or power loss can lose the last commits but
    // never corrupts the file.
    run_all(db.get(), {"PRAGMA page_size = 1024;", "PRAGMA cache_size = 5000;",
                       "PRAGMA journal_mode = WAL;", "PRAGMA synchronous = NORMAL;"});

    make_bookmark_table(db.get());
    make_weblink_table(db.get(), app_path);
    restrict_file_modes(path);
    return db.release();
}

}  // namespace

SQLiteBookmark::SQLiteBookmark() { db_connect(); }

SQLiteBookmark::~SQLiteBookmark() = default;

bool SQLiteBookmark::db_connect() {
    {
        std::shared_lock<std::shared_mutex> lock(conn_lock_);
        if (conn) {
            return true;
        }
    }
    std::unique_lock<std::shared_mutex> lock(conn_lock_);
    if (conn) {
        return true;
    }
    try {
        conn = open_database();
    } catch (const std::exception&) {
        // The working directory could not be read or memory ran out; the next instance retries.
        conn = nullptr;
    }
    return conn != nullptr;
}

int SQLiteBookmark::db_disconnect() {
    m_result.reset();
    std::unique_lock<std::shared_mutex> lock(conn_lock_);
    if (conn) {
        sqlite3_close_v2(conn);
        conn = nullptr;
    }
    return 0;
}

bool SQLiteBookmark::db_query(const CStdStr& sql) {
    m_result.reset();
    std::shared_lock<std::shared_mutex> lock(conn_lock_);
    if (!conn) {
        return false;
    }
    try {
        auto result = std::make_unique<SQLiteResult>();
        if (!table_query(conn, sql, *result)) {
            return false;
        }
        m_result = std::move(result);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool SQLiteBookmark::db_query(const CStdStr& sql, const std::vector<SQLiteParam>& params) {
    m_result.reset();
    std::shared_lock<std::shared_mutex> lock(conn_lock_);
    if (!conn) {
        return false;
    }
    try {
        auto result = std::make_unique<SQLiteResult>();
        if (!bound_query(conn, sql, params, *result)) {
            return false;
        }
        m_result = std::move(result);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int SQLiteBookmark::db_execute(const CStdStr& sql) {
    std::shared_lock<std::shared_mutex> lock(conn_lock_);
    if (!conn) {
        return SQLITE_CANTOPEN;
    }
    return plain_execute(conn, sql);
}

int SQLiteBookmark::db_execute(const CStdStr& sql, const std::vector<SQLiteParam>& params) {
    std::shared_lock<std::shared_mutex> lock(conn_lock_);
    if (!conn) {
        return SQLITE_CANTOPEN;
    }
    return bound_execute(conn, sql, params);
}

unsigned SQLiteBookmark::db_num_rows() const { return m_result ? m_result->rows : 0; }

unsigned SQLiteBookmark::db_num_fields() const { return m_result ? m_result->columns : 0; }

const char* SQLiteBookmark::db_get_result(unsigned row, unsigned column) const {
    if (!m_result || row >= m_result->rows || column >= m_result->columns) {
        return nullptr;
    }
    const auto& cell = m_result->cells[(static_cast<size_t>(row) + 1) * m_result->columns + column];
    return cell ? cell->c_str() : nullptr;
}

int64_t SQLiteBookmark::db_get_result_int(unsigned row, unsigned column) const {
    const char* cell = db_get_result(row, column);
    return cell ? boost::lexical_cast<int64_t>(std::string(cell)) : 0;
}

CStdStr SQLiteBookmark::db_get_result_str(unsigned row, unsigned column) const {
    const char* cell = db_get_result(row, column);
    return cell ? CStdStr(cell) : CStdStr();
}

size_t SQLiteBookmark::db_get_length(unsigned row, unsigned column) const {
    if (!db_get_result(row, column)) {
        return 0;
    }
    return m_result->cells[(static_cast<size_t>(row) + 1) * m_result->columns + column]->size();
}

int64_t SQLiteBookmark::db_insert_result(const CStdStr&) {
    std::shared_lock<std::shared_mutex> lock(conn_lock_);
    return conn ? sqlite3_last_insert_rowid(conn) : 0;
}

int64_t SQLiteBookmark::db_get_affected_rows() {
    std::shared_lock<std::shared_mutex> lock(conn_lock_);
    return conn ? sqlite3_changes64(conn) : 0;
}

std::unique_ptr<SQLiteResult> SQLiteBookmark::db_set_result_set(
    std::unique_ptr<SQLiteResult> result) {
    std::swap(m_result, result);
    return result;
}

CStdStr SQLiteBookmark::escapeString(const CStdStr& text) {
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

CStdStr SQLiteBookmark::db_escape_string(const CStdStr& text, size_t max_length) {
    return escapeString(CStdStr(text.substr(0, max_length)));
}

CStdStr SQLiteBookmark::db_escape_binary(const CStdStr& text, size_t length) {
    return db_escape_string(text, length);
}

int SQLiteBookmark::db_do_cleanup(const CStdStr&, const CStdStr&) {
    std::shared_lock<std::shared_mutex> lock(conn_lock_);
    if (!conn) {
        return -1;
    }
    plain_execute(conn, "VACUUM");
    return 0;
}

int SQLiteBookmark::create_tables() {
    std::shared_lock<std::shared_mutex> lock(conn_lock_);
    return conn ? make_bookmark_table(conn) : 0;
}

int SQLiteBookmark::create_weblink_tables() {
    std::shared_lock<std::shared_mutex> lock(conn_lock_);
    if (!conn) {
        return 0;
    }
    try {
        return make_weblink_table(conn, g_GetAppPath());
    } catch (const std::exception&) {
        return 0;
    }
}

CStdStr SQLiteBookmark::GetFileFullDateStandard(const CStdStr& path) {
    std::time_t when = std::time(nullptr);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && info.st_mtime >= 0) {
        when = info.st_mtime;
    }
    std::tm local{};
    if (!localtime_r(&when, &local)) {
        return CStdStr();
    }
    CStdStr text;
    text.Format("%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}
