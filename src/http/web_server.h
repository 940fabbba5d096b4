#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "accounts/account_records.h"
#include "config/domain_log.h"
#include "core/file_lock.h"
#include "core/std_string.h"
#include "http/multipart_reader.h"
#include "http/web_connection.h"
#include "http/web_page_runner.h"
#include "http/web_throttle.h"

// The request handler of one HTTP connection: gathers the request (one per connection), routes it
// to a page, a site file or a named download, writes the response head and streams the file with
// its accounting. Runs only on its connection's strand; it has no lock of its own.
class Web_Server : private IMultipartSink {
public:
    // The administration site's domain name.
    static const char* const kAdminSite;
    // Largest request body kept in memory.
    static constexpr int64_t kMaxKeptRequest = 2 * 1024 * 1024;
    // Largest request head: browsers stay well below it, even with many cookies.
    static constexpr size_t kMaxHead = 32 * 1024;
    // Largest kept body of a request without a session: the forms sent before signing in
    // (sign-in, link passwords) are small, and a longer body is refused before it is read.
    static constexpr int64_t kMaxSessionlessBody = 8 * 1024;

    // On what terms the rest of the request may arrive.
    enum class Arrival {
        // The head is not complete.
        Head,
        // The form body of a client without a session: within the time the head has.
        Body,
        // The multipart body of a client without a session (an upload link): at a least rate.
        Upload,
        // Nothing more, or the body of a client with a session, which may take its time.
        Settled,
    };

    Web_Server(IWebConnection& owner, const CStdStr& domain);
    ~Web_Server();
    Web_Server(const Web_Server&) = delete;
    Web_Server& operator=(const Web_Server&) = delete;

    // Request reading: every chunk read, in order. Dispatches once the head and the announced body
    // are in; bytes after that are ignored.
    void ParseBuffer(const char* data, int length);
    // False once the request is dispatched: what the client sends after it is only counted.
    bool WantsInput() const { return !m_bDispatched; }
    // The client ended its side of the connection. An upload body that stopped short of its
    // announced length is answered 400 before the connection closes.
    void OnInputEnd();
    Arrival RequestArrival() const;
    // After ParseBuffer: how long the connection waits before it reads on, and then calls
    // ResumeInput; zero when it reads on at once. An upload link's password check waits its
    // turn so, before any of the body is taken.
    std::chrono::milliseconds TakeInputPause() { return std::exchange(m_inputPause, {}); }
    void ResumeInput();
    // Whether ParseBuffer(data, length) may do work that blocks (user files, accounts, sessions,
    // scripts, uploads). False only where the bytes leave a head incomplete or complete a
    // bodiless request for a file of the site tree.
    bool NeedsWorker(const char* data, int length) const;
    // Dispatch of a complete request.
    void ParseCommand(const CStdStr& head, const CStdStr& body);
    // link_listing: the files of a shared folder, for its page.
    void ProcessUrl(CStdStr target, const CStdStr& head, const CStdStr& body,
                    const CStdStr* link_listing = nullptr);
    // Answers a page request with what its script gave (ran false: the script did not run).
    void FinishPage(const CStdStr& target, const CStdStr& parameters, bool ran,
                    const WebPageResult& result);
    void ProcessFileReq(CStdStr path, const CStdStr& head, bool download);

    void SendHead(int64_t length, const CStdStr& status, const CStdStr& extra_headers);
    void SendReply(const CStdStr& content, const CStdStr& status, const CStdStr& extra_headers,
                   int64_t length);
    void SendContent(const char* data, int length);
    void Close();

