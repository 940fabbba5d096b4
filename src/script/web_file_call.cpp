/*
 * Looks up a domain's file, connection and log managers for a web file call and offers the text
 * helpers such calls use. The constructor takes the domain from the script's globals, and the
 * methods work on the handles it stored, testing the connection and log ones before use.
 */
#include "script/web_file_call.h"

#include "script/lua_args.h"
#include "script/session_user.h"

namespace {

constexpr int kWebResponse = 6;

}  // namespace

// Members initialise in declaration order, so domain must stay declared before the managers looked
// up with it.
WebFileCall::WebFileCall(lua_State* lua)
    : state(lua),
      domain(g_LuaGlobalText(lua, "domain")),
      files(CMultiBase<CUserFileManager>::getinstance(domain)),
      connections(CMultiBase<CConnectionManager>::getinstance(domain)),
      log(CMultiBase<CDomainLog>::getinstance(domain)) {}

bool WebFileCall::IsSessionUser(const CStdStr& user) const {
    return g_IsSessionUser(state, domain, user);
}

long WebFileCall::SessionId(const CStdStr& web_session_id) const {
    return connections.valid() ? connections->GetSessionID(web_session_id) : -1;
}

void WebFileCall::Log(const CStdStr& text, long session_id, CDomainLog::Cap cap,
                      const CStdStr& user) const {
    if (log.valid()) {
        log->AddWebLog(kWebResponse, text, session_id, cap, CLogOwner::AccountFiles(user));
    }
}

// Finds the log by domain name alone, so no script state has to outlive the page.
void g_AddWebResponseLog(const CStdStr& domain, const CStdStr& text, long session_id) {
    CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(domain));
    if (log.valid()) {
        log->AddWebLog(kWebResponse, text, session_id);
    }
}

bool g_HoldsParentStep(const CStdStr& text) {
    return text.find("../") != std::string::npos || text.find("..\\") != std::string::npos;
}

std::vector<CStdStr> g_SplitNameList(const CStdStr& list) {
    std::vector<CStdStr> names;
    // The added separator closes the last name too: "a||||b" gives "a", an empty piece at 3 that
    // is dropped, then "b".
    const CStdStr text = list + "||";
    size_t start = 0;
    for (size_t end = text.find("||"); end != std::string::npos; end = text.find("||", start)) {
        if (end > start) {
            names.emplace_back(text.substr(start, end - start));
        }
        start = end + 2;
    }
    return names;
}

CStdStr g_SlashPath(CStdStr path) {
    path.Replace("\\", "/");
    return path;
}
