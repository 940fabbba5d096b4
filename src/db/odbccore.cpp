/*
 * Wraps the ODBC C API in a connection that runs statements and a recordset that walks the rows of
 * a query. Both send their SQL through one helper that binds the parameters and executes directly.
 * The connection owns the environment and connection handles, while a recordset only copies the
 * connection handle when it is built, so it must be built after the open and dropped before the
 * close. The connection also keeps the last statement's result code, row count and error text. A
 * query that fails closes the connection as well, and the next IsConnected supplies fresh handles
 * for another Open.
 */
#include "db/odbccore.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "config/system_log.h"

namespace {

// ODBC takes non-const pointers even for text it only reads, hence the cast. The pointer is good
// only while the string lives and stays unchanged.
SQLCHAR* OdbcSqlText(const std::string& text) {
    return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// Binds every parameter as text, then runs the statement; the buffers stay alive until the
// driver has read them.
SQLRETURN OdbcExecuteBound(SQLHSTMT stmt, const std::string& sql,
                           const CODBCDatabase::Params& params) {
    // The driver keeps the address of each length until execution, so the vector gets its full
    // size first; growing it in the loop could move the lengths away from the bound addresses.
    std::vector<SQLLEN> lengths(params.size());
    for (size_t at = 0; at < params.size(); ++at) {
        lengths[at] = static_cast<SQLLEN>(params[at].size());
        // Parameter numbers start at 1. The column size is raised to 1 for an empty text, as
        // drivers may reject a size of 0, while the length stays 0, so an empty string is bound
        // and not NULL.
        const SQLRETURN bound =
            SQLBindParameter(stmt, static_cast<SQLUSMALLINT>(at + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                             SQL_VARCHAR, std::max<SQLULEN>(params[at].size(), 1), 0,
                             const_cast<char*>(params[at].data()), lengths[at], &lengths[at]);
        if (!SQL_SUCCEEDED(bound)) {
            return bound;
        }
    }
    // SQL_NTS ends the statement at its first zero byte; the parameters carry explicit lengths
    // instead.
    return SQLExecDirect(stmt, OdbcSqlText(sql), SQL_NTS);
}

// A connection-string value; one with ";" or braces goes in braces with its "}" doubled, so that
// they stay part of it. Plain values stay plain: not every driver takes braces off.
std::string OdbcConnectionValue(const std::string& value) {
    if (value.find_first_of(";{}") == std::string::npos) {
        return value;
    }
    // For example, a;b}c becomes {a;b}}c}.
    std::string braced = "{";
    for (const char c : value) {
        braced += c;
        if (c == '}') {
            braced += '}';
        }
    }
    return braced + "}";
}

// The driver manager drops blanks around a connection-string value, braced or not; such a value
// goes to SQLConnect as it stands.
bool OdbcFitsConnectionString(const std::string& value) {
    // The empty test comes first because front and back need a character. The casts keep bytes
    // above 127 from reaching isspace as negative values, which is undefined.
    return value.empty() || (!std::isspace(static_cast<unsigned char>(value.front())) &&
                             !std::isspace(static_cast<unsigned char>(value.back())));
}

// Errors count as no row too, so a loop that runs until IsEof also ends when a fetch fails.
bool OdbcNoRow(SQLRETURN result) {
    return result == SQL_NO_DATA || result == SQL_ERROR || result == SQL_INVALID_HANDLE;
}

}  // namespace

CODBCDatabase::CODBCDatabase() { SQLAlloc(); }

CODBCDatabase::~CODBCDatabase() {
    Close();
    m_nLoginTimeout = 0;
    m_nConnectionTimeout = 0;
    m_nRowsAffected = 0;
}

// Does nothing while a connection handle exists, so Open and DriverConnect can call it every time.
void CODBCDatabase::SQLAlloc() {
    if (m_hDbc != SQL_NULL_HDBC) {
        return;
    }
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &m_hEnv);
    // The environment must declare its ODBC version before a connection handle can be allocated
    // from it.
    SQLSetEnvAttr(m_hEnv, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, m_hEnv, &m_hDbc);
}

// The connection handle goes first, since an environment cannot be freed while it still has one.
// Resetting both to null makes a second call harmless and lets SQLAlloc start again.
void CODBCDatabase::SQLFree() {
    if (m_hDbc != SQL_NULL_HDBC) {
        SQLFreeHandle(SQL_HANDLE_DBC, m_hDbc);
        m_hDbc = SQL_NULL_HDBC;
    }
    if (m_hEnv != SQL_NULL_HENV) {
        SQLFreeHandle(SQL_HANDLE_ENV, m_hEnv);
        m_hEnv = SQL_NULL_HENV;
    }
}

// Runs before each connect, because fresh handles have lost earlier settings and the login
// time-out only matters while connecting. A connection time-out of 0 leaves the driver's default.
// The numbers travel in the pointer argument itself, not behind it.
void CODBCDatabase::SetTimeouts() {
    if (m_nConnectionTimeout > 0) {
        SQLSetConnectAttr(m_hDbc, SQL_ATTR_CONNECTION_TIMEOUT,
                          reinterpret_cast<SQLPOINTER>(m_nConnectionTimeout), 0);
    }
    SQLSetConnectAttr(m_hDbc, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(m_nLoginTimeout)), 0);
}

