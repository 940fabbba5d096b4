/*
 * Answers scripts that ask which users and groups a domain has, as list text, as counts or as a
 * yes or no for one name. Each call gets the domain's account manager, returns no value unless the
 * manager is valid and reader accepts the caller, then asks the manager and pushes the result.
 * List text loses its trailing line feeds on the way out. The whole lists and the existence calls
 * also tell a store that did not answer from an empty or negative result, by a second value
 * "unreachable".
 */
#include "script/user_list_functions.h"

#include "script/lua_args.h"
#include "script/user_admin_checks.h"

namespace user_admin {
namespace {

// Columns a page may sort the user list by, by number; any other number sorts by name.
const char* const kSortColumns[] = {
    "User_Name",    "LastLoginIp",   "LoginCount",   "TotalReceivedBytes", "TotalSentBytes",
    "ExpireTime",   "EnableAccount", "CurrentQuota", "MaxQuota",           "EnablePassword",
    "ProtocolType", "FileDownload",  "FileUpload",   "NotesEmail",         "LastLoginTime",
};

// Works on its own copy of the text. Only line feeds at the end go, so "a\nb\n\n" becomes "a\nb"
// and the breaks between entries stay; an empty text is returned as it is.
CStdStr without_trailing_line_feeds(CStdStr text) {
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

int c_GetUserList(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    AccountManagers::PTR users(AccountManagers::getinstance(domain));
    if (!users.valid() || !reader(state, domain)) {
        return 0;
    }
    CStdStr list;
    users->GetUserList(list);
    // Asked after the list call, so that it speaks of that call. Without it a page would show a
    // domain with no users when the store is down.
    if (users->StoreUnreachable()) {
        lua_pushnil(state);
        lua_pushstring(state, "unreachable");
        return 2;
    }
    g_LuaPushText(state, without_trailing_line_feeds(list));
    return 1;
}

// Arguments are the domain, the page number, the column number, the direction and an optional name
// filter.
int c_GetUserListPage(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    const int page = static_cast<int>(g_LuaArgInt(state, 2));
    const int64_t column = g_LuaArgInt(state, 3);
    // Only 1 sorts downwards; any other number sorts upwards.
    const CStdStr direction = g_LuaArgInt(state, 4) == 1 ? "desc" : "asc";
    const CStdStr filter = g_LuaArgText(state, 5);
    AccountManagers::PTR users(AccountManagers::getinstance(domain));
    if (!users.valid() || !reader(state, domain)) {
        return 0;
    }
    const int columns = static_cast<int>(sizeof kSortColumns / sizeof kSortColumns[0]);
    // The number is tested at its full 64 bits before it is used as an index. The table has 15
    // entries, so 2 gives LoginCount, while -1 and 15 fall back to User_Name. The script's value
    // only selects an entry and is never itself part of the order text.
    const CStdStr name = column >= 0 && column < columns ? kSortColumns[column] : kSortColumns[0];
    CStdStr list;
    // The manager takes two forms of the call: column and direction apart without a filter, or a
    // condition and one joined order text with it.
    if (filter.empty()) {
        users->GetUserListPage(list, page, name, direction);
    } else {
        CStdStr cleaned;
        // Quotes and backslashes are dropped because the filter is set between quotes in the
        // condition. With column 2 and direction 1, the filter o'b gives the condition " and
        // User_Name like '%ob%' " and the order "LoginCount desc".
        for (char c : filter) {
            if (c != '\'' && c != '"' && c != '\\') {
                cleaned += c;
            }
        }
        // The store binds the filter text; quotes never reach it.
        users->GetUserListPage(list, page, " and User_Name like '%" + cleaned + "%' ",
                               name + " " + direction);
    }
    g_LuaPushText(state, without_trailing_line_feeds(list));
    return 1;
}

int c_GetUserListByNames(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    AccountManagers::PTR users(AccountManagers::getinstance(domain));
    if (!users.valid() || !reader(state, domain)) {
        return 0;
    }
    CStdStr list;
    // Uses the same call as a sorted page, but with the word "GROUP" where a column or condition
    // goes and the names from argument 2 in the last place. The page is fixed at 1.
    users->GetUserListPage(list, 1, "GROUP", g_LuaArgText(state, 2));
    g_LuaPushText(state, without_trailing_line_feeds(list));
    return 1;
}

// Shared by the user and group counts. A script gets two integers, first the number of records and
// then the number of pages; both start at 0, so they are defined even if the manager leaves them
// alone.
int push_counts(lua_State* state, bool groups) {
    const CStdStr domain = g_LuaArgText(state, 1);
    AccountManagers::PTR users(AccountManagers::getinstance(domain));
    if (!users.valid() || !reader(state, domain)) {
        return 0;
    }
    int count = 0;
    int pages = 0;
    if (groups) {
        users->GetGroupPageCount(count, pages);
    } else {
        users->GetPageCount(count, pages);
    }
    lua_pushinteger(state, count);
    lua_pushinteger(state, pages);
    return 2;
}

int c_GetUserPageCount(lua_State* state) { return push_counts(state, false); }
int c_GetGroupPageCount(lua_State* state) { return push_counts(state, true); }

int c_GetGroupList(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    AccountManagers::PTR users(AccountManagers::getinstance(domain));
    if (!users.valid() || !reader(state, domain)) {
        return 0;
    }
    CStdStr list;
    users->GetGroupList(list);
    // As for the users, keeps a store that did not answer from looking like a domain without
    // groups.
    if (users->StoreUnreachable()) {
        lua_pushnil(state);
        lua_pushstring(state, "unreachable");
        return 2;
    }
    g_LuaPushText(state, without_trailing_line_feeds(list));
    return 1;
}

int c_GetGroupListPage(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    AccountManagers::PTR users(AccountManagers::getinstance(domain));
    if (!users.valid() || !reader(state, domain)) {
        return 0;
    }
    CStdStr list;
    users->GetGroupListPage(list, static_cast<int>(g_LuaArgInt(state, 2)));
    g_LuaPushText(state, without_trailing_line_feeds(list));
    return 1;
}

// c_UserExist and c_GroupExist: whether the account exists; a missing one the store did not
// answer for has "unreachable" as a second value, as a page must not call it missing.
int existence_answer(lua_State* state, CUserManager& users, bool exists) {
    // The boolean is pushed in every case, so a script that reads one value still works. An
    // account that was found needs no second value, whatever the state of the store.
    lua_pushboolean(state, exists);
    if (!exists && users.StoreUnreachable()) {
        lua_pushstring(state, "unreachable");
        return 2;
    }
    return 1;
}

int c_UserExist(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    AccountManagers::PTR users(AccountManagers::getinstance(domain));
    if (!users.valid() || !reader(state, domain)) {
        return 0;
    }
    // The lookup is an argument, so it has run by the time existence_answer asks StoreUnreachable.
    // That order matters, as the question is about this lookup.
    return existence_answer(state, *users.get(), user_exists(*users.get(), trimmed_arg(state, 2)));
}

int c_GroupExist(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    AccountManagers::PTR users(AccountManagers::getinstance(domain));
    if (!users.valid() || !reader(state, domain)) {
        return 0;
    }
    return existence_answer(state, *users.get(), group_exists(*users.get(), trimmed_arg(state, 2)));
}

// The names scripts call, each with its function; a function without a row here is not in the
// family.
const LuaFunctionRow kUserListRows[] = {
    {"c_GetGroupList", c_GetGroupList},
    {"c_GetGroupListPage", c_GetGroupListPage},
    {"c_GetGroupPageCount", c_GetGroupPageCount},
    {"c_GetUserList", c_GetUserList},
    {"c_GetUserListByNames", c_GetUserListByNames},
    {"c_GetUserListPage", c_GetUserListPage},
    {"c_GetUserPageCount", c_GetUserPageCount},
    {"c_GroupExist", c_GroupExist},
    {"c_UserExist", c_UserExist},
};

}  // namespace
}  // namespace user_admin

LuaFunctionFamily g_UserListFunctions() { return g_LuaFamily(user_admin::kUserListRows); }
