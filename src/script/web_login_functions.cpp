#include "script/web_login_functions.h"

#include "accounts/account_codes.h"
#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "config/global_option_manager.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "config/server_record_lists.h"
#include "config/server_records.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "domain/domain_manager.h"
#include "domain/gateway_client.h"
#include "domain/session_registry.h"
#include "script/lua_args.h"
#include "script/web_login_events.h"
#include "vfs/user_file_manager.h"

namespace {

// Names and passwords reach the before-login event and the credential check cut to this length.
constexpr size_t kMaxCredentialLength = 256;

// Registry key of the user whose password this state verified during the current page.
constexpr char kVerifiedLoginKey[] = "tulf.verified_login";

// The HTTP events a refused login raises.
constexpr int kEventExceedUserPass = 3;

struct AdmissionEvent {
    int code;
    int event;
};

const AdmissionEvent kAdmissionEvents[] = {
    {ERROR_MAX_CONNECT_ACCOUNT, 11}, {ERROR_MAX_IP_ACCOUNT, 10},     {ERROR_MAX_CONNECT_GROUP, 15},
    {ERROR_MAX_IP_GROUP, 16},        {ERROR_MAX_CONNECT_DOMAIN, 17}, {ERROR_MAX_IP_DOMAIN, 18},
};

// Commands that mark a running archive or copy job, which owns the session's last command.
const char* const kJobMarks[] = {"ZIP", "UNZIP", "COPY"};

using Connections = CMultiBase<CConnectionManager>::PTR;
using Users = CMultiBase<CUserManager>::PTR;
using Options = CMultiBase<COptionManager>::PTR;

void raise_login_event(const CStdStr& domain, int event, const CStdStr& address) {
    if (IWebLoginEvents* events = g_GetWebLoginEvents()) {
        events->DoWebEvent(domain, event, address);
    }
}

void remember_verified_login(lua_State* state, const CStdStr& user) {
    lua_pushstring(state, kVerifiedLoginKey);
    g_LuaPushText(state, user);
    lua_rawset(state, LUA_REGISTRYINDEX);
}

CStdStr verified_login(lua_State* state) {
    lua_pushstring(state, kVerifiedLoginKey);
    lua_rawget(state, LUA_REGISTRYINDEX);
    CStdStr user = g_LuaArgText(state, -1);
    lua_pop(state, 1);
    return user;
}

void notify_gateway(const CStdStr& gateway, const CStdStr& address, bool secure) {
    if (gateway.empty() || !CSingletonBase<CGlobalOptionManager>::exists()) {
        return;
    }
    CGateway record;
    if (!CServerRecordLists(*CSingletonBase<CGlobalOptionManager>::instance())
             .GetGateway(gateway, record)) {
        return;
    }
    if (record.EnableGateway && record.Client && record.Client->IsSocketOpened()) {
        record.Client->SendWebClientIP(address, secure ? "HTTPS" : "HTTP");
    }
}

// Every failed web login leaves a security line, so that guessing shows before a block does.
// The name is the client's text: control bytes must not start a line of their own.
void log_login_failure(COptionManager& options, const CStdStr& domain, const CStdStr& address,
                       const CStdStr& user) {
    CStdStr shown = user.substr(0, 64);
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            c = '?';
        }
    }
    CStdStr line;
    line.Format("Web login of user %s from %s failed.", shown, address);
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(domain));
    if (log.valid()) {
        log->AddLog(options, DOMAIN_LOG_SECURITY, line);
    }
}

// Counts the failure when anti-hammer is on; when the address is now blocked, raises the event
// and closes the page's own web session. Only a well-formed id names a session: FTP and SFTP
// sessions carry an empty one.
void count_login_failure(Connections& connections, COptionManager& options, const CStdStr& domain,
                         const CStdStr& address, const CStdStr& user,
                         const CStdStr& web_session_id) {
    if (options.GetOptionVal(DomainOption::Anti_Hammer_Enable) != 1) {
        return;
    }
    const bool blocked = connections->IncLoginFailedCount(
        address, user, options.GetOptionVal(DomainOption::Anti_Hammer_Login_Failed_Counts),
        options.GetOptionVal(DomainOption::Anti_Hammer_Block_Time),
        options.GetOptionVal(DomainOption::Anti_Hammer_Interval));
    if (!blocked) {
        return;
    }
    raise_login_event(domain, kEventExceedUserPass, address);
    if (g_IsValidWebSessionId(web_session_id)) {
        const long id = connections->GetSessionID(web_session_id);
        if (id >= 0) {
            connections->KickConnection(id);
        }
    }
}

