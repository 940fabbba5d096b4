#pragma once

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "db/account_layout.h"

// The user list requests of the administration pages, as the SQL account stores check them
// before any of their text reaches a statement: sort columns and directions from a fixed set,
// the name filter and the group's member list taken apart into plain values.
namespace account_list {

inline const char* const kUserListColumns =
    "User_Name,LastLoginIp,LoginCount,TotalReceivedBytes,TotalSentBytes,EnableExpire,ExpireTime,"
    "EnableAccount,CurrentQuota,MaxQuota,EnablePassword,ProtocolType,FileDownload,FileUpload,"
    "NotesEmail,LastLoginTime";

// The columns a user list may be sorted by.
inline const std::set<std::string> kUserSortColumns = {
    "User_Name",    "LastLoginIp",   "LoginCount",   "TotalReceivedBytes", "TotalSentBytes",
    "ExpireTime",   "EnableAccount", "CurrentQuota", "MaxQuota",           "EnablePassword",
    "ProtocolType", "FileDownload",  "FileUpload",   "NotesEmail",         "LastLoginTime"};

inline std::string Trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

inline bool SortDirection(const std::string& text, std::string& direction) {
    std::string lower = Trimmed(text);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (lower != "asc" && lower != "desc") {
        return false;
    }
    direction = lower;
    return true;
}

// "<column> <asc|desc>" with a column of the list.
inline bool OrderClause(const std::string& text, std::string& clause) {
    const std::string trimmed = Trimmed(text);
    const size_t blank = trimmed.find(' ');
    std::string direction;
    if (blank == std::string::npos || kUserSortColumns.count(trimmed.substr(0, blank)) == 0 ||
        !SortDirection(trimmed.substr(blank + 1), direction)) {
        return false;
    }
    clause = trimmed.substr(0, blank) + " " + direction;
    return true;
}

// A comma-separated list of single-quoted names, as the administration pages write it; a
// quote inside a name is doubled or preceded by a backslash.
inline bool ParseQuotedNames(const std::string& text, std::vector<std::string>& names) {
    size_t at = 0;
    const auto skip_blanks = [&] {
        while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
            ++at;
        }
    };
    while (true) {
        skip_blanks();
        if (at >= text.size() || text[at] != '\'') {
            return false;
        }
        std::string name;
        for (++at;; ++at) {
            if (at >= text.size()) {
                return false;
            }
            if (text[at] == '\\' && at + 1 < text.size()) {
                name += text[++at];
            } else if (text[at] == '\'' && at + 1 < text.size() && text[at + 1] == '\'') {
                name += '\'';
                ++at;
            } else if (text[at] == '\'') {
                ++at;
                break;
            } else {
                name += text[at];
            }
        }
        names.push_back(name);
        skip_blanks();
        if (at == text.size()) {
            return true;
        }
        if (text[at++] != ',') {
            return false;
        }
    }
}

// The text of the name filter " and User_Name like '%text%' ", or false for any other clause.
inline bool NameFilter(const std::string& field, std::string& text) {
    const std::string trimmed = Trimmed(field);
    const std::string head = "and User_Name like '%";
    const std::string tail = "%'";
    if (trimmed.size() < head.size() + tail.size() || trimmed.compare(0, head.size(), head) != 0 ||
        trimmed.compare(trimmed.size() - tail.size(), tail.size(), tail) != 0) {
        return false;
    }
    text = trimmed.substr(head.size(), trimmed.size() - head.size() - tail.size());
    return text.find('\'') == std::string::npos;
}

// The search text as a LIKE pattern that matches it literally anywhere in the name.
// escape is the LIKE escape character of the statement.
inline std::string LikeContaining(const std::string& text, char escape = '\\') {
    std::string pattern = "%";
    for (char c : text) {
        if (c == '%' || c == '_' || c == escape) {
            pattern += escape;
        }
        pattern += c;
    }
    return pattern + "%";
}

inline std::string LocalTimeText(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof(text), format, &local);
    return text;
}

// "1" when the account's expiry time has passed, "0" otherwise or when it is not a time.
inline const char* ExpiredMark(const std::string& enable_expire, const std::string& expire_time,
                               int64_t now) {
    if (std::atoi(enable_expire.c_str()) == 0 || expire_time.empty() || expire_time == " ") {
        return "0";
    }
    std::string digits;
    for (char c : expire_time) {
        if (c != '-' && c != ':' && c != ' ') {
            digits += c;
        }
    }
    int64_t value = 0;
    return account_layout::ParseBig(digits, value) && value < now ? "1" : "0";
}

}  // namespace account_list
