/*
 * Opens the bookmark and link database, makes its two tables with their indexes, and fills a new
 * link table from link files on disk. The constructor calls db_connect, which passes open_database
 * to the base class; open_database opens the file, makes the tables and hands over the raw
 * connection. The import runs only right after tulf_weblink has been created, so an existing table
 * marks it as done and keeps the same links from being inserted again. Connection and lock are
 * static, so the instances share them.
 */
#include "db/sqlite_bookmark.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <exception>
#include <initializer_list>

#include <boost/filesystem.hpp>

#include "core/file_io.h"
#include "core/global_function.h"

namespace fs = boost::filesystem;
using namespace sqlite_support;

namespace {

// The import takes no domain or user from the link files, and both columns are NOT NULL, so
// imported rows carry this text in their place.
constexpr char kUnknownOwner[] = "<UNKNOWN>";

// Returns 0 only when the table is not found and cannot be made. A failed index does not change
// the result, since RunAll reports nothing. The indexes are requested on every call, which also
// adds them to a table that was there before.
int make_bookmark_table(sqlite3* db) {
    if (!TableExists(db, "tulf_bookmark")) {
        SQLiteResult ignored;
        const CStdStr create = CreateStatement(
            "tulf_bookmark", {"f_id INTEGER PRIMARY KEY", "f_domain TEXT NOT NULL",
                              "f_username TEXT NOT NULL", "f_directory TEXT DEFAULT '/'"});
        if (!TableQuery(db, create, ignored)) {
            return 0;
        }
    }
    RunAll(db, {"CREATE INDEX IF NOT EXISTS tulf_bookmark_index_1 ON tulf_bookmark(f_domain);",
                 "CREATE INDEX IF NOT EXISTS tulf_bookmark_index_2 ON tulf_bookmark(f_username);",
                 "CREATE INDEX IF NOT EXISTS tulf_bookmark_index_3 ON "
                 "tulf_bookmark(f_domain,f_username);"});
    return 1;
}

void make_weblink_indexes(sqlite3* db) {
    RunAll(db, {"CREATE INDEX IF NOT EXISTS tulf_weblink_index_1 ON tulf_weblink(f_weblink);",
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
    // The result is held until after the close, so the descriptor is released on failure too.
    const bool ok = g_ReadAll(fd, content);
    ::close(fd);
    return ok;
}

// Gives 0 for a missing path and for anything but a regular file, so a link whose target is gone
// can still be recorded. stat follows symbolic links, so the size is that of the file pointed to.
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
    // The nine markers take their values in the order of the list below. f_id is NULL so that
    // SQLite picks the key, and one time text serves as both creation and update time.
    static const char kInsert[] =
        "INSERT INTO tulf_weblink (f_id, f_weblink, f_domain, f_username, f_is_uplink, "
        "f_create_time, f_update_time, f_count, f_filename, f_filepath, f_filesize, "
        "f_clientinfo, f_email, f_expire_time) "
        "VALUES (NULL, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, '', '', -1)";
    ExecuteBound(
        db, kInsert,
        {id, std::string(kUnknownOwner), std::string(kUnknownOwner), int64_t{upload_link ? 1 : 0},
         std::string(time_text), std::string(time_text), file_name, file_path, file_size});
}

// Calls handle(path, name, content) for each link file of the folder in directory order; ends
// quietly at the first entry that cannot be listed or read.
template <typename Handler>
void for_each_link_file(const fs::path& folder, Handler handle) {
    // The error_code forms do not throw on a listing error: a missing folder sets error at once,
    // the loop body never runs and nothing is imported.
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
        fs::path(app_path + "Data/_WEBLINK/"),
        [db](const std::string& path, const std::string& id, const std::string& content) {
            // Only the first line counts, and a file without a CR LF is skipped. For
            // "/home/a/x.txt" the last slash is at 7 and the name becomes "x.txt"; "/x.txt" has
            // its only slash at 0 and is kept whole.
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
        fs::path(app_path + "Data/_UPLOADLINK/"),
        [db](const std::string& path, const std::string& id, const std::string& content) {
            // The folder is the second line, and both line ends must be present. In
            // "abc\r\n/up\r\n" first is 3 and second is 8, so substr(5, 3) gives "/up". Unlike a
            // web link, a file without that line still gets a row, with an empty folder.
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
    if (TableExists(db, "tulf_weblink")) {
        make_weblink_indexes(db);
        return 1;
    }
    SQLiteResult ignored;
    const CStdStr create = CreateStatement(
        "tulf_weblink",
        {"f_id INTEGER PRIMARY KEY", "f_weblink TEXT NOT NULL", "f_domain TEXT NOT NULL",
         "f_username TEXT NOT NULL", "f_is_uplink INTEGER DEFAULT '0' NOT NULL",
         "f_create_time DATETIME DEFAULT '' NOT NULL", "f_update_time DATETIME DEFAULT '' NOT NULL",
         "f_count INTEGER DEFAULT '0' NOT NULL", "f_filename TEXT DEFAULT ''",
         "f_filepath TEXT DEFAULT ''", "f_filesize INTEGER DEFAULT '0'",
         "f_clientinfo TEXT DEFAULT ''", "f_email TEXT DEFAULT ''",
         "f_expire_time INTEGER DEFAULT '-1'"});
    if (!TableQuery(db, create, ignored)) {
        return 0;
    }
    // Made before the import, so the imported rows are indexed as they are inserted.
    make_weblink_indexes(db);
    // A new link table means a new database: take over the link files of an older installation.
    import_web_links(db, app_path);
    import_upload_links(db, app_path);
    return 1;
}

sqlite3* open_database() {
    const CStdStr app_path = g_GetAppPath();
    const std::string path = SQLiteBookmark::DatabasePath();
    Connection db = OpenFile(path);
    if (!db) {
        return nullptr;
    }
    // Neither result is checked: the connection is handed over even when a table could not be
    // made, and create_tables or create_weblink_tables can be called to try again.
    make_bookmark_table(db.get());
    make_weblink_table(db.get(), app_path);
    // Every user's links: owner only.
    RestrictFileModes(path);
    return db.release();
}

}  // namespace

SQLiteBookmark::SQLiteBookmark() : SQLiteHandle(conn, conn_lock_) { db_connect(); }

// Does not close the connection, which outlives the instance and serves the next one;
// db_disconnect closes it.
SQLiteBookmark::~SQLiteBookmark() = default;

std::string SQLiteBookmark::DatabasePath() { return g_GetAppPath() + "Data/bookmark_db"; }

bool SQLiteBookmark::db_connect() { return connect_with(open_database); }

int SQLiteBookmark::create_tables() { return with_connection(make_bookmark_table, 0); }

int SQLiteBookmark::create_weblink_tables() {
    // A first call may import link files, where building paths and strings can throw; the caller
    // sees that as 0, like a table that could not be made.
    try {
        return with_connection(
            [](sqlite3* db) { return make_weblink_table(db, g_GetAppPath()); }, 0);
    } catch (const std::exception&) {
        return 0;
    }
}

// Formats the file's modification time in local time. The current time stands in when stat fails
// or the modification time lies before 1970, so a caller still gets a date for a file that has
// vanished.
CStdStr SQLiteBookmark::GetFileFullDateStandard(const CStdStr& path) {
    std::time_t when = std::time(nullptr);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && info.st_mtime >= 0) {
        when = info.st_mtime;
    }
    std::tm local{};
    // localtime_r fills a caller-owned struct, so threads do not overwrite each other's result. If
    // the time cannot be converted, the text is empty.
    if (!localtime_r(&when, &local)) {
        return CStdStr();
    }
    CStdStr text;
    // tm_year counts from 1900 and tm_mon from 0: 124 and 0 give "2024-01".
    text.Format("%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}
