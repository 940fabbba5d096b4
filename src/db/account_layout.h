#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "accounts/account_records.h"
#include "core/std_string.h"

// The columns of the SQL account tables (MySQL and ODBC keep the same ones) after their leading
// Domain and name columns, in table order, each tied to the record field it carries. One table drives the reads, the inserts and
// the checks of a record, so the column order is written down once.
namespace account_layout {

// A text longer than its column is refused before anything is written: a cut one would be
// stored as something other than what the page showed as saved.
template <typename Record>
struct Column {
    const char* name;
    std::variant<CStdStr Record::*, int Record::*, bool Record::*, int64_t Record::*> field;
    int width = 0;                // characters, for texts
    const char* label = nullptr;  // what a page calls the text, for texts
};

// Characters, not bytes: the tables are utf8 and a column width counts characters.
inline size_t Utf8Length(const std::string& text) {
    size_t count = 0;
    for (unsigned char c : text) {
        count += (c & 0xC0) != 0x80;
    }
    return count;
}

inline std::string Utf8Prefix(const std::string& text, size_t characters) {
    size_t count = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && count++ == characters) {
            return text.substr(0, at);
        }
    }
    return text;
}

// A whole decimal number; anything else is not one.
inline bool ParseBig(const std::string& text, int64_t& value) {
    if (text.empty()) {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') {
        return false;
    }
    value = parsed;
    return true;
}

// Fills one field from its column text; false for a 64-bit column that is not a number.
template <typename Record>
bool ReadField(Record& record, const Column<Record>& column, const std::string& text) {
    if (auto text_field = std::get_if<CStdStr Record::*>(&column.field)) {
        record.*(*text_field) = text;
    } else if (auto int_field = std::get_if<int Record::*>(&column.field)) {
        record.*(*int_field) = std::atoi(text.c_str());
    } else if (auto bool_field = std::get_if<bool Record::*>(&column.field)) {
        record.*(*bool_field) = std::atoi(text.c_str()) != 0;
    } else {
        int64_t value = 0;
        if (!ParseBig(text, value)) {
            return false;
        }
        record.*std::get<int64_t Record::*>(column.field) = value;
    }
    return true;
}

// The field as an SQL value: numbers in decimal, texts through quote.
template <typename Record, typename Quote>
std::string WriteField(const Record& record, const Column<Record>& column, Quote&& quote) {
    if (auto text_field = std::get_if<CStdStr Record::*>(&column.field)) {
        return quote(record.*(*text_field));
    }
    if (auto int_field = std::get_if<int Record::*>(&column.field)) {
        return std::to_string(record.*(*int_field));
    }
    if (auto bool_field = std::get_if<bool Record::*>(&column.field)) {
        return record.*(*bool_field) ? "1" : "0";
    }
    return std::to_string(record.*std::get<int64_t Record::*>(column.field));
}

// The column of a text field longer than its column, or null.
template <typename Record>
const Column<Record>* Overlong(const Record& record, const std::vector<Column<Record>>& columns) {
    for (const Column<Record>& column : columns) {
        auto text_field = std::get_if<CStdStr Record::*>(&column.field);
        if (text_field && Utf8Length(record.*(*text_field)) > static_cast<size_t>(column.width)) {
            return &column;
        }
    }
    return nullptr;
}

// The text of a field as a column's value, for the checks.
template <typename Record>
const CStdStr& TextOf(const Record& record, const Column<Record>& column) {
    return record.*std::get<CStdStr Record::*>(column.field);
}

// Why a text does not fit, as the end of a sentence for a person:
// "the memo has 300 characters; the account store takes at most 255".
inline std::string TooLong(const char* label, const std::string& text, int width) {
    return std::string(label) + " has " + std::to_string(Utf8Length(text)) +
           " characters; the account store takes at most " + std::to_string(width);
}

// The start of the line the SQL stores log when they find rows that belong to no user or group
// of the domain. Such rows are left as they are: they grant nothing, a script may name members
// before it makes them, and a server sharing the database may be writing a new account's lists
// before its own row.
inline const char* const kOrphanLine =
    "Rows that belong to no account are left as they are (they grant nothing, and an account "
    "made under such a name replaces them): ";

