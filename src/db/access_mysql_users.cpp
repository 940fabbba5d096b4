/*
 * Lists, counts, loads, stores and deletes the user accounts of a domain in MySQL. The caller's
 * sort and filter text passes through UserPageQuery, which builds a query from the forms it
 * recognises and returns empty text for the rest. Whole accounts are written by giving WriteRecord
 * a callback that returns the wanted rows, while UpdateUser sends a single statement for the
 * values that change in use. Counters are shared with other servers: loads and successful writes
 * remember this server's values, and later writes add the difference from them to the row.
 */
#include <cctype>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "config/domain_log.h"
#include "db/access_mysql_data.h"
#include "db/account_layout.h"
#include "db/account_list_request.h"

namespace {

// The counters both user and group rows keep, added up across servers.
const char* const kStatisticsColumns[] = {"TotalReceivedBytes", "TotalSentBytes", "LoginCount",
                                          "FileDownload",       "FileUpload",     "FailedDownload",
                                          "FailedUpload"};

// Same order as kStatisticsColumns. StoreUser also refers to these positions by number, so a new
// counter has to go into all three places.
std::vector<int64_t> UserStatistics(const CUser& user) {
    return {user.TotalReceivedBytes, user.TotalSentBytes, user.LoginCount,  user.FileDownload,
            user.FileUpload,         user.FailedDownload, user.FailedUpload};
}

}  // namespace

int CAccess_Mysql_Data::GetUserList(const CStdStr& domain, CStdStr& list) {
    return GetUserListPage(domain, list, 1, "User_Name", "asc");
}

// Returns empty text for a request it refuses. The sort field selects one of three forms: "GROUP"
// for a given set of names, a text starting with " and User_Name" for a name filter, and otherwise
// a column to sort by. The page must be at least 1, or the offset turns negative.
std::string CAccess_Mysql_Data::UserPageQuery(const CStdStr& domain, int page,
                                              const CStdStr& sort_field,
                                              const CStdStr& sort_order) {
    const std::string select = std::string("select ") + account_list::kUserListColumns +
                               " from tulf_mysqltable_user where Domain=" + Quote(domain);
    const std::string limit =
        " LIMIT " + std::to_string((page - 1) * m_nPageSize) + "," + std::to_string(m_nPageSize);
    if (sort_field == "GROUP") {
        std::vector<std::string> names;
        // In this form sort_order carries the names and no direction. They are taken apart and
        // quoted again one by one, so the caller's text does not enter the query as it came.
        if (!account_list::ParseQuotedNames(sort_order, names)) {
            return "";
        }
        std::string in;
        for (const std::string& name : names) {
            in += (in.empty() ? "" : ",") + Quote(name);
        }
        // No limit is added: all the named users come back in one answer, whatever page was asked
        // for.
        return select + " and User_Name in (" + in + ")";
    }
    // 14 is the length of " and User_Name". Only the text searched for is taken out of the filter;
    // the condition itself is written anew below.
    if (sort_field.Left(14) == " and User_Name") {
        std::string text, order;
        if (!account_list::NameFilter(sort_field, text) ||
            !account_list::OrderClause(sort_order, order)) {
            return "";
        }
        return select + " and User_Name like " + Quote(account_list::LikeContaining(text)) +
               " order by " + order + limit;
    }
    std::string direction;
    // A column name cannot be quoted as a value, so it must be one of the known sort columns
    // before it goes into the query.
    if (account_list::kUserSortColumns.count(account_list::Trimmed(sort_field)) == 0 ||
        !account_list::SortDirection(sort_order, direction)) {
        return "";
    }
    // Sorting by expiry puts the expired accounts in one block and the others in a second, with
    // the expired first for "desc". The two conditions exclude each other, so no user is listed
    // twice, and the limit at the end applies to the union as a whole.
    if (account_list::Trimmed(sort_field) == "ExpireTime") {
        const std::string now = Quote(account_list::LocalTimeText("%Y-%m-%d %H:%M:%S"));
        const std::string expired = select + " and EnableExpire=1 and ExpireTime<=" + now;
        const std::string others = select + " and (EnableExpire=0 or ExpireTime>" + now + ")";
        return direction == "desc" ? expired + " union all " + others + limit
                                   : others + " union all " + expired + limit;
    }
    return select + " order by " + account_list::Trimmed(sort_field) + " " + direction + limit;
}

