/*
 * Checks and cleans up names and paths, and creates the data directories of domains and of the
 * administrator. The name checks only inspect text, while g_NormalizeDir and the two directory
 * functions consult the file system. Both directory functions hand their paths, parents first, to
 * CreateLevels and turn failures into false.
 */
#include "core/name_validation.h"

#include <exception>
#include <initializer_list>

#include <boost/filesystem.hpp>
#include <boost/system/error_code.hpp>

#include "core/domain_names.h"
#include "core/global_function.h"
#include "core/utf8_text.h"

namespace {

// Each level alone, in order; an existing directory is fine, so two threads may race here.
// A file in the way fails, even at the last level.
bool CreateLevels(std::initializer_list<boost::filesystem::path> levels) {
    for (const auto& level : levels) {
        // create_directory makes one level only, so a missing parent is an error; hence the order
        // of the list.
        boost::system::error_code error;
        boost::filesystem::create_directory(level, error);
        if (error) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool g_UserNameValid(const CStdStr& name) {
    static const char kRefused[] = "\\/:*?\"<>|";
    // The explicit length leaves out the literal's closing NUL; NUL bytes in the name are looked
    // for separately.
    return name.find_first_of(kRefused, 0, sizeof(kRefused) - 1) == std::string::npos &&
           name.find('\0') == std::string::npos && isStrictUTF8(name.data(), name.size());
}

bool g_NewNameAllowed(const CStdStr& name) { return !g_HasControlBytes(name); }

CStdStr g_ShownControlBytes(const CStdStr& text) {
    CStdStr shown;
    shown.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass for control
        // bytes; unsigned, they are copied unchanged.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            shown += c;
        } else if (byte == '\r') {
            shown += "\\r";
        } else if (byte == '\n') {
            shown += "\\n";
        } else if (byte == '\t') {
            shown += "\\t";
        } else {
            static const char kHex[] = "0123456789ABCDEF";
            shown += "\\x";
            // High half first: 0x1B becomes \x1B.
            shown += kHex[byte >> 4];
            shown += kHex[byte & 0x0F];
        }
    }
    return shown;
}

void g_NormalizeDir(CStdStr& dir) {
    dir.Replace('\\', '/');
    // Returns early because trimming would leave the root empty.
    if (dir == "/") {
        return;
    }
    dir.TrimRight('/');
    if (dir.empty()) {
        return;
    }
    boost::system::error_code error;
    // A missing or unreadable path counts as no directory and keeps no trailing slash.
    if (boost::filesystem::is_directory(boost::filesystem::path(dir), error) && !error) {
        dir += '/';
    }
}

bool g_DirValid(const CStdStr& domain, const CStdStr& sub) {
    if (!g_IsDomainLoaded(domain)) {
        return false;
    }
    try {
        const boost::filesystem::path data = boost::filesystem::path(g_GetAppPath()) / "Data";
        const boost::filesystem::path domain_dir = data / domain.c_str();
        if (sub.empty()) {
            return CreateLevels({data, domain_dir});
        }
        // Only the last part of sub is created: for "a/b", a must already exist.
        return CreateLevels({data, domain_dir, domain_dir / sub.c_str()});
    } catch (const std::exception&) {
        return false;
    }
}

bool g_AdminDirValid() {
    try {
        const boost::filesystem::path data = boost::filesystem::path(g_GetAppPath()) / "Data";
        return CreateLevels({data, data / "_ADMINISTRATOR"});
    } catch (const std::exception&) {
        return false;
    }
}