bool CODBCDatabase::Open(const CStdStr& dsn, const CStdStr& user, const CStdStr& password,
                         bool quiet) {
    SQLAlloc();
    SetTimeouts();
    SQLRETURN result = SQL_ERROR;
    // One value with an outer blank is enough to send all three through SQLConnect, and that
    // connection then goes without the time-out keywords.
    if (OdbcFitsConnectionString(dsn) && OdbcFitsConnectionString(user) &&
        OdbcFitsConnectionString(password)) {
        // MariaDB's driver ignores a statement's query time-out and the login time-out, so a
        // statement waiting on a locked table, or a connection to a server that stopped
        // answering, would hold its caller for as long; its socket and connection time-outs,
        // given only in a connection string, bound them. Other drivers ignore keywords they do
        // not know.
        const std::string timeout = std::to_string(kQueryTimeoutSeconds);
        // With DSN db, user web and password p;1 this gives
        // DSN=db;UID=web;PWD={p;1};READ_TIMEOUT=5;WRITE_TIMEOUT=5;CONN_TIMEOUT=5.
        const std::string connection =
            "DSN=" + OdbcConnectionValue(dsn) + ";UID=" + OdbcConnectionValue(user) +
            ";PWD=" + OdbcConnectionValue(password) + ";READ_TIMEOUT=" + timeout +
            ";WRITE_TIMEOUT=" + timeout + ";CONN_TIMEOUT=" + timeout;
        result = SQLDriverConnect(m_hDbc, nullptr, OdbcSqlText(connection), SQL_NTS, nullptr, 0,
                                  nullptr, SQL_DRIVER_NOPROMPT);
    } else {
        result = SQLConnect(m_hDbc, OdbcSqlText(dsn), SQL_NTS, OdbcSqlText(user), SQL_NTS,
                            OdbcSqlText(password), SQL_NTS);
    }
    if (!SQL_SUCCEEDED(result) && !quiet) {
        SQLCHAR state[6] = {0};
        SQLCHAR message[1000] = {0};
        SQLINTEGER native = 0;
        SQLSMALLINT length = 0;
        // Reads the first diagnostic record, which has to happen before another call on this
        // handle replaces it. The state is five characters plus a terminator.
        SQLGetDiagRec(SQL_HANDLE_DBC, m_hDbc, 1, state, &native, message, sizeof(message), &length);
        CStdStr line;
        // The log ends the line itself; a line break of ours would be shown as text.
        line.Format("ODBC ERROR: Could not connect to DSN '%s' with SQLSTATE:%s (%s)", dsn,
                    reinterpret_cast<const char*>(state), reinterpret_cast<const char*>(message));
        if (CSingletonBase<CSystemLog>::exists()) {
            CSingletonBase<CSystemLog>::instance()->AddLog(2, line);
        }
    }
    m_bConnected = SQL_SUCCEEDED(result);
    return m_bConnected;
}

