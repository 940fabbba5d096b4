/*
 * Stores a web session's values as Lua assignments to _SESSION and reads them back with a small
 * parser that does not run Lua. Quoting on the way out and unescaping on the way in restore the
 * same bytes. Reading stops at the first statement it does not understand and keeps the values
 * before it. The file functions take their path from the checked session id, so an id of the wrong
 * form fails before any file is touched. A full write replaces the file through a temporary one,
 * while an append adds statements that override earlier ones when read.
 */
#include "domain/web_session_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/global_function.h"
#include "domain/session_registry.h"

namespace {

constexpr char kStatementStart[] = "_SESSION['";

bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The key is written between quotes without escaping, so a quote, bracket or backslash in it would
// break the statement; letters, digits and underscores cannot.
bool is_valid_key(const CStdStr& key) {
    if (key.empty()) {
        return false;
    }
    for (const char c : key) {
        if (!is_key_char(c)) {
            return false;
        }
    }
    return true;
}

// Reads a quoted literal starting at text[pos] (the quote); pos ends after the closing quote.
bool read_quoted(const CStdStr& text, size_t& pos, CStdStr& value) {
    // The caller has already checked that pos is inside the text and on a quote; that same
    // character must end the literal, so the other kind may appear inside it.
    const char quote = text[pos++];
    value.clear();
    while (pos < text.size()) {
        char c = text[pos++];
        if (c == quote) {
            return true;
        }
        if (c == '\n' || c == '\r') {
            return false;  // an unfinished literal
        }
        if (c != '\\') {
            value += c;
            continue;
        }
        if (pos >= text.size()) {
            return false;
        }
        c = text[pos++];
        switch (c) {
            case 'a':
                value += '\a';
                break;
            case 'b':
                value += '\b';
                break;
            case 'f':
                value += '\f';
                break;
            case 'n':
                value += '\n';
                break;
            case 'r':
                value += '\r';
                break;
            case 't':
                value += '\t';
                break;
            case 'v':
                value += '\v';
                break;
            case '\n':
            case '\r':
                // A backslash before a line end stands for that line end; a CR LF pair is one.
                value += '\n';
                // The second character is skipped only if it differs from the first. Two equal
                // line ends are two lines, and the second one, having no backslash, ends the
                // reading as unfinished.
                if (pos < text.size() && (text[pos] == '\n' || text[pos] == '\r') &&
                    text[pos] != c) {
                    ++pos;
                }
                break;
            default:
                if (c >= '0' && c <= '9') {
                    // The escape is decimal and takes at most three digits: \0655 gives byte 65
                    // and then the character 5, while \300 is refused because it does not fit in a
                    // byte.
                    int number = c - '0';
                    for (int digits = 1;
                         digits < 3 && pos < text.size() && text[pos] >= '0' && text[pos] <= '9';
                         ++digits) {
                        number = number * 10 + (text[pos++] - '0');
                    }
                    if (number > 255) {
                        return false;
                    }
                    value += static_cast<char>(number);
                } else {
                    value += c;  // \\ \" \' and any other character stand for themselves
                }
                break;
        }
    }
    return false;
}

// Reads a long bracket [[...]] (level 0 only) starting at text[pos].
bool read_long_bracket(const CStdStr& text, size_t& pos, CStdStr& value) {
    // A value that starts with neither a quote nor two brackets, such as a bare number, fails here
    // and so ends the parse.
    if (text.compare(pos, 2, "[[") != 0) {
        return false;
    }
    // There are no escapes in this form, so the first closing pair ends the value.
    const size_t end = text.find("]]", pos + 2);
    if (end == CStdStr::npos) {
        return false;
    }
    size_t start = pos + 2;
    // Lua skips a line end right after the opening bracket.
    if (start < end && text[start] == '\r') {
        ++start;
    }
    // Testing for CR first and LF second drops a CR LF pair as one line end. The comparison with
    // end keeps an empty [[]] from reading into its closing brackets.
    if (start < end && text[start] == '\n') {
        ++start;
    }
    value = text.substr(start, end - start);
    pos = end + 2;
    return true;
}

void skip_blanks(const CStdStr& text, size_t& pos) {
    // Lua allows a semicolon between statements, so it is skipped like white space.
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\r' ||
                                 text[pos] == '\n' || text[pos] == ';')) {
        ++pos;
    }
}

bool write_whole_file(const std::string& path, const CStdStr& content) {
    // A new file can be read and written by its owner only, and the descriptor is not passed on to
    // programs the process starts. Truncating clears what an interrupted earlier write left
    // behind.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    size_t written = 0;
    // One write call may take fewer bytes than it was given, so the rest is offered again until
    // all are out.
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n <= 0) {
            ::close(fd);
            return false;
        }
        written += static_cast<size_t>(n);
    }
    // Some file systems report a failed write only on close, so its result counts too.
    return ::close(fd) == 0;
}

