#include "http/multipart_reader.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <utility>
#include <vector>

namespace {

// Padding allowed after a delimiter before its line ends (RFC 2046 transport padding).
constexpr size_t kMaxPadding = 64;

std::string lower(std::string text) {
    for (char& c : text) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return std::string();
    }
    const size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// The parameters after the first ";" of a header value: names lower-cased, quoted values taken
// up to the next quote. Browsers percent-encode a quote in a file name and send a Windows path's
// backslashes as they are (RFC 7578 4.2), so a backslash escapes nothing here. An unterminated
// quote ends the list; cut, when given, then receives that parameter and what follows its quote.
std::vector<std::pair<std::string, std::string>> parameters_of(
    const std::string& value, std::pair<std::string, std::string>* cut = nullptr) {
    std::vector<std::pair<std::string, std::string>> result;
    size_t at = value.find(';');
    while (at != std::string::npos && at < value.size()) {
        ++at;
        const size_t equals = value.find('=', at);
        const size_t next_semicolon = value.find(';', at);
        if (equals == std::string::npos ||
            (next_semicolon != std::string::npos && next_semicolon < equals)) {
            at = next_semicolon;
            continue;
        }
        const std::string name = lower(trim(value.substr(at, equals - at)));
        size_t start = equals + 1;
        while (start < value.size() && (value[start] == ' ' || value[start] == '\t')) {
            ++start;
        }
        std::string content;
        if (start < value.size() && value[start] == '"') {
            const size_t close = value.find('"', start + 1);
            if (close == std::string::npos) {
                // An unterminated quote: the parameter is not usable.
                if (cut) {
                    *cut = {name, value.substr(start + 1)};
                }
                break;
            }
            content = value.substr(start + 1, close - start - 1);
            at = value.find(';', close + 1);
        } else {
            const size_t end = value.find(';', start);
            content = trim(
                value.substr(start, end == std::string::npos ? std::string::npos : end - start));
            at = end;
        }
        result.emplace_back(name, content);
    }
    return result;
}

// Browsers write a quote, CR and LF of a file name as %22, %0D and %0A (and nothing else), so
// only these three are turned back.
std::string unescape_file_name(const std::string& sent) {
    static const std::pair<const char*, char> kEscapes[] = {
        {"%22", '"'}, {"%0D", '\r'}, {"%0A", '\n'}, {"%0d", '\r'}, {"%0a", '\n'}};
    std::string name;
    name.reserve(sent.size());
    for (size_t at = 0; at < sent.size(); ++at) {
        bool replaced = false;
        for (const auto& escape : kEscapes) {
            if (sent.compare(at, 3, escape.first) == 0) {
                name.push_back(escape.second);
                at += 2;
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            name.push_back(sent[at]);
        }
    }
    return name;
}

// The value of the named header line of a part's header block; empty when absent.
std::string part_header(const std::string& headers, const char* name) {
    const std::string wanted = lower(name);
    size_t start = 0;
    while (start <= headers.size()) {
        size_t end = headers.find("\r\n", start);
        if (end == std::string::npos) {
            end = headers.size();
        }
        const std::string line = headers.substr(start, end - start);
        const size_t colon = line.find(':');
        if (colon != std::string::npos && lower(trim(line.substr(0, colon))) == wanted) {
            return trim(line.substr(colon + 1));
        }
        start = end + 2;
    }
    return std::string();
}

}  // namespace

bool CMultipartReader::BoundaryOf(const CStdStr& content_type, CStdStr& boundary) {
    const std::string type = lower(trim(content_type.substr(0, content_type.find(';'))));
    if (type != "multipart/form-data") {
        return false;
    }
    for (const auto& parameter : parameters_of(content_type)) {
        if (parameter.first == "boundary") {
            if (parameter.second.empty() || parameter.second.size() > 70) {
                return false;
            }
            boundary = parameter.second;
            return true;
        }
    }
    return false;
}

CStdStr CMultipartReader::FileNameOf(const CStdStr& disposition, bool& has_file) {
    has_file = false;
    // Whichever separator comes last: "C:\\a\\b/c.txt" is c.txt, never a path.
    const auto last_part = [](const std::string& quoted) {
        const std::string name = unescape_file_name(quoted);
        const size_t cut = name.find_last_of("/\\");
        return cut == std::string::npos ? name : name.substr(cut + 1);
    };
    std::pair<std::string, std::string> unterminated;
    for (const auto& parameter : parameters_of(disposition, &unterminated)) {
        if (parameter.first == "filename") {
            has_file = true;
            return CStdStr(last_part(parameter.second));
        }
    }
    if (unterminated.first == "filename") {
        // A raw line break in the name ended the header line inside its quotes (a client that
        // did not percent-encode it): still a file, whose name keeps the break and is refused
        // for it, not a form field whose bytes the page would take. Its folders go as above.
        has_file = true;
        return CStdStr(last_part(unterminated.second) + "\r\n");
    }
    return CStdStr();
}

CStdStr CMultipartReader::FieldNameOf(const CStdStr& disposition) {
    for (const auto& parameter : parameters_of(disposition)) {
        if (parameter.first == "name") {
            return parameter.second;
        }
    }
    return CStdStr();
}

CMultipartReader::CMultipartReader(const CStdStr& boundary, IMultipartSink& sink, size_t max_kept)
    : m_delimiter("\r\n--" + boundary),
      m_sink(sink),
      m_nMaxKept(max_kept),
      // The first delimiter may open the body without the line break before it.
      m_buffer("\r\n") {}

bool CMultipartReader::Feed(const char* data, size_t length) {
    if (m_state == State::Failed) {
        return false;
    }
    if (m_state == State::Done) {
        return true;  // the epilogue is ignored
    }
    m_buffer.append(data, length);
    while (Step()) {
    }
    return m_state != State::Failed;
}

bool CMultipartReader::Fail(const char* malformed) {
    m_state = State::Failed;
    m_pMalformed = malformed;
    m_buffer.clear();
    return false;
}

bool CMultipartReader::Keep(const char* data, size_t length) {
    if (m_strKept.size() + length > m_nMaxKept) {
        return Fail("its form fields are larger than the server keeps");
    }
    m_strKept.append(data, length);
    return true;
}

size_t CMultipartReader::FindDelimiter() const {
    const auto found =
        std::search(m_buffer.begin(), m_buffer.end(),
                    std::boyer_moore_horspool_searcher(m_delimiter.begin(), m_delimiter.end()));
    return found == m_buffer.end() ? std::string::npos
                                   : static_cast<size_t>(found - m_buffer.begin());
}

// One move of the state machine; false when it needs more bytes (or has stopped).
bool CMultipartReader::Step() {
    switch (m_state) {
        case State::Preamble: {
            const size_t found = FindDelimiter();
            if (found == std::string::npos) {
                if (m_buffer.size() >= m_delimiter.size()) {
                    m_buffer.erase(0, m_buffer.size() - (m_delimiter.size() - 1));
                }
                return false;
            }
            m_buffer.erase(0, found + m_delimiter.size());
            if (!Keep(m_delimiter.data() + 2, m_delimiter.size() - 2)) {
                return false;
            }
            m_state = State::DelimiterEnd;
            return true;
        }
        case State::DelimiterEnd: {
            size_t at = 0;
            while (at < m_buffer.size() && at <= kMaxPadding &&
                   (m_buffer[at] == ' ' || m_buffer[at] == '\t')) {
                ++at;
            }
            // A part ends only with a whole delimiter line: a line of data that merely begins
            // with the delimiter must not complete the file before it.
            const char* const not_a_delimiter =
                "a line in it begins with the boundary but is no boundary line";
            if (at > kMaxPadding) {
                return Fail(not_a_delimiter);
            }
            if (at < m_buffer.size() && m_buffer[at] == '\n') {
                return Fail("its lines end with LF alone instead of CR LF");
            }
            if (m_buffer.size() < at + 2) {
                return false;
            }
            const bool last = m_buffer.compare(at, 2, "--") == 0;
            if (!last && m_buffer.compare(at, 2, "\r\n") != 0) {
                return Fail(not_a_delimiter);
            }
            if (!EndPart()) {
                return false;
            }
            if (last) {
                m_state = State::Done;
                m_buffer.clear();
                Keep("--\r\n", 4);
                return false;
            }
            m_buffer.erase(0, at + 2);
            if (!Keep("\r\n", 2)) {
                return false;
            }
            m_state = State::Headers;
            return true;
        }
        case State::Headers: {
            if (m_buffer.size() < 2) {
                return false;
            }
            size_t end = 0;
            if (m_buffer.compare(0, 2, "\r\n") != 0) {
                end = m_buffer.find("\r\n\r\n");
                const char* const too_long = "the header of a part in it is too long";
                if (end == std::string::npos) {
                    if (m_buffer.size() > kMaxPartHeader) {
                        return Fail(too_long);
                    }
                    return false;
                }
                if (end > kMaxPartHeader) {
                    return Fail(too_long);
                }
                end += 2;
            }
            const std::string headers = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 2);
            if (!Keep(headers.data(), headers.size()) || !Keep("\r\n", 2)) {
                return false;
            }
            return StartPart(headers);
        }
        case State::Data: {
            const size_t found = FindDelimiter();
            if (found == std::string::npos) {
                if (m_buffer.size() < m_delimiter.size()) {
                    return false;
                }
                const size_t ready = m_buffer.size() - (m_delimiter.size() - 1);
                if (!EmitData(ready)) {
                    return false;
                }
                m_buffer.erase(0, ready);
                return false;
            }
            if (!EmitData(found)) {
                return false;
            }
            m_buffer.erase(0, found + m_delimiter.size());
            if (!Keep(m_delimiter.data(), m_delimiter.size())) {
                return false;
            }
            m_state = State::DelimiterEnd;
            return true;
        }
        case State::Done:
        case State::Failed:
            return false;
    }
    return false;
}