// "<kind> a, b and 3 more; <kind> c" for each kind that found names.
inline std::string OrphanKinds(
    const std::vector<std::pair<const char*, std::vector<std::string>>>& found) {
    constexpr size_t kNamesShown = 10;
    std::string text;
    for (const auto& [kind, names] : found) {
        if (names.empty()) {
            continue;
        }
        text += std::string(text.empty() ? "" : "; ") + kind + " ";
        for (size_t at = 0; at < names.size() && at < kNamesShown; ++at) {
            text += (at == 0 ? "" : ", ") + names[at];
        }
        if (names.size() > kNamesShown) {
            text += " and " + std::to_string(names.size() - kNamesShown) + " more";
        }
    }
    return text;
}

template <typename Record>
std::string ColumnList(const std::vector<Column<Record>>& columns) {
    std::string list;
    for (const Column<Record>& column : columns) {
        list += list.empty() ? "" : ",";
        list += column.name;
    }
    return list;
}

using UserColumn = Column<CUser>;
using GroupColumn = Column<CGroup>;

// The user table from User_Name on (User_Name is written from the name argument).
inline const std::vector<UserColumn>& UserColumns() {
    static const std::vector<UserColumn> columns = {
        {"User_Name", &CUser::UserName, 64, "the user name"},
        {"EnableAccount", &CUser::EnableAccount},
        {"EnablePassword", &CUser::EnablePassword},
        {"Password", &CUser::Password, 64, "the password digest"},
        {"ProtocolType", &CUser::ProtocolType},
        {"EnableExpire", &CUser::EnableExpire},
        {"ExpireTime", &CUser::ExpireTime, 32, "the expiry time"},
        {"MaxDownloadSpeed", &CUser::MaxDownloadSpeedPerSession},
        {"MaxUploadSpeed", &CUser::MaxUploadSpeedPerSession},
        {"MaxConnection", &CUser::MaxConnection},
        {"SessionNoCommandTimeOut", &CUser::SessionNoCommandTimeOut},
        {"SessionNoTransferTimeOut", &CUser::SessionNoTransferTimeOut},
        {"ConnectionPerIp", &CUser::ConnectionPerIp},
        {"PasswordLength", &CUser::PasswordLength},
        {"ShowHiddenFile", &CUser::ShowHiddenFile},
        {"CanChangePassword", &CUser::CanChangePassword},
        {"CanSendMessageToServer", &CUser::CanSendMessageToServer},
        {"CurrentCredit", &CUser::CurrentCredit},
        {"RatioDownload", &CUser::RatioDownload},
        {"RatioUpload", &CUser::RatioUpload},
        {"RatioCountMethod", &CUser::RatioCountMethod},
        {"EnableRatio", &CUser::EnableRatio},
        {"MaxQuota", &CUser::MaxQuota},
        {"CurrentQuota", &CUser::CurrentQuota},
        {"EnableQuota", &CUser::EnableQuota},
        {"NotesName", &CUser::NotesName, 64, "the name"},
        {"NotesAddress", &CUser::NotesAddress, 512, "the address"},
        {"NotesZipCode", &CUser::NotesZipCode, 64, "the zip code"},
        {"NotesPhone", &CUser::NotesPhone, 64, "the phone number"},
        {"NotesFax", &CUser::NotesFax, 64, "the fax number"},
        {"NotesEmail", &CUser::NotesEmail, 512, "the e-mail address"},
        {"NotesMemo", &CUser::NotesMemo, 512, "the memo"},
        {"TotalReceivedBytes", &CUser::TotalReceivedBytes},
        {"TotalSentBytes", &CUser::TotalSentBytes},
        {"LoginCount", &CUser::LoginCount},
        {"FileDownload", &CUser::FileDownload},
        {"FileUpload", &CUser::FileUpload},
        {"FailedDownload", &CUser::FailedDownload},
        {"FailedUpload", &CUser::FailedUpload},
        {"LastLoginIp", &CUser::LastLoginIp, 64, "the last login address"},
        {"LastLoginTime", &CUser::LastLoginTime, 64, "the last login time"},
        {"EnableSchedule", &CUser::EnableSchedule},
        {"LimitResetTime", &CUser::LimitResetTime},
        {"LimitResetType", &CUser::LimitResetType},
        {"EnableUploadLimit", &CUser::EnableUploadLimit},
        {"CurLimitUploadSize", &CUser::CurLimitUploadSize},
        {"MaxLimitUploadSize", &CUser::MaxLimitUploadSize},
        {"EnableDownloadLimit", &CUser::EnableDownloadLimit},
        {"CurLimitDownLoadSize", &CUser::CurLimitDownloadLimit},
        {"MaxLimitDownloadSize", &CUser::MaxLimitDownloadLimit},
        {"SSHPublicKeyPath", &CUser::SSHPublicKeyPath, 255, "the public key path"},
        {"EnableSSHPubKeyAuth", &CUser::EnableSSHPublicKeyAuth},
        {"SSHAuthMethod", &CUser::SSHAuthMethod},
        {"EnableWeblink", &CUser::EnableWeblink},
        {"EnableUplink", &CUser::EnableUplink},
    };
    return columns;
}

