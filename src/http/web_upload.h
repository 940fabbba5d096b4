#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/file_lock.h"
#include "core/partial_upload_marks.h"
#include "core/std_string.h"
#include "http/multipart_reader.h"

class CDirectory;
class CUploadLinkRequest;
class CWebResponse;
class CWebTransfer;

// The multipart uploads of the web client and of upload links: streams the body's file parts
// to disk as they arrive, with the permission, quota and limits of each file, answers a body
// that is malformed, cut or cannot be written, and accounts every file stored.
class CWebUpload : private IMultipartSink {
public:
    CWebUpload(CWebResponse& response, CWebTransfer& transfer, CUploadLinkRequest& upload_link);
    ~CWebUpload() override;
    CWebUpload(const CWebUpload&) = delete;
    CWebUpload& operator=(const CWebUpload&) = delete;

    // A request of the upload page whose address names a folder with a ".." step: answered
    // here with the code and reason an upload to that folder gets, as the page reads them.
    // False for a request of another page.
    static bool RefuseParentStep(CWebResponse& response, const CStdStr& target);

    // The request names a page of this site (g_RequestOrigin is Own), as the pages themselves
    // decide it. secure: the connection is HTTPS.
    static bool IsSameOriginReferer(const CStdStr& head, bool secure);

    // Takes on the body of a multipart POST of the web client; false for any other request.
    // content_length is the announced length in decimal; secure: the connection is HTTPS. An
    // upload that names no page of this site is logged, its body read and dropped, and at its
    // end answered 403 with the reason.
    bool Start(const CStdStr& head, const CStdStr& content_length, bool secure);
    // The next bytes of the body; false once the upload is answered (refused or failed).
    bool Feed(const char* data, size_t length);
    // The whole announced body is in: true when the request goes on to its page with the
    // head and the kept form fields; false when it was answered here.
    bool Finish(bool announced_body);
    // The client ended its side before the announced length: what arrived of a signed-in
    // user's file stays for a resume, a guest's goes (see EndUnfinishedFile).
    void Cut();
    // The connection ends while a file is being written: as Cut.
    void Abandon();

    const CStdStr& Head() const { return m_strHead; }
    const CStdStr& Kept() const { return m_pMultipart->Kept(); }
    // A file of this request was stored completely, under StoredName().
    bool Done() const { return m_bUploadDone; }
    const CStdStr& StoredName() const { return m_strUploadName; }

private:
    // A body that is no well-formed multipart body is answered 400 with the reason (a clause
    // about the upload) and the file it was writing goes: no half file stays under its name.
    void RefuseMalformedUpload(const char* reason);
    void ReplyForeignUpload();
    void ReplyMalformedUpload(const char* reason);
    // An upload refused for its rights, limits or link is answered 403 with the code the web
    // session keeps for its reason (empty where there is none, as for an upload link): the page
    // asks for the reason's text as before.
    void ReplyRefusedUpload();
    // Removes what this upload wrote to its open file and gives its quota booking back.
    void DiscardUploadFile();
    // Makes the booking of the open file what it grew by since this upload began: bytes that
    // reached the disk count however the upload ends, bytes booked but never written do not.
    void BookStoredBytes();
    // The upload of the open file ends before the file did. A signed-in user's bytes stay for a
    // resume, booked as they lie on the disk; a guest cannot resume, so the partial file goes
    // with its booking.
    void EndUnfinishedFile();
    // Has what this upload booked written now, as a session's end writes its bookings.
    void StoreBookings();
    // Whether the owner of an upload link still receives what its guests upload.
    bool OwnerReceives();
    // Gives a guest's whole file its final name (see CUploadLinkRequest::PlaceUpload).
    bool PlaceGuestFile();
    void RemoveLinksOf(const CStdStr& path);
    // The permission to store name, uploaded with the client's relative path (empty for a
    // plain upload), for the web session of the head or through an upload link. On true
    // dir.Path is the local folder the file goes into (relative folders created), name may have
    // been changed, session_file names the web session file (empty for an upload link) and the
    // transfer is registered.
    bool CheckUploadPermission(CStdStr& session_file, CDirectory& dir, CStdStr& name,
                               const CStdStr& relative_path);
    bool OnFileBegin(const CStdStr& file_name, const CStdStr& relative_path) override;
    bool OnFileData(const char* data, size_t length) override;
    bool OnFileEnd() override;
    bool OpenUploadFile(const CStdStr& path);
    bool CheckUploadLimits(int64_t bytes);
    // Reports the bytes received in steps. A guest's go to the session's statistics only: the
    // owner is booked a guest's file once it is whole in its place.
    void ReportUploadedBytes();
    // At a cut, every byte of the file that arrived counts as received, also those since the
    // last step of ReportUploadedBytes.
    void ReportRemainingBytes();
    // bytes and seconds: what is not yet reported; file_bytes: the whole file's; speed_kbs: the
    // file's over the whole upload.
    void CompleteUpload(int64_t bytes, int64_t file_bytes, double seconds, double speed_kbs);
    void CountUploadLink(const CStdStr& link_id, const CStdStr& address);
    void SaveUploadErrorCode(const char* code);
    void FailUpload(const char* code);
    // A write of the file failed (a full disk, a file system's limit): what reached the disk
    // stays for a resume, the failure is logged and the rest of the body is read and dropped,
    // so that the client can read the answer ReplyWriteError gives at its end.
    void StopOnWriteError(int error_number);
    void ReplyWriteError();
    bool CloseUploadFile();
    static bool MakeRelativeFolders(const CStdStr& local_folder, const CStdStr& relative_folder);

    CWebResponse& m_response;
    CWebTransfer& m_transfer;
    CUploadLinkRequest& m_uploadLink;
    // The body being streamed and the head it came with.
    std::unique_ptr<CMultipartReader> m_pMultipart;
    CStdStr m_strHead;
    CStdStr m_strContentLength;
    bool m_bSecure = false;
    int m_nUploadFd = -1;
    CFileLock m_uploadLock;
    // Where the file being uploaded goes; a guest's is written at m_strPartialPath until it is
    // whole (empty for a signed-in user's).
    CStdStr m_strUploadPath;
    CStdStr m_strPartialPath;
    // Notes m_strPartialPath for the start after a kill, which removes it.
    CPartialUploadMark m_partialMark;
    // Where this upload began in its file, and how many of its bytes the quota holds: a refused
    // upload leaves neither its bytes nor their booking behind.
    int64_t m_nUploadStart = 0;
    int64_t m_nUploadBooked = 0;
    bool m_bUploadDone = false;
    // The name the file being (or last) uploaded is stored under, which an upload link may
    // have changed to keep a file of the same name.
    CStdStr m_strUploadName;
    bool m_bUploadFailed = false;
    // errno of a failed write of the upload; 0 while writes succeed.
    int m_nWriteError = 0;
    // Why a part of the body was refused as malformed (a clause); nullptr while none was.
    const char* m_pMalformedUpload = nullptr;
    // Why the upload as a whole is refused for where it came from (a clause); nullptr when it
    // came from a page of this site.
    const char* m_pForeignUpload = nullptr;
    // Files of this request stored whole.
    int m_nFilesStored = 0;
    // The request has its answer; a refusal after it adds none.
    bool m_bAnswered = false;
    // The reason code this upload left in the web session; nullptr while none.
    const char* m_pRefusalCode = nullptr;
};
