#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <set>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "config/option_table.h"
#include "core/name_validation.h"
#include "vfs/list_cache_manager.h"
#include "vfs/path_text.h"
#include "vfs/server_options.h"
#include "vfs/user_file_manager.h"

namespace {

using DirectoryId = std::pair<dev_t, ino_t>;

// Adds the sizes below the directory to total; false after a file-system error. Directories
// already on the way down are not entered again, so a link loop ends.
// Calls visit with the name of every entry of directory but "." and "..", until visit returns
// false. False when the folder cannot be read through, or when visit refused an entry.
template <typename Visit>
bool ForEachEntry(const CStdStr& directory, Visit&& visit) {
    DIR* stream = ::opendir(directory.c_str());
    if (!stream) {
        return false;
    }
    bool ok = true;
    while (ok) {
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (!entry) {
            ok = errno == 0;
            break;
        }
        const CStdStr name = entry->d_name;
        if (name != "." && name != "..") {
            ok = visit(name);
        }
    }
    ::closedir(stream);
    return ok;
}

bool AddDirectorySize(const CStdStr& directory, std::set<DirectoryId>& visiting, int64_t& total) {
    struct stat self {};
    if (::stat(directory.c_str(), &self) != 0) {
        return false;
    }
    if (!visiting.insert({self.st_dev, self.st_ino}).second) {
        return true;
    }
    const bool ok = ForEachEntry(directory, [&](const CStdStr& name) {
        const CStdStr path = JoinLocal(directory, name);
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) {
            return false;
        }
        if (S_ISDIR(info.st_mode)) {
            return AddDirectorySize(path, visiting, total);
        }
        total += static_cast<int64_t>(info.st_size);
        return true;
    });
    visiting.erase({self.st_dev, self.st_ino});
    return ok;
}

// One entry below a folder about to be removed, relative to that folder.
struct TreeEntry {
    CStdStr relative;
    bool directory = false;
};

// The entries below directory, depth first; links are listed, never entered. total gets the
// bytes of the regular files. False when any part of the tree cannot be read: a tree that
// cannot be seen whole cannot be checked whole.
bool CollectTree(const CStdStr& directory, const CStdStr& relative, std::vector<TreeEntry>& out,
                 int64_t& total) {
    return ForEachEntry(directory, [&](const CStdStr& name) {
        const CStdStr path = JoinLocal(directory, name);
        const CStdStr below = relative.empty() ? name : relative + "/" + name;
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            return false;
        }
        if (S_ISDIR(info.st_mode)) {
            out.push_back({below, true});
            return CollectTree(path, below, out, total);
        }
        out.push_back({below, false});
        if (S_ISREG(info.st_mode)) {
            total += static_cast<int64_t>(info.st_size);
        }
        return true;
    });
}

}  // namespace

int64_t CUserFileManager::GetDirSize(const CStdStr& local) {
    int64_t total = 0;
    std::set<DirectoryId> visiting;
    AddDirectorySize(local, visiting, total);
    return total;
}

int CUserFileManager::ChangeDirectory(const CStdStr& user, CStdStr& current, const CStdStr& path) {
    CStdStr complete;
    GetCompletePath(current, path, complete);
    CDirectory mapped;
    const int result = ConvertPathToLocal(current, path, user, mapped);
    if (result != OK_RETURN) {
        return result;
    }
    if (mapped.Path.empty() || !FileExists(JoinLocal(mapped.Path, ""), true)) {
        return ERROR_NO_FILE;
    }
    current = complete;
    return OK_RETURN;
}

int CUserFileManager::MkDir(const CStdStr& user, CStdStr path, const CStdStr& current) {
    int result = PrepareClientPath(path);
    if (result != OK_RETURN) {
        return result;
    }
    CStdStr parent_text;
    CStdStr name;
    SplitParent(path, parent_text, name);
    if (!g_NewNameAllowed(name)) {
        return ERROR_SYNTAX;
    }
    CDirectory existing;
    if (ConvertPathToLocal(current, path, user, existing) == OK_RETURN) {
        return ERROR_FILE_EXIST;
    }
    CDirectory parent;
    result = MapParentOf(user, current, parent_text, name, parent);
    if (result != OK_RETURN) {
        return result;
    }
    if (!parent.Directory_Make || !DepthAllowed(current, parent_text, 1)) {
        return ERROR_NO_PERM;
    }
    if (parent.Path.empty()) {
        return ERROR_NO_FILE;
    }
    const CStdStr target = JoinLocal(parent.Path, name);
    // Made private first and opened up to the configured bits, whatever the umask.
    if (::mkdir(target.c_str(), 0700) != 0) {
        return ERROR_NORMAL;
    }
    SetModeNoFollow(target, ParseOctalMode(ServerOptionStr(GlobalOption::DefaultFolderPerm)));
    CListCacheManager::DelCache(LIST_CACHE_ALL, parent.Path);
    return OK_RETURN;
}

