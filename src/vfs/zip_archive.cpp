#include "vfs/zip_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <zip.h>
#include <boost/filesystem.hpp>

#include "accounts/user_manager.h"
#include "accounts/user_pin.h"
#include "config/option_table.h"
#include "core/file_io.h"
#include "core/name_validation.h"
#include "vfs/listing_support.h"
#include "vfs/path_text.h"
#include "vfs/server_options.h"
#include "vfs/user_file_manager.h"

namespace {

constexpr int kMaxArchiveName = 128;
constexpr int kMaxSourceList = 102400;
constexpr size_t kMaxWalkedPaths = 20000;
constexpr size_t kCopyPiece = 8192;
constexpr uLong kMaxEntryName = 511;
// An archive that unpacks to more than this many times its own size is taken for a bomb, once
// what it unpacks to is beyond a megabyte (small archives of empty or tiny files stay fine).
constexpr uint64_t kMaxUnzipRatio = 200;
constexpr uint64_t kRatioFloorBytes = 1024 * 1024;
constexpr uint64_t kBytesPerMegabyte = 1024 * 1024;

// Whether a walked entry joins the file list; a folder it refuses is not entered either.
using WalkFilter = std::function<bool(const CStdStr& local, bool folder)>;

struct ArchiveCloser {
    void operator()(void* archive) const { unzClose(archive); }
};
using OpenArchive = std::unique_ptr<void, ArchiveCloser>;

std::vector<CStdStr> FolderNames(const CStdStr& folder) {
    std::vector<CStdStr> names;
    DIR* stream = ::opendir(folder.c_str());
    if (!stream) {
        return names;
    }
    while (const dirent* entry = ::readdir(stream)) {
        const CStdStr name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(stream);
    return names;
}

// The names are read before descending, so a deep tree holds one open directory at a time.
void Walk(const CStdStr& folder, std::vector<CStdStr>& list, bool show_hidden,
          const WalkFilter& admit) {
    if (list.size() > kMaxWalkedPaths) {
        return;
    }
    for (const auto& name : FolderNames(folder)) {
        const CStdStr path = JoinLocal(folder, name);
        if (!show_hidden && CUserFileManager::IsHiddenFile(path)) {
            continue;
        }
        // Entries are taken as they are, never through a link: a link could lead out of the
        // user's tree, or back up it for ever.
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0) {
            continue;
        }
        const bool is_folder = S_ISDIR(info.st_mode);
        if (!is_folder && !S_ISREG(info.st_mode)) {
            continue;
        }
        if (!admit(path, is_folder)) {
            continue;
        }
        if (is_folder) {
            list.push_back(path + "/");
            Walk(path, list, show_hidden, admit);
        } else {
            list.push_back(path);
        }
    }
}

// A file added to an archive, opened only when the archive is written (so a large tree holds
// one descriptor at a time) and never through a link: a link put in the place of a checked
// file meanwhile would otherwise add whatever it points at.
class NoFollowSource {
public:
    explicit NoFollowSource(const CStdStr& path) : m_path(path) { zip_error_init(&m_error); }
    ~NoFollowSource() {
        Close();
        zip_error_fini(&m_error);
    }
    NoFollowSource(const NoFollowSource&) = delete;
    NoFollowSource& operator=(const NoFollowSource&) = delete;

    // Null, with the reason in error, when the file is no regular file now.
    static zip_source_t* Create(zip_t* archive, const CStdStr& path, zip_error_t& error) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            zip_error_set(&error, ZIP_ER_OPEN, errno ? errno : ENOENT);
            return nullptr;
        }
        auto state = std::make_unique<NoFollowSource>(path);
        zip_source_t* source = zip_source_function(archive, &NoFollowSource::Call, state.get());
        if (source) {
            state.release();  // the source owns it now and frees it with ZIP_SOURCE_FREE
        } else {
            zip_error_set(&error, ZIP_ER_MEMORY, 0);
        }
        return source;
    }