bool CODBCDatabase::DriverConnect(const CStdStr& connection, CStdStr* completed, SQLHWND window,
                                  drvCompletion completion) {
    // A prompt needs a parent window, so this is refused before any handle is touched.
    if (completion == sqlPrompt && window == nullptr) {
        return false;
    }
    SQLAlloc();
    SetTimeouts();
    SQLCHAR out[1024] = {0};
    SQLSMALLINT length = 0;
    const SQLRETURN result =
        SQLDriverConnect(m_hDbc, window, OdbcSqlText(connection), SQL_NTS, out, sizeof(out),
                         &length, static_cast<SQLUSMALLINT>(completion));
    if (completed) {
        *completed = reinterpret_cast<const char*>(out);
    }
    m_bConnected = SQL_SUCCEEDED(result);
    return m_bConnected;
}

// Disconnecting comes first because a connected handle cannot be freed. Closing twice does no
// harm, as the second call finds a null handle.
void CODBCDatabase::Close() {
    m_bConnected = false;
    if (m_hDbc != SQL_NULL_HDBC) {
        SQLDisconnect(m_hDbc);
        SQLFree();
    }
}

// More than a query: on false it has replaced the handles, so a recordset built earlier holds a
// stale one. A driver that cannot answer the attribute counts as disconnected.
bool CODBCDatabase::IsConnected() {
    if (m_bConnected) {
        SQLUINTEGER dead = 0;
        const SQLRETURN result =
            SQLGetConnectAttr(m_hDbc, SQL_ATTR_CONNECTION_DEAD, &dead, sizeof(dead), nullptr);
        if (SQL_SUCCEEDED(result) && dead != SQL_CD_TRUE) {
            return true;
        }
    }
    Close();
    SQLAlloc();
    return false;
}

// Set at once on the current handle and also remembered, so that SetTimeouts applies it again
// after a reconnect.
void CODBCDatabase::SetConnectionTimeout(long seconds) {
    if (m_hDbc != SQL_NULL_HDBC) {
        SQLSetConnectAttr(m_hDbc, SQL_ATTR_CONNECTION_TIMEOUT,
                          reinterpret_cast<SQLPOINTER>(seconds), 0);
    }
    m_nConnectionTimeout = seconds;
}

long CODBCDatabase::GetConnectionTimeout() {
    SQLUINTEGER seconds = 0;
    SQLGetConnectAttr(m_hDbc, SQL_ATTR_CONNECTION_TIMEOUT, &seconds, sizeof(seconds), nullptr);
    return static_cast<long>(seconds);
}

// The mode is not remembered: after IsConnected has replaced the handles it must be set again.
SQLRETURN CODBCDatabase::SetReadOnly(bool read_only) {
    return SQLSetConnectAttr(
        m_hDbc, SQL_ATTR_ACCESS_MODE,
        reinterpret_cast<SQLPOINTER>(read_only ? SQL_MODE_READ_ONLY : SQL_MODE_READ_WRITE), 0);
}

