/*
 * Renames, moves and copies entries for a user, after mapping client paths to local ones and
 * asking the rights of the folders involved. RenameFrom checks a source and yields its local path,
 * the form in which RenameTo expects its source; RenameBoth does a whole rename in one call from
 * two client paths. Name, mask, right, rule and depth checks come before the disk is changed. A
 * copy goes through recursive_copy into a TreeCopy, which walks the tree depth first and checks
 * and books quota file by file.
 */
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

#include "accounts/user_manager.h"
#include "accounts/user_pin.h"
#include "config/option_manager.h"
#include "config/option_table.h"
#include "core/name_validation.h"
#include "vfs/path_text.h"
#include "vfs/server_options.h"
#include "vfs/user_file_manager.h"

namespace {

using EntryId = std::pair<dev_t, ino_t>;

// -2 when the entry is not there, -1 when it cannot be examined; directory follows links.
int ExamineSource(const CStdStr& local, bool& directory) {
    struct stat info {};
    if (local.empty() || ::lstat(local.c_str(), &info) != 0) {
        // An empty path never reaches lstat, so errno says nothing about it and the second test
        // decides.
        return errno == ENOENT || local.empty() ? ERROR_NO_FILE : ERROR_NO_PERM;
    }
    struct stat resolved {};
    // A link that leads nowhere leaves directory false, so the rights for files apply to it.
    directory = ::stat(local.c_str(), &resolved) == 0 && S_ISDIR(resolved.st_mode);
    return OK_RETURN;
}

// How many levels of entries lie below a local folder, counted no further than limit + 1.
// Links are neither followed nor entered; the names are read before descending, so a deep tree
// holds one open directory at a time.
int LevelsBelow(const CStdStr& folder, int limit) {
    std::vector<CStdStr> names;
    if (DIR* stream = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(stream)) {
            const CStdStr name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(stream);
    }
    int deepest = 0;
    for (const auto& name : names) {
        deepest = std::max(deepest, 1);
        // Tested for each name, so once one branch has passed the limit its siblings are not
        // walked.
        if (deepest > limit) {
            break;
        }
        const CStdStr path = JoinLocal(folder, name);
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            // The limit shrinks by one per level. With limit 2 and a/b/c/d below the folder, the
            // calls return 1 for b, 2 for a and 3 for the folder: one more than the limit, which
            // is enough to refuse, and d is never looked at.
            deepest = std::max(deepest, 1 + LevelsBelow(path, limit - 1));
        }
    }
    return deepest;
}

// Counts the starts of components, so doubled or trailing slashes add nothing: "/srv//data/" has
// depth 2.
size_t LocalDepth(const CStdStr& local) {
    size_t depth = 0;
    for (size_t i = 0; i < local.size(); ++i) {
        if (local[i] != '/' && (i == 0 || local[i - 1] == '/')) {
            ++depth;
        }
    }
    return depth;
}

// Resolves links and ".." on disk, so it needs a path that exists; any failure gives an empty
// text.
CStdStr RealPath(const CStdStr& local) {
    char resolved[PATH_MAX];
    return ::realpath(local.c_str(), resolved) ? CStdStr(resolved) : CStdStr();
}

// One copy of a tree: the settings it keeps to the end and the directories on its way.
class TreeCopy {
public:
    // The folder mode is read once here, so the folders of one copy get the same bits even if the
    // option changes meanwhile.
    TreeCopy(const CStdStr& domain, const CStdStr& user, bool links_allowed)
        : m_domain(domain),
          m_user(user),
          m_linksAllowed(links_allowed),
          m_folderMode(ParseOctalMode(ServerOptionStr(GlobalOption::DefaultFolderPerm))) {}

