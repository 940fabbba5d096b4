/*
 * Checks the functions that read a raw HTTP request head as text and the small decisions built on
 * them, such as the kind of answer, the byte range and the origin. Most tests run a table of rows
 * through one function, with SCOPED_TRACE putting the row's name or input into the failure
 * message, so a new case is a new row. The heads are literal strings that carry their own CR LF
 * line ends. No test shares state with another or needs a connection.
 */
#include "http/web_request_text.h"

#include <gtest/gtest.h>

namespace {

// The request line contains "Range:" and one header name ends in "Content-Length:", so a plain
// substring search would find "x HTTP/1.0" or "9" before the values expected here.
TEST(WebRequestText, HeaderNamesMatchInAnyCaseAtLineStartsOnly) {
    const CStdStr head =
        "GET /Range:x HTTP/1.0\r\nrange:  bytes=1-2 \r\nX-Content-Length: 9\r\n"
        "CONTENT-LENGTH: 5\r\n\r\n";
    CStdStr value;
    // The value is sent with two blanks before it and one after it, and must come back without
    // them.
    ASSERT_TRUE(g_FindHttpHeader(head, "Range", value));
    EXPECT_EQ(value, "bytes=1-2");
    ASSERT_TRUE(g_FindHttpHeader(head, "Content-Length", value));
    EXPECT_EQ(value, "5");
    // The variable still holds "5" from the lookup before, so this shows that a miss empties the
    // output instead of leaving an old value in it.
    EXPECT_FALSE(g_FindHttpHeader(head, "Host", value));
    EXPECT_EQ(value, "");
}

TEST(WebRequestText, ScriptsAndProgramsAreToldInJsonBrowsersOpeningPagesInHtml) {
    struct Row {
        const char* name;
        const char* head;
        bool json;
    };
    const Row rows[] = {
        {"the file manager's action", "POST /api.html HTTP/1.1\r\nX-Requested-With: files\r\n\r\n",
         true},
        {"an action without the header", "POST /api.html HTTP/1.1\r\nAccept: text/html\r\n\r\n",
         true},
        {"an upload's progress request",
         "POST /upload.html?nowpath=%2F HTTP/1.1\r\nAccept: */*\r\n\r\n", true},
        {"a page's fetch", "GET /upload.html?status=1 HTTP/1.1\r\naccept: application/json\r\n\r\n",
         true},
        {"a browser opening a page",
         "GET /main.html HTTP/1.1\r\nAccept: text/html,application/xhtml+xml,*/*;q=0.8\r\n\r\n",
         false},
        {"a page without Accept", "GET /login.html HTTP/1.0\r\n\r\n", false},
        {"a download", "GET /file?download&filename=a.txt HTTP/1.1\r\nAccept: */*\r\n\r\n", false},
        {"a shared link", "GET /?download&weblink=abc HTTP/1.1\r\nAccept: */*\r\n\r\n", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_WantsJsonAnswer(row.head), row.json);
    }
}

TEST(WebRequestText, TargetsAreTakenFromTheRequestLine) {
    struct Row {
        const char* name;
        const char* head;
        const char* target;
    };
    const Row rows[] = {
        {"plain", "GET /a/b.css?v=3 HTTP/1.0\r\n\r\n", "/a/b.css?v=3"},
        {"absolute form", "GET http://host:8080/main.html HTTP/1.1\r\n\r\n", "/main.html"},
        {"authority only", "GET http://host HTTP/1.1\r\n\r\n", "http://host"},
        {"dollar escapes", "POST /$2e$2e/x HTTP/1.0\r\n\r\n", "/%2e%2e/x"},
        {"no version", "GET /x.css\r\nHost: h\r\n\r\n", "/x.css"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_RequestTarget(row.head), row.target);
    }
}

// The path counts in its decoded form: a ".." step between slashes or backslashes or at the end is
// unsafe, and so is an encoded NUL, CR or LF. Two dots inside a name, as in "a..b", are harmless.
// What follows the '?' is not judged, so "?x=.." and "?note=a%0Ab" pass.
TEST(WebRequestText, UnsafeTargetsAreRecognisedInEveryForm) {
    struct Row {
        const char* target;
        bool unsafe;
    };
    const Row rows[] = {
        {"/a/../b.html", true},
        {"/%2e%2e/x", true},
        {"/%2E%2E%2Fetc", true},
        {"/a/..", true},
        {"/a/%2e%2e", true},
        {"/a\\..\\b", true},
        {"/x%00.css", true},
        {"/x%0d%0a.css", true},
        {"/..", true},
        {"/a..b/c.css", false},
        {"/main.html?x=..", false},
        {"/a/b.css", false},
        {"/main.html?note=a%0Ab", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        EXPECT_EQ(g_IsUnsafeTarget(row.target), row.unsafe);
    }
}

// The path goes through g_FileExtension first, so "/archive.tar.gz" is typed by its last extension
// alone and "/logo.PNG" shows that case does not matter. A path without an extension falls back to
// application/octet-stream.
TEST(WebRequestText, MimeTypesComeFromTheFixedTable) {
    struct Row {
        const char* path;
        const char* type;
    };
    const Row rows[] = {
        {"/logo.PNG", "image/png"},
        {"/archive.tar.gz", "application/x-gzip"},
        {"/movie.flv", "video/video/x-flv"},
        {"/noext", "application/octet-stream"},
        {"/a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"/style.css", "text/css"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare their
        // addresses.
        EXPECT_STREQ(g_MimeTypeOf(g_FileExtension(row.path)), row.type);
    }
}

// The last position is inclusive, so an open end in 1000 bytes is 999, and "bytes=-500" starts at
// 1000 - 500 = 500. Bounds beyond the file are clamped: a suffix of 5000 starts at 0, an end of
// 99999 becomes 999.
TEST(WebRequestText, RangesAreReadOrFallBackToTheWholeFile) {
    using Kind = ByteRange::Kind;
    struct Row {
        const char* name;
        const char* range;
        int64_t size;
        Kind kind;
        int64_t first;
        int64_t last;
    };
    // Whole and Invalid differ: a range that is readable but cannot be served as one stretch gives
    // the whole file, while bounds that cannot be read are invalid. An end of -1 is the exception
    // among negative ends, since "bytes=1--1" reads as 1 to 999 but "bytes=1--5" is invalid.
    const Row rows[] = {
        {"open end", "bytes=100-", 1000, Kind::Partial, 100, 999},
        {"closed", "bytes=0-99", 1000, Kind::Partial, 0, 99},
        {"suffix", "bytes=-500", 1000, Kind::Partial, 500, 999},
        {"suffix longer than file", "bytes=-5000", 1000, Kind::Partial, 0, 999},
        {"single byte", "bytes=5-5", 1000, Kind::Partial, 5, 5},
        {"end past the file", "bytes=10-99999", 1000, Kind::Partial, 10, 999},
        {"blanks around bounds", "bytes= 3 - 4 ", 1000, Kind::Partial, 3, 4},
        {"reversed", "bytes=900-100", 1000, Kind::Whole, 0, -1},
        {"start past the file", "bytes=1000-", 1000, Kind::Whole, 0, -1},
        {"empty file", "bytes=0-", 0, Kind::Whole, 0, -1},
        {"several ranges", "bytes=0-1,5-6", 1000, Kind::Whole, 0, -1},
        {"other unit", "items=0-1", 1000, Kind::Whole, 0, -1},
        {"zero suffix", "bytes=-0", 1000, Kind::Whole, 0, -1},
        {"not a number", "bytes=x-10", 1000, Kind::Invalid, 0, -1},
        {"end of -1 is an open end", "bytes=1--1", 1000, Kind::Partial, 1, 999},
        {"negative end", "bytes=1--5", 1000, Kind::Invalid, 0, -1},
        {"no bounds", "bytes=-", 1000, Kind::Invalid, 0, -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const ByteRange range = g_ParseByteRange(
            CStdStr("GET / HTTP/1.0\r\nRange: ") + row.range + "\r\n\r\n", row.size);
        EXPECT_EQ(range.kind, row.kind);
        // The bounds are compared for partial ranges only; the 0 and -1 in the other rows are
        // fillers that nothing checks.
        if (row.kind == Kind::Partial) {
            EXPECT_EQ(range.first, row.first);
            EXPECT_EQ(range.last, row.last);
        }
    }
    // A head without a Range header asks for the whole file too.
    EXPECT_EQ(g_ParseByteRange("GET / HTTP/1.0\r\n\r\n", 1000).kind, Kind::Whole);
}

// Chrome's agent string also names Safari, and both tests answer true for it, so g_IsSafari alone
// does not tell the two apart. The Edge row names Chrome and Safari as well and yet counts as
// neither.
TEST(WebRequestText, BrowserTestsReadTheUserAgent) {
    struct Row {
        const char* agent;
        bool firefox;
        bool chrome;
        bool safari;
    };
    const Row rows[] = {
        {"Mozilla/5.0 Firefox/120", true, false, false},
        {"Mozilla/5.0 Chrome/120 Safari/537", false, true, true},
        {"Mozilla/5.0 Chrome/120 Safari/537 Edge/18", false, false, false},
        {"curl/8.0", false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.agent);
        const CStdStr head = CStdStr("GET / HTTP/1.0\r\nuser-agent: ") + row.agent + "\r\n\r\n";
        EXPECT_EQ(g_IsFirefox(head), row.firefox);
        EXPECT_EQ(g_IsChrome(head), row.chrome);
        EXPECT_EQ(g_IsSafari(head), row.safari);
    }
}

// Firefox gets only the extended filename* form with the name as sent, Chrome a decoded filename
// plus an encoded filename*, and other clients the name as given. Decoding happens once:
// "a%2541b.txt" becomes "a%41b.txt", where a second pass would make it "aAb.txt".
TEST(WebRequestText, DownloadNamesTakeEachBrowsersFormAndNeverBreakTheHead) {
    struct Row {
        const char* name;
        const char* agent;
        const char* file;
        const char* line;
    };
    // A decoded CR LF would start a header line of its own, and a quote would end the filename
    // value early, so both are dropped. The encoded form is built from the name after that, which
    // is why "aX-Evil: 1.txt" shows up there as "aX-Evil%3A%201.txt".
    const Row rows[] = {
        {"firefox keeps the encoding", "Firefox/1", "a%20b.txt",
         "Content-Disposition: attachment; charset=utf-8; filename*=\"utf-8''a%20b.txt\"\r\n"},
        {"chrome decodes", "Chrome/1 Safari/1", "a%20b.txt",
         "Content-Disposition: attachment; charset=utf-8; filename=\"a b.txt\"; "
         "filename*=UTF-8''a%20b.txt\r\n"},
        {"chrome keeps a percent sign of the name", "Chrome/1", "a%2541b.txt",
         "Content-Disposition: attachment; charset=utf-8; filename=\"a%41b.txt\"; "
         "filename*=UTF-8''a%2541b.txt\r\n"},
        {"others as given", "curl/8", "a%20b.txt",
         "Content-Disposition: attachment; charset=utf-8; filename=\"a%20b.txt\"\r\n"},
        {"decoded CR LF and quotes dropped", "Chrome/1", "a%0D%0AX-Evil:%20%221%22.txt",
         "Content-Disposition: attachment; charset=utf-8; filename=\"aX-Evil: 1.txt\"; "
         "filename*=UTF-8''aX-Evil%3A%201.txt\r\n"},
        {"raw quote dropped", "curl/8", "a\"b.txt",
         "Content-Disposition: attachment; charset=utf-8; filename=\"ab.txt\"\r\n"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CStdStr head = CStdStr("GET / HTTP/1.0\r\nUser-Agent: ") + row.agent + "\r\n\r\n";
        // The expected line includes its CR LF, so a caller can append the result to a head as it
        // is.
        EXPECT_EQ(g_ContentDisposition(head, row.file), row.line);
    }
}

TEST(WebRequestText, WebSessionIdAndIfModifiedSinceAreCut) {
    const CStdStr id(64, 'a');
    EXPECT_EQ(g_WebSessionIdOf("GET / HTTP/1.0\r\nCookie: UID=" + id + "; x=1\r\n\r\n"), id);
    EXPECT_EQ(g_WebSessionIdOf("GET / HTTP/1.0\r\n\r\n"), "");
    // The id counts only in the UID cookie, never in the URL or another header or cookie.
    EXPECT_EQ(g_WebSessionIdOf("GET /?UID=" + id + " HTTP/1.0\r\n\r\n"), "");
    EXPECT_EQ(g_WebSessionIdOf("GET / HTTP/1.0\r\nReferer: /?UID=" + id + "\r\n\r\n"), "");
    // "XUID=" ends in "UID=" and its value is as long as a real id, so a search for the bare text
    // would return the 64 b's.
    EXPECT_EQ(g_WebSessionIdOf("GET / HTTP/1.0\r\nCookie: XUID=" + CStdStr(64, 'b') +
                               "; UID=" + id + "\r\n\r\n"),
              id);
    // Here the header name is in lower case and no blank follows the semicolon, and the cookie
    // must still be found.
    EXPECT_EQ(g_WebSessionIdOf("GET / HTTP/1.0\r\ncookie: theme=1;UID=" + id + "\r\n\r\n"), id);
    // What follows the semicolon is no part of the date and is cut off.
    EXPECT_EQ(
        g_IfModifiedSince("GET / HTTP/1.0\r\nif-modified-since: Sun, 06 Nov 1994 08:49:37 GMT; "
                          "length=12\r\n\r\n"),
        "Sun, 06 Nov 1994 08:49:37 GMT");
}

// One test of where a request comes from serves the uploads and the pages alike: every header
// it carries must name this scheme and host, a Referer in the shape browsers send.
TEST(WebRequestText, TheOriginOfARequestIsItsOwnOnlyWhenEveryHeaderNamesThisSite) {
    struct Row {
        const char* name;
        const char* headers;
        // Whether the request came over https, which decides the scheme that Origin and Referer
        // have to name.
        bool secure;
        RequestOrigin expected;
    };
    // Host names match in any case. After the host and port a Referer must end or go on with '/':
    // "files.test:80801" and "files.test.evil.test" both begin with the right text and are still
    // foreign. Unnamed means that neither header was sent, whereas "Origin: null" is a header that
    // names something else. Without a Host there is nothing to compare with, so the answer is
    // Foreign.
    const Row rows[] = {
        {"a page of this site", "Host: Files.Test:8080\r\nReferer: http://files.test:8080/x", false,
         RequestOrigin::Own},
        {"the site's address alone", "Host: files.test\r\nReferer: https://files.test", true,
         RequestOrigin::Own},
        {"origin and referer",
         "Host: files.test\r\nOrigin: http://Files.Test\r\nReferer: "
         "http://files.test/main.html?a=1",
         false, RequestOrigin::Own},
        {"origin alone", "Host: files.test\r\nOrigin: http://files.test", false,
         RequestOrigin::Own},
        {"neither", "Host: files.test", false, RequestOrigin::Unnamed},
        {"a query right after the port",
         "Host: files.test:8080\r\nReferer: http://files.test:8080?x", false,
         RequestOrigin::Foreign},
        {"a fragment right after the port",
         "Host: files.test:8080\r\nReferer: http://files.test:8080#x", false,
         RequestOrigin::Foreign},
        {"a user part", "Host: files.test:8080\r\nReferer: http://u@files.test:8080/", false,
         RequestOrigin::Foreign},
        {"a user part naming this host",
         "Host: files.test\r\nReferer: http://files.test@evil.test/", false,
         RequestOrigin::Foreign},
        {"the other scheme", "Host: files.test\r\nReferer: https://files.test/main.html", false,
         RequestOrigin::Foreign},
        {"plain http on https", "Host: files.test\r\nReferer: http://files.test/", true,
         RequestOrigin::Foreign},
        {"a look-alike host", "Host: files.test\r\nReferer: http://files.test.evil.test/", false,
         RequestOrigin::Foreign},
        {"another port", "Host: files.test:8080\r\nReferer: http://files.test:80801/", false,
         RequestOrigin::Foreign},
        {"an opaque origin", "Host: files.test\r\nOrigin: null", false, RequestOrigin::Foreign},
        {"an opaque origin beside this site's referer",
         "Host: files.test\r\nOrigin: null\r\nReferer: http://files.test/", false,
         RequestOrigin::Foreign},
        {"another site's origin",
         "Host: files.test\r\nOrigin: http://evil.test\r\nReferer: "
         "http://files.test/",
         false, RequestOrigin::Foreign},
        {"no host", "Referer: http://files.test/", false, RequestOrigin::Foreign},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(
            g_RequestOrigin(CStdStr("POST / HTTP/1.1\r\n") + row.headers + "\r\n\r\n", row.secure),
            row.expected);
    }
}

}  // namespace
