#include "script/utility_functions.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "accounts/auth_openldap.h"
#include "config/system_log.h"
#include "config/variable_manager.h"
#include "core/close_on_exec.h"
#include "core/registry.h"
#include "db/link_files.h"
#include "db/sqlite_bookmark.h"
#include "db/sqlite_connection.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"

namespace {

constexpr std::chrono::seconds kHttpRequestTimeout{120};

int c_ReplaceGlobalVar(lua_State* state) {
    g_LuaPushText(state, CVariableManager::ReplaceGlobalVariable(g_LuaArgText(state, 1)));
    return 1;
}

int c_TranslateTime(lua_State* state) {
    const CStdStr text = g_LuaArgText(state, 1);
    if (text.size() > 20) {
        lua_pushnumber(state, 0);
        return 1;
    }
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    std::sscanf(text.c_str(), "%d-%d-%d %d:%d:%d", &year, &month, &day, &hour, &minute, &second);
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    lua_pushnumber(state, static_cast<lua_Number>(std::mktime(&local)));
    return 1;
}

int c_StringFind(lua_State* state) {
    CStdStr text = g_LuaArgText(state, 1);
    const CStdStr pattern = g_LuaArgText(state, 2);
    size_t found = text.find(pattern);
    if (found == CStdStr::npos) {
        text.Replace("\\", "/");
        found = text.find(pattern);
    }
    lua_pushnumber(state, found == CStdStr::npos ? -1 : static_cast<lua_Number>(found));
    return 1;
}

int c_StringLength(lua_State* state) {
    lua_pushnumber(state, static_cast<lua_Number>(g_LuaArgText(state, 1).size()));
    return 1;
}

int c_GuestAccountEnabled(lua_State* state) {
    lua_pushboolean(state, 0);
    return 1;
}

// Like the database tests, this connects wherever the page says: full rights only.
int c_TestLDAP(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const bool bound = g_TestLDAP(g_LuaArgText(state, 1), g_LuaArgText(state, 2),
                                  static_cast<int>(g_LuaArgInt(state, 3)),
                                  static_cast<int>(g_LuaArgInt(state, 5)), g_LuaArgText(state, 6),
                                  g_LuaArgText(state, 7), static_cast<int>(g_LuaArgInt(state, 4)));
    lua_pushboolean(state, bound);
    return 1;
}

bool is_query(const CStdStr& sql) {
    CStdStr head = sql.Left(7);
    head.MakeLower();
    return head == "select ";
}

// Rows as an array of tables keyed by column number from 0; a null cell leaves its key out.
void push_rows(lua_State* state, const SQLiteHandle& handle) {
    lua_newtable(state);
    for (unsigned row = 0; row < handle.db_num_rows(); ++row) {
        lua_newtable(state);
        for (unsigned column = 0; column < handle.db_num_fields(); ++column) {
            if (const char* cell = handle.db_get_result(row, column)) {
                lua_pushstring(state, cell);
                lua_rawseti(state, -2, static_cast<int>(column));
            }
        }
        lua_rawseti(state, -2, static_cast<int>(row + 1));
    }
}

// A query ("select " first) is read-only for everyone; a domain administrator's sees only the
// rows of its domains. Anything else is a command, for full administrators and scripts only. A
// refused statement returns nothing, a failed query an empty table.
int run_sql(lua_State* state, SQLiteHandle& handle) {
    if (!MayUseAdminFunctions(state)) {
        return 0;
    }
    const CStdStr sql = g_LuaArgText(state, 1);
    SQLiteStatementRules rules;
    if (is_query(sql)) {
        rules.read_only = true;
        std::vector<std::string> domains;
        if (GetAdminDomainLimit(state, domains)) {
            rules.domains = domains;
        }
        const SQLiteRun run = handle.db_run_checked(sql, rules);
        if (run == SQLiteRun::Refused) {
            return 0;
        }
        push_rows(state, handle);
        return 1;
    }
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    handle.db_run_checked(sql, rules);
    return 0;
}

int c_DoSQL(lua_State* state) {
    SQLiteConnection audit;
    return run_sql(state, audit);
}

int c_ExecuteSQL(lua_State* state) {
    SQLiteBookmark links;
    return run_sql(state, links);
}

// Closing waits for the statements running on the connection (the handle's exclusive lock); the
// next handle anywhere opens it again.
int c_DisconnectSQLITE(lua_State*) {
    SQLiteConnection audit;
    audit.db_disconnect();
    return 0;
}

// Only well-formed link ids are taken: an id is a file name in the link directory and a value in
// the table, so nothing else may reach either.
int c_DeleteWeblink(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const CStdStr list = g_LuaArgText(state, 1);
    const bool upload = g_LuaArgText(state, 2) == "1";
    if (list.empty()) {
        return 0;
    }
    try {
        SQLiteBookmark links;
        size_t start = 0;
        while (start < list.size()) {
            size_t end = list.find("||", start);
            if (end == CStdStr::npos) {
                end = list.size();
            }
            const CStdStr id = list.substr(start, end - start);
            start = end + 2;
            if (!g_IsLinkId(id)) {
                continue;
            }
            const std::filesystem::path file(std::string(g_LinkFilePath(upload, id)));
            if (std::filesystem::exists(file)) {
                std::filesystem::remove(file);
            }
            links.db_execute("delete from tulf_weblink where f_weblink=? and f_is_uplink=?",
                             {std::string(id), int64_t{upload ? 1 : 0}});
        }
    } catch (const std::exception&) {
        // A file that cannot be removed ends the run; the ids before it are gone.
    }
    return 0;
}

bool has_blank_or_control(const CStdStr& text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7f) {
            return true;
        }
    }
    return false;
}