private:
    static zip_int64_t Call(void* state, void* data, zip_uint64_t length,
                            zip_source_cmd_t command) {
        auto* self = static_cast<NoFollowSource*>(state);
        switch (command) {
            case ZIP_SOURCE_OPEN:
                return self->Open();
            case ZIP_SOURCE_READ:
                return self->Read(data, length);
            case ZIP_SOURCE_CLOSE:
                self->Close();
                return 0;
            case ZIP_SOURCE_STAT:
                return self->Stat(data, length);
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&self->m_error, data, length);
            case ZIP_SOURCE_FREE: {
                const std::unique_ptr<NoFollowSource> owned(self);
                return 0;
            }
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ,
                                                      ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                      ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
            default:
                zip_error_set(&self->m_error, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

    zip_int64_t Open() {
        m_fd = ::open(m_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat info {};
        if (m_fd < 0 || ::fstat(m_fd, &info) != 0 || !S_ISREG(info.st_mode)) {
            zip_error_set(&m_error, ZIP_ER_OPEN, m_fd < 0 ? errno : EINVAL);
            Close();
            return -1;
        }
        return 0;
    }

    zip_int64_t Read(void* data, zip_uint64_t length) {
        while (true) {
            const ssize_t count = ::read(m_fd, data, length);
            if (count >= 0) {
                return count;
            }
            if (errno != EINTR) {
                zip_error_set(&m_error, ZIP_ER_READ, errno);
                return -1;
            }
        }
    }

    zip_int64_t Stat(void* data, zip_uint64_t length) {
        if (length < sizeof(zip_stat_t)) {
            zip_error_set(&m_error, ZIP_ER_INVAL, 0);
            return -1;
        }
        struct stat info {};
        if (::lstat(m_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
            zip_error_set(&m_error, ZIP_ER_READ, errno ? errno : EINVAL);
            return -1;
        }
        auto* out = static_cast<zip_stat_t*>(data);
        zip_stat_init(out);
        out->mtime = info.st_mtime;
        out->valid |= ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
    }

    void Close() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

    CStdStr m_path;
    int m_fd = -1;
    zip_error_t m_error{};
};

// An entry name that would land outside the destination: absolute, or with a ".." component.
bool IsUnsafeEntryName(CStdStr name) {
    name.Replace('\\', '/');
    if (name.empty() || name[0] == '/') {
        return true;
    }
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) {
            slash = name.size();
        }
        if (name.compare(start, slash - start, "..") == 0) {
            return true;
        }
        start = slash + 1;
    }
    return false;
}

// Creates each missing folder of relative below destination with the given bits. Anything on
// the way that is not a real folder, a link included, fails.
bool MakeFolders(const CStdStr& destination, const CStdStr& relative, unsigned mode) {
    CStdStr path = destination;
    size_t start = 0;
    while (start < relative.size()) {
        size_t slash = relative.find('/', start);
        if (slash == std::string::npos) {
            slash = relative.size();
        }
        const CStdStr part = relative.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        path = JoinLocal(path, part);
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) {
                return false;
            }
            continue;
        }
        if (::mkdir(path.c_str(), 0700) != 0) {
            return false;
        }
        SetModeNoFollow(path, mode);
    }
    return true;
}

