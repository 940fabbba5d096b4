/*
 * Moves user and group records between memory and the tulf_table_* rows of an ODBC data source. A
 * load reads the main row first, then each child table, and turns the row texts into fields
 * through the column lists of odbc_layout. A store checks text widths, builds a list of delete and
 * insert statements with their bound values, and hands the list to InTransaction, so a record is
 * replaced as a whole. The same column lists drive selects, inserts and width checks, which keeps
 * their order in step. The public calls first go through ConnectionOK, and the two Update calls
 * change counters in place without touching the child tables.
 */
#include <string>
#include <vector>

#include "config/domain_log.h"
#include "db/access_odbc_data.h"
#include "db/access_odbc_layout.h"

namespace {

using OdbcStatements = std::vector<std::pair<std::string, CODBCDatabase::Params>>;

// Reads the columns from first on into the record, each on its own. A NULL text reads as empty
// and a NULL number keeps the field; answers the first column that is not a number, or null.
template <typename Record>
const char* ReadOdbcColumns(CODBCRecordset& row, int first,
                            const std::vector<account_layout::Column<Record>>& columns,
                            Record& record) {
    // Column number "at" of the layout sits at position first + at of the row. With first = 1 the
    // layout's column 0 is read from row position 1, which leaves position 0 to the caller.
    for (size_t at = 0; at < columns.size(); ++at) {
        CStdStr text;
        const bool present = row.GetFieldValue(first + static_cast<int>(at), text);
        // This must come before ConvertField, which reads an empty number as 0. A NULL would then
        // overwrite whatever the record held, while skipping it keeps that value.
        if (!present && !std::holds_alternative<CStdStr Record::*>(columns[at].field)) {
            continue;
        }
        // Reading stops here, so the columns before the bad one are already in the record. Callers
        // must not use a record for which a name came back.
        if (!odbc_layout::ConvertField(record, columns[at], text)) {
            return columns[at].name;
        }
    }
    return nullptr;
}

// The record's values as "?" markers, appending each value to params.
template <typename Record>
std::string OdbcValues(const Record& record,
                       const std::vector<account_layout::Column<Record>>& columns,
                       CODBCDatabase::Params& params) {
    // WriteField decides how a field is written and calls the lambda for a value to be bound. Two
    // bound values give "?, ?" and two more entries at the end of params. Markers and entries grow
    // in the same order, which positional binding depends on.
    std::string text;
    for (const auto& column : columns) {
        text += (text.empty() ? "" : ", ") +
                account_layout::WriteField(record, column, [&](const std::string& value) {
                    params.push_back(value);
                    return std::string("?");
                });
    }
    return text;
}

// Inserts one row per entry: the domain, the owner's name, then the entry's columns.
template <typename Record>
void InsertOdbcRows(const char* table, const CStdStr& domain, const CStdStr& owner,
                    const std::vector<Record>& entries,
                    const std::vector<account_layout::Column<Record>>& columns,
                    OdbcStatements& statements) {
    for (const Record& entry : entries) {
        // Domain and owner go in first because they match the two leading markers of the
        // statement. An entry with two bound columns ends as "values (?, ?, ?, ?)" with four
        // params. The insert names no columns, so the table must hold Domain, the owner's name and
        // then the layout's columns in exactly this order.
        CODBCDatabase::Params params = {domain, owner};
        const std::string values = OdbcValues(entry, columns, params);
        statements.emplace_back(
            std::string("insert into ") + table + " values (?, ?, " + values + ")",
            std::move(params));
    }
}

// The trailing space lets callers append the table name directly. Their where texts begin with a
// space of their own for the same reason.
std::string OdbcSelectFrom(const std::string& list) { return "select " + list + " from "; }

}  // namespace

// As a member template defined in a source file, it can be instantiated implicitly only from here;
// a caller in another source file would not link without an explicit instantiation.
template <typename Record>
bool CAccess_ODBC_Data::ReadChildRows(const std::string& table, const std::string& where,
                                      const Params& owner,
                                      const std::vector<account_layout::Column<Record>>& columns,
                                      std::vector<Record>& records, const char*& bad_column,
                                      const std::function<bool(const Record&)>& keep) {
    // The result speaks only for the query. A row with a bad number still gives true, so callers
    // must look at bad_column afterwards. Reading goes on after such a row, and a later bad row
    // replaces the name noted before.
    return ForEachRow(OdbcSelectFrom(account_layout::ColumnList(columns)) + table + where, owner,
                      [&](CODBCRecordset& row) {
                          Record record;
                          if (const char* column = ReadOdbcColumns(row, 0, columns, record)) {
                              bad_column = column;
                          } else if (!keep || keep(record)) {
                              records.push_back(record);
                          }
                      });
}

