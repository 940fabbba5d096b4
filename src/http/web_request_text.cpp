/*
 * Answers single questions about a request from the raw text of its head: method, target, session
 * id, origin, byte range, browser, and the headers of a download. Nothing is kept between calls,
 * so each function searches the head afresh, mostly through g_FindHttpHeader, which takes the
 * first line of a given name. g_RequestTarget yields the normalised target that g_WantsJsonAnswer
 * builds on, and g_MimeTypeOf expects the dotted lower-case form that g_FileExtension returns.
 * g_ContentDisposition picks its form by the browser tests and passes names through
 * g_HeaderSafeName before they enter a header line.
 */
#include "http/web_request_text.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include "core/global_function.h"

namespace {

// A null extension marks the end of the table, so the loop in g_MimeTypeOf needs no row count.
struct MimeRow {
    const char* extension;
    const char* type;
};

// Looked up in this order; the last row answers every other extension.
constexpr MimeRow kMimeTypes[] = {
    {".bmp", "image/bmp"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".png", "image/png"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".html", "text/html"},
    {".htm", "text/html"},
    {".xml", "text/xml"},
    {".txt", "text/plain"},
    {".c", "text/plain"},
    {".cpp", "text/plain"},
    {".h", "text/plain"},
    {".mov", "video/quicktime"},
    {".qt", "video/quicktime"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".avi", "video/x-msvideo"},
    {".mp4", "video/mp4"},
    {".mkv", "video/x-matroska"},
    {".flv", "video/video/x-flv"},
    {".swf", "application/x-shockwave-flash"},
    {".mp3", "audio/mpeg"},
    {".ogg", "audio/ogg"},
    {".wav", "audio/x-wav"},
    {".zip", "application/zip"},
    {".rar", "application/x-rar-compressed"},
    {".pdf", "application/pdf"},
    {".doc", "application/msword"},
    {".dot", "application/msword"},
    {".xls", "application/vnd.ms-excel"},
    {".xlt", "application/vnd.ms-excel"},
    {".pps", "application/vnd.ms-powerpoint"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".htc", "text/x-component"},
    {".tar", "application/x-tar"},
    {".gz", "application/x-gzip"},
    {".tgz", "application/x-compressed"},
    {".z", "application/x-compress"},
    {".rtf", "application/rtf"},
    {".psd", "application/x-photoshop"},
    {".ai", "application/illustrator"},
    {".ps", "application/postscript"},
    {".eps", "application/postscript"},
    {".dwf", "drawing/x-dwf"},
    {".dwg", "application/x-autocad"},
    {".dxf", "application/x-autocad"},
    {".wma", "audio/x-ms-wma"},
    {".wmv", "video/x-ms-wmv"},
    {".js", "application/javascript"},
    {".css", "text/css"},
    {".ico", "image/x-icon"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {".potx", "application/vnd.openxmlformats-officedocument.presentationml.template"},
    {".ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xltx", "application/vnd.openxmlformats-officedocument.spreadsheetml.template"},
    {".jnlp", "application/x-java-jnlp-file"},
    {nullptr, "application/octet-stream"},
};

bool contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// Strips line ends as well as blanks, since isspace accepts CR and LF. The cast to unsigned char
// is needed because isspace is undefined for negative values, which bytes from 0x80 up can be in a
// plain char.
std::string trimmed(const std::string& text) {
    size_t first = 0;
    size_t last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) {
        ++first;
    }
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) {
        --last;
    }
    return text.substr(first, last - first);
}

// A decimal of digits only; false for anything else, the empty text included.
bool parse_count(const std::string& text, int64_t& value) {
    // Eighteen digits fit an int64_t, so the loop below needs no overflow test. A longer number
    // counts as malformed, even with leading zeros.
    if (text.empty() || text.size() > 18) {
        return false;
    }
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + (c - '0');
    }
    return true;
}

CStdStr user_agent(const CStdStr& head) {
    CStdStr value;
    g_FindHttpHeader(head, "User-Agent", value);
    return value;
}

}  // namespace

