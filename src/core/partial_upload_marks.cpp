/*
 * Leaves a small note on disk for each partial file being written, and at the next start follows
 * the notes still there to remove those files. A CPartialUploadMark writes its note when
 * constructed and unlinks it when released, so a note normally outlasts its mark only when the
 * process ended first. g_RemoveLeftPartialUploads goes through the folders below Data and hands
 * each domain's notes to follow_note, which takes the owner from the note's name, the path from
 * its text and the allowed root from the caller's callback. Only when all three agree does
 * remove_below walk to the file and unlink it.
 */
#include "core/partial_upload_marks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "core/file_io.h"
#include "core/global_function.h"

namespace fs = boost::filesystem;

namespace {

constexpr char kNotesFolder[] = "partial-uploads";
// Ends the names of partial files and of notes, before mkstemp's XXXXXX.
constexpr char kUploadSuffix[] = ".upload-";
constexpr size_t kRandomChars = 6;  // mkstemp's XXXXXX
// A note holds one path.
constexpr size_t kMostNoteBytes = 8192;

// The length must match exactly, so nothing may follow the random characters; testing it first
// also keeps the loop inside the name.
bool random_tail(const std::string& name, size_t from) {
    if (name.size() != from + kRandomChars) {
        return false;
    }
    for (size_t at = from; at < name.size(); ++at) {
        // isalnum is undefined for negative values, which a plain char above 127 may have, hence
        // the cast.
        if (!std::isalnum(static_cast<unsigned char>(name[at]))) {
            return false;
        }
    }
    return true;
}

// The owner a note's name gives ("<owner>.upload-XXXXXX"); empty for another name.
std::string owner_of_note(const std::string& name) {
    const size_t suffix = sizeof(kUploadSuffix) - 1;
    // At least one character must be left for the owner. "bob.upload-a1B2c3" has 17 characters:
    // less 6 random and 8 of suffix, the owner ends at 3 and is "bob".
    if (name.size() <= suffix + kRandomChars) {
        return std::string();
    }
    const size_t owner_end = name.size() - kRandomChars - suffix;
    if (name.compare(owner_end, suffix, kUploadSuffix) != 0 ||
        !random_tail(name, owner_end + suffix)) {
        return std::string();
    }
    return name.substr(0, owner_end);
}

// The note's one line, or why it is no note the start may follow.
bool read_note(const fs::path& note, std::string& path, std::string& why) {
    // O_NOFOLLOW makes the open fail when the note is itself a symbolic link, and O_NONBLOCK keeps
    // a FIFO lying here from holding up the start until someone writes to it.
    const int fd = ::open(note.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        why = "it cannot be read";
        return false;
    }
    struct stat info {};
    // One byte beyond the limit, so that a note that is too long shows as 8193 bytes read instead
    // of passing as one cut to fit.
    std::string text(kMostNoteBytes + 1, '\0');
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    const ssize_t got = regular ? ::read(fd, text.data(), text.size()) : -1;
    ::close(fd);
    if (got < 0) {
        why = "it cannot be read";
        return false;
    }
    text.resize(static_cast<size_t>(got));
    if (text.size() > kMostNoteBytes) {
        why = "it is longer than a note can be";
        return false;
    }
    // The name test and the removal would read the text to different ends.
    if (text.find('\0') != std::string::npos) {
        why = "it holds a NUL byte";
        return false;
    }
    const size_t end = text.find('\n');
    // The writer ends the path with a newline, so a note without one was cut short, and its text
    // could name a different, shorter path.
    if (end == std::string::npos || end == 0) {
        why = "it holds no whole line";
        return false;
    }
    if (end + 1 != text.size()) {
        why = "it holds more than one line";
        return false;
    }
    path = text.substr(0, end);
    return true;
}

// The steps of an absolute path; false for a relative one or a "." or ".." step.
bool steps_of(const std::string& path, std::vector<std::string>& steps) {
    // Repeated and trailing slashes are dropped: "/srv//ann/" gives "srv" and "ann". "/" alone
    // gives no step and is refused, so after a true result steps.back() exists. Steps are
    // appended, so the caller passes an empty vector.
    if (path.empty() || path[0] != '/') {
        return false;
    }
    size_t start = 1;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) {
            slash = path.size();
        }
        std::string step = path.substr(start, slash - start);
        if (step == "." || step == "..") {
            return false;
        }
        if (!step.empty()) {
            steps.push_back(std::move(step));
        }
        start = slash + 1;
    }
    return !steps.empty();
}

