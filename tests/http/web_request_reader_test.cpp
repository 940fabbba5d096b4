/*
 * Checks how CWebRequestReader turns the reads of a connection, split at any point, into one
 * request. The tests push reads in through Feed and compare what RecordingSink noted. A kept
 * request arrives whole in OnRequest, while a streamed body goes through OnBodyPiece and finishes
 * with OnBodyEnd, or with OnBodyCut when the input ends early. A request out of bounds or
 * malformed goes to OnRefused. The reader asks the sink for its answers while it reads, so a test
 * sets admit, pause and stop_after before the first Feed.
 */
#include "http/web_request_reader.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Records what the reader hands over; answers its questions as set.
class RecordingSink : public IWebRequestSink {
public:
    // The calls are counted so that a test can show the question is put once, however many reads
    // follow.
    bool AdmitHead(const CStdStr&) override {
        ++heads;
        return admit;
    }
    // The text "Cookie: live" in a head is what makes a session here. It lifts the limit on bodies
    // without a session and moves a form's arrival from Body to Upload.
    bool CarriesSession(const CStdStr& head) override {
        return head.find("Cookie: live") != std::string::npos;
    }
    // A head that mentions multipart gets its body streamed; any other body is kept and handed
    // over with its head. The length is noted as the text the reader passes, whichever answer is
    // given.
    bool StreamsBody(const CStdStr& head, const CStdStr& content_length) override {
        announced = content_length;
        return head.find("multipart") != std::string::npos;
    }
    std::chrono::milliseconds BodyPause(const CStdStr&) override { return pause; }
    void OnRequest(const CStdStr& head, const CStdStr& body) override {
        // The bar marks where the head stops, so a bodiless request ends in a bare bar and a byte
        // on the wrong side shows up in the comparison.
        requests.push_back(head + "|" + body);
    }
    // The piece that reaches stop_after is still recorded in full before the answer turns false:
    // with a limit of 2, the piece "0123" leaves all four bytes in streamed. The default limit is
    // the largest size_t, which no test reaches.
    bool OnBodyPiece(const char* data, size_t length) override {
        streamed.append(data, length);
        ++pieces;
        return streamed.size() < stop_after;
    }
    void OnBodyEnd() override { ++ends; }
    void OnBodyCut() override { ++cuts; }
    // Refusals are kept as a list, so a second report for the same request would fail the
    // comparison.
    void OnRefused(WebReadRefusal why, const CStdStr&) override { refusals.push_back(why); }

    bool admit = true;
    int heads = 0;
    std::chrono::milliseconds pause{0};
    size_t stop_after = std::string::npos;
    CStdStr announced;
    std::vector<std::string> requests;
    std::string streamed;
    int pieces = 0;
    int ends = 0;
    int cuts = 0;
    std::vector<WebReadRefusal> refusals;
};

// A reader with the sink it hands over to.
struct Reading {
    // Each string becomes one read, and an empty string becomes a read of zero bytes.
    void Feed(const std::vector<std::string>& reads) {
        for (const std::string& read : reads) {
            reader.Feed(read.data(), read.size());
        }
    }

    // The sink must stay declared before the reader: members are built in this order, and the
    // reader is constructed from the sink.
    RecordingSink sink;
    CWebRequestReader reader{sink};
};

// Splits a text into reads of one byte, so that a break falls at each position, including inside
// the blank line that ends the head.
std::vector<std::string> BytesOf(const std::string& text) {
    std::vector<std::string> reads;
    for (const char c : text) {
        reads.emplace_back(1, c);
    }
    return reads;
}

// Announces ten bytes, which the tests supply as 0123456789. It mentions multipart, so the body is
// streamed, and has no session cookie.
const std::string kUploadHead =
    "POST /upload.html HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
    "Content-Length: 10\r\n\r\n";

