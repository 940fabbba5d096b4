/*
 * Stores a domain's accounts in MySQL, holding one connection per object and building, checking
 * and running the SQL. PingOK readies an object for statements: it pings or reopens the connection
 * and has the tables prepared once per shared state. Statements then go through Run, Insert or
 * Query, which meet in Execute; a lost connection is dropped there, so a null m_pConnection after
 * a failure means loss rather than refusal. Objects made through MoreConnections share the outage
 * state, the prepared flag and the known statistics, so an outage noted by one is seen by the
 * others. Quote escapes with the live connection and therefore needs one.
 */
#include "db/access_mysql_data.h"

#include <exception>
#include <initializer_list>
#include <utility>

#include <errmsg.h>
#include <mysqld_error.h>

#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/close_on_exec.h"
#include "core/registry.h"
#include "db/account_layout.h"

namespace {

// Tables made here keep transactions, so that a record write is all or nothing; tables that
// exist already keep the engine they have.
constexpr const char* kTableOptions = " ENGINE=InnoDB DEFAULT CHARSET=utf8";

// The account tables, as the engine check and the orphan check name them.
const char* const kAccountTables[] = {"tulf_mysqltable_user_group", "tulf_mysqltable_user",
                                      "tulf_mysqltable_dir",        "tulf_mysqltable_filemask",
                                      "tulf_mysqltable_ipmask",     "tulf_mysqltable_schedule",
                                      "tulf_mysqltable_group",      "tulf_mysqltable_dir2",
                                      "tulf_mysqltable_filemask2",  "tulf_mysqltable_ipmask2"};

// The layout, created when missing; column order matters to older readers of the tables.
const char* const kCreateTables[] = {
    "CREATE TABLE IF NOT EXISTS `tulf_mysqltable_user_group` ("
    "`Domain` varchar(64) NOT NULL,`User_Name` varchar(64) NOT NULL,"
    "`Group_Name` varchar(64) NOT NULL)",

    "CREATE TABLE IF NOT EXISTS `tulf_mysqltable_user` ("
    "`Domain` varchar(64) NOT NULL,`User_Name` varchar(64) NOT NULL,"
    "`EnableAccount` int(11) default '1',`EnablePassword` int(11) default '1',"
    "`Password` varchar(64) NOT NULL,`ProtocolType` int(11) default '63',"
    "`EnableExpire` int(11) default '0',`ExpireTime` varchar(32) default '',"
    "`MaxDownloadSpeed` int(11) default '0',`MaxUploadSpeed` int(11) default '0',"
    "`MaxConnection` int(11) default '0',`SessionNoCommandTimeOut` int(11) default '0',"
    "`SessionNoTransferTimeOut` int(11) default '0',`ConnectionPerIp` int(11) default '0',"
    "`PasswordLength` int(11) default '0',`ShowHiddenFile` int(11) default '1',"
    "`CanChangePassword` int(11) default '1',`CanSendMessageToServer` int(11) default '1',"
    "`CurrentCredit` bigint(20) default '0',`RatioDownload` int(11) default '1',"
    "`RatioUpload` int(11) default '1',`RatioCountMethod` int(11) default '0',"
    "`EnableRatio` int(11) default '0',`MaxQuota` bigint(20) default '0',"
    "`CurrentQuota` bigint(20) default '0',`EnableQuota` int(11) default '0',"
    "`NotesName` varchar(64) default '',`NotesAddress` text,"
    "`NotesZipCode` varchar(64) default '',`NotesPhone` varchar(64) default '',"
    "`NotesFax` varchar(64) default '',`NotesEmail` text,`NotesMemo` text,"
    "`TotalReceivedBytes` bigint(20) default '0',`TotalSentBytes` bigint(20) default '0',"
    "`LoginCount` int(11) default '0',`FileDownload` int(11) default '0',"
    "`FileUpload` int(11) default '0',`FailedDownload` int(11) default '0',"
    "`FailedUpload` int(11) default '0',`LastLoginIp` varchar(64) default '0',"
    "`LastLoginTime` varchar(64) default '',`EnableSchedule` int(11) default '0',"
    "`LimitResetTime` bigint(20) default '0',`LimitResetType` int(11) default '0',"
    "`EnableUploadLimit` int(11) default '0',`CurLimitUploadSize` bigint(20) default '0',"
    "`MaxLimitUploadSize` bigint(20) default '0',`EnableDownloadLimit` int(11) default '0',"
    "`CurLimitDownLoadSize` bigint(20) default '0',"
    "`MaxLimitDownloadSize` bigint(20) default '0',`SSHPublicKeyPath` varchar(255) default '',"
    "`EnableSSHPubKeyAuth` int(11) default '0',`SSHAuthMethod` int(11) default '0',"
    "`EnableWeblink` int(11) default '0',`EnableUplink` int(11) default '0')",

    "CREATE TABLE IF NOT EXISTS `tulf_mysqltable_dir` ("
    "`Domain` varchar(64) NOT NULL,`User_Name` varchar(64) NOT NULL,"
    "`DirPath` varchar(255) NOT NULL,`DirAlias` varchar(128) default '',"
    "`Home_Dir` int(11) default '1',`File_Read` int(11) default '1',"
    "`File_Write` int(11) default '0',`File_Append` int(11) default '0',"
    "`File_Delete` int(11) default '0',`Directory_List` int(11) default '1',"
    "`Directory_Rename` int(11) default '0',`Directory_Make` int(11) default '0',"
    "`Directory_Delete` int(11) default '0',`File_Rename` int(11) default '0',"
    "`Zip_File` int(11) default '0',`Unzip_File` int(11) default '0')",

    "CREATE TABLE IF NOT EXISTS `tulf_mysqltable_filemask` ("
    "`Domain` varchar(64) NOT NULL,`User_Name` varchar(64) NOT NULL,"
    "`Filename` varchar(128) NOT NULL,`Refuse` int(11) default '1')",

    "CREATE TABLE IF NOT EXISTS `tulf_mysqltable_ipmask` ("
    "`Domain` varchar(64) NOT NULL,`User_Name` varchar(64) NOT NULL,"
    "`Ip` varchar(128) NOT NULL,`Refuse` int(11) default '1')",

    "CREATE TABLE IF NOT EXISTS `tulf_mysqltable_schedule` ("
    "`Domain` varchar(64) NOT NULL,`User_Name` varchar(64) NOT NULL,"
    "`Weekday` int(11) default '0',`TimeFrom` varchar(32) default '',"
    "`TimeTo` varchar(32) default '')",

    "CREATE TABLE IF NOT EXISTS `tulf_mysqltable_group` ("
    "`Domain` varchar(64) NOT NULL,`Group_Name` varchar(64) NOT NULL,"
    "`MaxDownloadSpeed` int(11) default '0',`MaxUploadSpeed` int(11) default '0',"
    "`MaxConnection` int(11) default '0',`SessionNoCommandTimeOut` int(11) default '0',"
    "`SessionNoTransferTimeOut` int(11) default '0',`ConnectionPerIp` int(11) default '0',"
    "`MaxSessionForUser` int(11) default '0',`MaxSessionPerIpForUser` int(11) default '0',"
    "`ShowHiddenFile` int(11) default '1',`CanSendMessageToServer` int(11) default '1',"
    "`TotalReceivedBytes` bigint(20) default '0',`TotalSentBytes` bigint(20) default '0',"
    "`LoginCount` int(11) default '0',`FileDownload` int(11) default '0',"
    "`FileUpload` int(11) default '0',`FailedDownload` int(11) default '0',"
    "`FailedUpload` int(11) default '0')",

    "CREATE TABLE IF NOT EXISTS `tulf_mysqltable_dir2` ("
    "`Domain` varchar(64) NOT NULL,`Group_Name` varchar(64) NOT NULL,"
    "`DirPath` varchar(255) NOT NULL,`DirAlias` varchar(128) default '',"
    "`Home_Dir` int(11) default '1',`File_Read` int(11) default '1',"
    "`File_Write` int(11) default '0',`File_Append` int(11) default '0',"
    "`File_Delete` int(11) default '0',`Directory_List` int(11) default '1',"
    "`Directory_Rename` int(11) default '0',`Directory_Make` int(11) default '0',"
    "`Directory_Delete` int(11) default '0',`File_Rename` int(11) default '0',"
    "`Zip_File` int(11) default '0',`Unzip_File` int(11) default '0')",

    "CREATE TABLE IF NOT EXISTS `tulf_mysqltable_filemask2` ("
    "`Domain` varchar(64) NOT NULL,`Group_Name` varchar(64) NOT NULL,"
    "`Filename` varchar(128) NOT NULL,`Refuse` int(11) default '1')",

    "CREATE TABLE IF NOT EXISTS `tulf_mysqltable_ipmask2` ("
    "`Domain` varchar(64) NOT NULL,`Group_Name` varchar(64) NOT NULL,"
    "`Ip` varchar(128) NOT NULL,`Refuse` int(11) default '1')",
};

// Columns later layouts appended, in the order they were added; each fails harmlessly once
// the column exists.
struct AddedColumn {
    // MakeTables puts this between backquotes without escaping, so it has to be a plain table
    // name.
    const char* table;
    const char* column;
    // The rest of the ADD clause, copied into the statement as raw SQL: the first entry becomes
    // ALTER TABLE `tulf_mysqltable_user` ADD `SSHPublicKeyPath` varchar(255) default '';
    const char* definition;
};
// ALTER TABLE ... ADD appends at the end, so the order here fixes the column order of an upgraded
// table. The defaults need not match kCreateTables: EnableWeblink is '1' here, for rows already in
// an older table, but '0' in a table created new, where this ADD is refused because the column
// exists.
const AddedColumn kAddedColumns[] = {
    {"tulf_mysqltable_user", "SSHPublicKeyPath", "varchar(255) default ''"},
    {"tulf_mysqltable_dir", "File_Rename", "int(11) default '0'"},
    {"tulf_mysqltable_dir", "Zip_File", "int(11) default '0'"},
    {"tulf_mysqltable_dir", "Unzip_File", "int(11) default '0'"},
    {"tulf_mysqltable_dir2", "File_Rename", "int(11) default '0'"},
    {"tulf_mysqltable_dir2", "Zip_File", "int(11) default '0'"},
    {"tulf_mysqltable_dir2", "Unzip_File", "int(11) default '0'"},
    {"tulf_mysqltable_user", "EnableSSHPubKeyAuth", "int(11) default '0'"},
    {"tulf_mysqltable_user", "SSHAuthMethod", "int(11) default '0'"},
    // Accounts older than link support keep the links they could make before.
    {"tulf_mysqltable_user", "EnableWeblink", "int(11) default '1'"},
    {"tulf_mysqltable_user", "EnableUplink", "int(11) default '1'"},
};

// The defaults a fresh installation carries; a store left at them has not been set up.
constexpr const char* kDefaultUser = "root";

// Guards TestConnection, which has no outage to note. Unlike Configured it refuses an empty name
// too; for a store's own connection PingOK stops on that before connecting.
bool DatabaseNameUsable(const CStdStr& database) {
    return !database.IsEmpty() && database.Find('`') < 0;
}

// Errors that say the server did not answer, or ended the connection with its answer, rather
// than that it refused the statement.
bool IsConnectionError(unsigned error) {
    // The CR_ codes are raised by the client library. The two ER_ codes arrive like an ordinary
    // refusal from the server, yet the connection is finished after them, so they have to be
    // listed here for MarkUnanswered to drop it.
    return error == CR_SERVER_GONE_ERROR || error == CR_SERVER_LOST ||
           error == CR_SERVER_LOST_EXTENDED || error == CR_CONNECTION_ERROR ||
           error == CR_CONN_HOST_ERROR || error == ER_SERVER_SHUTDOWN ||
           error == ER_CONNECTION_KILLED;
}

// Must run between mysql_init and mysql_real_connect, since the timeouts take effect when the
// connection is made. Without them a silent server could hold the calling thread far longer.
void SetTimeouts(MYSQL* connection) {
    // mysql_options takes the address of an unsigned int, so the constants are copied into locals
    // first.
    const unsigned connect = CAccess_Mysql_Data::kConnectTimeoutSeconds;
    const unsigned query = CAccess_Mysql_Data::kQueryTimeoutSeconds;
    mysql_options(connection, MYSQL_OPT_CONNECT_TIMEOUT, &connect);
    mysql_options(connection, MYSQL_OPT_READ_TIMEOUT, &query);
    mysql_options(connection, MYSQL_OPT_WRITE_TIMEOUT, &query);
}

}  // namespace