bool CMultipartReader::EndPart() {
    if (m_bFile) {
        m_bFile = false;
        if (!m_sink.OnFileEnd()) {
            return Fail();
        }
    }
    if (m_bRelative && m_strField.size() <= kMaxRelativePath) {
        m_strRelative = m_strField;
    }
    m_bSkipped = m_bRelative = false;
    m_strField.clear();
    return true;
}

bool CMultipartReader::StartPart(const std::string& headers) {
    const CStdStr disposition(part_header(headers, "Content-Disposition"));
    bool has_file = false;
    const CStdStr name = FileNameOf(disposition, has_file);
    m_state = State::Data;
    if (has_file) {
        const CStdStr relative = m_strRelative;
        m_strRelative.clear();
        if (name.empty()) {
            // No file chosen: the part is read and dropped.
            m_bSkipped = true;
            return true;
        }
        m_bFile = true;
        if (!m_sink.OnFileBegin(name, relative)) {
            return Fail();
        }
        return true;
    }
    m_bRelative = FieldNameOf(disposition) == "rpath";
    return true;
}

bool CMultipartReader::EmitData(size_t length) {
    if (length == 0) {
        return true;
    }
    if (m_bFile) {
        if (!m_sink.OnFileData(m_buffer.data(), length)) {
            return Fail();
        }
        return true;
    }
    if (m_bSkipped) {
        return true;
    }
    if (m_bRelative && m_strField.size() <= kMaxRelativePath) {
        m_strField.append(m_buffer.data(), std::min(length, kMaxRelativePath + 1));
    }
    return Keep(m_buffer.data(), length);
}
