/*
 * Reads the users and groups of a domain from an ODBC data source, prepares the tables they live
 * in, and runs changes as transactions. The factory registered at the end builds a store from the
 * domain's settings; building it does not connect. ConnectionOK opens the connection when it is
 * needed and has MakeTables check the tables. The list methods call it first, then build SQL with
 * bound values and hand it to ReadPage, which passes rows to a callback. Stores built through
 * MoreConnections have a connection each but share one record of the outage and of the table
 * check.
 */
#include "db/access_odbc_data.h"

#include <exception>
#include <initializer_list>
#include <mutex>

#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/registry.h"
#include "db/access_odbc_layout.h"

namespace {

// The number under which g_RegisterOdbcAccountStore registers this store with CUserManager.
constexpr int kOdbcStoreAccessStyle = 3;

// For "User_Name" the text is "Domain varchar (64) NOT NULL , User_Name varchar (64) NOT NULL".
// There is no comma at the end, because what is appended brings its own.
std::string OdbcOwnerColumns(const char* name_column) {
    return std::string("Domain varchar (64) NOT NULL , ") + name_column + " varchar (64) NOT NULL";
}

// Puts " , " before each definition, the first included: definitions a and b give " , a , b". The
// result therefore has to follow at least one column already written, and an empty column list
// adds nothing.
template <typename Record>
std::string OdbcJoined(const std::vector<account_layout::Column<Record>>& columns) {
    std::string text;
    for (const std::string& definition : odbc_layout::Definitions(columns)) {
        text += " , " + definition;
    }
    return text;
}

// The ten tables in the order they are checked, each with its CREATE statement.
std::vector<std::pair<std::string, std::string>> OdbcTables() {
    using namespace odbc_layout;
    const std::string user = OdbcOwnerColumns("User_Name");
    const std::string group = OdbcOwnerColumns("Group_Name");
    const std::vector<std::pair<std::string, std::string>> columns = {
        {"tulf_table_user_group", user + " , Group_Name varchar (64) NOT NULL"},
        {"tulf_table_dir", user + OdbcJoined(FolderColumns())},
        {"tulf_table_filemask", user + OdbcJoined(FileMaskColumns())},
        {"tulf_table_ipmask", user + OdbcJoined(AddressMaskColumns())},
        {"tulf_table_schedule", user + " , Weekday int" + OdbcJoined(ScheduleColumns())},
        // User_Name and Group_Name come first in the record layouts.
        {"tulf_table_user", "Domain varchar (64) NOT NULL" + OdbcJoined(UserColumns())},
        {"tulf_table_dir2", group + OdbcJoined(FolderColumns())},
        {"tulf_table_filemask2", group + OdbcJoined(FileMaskColumns())},
        {"tulf_table_ipmask2", group + OdbcJoined(AddressMaskColumns())},
        {"tulf_table_group", "Domain varchar (64) NOT NULL" + OdbcJoined(GroupColumns())},
    };
    std::vector<std::pair<std::string, std::string>> tables;
    for (const auto& [name, definitions] : columns) {
        tables.emplace_back(name, "CREATE TABLE " + name + " (" + definitions + ")");
    }
    return tables;
}

// Steps that bring tables of older releases up to the current columns; each runs once, recorded
// by its marker table.
struct OdbcUpgrade {
    // Whether this table can be queried decides if the statements are run; its rows are not read.
    const char* marker;
    // Run in the order given: an update can set a column that an ALTER before it adds.
    std::vector<const char*> statements;
};

// The order of the entries matters too: the second one reads SSHPublicKeyPath, which the first one
// adds. A database that has an entry's marker skips that whole entry, so a statement added to an
// old entry would not reach it; a new step needs an entry and a marker of its own.
const std::vector<OdbcUpgrade>& OdbcUpgrades() {
    static const std::vector<OdbcUpgrade> upgrades = {
        {"tulf_table_upgrade360",
         {"ALTER TABLE tulf_table_user ADD SSHPublicKeyPath varchar (255)",
          "ALTER TABLE tulf_table_dir ADD File_Rename int",
          "ALTER TABLE tulf_table_dir ADD Zip_File int",
          "ALTER TABLE tulf_table_dir ADD Unzip_File int",
          "ALTER TABLE tulf_table_dir2 ADD File_Rename int",
          "ALTER TABLE tulf_table_dir2 ADD Zip_File int",
          "ALTER TABLE tulf_table_dir2 ADD Unzip_File int"}},
        {"tulf_table_upgrade411",
         {"ALTER TABLE tulf_table_user ADD EnableSSHPubKeyAuth int",
          "ALTER TABLE tulf_table_user ADD SSHAuthMethod int",
          // Accounts that had a key before key login could be switched keep using it.
          "update tulf_table_user set EnableSSHPubKeyAuth = 0, SSHAuthMethod = 0 ",
          "update tulf_table_user set EnableSSHPubKeyAuth = 1 where SSHPublicKeyPath <> '' "}},
        {"tulf_table_upgrade622",
         {"ALTER TABLE tulf_table_user ADD EnableWeblink int",
          "ALTER TABLE tulf_table_user ADD EnableUplink int",
          // Accounts older than links keep the links they could make before.
          "update tulf_table_user set EnableWeblink = 1, EnableUplink = 1 "}},
    };
    return upgrades;
}

}  // namespace

