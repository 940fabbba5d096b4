/*
 * Produces directory listings and attribute blocks for SFTP clients. A listing copies the account
 * and its groups, maps the requested path to a local directory, and checks the listing right
 * before anything is read. ReadEntries then supplies the physical entries from the cache or the
 * disk in a form that suits every user, and the caller drops hidden names and completes the long
 * names. Virtual directories are appended last, because whether a name is already taken depends on
 * the physical part.
 */
#include "sftp/sftp_directory_entry.h"

#include <dirent.h>

#include <cerrno>
#include <memory>

#include "accounts/user_manager.h"
#include "core/global_function.h"
#include "core/registry.h"
#include "vfs/list_cache_manager.h"
#include "vfs/listing_support.h"
#include "vfs/path_text.h"
#include "vfs/user_file_manager.h"

namespace {

constexpr const char* kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// These bits tell the client that size, owner ids, permissions and times are present in the block.
// attrs_set therefore fills all four groups, even when the path cannot be examined.
constexpr uint32_t kAllAttributes = 0x1 | 0x2 | 0x4 | 0x8;
// Clients get one fixed mode per kind: a regular file or a directory with full read and write
// bits. The real mode shows only in the long name.
constexpr uint32_t kFilePermissions = 0100666;
constexpr uint32_t kDirectoryPermissions = 040777;

// unique_ptr does not call its deleter for a null pointer, so a failed opendir never reaches
// closedir.
struct DirCloser {
    void operator()(DIR* stream) const { ::closedir(stream); }
};

// Compares nanoseconds too, which catches a change during the read that falls within the same
// second.
bool SameTime(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The cache tells directory versions apart by whole seconds: a read is kept only when the
// directory did not change while it was read and its time lies a full second in the past.
bool SafeToCache(const CStdStr& directory, const struct stat& before) {
    struct stat after {};
    // With the clock at 100, a directory time of 98 qualifies and 99 does not. A directory changed
    // in the current second could change again without its whole-second time moving, and the
    // cached listing would then be stale but look current.
    return StatPath(directory, after) && SameTime(before, after) &&
           before.st_mtime < std::time(nullptr) - 1;
}

// Every directory and regular file of the directory, hidden ones included, in the order the
// file system gives them. The long name holds only its head: the date is rendered per call.
ReadOutcome ReadEntries(const CStdStr& directory, std::vector<FILE_ATTRS>& entries) {
    // Opened before the cache is asked, so a cached listing is served only while the directory can
    // still be opened.
    std::unique_ptr<DIR, DirCloser> stream(::opendir(directory.c_str()));
    if (!stream) {
        return ReadOutcome::OpenFailed;
    }
    if (CListCacheManager::GetCacheSSH(LIST_CACHE_SFTP, directory, entries)) {
        return ReadOutcome::Complete;
    }
    entries.clear();
    struct stat before {};
    const bool timed = StatPath(directory, before);
    // Paths of the "//host/share" form may hold entries that are neither files nor directories
    // to this host but still be served as files.
    const bool any_file = directory.compare(0, 2, "//") == 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is reset on every pass because the calls in the loop body may set it.
        errno = 0;
        const dirent* item = ::readdir(stream.get());
        if (!item) {
            if (errno != 0) {
                // The entries read so far stay in the vector for the caller, but the partial
                // listing does not reach the cache.
                return ReadOutcome::Interrupted;
            }
            break;
        }
        const CStdStr name = item->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        const CStdStr path = JoinLocal(directory, name);
        struct stat status {};
        struct stat link_status {};
        // Skips an entry that vanished since readdir returned it, and a symbolic link whose target
        // is missing.
        if (!StatPath(path, status) || !LstatPath(path, link_status)) {
            continue;
        }
        const bool is_directory = S_ISDIR(status.st_mode);
        if (!is_directory && !any_file && !S_ISREG(status.st_mode)) {
            continue;
        }
        FILE_ATTRS entry;
        entry.file_name = name;
        CSftpDirectoryList::attrs_clear(&entry.attrs);
        CSftpDirectoryList::attrs_set(&entry.attrs, path);
        // The head is built from the link's own status, so a symbolic link shows as one there,
        // while the size and the attribute block describe its target.
        entry.long_name = CSftpDirectoryList::LongNameHead(
            link_status, is_directory ? 0 : static_cast<uint64_t>(status.st_size));
        entries.push_back(std::move(entry));
    }
    if (timed && SafeToCache(directory, before)) {
        CListCacheManager::AddCacheSSH(LIST_CACHE_SFTP, directory, entries);
    }
    return ReadOutcome::Complete;
}

// Works on copies, so the user manager is not needed beyond this call. A group that cannot be
// found is skipped; only a missing account or manager makes it fail.
bool CopyAccount(const CStdStr& domain, const CStdStr& user_name, CUser& user,
                 std::vector<CGroup>& groups) {
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(domain));
    if (!users.valid() || !users->GetUserCopy(user_name, user, false)) {
        return false;
    }
    for (const auto& name : user.Group) {
        CGroup group;
        if (users->GetGroupCopy(name, group)) {
            groups.push_back(std::move(group));
        }
    }
    return true;
}

}  // namespace

