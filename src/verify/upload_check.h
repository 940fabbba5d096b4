#pragma once

#include "core/std_string.h"
#include "vfs/upload_verifier.h"

// The check driver as the upload paths below this library reach it: main registers it at
// start-up through g_SetUploadVerifier. The FTP and SFTP paths call it once an upload is
// complete; the HTTP upload path takes the same road: when the domain's option
// Enable_SFV_Check is on, g_GetUploadVerifier()->CheckUserUpload(domain, local path, user,
// speed, result) and drop the result, which HTTP has no place for.
class CUploadCheck : public IUploadVerifier {
public:
    bool CheckUpload(const CStdStr& domain, const CStdStr& local_path,
                     CStdStr& result_text) override;
    bool CheckUserUpload(const CStdStr& domain, const CStdStr& local_path, const CStdStr& uploader,
                         double speed_kbs, CStdStr& result_text) override;
};

// Registers one process-wide check driver; the unregistering clears it before it goes away.
void g_RegisterUploadCheck();
void g_UnregisterUploadCheck();