CAccess_ODBC_Data::CAccess_ODBC_Data(const CStdStr& domain, const CStdStr& dsn, const CStdStr& user,
                                     const CStdStr& password)
    : m_strDomain(domain),
      m_strDSN(dsn),
      m_strUser(user),
      m_strPassword(password),
      m_pShared(std::make_shared<Shared>()) {
    m_Database.SetConnectionTimeout(kConnectionTimeout);
}

// Joins the Shared of an existing store instead of starting a new one, so the tables are not
// checked again and an outage met by one connection is known to the others.
CAccess_ODBC_Data::CAccess_ODBC_Data(std::shared_ptr<Shared> shared, const CStdStr& domain,
                                     const CStdStr& dsn, const CStdStr& user,
                                     const CStdStr& password)
    : m_strDomain(domain),
      m_strDSN(dsn),
      m_strUser(user),
      m_strPassword(password),
      m_pShared(std::move(shared)) {
    m_Database.SetConnectionTimeout(kConnectionTimeout);
}

CAccess_Data_Interface::Opener CAccess_ODBC_Data::MoreConnections() const {
    // Everything is captured by value, and the shared_ptr keeps Shared alive, so the opener can
    // still be called after this store is gone.
    return [shared = m_pShared, domain = m_strDomain, dsn = m_strDSN, user = m_strUser,
            password = m_strPassword]() -> std::unique_ptr<CAccess_Data_Interface> {
        return std::make_unique<CAccess_ODBC_Data>(shared, domain, dsn, user, password);
    };
}

// Goes to the shared outage record, so it counts for the other stores on the same Shared as well.
void CAccess_ODBC_Data::RetryNow() { m_pShared->outage.RetryNow(); }

CAccess_Data_Interface::OutageClock CAccess_ODBC_Data::OutageSince() const {
    // Holds the shared state and not this store, so the clock may outlive the store.
    return [shared = m_pShared] { return shared->outage.Since(); };
}

CAccess_ODBC_Data::~CAccess_ODBC_Data() { Close(); }

// Logging is best effort: a domain without a valid log drops the line, and a standard exception
// ends here. The destructor reaches this method through Close, and an exception leaving a
// destructor would end the program.
void CAccess_ODBC_Data::AddToDomainLog(const CStdStr& text, int category) {
    try {
        CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
        if (log.valid()) {
            log->AddLog(category, text);
        }
    } catch (const std::exception&) {
    }
}

void CAccess_ODBC_Data::ExcuteError() {
    CStdStr error;
    m_Database.GetErrMsg(error);
    if (!error.IsEmpty()) {
        AddToDomainLog(error, DOMAIN_LOG_ODBC_ERROR);
    }
}

// Reports success only through the log and leaves the outage record and the table check alone;
// ConnectionOK is the method that handles both.
void CAccess_ODBC_Data::Open() {
    m_Database.SetConnectionTimeout(kConnectionTimeout);
    if (m_Database.Open(m_strDSN, m_strUser, m_strPassword)) {
        AddToDomainLog("ODBC database connected successfully.", DOMAIN_LOG_MESSAGE);
    }
}

