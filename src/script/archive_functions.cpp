/*
 * Gives scripts functions to pack files, unpack an archive and create an empty file. Packing and
 * unpacking share one routine, which takes what differs from an ArchiveJob: the mark, the call and
 * the log text. Each function builds a WebFileCall from the Lua state and answers with no values
 * when a manager it needs is not valid or the user fails the session check. Past those checks, the
 * archive functions return a success flag and a message, and file creation returns a result code.
 */
#include "script/archive_functions.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "core/name_validation.h"
#include "script/lua_args.h"
#include "script/web_file_call.h"

namespace {

constexpr size_t kMaxNewFileName = 256;
constexpr char kJobPending[] = "another operation is pending, please try it later.";

// What differs between packing and unpacking.
struct ArchiveJob {
    // Set as the session's last command while the job runs.
    const char* mark;
    // Both jobs share this signature; unpacking ignores the sources.
    bool (*run)(CUserFileManager& files, const CStdStr& user, const CStdStr& current,
                const CStdStr& archive, const CStdStr& sources, CStdStr& message);
    CStdStr (*describe)(const CStdStr& archive, const CStdStr& sources);
};

const ArchiveJob kZip{"ZIP",
                      [](CUserFileManager& files, const CStdStr& user, const CStdStr& current,
                         const CStdStr& archive, const CStdStr& sources, CStdStr& message) {
                          return files.ZipFile(user, current, archive, sources, message);
                      },
                      [](const CStdStr& archive, const CStdStr& sources) {
                          // Only this copy for the log is changed: "a||b" is logged as "a,b",
                          // while the job gets the sources with their original separator.
                          CStdStr listed = sources;
                          listed.Replace("||", ",");
                          return "Compress files(folders) '" + listed + "' into '" + archive + "'";
                      }};

const ArchiveJob kUnzip{
    "UNZIP",
    [](CUserFileManager& files, const CStdStr& user, const CStdStr& current, const CStdStr& archive,
       const CStdStr&,
       CStdStr& message) { return files.UnzipFile(user, current, archive, message); },
    [](const CStdStr& archive, const CStdStr&) { return "Decompress file '" + archive + "'"; }};

// Arguments: user, current folder, archive, then the sources (zip only) and the web session id.
int run_job(lua_State* state, const ArchiveJob& job, int session_argument) {
    WebFileCall call(state);
    const CStdStr user = g_LuaArgText(state, 1);
    const CStdStr current = g_LuaArgText(state, 2);
    const CStdStr archive = g_LuaArgText(state, 3);
    // The position of the session id tells the two forms apart: at 5 the sources stand at 4, at 4
    // there are none.
    const CStdStr sources = session_argument == 5 ? g_LuaArgText(state, 4) : CStdStr();
    if (!call.files.valid() || !call.connections.valid() || !call.log.valid() ||
        g_HoldsParentStep(current) || !call.IsSessionUser(user)) {
        // No values reach the script here, unlike a job that ran and failed, which returns false
        // and a message.
        return 0;
    }
    const long session_id = call.SessionId(g_LuaArgText(state, session_argument));
    bool done = false;
    CStdStr message;
    if (call.connections->CanZipUnzip(session_id)) {
        call.connections->ChangeLastCommand(session_id, job.mark);
        done = job.run(*call.files.get(), user, current, archive, sources, message);
        // Cleared after success and failure alike, so that the mark does not outlast the job.
        call.connections->ChangeLastCommand(session_id, "");
    } else {
        message = kJobPending;
    }
    const CStdStr what = job.describe(archive, sources);
    // A job refused as pending is logged as a failure too, with that text as the reason.
    call.Log(done ? what + " successfully" : what + " failed: " + message, session_id);
    lua_pushboolean(state, done);
    g_LuaPushText(state, message);
    return 2;
}

int c_ZipFile(lua_State* state) { return run_job(state, kZip, 5); }

int c_UnzipFile(lua_State* state) { return run_job(state, kUnzip, 4); }

// Reads leading octal digits: "644" goes through 6, 52 and 420, which is 0644. Reading stops at
// the first other character, and the mask keeps the permission bits with set-user-id, set-group-id
// and sticky.
mode_t new_file_mode(const CStdStr& text) {
    mode_t mode = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') {
            break;
        }
        mode = static_cast<mode_t>(mode * 8 + static_cast<mode_t>(c - '0'));
    }
    return mode & 07777;
}

// A single entry name: no separator, not "." or "..".
bool plain_name(const CStdStr& name) {
    return name.find_first_of("/\\") == std::string::npos && name != "." && name != "..";
}

// The tests that need just the strings come first; the folder is then mapped to its local path,
// and its write right and the user's file mask are checked before anything is created on disk.
int new_file(WebFileCall& call, const CStdStr& user, const CStdStr& name, const CStdStr& current) {
    if (name.empty() || name.size() > kMaxNewFileName || !plain_name(name) ||
        g_HoldsParentStep(current)) {
        return ERROR_NORMAL;
    }
    if (!g_NewNameAllowed(name)) {
        return ERROR_SYNTAX;
    }
    CDirectory folder;
    const int mapped = call.files->ConvertPathToLocal(current, "", user, folder);
    if (mapped != OK_RETURN) {
        return mapped;
    }
    if (!folder.File_Write) {
        return ERROR_NO_PERM;
    }
    if (call.files->CheckuserFileMask(user, name)) {
        return ERROR_BANNED_FILE;
    }
    const CStdStr local = folder.Path + "/" + name;
    // Made exclusively, so an entry that appears after a test is never truncated or followed.
    const int descriptor =
        ::open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        // With O_EXCL a symbolic link of that name also gives EEXIST, even when its target does
        // not exist.
        return errno == EEXIST ? ERROR_FILE_EXIST : ERROR_NORMAL;
    }
    ::close(descriptor);
    CStdStr mode_text;
    // Without the option manager, or with an empty option, the file gets 0600. The mode is set by
    // chmod because the umask would cut the one given to open.
    if (CSingletonBase<CGlobalOptionManager>::exists()) {
        mode_text = CSingletonBase<CGlobalOptionManager>::instance()->GetOptionStr(
            GlobalOption::DefaultFilePerm);
    }
    ::chmod(local.c_str(), new_file_mode(mode_text.empty() ? CStdStr("0600") : mode_text));
    return OK_RETURN;
}

int c_CreateNewFile(lua_State* state) {
    WebFileCall call(state);
    const CStdStr user = g_LuaArgText(state, 1);
    if (!call.files.valid() || !call.IsSessionUser(user)) {
        return 0;
    }
    // The name is the second argument and the folder the third, while the archive functions take
    // the folder second.
    lua_pushinteger(state, new_file(call, user, g_LuaArgText(state, 2), g_LuaArgText(state, 3)));
    return 1;
}

const LuaFunctionRow kArchiveRows[] = {
    {"c_ZipFile", c_ZipFile},
    {"c_UnzipFile", c_UnzipFile},
    {"c_CreateNewFile", c_CreateNewFile},
};

}  // namespace

LuaFunctionFamily g_ArchiveFunctions() { return g_LuaFamily(kArchiveRows); }