// Writes one line per user, with fields separated by "|", and returns the number of lines. That
// can be less than the rows read, and 0 also stands for a refused request or a failed query.
int CAccess_Mysql_Data::GetUserListPage(const CStdStr& domain, CStdStr& list, int page,
                                        const CStdStr& sort_field, const CStdStr& sort_order) {
    list.clear();
    if (!PingOK()) {
        return 0;
    }
    page = page < 1 ? 1 : page;
    const std::string query = UserPageQuery(domain, page, sort_field, sort_order);
    if (query.empty()) {
        CStdStr line;
        line.Format("Database query error: refused user list order \"%s\" \"%s\".", sort_field,
                    sort_order);
        AddToDomainLog(line, DOMAIN_LOG_MYSQL_ERROR);
        return 0;
    }
    std::vector<Row> rows;
    if (!Query(query, rows)) {
        return 0;
    }
    int64_t now = 0;
    // The time becomes one number with the year in front and the seconds last, so a later time is
    // a larger number.
    account_layout::ParseBig(account_list::LocalTimeText("%Y%m%d%H%M%S"), now);
    int lines = 0;
    for (const Row& row : rows) {
        // The fields below use indexes up to 15. A name containing the separator would shift every
        // field after it, so that user is left out of the list.
        if (row.size() < 16 || row[0].Find('|') >= 0) {
            continue;
        }
        // The list shows the expiry mark in place of the two expiry columns.
        const std::vector<std::string> fields = {
            row[0],  row[1],  row[2],
            row[3],  row[4],  account_list::ExpiredMark(row[5], row[6], now),
            row[7],  row[8],  row[9],
            row[10], row[11], row[12],
            row[13], row[14], row[15]};
        // Sixteen columns become fifteen fields, as the two expiry columns merge into one mark.
        std::string line;
        for (const std::string& field : fields) {
            line += (line.empty() ? "" : "|") + field;
        }
        list += line + "\n";
        ++lines;
    }
    return lines;
}

// A lost connection sets both outputs to -1. When the query fails they keep the values the caller
// passed in.
void CAccess_Mysql_Data::CountRows(const char* table, const CStdStr& domain, int& count,
                                   int& pages) {
    if (!PingOK()) {
        count = -1;
        pages = -1;
        return;
    }
    std::vector<Row> rows;
    if (!Query(std::string("select count(*) from ") + table + " where Domain=" + Quote(domain),
               rows)) {
        LogQueryError();
        return;
    }
    if (rows.empty() || rows[0].empty()) {
        return;
    }
    count = std::atoi(rows[0][0].c_str());
    // Rounds up: 101 rows with a page size of 50 give (101 + 49) / 50 = 3 pages, and no rows give
    // 0.
    pages = (count + m_nPageSize - 1) / m_nPageSize;
}

void CAccess_Mysql_Data::GetPageCount(int& count, int& pages, const CStdStr& domain) {
    CountRows("tulf_mysqltable_user", domain, count, pages);
}

// The return value tells whether reading worked, found whether a matching account was loaded. A
// null password means that the name alone decides.
bool CAccess_Mysql_Data::ReadUser(const CStdStr& domain, const CStdStr& user_name,
                                  const CStdStr* password, CUser& user, bool& found) {
    found = false;
    const std::string owner = OwnerCondition(domain, "User_Name", user_name);
    std::string query = "select " + account_layout::ColumnList(account_layout::UserColumns()) +
                        " from tulf_mysqltable_user where " + owner;
    // The database compares the password, so a wrong one gives no row and looks just like an
    // unknown user.
    if (password) {
        query += " and Password=" + Quote(*password);
    }
    std::vector<Row> rows;
    if (!Query(query + " limit 0,1", rows)) {
        LogQueryError();
        return false;
    }
    if (rows.empty()) {
        return true;
    }
    const auto& columns = account_layout::UserColumns();
    for (size_t at = 0; at < columns.size(); ++at) {
        if (!account_layout::ReadField(user, columns[at], rows[0][at])) {
            return false;
        }
    }

    // Without its folders, masks or groups an account would log in with fewer restrictions
    // than it has, so a failed list fails the load.
    const auto read_list = [&](const std::string& columns_text, const char* table,
                               const auto& each) {
        if (!Query("select " + columns_text + " from " + table + " where " + owner, rows)) {
            LogQueryError();
            return false;
        }
        for (const Row& row : rows) {
            if (!each(row)) {
                return false;
            }
        }
        return true;
    };
    const bool lists =
        ReadChildRows<CDirectory>(
            owner, "tulf_mysqltable_dir", account_layout::FolderColumns(), user.Folder,
            [](const CDirectory& folder) { return !folder.Path.IsEmpty(); }) &&
        ReadChildRows(owner, "tulf_mysqltable_ipmask", account_layout::AddressMaskColumns(),
                      user.Blocked_Ip) &&
        ReadChildRows(owner, "tulf_mysqltable_filemask", account_layout::FileMaskColumns(),
                      user.File_Mask) &&
        read_list("Weekday,TimeFrom,TimeTo", "tulf_mysqltable_schedule",
                  [&](const Row& row) {
                      // The weekday is stored as the number of its enum value, so renumbering
                      // WEEKDAYS would change the meaning of rows already stored.
                      CSchedule window;
                      window.Weekday = static_cast<WEEKDAYS>(std::atoi(row[0].c_str()));
                      window.TimeFrom = row[1];
                      window.TimeTo = row[2];
                      user.Access_Schedule.push_back(window);
                      return true;
                  }) &&
        read_list("Group_Name", "tulf_mysqltable_user_group", [&](const Row& row) {
            user.Group.push_back(row[0]);
            return true;
        });
    if (!lists) {
        return false;
    }
    // Set last, so an account whose lists could not be read is never reported as found.
    found = true;
    return true;
}

