#pragma once

#include <cstdint>

#include "core/std_string.h"

// Reading a request head and naming a response: pure functions on texts, no I/O.

// The value of the first header line with that name, matched without regard to letter case
// (RFC 9110) and only at the start of a line, trimmed. False when the head has no such line.
bool g_FindHttpHeader(const CStdStr& head, const char* name, CStdStr& value);

// True when the request is a page's script or a program rather than a browser opening a page,
// so that a refusal is answered as JSON: a request to /api.html, one carrying X-Requested-With,
// or one to a page (".html") whose Accept header names no HTML.
bool g_WantsJsonAnswer(const CStdStr& head);

// The first token of the request line.
CStdStr g_RequestMethod(const CStdStr& head);

// The request target: the second token of the request line, an absolute form cut to its path,
// every "$" turned into "%". Not decoded; the query stays.
CStdStr g_RequestTarget(const CStdStr& head);

// True when the target, or its URL-decoded form, could leave the site tree or is no usable path:
// a ".." step (with "/" or "\\"), a trailing "..", or a NUL or control byte in the decoded path.
bool g_IsUnsafeTarget(const CStdStr& target);

// Where a request says it comes from, as its Origin and Referer headers tell.
enum class RequestOrigin {
    // Each of the two that it carries names this site: the connection's scheme and the Host
    // header's host exactly, an Origin as it is, a Referer followed by nothing or a path.
    Own,
    // One names another scheme or site, an opaque origin ("null"), or a Referer shape no
    // browser sends for a page of this site ("http://host?x", "http://host#x", a user part).
    Foreign,
    // It carries neither (a program that is no browser, or a browser told to send none).
    Unnamed,
};
// The one test of where a request comes from, for the uploads the server stores and for the
// pages' forms (c_RequestOrigin). secure: the connection is HTTPS.
RequestOrigin g_RequestOrigin(const CStdStr& head, bool secure);

// The 64 characters after the first "UID=" of the head (fewer when it ends sooner); empty when
// the head has none.
CStdStr g_WebSessionIdOf(const CStdStr& head);

// At most 8 characters from the last "." of the path, lower-cased; the first 8 characters of the
// path when it has no ".".
CStdStr g_FileExtension(const CStdStr& path);
// The MIME type of an extension from the fixed table; "application/octet-stream" when unknown.
const char* g_MimeTypeOf(const CStdStr& extension);

// The If-Modified-Since value, cut before a "; length=" suffix; empty when absent.
CStdStr g_IfModifiedSince(const CStdStr& head);

// A byte range of a file of a known size.
struct ByteRange {
    enum class Kind {
        Whole,    // no Range header, or one this server does not serve: send the whole file
        Partial,  // [first, last] inside the file
        Invalid,  // a bound that is not a number
    };
    Kind kind = Kind::Whole;
    int64_t first = 0;
    int64_t last = -1;
};
// Reads "Range: bytes=first-last", "bytes=first-" and the suffix form "bytes=-count". Several
// ranges, reversed or unsatisfiable bounds and an empty file fall back to the whole file.
ByteRange g_ParseByteRange(const CStdStr& head, int64_t file_size);

// Browser tests on the User-Agent header, as the download names need them.
bool g_IsFirefox(const CStdStr& head);
bool g_IsSafari(const CStdStr& head);
bool g_IsChrome(const CStdStr& head);

// The Content-Disposition line of a download named name (URL-encoded as in the target): the
// filename* form for Firefox, the decoded name for Chrome and Safari, the text as given for other
// browsers. CR, LF, quotes and control bytes never reach the head.
CStdStr g_ContentDisposition(const CStdStr& head, const CStdStr& name);
// The name without CR, LF, quotes, backslashes and other control bytes.
CStdStr g_HeaderSafeName(const CStdStr& name);
