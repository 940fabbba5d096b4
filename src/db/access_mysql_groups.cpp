/*
 * Reads, stores and deletes the group records of a domain in MySQL, together with the folder, mask
 * and member rows that belong to them. Loading fills a CGroup through plain queries, while storing
 * and deleting describe the wanted rows in a callback that WriteRecord runs on the rows it has
 * just read. The counters are shared with other servers: a successful load or write remembers
 * their values, and later writes add the difference from them to the row. Without remembered
 * values the counters are written as they stand, so a load should come before a store or an
 * update.
 */
#include <string>
#include <vector>

#include "config/domain_log.h"
#include "db/access_mysql_data.h"
#include "db/account_layout.h"

namespace {

// Same order as GroupStatistics and SetGroupStatistics. UpdateGroup pairs a column with its value
// by index alone, so a change here must be made in all three.
const char* const kGroupStatisticsColumns[] = {
    "TotalReceivedBytes", "TotalSentBytes", "LoginCount",  "FileDownload",
    "FileUpload",         "FailedDownload", "FailedUpload"};

std::vector<int64_t> GroupStatistics(const CGroup& group) {
    return {group.Total_Receive_Bytes, group.Total_Send_Bytes, group.Login_Count,
            group.File_Download,       group.File_Upload,      group.Failed_Download,
            group.Failed_Upload};
}

// Needs seven values in the order GroupStatistics gives them, as the indexes are not checked. The
// last five are narrowed to int.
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

// Returns the number of names written to list, each followed by a newline. A lost connection, a
// failed query and an empty page all give 0.
int CAccess_Mysql_Data::ReadGroupNames(const CStdStr& domain, CStdStr& list, int page) {
    list.clear();
    if (!PingOK()) {
        return 0;
    }
    // MySQL rejects a negative offset, so pages below 1 become the first. With a page size of 50,
    // page 3 reads "LIMIT 100,50".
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

// Gives the first page only; a domain with more groups than m_nPageSize needs GetGroupListPage for
// the rest.
int CAccess_Mysql_Data::GetGroupList(const CStdStr& domain, CStdStr& list) {
    return ReadGroupNames(domain, list, 1);
}

int CAccess_Mysql_Data::GetGroupListPage(const CStdStr& domain, CStdStr& list, int page) {
    return ReadGroupNames(domain, list, page);
}

void CAccess_Mysql_Data::GetGroupPageCount(int& count, int& pages, const CStdStr& domain) {
    CountRows("tulf_mysqltable_group", domain, count, pages);
}

// The return value tells whether reading worked, found whether the group row exists: a missing
// group can give true with found false. As found is set before the lists are read, it counts only
// when the return value is true.
bool CAccess_Mysql_Data::ReadGroup(const CStdStr& domain, const CStdStr& group_name, CGroup& group,
                                   bool& found) {
    found = false;
    // The list tables name the group by the same two columns as the group table, so one condition
    // serves all the queries below.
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
            // The select list was built from GroupColumns too, which is why the same index fits
            // both the column and the field.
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
    // Names are appended, so members already in the CGroup would stay in front of those read.
    return read_list("User_Name", "tulf_mysqltable_user_group",
                     [&](const Row& row) { group.User.push_back(row[0]); });
}

bool CAccess_Mysql_Data::LoadGroup(const CStdStr& domain, const CStdStr& group_name,
                                   CGroup& group) {
    if (!PingOK()) {
        return false;
    }
    // CheckGroup refuses such names when storing, so there is nothing to look up.
    if (account_layout::Utf8Length(domain) > kNameWidth ||
        account_layout::Utf8Length(group_name) > kNameWidth) {
        return false;
    }
    bool found = false;
    // After a failure the CGroup may be partly filled and must not be used.
    if (!ReadGroup(domain, group_name, group, found) || !found) {
        return false;
    }
    // These values are the baseline that StoreGroup and UpdateGroup subtract. The false marks a
    // group; user records pass true.
    SetStatistics(false, group_name, GroupStatistics(group));
    return true;
}

bool CAccess_Mysql_Data::CheckGroup(const CStdStr& domain, const CStdStr& group_name,
                                    const CGroup& group, const CStdStr& member) {
    if (!CheckWidth("Domain", "the domain name", domain, kNameWidth) ||
        !CheckWidth("Group_Name", "the group name", group_name, kNameWidth) ||
        !CheckWidth("User_Name", "a member name", member, kNameWidth)) {
        return false;
    }
    return CheckChildRows(group.Folder, group.Blocked_Ip, group.File_Mask, group.User, "User_Name",
                          "a member name");
}

// The operation decides which member rows take part: the whole list, the one pair of group and
// member, or none, in which case memberships stay as they are.
bool CAccess_Mysql_Data::StoreGroup(const CStdStr& domain, const CStdStr& group_name,
                                    const CGroup& group, int operation, const CStdStr& member) {
    if (!PingOK() || !CheckGroup(domain, group_name, group, member)) {
        return Refused();
    }
    const RecordTables tables = GroupTables(operation, member);
    const auto change = [&](const RecordRows& before) {
        const auto& columns = account_layout::GroupColumns();
        CGroup written = group;
        const std::optional<Statistics> known = KnownStatistics(false, group_name);
        if (before.main && known) {
            // Counts other servers added since this one read the row stay in it.
            CGroup old;
            // The stored main row leaves out the name column, so column 1 is found at position 0.
            // NULL is read as empty text.
            for (size_t at = 1; at < columns.size(); ++at) {
                account_layout::ReadField(old, columns[at], (*before.main)[at - 1].value_or(""));
            }
            const std::vector<int64_t> was = GroupStatistics(old);
            const std::vector<int64_t> now = GroupStatistics(group);
            std::vector<int64_t> sum(was.size());
            for (size_t at = 0; at < sum.size(); ++at) {
                // If this server loaded 10 logins and now has 13, while the row has grown to 15,
                // then 15 + 13 - 10 = 18 is written.
                sum[at] = was[at] + now[at] - (*known)[at];
            }
            SetGroupStatistics(written, sum);
        }
        RecordRows after;
        after.main = RecordValues(written, columns, 1);
        // WriteRows takes one list per table by index, and a list left empty here has its stored
        // rows deleted.
        after.lists.resize(tables.lists.size());
        for (const CDirectory& folder : group.Folder) {
            after.lists[0].push_back(RecordValues(folder, account_layout::FolderColumns()));
        }
        for (const CBlockedIp& mask : group.Blocked_Ip) {
            after.lists[1].push_back(RecordValues(mask, account_layout::AddressMaskColumns()));
        }
        for (const CFileMask& mask : group.File_Mask) {
            after.lists[2].push_back(RecordValues(mask, account_layout::FileMaskColumns()));
        }
        // The fourth list exists only for operations that touch members. For a member who left it
        // stays empty, which removes the pair's rows.
        if (operation == STORE_GROUP_WHOLE) {
            for (const CStdStr& name : group.User) {
                after.lists[3].push_back({std::string(name)});
            }
        } else if (operation == STORE_GROUP_MEMBER_JOINED) {
            // Whatever rows the pair had, one stands afterwards.
            after.lists[3].push_back({std::string(member)});
        }
        return after;
    };
    if (!WriteRecord(tables, domain, group_name, change)) {
        return false;
    }
    // Remembers this server's own counts, not the sums just written. In the example above that is
    // 13, so the next difference holds only what is counted from here on.
    SetStatistics(false, group_name, GroupStatistics(group));
    return true;
}

bool CAccess_Mysql_Data::DeleteGroup(const CStdStr& domain, const CStdStr& group_name) {
    if (!PingOK()) {
        return Refused();
    }
    // The whole operation includes the member table, so the memberships go along with the group.
    const RecordTables tables = GroupTables(STORE_GROUP_WHOLE, "");
    const auto change = [&](const RecordRows&) {
        RecordRows after;
        after.lists.resize(tables.lists.size());
        return after;
    };
    if (!WriteRecord(tables, domain, group_name, change)) {
        return false;
    }
    // Otherwise a group created later under this name would be counted against the old baseline.
    ForgetStatistics(false, group_name);
    return true;
}

bool CAccess_Mysql_Data::UpdateGroup(const CStdStr& domain, const CStdStr& group_name,
                                     const CGroup& group) {
    if (!PingOK()) {
        return false;
    }
    const std::vector<int64_t> statistics = GroupStatistics(group);
    const std::optional<Statistics> known = KnownStatistics(false, group_name);
    std::string sets;
    for (size_t at = 0; at < statistics.size(); ++at) {
        const std::string column = kGroupStatisticsColumns[at];
        sets += (sets.empty() ? "" : ",") + column + "=";
        // The database does the addition, so counts written by others in between are kept: 13
        // logins against a remembered 10 give "LoginCount=LoginCount+(3)".
        sets += !known ? std::to_string(statistics[at])
                       : column + "+(" + std::to_string(statistics[at] - (*known)[at]) + ")";
    }
    if (!Execute("update tulf_mysqltable_group set " + sets + " where " +
                 OwnerCondition(domain, "Group_Name", group_name))) {
        LogQueryError();
        return false;
    }
    // Reached only after success. After a failure the old baseline stays, and the next update
    // sends the same difference again.
    SetStatistics(false, group_name, statistics);
    return true;
}
