#include "core/xml_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/file_io.h"

namespace {

// Settings and account files keep element text as written, blanks and line breaks included.
const bool white_space_kept = [] {
    TiXmlBase::SetCondenseWhiteSpace(false);
    return true;
}();

thread_local int last_save_error = 0;
// The folders whose sync the thread's CFolderSyncRound holds back, or null outside one.
thread_local std::vector<std::string>* held_folder_syncs = nullptr;

void sync_folder(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Keeps the cause of the failure at hand; errno may be changed by the clean-up that follows.
bool save_failed(int error) {
    last_save_error = error != 0 ? error : EIO;
    return false;
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }

private:
    int fd_;
};

// A file created beside its target with a unique name and mode 0600; removed again unless it was
// renamed onto the target.
class TempFile {
public:
    explicit TempFile(const std::string& target) : target_(target) {
        std::vector<char> name(target.begin(), target.end());
        static const char suffix[] = ".tmp.XXXXXX";
        name.insert(name.end(), suffix, suffix + sizeof(suffix));
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ >= 0) {
            path_ = name.data();
        }
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        if (!path_.empty()) {
            ::unlink(path_.c_str());
        }
    }

    bool valid() const { return fd_ >= 0; }

    // Hands the descriptor to a stream that closes it.
    int release_fd() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Moves the finished file over the target and makes the rename itself durable.
    bool commit() {
        if (::rename(path_.c_str(), target_.c_str()) != 0) {
            return false;
        }
        path_.clear();
        const std::string::size_type slash = target_.rfind('/');
        const std::string directory =
            slash == std::string::npos ? "." : target_.substr(0, slash + 1);
        if (held_folder_syncs) {
            if (std::find(held_folder_syncs->begin(), held_folder_syncs->end(), directory) ==
                held_folder_syncs->end()) {
                held_folder_syncs->push_back(directory);
            }
            return true;
        }
        sync_folder(directory);
        return true;
    }

private:
    std::string target_;
    std::string path_;
    int fd_ = -1;
};

bool replace_file(const std::string& path, const std::string& bytes) {
    TempFile temp(path);
    if (!temp.valid()) {
        return save_failed(errno);
    }
    const int fd = temp.release_fd();
    const bool written = g_WriteAll(fd, bytes) && ::fsync(fd) == 0;
    const int write_error = errno;
    if (!written) {
        ::close(fd);
        return save_failed(write_error);
    }
    if (::close(fd) != 0) {
        return save_failed(errno);
    }
    return temp.commit() || save_failed(errno);
}

bool exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

bool has_content(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && info.st_size > 0;
}

bool parse_file(TiXmlDocument& doc, const std::string& path, TiXmlEncoding encoding) {
    FILE* file = std::fopen(path.c_str(), "rbe");
    if (!file) {
        doc.SetError(TiXmlBase::TIXML_ERROR_OPENING_FILE, nullptr, nullptr, TIXML_ENCODING_UNKNOWN);
        return false;
    }
    const bool parsed = doc.LoadFile(file, encoding);
    std::fclose(file);
    return parsed;
}

struct RecoveryLog {
    std::mutex mutex;
    std::function<void(const CStdStr&)> log;
};

RecoveryLog& recovery_log() {
    static RecoveryLog instance;
    return instance;
}

void tell_recovery(const std::string& line) {
    std::function<void(const CStdStr&)> log;
    {
        std::lock_guard<std::mutex> hold(recovery_log().mutex);
        log = recovery_log().log;
    }
    if (log) {
        log(CStdStr(line));
    }
}

// Keeps the text of a damaged file in "<file>.damaged", so that neither a save of defaults nor
// the backup put in its place destroys what an administrator may still mend by hand. False when
// the file holds no text to keep (missing, empty); aside is then "", as it is when the copy
// could not be written.
bool set_damaged_file_aside(const std::string& path, std::string& aside) {
    aside.clear();
    Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    if (!file.valid() || !g_ReadAll(file.get(), text) || text.empty()) {
        return false;
    }
    if (replace_file(path + ".damaged", text)) {
        aside = path + ".damaged";
    }
    return true;
}

// Where the damaged file broke, for the recovery log: "<file> does not parse (line 6, ...)".
std::string damage_text(const std::string& path, const TiXmlDocument& parsed) {
    return path + " does not parse (" + std::string(g_XmlErrorText(parsed)) + ")";
}

void tell_no_backup(const std::string& path, const TiXmlDocument& parsed) {
    std::string aside;
    if (set_damaged_file_aside(path, aside)) {
        tell_recovery(damage_text(path, parsed) + " and has no usable backup" +
                      (aside.empty() ? "." : "; its text is kept in " + aside + "."));
    }
}