int c_CheckUser(lua_State* state) {
    const CStdStr user = g_LuaArgText(state, 1);
    const CStdStr password = g_LuaArgText(state, 2);
    const CStdStr domain = g_LuaGlobalText(state, "domain");
    const CStdStr address = g_LuaGlobalText(state, "_REMOTE_IP");
    const CStdStr web_session_id = g_LuaGlobalText(state, "_SESSION_ID");
    const bool secure = g_LuaGlobalBool(state, "_UseSSL");
    const CStdStr gateway = g_LuaGlobalText(state, "_GATEWAY");
    remember_verified_login(state, CStdStr());

    Connections connections(CMultiBase<CConnectionManager>::getinstance(domain));
    Users users(CMultiBase<CUserManager>::getinstance(domain));
    Options options(CMultiBase<COptionManager>::getinstance(domain));
    IWebLoginEvents* events = g_GetWebLoginEvents();
    if (!connections.valid() || !users.valid() || !options.valid() ||
        (events && !events->HasEventManager(domain))) {
        return 0;
    }
    const CStdStr short_user = user.substr(0, kMaxCredentialLength);
    const CStdStr short_password = password.substr(0, kMaxCredentialLength);

    bool self_authenticated = false;
    if (events && !events->BeforeWebLoginEvent(domain, self_authenticated, CStdStr(), address,
                                               short_user, short_password)) {
        lua_pushinteger(state, ERROR_UNKNOWN);
        return 1;
    }
    const int protocol = secure ? CON_PROTOCOL_WEB_SSL : CON_PROTOCOL_WEB;
    const int checked = self_authenticated
                            ? static_cast<int>(OK_CHECK_CONNECTION)
                            : users->CheckUser(short_user, short_password, address, protocol, true);
    // A store that did not answer says nothing of the password: no failed try is counted.
    if (checked != OK_CHECK_CONNECTION && checked != ERROR_STORE_UNREACHABLE) {
        log_login_failure(*options.get(), domain, address, short_user);
        count_login_failure(connections, *options.get(), domain, address, short_user,
                            web_session_id);
    }
    if (checked != OK_CHECK_CONNECTION) {
        lua_pushinteger(state, checked);
        return 1;
    }

    int limit = 0;
    const int admitted = users->CheckUserConnection(user, address, true, limit);
    if (admitted == OK_CHECK_CONNECTION) {
        users->UpdateUserLogin(user, address);
        g_CheckHomeFolderSoon(domain, user);
        if (options->GetOptionVal(DomainOption::Anti_Hammer_Enable) == 1) {
            connections->ClearLoginFailedCnt(address, short_user);
        }
        notify_gateway(gateway, address, secure);
        remember_verified_login(state, user);
        lua_pushinteger(state, OK_CHECK_CONNECTION);
        return 1;
    }
    for (const AdmissionEvent& row : kAdmissionEvents) {
        if (row.code == admitted) {
            raise_login_event(domain, row.event, address);
        }
    }
    lua_pushinteger(state, admitted);
    return 1;
}

