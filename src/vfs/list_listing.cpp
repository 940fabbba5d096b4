/*
 * Builds directory listings for a requested kind and renders the lines of the LIST format.
 * OpenListing maps the argument to a local directory, checks the listing right and fills a
 * DirectoryListing::Setup with the format, the name filter and the already rendered lines of
 * virtual directories. Physical entries are read later, when the returned source is asked for its
 * first piece, and pass through the lambdas made in ListFormat. ListingText drains such a source
 * into one string.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <limits>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core/global_function.h"
#include "vfs/list_cache_manager.h"
#include "vfs/listing_stream.h"
#include "vfs/listing_support.h"
#include "vfs/path_text.h"
#include "vfs/user_file_manager.h"

namespace {

// Owner and group names of one listing: a directory holds few distinct ids, and every lookup
// through the system's databases reads them again.
class OwnerNames {
public:
    // Whatever the first lookup of an id gives is kept for the listing. The returned reference
    // survives later insertions, since unordered_map does not move its elements when it grows.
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
void AppendListLine(const struct stat& link_status, uint64_t size, const struct stat* dated,
                    const CUserFileManager::ListingClock& clock, const CStdStr& name,
                    OwnerNames& owners, CStdStr& out) {
    // Large enough for the longest number printed here: a 20-digit size with its two blanks and
    // the NUL takes 23 bytes, so the result of snprintf can serve as the length without a check.
    char numbers[64];
    out += g_FileModeToStr(link_status.st_mode);
    int length = std::snprintf(numbers, sizeof numbers, " %lu ",
                               static_cast<unsigned long>(link_status.st_nlink));
    out.append(numbers, static_cast<size_t>(length));
    out += owners.User(link_status.st_uid);
    out += ' ';
    out += owners.Group(link_status.st_gid);
    // The size is right-aligned in 14 columns, so 1234 gets ten blanks before it, besides the
    // separating ones. A longer number widens the column and is not cut.
    length =
        std::snprintf(numbers, sizeof numbers, " %14llu ", static_cast<unsigned long long>(size));
    out.append(numbers, static_cast<size_t>(length));
    CUserFileManager::AppendFileDate(dated, clock, out);
    out += name;
    out += "\r\n";
}

// The listings that OpenListing makes, and how each finds its format.
struct ListingKind {
    int kind;
    ListingFormat (CUserFileManager::*make)();
};

}  // namespace

// Sets out only when it returns OK_RETURN; after an error the caller's pointer is unchanged.
int CUserFileManager::OpenListing(int kind, const CStdStr& user, const CStdStr& current,
                                  const CStdStr& argument, std::unique_ptr<ListingSource>& out) {
    static const ListingKind kinds[] = {
        {LIST_CACHE_LIST, &CUserFileManager::ListFormat},
        {LIST_CACHE_NLST, &CUserFileManager::NlstFormat},
        {LIST_CACHE_MLSD, &CUserFileManager::MlsdFormat},
    };
    const auto found = std::find_if(std::begin(kinds), std::end(kinds),
                                    [kind](const ListingKind& row) { return row.kind == kind; });
    if (found == std::end(kinds)) {
        return ERROR_NORMAL;
    }
    // A LIST argument may begin with options: "-la docs" leaves "docs", and "-la" alone leaves an
    // empty path.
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
    DirectoryListing::Setup setup;
    // The clock is captured here, so every line of this listing is dated against the same moment.
    setup.format = (this->*found->make)();
    setup.show_hidden = ShowsHiddenEntries(account.User, account.Groups);
    setup.listed = ResolveListedDirectory(mapped.Path);
    // Without a home or a mount the mapping reached no local directory to read.
    if (!mapped.Home_Dir && !IsMountAlias(mapped.Alias)) {
        // An empty directory makes the source go straight to the virtual lines; a failed open
        // would suppress those too.
        setup.listed.directory.clear();
    }
    CStdStr complete;
    GetCompletePath(current, path, complete);
    // Whether a physical entry hides a virtual one is known once the directory is read.
    ForEachPlacedVirtual(
        account.User, account.Groups, complete, [](const CStdStr&) { return false; },
        [&](const CDirectory& record, const CStdStr& name) {
            CStdStr line;
            // Returning false keeps the name free, so a later record with the same name can still
            // supply the line.
            if (!setup.format.virtual_line(record, name, line)) {
                return false;
            }
            setup.virtual_lines.emplace_back(name, std::move(line));
            return true;
        });
    out = std::make_unique<DirectoryListing>(std::move(setup));
    return OK_RETURN;
}

int CUserFileManager::ListingText(int kind, const CStdStr& user, const CStdStr& current,
                                  const CStdStr& argument, CStdStr& out) {
    std::unique_ptr<ListingSource> source;
    const int result = OpenListing(kind, user, current, argument, source);
    if (result != OK_RETURN) {
        return result;
    }
    CStdStr text;
    // With this bound a DirectoryListing passes through its stages in a single call, so the work
    // is done in the condition and the body stays empty.
    while (source->Next(text, std::numeric_limits<size_t>::max())) {
    }
    // A directory that cannot be opened still gives OK_RETURN; the format decides whether out
    // keeps its old text or becomes empty.
    if (!source->LeavesTextOnFailure()) {
        out = std::move(text);
    }
    return OK_RETURN;
}

ListingFormat CUserFileManager::ListFormat() {
    ListingFormat format;
    format.kind = LIST_CACHE_LIST;
    // The year is part of the context because a line shows the time of day only for files of the
    // current year; a copy cached last year must not be adopted.
    format.context = ListingDateContext(m_strDomain, "LIST", true);
    // Shared by both lambdas and by copies of the format, so an id met in physical and virtual
    // lines is looked up once.
    auto owners = std::make_shared<OwnerNames>();
    const ListingClock clock = MakeListingClock(true);
    format.physical_line = [clock, owners](const PhysicalEntry& entry, CStdStr& out) {
        // For a link, mode, link count and owner come from the link itself, size and date from its
        // target.
        const uint64_t size = entry.directory ? 0 : static_cast<uint64_t>(entry.status.st_size);
        AppendListLine(entry.link_status, size, &entry.status, clock, entry.name, *owners, out);
    };
    format.virtual_line = [clock, owners](const CDirectory& record, const CStdStr& name,
                                          CStdStr& line) {
        struct stat link_status {};
        if (!LstatPath(record.Path, link_status)) {
            return false;
        }
        struct stat status {};
        const bool found = StatPath(record.Path, status);
        // Without a status for the target the line is dated with the present time.
        AppendListLine(link_status, 0, found ? &status : nullptr, clock, name, *owners, line);
        return true;
    };
    return format;
}

int CUserFileManager::GetDirectoryList(const CStdStr& user, const CStdStr& current,
                                       const CStdStr& argument, CStdStr& out, bool /*flag*/) {
    return ListingText(LIST_CACHE_LIST, user, current, argument, out);
}