// The entry is open; its name has been read.
bool WriteEntry(unzFile archive, const unz_file_info64& info, CStdStr name, CStdStr destination) {
    if (IsUnsafeEntryName(name)) {
        return false;
    }
    name.Replace('\\', '/');
    destination.Replace('\\', '/');
    const unsigned folder_mode = ParseOctalMode(ServerOptionStr(GlobalOption::DefaultFolderPerm));
    if (name.back() == '/') {
        return MakeFolders(destination, name, folder_mode);
    }
    const int slash = name.ReverseFind('/');
    if (slash > 0 && !MakeFolders(destination, name.Left(slash), folder_mode)) {
        return false;
    }
    const CStdStr target = JoinLocal(destination, name);
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    std::vector<char> buffer(kCopyPiece);
    uint64_t written = 0;
    bool ok = true;
    while (ok) {
        const int count =
            unzReadCurrentFile(archive, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (count <= 0) {
            ok = count == 0;
            break;
        }
        written += static_cast<uint64_t>(count);
        // The quota was granted for the declared sizes: data beyond them is refused.
        ok = written <= info.uncompressed_size &&
             g_WriteAll(fd, buffer.data(), static_cast<size_t>(count));
    }
    const unsigned file_mode = ParseOctalMode(ServerOptionStr(GlobalOption::DefaultFilePerm));
    ok = ::fchmod(fd, file_mode) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    return ok;
}

// Reads the current entry's information and name; false for a name that does not fit.
bool CurrentEntry(unzFile archive, unz_file_info64& info, CStdStr& name) {
    char buffer[kMaxEntryName + 1] = {};
    if (unzGetCurrentFileInfo64(archive, &info, buffer, sizeof(buffer), nullptr, 0, nullptr, 0) !=
        UNZ_OK) {
        return false;
    }
    // A cut name would be another name than the one the archive holds.
    if (info.size_filename > kMaxEntryName) {
        return false;
    }
    name = buffer;
    return !name.empty();
}

// The components of an entry name; "." and empty ones do not count.
int EntryLevels(const CStdStr& name) {
    int levels = 0;
    size_t start = 0;
    while (start < name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos) {
            slash = name.size();
        }
        if (slash > start && name.compare(start, slash - start, ".") != 0) {
            ++levels;
        }
        start = slash + 1;
    }
    return levels;
}

// The sum of the declared sizes of every entry and the most components an entry name has,
// after checking that every name is safe, may be a new name and passes the file masks. 0 when
// the archive is fit, else the message's text; odd_name is the entry a name refusal is about.
const char* ScanEntries(unzFile archive, uint64_t entries,
                        const std::function<bool(const CStdStr&)>& banned, uint64_t& total,
                        int& deepest, CStdStr& odd_name) {
    total = 0;
    deepest = 0;
    if (unzGoToFirstFile(archive) != UNZ_OK) {
        return "error occurred in unzip.";
    }
    for (uint64_t index = 0; index < entries; ++index) {
        unz_file_info64 info{};
        CStdStr name;
        if (!CurrentEntry(archive, info, name) || IsUnsafeEntryName(name)) {
            return "error occurred in unzip.";
        }
        name.Replace('\\', '/');
        if (!g_NewNameAllowed(name)) {
            odd_name = name;
            return kControlInNameRefusal;
        }
        if (name.back() != '/' && banned(NameOf(name))) {
            return "banned file.";
        }
        deepest = std::max(deepest, EntryLevels(name));
        // Saturates: no quota holds what a forged size could wrap around to.
        const uint64_t room = static_cast<uint64_t>(INT64_MAX) - total;
        total += info.uncompressed_size < room ? info.uncompressed_size : room;
        if (index + 1 < entries && unzGoToNextFile(archive) != UNZ_OK) {
            return "error occurred in unzip.";
        }
    }
    return unzGoToFirstFile(archive) == UNZ_OK ? nullptr : "error occurred in unzip.";
}

}  // namespace

bool ExtractCurrentFile(unzFile archive, const CStdStr& destination) {
    unz_file_info64 info{};
    CStdStr name;
    if (!CurrentEntry(archive, info, name)) {
        return false;
    }
    if (unzOpenCurrentFile(archive) != UNZ_OK) {
        return false;
    }
    const bool written = WriteEntry(archive, info, name, destination);
    // Closing checks the CRC of an entry that was read to its end.
    const bool closed = unzCloseCurrentFile(archive) == UNZ_OK;
    return written && closed;
}

void CUserFileManager::TravelDirectory(const CStdStr& folder, std::vector<CStdStr>& list,
                                       bool show_hidden) {
    Walk(folder, list, show_hidden, [](const CStdStr&, bool) { return true; });
}

