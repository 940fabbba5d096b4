#pragma once

#include <chrono>

#include "core/std_string.h"

class CWebTransfer;

// Whether an upload link admits an upload: the link named by the head's "UID=", its owner, its
// password (paced and counted as web-link passwords are) and the folder it leads into. An
// admitted upload becomes the transfer's, as a session of its own.
class CUploadLinkRequest {
public:
    explicit CUploadLinkRequest(CWebTransfer& transfer) : m_transfer(transfer) {}

    // An upload through the upload link named by the head's "UID=": true when the link admits
    // it; name may be changed to keep an existing file, local_folder receives the upload.
    bool AcceptUploadLink(const CStdStr& head, CStdStr& name, CStdStr& local_folder);
    // The wait before the upload link's password in the head may be checked; zero for a head
    // that names no upload link with a password.
    std::chrono::milliseconds ReserveUploadLinkCheck(const CStdStr& head);

private:
    CWebTransfer& m_transfer;
};
