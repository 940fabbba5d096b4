/*
 * Turns each way a web upload can fail into one JSON answer with "done":false, and ends the
 * transfer that goes with it. A malformed body and a refused permission or limit are answered at
 * once, through RefuseMalformedUpload and FailUpload. A failed write is split in two:
 * StopOnWriteError settles the file, the log and the session, and ReplyWriteError answers later
 * from the errno kept in m_nWriteError. m_bAnswered is what stops FailUpload from sending a second
 * answer. The two tables below map codes and reasons to the sentences a person reads.
 */
#include "http/web_upload.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "core/global_function.h"
#include "core/name_validation.h"
#include "domain/connection_manager.h"
#include "domain/web_session_file.h"
#include "http/web_response.h"
#include "http/web_server_shared.h"
#include "http/web_transfer.h"
#include "http/web_upload_answers.h"

using web_server_shared::Instance;
using web_server_shared::instance_of;
using web_server_shared::kLogWebCommand;
using namespace web_upload_answers;

namespace {

// What each code tells the person, in the server's answer as on the upload page.
struct RefusalText {
    const char* code;
    const char* message;
};
// These texts are put between JSON quotes by Format without escaping, so a new one must hold no
// double quote, backslash or line break. A code missing here, such as kCodeDiskFull, makes
// ReplyRefusedUpload send the code alone.
const RefusalText kRefusalTexts[] = {
    {kCodeQuota, "The file does not fit in what is left of your quota."},
    {kCodeLimit, "Your upload volume limit is used up, or the file could not be written."},
    {kCodeMakeDirFailed, "The folder could not be created."},
    {kCodeNoMakeDir, "You may not create folders here."},
    {kCodeCountersHeld,
     "The server could not record earlier uploads, so no upload starts until it does. Try "
     "again in a minute."},
    {kCodeFolderRefused, "You may not upload into this folder."},
    {kCodeOutsideHome,
     "The upload names its folder with a .. step, which the server does not follow, so nothing "
     "was uploaded. Open the folder in your files and upload there."},
    {kCodeBadName,
     "The upload names its folder by a path holding a line break or another control character, "
     "so nothing was uploaded. Open the folder in your files and upload there."},
};

// Compares the text of the code, not its address, and accepts nullptr, which gives nullptr like an
// unknown code.
const char* refusal_message(const char* code) {
    for (const RefusalText& text : kRefusalTexts) {
        if (code && std::strcmp(code, text.code) == 0) {
            return text.message;
        }
    }
    return nullptr;
}

// A name no file or folder may have: the rule it breaks (null for a name that is no name at all)
// and what to do next.
struct NameRefusal {
    const char* reason;
    const char* rule;
    const char* next;
};
const NameRefusal kNameRefusals[] = {
    {kFileNameWithControlBytes, kControlInNameRefusal, "Rename the file and upload it again."},
    {kFolderNameWithControlBytes, kControlInNameRefusal, "Rename the folder and upload it again."},
    {kInvalidFileName, nullptr, "Rename the file and upload it again."},
};

// Matches by address: the inline constants of web_upload_answers.h have one address in the whole
// program, while a copy with equal text would not be found.
const NameRefusal* name_refusal_of(const char* reason) {
    for (const NameRefusal& refusal : kNameRefusals) {
        if (reason == refusal.reason) {
            return &refusal;
        }
    }
    return nullptr;
}

}  // namespace

