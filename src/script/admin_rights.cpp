/*
 * Decides what the administrator behind a Lua state may see and change. The guards read the
 * _SESSION global afresh on each call and judge by its two flags and its comma-separated domain
 * list, so a change to the table counts at once. Without a session table they fall back on a mark
 * in the Lua registry, which refuses administration pages and lets other scripts pass. The mark
 * therefore has to be set before a page's script calls a guard.
 */
#include "script/admin_rights.h"

#include "script/lua_args.h"

namespace {

// Its address is the registry key of the page mark.
const char kPageStateKey = 0;

struct SessionRights {
    bool present = false;
    lua_Integer readonly = 0;
    lua_Integer domain_admin = 0;
    CStdStr domain_list;
    CStdStr admin;
};

// lua_tointeger gives 0 for a missing field, so an absent flag counts as not set. The pops match
// the pushes on both paths, which leaves the caller's stack as it was.
SessionRights read_session_rights(lua_State* state) {
    SessionRights rights;
    lua_getglobal(state, "_SESSION");
    if (lua_istable(state, -1)) {
        rights.present = true;
        lua_getfield(state, -1, "admin_readonly");
        rights.readonly = lua_tointeger(state, -1);
        lua_pop(state, 1);
        lua_getfield(state, -1, "admin_domainadmin");
        rights.domain_admin = lua_tointeger(state, -1);
        lua_pop(state, 1);
        lua_getfield(state, -1, "admin_domainlist");
        rights.domain_list = g_LuaArgText(state, -1);
        lua_pop(state, 1);
        lua_getfield(state, -1, "admin");
        rights.admin = g_LuaArgText(state, -1);
        lua_pop(state, 1);
    }
    lua_pop(state, 1);
    return rights;
}

bool lists_domain(const CStdStr& list, const CStdStr& domain) {
    size_t start = 0;
    // With "a,b" the items start at 0 and 2; the next start is 4, past the size of 3, and ends the
    // loop.
    while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == CStdStr::npos) {
            comma = list.size();
        }
        const CStdStr item = list.substr(start, comma - start);
        // Whole items are compared, so "b.com" in the list does not cover "a.b.com". Skipping
        // empty items keeps an empty domain from matching a list such as "a,,b".
        if (!item.empty() && item == domain) {
            return true;
        }
        start = comma + 1;
    }
    return false;
}

}  // namespace

void g_MarkAdminPageState(lua_State* state) {
    // The address serves as a key that no string key in the registry can equal.
    lua_pushlightuserdata(state, const_cast<char*>(&kPageStateKey));
    lua_pushboolean(state, 1);
    lua_rawset(state, LUA_REGISTRYINDEX);
}

bool g_IsAdminPageState(lua_State* state) {
    lua_pushlightuserdata(state, const_cast<char*>(&kPageStateKey));
    lua_rawget(state, LUA_REGISTRYINDEX);
    const bool marked = lua_toboolean(state, -1) != 0;
    lua_pop(state, 1);
    return marked;
}

CStdStr GetAdminName(lua_State* state) { return read_session_rights(state).admin; }

bool IsReadonlyAdmin(lua_State* state) {
    const SessionRights rights = read_session_rights(state);
    if (!rights.present) {
        return g_IsAdminPageState(state);
    }
    // A domain administrator counts as read-only here even for its own domains; IsGrantedAdmin is
    // the test for one domain.
    return rights.readonly == 1 || rights.domain_admin == 1;
}

bool IsGrantedAdmin(lua_State* state, CStdStr domain) {
    const SessionRights rights = read_session_rights(state);
    if (!rights.present) {
        return !g_IsAdminPageState(state);
    }
    // Tested before the domain list: with both flags set, even a listed domain is refused.
    if (rights.readonly == 1) {
        return false;
    }
    if (rights.domain_admin != 1) {
        return true;
    }
    return lists_domain(rights.domain_list, domain);
}

bool MayReadServerWide(lua_State* state) {
    const SessionRights rights = read_session_rights(state);
    if (!rights.present) {
        return !g_IsAdminPageState(state);
    }
    return rights.domain_admin != 1;
}

bool MayReadDomain(lua_State* state, const CStdStr& domain) {
    const SessionRights rights = read_session_rights(state);
    if (!rights.present) {
        return !g_IsAdminPageState(state);
    }
    return rights.domain_admin != 1 || lists_domain(rights.domain_list, domain);
}

bool MayUseAdminFunctions(lua_State* state) {
    return read_session_rights(state).present || !g_IsAdminPageState(state);
}

// False means no domain limit, not a right: a page without _SESSION gets it too, so a guard must
// be asked as well. True with an empty vector means limited to no domain.
bool GetAdminDomainLimit(lua_State* state, std::vector<std::string>& domains) {
    const SessionRights rights = read_session_rights(state);
    domains.clear();
    if (!rights.present || rights.domain_admin != 1) {
        return false;
    }
    size_t start = 0;
    while (start <= rights.domain_list.size()) {
        size_t comma = rights.domain_list.find(',', start);
        if (comma == CStdStr::npos) {
            comma = rights.domain_list.size();
        }
        if (comma > start) {
            domains.push_back(rights.domain_list.substr(start, comma - start));
        }
        start = comma + 1;
    }
    return true;
}
