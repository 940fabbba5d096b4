#include "script/user_record_functions.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "accounts/account_records.h"
#include "accounts/user_manager.h"
#include "accounts/user_save_merge.h"
#include "core/name_validation.h"
#include "script/admin_folder_rules.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"
#include "script/lua_rows.h"
#include "script/save_watch.h"
#include "script/user_admin_checks.h"

namespace user_admin {
namespace {

constexpr int64_t kKilobyte = 1024;
constexpr int64_t kMegabyte = 1024 * 1024;

bool is_flag_on(lua_State* state, int index) { return g_LuaArgInt(state, index) != 0; }

// Largest magnitude a double still counts in whole numbers.
constexpr int64_t kExactWholeNumbers = int64_t{1} << 53;

// Reads a number argument truncated toward zero; false when it is not finite or lies outside
// minimum..maximum.
bool bounded_number(lua_State* state, int index, int64_t minimum, int64_t maximum, int64_t& value) {
    const lua_Number number = lua_tonumber(state, index);
    if (!std::isfinite(number) || number < static_cast<lua_Number>(minimum) ||
        number > static_cast<lua_Number>(maximum)) {
        return false;
    }
    value = static_cast<int64_t>(std::trunc(number));
    return true;
}

CStdStr range_refusal(const char* key, int64_t minimum, int64_t maximum, const char* unit) {
    CStdStr text;
    text.Format("The value of %s must be a number from %lld to %lld%s.", key,
                static_cast<long long>(minimum), static_cast<long long>(maximum), unit);
    return text;
}

// The folder as the store keeps it, every field in one tuple for comparison.
auto folder_fields(const CDirectory& folder) {
    CStdStr path = folder.Path;
    g_NormalizeDir(path);
    return std::make_tuple(path, folder.Alias, folder.Home_Dir, folder.File_Read, folder.File_Write,
                           folder.File_Append, folder.File_Delete, folder.Directory_List,
                           folder.Directory_Make, folder.Directory_Delete, folder.Directory_Rename,
                           folder.File_Rename, folder.Zip_File, folder.Unzip_File);
}

// The first refusal of the folders this save adds or changes; a folder the account has already,
// exactly so, passes. A domain administrator may then change a password or switch an account
// off although another administrator gave it a folder outside the domain administrator's own.
CStdStr changed_folders_refusal(lua_State* state, const std::vector<CDirectory>& folders,
                                const std::vector<CDirectory>& stored) {
    std::vector<CDirectory> changed;
    for (const CDirectory& folder : folders) {
        const bool kept = std::any_of(stored.begin(), stored.end(), [&](const CDirectory& old) {
            return folder_fields(old) == folder_fields(folder);
        });
        if (!kept) {
            changed.push_back(folder);
        }
    }
    return folders_refusal(state, changed);
}

lua_Integer entry_int(lua_State* state, int position) {
    lua_rawgeti(state, -1, position);
    const lua_Integer value = lua_tointeger(state, -1);
    lua_pop(state, 1);
    return value;
}

CDirectory entry_directory(lua_State* state) {
    CDirectory folder;
    folder.Path = g_Slashed(g_LuaRowText(state, 1));
    folder.Alias = g_Slashed(g_LuaRowText(state, 2));
    folder.Home_Dir = g_LuaRowFlag(state, 3);
    int position = 4;
    for (const RightRow& right : kRights) {
        folder.*right.field = g_LuaRowFlag(state, position++);
    }
    return folder;
}

enum class FolderKind { kUser, kGroup, kSubdirPermission };

void read_folders(lua_State* state, int index, FolderKind kind, bool skip_empty_path,
                  std::vector<CDirectory>& folders) {
    g_LuaForEachRow(state, index, [&] {
        CDirectory folder = entry_directory(state);
        if (skip_empty_path && folder.Path.empty()) {
            return;
        }
        if (kind == FolderKind::kSubdirPermission) {
            folder.Alias = SUBDIR_PERMISSION_ALIAS;
            folder.Home_Dir = false;
        } else if (kind == FolderKind::kGroup) {
            folder.Home_Dir = folder.Alias == "/";
        } else if (folder.Alias == "/") {
            folder.Home_Dir = true;
        }
        folders.push_back(folder);
    });
}

std::vector<CStdStr> read_names(lua_State* state, int index, bool skip_empty) {
    std::vector<CStdStr> names;
    g_LuaForEachRow(state, index, [&] {
        const CStdStr name = g_LuaRowText(state, 1);
        if (!(skip_empty && name.empty())) {
            names.push_back(name);
        }
    });
    return names;
}

std::vector<CSchedule> read_schedules(lua_State* state, int index) {
    std::vector<CSchedule> schedules;
    g_LuaForEachRow(state, index, [&] {
        CSchedule schedule;
        schedule.Weekday = static_cast<WEEKDAYS>(entry_int(state, 1));
        schedule.TimeFrom = g_LuaRowText(state, 2);
        schedule.TimeTo = g_LuaRowText(state, 3);
        schedules.push_back(schedule);
    });
    return schedules;
}

// Positional arguments of c_AddUser and c_AddGroup and the table keys c_GetUser and c_GetGroup
// give the same fields.
template <typename Record>
struct IntField {
    int position;
    const char* key;
    int Record::*field;
};
template <typename Record>
struct FlagField {
    int position;
    const char* key;
    bool Record::*field;
};
template <typename Record>
struct TextField {
    int position;
    const char* key;
    CStdStr Record::*field;
};
// Sizes the pages give in units (KB, MB) and the records keep in bytes.
struct SizeField {
    int position;
    const char* key;
    int64_t CUser::*field;
    int64_t unit;
    bool may_be_negative;
    const char* unit_name;
};

const IntField<CUser> kUserInts[] = {
    {4, "protocol_type", &CUser::ProtocolType},
    {7, "max_download", &CUser::MaxDownloadSpeedPerSession},
    {8, "max_upload", &CUser::MaxUploadSpeedPerSession},
    {9, "max_connection", &CUser::MaxConnection},
    {10, "connect_timeout", &CUser::SessionNoCommandTimeOut},
    {11, "idle_timeout", &CUser::SessionNoTransferTimeOut},
    {12, "connect_per_ip", &CUser::ConnectionPerIp},
    {13, "pass_length", &CUser::PasswordLength},
    {18, "ratio_download", &CUser::RatioDownload},
    {19, "ratio_upload", &CUser::RatioUpload},
    {20, "ratio_count_method", &CUser::RatioCountMethod},
    {38, "limit_reset_type", &CUser::LimitResetType},
    {47, "max_download_account", &CUser::MaxDownloadSpeedPerUser},
    {48, "max_upload_account", &CUser::MaxUploadSpeedPerUser},
};

const FlagField<CUser> kUserFlags[] = {
    {5, "enable_password", &CUser::EnablePassword},
    {6, "enable_account", &CUser::EnableAccount},
    {14, "show_hidden_file", &CUser::ShowHiddenFile},
    {15, "change_pass", &CUser::CanChangePassword},
    {16, "send_message", &CUser::CanSendMessageToServer},
    {21, "enable_ratio", &CUser::EnableRatio},
    {24, "enable_quota", &CUser::EnableQuota},
    {36, "enable_schedule", &CUser::EnableSchedule},
    {39, "limit_enable_upload", &CUser::EnableUploadLimit},
    {42, "limit_enable_download", &CUser::EnableDownloadLimit},
    {45, "enable_expire", &CUser::EnableExpire},
    {51, "enable_ssh_pubkey_auth", &CUser::EnableSSHPublicKeyAuth},
    {53, "enable_weblink", &CUser::EnableWeblink},
    {54, "enable_uplink", &CUser::EnableUplink},
};

const TextField<CUser> kUserTexts[] = {
    {25, "note_name", &CUser::NotesName},
    {26, "note_address", &CUser::NotesAddress},
    {27, "note_zip", &CUser::NotesZipCode},
    {28, "note_phone", &CUser::NotesPhone},
    {29, "note_fax", &CUser::NotesFax},
    {30, "note_email", &CUser::NotesEmail},
    {31, "note_memo", &CUser::NotesMemo},
    {46, "expiretime", &CUser::ExpireTime},
    {49, "ssh_pubkey_path", &CUser::SSHPublicKeyPath},
};

const SizeField kUserSizes[] = {
    {17, "ratio_credit", &CUser::CurrentCredit, 1, true, ""},
    {22, "current_quota", &CUser::CurrentQuota, kKilobyte, false, " KB"},
    {23, "max_quota", &CUser::MaxQuota, kKilobyte, false, " KB"},
    {40, "cur_upload_size", &CUser::CurLimitUploadSize, kMegabyte, false, " MB"},
    {41, "max_upload_size", &CUser::MaxLimitUploadSize, kMegabyte, false, " MB"},
    {43, "cur_download_size", &CUser::CurLimitDownloadLimit, kMegabyte, false, " MB"},
    {44, "max_download_size", &CUser::MaxLimitDownloadLimit, kMegabyte, false, " MB"},
};

const IntField<CGroup> kGroupInts[] = {
    {3, "max_download", &CGroup::Max_Download_Speed_Per_Session},
    {4, "max_upload", &CGroup::Max_Upload_Speed_Per_Session},
    {5, "max_connection", &CGroup::Group_Max_Session},
    {6, "connect_timeout", &CGroup::Connection_Timeout},
    {7, "idle_timeout", &CGroup::NoDataTransfer_Timeout},
    {8, "connect_per_ip", &CGroup::Group_Per_Ip_Max_Session},
    {9, "max_session_per_user", &CGroup::Max_Session_For_User},
    {10, "max_ipsession_for_user", &CGroup::Max_Session_Per_Ip_For_User},
    {16, "max_download_account", &CGroup::Max_Download_Speed_Per_User},
    {17, "max_upload_account", &CGroup::Max_Upload_Speed_Per_User},
    {18, "max_download_group", &CGroup::Max_Download_Speed_Group},
    {19, "max_upload_group", &CGroup::Max_Upload_Speed_Group},
};

const FlagField<CGroup> kGroupFlags[] = {
    {11, "show_hidden_file", &CGroup::Hiden_File_Show},
    {12, "send_message", &CGroup::Send_Message},
};

// Statistics the tables show and the pages never pass back.
const IntField<CUser> kUserCounters[] = {
    {0, "login_count", &CUser::LoginCount},     {0, "file_download", &CUser::FileDownload},
    {0, "file_upload", &CUser::FileUpload},     {0, "failed_download", &CUser::FailedDownload},
    {0, "failed_upload", &CUser::FailedUpload},
};
const IntField<CGroup> kGroupCounters[] = {
    {0, "login_count", &CGroup::Login_Count},     {0, "file_download", &CGroup::File_Download},
    {0, "file_upload", &CGroup::File_Upload},     {0, "failed_download", &CGroup::Failed_Download},
    {0, "failed_upload", &CGroup::Failed_Upload},
};

CStdStr local_time_text() {
    const time_t now = std::time(nullptr);
    std::tm local{};
    if (!localtime_r(&now, &local)) {
        return CStdStr();
    }
    CStdStr text;
    text.Format("%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

void set_text(lua_State* state, const char* key, const CStdStr& value) {
    lua_pushstring(state, value.c_str());
    lua_setfield(state, -2, key);
}

void set_bool(lua_State* state, const char* key, bool value) {
    lua_pushboolean(state, value);
    lua_setfield(state, -2, key);
}

void set_int(lua_State* state, const char* key, lua_Integer value) {
    lua_pushinteger(state, value);
    lua_setfield(state, -2, key);
}

void set_number(lua_State* state, const char* key, int64_t value) {
    lua_pushnumber(state, static_cast<lua_Number>(value));
    lua_setfield(state, -2, key);
}

// Sets the key to a list of the items, each pushed as a table by push; nothing when empty.
template <typename Item>
void set_list(lua_State* state, const char* key, const std::vector<Item>& items,
              const std::function<void(const Item&)>& push) {
    if (items.empty()) {
        return;
    }
    lua_newtable(state);
    lua_Integer index = 1;
    for (const Item& item : items) {
        lua_pushinteger(state, index++);
        lua_newtable(state);
        push(item);
        lua_settable(state, -3);
    }
    lua_setfield(state, -2, key);
}

// The two folder lists; both are made whenever the account has a folder.
void set_folders(lua_State* state, const std::vector<CDirectory>& folders) {
    if (folders.empty()) {
        return;
    }
    for (const bool subdir : {false, true}) {
        lua_newtable(state);
        lua_Integer index = 1;
        for (const CDirectory& folder : folders) {
            if ((folder.Alias == SUBDIR_PERMISSION_ALIAS) != subdir) {
                continue;
            }
            lua_pushinteger(state, index++);
            lua_newtable(state);
            set_text(state, "dir", folder.Path);
            set_text(state, "alias", folder.Alias);
            set_bool(state, "is_home_dir", folder.Home_Dir);
            for (const RightRow& right : kRights) {
                set_bool(state, right.key, folder.*right.field);
            }
            lua_settable(state, -3);
        }
        lua_setfield(state, -2, subdir ? "subdir_perm" : "directories");
    }
}

void set_address_masks(lua_State* state, const std::vector<CBlockedIp>& masks, bool comments) {
    set_list<CBlockedIp>(state, "ipmasks", masks, [&](const CBlockedIp& mask) {
        set_text(state, "ip", mask.Ip);
        set_bool(state, "refuse", mask.Refuse);
        if (comments) {
            set_text(state, "comment", mask.Comment);
        }
    });
}

void set_file_masks(lua_State* state, const std::vector<CFileMask>& masks) {
    set_list<CFileMask>(state, "filemasks", masks, [&](const CFileMask& mask) {
        set_text(state, "filename", mask.Mask);
        set_bool(state, "refuse", mask.Refuse);
    });
}

void set_names(lua_State* state, const char* key, const char* item_key,
               const std::vector<CStdStr>& names) {
    set_list<CStdStr>(state, key, names,
                      [&](const CStdStr& name) { set_text(state, item_key, name); });
}

// The domain's account manager when the caller may read the domain.
// --- whole records ---

// Reads the integer fields of a record, each bounded to 0..2^31-1, from the stack positions
// offset + position; the refusal, or empty.
template <typename Record>
CStdStr read_ints(lua_State* state, const IntField<Record>* rows, size_t count, Record& record,
                  int offset = 0) {
    constexpr int64_t kMax = std::numeric_limits<int>::max();
    for (size_t i = 0; i < count; ++i) {
        int64_t value = 0;
        if (!bounded_number(state, offset + rows[i].position, 0, kMax, value)) {
            return range_refusal(rows[i].key, 0, kMax, "");
        }
        record.*rows[i].field = static_cast<int>(value);
    }
    return CStdStr();
}

// Reads the record of a c_AddUser call, arguments 2 to 54, from the stack positions offset + 2
// to offset + 54; the refusal, or empty.
CStdStr read_user(lua_State* state, int offset, CUser& user) {
    user.UserName = trimmed_arg(state, offset + 2);
    CStdStr refusal = account_name_refusal(user.UserName, "user");
    if (refusal.empty()) {
        refusal = read_ints(state, kUserInts, std::size(kUserInts), user, offset);
    }
    if (!refusal.empty()) {
        return refusal;
    }
    user.Password = g_LuaArgText(state, offset + 3);
    for (const auto& row : kUserFlags) {
        user.*row.field = is_flag_on(state, offset + row.position);
    }
    for (const auto& row : kUserTexts) {
        user.*row.field = g_LuaArgText(state, offset + row.position);
        if ((user.*row.field).find('\0') != CStdStr::npos) {
            return CStdStr("The value of ") + row.key + " may not hold a zero byte.";
        }
    }
    for (const SizeField& row : kUserSizes) {
        const int64_t maximum =
            std::min(kExactWholeNumbers, std::numeric_limits<int64_t>::max() / row.unit);
        const int64_t minimum = row.may_be_negative ? -maximum : 0;
        int64_t value = 0;
        if (!bounded_number(state, offset + row.position, minimum, maximum, value)) {
            return range_refusal(row.key, minimum, maximum, row.unit_name);
        }
        user.*row.field = value * row.unit;
    }
    read_folders(state, offset + 32, FolderKind::kUser, true, user.Folder);
    read_folders(state, offset + 50, FolderKind::kSubdirPermission, true, user.Folder);
    user.Blocked_Ip = g_LuaReadAddressRules(state, offset + 33, false);
    user.File_Mask = g_LuaReadFileMasks(state, offset + 34);
    user.Group = read_names(state, offset + 35, true);
    user.Access_Schedule = read_schedules(state, offset + 37);
    user.SSHAuthMethod = static_cast<int>(g_LuaArgInt(state, offset + 52));
    return CStdStr();
}

// The last position of a c_AddUser record; the values a page showed follow it as one table.
constexpr int kUserArguments = 54;

// Reads the table of argument 55, the record as the page showed it, in the positions of the
// arguments; false when there is none.
bool read_shown_user(lua_State* state, CUser& shown, CStdStr& refusal) {
    constexpr int kShown = kUserArguments + 1;
    if (lua_type(state, kShown) != LUA_TTABLE) {
        return false;
    }
    if (!lua_checkstack(state, kUserArguments + LUA_MINSTACK)) {
        refusal = "The values the page showed are too many to read.";
        return true;
    }
    const int offset = lua_gettop(state);
    for (int position = 1; position <= kUserArguments; ++position) {
        lua_rawgeti(state, kShown, position);
    }
    refusal = read_user(state, offset, shown);
    lua_settop(state, offset);
    if (refusal.empty() && shown.UserName.empty()) {
        refusal = "The values the page showed name no user.";
    }
    return true;
}

// The folders as c_GetUser shows them and c_AddUser reads them back: the folders first, then the
// sub-directory permissions, without entries of no path.
auto shown_folders(const std::vector<CDirectory>& folders) {
    std::vector<decltype(folder_fields(CDirectory()))> shown;
    for (const bool subdir : {false, true}) {
        for (CDirectory folder : folders) {
            if ((folder.Alias == SUBDIR_PERMISSION_ALIAS) != subdir || folder.Path.empty()) {
                continue;
            }
            folder.Path = g_Slashed(folder.Path);
            if (!subdir) {
                folder.Alias = g_Slashed(folder.Alias);
                folder.Home_Dir = folder.Home_Dir || folder.Alias == "/";
            }
            shown.push_back(folder_fields(folder));
        }
    }
    return shown;
}

// Every field a page passes to c_AddUser but the name and the password, in position order.
const std::vector<SavedField>& saved_fields() {
    static const std::vector<SavedField> fields = [] {
        std::vector<std::pair<int, SavedField>> rows;
        for (const auto& row : kUserInts) {
            rows.emplace_back(row.position, member_field(row.key, row.field));
        }
        for (const auto& row : kUserFlags) {
            rows.emplace_back(row.position, member_field(row.key, row.field));
        }
        for (const auto& row : kUserTexts) {
            rows.emplace_back(row.position, member_field(row.key, row.field));
        }
        for (const SizeField& row : kUserSizes) {
            rows.emplace_back(row.position, size_field(row.key, row.field, row.unit));
        }
        rows.emplace_back(32, list_field("directories", &CUser::Folder, shown_folders));
        rows.emplace_back(
            33, list_field("ipmasks", &CUser::Blocked_Ip, [](const std::vector<CBlockedIp>& rules) {
                std::vector<std::pair<CStdStr, bool>> shown;
                for (const CBlockedIp& rule : rules) {
                    shown.emplace_back(g_Slashed(rule.Ip), rule.Refuse);
                }
                return shown;
            }));
        rows.emplace_back(
            34, list_field("filemasks", &CUser::File_Mask, [](const std::vector<CFileMask>& masks) {
                std::vector<std::pair<CStdStr, bool>> shown;
                for (const CFileMask& mask : masks) {
                    shown.emplace_back(g_Slashed(mask.Mask), mask.Refuse);
                }
                return shown;
            }));
        rows.emplace_back(
            35, list_field("usergroups", &CUser::Group, [](const std::vector<CStdStr>& names) {
                std::vector<CStdStr> shown;
                for (const CStdStr& name : names) {
                    if (!name.empty()) {
                        shown.push_back(name);
                    }
                }
                return shown;
            }));
        rows.emplace_back(37, list_field("schedules", &CUser::Access_Schedule,
                                         [](const std::vector<CSchedule>& schedules) {
                                             std::vector<std::tuple<int, CStdStr, CStdStr>> shown;
                                             for (const CSchedule& schedule : schedules) {
                                                 shown.emplace_back(
                                                     static_cast<int>(schedule.Weekday),
                                                     schedule.TimeFrom, schedule.TimeTo);
                                             }
                                             return shown;
                                         }));
        // The tables show the method as a boolean.
        rows.emplace_back(
            52, SavedField{
                    "ssh_auth_method",
                    [](const CUser& a, const CUser& b) {
                        return (a.SSHAuthMethod != 0) == (b.SSHAuthMethod != 0);
                    },
                    [](const CUser& from, CUser& to) { to.SSHAuthMethod = from.SSHAuthMethod; }});
        std::stable_sort(rows.begin(), rows.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<SavedField> ordered;
        for (auto& row : rows) {
            ordered.push_back(std::move(row.second));
        }
        return ordered;
    }();
    return fields;
}

CStdStr joined(const std::vector<CStdStr>& items) {
    CStdStr text;
    for (const CStdStr& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

// c_AddUser(domain, 53 fields[, shown]): stores the whole record, or, with shown (the arguments
// as the caller read them, in the same positions), only what the caller changed from shown.
// Scripts as well as pages should pass shown: a script that reads a user with c_GetUser and
// writes it back as a whole record puts back every field as it read it, undoing what a page,
// another script or the server itself (a password the user set, the upload and quota counters,
// credit) changed meanwhile. With shown, a field left as read keeps the value the server holds,
// and the save is refused where both changed the same field. Answers true, or false and why; a
// save refused because a field it changed changed on the server too also gives the keys of
// those fields as a list.
int c_AddUser(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    AccountManagers::PTR users = writer(state, domain);
    if (!users.valid()) {
        return 0;
    }
    CUser user;
    CStdStr refusal = read_user(state, 0, user);
    CUser shown;
    CStdStr shown_refusal;
    const bool from_shown = read_shown_user(state, shown, shown_refusal);
    if (refusal.empty() && !shown_refusal.empty()) {
        refusal = shown_refusal;
    }
    if (refusal.empty() && from_shown && shown.UserName != user.UserName) {
        refusal = "The values the page showed are of user " + shown.UserName + ", not of " +
                  user.UserName + "; open the user again.";
    }
    if (!refusal.empty()) {
        return refuse(state, refusal);
    }
    user.LimitResetTime = static_cast<int64_t>(std::time(nullptr));
    user.LastLoginTime = local_time_text();
    const CStdStr name = user.UserName;
    CUser stored;
    const bool existed = users->GetUserCopy(user.UserName, stored, true);
    const auto refuse_gone = [&] {
        return refuse(state, "User " + name + " was not saved: " +
                                 (users->StoreUnreachable()
                                      ? CStdStr("the account store cannot be reached.")
                                      : CStdStr("it was deleted since you opened the page.")));
    };
    if (from_shown && !existed) {
        return refuse_gone();
    }
    // What the checks below see: a field the page left as it showed it keeps the stored value.
    CUser checked = user;
    if (from_shown) {
        for (const SavedField& field : saved_fields()) {
            if (field.same(user, shown)) {
                field.take(stored, checked);
            }
        }
    }
    // A day the calendar does not have (31 February) would shut the account at its next login;
    // a text stored before is kept as it was.
    if (!CStdStr(checked.ExpireTime).Trim().empty() &&
        !CUserManager::ExpiryReadable(checked.ExpireTime) &&
        !(existed && checked.ExpireTime == stored.ExpireTime)) {
        return refuse(state, "The expiry time " + checked.ExpireTime +
                                 " is not a day and time of the calendar (year-month-day "
                                 "hh:mm:ss).");
    }
    refusal = changed_folders_refusal(state, checked.Folder, stored.Folder);
    if (refusal.empty() && !(existed && checked.SSHPublicKeyPath == stored.SSHPublicKeyPath)) {
        refusal = g_AdminPathRefusal(state, checked.SSHPublicKeyPath);
    }
    if (!refusal.empty()) {
        return refuse(state, refusal);
    }
    // The merge runs under the account manager's lock against the record the server holds then.
    bool gone = false;
    std::vector<CStdStr> conflicts;
    const auto merge = [&](const CUser* current, CUser& record) {
        if (!current) {
            gone = from_shown;
            return !gone;
        }
        if (from_shown) {
            conflicts = merge_shown_save(saved_fields(), shown, *current, record);
            return conflicts.empty();
        }
        // Pages never see digests, so a record without a password keeps the current one; the
        // ratio-exempt names are not among the arguments.
        if (record.Password.empty()) {
            record.Password = current->Password;
        }
        record.RatioUnlimitFile = current->RatioUnlimitFile;
        return true;
    };
    const SaveWatch watch;
    if (!users->AddUser(user, merge)) {
        if (!conflicts.empty()) {
            lua_pushboolean(state, 0);
            g_LuaPushText(state, "User " + name + " was not saved: " + joined(conflicts) +
                                     " changed since you opened the page. Open the user again "
                                     "to see the new values, then make your change there.");
            lua_createtable(state, static_cast<int>(conflicts.size()), 0);
            for (size_t index = 0; index < conflicts.size(); ++index) {
                g_LuaPushText(state, conflicts[index]);
                lua_rawseti(state, -2, static_cast<int>(index + 1));
            }
            return 3;
        }
        if (gone) {
            return refuse_gone();
        }
        // A database store writes no file; its failure is in the domain log.
        return watch.failed() ? watch.refuse(state, "The user")
                              : refuse(state, store_refusal("The user could not be stored"));
    }
    account_log(state, " added or modified user '" + user.UserName, domain);
    lua_pushboolean(state, 1);
    return 1;
}

int c_AddGroup(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    AccountManagers::PTR users = writer(state, domain);
    if (!users.valid()) {
        return 0;
    }
    CGroup group;
    group.Group_Name = trimmed_arg(state, 2);
    CStdStr refusal = account_name_refusal(group.Group_Name, "group");
    if (refusal.empty()) {
        refusal = read_ints(state, kGroupInts, std::size(kGroupInts), group);
    }
    if (!refusal.empty()) {
        return refuse(state, refusal);
    }
    for (const auto& row : kGroupFlags) {
        group.*row.field = is_flag_on(state, row.position);
    }
    read_folders(state, 13, FolderKind::kGroup, false, group.Folder);
    read_folders(state, 21, FolderKind::kSubdirPermission, false, group.Folder);
    group.Blocked_Ip = g_LuaReadAddressRules(state, 14, false);
    group.File_Mask = g_LuaReadFileMasks(state, 15);
    group.User = read_names(state, 20, false);
    // A call without a member list leaves the members as they are, and a page passes the list it
    // showed (argument 22): only what the administrator changed in the list is changed, so a
    // member who joined on the user's own page meanwhile is not taken out.
    const bool members_given = !lua_isnoneornil(state, 20);
    const bool from_shown = !members_given || !lua_isnoneornil(state, 22);
    const std::vector<CStdStr> shown_members =
        members_given ? read_names(state, 22, false) : std::vector<CStdStr>();
    CGroup stored;
    if (!users->GetGroupCopy(group.Group_Name, stored)) {
        refusal = group_capitals_refusal(*users.get(), group.Group_Name);
    }
    if (refusal.empty()) {
        refusal = changed_folders_refusal(state, group.Folder, stored.Folder);
    }
    if (!refusal.empty()) {
        return refuse(state, refusal);
    }
    const SaveWatch watch;
    if (!users->AddGroup(group, from_shown ? &shown_members : nullptr)) {
        // A database store writes no file; its failure is in the domain log.
        return watch.failed() ? watch.refuse(state, "The group")
                              : refuse(state, store_refusal("The group could not be stored"));
    }
    account_log(state, " added or modified group '" + group.Group_Name, domain);
    lua_pushboolean(state, 1);
    return 1;
}

int c_GetUser(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    AccountManagers::PTR users(AccountManagers::getinstance(domain));
    if (!users.valid() || !reader(state, domain)) {
        return 0;
    }
    CUser user;
    if (!users->GetUserCopy(trimmed_arg(state, 2), user, true)) {
        lua_pushnil(state);
        // A page must not call an account missing when the store did not answer.
        if (users->StoreUnreachable()) {
            lua_pushstring(state, "unreachable");
            return 2;
        }
        return 1;
    }
    lua_newtable(state);
    set_text(state, "username", user.UserName);
    // The digest stays with the server for pages; event and task scripts are trusted.
    if (g_IsAdminPageState(state)) {
        set_bool(state, "password", !user.Password.empty());
    } else {
        set_text(state, "password", user.Password);
    }
    for (const auto& row : kUserInts) {
        set_int(state, row.key, user.*row.field);
    }
    for (const auto& row : kUserFlags) {
        set_bool(state, row.key, user.*row.field);
    }
    for (const auto& row : kUserTexts) {
        set_text(state, row.key, user.*row.field);
    }
    for (const SizeField& row : kUserSizes) {
        set_number(state, row.key, user.*row.field / row.unit);
    }
    for (const auto& row : kUserCounters) {
        set_int(state, row.key, user.*row.field);
    }
    set_folders(state, user.Folder);
    set_address_masks(state, user.Blocked_Ip, false);
    set_file_masks(state, user.File_Mask);
    set_names(state, "usergroups", "groupname", user.Group);
    set_list<CSchedule>(state, "schedules", user.Access_Schedule, [&](const CSchedule& schedule) {
        set_int(state, "weekday", static_cast<lua_Integer>(schedule.Weekday));
        set_text(state, "timefrom", schedule.TimeFrom);
        set_text(state, "timeto", schedule.TimeTo);
    });
    set_int(state, "limit_reset_time",
            static_cast<lua_Integer>(static_cast<uint32_t>(user.LimitResetTime)));
    set_number(state, "total_received", user.TotalReceivedBytes);
    set_number(state, "total_sent", user.TotalSentBytes);
    set_text(state, "last_loginip", user.LastLoginIp);
    set_text(state, "last_logintime", user.LastLoginTime);
    set_bool(state, "ssh_auth_method", user.SSHAuthMethod != 0);
    return 1;
}

int c_GetGroup(lua_State* state) {
    const CStdStr domain = g_LuaArgText(state, 1);
    AccountManagers::PTR users(AccountManagers::getinstance(domain));
    if (!users.valid() || !reader(state, domain)) {
        return 0;
    }
    CGroup group;
    if (!users->GetGroupCopy(trimmed_arg(state, 2), group)) {
        lua_pushnil(state);
        if (users->StoreUnreachable()) {
            lua_pushstring(state, "unreachable");
            return 2;
        }
        return 1;
    }
    lua_newtable(state);
    set_text(state, "groupname", group.Group_Name);
    for (const auto& row : kGroupInts) {
        set_int(state, row.key, group.*row.field);
    }
    for (const auto& row : kGroupFlags) {
        set_bool(state, row.key, group.*row.field);
    }
    for (const auto& row : kGroupCounters) {
        set_int(state, row.key, group.*row.field);
    }
    set_folders(state, group.Folder);
    set_address_masks(state, group.Blocked_Ip, true);
    set_file_masks(state, group.File_Mask);
    set_number(state, "total_received", group.Total_Receive_Bytes);
    set_number(state, "total_sent", group.Total_Send_Bytes);
    set_names(state, "userlist", "username", group.User);
    return 1;
}

const LuaFunctionRow kUserRecordRows[] = {
    {"c_AddGroup", c_AddGroup},
    {"c_AddUser", c_AddUser},
    {"c_GetGroup", c_GetGroup},
    {"c_GetUser", c_GetUser},
};

}  // namespace
}  // namespace user_admin

LuaFunctionFamily g_UserRecordFunctions() { return g_LuaFamily(user_admin::kUserRecordRows); }