enum class WriteOutcome { Replaced, Empty, Failed };

// Prints the document into a temporary file and, when the text reached the disk and is not
// empty, renames it over the target.
WriteOutcome write_document(const TiXmlDocument& doc, const std::string& target) {
    TempFile temp(target);
    if (!temp.valid()) {
        save_failed(errno);
        return WriteOutcome::Failed;
    }
    const int fd = temp.release_fd();
    FILE* stream = ::fdopen(fd, "wb");
    if (!stream) {
        save_failed(errno);
        ::close(fd);
        return WriteOutcome::Failed;
    }
    // The first failing step names the cause; a full disk usually shows only at the flush.
    int error = 0;
    const auto step = [&error](bool done) {
        if (!done && error == 0) {
            error = errno != 0 ? errno : EIO;
        }
        return done;
    };
    errno = 0;
    bool ok = step(doc.SaveFile(stream));
    ok = step(std::fflush(stream) == 0) && ok;
    ok = step(::fsync(::fileno(stream)) == 0) && ok;
    struct stat info;
    const bool empty = ::fstat(::fileno(stream), &info) != 0 || info.st_size == 0;
    ok = step(std::fclose(stream) == 0) && ok;
    if (!ok) {
        save_failed(error);
        return WriteOutcome::Failed;
    }
    if (empty) {
        return WriteOutcome::Empty;
    }
    if (!temp.commit()) {
        save_failed(errno);
        return WriteOutcome::Failed;
    }
    return WriteOutcome::Replaced;
}

// The steps every save shares: the lock on the old file, with `backup` its copy, the new text
// written by write into a temporary file and renamed over it, and the backup removed or put back.
bool save_file(const CStdStr& path,
               const std::function<WriteOutcome(const std::string& target)>& write,
               bool backup_first = true) {
    (void)white_space_kept;
    try {
        const std::string target = path;
        const std::string backup = target + ".bakfile";

        // The lock lives on the old file; it only keeps out other processes that lock it.
        Descriptor old_file(::open(target.c_str(), O_RDWR | O_CLOEXEC));
        if (!old_file.valid() && errno != ENOENT) {
            return save_failed(errno);
        }
        if (old_file.valid() && emul_flock(old_file.get(), LOCK_EX | LOCK_NB) != 0) {
            // F_SETLK answers EACCES or EAGAIN for a lock held elsewhere; one cause is told.
            return save_failed(EWOULDBLOCK);
        }
        if (old_file.valid() && backup_first) {
            std::string previous;
            if (!g_ReadAll(old_file.get(), previous)) {
                return save_failed(errno);
            }
            // An empty file is never copied: a backup left by an interrupted save is kept.
            if (!previous.empty() && !replace_file(backup, previous)) {
                return false;
            }
        }

        const WriteOutcome outcome = write(target);
        if (outcome == WriteOutcome::Replaced) {
            // Without a copy of its own, a backup an interrupted save left is stale now too.
            ::unlink(backup.c_str());
            return true;
        }
        // The old file is still in place. Its backup is not needed; a backup that an earlier
        // interrupted save left beside a missing or empty file goes back.
        if (has_content(target)) {
            ::unlink(backup.c_str());
        } else if (exists(backup)) {
            ::rename(backup.c_str(), target.c_str());
        }
        // A document that prints as nothing is not a write error; the file keeps its text.
        return outcome == WriteOutcome::Empty;
    } catch (const std::exception&) {
        return save_failed(ENOMEM);
    }
}

}  // namespace

int emul_flock(int fd, int operation, long /*unused*/) {
    struct flock lock {};
    bool typed = false;
    if (operation & LOCK_UN) {
        lock.l_type = F_UNLCK;
        typed = true;
    }
    if (operation & LOCK_SH) {
        lock.l_type = F_RDLCK;
        typed = true;
    }
    if (operation & LOCK_EX) {
        lock.l_type = F_WRLCK;
        typed = true;
    }
    if (!typed) {
        errno = EINVAL;
        return -1;
    }
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    const int command = (operation & LOCK_NB) ? F_SETLK : F_SETLKW;
    int result;
    do {
        result = ::fcntl(fd, command, &lock);
    } while (result != 0 && errno == EINTR && command == F_SETLKW);
    return result == 0 ? 0 : -1;
}

void g_SetXmlRecoveryLog(std::function<void(const CStdStr& line)> log) {
    std::lock_guard<std::mutex> hold(recovery_log().mutex);
    recovery_log().log = std::move(log);
}

