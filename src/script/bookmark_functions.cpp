/*
 * Gives web client pages Lua functions that keep folder bookmarks in SQLite, fetch a folder
 * listing as XML and search file contents. Every call builds a WebFileCall and goes on only if the
 * user in argument 1 is the session's own; otherwise it returns no value, which Lua reads as nil.
 * A search runs on the mapped local folder, and visible_hits then drops the hits that the user's
 * directory rules hide.
 */
#include "script/bookmark_functions.h"

#include <map>
#include <string>
#include <vector>

#include "db/sqlite_bookmark.h"
#include "script/lua_args.h"
#include "script/web_file_call.h"
#include "vfs/search_bridge.h"

namespace {

constexpr int kMaxBookmarks = 50;

// Domain, user and folder as bound values: none of them is ever part of the SQL text.
std::vector<SQLiteParam> key_of(const CStdStr& domain, const CStdStr& user, const CStdStr& folder) {
    // The order is part of the contract: the where clauses and the insert bind domain, user and
    // folder in this sequence.
    return {std::string(domain), std::string(user), std::string(folder)};
}

int c_AddBookmark(lua_State* state) {
    WebFileCall call(state);
    const CStdStr user = g_LuaArgText(state, 1);
    if (!call.IsSessionUser(user)) {
        return 0;
    }
    const auto key = key_of(call.domain, user, g_LuaArgText(state, 2));
    SQLiteBookmark db;
    // Looking first keeps a folder from being listed twice: adding /docs again finds its row and
    // inserts nothing.
    const bool found = db.db_query(
                           "select f_directory from tulf_bookmark where f_domain=? and "
                           "f_username=? and f_directory=? limit 1",
                           key) &&
                       db.db_num_rows() != 0;
    if (!found) {
        db.db_execute("insert into tulf_bookmark values (NULL, ?, ?, ?)", key);
    }
    return 0;
}

// Deletes by folder text, not by row id, so the page must pass the folder as it was bookmarked. No
// value comes back, whether or not a row matched.
int c_DeleteBookmark(lua_State* state) {
    WebFileCall call(state);
    const CStdStr user = g_LuaArgText(state, 1);
    if (!call.IsSessionUser(user)) {
        return 0;
    }
    SQLiteBookmark().db_execute(
        "delete from tulf_bookmark where f_domain=? and f_username=? and f_directory=?",
        key_of(call.domain, user, g_LuaArgText(state, 2)));
    return 0;
}

int c_GetBookmark(lua_State* state) {
    WebFileCall call(state);
    const CStdStr user = g_LuaArgText(state, 1);
    if (!call.IsSessionUser(user)) {
        return 0;
    }
    SQLiteBookmark db;
    // Made before the query, so a failed query or a user without bookmarks gives an empty table,
    // while nil is left to mean a refused user.
    lua_newtable(state);
    if (!db.db_query("select f_directory from tulf_bookmark where f_domain=? and f_username=? "
                     "order by f_id desc limit ?",
                     {std::string(call.domain), std::string(user), int64_t{kMaxBookmarks}})) {
        return 1;
    }
    for (unsigned row = 0; row < db.db_num_rows(); ++row) {
        // A row is a table of its own with the folder at key 0, and rows count from 1: the first
        // folder is list[1][0]. Both lua_rawseti calls pop what they store, which leaves the list
        // on top for the next row.
        lua_newtable(state);
        g_LuaPushText(state, db.db_get_result_str(row, 0));
        lua_rawseti(state, -2, 0);
        lua_rawseti(state, -2, static_cast<int>(row) + 1);
    }
    return 1;
}

int c_GetDocList(lua_State* state) {
    WebFileCall call(state);
    const CStdStr user = g_LuaArgText(state, 1);
    if (!call.files.valid() || !call.IsSessionUser(user)) {
        return 0;
    }
    CStdStr listing;
    const int result =
        call.files->GetDirectoryListXML(user, "/", g_LuaArgText(state, 2), listing, true);
    // The listing's own code, so a failed listing is told apart from an empty folder.
    lua_pushinteger(state, result);
    g_LuaPushText(state, listing);
    return 2;
}

// The hits a listing of their folder would show and a download could read, or, for a folder (its
// path ends in a slash), that could be opened: the search program walks the whole tree and
// knows neither sub-directory rules nor masks.
CStdStr visible_hits(CUserFileManager& files, const CStdStr& user, const CStdStr& answer) {
    // Remembers the answer per folder for this one search, so a hundred hits in the same folder
    // map it once.
    std::map<CStdStr, bool> listable;
    const auto may_list = [&](const CStdStr& folder) {
        auto found = listable.find(folder);
        if (found == listable.end()) {
            CDirectory mapped;
            const bool may = files.ConvertPathToLocal("/", folder, user, mapped) == OK_RETURN &&
                             mapped.Directory_List;
            found = listable.emplace(folder, may).first;
        }
        return found->second;
    };
    CStdStr kept;
    size_t start = 0;
    while (start < answer.size()) {
        // Either character ends a line; the empty piece inside a CR LF pair is dropped below as an
        // empty hit.
        size_t end = answer.find_first_of("\r\n", start);
        if (end == std::string::npos) {
            end = answer.size();
        }
        const std::string line = answer.substr(start, end - start);
        start = end + 1;
        const bool is_folder = line.size() > 1 && line.back() == '/';
        const CStdStr hit(is_folder ? line.substr(0, line.size() - 1) : line);
        const size_t slash = hit.rfind('/');
        if (hit.empty() || slash == std::string::npos || slash + 1 == hit.size()) {
            continue;
        }
        // /docs/a.txt is checked against /docs, and /a.txt against /, because cutting at slash 0
        // would leave an empty folder.
        const CStdStr folder = slash == 0 ? CStdStr("/") : CStdStr(hit.substr(0, slash));
        if (!may_list(folder)) {
            continue;
        }
        // A folder hit must be listable twice over: its parent, checked above, and itself.
        if (is_folder) {
            if (may_list(hit)) {
                kept += hit + "/\n";
            }
            continue;
        }
        CDirectory mapped;
        if (files.CheckuserFileMask(user, CStdStr(hit.substr(slash + 1))) ||
            files.ConvertPathToLocal("/", hit, user, mapped) != OK_RETURN || !mapped.File_Read) {
            continue;
        }
        kept += hit + "\n";
    }
    return kept;
}

int c_FullTextSearch(lua_State* state) {
    WebFileCall call(state);
    const CStdStr user = g_LuaArgText(state, 1);
    const CStdStr folder = g_LuaArgText(state, 2);
    if (!call.files.valid() || g_HoldsParentStep(folder) || !call.IsSessionUser(user)) {
        return 0;
    }
    CStdStr answer;
    CDirectory mapped;
    // A folder that does not map or may not be read gives an empty text, not nil.
    if (call.files->ConvertPathToLocal(folder, "", user, mapped) == OK_RETURN && mapped.File_Read) {
        // Hits come back under the folder's whole virtual path, the one their check maps.
        CStdStr complete;
        CUserFileManager::GetCompletePath("/", folder, complete);
        answer = visible_hits(*call.files.get(), user,
                              FullTextSearch().search({g_SlashPath(mapped.Path) + "||" + complete},
                                                      g_LuaArgText(state, 3)));
    }
    g_LuaPushText(state, answer);
    return 1;
}

const LuaFunctionRow kBookmarkRows[] = {
    {"c_AddBookmark", c_AddBookmark},       {"c_DeleteBookmark", c_DeleteBookmark},
    {"c_GetBookmark", c_GetBookmark},       {"c_GetDocList", c_GetDocList},
    {"c_FullTextSearch", c_FullTextSearch},
};

}  // namespace

LuaFunctionFamily g_BookmarkFunctions() { return g_LuaFamily(kBookmarkRows); }
