/*
 * Gives a web page's Lua script its file manager: listing, changing, creating, renaming, moving,
 * copying and deleting folders and files of a user. Each c_ function builds a WebFileCall, reads
 * its arguments by position, and returns no result at all unless the services it needs are valid
 * and the named user passes IsSessionUser; past that point it answers with a result code. The work
 * goes to call.files, while call.connections holds per-session state: last folder, last file, and
 * old and new path. That state is written before the matching event is raised, so the order of
 * these calls matters. The functions for several names run the same per-name steps in a loop.
 */
#include "script/file_manager_functions.h"

#include "script/lua_args.h"
#include "script/web_file_call.h"
#include "script/web_file_events.h"

namespace {

// Positions in the HTTP event table.
enum WebEvent : int {
    // The values are passed to the event interface as plain integers, so they must stay equal to
    // the table positions. The two Before values go to BeforeWebEvent, which can veto a deletion;
    // the others go to DoWebEvent once the outcome is known.
    kOnDirDeleted = 2,
    kOnFileBanned = 4,
    kOnFileDeleted = 5,
    kOnFileRenamed = 7,
    kBeforeFileDeleted = 23,
    kBeforeDirDeleted = 24,
};

constexpr char kCopyJob[] = "COPY";

// The 1 returned is the number of Lua results, not a status, so a caller can end with "return
// push_code(...)".
int push_code(lua_State* state, int code) {
    lua_pushinteger(state, code);
    return 1;
}

// The events of the domain, or null when the functions that need them must refuse.
IWebFileEvents* events_of(const WebFileCall& call) {
    IWebFileEvents* events = g_GetWebFileEvents();
    // A missing event interface and a domain without an event manager look the same to callers:
    // both give null.
    return events && events->HasEventManager(call.domain) ? events : nullptr;
}

// The session's last folder or last file, whichever a deletion of that kind names.
struct LastEntry {
    LastEntry(const WebFileCall& call, long session_id, bool folder)
        : call(call), session_id(session_id), folder(folder) {
        // The old value is read here, so a LastEntry has to be built before point_at_entry
        // overwrites it, and only after call.connections was found valid.
        remembered = folder ? call.connections->GetLastDir(session_id)
                            : call.connections->GetLastFile(session_id);
    }
    void Set(const CStdStr& path) const {
        if (folder) {
            call.connections->SetLastDir(session_id, path);
        } else {
            call.connections->SetLastFile(session_id, path);
        }
    }
    void Restore() const { Set(remembered); }

