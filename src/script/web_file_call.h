#pragma once

#include <vector>

#include <lua.hpp>

#include "config/domain_log.h"
#include "core/registry.h"
#include "core/std_string.h"
#include "domain/connection_manager.h"
#include "vfs/user_file_manager.h"

// What the web client's file functions share: the page's domain with its managers, held for
// the whole call, and the checks each call starts with.
struct WebFileCall {
    explicit WebFileCall(lua_State* state);

    // The user a page names is the web session's own (see g_IsSessionUser).
    bool IsSessionUser(const CStdStr& user) const;
    // The numeric id of a web session id; -1 without registry or session.
    long SessionId(const CStdStr& web_session_id) const;
    // A web response line (category 6) of the session, when the domain has a log; a line kept
    // past the log's cap (a file action done) takes the file actions' share of the session's
    // user.
    void Log(const CStdStr& text, long session_id, CDomainLog::Cap cap = CDomainLog::Cap::Applies,
             const CStdStr& user = CStdStr()) const;

    lua_State* state;
    CStdStr domain;
    CMultiBase<CUserFileManager>::PTR files;
    CMultiBase<CConnectionManager>::PTR connections;
    CMultiBase<CDomainLog>::PTR log;
};

// A web response line (category 6) of a session in the domain's log, from work that runs after
// the page has ended.
void g_AddWebResponseLog(const CStdStr& domain, const CStdStr& text, long session_id);

// "../" or "..\" anywhere in the text.
bool g_HoldsParentStep(const CStdStr& text);

// The names of a "||"-separated list, left to right. Empty pieces are dropped: an empty name
// would stand for the folder itself.
std::vector<CStdStr> g_SplitNameList(const CStdStr& list);

// A local path with every backslash turned into "/".
CStdStr g_SlashPath(CStdStr path);
