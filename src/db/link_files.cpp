/*
 * Keeps download and upload links as small text files, one for each link id, whose fields are
 * separated by CR LF. g_LinkFilePath finds the file, g_ReadLinkFile and g_WriteLinkFile move its
 * text, and the parse functions turn that text into records. g_TakeWebLinkDownload joins these
 * steps under a lock for the file: it reads the link, checks it and stores a count lowered by one.
 * A write goes to a temporary file that is then renamed over the old one, so a reader finds either
 * the old text or the new one whole.
 */
#include "db/link_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/option_table.h"
#include "core/file_io.h"
#include "core/global_function.h"
#include "vfs/server_options.h"

namespace {

constexpr char kLineEnd[] = "\r\n";

// The text split at its CR LF sequences; at most max_lines pieces, the last takes the rest.
std::vector<std::string> split_lines(const std::string& text, size_t max_lines) {
    std::vector<std::string> lines;
    size_t start = 0;
    // Stopping one piece short leaves later line ends inside the last piece: with max_lines 2,
    // "a\r\nb\r\nc" gives "a" and "b\r\nc". An empty text still gives one empty piece, so the
    // parsers may read lines[0] unchecked.
    while (lines.size() + 1 < max_lines) {
        const size_t end = text.find(kLineEnd, start);
        if (end == std::string::npos) {
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    lines.push_back(text.substr(start));
    return lines;
}

// A whole decimal number, or fallback.
int64_t whole_number(const std::string& text, int64_t fallback) {
    if (text.empty() || text.size() > 20) {
        return fallback;
    }
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // strtoll itself accepts a leading blank or plus sign, so both are turned away here. Comparing
    // end with the real end of the string also rejects digits followed by a NUL byte.
    if (errno != 0 || end != text.c_str() + text.size() || text[0] == ' ' || text[0] == '+') {
        return fallback;
    }
    return value;
}

bool ensure_private_directory(const std::string& directory) {
    struct stat info {};
    if (::stat(directory.c_str(), &info) == 0) {
        return S_ISDIR(info.st_mode);
    }
    // EEXIST counts as success because another thread or process may create the directory between
    // the stat and the mkdir. Only the last path level is made; a missing parent is a failure.
    return ::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST;
}

std::mutex& lock_of(const CStdStr& file) {
    static std::mutex table_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard<std::mutex> hold(table_lock);
    // Entries are never removed, so the returned reference stays valid. The key is the path's
    // text: two spellings of one path get two different mutexes and do not exclude each other.
    auto& slot = locks[file];
    if (!slot) {
        slot = std::make_unique<std::mutex>();
    }
    return *slot;
}

}  // namespace

bool g_IsLinkId(const CStdStr& id) {
    // Just 32 lowercase hex digits pass, which rules out slashes and dots. g_LinkFilePath appends
    // an id without checking it, so callers need this test first.
    if (id.size() != 32) {
        return false;
    }
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

CStdStr g_DefaultLinkDirectory(bool upload_link) {
    CStdStr directory = g_GetAppPath();
    directory.TrimRight('/');
    return directory + (upload_link ? "/Data/_UPLOADLINK" : "/Data/_WEBLINK");
}

CStdStr g_LinkDirectory(bool upload_link) {
    const CStdStr value =
        ServerOptionStr(upload_link ? GlobalOption::UploadLinkPath : GlobalOption::WebLinkPath);
    if (value == (upload_link ? "_UPLOADLINK" : "_WEBLINK")) {
        return g_DefaultLinkDirectory(upload_link);
    }
    CStdStr directory = value;
    if (directory != "/") {
        directory.TrimRight('/');
    }
    return directory;
}

CStdStr g_LinkFilePath(bool upload_link, const CStdStr& id) {
    return g_LinkDirectory(upload_link) + "/" + id;
}

CStdStr WebLinkFile::Text() const {
    CStdStr text;
    text.Format("%s\r\n%d\r\n%s\r\n%s", path, count < 0 ? -1 : count,
                g_Int64ToStr(expiry < 0 ? -1 : expiry, "-1"), password);
    return text;
}

WebLinkFile g_ParseWebLinkFile(const CStdStr& text) {
    WebLinkFile link;
    const std::vector<std::string> lines = split_lines(text, 4);
    link.path = CStdStr(lines[0]);
    if (lines.size() > 1) {
        const int64_t count = whole_number(lines[1], 0);
        // An unreadable count becomes 0, which g_TakeWebLinkDownload answers as Exhausted.
        // Negative values fold to -1, and large ones are capped: 3000000000 becomes 2147483647.
        link.count = count < 0 ? -1 : (count > INT32_MAX ? INT32_MAX : static_cast<int>(count));
    }
    if (lines.size() > 2) {
        link.expiry = whole_number(lines[2], 0);
    }
    if (lines.size() > 3) {
        link.password = CStdStr(lines[3]);
    }
    return link;
}

UploadLinkFile g_ParseUploadLinkFile(const CStdStr& text) {
    UploadLinkFile link;
    const std::vector<std::string> lines = split_lines(text, 6);
    link.user = CStdStr(lines[0]);
    if (lines.size() > 2) {
        // The folder counts only when the line after it has started.
        link.folder = CStdStr(lines[1]);
        link.expiry = whole_number(lines[2], 0);
    }
    if (lines.size() > 3) {
        link.password = CStdStr(lines[3]);
    }
    if (lines.size() > 4) {
        link.recipients = CStdStr(lines[4]);
    }
    if (lines.size() > 5) {
        link.address = CStdStr(lines[5]);
    }
    return link;
}

bool g_ReadLinkFile(const CStdStr& file, CStdStr& text, bool& too_large) {
    text.clear();
    too_large = false;
    // O_NOFOLLOW refuses a symbolic link as the last path component. The checks below use the open
    // descriptor, so they concern the very file that is read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return false;
    }
    if (info.st_size >= kMaxLinkFileSize) {
        ::close(fd);
        // An oversized file returns true with an empty text, so callers must look at too_large
        // before using the text.
        too_large = true;
        return true;
    }
    char buffer[kMaxLinkFileSize];
    size_t total = 0;
    while (total < sizeof buffer) {
        const ssize_t count = ::read(fd, buffer + total, sizeof buffer - total);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        total += static_cast<size_t>(count);
    }
    ::close(fd);
    // The file may have grown since fstat; a buffer filled to the end is treated as too large as
    // well.
    if (total >= static_cast<size_t>(kMaxLinkFileSize)) {
        too_large = true;
        return true;
    }
    text = CStdStr(std::string(buffer, total));
    return true;
}

bool g_WriteLinkFile(const CStdStr& file, const CStdStr& text) {
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) {
        return false;
    }
    const std::string directory = file.substr(0, slash);
    if (!directory.empty() && !ensure_private_directory(directory)) {
        return false;
    }
    // The default directories are ours alone, also when an older version made them listable.
    for (const bool upload_link : {false, true}) {
        if (directory == g_DefaultLinkDirectory(upload_link)) {
            ::chmod(directory.c_str(), 0700);
        }
    }
    // The temporary file sits beside its target because rename cannot cross file systems.
    std::string temporary = file + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The data is synced before the rename, so that after a crash the final name does not stand
    // for contents that never reached the disk.
    bool ok = ::fchmod(fd, 0600) == 0 && g_WriteAll(fd, text) && ::fsync(fd) == 0;
    // The first failure's cause, which the caller tells apart (a full disk from others).
    int error = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.c_str(), file.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        // The unlink may change errno, so the saved cause is put back last.
        errno = error;
        return false;
    }
    // The rename itself reaches the disk only with its directory.
    const int directory_fd =
        ::open(directory.empty() ? "/" : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failing to open or sync the directory is not reported, as the new file is already in place
    // by then.
    if (directory_fd >= 0) {
        ::fsync(directory_fd);
        ::close(directory_fd);
    }
    return true;
}

LinkFileLock::LinkFileLock(const CStdStr& file) : m_lock(lock_of(file)) {}

LinkTake g_TakeWebLinkDownload(const CStdStr& file, int64_t now, WebLinkFile& file_out) {
    // The lock spans the read and the write. With one download left, the second of two
    // simultaneous calls waits, then reads 0 and gets Exhausted.
    LinkFileLock hold(file);
    CStdStr text;
    bool too_large = false;
    if (!g_ReadLinkFile(file, text, too_large)) {
        return LinkTake::Missing;
    }
    file_out = too_large ? WebLinkFile() : g_ParseWebLinkFile(text);
    // The count is tested before the expiry, so a link that is both used up and expired answers
    // Exhausted. A negative count passes here and skips the rewrite below, leaving the file
    // untouched.
    if (file_out.count == 0) {
        return LinkTake::Exhausted;
    }
    if (file_out.Expired(now)) {
        return LinkTake::Expired;
    }
    if (file_out.count > 0) {
        // Everything after the count line stays byte for byte.
        const size_t first = text.find(kLineEnd);
        const size_t second = text.find(kLineEnd, first + 2);
        CStdStr rewritten;
        // Position second is the CR LF that ends the count line, so the tail brings its own
        // separator: "/a\r\n5\r\n-1\r\npw" becomes "/a\r\n4\r\n-1\r\npw".
        rewritten.Format("%s\r\n%d", CStdStr(text.substr(0, first)), file_out.count - 1);
        if (second != std::string::npos) {
            rewritten += CStdStr(text.substr(second));
        }
        if (!g_WriteLinkFile(file, rewritten)) {
            return LinkTake::WriteFailed;
        }
    }
    return LinkTake::Taken;
}
