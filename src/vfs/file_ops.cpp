/*
 * Carries out a user's file requests on virtual paths: fetching, storing, size, times, deletion,
 * the web editor's load and save, and CRC-32. A request's path is prepared and mapped to a local
 * path that comes with its rights, and the right an operation asks for is tested before the file
 * itself is used. Deleting and saving finish with the quota, the list cache and the links, once
 * the disk has changed. A save reuses StoreFile and CheckDeletable for its rights and can be tied
 * to an earlier load by a hash of the content.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>

#include "accounts/user_manager.h"
#include "config/option_table.h"
#include "core/file_io.h"
#include "core/file_lock.h"
#include "core/name_validation.h"
#include "core/sha256.h"
#include "core/utf8_text.h"
#include "core/xml_file.h"
#include "vfs/file_time_text.h"
#include "vfs/list_cache_manager.h"
#include "vfs/path_text.h"
#include "vfs/server_options.h"
#include "vfs/user_file_manager.h"
#include "vfs/utf16_text.h"

namespace {

// Texts and files the web editor refuses from this size on.
constexpr int64_t kEditorLimit = 204800;
// With a stop check every 16 pieces, up to 16 * 65535 = 1,048,560 bytes are read between two
// checks.
constexpr size_t kCrcPiece = 65535;
// A stopped checksum is noticed within a megabyte's read.
constexpr unsigned kCrcPiecesPerStopCheck = 16;

// Looks at the text alone, so a folder name that merely ends in two dots, as in "a../b", matches
// too.
bool HasParentStep(const CStdStr& text) { return text.Find("../") >= 0 || text.Find("..\\") >= 0; }

// Follows links, so a link to a directory counts as one. A path that cannot be examined gives
// false.
bool IsDirectory(const CStdStr& local) {
    struct stat info {};
    return ::stat(local.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Sets the modification time and leaves the access time; a link put in the file's place is
// not followed unless follow is set.
bool SetModificationTime(const CStdStr& local, std::time_t when, bool follow) {
    if (local.empty()) {
        return false;
    }
    struct timespec times[2] = {};
    // UTIME_OMIT makes utimensat skip the access time. The zeroed array also leaves the
    // modification time at a whole second.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = when;
    return ::utimensat(AT_FDCWD, local.c_str(), times, follow ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

// Writes the bytes to a new file beside target and renames it over target, so a failure leaves
// the old file in place.
bool ReplaceFile(const CStdStr& target, const std::string& bytes, unsigned mode) {
    CStdStr directory = LocalParentOf(target);
    if (directory.empty()) {
        directory = ".";
    }
    // The temporary file has to lie in the target's directory, because rename cannot move a file
    // across file systems.
    std::string temporary = JoinLocal(directory, "." + NameOf(target) + ".save-XXXXXX");
    // mkostemp writes the chosen name over the X characters, so it needs a writable,
    // null-terminated buffer.
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    temporary = name.data();
    // Mode and data are settled before the rename: mkostemp creates the file private to its owner,
    // and without the fsync a crash could leave the target's name on content that never reached
    // the disk.
    const bool written = g_WriteAll(fd, bytes) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    // close stands first so that it runs even when writing failed; the rename is reached only when
    // both went well.
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// open_flags adds O_NOFOLLOW where the domain refuses links.
bool ReadWholeFile(const CStdStr& local, std::string& bytes, int open_flags) {
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | open_flags);
    if (fd < 0) {
        return false;
    }
    const bool ok = g_ReadAll(fd, bytes);
    ::close(fd);
    return ok;
}

// A hash of the raw bytes, so a file that was only touched, or rewritten with the same content,
// keeps its version.
CStdStr ContentVersion(const std::string& bytes) { return CStdStr(make_sha256(bytes)); }

// Whether the file still holds the bytes of that version, with no transfer writing it now. A
// file the editor could not have opened (too large) is another version without being read.
bool StillVersion(const CStdStr& local, const CStdStr& version, int open_flags) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the S_ISREG test below
    // then turns it down.
    const int fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | open_flags);
    if (fd < 0) {
        return false;
    }
    struct stat info {};
    std::string bytes;
    // The tests run from cheap to costly, and the size is known to be small before anything is
    // read. A failure at any step counts as a changed file.
    const bool same = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                      info.st_size < kEditorLimit && CFileLock::CanShare(fd) &&
                      g_ReadAll(fd, bytes) && ContentVersion(bytes) == version;
    ::close(fd);
    return same;
}

}  // namespace

// Maps a path for reading. local is written only on success, so callers can rely on it only after
// OK_RETURN.
int CUserFileManager::GetFile(const CStdStr& user, CStdStr path, const CStdStr& current,
                              CStdStr& local) {
    int result = PrepareClientPath(path);
    if (result != OK_RETURN) {
        return result;
    }
    CDirectory mapped;
    result = ConvertPathToLocal(current, path, user, mapped);
    if (result != OK_RETURN) {
        return result;
    }
    if (!mapped.File_Read) {
        return ERROR_NO_PERM;
    }
    if (mapped.Path.empty() || IsDirectory(mapped.Path)) {
        return ERROR_NO_FILE;
    }
    local = mapped.Path;
    return OK_RETURN;
}

int CUserFileManager::DownLoadFile(const CStdStr& user, CStdStr path, const CStdStr& current,
                                   CStdStr& local) {
    CStdStr mapped;
    const int result = GetFile(user, path, current, mapped);
    if (result != OK_RETURN) {
        return result;
    }
    // GetFile prepared its own copy of path, so this one is still the client's text and must be
    // prepared before its name is tested against the mask.
    PreparePathText(path);
    if (CheckuserFileMask(user, NameOf(path))) {
        return ERROR_BANNED_FILE;
    }
    local = mapped;
    return OK_RETURN;
}

// Decides whether a user may write to a path and returns the local target; it neither creates nor
// opens the file. New files and overwrites both depend on the parent's File_Write.
int CUserFileManager::StoreFile(const CStdStr& user, CStdStr path, const CStdStr& current,
                                CStdStr& local, bool /*append*/) {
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
    // The parent is mapped rather than the file, because the file may not exist yet.
    result = MapParentOf(user, current, parent_text, name, parent);
    if (result != OK_RETURN) {
        return result;
    }
    if (!parent.File_Write) {
        return ERROR_NO_PERM;
    }
    if (parent.Path.empty()) {
        return ERROR_NO_FILE;
    }
    const CStdStr target = JoinLocal(parent.Path, name);
    // Writing would go through the link to wherever it points.
    if (IsSymlink(target) && !LinksAllowed()) {
        return ERROR_NO_PERM;
    }
    struct stat existing {};
    // lstat sees a dangling link as an existing entry. The rules for new names and depth apply
    // only when nothing was found, so an existing file can still be overwritten where a new one
    // would be refused.
    if (::lstat(target.c_str(), &existing) != 0) {
        // The file would be made: its name is a new one.
        if (!g_NewNameAllowed(name)) {
            return ERROR_SYNTAX;
        }
        if (!DepthAllowed(current, parent_text, 1)) {
            return ERROR_NO_PERM;
        }
    }
    local = target;
    return OK_RETURN;
}