    // Held by reference: a LastEntry must not outlive the WebFileCall it was built from.
    const WebFileCall& call;
    long session_id;
    bool folder;
    CStdStr remembered;
};

// Points the session's last folder or file at the entry about to be deleted, so the events'
// variables name it.
void point_at_entry(const WebFileCall& call, const LastEntry& last, const CStdStr& user,
                    const CStdStr& name, const CStdStr& current) {
    CDirectory mapped;
    // Only the folder is mapped, with an empty name, and the entry's name is appended. When the
    // mapping fails, the session keeps the value it had.
    if (call.files->ConvertPathToLocal(current, "", user, mapped) == OK_RETURN) {
        last.Set(mapped.Path + "/" + name);
    }
}

int c_GetDirectoryList(lua_State* state) {
    WebFileCall call(state);
    const CStdStr user = g_LuaArgText(state, 1);
    if (!call.files.valid() || !call.IsSessionUser(user)) {
        return 0;
    }
    CStdStr listing;
    const int result =
        call.files->GetDirectoryListXML(user, "/", g_LuaArgText(state, 2), listing, false);
    // The listing's own code, so a page tells a refused or missing folder from an empty one.
    lua_pushinteger(state, result);
    g_LuaPushText(state, listing);
    return 2;
}

int c_ChangeDirectory(lua_State* state) {
    WebFileCall call(state);
    const CStdStr user = g_LuaArgText(state, 1);
    if (!call.files.valid() || !call.IsSessionUser(user)) {
        return 0;
    }
    CStdStr current = g_LuaArgText(state, 2);
    lua_pushinteger(state, call.files->ChangeDirectory(user, current, g_LuaArgText(state, 3)));
    // Pushed after the call, so the page gets current as ChangeDirectory left it, next to the
    // code.
    g_LuaPushText(state, current);
    return 2;
}

int c_MakeDirectory(lua_State* state) {
    WebFileCall call(state);
    const CStdStr user = g_LuaArgText(state, 1);
    const CStdStr name = g_LuaArgText(state, 2);
    const CStdStr current = g_LuaArgText(state, 3);
    if (!call.files.valid() || !call.connections.valid() || g_HoldsParentStep(name) ||
        g_HoldsParentStep(current) || !call.IsSessionUser(user)) {
        return 0;
    }
    const int code = call.files->MkDir(user, name, current);
    if (code == OK_RETURN) {
        CDirectory mapped;
        // The new folder can be mapped only once it exists. A failed mapping leaves the session's
        // last folder alone and does not change the answer, since the folder was made.
        if (call.files->ConvertPathToLocal(current, name, user, mapped) == OK_RETURN) {
            call.connections->SetLastDir(call.SessionId(g_LuaArgText(state, 4)), mapped.Path);
        }
    }
    return push_code(state, code);
}

int c_RemoveDirectory(lua_State* state) {
    WebFileCall call(state);
    const CStdStr user = g_LuaArgText(state, 1);
    const CStdStr name = g_LuaArgText(state, 2);
    const CStdStr current = g_LuaArgText(state, 3);
    // Chooses between folder and file for everything below: which remembered entry is used, which
    // event is asked and which deletion runs.
    const bool folder = g_LuaArgBool(state, 4);
    const CStdStr web_session_id = g_LuaArgText(state, 5);
    IWebFileEvents* events = events_of(call);
    if (!call.files.valid() || !call.connections.valid() || !events || g_HoldsParentStep(name) ||
        g_HoldsParentStep(current) || !call.IsSessionUser(user)) {
        return 0;
    }
    const LastEntry last(call, call.SessionId(web_session_id), folder);
    point_at_entry(call, last, user, name, current);
    // The event is asked while the session already names the entry. On a veto nothing is deleted,
    // the old value comes back and the page gets ERROR_NORMAL. Unlike remove_list, this function
    // raises no event after the deletion.
    if (!events->BeforeWebEvent(call.domain, folder ? kBeforeDirDeleted : kBeforeFileDeleted,
                                web_session_id)) {
        last.Restore();
        return push_code(state, ERROR_NORMAL);
    }
    const int result = folder ? call.files->DeleteDirWeb(user, name, current)
                              : call.files->DeleteFile(user, name, current);
    // After a deletion or a banned file the session goes on naming the entry; with any other
    // result the earlier value is put back.
    if (result != OK_RETURN && result != ERROR_BANNED_FILE) {
        last.Restore();
    }
    return push_code(state, result);
}

int c_RenameDirectory(lua_State* state) {
    WebFileCall call(state);
    const CStdStr user = g_LuaArgText(state, 1);
    if (!call.files.valid() || !call.connections.valid() || !call.IsSessionUser(user)) {
        return 0;
    }
    CStdStr old_local;
    CStdStr new_local;
    const int code = call.files->Rename(user, g_LuaArgText(state, 2), g_LuaArgText(state, 3),
                                        g_LuaArgText(state, 4), old_local, new_local);
    // The paths are recorded only for a rename that happened, so a failed one leaves those of the
    // previous operation in place.
    if (code == OK_RETURN) {
        const long session_id = call.SessionId(g_LuaArgText(state, 5));
        call.connections->SetOldFilePath(session_id, old_local);
        call.connections->SetNewFilePath(session_id, new_local);
    }
    return push_code(state, code);
}

// The arguments the move and copy functions share.
struct Transfer {
    // Fixes the argument order for all four move and copy functions. The second argument is a
    // single name for c_MoveFile and c_CopyFile, and a list for g_SplitNameList in the other two.
    explicit Transfer(lua_State* state)
        : user(g_LuaArgText(state, 1)),
          names(g_LuaArgText(state, 2)),
          source(g_LuaArgText(state, 3)),
          target(g_LuaArgText(state, 4)),
          web_session_id(g_LuaArgText(state, 5)) {}