    // Copies one entry and, through CopyDirectory, all it leads to. Here link describes the entry
    // itself and info what it resolves to: a link to a file is made again as a link, but a link to
    // a directory becomes a real directory with copied contents.
    int Copy(const CStdStr& source, const CStdStr& target, bool top) {
        struct stat link {};
        if (::lstat(source.c_str(), &link) != 0) {
            return ERROR_NO_FILE;
        }
        if (S_ISLNK(link.st_mode) && !m_linksAllowed) {
            // Never followed, never copied; the source itself may not be one.
            return top ? ERROR_NO_FILE : OK_RETURN;
        }
        struct stat info {};
        if (::stat(source.c_str(), &info) != 0) {
            return ERROR_NO_FILE;
        }
        if (S_ISDIR(info.st_mode)) {
            return CopyDirectory(source, target, {info.st_dev, info.st_ino});
        }
        // FIFOs, sockets and devices end the copy here; reading from one could block or never
        // finish.
        if (!S_ISREG(info.st_mode)) {
            return ERROR_NO_FILE;
        }
        const auto size = static_cast<int64_t>(info.st_size);
        // Asked before the file is written and booked only after it is complete, so a failed file
        // costs the user nothing. Both calls use the size taken above.
        if (!Quota(size, false)) {
            return ERROR_EXCEED_QUOTA;
        }
        const bool copied = S_ISLNK(link.st_mode) ? CopyLink(source, target)
                                                  : CopyFile(source, target, info.st_mode);
        if (!copied) {
            return ERROR_NORMAL;
        }
        Quota(size, true);
        return OK_RETURN;
    }

private:
    // The id is that of the resolved directory, so a link and the directory it leads to count as
    // the same one.
    int CopyDirectory(const CStdStr& source, const CStdStr& target, EntryId id) {
        // A linked directory that leads back up the tree, or into the copy itself, is passed
        // over: either would copy without end.
        if (m_onTheWay.count(id) || m_made.count(id)) {
            return OK_RETURN;
        }
        // Runs before the source is listed, so an empty directory is copied too.
        if (!MakeDirectories(target)) {
            return ERROR_NORMAL;
        }
        DIR* stream = ::opendir(source.c_str());
        if (!stream) {
            return ERROR_NORMAL;
        }
        std::vector<CStdStr> names;
        while (true) {
            // readdir returns null both at the end and on failure, and leaves errno alone at the
            // end. Clearing it before each call is what tells the two apart.
            errno = 0;
            const dirent* entry = ::readdir(stream);
            if (!entry) {
                break;
            }
            const CStdStr name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        // Read before closedir, which may change errno.
        const bool listed = errno == 0;
        ::closedir(stream);
        if (!listed) {
            return ERROR_NORMAL;
        }
        // Holds only while the contents are copied. Two sibling links to one directory therefore
        // yield two copies, while a link back to a directory still being copied is passed over.
        m_onTheWay.insert(id);
        int result = OK_RETURN;
        for (const auto& name : names) {
            result = Copy(JoinLocal(source, name), JoinLocal(target, name), false);
            // The first failure ends the whole copy, because each level above stops as well.
            // Entries finished earlier stay in place.
            if (result != OK_RETURN) {
                break;
            }
        }
        m_onTheWay.erase(id);
        return result;
    }

    // Climbs to the nearest existing ancestor and creates the missing folders on the way back
    // down. An existing target must be a directory itself; a link to one is refused, because lstat
    // does not follow it.
    bool MakeDirectories(const CStdStr& target) {
        struct stat info {};
        if (::lstat(target.c_str(), &info) == 0) {
            return S_ISDIR(info.st_mode);
        }
        const CStdStr parent = LocalParentOf(target);
        // An empty parent is the current directory, and "/" is its own parent; both end the climb.
        if (!parent.empty() && parent != target && !MakeDirectories(parent)) {
            return false;
        }
        // Made for the owner alone, then given its final bits through a descriptor, which the
        // umask does not reduce. EEXIST means something else made the entry after the lstat above,
        // and that is accepted.
        if (::mkdir(target.c_str(), 0700) != 0 && errno != EEXIST) {
            return false;
        }
        SetModeNoFollow(target, m_folderMode);
        if (::stat(target.c_str(), &info) == 0) {
            // Remembered by device and inode, so CopyDirectory recognises the copy's own output
            // under any path.
            m_made.insert({info.st_dev, info.st_ino});
        }
        return true;
    }

    // Copies the link's text unchanged, so a relative link is resolved from its new place.
    static bool CopyLink(const CStdStr& source, const CStdStr& target) {
        std::vector<char> buffer(PATH_MAX + 1);
        // readlink adds no terminator; the byte held back here leaves room for it.
        const ssize_t length = ::readlink(source.c_str(), buffer.data(), buffer.size() - 1);
        if (length < 0) {
            return false;
        }
        buffer[static_cast<size_t>(length)] = '\0';
        return ::symlink(buffer.data(), target.c_str()) == 0;
    }

    static bool CopyFile(const CStdStr& source, const CStdStr& target, mode_t mode) {
        const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (in < 0) {
            return false;
        }
        const int out =
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0) {
            ::close(in);
            return false;
        }
        bool ok = true;
        std::vector<char> buffer(65536);
        while (ok) {
            const ssize_t count = ::read(in, buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) {
                continue;
            }
            // Zero is the end of the file, a negative count a read error; only the first leaves ok
            // true.
            if (count <= 0) {
                ok = count == 0;
                break;
            }
            // A write may take less than it was given: of 65536 bytes it may take 40000, and the
            // next round then writes the remaining 25536 from offset 40000.
            for (ssize_t done = 0; ok && done < count;) {
                const ssize_t written = ::write(out, buffer.data() + done, count - done);
                if (written < 0 && errno == EINTR) {
                    continue;
                }
                ok = written > 0;
                done += written > 0 ? written : 0;
            }
        }
        // The calls stand before "&& ok" so that they run even after a failure. The descriptor
        // must be closed in any case, and close can report a write error that surfaced late.
        ok = ::fchmod(out, mode & 07777) == 0 && ok;
        ok = ::close(out) == 0 && ok;
        ::close(in);
        // The exclusive open succeeded, so the target is the file made above and removing it costs
        // no older data.
        if (!ok) {
            ::unlink(target.c_str());
        }
        return ok;
    }

