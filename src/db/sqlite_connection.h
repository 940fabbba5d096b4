#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "core/std_string.h"
#include "db/sqlite_handle.h"

// One row of the audit table tulf_dblogs; f_id and f_time are filled by the database and
// f_clientinfo is always empty.
struct AuditRow {
    std::string domain;
    std::string user;
    int64_t action = 0;    // the FTP event number
    int64_t protocol = 0;  // 0 FTP, 1 SFTP, 2 HTTP
    std::string file_name;
    std::string file_path;
    std::string old_file_path;
    int64_t file_size = 0;
    std::string dir;
    std::string ip;
    // Local time of the event, "YYYY-MM-DD HH:MM:SS"; empty takes the time of the insert.
    std::string time;
};

// Handle on the process-wide audit database, server-wide option AuditDatabaseFilename (a bare
// name lies in Log/). The first instance opens the file and makes the table; every user then
// makes a short-lived instance, runs statements and reads the rows of its last query.
class SQLiteConnection : public SQLiteHandle {
public:
    SQLiteConnection();
    ~SQLiteConnection() override;

    // 1 when the connection is open (already, or now); 0 when the file cannot be opened.
    int db_connect();
    // 1 when the table exists or was made (its indexes then ensured).
    int create_tables();

    // Inserts the row with every value bound; false when it could not be written.
    bool insert_audit_row(const AuditRow& row);
    // Inserts the rows in order in one transaction; false when they could not be written, with
    // the SQLite result code of the step that failed in failure when given.
    bool insert_audit_rows(const std::vector<AuditRow>& rows, int* failure = nullptr);
    // The rows of the audit table; -1 when they cannot be counted.
    int64_t count_audit_rows();
    // Removes rows until at most keep are left, as g_PlanAuditTrim shares them out: the oldest
    // sign-in rows of every domain first, of the domains and accounts with the most of them,
    // and other rows only once no sign-in row is left. A flood of sign-ins, in any domain, thus
    // takes sign-in rows, never an account's record of its transfers, deletions and renames.
    // False when they could not all be removed.
    bool trim_audit_rows(int64_t keep);

    // The file the connection opens.
    static std::string DatabasePath();

    // The one connection of the process; null while the database is not open.
    static inline sqlite3* conn = nullptr;

protected:
    std::string db_file_path() const override { return DatabasePath(); }

private:
    static inline std::shared_mutex conn_lock_;
};
