/*
 * Deletes link rows from tulf_weblink through a temporary bookmark handle, matching identifier and
 * uplink flag (1 or 0).
 */
#include "db/sqlite_web_link_rows.h"

#include <cstdint>
#include <string>

#include "db/sqlite_bookmark.h"

void CSQLiteWebLinkRows::DeleteLinkRow(const CStdStr& link_id, bool upload_link) {
    SQLiteBookmark bookmarks;
    bookmarks.db_execute("delete from tulf_weblink where f_weblink=? and f_is_uplink=?",
                         {std::string(link_id), static_cast<int64_t>(upload_link ? 1 : 0)});
}