int CUserFileManager::FileSize(const CStdStr& user, CStdStr path, const CStdStr& current,
                               CStdStr& size) {
    CDirectory mapped;
    return FileSize(user, std::move(path), current, size, mapped);
}

// Tests no right of its own: mapped carries the entry's rights out to the caller. size is written
// only on success.
int CUserFileManager::FileSize(const CStdStr& user, CStdStr path, const CStdStr& current,
                               CStdStr& size, CDirectory& mapped) {
    int result = PrepareClientPath(path);
    if (result != OK_RETURN) {
        return result;
    }
    result = ConvertPathToLocal(current, path, user, mapped);
    if (result != OK_RETURN) {
        return result;
    }
    if (mapped.Path.empty()) {
        return ERROR_NO_FILE;
    }
    struct stat info {};
    // stat follows links, so the size is that of the file a link points to.
    if (::stat(mapped.Path.c_str(), &info) != 0) {
        return ERROR_NORMAL;
    }
    if (S_ISDIR(info.st_mode)) {
        return ERROR_NO_FILE;
    }
    // The cast matches "%lld" whatever the width of off_t on the platform.
    size.Format("%lld", static_cast<long long>(info.st_size));
    return OK_RETURN;
}

int CUserFileManager::GetTime(const CStdStr& user, CStdStr path, const CStdStr& current,
                              CStdStr& time) {
    int result = PrepareClientPath(path);
    if (result != OK_RETURN) {
        return result;
    }
    CDirectory mapped;
    result = ConvertPathToLocal(current, path, user, mapped);
    if (result != OK_RETURN) {
        return result;
    }
    if (!mapped.File_Read) {
        return ERROR_NO_PERM;
    }
    struct tm when {};
    struct stat status {};
    const bool found = ::stat(mapped.Path.c_str(), &status) == 0;
    // A failed stat is passed on as a null pointer, and ListingTime decides whether there is still
    // a time to give.
    if (!ListingTime(found ? &status : nullptr, MakeListingClock(true), when)) {
        return ERROR_NORMAL;
    }
    // tm_year counts from 1900 and tm_mon from 0: year 121, month 2, day 5 at 07:08:09 gives
    // "20210305070809".
    time.Format("%04d%02d%02d%02d%02d%02d", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday,
                when.tm_hour, when.tm_min, when.tm_sec);
    return OK_RETURN;
}