// Starts a store with shared state of its own. Nothing is connected here; Open or the first PingOK
// does that.
CAccess_Mysql_Data::CAccess_Mysql_Data(const CStdStr& domain, const CStdStr& host, int port,
                                       const CStdStr& user, const CStdStr& password,
                                       const CStdStr& database, const CStdStr& socket)
    : m_strDomain(domain),
      m_strHost(host),
      m_nPort(port),
      m_strUser(user),
      m_strPassword(password),
      m_strDatabase(database),
      m_strSocket(socket),
      m_pShared(std::make_shared<Shared>()) {}

// Joins a store that exists already. If its tables have been prepared, PrepareTables returns at
// once for this object, and its connection runs no CREATE, ALTER or USE.
CAccess_Mysql_Data::CAccess_Mysql_Data(std::shared_ptr<Shared> shared, const CStdStr& domain,
                                       const CStdStr& host, int port, const CStdStr& user,
                                       const CStdStr& password, const CStdStr& database,
                                       const CStdStr& socket)
    : m_strDomain(domain),
      m_strHost(host),
      m_nPort(port),
      m_strUser(user),
      m_strPassword(password),
      m_strDatabase(database),
      m_strSocket(socket),
      m_pShared(std::move(shared)) {}

// The settings and the shared state are captured by value, not through this, so the opener may be
// kept and called after the object is gone. Each call answers a new object that is not connected
// yet.
CAccess_Data_Interface::Opener CAccess_Mysql_Data::MoreConnections() const {
    return [shared = m_pShared, domain = m_strDomain, host = m_strHost, port = m_nPort,
            user = m_strUser, password = m_strPassword, database = m_strDatabase,
            socket = m_strSocket]() -> std::unique_ptr<CAccess_Data_Interface> {
        return std::make_unique<CAccess_Mysql_Data>(shared, domain, host, port, user, password,
                                                    database, socket);
    };
}