// False covers an unreachable store, a failed query, an unknown name, a wrong password and a
// damaged column. The child lists are appended to what the user already holds, so the record
// should come in with empty lists. It may be partly filled when the load fails and must then be
// discarded. Folders with an empty path are left out of a user's list.
bool CAccess_ODBC_Data::LoadUser(const CStdStr& domain, const CStdStr& user_name,
                                 const CStdStr& password, CUser& user, bool check_password) {
    if (!ConnectionOK()) {
        return false;
    }
    // Owner holds just the two values that the where text has markers for, and is used again for
    // each child table. Params is a separate copy because the password may be added to it; the
    // child queries would otherwise get one value too many.
    const Params owner = {domain, user_name};
    const std::string where = " where Domain=? and User_Name=? ";
    Params params = owner;
    std::string sql = OdbcSelectFrom(account_layout::ColumnList(odbc_layout::UserColumns())) +
                      "tulf_table_user" + where;
    if (check_password) {
        // The comparison is left to the data source. The where text ends in a space so that this
        // condition can follow it, and the password is the third bound value, as its marker is the
        // third.
        sql += "and Password=? ";
        params.push_back(password);
    }
    bool found = false;
    const char* bad_column = nullptr;
    // Logs the column and returns false, so that a caller can end the load with "return
    // fail(...)". The log names the column but not the value found in it.
    const auto fail = [&](const char* column) {
        CStdStr line;
        line.Format("ODBC ERROR: user %s has a column %s that is not a number; it is not loaded.",
                    user_name, column);
        AddToDomainLog(line, DOMAIN_LOG_ODBC_ERROR);
        return false;
    };
    if (!ForEachRow(sql, params, [&](CODBCRecordset& row) {
            // Only the first row is converted. A second row for the same name would otherwise
            // overwrite the fields read from the first, and could hide its bad column.
            if (!found) {
                found = true;
                bad_column = ReadOdbcColumns(row, 0, odbc_layout::UserColumns(), user);
            }
        })) {
        return false;
    }
    // An unknown name and a wrong password both end here, with no log line from this method to
    // tell them apart.
    if (!found) {
        return false;
    }
    // Checked before the child tables are read, so a damaged main row costs no further queries and
    // its column name is not replaced by one from a child row.
    if (bad_column) {
        return fail(bad_column);
    }
    // Without its folders, masks or groups an account would log in with fewer restrictions
    // than it has, so a failed list fails the load.
    const bool lists_read =
        ReadChildRows<CDirectory>(
            "tulf_table_dir", where, owner, odbc_layout::FolderColumns(), user.Folder, bad_column,
            [](const CDirectory& folder) { return !folder.Path.IsEmpty(); }) &&
        ReadChildRows("tulf_table_ipmask", where, owner, odbc_layout::AddressMaskColumns(),
                      user.Blocked_Ip, bad_column) &&
        ReadChildRows("tulf_table_filemask", where, owner, odbc_layout::FileMaskColumns(),
                      user.File_Mask, bad_column) &&
        ForEachRow(OdbcSelectFrom("Weekday," +
                                  account_layout::ColumnList(odbc_layout::ScheduleColumns())) +
                       "tulf_table_schedule" + where,
                   owner,
                   [&](CODBCRecordset& row) {
                       CSchedule window;
                       // Weekday is not among ScheduleColumns, so it is selected in front of them
                       // and read by hand from position 0. The window's other columns therefore
                       // start at position 1. The number is cast as it stands, with no range
                       // check.
                       int weekday = 0;
                       row.GetFieldValue(0, &weekday);
                       window.Weekday = static_cast<WEEKDAYS>(weekday);
                       if (const char* column =
                               ReadOdbcColumns(row, 1, odbc_layout::ScheduleColumns(), window)) {
                           bad_column = column;
                       } else {
                           user.Access_Schedule.push_back(window);
                       }
                   }) &&
        ForEachRow("select Group_Name from tulf_table_user_group" + where, owner,
                   [&](CODBCRecordset& row) {
                       CStdStr group;
                       row.GetFieldValue(0, group);
                       user.Group.push_back(group);
                   });
    // A failed query is handled before bad_column. When both happened, the damaged column is not
    // logged, because the load fails anyway.
    if (!lists_read) {
        return false;
    }
    // Each child query may have succeeded while one row was damaged. Dropping only that row could
    // lift a restriction, so the whole user is refused.
    return bad_column ? fail(bad_column) : true;
}