void CWebUpload::ReplyMalformedUpload(const char* reason) {
    CStdStr line;
    line.Format("Refused an upload because %s.", reason);
    m_transfer.LogForConnection(kLogWebCommand, line);
    // Files that came whole before the fault are stored, and the answer says so.
    const char* const kept = m_nFilesStored == 0 ? ""
                             : m_nFilesStored == 1
                                 ? " The file that came whole before it is stored."
                                 : " The files that came whole before it are stored.";
    m_response.SetContentType("application/json");
    CStdStr body;
    // Only a refused name carries a code here; any other malformed body is answered with a message
    // alone.
    if (const NameRefusal* name = name_refusal_of(reason)) {
        CStdStr why;
        if (name->rule) {
            why = name->rule;
        } else {
            // kInvalidFileName has no rule, so its own clause makes the sentence: "The upload was
            // refused because a file name in it is not a valid name."
            why.Format("The upload was refused because %s.", reason);
        }
        // No space stands between the last two parts because a non-empty kept brings its own.
        body.Format("{\"done\":false,\"code\":\"%s\",\"message\":\"%s %s%s\"}", kCodeBadName, why,
                    name->next, kept);
    } else {
        body.Format("{\"done\":false,\"message\":\"The upload was refused because %s.%s\"}", reason,
                    kept);
    }
    m_response.SendReply(body, "400 Bad Request", "Cache-Control: no-store\r\n", 0);
    m_bAnswered = true;
}

void CWebUpload::ReplyForeignUpload() {
    m_response.SetContentType("application/json");
    CStdStr body;
    // m_pForeignUpload must be set by now. It is compared by address with kForeignPage, and any
    // other reason gets the advice about the missing Referer.
    body.Format("{\"done\":false,\"message\":\"The upload was refused because %s. %s\"}",
                m_pForeignUpload,
                m_pForeignUpload == kForeignPage
                    ? "Open the page on this site and upload again."
                    : "The server cannot tell it from an upload forged by another site: let your "
                      "browser send it for this site, reload the page and upload again.");
    m_response.SendReply(body, "403 Forbidden", "Cache-Control: no-store\r\n", 0);
    m_bAnswered = true;
    m_response.Close();
}

void CWebUpload::ReplyRefusedUpload() {
    m_response.SetContentType("application/json");
    CStdStr body;
    // A refusal without a code is told by the page, which asks the server's tests by name.
    if (const char* message = refusal_message(m_pRefusalCode)) {
        body.Format("{\"done\":false,\"code\":\"%s\",\"message\":\"%s\"}", m_pRefusalCode, message);
    } else {
        // An upload without a saved code, as through an upload link, answers "code":"".
        body.Format("{\"done\":false,\"code\":\"%s\"}", m_pRefusalCode ? m_pRefusalCode : "");
    }
    m_response.SendReply(body, "403 Forbidden", "Cache-Control: no-store\r\n", 0);
    m_bAnswered = true;
}

void CWebUpload::RefuseMalformedUpload(const char* reason) {
    // Must come before FailUpload: the EndUnfinishedFile in there would keep a signed-in user's
    // bytes for a resume, and bytes of a malformed body must not stay.
    DiscardUploadFile();
    ReplyMalformedUpload(reason);
    // The answer is already sent, so this only ends the transfer and closes the connection;
    // nullptr leaves the session without a code.
    FailUpload(nullptr);
}

void CWebUpload::SaveUploadErrorCode(const char* code) {
    // Without a web session nothing is saved and m_pRefusalCode stays as it was. The pointer
    // itself is kept, so code must outlive the upload, as the constants do.
    if (code && !m_transfer.SessionId().empty()) {
        g_AppendWebSessionFile(m_transfer.SessionId(), {{"upload_errorcode", code}});
        m_pRefusalCode = code;
    }
}

