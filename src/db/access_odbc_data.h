#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/access_data_interface.h"
#include "core/std_string.h"
#include "db/account_layout.h"
#include "db/odbccore.h"
#include "db/store_outage.h"

// The account store on an ODBC data source: the users and groups of a domain in the tulf_table_*
// tables, every row tagged with its domain so several domains can share one data source. Plain
// SQL ("int" and "varchar" columns, 64-bit numbers as text) so that any driver will do. Values
// are bound, never spliced into statements. A record write runs as one transaction: a refused
// statement rolls it back and the old rows stay. One connection per store object, which serves
// one call at a time; MoreConnections opens more that share the outage.
class CAccess_ODBC_Data : public CAccess_Data_Interface {
    struct Shared;

public:
    // Another connection of the store `shared` belongs to; it connects at its first call. Only
    // MoreConnections has a Shared to give.
    CAccess_ODBC_Data(std::shared_ptr<Shared> shared, const CStdStr& domain, const CStdStr& dsn,
                      const CStdStr& user, const CStdStr& password);

    static constexpr int kPageSize = 100;
    // Rows of one "GROUP" request, which lists a group's members on one page.
    static constexpr int kGroupMemberPageSize = 200000;
    // Width of the name columns (Domain, User_Name, Group_Name); longer names are refused.
    static constexpr int kNameWidth = 64;
    // The widest text column; longer texts are refused.
    static constexpr int kTextWidth = 255;
    // Longest wait for a connection, and for any other request of the driver: a data source
    // that stopped answering must not hold a call for longer than a statement may run.
    static constexpr long kConnectionTimeout = 5;
    static constexpr std::chrono::milliseconds kRetryInterval{1000};

    // Connects at its first call (InitDatabase, on a lane of its own), not while the account
    // manager that makes it holds its lock; a failure shows in the domain log and in the failure
    // of later calls.
    CAccess_ODBC_Data(const CStdStr& domain, const CStdStr& dsn, const CStdStr& user,
                      const CStdStr& password);
    ~CAccess_ODBC_Data() override;

    void Open() override;
    void Close() override;
    // Connects; a store whose tables are not made yet creates the missing ones and adds the
    // columns of older layouts. False while the data source cannot be reached, or when it
    // refused a step (logged).
    bool InitDatabase() override;
    bool Unreachable() const override { return m_bUnreachable; }
    bool OutcomeUnknown() const override { return m_bOutcomeUnknown; }
    void RetryNow() override;
    Opener MoreConnections() const override;
    OutageClock OutageSince() const override;

    int GetUserList(const CStdStr& domain, CStdStr& list) override;
    // The sort requests of CAccess_Mysql_Data::GetUserListPage; anything else lists nothing.
    int GetUserListPage(const CStdStr& domain, CStdStr& list, int page, const CStdStr& sort_field,
                        const CStdStr& sort_order) override;
    void GetPageCount(int& count, int& pages, const CStdStr& domain) override;
    bool LoadUser(const CStdStr& domain, const CStdStr& user_name, const CStdStr& password,
                  CUser& user, bool check_password) override;
    bool StoreUser(const CStdStr& domain, const CStdStr& user_name, const CUser& user) override;
    bool DeleteUser(const CStdStr& domain, const CStdStr& user_name) override;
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

    // Opens and closes a connection of its own; true when it could connect.
    static bool TestConnection(const CStdStr& dsn, const CStdStr& user, const CStdStr& password);

    // Logs the wrapper's last statement error.
    void ExcuteError();
    void AddToDomainLog(const CStdStr& text, int category);

private:
    using Params = CODBCDatabase::Params;

    // The outage every connection of one store shares, logged once whichever connection meets
    // it.
    struct Shared {
        CStoreOutage outage{kRetryInterval};
        // Guards prepared, and is held while one connection makes the tables, so that the
        // others wait for them rather than finding them missing.
        std::mutex prepare_mutex;
        // Empty until the tables were made (or found) on a connection that lasted, then whether
        // the data source took every step. A data source that could not be reached when the
        // store opened gets them at the first call that reaches it.
        std::optional<bool> tables;
    };