void CSftpDirectoryList::attrs_clear(ATTRS* attrs) { *attrs = ATTRS{}; }

bool CSftpDirectoryList::attrs_set(ATTRS* attrs, CStdStr local_path) {
    // Brings the path into a form stat can take: "/pub/" becomes "/pub", "C:/" is trimmed to "C:"
    // and gets its slash back, and "///" is trimmed to nothing and becomes "/".
    if (local_path != "/") {
        local_path.TrimRight('/');
    }
    if (local_path.size() < 3 && local_path.size() > 1 && local_path[1] == ':') {
        local_path += "/";
    }
    if (local_path.empty()) {
        local_path = "/";
    }
    attrs->flags = kAllAttributes;
    attrs->uid = 0;
    attrs->gid = 0;
    struct stat status {};
    if (!StatPath(local_path, status)) {
        attrs->size = 0;
        attrs->atime = 0;
        attrs->mtime = 0;
        attrs->permissions = kFilePermissions;
        return false;
    }
    const bool is_directory = S_ISDIR(status.st_mode);
    attrs->size = is_directory ? 0 : static_cast<uint64_t>(status.st_size);
    // The time fields are unsigned 32-bit values, so a time before 1970 would wrap: -1 would turn
    // into 4294967295. The current time is used instead.
    const std::time_t modified = status.st_mtime < 0 ? std::time(nullptr) : status.st_mtime;
    attrs->atime = static_cast<uint32_t>(modified);
    attrs->mtime = static_cast<uint32_t>(modified);
    attrs->permissions = is_directory ? kDirectoryPermissions : kFilePermissions;
    return true;
}

CStdStr CSftpDirectoryList::DateText(std::time_t when, std::time_t now) {
    struct tm local {};
    // If the time cannot be broken down, the current date is shown, but the choice of format below
    // still goes by the original value.
    if (!::localtime_r(&when, &local)) {
        ::localtime_r(&now, &local);
    }
    CStdStr text;
    // The limit is 182.5 days. An age of exactly 15768000 seconds shows the year, one second less
    // the time of day; a future time gives a negative age and so the time of day.
    if (static_cast<int64_t>(now) - static_cast<int64_t>(when) >= kHalfYearSeconds) {
        text.Format("%s %02d  %04d", kMonths[local.tm_mon], local.tm_mday, local.tm_year + 1900);
    } else {
        text.Format("%s %02d %02d:%02d", kMonths[local.tm_mon], local.tm_mday, local.tm_hour,
                    local.tm_min);
    }
    return text;
}

CStdStr CSftpDirectoryList::LongNameHead(const struct stat& link_status, uint64_t size) {
    CStdStr head;
    // The widths are minimums: a size of 1234 is padded with four spaces, while one of more than 8
    // digits is printed whole and shifts the rest of the line.
    head.Format("%s %3lu %s %s %8llu", g_FileModeToStr(link_status.st_mode).c_str(),
                static_cast<unsigned long>(link_status.st_nlink),
                g_GetUserNameByUID(link_status.st_uid).c_str(),
                g_GetGroupNameByGID(link_status.st_gid).c_str(),
                static_cast<unsigned long long>(size));
    return head;
}