    // For example, verb "Move", source "/a", name "x.txt", target "/b" and done true give: Move
    // file(folder) '/a/x.txt' to '/b' successfully.
    CStdStr LogLine(const char* verb, const CStdStr& name, bool done) const {
        return CStdStr(verb) + " file(folder) '" + source + "/" + name + "' to '" + target +
               (done ? "' successfully" : "' failed");
    }

    CStdStr user, names, source, target, web_session_id;
};

// Moves one name; on success records the rename paths.
int move_one(const WebFileCall& call, const Transfer& transfer, const CStdStr& name,
             long session_id) {
    CStdStr local;
    // A move takes two steps: RenameFrom fills in local, which RenameTo then needs as its source.
    // The last argument of RenameTo is false here and true in copy_one, which is what separates a
    // move from a copy.
    int code = call.files->RenameFrom(transfer.user, name, transfer.source, local);
    if (code != OK_RETURN) {
        return code;
    }
    CStdStr old_local;
    CStdStr new_local;
    code = call.files->RenameTo(transfer.user, local, name, transfer.target, old_local, new_local,
                                false);
    if (code != OK_RETURN) {
        return code;
    }
    // Both callers raise kOnFileRenamed after this returns OK_RETURN, so the paths are already in
    // the session by then.
    call.connections->SetOldFilePath(session_id, old_local);
    call.connections->SetNewFilePath(session_id, new_local);
    return OK_RETURN;
}

int c_MoveFile(lua_State* state) {
    WebFileCall call(state);
    const Transfer transfer(state);
    IWebFileEvents* events = events_of(call);
    if (!call.files.valid() || !call.connections.valid() || !events ||
        !call.IsSessionUser(transfer.user)) {
        return 0;
    }
    const int code =
        move_one(call, transfer, transfer.names, call.SessionId(transfer.web_session_id));
    if (code == OK_RETURN) {
        events->DoWebEvent(call.domain, kOnFileRenamed, transfer.web_session_id);
    }
    return push_code(state, code);
}

int c_MoveMultipleFile(lua_State* state) {
    WebFileCall call(state);
    const Transfer transfer(state);
    IWebFileEvents* events = events_of(call);
    if (!call.files.valid() || !call.connections.valid() || !call.log.valid() || !events ||
        !call.IsSessionUser(transfer.user)) {
        return 0;
    }
    const long session_id = call.SessionId(transfer.web_session_id);
    // Names are handled in order and the first failure ends the call with its code. With three
    // names and a failure on the second, the first stays moved and the third is not tried.
    for (const CStdStr& name : g_SplitNameList(transfer.names)) {
        const int code = move_one(call, transfer, name, session_id);
        // A refused move costs the client nothing: only a done one is kept past the cap.
        call.Log(transfer.LogLine("Move", name, code == OK_RETURN), session_id,
                 code == OK_RETURN ? CDomainLog::Cap::Exempt : CDomainLog::Cap::Applies,
                 transfer.user);
        if (code != OK_RETURN) {
            return push_code(state, code);
        }
        // Raised inside the loop because the next name overwrites the session's old and new paths.
        events->DoWebEvent(call.domain, kOnFileRenamed, transfer.web_session_id);
    }
    return push_code(state, OK_RETURN);
}

// Steps of one copy after the job check. logged is set when the failure deserves a log line.
int copy_one(const WebFileCall& call, const Transfer& transfer, const CStdStr& name,
             long session_id, bool& logged) {
    logged = false;
    CDirectory mapped;
    // Only the code matters here; mapped is not used further. A name that cannot be mapped returns
    // with logged still false, so it leaves no log line.
    int code = call.files->ConvertPathToLocal(transfer.source, name, transfer.user, mapped);
    if (code != OK_RETURN) {
        return code;
    }
    logged = true;
    CStdStr local;
    code = call.files->RenameFrom(transfer.user, name, transfer.source, local);
    if (code != OK_RETURN) {
        return code;
    }
    CStdStr old_local;
    CStdStr new_local;
    // The session's last command reads COPY just while RenameTo runs. It is cleared before the
    // result is looked at, so a failed copy does not leave it set.
    call.connections->ChangeLastCommand(session_id, kCopyJob);
    code = call.files->RenameTo(transfer.user, local, name, transfer.target, old_local, new_local,
                                true);
    call.connections->ChangeLastCommand(session_id, "");
    if (code == OK_RETURN) {
        call.connections->SetOldFilePath(session_id, old_local);
        call.connections->SetNewFilePath(session_id, new_local);
    }
    return code;
}

int c_CopyFile(lua_State* state) {
    WebFileCall call(state);
    const Transfer transfer(state);
    // An event manager is required as for a move, although copying raises no event itself.
    if (!call.files.valid() || !call.connections.valid() || !events_of(call) ||
        !call.IsSessionUser(transfer.user)) {
        return 0;
    }
    const long session_id = call.SessionId(transfer.web_session_id);
    if (!call.connections->CanZipUnzip(session_id)) {
        return push_code(state, ERROR_CANNOT_OPERATE);
    }
    // Needed only to satisfy copy_one: a single copy writes no log line here.
    bool logged = false;
    return push_code(state, copy_one(call, transfer, transfer.names, session_id, logged));
}

int c_CopyMultipleFile(lua_State* state) {
    WebFileCall call(state);
    const Transfer transfer(state);
    if (!call.files.valid() || !call.connections.valid() || !call.log.valid() || !events_of(call) ||
        !call.IsSessionUser(transfer.user)) {
        return 0;
    }
    const long session_id = call.SessionId(transfer.web_session_id);
    // Checked once for the whole list, before the first copy; the loop does not ask again between
    // names.
    if (!call.connections->CanZipUnzip(session_id)) {
        return push_code(state, ERROR_CANNOT_OPERATE);
    }
    for (const CStdStr& name : g_SplitNameList(transfer.names)) {
        bool logged = false;
        const int code = copy_one(call, transfer, name, session_id, logged);
        if (logged) {
            call.Log(transfer.LogLine("Copy", name, code == OK_RETURN), session_id);
        }
        // As with moves, the first failure ends the call, and copies already made stay.
        if (code != OK_RETURN) {
            return push_code(state, code);
        }
    }
    return push_code(state, OK_RETURN);
}

// What differs between removing the folders and the files of a list.
struct RemovalKind {
    // Also selects DeleteDirWeb or DeleteFile, and whether the last folder or the last file is
    // remembered.
    bool folder;
    int before_event;
    int after_event;
    const char* noun;
};
const RemovalKind kFolderRemoval{true, kBeforeDirDeleted, kOnDirDeleted, "folder"};
const RemovalKind kFileRemoval{false, kBeforeFileDeleted, kOnFileDeleted, "file"};

// Works through one list; returns 1 when it got through, else the code to answer with.
int remove_list(const WebFileCall& call, IWebFileEvents& events, const RemovalKind& kind,
                const CStdStr& user, const CStdStr& list, const CStdStr& current,
                const CStdStr& web_session_id, long session_id) {
    bool first = true;
    for (const CStdStr& name : g_SplitNameList(list)) {
        // The first turn is used up before the event is asked. If the first of two names is
        // vetoed, a missing permission on the second counts as a later one and does not end the
        // call.
        const bool is_first = first;
        first = false;
        // Built anew for each name, so Restore goes back to what the previous round left. After
        // "a" is deleted and "b" is vetoed, the session names "a" again, not the entry from before
        // the call.
        const LastEntry last(call, session_id, kind.folder);
        point_at_entry(call, last, user, name, current);
        if (!events.BeforeWebEvent(call.domain, kind.before_event, web_session_id)) {
            last.Restore();
            // A veto skips just this name and does not show in the answer: a list whose names are
            // all vetoed still ends with OK_RETURN.
            continue;
        }
        const int result = kind.folder ? call.files->DeleteDirWeb(user, name, current)
                                       : call.files->DeleteFile(user, name, current);
        const CStdStr line = CStdStr("Remove ") + kind.noun + " '" + name + "' ";
        if (result == OK_RETURN) {
            // The after event runs while the session still names the deleted entry.
            events.DoWebEvent(call.domain, kind.after_event, web_session_id);
            call.Log(line + "successfully", session_id, CDomainLog::Cap::Exempt, user);
        } else if (result == ERROR_BANNED_FILE) {
            // A banned file ends the whole list, and the session is left naming it for this event.
            events.DoWebEvent(call.domain, kOnFileBanned, web_session_id);
            call.Log(line + "failed", session_id);
            return ERROR_BANNED_FILE;
        } else if (result == ERROR_NO_PERM) {
            // A refusal of the first name ends the call; later ones are passed over.
            if (is_first) {
                call.Log(line + "failed", session_id);
                return ERROR_NO_PERM;
            }
        } else {
            last.Restore();
        }
    }
    return OK_RETURN;
}

int c_RemoveMultipleFile(lua_State* state) {
    WebFileCall call(state);
    const CStdStr user = g_LuaArgText(state, 1);
    const CStdStr folders = g_LuaArgText(state, 2);
    const CStdStr file_names = g_LuaArgText(state, 3);
    const CStdStr current = g_LuaArgText(state, 4);
    const CStdStr web_session_id = g_LuaArgText(state, 5);
    IWebFileEvents* events = events_of(call);
    if (!call.files.valid() || !call.connections.valid() || !call.log.valid() || !events ||
        g_HoldsParentStep(folders) || g_HoldsParentStep(file_names) || g_HoldsParentStep(current) ||
        !call.IsSessionUser(user)) {
        return 0;
    }
    const long session_id = call.SessionId(web_session_id);
    // Folders go first. If their list ends with a code other than OK_RETURN, the files are not
    // touched and that code is the answer.
    for (const RemovalKind* kind : {&kFolderRemoval, &kFileRemoval}) {
        const int code =
            remove_list(call, *events, *kind, user, kind->folder ? folders : file_names, current,
                        web_session_id, session_id);
        if (code != OK_RETURN) {
            return push_code(state, code);
        }
    }
    return push_code(state, OK_RETURN);
}

// The strings are the names Lua scripts call, so changing one breaks the pages that use it. A new
// function becomes reachable only through a row here.
const LuaFunctionRow kFileManagerRows[] = {
    {"c_GetDirectoryList", c_GetDirectoryList}, {"c_ChangeDirectory", c_ChangeDirectory},
    {"c_MakeDirectory", c_MakeDirectory},       {"c_RemoveDirectory", c_RemoveDirectory},
    {"c_RenameDirectory", c_RenameDirectory},   {"c_MoveFile", c_MoveFile},
    {"c_MoveMultipleFile", c_MoveMultipleFile}, {"c_CopyFile", c_CopyFile},
    {"c_CopyMultipleFile", c_CopyMultipleFile}, {"c_RemoveMultipleFile", c_RemoveMultipleFile},
};

}  // namespace

LuaFunctionFamily g_FileManagerFunctions() { return g_LuaFamily(kFileManagerRows); }