// Finds a header by its name without the colon, in either case, and trims its value. A header
// present but blank returns true with an empty value; a missing one returns false and clears
// whatever value held.
bool g_FindHttpHeader(const CStdStr& head, const char* name, CStdStr& value) {
    const size_t name_length = std::strlen(name);
    // The request line is no header: start after its line end.
    size_t line = head.find("\r\n");
    while (line != std::string::npos) {
        line += 2;
        const size_t end = head.find("\r\n", line);
        const size_t stop = end == std::string::npos ? head.size() : end;
        // The length test comes first so that the colon is looked for inside this line. Requiring
        // the colon right after the name keeps "Host" from matching "Hostname: x", where the fifth
        // character is an "n".
        if (stop - line > name_length && head[line + name_length] == ':' &&
            strncasecmp(head.data() + line, name, name_length) == 0) {
            value = trimmed(head.substr(line + name_length + 1, stop - line - name_length - 1));
            return true;
        }
        line = end;
    }
    value.clear();
    return false;
}

bool g_WantsJsonAnswer(const CStdStr& head) {
    const CStdStr target = g_RequestTarget(head);
    const CStdStr path = target.substr(0, target.find('?'));
    CStdStr value;
    if (path == "/api.html" || g_FindHttpHeader(head, "X-Requested-With", value)) {
        return true;
    }
    const std::string page_suffix = ".html";
    // The size test must stay first: for a path shorter than the suffix, the unsigned subtraction
    // in the compare would wrap round.
    if (path.size() < page_suffix.size() ||
        path.compare(path.size() - page_suffix.size(), page_suffix.size(), page_suffix) != 0 ||
        !g_FindHttpHeader(head, "Accept", value)) {
        return false;
    }
    value.MakeLower();
    return value.find("text/html") == std::string::npos;
}

CStdStr g_RequestMethod(const CStdStr& head) {
    const std::string text = trimmed(head);
    const size_t blank = text.find(' ');
    return CStdStr(text.substr(0, blank));
}

// Takes the text between the first two blanks and reduces it to a path with its parameters: the
// line "GET /a$20b?x=1 HTTP/1.1" gives "/a%20b?x=1".
CStdStr g_RequestTarget(const CStdStr& head) {
    std::string target = trimmed(head);
    const size_t first_blank = target.find(' ');
    if (first_blank != std::string::npos) {
        target.erase(0, first_blank + 1);
        const size_t second_blank = target.find(' ');
        if (second_blank != std::string::npos) {
            target.erase(second_blank);
        }
    }
    // The first line only: a head without a version must not run into the header lines.
    const size_t line_end = target.find_first_of("\r\n");
    if (line_end != std::string::npos) {
        target.erase(line_end);
    }
    // An absolute target loses its scheme and host. The search for the path starts three
    // characters on, past the slashes of "://" itself; a target with no slash after the host stays
    // as it is.
    const size_t scheme = target.find("://");
    if (scheme != std::string::npos) {
        const size_t path = target.find('/', scheme + 3);
        if (path != std::string::npos) {
            target.erase(0, path);
        }
    }
    // A "$" stands in for "%" in targets, so code that decodes the result sees an ordinary percent
    // escape.
    for (char& c : target) {
        if (c == '$') {
            c = '%';
        }
    }
    return CStdStr(target);
}

// Tests the target both as received and decoded, so that "%2e%2e/" is found like "../". The search
// for "../" covers the parameters too, while the test for a closing ".." looks only at the text
// before the first "?".
bool g_IsUnsafeTarget(const CStdStr& target) {
    const CStdStr decoded = g_UrlDecode(target);
    for (const std::string* text :
         {static_cast<const std::string*>(&target), static_cast<const std::string*>(&decoded)}) {
        if (contains(*text, "../") || contains(*text, "..\\")) {
            return true;
        }
        // "/a/.." names the parent as surely as "/a/../".
        const std::string path = text->substr(0, text->find('?'));
        if (path == ".." || (path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) ||
            (path.size() >= 3 && path.compare(path.size() - 3, 3, "\\..") == 0)) {
            return true;
        }
    }
    // Control bytes make no usable path; a page's parameters may carry them (multi-line fields).
    return g_HasControlBytes(g_UrlDecode(CStdStr(target.substr(0, target.find('?')))));
}

