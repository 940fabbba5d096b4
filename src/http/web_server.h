#pragma once

#include <chrono>
#include <cstdint>

#include "core/std_string.h"
#include "http/upload_link_request.h"
#include "http/web_connection.h"
#include "http/web_file_sender.h"
#include "http/web_link_request.h"
#include "http/web_page_runner.h"
#include "http/web_request_reader.h"
#include "http/web_response.h"
#include "http/web_router.h"
#include "http/web_sign_in_gate.h"
#include "http/web_transfer.h"
#include "http/web_upload.h"

// The request handler of one HTTP connection: its reader gathers the request (one per
// connection), then the handler routes it to a page, a site file, a named download, a web link
// or an upload, and hands the connection's transfer hooks to the part that sends or receives.
// Runs only on its connection's strand; it has no lock of its own.
class Web_Server : private IWebRequestSink {
public:
    // The administration site's domain name.
    static const char* const kAdminSite;
    static constexpr int64_t kMaxKeptRequest = CWebRequestReader::kMaxKeptRequest;
    static constexpr size_t kMaxHead = CWebRequestReader::kMaxHead;
    static constexpr int64_t kMaxSessionlessBody = CWebRequestReader::kMaxSessionlessBody;
    using Arrival = CWebRequestReader::Arrival;

    Web_Server(IWebConnection& owner, const CStdStr& domain);
    ~Web_Server() override;
    Web_Server(const Web_Server&) = delete;
    Web_Server& operator=(const Web_Server&) = delete;

    // Request reading: every chunk read, in order. Dispatches once the head and the announced body
    // are in; bytes after that are ignored.
    void ParseBuffer(const char* data, int length);
    // The client ended its side of the connection. An upload body that stopped short of its
    // announced length is answered 400 before the connection closes.
    void OnInputEnd() { m_reader.InputEnded(); }
    // The connection's time for the request ran out while it was still arriving: 408.
    void OnRequestLate() { m_reader.TimeRanOut(); }
    Arrival RequestArrival() const { return m_reader.RequestArrival(); }
    // Why a connection gave way to a newcomer once its head had come.
    enum class GaveWay {
        // The form of a client without a session was still arriving past the head's deadline.
        SlowForm,
        // The body, or the answer the client reads, moved below the floor rate.
        BelowFloor,
        // At work, but its address or account held more than an equal part of a full site, and
        // of its requests this one moved least.
        OverPart,
    };
    // The connection gave way to a newcomer after the request's head: the domain log says why.
    // last_byte: since the client's last byte came; floor: the floor rate (bytes/s) and window.
    // True when the client is answered why (a body still arriving): the connection then closes
    // once the answer is out, else at once.
    bool OnGaveWay(GaveWay why, std::chrono::seconds last_byte, int64_t floor,
                   std::chrono::seconds window);
    // After ParseBuffer: how long the connection waits before it reads on, and then calls
    // ResumeInput; zero when it reads on at once. An upload link's password check waits its
    // turn so, before any of the body is taken.
    std::chrono::milliseconds TakeInputPause() { return m_reader.TakePause(); }
    void ResumeInput() { m_reader.Resume(); }
    // Whether ParseBuffer(data, length) may do work that blocks (user files, accounts, sessions,
    // scripts, uploads). False only where the bytes leave a head incomplete or complete a
    // bodiless request for a file of the site tree.
    bool NeedsWorker(const char* data, int length) const;

    // Transfer hooks of the connection: the send queue ran empty before the response's end; the
    // whole response is written; a write failed or a check refused the transfer.
    void OnTransfered() { m_sender.OnTransfered(); }
    void OnTransferEnd();
    // A transfer under way is cut: a download counts what reached the client, an upload what
    // reached the disk (a guest's part goes), as when the connection ends.
    void CutTransfers() {
        m_sender.Cut();
        m_upload.Abandon();
    }
    // The connection's socket is closed: a transfer still under way is cut and booked now, not
    // when the connection is finally released, which may be much later.
    void OnConnectionClosed() { CutTransfers(); }
    // A write to the client failed: a download counts what reached it.
    void OnTransferError() {
        m_sender.Cut();
        m_transfer.Fail();
    }