bool g_LoadXmlFile(TiXmlDocument& doc, const CStdStr& path, TiXmlEncoding encoding) {
    (void)white_space_kept;
    doc.SetValue(path.c_str());
    const std::string backup = path + ".bakfile";
    try {
        // A save that never completed left the previous text only in the backup.
        if (!has_content(path) && exists(backup)) {
            const bool missing = !exists(path);
            if (::rename(backup.c_str(), path.c_str()) == 0) {
                tell_recovery(std::string(path) + (missing ? " was missing" : " was empty") +
                              "; restored from " + backup + ".");
            }
        }
    } catch (const std::exception&) {
    }

    const bool parsed = parse_file(doc, path, encoding);
    if (parsed && doc.RootElement()) {
        return true;
    }
    try {
        if (!exists(backup)) {
            tell_no_backup(path, doc);
            return parsed;
        }
        // The file is damaged (cut short by a crash or a full disk, or mistyped by hand): the
        // backup holds the text of the last complete save.
        TiXmlDocument previous;
        if (!parse_file(previous, backup, encoding) || !previous.RootElement()) {
            tell_no_backup(path, doc);
            return parsed;
        }
        const std::string damage = damage_text(path, doc);
        std::string aside;
        set_damaged_file_aside(path, aside);
        doc = previous;
        doc.SetValue(path.c_str());
        if (::rename(backup.c_str(), path.c_str()) == 0) {
            tell_recovery(damage + (aside.empty() ? "" : "; its text is kept in " + aside) +
                          "; restored from " + backup + ".");
        }
        return true;
    } catch (const std::exception&) {
        return parsed;
    }
}

CStdStr g_XmlErrorText(const TiXmlDocument& doc) {
    // A document that parsed without an error lacks only its root; there is no place to name.
    if (!doc.Error()) {
        return CStdStr("no root element");
    }
    CStdStr text;
    const char* description = doc.ErrorDesc();
    if (!description || !*description) {
        description = "no root element";
    }
    // TinyXML knows no place for a file that ends inside an element.
    if (doc.ErrorRow() < 1) {
        text.Format("at the end of the file: %s", description);
    } else {
        text.Format("line %d, column %d: %s", doc.ErrorRow(), doc.ErrorCol(), description);
    }
    return text;
}

bool g_LoadXmlFile(TiXmlDocument& doc, TiXmlEncoding encoding) {
    const CStdStr path(doc.Value());
    return g_LoadXmlFile(doc, path, encoding);
}

bool g_SaveXmlFile(const TiXmlDocument& doc, const CStdStr& path) {
    return save_file(path,
                     [&doc](const std::string& target) { return write_document(doc, target); });
}

bool g_ReplaceXmlFile(const TiXmlDocument& doc, const CStdStr& path) {
    return save_file(
        path, [&doc](const std::string& target) { return write_document(doc, target); }, false);
}

bool g_SaveXmlText(const std::string& text, const CStdStr& path) {
    return save_file(path, [&text](const std::string& target) {
        if (text.empty()) {
            return WriteOutcome::Empty;
        }
        return replace_file(target, text) ? WriteOutcome::Replaced : WriteOutcome::Failed;
    });
}

bool g_SaveXmlFile(const TiXmlDocument& doc) {
    const CStdStr path(doc.Value());
    return g_SaveXmlFile(doc, path);
}

CFolderSyncRound::CFolderSyncRound() : m_pOuter(held_folder_syncs) {
    if (!m_pOuter) {
        held_folder_syncs = &m_folders;
    }
}

CFolderSyncRound::~CFolderSyncRound() {
    if (m_pOuter) {
        return;
    }
    held_folder_syncs = nullptr;
    for (const std::string& folder : m_folders) {
        sync_folder(folder);
    }
}

int g_XmlSaveError() { return last_save_error; }

void g_ClearXmlSaveError() { last_save_error = 0; }

void g_NoteXmlSaveError(int error) { save_failed(error); }

CStdStr g_SaveErrorText(int error) {
    switch (error) {
        case 0:
            return CStdStr("the server did not say why");
        case ENOSPC:
        case EDQUOT:
            return CStdStr("the disk is full");
        case EROFS:
            return CStdStr("the disk is mounted read-only");
        case EACCES:
        case EPERM:
            return CStdStr("the server may not write the file");
        case EWOULDBLOCK:
            return CStdStr("another program holds the file locked");
        case EIO:
            return CStdStr("the disk reported an error");
        case EBADMSG:
            return CStdStr(
                "the file on the disk cannot be read, so it is not written over until "
                "it is mended (the system log says where)");
        default: {
            // The system's text, as the end of a sentence.
            std::string text = std::strerror(error);
            if (!text.empty()) {
                text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
            }
            return CStdStr(text);
        }
    }
}