    // With apply false this only asks whether the bytes fit; with apply true it books them. The
    // manager is fetched for each call and not kept while contents are copied, so a domain that
    // has gone in between makes the next check fail.
    bool Quota(int64_t bytes, bool apply) {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_domain));
        if (!users.valid() || !users->CheckAddUserQuota(m_user, bytes, apply)) {
            return false;
        }
        // A copy ends no session that would write the booking.
        if (apply && bytes > 0) {
            users->StoreBookings(m_user);
        }
        return true;
    }

    CStdStr m_domain;
    CStdStr m_user;
    bool m_linksAllowed;
    unsigned m_folderMode;
    // The directories from the top of the copy down to the current one.
    std::set<EntryId> m_onTheWay;
    // The directories this copy has created; unlike m_onTheWay it only grows.
    std::set<EntryId> m_made;
};

}  // namespace

// Does the checks that concern the copy as a whole, then starts the TreeCopy. The target must not
// exist, and for a directory the target's parent must, since its real path is needed.
int recursive_copy(const CStdStr& source, const CStdStr& target, const CStdStr& domain,
                   const CStdStr& user) {
    // Each file is booked as it is copied, which may go on after the user's session ended.
    CUserPin pin;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(domain));
        if (!users.valid()) {
            return ERROR_NORMAL;
        }
        // Declared outside this block, so the pin lasts until the copy has returned, while the
        // manager handle is given up before it starts.
        pin = CUserPin(*users.get(), user);
        // A copy books quota as an upload does, so it waits as one does.
        if (!users->TransferHeld(user, true).empty()) {
            return ERROR_COUNTERS_HELD;
        }
    }
    bool links_allowed = false;
    {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(domain));
        links_allowed =
            options.valid() && options->GetOptionVal(DomainOption::Enable_Symbolic_Link) != 0;
    }
    struct stat info {};
    // lstat also finds a link that leads nowhere, so such a link counts as an existing target.
    if (::lstat(target.c_str(), &info) == 0) {
        return ERROR_FILE_EXIST;
    }
    // A directory copied into its own tree would copy its copy again and again.
    if (::stat(source.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        const CStdStr real_source = RealPath(source);
        // The target does not exist yet, so only its parent can be resolved and the name is added
        // as text. Copying /srv/a to /srv/a/b/c gives the parent /srv/a/b and the path /srv/a/b/c,
        // which lies below the source and is refused.
        const CStdStr real_parent =
            RealPath(LocalParentOf(target).empty() ? CStdStr(".") : LocalParentOf(target));
        if (real_source.empty() || real_parent.empty() ||
            IsSameOrBelow(JoinLocal(real_parent, NameOf(target)), real_source)) {
            return ERROR_NORMAL;
        }
    }
    TreeCopy copy(domain, user, links_allowed);
    return copy.Copy(source, target, true);
}