// Shared by the calls that take the time as text. The mask, the mapping and the write right come
// before the parsing, so ERROR_SYNTAX is returned only to a user who may change this file's time.
int CUserFileManager::SetFileTime(const CStdStr& user, CStdStr path, const CStdStr& time_text,
                                  const CStdStr& current, bool utc) {
    int result = PrepareClientPath(path);
    if (result != OK_RETURN) {
        return result;
    }
    if (CheckuserFileMask(user, NameOf(path))) {
        return ERROR_BANNED_FILE;
    }
    CDirectory mapped;
    result = ConvertPathToLocal(current, path, user, mapped);
    if (result != OK_RETURN) {
        return result;
    }
    // With EnableMFMT at 0 the change is refused whatever rights the user has.
    if (!mapped.File_Write || ServerOptionVal(GlobalOption::EnableMFMT) == 0) {
        return ERROR_NO_PERM;
    }
    std::time_t when = 0;
    if (!ParseFileTimeText(time_text, utc, when)) {
        return ERROR_SYNTAX;
    }
    // A link is followed to its target only where links are allowed; otherwise the link's own time
    // is set.
    return SetModificationTime(mapped.Path, when, LinksAllowed()) ? OK_RETURN : ERROR_NORMAL;
}

int CUserFileManager::ChangeTime(const CStdStr& user, CStdStr path, const CStdStr& time,
                                 const CStdStr& current) {
    return SetFileTime(user, path, time, current, false);
}

// What gets set is the modification time, exactly as in the ChangeTime that takes text.
int CUserFileManager::SetCreationTime(const CStdStr& user, CStdStr path, const CStdStr& time,
                                      const CStdStr& current) {
    // The whole path is mapped: its name alone would name an entry of the current directory.
    return SetFileTime(user, path, time, current, false);
}

// Takes the time as seconds since the epoch, so there is no text to parse; otherwise it keeps the
// order of tests of SetFileTime.
int CUserFileManager::ChangeTime(const CStdStr& user, CStdStr path, int64_t seconds,
                                 const CStdStr& current) {
    int result = PrepareClientPath(path);
    if (result != OK_RETURN) {
        return result;
    }
    if (seconds < 0) {
        return ERROR_NORMAL;
    }
    if (CheckuserFileMask(user, NameOf(path))) {
        return ERROR_BANNED_FILE;
    }
    CDirectory mapped;
    result = ConvertPathToLocal(current, path, user, mapped);
    if (result != OK_RETURN) {
        return result;
    }
    if (!mapped.File_Write || ServerOptionVal(GlobalOption::EnableMFMT) == 0) {
        return ERROR_NO_PERM;
    }
    return SetModificationTime(mapped.Path, static_cast<std::time_t>(seconds), LinksAllowed())
               ? OK_RETURN
               : ERROR_NORMAL;
}