int c_AddConnection(lua_State* state) {
    const CStdStr user = g_LuaArgText(state, 1);
    const CStdStr directory = g_LuaArgText(state, 2);
    const CStdStr address = g_LuaArgText(state, 3);
    const CStdStr web_session_id = g_LuaArgText(state, 4);
    const CStdStr last_command = g_LuaArgText(state, 5);
    const bool secure = g_LuaGlobalBool(state, "_UseSSL");
    Connections connections(
        CMultiBase<CConnectionManager>::getinstance(g_LuaGlobalText(state, "domain")));
    if (!connections.valid() || !g_IsValidWebSessionId(web_session_id)) {
        return 0;
    }
    CConnection registered;
    if (connections->GetConnectionInfoById(web_session_id, registered)) {
        // A session keeps its user; a background job keeps its mark until it ends.
        if (registered.m_strUser != user) {
            return 0;
        }
        // An account disabled, deleted or expired since the login ends its session here
        // instead of renewing it.
        Users users(CMultiBase<CUserManager>::getinstance(g_LuaGlobalText(state, "domain")));
        if (!users.valid() || !users->IsAccountUsable(user)) {
            connections->KickConnection(connections->GetSessionID(web_session_id));
            return 0;
        }
        for (const char* mark : kJobMarks) {
            if (registered.m_strLastCommand == mark) {
                // Still no session id, but the pages must not take a busy session for an
                // ended one: they would sign the user out while his job runs.
                lua_pushnil(state);
                lua_pushstring(state, "busy");
                return 2;
            }
        }
    } else if (user.empty() || verified_login(state) != user) {
        // Only a login this page verified may enter a new session.
        return 0;
    }
    CConnection connection;
    connection.m_strUser = user;
    connection.m_strDir = directory;
    connection.m_strIP = address;
    connection.m_strWebSessionId = web_session_id;
    connection.m_strLastCommand = last_command;
    connection.m_nProtocol = secure ? CON_PROTOCOL_WEB_SSL : CON_PROTOCOL_WEB;
    const long id = connections->AddWebConnection(connection);
    if (id < 0) {
        return 0;
    }
    lua_pushinteger(state, static_cast<lua_Integer>(id));
    return 1;
}

int c_AddWebLog(lua_State* state) {
    const CStdStr text = g_LuaArgText(state, 1);
    const CStdStr web_session_id = g_LuaArgText(state, 2);
    const int category = static_cast<int>(g_LuaArgInt(state, 3));
    const CStdStr domain = g_LuaGlobalText(state, "domain");
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(domain));
    Connections connections(CMultiBase<CConnectionManager>::getinstance(domain));
    if (!log.valid() || !connections.valid()) {
        return 0;
    }
    // Pages mark their sign-in and sign-out lines (argument 4) to be kept past the log's size
    // cap, so that one user's flood of other lines does not hide who came and went. They take
    // the share of the session's user, whatever the page names.
    const CDomainLog::Cap cap =
        lua_toboolean(state, 4) != 0 ? CDomainLog::Cap::Exempt : CDomainLog::Cap::Applies;
    CLogOwner owner;
    CConnection record;
    if (cap == CDomainLog::Cap::Exempt &&
        connections->GetConnectionInfoById(web_session_id, record)) {
        owner = CLogOwner::Account(record.m_strUser);
    }
    log->AddWebLog(category, text, connections->GetSessionID(web_session_id), cap, owner);
    return 0;
}

// The user and address come from the session's record, not from the page, so a logout releases
// exactly what the login counted.
int c_Logout(lua_State* state) {
    const CStdStr web_session_id = g_LuaArgText(state, 1);
    const CStdStr domain = g_LuaGlobalText(state, "domain");
    Connections connections(CMultiBase<CConnectionManager>::getinstance(domain));
    Users users(CMultiBase<CUserManager>::getinstance(domain));
    if (!connections.valid() || !users.valid()) {
        return 0;
    }
    CConnection record;
    const long id = connections->GetSessionID(web_session_id);
    if (id < 0 || !connections->GetConnectionInfoById(web_session_id, record)) {
        lua_pushinteger(state, 0);
        return 1;
    }
    const int transfer_state = connections->GetConTransferState(id);
    const int removed =
        connections->RemoveWebConnection(web_session_id, record.m_strUser, record.m_strIP);
    if (removed == 1) {
        users->DecUserConnection(record.m_strUser, record.m_strIP);
        users->DecTransferCon(record.m_strUser, id, transfer_state);
        if (CSingletonBase<CDomainManager>::exists()) {
            CSingletonBase<CDomainManager>::instance()->DeleteTraSes(id, transfer_state);
        }
    }
    lua_pushinteger(state, removed);
    return 1;
}

const LuaFunctionRow kWebLoginRows[] = {
    {"c_CheckUser", c_CheckUser},
    {"c_AddConnection", c_AddConnection},
    {"c_AddWebLog", c_AddWebLog},
    {"c_Logout", c_Logout},
};

}  // namespace

LuaFunctionFamily g_WebLoginFunctions() { return g_LuaFamily(kWebLoginRows); }

void g_ForgetVerifiedLogin(lua_State* state) { remember_verified_login(state, CStdStr()); }