// Decides whether an entry may be renamed, without changing anything. The output local is set only
// on success.
int CUserFileManager::RenameFrom(const CStdStr& user, CStdStr path, const CStdStr& current,
                                 CStdStr& local) {
    int result = PrepareClientPath(path);
    if (result != OK_RETURN) {
        return result;
    }
    CStdStr parent_text;
    CStdStr name;
    SplitParent(path, parent_text, name);
    if (CheckuserFileMask(user, name)) {
        return ERROR_BANNED_FILE;
    }
    CDirectory parent;
    result = MapParentOf(user, current, parent_text, name, parent);
    if (result != OK_RETURN) {
        return result;
    }
    // A parent without a local path gives an empty source, which ExamineSource reports as
    // ERROR_NO_FILE.
    const CStdStr source = parent.Path.empty() ? CStdStr() : JoinLocal(parent.Path, name);
    bool directory = false;
    result = ExamineSource(source, directory);
    if (result != OK_RETURN) {
        return result;
    }
    if (directory) {
        if (!parent.Directory_Rename || RuleAtOrBelow(user, source)) {
            return ERROR_NO_PERM;
        }
        // The directory's own rights, found by its whole path.
        CDirectory own;
        // A folder whose own path does not convert is judged by its parent's rights alone.
        if (ConvertPathToLocal(current, path, user, own) == OK_RETURN &&
            (!own.Directory_Rename || !own.File_Rename)) {
            return ERROR_NO_PERM;
        }
    } else if (!parent.File_Rename) {
        return ERROR_NO_PERM;
    }
    local = source;
    return OK_RETURN;
}

// Takes source as a local path but target as the client wrote it. The two outputs are set only
// once the move or copy has succeeded.
int CUserFileManager::RenameTo(const CStdStr& user, CStdStr source, CStdStr target,
                               const CStdStr& current, CStdStr& old_local, CStdStr& new_local,
                               bool copy) {
    int result = PrepareClientPath(target);
    if (result != OK_RETURN) {
        return result;
    }
    CStdStr parent_text;
    CStdStr name;
    SplitParent(target, parent_text, name);
    // An entry moved or copied under its own name keeps it; only a name given anew is held to
    // the rule for new names.
    if (name != NameOf(source) && !g_NewNameAllowed(name)) {
        return ERROR_SYNTAX;
    }
    CDirectory existing;
    // Needed because rename(2) silently replaces an existing file.
    if (ConvertPathToLocal(current, target, user, existing) == OK_RETURN) {
        return ERROR_FILE_EXIST;
    }
    if (CheckuserFileMask(user, NameOf(source)) || CheckuserFileMask(user, name)) {
        return ERROR_BANNED_FILE;
    }
    CDirectory parent;
    result = MapParentOf(user, current, parent_text, name, parent);
    if (result != OK_RETURN) {
        return result;
    }
    if (parent.Path.empty()) {
        return ERROR_NO_FILE;
    }
    bool directory = false;
    result = ExamineSource(source, directory);
    if (result != OK_RETURN) {
        return result;
    }
    // Any slash in the target counts as a move, even one back into the same folder: "b.txt" needs
    // only the rename right, "/docs/b.txt" also the right to write there, or to make directories
    // for a folder.
    const bool elsewhere = target.Find('/') >= 0;
    const bool allowed = directory
                             ? parent.Directory_Rename && (!elsewhere || parent.Directory_Make)
                             : parent.File_Rename && (!elsewhere || parent.File_Write);
    if (!allowed) {
        return ERROR_NO_PERM;
    }
    const CStdStr destination = JoinLocal(parent.Path, name);
    if (!StaysUnderItsRules(user, source, destination, directory) ||
        !DepthAllowedFor(current, parent_text, source, destination, directory, copy)) {
        return ERROR_NO_PERM;
    }
    if (copy) {
        result = recursive_copy(source, destination, m_strDomain, user);
        if (result != OK_RETURN) {
            return result;
        }
    } else {
        // rename(2) does not cross file systems; such a move ends in ERROR_NORMAL and the source
        // stays as it was.
        if (::rename(source.c_str(), destination.c_str()) != 0) {
            return ERROR_NORMAL;
        }
        // Follows a successful rename only; a copy leaves its source where it was.
        RemoveLinks(user, source, true);
    }
    old_local = source;
    new_local = destination;
    return OK_RETURN;
}

// Files pass without a lookup. A folder /srv/a with a rule on /srv/a/b may not be moved, since b
// would leave the path its rule names.
bool CUserFileManager::StaysUnderItsRules(const CStdStr& user, const CStdStr& source,
                                          const CStdStr& destination, bool directory) {
    // Rules name local paths, so a folder that carries a rule (or lands where one waits) would
    // take its contents out from under the rule, or put them under another, without any of the
    // rights of those places being asked.
    return !directory || (!RuleAtOrBelow(user, source) && !RuleAtOrBelow(user, destination));
}

