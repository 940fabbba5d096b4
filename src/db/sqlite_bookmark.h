#pragma once

#include <shared_mutex>
#include <string>

#include <sqlite3.h>

#include "core/std_string.h"
#include "db/sqlite_handle.h"

// Handle on the process-wide bookmark and link database "Data/bookmark_db". The first instance
// opens the file and makes its tables; every user then makes a short-lived instance on its own
// stack, runs statements and reads the rows of its last query.
class SQLiteBookmark : public SQLiteHandle {
public:
    SQLiteBookmark();
    ~SQLiteBookmark() override;

    bool db_connect();

    int create_tables();
    int create_weblink_tables();

    static CStdStr GetFileFullDateStandard(const CStdStr& path);

    // g_GetAppPath() + "Data/bookmark_db".
    static std::string DatabasePath();

    // The one connection of the process; null until the first successful open.
    static inline sqlite3* conn = nullptr;

protected:
    std::string db_file_path() const override { return DatabasePath(); }

private:
    static inline std::shared_mutex conn_lock_;
};