    // The connection's pacing of downloads: the delay (ms) before the next piece, after bytes
    // were written. Sets gone when the web session was kicked meanwhile.
    int64_t DownloadDelay(int64_t bytes, int64_t total, bool& gone) {
        return m_sender.DownloadDelay(bytes, total, gone);
    }
    // The same for bytes read of an upload; speed and limit (KB/s) let the connection size its
    // reads. total counts every byte read on the connection.
    int64_t UploadDelay(int64_t bytes, int64_t total, bool& gone, int& speed, int& limit) {
        m_nPacedBodyBytes += bytes;
        return m_transfer.UploadDelay(bytes, total, gone, speed, limit);
    }
    bool IsStreamingDownload() const { return m_transfer.IsStreamingDownload(); }
    // A download's file is being sent and its end has not been booked.
    bool DownloadUnfinished() const { return m_sender.Unfinished(); }
    bool IsUploading() const { return m_transfer.IsUploading(); }
    const CStdStr& GetUser() const { return m_transfer.User(); }
    long GetConnectionID() const { return m_transfer.ConnectionId(); }

private:
    // What the reader hands over.
    bool AdmitHead(const CStdStr& head) override;
    bool CarriesSession(const CStdStr& head) override;
    bool StreamsBody(const CStdStr& head, const CStdStr& content_length) override;
    std::chrono::milliseconds BodyPause(const CStdStr& head) override;
    void OnRequest(const CStdStr& head, const CStdStr& body) override;
    bool OnBodyPiece(const char* data, size_t length) override;
    void OnBodyEnd() override;
    void OnBodyCut() override;
    void OnRefused(WebReadRefusal why, const CStdStr& head) override;

    // Dispatch of a complete request.
    void ParseCommand(const CStdStr& head, const CStdStr& body);
    // link_listing: the files of a shared folder, for its page.
    void ProcessUrl(CStdStr target, const CStdStr& head, const CStdStr& body,
                    const CStdStr* link_listing = nullptr);
    // Answers a page request with what its script gave (ran false: the script did not run).
    void FinishPage(const CStdStr& target, const CStdStr& parameters, bool ran,
                    const WebPageResult& result);
    // How long (ms) a page's reply that carries bytes of a user's file (the editor's text)
    // waits before it leaves: the time those bytes take at the share a download of that user
    // would get.
    int64_t FileReadDelay(const WebPageResult& result) const;
    void NamedDownload(const CStdStr& target, const CStdStr& head);
    // An address the domain's anti-hammer blocks gets the "Not now" page, saying for how long,
    // in place of anything but the site's own files (the same sentence as JSON to a page's
    // script); true when it was refused so. before_body: the request's body has yet to come,
    // and is read and dropped.
    bool RefuseBlockedAddress(const CStdStr& head, bool before_body);
    // The seconds the domain's anti-hammer block of the client's address still lasts; 0 when
    // there is none.
    int BlockedSecondsLeft() const;
    // Whose turn a checksum's page takes on the checksum threads: the domain's account of the
    // head's live session; no user without one.
    ChecksumAccount ChecksumOwner(const CStdStr& head) const;
    // The checksum could not run now, or gave way (see ChecksumRefusal): 503, to ask again
    // shortly, and a line in the log of the session.
    void RefuseChecksum(ChecksumRefusal why, const CStdStr& session_id);
    // A form body beyond kMaxSessionlessBody without a session: 413 with the reason, in the
    // answer's form the asking page reads; a page of the administration site goes to sign-in.
    void RefuseSessionlessBody(const CStdStr& head);
    // A long body finds no place of those long requests may hold: 503, to send it again shortly.
    void RefuseLongBody(const CStdStr& head);
    // 503 with Retry-After: the "Not now" page, or for a page's script JSON naming the flag.
    void RefuseForNowAs(const CStdStr& head, const char* flag, const CStdStr& message,
                        const CStdStr& back, const CStdStr& back_text, int seconds);
    // Whose the request is, for the log: "account <name>" or "address <address>".
    CStdStr OwnerText() const;

    IWebConnection& m_service;
    CStdStr m_strDomain;
    CWebResponse m_response;
    CWebTransfer m_transfer;
    CWebRouter m_router;
    CWebRequestReader m_reader;
    CWebFileSender m_sender;
    CUploadLinkRequest m_uploadLink;
    CWebUpload m_upload;
    CWebLinkRequest m_linkRequest;
    CSignInGate m_signInGate;
    // The request was answered before its body's end (a blocked address, a body that gave way);
    // the rest of its body is not taken.
    bool m_bAnsweredBeforeBody = false;
    // The signed-in account the request counts as; empty for its address.
    CStdStr m_strAccount;
    // Bytes of the request's body taken, and of those the ones an upload's pace counted.
    int64_t m_nBodyBytes = 0;
    int64_t m_nPacedBodyBytes = 0;
};
