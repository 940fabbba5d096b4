#include "script/file_content_functions.h"

#include <exception>
#include <functional>
#include <string>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "core/ed2k_hash.h"
#include "core/file_lock.h"
#include "core/global_function.h"
#include "core/thumbnail.h"
#include "core/thumbnail_queue.h"
#include "script/lua_args.h"
#include "script/web_file_call.h"
#include "script/web_file_events.h"

namespace {

constexpr int kThumbnailSize = 120;
// The registry keys of the checksum permission of a page's state, and of its file reads.
const char kChecksumStopKey = 0;
const char kFileReadsKey = 0;
constexpr char kNoThumbnail[] = "error";

int server_option(int index) {
    if (!CSingletonBase<CGlobalOptionManager>::exists()) {
        return 0;
    }
    return CSingletonBase<CGlobalOptionManager>::instance()->GetOptionVal(index);
}

// The arguments user, path and current folder most of these functions take.
struct FileArgs {
    explicit FileArgs(lua_State* state)
        : user(g_LuaArgText(state, 1)),
          path(g_LuaArgText(state, 2)),
          current(g_LuaArgText(state, 3)) {}

    bool Unsafe() const { return g_HoldsParentStep(path) || g_HoldsParentStep(current); }

    CStdStr user, path, current;
};

// A thumbnail made since the picture last changed; another user's change of a shared picture
// drops only his own thumbnail.
bool thumbnail_current(const CStdStr& thumbnail, const CStdStr& picture) {
    struct stat made {};
    struct stat changed {};
    return ::stat(thumbnail.c_str(), &made) == 0 && ::stat(picture.c_str(), &changed) == 0 &&
           made.st_mtime >= changed.st_mtime;
}

int c_GetFileContent(lua_State* state) {
    WebFileCall call(state);
    const FileArgs args(state);
    if (!call.files.valid() || !call.IsSessionUser(args.user)) {
        return 0;
    }
    CStdStr text;
    bool writable = false;
    int encoding = 0;
    CStdStr version;
    int code = ERROR_NO_ONLINE_EDIT;
    if (server_option(GlobalOption::EnableOnlineEdit) != 0) {
        code = call.files->GetFileContent(args.user, args.path, args.current, text, writable,
                                          encoding, version);
    }
    if (code == OK_RETURN) {
        lua_pushlightuserdata(state, const_cast<char*>(&kFileReadsKey));
        lua_rawget(state, LUA_REGISTRYINDEX);
        if (auto* reads = static_cast<PageFileReads*>(lua_touserdata(state, -1))) {
            reads->user = args.user;
            reads->bytes += static_cast<int64_t>(text.size());
        }
        lua_pop(state, 1);
    }
    lua_pushinteger(state, code);
    g_LuaPushText(state, text);
    lua_pushboolean(state, writable);
    lua_pushinteger(state, encoding);
    g_LuaPushText(state, version);
    return 5;
}

int c_CanOnlineEdit(lua_State* state) {
    lua_pushinteger(state, server_option(GlobalOption::EnableOnlineEdit));
    return 1;
}

int c_SetFileContent(lua_State* state) {
    WebFileCall call(state);
    const FileArgs args(state);
    if (!call.files.valid() || !call.IsSessionUser(args.user)) {
        return 0;
    }
    int code = ERROR_NO_PERM;
    CStdStr saved_version;
    if (server_option(GlobalOption::EnableOnlineEdit) != 0) {
        CStdStr text = g_LuaArgText(state, 4);
        const int encoding = static_cast<int>(g_LuaArgInt(state, 5));
        // A sixth argument is the version the editor opened: the save is refused when the file
        // no longer has it. An empty one (a version not known) never matches.
        if (lua_gettop(state) >= 6 && !lua_isnil(state, 6)) {
            code = call.files->SetFileContent(args.user, args.path, args.current, text, encoding,
                                              g_LuaArgText(state, 6), saved_version);
        } else {
            code = call.files->SetFileContent(args.user, args.path, args.current, text, encoding);
        }
    }
    lua_pushinteger(state, code);
    if (code == OK_RETURN && !saved_version.empty()) {
        g_LuaPushText(state, saved_version);
        return 2;
    }
    return 1;
}

int c_SetLastFile(lua_State* state) {
    WebFileCall call(state);
    const CStdStr web_session_id = g_LuaArgText(state, 1);
    if (!call.files.valid() || !call.connections.valid()) {
        return 0;
    }
    CConnection record;
    if (!call.connections->GetConnectionInfoById(web_session_id, record)) {
        return 0;
    }
    CStdStr local;
    const long session_id = call.SessionId(web_session_id);
    if (call.files->GetFile(record.m_strUser, g_LuaArgText(state, 2), g_LuaArgText(state, 3),
                            local) == OK_RETURN &&
        session_id != -1) {
        call.connections->SetLastFile(session_id, local);
    }
    return 0;
}

// The mapping of a file the user may read; false (with the code) otherwise.
bool map_readable(const WebFileCall& call, const FileArgs& args, CDirectory& mapped, int& code) {
    code = call.files->ConvertPathToLocal(args.current, args.path, args.user, mapped);
    if (code == OK_RETURN && !mapped.File_Read) {
        code = ERROR_NO_PERM;
    }
    return code == OK_RETURN;
}

int c_GetFileSize(lua_State* state) {
    WebFileCall call(state);
    const FileArgs args(state);
    if (!call.files.valid() || !call.IsSessionUser(args.user)) {
        return 0;
    }
    CStdStr size;
    CDirectory mapped;
    int code = OK_RETURN;
    // A size tells about a file's contents: only for a reader.
    if (map_readable(call, args, mapped, code)) {
        code = call.files->FileSize(args.user, args.path, args.current, size);
    }
    lua_pushinteger(state, code);
    g_LuaPushText(state, size);
    return 2;
}

// What is at a name, for the page that asks before an upload replaces anything: code 1 and the
// kind ("file" or "folder"), the size (-1 without the read right) and whether a transfer is
// writing the file now; -2 when nothing is there. Hidden names are told too, since an upload
// would replace them, but only to a user who may read or write there, and not to one who may
// not list the folder: for him a hidden name answers -1 with a fifth result true (withheld),
// whether anything is there or not.
int c_GetEntryState(lua_State* state) {
    WebFileCall call(state);
    const FileArgs args(state);
    if (!call.files.valid() || args.Unsafe() || !call.IsSessionUser(args.user)) {
        return 0;
    }
    CDirectory mapped;
    int code = args.path.empty()
                   ? ERROR_SYNTAX
                   : call.files->ConvertPathToLocal(args.current, args.path, args.user, mapped);
    // Decided before the mapping's own answer is used, which tells whether the name is there.
    const bool withheld = (code == OK_RETURN || code == ERROR_NO_FILE) &&
                          call.files->WithholdsEntry(args.user, args.current, args.path);
    if (withheld || (code == OK_RETURN && !mapped.File_Read && !mapped.File_Write)) {
        code = ERROR_NO_PERM;
    }
    struct stat info {};
    if (code == OK_RETURN && (mapped.Path.empty() || ::stat(mapped.Path.c_str(), &info) != 0)) {
        code = ERROR_NO_FILE;
    }
    const bool folder = code == OK_RETURN && S_ISDIR(info.st_mode);
    bool writing = false;
    if (code == OK_RETURN && S_ISREG(info.st_mode)) {
        const int fd = ::open(mapped.Path.c_str(),
                              O_RDONLY | O_CLOEXEC | O_NONBLOCK | g_NoFollowFlag(call.domain));
        if (fd >= 0) {
            writing = !CFileLock::CanShare(fd);
            ::close(fd);
        }
    }
    lua_pushinteger(state, code);
    g_LuaPushText(state, code != OK_RETURN ? "" : folder ? "folder" : "file");
    lua_pushinteger(state, code == OK_RETURN && !folder && mapped.File_Read ? info.st_size : -1);
    lua_pushboolean(state, writing);
    lua_pushboolean(state, withheld);
    return 5;
}

const std::function<bool()>* page_client_gone(lua_State* state) {
    lua_pushlightuserdata(state, const_cast<char*>(&kChecksumStopKey));
    lua_rawget(state, LUA_REGISTRYINDEX);
    const auto* client_gone = static_cast<const std::function<bool()>*>(lua_touserdata(state, -1));
    lua_pop(state, 1);
    return client_gone;
}

// The CRC-32 of a file's first bytes, so that the page continues an upload only onto a file
// that starts as the chosen one does. Under the rules of a read, as FTP's XCRC. The bytes are
// those the page asks after, the part of the file already on the server: never more than the
// file holds. A page on the shared workers gets no checksum.
int c_GetFileCRC32(lua_State* state) {
    WebFileCall call(state);
    const FileArgs args(state);
    if (!call.files.valid() || args.Unsafe() || !call.IsSessionUser(args.user)) {
        return 0;
    }
    const int64_t bytes = g_LuaArgInt(state, 4);
    const std::function<bool()>* client_gone = page_client_gone(state);
    CStdStr checksum;
    ChecksumLimits limits;
    limits.within_file = true;
    if (client_gone) {
        limits.stopped = *client_gone;
    }
    // An end of 0 would mean the whole file.
    const int code = bytes > 0 && client_gone
                         ? call.files->GetFileCRC32(args.user, args.path, 0, bytes, args.current,
                                                    checksum, limits)
                         : ERROR_NORMAL;
    lua_pushinteger(state, code);
    g_LuaPushText(state, code == OK_RETURN ? checksum : CStdStr());
    return 2;
}

// Hands the picture to the thumbnail queue; true when asking again later may find the
// thumbnail: it is being made, or the queue has no room now.
bool queue_thumbnail(const WebFileCall& call, const FileArgs& args, const CStdStr& picture,
                     const CStdStr& file, long session_id) {
    struct stat info {};
    if (!g_IsImagefile(picture) || ::stat(picture.c_str(), &info) != 0) {
        return false;
    }
    const std::string version = std::to_string(info.st_size) + " " +
                                std::to_string(info.st_mtim.tv_sec) + "." +
                                std::to_string(info.st_mtim.tv_nsec);
    auto work = [domain = call.domain, shown = args.path, picture, file, session_id] {
        CStdStr path = picture;
        if (!g_MakeThumbimage(path, kThumbnailSize, file)) {
            return false;
        }
        g_AddWebResponseLog(domain, "Created thumbnail for the file '" + shown + "'. ", session_id);
        return true;
    };
    return CThumbnailQueue::Shared().Submit(g_ShareOwnerOfAccount(call.domain, args.user), file,
                                            version,
                                            std::move(work)) != CThumbnailQueue::Answer::kFailed;
}

// The thumbnail's name, or "error" when there is none now; a second result true when it is
// being made (or the queue is full) and the page may ask again shortly. The page never waits for
// a decode.
int c_MakeThumb(lua_State* state) {
    WebFileCall call(state);
    const FileArgs args(state);
    if (!call.files.valid() || args.Unsafe() || !call.IsSessionUser(args.user)) {
        return 0;
    }
    CStdStr answer = kNoThumbnail;
    bool later = false;
    try {
        CDirectory mapped;
        int code = OK_RETURN;
        if (server_option(GlobalOption::EnableThumbnail) != 0 &&
            map_readable(call, args, mapped, code)) {
            const CStdStr key = g_SlashPath(mapped.Path);
            const CStdStr file_name = g_ThumbnailName(call.domain, args.user, key);
            const CStdStr file = g_ThumbnailFile(file_name);
            if (file_name.empty()) {
                answer = kNoThumbnail;
            } else if (thumbnail_current(file, key)) {
                answer = "thumbimg/" + file_name;
            } else {
                later =
                    queue_thumbnail(call, args, key, file, call.SessionId(g_LuaArgText(state, 4)));
            }
        }
    } catch (const std::exception&) {
        answer = kNoThumbnail;
        later = false;
    }
    g_LuaPushText(state, answer);
    lua_pushboolean(state, later);
    return 2;
}

int c_DeleteThumb(lua_State* state) {
    WebFileCall call(state);
    const FileArgs args(state);
    if (!call.files.valid() || args.Unsafe() || !call.IsSessionUser(args.user)) {
        return 0;
    }
    CDirectory mapped;
    if (call.files->ConvertPathToLocal(args.current, args.path, args.user, mapped) == OK_RETURN) {
        g_DropThumbnail(call.domain, args.user, g_SlashPath(mapped.Path));
    }
    return 0;
}

int c_DoWebEvent(lua_State* state) {
    WebFileCall call(state);
    IWebFileEvents* events = g_GetWebFileEvents();
    if (!events || !events->HasEventManager(call.domain)) {
        return 0;
    }
    events->DoWebEvent(call.domain, static_cast<int>(g_LuaArgInt(state, 1)),
                       g_LuaArgText(state, 2));
    return 0;
}

int c_MakeED2kHash(lua_State* state) {
    WebFileCall call(state);
    const FileArgs args(state);
    if (!call.files.valid() || args.Unsafe() || !call.IsSessionUser(args.user)) {
        return 0;
    }
    CStdStr answer;
    CDirectory mapped;
    int code = OK_RETURN;
    // The digest tells about the contents: only for a reader.
    if (server_option(GlobalOption::EnableEd2kLink) != 0 &&
        map_readable(call, args, mapped, code)) {
        answer = g_MakeED2kHash(g_SlashPath(mapped.Path));
    }
    g_LuaPushText(state, answer);
    return 1;
}

const LuaFunctionRow kFileContentRows[] = {
    {"c_GetFileContent", c_GetFileContent}, {"c_CanOnlineEdit", c_CanOnlineEdit},
    {"c_SetFileContent", c_SetFileContent}, {"c_SetLastFile", c_SetLastFile},
    {"c_GetFileSize", c_GetFileSize},       {"c_MakeThumb", c_MakeThumb},
    {"c_DeleteThumb", c_DeleteThumb},       {"c_DoWebEvent", c_DoWebEvent},
    {"c_MakeED2kHash", c_MakeED2kHash},     {"c_GetFileCRC32", c_GetFileCRC32},
    {"c_GetEntryState", c_GetEntryState},
};

}  // namespace

LuaFunctionFamily g_FileContentFunctions() { return g_LuaFamily(kFileContentRows); }

void g_AllowPageChecksums(lua_State* state, const std::function<bool()>* client_gone) {
    lua_pushlightuserdata(state, const_cast<char*>(&kChecksumStopKey));
    if (client_gone) {
        lua_pushlightuserdata(state, const_cast<std::function<bool()>*>(client_gone));
    } else {
        lua_pushnil(state);
    }
    lua_rawset(state, LUA_REGISTRYINDEX);
}

void g_CountPageFileReads(lua_State* state, PageFileReads* reads) {
    lua_pushlightuserdata(state, const_cast<char*>(&kFileReadsKey));
    if (reads) {
        lua_pushlightuserdata(state, reads);
    } else {
        lua_pushnil(state);
    }
    lua_rawset(state, LUA_REGISTRYINDEX);
}
