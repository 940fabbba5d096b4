/*
 * Brings path text from clients to one form and then splits, joins and compares it purely as text.
 * The cutting helpers rely on PreparePathText having run first, since a trailing slash would leave
 * them with an empty last part. Only IsSymlink and SetModeNoFollow touch the disk.
 */
#include "vfs/path_text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/global_function.h"

void PreparePathText(CStdStr& path) {
    path.Replace('\\', '/');
    path.TrimRight('/');
}

int PrepareClientPath(CStdStr& path) {
    PreparePathText(path);
    // A path of slashes alone, such as "/", has been trimmed to nothing by now and gets -2 as
    // well.
    if (path.empty()) {
        return -2;
    }
    // Any other byte may be part of a name on disk: such an entry can still be renamed or deleted.
    return path.find('\0') != std::string::npos ? -1 : 1;
}

CStdStr NameOf(const CStdStr& prepared) {
    const int slash = prepared.ReverseFind('/');
    return slash < 0 ? prepared : prepared.Mid(slash + 1, prepared.GetLength());
}

void SplitParent(const CStdStr& prepared, CStdStr& parent, CStdStr& name) {
    const int slash = prepared.ReverseFind('/');
    if (slash < 0) {
        parent.clear();
        name = prepared;
        return;
    }
    parent = prepared.Left(slash);
    // For "/a" the part before the slash is empty, and an empty parent would mean the current
    // directory instead of the root.
    if (parent.empty()) {
        parent = "/";
    }
    name = prepared.Mid(slash + 1, prepared.GetLength());
}

bool IsPlainName(const CStdStr& name) {
    return !name.empty() && name != "." && name != ".." && name.Find('/') < 0 &&
           name.find('\0') == std::string::npos;
}

CStdStr JoinLocal(const CStdStr& directory, const CStdStr& name) {
    if (!directory.empty() && directory.back() == '/') {
        return directory + name;
    }
    return directory + "/" + name;
}

CStdStr LocalParentOf(const CStdStr& local) {
    const int slash = local.ReverseFind('/');
    if (slash < 0) {
        return CStdStr();
    }
    return slash == 0 ? CStdStr("/") : local.Left(slash);
}

bool IsSymlink(const CStdStr& local) {
    struct stat info {};
    return ::lstat(local.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

unsigned ParseOctalMode(const CStdStr& text) {
    char* end = nullptr;
    const unsigned long mode = std::strtoul(text.c_str(), &end, 8);
    // The number must fill the whole text: "755" passes, while "798" stops at the 9 and gives 0.
    if (end == text.c_str() || *end != '\0') {
        return 0;
    }
    return static_cast<unsigned>(mode & 07777);
}

bool IsSameOrBelow(const CStdStr& child, const CStdStr& directory) {
    if (directory.empty()) {
        return false;
    }
    if (directory == "/") {
        return !child.empty() && child[0] == '/';
    }
    if (child.compare(0, directory.size(), directory) != 0) {
        return false;
    }
    // With directory "/a/b", the child "/a/bc" shares the prefix but has "c" where a slash is
    // needed, so it is not below.
    return child.size() == directory.size() || child[directory.size()] == '/';
}

bool SetModeNoFollow(const CStdStr& local, unsigned mode) {
    // O_NONBLOCK keeps the open from waiting for a writer should a FIFO stand here.
    const int fd = ::open(local.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool changed = ::fchmod(fd, mode) == 0;
    ::close(fd);
    return changed;
}