bool CUserFileManager::DepthAllowedFor(const CStdStr& current, const CStdStr& parent_text,
                                       const CStdStr& source, const CStdStr& destination,
                                       bool directory, bool copy) {
    // A move that goes no deeper makes no path longer than one that is there already.
    if (!copy && LocalDepth(destination) <= LocalDepth(source)) {
        return true;
    }
    const int below = directory ? LevelsBelow(source, MaxPathDepth()) : 0;
    // The 1 stands for the entry itself: a folder with two levels below it asks for three under
    // the new parent. LevelsBelow counts one past the maximum at most, which already exceeds it.
    return DepthAllowed(current, parent_text, 1 + below);
}

int CUserFileManager::RenameSSH(const CStdStr& user, CStdStr old_path, CStdStr new_path,
                                const CStdStr& current, CStdStr& old_local, CStdStr& new_local) {
    return RenameBoth(user, old_path, new_path, current, old_local, new_local);
}

int CUserFileManager::Rename(const CStdStr& user, CStdStr old_path, CStdStr new_path,
                             const CStdStr& current, CStdStr& old_local, CStdStr& new_local) {
    return RenameBoth(user, old_path, new_path, current, old_local, new_local);
}

// Serves Rename and RenameSSH alike, so a check changed here changes both. Unlike RenameTo it gets
// both names from the client and judges a move by comparing the two parents.
int CUserFileManager::RenameBoth(const CStdStr& user, CStdStr old_path, CStdStr new_path,
                                 const CStdStr& current, CStdStr& old_local, CStdStr& new_local) {
    int result = PrepareClientPath(old_path);
    if (result != OK_RETURN) {
        return result;
    }
    result = PrepareClientPath(new_path);
    if (result != OK_RETURN) {
        return result;
    }
    CStdStr old_parent_text;
    CStdStr old_name;
    CStdStr new_parent_text;
    CStdStr new_name;
    SplitParent(old_path, old_parent_text, old_name);
    SplitParent(new_path, new_parent_text, new_name);
    if (new_name != old_name && !g_NewNameAllowed(new_name)) {
        return ERROR_SYNTAX;
    }
    CDirectory existing;
    if (ConvertPathToLocal(current, new_path, user, existing) == OK_RETURN) {
        return ERROR_FILE_EXIST;
    }
    if (CheckuserFileMask(user, old_name) || CheckuserFileMask(user, new_name)) {
        return ERROR_BANNED_FILE;
    }
    // The rights asked below are those of the parents, and the names are joined to them as text. A
    // name such as ".." would reach an entry outside the folder whose rights were checked.
    if (!IsPlainName(old_name) || !IsPlainName(new_name)) {
        return ERROR_NO_PERM;
    }
    CDirectory old_parent;
    result = ConvertPathToLocal(current, old_parent_text, user, old_parent);
    if (result != OK_RETURN) {
        return result;
    }
    const CStdStr source =
        old_parent.Path.empty() ? CStdStr() : JoinLocal(old_parent.Path, old_name);
    bool directory = false;
    result = ExamineSource(source, directory);
    if (result != OK_RETURN) {
        return result;
    }
    if (directory ? !old_parent.Directory_Rename : !old_parent.File_Rename) {
        return ERROR_NO_PERM;
    }
    CDirectory new_parent;
    result = ConvertPathToLocal(current, new_parent_text, user, new_parent);
    if (result != OK_RETURN) {
        return result;
    }
    if (new_parent.Path.empty()) {
        return ERROR_NO_FILE;
    }
    // The parents are compared as the client wrote them: a detour through ".." counts as a move.
    const bool moved = old_parent_text != new_parent_text;
    if (directory) {
        if (!new_parent.Directory_Rename || (moved && !new_parent.Directory_Make)) {
            return ERROR_NO_PERM;
        }
        CDirectory own;
        if (ConvertPathToLocal(current, old_path, user, own) == OK_RETURN &&
            (!own.Directory_Rename || !own.File_Rename)) {
            return ERROR_NO_PERM;
        }
    } else if (!new_parent.File_Rename || (moved && !new_parent.File_Write)) {
        return ERROR_NO_PERM;
    }
    const CStdStr destination = JoinLocal(new_parent.Path, new_name);
    if (!StaysUnderItsRules(user, source, destination, directory) ||
        !DepthAllowedFor(current, new_parent_text, source, destination, directory, false)) {
        return ERROR_NO_PERM;
    }
    if (::rename(source.c_str(), destination.c_str()) != 0) {
        return ERROR_NORMAL;
    }
    old_local = source;
    new_local = destination;
    RemoveLinks(user, source, true);
    return OK_RETURN;
}