CStdStr CSftpDirectoryList::LongName(const struct stat& link_status, uint64_t size,
                                     const CStdStr& date, const CStdStr& name) {
    // GetSshDirectoryList joins date and name to cached heads in this same layout; change both
    // together or physical and virtual lines will differ.
    return LongNameHead(link_status, size) + " " + date + " " + name;
}

int CSftpDirectoryList::GetSshDirectoryList(const CStdStr& domain, const CStdStr& user,
                                            const CStdStr& current, const CStdStr& argument,
                                            std::vector<FILE_ATTRS>& out) {
    out.clear();
    const CStdStr path = StripOptionWord(argument);
    CUser account;
    std::vector<CGroup> groups;
    if (!CopyAccount(domain, user, account, groups)) {
        return ERROR_NO_PERM;
    }
    CDirectory mapped;
    {
        CMultiBase<CUserFileManager>::PTR files(CMultiBase<CUserFileManager>::getinstance(domain));
        if (!files.valid()) {
            return ERROR_NO_PERM;
        }
        const int result = files->ConvertPathToLocal(current, path, user, mapped);
        if (result != OK_RETURN) {
            return result;
        }
    }
    if (!mapped.Directory_List) {
        return ERROR_NO_PERM;
    }
    const bool show_hidden = ShowsHiddenEntries(account, groups);
    // Taken once, so all dates of a listing are judged against the same moment.
    const std::time_t now = std::time(nullptr);

    // Without a home or a mount the mapping reached no local directory to read.
    CStdStr directory = mapped.Path;
    // The root is kept as it is, because trimming it would leave an empty path, which below means
    // that there is no local directory.
    if (directory != "/") {
        directory.TrimRight('/');
    }
    std::vector<FILE_ATTRS> physical;
    ReadOutcome outcome = ReadOutcome::Complete;
    if (!directory.empty() && (mapped.Home_Dir || IsMountAlias(mapped.Alias))) {
        outcome = ReadEntries(directory, physical);
        // An unreadable directory counts as listed but empty, and its virtual directories are left
        // out as well.
        if (outcome == ReadOutcome::OpenFailed) {
            return OK_RETURN;
        }
    }
    for (auto& entry : physical) {
        if (!show_hidden && CUserFileManager::IsHiddenFile(entry.file_name)) {
            continue;
        }
        entry.long_name += " " + DateText(entry.attrs.mtime, now) + " " + entry.file_name;
        out.push_back(std::move(entry));
    }
    if (outcome == ReadOutcome::Interrupted) {
        return OK_RETURN;
    }

    // A physical entry of the same name wins in the mapping, so it hides the virtual one.
    const bool physical_shown = !out.empty();
    CStdStr complete;
    CUserFileManager::GetCompletePath(current, path, complete);
    ForEachPlacedVirtual(
        account, groups, complete,
        [&](const CStdStr& name) {
            struct stat status {};
            // Asks the disk and not the listing, so a name filtered out above, such as a hidden
            // one, still keeps its virtual namesake away, provided some physical entry was shown.
            return physical_shown && !directory.empty() &&
                   LstatPath(JoinLocal(directory, name), status);
        },
        [&](const CDirectory& record, const CStdStr& name) {
            struct stat link_status {};
            if (!LstatPath(record.Path, link_status)) {
                return false;
            }
            FILE_ATTRS entry;
            entry.file_name = name;
            attrs_clear(&entry.attrs);
            attrs_set(&entry.attrs, record.Path);
            // A time of 0 would print as a 1970 date, so the text shows the current time; the
            // attribute block keeps its 0.
            const std::time_t modified = entry.attrs.mtime != 0 ? entry.attrs.mtime : now;
            entry.long_name = LongName(link_status, 0, DateText(modified, now), name);
            out.push_back(std::move(entry));
            return true;
        });
    return OK_RETURN;
}
