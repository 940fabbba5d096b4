/*
 * Offers Lua pages small functions on local files, digests, clocks, random values and the
 * request's origin, through two tables: one for the web client and one for administration. Most
 * functions read their arguments, make one system or library call and push the outcome, using
 * error codes instead of exceptions. Directory iteration is the exception: open_iteration puts a
 * C++ iterator into Lua-owned memory, directory_iterator_step advances it on each turn of the
 * script's loop, and release_iteration destroys it when Lua collects it.
 */
#include "script/common_functions.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <new>
#include <system_error>

#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "core/global_function.h"
#include "core/md5_sum.h"
#include "core/registry.h"
#include "core/sha256.h"
#include "http/web_request_text.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"

namespace fs = std::filesystem;

namespace {

// Both the creation of the metatable and the check in release_iteration look it up by this name.
constexpr char kDirectoryIterationType[] = "tulf.directory_iteration";

// Reads the strict first argument: anything but a string or number raises a script error,
// before any object with a destructor exists in the caller.
const char* strict_path(lua_State* state) { return luaL_checkstring(state, 1); }

// Gives an empty text while no option manager exists; c_MkDir then falls back to its own default.
CStdStr global_option_text(int index) {
    if (!CSingletonBase<CGlobalOptionManager>::exists()) {
        return CStdStr();
    }
    return CSingletonBase<CGlobalOptionManager>::instance()->GetOptionStr(index);
}

// Octal digits up to the first other character; none gives 0.
mode_t octal_mode(const CStdStr& text) {
    mode_t mode = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') {
            break;
        }
        // "0755" runs through 0, 7, 61 and 493, which is octal 755.
        mode = static_cast<mode_t>(mode * 8 + static_cast<mode_t>(c - '0'));
    }
    // Keeps the nine permission bits and the setuid, setgid and sticky bits; higher bits from a
    // longer text are dropped.
    return mode & 07777;
}

int md5(lua_State* state) {
    const CStdStr text = g_LuaArgText(state, 1);
    MD5Context context;
    MD5Init(&context);
    MD5Update(&context, reinterpret_cast<const unsigned char*>(text.data()),
              static_cast<unsigned int>(text.size()));
    unsigned char digest[16];
    MD5Final(digest, &context);
    static const char kHex[] = "0123456789abcdef";
    char hex[32];
    for (int i = 0; i < 16; ++i) {
        // The high half of the byte comes first: 0xa7 becomes "a7". The 32 characters have no
        // closing zero, so they are pushed with their length.
        hex[2 * i] = kHex[digest[i] >> 4];
        hex[2 * i + 1] = kHex[digest[i] & 0x0f];
    }
    lua_pushlstring(state, hex, sizeof hex);
    return 1;
}

int sha2(lua_State* state) {
    g_LuaPushText(state, CStdStr(make_sha256(g_LuaArgText(state, 1))));
    return 1;
}

int c_GetAppPath(lua_State* state) {
    CStdStr path;
    // A C++ exception must not travel through Lua's C frames, so a failure ends here and the page
    // gets an empty path.
    try {
        path = g_GetAppPath();
    } catch (const std::exception&) {
    }
    g_LuaPushText(state, path);
    return 1;
}

int c_GetFileTime(lua_State* state) {
    const char* path = strict_path(state);
    struct stat info {};
    // A path that cannot be examined gives 0 instead of an error.
    lua_pushnumber(state, ::stat(path, &info) == 0 ? static_cast<lua_Number>(info.st_mtime) : 0);
    return 1;
}

int c_MkDir(lua_State* state) {
    const char* path = strict_path(state);
    // Starts with access for the owner alone, so nobody else can enter before the configured mode
    // is set. Only the last folder of the path is made, and an existing one gives false and keeps
    // its mode.
    bool created = ::mkdir(path, 0700) == 0;
    if (created) {
        CStdStr mode_text = global_option_text(GlobalOption::DefaultFolderPerm);
        if (mode_text.empty()) {
            mode_text = "0755";
        }
        // Set after creation so the file-creation mask plays no part.
        ::chmod(path, octal_mode(mode_text));
    }
    lua_pushboolean(state, created);
    return 1;
}

// Text that does not begin with an octal digit means mode 0, which takes all permissions away.
// Nothing is returned, so the page has to test the outcome itself if it matters.
int c_Chmod(lua_State* state) {
    const CStdStr path = g_LuaArgText(state, 1);
    ::chmod(path.c_str(), octal_mode(g_LuaArgText(state, 2)));
    return 0;
}

int c_RemoveFile(lua_State* state) {
    const char* path = strict_path(state);
    std::error_code error;
    fs::remove(path, error);
    // True means no error occurred, not that something was removed: a path that does not exist
    // also gives true. An empty directory is removed too, a filled one gives false.
    lua_pushboolean(state, !error);
    return 1;
}

