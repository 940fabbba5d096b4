/*
 * Writes a user or group record, its main row and its list rows, as one unit. UserTables and
 * GroupTables describe the tables; WriteRecord reads the present rows, lets the caller's callback
 * turn them into the wanted ones, and has WriteRows and WriteList send statements where the two
 * differ. The lists in RecordRows belong to the lists in RecordTables by position, so both must
 * have the same length and order. With transactions a failed write is rolled back; without them
 * the rows are read again and the old ones written back.
 */
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/domain_log.h"
#include "db/access_mysql_data.h"
#include "db/account_layout.h"

namespace {

// A first of 1 leaves out the name column, which the statements take from the owner values
// instead.
template <typename Record>
std::vector<std::string> MysqlColumnNames(
    const std::vector<account_layout::Column<Record>>& columns, size_t first = 0) {
    std::vector<std::string> names;
    for (size_t at = first; at < columns.size(); ++at) {
        names.emplace_back(columns[at].name);
    }
    return names;
}

std::string CommaJoined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) {
        text += (text.empty() ? "" : ",") + name;
    }
    return text;
}

}  // namespace

// The order of the lists is fixed by StoreUser, which fills them by index: folders 0, address
// masks 1, file masks 2, schedule 3, groups 4. The empty last field means that the owner condition
// alone selects the rows.
CAccess_Mysql_Data::RecordTables CAccess_Mysql_Data::UserTables() {
    // The weekday comes first because StoreUser puts its number in front of the other values of a
    // schedule row.
    std::vector<std::string> schedule = {"Weekday"};
    for (const std::string& name : MysqlColumnNames(account_layout::ScheduleColumns())) {
        schedule.push_back(name);
    }
    // The user row's columns after its name, which the owner condition and values carry.
    return {"user",
            "tulf_mysqltable_user",
            "User_Name",
            MysqlColumnNames(account_layout::UserColumns(), 1),
            {{"tulf_mysqltable_dir", MysqlColumnNames(account_layout::FolderColumns()), ""},
             {"tulf_mysqltable_ipmask", MysqlColumnNames(account_layout::AddressMaskColumns()), ""},
             {"tulf_mysqltable_filemask", MysqlColumnNames(account_layout::FileMaskColumns()), ""},
             {"tulf_mysqltable_schedule", schedule, ""},
             {"tulf_mysqltable_user_group", {"Group_Name"}, ""}}};
}

CAccess_Mysql_Data::RecordTables CAccess_Mysql_Data::GroupTables(int operation,
                                                                 const CStdStr& member) {
    RecordTables tables = {
        "group",
        "tulf_mysqltable_group",
        "Group_Name",
        MysqlColumnNames(account_layout::GroupColumns(), 1),
        {{"tulf_mysqltable_dir2", MysqlColumnNames(account_layout::FolderColumns()), ""},
         {"tulf_mysqltable_ipmask2", MysqlColumnNames(account_layout::AddressMaskColumns()), ""},
         {"tulf_mysqltable_filemask2", MysqlColumnNames(account_layout::FileMaskColumns()), ""}}};
    // Without one of these operations the member table is not listed at all, so no membership is
    // read, changed or deleted.
    if (operation == STORE_GROUP_WHOLE) {
        tables.lists.push_back({"tulf_mysqltable_user_group", {"User_Name"}, ""});
    } else if (operation == STORE_GROUP_MEMBER_LEFT || operation == STORE_GROUP_MEMBER_JOINED) {
        // The extra condition goes into the reads, updates and deletes of this list, so one member
        // joining or leaving does not touch the rows of the others.
        tables.lists.push_back(
            {"tulf_mysqltable_user_group", {"User_Name"}, " and User_Name=" + Quote(member)});
    }
    return tables;
}

// Keeps NULL apart from empty text, as an empty optional, so that rows can be compared exactly and
// written back as they were.
bool CAccess_Mysql_Data::QueryValues(const std::string& sql, std::vector<Values>& rows) {
    rows.clear();
    if (!Execute(sql)) {
        LogQueryError();
        return false;
    }
    // The whole result is fetched to the client, which frees the connection for the next
    // statement; the deleter releases it on every return.
    std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> result(mysql_store_result(m_pConnection.get()),
                                                            mysql_free_result);
    // A select has a result even when it finds no rows, so a null one means that the answer could
    // not be fetched.
    if (!result) {
        MarkUnanswered();
        LogQueryError();
        return false;
    }
    const unsigned columns = mysql_num_fields(result.get());
    while (MYSQL_ROW row = mysql_fetch_row(result.get())) {
        // Values may contain zero bytes, so their length is taken from MySQL and not from the
        // terminator. The lengths belong to the current row and must be fetched anew for each.
        const unsigned long* lengths = mysql_fetch_lengths(result.get());
        Values values;
        for (unsigned column = 0; column < columns; ++column) {
            if (row[column]) {
                values.emplace_back(std::string(row[column], lengths[column]));
            } else {
                values.emplace_back();
            }
        }
        rows.push_back(std::move(values));
    }
    return true;
}