// The group table from Group_Name on.
inline const std::vector<GroupColumn>& GroupColumns() {
    static const std::vector<GroupColumn> columns = {
        {"Group_Name", &CGroup::Group_Name, 64, "the group name"},
        {"MaxDownloadSpeed", &CGroup::Max_Download_Speed_Per_Session},
        {"MaxUploadSpeed", &CGroup::Max_Upload_Speed_Per_Session},
        {"MaxConnection", &CGroup::Group_Max_Session},
        {"SessionNoCommandTimeOut", &CGroup::Connection_Timeout},
        {"SessionNoTransferTimeOut", &CGroup::NoDataTransfer_Timeout},
        {"ConnectionPerIp", &CGroup::Group_Per_Ip_Max_Session},
        {"MaxSessionForUser", &CGroup::Max_Session_For_User},
        {"MaxSessionPerIpForUser", &CGroup::Max_Session_Per_Ip_For_User},
        {"ShowHiddenFile", &CGroup::Hiden_File_Show},
        {"CanSendMessageToServer", &CGroup::Send_Message},
        {"TotalReceivedBytes", &CGroup::Total_Receive_Bytes},
        {"TotalSentBytes", &CGroup::Total_Send_Bytes},
        {"LoginCount", &CGroup::Login_Count},
        {"FileDownload", &CGroup::File_Download},
        {"FileUpload", &CGroup::File_Upload},
        {"FailedDownload", &CGroup::Failed_Download},
        {"FailedUpload", &CGroup::Failed_Upload},
    };
    return columns;
}

// Folder rows of users (the dir table) and groups (dir2) from DirPath on;
// the flag columns stand in another order than the record's flags.
inline const std::vector<Column<CDirectory>>& FolderColumns() {
    static const std::vector<Column<CDirectory>> columns = {
        {"DirPath", &CDirectory::Path, 255, "a folder path"},
        {"DirAlias", &CDirectory::Alias, 128, "a folder's virtual path"},
        {"Home_Dir", &CDirectory::Home_Dir},
        {"File_Read", &CDirectory::File_Read},
        {"File_Write", &CDirectory::File_Write},
        {"File_Append", &CDirectory::File_Append},
        {"File_Delete", &CDirectory::File_Delete},
        {"Directory_List", &CDirectory::Directory_List},
        {"Directory_Rename", &CDirectory::Directory_Rename},
        {"Directory_Make", &CDirectory::Directory_Make},
        {"Directory_Delete", &CDirectory::Directory_Delete},
        {"File_Rename", &CDirectory::File_Rename},
        {"Zip_File", &CDirectory::Zip_File},
        {"Unzip_File", &CDirectory::Unzip_File},
    };
    return columns;
}

inline const std::vector<Column<CBlockedIp>>& AddressMaskColumns() {
    static const std::vector<Column<CBlockedIp>> columns = {
        {"Ip", &CBlockedIp::Ip, 128, "an address rule"},
        {"Refuse", &CBlockedIp::Refuse},
    };
    return columns;
}

inline const std::vector<Column<CFileMask>>& FileMaskColumns() {
    static const std::vector<Column<CFileMask>> columns = {
        {"Filename", &CFileMask::Mask, 128, "a file name rule"},
        {"Refuse", &CFileMask::Refuse},
    };
    return columns;
}

inline const std::vector<Column<CSchedule>>& ScheduleColumns() {
    static const std::vector<Column<CSchedule>> columns = {
        {"TimeFrom", &CSchedule::TimeFrom, 32, "a schedule's start time"},
        {"TimeTo", &CSchedule::TimeTo, 32, "a schedule's end time"},
    };
    return columns;
}

}  // namespace account_layout