// With check_password false the password argument is ignored. An unknown user, a wrong password
// and a failed read all return false, and user may then be partly filled.
bool CAccess_Mysql_Data::LoadUser(const CStdStr& domain, const CStdStr& user_name,
                                  const CStdStr& password, CUser& user, bool check_password) {
    if (!PingOK()) {
        return false;
    }
    // Longer names cannot have been stored.
    if (account_layout::Utf8Length(domain) > kNameWidth ||
        account_layout::Utf8Length(user_name) > kNameWidth) {
        return false;
    }
    bool found = false;
    if (!ReadUser(domain, user_name, check_password ? &password : nullptr, user, found) || !found) {
        return false;
    }
    // Baseline for the counters: StoreUser and UpdateUser write what has been added since these
    // values.
    SetStatistics(true, user_name, UserStatistics(user));
    return true;
}

bool CAccess_Mysql_Data::CheckUser(const CStdStr& domain, const CStdStr& user_name,
                                   const CUser& user) {
    if (!CheckWidth("Domain", "the domain name", domain, kNameWidth) ||
        !CheckWidth("User_Name", "the user name", user_name, kNameWidth)) {
        return false;
    }
    // The account is stored under user_name, whatever name the object carries, so the check runs
    // on a copy that has that name.
    CUser written = user;
    written.UserName = user_name;
    if (!CheckColumns(written, account_layout::UserColumns())) {
        return false;
    }
    for (const CSchedule& window : user.Access_Schedule) {
        if (!CheckColumns(window, account_layout::ScheduleColumns())) {
            return false;
        }
    }
    return CheckChildRows(user.Folder, user.Blocked_Ip, user.File_Mask, user.Group, "Group_Name",
                          "a group name");
}

// Creates the account or replaces it whole: list rows that user no longer holds are deleted.
// Widths are checked before the first statement, so a value that is too long stops the store
// before anything is written.
bool CAccess_Mysql_Data::StoreUser(const CStdStr& domain, const CStdStr& user_name,
                                   const CUser& user) {
    if (!PingOK() || !CheckUser(domain, user_name, user)) {
        return Refused();
    }
    const auto change = [&](const RecordRows& before) {
        const auto& columns = account_layout::UserColumns();
        CUser written = user;
        // Counts other servers added since this one read the row stay in it.
        const std::optional<Statistics> known = KnownStatistics(true, user_name);
        // Without a stored row or remembered values there is nothing to merge, and the counters of
        // user are written as they are.
        if (before.main && known) {
            CUser old;
            // Starts at 1 because the stored row leaves out the name, so column 1 is at position
            // 0.
            for (size_t at = 1; at < columns.size(); ++at) {
                account_layout::ReadField(old, columns[at], (*before.main)[at - 1].value_or(""));
            }
            // With 5000 bytes in the row, 1200 counted here and 1000 remembered, 5000 + 1200 -
            // 1000 = 5200 is written: the 200 new bytes on top of what others added.
            written.TotalReceivedBytes =
                old.TotalReceivedBytes + user.TotalReceivedBytes - (*known)[0];
            written.TotalSentBytes = old.TotalSentBytes + user.TotalSentBytes - (*known)[1];
            written.LoginCount = static_cast<int>(old.LoginCount + user.LoginCount - (*known)[2]);
            written.FileDownload =
                static_cast<int>(old.FileDownload + user.FileDownload - (*known)[3]);
            written.FileUpload = static_cast<int>(old.FileUpload + user.FileUpload - (*known)[4]);
            written.FailedDownload =
                static_cast<int>(old.FailedDownload + user.FailedDownload - (*known)[5]);
            written.FailedUpload =
                static_cast<int>(old.FailedUpload + user.FailedUpload - (*known)[6]);
        }
        RecordRows after;
        after.main = RecordValues(written, columns, 1);
        // Five lists in the order of UserTables. WriteRows walks that table list and uses the same
        // index here, so the two must change together.
        after.lists.resize(5);
        for (const CDirectory& folder : user.Folder) {
            after.lists[0].push_back(RecordValues(folder, account_layout::FolderColumns()));
        }
        for (const CBlockedIp& mask : user.Blocked_Ip) {
            after.lists[1].push_back(RecordValues(mask, account_layout::AddressMaskColumns()));
        }
        for (const CFileMask& mask : user.File_Mask) {
            after.lists[2].push_back(RecordValues(mask, account_layout::FileMaskColumns()));
        }
        for (const CSchedule& window : user.Access_Schedule) {
            // The number goes first to match the Weekday column that UserTables puts in front of
            // the schedule columns.
            Values row = {std::to_string(static_cast<int>(window.Weekday))};
            for (auto& value : RecordValues(window, account_layout::ScheduleColumns())) {
                row.push_back(std::move(value));
            }
            after.lists[3].push_back(std::move(row));
        }
        for (const CStdStr& group : user.Group) {
            after.lists[4].push_back({std::string(group)});
        }
        return after;
    };
    if (!WriteRecord(UserTables(), domain, user_name, change)) {
        return false;
    }
    // Remembers this server's own counts and not the merged sums, so that the next difference
    // starts from 1200 in the example above.
    SetStatistics(true, user_name, UserStatistics(user));
    return true;
}