// ConnectionOK closes m_Database directly after a failure, so the line logged here does not appear
// for an outage.
void CAccess_ODBC_Data::Close() {
    AddToDomainLog("ODBC database disconnected.", DOMAIN_LOG_MESSAGE);
    m_Database.Close();
}

// Works on a connection of its own, so the settings can be tried without touching the one this
// store holds.
bool CAccess_ODBC_Data::TestConnection(const CStdStr& dsn, const CStdStr& user,
                                       const CStdStr& password) {
    CODBCDatabase database;
    const bool opened = database.Open(dsn, user, password);
    database.Close();
    return opened;
}

// Returns true when statements can be sent, which does not mean that the tables are complete;
// InitDatabase answers that. Both flags are cleared first, so that afterwards they describe the
// current operation and not an earlier one. Run, ForEachRow and ReadPage do not connect by
// themselves and rely on this call having been made before.
bool CAccess_ODBC_Data::ConnectionOK() {
    m_bUnreachable = false;
    m_bOutcomeUnknown = false;
    // During the wait the call fails at once, without a connection attempt and without another log
    // line.
    if (m_pShared->outage.WaitingToRetry()) {
        m_bUnreachable = true;
        return false;
    }
    const bool outage = m_pShared->outage.Down();
    if (m_Database.IsConnected() || m_Database.Open(m_strDSN, m_strUser, m_strPassword, outage)) {
        // Asked on a line of its own because the || below would skip it whenever Answered returns
        // true.
        const bool first = m_pShared->outage.FirstConnection();
        if (m_pShared->outage.Answered() || first) {
            AddToDomainLog("ODBC database connected successfully.", DOMAIN_LOG_MESSAGE);
        }
        // Held through MakeTables, so stores sharing this state wait for the first one to finish
        // instead of creating the same tables side by side. The mutex is not recursive: nothing
        // called from MakeTables may call ConnectionOK or InitDatabase.
        std::lock_guard<std::mutex> lock(m_pShared->prepare_mutex);
        // Tests whether a result is stored, not what it is: a stored false also returns true here.
        if (m_pShared->tables) {
            return true;
        }
        const bool made = MakeTables();
        // A step the data source refused (logged) is not tried again at every call: the calls
        // that follow say what is missing.
        if (made || m_Database.IsConnected()) {
            m_pShared->tables = made;
            return true;
        }
    }
    // Reached when the connection could not be opened, or was lost while the tables were being
    // prepared. In the second case no result has been stored, so the next connection checks the
    // tables again.
    m_bUnreachable = true;
    // One line per outage, however many requests meet it.
    if (m_pShared->outage.Failed()) {
        // The password stays out of the log: the log is readable by more people than the
        // settings.
        CStdStr line;
        line.Format("ODBC ERROR: Could not connect to DSN %s (user:%s)", m_strDSN, m_strUser);
        AddToDomainLog(line, DOMAIN_LOG_ODBC_ERROR);
    }
    m_Database.Close();
    return false;
}

// A statement that matches no row counts as done, so deleting something already gone succeeds. Any
// other failure sets m_bUnreachable, even when the connection is still up and the data source
// merely refused the statement.
bool CAccess_ODBC_Data::Run(const std::string& sql, const Params& params) {
    if (m_Database.Execute(sql, params) || m_Database.NoRowMatched()) {
        return true;
    }
    m_bUnreachable = true;
    ExcuteError();
    return false;
}

// Either all statements are committed or the method returns false. The first statement that fails
// rolls back those before it, and the rest are not sent. One false is different: when the
// connection is lost at the commit, m_bOutcomeUnknown is set, and the change may have been stored
// after all.
bool CAccess_ODBC_Data::InTransaction(
    const std::vector<std::pair<std::string, Params>>& statements) {
    if (!m_Database.BeginTransaction()) {
        AddToDomainLog("ODBC ERROR: the data source cannot run a transaction.",
                       DOMAIN_LOG_ODBC_ERROR);
        return Refused();
    }
    for (const auto& [sql, params] : statements) {
        if (!Run(sql, params)) {
            m_Database.Rollback();
            return Refused();
        }
    }
    if (!m_Database.Commit()) {
        // A commit sent on a connection that then died may have been carried out.
        if (!m_Database.IsConnected()) {
            return OutcomeLost();
        }
        AddToDomainLog("ODBC ERROR: the data source did not commit the change.",
                       DOMAIN_LOG_ODBC_ERROR);
        m_Database.Rollback();
        return Refused();
    }
    return true;
}