    // Reconnects when the connection is down, and makes the tables unless a connection of the
    // store has; false (logged) when that fails.
    bool ConnectionOK();
    // The tables and their upgrades; false when the connection was lost on the way.
    bool MakeTables();
    // Runs a statement that returns no rows; one that matched no row has done its work.
    // A failure is logged.
    bool Run(const std::string& sql, const Params& params);
    // Runs statements as one transaction; false (rolled back) when one of them failed.
    bool InTransaction(const std::vector<std::pair<std::string, Params>>& statements);
    // Ends a refused write: false, and a page learns that the store could not be reached when
    // that is why.
    bool Refused();
    // Ends a write sent on a connection that died before it answered: false, logged, and a page
    // learns that whether it was stored is not known.
    bool OutcomeLost();
    // A text longer than its column is refused before anything is written, logged and named for
    // the page.
    bool CheckWidth(const char* column, const char* label, const CStdStr& value, int width);
    template <typename Record>
    bool CheckColumns(const Record& record,
                      const std::vector<account_layout::Column<Record>>& columns);
    bool CheckLists(const std::vector<CDirectory>& folders,
                    const std::vector<CBlockedIp>& address_masks,
                    const std::vector<CFileMask>& file_masks);
    // Names, in one line of the domain log, rows that belong to no user or group of the domain.
    void NameOrphanRows();
    // A query got no answer: the call reports the store unreachable and the log names the query
    // and the driver's reason.
    void QueryFailed(const std::string& sql);

    // Each selected row in turn, as texts (NULL as empty); false when the query failed.
    bool ForEachRow(const std::string& sql, const Params& params,
                    const std::function<void(CODBCRecordset&)>& each);
    // Appends the rows of a child table of the owner (params, matched by where) to records,
    // read with the layout's columns; a row with a column that is not a number sets bad_column
    // instead, and those keep refuses are left out. False when the query failed.
    template <typename Record>
    bool ReadChildRows(const std::string& table, const std::string& where, const Params& owner,
                       const std::vector<account_layout::Column<Record>>& columns,
                       std::vector<Record>& records, const char*& bad_column,
                       const std::function<bool(const Record&)>& keep = nullptr);
    // One page of rows of a query: positioned by the cursor when the driver can, else by
    // stepping over the rows before it.
    int ReadPage(const std::string& sql, const Params& params, int page, int page_size,
                 const std::function<bool(CODBCRecordset&)>& each);
    void CountRows(const char* table, const CStdStr& domain, int& count, int& pages);

    bool CheckUser(const CUser& user, const CStdStr& domain, const CStdStr& user_name);
    bool CheckGroup(const CGroup& group, const CStdStr& domain, const CStdStr& group_name,
                    const CStdStr& member);
    void UserStatements(const CStdStr& domain, const CStdStr& user_name, const CUser& user,
                        std::vector<std::pair<std::string, Params>>& statements);
    void GroupStatements(const CStdStr& domain, const CStdStr& group_name, const CGroup& group,
                         std::vector<std::pair<std::string, Params>>& statements);

    CStdStr m_strDomain;
    CODBCDatabase m_Database;
    CStdStr m_strDSN;
    CStdStr m_strUser;
    CStdStr m_strPassword;
    int m_nPageSize = kPageSize;
    // The last call got no answer from the data source; an outage (no connection) is logged
    // once, and its end once.
    bool m_bUnreachable = false;
    // The last write was sent and the connection died before its answer (see OutcomeUnknown).
    bool m_bOutcomeUnknown = false;
    std::shared_ptr<Shared> m_pShared;
};

// Makes the account manager create this store for domains whose Userdata_Access_Style is 3.
void g_RegisterOdbcAccountStore();
