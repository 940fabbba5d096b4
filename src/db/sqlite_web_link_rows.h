#pragma once

#include "core/std_string.h"
#include "vfs/web_link_rows.h"

// The link rows of the virtual file system's link upkeep, kept in the bookmark database. Each
// removal opens its own handle; the identifier travels as a bound parameter.
class CSQLiteWebLinkRows : public IWebLinkRows {
public:
    void DeleteLinkRow(const CStdStr& link_id, bool upload_link) override;
};