// An empty rows.main means that the record does not exist. The lists are read even then, so that
// list rows left without a main row are seen and can be replaced or deleted.
bool CAccess_Mysql_Data::ReadRows(const RecordTables& tables, const CStdStr& domain,
                                  const CStdStr& name, RecordRows& rows) {
    const std::string owner = OwnerCondition(domain, tables.name_column, name);
    std::vector<Values> main;
    if (!QueryValues("select " + CommaJoined(tables.main_columns) + " from " + tables.main +
                         " where " + owner + " limit 0,1",
                     main)) {
        return false;
    }
    rows.main.reset();
    if (!main.empty()) {
        rows.main = std::move(main[0]);
    }
    // One entry per table, even when a table has no rows, since WriteRows indexes the lists
    // unchecked.
    rows.lists.assign(tables.lists.size(), {});
    for (size_t at = 0; at < tables.lists.size(); ++at) {
        const ListTable& list = tables.lists[at];
        if (!QueryValues("select " + CommaJoined(list.columns) + " from " + list.table + " where " +
                             owner + list.condition,
                         rows.lists[at])) {
            return false;
        }
    }
    return true;
}

bool CAccess_Mysql_Data::WriteList(const ListTable& list, const char* name_column,
                                   const std::string& owner_values, const std::string& where,
                                   const std::vector<Values>& before,
                                   const std::vector<Values>& after) {
    // Rows equal byte for byte are one value; each value is written as often as after holds it.
    std::map<Values, std::pair<size_t, size_t>> counts;
    for (const Values& row : before) {
        ++counts[row].first;
    }
    for (const Values& row : after) {
        ++counts[row].second;
    }
    const auto literal = [this](const std::optional<std::string>& value) {
        return value ? Quote(*value) : std::string("NULL");
    };
    // These point at keys of counts, which stay in place because nothing is inserted into or
    // erased from the map afterwards.
    std::vector<const Values*> added;
    std::vector<const Values*> removed;
    bool keeps_some = false;
    for (const auto& [row, count] : counts) {
        keeps_some = keeps_some || (count.first > 0 && count.second > 0);
        // Before a, a, b and after a, c: one copy of a stays, the other is removed along with b,
        // and c is added. Below, the spare a is updated to c and b is deleted.
        for (size_t copy = count.first; copy < count.second; ++copy) {
            added.push_back(&row);
        }
        for (size_t copy = count.second; copy < count.first; ++copy) {
            removed.push_back(&row);
        }
    }
    // A match compares the bytes, as the counts did: the columns' collation would take "Data"
    // for "data".
    const auto matches = [&](const Values& row) {
        std::string condition;
        for (size_t at = 0; at < row.size(); ++at) {
            // The operator <=> holds for two NULLs, where a plain = would not, so rows with NULL
            // columns can be found as well.
            condition += std::string(at == 0 ? "" : " and ") + "HEX(CONVERT(" + list.columns[at] +
                         " USING utf8mb4))<=>HEX(CONVERT(" + literal(row[at]) + " USING utf8mb4))";
        }
        return "(" + condition + ")";
    };

    // A row that changes is updated in place, one statement each, so that a write cut short on
    // tables without transactions leaves it old or new, never both nor neither. Rows the list
    // gains are inserted before, those it loses removed after.
    const size_t paired = std::min(added.size(), removed.size());
    std::string insert;
    for (size_t at = paired; at < added.size(); ++at) {
        std::string values = owner_values;
        for (const auto& value : *added[at]) {
            values += "," + literal(value);
        }
        insert += "\r\n(" + values + "),";
    }
    if (!insert.empty()) {
        // Drops the comma after the last row; all new rows go in one statement.
        insert.pop_back();
        if (!Insert(std::string("insert into ") + list.table + " (Domain," + name_column + "," +
                    CommaJoined(list.columns) + ") values" + insert)) {
            return false;
        }
    }
    for (size_t at = 0; at < paired; ++at) {
        std::string sets;
        for (size_t column = 0; column < list.columns.size(); ++column) {
            sets += (column == 0 ? "" : ",") + list.columns[column] + "=" +
                    literal((*added[at])[column]);
        }
        // The limit changes a single copy of several equal rows. No value is both added and
        // removed, so a row just updated cannot be matched by a later update or delete.
        if (!Insert(std::string("update ") + list.table + " set " + sets + " where " + where +
                    " and " + matches(*removed[at]) + " limit 1")) {
            return false;
        }
    }

    std::map<Values, size_t> surplus;
    for (size_t at = paired; at < removed.size(); ++at) {
        ++surplus[*removed[at]];
    }
    const std::string from = std::string("delete from ") + list.table + " where " + where;
    std::string every_copy;
    for (const auto& [row, count] : surplus) {
        // When every stored copy of a value goes, its condition can join the others in one delete.
        // When some must stay, as with 3 copies before and 1 wanted, a delete of its own with
        // "limit 2" is needed.
        if (count == counts.at(row).first) {
            every_copy += (every_copy.empty() ? "" : " or ") + matches(row);
        } else if (!Run(from + " and " + matches(row) + " limit " + std::to_string(count))) {
            return false;
        }
    }
    if (every_copy.empty()) {
        return true;
    }
    // Nothing written or kept: the list's rows go as a whole.
    if (added.empty() && !keeps_some) {
        return Run(from);
    }
    // The parentheses are essential: "and" binds tighter than "or", so without them the second
    // match would apply to the rows of other owners too.
    return Run(from + " and (" + every_copy + ")");
}

