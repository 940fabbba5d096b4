/*
 * Builds the text of a MIME mail for the SMTP client. MailInfo holds the sender, receivers,
 * subject and pointers to the parts; MailWrapper turns them into a header, one block per part and
 * a closing block. Receivers and parts are walked with cursors: a traverse call starts the walk,
 * and the matching hasMore call must be true before each next call. The parts encode their bodies
 * as base64 when asked for them, so attachments are read only at that moment.
 */
#include "events/mail_message.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/base64_helper.h"

// The result points into the argument, so it lives no longer than that string. "/a/b.txt" gives
// "b.txt", "///" gives "/", and an empty path comes back as it is.
const char* base_name(const char* path) {
    const char* result = path;
    const char* scan = path;
    while (*scan != '\0') {
        if (*scan != '/') {
            ++scan;
            continue;
        }
        while (*scan == '/') {
            ++scan;
        }
        if (*scan == '\0') {
            // Only a path made of slashes keeps one of them; otherwise the trailing run
            // stays with the last component.
            if (*result == '/') {
                result = scan - 1;
            }
            break;
        }
        result = scan;
    }
    return result;
}

char* base_filename(char* destination, const char* path) {
    std::strcpy(destination, base_name(path));
    return destination;
}

namespace SMailer {

namespace {

const char kCrLf[] = "\r\n";

// Header values and envelope addresses may carry client-chosen text (file names, user
// notes); a line break in them would start a header or an SMTP command of its own.
CStdStr singleLine(const CStdStr& text) {
    CStdStr line;
    line.reserve(text.size());
    for (char c : text) {
        if (c != '\r' && c != '\n') {
            line += c;
        }
    }
    return line;
}

CStdStr encodeBase64(const std::string& bytes) { return MUtils::Base64Helper::encode(bytes); }

// UTF-8 continuation bytes have the bits 10 on top: 0xA9 is one, while the lead byte 0xC3 is not.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the longest prefix of at most maxBytes that does not end inside a UTF-8
// sequence; bytes that are no valid UTF-8 are cut where they fall.
std::size_t characterPrefix(const CStdStr& text, std::size_t start, std::size_t maxBytes) {
    if (text.size() - start <= maxBytes) {
        return text.size() - start;
    }
    std::size_t length = maxBytes;
    // Looks at the first byte after the cut and steps back while it belongs to a character begun
    // earlier. With the bytes 61 C3 A9 and a limit of 2, the byte at 2 is a continuation, so the
    // prefix shrinks to 1.
    while (length > 0 && isContinuationByte(text[start + length])) {
        --length;
    }
    // A length of 0 would keep the loop in getSubject from moving on, so a run of continuation
    // bytes is cut at the limit instead.
    return length > 0 ? length : maxBytes;
}

CStdStr encodedWord(const CStdStr& bytes) { return "=?UTF-8?B?" + encodeBase64(bytes) + "?="; }

}  // namespace

MimeContent::MimeContent(const CStdStr& content) : m_content(content) {}

CStdStr MimeContent::getDisposition() const { return CStdStr(); }

TextPlainContent::TextPlainContent(const CStdStr& text, const CStdStr& charset)
    : MimeContent(text), m_charset(charset) {}

CStdStr TextPlainContent::getType() const { return "text/plain; charset=" + m_charset; }

CStdStr TextPlainContent::getTransEncoding() const { return "base64"; }

CStdStr TextPlainContent::getContent() { return encodeBase64(m_content); }

TextHtmlContent::TextHtmlContent(const CStdStr& text, const CStdStr& charset)
    : MimeContent(text), m_charset(charset) {}

CStdStr TextHtmlContent::getType() const { return "text/html; charset=" + m_charset; }

CStdStr TextHtmlContent::getTransEncoding() const { return "base64"; }

CStdStr TextHtmlContent::getContent() { return encodeBase64(m_content); }

// The name shown to the receiver is taken once from the path; the file itself is not touched until
// getContent.
AppOctStrmContent::AppOctStrmContent(const CStdStr& filePath)
    : MimeContent(CStdStr()), m_filePath(filePath), m_baseName(base_name(filePath.c_str())) {}

CStdStr AppOctStrmContent::getType() const {
    return "application/octet-stream; name=\"" + m_baseName + "\"";
}

CStdStr AppOctStrmContent::getDisposition() const {
    return "attachment; charset=utf-8; filename=\"" + m_baseName + "\"";
}

CStdStr AppOctStrmContent::getTransEncoding() const { return "base64"; }

// Gives an empty body if the file is missing, too large, unreadable or shorter than expected, and
// the part is then still sent with its headers. A file of exactly kMaxAttachmentBytes is accepted.
CStdStr AppOctStrmContent::getContent() {
    // Drops the result of an earlier call, so that a failure now cannot return old data.
    m_content.clear();
    std::error_code error;
    const std::filesystem::path path(m_filePath.c_str());
    // Keeps directories and pipes out; opening a pipe could block until a writer appears.
    if (!std::filesystem::is_regular_file(path, error)) {
        return m_content;
    }
    const auto size = std::filesystem::file_size(path, error);
    if (error || size > static_cast<std::uintmax_t>(kMaxAttachmentBytes)) {
        return m_content;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return m_content;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that shrank after its size was taken gives fewer bytes and is dropped whole rather
    // than sent with a tail of zeros.
    if (static_cast<std::uintmax_t>(file.gcount()) != size) {
        return m_content;
    }
    m_content = encodeBase64(bytes);
    return m_content;
}

// These are the values of the X-Priority header, where a lower number is more urgent. MailInfo
// copies normal as its default, so a MailInfo must not be created before these strings are
// initialised.
const CStdStr Priority::important = "1";
const CStdStr Priority::normal = "3";
const CStdStr Priority::trivial = "5";

void MailInfo::addReceiver(const CStdStr& name, const CStdStr& address) {
    m_receivers.emplace(name, address);
}

// Clearing invalidates a receiver cursor that stands on an entry, so a MailWrapper in the middle
// of a walk has to call traverseReceiver again. The arguments must not refer to strings inside the
// map.
void MailInfo::setReceiver(const CStdStr& name, const CStdStr& address) {
    m_receivers.clear();
    m_receivers.emplace(name, address);
}

CStdStr MailInfo::getSubject() {
    if (m_subject.size() > kMaxSubjectBytes) {
        m_subject.resize(characterPrefix(m_subject, 0, kMaxSubjectBytes));
    }
    // Plain ASCII goes out readable and only loses its line breaks; in the encoded forms below,
    // base64 hides them.
    if (!HasMultiBytes(m_subject.data(), m_subject.size())) {
        return singleLine(m_subject);
    }
    if (m_subject.size() <= kEncodedWordBytes) {
        return encodedWord(m_subject);
    }
    // Folded into encoded words of whole characters; the header line ends the last one.
    CStdStr folded;
    // Forty bytes become 56 base64 characters and, with the 12 of the frame, a word of 68, within
    // the 75 that an encoded word may have. A subject of 30 three-byte characters is split into
    // 39, 39 and 12 bytes.
    for (std::size_t start = 0; start < m_subject.size();) {
        const std::size_t length = characterPrefix(m_subject, start, kEncodedWordBytes);
        if (start > 0) {
            // A line break followed by a blank continues the header; readers drop the gap between
            // adjacent encoded words, so the text joins up again.
            folded += "\r\n ";
        }
        folded += encodedWord(m_subject.substr(start, length));
        start += length;
    }
    return folded;
}

bool MailInfo::HasMultiBytes(const char* bytes, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        // The cast matters where char is signed, since bytes from 0x80 up would be negative there.
        if (static_cast<unsigned char>(bytes[i]) >= 0x80) {
            return true;
        }
    }
    return false;
}

const CStdStr MailWrapper::_mailer_name = "TulmFTP Mailer";
// A fixed boundary works because the part types here send base64, whose alphabet has no '#'.
const CStdStr MailWrapper::_boundary = "#BOUNDARY#";

// Both cursors start at the end, so the hasMore calls answer false until a traverse call is made.
// The pointer must not be null.
MailWrapper::MailWrapper(MailInfo* mail)
    : m_mail(mail),
      m_receiverCursor(mail->getReceivers().end()),
      m_contentCursor(mail->getMimeContents().end()) {}

CStdStr MailWrapper::getSenderAddress() const {
    return "<" + singleLine(m_mail->getSenderAddress()) + ">";
}

CStdStr MailWrapper::prepareName(const CStdStr& name) const {
    if (name.empty()) {
        return CStdStr();
    }
    // The blank at the end separates the name from the address that callers append.
    return "\"" + singleLine(name) + "\" ";
}

CStdStr MailWrapper::prepareFrom() const {
    return prepareName(m_mail->getSenderName()) + getSenderAddress();
}

CStdStr MailWrapper::prepareTo() {
    // Folded between receivers before a line passes 998 characters, the longest line servers
    // take; a few dozen receivers on one line reach it.
    constexpr size_t kFoldAt = 998;
    CStdStr to;
    size_t line = std::strlen("To: ");
    for (traverseReceiver(); hasMoreReceiver();) {
        // The name is read first because nextReceiverAddress moves the cursor on.
        CStdStr receiver = prepareName(m_receiverCursor->first);
        receiver += nextReceiverAddress();
        if (!to.empty()) {
            // The 2 stands for the comma and blank. At 960 characters, a receiver of 40 would make
            // 1002, so it starts a new line.
            if (line + 2 + receiver.size() > kFoldAt) {
                to += ",\r\n ";
                // The new line already holds the blank that marks it as a continuation.
                line = 1;
            } else {
                to += ", ";
                line += 2;
            }
        }
        to += receiver;
        line += receiver.size();
    }
    return to;
}

CStdStr MailWrapper::prepareDate() const {
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const long offset = local.tm_gmtoff;
    const long magnitude = std::labs(offset);
    CStdStr date;
    // The sign is printed apart from the magnitude, so both parts stay positive: an offset of
    // -12600 seconds gives "-0330". The fixed English names keep the date independent of the
    // locale.
    date.Format("%s, %02d %s %d %02d:%02d:%02d %c%02ld%02ld", kDays[local.tm_wday], local.tm_mday,
                kMonths[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
                local.tm_sec, offset < 0 ? '-' : '+', magnitude / 3600, magnitude % 3600 / 60);
    return date;
}

CStdStr MailWrapper::getHeader() {
    CStdStr header;
    header += "From: " + prepareFrom() + kCrLf;
    header += "To: " + prepareTo() + kCrLf;
    header += "Date: " + prepareDate() + kCrLf;
    const CStdStr replyTo = singleLine(m_mail->getReplyTo());
    if (!replyTo.empty()) {
        header += "Reply-to: \"" + replyTo + "\" <" + replyTo + ">" + kCrLf;
    }
    header += "Subject: " + m_mail->getSubject() + kCrLf;
    header += "X-Mailer: " + _mailer_name + kCrLf;
    header += "X-Priority: " + singleLine(m_mail->getPriority()) + kCrLf;
    header += CStdStr("MIME-Version: 1.0") + kCrLf;
    header += "Content-type: multipart/mixed; boundary=\"" + _boundary + "\"" + kCrLf;
    // The empty line ends the mail header; the parts follow it.
    header += kCrLf;
    return header;
}

void MailWrapper::traverseReceiver() { m_receiverCursor = m_mail->getReceivers().begin(); }

bool MailWrapper::hasMoreReceiver() const {
    return m_receiverCursor != m_mail->getReceivers().end();
}

CStdStr MailWrapper::nextReceiverAddress() {
    const CStdStr address = "<" + singleLine(m_receiverCursor->second) + ">";
    ++m_receiverCursor;
    return address;
}

// Gives the bare address, without angle brackets, of the receiver whose name sorts first, and
// leaves the cursor alone.
CStdStr MailWrapper::getFirstReceiverAddress() const {
    const auto& receivers = m_mail->getReceivers();
    if (receivers.empty()) {
        return CStdStr();
    }
    return singleLine(receivers.begin()->second);
}

void MailWrapper::traverseContent() { m_contentCursor = m_mail->getMimeContents().begin(); }

bool MailWrapper::hasMoreContent() const {
    return m_contentCursor != m_mail->getMimeContents().end();
}

CStdStr MailWrapper::nextContent() {
    MimeContent* part = *m_contentCursor;
    ++m_contentCursor;
    m_content = "--" + _boundary + kCrLf;
    m_content += "Content-Type: " + singleLine(part->getType()) + kCrLf;
    const CStdStr disposition = singleLine(part->getDisposition());
    if (!disposition.empty()) {
        m_content += "Content-Disposition: " + disposition + kCrLf;
    }
    m_content += "Content-Transfer-Encoding: " + singleLine(part->getTransEncoding()) + kCrLf;
    m_content += kCrLf;
    // The body may be a whole file. The line breaks after it put the next boundary at the start of
    // a line.
    m_content += part->getContent() + kCrLf + kCrLf;
    return m_content;
}

CStdStr MailWrapper::getEnd() const {
    // The closing boundary ends the last part, and the line with a single dot ends the SMTP DATA
    // text. Base64 has no dot, so the bodies of the part types here cannot end it early.
    return CStdStr(kCrLf) + "--" + _boundary + "--" + kCrLf + "." + kCrLf;
}

}  // namespace SMailer
