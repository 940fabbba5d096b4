#include "script/session_admin_functions.h"

#include <cctype>
#include <map>
#include <vector>

#include "accounts/account_records.h"
#include "accounts/user_manager.h"
#include "config/admin_log.h"
#include "config/domain_log.h"
#include "config/option_manager.h"
#include "config/system_log.h"
#include "domain/connection_manager.h"
#include "domain/session_registry.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"
#include "script/save_watch.h"

// Named, so that the file-local helpers cannot clash with another file's in a unity batch.
namespace session_admin {
namespace {

using SessionRegistries = CMultiBase<CConnectionManager>;
using AccountManagers = CMultiBase<CUserManager>;
using OptionStores = CMultiBase<COptionManager>;
using DomainLogs = CMultiBase<CDomainLog>;

enum KickBlockMode : int { KICK_BLOCK_TEMPORARY = 1, KICK_BLOCK_RULES = 2 };

struct ProtocolName {
    int protocol;
    const char* name;
};
const ProtocolName kProtocolNames[] = {
    {CON_PROTOCOL_FTP, "FTP"},
    {CON_PROTOCOL_FTPS_EXPLICIT_SSL, " FTPS(EXPLICIT)"},
    {CON_PROTOCOL_FTPS_IMPLICIT_SSL, " FTPS(IMPLICIT)"},
    {CON_PROTOCOL_WEB, "HTTP"},
    {CON_PROTOCOL_WEB_SSL, "HTTPS"},
    {CON_PROTOCOL_SSH, "SSH(SFTP)"},
};

const char* protocol_name(int protocol) {
    for (const ProtocolName& row : kProtocolNames) {
        if (row.protocol == protocol) {
            return row.name;
        }
    }
    return "UNKNOWN";
}

// The name part of a path written with either separator; a bare name has none.
CStdStr last_file_name(const CStdStr& path) {
    size_t separator = path.rfind('/');
    if (separator == CStdStr::npos) {
        separator = path.rfind('\\');
    }
    return separator == CStdStr::npos ? CStdStr() : CStdStr(path.substr(separator + 1));
}

void set_text_field(lua_State* state, const char* key, const CStdStr& value) {
    g_LuaPushText(state, value);
    lua_setfield(state, -2, key);
}

void set_integer_field(lua_State* state, const char* key, int64_t value) {
    lua_pushinteger(state, static_cast<lua_Integer>(value));
    lua_setfield(state, -2, key);
}

const char* transfer_name(int state) {
    switch (state) {
        case CON_TRANSFER_UPLOAD:
            return "upload";
        case CON_TRANSFER_DOWNLOAD:
            return "download";
        default:
            return "";
    }
}

// The transfer in progress: its direction, the bytes carried so far, the current speed in bytes
// per second (the registry keeps KB/s) and, when known, the bytes it is to carry. An idle
// session has the empty direction and zeros.
void set_transfer_fields(lua_State* state, const CConnection& connection,
                         const CSessionTransferStatistic* figures) {
    const int direction = connection.m_nTransferState;
    const bool moving = direction == CON_TRANSFER_UPLOAD || direction == CON_TRANSFER_DOWNLOAD;
    set_text_field(state, "transfer", transfer_name(direction));
    int64_t bytes = 0;
    double speed = 0;
    if (moving && figures) {
        bytes = figures->m_llTotalBytes;
        speed =
            direction == CON_TRANSFER_UPLOAD ? figures->m_dUploadSpeed : figures->m_dDownloadSpeed;
    }
    set_integer_field(state, "transfer_bytes", bytes);
    set_integer_field(state, "transfer_speed", static_cast<int64_t>(speed * 1024));
    if (moving && connection.m_llTransferSize >= 0) {
        set_integer_field(state, "transfer_size", connection.m_llTransferSize);
    }
}

bool switch_on(lua_State* state, int index) { return g_LuaArgInt(state, index) == 1; }

int c_GetConnectionsList(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    SessionRegistries::PTR sessions(SessionRegistries::getinstance(domain));
    if (!sessions.valid() || !MayReadDomain(state, domain)) {
        return 0;
    }
    std::map<long, CConnection> copy;
    std::map<long, CSessionTransferStatistic> transfers;
    sessions->GetConnections(copy, transfers);
    lua_newtable(state);
    int row = 0;
    for (const auto& [id, connection] : copy) {
        lua_newtable(state);
        CStdStr id_text;
        id_text.Format("%ld", id);
        set_text_field(state, "id", id_text);
        set_text_field(state, "username", connection.m_strUser);
        set_text_field(state, "protocol", protocol_name(connection.m_nProtocol));
        set_text_field(state, "ip", connection.m_strIP);
        set_text_field(state, "lastcommand", connection.m_strLastCommand);
        set_text_field(state, "directory", connection.m_strDir);
        set_text_field(state, "lastfile", last_file_name(connection.m_strLastFile));
        const auto figures = transfers.find(id);
        set_transfer_fields(state, connection,
                            figures == transfers.end() ? nullptr : &figures->second);
        lua_rawseti(state, -2, ++row);
    }
    return 1;
}

// Adds the refusal rules the switches ask for; the names of those that could not be stored go to
// not_stored.
void add_refusal_rules(lua_State* state, CUserManager& users, COptionManager& options,
                       const CConnection& record, std::vector<CStdStr>& not_stored) {
    CBlockedIp rule;
    rule.Ip = record.m_strIP;
    rule.Refuse = true;
    if (switch_on(state, 5) && !users.AddUserIPMask(record.m_strUser, rule)) {
        not_stored.push_back("the address rule of user '" + record.m_strUser + "'");
    }
    if (switch_on(state, 6) && !users.AddGroupIPMaskByUserName(record.m_strUser, rule)) {
        not_stored.push_back("the address rule of the groups of user '" + record.m_strUser + "'");
    }
    if (switch_on(state, 7) && !options.AddBlockIp(rule)) {
        not_stored.push_back(CStdStr("the domain's address rule"));
    }
}

// "A, B and C could not be stored: why. They stay as they were."; "It stays" for one.
CStdStr not_stored_text(const std::vector<CStdStr>& not_stored, const SaveWatch& watch) {
    CStdStr what = not_stored.front();
    for (size_t index = 1; index < not_stored.size(); ++index) {
        what += (index + 1 == not_stored.size() ? " and " : ", ") + not_stored[index];
    }
    what[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(what[0])));
    return (watch.failed() ? watch.refusal(what) : what + " could not be stored.") +
           (not_stored.size() == 1 ? " It stays as it was." : " They stay as they were.");
}

// A web session holds no connection that closing would release, so its shares are given back
// here.
void release_web_session(CUserManager& users, long id, const CConnection& record) {
    users.DecUserConnection(record.m_strUser, record.m_strIP);
    users.DecTransferCon(record.m_strUser, id, record.m_nTransferState);
    if (IServerSessionTables* tables = g_GetServerSessionTables()) {
        tables->DeleteTraSes(id, record.m_nTransferState);
    }
}

int c_KickSession(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    if (!IsGrantedAdmin(state, domain)) {
        return 0;
    }
    SessionRegistries::PTR sessions(SessionRegistries::getinstance(domain));
    AccountManagers::PTR users(AccountManagers::getinstance(domain));
    OptionStores::PTR options(OptionStores::getinstance(domain));
    if (!sessions.valid() || !users.valid() || !options.valid()) {
        return 0;
    }
    const long id = static_cast<long>(g_LuaArgInt(state, 2));
    const int mode = static_cast<int>(g_LuaArgInt(state, 3));
    const int minutes = static_cast<int>(g_LuaArgInt(state, 4));
    const CStdStr message = g_LuaArgText(state, 10);

    // A session that is gone has no address to block; reporting success would hide that the
    // page acted on a stale list.
    CConnection record;
    if (!sessions->GetConnectionInfoById(id, record)) {
        lua_pushinteger(state, 0);
        return 1;
    }
    // The session is kicked even when a rule could not be stored: the result stays the kick's,
    // as scripts read it, and what was not stored follows as a second value.
    const SaveWatch watch;
    std::vector<CStdStr> not_stored;
    if (mode == KICK_BLOCK_RULES) {
        add_refusal_rules(state, *users.get(), *options.get(), record, not_stored);
    }
    if (switch_on(state, 8) && !users->SetUserAccountEnable(record.m_strUser, false)) {
        not_stored.push_back("the disabling of user '" + record.m_strUser + "'");
    }
    if (!record.m_strWebSessionId.empty()) {
        release_web_session(*users.get(), id, record);
    }
    lua_pushinteger(state, sessions->KickConnectionByAdmin(id, mode, minutes, record.m_strIP,
                                                           message, switch_on(state, 9) ? 1 : 0));
    if (not_stored.empty()) {
        return 1;
    }
    g_LuaPushText(state, not_stored_text(not_stored, watch));
    return 2;
}

int c_KickSessionByName(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    if (!IsGrantedAdmin(state, domain)) {
        return 0;
    }
    SessionRegistries::PTR sessions(SessionRegistries::getinstance(domain));
    AccountManagers::PTR users(AccountManagers::getinstance(domain));
    if (!sessions.valid() || !users.valid()) {
        return 0;
    }
    sessions->KickUserName(g_LuaArgText(state, 2));
    lua_pushinteger(state, 0);
    return 1;
}

int c_KickAllSessions(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    if (!IsGrantedAdmin(state, domain)) {
        return 0;
    }
    AccountManagers::PTR users(AccountManagers::getinstance(domain));
    if (!users.valid()) {
        return 0;
    }
    lua_pushinteger(state, users->KickAllConnections());
    return 1;
}

// The logs make control bytes visible, so a text with CR or LF cannot forge a line of its own.
int c_AddSystemLog(lua_State* state) {
    const CStdStr text = g_LuaArgText(state, 1);
    const int category = static_cast<int>(g_LuaArgInt(state, 2));
    CSingletonBase<CSystemLog>::instance()->AddLog(category, text);
    return 0;
}

// The administration log records who changed what; only administrators who may change the
// server write to it.
int c_AddAdminLog(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const CStdStr text = g_LuaArgText(state, 1);
    const int category = static_cast<int>(g_LuaArgInt(state, 2));
    CSingletonBase<CAdminLog>::instance()->AddLog(category, text);
    return 0;
}

int c_GetSystemLog(lua_State* state) {
    if (!MayReadServerWide(state)) {
        return 0;
    }
    g_LuaPushText(state, CSingletonBase<CSystemLog>::instance()->GetAllLog());
    return 1;
}

int c_GetAdminLog(lua_State* state) {
    if (!MayReadServerWide(state)) {
        return 0;
    }
    g_LuaPushText(state, CSingletonBase<CAdminLog>::instance()->GetAllLog());
    return 1;
}

int c_GetDomainLog(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    DomainLogs::PTR log(DomainLogs::getinstance(domain));
    if (!log.valid() || !MayReadDomain(state, domain)) {
        return 0;
    }
    g_LuaPushText(state, log->GetAllLog());
    return 1;
}

// The days that have log files, newest first.
int c_GetDomainLogDays(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    DomainLogs::PTR log(DomainLogs::getinstance(domain));
    if (!log.valid() || !MayReadDomain(state, domain)) {
        return 0;
    }
    lua_newtable(state);
    int row = 0;
    for (const std::string& day : log->ListLogDays()) {
        g_LuaPushText(state, day);
        lua_rawseti(state, -2, ++row);
    }
    return 1;
}

// Domain, day "YYYY-MM-DD", the offset the lines end at (0: the day's end) and a filter text:
// the lines, the offset where the looked-at lines begin (the next window ends there) and the
// day's length; nil for a day without files.
int c_GetDomainLogDay(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    DomainLogs::PTR log(DomainLogs::getinstance(domain));
    if (!log.valid() || !MayReadDomain(state, domain)) {
        return 0;
    }
    CLogWindow window;
    if (!log->ReadLogDay(g_LuaArgText(state, 2), static_cast<int64_t>(lua_tonumber(state, 3)),
                         g_LuaArgText(state, 4), window)) {
        lua_pushnil(state);
        return 1;
    }
    g_LuaPushText(state, window.text);
    lua_pushnumber(state, static_cast<lua_Number>(window.start));
    lua_pushnumber(state, static_cast<lua_Number>(window.size));
    return 3;
}

int c_ClearDomainLog(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    if (!IsGrantedAdmin(state, domain)) {
        return 0;
    }
    DomainLogs::PTR log(DomainLogs::getinstance(domain));
    if (log.valid()) {
        log->ClearScreenLog();
    }
    return 0;
}

const LuaFunctionRow kSessionAdminRows[] = {
    {"c_GetConnectionsList", c_GetConnectionsList},
    {"c_KickSession", c_KickSession},
    {"c_KickSessionByName", c_KickSessionByName},
    {"c_KickAllSessions", c_KickAllSessions},
    {"c_AddSystemLog", c_AddSystemLog},
    {"c_AddAdminLog", c_AddAdminLog},
    {"c_GetSystemLog", c_GetSystemLog},
    {"c_GetAdminLog", c_GetAdminLog},
    {"c_GetDomainLog", c_GetDomainLog},
    {"c_GetDomainLogDays", c_GetDomainLogDays},
    {"c_GetDomainLogDay", c_GetDomainLogDay},
    {"c_ClearDomainLog", c_ClearDomainLog},
};

}  // namespace
}  // namespace session_admin

LuaFunctionFamily g_SessionAdminFunctions() {
    return g_LuaFamily(session_admin::kSessionAdminRows);
}