// Removes a whole tree, which is why a read-only administrator is turned away first and gets nil.
// As in c_RemoveFile, a missing path counts as success.
int c_RemoveFileDir(lua_State* state) {
    const char* path = strict_path(state);
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    std::error_code error;
    fs::remove_all(path, error);
    lua_pushboolean(state, !error);
    return 1;
}

int c_IsDir(lua_State* state) {
    const char* path = strict_path(state);
    std::error_code error;
    lua_pushboolean(state, fs::is_directory(path, error));
    return 1;
}

// Links are followed, and a directory gives false even though the path exists.
int c_FileExist(lua_State* state) {
    const char* path = strict_path(state);
    std::error_code error;
    lua_pushboolean(state, fs::is_regular_file(path, error));
    return 1;
}

int c_GetTimeMS(lua_State* state) {
    lua_pushnumber(state, static_cast<lua_Number>(g_GetMS()));
    return 1;
}

int c_GetTimeUS(lua_State* state) {
    lua_pushnumber(state, static_cast<lua_Number>(g_GetUS()));
    return 1;
}

int c_GetRandom(lua_State* state) {
    // The unsigned sum wraps at 2^32, so the result stays between 0 and 4294967295.
    const uint32_t value = g_GetMS() + static_cast<uint32_t>(g_GetRandom());
    lua_pushnumber(state, static_cast<lua_Number>(value));
    return 1;
}

// Tells this run's sessions from those of runs before it. Drawn at random, once: the pages must
// not read the pid file (the daemon's lock on it would end with their close of it), and the
// stamp need not tell every user the daemon's pid.
int c_GetRunStamp(lua_State* state) {
    // A static local is initialised once, even with several threads calling, so every state of the
    // process sees the same stamp.
    static const CStdStr stamp = [] {
        CStdStr drawn = g_GetSecureRandomHex(4);
        // Four random bytes make eight hex digits. Any other length means the draw failed, and the
        // substitute is padded to the same eight.
        if (drawn.size() != 8) {
            drawn.Format("%08x", static_cast<unsigned>(g_GetRandom()));
        }
        return drawn;
    }();
    g_LuaPushText(state, stamp);
    return 1;
}

// The system's sentence for an error number a file function of Lua gave ("No space left on
// device"), for a log line.
int c_ErrorText(lua_State* state) {
    const int code = static_cast<int>(luaL_optinteger(state, 1, 0));
    g_LuaPushText(state, CStdStr(code != 0 ? std::generic_category().message(code)
                                           : std::string("unknown error")));
    return 1;
}

int c_GetServerID(lua_State* state) {
    g_LuaPushText(state, global_option_text(GlobalOption::ServerPassword));
    return 1;
}

// The state of one directory iteration, kept in a full userdata that the iterator closure holds
// as its upvalue; the collector releases an iteration a script left early.
struct DirectoryIteration {
    // Default construction makes this the end iterator, so an iteration that was never opened can
    // still be stepped and destroyed.
    fs::directory_iterator current;
    bool directories_only = false;
};

DirectoryIteration* iteration_of(lua_State* state) {
    return static_cast<DirectoryIteration*>(lua_touserdata(state, lua_upvalueindex(1)));
}

int release_iteration(lua_State* state) {
    auto* iteration =
        static_cast<DirectoryIteration*>(luaL_checkudata(state, 1, kDirectoryIterationType));
    // Lua frees the block itself but knows nothing of C++ destructors. The object is therefore
    // destroyed in place and must not be deleted.
    iteration->~DirectoryIteration();
    return 0;
}

int directory_iterator_step(lua_State* state) {
    DirectoryIteration* iteration = iteration_of(state);
    const fs::directory_iterator end;
    std::error_code error;
    while (iteration->current != end) {
        // Copied out because the increment below moves the iterator on before the entry's name is
        // used.
        const fs::directory_entry entry = *iteration->current;
        const fs::file_status status = entry.status(error);
        const bool is_directory = !error && fs::is_directory(status);
        const bool is_file = !error && fs::is_regular_file(status);
        // Advancing before any return makes the next call start at the following entry. If it
        // fails, the current entry is still delivered and the loop ends after it.
        iteration->current.increment(error);
        if (error) {
            iteration->current = end;
        }
        if (!(is_directory || (is_file && !iteration->directories_only))) {
            continue;
        }
        const std::string name = entry.path().filename().string();
        if (iteration->directories_only) {
            lua_pushlstring(state, name.data(), name.size());
            return 1;
        }
        // The first value is false for a file; a generic for loop stops at nil only, so files do
        // not end it.
        lua_pushboolean(state, is_directory);
        lua_pushlstring(state, name.data(), name.size());
        lua_pushboolean(state, !name.empty() && name[0] == '.');
        return 3;
    }
    return 0;
}

