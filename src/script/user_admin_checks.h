#pragma once

#include <vector>

#include <lua.hpp>

#include "accounts/account_records.h"
#include "accounts/user_manager.h"
#include "core/registry.h"
#include "core/std_string.h"

// What the scripting calls of users and groups share: who may read or change a domain's
// accounts, the checks of names and folders, and the answers and log lines of a change. Named,
// so that these names cannot clash with another file's file-local ones in a unity batch.
namespace user_admin {

using AccountManagers = CMultiBase<CUserManager>;

// The rights of a folder in the order the scripts pass them, with their table keys.
struct RightRow {
    const char* key;
    bool CDirectory::*field;
};
inline const RightRow kRights[] = {
    {"fileread", &CDirectory::File_Read},         {"filewrite", &CDirectory::File_Write},
    {"fileappend", &CDirectory::File_Append},     {"filedelete", &CDirectory::File_Delete},
    {"dirlist", &CDirectory::Directory_List},     {"dirmake", &CDirectory::Directory_Make},
    {"dirdelete", &CDirectory::Directory_Delete}, {"dirrename", &CDirectory::Directory_Rename},
    {"filerename", &CDirectory::File_Rename},     {"zipfile", &CDirectory::Zip_File},
    {"unzipfile", &CDirectory::Unzip_File},
};

void account_log(lua_State* state, const CStdStr& action, const CStdStr& domain);

CStdStr trimmed_arg(lua_State* state, int index);

// A refusal a page shows: false and the sentence.
int refuse(lua_State* state, const CStdStr& message);

// Why the name cannot name an account of that kind ("user", "group"); empty when it can.
CStdStr account_name_refusal(const CStdStr& name, const char* kind);

// The first refusal of the folders' paths, empty when every one may be used.
CStdStr folders_refusal(lua_State* state, const std::vector<CDirectory>& folders);

bool user_exists(CUserManager& users, const CStdStr& name);

bool group_exists(CUserManager& users, const CStdStr& name);

// Names that differ only in capitals are two groups to the server and one to a person, and
// member lists, which ignore case, would mix them up. The refusal for a new group name, or empty.
CStdStr group_capitals_refusal(CUserManager& users, const CStdStr& name);

// Whether the caller may read the domain's accounts.
bool reader(lua_State* state, const CStdStr& domain);

// The domain's account manager when the caller may change the domain.
AccountManagers::PTR writer(lua_State* state, const CStdStr& domain);

// Why a database store refused a change, for a page: the reason it gave, or its log; when the
// store stopped answering after the change was sent, that it is not known whether it was stored.
// Either names the records the change could not take back (kept_changes).
CStdStr store_refusal(const CStdStr& what, bool name_kept = true);
// " It could not be taken back in full; these keep the change: user 'm1', user 'm2'.", or "".
CStdStr kept_changes();

}  // namespace user_admin
