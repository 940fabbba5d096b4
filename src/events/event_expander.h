#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/std_string.h"

// Expands the message variables of one event's texts: those of the session that raised it (by
// id, or by the account's first session when no session is named) and, for transfers through a web
// or upload link, fixed values of the link that take the place of the session's. Every value is
// inserted in one pass, so a value holding "%..." names comes out as it is.
class CEventExpander {
public:
    using Quoter = std::function<CStdStr(const CStdStr&)>;

    static CEventExpander ForSession(const CStdStr& domain, long session_id);
    static CEventExpander ForUser(const CStdStr& domain, const CStdStr& user_name);

    // Link values for %Domain, %IP, %Dir and %ClientVersion, and with a path also %PathName,
    // %Name (link_user), %FileSize (when the file can be read) and %FileName. %WebLink only
    // when web_link is not empty.
    void SetLink(const CStdStr& link_domain, const CStdStr& address, const CStdStr& path,
                 const CStdStr& link_user, const CStdStr& web_link);
    // A fixed value for a name ("%Password"), ahead of the session's.
    void SetFixed(const CStdStr& name, const CStdStr& value);
    // Link values apply only to the texts the caller marks; the rest sees the session's.
    void EnableLinkValues(bool enable) { m_linkEnabled = enable; }

    CStdStr Expand(const CStdStr& text) const;
    // Every inserted value passed through quote first.
    CStdStr ExpandQuoted(const CStdStr& text, const Quoter& quote) const;
    // The value of one variable ("%FileName"); empty when it has none.
    CStdStr Value(const CStdStr& name) const;
    // name (without "%") to value, for every session and link variable that has a value.
    std::vector<std::pair<std::string, std::string>> Values() const;

    const CStdStr& domain() const { return m_domain; }

private:
    CEventExpander() = default;
    CStdStr ExpandVariables(const CStdStr& text, const Quoter& quote) const;

    CStdStr m_domain;
    bool m_bySession = true;
    long m_sessionId = 0;
    CStdStr m_userName;
    bool m_linkEnabled = true;
    std::map<std::string, CStdStr> m_link;   // applied only while link values are enabled
    std::map<std::string, CStdStr> m_fixed;  // always applied
};

// A Lua string-literal body that stands for exactly the value: every byte outside letters,
// digits and "._-/@:," becomes a three-digit decimal escape, so no value can end the literal
// or form code outside one.
CStdStr g_QuoteLuaText(const CStdStr& value);
