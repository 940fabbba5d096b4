#include "vfs/list_cache_manager.h"
#include "vfs/listing_support.h"
#include "vfs/user_file_manager.h"

int CUserFileManager::GetShortDirectoryList(const CStdStr& user, const CStdStr& current,
                                            const CStdStr& argument, CStdStr& out, bool /*flag*/) {
    ListingFormat format;
    format.kind = LIST_CACHE_NLST;
    format.context = "NLST";
    format.needs_status = false;
    format.physical_line = [](const PhysicalEntry& entry) { return entry.name + "\r\n"; };
    format.virtual_line = [](const CDirectory&, const CStdStr& name, CStdStr& line) {
        line = name + "\r\n";
        return true;
    };
    return ProduceListing(format, user, current, argument, out);
}