    // The logged-in user's permission to download name from his current folder (or nowpath=).
    // On true dir.Path is the mapped local file path and the transfer is registered.
    bool CheckDownloadPermission(const CStdStr& head, CStdStr& session_file, CDirectory& dir,
                                 const CStdStr& name);
    // An upload through the upload link named by the head's "UID=": true when the link admits
    // it; name may be changed to keep an existing file, local_folder receives the upload.
    bool AcceptUploadLink(const CStdStr& head, CStdStr& name, CStdStr& local_folder);
    // The wait before the upload link's password in the head may be checked; zero for a head
    // that names no upload link with a password.
    std::chrono::milliseconds ReserveUploadLinkCheck(const CStdStr& head);
    // The permission to store name, uploaded from the client's relative folder (empty for a
    // plain upload), for the web session of the head or through an upload link. On true
    // dir.Path is the local folder the file goes into (relative folders created), name may have
    // been changed, session_file names the web session file (empty for an upload link) and the
    // transfer is registered.
    bool CheckUploadPermission(const CStdStr& head, CStdStr& session_file, CDirectory& dir,
                               CStdStr& name, const CStdStr& relative_folder);
    // The Referer of the head names the host of its Host header exactly.
    static bool IsSameOriginReferer(const CStdStr& head);
    long AddConnection(const CStdStr& user, const CStdStr& directory, const CStdStr& session_id,
                       const CStdStr& command);
    // Registers a web-link download or an upload-link upload as a session of its own;
    // m_nConnectionID becomes its id.
    long AddLinkConnection(const CStdStr& link_user, const CStdStr& command,
                           const CStdStr& last_file);
    void Log(int category, const CStdStr& text, const CStdStr& session_id,
             CDomainLog::Cap cap = CDomainLog::Cap::Applies);
    // A log line of this request's own session (link transfers).
    void LogForConnection(int category, const CStdStr& text,
                          CDomainLog::Cap cap = CDomainLog::Cap::Applies);
    void DynamicAdjustBuf(int speed, int limit);

    // Transfer hooks of the connection: the send queue ran empty before the response's end; the
    // whole response is written; a write failed or a check refused the transfer.
    void OnTransfered();
    void OnTransferEnd();
    void OnTransferError();

    // The connection's pacing of downloads: the delay (ms) before the next piece, after bytes
    // were written. Sets gone when the web session was kicked meanwhile.
    int64_t DownloadDelay(int64_t bytes, int64_t total, bool& gone);
    // The same for bytes read of an upload; speed and limit (KB/s) let the connection size its
    // reads. total counts every byte read on the connection.
    int64_t UploadDelay(int64_t bytes, int64_t total, bool& gone, int& speed, int& limit);
    bool IsStreamingDownload() const { return m_bDownloading || m_bWebLinkDownload; }
    bool IsUploading() const { return m_bUploading || m_bUploadLink; }
    // A file of this request was stored completely.
    bool UploadDone() const { return m_bUploadDone; }
    const CStdStr& GetDomain() const { return m_strDomain; }
    const CStdStr& GetUser() const { return m_strUser; }
    long GetConnectionID() const { return m_nConnectionID; }
    const char* GetContentType() const { return m_szContentType; }
    int GetBufSize() const { return m_nBufSize; }

private:
    // Multipart uploads (web_upload.cpp).
    bool StartMultipart(const CStdStr& head);
    void FeedMultipart(const char* data, int64_t length);
    // A body that is no well-formed multipart body is answered 400 with the reason (a clause
    // about the upload) and the file it was writing goes: no half file stays under its name.
    void RefuseMalformedUpload(const char* reason);
    void ReplyMalformedUpload(const char* reason);
    // Removes what this upload wrote to its open file and gives its quota booking back.
    void DiscardUploadFile();
    bool OnFileBegin(const CStdStr& file_name, const CStdStr& relative_path) override;
    bool OnFileData(const char* data, size_t length) override;
    bool OnFileEnd() override;
    bool OpenUploadFile(const CStdStr& path);
    bool CheckUploadLimits(int64_t bytes);
    void ReportUploadedBytes();
    void CompleteUpload(int64_t bytes, double seconds);
    void CountUploadLink(const CStdStr& link_id, const CStdStr& address);
    void SaveUploadErrorCode(const char* code);
    void FailUpload(const char* code);
    // A write of the file failed (a full disk, a file system's limit): what reached the disk
    // stays for a resume, the failure is logged and the rest of the body is read and dropped,
    // so that the client can read the answer ReplyWriteError gives at its end.
    void StopOnWriteError(int error_number);
    void ReplyWriteError();
    bool CloseUploadFile();
    bool MakeRelativeFolders(const CStdStr& local_folder, const CStdStr& relative_folder);

    // Request reading: the head, kept until its blank line; then the body of a plain request.
    void ReadHead(const char* data, size_t length);
    void DispatchWhenComplete();
    void RefuseLargeHead();
    // A form body beyond kMaxSessionlessBody without a session: 413 with the reason, in the
    // answer's form the asking page reads; a page of the administration site goes to sign-in.
    void RefuseSessionlessBody(const CStdStr& head);
    void ReleaseRequestText();