void CWebUpload::StopOnWriteError(int error_number) {
    // 0 means that writes succeed, so a failure that brings no errno is kept as EIO.
    m_nWriteError = error_number != 0 ? error_number : EIO;
    const bool full = m_nWriteError == ENOSPC || m_nWriteError == EDQUOT;
    // Copied first, so that the steps below do not depend on what EndUnfinishedFile leaves in the
    // member.
    const CStdStr path = m_strUploadPath;
    // The quota holds what the file grew by, not what was booked for bytes it never took.
    EndUnfinishedFile();
    // Read only after EndUnfinishedFile has corrected the booking. A resume that began at byte
    // 1000 and stored 500 more logs 1500 bytes, while the 500 alone decide the log's cap.
    const int64_t stored = m_nUploadBooked;
    {
        Instance<CConnectionManager> sessions(instance_of<CConnectionManager>(m_transfer.Domain()));
        if (sessions.valid()) {
            sessions->SetLastFile(m_transfer.ConnectionId(), path);
            if (!m_transfer.SessionId().empty()) {
                sessions->SetWebUploading(m_transfer.SessionId(), false);
            }
        }
    }
    CStdStr line;
    line.Format("Upload of the file '%s' failed: %s; %s bytes of it are stored.",
                g_GetFileNameFromPath(path),
                full ? "the disk is full" : std::generic_category().message(m_nWriteError).c_str(),
                g_Int64ToStr(m_nUploadStart + stored, "0"));
    // Kept past the log's cap as a transfer only when it stored something.
    const CDomainLog::Cap cap = stored > 0 ? CDomainLog::Cap::Exempt : CDomainLog::Cap::Applies;
    if (m_transfer.IsUploadLink()) {
        m_transfer.LogForConnection(kLogWebCommand, line, cap);
    } else {
        m_transfer.Log(kLogWebCommand, line, m_transfer.SessionId(), cap);
    }
    // ENOSPC and EDQUOT give kCodeDiskFull; another error, such as EFBIG, gives kCodeLimit, whose
    // text also covers a file that could not be written.
    SaveUploadErrorCode(full ? kCodeDiskFull : kCodeLimit);
    m_transfer.Fail();
    m_transfer.StopUpload();
    // Nothing is answered or closed here, unlike in FailUpload: the client is still sending and
    // gets its answer from ReplyWriteError.
    m_bUploadFailed = true;
}

void CWebUpload::ReplyWriteError() {
    const bool full = m_nWriteError == ENOSPC || m_nWriteError == EDQUOT;
    // A guest's part is not kept: there is nothing to continue.
    const char* const message =
        !full ? "The server could not write the file, so the upload stopped."
        : m_transfer.IsUploadLink()
            ? "The server's disk is full, so the upload stopped. Try again later."
            : "The server's disk is full, so the upload stopped. The part that arrived is kept: "
              "continue the upload once there is space again.";
    m_response.SetContentType("application/json");
    CStdStr body;
    // Uses the constants rather than m_pRefusalCode, so a guest without a web session gets the
    // code too.
    body.Format("{\"done\":false,\"code\":\"%s\",\"message\":\"%s\"}",
                full ? kCodeDiskFull : kCodeLimit, message);
    m_response.SendReply(body, full ? "507 Insufficient Storage" : "500 Internal Server Error",
                         "Cache-Control: no-store\r\n", 0);
    m_bAnswered = true;
    m_response.Close();
}

void CWebUpload::FailUpload(const char* code) {
    m_bUploadFailed = true;
    EndUnfinishedFile();
    // Comes before ReplyRefusedUpload, which reads the m_pRefusalCode set here.
    SaveUploadErrorCode(code);
    m_transfer.Fail();
    m_transfer.StopUpload();
    if (!m_bAnswered) {
        ReplyRefusedUpload();
    }
    // The client may be sending the rest of its body: it reads the answer once it stops.
    m_response.CloseDrainingInput();
}

bool CWebUpload::RefuseParentStep(CWebResponse& response, const CStdStr& target) {
    // The query is cut off before decoding, so an encoded question mark stays part of the path.
    // "/Upload%2Ehtml?x=1" becomes "/upload.html" and matches.
    CStdStr page = g_UrlDecode(CStdStr(target.substr(0, target.find('?'))));
    page.MakeLower();
    // Only the page is tested here, not the ".." step: the caller must have found that already, or
    // every request of the upload page would be refused.
    if (page != "/upload.html") {
        return false;
    }
    response.SetContentType("application/json");
    CStdStr body;
    body.Format("{\"done\":false,\"code\":\"%s\",\"message\":\"%s\"}", kCodeOutsideHome,
                refusal_message(kCodeOutsideHome));
    response.SendReply(body, "403 Forbidden", "Cache-Control: no-store\r\n", 0);
    return true;
}