// Returns false like Refused, but with m_bOutcomeUnknown set, so a caller can tell "not stored"
// from "perhaps stored" before it repeats a change.
bool CAccess_ODBC_Data::OutcomeLost() {
    m_bUnreachable = true;
    m_bOutcomeUnknown = true;
    g_NoteStoreOutcomeUnknown();
    AddToDomainLog(
        "ODBC ERROR: the connection was lost after a change was sent; whether the "
        "data source stored it is not known.",
        DOMAIN_LOG_ODBC_ERROR);
    return false;
}

// Notes the unreachable store as the reason only when the connection is really gone; a refusal on
// a live connection adds no such note. The result is false in both cases, so callers can return it
// directly.
bool CAccess_ODBC_Data::Refused() {
    if (m_pShared->outage.Down() || !m_Database.IsConnected()) {
        g_NoteStoreRefusal("the account store cannot be reached");
    }
    return false;
}

// The limit itself is allowed: with a width of 64, a length of 64 passes and 65 is refused. The
// length is taken by Utf8Length and not as the size of the string.
bool CAccess_ODBC_Data::CheckWidth(const char* column, const char* label, const CStdStr& value,
                                   int width) {
    if (account_layout::Utf8Length(value) <= static_cast<size_t>(width)) {
        return true;
    }
    CStdStr line;
    line.Format("ODBC ERROR: the value of %s is longer than %d characters.", column, width);
    // The log line gives the column and the limit but not the value; the value goes only into the
    // refusal note.
    AddToDomainLog(line, DOMAIN_LOG_ODBC_ERROR);
    g_NoteStoreRefusal(account_layout::TooLong(label, value, width));
    return false;
}

// ConnectionOK also returns true after a refused table step, so the stored result is read as well.
// The lock is taken after that call has released it; taking it earlier would deadlock.
bool CAccess_ODBC_Data::InitDatabase() {
    if (!ConnectionOK()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_pShared->prepare_mutex);
    return m_pShared->tables.value_or(false);
}

// Runs under prepare_mutex, called by ConnectionOK. False means that a table or a marker could not
// be made, and the steps after it were not tried. The caller stores that result only if the
// connection is still up.
bool CAccess_ODBC_Data::MakeTables() {
    for (const auto& [name, create] : OdbcTables()) {
        // The condition 1=0 selects no rows, so the query costs little and fails if the table
        // cannot be read. CREATE is sent only after such a failure.
        if (!m_Database.Execute("select * from " + name + " where 1=0") &&
            !m_Database.Execute(create)) {
            ExcuteError();
            return false;
        }
    }
    for (const OdbcUpgrade& upgrade : OdbcUpgrades()) {
        const std::string probe = std::string("select * from ") + upgrade.marker + " where 1=0";
        if (m_Database.Execute(probe)) {
            continue;
        }
        // The steps reset settings, so they run only once their marker stands: a marker that
        // cannot be made would have them run again at every start.
        m_Database.Execute(std::string("CREATE TABLE ") + upgrade.marker + " (version int)");
        // The result of the CREATE is not looked at; asking for the marker again decides. A marker
        // that another program made in the meantime therefore passes too.
        if (!m_Database.Execute(probe)) {
            CStdStr line;
            line.Format("ODBC ERROR: cannot create the table %s; its table upgrade is left out.",
                        upgrade.marker);
            AddToDomainLog(line, DOMAIN_LOG_ODBC_ERROR);
            return false;
        }
        for (const char* statement : upgrade.statements) {
            // The result is ignored, so an ALTER for a column that already exists does not keep
            // the following statements from running.
            m_Database.Execute(statement);
        }
    }
    // Only reports; what it finds does not change the result.
    NameOrphanRows();
    return true;
}