// Owns one open descriptor and closes it on every way out of remove_below. It cannot be copied, as
// two owners would close the same number twice.
class FolderDescriptor {
public:
    explicit FolderDescriptor(int fd) : m_fd(fd) {}
    ~FolderDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FolderDescriptor(const FolderDescriptor&) = delete;
    FolderDescriptor& operator=(const FolderDescriptor&) = delete;
    // Closes the folder held before taking fd, so fd must be a different descriptor, already
    // opened relative to the old one.
    void Reset(int fd) {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// Gone means there was nothing to remove and is reported to nobody; Refused comes with a reason.
enum class Removal { Removed, Gone, Refused };

// Removes the partial file at path below root, the account's folder, walking down one folder at
// a time without following a link, so the file removed is the one the checks were made on.
Removal remove_below(const std::string& root, const std::vector<std::string>& steps,
                     std::string& why) {
    std::vector<std::string> root_steps;
    // "/" has no steps and would fail steps_of, so it is let through with an empty list, which is
    // a prefix of every path.
    if (root != "/" && !steps_of(root, root_steps)) {
        why = "it names no folder of the upload link's owner";
        return Removal::Refused;
    }
    // Whole steps are compared, not characters, so the root /home/ann does not match /home/anna/x.
    // The path must also be longer than the root, which leaves at least the file's name.
    if (root_steps.size() >= steps.size() ||
        !std::equal(root_steps.begin(), root_steps.end(), steps.begin())) {
        why = "it names no folder of the upload link's owner";
        return Removal::Refused;
    }
    // The account's folder itself is where the operator put it, links included.
    FolderDescriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() < 0) {
        return Removal::Gone;
    }
    // Opens the folders between the root and the file. With the root /srv/ann and a path of five
    // steps, it opens steps 2 and 3 and leaves step 4, the file's name.
    for (size_t at = root_steps.size(); at + 1 < steps.size(); ++at) {
        // O_NOFOLLOW covers only the last component of a path, so each step is opened singly,
        // relative to the folder before it.
        const int next = ::openat(folder.Get(), steps[at].c_str(),
                                  O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (errno == ENOENT) {
                return Removal::Gone;
            }
            why = "a folder on its way is a symbolic link or no folder";
            return Removal::Refused;
        }
        folder.Reset(next);
    }
    const std::string& name = steps.back();
    struct stat info {};
    if (::fstatat(folder.Get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        return Removal::Gone;
    }
    if (!S_ISREG(info.st_mode)) {
        why = "what it names is no regular file";
        return Removal::Refused;
    }
    // Removed relative to the folder held open, so renaming a folder on the way cannot turn the
    // removal to another place.
    return ::unlinkat(folder.Get(), name.c_str(), 0) == 0 ? Removal::Removed : Removal::Gone;
}

// Follows one note of a domain.
void follow_note(const PartialUploadSweep& sweep, const std::string& domain, const fs::path& note) {
    std::string path;
    std::string why;
    std::vector<std::string> steps;
    const std::string owner = owner_of_note(note.filename().string());
    // Starts as Refused, so each failed check below only has to set why.
    Removal outcome = Removal::Refused;
    if (owner.empty()) {
        why = "its name names no account";
    } else if (read_note(note, path, why)) {
        // steps_of has to come first: steps.back() needs a list that is not empty.
        if (!steps_of(path, steps) || !g_IsPartialUploadName(steps.back())) {
            why = "it names no partial upload file by a plain path";
        } else {
            const std::string root =
                sweep.account_folder ? sweep.account_folder(domain, owner, path) : std::string();
            if (root.empty()) {
                why = "it names no folder of the upload link's owner";
            } else {
                outcome = remove_below(root, steps, why);
            }
        }
    }
    // Whatever the outcome, the note is unlinked after the report, so a refused note is reported
    // once and not tried again at the next start.
    if (outcome == Removal::Removed && sweep.removed) {
        sweep.removed(domain, path);
    } else if (outcome == Removal::Refused && sweep.refused) {
        sweep.refused(domain, note.string(), why);
    }
    ::unlink(note.c_str());
}

}  // namespace

CPartialUploadMark::CPartialUploadMark(const CStdStr& domain, const CStdStr& owner,
                                       const CStdStr& partial) {
    const std::string folder = FolderOf(domain);
    // An existing folder is the usual case. mkdir makes only the last level, so the domain's own
    // folder must be there already.
    if (owner.empty() || (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)) {
        return;
    }
    std::string note = folder + "/" + std::string(owner) + kUploadSuffix + "XXXXXX";
    // mkostemp writes the random characters into note itself, which then holds the real name for
    // the later unlink.
    const int fd = ::mkostemp(note.data(), O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // Not synced: a kill leaves the page cache to the next start; a machine that goes down
    // may leave a partial file unnoted, which then stays hidden.
    const bool written = g_WriteAll(fd, partial + "\n");
    // close comes first in the test so that the descriptor is closed even when the write failed;
    // an incomplete note is removed and the mark holds nothing.
    if (::close(fd) != 0 || !written) {
        ::unlink(note.c_str());
        return;
    }
    m_strNote = note;
}

CPartialUploadMark::~CPartialUploadMark() { Release(); }

// exchange leaves the source empty for certain, which a plain move does not promise; otherwise its
// destructor could unlink the note now held here.
CPartialUploadMark::CPartialUploadMark(CPartialUploadMark&& other) noexcept
    : m_strNote(std::exchange(other.m_strNote, std::string())) {}

// The note held so far is removed before the other is taken over. Without the self test, assigning
// a mark to itself would delete its own note.
CPartialUploadMark& CPartialUploadMark::operator=(CPartialUploadMark&& other) noexcept {
    if (this != &other) {
        Release();
        m_strNote = std::exchange(other.m_strNote, std::string());
    }
    return *this;
}

// Clearing the name makes a second call, such as the destructor's after an explicit release, do
// nothing.
void CPartialUploadMark::Release() {
    if (!m_strNote.empty()) {
        ::unlink(m_strNote.c_str());
        m_strNote.clear();
    }
}

// No slash is added before "Data/", so g_GetAppPath has to end in one for the notes to lie where
// the sweep looks.
std::string CPartialUploadMark::FolderOf(const std::string& domain) {
    return std::string(g_GetAppPath()) + "Data/" + domain + "/" + kNotesFolder;
}

// In ".a.txt.upload-x1Y2z3", 20 characters long, the random part starts at 14 and the suffix at 6.
// In the shortest name, 14 characters, the suffix starts at 0 and its own dot is the leading one.
bool g_IsPartialUploadName(const std::string& name) {
    const size_t suffix = sizeof(kUploadSuffix) - 1;
    if (name.size() < suffix + kRandomChars || name[0] != '.') {
        return false;
    }
    const size_t random = name.size() - kRandomChars;
    return name.compare(random - suffix, suffix, kUploadSuffix) == 0 && random_tail(name, random);
}

void g_RemoveLeftPartialUploads(const PartialUploadSweep& sweep) {
    boost::system::error_code error;
    const fs::path data = fs::path(g_GetAppPath().c_str()) / "Data";
    for (fs::directory_iterator folder(data, error), end; !error && folder != end;
         folder.increment(error)) {
        const std::string name = folder->path().filename().string();
        const fs::path notes = folder->path() / kNotesFolder;
        const bool domain = sweep.is_domain && sweep.is_domain(name);
        // A separate error code, so a folder without notes ends only the inner loop and the sweep
        // goes on to the next folder.
        boost::system::error_code listing;
        for (fs::directory_iterator note(notes, listing); !listing && note != end;
             note.increment(listing)) {
            if (domain) {
                follow_note(sweep, name, note->path());
            } else if (sweep.refused) {
                // A domain whose settings did not load keeps its notes for a later start.
                sweep.refused(name, note->path().string(),
                              "its folder of Data is no domain of this server, so it is left "
                              "as it is");
            }
        }
    }
}
