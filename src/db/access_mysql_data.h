#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <mysql.h>

#include "accounts/access_data_interface.h"
#include "core/std_string.h"
#include "db/account_layout.h"
#include "db/store_outage.h"

// The account store on a MySQL (MariaDB) server: the users and groups of a domain in the
// tulf_mysqltable_* tables, every row tagged with its domain so several domains, and several
// servers, can share one database. One connection per store object, which serves one call at a
// time; MoreConnections opens more that share the outage and the statistics. Values reach the
// server through the client library's escaping, never by dropping characters, so stored texts read
// back unchanged, and no statement is built or sent without a live connection.
//
// A record write checks its values first, then changes the record's rows in place: its own row
// is updated (a new record's row is inserted after its lists, a deleted record's row goes
// first); a list's changed rows are updated in place, one statement each, and the rows it gains
// are written before those it loses are removed. So a write cut short at any point leaves the
// record, never a state without it, and no row both old and new. Tables this store creates are
// InnoDB and each write is one transaction; on tables of older releases (MyISAM, no transactions) a
// refused statement has the old rows written back.
class CAccess_Mysql_Data : public CAccess_Data_Interface {
    struct Shared;

public:
    // Another connection of the store `shared` belongs to; it connects at its first call. Only
    // MoreConnections has a Shared to give.
    CAccess_Mysql_Data(std::shared_ptr<Shared> shared, const CStdStr& domain, const CStdStr& host,
                       int port, const CStdStr& user, const CStdStr& password,
                       const CStdStr& database, const CStdStr& socket);

    // Lines per page of the user and group lists.
    static constexpr int kPageSize = 100;
    // Longest wait for a connection and for each read or write of a statement: a server that
    // is down, unreachable or holds a table locked must not hold logins for longer.
    static constexpr unsigned kConnectTimeoutSeconds = 5;
    static constexpr unsigned kQueryTimeoutSeconds = 5;
    // During an outage the server is tried again at most this often; calls in between fail at
    // once instead of each waiting out the time-outs in turn.
    static constexpr std::chrono::milliseconds kRetryInterval{1000};
    // Width of the name columns (Domain, User_Name, Group_Name); longer names are refused.
    static constexpr int kNameWidth = 64;

    // Connects at its first call (InitDatabase, on a lane of its own), not while the account
    // manager that makes it holds its lock; a failure shows in the domain log and in the failure
    // of later calls.
    CAccess_Mysql_Data(const CStdStr& domain, const CStdStr& host, int port, const CStdStr& user,
                       const CStdStr& password, const CStdStr& database, const CStdStr& socket);
    ~CAccess_Mysql_Data() override;

    void Open() override;
    void Close() override;
    // Connects; a store whose tables are not made yet makes them when missing and adds the
    // columns of later layouts. False while the server cannot be reached.
    bool InitDatabase() override;
    bool Unreachable() const override { return m_bUnreachable; }
    bool OutcomeUnknown() const override { return m_bOutcomeUnknown; }
    void RetryNow() override;
    Opener MoreConnections() const override;
    OutageClock OutageSince() const override;

    int GetUserList(const CStdStr& domain, CStdStr& list) override;
    // sort_field is one of the list's column names with sort_order "asc" or "desc"; "GROUP" with
    // a comma-separated list of quoted names; or the name filter " and User_Name like '%text%' "
    // with sort_order "<column> <asc|desc>". Anything else is refused with 0 lines.
    int GetUserListPage(const CStdStr& domain, CStdStr& list, int page, const CStdStr& sort_field,
                        const CStdStr& sort_order) override;
    void GetPageCount(int& count, int& pages, const CStdStr& domain) override;
    bool LoadUser(const CStdStr& domain, const CStdStr& user_name, const CStdStr& password,
                  CUser& user, bool check_password) override;
    bool StoreUser(const CStdStr& domain, const CStdStr& user_name, const CUser& user) override;
    bool DeleteUser(const CStdStr& domain, const CStdStr& user_name) override;
    // Adds the statistics gathered since this store last read or wrote them, so that servers
    // sharing the database add up their counts; the current values are set as they are.
    bool UpdateUser(const CStdStr& domain, const CStdStr& user_name, const CUser& user) override;

    int GetGroupList(const CStdStr& domain, CStdStr& list) override;
    int GetGroupListPage(const CStdStr& domain, CStdStr& list, int page) override;
    void GetGroupPageCount(int& count, int& pages, const CStdStr& domain) override;
    bool LoadGroup(const CStdStr& domain, const CStdStr& group_name, CGroup& group) override;
    bool StoreGroup(const CStdStr& domain, const CStdStr& group_name, const CGroup& group,
                    int operation, const CStdStr& member) override;
    bool DeleteGroup(const CStdStr& domain, const CStdStr& group_name) override;
    bool UpdateGroup(const CStdStr& domain, const CStdStr& group_name,
                     const CGroup& group) override;

