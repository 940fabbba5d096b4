#include "core/partial_upload_marks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <utility>

#include <boost/filesystem.hpp>

#include "core/file_io.h"
#include "core/global_function.h"

namespace fs = boost::filesystem;

namespace {

constexpr char kNotesFolder[] = "partial-uploads";
constexpr char kNotePattern[] = "upload-XXXXXX";
constexpr char kPartialSuffix[] = ".upload-";
constexpr size_t kRandomChars = 6;  // mkstemp's XXXXXX
// A note holds one path.
constexpr size_t kMostNoteBytes = 8192;

std::string read_note(const fs::path& note) {
    const int fd = ::open(note.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return std::string();
    }
    std::string text(kMostNoteBytes, '\0');
    const ssize_t got = ::read(fd, text.data(), text.size());
    ::close(fd);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) {
        text.pop_back();
    }
    return text;
}

}  // namespace

CPartialUploadMark::CPartialUploadMark(const CStdStr& domain, const CStdStr& partial) {
    const std::string folder = FolderOf(domain);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return;
    }
    std::string note = folder + "/" + kNotePattern;
    const int fd = ::mkostemp(note.data(), O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    // Not synced: a kill leaves the page cache to the next start; a machine that goes down
    // may leave a partial file unnoted, which then stays hidden.
    const bool written = g_WriteAll(fd, partial + "\n");
    if (::close(fd) != 0 || !written) {
        ::unlink(note.c_str());
        return;
    }
    m_strNote = note;
}

CPartialUploadMark::~CPartialUploadMark() { Release(); }

CPartialUploadMark::CPartialUploadMark(CPartialUploadMark&& other) noexcept
    : m_strNote(std::exchange(other.m_strNote, std::string())) {}

CPartialUploadMark& CPartialUploadMark::operator=(CPartialUploadMark&& other) noexcept {
    if (this != &other) {
        Release();
        m_strNote = std::exchange(other.m_strNote, std::string());
    }
    return *this;
}

void CPartialUploadMark::Release() {
    if (!m_strNote.empty()) {
        ::unlink(m_strNote.c_str());
        m_strNote.clear();
    }
}

std::string CPartialUploadMark::FolderOf(const std::string& domain) {
    return std::string(g_GetAppPath()) + "Data/" + domain + "/" + kNotesFolder;
}

bool g_IsPartialUploadName(const std::string& name) {
    const size_t suffix = sizeof(kPartialSuffix) - 1;
    if (name.size() < suffix + kRandomChars || name[0] != '.') {
        return false;
    }
    const size_t random = name.size() - kRandomChars;
    if (name.compare(random - suffix, suffix, kPartialSuffix) != 0) {
        return false;
    }
    for (size_t at = random; at < name.size(); ++at) {
        if (!std::isalnum(static_cast<unsigned char>(name[at]))) {
            return false;
        }
    }
    return true;
}

void g_RemoveLeftPartialUploads(
    const std::function<void(const std::string& domain, const std::string& path)>& removed) {
    boost::system::error_code error;
    const fs::path data = fs::path(g_GetAppPath().c_str()) / "Data";
    for (fs::directory_iterator domain(data, error), end; !error && domain != end;
         domain.increment(error)) {
        const fs::path folder = domain->path() / kNotesFolder;
        boost::system::error_code listing;
        for (fs::directory_iterator note(folder, listing); !listing && note != end;
             note.increment(listing)) {
            const std::string path = read_note(note->path());
            const size_t slash = path.rfind('/');
            struct stat info {};
            // Only a partial upload file goes, whatever else a damaged note names.
            if (slash != std::string::npos && g_IsPartialUploadName(path.substr(slash + 1)) &&
                ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
                ::unlink(path.c_str()) == 0 && removed) {
                removed(domain->path().filename().string(), path);
            }
            ::unlink(note->path().c_str());
        }
    }
}