// The outage belongs to the shared state, so one call counts for the whole group of connections.
void CAccess_Mysql_Data::RetryNow() { m_pShared->outage.RetryNow(); }

// Holds the shared state alive, so the clock can still be read after this object is destroyed, and
// reading it needs no connection.
CAccess_Data_Interface::OutageClock CAccess_Mysql_Data::OutageSince() const {
    return [shared = m_pShared] { return shared->outage.Since(); };
}

// Users and groups are kept in separate maps because a user and a group may bear the same name. An
// empty answer means nothing is known yet, which differs from statistics that are zero.
std::optional<CAccess_Mysql_Data::Statistics> CAccess_Mysql_Data::KnownStatistics(
    bool is_user, const CStdStr& name) {
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    const auto& known = is_user ? m_pShared->users : m_pShared->groups;
    const auto found = known.find(name);
    if (found == known.end()) {
        return std::nullopt;
    }
    // The copy is made while the lock is still held; a reference into the map could be invalidated
    // by ForgetStatistics on another thread.
    return found->second;
}

// Replaces the whole entry, or creates it, for the connections sharing this state; nothing is
// added up or written to the database here.
void CAccess_Mysql_Data::SetStatistics(bool is_user, const CStdStr& name, Statistics statistics) {
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    (is_user ? m_pShared->users : m_pShared->groups)[name] = std::move(statistics);
}

// A name that is not in the map is no error; erase then does nothing.
void CAccess_Mysql_Data::ForgetStatistics(bool is_user, const CStdStr& name) {
    std::lock_guard<std::mutex> lock(m_pShared->mutex);
    (is_user ? m_pShared->users : m_pShared->groups).erase(name);
}

CAccess_Mysql_Data::~CAccess_Mysql_Data() { Close(); }

