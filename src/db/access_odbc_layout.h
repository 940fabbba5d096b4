#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "db/account_layout.h"
#include "db/account_list_request.h"

// The tulf_table_* tables of the ODBC account store: the shared account columns with every text
// at most 255 characters wide, and only "int" and "varchar" types, which every driver knows.
namespace odbc_layout {

constexpr int kTextWidth = 255;

template <typename Record>
std::vector<account_layout::Column<Record>> Clamped(
    const std::vector<account_layout::Column<Record>>& columns) {
    std::vector<account_layout::Column<Record>> clamped = columns;
    for (auto& column : clamped) {
        column.width = std::min(column.width, kTextWidth);
    }
    return clamped;
}

inline const std::vector<account_layout::UserColumn>& UserColumns() {
    static const auto columns = Clamped(account_layout::UserColumns());
    return columns;
}
inline const std::vector<account_layout::GroupColumn>& GroupColumns() {
    static const auto columns = Clamped(account_layout::GroupColumns());
    return columns;
}
inline const std::vector<account_layout::Column<CDirectory>>& FolderColumns() {
    static const auto columns = Clamped(account_layout::FolderColumns());
    return columns;
}
inline const std::vector<account_layout::Column<CBlockedIp>>& AddressMaskColumns() {
    static const auto columns = Clamped(account_layout::AddressMaskColumns());
    return columns;
}
inline const std::vector<account_layout::Column<CFileMask>>& FileMaskColumns() {
    static const auto columns = Clamped(account_layout::FileMaskColumns());
    return columns;
}
inline const std::vector<account_layout::Column<CSchedule>>& ScheduleColumns() {
    static const auto columns = Clamped(account_layout::ScheduleColumns());
    return columns;
}

// "Name type" of each column; 64-bit numbers are kept as decimal text.
template <typename Record>
std::vector<std::string> Definitions(const std::vector<account_layout::Column<Record>>& columns) {
    static const std::set<std::string> required = {"User_Name", "Group_Name", "Password",
                                                   "DirPath",   "Filename",   "Ip"};
    std::vector<std::string> definitions;
    for (const auto& column : columns) {
        std::string type;
        if (std::holds_alternative<CStdStr Record::*>(column.field)) {
            type = "varchar (" + std::to_string(column.width) + ")";
        } else if (std::holds_alternative<int64_t Record::*>(column.field)) {
            type = "varchar (64)";
        } else {
            type = "int";
        }
        definitions.push_back(std::string(column.name) + " " + type +
                              (required.count(column.name) ? " NOT NULL" : ""));
    }
    return definitions;
}

// Converts one column on its own: an empty number reads as 0, and a number column holding
// anything but a whole number fails, so that a damaged row is not read as a looser account.
template <typename Record>
bool ConvertField(Record& record, const account_layout::Column<Record>& column,
                  const std::string& text) {
    if (auto text_field = std::get_if<CStdStr Record::*>(&column.field)) {
        record.*(*text_field) = text;
        return true;
    }
    const std::string trimmed = account_list::Trimmed(text);
    int64_t value = 0;
    if (!trimmed.empty() && !account_layout::ParseBig(trimmed, value)) {
        return false;
    }
    if (auto int_field = std::get_if<int Record::*>(&column.field)) {
        record.*(*int_field) = static_cast<int>(value);
    } else if (auto bool_field = std::get_if<bool Record::*>(&column.field)) {
        record.*(*bool_field) = value != 0;
    } else {
        record.*std::get<int64_t Record::*>(column.field) = value;
    }
    return true;
}

}  // namespace odbc_layout