// Bytes past the announced length are dropped: with a length of 5, "abcdefg" is handed over as
// "abcde".
TEST(WebRequestReader, ARequestIsHandedOverOnceWhateverItsReads) {
    const std::string form = "POST /f.html HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcde";
    struct Row {
        const char* name;
        std::vector<std::string> reads;
        std::string request;
    };
    const Row rows[] = {
        {"bodiless in one read", {"GET / HTTP/1.0\r\n\r\n"}, "GET / HTTP/1.0\r\n\r\n|"},
        {"blank line split", {"GET / HTTP/1.0\r\n\r", "\n"}, "GET / HTTP/1.0\r\n\r\n|"},
        {"a form byte by byte", BytesOf(form),
         "POST /f.html HTTP/1.0\r\nContent-Length: 5\r\n\r\n|abcde"},
        {"a form and what follows it in one read",
         {form + "GET / HTTP/1.0\r\n\r\n"},
         "POST /f.html HTTP/1.0\r\nContent-Length: 5\r\n\r\n|abcde"},
        {"an empty announced body",
         {"POST /f.html HTTP/1.0\r\nContent-Length: 0\r\n\r\n"},
         "POST /f.html HTTP/1.0\r\nContent-Length: 0\r\n\r\n|"},
        // The same length repeated is one length (RFC 9110 section 8.6).
        {"the same length on two lines",
         {"POST /f.html HTTP/1.0\r\nContent-Length: 5\r\nContent-length:5\r\n\r\nabcdefg"},
         "POST /f.html HTTP/1.0\r\nContent-Length: 5\r\nContent-length:5\r\n\r\n|abcde"},
        {"the same length listed",
         {"POST /f.html HTTP/1.0\r\nContent-Length: 5 ,\t5\r\n\r\nabcdefg"},
         "POST /f.html HTTP/1.0\r\nContent-Length: 5 ,\t5\r\n\r\n|abcde"},
        // Only blanks before the colon or at a line's start make a head malformed.
        {"blanks after the colon and inside a value",
         {"GET / HTTP/1.0\r\nUser-Agent:\t a b \r\n\r\n"},
         "GET / HTTP/1.0\r\nUser-Agent:\t a b \r\n\r\n|"},
        // One line each, and names that only begin like them, are no repetition.
        {"an origin, a referer and a host once each",
         {"GET / HTTP/1.1\r\nHost: f.test\r\nOrigin: http://f.test\r\n"
          "Referer: http://f.test/\r\nOrigin-Agent-Cluster: ?1\r\nHost-X: y\r\n\r\n"},
         "GET / HTTP/1.1\r\nHost: f.test\r\nOrigin: http://f.test\r\n"
         "Referer: http://f.test/\r\nOrigin-Agent-Cluster: ?1\r\nHost-X: y\r\n\r\n|"},
        // Line ends are the head's concern only.
        {"a form whose body and what follows hold bare line ends",
         {"POST /f.html HTTP/1.0\r\nContent-Length: 3\r\n\r\na\nb\nGET\n\n"},
         "POST /f.html HTTP/1.0\r\nContent-Length: 3\r\n\r\n|a\nb"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reading reading;
        reading.Feed(row.reads);
        // A second complete request on the same reader must change nothing, whether or not the
        // first left surplus bytes behind.
        reading.Feed({"GET /again.html HTTP/1.0\r\n\r\n"});
        // An assertion that stops the test, because the next line reads element 0 and an empty
        // list would have none.
        ASSERT_EQ(reading.sink.requests.size(), 1u);
        EXPECT_EQ(reading.sink.requests[0], row.request);
        EXPECT_TRUE(reading.reader.Done());
        EXPECT_EQ(reading.reader.RequestArrival(), CWebRequestReader::Arrival::Settled);
    }
}

// The rows also fix which reason is given when several could apply. A chunked body alone gives
// LengthRequired, but beside a length it gives ConflictingLength. Lengths 5 and 50 conflict, while
// 5 and x give BadLength.
TEST(WebRequestReader, RequestsBeyondTheBoundsAreRefusedAndNotKept) {
    const std::string endless(CWebRequestReader::kMaxHead + 100, 'x');
    // Both limits are kept as text to be pasted into a header. Appending "1" to kept_cap adds a
    // digit, not one to the value: the announced length becomes ten times the limit plus one.
    const std::string kept_cap = std::to_string(CWebRequestReader::kMaxKeptRequest);
    const std::string sessionless = std::to_string(CWebRequestReader::kMaxSessionlessBody + 1);
    struct Row {
        const char* name;
        std::vector<std::string> reads;
        std::vector<WebReadRefusal> refusals;
    };
    // The rows with a NUL give std::string an explicit length, 46 and 27 bytes, because
    // construction from the bare literal would stop at the NUL and drop the rest of the request.
    // An empty refusal list means that the request is accepted.
    const Row rows[] = {
        {"a head without end", {"GET / HTTP/1.0\r\nX: " + endless}, {WebReadRefusal::HeadTooLarge}},
        {"a complete head past the bound",
         {"GET / HTTP/1.0\r\nX: " + endless + "\r\n\r\n"},
         {WebReadRefusal::HeadTooLarge}},
        {"a chunked body",
         {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
         {WebReadRefusal::LengthRequired}},
        {"a length that is no number",
         {"POST / HTTP/1.0\r\nContent-Length: 12abc\r\n\r\n"},
         {WebReadRefusal::BadLength}},
        {"a negative length",
         {"POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n"},
         {WebReadRefusal::BadLength}},
        {"a length with a sign",
         {"POST / HTTP/1.0\r\nContent-Length: +5\r\n\r\nabcde"},
         {WebReadRefusal::BadLength}},
        {"an empty length",
         {"POST / HTTP/1.0\r\nContent-Length:\r\n\r\n"},
         {WebReadRefusal::BadLength}},
        {"a length beyond any number",
         {"POST / HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n\r\n"},
         {WebReadRefusal::BadLength}},
        {"a list with an empty element",
         {"POST / HTTP/1.0\r\nContent-Length: 5,\r\n\r\nabcde"},
         {WebReadRefusal::BadLength}},
        {"a chunked body that also names a length",
         {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
          "0\r\n\r\n"},
         {WebReadRefusal::ConflictingLength}},
        {"a length before a chunked coding",
         {"POST / HTTP/1.1\r\ncontent-length: 5\r\ntransfer-encoding: chunked\r\n\r\n"},
         {WebReadRefusal::ConflictingLength}},
        {"two lines that differ",
         {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 50\r\n\r\nabcde"},
         {WebReadRefusal::ConflictingLength}},
        {"a list that differs",
         {"POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\nabcde"},
         {WebReadRefusal::ConflictingLength}},
        // RFC 9112 section 5.1 and 5.2: a server rejects both with 400.
        {"a blank before the colon of a coding beside a length",
         {"POST / HTTP/1.1\r\nTransfer-Encoding : chunked\r\nContent-Length: 100\r\n\r\n"},
         {WebReadRefusal::MalformedField}},
        {"a tab before the colon of a bodiless request",
         {"GET / HTTP/1.0\r\nHost\t: x\r\n\r\n"},
         {WebReadRefusal::MalformedField}},
        {"a length followed by a folded line",
         {"POST / HTTP/1.0\r\nContent-Length: 5\r\n 0\r\n\r\nabcde"},
         {WebReadRefusal::MalformedField}},
        {"a line folded with a tab, the head in pieces",
         {"GET / HTTP/1.0\r\nX-A: 1\r\n", "\tb\r\n\r\n"},
         {WebReadRefusal::MalformedField}},
        // RFC 9110 section 5.5: a NUL in a field value is refused, not passed on.
        {"a NUL byte in a header line",
         {std::string("GET / HTTP/1.1\r\nHost: files.test\r\nX-A: a\0b\r\n\r\n", 46)},
         {WebReadRefusal::MalformedField}},
        {"a NUL byte in a header's name, the head in pieces",
         {"POST / HTTP/1.1\r\nHost: x\r\n", std::string("Cont\0ent-Length: 5\r\n\r\nabcde", 27)},
         {WebReadRefusal::MalformedField}},
        // A bare CR ends a line for some readers and not for others, as a NUL does.
        {"a bare CR in a header value",
         {"GET / HTTP/1.1\r\nHost: files.test\r\nX-A: a\rX-B: b\r\n\r\n"},
         {WebReadRefusal::MalformedField}},
        {"a bare CR at a line's end, the head in pieces",
         {"GET / HTTP/1.1\r\nX-A: a\r", "\r\n\r\n"},
         {WebReadRefusal::MalformedField}},
        // Its blank line would never come: refused at once, not when the head's time runs out.
        {"a head with bare LF line ends",
         {"GET / HTTP/1.0\nHost: f.test\n\n"},
         {WebReadRefusal::MalformedField}},
        {"a bare LF ending one line, the head in pieces",
         {"GET / HTTP/1.1\r\nX-A: a\n", "X-B: b\r\n"},
         {WebReadRefusal::MalformedField}},
        // The origin test reads the first: another site's origin after ours would pass it.
        {"two Origin lines, our own first",
         {"POST /upload.html HTTP/1.1\r\nHost: f.test\r\nOrigin: http://f.test\r\n"
          "origin: http://other.test\r\nContent-Length: 5\r\n\r\nabcde"},
         {WebReadRefusal::MalformedField}},
        {"two Referer lines",
         {"GET / HTTP/1.1\r\nHost: f.test\r\nReferer: http://f.test/\r\n"
          "Referer: http://other.test/\r\n\r\n"},
         {WebReadRefusal::MalformedField}},
        {"two Host lines",
         {"GET / HTTP/1.1\r\nHost: other.test\r\nOrigin: http://f.test\r\nHOST: f.test\r\n\r\n"},
         {WebReadRefusal::MalformedField}},
        {"a differing line that is no number",
         {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: x\r\n\r\nabcde"},
         {WebReadRefusal::BadLength}},
        {"a form too large without a session",
         {"POST / HTTP/1.0\r\nContent-Length: " + sessionless + "\r\n\r\n"},
         {WebReadRefusal::SessionlessBody}},
        {"a body beyond what is kept, with a session",
         {"POST / HTTP/1.0\r\nCookie: live\r\nContent-Length: " + kept_cap + "1\r\n\r\n"},
         {WebReadRefusal::BodyTooLarge}},
        {"more bytes than are ever kept",
         {"POST / HTTP/1.0\r\nCookie: live\r\nContent-Length: " + kept_cap + "\r\n\r\n",
          std::string(CWebRequestReader::kMaxKeptRequest / 2, 'a'),
          std::string(CWebRequestReader::kMaxKeptRequest, 'b')},
         {WebReadRefusal::BodyTooLarge}},
        {"a large form with a session",
         {"POST / HTTP/1.0\r\nCookie: live\r\nContent-Length: " + sessionless + "\r\n\r\n"},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reading reading;
        reading.Feed(row.reads);
        // Nothing of a refused request is taken any more.
        reading.Feed({"\r\n\r\n"});
        // The whole list is compared, so the extra read must not cause a second refusal.
        EXPECT_EQ(reading.sink.refusals, row.refusals);
        EXPECT_TRUE(reading.sink.requests.empty());
        // A refusal finishes the reader. The one accepted row, a large form with a session, is not
        // done: it has received four bytes of its body and waits for the rest.
        EXPECT_EQ(reading.reader.Done(), !row.refusals.empty());
    }
}

// A head the sink refuses as it comes (an account holding all its connections) is answered from
// the head alone: nothing of its body is read, however the request goes on.
TEST(WebRequestReader, AHeadRefusedAsItComesIsNotReadOn) {
    // The requests are a head split over two reads, a form that would be kept and an upload that
    // would be streamed. The last two have body bytes in the same read as the head, so these must
    // be dropped as well.
    const std::vector<std::vector<std::string>> requests = {
        {"GET /x.html HTTP/1.0\r\n", "\r\n"},
        {"POST /f.html HTTP/1.0\r\nCookie: live\r\nContent-Length: 5\r\n\r\nab", "cde"},
        {kUploadHead + "0123", "456789"},
    };
    for (const std::vector<std::string>& reads : requests) {
        SCOPED_TRACE(reads.front());
        Reading reading;
        reading.sink.admit = false;
        reading.Feed(reads);
        // The read after the refusal must not lead to the question being asked again.
        EXPECT_EQ(reading.sink.heads, 1);
        EXPECT_TRUE(reading.sink.requests.empty());
        EXPECT_EQ(reading.sink.streamed, "");
        // The sink turned the head down itself, so the reader does not report a refusal back to
        // it.
        EXPECT_TRUE(reading.sink.refusals.empty());
        EXPECT_TRUE(reading.reader.Done());
        EXPECT_EQ(reading.reader.RequestArrival(), CWebRequestReader::Arrival::Settled);
    }
}

// The arrival terms the connection sets its deadlines by.
TEST(WebRequestReader, TheArrivalFollowsTheRequestsState) {
    struct Row {
        const char* name;
        std::string read;
        CWebRequestReader::Arrival arrival;
    };
    // The two forms announce the same nine bytes and differ in the cookie alone, which moves the
    // second from Body to Upload. A streamed upload gets the Upload terms without any session.
    const Row rows[] = {
        {"nothing yet", "", CWebRequestReader::Arrival::Head},
        {"part of a head", "GET / HTTP/1.0\r\nHost: a\r\n", CWebRequestReader::Arrival::Head},
        {"a form's body to come", "POST / HTTP/1.0\r\nContent-Length: 9\r\n\r\n",
         CWebRequestReader::Arrival::Body},
        {"a session's body to come", "POST / HTTP/1.0\r\nCookie: live\r\nContent-Length: 9\r\n\r\n",
         CWebRequestReader::Arrival::Upload},
        {"an upload without a session", kUploadHead, CWebRequestReader::Arrival::Upload},
        {"a complete request", "GET / HTTP/1.0\r\n\r\n", CWebRequestReader::Arrival::Settled},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reading reading;
        // The first row feeds a read of zero bytes, which must leave the reader waiting for a
        // head.
        reading.Feed({row.read});
        EXPECT_EQ(reading.reader.RequestArrival(), row.arrival);
    }
}

TEST(WebRequestReader, AStreamedBodyGoesOnUpToItsAnnouncedLength) {
    struct Row {
        const char* name;
        std::vector<std::string> reads;
        size_t stop_after;
        std::string streamed;
        int ends;
    };
    // The letters GET after the tenth byte belong to no body and must not reach the sink, whether
    // they share a read with the body or come in one of their own.
    const Row rows[] = {
        {"with the head", {kUploadHead + "0123456789GET"}, std::string::npos, "0123456789", 1},
        {"in pieces",
         {kUploadHead + "01", "2345", "6789", "GET"},
         std::string::npos,
         "0123456789",
         1},
        {"a byte at a time", BytesOf(kUploadHead + "0123456789GET"), std::string::npos,
         "0123456789", 1},
        // The upload answered the request: nothing more goes to it.
        {"stopped by the upload", {kUploadHead + "0123", "456789"}, 2, "0123", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reading reading;
        reading.sink.stop_after = row.stop_after;
        reading.Feed(row.reads);
        // The sink gets the length as the header's text, before any of the body.
        EXPECT_EQ(reading.sink.announced, "10");
        EXPECT_EQ(reading.sink.streamed, row.streamed);
        // A body stopped by the sink does not count as ended: that row expects 0 ends, although
        // the reader is done in each row.
        EXPECT_EQ(reading.sink.ends, row.ends);
        EXPECT_TRUE(reading.sink.requests.empty());
        EXPECT_TRUE(reading.reader.Done());
        // Input that ends after the body is no cut body.
        reading.reader.InputEnded();
        EXPECT_EQ(reading.sink.cuts, 0);
    }
}

// A body held for its pause is taken whole and in order once the pause is over.
TEST(WebRequestReader, AHeldBodyIsTakenAfterItsPause) {
    Reading reading;
    reading.sink.pause = std::chrono::milliseconds(1500);
    // Six of the ten bytes come in during the pause, three with the head and three in a read of
    // their own. The reader has to hold both parts.
    reading.Feed({kUploadHead + "012", "345"});
    EXPECT_EQ(reading.reader.TakePause(), std::chrono::milliseconds(1500));
    // Taking the pause clears it, so asking again gives zero and the same pause is not started
    // twice.
    EXPECT_EQ(reading.reader.TakePause(), std::chrono::milliseconds(0));
    // Taking the pause does not release the body; that is left to Resume.
    EXPECT_EQ(reading.sink.pieces, 0);
    reading.reader.Resume();
    EXPECT_EQ(reading.sink.streamed, "012345");
    // With the pause over, a read goes straight through to the sink, and its last byte, the tenth,
    // ends the body.
    reading.Feed({"6789"});
    EXPECT_EQ(reading.sink.streamed, "0123456789");
    EXPECT_EQ(reading.sink.ends, 1);

    // A body that had all arrived during the pause completes at the resume.
    Reading whole;
    whole.sink.pause = std::chrono::milliseconds(10);
    whole.Feed({kUploadHead + "0123456789"});
    // All ten bytes are here, yet the end is held back together with them, so the sink does not
    // see an end before the data.
    EXPECT_EQ(whole.sink.ends, 0);
    whole.reader.Resume();
    EXPECT_EQ(whole.sink.streamed, "0123456789");
    EXPECT_EQ(whole.sink.ends, 1);
}

TEST(WebRequestReader, AStreamedBodyCutShortIsReportedOnce) {
    Reading reading;
    reading.Feed({kUploadHead + "0123"});
    reading.reader.InputEnded();
    // The first call reported the cut and closed the request, so this one must do nothing, and the
    // bytes fed after it are dropped.
    reading.reader.InputEnded();
    reading.Feed({"456789"});
    EXPECT_EQ(reading.sink.cuts, 1);
    EXPECT_EQ(reading.sink.ends, 0);
    EXPECT_EQ(reading.sink.streamed, "0123");

    // A kept form cut short is simply never handed over.
    Reading form;
    // Three of nine announced bytes. The sink has seen none of them, so there is nothing to tell
    // it when the input ends.
    form.Feed({"POST / HTTP/1.0\r\nContent-Length: 9\r\n\r\nabc"});
    form.reader.InputEnded();
    EXPECT_EQ(form.sink.cuts, 0);
    EXPECT_TRUE(form.sink.requests.empty());
}

// Classify judges a read by the state the reader is in before that read is fed. A complete head
// decides the kind when it comes in the first read; later reads are Continuing while the request
// is open and Ignored once it is done.
TEST(WebRequestReader, OnlyAFirstReadWithACompleteHeadIsClassifiedByIt) {
    using Kind = CWebRequestReader::ReadKind;
    struct Row {
        const char* name;
        std::string earlier;
        std::string read;
        Kind kind;
    };
    // The head past its bound does end in a blank line but still counts as Gathering: kMaxHead
    // letters plus the rest of the head exceed the limit. A chunked coding counts as a body even
    // without a length.
    const Row rows[] = {
        {"an empty read", "", "", Kind::Ignored},
        {"part of a head", "", "GET / HTTP/1.0\r\nHo", Kind::Gathering},
        {"a head past its bound", "",
         "GET / HTTP/1.0\r\nX: " + std::string(CWebRequestReader::kMaxHead, 'a') + "\r\n\r\n",
         Kind::Gathering},
        {"a bodiless head", "", "GET /a.css HTTP/1.0\r\n\r\n", Kind::Bodiless},
        {"a head with a length", "", "POST / HTTP/1.0\r\nContent-Length: 1\r\n\r\nx",
         Kind::WithBody},
        {"a head with a chunked body", "", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
         Kind::WithBody},
        {"the rest of a head", "GET / HTTP/1.0\r\n", "\r\n", Kind::Continuing},
        {"a body", "POST / HTTP/1.0\r\nContent-Length: 9\r\n\r\n", "abc", Kind::Continuing},
        {"after the request", "GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\n\r\n", Kind::Ignored},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Reading reading;
        // Brings the reader into the state the row needs. An empty string feeds zero bytes, so the
        // read to classify is still the first.
        reading.Feed({row.earlier});
        CStdStr head;
        // The read goes to Classify alone and is not fed, so the result depends on the earlier
        // bytes and this read.
        EXPECT_EQ(reading.reader.Classify(row.read.data(), row.read.size(), head), row.kind);
        // The head is compared for bodiless requests alone, where the read consists of nothing but
        // the head.
        if (row.kind == Kind::Bodiless) {
            EXPECT_EQ(head, row.read);
        }
    }
}

}  // namespace