    bool IsAdminSite() const;
    CStdStr SiteRoot() const;
    void Refuse();
    using PageField = std::pair<const char*, CStdStr>;
    // A page of the site's own tree with each {{name}} replaced by its HTML-escaped value; empty
    // when the tree has no such file.
    CStdStr SitePage(const char* file, const std::vector<PageField>& fields) const;
    // Sends the page (the bare status when it is empty) and closes the connection.
    void SendSitePage(const CStdStr& page, const CStdStr& status,
                      const CStdStr& extra_headers = CStdStr());
    // The client site's own "not found" page with a sentence and a way back, as a 404.
    void RefuseWithPage(const CStdStr& message, const CStdStr& back, const CStdStr& back_text);
    // While the client's address is blocked after failed administrator sign-ins, answers a
    // sign-in, or a page asked for without a session, with a page that says so and for how
    // long, and is true.
    bool RefuseBlockedSignIn(const CStdStr& head, const CStdStr& target);
    // The head carries a live session of the site: a signed-in user's or administrator's.
    bool CarriesSession(const CStdStr& head);
    // While sign-ins from strangers are paused, a stranger's sign-in waits for its turn (no
    // turn left: the page refuses it as busy); true when it waits, to come back then.
    bool WaitForSignInTurn(const CStdStr& head, const CStdStr& target, const CStdStr& body);
    void NamedDownload(const CStdStr& target, const CStdStr& head);
    // Web-link downloads (web_link_request.cpp).
    void WebLinkRequest(const CStdStr& target, const CStdStr& head, const CStdStr& body);
    void LinkReply(const char* text);
    // The web client's page for a link that does not exist (any more), as a 404.
    void MissingLinkReply();
    void CountWebLinkDownload();
    // A live web session whose user the thumbnail file name was made for.
    bool IsOwnThumbnailRequest(const CStdStr& head, const CStdStr& name);
    bool HasValidWebSession(const CStdStr& head);
    void SetContentType(const CStdStr& type);
    // Queues the next piece of the open file; the bytes counted for the accounting.
    int64_t SendNextPiece();
    void CloseSendFile();
    void AccountDownloadedBytes(int64_t bytes);
    void ReleaseTransfer(int direction);
    // Releases a reserved download whose response carries no file.
    void AbandonTransfer();

    IWebConnection& m_service;
    CStdStr m_strDomain;
    char m_szContentType[128] = {};

    // Request reading.
    CStdStr m_strRecvData;
    int64_t m_nHeadLength = 0;
    int64_t m_nRecvBytes = 0;
    int64_t m_nContentLength = -1;
    CStdStr m_strContentLength;
    bool m_bDispatched = false;
    // The head of a request with a body carries a live session.
    bool m_bSignedIn = false;
    // The body read so far waits for the turn of the upload link's password check.
    bool m_bInputHeld = false;
    CStdStr m_strHeldBody;
    std::chrono::milliseconds m_inputPause{0};
    // A HEAD request: heads go out, bodies do not.
    bool m_bHeadOnly = false;

    // Request facts.
    bool m_bAttachment = false;
    CStdStr m_strAttachName;
    CStdStr m_strNowPath;
    CStdStr m_strUser;
    CStdStr m_strSessionID;
    long m_nConnectionID = -1;
    // m_nConnectionID is a link transfer's own session, removed with this handler.
    bool m_bLinkConnection = false;

    // The file being sent: descriptor, next offset and the end offset of the response's bytes.
    int m_nSendFd = -1;
    int64_t m_nSendPos = 0;
    int64_t m_nSendEnd = 0;
    int64_t m_nFileSize = 0;
    int64_t m_nFileSent = 0;
    CStdStr m_strFilePath;
    int m_nMaxBufSize = 4096;
    int m_nBufSize = 4096;

    // Transfer kind and accounting.
    bool m_bDownloading = false;
    bool m_bUploading = false;
    bool m_bWebLinkDownload = false;
    // The link request now running has waited for its turn to check the password.
    bool m_bLinkCheckWaited = false;
    // The sign-in now running has waited for its turn.
    bool m_bSignInWaited = false;
    bool m_bUploadLink = false;
    bool m_bDownSubSes = false;
    bool m_bUpSubSes = false;
    CStdStr m_strLinkFile;
    int64_t m_nUnreportedBytes = 0;
    int64_t m_nTransferBytes = 0;
    uint32_t m_nLastReportMS;
    uint32_t m_nStartMS;
    CThrottleWindow m_window;

    // The multipart body being streamed and the file it writes.
    std::unique_ptr<CMultipartReader> m_pMultipart;
    CStdStr m_strHead;
    int64_t m_nBodyBytes = 0;
    int m_nUploadFd = -1;
    CFileLock m_uploadLock;
    CStdStr m_strUploadPath;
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
    // Files of this request stored whole.
    int m_nFilesStored = 0;
};