// Looks for rows whose user or group has no entry in its owner table and logs the kinds found in
// one line. Nothing is deleted or changed.
void CAccess_ODBC_Data::NameOrphanRows() {
    const auto names_of = [&](const char* name_column, const char* owner_table,
                              std::initializer_list<const char*> tables) {
        std::string query;
        Params params;
        for (const char* table : tables) {
            // Each table adds one select, joined by "union", which also drops a name found in
            // several tables. Each select has two Domain marks, hence the two parameters pushed
            // per table: four tables give eight.
            query += std::string(query.empty() ? "" : " union ") + "select " + name_column +
                     " from " + table + " where Domain=? and " + name_column + " not in (select " +
                     name_column + " from " + owner_table + " where Domain=?)";
            params.push_back(m_strDomain);
            params.push_back(m_strDomain);
        }
        std::vector<std::string> names;
        // "order by 1" sorts the whole union by its single column. If the query fails, ForEachRow
        // logs it and the list stays empty, which reads as no orphans of that kind.
        ForEachRow(query + " order by 1", params, [&](CODBCRecordset& row) {
            CStdStr name;
            row.GetFieldValue(0, name);
            names.push_back(name);
        });
        return names;
    };
    const std::vector<std::pair<const char*, std::vector<std::string>>> found = {
        {"folders, rules or schedules of missing users",
         names_of("User_Name", "tulf_table_user",
                  {"tulf_table_dir", "tulf_table_filemask", "tulf_table_ipmask",
                   "tulf_table_schedule"})},
        {"folders or rules of missing groups",
         names_of("Group_Name", "tulf_table_group",
                  {"tulf_table_dir2", "tulf_table_filemask2", "tulf_table_ipmask2"})},
        {"memberships of missing users",
         names_of("User_Name", "tulf_table_user", {"tulf_table_user_group"})},
        {"memberships in missing groups",
         names_of("Group_Name", "tulf_table_group", {"tulf_table_user_group"})},
    };
    const std::string kinds = account_layout::OrphanKinds(found);
    if (!kinds.empty()) {
        AddToDomainLog(account_layout::kOrphanLine + kinds + ".", DOMAIN_LOG_ODBC_ERROR);
    }
}

void CAccess_ODBC_Data::QueryFailed(const std::string& sql) {
    m_bUnreachable = true;
    CStdStr reason;
    m_Database.GetErrMsg(reason);
    const CStdStr prefix = "ODBC ERROR: ";
    // The line built below starts with the same prefix, so it is removed from the driver's text to
    // avoid showing it twice.
    if (reason.Left(prefix.GetLength()) == prefix) {
        reason = reason.Mid(prefix.GetLength());
    }
    if (reason.IsEmpty()) {
        reason = "the driver gave no reason";
    }
    // The table names the query: its column list would push the reason past the log's line.
    std::string table = sql;
    const size_t from = sql.find(" from ");
    if (from != std::string::npos) {
        // Skips the six characters of " from " and takes the text up to the next space: "select
        // User_Name from tulf_table_dir where ..." gives tulf_table_dir. For a union this is the
        // table of its first select.
        const size_t start = from + 6;
        table = sql.substr(start, sql.find(' ', start) - start);
    }
    CStdStr line;
    line.Format("ODBC ERROR: the query on %s failed: %s", table, reason);
    AddToDomainLog(line, DOMAIN_LOG_ODBC_ERROR);
}

// False means that the query could not be opened. A result without rows returns true and never
// calls each. The callback only reads the current row; moving on is done here.
bool CAccess_ODBC_Data::ForEachRow(const std::string& sql, const Params& params,
                                   const std::function<void(CODBCRecordset&)>& each) {
    CODBCRecordset rows(&m_Database);
    if (!rows.Open(sql, params)) {
        QueryFailed(sql);
        return false;
    }
    for (; !rows.IsEof(); rows.MoveNext()) {
        each(rows);
    }
    return true;
}

