#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/std_string.h"

// Why the request reader takes no more of a request.
enum class WebReadRefusal {
    // The head grew beyond its bound before its blank line.
    HeadTooLarge,
    // A body of unknown length (Transfer-Encoding without Content-Length).
    LengthRequired,
    // A Content-Length that is no number.
    BadLength,
    // Transfer-Encoding beside Content-Length, or Content-Length values that differ: where the
    // body ends is not certain, and guessing it lets a second request hide in the first.
    ConflictingLength,
    // A header line with blanks between its name and the colon, a line folded onto the one
    // before it, or a NUL byte or a CR that ends no line in a line: each server reads such a
    // head its own way, so a request may hide in it (RFC 9112 section 5, RFC 9110 section 5.5).
    // Also a second Host, Origin or Referer line, which would pass the origin test by its first,
    // and a line ended by a bare LF.
    MalformedField,
    // A body beyond what is ever kept in memory.
    BodyTooLarge,
    // A form body beyond the bound of a client without a session.
    SessionlessBody,
    // The head, or the form body of a client without a session, did not arrive in its time.
    TimedOut,
};

// What the request reader hands over to, and asks of, whoever answers the request.
class IWebRequestSink {
public:
    virtual ~IWebRequestSink() = default;
    // A head came whole: false when the request is answered from it alone (the sink has
    // refused it), and none of it is read on.
    virtual bool AdmitHead(const CStdStr& head) {
        (void)head;
        return true;
    }
    // The head of a request that announces a body carries a live session: its body may be
    // large and take its time.
    virtual bool CarriesSession(const CStdStr& head) = 0;
    // Whether the body goes to OnBodyPiece as it arrives instead of being kept (a multipart
    // upload); content_length is the announced length in decimal.
    virtual bool StreamsBody(const CStdStr& head, const CStdStr& content_length) = 0;
    // How long the streamed body of a client without a session waits before any of it is
    // taken; zero for at once.
    virtual std::chrono::milliseconds BodyPause(const CStdStr& head) = 0;
    // A complete request with its kept body.
    virtual void OnRequest(const CStdStr& head, const CStdStr& body) = 0;
    // The next bytes of a streamed body, never beyond its announced length; false once the
    // request is answered.
    virtual bool OnBodyPiece(const char* data, size_t length) = 0;
    // A streamed body reached its announced length.
    virtual void OnBodyEnd() = 0;
    // The client ended its side before a streamed body reached its announced length.
    virtual void OnBodyCut() = 0;
    // The request is refused as it stands (head empty while none is complete).
    virtual void OnRefused(WebReadRefusal why, const CStdStr& head) = 0;
};

// Turns the bytes of a connection into its one request: gathers the head up to its bound, reads
// the announced body into memory, or hands a streamed body on piece by piece, and says on what
// terms the rest may arrive. Knows nothing of pages, files or uploads.
class CWebRequestReader {
public:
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
        // A body that may take its time at a floor rate: the streamed body of a client without
        // a session (an upload link), or any body of a client with a session.
        Upload,
        // Nothing more.
        Settled,
    };

    // What taking a read would involve.
    enum class ReadKind {
        // Nothing: the request is over, or the read is empty.
        Ignored,
        // Gathering a head, or refusing it as too large: nothing but memory.
        Gathering,
        // A head that came in earlier reads, its body, or a streamed body.
        Continuing,
        // A complete head of a request without a body, in a first read.
        Bodiless,
        // A complete head that announces a body, in a first read.
        WithBody,
    };

    explicit CWebRequestReader(IWebRequestSink& sink) : m_sink(sink) {}
    CWebRequestReader(const CWebRequestReader&) = delete;
    CWebRequestReader& operator=(const CWebRequestReader&) = delete;

    // Every read, in order. Bytes after the request (or its refusal) are ignored.
    void Feed(const char* data, size_t length);
    // The client ended its side of the connection.
    void InputEnded();
    // The connection's time for the head (or a form body without a session) ran out: a
    // request still arriving is refused as TimedOut.
    void TimeRanOut();
    // Resumes a streamed body held for its pause.
    void Resume();
    // The pause a streamed body waits before it is read on; zero when none is asked.
    std::chrono::milliseconds TakePause() { return std::exchange(m_pause, {}); }

    Arrival RequestArrival() const;
    // How Feed(data, length) would take the read; head receives a Bodiless read's head.
    ReadKind Classify(const char* data, size_t length, CStdStr& head) const;
    // The request is complete, answered or refused: no more of it is read.
    bool Done() const { return m_bDone; }
    int64_t ContentLength() const { return m_nContentLength; }

    // What the Content-Length lines of a head announce: every line and every element of a
    // line's list must be the same number (RFC 9112 section 6.3).
    enum class Announced { None, Valid, Invalid, Conflicting };
    static Announced AnnouncedLength(const CStdStr& head, int64_t& length);

private:
    void ReadHead(const char* data, size_t length);
    void StreamBody(const char* data, size_t length);
    void DispatchWhenComplete();
    void Refuse(WebReadRefusal why, const CStdStr& head);
    void Finish();

    IWebRequestSink& m_sink;
    // The head, kept until its blank line; then the body of a request whose body is kept.
    CStdStr m_strText;
    int64_t m_nHeadLength = 0;
    int64_t m_nContentLength = -1;
    bool m_bDone = false;
    // The head of a request with a body carries a live session.
    bool m_bSignedIn = false;
    bool m_bStreaming = false;
    int64_t m_nBodyBytes = 0;
    // The streamed body read so far waits for its pause to end.
    bool m_bHeld = false;
    CStdStr m_strHeldBody;
    std::chrono::milliseconds m_pause{0};
};