// Looks the log up by domain for each line and drops the line when there is none. Standard
// exceptions end here because the destructor reaches this through Close, and one leaving a
// destructor would end the process.
void CAccess_Mysql_Data::AddToDomainLog(const CStdStr& text, int category) {
    try {
        CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(m_strDomain));
        if (log.valid()) {
            log->AddLog(category, text);
        }
    } catch (const std::exception&) {
    }
}

// The factory defaults (user root without a password) connect nothing, and a database name
// that would end its backquotes early is refused before it reaches a statement.
bool CAccess_Mysql_Data::Configured() {
    // Both parts must hold: root with a password connects, and so does another user without one.
    if (m_strUser == kDefaultUser && m_strPassword.IsEmpty()) {
        NoteOutage(
            "Failed to connect to mysql database: the account store is not "
            "configured (set its user name and password).");
        return false;
    }
    if (m_strDatabase.Find('`') >= 0) {
        NoteOutage(
            "Failed to connect to mysql database: the database name contains a "
            "backquote.");
        return false;
    }
    return true;
}

// Replaces the connection and leaves m_pConnection null on failure. With log_success the success
// is logged whatever went before; without it, only the first connection outside an outage is
// logged here, and the end of an outage is left to NoteAnswer.
bool CAccess_Mysql_Data::Connect(bool log_success) {
    m_pConnection.reset();
    // The new connection may reach a server whose tables use other engines, so Transactional has
    // to ask again.
    m_bTransactional.reset();
    if (!Configured()) {
        return false;
    }
    // Held in a local until the connection stands: a failure closes the handle on return, and a
    // non-null m_pConnection implies a handle that did connect.
    std::unique_ptr<MYSQL, ConnectionCloser> connection(mysql_init(nullptr));
    if (!connection) {
        return false;
    }
    SetTimeouts(connection.get());
    // The database is chosen with the connection itself, because USE runs only while the tables
    // are being prepared. An empty socket path is passed as null, which leaves the choice of
    // socket to the client library.
    const bool connected =
        mysql_real_connect(connection.get(), m_strHost.c_str(), m_strUser.c_str(),
                           m_strPassword.c_str(), m_strDatabase.c_str(),
                           static_cast<unsigned>(m_nPort),
                           m_strSocket.IsEmpty() ? nullptr : m_strSocket.c_str(), 0) != nullptr;
    if (!connected) {
        CStdStr line;
        line.Format("Failed to connect to mysql database: %s.", mysql_error(connection.get()));
        NoteOutage(line);
        return false;
    }
    // Keeps programs the server starts from inheriting the database socket, which would hold the
    // connection open after it is closed here.
    g_SetCloseOnExec(static_cast<int>(mysql_get_socket(connection.get())));
    m_pConnection = std::move(connection);
    const bool first = m_pShared->outage.FirstConnection();
    if (log_success) {
        // Called for its effect on the shared outage; the result is not needed, since the line
        // below is written either way.
        m_pShared->outage.Answered();
        AddToDomainLog("Mysql database connected successfully.", DOMAIN_LOG_MESSAGE);
    } else if (first && !m_pShared->outage.Down()) {
        // The store's first connection says so; after an outage the first answer does.
        AddToDomainLog("Mysql database connected successfully.", DOMAIN_LOG_MESSAGE);
    }
    bool utf8 = false;
    {
        // The scope lets go of the options before mysql_set_character_set, which has to wait for
        // the server.
        CMultiBase<COptionManager>::PTR options(
            CMultiBase<COptionManager>::getinstance(m_strDomain));
        utf8 = options.valid() && options->GetOptionVal(DomainOption::MYSQL_Set_UTF8) == 1;
    }
    if (utf8) {
        // Through the client library rather than SET NAMES, so that its escaping knows the
        // character set the server reads.
        mysql_set_character_set(m_pConnection.get(), "utf8");
    }
    return true;
}

// The result is dropped on purpose of the flow: a failed attempt leaves m_pConnection null, and
// the next PingOK tries again. The tables are not prepared here.
void CAccess_Mysql_Data::Open() { Connect(true); }

// Logs only when there was a connection, so the destructor stays silent after an explicit Close or
// a lost connection.
void CAccess_Mysql_Data::Close() {
    if (m_pConnection) {
        m_pConnection.reset();
        AddToDomainLog("Mysql database disconnected.", DOMAIN_LOG_MESSAGE);
    }
}

// Has to succeed before statements are run: Execute does not reconnect by itself. An empty
// database name answers false with m_bUnreachable still false, which tells a store that is not set
// up from one that does not answer.
bool CAccess_Mysql_Data::PingOK() {
    // Both flags describe the call that starts here, so what an earlier call left is cleared
    // first.
    m_bUnreachable = false;
    m_bOutcomeUnknown = false;
    if (m_strDatabase.IsEmpty()) {
        return false;
    }
    // During the wait not even an existing connection is pinged, so calls fail at once instead of
    // each spending the connect timeout on a server known to be down.
    if (m_pShared->outage.WaitingToRetry()) {
        m_bUnreachable = true;
        return false;
    }
    bool live = false;
    if (m_pConnection) {
        const auto sent = std::chrono::steady_clock::now();
        // A ping that fails quickly, as when the server closed an idle connection, leaves live
        // false and leads to one new connection below.
        live = mysql_ping(m_pConnection.get()) == 0;
        // A ping that ran out its time met a server that does not answer: connecting again
        // would wait as long once more.
        if (!live &&
            std::chrono::steady_clock::now() - sent >= std::chrono::seconds(kQueryTimeoutSeconds)) {
            // The text must be taken before the connection is reset, after which LastError would
            // say "not connected".
            CStdStr line;
            line.Format("Database query error: %s.", LastError());
            NoteOutage(line);
            m_pConnection.reset();
            return false;
        }
    }
    if (!live && !Connect(false)) {
        m_bUnreachable = true;
        return false;
    }
    // False here means the connection was lost during the preparation; refused statements alone do
    // not make it fail.
    if (!PrepareTables()) {
        m_bUnreachable = true;
        return false;
    }
    // Statements of the preparation that were refused (a column that exists already) say
    // nothing of the call that asked.
    m_bUnreachable = false;
    // The server answered the ping or the connection: an outage ends here, whether a statement
    // follows or not.
    NoteAnswer();
    return true;
}