// One GET that is not waited for. CR, LF and blanks in the host or path would let a page add
// header lines or a second request, so such requests are not sent.
int c_DoHTTPRequest(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    const CStdStr target = g_LuaArgText(state, 1);
    const CStdStr path = g_LuaArgText(state, 2);
    CStdStr host;
    CStdStr port;
    if (!g_SplitHttpHost(target, host, port) || has_blank_or_control(path)) {
        return 0;
    }
    try {
        boost::asio::ip::tcp::iostream stream;
        stream.expires_after(kHttpRequestTimeout);
        stream.connect(std::string(host), std::string(port));
        g_SetCloseOnExec(stream.socket().native_handle());
        stream << "GET /" << path << " HTTP/1.0\r\n"
               << "Host: " << target << "\r\n"
               << "Accept: */*\r\n"
               << "Connection: close\r\n\r\n";
        stream.flush();
        stream.close();
    } catch (const std::exception& error) {
        CSingletonBase<CSystemLog>::instance()->AddLog(2, error.what());
    }
    return 0;
}

const LuaFunctionRow kUtilityRows[] = {
    {"c_ReplaceGlobalVar", c_ReplaceGlobalVar},
    {"c_RepaceGlobalVar", c_ReplaceGlobalVar},
    {"c_TranslateTime", c_TranslateTime},
    {"c_StringFind", c_StringFind},
    {"c_StringLength", c_StringLength},
    {"c_GuestAccountEnabled", c_GuestAccountEnabled},
    {"c_TestLDAP", c_TestLDAP},
    {"c_DoSQL", c_DoSQL},
    {"c_ExecuteSQL", c_ExecuteSQL},
    {"c_DisconnectSQLITE", c_DisconnectSQLITE},
    {"c_DeleteWeblink", c_DeleteWeblink},
    {"c_DoHTTPRequest", c_DoHTTPRequest},
};

}  // namespace

bool g_SplitHttpHost(const CStdStr& text, CStdStr& host, CStdStr& port) {
    if (text.empty() || has_blank_or_control(text)) {
        return false;
    }
    host = text;
    port = "80";
    CStdStr port_text;
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == CStdStr::npos) {
            return false;
        }
        host = text.substr(1, close - 1);
        const CStdStr rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            port_text = rest.substr(1);
        }
    } else {
        const size_t colon = text.find(':');
        // Two colons or more: an IPv6 literal without brackets, port 80.
        if (colon != CStdStr::npos && text.find(':', colon + 1) == CStdStr::npos) {
            host = text.substr(0, colon);
            port_text = text.substr(colon + 1);
            if (port_text.empty()) {
                return false;
            }
        }
    }
    if (host.empty()) {
        return false;
    }
    if (!port_text.empty()) {
        if (port_text.size() > 5 || port_text.find_first_not_of("0123456789") != CStdStr::npos) {
            return false;
        }
        const int number = std::stoi(port_text);
        if (number < 1 || number > 65535) {
            return false;
        }
        port = port_text;
    }
    return true;
}

LuaFunctionFamily g_UtilityFunctions() { return g_LuaFamily(kUtilityRows); }
