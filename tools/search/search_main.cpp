// The full-text search program of the server. It opens the shared-memory segment named by its
// argument, reads the query and the directories the user may search, looks for files whose name
// or text holds every word of the query, and of the folders whose name holds them, and writes
// their virtual paths, one per line, a folder's ending in a slash, as the result. It keeps no
// index. Symbolic links are never followed and hidden entries are never entered, so nothing outside
// the allowed directories is reached.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "vfs/search_segment.h"

namespace {

namespace bip = boost::interprocess;
using namespace search_segment;

// Files longer than this are searched in their first part only.
constexpr size_t kMaxContentBytes = 64u << 20;
constexpr size_t kChunkBytes = 64u << 10;
// The result shares the segment with the request.
constexpr size_t kMaxResultBytes = kSize / 2;

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::vector<std::string> Words(const std::string& query) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : query + " ") {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!word.empty()) {
                words.push_back(Lower(word));
            }
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

bool HasControlBytes(const std::string& text) {
    return std::any_of(text.begin(), text.end(),
                       [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Marks the words found in the text of a file; a file with a NUL byte in its first chunk is no
// text and is not read further.
void FindInContent(const std::string& path, const std::vector<std::string>& words,
                   std::vector<bool>& found) {
    FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (file.get() < 0 || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        return;
    }
    size_t longest = 0;
    for (const auto& word : words) {
        longest = std::max(longest, word.size());
    }
    std::string window;
    std::vector<char> chunk(kChunkBytes);
    size_t total = 0;
    bool first = true;
    while (total < kMaxContentBytes) {
        const ssize_t count = ::read(file.get(), chunk.data(), chunk.size());
        if (count <= 0) {
            return;
        }
        total += static_cast<size_t>(count);
        if (first && std::memchr(chunk.data(), '\0', static_cast<size_t>(count)) != nullptr) {
            return;
        }
        first = false;
        window += Lower(std::string(chunk.data(), static_cast<size_t>(count)));
        bool all = true;
        for (size_t i = 0; i < words.size(); ++i) {
            if (!found[i]) {
                found[i] = window.find(words[i]) != std::string::npos;
            }
            all = all && found[i];
        }
        if (all) {
            return;
        }
        // Keep enough of the end for a word that runs into the next chunk.
        if (window.size() > longest) {
            window.erase(0, window.size() - longest);
        }
    }
}

// A folder has no text: only its name can match.
bool Matches(const std::string& path, const std::string& name,
             const std::vector<std::string>& words, bool folder) {
    const std::string lower_name = Lower(name);
    std::vector<bool> found(words.size());
    bool all = true;
    for (size_t i = 0; i < words.size(); ++i) {
        found[i] = lower_name.find(words[i]) != std::string::npos;
        all = all && found[i];
    }
    if (!all && !folder) {
        FindInContent(path, words, found);
    }
    return std::all_of(found.begin(), found.end(), [](bool hit) { return hit; });
}

std::string JoinVirtual(const std::string& base, const std::string& name) {
    if (!base.empty() && base.back() == '/') {
        return base + name;
    }
    return base + "/" + name;
}

// Appends the virtual path of every match below the local directory; false once the result
// is full.
bool SearchTree(const std::string& local_root, const std::string& virtual_root,
                const std::vector<std::string>& words, std::string& result) {
    std::vector<std::pair<std::string, std::string>> pending{{local_root, virtual_root}};
    while (!pending.empty()) {
        const auto [local, virtual_path] = pending.back();
        pending.pop_back();
        DIR* stream = ::opendir(local.c_str());
        if (!stream) {
            continue;
        }
        while (const dirent* item = ::readdir(stream)) {
            const std::string name = item->d_name;
            if (name.empty() || name[0] == '.' || HasControlBytes(name)) {
                continue;
            }
            const std::string path = local + "/" + name;
            struct stat status {};
            if (::lstat(path.c_str(), &status) != 0) {
                continue;
            }
            const bool folder = S_ISDIR(status.st_mode);
            if (folder) {
                pending.emplace_back(path, JoinVirtual(virtual_path, name));
            }
            if ((folder || S_ISREG(status.st_mode)) && Matches(path, name, words, folder)) {
                const std::string line = JoinVirtual(virtual_path, name) + (folder ? "/\n" : "\n");
                if (result.size() + line.size() > kMaxResultBytes) {
                    ::closedir(stream);
                    return false;
                }
                result += line;
            }
        }
        ::closedir(stream);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* name = argc > 1 ? argv[1] : kDefaultName;
    try {
        bip::managed_shared_memory segment(bip::open_only, name);
        const String* query = segment.find<String>(kQuery).first;
        const StringVector* allowed = segment.find<StringVector>(kAllowDirs).first;
        if (!query || !allowed) {
            return 1;
        }
        const std::vector<std::string> words = Words(std::string(query->begin(), query->end()));
        std::string result;
        for (const auto& entry_text : *allowed) {
            if (words.empty()) {
                break;
            }
            const std::string entry(entry_text.begin(), entry_text.end());
            const size_t separator = entry.find(kPathSeparator);
            std::string local = entry.substr(0, separator);
            const std::string virtual_root =
                separator == std::string::npos
                    ? std::string()
                    : entry.substr(separator + std::strlen(kPathSeparator));
            while (local.size() > 1 && local.back() == '/') {
                local.pop_back();
            }
            if (local.empty() || local[0] != '/') {
                continue;
            }
            if (!SearchTree(local, virtual_root, words, result)) {
                break;
            }
        }
        segment.destroy<String>(kResult);
        segment.construct<String>(kResult)(result.c_str(),
                                           CharAllocator(segment.get_segment_manager()));
        return 0;
    } catch (const std::exception&) {
        return 1;
    }
}