bool CAccess_Mysql_Data::DeleteUser(const CStdStr& domain, const CStdStr& user_name) {
    if (!PingOK()) {
        return Refused();
    }
    const RecordTables tables = UserTables();
    // Returns no main row and only empty lists, which WriteRows takes as deleting everything the
    // account has, its group memberships included.
    const auto change = [&](const RecordRows&) {
        RecordRows after;
        after.lists.resize(tables.lists.size());
        return after;
    };
    if (!WriteRecord(tables, domain, user_name, change)) {
        return false;
    }
    // A new account of the same name must not be measured against the counters of the deleted one.
    ForgetStatistics(true, user_name);
    return true;
}

bool CAccess_Mysql_Data::UpdateUser(const CStdStr& domain, const CStdStr& user_name,
                                    const CUser& user) {
    if (!PingOK()) {
        return false;
    }
    // These four are written as absolute values, so the last server to write wins. Only the
    // counters below are merged.
    std::string sets = "CurrentCredit=" + std::to_string(user.CurrentCredit) +
                       ",CurrentQuota=" + std::to_string(user.CurrentQuota) +
                       ",CurLimitUploadSize=" + std::to_string(user.CurLimitUploadSize) +
                       ",CurLimitDownLoadSize=" + std::to_string(user.CurLimitDownloadLimit);
    // Counts this server has not written yet are added to what the row holds, so that other
    // servers' counts written meanwhile stay.
    const std::vector<int64_t> statistics = UserStatistics(user);
    const std::optional<Statistics> known = KnownStatistics(true, user_name);
    for (size_t at = 0; at < statistics.size(); ++at) {
        const std::string column = kStatisticsColumns[at];
        sets += "," + column + "=";
        // The addition happens in the database: 8 uploads against a remembered 5 give
        // "FileUpload=FileUpload+(3)". With nothing remembered the plain value is set.
        sets += !known ? std::to_string(statistics[at])
                       : column + "+(" + std::to_string(statistics[at] - (*known)[at]) + ")";
    }
    // Shortened to 64 instead of refused, so that a long text does not keep the counters from
    // being written.
    sets += ",LastLoginIp=" + Quote(account_layout::Utf8Prefix(user.LastLoginIp, 64)) +
            ",LastLoginTime=" + Quote(account_layout::Utf8Prefix(user.LastLoginTime, 64));
    if (!Execute("update tulf_mysqltable_user set " + sets + " where " +
                 OwnerCondition(domain, "User_Name", user_name))) {
        LogQueryError();
        // When the answer was lost the update may have been carried out, and sending the same
        // differences again could count them twice. That case is therefore reported apart from a
        // plain failure.
        return AnswerLost() ? OutcomeLost() : false;
    }
    // Only now do the differences count as written; after an ordinary failure the old baseline
    // stays and the next update includes them.
    SetStatistics(true, user_name, statistics);
    return true;
}
