#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/global_function.h"
#include "vfs/list_cache_manager.h"
#include "vfs/listing_support.h"
#include "vfs/path_text.h"
#include "vfs/user_file_manager.h"

namespace {

// Owner and group names of one listing: a directory holds few distinct ids, and every lookup
// through the system's databases reads them again.
class OwnerNames {
public:
    const CStdStr& User(uid_t uid) {
        auto found = m_users.find(uid);
        if (found == m_users.end()) {
            found = m_users.emplace(uid, g_GetUserNameByUID(uid)).first;
        }
        return found->second;
    }
    const CStdStr& Group(gid_t gid) {
        auto found = m_groups.find(gid);
        if (found == m_groups.end()) {
            found = m_groups.emplace(gid, g_GetGroupNameByGID(gid)).first;
        }
        return found->second;
    }

private:
    std::unordered_map<uid_t, CStdStr> m_users;
    std::unordered_map<gid_t, CStdStr> m_groups;
};

// "mode links owner group size" and the date, which brings its own blanks, then the name.
CStdStr ListLine(const struct stat& link_status, uint64_t size, const CStdStr& date,
                 const CStdStr& name, OwnerNames& owners) {
    char numbers[64];
    CStdStr line = g_FileModeToStr(link_status.st_mode);
    std::snprintf(numbers, sizeof numbers, " %lu ", static_cast<unsigned long>(link_status.st_nlink));
    line += numbers;
    line += owners.User(link_status.st_uid);
    line += ' ';
    line += owners.Group(link_status.st_gid);
    std::snprintf(numbers, sizeof numbers, " %14llu ", static_cast<unsigned long long>(size));
    line += numbers;
    line += date;
    line += name;
    line += "\r\n";
    return line;
}

}  // namespace

int CUserFileManager::ProduceListing(const ListingFormat& format, const CStdStr& user,
                                     const CStdStr& current, const CStdStr& argument,
                                     CStdStr& out) {
    const CStdStr path = StripOptionWord(argument);
    AccountCopy account;
    if (!CopyAccount(user, account)) {
        return ERROR_NO_PERM;
    }
    CDirectory mapped;
    const int result = ConvertPathToLocal(current, path, user, mapped);
    if (result != OK_RETURN) {
        return result;
    }
    if (!mapped.Directory_List) {
        return ERROR_NO_PERM;
    }
    const bool show_hidden = ShowsHiddenEntries(account.User, account.Groups);
    const ListedDirectory listed = ResolveListedDirectory(mapped.Path);

    // Without a home or a mount the mapping reached no local directory to read.
    PhysicalLines lines;
    ReadOutcome outcome = ReadOutcome::Complete;
    if (!listed.directory.empty() && (mapped.Home_Dir || IsMountAlias(mapped.Alias))) {
        outcome = ReadPhysicalLines(format.kind, listed.directory, format.context,
                                    format.physical_line, lines, format.needs_status);
        if (outcome == ReadOutcome::OpenFailed) {
            if (format.empty_on_open_failure) {
                out.clear();
            }
            return OK_RETURN;
        }
    }
    out.clear();
    out.reserve(lines.Text().size());
    lines.ForEach([&](const CStdStr& name, std::string_view line) {
        if ((show_hidden || !IsHiddenFile(name)) && listed.filter.Admits(name)) {
            out.append(line.data(), line.size());
        }
    });
    if (outcome == ReadOutcome::Interrupted) {
        return OK_RETURN;
    }

    // A physical entry of the same name wins in the mapping, so it hides the virtual one.
    const bool physical_shown = !out.empty();
    CStdStr complete;
    GetCompletePath(current, path, complete);
    ForEachPlacedVirtual(
        account.User, account.Groups, complete,
        [&](const CStdStr& name) {
            struct stat status {};
            return physical_shown && LstatPath(JoinLocal(listed.directory, name), status);
        },
        [&](const CDirectory& record, const CStdStr& name) {
            CStdStr line;
            if (!format.virtual_line(record, name, line)) {
                return false;
            }
            out += line;
            return true;
        });
    return OK_RETURN;
}

int CUserFileManager::GetDirectoryList(const CStdStr& user, const CStdStr& current,
                                       const CStdStr& argument, CStdStr& out, bool /*flag*/) {
    ListingFormat format;
    format.kind = LIST_CACHE_LIST;
    format.context = ListingDateContext(m_strDomain, "LIST", true);
    auto owners = std::make_shared<OwnerNames>();
    const ListingClock clock = MakeListingClock(true);
    format.physical_line = [clock, owners](const PhysicalEntry& entry) {
        const uint64_t size = entry.directory ? 0 : static_cast<uint64_t>(entry.status.st_size);
        return ListLine(entry.link_status, size, FileDate(&entry.status, clock), entry.name,
                        *owners);
    };
    format.virtual_line = [clock, owners](const CDirectory& record, const CStdStr& name,
                                          CStdStr& line) {
        struct stat link_status {};
        if (!LstatPath(record.Path, link_status)) {
            return false;
        }
        struct stat status {};
        const bool found = StatPath(record.Path, status);
        line = ListLine(link_status, 0, FileDate(found ? &status : nullptr, clock), name, *owners);
        return true;
    };
    return ProduceListing(format, user, current, argument, out);
}