bool CUserFileManager::ZipFile(const CStdStr& user, const CStdStr& current, CStdStr archive,
                               CStdStr sources, CStdStr& message) {
    // The archive is booked when it is whole, which may be after the user's session ended.
    const CUserPin pin(m_strDomain, user);
    archive.Replace('\\', '/');
    if (archive.empty()) {
        message = "please specify a file name.";
        return false;
    }
    CDirectory here;
    if (ConvertPathToLocal(current, "", user, here) != OK_RETURN || here.Path.empty()) {
        message = "convert path error.";
        return false;
    }
    if (!here.Zip_File) {
        message = "no permission.";
        return false;
    }
    if (GrowthHeld(user, message)) {
        return false;
    }
    if (archive.GetLength() > kMaxArchiveName) {
        message = "file name is too long.";
        return false;
    }
    if (sources.GetLength() > kMaxSourceList) {
        message = "too many source files.";
        return false;
    }
    if (CheckuserFileMask(user, NameOf(archive))) {
        message = "banned file.";
        return false;
    }
    bool show_hidden = false;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (!users.valid()) {
            message = "invalid user account.";
            return false;
        }
        CUser account;
        if (!users->GetUserCopy(user, account, false)) {
            message = "no such user.";
            return false;
        }
        // Packing shows what a listing shows: hidden entries only when the user and every
        // group of his allow them.
        std::vector<CGroup> groups;
        for (const auto& name : account.Group) {
            CGroup group;
            if (users->GetGroupCopy(name, group)) {
                groups.push_back(std::move(group));
            }
        }
        show_hidden = ShowsHiddenEntries(account, groups);
    }

    // The archive may go to a folder below the current one: that folder is mapped as well, so
    // it needs the zip right and cannot be a link out of the user's tree.
    CStdStr relative_archive = archive;
    relative_archive.TrimLeft("/");
    CStdStr archive_folder_text;
    CStdStr archive_name;
    SplitParent(relative_archive, archive_folder_text, archive_name);
    if (archive.Find("../") >= 0 || !IsPlainName(archive_name)) {
        message = "invalid zip filename.";
        return false;
    }
    if (!g_NewNameAllowed(archive_name)) {
        message = kControlInNameRefusal;
        return false;
    }
    CStdStr archive_folder = here.Path;
    if (!archive_folder_text.empty()) {
        CDirectory folder;
        if (IsUnsafeEntryName(archive_folder_text) ||
            ConvertPathToLocal(current, archive_folder_text, user, folder) != OK_RETURN ||
            !folder.Zip_File || !FileExists(folder.Path, true)) {
            message = "invalid zip filename.";
            return false;
        }
        archive_folder = folder.Path;
    }
    const CStdStr archive_path = JoinLocal(archive_folder, archive_name);
    struct stat existing {};
    if (::lstat(archive_path.c_str(), &existing) == 0) {
        message.Format("file '%s' already exists.", archive);
        return false;
    }
    const int trial =
        ::open(archive_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (trial < 0) {
        message = "invalid zip filename.";
        return false;
    }
    ::close(trial);
    ::unlink(archive_path.c_str());

    if (sources.Find("../") >= 0 || sources.Find("..\\") >= 0) {
        message = "invalid source filename.";
        return false;
    }
    sources.Replace("\\", "");
    sources.Replace("/", "");
    if (sources.empty() || sources == "." || sources == "..") {
        message = "no source file.";
        return false;
    }

    // Every entry is mapped like a client path: what the user may not read, or a folder he may
    // not list, stays out of the archive.
    const WalkFilter readable = [&](const CStdStr& local, bool folder) {
        const CStdStr relative = local.Mid(JoinLocal(here.Path, "").GetLength());
        CDirectory mapped;
        if (ConvertPathToLocal(current, relative, user, mapped) != OK_RETURN ||
            mapped.Path != local) {
            return false;
        }
        return folder ? mapped.Directory_List : mapped.File_Read;
    };
    std::vector<CStdStr> list;
    sources += "||";
    for (int start = 0, end; (end = sources.Find("||", start)) >= 0; start = end + 2) {
        const CStdStr part = sources.Mid(start, end - start);
        if (part.empty() || part == " " || part == "." || part == "..") {
            continue;
        }
        const CStdStr local = JoinLocal(here.Path, part);
        struct stat info {};
        if (::lstat(local.c_str(), &info) != 0) {
            continue;
        }
        if (!show_hidden && IsHiddenFile(local)) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            CDirectory folder;
            if (ConvertPathToLocal(current, part, user, folder) == OK_RETURN &&
                folder.Path == local && folder.Zip_File && folder.Directory_List) {
                list.push_back(local + "/");
                Walk(local, list, show_hidden, readable);
            }
        } else if (S_ISREG(info.st_mode) && readable(local, false)) {
            list.push_back(local);
        }
    }
    if (list.empty()) {
        message = "no source file (folder) or some subfolder has no zip permission.";
        return false;
    }

    int error = 0;
    zip_t* zip = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!zip) {
        message.Format("error in opening %s", archive);
        return false;
    }
    const size_t prefix = JoinLocal(here.Path, "").size();
    zip_error_t source_error;
    zip_error_init(&source_error);
    bool ok = true;
    for (const auto& local : list) {
        const CStdStr entry = local.substr(prefix);
        if (local.back() == '/') {
            if (zip_dir_add(zip, entry.c_str(), ZIP_FL_ENC_GUESS) < 0) {
                message.Format("error in adding dir %s", entry);
                ok = false;
            }
        } else if (CheckuserFileMask(user, NameOf(local))) {
            message.Format("banned file %s", entry);
            ok = false;
        } else if (zip_source_t* source = NoFollowSource::Create(zip, local, source_error)) {
            if (zip_file_add(zip, entry.c_str(), source, ZIP_FL_ENC_GUESS) < 0) {
                zip_source_free(source);
                message.Format("error in adding file %s", entry);
                ok = false;
            }
        } else {
            message.Format("error in reading source file %s, %s", entry,
                           zip_error_strerror(&source_error));
            ok = false;
        }
        if (!ok) {
            break;
        }
    }
    zip_error_fini(&source_error);
    if (zip_close(zip) != 0) {
        zip_discard(zip);
        message.Format("error in closing %s", archive);
        ok = false;
    }

    struct stat written {};
    const int64_t size =
        ::stat(archive_path.c_str(), &written) == 0 ? static_cast<int64_t>(written.st_size) : 0;
    if (!CheckQuota(user, size, false)) {
        ::unlink(archive_path.c_str());
        message = "exceeded user disk quota";
        return false;
    }
    SetModeNoFollow(archive_path, ParseOctalMode(ServerOptionStr(GlobalOption::DefaultFilePerm)));
    CheckQuota(user, size, true);
    return ok;
}

