#include "core/global_function.h"
#include "vfs/list_cache_manager.h"
#include "vfs/listing_support.h"
#include "vfs/user_file_manager.h"

namespace {

// The type, permission and time facts, the size fact of a file, then the blank and the name.
CStdStr FactLine(bool directory, const struct stat& link_status, const struct stat& status,
                 const CStdStr& time_fact, const CStdStr& name) {
    CStdStr line = directory ? "type=dir;" : "type=file;";
    line += "perm=";
    line += g_FileModeToStr(link_status.st_mode);
    line += ";";
    line += time_fact;
    if (directory) {
        line += " ";
    } else {
        CStdStr size;
        size.Format("size=%llu; ", static_cast<unsigned long long>(status.st_size));
        line += size;
    }
    line += name;
    return line;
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
    out =
        FactLine(S_ISDIR(status.st_mode), link_status, status, GetFileFullDate(mapped.Path), path);
    return OK_RETURN;
}

int CUserFileManager::GetDirectoryFullList(const CStdStr& user, const CStdStr& current,
                                           const CStdStr& argument, CStdStr& out, bool /*utf8*/) {
    ListingFormat format;
    format.kind = LIST_CACHE_MLSD;
    format.context = ListingDateContext(m_strDomain, "MLSD", false);
    format.empty_on_open_failure = true;
    const ListingClock clock = MakeListingClock(true);
    format.physical_line = [clock](const PhysicalEntry& entry) {
        return FactLine(entry.directory, entry.link_status, entry.status,
                        FileFullDate(&entry.status, clock), entry.name) +
               "\r\n";
    };
    format.virtual_line = [this](const CDirectory& record, const CStdStr& name, CStdStr& line) {
        struct stat link_status {};
        CStdStr mode = "drwxrwxrwx";
        if (LstatPath(record.Path, link_status)) {
            mode = g_FileModeToStr(link_status.st_mode);
        }
        line = "type=dir;perm=" + mode + ";" + GetFileFullDate(record.Path) + " " + name + "\r\n";
        return true;
    };
    return ProduceListing(format, user, current, argument, out);
}
