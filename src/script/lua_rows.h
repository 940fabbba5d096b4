#pragma once

#include <vector>

#include <lua.hpp>

#include "config/account_rules.h"
#include "config/ip_rule.h"
#include "core/std_string.h"

// Lists handed to scripts and taken from them as tables of rows, one table per entry.

// Sets a field of the table on top of the stack.
void g_LuaSetText(lua_State* state, const char* key, const CStdStr& value);
void g_LuaSetFlag(lua_State* state, const char* key, bool value);

// Element position of the row table on top of the stack; a missing one reads as empty or false.
CStdStr g_LuaRowText(lua_State* state, int position);
bool g_LuaRowFlag(lua_State* state, int position);
// A path or address text as scripts may write it, with backslashes for slashes.
CStdStr g_Slashed(CStdStr text);

// Calls each() for every table entry of the table at index, in traversal order, with the entry
// on top of the stack. Anything that is not a table is skipped, and an argument that is not a
// table has no entries.
template <typename Each>
void g_LuaForEachRow(lua_State* state, int index, Each each) {
    if (lua_type(state, index) != LUA_TTABLE) {
        return;
    }
    lua_pushnil(state);
    while (lua_next(state, index) != 0) {
        if (lua_istable(state, -1)) {
            each();
        }
        lua_pop(state, 1);
    }
}

// Pushes a table holding one row table per record, filled by fill(record).
template <typename Record, typename Fill>
void g_LuaPushRows(lua_State* state, const std::vector<Record>& records, Fill fill) {
    lua_newtable(state);
    int number = 0;
    for (const Record& record : records) {
        lua_newtable(state);
        fill(record);
        lua_rawseti(state, -2, ++number);
    }
}

// The records of the table entries of the table at index, as g_LuaForEachRow walks them, each
// read by read_entry().
template <typename Record, typename Read>
std::vector<Record> g_LuaReadRows(lua_State* state, int index, Read read_entry) {
    std::vector<Record> records;
    g_LuaForEachRow(state, index, [&] { records.push_back(read_entry()); });
    return records;
}

// Address rules as rows {ip, refuse[, comment]} and file masks as rows {filename, refuse}; read
// back from rows {address, refuse[, comment]} and {mask, refuse}.
void g_LuaPushAddressRules(lua_State* state, const std::vector<CBlockedIp>& rules,
                           bool with_comment);
std::vector<CBlockedIp> g_LuaReadAddressRules(lua_State* state, int index, bool with_comment);
void g_LuaPushFileMasks(lua_State* state, const std::vector<CFileMask>& masks);
std::vector<CFileMask> g_LuaReadFileMasks(lua_State* state, int index);

// The answer to a stored change of the administration's address rules: true, and as a second
// value the list of the server's own addresses those rules alone would refuse, when there are
// any (the site lets them in all the same, which the page says). Returns the count of values.
int g_LuaAnswerAdminRulesSaved(lua_State* state, const std::vector<CBlockedIp>& rules);