// Covers three cases: both main rows present is a change, only the new one a creation, and no new
// one a deletion. Each stops at the first statement that fails and leaves undoing to WriteRecord.
bool CAccess_Mysql_Data::WriteRows(const RecordTables& tables, const CStdStr& domain,
                                   const CStdStr& name, const RecordRows& before,
                                   const RecordRows& after) {
    const std::string owner = OwnerCondition(domain, tables.name_column, name);
    const std::string owner_values = Quote(domain) + "," + Quote(name);
    const auto literal = [this](const std::optional<std::string>& value) {
        return value ? Quote(*value) : std::string("NULL");
    };
    const auto write_lists = [&] {
        for (size_t at = 0; at < tables.lists.size(); ++at) {
            if (!WriteList(tables.lists[at], tables.name_column, owner_values,
                           owner + tables.lists[at].condition, before.lists[at], after.lists[at])) {
                return false;
            }
        }
        return true;
    };
    if (after.main && before.main) {
        // An equal main row needs no statement, though its lists may still differ.
        if (*after.main != *before.main) {
            std::string sets;
            for (size_t at = 0; at < tables.main_columns.size(); ++at) {
                sets += (sets.empty() ? "" : ",") + tables.main_columns[at] + "=" +
                        literal((*after.main)[at]);
            }
            if (!Insert(std::string("update ") + tables.main + " set " + sets + " where " +
                        owner)) {
                return false;
            }
        }
        return write_lists();
    }
    if (after.main) {
        // A new record's row comes last: until it stands there is no record to find half made.
        std::string values = owner_values;
        for (const auto& value : *after.main) {
            values += "," + literal(value);
        }
        return write_lists() &&
               Insert(std::string("insert into ") + tables.main + " (Domain," + tables.name_column +
                      "," + CommaJoined(tables.main_columns) + ") values (" + values + ")");
    }
    // The main row goes first, so a deletion cut short leaves no record to find, only list rows.
    // Those are removed even when there was no main row.
    if (before.main && !Run(std::string("delete from ") + tables.main + " where " + owner)) {
        return false;
    }
    return write_lists();
}

// The change callback gets the rows as they are now and returns the complete wanted state: a
// missing main row deletes the record, and an empty list deletes that list's rows. It is called at
// most once, and not at all if reading fails.
bool CAccess_Mysql_Data::WriteRecord(const RecordTables& tables, const CStdStr& domain,
                                     const CStdStr& name,
                                     const std::function<RecordRows(const RecordRows&)>& change) {
    const bool transaction = Transactional();
    if (transaction && !Run("start transaction")) {
        return Refused();
    }
    RecordRows before;
    if (ReadRows(tables, domain, name, before)) {
        const RecordRows after = change(before);
        const bool written = WriteRows(tables, domain, name, before, after);
        if (written && (!transaction || Run("commit"))) {
            return true;
        }
        // A commit, or a statement on tables without transactions, that lost its connection
        // may have been carried out: nothing can be written back, and nothing known.
        if (AnswerLost() && (written || !transaction)) {
            return OutcomeLost();
        }
        if (!transaction && m_pConnection) {
            RecordRows now;
            // The write may have stopped at any statement, so the rows are read again and the way
            // back is worked out from what is really there. This also restores rows whose change
            // had already gone through.
            if (!ReadRows(tables, domain, name, now) ||
                !WriteRows(tables, domain, name, now, before)) {
                CStdStr line;
                line.Format(
                    "Database query error: the old rows of %s %s could not be written back.",
                    tables.kind, name);
                AddToDomainLog(line, DOMAIN_LOG_MYSQL_ERROR);
            }
        }
    }
    // A connection lost meanwhile has its transaction rolled back by the server.
    if (transaction && m_pConnection) {
        // The result is not needed, since the write is reported as refused either way.
        Execute("rollback");
    }
    return Refused();
}