// Returns the number of rows for which each returned true, not the number read. A row the callback
// turns down still uses up a place, so a page can hold fewer lines than page_size without being
// the last one.
int CAccess_ODBC_Data::ReadPage(const std::string& sql, const Params& params, int page,
                                int page_size, const std::function<bool(CODBCRecordset&)>& each) {
    CODBCRecordset rows(&m_Database);
    if (!rows.Open(sql, params)) {
        QueryFailed(sql);
        return 0;
    }
    if (rows.IsEof()) {
        return 0;
    }
    // Row numbers start at 1: page 3 with 50 rows a page starts at row 101. A page below 1 is read
    // as page 1.
    const long start = static_cast<long>(std::max(page, 1) - 1) * page_size + 1;
    int lines = 0;
    // When the move ends behind the last row, the page lies past the end and the loop adds
    // nothing. Only a failed move that is not at the end goes on to the slower way below.
    if (rows.MoveAbsolute(start) || rows.IsEof()) {
        for (int counter = 0; !rows.IsEof() && counter < page_size; ++counter, rows.MoveNext()) {
            lines += each(rows) ? 1 : 0;
        }
        return lines;
    }
    // A cursor that cannot be placed: run the query again and step over the rows before the
    // page.
    rows.Close();
    if (!rows.Open(sql, params)) {
        QueryFailed(sql);
        return 0;
    }
    // Counts from the first row and stops after the page: for start 101 and 50 rows, rows 1 to 100
    // are passed over and 101 to 150 handed to the callback.
    for (long counter = 1; !rows.IsEof() && counter < start + page_size;
         ++counter, rows.MoveNext()) {
        if (counter >= start) {
            lines += each(rows) ? 1 : 0;
        }
    }
    return lines;
}

// Gives the first page only, so at most m_nPageSize users.
int CAccess_ODBC_Data::GetUserList(const CStdStr& domain, CStdStr& list) {
    return GetUserListPage(domain, list, 1, "User_Name", "asc");
}

// The sort_field selects one of three queries: "GROUP" lists the names quoted in sort_order, a
// text starting with " and User_Name" filters by name, and anything else must be a known sort
// column. A branch that does not accept its input leaves query empty, and the request is then
// refused. Names, filter text and times are bound as parameters and not written into the SQL.
int CAccess_ODBC_Data::GetUserListPage(const CStdStr& domain, CStdStr& list, int page,
                                       const CStdStr& sort_field, const CStdStr& sort_order) {
    list.clear();
    if (!ConnectionOK()) {
        return 0;
    }
    const std::string select = std::string("select ") + account_list::kUserListColumns +
                               " from tulf_table_user where Domain=?";
    Params params = {domain};
    std::string query;
    int page_size = m_nPageSize;
    std::string direction;
    std::string order;
    std::string filter;
    std::vector<std::string> names;
    if (sort_field == "GROUP") {
        if (account_list::ParseQuotedNames(sort_order, names)) {
            std::string marks;
            // One mark per name, in the order the names are bound: two names give "in (?,?)" with
            // the domain as the first parameter.
            for (const std::string& name : names) {
                marks += marks.empty() ? "?" : ",?";
                params.push_back(name);
            }
            query = select + " and User_Name in (" + marks + ")";
            page_size = kGroupMemberPageSize;
        }
    } else if (sort_field.Left(14) == " and User_Name") {
        // Only the text that NameFilter extracts is used, not the condition as it was passed in.
        // The '!' given to LikeContaining must stay the same as the escape character in the query.
        if (account_list::NameFilter(sort_field, filter) &&
            account_list::OrderClause(sort_order, order)) {
            params.push_back(account_list::LikeContaining(filter, '!'));
            query = select + " and User_Name like ? escape '!' order by " + order;
        }
    } else if (account_list::kUserSortColumns.count(account_list::Trimmed(sort_field)) != 0 &&
               account_list::SortDirection(sort_order, direction)) {
        if (account_list::Trimmed(sort_field) == "ExpireTime") {
            const std::string now = account_list::LocalTimeText("%Y-%m-%d %H:%M:%S");
            const std::string expired = select + " and EnableExpire=1 and ExpireTime<=?";
            const std::string others = select + " and (EnableExpire=0 or ExpireTime>?)";
            // Sorting by ExpireTime groups the accounts by whether they have expired: the expired
            // half is written first for "desc" and last otherwise.
            query = direction == "desc" ? expired + " union all " + others
                                        : others + " union all " + expired;
            // Replaces the list because select occurs twice. Both halves bind the domain and then
            // the time, so the same four values fit either order of the halves.
            params = {domain, now, domain, now};
        } else {
            // A column name and a direction cannot be bound as parameters, so they are written
            // into the text, but only after the checks in the condition above.
            query = select + " order by " + account_list::Trimmed(sort_field) + " " + direction;
        }
    }
    if (query.empty()) {
        CStdStr line;
        line.Format("ODBC ERROR: refused user list order \"%s\" \"%s\".", sort_field, sort_order);
        AddToDomainLog(line, DOMAIN_LOG_ODBC_ERROR);
        return 0;
    }
    // The local time from year to second as one number of 14 digits, too large for 32 bits, hence
    // int64_t.
    int64_t now = 0;
    account_layout::ParseBig(account_list::LocalTimeText("%Y%m%d%H%M%S"), now);
    return ReadPage(query, params, page, page_size, [&](CODBCRecordset& row) {
        // The 16 must match the number of columns in kUserListColumns, and the positions used
        // below depend on their order.
        std::vector<CStdStr> values(16);
        for (int column = 0; column < 16; ++column) {
            row.GetFieldValue(column, values[column]);
        }
        // '|' separates the fields of a line, so a name containing it would shift the fields after
        // it. Such a user is left out and not counted.
        if (values[0].Find('|') >= 0) {
            return false;
        }
        // The list shows the expiry mark in place of the two expiry columns.
        const std::vector<std::string> fields = {
            values[0],  values[1],  values[2],
            values[3],  values[4],  account_list::ExpiredMark(values[5], values[6], now),
            values[7],  values[8],  values[9],
            values[10], values[11], values[12],
            values[13], values[14], values[15]};
        std::string line;
        for (const std::string& field : fields) {
            line += (line.empty() ? "" : "|") + field;
        }
        list += line + "\n";
        return true;
    });
}

