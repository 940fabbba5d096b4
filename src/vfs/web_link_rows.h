#pragma once

#include "core/std_string.h"

// The rows of web and upload links live in the bookmark database, whose library comes after
// the virtual file system; it implements this interface and registers it at start-up.
class IWebLinkRows {
public:
    virtual ~IWebLinkRows() = default;
    // Drops the row of the link identifier: the upload link's with upload_link, else the web
    // link's. Failures are the implementation's to log; callers go on.
    virtual void DeleteLinkRow(const CStdStr& link_id, bool upload_link) = 0;
};

// The rows are not owned; whoever sets them clears them (nullptr) before they go away. Without
// rows set, link files are still removed.
void g_SetWebLinkRows(IWebLinkRows* rows);
IWebLinkRows* g_GetWebLinkRows();