// The deletion rules that DeleteFile and SaveFileContent share. prepared must already have been
// through path preparation, since its last part is matched against the mask as it stands. mapped
// is filled for the caller's next steps.
int CUserFileManager::CheckDeletable(const CStdStr& user, const CStdStr& prepared,
                                     const CStdStr& current, CDirectory& mapped) {
    if (CheckuserFileMask(user, NameOf(prepared))) {
        return ERROR_BANNED_FILE;
    }
    const int result = ConvertPathToLocal(current, prepared, user, mapped);
    if (result != OK_RETURN) {
        return result;
    }
    return mapped.File_Delete ? OK_RETURN : ERROR_NO_PERM;
}

int CUserFileManager::DeleteFile(const CStdStr& user, CStdStr path, const CStdStr& current) {
    int result = PrepareClientPath(path);
    if (result != OK_RETURN) {
        return result;
    }
    CDirectory mapped;
    result = CheckDeletable(user, path, current, mapped);
    if (result != OK_RETURN) {
        return result;
    }
    const CStdStr& local = mapped.Path;
    struct stat info {};
    // The stat has to come before the unlink, because the size given back to the quota below can
    // no longer be read afterwards. Directories, and links to them, are refused.
    if (local.empty() || ::stat(local.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return ERROR_NORMAL;
    }
    if (::unlink(local.c_str()) != 0) {
        return ERROR_NORMAL;
    }
    GiveBackQuota(user, static_cast<int64_t>(info.st_size));
    const CStdStr directory = LocalParentOf(local);
    if (!directory.empty()) {
        CListCacheManager::DelCache(LIST_CACHE_ALL, directory);
    }
    RemoveLinks(user, local, false);
    return OK_RETURN;
}

int CUserFileManager::GetFileContent(const CStdStr& user, CStdStr path, const CStdStr& current,
                                     CStdStr& text, bool& writable, int& encoding) {
    CStdStr version;
    return GetFileContent(user, path, current, text, writable, encoding, version);
}

int CUserFileManager::GetFileContent(const CStdStr& user, CStdStr path, const CStdStr& current,
                                     CStdStr& text, bool& writable, int& encoding,
                                     CStdStr& version) {
    if (HasParentStep(path) || HasParentStep(current)) {
        return ERROR_NO_FILE;
    }
    int result = PrepareClientPath(path);
    if (result != OK_RETURN) {
        return result;
    }
    // The path is always taken below the current directory, also when it begins with "/".
    const CStdStr whole = current + "/" + path;
    // Tested again because joining can form a step that neither part had: "/a/.." and "f" each
    // pass, but together they make "/a/../f".
    if (HasParentStep(whole)) {
        return ERROR_NO_FILE;
    }
    CDirectory mapped;
    result = ConvertPathToLocal("/", whole, user, mapped);
    if (result != OK_RETURN) {
        return result;
    }
    if (!mapped.File_Read) {
        return ERROR_NO_PERM;
    }
    if (CheckuserFileMask(user, path)) {
        return ERROR_BANNED_FILE;
    }
    // Tells the editor whether to offer saving; it is set before the file is examined, so it can
    // be filled even when an error follows.
    writable = mapped.File_Write;
    struct stat info {};
    if (mapped.Path.empty() || ::stat(mapped.Path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size > INT32_MAX) {
        return ERROR_NORMAL;
    }
    // The limit itself is refused: 204799 bytes still open, 204800 do not. Files above INT32_MAX
    // have already left with ERROR_NORMAL.
    if (info.st_size >= kEditorLimit) {
        return ERROR_BIGFILE;
    }
    std::string bytes;
    if (!ReadWholeFile(mapped.Path, bytes, NoFollowFlag())) {
        return ERROR_NORMAL;
    }
    // Taken from the bytes on disk and not from the converted text, because StillVersion hashes
    // the file's bytes when the save comes back.
    version = ContentVersion(bytes);
    // UTF-8 is tried first. Encoding 1 stands for UTF-16 little-endian and makes a save convert
    // back; bytes that fit neither test are passed on unchanged as encoding 0. The result is
    // appended to text, so the caller should hand in an empty one.
    if (isUTF8(bytes.data(), bytes.size())) {
        encoding = 0;
        text += bytes;
    } else if (isUnicode(bytes.data(), bytes.size())) {
        encoding = 1;
        text += Utf16LeToUtf8(bytes);
    } else {
        encoding = 0;
        text += bytes;
    }
    return OK_RETURN;
}

int CUserFileManager::SetFileContent(const CStdStr& user, CStdStr path, const CStdStr& current,
                                     CStdStr& text, int encoding) {
    CStdStr saved_version;
    // The null pointer leaves out the changed-since test, so this save replaces whatever content
    // the file has by now.
    return SaveFileContent(user, path, current, text, encoding, nullptr, saved_version);
}

int CUserFileManager::SetFileContent(const CStdStr& user, CStdStr path, const CStdStr& current,
                                     CStdStr& text, int encoding, const CStdStr& started_from,
                                     CStdStr& saved_version) {
    return SaveFileContent(user, path, current, text, encoding, &started_from, saved_version);
}

// The one save behind both SetFileContent calls. Every refusal comes before ReplaceFile, so a
// refused save leaves file, quota and cache as they were. started_from is the version the editor
// loaded, or null for no comparison; saved_version is set only on success.
int CUserFileManager::SaveFileContent(const CStdStr& user, CStdStr path, const CStdStr& current,
                                      CStdStr& text, int encoding, const CStdStr* started_from,
                                      CStdStr& saved_version) {
    if (HasParentStep(path) || HasParentStep(current)) {
        return ERROR_NORMAL;
    }
    CStdStr whole = current + "/" + path;
    if (HasParentStep(whole)) {
        return ERROR_NORMAL;
    }
    CStdStr target;
    int result = StoreFile(user, whole, "/", target, false);
    if (result != OK_RETURN) {
        return result;
    }
    // What reaches the disk is what the quota books.
    const std::string bytes = encoding == 1 ? Utf8ToUtf16Le(text) : std::string(text);
    {
        // Only finds out whether the user manager can be had; the block lets go of the handle
        // before the quota calls below.
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomain));
        if (!users.valid()) {
            return ERROR_NORMAL;
        }
    }
    const auto written = static_cast<int64_t>(bytes.size());
    if (written >= kEditorLimit) {
        return ERROR_BIGFILE;
    }
    struct stat info {};
    // StoreFile also accepts a name that does not exist yet, but the editor saves only over an
    // existing regular file.
    if (::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return ERROR_NORMAL;
    }
    const auto old_size = static_cast<int64_t>(info.st_size);
    CStdStr held;
    // Only growth is tested: 500 bytes over a file of 300 ask for 200 more, while a save of equal
    // or smaller size passes even when the quota is used up.
    if (written > old_size && GrowthHeld(user, held)) {
        return ERROR_COUNTERS_HELD;
    }
    if (written > old_size && !CheckQuota(user, written - old_size, false)) {
        return ERROR_EXCEED_QUOTA;
    }
    // Saving replaces the file, so it needs the rights of a deletion as well.
    PreparePathText(whole);
    // CheckDeletable expects prepared text, and StoreFile prepared only its own copy of whole,
    // hence the call above.
    CDirectory deletable;
    result = CheckDeletable(user, whole, "/", deletable);
    if (result != OK_RETURN) {
        return result;
    }
    // Tested last, so that as little time as possible lies between the test and the rename.
    if (started_from && !StillVersion(target, *started_from, NoFollowFlag())) {
        return ERROR_CHANGED_SINCE;
    }
    // The new file takes the configured default mode, not the mode of the file it replaces.
    if (!ReplaceFile(target, bytes,
                     ParseOctalMode(ServerOptionStr(GlobalOption::DefaultFilePerm)))) {
        return ERROR_NORMAL;
    }
    // Lets the editor save again from this state without loading the file anew.
    saved_version = ContentVersion(bytes);
    // The old size goes back in full and the new size is booked in full: 300 off and 500 on leave
    // the 200 tested above.
    GiveBackQuota(user, old_size);
    CheckQuota(user, written, true);
    const CStdStr directory = LocalParentOf(target);
    if (!directory.empty()) {
        CListCacheManager::DelCache(LIST_CACHE_ALL, directory);
    }
    RemoveLinks(user, target, false);
    return OK_RETURN;
}

