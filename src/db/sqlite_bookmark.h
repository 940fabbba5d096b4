#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// Handle on the process-wide bookmark and link database "Data/bookmark_db". The first instance
// opens the file and makes its tables; every user then makes a short-lived instance on its own
// stack, runs statements and reads the rows of its last query. Statements that carry client
// text should use the forms with bound parameters.
class SQLiteBookmark {
public:
    SQLiteBookmark();
    virtual ~SQLiteBookmark();
    SQLiteBookmark(const SQLiteBookmark&) = delete;
    SQLiteBookmark& operator=(const SQLiteBookmark&) = delete;

    bool db_connect();
    int db_disconnect();

    bool db_query(const CStdStr& sql);
    // One statement; each "?" takes the parameter of its position.
    bool db_query(const CStdStr& sql, const std::vector<SQLiteParam>& params);
    int db_execute(const CStdStr& sql);
    int db_execute(const CStdStr& sql, const std::vector<SQLiteParam>& params);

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

    int create_tables();
    int create_weblink_tables();

    static CStdStr GetFileFullDateStandard(const CStdStr& path);

    // The one connection of the process; null until the first successful open. Statements
    // run under a shared hold of the lock below, opening and closing under an exclusive one,
    // so a statement never meets a handle that is being closed.
    static inline sqlite3* conn = nullptr;

private:
    static inline std::shared_mutex conn_lock_;

    std::unique_ptr<SQLiteResult> m_result;
};
