#pragma once

#include "core/std_string.h"

// The check of a finished upload against the checksum file of its directory. Upload
// verification lives in a later library, which implements this and registers it at start-up;
// until then finished uploads are not verified.
class IUploadVerifier {
public:
    virtual ~IUploadVerifier() = default;
    // Verifies the uploaded file of the domain. For a file of a verified directory it leaves the
    // result box, lines ended by CR LF, in result_text and returns true; result_text is emptied
    // first.
    virtual bool CheckUpload(const CStdStr& domain, const CStdStr& local_path,
                             CStdStr& result_text) = 0;
    // The same for an upload by a known user, whose name and upload speed (KB/s over the whole
    // upload) the release's records keep.
    virtual bool CheckUserUpload(const CStdStr& domain, const CStdStr& local_path,
                                 const CStdStr& /*uploader*/, double /*speed_kbs*/,
                                 CStdStr& result_text) {
        return CheckUpload(domain, local_path, result_text);
    }
};

// Not owned; whoever sets it clears it (nullptr) before it goes away.
void g_SetUploadVerifier(IUploadVerifier* verifier);
IUploadVerifier* g_GetUploadVerifier();
