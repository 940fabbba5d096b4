/*
 * Lets scripts delete, copy and reset single users and groups of a domain and give them folders.
 * Each call reads its Lua arguments, gets the domain's account manager through writer, and returns
 * no value when that manager is not valid. Checks of the record, the names and the paths come
 * before the one store call, except in resets, which ask whether the account exists only after a
 * failure. A SaveWatch made just before the store call then decides whether a refusal is told as a
 * failed file write or with the store's own reason. Deletions, copies and added folders that
 * succeed also go to the log through account_log.
 */
#include "script/user_change_functions.h"

#include <cctype>

#include "core/xml_file.h"
#include "script/admin_folder_rules.h"
#include "script/lua_args.h"
#include "script/lua_rows.h"
#include "script/save_watch.h"
#include "script/user_admin_checks.h"

namespace user_admin {
namespace {

// Why a change of several account records was refused, for a page: the write that failed, or
// the database store's reason.
CStdStr change_refusal(const SaveWatch& watch, const CStdStr& what, bool name_kept = true) {
    // The file failure is asked for first, as it has its own error text and advice; only without
    // one does the store's reason stand. A caller passes a watch made before its store call, so
    // that the watch covers that write.
    if (watch.failed()) {
        return what +
               ": the account files could not be written: " + g_SaveErrorText(g_XmlSaveError()) +
               ". Free some room on the disk and try again." +
               (name_kept ? kept_changes() : CStdStr());
    }
    return store_refusal(what, name_kept);
}

// The members a refused group deletion took out of the group and could not put back, as the end
// of the page's sentence; "" when it put every one back.
CStdStr members_left() {
    // Has to be read after the refused deletion, which is what fills the list.
    const std::vector<CStdStr> members = g_StoreKeptUsers();
    if (members.empty()) {
        return CStdStr();
    }
    CStdStr names;
    for (const CStdStr& member : members) {
        // The separator goes before every name but the first, so ann and bob give "ann, bob".
        names += (names.empty() ? "" : ", ") + member;
    }
    return " These members had left the group before the refusal and could not be put back, so "
           "they are out of it now: " +
           names + ".";
}

// Deletes a user or a group through its manager's call; nil when there is no such record.
template <typename Exists, typename Delete>
int delete_account(lua_State* state, const char* kind, const char* logged, Exists exists,
                   Delete remove) {
    const CStdStr domain = g_LuaArgText(state, 1);
    const CStdStr name = g_LuaArgText(state, 2);
    AccountManagers::PTR users = writer(state, domain);
    // Validity is tested first, because the manager is dereferenced for the lookup. Returning 0
    // pushes no values, which a script reads as nil, so a missing record and a domain the caller
    // may not change look the same to it.
    if (!users.valid() || !exists(*users.get(), name)) {
        return 0;
    }
    const SaveWatch watch;
    if (!remove(*users.get(), name)) {
        // A group passes false for name_kept, which leaves out the kept_changes sentence;
        // members_left tells instead what became of its members. A user keeps the sentence and has
        // no members to report.
        const bool group = CStdStr(kind) == "Group";
        return refuse(
            state, change_refusal(watch, CStdStr(kind) + " " + name + " was not deleted", !group) +
                       (group ? members_left() : CStdStr()));
    }
    account_log(state, CStdStr(" deleted ") + logged + " '" + name, domain);
    lua_pushboolean(state, 1);
    return 1;
}

// The shared template does the work; the lambda picks the manager's call, and the two texts are
// the kind as it opens a refusal and as the log line has it.
int c_DeleteUser(lua_State* state) {
    return delete_account(
        state, "User", "user", user_exists,
        [](CUserManager& users, const CStdStr& name) { return users.DeleteUser(name); });
}

int c_DeleteGroup(lua_State* state) {
    return delete_account(
        state, "Group", "group", group_exists,
        [](CUserManager& users, const CStdStr& name) { return users.DeleteGroup(name); });
}

// The answer of c_CopyUser and c_CopyGroup once the store was asked: 1 and the log line, or,
// for a copy the store refused, 0 and why, with nothing logged.
int copy_answer(lua_State* state, bool added, const SaveWatch& watch, const char* kind,
                const CStdStr& source, const CStdStr& target, const CStdStr& domain) {
    // Both callers pass a fixed kind, "user" or "group", so the text is not empty and its first
    // character can be changed below.
    const CStdStr what = kind;
    if (!added) {
        CStdStr named = what + " " + target + " was not made";
        // The kind is lower case for the log line but opens a sentence here: "user bob was not
        // made" becomes "User bob was not made". The cast to unsigned char is needed because
        // toupper is undefined for negative values other than EOF.
        named[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(named[0])));
        lua_pushinteger(state, 0);
        g_LuaPushText(state, change_refusal(watch, named));
        return 2;
    }
    account_log(state, " copied a " + what + " from '" + source + "' to '" + target, domain);
    lua_pushinteger(state, 1);
    return 1;
}

// Answers 1 for a copy made, 0 and a reason for a refusal, -1 when the source cannot be read and
// -2 when the target name is taken. The tests run in the order source, target, name rules, folder
// rules, so a call that fails several of them reports the first.
int c_CopyUser(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    const CStdStr source = trimmed_arg(state, 2);
    const CStdStr target = trimmed_arg(state, 3);
    AccountManagers::PTR users = writer(state, domain);
    if (!users.valid()) {
        return 0;
    }
    CUser copy;
    if (!users->GetUserCopy(source, copy, true)) {
        lua_pushinteger(state, -1);
        return 1;
    }
    if (user_exists(*users.get(), target)) {
        lua_pushinteger(state, -2);
        return 1;
    }
    CStdStr refusal = account_name_refusal(target, "user");
    // The folder rules are asked only when the name passed, so a page gets one reason at a time.
    // They apply although the folders are stored already, since the copy would give them to
    // another account.
    if (refusal.empty()) {
        refusal = folders_refusal(state, copy.Folder);
    }
    if (!refusal.empty()) {
        lua_pushinteger(state, 0);
        g_LuaPushText(state, refusal);
        return 2;
    }
    copy.UserName = target;
    // Traffic, counters and last login belong to the source account's past, so the new account
    // starts without them. The fields not reset here go to AddUser as GetUserCopy filled them, so
    // a new statistics field needs a line here too.
    copy.TotalReceivedBytes = copy.TotalSentBytes = 0;
    copy.LoginCount = copy.FileDownload = copy.FileUpload = 0;
    copy.FailedDownload = copy.FailedUpload = 0;
    copy.LastLoginIp.clear();
    copy.LastLoginTime.clear();
    const SaveWatch watch;
    const bool added = users->AddUser(copy);
    return copy_answer(state, added, watch, "user", source, target, domain);
}

// Same answers and order of tests as c_CopyUser, with group_capitals_refusal as one more test
// between the name rules and the folder rules.
int c_CopyGroup(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    const CStdStr source = trimmed_arg(state, 2);
    const CStdStr target = trimmed_arg(state, 3);
    AccountManagers::PTR users = writer(state, domain);
    if (!users.valid()) {
        return 0;
    }
    CGroup copy;
    if (!users->GetGroupCopy(source, copy)) {
        lua_pushinteger(state, -1);
        return 1;
    }
    if (group_exists(*users.get(), target)) {
        lua_pushinteger(state, -2);
        return 1;
    }
    CStdStr refusal = account_name_refusal(target, "group");
    if (refusal.empty()) {
        refusal = group_capitals_refusal(*users.get(), target);
    }
    if (refusal.empty()) {
        refusal = folders_refusal(state, copy.Folder);
    }
    if (!refusal.empty()) {
        lua_pushinteger(state, 0);
        g_LuaPushText(state, refusal);
        return 2;
    }
    // The new name must be set before AddGroup, as the record still carries the source's name
    // until then. The counters are cleared for the same reason as in a user copy.
    copy.Group_Name = target;
    copy.Total_Receive_Bytes = copy.Total_Send_Bytes = 0;
    copy.Login_Count = copy.File_Download = copy.File_Upload = 0;
    copy.Failed_Download = copy.Failed_Upload = 0;
    const SaveWatch watch;
    const bool added = users->AddGroup(copy);
    return copy_answer(state, added, watch, "group", source, target, domain);
}

// A reset through reset(users, name): true, or false and why nothing was stored; nothing for a
// caller who may not change the domain. what names the reset ("The statistics of user bob").
template <typename Exists, typename Reset>
int reset_account(lua_State* state, const char* kind, const char* what, Exists exists,
                  Reset reset) {
    const CStdStr domain = g_LuaArgText(state, 1);
    const CStdStr name = g_LuaArgText(state, 2);
    AccountManagers::PTR users = writer(state, domain);
    if (!users.valid()) {
        return 0;
    }
    // The reset is tried without looking the account up first; the tests after it only find the
    // right words for a failure.
    const SaveWatch watch;
    if (reset(*users.get(), name)) {
        lua_pushboolean(state, 1);
        return 1;
    }
    // The verb follows the subject: "The statistics of user bob were not reset", but "The last
    // login time of user bob was not reset". The choice hangs on the word "statistics" in what, so
    // a new plural subject needs its own case.
    const CStdStr subject = CStdStr(what) + " " + kind + " " + name + " " +
                            (CStdStr(what).Find("statistics") >= 0 ? "were" : "was") + " not reset";
    if (watch.failed()) {
        return refuse(state, change_refusal(watch, subject));
    }
    // An account is called missing only when no file write failed and the store gave no reason of
    // its own. A lookup also finds nothing when the store does not answer, hence the
    // StoreUnreachable question before the account is said not to exist.
    if (g_StoreRefusal().empty() && !exists(*users.get(), name)) {
        return refuse(state,
                      users->StoreUnreachable()
                          ? subject + ": the account store cannot be reached."
                          : "There is no " + CStdStr(kind) + " '" + name + "' in this domain.");
    }
    return refuse(state, store_refusal(subject));
}

int c_ResetUserStatistic(lua_State* state) {
    return reset_account(
        state, "user", "The statistics of", user_exists,
        [](CUserManager& users, const CStdStr& name) { return users.ResetUserStatistic(name); });
}

int c_ResetUserLoginTime(lua_State* state) {
    return reset_account(
        state, "user", "The last login time of", user_exists,
        [](CUserManager& users, const CStdStr& name) { return users.ResetUserLoginTime(name); });
}

// Uses the manager's ordinary update of the address, with an empty one, in place of a reset call.
int c_ResetUserLoginIP(lua_State* state) {
    return reset_account(state, "user", "The last login address of", user_exists,
                         [](CUserManager& users, const CStdStr& name) {
                             return users.UpdateUserLoginIP(name, CStdStr());
                         });
}

int c_ResetGroupStatistic(lua_State* state) {
    return reset_account(
        state, "group", "The statistics of", group_exists,
        [](CUserManager& users, const CStdStr& name) { return users.ResetGroupStatistic(name); });
}

// The folder of c_AddUserDirectory and c_AddGroupDirectory from arguments 3 to 16.
CDirectory folder_arguments(lua_State* state) {
    CDirectory folder;
    folder.Path = g_LuaArgText(state, 3);
    folder.Alias = g_LuaArgText(state, 4);
    folder.Home_Dir = g_LuaArgBool(state, 5);
    // The rights take consecutive arguments from 6 on, in the order of kRights: its first row
    // reads argument 6, its second argument 7. Reordering that table changes what a script's
    // arguments mean.
    int position = 6;
    for (const RightRow& right : kRights) {
        folder.*right.field = g_LuaArgBool(state, position++);
    }
    return folder;
}

int c_AddUserDirectory(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    const CStdStr name = g_LuaArgText(state, 2);
    AccountManagers::PTR users = writer(state, domain);
    if (!users.valid() || !user_exists(*users.get(), name)) {
        return 0;
    }
    CDirectory folder = folder_arguments(state);
    // The path is checked before anything is stored, and the refusal goes to the page as it is.
    const CStdStr refusal = g_AdminPathRefusal(state, folder.Path);
    if (!refusal.empty()) {
        return refuse(state, refusal);
    }
    // The alias goes through g_Slashed before the comparison, so the home test sees the form that
    // is stored. An alias of "/" makes the folder a home folder even when argument 5 is false.
    folder.Alias = g_Slashed(folder.Alias);
    folder.Home_Dir = folder.Home_Dir || folder.Alias == "/";
    const SaveWatch watch;
    if (!users->AddUserDirectory(name, folder)) {
        return watch.failed() ? watch.refuse(state, "The user")
                              : refuse(state, store_refusal("The user could not be stored"));
    }
    account_log(state, " added a directory '" + folder.Path + "' for user '" + name, domain);
    lua_pushboolean(state, 1);
    return 1;
}

int c_AddGroupDirectory(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    const CStdStr name = g_LuaArgText(state, 2);
    AccountManagers::PTR users = writer(state, domain);
    if (!users.valid() || !group_exists(*users.get(), name)) {
        return 0;
    }
    CDirectory folder = folder_arguments(state);
    const CStdStr refusal = g_AdminPathRefusal(state, folder.Path);
    if (!refusal.empty()) {
        return refuse(state, refusal);
    }
    // For a group the alias alone decides, so the value read from argument 5 is replaced here.
    folder.Home_Dir = folder.Alias == "/";
    const SaveWatch watch;
    if (!users->AddGroupDirectory(name, folder)) {
        return watch.failed() ? watch.refuse(state, "The group")
                              : refuse(state, store_refusal("The group could not be stored"));
    }
    account_log(state, " added a directory '" + folder.Path + "' for group '" + name, domain);
    lua_pushboolean(state, 1);
    return 1;
}

// Pairs the name a script calls with its function; a new function becomes part of the family only
// through a row here.
const LuaFunctionRow kUserChangeRows[] = {
    {"c_AddGroupDirectory", c_AddGroupDirectory},
    {"c_AddUserDirectory", c_AddUserDirectory},
    {"c_CopyGroup", c_CopyGroup},
    {"c_CopyUser", c_CopyUser},
    {"c_DeleteGroup", c_DeleteGroup},
    {"c_DeleteUser", c_DeleteUser},
    {"c_ResetGroupStatistic", c_ResetGroupStatistic},
    {"c_ResetUserLoginIP", c_ResetUserLoginIP},
    {"c_ResetUserLoginTime", c_ResetUserLoginTime},
    {"c_ResetUserStatistic", c_ResetUserStatistic},
};

}  // namespace
}  // namespace user_admin

// The table has internal linkage, so other files reach these functions only through this family.
LuaFunctionFamily g_UserChangeFunctions() { return g_LuaFamily(user_admin::kUserChangeRows); }
