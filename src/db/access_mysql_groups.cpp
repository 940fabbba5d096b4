#include <string>
#include <vector>

#include "config/domain_log.h"
#include "db/access_mysql_data.h"
#include "db/account_layout.h"

namespace {

const char* const kGroupStatisticsColumns[] = {
    "TotalReceivedBytes", "TotalSentBytes", "LoginCount",  "FileDownload",
    "FileUpload",         "FailedDownload", "FailedUpload"};

std::vector<int64_t> GroupStatistics(const CGroup& group) {
    return {group.Total_Receive_Bytes, group.Total_Send_Bytes, group.Login_Count,
            group.File_Download,       group.File_Upload,      group.Failed_Download,
            group.Failed_Upload};
}

void SetGroupStatistics(CGroup& group, const std::vector<int64_t>& values) {
    group.Total_Receive_Bytes = values[0];
    group.Total_Send_Bytes = values[1];
    group.Login_Count = static_cast<int>(values[2]);
    group.File_Download = static_cast<int>(values[3]);
    group.File_Upload = static_cast<int>(values[4]);
    group.Failed_Download = static_cast<int>(values[5]);
    group.Failed_Upload = static_cast<int>(values[6]);
}

}  // namespace

int CAccess_Mysql_Data::ReadGroupNames(const CStdStr& domain, CStdStr& list, int page) {
    list.clear();
    if (!PingOK()) {
        return 0;
    }
    page = page < 1 ? 1 : page;
    std::vector<Row> rows;
    if (!Query("select Group_Name from tulf_mysqltable_group where Domain=" + Quote(domain) +
                   " order by Group_Name asc LIMIT " + std::to_string((page - 1) * m_nPageSize) +
                   "," + std::to_string(m_nPageSize),
               rows)) {
        return 0;
    }
    for (const Row& row : rows) {
        list += row[0] + "\n";
    }
    return static_cast<int>(rows.size());
}

int CAccess_Mysql_Data::GetGroupList(const CStdStr& domain, CStdStr& list) {
    return ReadGroupNames(domain, list, 1);
}

int CAccess_Mysql_Data::GetGroupListPage(const CStdStr& domain, CStdStr& list, int page) {
    return ReadGroupNames(domain, list, page);
}

void CAccess_Mysql_Data::GetGroupPageCount(int& count, int& pages, const CStdStr& domain) {
    CountRows("tulf_mysqltable_group", domain, count, pages);
}

bool CAccess_Mysql_Data::ReadGroup(const CStdStr& domain, const CStdStr& group_name, CGroup& group,
                                   bool& found) {
    found = false;
    const std::string owner = OwnerCondition(domain, "Group_Name", group_name);
    std::vector<Row> rows;
    if (!Query("select " + account_layout::ColumnList(account_layout::GroupColumns()) +
                   " from tulf_mysqltable_group where " + owner + " limit 0,1",
               rows)) {
        LogQueryError();
        return false;
    }
    found = !rows.empty();
    if (found) {
        const auto& columns = account_layout::GroupColumns();
        for (size_t at = 0; at < columns.size(); ++at) {
            if (!account_layout::ReadField(group, columns[at], rows[0][at])) {
                return false;
            }
        }
    }

    // A group without its folders or masks would grant more than it does, so a failed list
    // fails the load.
    const auto read_list = [&](const std::string& columns_text, const char* table,
                               const auto& each) {
        if (!Query("select " + columns_text + " from " + table + " where " + owner, rows)) {
            LogQueryError();
            return false;
        }
        for (const Row& row : rows) {
            each(row);
        }
        return true;
    };
    if (found && !(ReadChildRows(owner, "tulf_mysqltable_dir2", account_layout::FolderColumns(),
                                 group.Folder) &&
                   ReadChildRows(owner, "tulf_mysqltable_ipmask2",
                                 account_layout::AddressMaskColumns(), group.Blocked_Ip) &&
                   ReadChildRows(owner, "tulf_mysqltable_filemask2",
                                 account_layout::FileMaskColumns(), group.File_Mask))) {
        return false;
    }
    return read_list("User_Name", "tulf_mysqltable_user_group",
                     [&](const Row& row) { group.User.push_back(row[0]); });
}

bool CAccess_Mysql_Data::LoadGroup(const CStdStr& domain, const CStdStr& group_name,
                                   CGroup& group) {
    if (!PingOK()) {
        return false;
    }
    if (account_layout::Utf8Length(domain) > kNameWidth ||
        account_layout::Utf8Length(group_name) > kNameWidth) {
        return false;
    }
    bool found = false;
    if (!ReadGroup(domain, group_name, group, found) || !found) {
        return false;
    }
    m_groupStatistics[group_name] = GroupStatistics(group);
    return true;
}

bool CAccess_Mysql_Data::CheckGroup(const CStdStr& domain, const CStdStr& group_name,
                                    const CGroup& group, const CStdStr& member) {
    if (!CheckName("Domain", domain) || !CheckName("Group_Name", group_name) ||
        !CheckName("User_Name", member)) {
        return false;
    }
    return CheckChildRows(group.Folder, group.Blocked_Ip, group.File_Mask, group.User, "User_Name");
}

void CAccess_Mysql_Data::DeleteGroupRows(const CStdStr& domain, const CStdStr& group_name,
                                         bool memberships) {
    const std::string owner = OwnerCondition(domain, "Group_Name", group_name);
    for (const char* table : {"tulf_mysqltable_group", "tulf_mysqltable_dir2",
                              "tulf_mysqltable_filemask2", "tulf_mysqltable_ipmask2"}) {
        Execute(std::string("delete from ") + table + " where " + owner);
    }
    if (memberships) {
        Execute("delete from tulf_mysqltable_user_group where " + owner);
    }
}