// Computes the CRC-32 of the bytes from start up to, but not including, end. An end of 0 means the
// end of the file; since start may not exceed end, that form works only with start 0.
int CUserFileManager::GetFileCRC32(const CStdStr& user, CStdStr path, int64_t start, int64_t end,
                                   const CStdStr& current, CStdStr& checksum,
                                   const ChecksumLimits& limits) {
    int result = PrepareClientPath(path);
    if (result != OK_RETURN) {
        return result;
    }
    if (start < 0 || start > end) {
        return ERROR_NORMAL;
    }
    CDirectory mapped;
    result = ConvertPathToLocal(current, path, user, mapped);
    if (result != OK_RETURN) {
        return result;
    }
    if (!mapped.File_Read || HasParentStep(mapped.Path)) {
        return ERROR_NO_PERM;
    }
    const int fd = ::open(mapped.Path.c_str(), O_RDONLY | O_CLOEXEC | NoFollowFlag());
    if (fd < 0) {
        return ERROR_NORMAL;
    }
    // Only probes for a writer's lock; the lock is not held while reading.
    if (emul_flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return ERROR_NORMAL;
    }
    emul_flock(fd, LOCK_UN);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return ERROR_NORMAL;
    }
    const auto size = static_cast<int64_t>(info.st_size);
    // Without within_file, an end past the file is cut back: for 1000 bytes, the range 200 to 5000
    // becomes 200 to 1000, which is 800 bytes.
    if (end > size) {
        if (limits.within_file) {
            ::close(fd);
            return ERROR_NORMAL;
        }
        end = size;
    }
    int64_t remaining = end != 0 ? end - start : size - start;
    // A start beyond the end of the file leaves nothing to read, and the checksum is then "0".
    if (remaining < 0) {
        remaining = 0;
    }
    // With Z_NULL, zlib returns the starting value that the later calls build on.
    uLong crc = crc32(0L, Z_NULL, 0);
    std::vector<unsigned char> buffer(kCrcPiece);
    off_t offset = static_cast<off_t>(start);
    for (unsigned pieces = 0; remaining > 0; ++pieces) {
        // The first test falls before the first read, so a request that was already stopped reads
        // nothing.
        if (limits.stopped && pieces % kCrcPiecesPerStopCheck == 0 && limits.stopped()) {
            ::close(fd);
            return ERROR_NORMAL;
        }
        const size_t wanted = static_cast<size_t>(std::min<int64_t>(remaining, kCrcPiece));
        // pread may return fewer bytes than asked for, so offset and remaining advance by count
        // and not by wanted.
        const ssize_t count = ::pread(fd, buffer.data(), wanted, offset);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            ::close(fd);
            return ERROR_NORMAL;
        }
        // The file became shorter while it was read; the checksum covers the bytes read up to
        // here.
        if (count == 0) {
            break;
        }
        crc = crc32(crc, buffer.data(), static_cast<uInt>(count));
        offset += count;
        remaining -= count;
    }
    ::close(fd);
    // Upper-case digits without leading zeros: 0x00AB12CD becomes "AB12CD".
    checksum.Format("%lX", static_cast<unsigned long>(crc));
    return OK_RETURN;
}
