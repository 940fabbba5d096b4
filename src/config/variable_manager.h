#pragma once

#include <cstdint>
#include <functional>

#include "core/registry.h"
#include "core/std_string.h"

// Expands message variables ("%Name", "%ConTransferSpeedKBS", ...) in replies, event actions and
// page texts of one domain. Names are matched exactly, anywhere in the text; a name that is not
// known, or whose value cannot be had, stays as it is.
//
// The text is expanded in one pass: an inserted value is never read again for variables, so a
// file or user note holding "%..." names comes out as it is.
//
// No variable yields a password or other secret, and none may be added: expanded texts reach
// clients and logs.
class CVariableManager : public CMultiBase<CVariableManager> {
public:
    // Turns a value into the form the surrounding text needs; applied to every value inserted.
    using ValueQuoter = std::function<CStdStr(const CStdStr&)>;

    explicit CVariableManager(const CStdStr& domain);
    ~CVariableManager() override;

    // Deletes the expander.
    void Close() override;

    // The server-wide variables: date and time, the server's name and version, statistics summed
    // over all domains.
    static CStdStr ReplaceGlobalVariable(const CStdStr& text);
    static CStdStr ReplaceGlobalVariableQuoted(const CStdStr& text, const ValueQuoter& quote);

    // The server-wide variables, then those of the session of this domain. Session id 0, or a
    // domain without its session registry, expands the server-wide variables only. With
    // quote_sql every value is made fit for the inside of a single-quoted SQL literal.
    CStdStr ReplaceVariable(const CStdStr& text, int32_t session_id, bool quote_sql);
    // The same for the user's first session; the server-wide variables only when it has none.
    CStdStr ReplaceVariable(const CStdStr& text, const CStdStr& user_name, bool quote_sql);

    // The same with every value passed through quote (an empty quote inserts values as they are).
    CStdStr ReplaceVariableQuoted(const CStdStr& text, int32_t session_id,
                                  const ValueQuoter& quote);
    CStdStr ReplaceVariableQuoted(const CStdStr& text, const CStdStr& user_name,
                                  const ValueQuoter& quote);
};

// The inside of a standard SQL single-quoted literal: every "'" doubled. Not enough for a server
// that treats "\" as an escape character inside literals (MySQL by default).
CStdStr g_QuoteSqlText(const CStdStr& value);

// A whole POSIX shell word that stands for exactly the value: the value in single quotes, each
// "'" in it written as '\''. The template must not put the variable inside quotes of its own.
CStdStr g_QuoteShellWord(const CStdStr& value);
