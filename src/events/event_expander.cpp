/*
 * Turns event texts with %Name variables into finished text. A caller builds an expander for a
 * session id or an account name, may add link and fixed values, and then asks for a whole text, a
 * single variable or the list of script values. These requests all run through ExpandQuoted, which
 * inserts the values held here and hands the stretches of text between them to the domain's
 * CVariableManager.
 */
#include "events/event_expander.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include "config/variable_manager.h"

namespace {

// The session and link variables a script is offered as values.
const char* const kScriptVariables[] = {
    "Domain",   "Name",        "UserName",    "UserEmail",   "UserNote",  "IP",
    "Protocol", "Dir",         "LastDir",     "PathName",    "FileName",  "FileSize",
    "OldFilePath", "NewFilePath", "ClientVersion", "SessionID", "ConnectID", "WebLink",
    "Password"};

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for bytes from 0x80 up.
bool lua_safe(unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '/' || c == '@' ||
           c == ':' || c == ',';
}

}  // namespace

CStdStr g_QuoteLuaText(const CStdStr& value) {
    CStdStr quoted;
    quoted.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (lua_safe(byte)) {
            quoted += c;
        } else {
            char escape[5];
            // Three digits even for small bytes, because Lua reads up to three after the
            // backslash. A line feed followed by "7" becomes \0107, read as byte 10 and then "7";
            // a short \10 would swallow the 7 and give byte 107, "k". The escape takes four
            // characters plus the terminator.
            std::snprintf(escape, sizeof escape, "\\%03u", static_cast<unsigned>(byte));
            quoted += escape;
        }
    }
    return quoted;
}

CEventExpander CEventExpander::ForSession(const CStdStr& domain, long session_id) {
    CEventExpander expander;
    expander.m_domain = domain;
    expander.m_bySession = true;
    expander.m_sessionId = session_id;
    return expander;
}

CEventExpander CEventExpander::ForUser(const CStdStr& domain, const CStdStr& user_name) {
    CEventExpander expander;
    expander.m_domain = domain;
    expander.m_bySession = false;
    expander.m_userName = user_name;
    return expander;
}

void CEventExpander::SetLink(const CStdStr& link_domain, const CStdStr& address,
                             const CStdStr& path, const CStdStr& link_user,
                             const CStdStr& web_link) {
    if (link_domain.empty() || address.empty()) {
        return;
    }
    m_link["%Domain"] = link_domain;
    m_link["%IP"] = address;
    m_link["%Dir"] = "/";
    // An empty entry still counts as a value: the name is cut out of the text instead of being
    // left for the session's client version.
    m_link["%ClientVersion"] = "";
    if (path.empty()) {
        return;
    }
    if (!web_link.empty()) {
        m_link["%WebLink"] = web_link;
    }
    m_link["%PathName"] = path;
    m_link["%Name"] = link_user;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        m_link["%FileSize"] = std::to_string(static_cast<long long>(info.st_size));
    }
    // The backslash is tried only when the path has no slash. "/a/b.txt" is cut at 2 and gives
    // "b.txt"; a path with neither separator, or ending in the one used, gives an empty name.
    size_t cut = path.rfind('/');
    if (cut == std::string::npos) {
        cut = path.rfind('\\');
    }
    m_link["%FileName"] = cut == std::string::npos ? CStdStr() : CStdStr(path.substr(cut + 1));
}

void CEventExpander::SetFixed(const CStdStr& name, const CStdStr& value) {
    m_fixed[name] = value;
}

CStdStr CEventExpander::ExpandVariables(const CStdStr& text, const Quoter& quote) const {
    CMultiBase<CVariableManager>::PTR variables(CMultiBase<CVariableManager>::getinstance(m_domain));
    if (!variables.valid() || text.find('%') == std::string::npos) {
        return text;
    }
    if (m_bySession) {
        return variables->ReplaceVariableQuoted(text, static_cast<int32_t>(m_sessionId), quote);
    }
    return variables->ReplaceVariableQuoted(text, m_userName, quote);
}

CStdStr CEventExpander::ExpandQuoted(const CStdStr& text, const Quoter& quote) const {
    // Fixed and link values are cut out of the text first, so that neither the expander nor a
    // later pass reads them for variables.
    CStdStr result;
    size_t segment = 0;
    size_t at = 0;
    while ((at = text.find('%', at)) != std::string::npos) {
        const CStdStr* value = nullptr;
        size_t length = 0;
        auto consider = [&](const std::map<std::string, CStdStr>& values) {
            for (const auto& [name, candidate] : values) {
                // Only a strictly longer name replaces the match so far. With "%User" and
                // "%UserName" both held, "%UserName" takes the second, and a link value never
                // displaces a fixed value of the same name, since those are considered first.
                if (name.size() > length && text.compare(at, name.size(), name) == 0) {
                    value = &candidate;
                    length = name.size();
                }
            }
        };
        consider(m_fixed);
        if (m_linkEnabled) {
            consider(m_link);
        }
        if (!value) {
            ++at;
            continue;
        }
        // With "%FileName" held as "a.txt", "Got %FileName by %UserName" matches at 4: "Got " is
        // expanded, "a.txt" appended, and the next segment starts at 13. A "%" that matched
        // nothing stays in its segment for the variable manager.
        result += ExpandVariables(CStdStr(text.substr(segment, at - segment)), quote);
        result += quote ? quote(*value) : *value;
        at += length;
        segment = at;
    }
    result += ExpandVariables(CStdStr(text.substr(segment)), quote);
    return result;
}

CStdStr CEventExpander::Expand(const CStdStr& text) const { return ExpandQuoted(text, Quoter()); }

CStdStr CEventExpander::Value(const CStdStr& name) const {
    const CStdStr value = Expand(name);
    return value == name ? CStdStr() : value;
}

std::vector<std::pair<std::string, std::string>> CEventExpander::Values() const {
    std::vector<std::pair<std::string, std::string>> values;
    for (const char* name : kScriptVariables) {
        const CStdStr token = CStdStr("%") + name;
        const CStdStr value = Expand(token);
        // A token that comes back unchanged is taken as unknown and left out, while a variable
        // that expands to empty text is still listed.
        if (value != token) {
            values.emplace_back(name, value);
        }
    }
    return values;
}