// Judges the request by the headers it carries: Unnamed when it has neither Origin nor Referer,
// Own when each one present matches this host, Foreign otherwise. Without a usable Host there is
// nothing to compare with, which also counts as Foreign.
RequestOrigin g_RequestOrigin(const CStdStr& head, bool secure) {
    CStdStr origin;
    CStdStr referer;
    const bool has_origin = g_FindHttpHeader(head, "Origin", origin);
    const bool has_referer = g_FindHttpHeader(head, "Referer", referer);
    if (!has_origin && !has_referer) {
        return RequestOrigin::Unnamed;
    }
    CStdStr host;
    if (!g_FindHttpHeader(head, "Host", host) || host.empty()) {
        return RequestOrigin::Foreign;
    }
    host.MakeLower();
    // Host keeps its port, so a page on another port of the same machine is Foreign. The scheme
    // comes from the connection, so a plain page does not match a TLS request.
    const std::string own = (secure ? "https://" : "http://") + static_cast<std::string&>(host);
    origin.MakeLower();
    referer.MakeLower();
    const std::string& page = referer;
    if (has_origin && static_cast<const std::string&>(origin) != own) {
        return RequestOrigin::Foreign;
    }
    // The slash after the host is part of the comparison: without it, a page on host "a.bc" would
    // match our own host "a.b".
    if (has_referer && page != own && page.compare(0, own.size() + 1, own + "/") != 0) {
        return RequestOrigin::Foreign;
    }
    return RequestOrigin::Own;
}

CStdStr g_WebSessionIdOf(const CStdStr& head) {
    // Only the UID cookie: an id in a URL ends up in logs, histories and Referer lines.
    size_t line = head.find("\r\n");
    while (line != std::string::npos) {
        line += 2;
        const size_t end = head.find("\r\n", line);
        const std::string text = head.substr(line, end == std::string::npos ? end : end - line);
        if (text.size() > 7 && strncasecmp(text.c_str(), "Cookie:", 7) == 0) {
            // Starts after the seven characters of "Cookie:" and walks the pairs between
            // semicolons: "Cookie: a=1; UID=abc" gives "abc". Comparing from the start of each
            // trimmed pair keeps a cookie such as "XUID=" from matching.
            size_t pair = 7;
            while (pair < text.size()) {
                const size_t next = std::min(text.find(';', pair), text.size());
                const std::string cookie = trimmed(text.substr(pair, next - pair));
                if (cookie.compare(0, 4, "UID=") == 0) {
                    // Cuts the id at 64 characters but does not check that it has that many; a
                    // shorter one is returned as it is.
                    return CStdStr(cookie.substr(4, 64));
                }
                // For the last pair next is the text's size, so this step passes the end and stops
                // the loop.
                pair = next + 1;
            }
        }
        line = end;
    }
    return CStdStr();
}

// Returns at most eight characters, the dot included, in lower case: "Photo.JPEG" gives ".jpeg". A
// path without a dot gives its first eight characters, which match no row of the type table
// because those all begin with a dot.
CStdStr g_FileExtension(const CStdStr& path) {
    const size_t dot = path.rfind('.');
    std::string extension = path.substr(dot == std::string::npos ? 0 : dot, 8);
    for (char& c : extension) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return CStdStr(extension);
}

const char* g_MimeTypeOf(const CStdStr& extension) {
    const MimeRow* row = kMimeTypes;
    for (; row->extension; ++row) {
        if (extension == row->extension) {
            break;
        }
    }
    return row->type;
}

// Drops a "; length=1234" that follows the date, so the caller gets the date alone; empty when the
// header is missing.
CStdStr g_IfModifiedSince(const CStdStr& head) {
    CStdStr value;
    if (!g_FindHttpHeader(head, "If-Modified-Since", value)) {
        return CStdStr();
    }
    const size_t suffix = value.find("; length=");
    if (suffix != std::string::npos) {
        value = CStdStr(trimmed(value.substr(0, suffix)));
    }
    return value;
}