// Works like LoadUser but without a password. The members come from tulf_table_user_group, the
// same rows a user's load reads for its group names, so a membership is stored once and seen from
// both sides. The lists are appended to the group passed in, which should arrive with them empty.
bool CAccess_ODBC_Data::LoadGroup(const CStdStr& domain, const CStdStr& group_name, CGroup& group) {
    if (!ConnectionOK()) {
        return false;
    }
    const Params owner = {domain, group_name};
    const std::string where = " where Domain=? and Group_Name=? ";
    bool found = false;
    const char* bad_column = nullptr;
    if (!ForEachRow(OdbcSelectFrom(account_layout::ColumnList(odbc_layout::GroupColumns())) +
                        "tulf_table_group" + where,
                    owner,
                    [&](CODBCRecordset& row) {
                        // As for a user, only the first row counts, so a duplicate cannot mix its
                        // values into the group.
                        if (!found) {
                            found = true;
                            bad_column =
                                ReadOdbcColumns(row, 0, odbc_layout::GroupColumns(), group);
                        }
                    }) ||
        !found) {
        return false;
    }
    const bool lists_read =
        !bad_column &&
        ReadChildRows("tulf_table_dir2", where, owner, odbc_layout::FolderColumns(), group.Folder,
                      bad_column) &&
        ReadChildRows("tulf_table_ipmask2", where, owner, odbc_layout::AddressMaskColumns(),
                      group.Blocked_Ip, bad_column) &&
        ReadChildRows("tulf_table_filemask2", where, owner, odbc_layout::FileMaskColumns(),
                      group.File_Mask, bad_column) &&
        ForEachRow("select User_Name from tulf_table_user_group" + where, owner,
                   [&](CODBCRecordset& row) {
                       CStdStr member;
                       row.GetFieldValue(0, member);
                       group.User.push_back(member);
                   });
    // Looked at before lists_read because that is also false when the main row was bad: the chain
    // starts with !bad_column and then skips the child queries. Returning lists_read first would
    // lose the log line.
    if (bad_column) {
        CStdStr line;
        line.Format("ODBC ERROR: group %s has a column %s that is not a number; it is not loaded.",
                    group_name, bad_column);
        AddToDomainLog(line, DOMAIN_LOG_ODBC_ERROR);
        return false;
    }
    return lists_read;
}

template <typename Record>
bool CAccess_ODBC_Data::CheckColumns(const Record& record,
                                     const std::vector<account_layout::Column<Record>>& columns) {
    // Overlong finds a column whose text does not fit, or null when they fit. CheckWidth is then
    // called for that one column, as it does the logging and names the text for the page. At most
    // one column is reported per record.
    const auto* column = account_layout::Overlong(record, columns);
    return !column || CheckWidth(column->name, column->label,
                                 account_layout::TextOf(record, *column), column->width);
}

// Shared by users and groups, whose folder, address mask and file mask tables use the same
// columns. It stops at the first text that does not fit.
bool CAccess_ODBC_Data::CheckLists(const std::vector<CDirectory>& folders,
                                   const std::vector<CBlockedIp>& address_masks,
                                   const std::vector<CFileMask>& file_masks) {
    for (const CDirectory& folder : folders) {
        if (!CheckColumns(folder, odbc_layout::FolderColumns())) {
            return false;
        }
    }
    for (const CBlockedIp& mask : address_masks) {
        if (!CheckColumns(mask, odbc_layout::AddressMaskColumns())) {
            return false;
        }
    }
    for (const CFileMask& mask : file_masks) {
        if (!CheckColumns(mask, odbc_layout::FileMaskColumns())) {
            return false;
        }
    }
    return true;
}

