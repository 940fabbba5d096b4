/*
 * Runs one check per call: CheckUserUpload fills a fresh record, passes it to a CComplete of its
 * own and hands back the result text. CheckUpload is the same road without uploader and speed.
 */
#include "verify/upload_check.h"

#include "verify/complete.h"

bool CUploadCheck::CheckUpload(const CStdStr& domain, const CStdStr& local_path,
                               CStdStr& result_text) {
    return CheckUserUpload(domain, local_path, CStdStr(), 0, result_text);
}

bool CUploadCheck::CheckUserUpload(const CStdStr& domain, const CStdStr& local_path,
                                   const CStdStr& uploader, double speed_kbs,
                                   CStdStr& result_text) {
    CComplete check(domain);
    File_Data data;
    check.m_result.clear();
    check.m_structs->set_FileData(local_path, &data);
    // The record file and the race statistics name the uploader and the upload's speed.
    data.uploader = uploader;
    // Set after set_FileData, which resets the whole record for a non-empty path.
    data.speed = static_cast<float>(speed_kbs);
    check.Check(&data, check.m_result);
    result_text = check.m_result;
    return !result_text.empty();
}

namespace {

CUploadCheck g_uploadCheck;

}  // namespace

void g_RegisterUploadCheck() { g_SetUploadVerifier(&g_uploadCheck); }

void g_UnregisterUploadCheck() { g_SetUploadVerifier(nullptr); }