int CUserFileManager::DeleteDir(const CStdStr& user, CStdStr path, const CStdStr& current) {
    int result = PrepareClientPath(path);
    if (result != OK_RETURN) {
        return result;
    }
    // The mapped path is the one removed: the parent below only lends its rights.
    CDirectory target;
    result = ConvertPathToLocal2(current, path, user, target);
    if (result != OK_RETURN) {
        return result;
    }
    if (target.Home_Dir) {
        return ERROR_NO_PERM;
    }
    CStdStr complete;
    GetCompletePath(current, path, complete);
    const int slash = complete.ReverseFind('/');
    const CStdStr parent_virtual = slash <= 0 ? CStdStr("/") : complete.Left(slash);
    CDirectory parent;
    result = ConvertPathToLocal2("/", parent_virtual, user, parent);
    if (result != OK_RETURN) {
        return result;
    }
    if (!parent.Directory_Delete) {
        return ERROR_NO_PERM;
    }
    const CStdStr& local = target.Path;
    if (local.empty()) {
        return ERROR_NO_FILE;
    }
    struct stat entry {};
    if (::lstat(local.c_str(), &entry) == 0) {
        struct stat resolved {};
        const bool directory = ::stat(local.c_str(), &resolved) == 0 && S_ISDIR(resolved.st_mode);
        if (!directory) {
            // Files go through DeleteFile with its own right.
            return ERROR_NO_FILE;
        }
        // A link to a directory (where the domain allows links) loses the link only.
        const int removed =
            S_ISLNK(entry.st_mode) ? ::unlink(local.c_str()) : ::rmdir(local.c_str());
        if (removed != 0) {
            return ERROR_NORMAL;
        }
    } else if (errno != ENOENT) {
        return ERROR_NORMAL;
    }
    CListCacheManager::DelCache(LIST_CACHE_ALL, parent.Path);
    RemoveLinks(user, local, true);
    return OK_RETURN;
}

int CUserFileManager::DeleteDirWeb(const CStdStr& user, CStdStr path, const CStdStr& current) {
    int result = PrepareClientPath(path);
    if (result != OK_RETURN) {
        return result;
    }
    CDirectory target;
    result = ConvertPathToLocal2(current, path, user, target);
    if (result != OK_RETURN) {
        return result;
    }
    if (target.Home_Dir || !target.Directory_Delete || !target.File_Delete) {
        return ERROR_NO_PERM;
    }
    CDirectory here;
    result = ConvertPathToLocal2(current, "", user, here);
    if (result != OK_RETURN) {
        return result;
    }
    if (!here.Directory_Delete) {
        return ERROR_NO_PERM;
    }
    // The mapped path of the target, never the request's text joined to the current directory.
    const CStdStr& local = target.Path;
    if (local.empty()) {
        return ERROR_NO_FILE;
    }
    // Every entry below is held to what deleting it alone would need, so a rule, a mask or a
    // right further down is never removed along with its folder.
    std::vector<TreeEntry> tree;
    int64_t size = 0;
    if (!CollectTree(local, "", tree, size)) {
        return ERROR_NO_PERM;
    }
    CStdStr complete;
    GetCompletePath(current, path, complete);
    const bool uniform = !RuleAtOrBelow(user, local);
    for (const auto& entry : tree) {
        if (!entry.directory && CheckuserFileMask(user, NameOf(entry.relative))) {
            return ERROR_BANNED_FILE;
        }
        if (uniform && !IsSymlink(JoinLocal(local, entry.relative))) {
            continue;
        }
        CDirectory below;
        result = ConvertPathToLocal("/", complete + "/" + entry.relative, user, below);
        if (result != OK_RETURN) {
            return ERROR_NO_PERM;
        }
        if (!below.File_Delete || (entry.directory && !below.Directory_Delete)) {
            return ERROR_NO_PERM;
        }
    }
    try {
        boost::filesystem::remove_all(local.c_str());
    } catch (const std::exception&) {
        return ERROR_NORMAL;
    }
    GiveBackQuota(user, size);
    CListCacheManager::DelCache(LIST_CACHE_WEB_XML, here.Path);
    RemoveLinks(user, local, true);
    return OK_RETURN;
}