// The flag is set on this object for each failure, while the shared outage decides whether a line
// is written, so several connections meeting one outage need not each log it.
void CAccess_Mysql_Data::NoteOutage(const CStdStr& line) {
    m_bUnreachable = true;
    if (m_pShared->outage.Failed()) {
        AddToDomainLog(line, DOMAIN_LOG_MYSQL_ERROR);
    }
}

// The counterpart of NoteOutage, called after a successful PingOK and after each statement that
// succeeds. It logs only when Answered says so, which keeps normal traffic out of the log.
void CAccess_Mysql_Data::NoteAnswer() {
    if (m_pShared->outage.Answered()) {
        AddToDomainLog("Mysql database connected successfully.", DOMAIN_LOG_MESSAGE);
    }
}

// Tries the given settings on a handle of its own that is closed on return. It logs nothing,
// creates no tables and leaves the shared outage alone, so a failed trial does not disturb a store
// in use. The database must exist already, as it is named in the connection.
bool CAccess_Mysql_Data::TestConnection(const CStdStr& host, int port, const CStdStr& user,
                                        const CStdStr& password, const CStdStr& database,
                                        const CStdStr& socket) {
    if (!DatabaseNameUsable(database)) {
        return false;
    }
    std::unique_ptr<MYSQL, ConnectionCloser> connection(mysql_init(nullptr));
    // mysql_init may answer null when memory runs out; the test below then yields false without
    // connecting.
    if (connection) {
        SetTimeouts(connection.get());
    }
    return connection &&
           mysql_real_connect(connection.get(), host.c_str(), user.c_str(), password.c_str(),
                              database.c_str(), static_cast<unsigned>(port),
                              socket.IsEmpty() ? nullptr : socket.c_str(), 0) != nullptr;
}

// Answers a copy, because the text of mysql_error belongs to the handle and goes with it. It
// describes the latest call on the connection, so it has to be read before another statement runs.
CStdStr CAccess_Mysql_Data::LastError() {
    return m_pConnection ? CStdStr(mysql_error(m_pConnection.get())) : CStdStr("not connected");
}

void CAccess_Mysql_Data::LogQueryError() {
    // A lost connection was logged as the outage it is.
    if (m_pShared->outage.Down()) {
        return;
    }
    CStdStr line;
    line.Format("Database query error: %s.", LastError());
    AddToDomainLog(line, DOMAIN_LOG_MYSQL_ERROR);
}

// Sends one statement and writes no refusal to the log, so callers that expect refusals can use it
// directly. It does not fetch a result; a select goes through Query, since rows left unread would
// block the next statement.
bool CAccess_Mysql_Data::Execute(const std::string& sql) {
    // Failing here instead of reconnecting keeps the later steps of a change from running on a new
    // connection, where an open transaction would be gone.
    if (!m_pConnection) {
        m_bUnreachable = true;
        return false;
    }
    // Sent with its length, so a zero byte inside the SQL does not cut it short.
    if (mysql_real_query(m_pConnection.get(), sql.data(), sql.size()) == 0) {
        NoteAnswer();
        return true;
    }
    // Kept before MarkUnanswered, which may drop the connection and its error with it; AnswerLost
    // reads this copy afterwards.
    m_nLastError = mysql_errno(m_pConnection.get());
    // A refused statement leaves the question unanswered as well: a login must not read it as
    // "no such user".
    MarkUnanswered();
    return false;
}

// Separates the two kinds of failure: after a refusal the connection stays and just the flag is
// set, after a lost connection the outage is noted and the connection dropped. MakeTables and
// Refused tell the two apart by m_pConnection.
void CAccess_Mysql_Data::MarkUnanswered() {
    m_bUnreachable = true;
    if (m_pConnection && IsConnectionError(mysql_errno(m_pConnection.get()))) {
        CStdStr line;
        line.Format("Database query error: %s.", LastError());
        NoteOutage(line);
        // The statement may still be waiting at the server: the next call starts afresh.
        m_pConnection.reset();
    }
}

// Execute for statements that ought to succeed: a refusal is logged here, a lost connection was
// already logged as an outage.
bool CAccess_Mysql_Data::Run(const std::string& sql) {
    if (!Execute(sql)) {
        LogQueryError();
        return false;
    }
    return true;
}

// Treats a warning as a failure. Outside strict mode MySQL cuts a text of 70 characters to fit a
// varchar(64) and merely warns. The row is written by then, so false does not mean that nothing
// was stored; undoing it is left to the caller.
bool CAccess_Mysql_Data::Insert(const std::string& sql) {
    if (!Run(sql)) {
        return false;
    }
    // The count belongs to the latest statement, so nothing may run between it and the insert.
    if (mysql_warning_count(m_pConnection.get()) != 0) {
        AddToDomainLog("Database query error: the server changed a value it was given.",
                       DOMAIN_LOG_MYSQL_ERROR);
        return false;
    }
    return true;
}