// For a file of 1000 bytes, "bytes=0-499" gives 0 to 499, "bytes=900-" gives 900 to 999 and
// "bytes=-200" gives 800 to 999; both ends are inclusive. A missing header, another unit or a list
// of ranges returns the range as constructed, with its default kind.
ByteRange g_ParseByteRange(const CStdStr& head, int64_t file_size) {
    ByteRange range;
    CStdStr value;
    if (!g_FindHttpHeader(head, "Range", value)) {
        return range;
    }
    const std::string text = trimmed(value);
    if (text.compare(0, 6, "bytes=") != 0 || contains(text, ",")) {
        return range;
    }
    const std::string spec = text.substr(6);
    const size_t dash = spec.find('-');
    if (dash == std::string::npos) {
        return range;
    }
    const std::string first_text = trimmed(spec.substr(0, dash));
    std::string last_text = trimmed(spec.substr(dash + 1));
    // Some clients write an open end as -1.
    if (last_text == "-1") {
        last_text.clear();
    }
    int64_t first = 0;
    int64_t last = 0;
    const bool has_first = parse_count(first_text, first);
    const bool has_last = parse_count(last_text, last);
    // Only text that is no number, or a lone dash, makes the range Invalid; numbers that do not
    // suit the file are handled below and keep the default kind.
    if ((!first_text.empty() && !has_first) || (!last_text.empty() && !has_last) ||
        (first_text.empty() && last_text.empty())) {
        range.kind = ByteRange::Kind::Invalid;
        return range;
    }
    // An empty file has no last byte: past this point file_size - 1 is a valid offset.
    if (file_size <= 0) {
        return range;
    }
    if (!has_first) {
        // The suffix form: the last count bytes.
        if (last == 0) {
            return range;
        }
        // A suffix longer than the file covers all of it: the last 5000 bytes of 1000 become 0 to
        // 999.
        first = last >= file_size ? 0 : file_size - last;
        last = file_size - 1;
    } else if (!has_last || last >= file_size) {
        last = file_size - 1;
    }
    // Tested after the end is clamped, so a start at or past the file's end, or a reversed range
    // such as 500-100, does not become Partial.
    if (first >= file_size || first > last) {
        return range;
    }
    range.kind = ByteRange::Kind::Partial;
    range.first = first;
    range.last = last;
    return range;
}

bool g_IsFirefox(const CStdStr& head) { return contains(user_agent(head), "Firefox"); }

// Chrome also sends "Safari" in its agent text, so this is true for it too; a caller that must
// tell them apart has to ask g_IsChrome as well.
bool g_IsSafari(const CStdStr& head) {
    const CStdStr agent = user_agent(head);
    return contains(agent, "Safari") && !contains(agent, "Edge");
}

bool g_IsChrome(const CStdStr& head) {
    const CStdStr agent = user_agent(head);
    return contains(agent, "Chrome") && !contains(agent, "Edge");
}

CStdStr g_HeaderSafeName(const CStdStr& name) {
    std::string safe;
    safe.reserve(name.size());
    for (const char c : name) {
        // Unsigned, so that the bytes of a UTF-8 name, from 0x80 up, are not taken for negative
        // values below 0x20 and dropped.
        const auto byte = static_cast<unsigned char>(c);
        // A quote or backslash would end or alter the quoted file name, and a CR or LF would end
        // the header line.
        if (byte < 0x20 || byte == 0x7F || c == '"' || c == '\\') {
            continue;
        }
        safe.push_back(c);
    }
    return CStdStr(safe);
}

// Returns the whole header line with its CRLF. The name should come percent-encoded: the Firefox
// form sends it on as passed, while the Chrome and Safari form decodes it first.
CStdStr g_ContentDisposition(const CStdStr& head, const CStdStr& name) {
    CStdStr line;
    if (g_IsFirefox(head)) {
        line.Format("Content-Disposition: attachment; charset=utf-8; filename*=\"utf-8''%s\"\r\n",
                    g_HeaderSafeName(name));
    } else if (g_IsChrome(head) || g_IsSafari(head)) {
        // These browsers decode percent signs in a plain filename too, so a%41b.txt would be
        // saved as aAb.txt; the encoded form beside it, which they prefer, names the file as it is.
        const CStdStr decoded = g_HeaderSafeName(g_UrlDecode(name));
        // The name was cleaned after decoding, because an escaped "%22" or "%0D" only then turns
        // into the character to drop. Both parameters are made from that one cleaned name, so they
        // agree.
        line.Format(
            "Content-Disposition: attachment; charset=utf-8; filename=\"%s\"; "
            "filename*=UTF-8''%s\r\n",
            decoded, g_UrlEncode(decoded));
    } else {
        line.Format("Content-Disposition: attachment; charset=utf-8; filename=\"%s\"\r\n",
                    g_HeaderSafeName(name));
    }
    return line;
}