bool CAccess_ODBC_Data::CheckUser(const CUser& user, const CStdStr& domain,
                                  const CStdStr& user_name) {
    if (!CheckWidth("Domain", "the domain name", domain, kNameWidth) ||
        !CheckWidth("User_Name", "the user name", user_name, kNameWidth)) {
        return false;
    }
    // The row is written under the name passed to the call, not the one inside the record, so the
    // check runs on a copy that carries the same name UserStatements will write.
    CUser written = user;
    written.UserName = user_name;
    if (!CheckColumns(written, odbc_layout::UserColumns()) ||
        !CheckLists(user.Folder, user.Blocked_Ip, user.File_Mask)) {
        return false;
    }
    for (const CSchedule& window : user.Access_Schedule) {
        if (!CheckColumns(window, odbc_layout::ScheduleColumns())) {
            return false;
        }
    }
    // Group names live in the name column of tulf_table_user_group, so they are held to kNameWidth
    // and not to the wider text limit.
    for (const CStdStr& group : user.Group) {
        if (!CheckWidth("Group_Name", "a group name", group, kNameWidth)) {
            return false;
        }
    }
    return true;
}

// The member name is checked for every operation, including a whole store that does not write it.
// The names in group.User are likewise checked even when only one member changes, so one overlong
// name there refuses the call.
bool CAccess_ODBC_Data::CheckGroup(const CGroup& group, const CStdStr& domain,
                                   const CStdStr& group_name, const CStdStr& member) {
    if (!CheckWidth("Domain", "the domain name", domain, kNameWidth) ||
        !CheckWidth("Group_Name", "the group name", group_name, kNameWidth) ||
        !CheckWidth("User_Name", "a member name", member, kNameWidth)) {
        return false;
    }
    for (const CStdStr& name : group.User) {
        if (!CheckWidth("User_Name", "a member name", name, kNameWidth)) {
            return false;
        }
    }
    return CheckLists(group.Folder, group.Blocked_Ip, group.File_Mask);
}

namespace {

// Both storing and deleting a user clear these tables. A new child table of users has to be added
// here as well, or its old rows would survive a delete and pile up beside the new ones at each
// store.
const char* const kOdbcUserTables[] = {"tulf_table_dir",    "tulf_table_filemask",
                                       "tulf_table_ipmask", "tulf_table_schedule",
                                       "tulf_table_user",   "tulf_table_user_group"};
// tulf_table_user_group is left out on purpose: GroupStatements uses this list for each kind of
// group store, and clearing the memberships there would lose them when only one member joins or
// leaves. StoreGroup and DeleteGroup handle that table themselves.
const char* const kOdbcGroupTables[] = {"tulf_table_dir2", "tulf_table_filemask2",
                                        "tulf_table_ipmask2", "tulf_table_group"};

}  // namespace

// Builds the statements without running them. The deletes come first, so the inserts that follow
// replace the record; in the other order the new rows would be deleted again. This works for a new
// user too, since its deletes simply match nothing.
void CAccess_ODBC_Data::UserStatements(const CStdStr& domain, const CStdStr& user_name,
                                       const CUser& user, OdbcStatements& statements) {
    for (const char* table : kOdbcUserTables) {
        statements.emplace_back(
            std::string("delete from ") + table + " where Domain=? and User_Name=? ",
            Params{domain, user_name});
    }
    CUser written = user;
    written.UserName = user_name;
    // Only the domain goes in ahead, as the user name is itself one of UserColumns and comes in
    // through the copy. The child tables differ: their layouts lack the owner, so InsertOdbcRows
    // binds both.
    Params params = {domain};
    const std::string values = OdbcValues(written, odbc_layout::UserColumns(), params);
    statements.emplace_back("insert into tulf_table_user values (?, " + values + ")",
                            std::move(params));
    InsertOdbcRows("tulf_table_dir", domain, user_name, user.Folder, odbc_layout::FolderColumns(),
                   statements);
    InsertOdbcRows("tulf_table_ipmask", domain, user_name, user.Blocked_Ip,
                   odbc_layout::AddressMaskColumns(), statements);
    InsertOdbcRows("tulf_table_filemask", domain, user_name, user.File_Mask,
                   odbc_layout::FileMaskColumns(), statements);
    for (const CSchedule& window : user.Access_Schedule) {
        Params row = {domain, user_name};
        const std::string times = OdbcValues(window, odbc_layout::ScheduleColumns(), row);
        // The weekday is the table's third column, between the owner's name and the times. It is
        // written as digits from an int, so no foreign text can enter the statement, and it needs
        // no entry in row.
        statements.emplace_back("insert into tulf_table_schedule values (?, ?, " +
                                    std::to_string(static_cast<int>(window.Weekday)) + ", " +
                                    times + ")",
                                std::move(row));
    }
    for (const CStdStr& group : user.Group) {
        statements.emplace_back("insert into tulf_table_user_group values (?, ?, ?)",
                                Params{domain, user_name, group});
    }
}