bool CODBCDatabase::Execute(const std::string& sql, const Params& params) {
    m_nRowsAffected = 0;
    SQLHSTMT stmt = SQL_NULL_HSTMT;
    m_nLastReturn = SQLAllocHandle(SQL_HANDLE_STMT, m_hDbc, &stmt);
    if (!SQL_SUCCEEDED(m_nLastReturn)) {
        return false;
    }
    SQLSetStmtAttr(stmt, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(kQueryTimeoutSeconds),
                   SQL_IS_UINTEGER);
    m_nLastReturn = OdbcExecuteBound(stmt, sql, params);
    if (m_nLastReturn == SQL_ERROR) {
        ShowErrors(m_hEnv, m_hDbc, stmt);
    } else if (m_nLastReturn != SQL_INVALID_HANDLE) {
        // Also reached for SQL_NO_DATA, the result of an UPDATE or DELETE that matched nothing;
        // Execute then returns false and leaves the error text as it was.
        SQLLEN rows = 0;
        SQLRowCount(stmt, &rows);
        m_nRowsAffected = static_cast<long>(rows);
    }
    // Freed on every path: a handle left behind would keep the connection's resources.
    SQLFreeHandle(SQL_HANDLE_STMT, stmt);
    return SQL_SUCCEEDED(m_nLastReturn);
}

// Must run before the statement is freed, because the diagnostic records live on its handle. With
// a null statement the message part stays empty.
void CODBCDatabase::ShowErrors(SQLHENV, SQLHDBC, SQLHSTMT stmt) {
    SQLCHAR state[6] = {0};
    SQLCHAR message[1000] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    if (stmt != SQL_NULL_HSTMT) {
        SQLGetDiagRec(SQL_HANDLE_STMT, stmt, 1, state, &native, message, sizeof(message), &length);
    }
    m_strError.Format("ODBC ERROR: %s", reinterpret_cast<const char*>(message));
}

bool CODBCDatabase::BeginTransaction() {
    return m_bConnected &&
           SQL_SUCCEEDED(SQLSetConnectAttr(m_hDbc, SQL_ATTR_AUTOCOMMIT,
                                           reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0));
}

// The transaction has to end before autocommit comes back on, since switching it on commits
// whatever is still open and a rollback would come too late.
bool CODBCDatabase::EndTransaction(SQLSMALLINT completion) {
    const bool ended =
        m_bConnected && SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, m_hDbc, completion));
    if (m_hDbc != SQL_NULL_HDBC) {
        SQLSetConnectAttr(m_hDbc, SQL_ATTR_AUTOCOMMIT,
                          reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    }
    return ended;
}

bool CODBCDatabase::Commit() { return EndTransaction(SQL_COMMIT); }

bool CODBCDatabase::Rollback() { return EndTransaction(SQL_ROLLBACK); }

CODBCRecordset::CODBCRecordset(CODBCDatabase* database)
    : m_pDatabase(database), m_hDbc(database->m_hDbc) {}

CODBCRecordset::~CODBCRecordset() { Close(); }

void CODBCRecordset::AllocStmt() {
    SQLAllocHandle(SQL_HANDLE_STMT, m_hDbc, &m_hStmt);
    // The cursor kind must be chosen before execution. Without a scrollable cursor only MoveNext
    // could be relied on.
    SQLSetStmtAttr(m_hStmt, SQL_ATTR_CURSOR_SCROLLABLE,
                   reinterpret_cast<SQLPOINTER>(SQL_SCROLLABLE), SQL_IS_INTEGER);
    SQLSetStmtAttr(m_hStmt, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(CODBCDatabase::kQueryTimeoutSeconds),
                   SQL_IS_UINTEGER);
}

bool CODBCRecordset::Open(const std::string& sql, const CODBCDatabase::Params& params) {
    AllocStmt();
    if (m_hStmt == SQL_NULL_HSTMT || !SQL_SUCCEEDED(OdbcExecuteBound(m_hStmt, sql, params))) {
        // The error is read while the statement still exists; then the statement is freed before
        // its connection.
        m_pDatabase->ShowErrors(SQL_NULL_HENV, SQL_NULL_HDBC, m_hStmt);
        Close();
        m_pDatabase->Close();
        return false;
    }
    // A query without rows still returns true, with both flags set, so callers must test IsEof
    // before reading.
    const bool no_row = OdbcNoRow(SQLFetchScroll(m_hStmt, SQL_FETCH_NEXT, 0));
    m_bEOF = no_row;
    m_bBOF = no_row;
    return true;
}

