#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <mysql.h>

#include "accounts/access_data_interface.h"
#include "core/std_string.h"
#include "db/account_layout.h"

// The account store on a MySQL (MariaDB) server: the users and groups of a domain in the
// tulf_mysqltable_* tables, every row tagged with its domain so several domains, and several
// servers, can share one database. One connection per store; the account manager serialises
// every call. Values reach the server through the client library's escaping, never by dropping
// characters, so stored texts read back unchanged. The tables keep MyISAM, which has no
// transactions: a record write checks its values first and puts the old rows back when the
// server refuses a statement half way.
class CAccess_Mysql_Data : public CAccess_Data_Interface {
public:
    // Lines per page of the user and group lists.
    static constexpr int kPageSize = 100;
    // Longest wait for a connection and for each read or write of a statement: a server that
    // is down, unreachable or holds a table locked must not hold logins for longer.
    static constexpr unsigned kConnectTimeoutSeconds = 5;
    static constexpr unsigned kQueryTimeoutSeconds = 5;
    // During an outage the server is tried again at most this often; calls in between fail at
    // once instead of each waiting out the time-outs in turn behind the store's lock.
    static constexpr std::chrono::milliseconds kRetryInterval{1000};
    // Width of the name columns (Domain, User_Name, Group_Name); longer names are refused.
    static constexpr int kNameWidth = 64;

    // Connects at once; a failure shows in the domain log and in the failure of later calls.
    CAccess_Mysql_Data(const CStdStr& domain, const CStdStr& host, int port, const CStdStr& user,
                       const CStdStr& password, const CStdStr& database, const CStdStr& socket);
    ~CAccess_Mysql_Data() override;

    void Open() override;
    void Close() override;
    // Creates the tables when missing and adds the columns of later layouts.
    bool InitDatabase() override;
    bool Unreachable() const override { return m_bUnreachable; }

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

    // Makes sure the connection answers, reconnecting once when it does not.
    bool PingOK();
    void AddToDomainLog(const CStdStr& text, int category);

    using Row = std::vector<CStdStr>;

private:
    struct ConnectionCloser {
        void operator()(MYSQL* connection) const { mysql_close(connection); }
    };
    // The statistics counters whose increments UpdateUser and UpdateGroup add.
    using Statistics = std::vector<int64_t>;

    bool Connect(bool log_success);
    bool Configured();
    CStdStr LastError();
    // An outage (no connection, or one lost or timed out in a statement) is logged once, with
    // its first line, and its end once, when a statement works again.
    void NoteOutage(const CStdStr& line);
    // A statement without an answer: the caller reports the store unreachable, and a lost
    // connection is noted as an outage and dropped.
    void MarkUnanswered();
    void NoteAnswer();

    // Runs a statement that returns no rows.
    bool Execute(const std::string& sql);
    // Runs an insert that must store every value as given: a value the server adjusted (a
    // character its column cannot hold, on a row after the first) counts as a failure, logged.
    bool Insert(const std::string& sql);
    // Runs a query and reads its whole result; NULL reads as empty text.
    bool Query(const std::string& sql, std::vector<Row>& rows);
    void LogQueryError();
    // Appends the rows of a child table of one owner (its OwnerCondition) to records, each read
    // with every column of the layout; those keep refuses are left out. False (logged) when the
    // query failed.
    template <typename Record>
    bool ReadChildRows(const std::string& owner, const char* table,
                       const std::vector<account_layout::Column<Record>>& columns,
                       std::vector<Record>& records,
                       const std::function<bool(const Record&)>& keep = nullptr);
    // The text as a quoted SQL string literal.
    std::string Quote(const std::string& text);
    // Domain = '...' AND <name_column> = '...'
    std::string OwnerCondition(const CStdStr& domain, const char* name_column, const CStdStr& name);

    // Checks what a record write would place in the tables, before anything is deleted.
    bool CheckUser(const CStdStr& domain, const CStdStr& user_name, const CUser& user);
    bool CheckGroup(const CStdStr& domain, const CStdStr& group_name, const CGroup& group,
                    const CStdStr& member);
    bool CheckName(const char* what, const CStdStr& name);
    bool CheckWidth(const char* column, const CStdStr& value, int width);
    // The child rows users and groups share: folders, address and file masks, and the names of
    // the other side of their memberships (in the column names_column).
    bool CheckChildRows(const std::vector<CDirectory>& folders,
                        const std::vector<CBlockedIp>& address_masks,
                        const std::vector<CFileMask>& file_masks, const std::vector<CStdStr>& names,
                        const char* names_column);

    // Rows of one account; false (logged) when a query failed.
    // With a password only a row with that stored digest is found.
    bool ReadUser(const CStdStr& domain, const CStdStr& user_name, const CStdStr* password,
                  CUser& user, bool& found);
    // The member list is read also when the group has no row of its own.
    bool ReadGroup(const CStdStr& domain, const CStdStr& group_name, CGroup& group, bool& found);
    void DeleteUserRows(const CStdStr& domain, const CStdStr& user_name);
    void DeleteGroupRows(const CStdStr& domain, const CStdStr& group_name, bool memberships);
    bool InsertUserRows(const CStdStr& domain, const CStdStr& user_name, const CUser& user);
    bool InsertGroupRows(const CStdStr& domain, const CStdStr& group_name, const CGroup& group);
    bool InsertMembers(const CStdStr& domain, const CStdStr& group_name,
                       const std::vector<CStdStr>& members);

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
    bool m_bOutage = false;
    std::chrono::steady_clock::time_point m_lastFailure;
    // Statistics as last read from or written to the database, by account name.
    std::map<CStdStr, Statistics> m_userStatistics;
    std::map<CStdStr, Statistics> m_groupStatistics;
};

// Makes the account manager create this store for domains whose Userdata_Access_Style is 2.
void g_RegisterMysqlAccountStore();