bool CAccess_ODBC_Data::StoreUser(const CStdStr& domain, const CStdStr& user_name,
                                  const CUser& user) {
    // The connection is tested first, so widths are checked only when a write could follow. Either
    // failure ends in Refused before any statement is built.
    if (!ConnectionOK() || !CheckUser(user, domain, user_name)) {
        return Refused();
    }
    OdbcStatements statements;
    UserStatements(domain, user_name, user, statements);
    return InTransaction(statements);
}

// Replaces the group's own row and its folder and mask rows, again with deletes ahead of inserts.
// It leaves the memberships alone, so the caller decides what happens to them.
void CAccess_ODBC_Data::GroupStatements(const CStdStr& domain, const CStdStr& group_name,
                                        const CGroup& group, OdbcStatements& statements) {
    for (const char* table : kOdbcGroupTables) {
        statements.emplace_back(
            std::string("delete from ") + table + " where Domain=? and Group_Name=? ",
            Params{domain, group_name});
    }
    CGroup written = group;
    written.Group_Name = group_name;
    Params params = {domain};
    const std::string values = OdbcValues(written, odbc_layout::GroupColumns(), params);
    statements.emplace_back("insert into tulf_table_group values (?, " + values + " )",
                            std::move(params));
    InsertOdbcRows("tulf_table_dir2", domain, group_name, group.Folder,
                   odbc_layout::FolderColumns(), statements);
    InsertOdbcRows("tulf_table_ipmask2", domain, group_name, group.Blocked_Ip,
                   odbc_layout::AddressMaskColumns(), statements);
    InsertOdbcRows("tulf_table_filemask2", domain, group_name, group.File_Mask,
                   odbc_layout::FileMaskColumns(), statements);
}

// The operation decides how much of the membership table changes: a whole store rewrites the
// group's members from group.User, a join or leave touches only the row of the given member, and
// any other value leaves memberships as they are. The group's own rows are replaced in each case.
bool CAccess_ODBC_Data::StoreGroup(const CStdStr& domain, const CStdStr& group_name,
                                   const CGroup& group, int operation, const CStdStr& member) {
    if (!ConnectionOK() || !CheckGroup(group, domain, group_name, member)) {
        return Refused();
    }
    const std::string memberships = "tulf_table_user_group where Domain=? and Group_Name=? ";
    OdbcStatements statements;
    // The old memberships must go before the inserts below, or members that stay would get a
    // second row and removed ones would remain.
    if (operation == STORE_GROUP_WHOLE) {
        statements.emplace_back("delete from " + memberships, Params{domain, group_name});
    }
    GroupStatements(domain, group_name, group, statements);
    const char* insert_member = "insert into tulf_table_user_group values (?, ?, ?)";
    if (operation == STORE_GROUP_WHOLE) {
        for (const CStdStr& name : group.User) {
            // The insert goes by position: domain, user, group. The deletes bind the group before
            // the user, following their where text, so the two parameter orders must not be
            // swapped.
            statements.emplace_back(insert_member, Params{domain, name, group_name});
        }
    } else if (operation == STORE_GROUP_MEMBER_LEFT || operation == STORE_GROUP_MEMBER_JOINED) {
        // A join deletes the row first as well, so joining twice still leaves one row. For member
        // ann and group staff it deletes the row of staff and ann, then inserts ann with staff; a
        // leave stops after the delete.
        statements.emplace_back("delete from " + memberships + "and User_Name=? ",
                                Params{domain, group_name, member});
        if (operation == STORE_GROUP_MEMBER_JOINED) {
            statements.emplace_back(insert_member, Params{domain, member, group_name});
        }
    }
    return InTransaction(statements);
}

