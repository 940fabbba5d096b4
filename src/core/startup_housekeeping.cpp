/*
 * Tidies files below the application folder at start-up: it ages out sessions, deletes leftovers
 * of cut-off saves, puts customised pages back and fills in a missing key or picture. The chores
 * share no state and decide from a file's age, name, size or existence. The void ones each run
 * inside one try block, so an exception skips the rest of that chore only. unwritableFolders
 * instead gathers error numbers and hands finished sentences to its caller.
 */
#include "core/startup_housekeeping.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <string>
#include <system_error>

#include <boost/filesystem.hpp>

#include "core/cert_creator.h"
#include "core/file_io.h"
#include "core/global_function.h"

namespace fs = boost::filesystem;

namespace {

// Older servers shipped a fixed host key of this size; such a file is replaced by a new key.
constexpr uintmax_t kBuiltInKeyFileSize = 824;
// A login picture of exactly this many bytes counts as the shipped one and is replaced; a picture
// of another size is kept.
constexpr uintmax_t kShippedLoginPictureSize = 38386;
// Ages are whole seconds compared with >, so an entry aged 599 stays and one aged 600 goes.
constexpr std::time_t kSessionLifeSeconds = 599;

fs::path app_file(const char* relative) {
    return fs::path(g_GetAppPath().c_str()) / relative;
}

// copy_file without options fails when the target exists, hence the removal first.
void replace_with_copy(const fs::path& source, const fs::path& target) {
    if (fs::exists(target)) {
        fs::remove(target);
    }
    fs::copy_file(source, target);
}

}  // namespace

void clearExpiredSession() {
    try {
        const fs::path folder = app_file("session");
        // Session files name logged-in users and their folders: owner only.
        ::chmod(folder.c_str(), 0700);
        const std::time_t now = std::time(nullptr);
        for (const auto& entry : fs::directory_iterator(folder)) {
            if (now - fs::last_write_time(entry.path()) > kSessionLifeSeconds) {
                fs::remove_all(entry.path());
            }
        }
    } catch (const std::exception&) {
    }
}

namespace {

// The name must end exactly six characters after suffix_start. In "a.xml.tmp.Ab12Cd" the marker is
// at 5, the suffix starts at 10 and the size is 16, so it matches.
bool temporary_suffix(const std::string& name, size_t suffix_start) {
    constexpr size_t kRandomChars = 6;  // mkstemp's XXXXXX
    if (name.size() != suffix_start + kRandomChars) {
        return false;
    }
    for (size_t i = suffix_start; i < name.size(); ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return true;
}

bool interrupted_save(const std::string& name) {
    static const std::string xml_marker = ".tmp.";
    constexpr size_t kLinkIdLength = 32;
    const size_t marker = name.rfind(xml_marker);
    if (marker != std::string::npos && marker > 0 &&
        temporary_suffix(name, marker + xml_marker.size())) {
        return true;
    }
    // The size test comes first so that index 32 exists; a full link name has 32 + 1 + 6 = 39
    // characters.
    if (name.size() <= kLinkIdLength || name[kLinkIdLength] != '.') {
        return false;
    }
    for (size_t i = 0; i < kLinkIdLength; ++i) {
        // isxdigit also accepts A to F, so capitals are turned away separately.
        if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i]))) {
            return false;
        }
    }
    return temporary_suffix(name, kLinkIdLength + 1);
}

}  // namespace

void removeInterruptedSaves() {
    try {
        boost::system::error_code error;
        fs::recursive_directory_iterator entry(app_file("Data"), error);
        // increment sets error afresh, so a file that cannot be removed does not end the walk,
        // while a failed increment does.
        for (; !error && entry != fs::recursive_directory_iterator(); entry.increment(error)) {
            // symlink_status looks at the entry itself, so a link with a matching name is left
            // alone.
            if (entry->symlink_status(error).type() == fs::regular_file &&
                interrupted_save(entry->path().filename().string())) {
                fs::remove(entry->path(), error);
            }
        }
    } catch (const std::exception&) {
    }
}

void restoreCustomizedPage() {
    static const char* const pages[] = {
        "webclient/login.html",
        "webclient/main.html",
        "webclient/login_m.html",
        "webclient/main_m.html",
        "webclient/uploadlink.html",
        "webclient/downloadpass.html",
        "webclient/weblink_update.html",
        "webclient/uplink_update.html",
        "webclient/plugins/sendfiles/generate_weblinks.html",
    };
    try {
        for (const char* page : pages) {
            const fs::path target = app_file(page);
            const fs::path saved = target.string() + ".bak";
            // An empty backup is passed over, since copying it would blank the page. The backup is
            // copied, not moved, so it is applied again at the next start.
            if (fs::exists(saved) && fs::file_size(saved) > 0) {
                replace_with_copy(saved, target);
            }
        }
    } catch (const std::exception&) {
    }
}

// A key file of any size other than the old built-in one is kept, so clients go on seeing the same
// host key.
void createDefaultSSHKey() {
    try {
        const fs::path key = app_file("tulf_default_ssh.key");
        if (fs::exists(key)) {
            if (fs::file_size(key) != kBuiltInKeyFileSize) {
                return;
            }
            // A host key that every installation shares is no key at all: make a new one.
            fs::remove(key);
        }
        g_CreateSshKey("tulf_default_ssh.key", g_GetAppPath(), "");
    } catch (const std::exception&) {
    }
}

void copyBackgroundImage() {
    try {
        const fs::path source = app_file("webadmin/images/loginbgoriginal.jpg");
        for (const char* target_name :
             {"webclient/images/loginbg.jpg", "webadmin/images/loginbg.jpg"}) {
            const fs::path target = app_file(target_name);
            if (!fs::exists(target)) {
                fs::copy_file(source, target);
            } else if (fs::file_size(target) == kShippedLoginPictureSize) {
                replace_with_copy(source, target);
            }
        }
        const fs::path logo = app_file("webclient/images/logo.gif");
        if (!fs::exists(logo)) {
            fs::copy_file(app_file("webclient/images/logooriginal.gif"), logo);
        }
    } catch (const std::exception&) {
    }
}

std::vector<CStdStr> unwritableFolders() {
    // About what a sign-in writes: a session file takes less, a log line far less.
    const std::string probe(1024, '\n');
    const struct {
        const char* folder;
        const char* consequence;
    } folders[] = {
        {"session", "Sign-ins to the web client fail"},
        {"session_admin", "Sign-ins to the administration site fail"},
        {"Log", "Log lines are lost"},
    };
    std::vector<CStdStr> sentences;
    for (const auto& entry : folders) {
        const std::string folder = (app_file(entry.folder)).string();
        // mkostemp overwrites the six X characters in place, so the path must be a writable string
        // and is afterwards the real file name.
        std::string path = folder + "/.write-check.XXXXXX";
        int error = 0;
        const int fd = ::mkostemp(path.data(), O_CLOEXEC);
        if (fd < 0) {
            error = errno;
        } else {
            if (!g_WriteAll(fd, probe)) {
                error = errno;
            }
            // close can report a write failure that came late. It counts only when nothing failed
            // before, so the first cause is the one named.
            if (::close(fd) != 0 && error == 0) {
                error = errno;
            }
            ::unlink(path.c_str());
        }
        // A folder not made yet is made at its first use.
        if (error == 0 || error == ENOENT) {
            continue;
        }
        sentences.push_back("The server cannot write in " + CStdStr(folder) + ": " +
                            CStdStr(std::generic_category().message(error)) + ". " +
                            entry.consequence + " until it can.");
    }
    return sentences;
}