int open_iteration(lua_State* state, bool directories_only) {
    const char* path = strict_path(state);
    void* memory = lua_newuserdata(state, sizeof(DirectoryIteration));
    // Constructed before the metatable is attached, so __gc cannot run on raw memory.
    auto* iteration = new (memory) DirectoryIteration();
    iteration->directories_only = directories_only;
    // True just the first time in a Lua state; later calls push the metatable that already carries
    // __gc.
    if (luaL_newmetatable(state, kDirectoryIterationType)) {
        lua_pushcfunction(state, release_iteration);
        lua_setfield(state, -2, "__gc");
    }
    lua_setmetatable(state, -2);
    std::error_code error;
    // Scripts get nil instead of an iterator when the folder cannot be opened. The unused userdata
    // is left to the collector.
    if (!fs::is_directory(path, error)) {
        lua_pushnil(state);
        return 1;
    }
    iteration->current = fs::directory_iterator(path, error);
    if (error) {
        lua_pushnil(state);
        return 1;
    }
    // The userdata is on top again here and becomes upvalue 1, where iteration_of looks for it.
    lua_pushcclosure(state, directory_iterator_step, 1);
    return 1;
}

int c_GetFileDir(lua_State* state) { return open_iteration(state, false); }

int c_GetDir(lua_State* state) { return open_iteration(state, true); }

// Unlike the iterators, this builds the complete list at once, with rows such as {isdir=true,
// dir="/etc"}. An error ends the list early and the rows gathered so far are returned.
int c_GetRootDir(lua_State* state) {
    lua_newtable(state);
    std::error_code error;
    fs::directory_iterator entries("/", error);
    int index = 1;
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        std::error_code type_error;
        const bool is_directory = entries->is_directory(type_error);
        if (type_error) {
            break;
        }
        const std::string dir = "/" + entries->path().filename().string();
        lua_newtable(state);
        lua_pushboolean(state, is_directory);
        lua_setfield(state, -2, "isdir");
        lua_pushlstring(state, dir.data(), dir.size());
        lua_setfield(state, -2, "dir");
        lua_rawseti(state, -2, index++);
    }
    return 1;
}

// Where the page's request comes from: "own", "foreign" or "unnamed" (g_RequestOrigin), the
// same test the server's uploads take.
int c_RequestOrigin(lua_State* state) {
    const CStdStr head = g_LuaGlobalText(state, "strHead");
    // Each case pushes exactly one string, which the return count below depends on; a new origin
    // needs its own case.
    switch (g_RequestOrigin(head, g_LuaGlobalBool(state, "_UseSSL"))) {
        case RequestOrigin::Own:
            lua_pushstring(state, "own");
            break;
        case RequestOrigin::Foreign:
            lua_pushstring(state, "foreign");
            break;
        case RequestOrigin::Unnamed:
            lua_pushstring(state, "unnamed");
            break;
    }
    return 1;
}

const LuaFunctionRow kCommonWebClientRows[] = {
    {"md5", md5},
    {"sha2", sha2},
    {"c_GetAppPath", c_GetAppPath},
    {"c_IsDir", c_IsDir},
    {"c_MkDir", c_MkDir},
    {"c_Chmod", c_Chmod},
    {"c_RemoveFile", c_RemoveFile},
    {"c_FileExist", c_FileExist},
    {"c_GetFileTime", c_GetFileTime},
    {"c_GetTimeMS", c_GetTimeMS},
    {"c_GetTimeUS", c_GetTimeUS},
    {"c_GetRandom", c_GetRandom},
    {"c_GetServerID", c_GetServerID},
    {"c_GetRunStamp", c_GetRunStamp},
    {"c_ErrorText", c_ErrorText},
    {"c_GetFileDir", c_GetFileDir},
    {"c_RequestOrigin", c_RequestOrigin},
};

// Differs from the web client's table in offering the recursive c_RemoveFileDir, c_GetDir and
// c_GetRootDir, but not c_RemoveFile. c_IsValidDir is a second name for c_IsDir.
const LuaFunctionRow kCommonAdministrationRows[] = {
    {"md5", md5},
    {"sha2", sha2},
    {"c_GetAppPath", c_GetAppPath},
    {"c_IsDir", c_IsDir},
    {"c_IsValidDir", c_IsDir},
    {"c_MkDir", c_MkDir},
    {"c_Chmod", c_Chmod},
    {"c_RemoveFileDir", c_RemoveFileDir},
    {"c_FileExist", c_FileExist},
    {"c_GetFileTime", c_GetFileTime},
    {"c_GetTimeMS", c_GetTimeMS},
    {"c_GetTimeUS", c_GetTimeUS},
    {"c_GetRandom", c_GetRandom},
    {"c_GetServerID", c_GetServerID},
    {"c_GetRunStamp", c_GetRunStamp},
    {"c_ErrorText", c_ErrorText},
    {"c_GetDir", c_GetDir},
    {"c_GetFileDir", c_GetFileDir},
    {"c_GetRootDir", c_GetRootDir},
    {"c_RequestOrigin", c_RequestOrigin},
};

}  // namespace

LuaFunctionFamily g_CommonWebClientFunctions() { return g_LuaFamily(kCommonWebClientRows); }

LuaFunctionFamily g_CommonAdministrationFunctions() {
    return g_LuaFamily(kCommonAdministrationRows);
}
