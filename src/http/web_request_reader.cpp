#include "http/web_request_reader.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include "http/web_request_text.h"

namespace {

// Fields the origin test reads. A browser sends each at most once; with two, the test would judge
// the request by the first alone (our own origin, with another site's after it).
constexpr const char* kSingleFields[] = {"Host", "Origin", "Referer"};

// Whether the field is one of `name`.
bool IsField(std::string_view field, const char* name) {
    const size_t length = std::strlen(name);
    return field.size() > length && field[length] == ':' &&
           strncasecmp(field.data(), name, length) == 0;
}

// Whether a header line of the head is folded onto the one before it, has blanks before its
// colon, a line of the head holds a NUL byte or a CR that ends no line, or a field that may
// appear once appears again.
bool HasMalformedField(const CStdStr& head) {
    const std::string_view text(head);
    if (text.find('\0') != std::string_view::npos) {
        return true;
    }
    for (size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', cr + 1)) {
        if (cr + 1 >= text.size() || text[cr + 1] != '\n') {
            return true;
        }
    }
    bool seen[std::size(kSingleFields)] = {};
    // The request line is no header: start after its line end.
    for (size_t line = text.find("\r\n"); line != std::string_view::npos;) {
        line += 2;
        const size_t end = std::min(text.find("\r\n", line), text.size());
        const std::string_view field = text.substr(line, end - line);
        line = end < text.size() ? end : std::string_view::npos;
        if (field.empty()) {
            continue;
        }
        if (field.front() == ' ' || field.front() == '\t') {
            return true;
        }
        const size_t colon = field.find(':');
        if (colon != std::string_view::npos &&
            field.substr(0, colon).find_first_of(" \t") != std::string_view::npos) {
            return true;
        }
        for (size_t index = 0; index < std::size(kSingleFields); ++index) {
            if (IsField(field, kSingleFields[index]) && std::exchange(seen[index], true)) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

void CWebRequestReader::Feed(const char* data, size_t length) {
    // One request per connection: whatever follows it is not a new one.
    if (m_bDone || length == 0) {
        return;
    }
    if (m_bHeld) {
        m_strHeldBody.append(data, length);
        return;
    }
    if (m_bStreaming) {
        StreamBody(data, length);
        return;
    }
    if (m_nHeadLength == 0) {
        ReadHead(data, length);
        return;
    }
    if (static_cast<int64_t>(m_strText.size() + length) > m_nHeadLength + kMaxKeptRequest) {
        Refuse(WebReadRefusal::BodyTooLarge, CStdStr());
        return;
    }
    m_strText.append(data, length);
    DispatchWhenComplete();
}

void CWebRequestReader::ReadHead(const char* data, size_t length) {
    // Only the last three bytes kept can start the blank line with the new ones: every byte is
    // looked at once, whatever the pieces the head arrives in.
    const size_t kept = m_strText.size();
    const size_t searched = kept > 3 ? kept - 3 : 0;
    const size_t room = kMaxHead + 1 - std::min(kept, kMaxHead + 1);
    m_strText.append(data, std::min(length, room));
    const size_t head_end = m_strText.find("\r\n\r\n", searched);
    // A line ended by a bare LF never makes the blank line searched for: refused at once
    // rather than when the time for the head runs out.
    const size_t head_bytes = head_end == std::string::npos ? m_strText.size() : head_end + 4;
    for (size_t lf = m_strText.find('\n', kept); lf < head_bytes;
         lf = m_strText.find('\n', lf + 1)) {
        if (lf == 0 || m_strText[lf - 1] != '\r') {
            Refuse(WebReadRefusal::MalformedField, CStdStr());
            return;
        }
    }
    if (head_end == std::string::npos || head_end + 4 > kMaxHead) {
        if (m_strText.size() > kMaxHead || head_end != std::string::npos) {
            Refuse(WebReadRefusal::HeadTooLarge, CStdStr());
        }
        return;
    }
    const size_t head_length = head_end + 4;
    const CStdStr head(m_strText.substr(0, head_length));
    // What the head's read brought beyond the room the head had.
    const char* const rest = data + std::min(length, room);
    const size_t rest_length = length > room ? length - room : 0;
    if (HasMalformedField(head)) {
        Refuse(WebReadRefusal::MalformedField, head);
        return;
    }
    if (!m_sink.AdmitHead(head)) {
        Finish();
        return;
    }
    CStdStr encoding;
    const bool encoded = g_FindHttpHeader(head, "Transfer-Encoding", encoding);
    int64_t announced = 0;
    switch (AnnouncedLength(head, announced)) {
        case Announced::None:
            if (encoded) {
                // A body of unknown length is not read: taking the request as bodiless would
                // answer an upload with success.
                Refuse(WebReadRefusal::LengthRequired, head);
                return;
            }
            Finish();
            m_sink.OnRequest(head, CStdStr());
            return;
        case Announced::Invalid:
            Refuse(WebReadRefusal::BadLength, head);
            return;
        case Announced::Conflicting:
            Refuse(WebReadRefusal::ConflictingLength, head);
            return;
        case Announced::Valid:
            if (encoded) {
                Refuse(WebReadRefusal::ConflictingLength, head);
                return;
            }
            break;
    }
    m_nContentLength = announced;
    m_nHeadLength = static_cast<int64_t>(head_length);
    m_bSignedIn = announced > 0 && m_sink.CarriesSession(head);
    if (m_sink.StreamsBody(head, CStdStr(std::to_string(announced)))) {
        m_bStreaming = true;
        const CStdStr body_start(m_strText.substr(head_length));
        CStdStr().swap(m_strText);
        m_pause = m_bSignedIn ? std::chrono::milliseconds(0) : m_sink.BodyPause(head);
        if (m_pause.count() > 0) {
            // Nothing is read meanwhile: what is held is this read's rest.
            m_bHeld = true;
            m_strHeldBody = body_start;
            m_strHeldBody.append(rest, rest_length);
            return;
        }
        StreamBody(body_start.data(), body_start.size());
        if (!m_bDone && rest_length > 0) {
            StreamBody(rest, rest_length);
        }
        return;
    }
    if (announced > kMaxSessionlessBody && !m_bSignedIn) {
        Refuse(WebReadRefusal::SessionlessBody, head);
        return;
    }
    if (announced > kMaxKeptRequest) {
        Refuse(WebReadRefusal::BodyTooLarge, head);
        return;
    }
    m_strText.append(rest, rest_length);
    DispatchWhenComplete();
}

CWebRequestReader::Announced CWebRequestReader::AnnouncedLength(const CStdStr& head,
                                                                int64_t& length) {
    static constexpr std::string_view kName = "Content-Length:";
    const std::string_view text(head);
    Announced found = Announced::None;
    // The request line is no header: start after its line end.
    for (size_t line = text.find("\r\n"); line != std::string_view::npos;) {
        line += 2;
        const size_t end = std::min(text.find("\r\n", line), text.size());
        const std::string_view field = text.substr(line, end - line);
        line = end < text.size() ? end : std::string_view::npos;
        if (field.size() < kName.size() ||
            strncasecmp(field.data(), kName.data(), kName.size()) != 0) {
            continue;
        }
        // A line may carry a list: "Content-Length: 42, 42".
        std::string_view rest = field.substr(kName.size());
        while (true) {
            const size_t comma = std::min(rest.find(','), rest.size());
            std::string_view element = rest.substr(0, comma);
            const size_t first = element.find_first_not_of(" \t");
            const size_t last = element.find_last_not_of(" \t");
            element = first == std::string_view::npos ? std::string_view()
                                                      : element.substr(first, last - first + 1);
            int64_t number = 0;
            for (const char digit : element) {
                if (digit < '0' || digit > '9' ||
                    number > (std::numeric_limits<int64_t>::max() - (digit - '0')) / 10) {
                    return Announced::Invalid;
                }
                number = number * 10 + (digit - '0');
            }
            if (element.empty()) {
                return Announced::Invalid;
            }
            if (found == Announced::Valid && number != length) {
                return Announced::Conflicting;
            }
            found = Announced::Valid;
            length = number;
            if (comma == rest.size()) {
                break;
            }
            rest = rest.substr(comma + 1);
        }
    }
    return found;
}

void CWebRequestReader::StreamBody(const char* data, size_t length) {
    const int64_t take = std::min(static_cast<int64_t>(length), m_nContentLength - m_nBodyBytes);
    if (take > 0) {
        m_nBodyBytes += take;
        if (!m_sink.OnBodyPiece(data, static_cast<size_t>(take))) {
            m_bDone = true;
            return;
        }
    }
    if (m_nBodyBytes < m_nContentLength) {
        return;
    }
    m_bDone = true;
    m_sink.OnBodyEnd();
}

void CWebRequestReader::Resume() {
    if (!m_bHeld) {
        return;
    }
    m_bHeld = false;
    CStdStr held;
    held.swap(m_strHeldBody);
    // Fed even when empty: a body that had all arrived completes here.
    StreamBody(held.data(), held.size());
}

void CWebRequestReader::InputEnded() {
    if (!m_bStreaming || m_bDone || m_nBodyBytes >= m_nContentLength) {
        return;
    }
    m_bDone = true;
    m_sink.OnBodyCut();
}

void CWebRequestReader::TimeRanOut() {
    const Arrival arrival = RequestArrival();
    if (arrival != Arrival::Head && arrival != Arrival::Body) {
        return;
    }
    const CStdStr head(m_strText.substr(0, static_cast<size_t>(m_nHeadLength)));
    Refuse(WebReadRefusal::TimedOut, head);
}

void CWebRequestReader::DispatchWhenComplete() {
    const auto head_length = static_cast<size_t>(m_nHeadLength);
    const auto body_bytes = static_cast<int64_t>(m_strText.size() - head_length);
    if (body_bytes < m_nContentLength) {
        return;
    }
    const CStdStr head(m_strText.substr(0, head_length));
    const CStdStr body(m_strText.substr(head_length, static_cast<size_t>(m_nContentLength)));
    Finish();
    m_sink.OnRequest(head, body);
}

void CWebRequestReader::Refuse(WebReadRefusal why, const CStdStr& head) {
    Finish();
    m_sink.OnRefused(why, head);
}

void CWebRequestReader::Finish() {
    m_bDone = true;
    CStdStr().swap(m_strText);
}

CWebRequestReader::Arrival CWebRequestReader::RequestArrival() const {
    if (m_bDone) {
        return Arrival::Settled;
    }
    if (m_nHeadLength == 0) {
        return Arrival::Head;
    }
    return m_bStreaming || m_bSignedIn ? Arrival::Upload : Arrival::Body;
}

CWebRequestReader::ReadKind CWebRequestReader::Classify(const char* data, size_t length,
                                                        CStdStr& head) const {
    if (m_bDone || length == 0) {
        return ReadKind::Ignored;
    }
    // Only a first read is judged: a head in pieces, a body or a streamed body go as a whole.
    if (m_bStreaming || m_nHeadLength != 0 || !m_strText.empty()) {
        return ReadKind::Continuing;
    }
    const std::string_view bytes(data, length);
    const size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos || head_end + 4 > kMaxHead) {
        return ReadKind::Gathering;
    }
    head = CStdStr(std::string(bytes.substr(0, head_end + 4)));
    CStdStr value;
    if (g_FindHttpHeader(head, "Content-Length", value) ||
        g_FindHttpHeader(head, "Transfer-Encoding", value)) {
        return ReadKind::WithBody;
    }
    return ReadKind::Bodiless;
}