    // Opens and closes a connection of its own with these values; true when it could connect.
    static bool TestConnection(const CStdStr& host, int port, const CStdStr& user,
                               const CStdStr& password, const CStdStr& database,
                               const CStdStr& socket);

    // Makes sure the connection answers, reconnecting once when it does not, and that the
    // store's tables were made on the server it reaches.
    bool PingOK();
    void AddToDomainLog(const CStdStr& text, int category);

    using Row = std::vector<CStdStr>;

private:
    // What every connection of one store shares: the outage, logged once whichever connection
    // meets it, and the statistics as last read or written, so that the connections add up as
    // one server.
    struct Shared {
        CStoreOutage outage{kRetryInterval};
        // Guards prepared, and is held while one connection makes the tables, so that the
        // others wait for them rather than finding them missing.
        std::mutex prepare_mutex;
        // The tables were made (or found) with every statement answered. A server that could
        // not be reached when the store opened gets them at the first call that reaches it.
        bool prepared = false;
        // Guards the statistics.
        std::mutex mutex;
        std::map<CStdStr, std::vector<int64_t>> users;
        std::map<CStdStr, std::vector<int64_t>> groups;
    };

    struct ConnectionCloser {
        void operator()(MYSQL* connection) const { mysql_close(connection); }
    };
    // The statistics counters whose increments UpdateUser and UpdateGroup add.
    using Statistics = std::vector<int64_t>;
    // The statistics of an account as last read from or written to the database.
    std::optional<Statistics> KnownStatistics(bool is_user, const CStdStr& name);
    void SetStatistics(bool is_user, const CStdStr& name, Statistics statistics);
    void ForgetStatistics(bool is_user, const CStdStr& name);
    bool Connect(bool log_success);
    // Makes the tables unless a connection of the store has made them; false when the server
    // stopped answering on the way (the connection is then dropped).
    bool PrepareTables();
    // The statements that make the tables and bring older layouts up to date; false when the
    // connection was lost on the way.
    bool MakeTables();
    bool Configured();
    CStdStr LastError();
    // An outage (no connection, or one lost or timed out in a statement) is logged once, with
    // its first line, and its end once, when a statement works again.
    void NoteOutage(const CStdStr& line);
    // A statement without an answer: the caller reports the store unreachable, and a lost
    // connection is noted as an outage and dropped.
    void MarkUnanswered();
    void NoteAnswer();

    // Runs a statement that returns no rows; false without a connection.
    bool Execute(const std::string& sql);
    // Runs a statement of a record write; a refusal is logged.
    bool Run(const std::string& sql);
    // Runs an insert or update that must store every value as given: a value the server
    // adjusted (a character its column cannot hold, on a row after the first) counts as a
    // failure, logged.
    bool Insert(const std::string& sql);
    // Runs a query and reads its whole result; NULL reads as empty text.
    bool Query(const std::string& sql, std::vector<Row>& rows);
    void LogQueryError();
    // Ends a refused write: false, and a page learns that the store could not be reached when
    // that is why.
    bool Refused();
    // Whether the last statement that failed lost its connection after it was sent, so that the
    // server may have run it.
    bool AnswerLost() const;
    // Ends a write whose outcome cannot be known: false, and a page learns so.
    bool OutcomeLost();
    // Appends the rows of a child table of one owner (its OwnerCondition) to records, each read
    // with every column of the layout; those keep refuses are left out. False (logged) when the
    // query failed.
    template <typename Record>
    bool ReadChildRows(const std::string& owner, const char* table,
                       const std::vector<account_layout::Column<Record>>& columns,
                       std::vector<Record>& records,
                       const std::function<bool(const Record&)>& keep = nullptr);
    // The text as a quoted SQL string literal. Without a connection (lost in this call) the
    // client library cannot escape: the literal is left empty, and the statement it is built
    // into is never sent, since only the next call's PingOK connects again.
    std::string Quote(const std::string& text);
    // Domain = '...' AND <name_column> = '...'
    std::string OwnerCondition(const CStdStr& domain, const char* name_column, const CStdStr& name);

    // Checks what a record write would place in the tables, before anything is written; a text
    // longer than its column is refused, logged and named for the page.
    bool CheckUser(const CStdStr& domain, const CStdStr& user_name, const CUser& user);
    bool CheckGroup(const CStdStr& domain, const CStdStr& group_name, const CGroup& group,
                    const CStdStr& member);
    bool CheckWidth(const char* column, const char* label, const CStdStr& value, int width);
    template <typename Record>
    bool CheckColumns(const Record& record,
                      const std::vector<account_layout::Column<Record>>& columns);
    // The child rows users and groups share: folders, address and file masks, and the names of
    // the other side of their memberships (in the column names_column).
    bool CheckChildRows(const std::vector<CDirectory>& folders,
                        const std::vector<CBlockedIp>& address_masks,
                        const std::vector<CFileMask>& file_masks, const std::vector<CStdStr>& names,
                        const char* names_column, const char* names_label);