CStdStr statements_of(const WebSessionValues& values) {
    CStdStr text;
    for (const auto& value : values) {
        const CStdStr statement = g_WebSessionStatement(value.first, value.second);
        // A pair with an invalid key is left out and the others are still written; the caller is
        // not told.
        if (!statement.empty()) {
            text += statement + "\r\n";
        }
    }
    return text;
}

}  // namespace

CStdStr g_LuaQuote(const CStdStr& value) {
    CStdStr quoted = "\"";
    for (size_t i = 0; i < value.size(); ++i) {
        // Unsigned, so that bytes from 128 up, as in UTF-8 text, do not turn negative and get
        // escaped as control characters.
        const unsigned char c = static_cast<unsigned char>(value[i]);
        switch (c) {
            case '"':
                quoted += "\\\"";
                break;
            case '\\':
                quoted += "\\\\";
                break;
            case '\n':
                quoted += "\\n";
                break;
            case '\r':
                quoted += "\\r";
                break;
            default:
                if (c < 32 || c == 127) {
                    // Three digits, so a digit that follows cannot join the escape.
                    char escape[5];
                    // The five places hold the backslash, three digits and the final zero. Byte 1
                    // followed by the character 2 becomes \0012, which reads back as the same two.
                    std::snprintf(escape, sizeof escape, "\\%03u", c);
                    quoted += escape;
                } else {
                    quoted += static_cast<char>(c);
                }
                break;
        }
    }
    quoted += '"';
    return quoted;
}

CStdStr g_WebSessionStatement(const CStdStr& key, const CStdStr& value) {
    if (!is_valid_key(key)) {
        return CStdStr();
    }
    // Key user with the value a"b gives _SESSION['user']="a\"b".
    return CStdStr(kStatementStart) + key + "']=" + g_LuaQuote(value);
}

std::map<CStdStr, CStdStr> g_ParseWebSessionText(const CStdStr& text) {
    std::map<CStdStr, CStdStr> values;
    size_t pos = 0;
    for (;;) {
        skip_blanks(text, pos);
        // sizeof counts the terminating zero, hence the minus 1; a compare result other than 0
        // means the text differs.
        if (pos >= text.size() || text.compare(pos, sizeof kStatementStart - 1, kStatementStart)) {
            break;
        }
        pos += sizeof kStatementStart - 1;
        const size_t key_end = text.find("']", pos);
        if (key_end == CStdStr::npos) {
            break;
        }
        const CStdStr key = text.substr(pos, key_end - pos);
        if (!is_valid_key(key)) {
            break;
        }
        pos = key_end + 2;
        skip_blanks(text, pos);
        if (pos >= text.size() || text[pos] != '=') {
            break;
        }
        ++pos;
        skip_blanks(text, pos);
        if (pos >= text.size()) {
            break;
        }
        CStdStr value;
        const bool read = (text[pos] == '"' || text[pos] == '\'')
                              ? read_quoted(text, pos, value)
                              : read_long_bracket(text, pos, value);
        if (!read) {
            break;
        }
        // A later statement for the same key replaces the earlier value, which is how appended
        // values take effect.
        values[key] = value;
    }
    return values;
}

bool g_ReadWebSessionFile(const CStdStr& id, std::map<CStdStr, CStdStr>& values) {
    const CStdStr path = g_WebSessionFilePath(id);
    if (path.empty()) {
        return false;
    }
    std::ifstream in(path.c_str(), std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    // The caller's map is replaced, not merged; an empty file gives an empty map and still returns
    // true.
    values = g_ParseWebSessionText(CStdStr(text.str()));
    return true;
}

bool g_WriteWebSessionFile(const CStdStr& id, const WebSessionValues& values) {
    const CStdStr path = g_WebSessionFilePath(id);
    if (path.empty()) {
        return false;
    }
    // The temporary file is in the same directory, so the rename stays within one file system and
    // swaps the files in one step: a reader opens either the old content or the new, not a
    // half-written file.
    const std::string temporary = path + ".tmp";
    if (!write_whole_file(temporary, statements_of(values))) {
        ::unlink(temporary.c_str());
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool g_AppendWebSessionFile(const CStdStr& id, const WebSessionValues& values) {
    const CStdStr path = g_WebSessionFilePath(id);
    if (path.empty()) {
        return false;
    }
    // Without O_CREAT, appending to a session whose file has been deleted fails instead of
    // bringing the file back.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // A line end first, so a file whose last statement lacks one still reads.
    const CStdStr text = "\r\n" + statements_of(values);
    // A single write in append mode puts the text at the current end of the file. A short write is
    // reported as false, though part of the text may then already be in the file.
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}
