/*
 * Gives the name-only listing: one name and a line end for each physical or virtual entry.
 * GetShortDirectoryList passes its kind to ListingText, and NlstFormat holds the callbacks for
 * that kind.
 */
#include "vfs/list_cache_manager.h"
#include "vfs/listing_support.h"
#include "vfs/user_file_manager.h"

ListingFormat CUserFileManager::NlstFormat() {
    ListingFormat format;
    format.kind = LIST_CACHE_NLST;
    // The lines depend on no setting, so one fixed context is enough.
    format.context = "NLST";
    format.needs_status = false;
    format.physical_line = [](const PhysicalEntry& entry, CStdStr& out) {
        out += entry.name;
        out += "\r\n";
    };
    format.virtual_line = [](const CDirectory&, const CStdStr& name, CStdStr& line) {
        line = name + "\r\n";
        return true;
    };
    return format;
}

int CUserFileManager::GetShortDirectoryList(const CStdStr& user, const CStdStr& current,
                                            const CStdStr& argument, CStdStr& out, bool /*flag*/) {
    return ListingText(LIST_CACHE_NLST, user, current, argument, out);
}