// True with no rows means the server found none; false means the question was not answered, and
// rows is empty then too. Callers must look at the result and not just at rows. Refusals are not
// logged here.
bool CAccess_Mysql_Data::Query(const std::string& sql, std::vector<Row>& rows) {
    rows.clear();
    if (!Execute(sql)) {
        return false;
    }
    // Fetches the whole result at once, which frees the connection for the next statement while
    // the rows are still being read.
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> result(mysql_store_result(m_pConnection.get()),
                                                            mysql_free_result);
    // Null stands for a failed transfer, but also for a statement that yields no result set, so an
    // update sent through here would count as unanswered.
    if (!result) {
        MarkUnanswered();
        return false;
    }
    const unsigned columns = mysql_num_fields(result.get());
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        // The lengths hold for the row just fetched and must be asked for again after each fetch.
        // With them a value may contain zero bytes.
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        Row values;
        values.reserve(columns);
        for (unsigned column = 0; column < columns; ++column) {
            // SQL NULL becomes an empty string, so callers cannot tell the two apart. Each row
            // gets one entry per selected column, which lets callers index by the order of the
            // select list.
            values.emplace_back(row[column]
                                    ? CStdStr(row[column], static_cast<size_t>(lengths[column]))
                                    : CStdStr());
        }
        rows.push_back(std::move(values));
    }
    return true;
}

// Tells whether the connection broke under a statement, which may have been carried out all the
// same. Success does not clear m_nLastError, so the answer has a meaning only right after a
// failure.
bool CAccess_Mysql_Data::AnswerLost() const {
    return m_nLastError == CR_SERVER_LOST || m_nLastError == CR_SERVER_LOST_EXTENDED ||
           m_nLastError == CR_SERVER_GONE_ERROR;
}

// For a change whose acknowledgement did not arrive: a commit may have been stored although the
// connection dropped before the answer. It answers false so that a writer can return it directly;
// the flag lasts until the next PingOK.
bool CAccess_Mysql_Data::OutcomeLost() {
    m_bOutcomeUnknown = true;
    g_NoteStoreOutcomeUnknown();
    AddToDomainLog(
        "Database query error: the connection was lost after a change was sent; "
        "whether the server stored it is not known.",
        DOMAIN_LOG_MYSQL_ERROR);
    return false;
}

// Ends a failed write with false. It gives the reason only when the connection is gone; while it
// stands, no reason is added here.
bool CAccess_Mysql_Data::Refused() {
    if (!m_pConnection) {
        g_NoteStoreRefusal("the account store cannot be reached");
    }
    return false;
}

// Makes an SQL literal, quotes included. Escaping depends on the connection's character set, hence
// the need for a connection; without one the empty literal does no harm, as Execute sends nothing
// then.
std::string CAccess_Mysql_Data::Quote(const std::string& text) {
    if (!m_pConnection) {
        return "''";
    }
    // Escaping at worst doubles each byte, and the library adds a terminating zero. O'Neil has 6
    // bytes, so 13 are reserved; 7 are used for O\'Neil, and the resize cuts the rest off.
    std::string escaped(text.size() * 2 + 1, '\0');
    const unsigned long length =
        mysql_real_escape_string(m_pConnection.get(), &escaped[0], text.data(), text.size());
    escaped.resize(length);
    return "'" + escaped + "'";
}

// Builds the where clause that ties rows to one user or group, such as Domain='d1' and
// User_Name='anna'. The column name goes in unescaped and must be a constant of the code.
std::string CAccess_Mysql_Data::OwnerCondition(const CStdStr& domain, const char* name_column,
                                               const CStdStr& name) {
    return std::string("Domain=") + Quote(domain) + " and " + name_column + "=" + Quote(name);
}

// Refuses a long value before it is sent, where Insert could notice it only afterwards. The width
// counts characters, as varchar does, so 64 accented letters fit a width of 64 although they take
// more bytes. The log names the column, the refusal the label.
bool CAccess_Mysql_Data::CheckWidth(const char* column, const char* label, const CStdStr& value,
                                    int width) {
    if (account_layout::Utf8Length(value) <= static_cast<size_t>(width)) {
        return true;
    }
    CStdStr line;
    line.Format("Database query error: the value of %s is longer than %d characters.", column,
                width);
    AddToDomainLog(line, DOMAIN_LOG_MYSQL_ERROR);
    g_NoteStoreRefusal(account_layout::TooLong(label, value, width));
    return false;
}

// Overlong answers null when the texts fit. Otherwise CheckWidth measures the column it found once
// more, and thereby logs it and notes the refusal.
template <typename Record>
bool CAccess_Mysql_Data::CheckColumns(const Record& record,
                                      const std::vector<account_layout::Column<Record>>& columns) {
    const auto* column = account_layout::Overlong(record, columns);
    return !column || CheckWidth(column->name, column->label,
                                 account_layout::TextOf(record, *column), column->width);
}