bool CAccess_Mysql_Data::InsertGroupRows(const CStdStr& domain, const CStdStr& group_name,
                                         const CGroup& group) {
    const auto quote = [this](const std::string& text) { return Quote(text); };
    const std::string owner = Quote(domain) + "," + Quote(group_name);
    std::string values = owner;
    const auto& columns = account_layout::GroupColumns();
    for (size_t at = 1; at < columns.size(); ++at) {
        values += "," + account_layout::WriteField(group, columns[at], quote);
    }
    if (!Insert("insert into tulf_mysqltable_group values (" + values + " )")) {
        return false;
    }
    const auto insert_list = [&](const char* table, const auto& entries,
                                 const auto& record_columns) {
        if (entries.empty()) {
            return true;
        }
        std::string statement = std::string("insert into ") + table + " values";
        for (const auto& entry : entries) {
            std::string row = owner;
            for (const auto& column : record_columns) {
                row += "," + account_layout::WriteField(entry, column, quote);
            }
            statement += "\r\n(" + row + "),";
        }
        statement.pop_back();
        if (!Insert(statement)) {
            return false;
        }
        return true;
    };
    return insert_list("tulf_mysqltable_dir2", group.Folder, account_layout::FolderColumns()) &&
           insert_list("tulf_mysqltable_ipmask2", group.Blocked_Ip,
                       account_layout::AddressMaskColumns()) &&
           insert_list("tulf_mysqltable_filemask2", group.File_Mask,
                       account_layout::FileMaskColumns());
}

bool CAccess_Mysql_Data::InsertMembers(const CStdStr& domain, const CStdStr& group_name,
                                       const std::vector<CStdStr>& members) {
    if (members.empty()) {
        return true;
    }
    std::string statement = "insert into tulf_mysqltable_user_group values";
    for (const CStdStr& member : members) {
        statement += "\r\n(" + Quote(domain) + "," + Quote(member) + "," + Quote(group_name) + "),";
    }
    statement.pop_back();
    if (!Insert(statement)) {
        return false;
    }
    return true;
}

bool CAccess_Mysql_Data::StoreGroup(const CStdStr& domain, const CStdStr& group_name,
                                    const CGroup& group, int operation, const CStdStr& member) {
    if (!PingOK() || !CheckGroup(domain, group_name, group, member)) {
        return false;
    }
    // No transactions on these tables: the old rows go back if a statement is refused.
    CGroup old;
    bool existed = false;
    if (!ReadGroup(domain, group_name, old, existed)) {
        return false;
    }
    CGroup written = group;
    const auto known = m_groupStatistics.find(group_name);
    if (existed && known != m_groupStatistics.end()) {
        // Counts other servers added since this one read the row stay in it.
        const std::vector<int64_t> before = GroupStatistics(old);
        const std::vector<int64_t> now = GroupStatistics(group);
        std::vector<int64_t> sum(before.size());
        for (size_t at = 0; at < sum.size(); ++at) {
            sum[at] = before[at] + now[at] - known->second[at];
        }
        SetGroupStatistics(written, sum);
    }

    DeleteGroupRows(domain, group_name, operation == STORE_GROUP_WHOLE);
    const std::string pair =
        OwnerCondition(domain, "Group_Name", group_name) + " and User_Name=" + Quote(member);
    bool stored = InsertGroupRows(domain, group_name, written);
    if (stored && operation == STORE_GROUP_WHOLE) {
        stored = InsertMembers(domain, group_name, group.User);
    } else if (stored && operation == STORE_GROUP_MEMBER_LEFT) {
        Execute("delete from tulf_mysqltable_user_group where " + pair);
    } else if (stored && operation == STORE_GROUP_MEMBER_JOINED) {
        Execute("delete from tulf_mysqltable_user_group where " + pair);
        stored = InsertMembers(domain, group_name, {member});
    }
    if (stored) {
        m_groupStatistics[group_name] = GroupStatistics(group);
        return true;
    }
    DeleteGroupRows(domain, group_name, true);
    if (!(existed ? InsertGroupRows(domain, group_name, old) : true) ||
        !InsertMembers(domain, group_name, old.User)) {
        CStdStr line;
        line.Format("Database query error: the old rows of group %s could not be written back.",
                    group_name);
        AddToDomainLog(line, DOMAIN_LOG_MYSQL_ERROR);
    }
    return false;
}

bool CAccess_Mysql_Data::DeleteGroup(const CStdStr& domain, const CStdStr& group_name) {
    if (!PingOK()) {
        return false;
    }
    DeleteGroupRows(domain, group_name, true);
    m_groupStatistics.erase(group_name);
    return true;
}

bool CAccess_Mysql_Data::UpdateGroup(const CStdStr& domain, const CStdStr& group_name,
                                     const CGroup& group) {
    if (!PingOK()) {
        return false;
    }
    const std::vector<int64_t> statistics = GroupStatistics(group);
    const auto known = m_groupStatistics.find(group_name);
    std::string sets;
    for (size_t at = 0; at < statistics.size(); ++at) {
        const std::string column = kGroupStatisticsColumns[at];
        sets += (sets.empty() ? "" : ",") + column + "=";
        sets += known == m_groupStatistics.end()
                    ? std::to_string(statistics[at])
                    : column + "+(" + std::to_string(statistics[at] - known->second[at]) + ")";
    }
    if (!Execute("update tulf_mysqltable_group set " + sets + " where " +
                 OwnerCondition(domain, "Group_Name", group_name))) {
        LogQueryError();
        return false;
    }
    m_groupStatistics[group_name] = statistics;
    return true;
}