void CODBCRecordset::Close() {
    if (m_hStmt != SQL_NULL_HSTMT) {
        SQLCloseCursor(m_hStmt);
        SQLFreeHandle(SQL_HANDLE_STMT, m_hStmt);
    }
    m_hStmt = SQL_NULL_HSTMT;
    m_bEOF = true;
    m_bBOF = true;
}

// A closed recordset yields SQL_INVALID_HANDLE, which OdbcNoRow treats as no row.
SQLRETURN CODBCRecordset::Fetch(SQLSMALLINT orientation, SQLLEN offset) {
    return m_hStmt == SQL_NULL_HSTMT ? SQL_INVALID_HANDLE
                                     : SQLFetchScroll(m_hStmt, orientation, offset);
}

// Open already stands on the first row, so read before moving. With three rows, two calls succeed
// and the third returns false and sets the end flag.
bool CODBCRecordset::MoveNext() {
    const SQLRETURN result = Fetch(SQL_FETCH_NEXT, 0);
    m_bEOF = OdbcNoRow(result);
    m_bBOF = false;
    return SQL_SUCCEEDED(result);
}

bool CODBCRecordset::MovePrevious() {
    const SQLRETURN result = Fetch(SQL_FETCH_PRIOR, 0);
    m_bBOF = OdbcNoRow(result);
    m_bEOF = false;
    return SQL_SUCCEEDED(result);
}

// A set flag here means standing on the first row, whereas after Open or MovePrevious it means no
// row was found. MoveLast uses the end flag in the same way.
bool CODBCRecordset::MoveFirst() {
    m_bBOF = SQL_SUCCEEDED(Fetch(SQL_FETCH_FIRST, 0));
    if (m_bBOF) {
        m_bEOF = false;
    }
    return m_bBOF;
}

bool CODBCRecordset::MoveLast() {
    m_bEOF = SQL_SUCCEEDED(Fetch(SQL_FETCH_LAST, 0));
    if (m_bEOF) {
        m_bBOF = false;
    }
    return m_bEOF;
}

// In ODBC a negative row counts from the end, -1 being the last. An error other than SQL_NO_DATA
// clears both flags, so go by the return value.
bool CODBCRecordset::MoveAbsolute(long row) {
    const SQLRETURN result = Fetch(SQL_FETCH_ABSOLUTE, row);
    m_bEOF = m_bBOF = result == SQL_NO_DATA;
    return SQL_SUCCEEDED(result);
}

// Repeated SQLGetData calls continue through the same column, the indicator giving what was left
// before each call. A text of 600 bytes arrives as 255, 255 and 90, with indicators 600, 345 and
// 90; the last call returns SQL_SUCCESS and ends the loop.
bool CODBCRecordset::GetFieldValue(int column, CStdStr& value) {
    std::string text;
    char buffer[256];
    while (true) {
        SQLLEN indicator = 0;
        const SQLRETURN result = SQLGetData(m_hStmt, static_cast<SQLUSMALLINT>(column + 1),
                                            SQL_C_CHAR, buffer, sizeof(buffer), &indicator);
        // After some text has been gathered this is the normal end; on the first call it means
        // nothing is left to read and the result is false.
        if (result == SQL_NO_DATA && !text.empty()) {
            break;
        }
        if (!SQL_SUCCEEDED(result) || indicator == SQL_NULL_DATA) {
            return false;
        }
        // A longer value comes in parts, each filling the buffer but for its terminator.
        const size_t part = indicator == SQL_NO_TOTAL || indicator >= SQLLEN(sizeof(buffer))
                                ? sizeof(buffer) - 1
                                : static_cast<size_t>(indicator);
        text.append(buffer, part);
        if (result == SQL_SUCCESS) {
            break;
        }
    }
    value = text;
    return true;
}