bool CUserFileManager::UnzipFile(const CStdStr& user, const CStdStr& current, CStdStr archive,
                                 CStdStr& message) {
    const CUserPin pin(m_strDomain, user);
    PreparePathText(archive);
    if (archive.empty()) {
        message = "no source file.";
        return false;
    }
    if (archive.Find("../") >= 0) {
        message = "invalid file path.";
        return false;
    }
    CDirectory mapped;
    if (ConvertPathToLocal(current, archive, user, mapped) != OK_RETURN || mapped.Path.empty()) {
        message = "convert path error.";
        return false;
    }
    if (!mapped.Unzip_File) {
        message = "no permission.";
        return false;
    }
    if (GrowthHeld(user, message)) {
        return false;
    }
    if (CheckuserFileMask(user, NameOf(archive))) {
        message = "banned file.";
        return false;
    }
    const CStdStr& local = mapped.Path;
    // Opened once without following a link, then read through the descriptor's own name, so
    // the archive read is the one that was checked.
    const int archive_fd =
        ::open(local.c_str(), O_RDONLY | NoFollowFlag() | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat archive_info {};
    if (archive_fd < 0 || ::fstat(archive_fd, &archive_info) != 0 ||
        !S_ISREG(archive_info.st_mode)) {
        if (archive_fd >= 0) {
            ::close(archive_fd);
        }
        message = "can not open the zip file.";
        return false;
    }
    OpenArchive opened(unzOpen64(("/proc/self/fd/" + std::to_string(archive_fd)).c_str()));
    ::close(archive_fd);
    unz_global_info64 global{};
    if (!opened || unzGetGlobalInfo64(opened.get(), &global) != UNZ_OK) {
        message = "can not open the zip file.";
        return false;
    }
    unzFile zip = opened.get();
    if (local.GetLength() < 4 || local.Right(4).CompareNoCase(".zip") != 0) {
        message = "zip file extension must be '.zip'!";
        return false;
    }
    const CStdStr destination = local.Left(local.GetLength() - 4);
    // The folder takes the archive's name without ".zip": a name made anew.
    if (!g_NewNameAllowed(NameOf(destination))) {
        message = "The archive would be unpacked into a folder named \"" +
                  g_ShownControlBytes(NameOf(destination)) + "\". " + kControlInNameRefusal +
                  " Rename the archive first.";
        return false;
    }
    try {
        if (boost::filesystem::exists(boost::filesystem::symlink_status(destination.c_str()))) {
            message = "destination folder already exists";
            return false;
        }
        // Names, masks and the quota are settled from the archive's own directory before
        // anything is written, so a refused archive leaves no trace.
        uint64_t declared = 0;
        int deepest = 0;
        CStdStr odd_name;
        if (const char* refusal = ScanEntries(
                zip, global.number_entry,
                [&](const CStdStr& name) { return CheckuserFileMask(user, name); }, declared,
                deepest, odd_name)) {
            message = refusal;
            if (!odd_name.empty()) {
                message = "The archive holds an entry named \"" + g_ShownControlBytes(odd_name) +
                          "\". " + kControlInNameRefusal + " Nothing was unpacked.";
            }
            return false;
        }
        // The new folder takes the archive's place, so its depth is the archive's.
        CStdStr archive_folder_text;
        CStdStr archive_name;
        SplitParent(archive, archive_folder_text, archive_name);
        if (!DepthAllowed(current, archive_folder_text, 1 + deepest)) {
            message = "error occurred in unzip.";
            return false;
        }
        // What the archive holds would land under a rule that was never asked.
        if (RuleAtOrBelow(user, destination)) {
            message = "no permission.";
            return false;
        }
        if (!CheckQuota(user, static_cast<int64_t>(declared), false)) {
            message = "exceeded user disk quota";
            return false;
        }
        // A bound without any quota too: the declared sizes are what extraction may write.
        const uint64_t most = static_cast<uint64_t>(MaxUnzipMegabytes()) * kBytesPerMegabyte;
        if (declared > most) {
            message.Format(
                "the archive unpacks to more than %llu MB, the most one unzip may "
                "write here.",
                static_cast<unsigned long long>(most / kBytesPerMegabyte));
            return false;
        }
        const uint64_t packed = std::max<uint64_t>(1, static_cast<uint64_t>(archive_info.st_size));
        if (declared > kRatioFloorBytes && declared / packed > kMaxUnzipRatio) {
            message.Format(
                "the archive unpacks to more than %llu times its size and is refused "
                "as a possible zip bomb.",
                static_cast<unsigned long long>(kMaxUnzipRatio));
            return false;
        }
        if (::mkdir(destination.c_str(), 0700) != 0) {
            return false;
        }
        SetModeNoFollow(destination,
                        ParseOctalMode(ServerOptionStr(GlobalOption::DefaultFolderPerm)));

        bool ok = true;
        for (uint64_t index = 0; ok && index < global.number_entry; ++index) {
            if (!ExtractCurrentFile(zip, destination)) {
                message = "error occurred in unzip.";
                ok = false;
            } else if (index + 1 < global.number_entry) {
                const int moved = unzGoToNextFile(zip);
                if (moved != UNZ_OK) {
                    message.Format("error %d occurred in unzip.", moved);
                    ok = false;
                }
            }
        }
        const int64_t size = GetDirSize(destination);
        if (!ok) {
            // What was written stays, and is charged like any other upload.
            CheckQuota(user, size, true);
            return false;
        }
        if (!CheckQuota(user, size, false)) {
            boost::filesystem::remove_all(destination.c_str());
            message = "exceeded user disk quota";
            return false;
        }
        CheckQuota(user, size, true);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
