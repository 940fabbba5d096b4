#pragma once

#include <sql.h>
#include <sqlext.h>

#include <string>
#include <vector>

#include "core/std_string.h"

// A connection to an ODBC data source through the driver manager (ODBC 3 calls). It runs
// statements that return no rows and keeps the text of the last statement or query error. Not
// locked: one thread at a time uses it and the recordsets built on it.
class CODBCDatabase {
public:
    enum drvCompletion {
        sqlNoPrompt = SQL_DRIVER_NOPROMPT,
        sqlComplete = SQL_DRIVER_COMPLETE,
        sqlPrompt = SQL_DRIVER_PROMPT,
        sqlCompleteRequired = SQL_DRIVER_COMPLETE_REQUIRED,
    };
    // Texts bound to the statement's "?" markers in order: values never become SQL text.
    using Params = std::vector<std::string>;

    // Longest run of one statement: a locked table or a stalled server must not hold logins.
    static constexpr SQLULEN kQueryTimeoutSeconds = 5;

    CODBCDatabase();
    ~CODBCDatabase();
    CODBCDatabase(const CODBCDatabase&) = delete;
    CODBCDatabase& operator=(const CODBCDatabase&) = delete;

    void SQLAlloc();
    void SQLFree();
    // Connects to a data source name; a failure goes to the system log with the driver's reason
    // unless quiet (a retry during an outage already logged).
    bool Open(const CStdStr& dsn, const CStdStr& user, const CStdStr& password, bool quiet = false);
    bool DriverConnect(const CStdStr& connection, CStdStr* completed, SQLHWND window,
                       drvCompletion completion);
    void Close();
    // False when never connected or the driver reports the connection dead; the object then
    // has fresh handles and can be opened again.
    bool IsConnected();
    void SetConnectionTimeout(long seconds);
    long GetConnectionTimeout();
    SQLRETURN SetReadOnly(bool read_only);

    // Runs a statement that returns no rows. False also when it matched no row (NoRowMatched).
    bool Execute(const std::string& sql, const Params& params = {});
    bool NoRowMatched() const { return m_nLastReturn == SQL_NO_DATA; }
    long GetRowsAffected() const { return m_nRowsAffected; }
    void GetErrMsg(CStdStr& out) const { out = m_strError; }

    // Statements up to Commit or Rollback form one transaction; both end it and go back to
    // committing every statement.
    bool BeginTransaction();
    bool Commit();
    bool Rollback();

private:
    friend class CODBCRecordset;

    void ShowErrors(SQLHENV env, SQLHDBC dbc, SQLHSTMT stmt);
    void SetTimeouts();
    bool EndTransaction(SQLSMALLINT completion);

    SQLHDBC m_hDbc = SQL_NULL_HDBC;
    SQLUINTEGER m_nLoginTimeout = static_cast<SQLUINTEGER>(kQueryTimeoutSeconds);
    long m_nConnectionTimeout = 0;
    bool m_bConnected = false;
    SQLHENV m_hEnv = SQL_NULL_HENV;
    long m_nRowsAffected = 0;
    CStdStr m_strError;
    SQLRETURN m_nLastReturn = SQL_SUCCESS;
};

// One query on a CODBCDatabase with a scrollable cursor; reads the current row by position.
// Built after the database is open and kept no longer than one query.
class CODBCRecordset {
public:
    explicit CODBCRecordset(CODBCDatabase* database);
    ~CODBCRecordset();
    CODBCRecordset(const CODBCRecordset&) = delete;
    CODBCRecordset& operator=(const CODBCRecordset&) = delete;

    // Runs the query and stands on its first row. A failed query closes the database too, so
    // the next IsConnected reconnects.
    bool Open(const std::string& sql, const CODBCDatabase::Params& params = {});
    void Close();
    bool IsEof() const { return m_bEOF; }
    bool IsBof() const { return m_bBOF; }

    bool MoveNext();
    bool MovePrevious();
    bool MoveFirst();
    bool MoveLast();
    // row counts from 1; past the last row both flags are set.
    bool MoveAbsolute(long row);

    // Reads of the current row, column from 0. False when the value is NULL (the target keeps
    // its value) or cannot be read. Texts are read whole.
    bool GetFieldValue(int column, CStdStr& value);
    bool GetFieldValue(int column, int* value);
    bool GetFieldValue(int column, bool* value);
    bool GetFieldValue(int column, long long* value);
    bool GetFieldValue(int column, double* value);
    bool GetFieldValue(const char* name, CStdStr& value);
    bool GetFieldValue(const char* name, double* value);

    int GetFieldIndex(const char* name);
    bool GetFieldAttributes(int column, CStdStr& name, int& type, int& size);
    bool GetFieldName(int column, CStdStr& name);
    int GetFieldLength(int column);
    int GetFieldCount();

private:
    void AllocStmt();
    SQLRETURN Fetch(SQLSMALLINT orientation, SQLLEN offset);
    template <typename T>
    bool ReadFixed(int column, SQLSMALLINT c_type, T& value);

    bool m_bEOF = true;
    bool m_bBOF = true;
    CODBCDatabase* m_pDatabase;
    SQLHDBC m_hDbc;
    SQLHSTMT m_hStmt = SQL_NULL_HSTMT;
};