    // The texts of one row's columns as the server holds them; NULL as no value.
    using Values = std::vector<std::optional<std::string>>;
    // A table of rows that belong to a record: the columns after Domain and the record's name
    // column, and a further condition when only some of the record's rows are written.
    struct ListTable {
        const char* table;
        std::vector<std::string> columns;
        std::string condition;
    };
    // Where a record's rows stand: its own row in main and its lists.
    struct RecordTables {
        const char* kind;  // "user" or "group", for the log
        const char* main;
        const char* name_column;
        std::vector<std::string> main_columns;
        std::vector<ListTable> lists;
    };
    struct RecordRows {
        std::optional<Values> main;
        std::vector<std::vector<Values>> lists;
    };
    // The fields from first on as the texts the server holds for them.
    template <typename Record>
    static Values RecordValues(const Record& record,
                               const std::vector<account_layout::Column<Record>>& columns,
                               size_t first = 0) {
        Values values;
        for (size_t at = first; at < columns.size(); ++at) {
            values.emplace_back(account_layout::WriteField(
                record, columns[at], [](const std::string& text) { return text; }));
        }
        return values;
    }
    // The rows a record write is made of; a user's lists are its folders, masks, schedules and
    // groups, a group's its folders and masks, then its members as operation asks.
    static RecordTables UserTables();
    RecordTables GroupTables(int operation, const CStdStr& member);
    bool QueryValues(const std::string& sql, std::vector<Values>& rows);
    bool ReadRows(const RecordTables& tables, const CStdStr& domain, const CStdStr& name,
                  RecordRows& rows);
    // Changes the record's rows from before to after in the order that never leaves the record
    // without its row or a list without the rows it keeps.
    bool WriteRows(const RecordTables& tables, const CStdStr& domain, const CStdStr& name,
                   const RecordRows& before, const RecordRows& after);
    bool WriteList(const ListTable& list, const char* name_column, const std::string& owner_values,
                   const std::string& where, const std::vector<Values>& before,
                   const std::vector<Values>& after);
    // One record write: reads the rows, lets change make the new ones and writes them, in one
    // transaction where the tables have them, else writing the old rows back when a statement
    // is refused.
    bool WriteRecord(const RecordTables& tables, const CStdStr& domain, const CStdStr& name,
                     const std::function<RecordRows(const RecordRows&)>& change);
    // True when every account table keeps transactions; asked once per connection.
    bool Transactional();
    // Names, in one line of the domain log, rows that belong to no user or group of the domain.
    void NameOrphanRows();

    // Rows of one account; false (logged) when a query failed.
    // With a password only a row with that stored digest is found.
    bool ReadUser(const CStdStr& domain, const CStdStr& user_name, const CStdStr* password,
                  CUser& user, bool& found);
    // The member list is read also when the group has no row of its own.
    bool ReadGroup(const CStdStr& domain, const CStdStr& group_name, CGroup& group, bool& found);

    // Builds the user list query for a sort request; empty when the request is refused.
    std::string UserPageQuery(const CStdStr& domain, int page, const CStdStr& sort_field,
                              const CStdStr& sort_order);
    void CountRows(const char* table, const CStdStr& domain, int& count, int& pages);
    int ReadGroupNames(const CStdStr& domain, CStdStr& list, int page);

    CStdStr m_strDomain;
    CStdStr m_strHost;
    int m_nPort;
    CStdStr m_strUser;
    CStdStr m_strPassword;
    CStdStr m_strDatabase;
    CStdStr m_strSocket;
    std::unique_ptr<MYSQL, ConnectionCloser> m_pConnection;
    int m_nPageSize = kPageSize;
    // The last call got no answer from the server (a statement failed or none could be sent);
    // an outage (the server gone) is logged and not yet over.
    bool m_bUnreachable = false;
    // The last write was sent and its answer lost (see OutcomeUnknown).
    bool m_bOutcomeUnknown = false;
    // mysql_errno of the last statement that failed.
    unsigned m_nLastError = 0;
    // Whether the account tables keep transactions, once asked on this connection.
    std::optional<bool> m_bTransactional;
    std::shared_ptr<Shared> m_pShared;
};

// Makes the account manager create this store for domains whose Userdata_Access_Style is 2.
void g_RegisterMysqlAccountStore();
