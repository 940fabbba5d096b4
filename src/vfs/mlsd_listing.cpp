/*
 * Writes fact lines, facts such as "type=dir;" followed by a name, for one path or for a whole
 * directory. GetFileFullList maps and checks a single path itself and leaves its line, without a
 * line end, in out. GetDirectoryFullList hands the work to ListingText under the kind
 * LIST_CACHE_MLSD, the kind MlsdFormat gives its callbacks. AppendFactLine serves both the single
 * path and the physical entries, so a change to it shows in both.
 */
#include <cstdio>

#include "core/global_function.h"
#include "vfs/list_cache_manager.h"
#include "vfs/listing_support.h"
#include "vfs/user_file_manager.h"

namespace {

// The type, permission and time facts, the size fact of a file, then the blank and the name.
void AppendFactLine(bool directory, const struct stat& link_status, const struct stat& status,
                    const CUserFileManager::ListingClock& clock, const CStdStr& name,
                    CStdStr& out) {
    out += directory ? "type=dir;perm=" : "type=file;perm=";
    // The mode is that of the link itself, while the time and the size below come from the file it
    // leads to.
    out += g_FileModeToStr(link_status.st_mode);
    out += ';';
    CUserFileManager::AppendFileFullDate(&status, clock, out);
    if (directory) {
        out += ' ';
    } else {
        // At most 5 characters of "size=", 20 digits and "; " make 27, so with the NUL the text
        // fits the 32 bytes and length never exceeds what was written.
        char size[32];
        const int length = std::snprintf(size, sizeof size, "size=%llu; ",
                                         static_cast<unsigned long long>(status.st_size));
        out.append(size, static_cast<size_t>(length));
    }
    out += name;
}

bool HasParentStep(const CStdStr& path) { return path.Find("../") >= 0 || path.Find("..\\") >= 0; }

}  // namespace

int CUserFileManager::GetFileFullList(const CStdStr& user, const CStdStr& current,
                                      const CStdStr& path, CStdStr& out, bool /*utf8*/) {
    out.clear();
    if (HasParentStep(path) || HasParentStep(current) || path.empty()) {
        return ERROR_NO_FILE;
    }
    AccountCopy account;
    if (!CopyAccount(user, account)) {
        return ERROR_NO_PERM;
    }
    CDirectory mapped;
    const int result = ConvertPathToLocal(current, path, user, mapped);
    if (result != OK_RETURN) {
        return result;
    }
    if (!mapped.File_Read) {
        return ERROR_NO_PERM;
    }
    struct stat status {};
    struct stat link_status {};
    if (mapped.Path.empty() || !StatPath(mapped.Path, status)) {
        return ERROR_NO_FILE;
    }
    if (!LstatPath(mapped.Path, link_status)) {
        return OK_RETURN;
    }
    // The name in the line is the path as the caller gave it, not its last component.
    AppendFactLine(S_ISDIR(status.st_mode), link_status, status, MakeListingClock(true), path, out);
    return OK_RETURN;
}

ListingFormat CUserFileManager::MlsdFormat() {
    ListingFormat format;
    format.kind = LIST_CACHE_MLSD;
    format.context = ListingDateContext(m_strDomain, "MLSD", false);
    format.empty_on_open_failure = true;
    const ListingClock clock = MakeListingClock(true);
    format.physical_line = [clock](const PhysicalEntry& entry, CStdStr& out) {
        AppendFactLine(entry.directory, entry.link_status, entry.status, clock, entry.name, out);
        out += "\r\n";
    };
    // The lambda holds this, so the format must not outlive its manager. A record whose path
    // cannot be read is still listed, with the mode set here.
    format.virtual_line = [this](const CDirectory& record, const CStdStr& name, CStdStr& line) {
        struct stat link_status {};
        CStdStr mode = "drwxrwxrwx";
        if (LstatPath(record.Path, link_status)) {
            mode = g_FileModeToStr(link_status.st_mode);
        }
        line = "type=dir;perm=" + mode + ";" + GetFileFullDate(record.Path) + " " + name + "\r\n";
        return true;
    };
    return format;
}

int CUserFileManager::GetDirectoryFullList(const CStdStr& user, const CStdStr& current,
                                           const CStdStr& argument, CStdStr& out, bool /*utf8*/) {
    return ListingText(LIST_CACHE_MLSD, user, current, argument, out);
}