// Both results stay at -1 when the count could not be read, which sets a failure apart from a
// domain with no rows, where both are 0.
void CAccess_ODBC_Data::CountRows(const char* table, const CStdStr& domain, int& count,
                                  int& pages) {
    count = -1;
    pages = -1;
    if (!ConnectionOK()) {
        return;
    }
    CODBCRecordset rows(&m_Database);
    const std::string sql = std::string("select count(1) from ") + table + " where Domain=? ";
    if (!rows.Open(sql, {domain})) {
        QueryFailed(sql);
        return;
    }
    if (rows.IsEof()) {
        return;
    }
    CStdStr text;
    rows.GetFieldValue(0, text);
    count = std::atoi(text.c_str());
    // Rounds up: with 50 rows a page, 100 rows make 2 pages and 101 make 3.
    pages = (count + m_nPageSize - 1) / m_nPageSize;
}

void CAccess_ODBC_Data::GetPageCount(int& count, int& pages, const CStdStr& domain) {
    CountRows("tulf_table_user", domain, count, pages);
}

void CAccess_ODBC_Data::GetGroupPageCount(int& count, int& pages, const CStdStr& domain) {
    CountRows("tulf_table_group", domain, count, pages);
}

int CAccess_ODBC_Data::GetGroupList(const CStdStr& domain, CStdStr& list) {
    return GetGroupListPage(domain, list, 1);
}

// One name per line. Every row read is counted, so the result equals the number of lines in list.
int CAccess_ODBC_Data::GetGroupListPage(const CStdStr& domain, CStdStr& list, int page) {
    list.clear();
    if (!ConnectionOK()) {
        return 0;
    }
    return ReadPage(
        "select Group_Name from tulf_table_group where Domain=? order by Group_Name asc ", {domain},
        page, m_nPageSize, [&](CODBCRecordset& row) {
            CStdStr name;
            row.GetFieldValue(0, name);
            list += name + "\n";
            return true;
        });
}

// Has to run before CUserManager is asked for a store of this style. The factory reads the
// settings each time it is called, so a store built later gets the values set by then, while
// existing stores keep their copies.
void g_RegisterOdbcAccountStore() {
    CUserManager::RegisterStore(
        kOdbcStoreAccessStyle,
        [](const CStdStr& domain) -> std::unique_ptr<CAccess_Data_Interface> {
            CStdStr dsn, user, password;
            {
                // The inner block releases the options before the store is built; the three
                // strings are declared outside it because they are needed afterwards.
                CMultiBase<COptionManager>::PTR options(
                    CMultiBase<COptionManager>::getinstance(domain));
                if (!options.valid()) {
                    return nullptr;
                }
                dsn = options->GetOptionStr(DomainOption::ODBC_DSN_Address);
                user = options->GetOptionStr(DomainOption::ODBC_DSN_Username);
                password = options->GetOptionStr(DomainOption::ODBC_DSN_Password);
            }
            return std::make_unique<CAccess_ODBC_Data>(domain, dsn, user, password);
        });
}
