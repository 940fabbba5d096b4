#pragma once

#include <chrono>
#include <cstdint>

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
    // Gives the whole file a guest wrote at partial its final name path (name in its folder);
    // when that name is taken now and the link keeps existing files, or a transfer writes the
    // file there, another name, which path and name then receive. replaced receives the size of
    // a file it took the place of. False, and partial left where it is, when it cannot.
    bool PlaceUpload(const CStdStr& partial, CStdStr& path, CStdStr& name, int64_t& replaced);
    // The wait before the upload link's password in the head may be checked; zero for a head
    // that names no upload link with a password.
    std::chrono::milliseconds ReserveUploadLinkCheck(const CStdStr& head);

private:
    CWebTransfer& m_transfer;
};
