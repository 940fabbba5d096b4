/*
 * Compares a page's claim with the connection stored for its web session; a missing domain manager
 * or an unknown session counts as no.
 */
#include "script/session_user.h"

#include "core/registry.h"
#include "domain/connection_manager.h"
#include "domain/session_registry.h"
#include "script/lua_args.h"

bool g_IsSessionUser(lua_State* state, const CStdStr& domain, const CStdStr& user) {
    const CStdStr web_session_id = g_LuaGlobalText(state, "_SESSION_ID");
    // The cheap tests come first, so the manager is only asked about a well-formed session id.
    if (user.empty() || domain != g_LuaGlobalText(state, "domain") ||
        !g_IsValidWebSessionId(web_session_id)) {
        return false;
    }
    CMultiBase<CConnectionManager>::PTR connections(
        CMultiBase<CConnectionManager>::getinstance(domain));
    if (!connections.valid()) {
        return false;
    }
    CConnection connection;
    return connections->GetConnectionInfoById(web_session_id, connection) &&
           connection.m_strUser == user;
}