// Reads the rows that belong to one owner. The records are appended to what the vector holds, so a
// caller wanting just these passes an empty one; when the query fails the vector is left as it
// was. An empty keep accepts every row.
template <typename Record>
bool CAccess_Mysql_Data::ReadChildRows(const std::string& owner, const char* table,
                                       const std::vector<account_layout::Column<Record>>& columns,
                                       std::vector<Record>& records,
                                       const std::function<bool(const Record&)>& keep) {
    std::vector<Row> rows;
    if (!Query(
            "select " + account_layout::ColumnList(columns) + " from " + table + " where " + owner,
            rows)) {
        LogQueryError();
        return false;
    }
    for (const Row& row : rows) {
        // Made anew for each row, so nothing carries over from the row before.
        Record record;
        for (size_t at = 0; at < columns.size(); ++at) {
            // The same column list built the select, which is why position at in the row belongs
            // to columns[at].
            account_layout::ReadField(record, columns[at], row[at]);
        }
        if (!keep || keep(record)) {
            records.push_back(record);
        }
    }
    return true;
}

// The template's body stands in this source file, so other sources can link only against the types
// instantiated here; reading a further record type needs a line of its own.
template bool CAccess_Mysql_Data::ReadChildRows(
    const std::string&, const char*, const std::vector<account_layout::Column<CDirectory>>&,
    std::vector<CDirectory>&, const std::function<bool(const CDirectory&)>&);
template bool CAccess_Mysql_Data::ReadChildRows(
    const std::string&, const char*, const std::vector<account_layout::Column<CBlockedIp>>&,
    std::vector<CBlockedIp>&, const std::function<bool(const CBlockedIp&)>&);
template bool CAccess_Mysql_Data::ReadChildRows(
    const std::string&, const char*, const std::vector<account_layout::Column<CFileMask>>&,
    std::vector<CFileMask>&, const std::function<bool(const CFileMask&)>&);

// Checks the widths of the rows that hang on a user or group, and stops at the first misfit, which
// CheckWidth has then logged and noted. It sends nothing to the server.
bool CAccess_Mysql_Data::CheckChildRows(const std::vector<CDirectory>& folders,
                                        const std::vector<CBlockedIp>& address_masks,
                                        const std::vector<CFileMask>& file_masks,
                                        const std::vector<CStdStr>& names, const char* names_column,
                                        const char* names_label) {
    for (const CDirectory& folder : folders) {
        if (!CheckColumns(folder, account_layout::FolderColumns())) {
            return false;
        }
    }
    for (const CBlockedIp& mask : address_masks) {
        if (!CheckColumns(mask, account_layout::AddressMaskColumns())) {
            return false;
        }
    }
    for (const CFileMask& mask : file_masks) {
        if (!CheckColumns(mask, account_layout::FileMaskColumns())) {
            return false;
        }
    }
    // The names are bare strings without a column table, so the caller supplies the column and the
    // label to report.
    for (const CStdStr& name : names) {
        if (!CheckWidth(names_column, names_label, name, kNameWidth)) {
            return false;
        }
    }
    return true;
}

// For callers in other sources. The folder and mask variants are used by CheckChildRows above and
// need no line for that.
template bool CAccess_Mysql_Data::CheckColumns(const CUser&,
                                               const std::vector<account_layout::Column<CUser>>&);
template bool CAccess_Mysql_Data::CheckColumns(
    const CSchedule&, const std::vector<account_layout::Column<CSchedule>>&);

bool CAccess_Mysql_Data::InitDatabase() { return PingOK(); }

// The lock is held while the tables are made, so a second connection waits for them instead of
// running the same statements alongside. After a failure prepared stays false and the next PingOK
// starts over. MakeTables must not call PingOK, which would come back here and lock the same mutex
// twice.
bool CAccess_Mysql_Data::PrepareTables() {
    std::lock_guard<std::mutex> lock(m_pShared->prepare_mutex);
    if (m_pShared->prepared) {
        return true;
    }
    if (!MakeTables()) {
        return false;
    }
    m_pShared->prepared = true;
    return true;
}

// Creates what is missing and carries on after a refusal: a database user without the right to
// create databases can still work with tables that exist. It answers false only when the
// connection was lost.
bool CAccess_Mysql_Data::MakeTables() {
    // The backquotes admit names such as my-accounts; Configured has already turned away a name
    // containing one.
    const std::string database = "`" + m_strDatabase + "`";
    // The order matters: the CREATE TABLE statements carry no database name and land in the one
    // USE selected.
    std::vector<std::string> statements = {"CREATE DATABASE IF NOT EXISTS " + database + ";",
                                           "USE " + database + ";"};
    for (const char* create : kCreateTables) {
        statements.push_back(std::string(create) + kTableOptions + ";");
    }
    for (const std::string& statement : statements) {
        if (!Execute(statement)) {
            // A server gone on the way makes them at the next call that reaches it.
            if (!m_pConnection) {
                return false;
            }
            CStdStr line;
            line.Format("Failed to initialize mysql database: %s.", LastError());
            AddToDomainLog(line, DOMAIN_LOG_MYSQL_ERROR);
        }
    }
    for (const AddedColumn& added : kAddedColumns) {
        // Refusals are not logged here, because on a database already up to date each of these
        // columns exists and each statement is refused.
        if (!Execute(std::string("ALTER TABLE `") + added.table + "` ADD `" + added.column + "` " +
                     added.definition + ";") &&
            !m_pConnection) {
            return false;
        }
    }
    std::vector<Row> ignored;
    // The table's existence is the mark, not its content: it is created without a row, and from
    // then on this select succeeds with an empty result and the step below is skipped.
    if (!Query("select version from tulf_mysqltable_upgrade411", ignored)) {
        if (!m_pConnection) {
            return false;
        }
        Execute(std::string("CREATE TABLE IF NOT EXISTS `tulf_mysqltable_upgrade411` "
                            "(`version` int(11) default '411')") +
                kTableOptions + ";");
        // Accounts that had a key before key authentication could be switched get it, once.
        Execute(
            "update tulf_mysqltable_user set EnableSSHPubKeyAuth=1 where SSHPublicKeyPath != '' ");
    }
    // The results of the two statements above are not looked at, so a connection lost there is
    // noticed here.
    if (!m_pConnection) {
        return false;
    }
    NameOrphanRows();
    // The orphan check sends queries too and may have lost the connection.
    return m_pConnection != nullptr;
}