// Uses the same deletes as a store, without the inserts. Memberships go with the user because
// tulf_table_user_group is in the user list.
bool CAccess_ODBC_Data::DeleteUser(const CStdStr& domain, const CStdStr& user_name) {
    if (!ConnectionOK()) {
        return Refused();
    }
    OdbcStatements statements;
    for (const char* table : kOdbcUserTables) {
        statements.emplace_back(
            std::string("delete from ") + table + " where Domain=? and User_Name=? ",
            Params{domain, user_name});
    }
    return InTransaction(statements);
}

bool CAccess_ODBC_Data::DeleteGroup(const CStdStr& domain, const CStdStr& group_name) {
    if (!ConnectionOK()) {
        return Refused();
    }
    OdbcStatements statements;
    for (const char* table : kOdbcGroupTables) {
        statements.emplace_back(
            std::string("delete from ") + table + " where Domain=? and Group_Name=? ",
            Params{domain, group_name});
    }
    // Memberships are not in kOdbcGroupTables, so they are removed here. Without this, users would
    // still load with the name of a deleted group.
    statements.emplace_back("delete from tulf_table_user_group where Domain=? and Group_Name=? ",
                            Params{domain, group_name});
    return InTransaction(statements);
}

// Writes only credit, quota, transfer counters and last login; other columns, the folders and the
// other lists stay as stored. It is a single statement, so it needs no transaction. The width
// check is not run: the two login texts are cut to 64 instead, so a long one does not stop the
// counters from being saved.
bool CAccess_ODBC_Data::UpdateUser(const CStdStr& domain, const CStdStr& user_name,
                                   const CUser& user) {
    if (!ConnectionOK()) {
        return false;
    }
    const auto number = [](int64_t value) { return std::to_string(value); };
    // Counts kept in int columns are written into the text as digits, while 64-bit numbers are
    // bound as text because their columns are varchar. The bound list must follow the markers: six
    // numbers, the two login texts, then domain and user name for the where part.
    const bool updated =
        Run("update tulf_table_user set CurrentCredit=?,CurrentQuota=?,CurLimitUploadSize=?,"
            "CurLimitDownLoadSize=?,TotalReceivedBytes=?,TotalSentBytes=?,LoginCount=" +
                number(user.LoginCount) + ",FileDownload=" + number(user.FileDownload) +
                ",FileUpload=" + number(user.FileUpload) + ",FailedDownload=" +
                number(user.FailedDownload) + ",FailedUpload=" + number(user.FailedUpload) +
                ",LastLoginIp=?,LastLoginTime=? where Domain=? and User_Name=? ",
            {number(user.CurrentCredit), number(user.CurrentQuota), number(user.CurLimitUploadSize),
             number(user.CurLimitDownloadLimit), number(user.TotalReceivedBytes),
             number(user.TotalSentBytes), account_layout::Utf8Prefix(user.LastLoginIp, 64),
             account_layout::Utf8Prefix(user.LastLoginTime, 64), domain, user_name});
    // A statement of its own, committed as it runs: one whose connection died may have been.
    return updated || (m_Database.IsConnected() ? false : OutcomeLost());
}

// The group's counterpart of UpdateUser, limited to traffic totals and counters. The two byte
// totals are bound as text and the five counts are written as digits, so the bound list is the two
// totals followed by domain and group name.
bool CAccess_ODBC_Data::UpdateGroup(const CStdStr& domain, const CStdStr& group_name,
                                    const CGroup& group) {
    if (!ConnectionOK()) {
        return false;
    }
    const auto number = [](int64_t value) { return std::to_string(value); };
    return Run(
        "update tulf_table_group set TotalReceivedBytes=?,TotalSentBytes=?,LoginCount=" +
            number(group.Login_Count) + ",FileDownload=" + number(group.File_Download) +
            ",FileUpload=" + number(group.File_Upload) +
            ",FailedDownload=" + number(group.Failed_Download) +
            ",FailedUpload=" + number(group.Failed_Upload) + " where Domain=? and Group_Name=? ",
        {number(group.Total_Receive_Bytes), number(group.Total_Send_Bytes), domain, group_name});
}
