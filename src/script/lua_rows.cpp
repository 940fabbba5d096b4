/*
 * Turns lists of records into Lua tables of rows and back again for script functions. Rows going
 * out are filled by field name through g_LuaSetText and g_LuaSetFlag, while rows coming in are
 * read by position through g_LuaRowText and g_LuaRowFlag. All four work on the row at the top of
 * the stack and leave the stack at the height they found it, which the row loops in the header
 * depend on.
 */
#include "script/lua_rows.h"

#include "script/lua_args.h"

void g_LuaSetText(lua_State* state, const char* key, const CStdStr& value) {
    g_LuaPushText(state, value);
    lua_setfield(state, -2, key);
}

void g_LuaSetFlag(lua_State* state, const char* key, bool value) {
    lua_pushboolean(state, value ? 1 : 0);
    lua_setfield(state, -2, key);
}

CStdStr g_LuaRowText(lua_State* state, int position) {
    lua_rawgeti(state, -1, position);
    const CStdStr text = g_LuaArgText(state, -1);
    lua_pop(state, 1);
    return text;
}

bool g_LuaRowFlag(lua_State* state, int position) {
    lua_rawgeti(state, -1, position);
    // Lua's own truth rule applies: nil and false read as off, while 0 and "0" read as on.
    const bool on = lua_toboolean(state, -1) != 0;
    lua_pop(state, 1);
    return on;
}

CStdStr g_Slashed(CStdStr text) {
    text.Replace("\\", "/");
    return text;
}

void g_LuaPushAddressRules(lua_State* state, const std::vector<CBlockedIp>& rules,
                           bool with_comment) {
    g_LuaPushRows(state, rules, [state, with_comment](const CBlockedIp& rule) {
        g_LuaSetText(state, "ip", rule.Ip);
        g_LuaSetFlag(state, "refuse", rule.Refuse);
        if (with_comment) {
            g_LuaSetText(state, "comment", rule.Comment);
        }
    });
}

std::vector<CBlockedIp> g_LuaReadAddressRules(lua_State* state, int index, bool with_comment) {
    return g_LuaReadRows<CBlockedIp>(state, index, [state, with_comment] {
        CBlockedIp rule;
        // The address is position 1, the switch 2 and the comment 3; without with_comment a third
        // element is ignored.
        rule.Ip = g_Slashed(g_LuaRowText(state, 1));
        rule.Refuse = g_LuaRowFlag(state, 2);
        if (with_comment) {
            rule.Comment = g_LuaRowText(state, 3);
        }
        return rule;
    });
}

void g_LuaPushFileMasks(lua_State* state, const std::vector<CFileMask>& masks) {
    g_LuaPushRows(state, masks, [state](const CFileMask& mask) {
        g_LuaSetText(state, "filename", mask.Mask);
        g_LuaSetFlag(state, "refuse", mask.Refuse);
    });
}

std::vector<CFileMask> g_LuaReadFileMasks(lua_State* state, int index) {
    return g_LuaReadRows<CFileMask>(state, index, [state] {
        CFileMask mask;
        mask.Mask = g_Slashed(g_LuaRowText(state, 1));
        mask.Refuse = g_LuaRowFlag(state, 2);
        return mask;
    });
}

int g_LuaAnswerAdminRulesSaved(lua_State* state, const std::vector<CBlockedIp>& rules) {
    // Pushed first because Lua returns values in stack order: true alone, or true and then the
    // list.
    lua_pushboolean(state, 1);
    const std::vector<CStdStr> refused = g_LoopbackRefusedBy(rules);
    if (refused.empty()) {
        return 1;
    }
    lua_newtable(state);
    int number = 0;
    for (const CStdStr& address : refused) {
        // Rows count from 1, so two refused addresses become elements 1 and 2.
        g_LuaPushText(state, address);
        lua_rawseti(state, -2, ++number);
    }
    return 2;
}