// True when all ten account tables use an engine with transactions; a single MyISAM or missing
// table brings the count to 9 and the answer to false. The answer is kept until Connect runs
// again, but a failed query is not kept, so the next call asks once more.
bool CAccess_Mysql_Data::Transactional() {
    if (!m_bTransactional) {
        std::string names;
        for (const char* table : kAccountTables) {
            // Builds 'a','b','c' from constants, which is why Quote is not needed.
            names += (names.empty() ? "'" : ",'") + std::string(table) + "'";
        }
        std::vector<Row> rows;
        if (!Query("select count(*) from information_schema.TABLES t join "
                   "information_schema.ENGINES e on e.ENGINE=t.ENGINE where "
                   "t.TABLE_SCHEMA=database() and e.TRANSACTIONS='YES' and t.TABLE_NAME in (" +
                       names + ")",
                   rows) ||
            rows.empty()) {
            // Unknown: the writes keep the order that needs no transaction.
            return false;
        }
        // The count arrives as text and is compared as text, "10" with "10".
        m_bTransactional = rows[0][0] == std::to_string(std::size(kAccountTables));
    }
    return *m_bTransactional;
}

// Reports rows of this domain whose user or group no longer exists; it changes nothing. MakeTables
// runs it last, since it reads the tables made before.
void CAccess_Mysql_Data::NameOrphanRows() {
    const std::string domain = Quote(m_strDomain);
    const auto names_of = [&](const char* name_column, const char* owner_table,
                              std::initializer_list<const char*> tables) {
        std::string query;
        for (const char* table : tables) {
            // Joins one select per table. The union drops repeats, so a missing user with both
            // folders and schedules is named once, and the final order by 1 sorts the combined
            // result.
            query += std::string(query.empty() ? "" : " union ") + "select " + name_column +
                     " from " + table + " where Domain=" + domain + " and " + name_column +
                     " not in (select " + name_column + " from " + owner_table +
                     " where Domain=" + domain + ")";
        }
        std::vector<Row> rows;
        std::vector<std::string> names;
        // A query that fails yields an empty list, so that kind is missing from the report while
        // the others are still looked up.
        if (Query(query + " order by 1", rows)) {
            for (const Row& row : rows) {
                names.push_back(row[0]);
            }
        }
        return names;
    };
    // The membership table appears twice because its rows have two owners, a user and a group, and
    // either may be missing.
    const std::vector<std::pair<const char*, std::vector<std::string>>> found = {
        {"folders, rules or schedules of missing users",
         names_of("User_Name", "tulf_mysqltable_user",
                  {"tulf_mysqltable_dir", "tulf_mysqltable_filemask", "tulf_mysqltable_ipmask",
                   "tulf_mysqltable_schedule"})},
        {"folders or rules of missing groups",
         names_of(
             "Group_Name", "tulf_mysqltable_group",
             {"tulf_mysqltable_dir2", "tulf_mysqltable_filemask2", "tulf_mysqltable_ipmask2"})},
        {"memberships of missing users",
         names_of("User_Name", "tulf_mysqltable_user", {"tulf_mysqltable_user_group"})},
        {"memberships in missing groups",
         names_of("Group_Name", "tulf_mysqltable_group", {"tulf_mysqltable_user_group"})},
    };
    const std::string kinds = account_layout::OrphanKinds(found);
    if (!kinds.empty()) {
        AddToDomainLog(account_layout::kOrphanLine + kinds + ".", DOMAIN_LOG_MYSQL_ERROR);
    }
}

// Has to run before the user manager is asked for a store of kind 2. The function registered reads
// the domain's settings at each call and answers null when the domain has no options.
void g_RegisterMysqlAccountStore() {
    CUserManager::RegisterStore(
        2, [](const CStdStr& domain) -> std::unique_ptr<CAccess_Data_Interface> {
            CStdStr host, user, password, database, socket;
            // MySQL's usual port; the option replaces it before it is used.
            int port = 3306;
            {
                // The settings are copied out within this scope, so the options are let go before
                // the store is built.
                CMultiBase<COptionManager>::PTR options(
                    CMultiBase<COptionManager>::getinstance(domain));
                if (!options.valid()) {
                    return nullptr;
                }
                host = options->GetOptionStr(DomainOption::MYSQL_Address);
                port = options->GetOptionVal(DomainOption::MYSQL_Port);
                user = options->GetOptionStr(DomainOption::MYSQL_Username);
                password = options->GetOptionStr(DomainOption::MYSQL_Password);
                database = options->GetOptionStr(DomainOption::MYSQL_DatabaseName);
                socket = options->GetOptionStr(DomainOption::MYSQL_UnixSocket);
            }
            // Building the store does not connect, so it succeeds with the server down or the
            // settings unfinished; PingOK reports that later.
            return std::make_unique<CAccess_Mysql_Data>(domain, host, port, user, password,
                                                        database, socket);
        });
}