// T must match c_type in size, because for fixed-size types the driver ignores the buffer length.
// Reading into a local keeps the caller's value when the column is NULL.
template <typename T>
bool CODBCRecordset::ReadFixed(int column, SQLSMALLINT c_type, T& value) {
    T read{};
    SQLLEN indicator = 0;
    const SQLRETURN result = SQLGetData(m_hStmt, static_cast<SQLUSMALLINT>(column + 1), c_type,
                                        &read, sizeof(read), &indicator);
    if (!SQL_SUCCEEDED(result) || indicator == SQL_NULL_DATA) {
        return false;
    }
    value = read;
    return true;
}

bool CODBCRecordset::GetFieldValue(int column, int* value) {
    SQLINTEGER read = 0;
    if (!ReadFixed(column, SQL_C_LONG, read)) {
        return false;
    }
    *value = static_cast<int>(read);
    return true;
}

bool CODBCRecordset::GetFieldValue(int column, bool* value) {
    unsigned char read = 0;
    if (!ReadFixed(column, SQL_C_BIT, read)) {
        return false;
    }
    *value = read != 0;
    return true;
}

bool CODBCRecordset::GetFieldValue(int column, long long* value) {
    SQLBIGINT read = 0;
    if (!ReadFixed(column, SQL_C_SBIGINT, read)) {
        return false;
    }
    *value = static_cast<long long>(read);
    return true;
}

bool CODBCRecordset::GetFieldValue(int column, double* value) {
    return ReadFixed(column, SQL_C_DOUBLE, *value);
}

// An unknown name gives index -1 and so driver column 0, the bookmark column, which is refused
// while bookmarks are off, the ODBC default; the result is false.
bool CODBCRecordset::GetFieldValue(const char* name, CStdStr& value) {
    return GetFieldValue(GetFieldIndex(name), value);
}

bool CODBCRecordset::GetFieldValue(const char* name, double* value) {
    return GetFieldValue(GetFieldIndex(name), value);
}

// Asks the driver to describe columns one by one until a name matches, so look the index up once
// before a loop over rows. Of duplicate names the first wins.
int CODBCRecordset::GetFieldIndex(const char* name) {
    const int count = GetFieldCount();
    for (int column = 0; column < count; ++column) {
        CStdStr found;
        if (GetFieldName(column, found) && found == name) {
            return column;
        }
    }
    return -1;
}

// The type is an ODBC SQL type code such as SQL_VARCHAR. On failure the outputs stay untouched,
// which is why GetFieldLength returns 0 for a column that cannot be described.
bool CODBCRecordset::GetFieldAttributes(int column, CStdStr& name, int& type, int& size) {
    SQLCHAR buffer[256] = {0};
    SQLSMALLINT length = 0, data_type = 0, digits = 0, nullable = 0;
    SQLULEN column_size = 0;
    const SQLRETURN result =
        SQLDescribeCol(m_hStmt, static_cast<SQLUSMALLINT>(column + 1), buffer, sizeof(buffer),
                       &length, &data_type, &column_size, &digits, &nullable);
    if (!SQL_SUCCEEDED(result)) {
        return false;
    }
    name = reinterpret_cast<const char*>(buffer);
    type = data_type;
    size = static_cast<int>(column_size);
    return true;
}

bool CODBCRecordset::GetFieldName(int column, CStdStr& name) {
    int type = 0, size = 0;
    return GetFieldAttributes(column, name, type, size);
}

int CODBCRecordset::GetFieldLength(int column) {
    CStdStr name;
    int type = 0, size = 0;
    GetFieldAttributes(column, name, type, size);
    return size;
}

// Stays 0 when there is no statement, so GetFieldIndex then finds nothing.
int CODBCRecordset::GetFieldCount() {
    SQLSMALLINT count = 0;
    SQLNumResultCols(m_hStmt, &count);
    return count;
}
