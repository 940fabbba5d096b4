/*
 * Brings the member lists of the group files into line with the user files, and answers which
 * users name a given group. InitDatabase reads the groups of each user, turns them round into a
 * map from group to users, and compares that map with what each group file lists. Groups that
 * differ are written back through StoreGroup, and their changes are gathered as Mended records
 * that Report joins into one log line. User files are read here but not written.
 */
#include <algorithm>
#include <cstddef>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "accounts/access_xml_data.h"
#include "accounts/account_file_blocks.h"
#include "config/domain_log.h"

namespace {

// Membership compares names ignoring case, as the account manager does.
std::string Folded(const CStdStr& name) {
    // The folded form serves as a key in sets and maps; names written to files or to the log keep
    // their own spelling.
    CStdStr folded = name;
    folded.MakeLower();
    return folded;
}

bool Listed(const CStdStr& /*name*/) { return true; }

// The lines of a list, sorted, so that the log line reads the same on every start.
std::vector<CStdStr> SortedLines(const CStdStr& text) {
    std::vector<CStdStr> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // A last line without a newline still counts; start then moves past the end and the loop
        // stops. "b\na\n" gives a, b.
        if (end == CStdStr::npos) {
            end = text.size();
        }
        if (end > start) {
            lines.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// "a, b, c" or "a, b, c, d, e and 7 more".
CStdStr Names(const std::vector<CStdStr>& names) {
    // Five names are shown without a tail; with six the text ends in "and 1 more".
    constexpr size_t kShown = 5;
    CStdStr text;
    for (size_t index = 0; index < names.size() && index < kShown; ++index) {
        text += (index ? ", " : "") + names[index];
    }
    if (names.size() > kShown) {
        text += " and " + std::to_string(names.size() - kShown) + " more";
    }
    return text;
}

// What InitDatabase changed in one group. A record is made only when something was dropped or
// added, so the brackets in the log line are not empty.
struct Mended {
    CStdStr group;
    std::vector<CStdStr> dropped;
    std::vector<CStdStr> added;
    bool written = true;
};

// Returns an empty text when nothing was mended, which InitDatabase takes as nothing to log.
// Groups whose write failed go into a sentence of their own, by name alone, since their changes
// did not reach the file.
CStdStr Report(const std::vector<Mended>& mended) {
    // A log line is cut at 512 characters; the groups past this room are counted instead.
    constexpr size_t kRoom = 400;
    CStdStr changes;
    CStdStr unwritten;
    size_t left = 0;
    for (const Mended& group : mended) {
        if (!group.written) {
            unwritten += (unwritten.empty() ? "'" : ", '") + group.group + "'";
            continue;
        }
        CStdStr what;
        if (!group.dropped.empty()) {
            what = "dropped " + Names(group.dropped);
        }
        if (!group.added.empty()) {
            what += (what.empty() ? "added " : "; added ") + Names(group.added);
        }
        const CStdStr part = "'" + group.group + "' (" + what + ")";
        // The loop goes on after a part that does not fit: with 380 characters taken, a part of 30
        // is counted in left, yet a later one of 15 is still added.
        if (changes.size() + part.size() > kRoom) {
            ++left;
            continue;
        }
        changes += (changes.empty() ? "" : ", ") + part;
    }
    CStdStr line;
    if (!changes.empty()) {
        line = "Group members set at start from the user files, which give the rights: " + changes;
        if (left) {
            line += " and " + std::to_string(left) + " more groups";
        }
        line += ".";
    }
    if (!unwritten.empty()) {
        line += CStdStr(line.empty() ? "" : " ") + "The group files " + unwritten +
                " disagree with the user files and could not be written; the next start tries "
                "again.";
    }
    return line;
}

}  // namespace

bool CAccess_XML_Data::ReadUserGroups(const CStdStr& domain, const CStdStr& user_name,
                                      std::vector<CStdStr>& groups) {
    // A table with a single row lets the shared field reader pick out the group names and skip the
    // rest of the user's file.
    static const std::vector<CAccountField<CUser>> kGroupField = {
        {"Group", &CUser::Group, 0, "Group_Name"},
    };
    try {
        TiXmlDocument doc;
        const TiXmlElement* element = ReadAccountFile(doc, domain, kUserFile, user_name);
        CStdStr name;
        // A file copied to bob.xml that still says alice inside is refused, so Bob does not get
        // Alice's groups. The order matters: element is tested for null before it is read.
        if (!element || !g_ReadTextElement(*element, "UserName", name) ||
            name.CompareNoCase(user_name) != 0) {
            return false;
        }
        CUser user;
        g_ReadAccountFields(*element, user, kGroupField);
        // Assigned only once the file has been read, so on false the caller's list is as it was.
        groups = user.Group;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<CStdStr> CAccess_XML_Data::UsersNamingGroup(const CStdStr& domain,
                                                        const CStdStr& group_name) {
    std::vector<CStdStr> naming;
    try {
        CStdStr user_list;
        g_ListAccountFiles(g_AccountFolderPath(domain, ACCOUNT_USERS_FOLDER), user_list, Listed);
        for (const CStdStr& user : SortedLines(user_list)) {
            std::vector<CStdStr> groups;
            // A user file that does not read is passed over, so a name absent from the result does
            // not prove that the user is outside the group.
            if (!ReadUserGroups(domain, user, groups)) {
                continue;
            }
            // A user is added once even if the file names the group twice in different case.
            if (std::any_of(groups.begin(), groups.end(), [&](const CStdStr& group) {
                    return group.CompareNoCase(group_name.c_str()) == 0;
                })) {
                naming.push_back(user);
            }
        }
    } catch (const std::exception&) {
    }
    return naming;
}

bool CAccess_XML_Data::InitDatabase() {
    const CStdStr users_folder = g_AccountFolderPath(m_strDomain, ACCOUNT_USERS_FOLDER);
    const CStdStr groups_folder = g_AccountFolderPath(m_strDomain, ACCOUNT_GROUPS_FOLDER);
    CStdStr user_list;
    CStdStr group_list;
    // The count is not needed. If this folder cannot be listed, users stays empty and each group
    // entry counts as a name without a user file, so nothing is dropped.
    g_ListAccountFiles(users_folder, user_list, Listed);
    // Without group files there is nothing to mend, and the user files need not be read.
    if (g_ListAccountFiles(groups_folder, group_list, Listed) == 0) {
        return true;
    }
    // Group name -> the users whose files name it.
    std::map<std::string, std::vector<CStdStr>> named_by;
    std::set<std::string> users;
    // Users whose files do not read: what they name is not known, so their entries stay.
    std::set<std::string> unread;
    for (const CStdStr& user : SortedLines(user_list)) {
        users.insert(Folded(user));
        std::vector<CStdStr> groups;
        if (!ReadUserGroups(m_strDomain, user, groups)) {
            unread.insert(Folded(user));
            continue;
        }
        std::set<std::string> seen;
        for (const CStdStr& group : groups) {
            // A user file naming both Sales and SALES puts the user into the group's list once.
            if (seen.insert(Folded(group)).second) {
                named_by[Folded(group)].push_back(user);
            }
        }
    }

    std::vector<Mended> mended;
    for (const CStdStr& name : SortedLines(group_list)) {
        CGroup group;
        if (!LoadGroup(m_strDomain, name, group)) {
            continue;
        }
        // For a group that no user names, the lookup creates an empty list; its entries with
        // readable user files are then dropped.
        const std::vector<CStdStr>& members = named_by[Folded(name)];
        std::set<std::string> wanted;
        for (const CStdStr& member : members) {
            wanted.insert(Folded(member));
        }
        Mended change;
        change.group = name;
        std::vector<CStdStr> kept;
        std::set<std::string> listed;
        for (const CStdStr& entry : group.User) {
            const std::string key = Folded(entry);
            // A name with no user file is no account the user files speak for.
            if (wanted.count(key) || unread.count(key) || !users.count(key)) {
                kept.push_back(entry);
                listed.insert(key);
            } else {
                change.dropped.push_back(entry);
            }
        }
        // Users missing from the group go to the end, so the entries already there keep their
        // order.
        for (const CStdStr& member : members) {
            if (listed.insert(Folded(member)).second) {
                kept.push_back(member);
                change.added.push_back(member);
            }
        }
        // A group that already agrees is not rewritten, so a start with nothing to mend writes no
        // group file.
        if (change.dropped.empty() && change.added.empty()) {
            continue;
        }
        // Only the members change; the other values come from LoadGroup and must go back with
        // them, as StoreGroup replaces the whole file.
        group.User = kept;
        change.written = StoreGroup(m_strDomain, name, group, STORE_GROUP_WHOLE, CStdStr());
        mended.push_back(std::move(change));
    }
    const CStdStr report = Report(mended);
    if (!report.empty()) {
        AddToDomainLog(report, DOMAIN_LOG_FILE_ERROR);
    }
    // A group that could not be written does not fail the start; the log line is the only sign of
    // it.
    return true;
}
