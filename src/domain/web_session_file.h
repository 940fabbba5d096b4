#pragma once

#include <map>
#include <utility>
#include <vector>

#include "core/std_string.h"

// The web session file <installation directory>/session/<id>.lua: Lua source that the web
// client's pages write at login and execute to restore their _SESSION table, and that the server
// reads (user, current folder) and appends upload results to. Every value is a quoted Lua string
// literal, so no value can end its statement and inject code, whatever bytes it holds.

using WebSessionValues = std::vector<std::pair<CStdStr, CStdStr>>;

// A Lua string literal ("...") that reads back as exactly the bytes of value.
CStdStr g_LuaQuote(const CStdStr& value);

// One statement: _SESSION['key']="value". Keys are letters, digits and underscores; empty for
// any other key.
CStdStr g_WebSessionStatement(const CStdStr& key, const CStdStr& value);

// The values of a file's text by key, as executing it would leave them: a later assignment
// replaces an earlier one. Reads quoted literals (either quote) and long brackets; stops at the
// first statement it cannot read.
std::map<CStdStr, CStdStr> g_ParseWebSessionText(const CStdStr& text);

// Reads the file of a well-formed id; false when the id is of another form or the file cannot
// be read.
bool g_ReadWebSessionFile(const CStdStr& id, std::map<CStdStr, CStdStr>& values);

// Replaces the file of a well-formed id with the values (mode 0600, written beside it and
// renamed, so a reader never meets half a file).
bool g_WriteWebSessionFile(const CStdStr& id, const WebSessionValues& values);

// Appends the statements in one write, only when the file exists; a failure is dropped.
bool g_AppendWebSessionFile(const CStdStr& id, const WebSessionValues& values);
