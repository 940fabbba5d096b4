/*
 * Sends one prepared mail over SMTP, or only tests that a server can be reached and accepts the
 * login. The dialogue is strictly sequential: connect and read the greeting, EHLO, optionally
 * STARTTLS and a second EHLO, login, envelope, data and QUIT. Network steps after the name lookup
 * start as asynchronous operations but are waited for in runWithDeadline, so callers see blocking
 * calls with a time limit. Received bytes collect in m_received, from which rcvResponse takes
 * whole replies, and m_tlsActive decides whether traffic uses the TLS stream or the bare socket.
 * The destructor closes the connection.
 */
#include "events/mail_sender.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <string>

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>

#include "core/base64_helper.h"
#include "core/close_on_exec.h"

namespace SMailer {

namespace {

using boost::asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t kReadBytes = 2047;
// Reads spent on one reply before its rest is left unread.
constexpr int kMaxReadsPerReply = 100;
// Upper limit for the TLS farewell in closeTls, so that a long reply timeout does not hold up the
// destructor.
constexpr std::chrono::milliseconds kMaxCloseWait{5000};
// An EHLO reply lists a few dozen extensions at most.
constexpr std::size_t kMaxReplyLinesKept = 64;

// Receives the outcome of one asynchronous operation, with or without a byte count.
struct Completion {
    // Both pointers lead to locals of runWithDeadline, which therefore must not return before the
    // operation has called back.
    error_code* result;
    std::size_t* bytes;
    void operator()(const error_code& error, std::size_t transferred = 0) const {
        *result = error;
        *bytes = transferred;
    }
};

// The server reads up to the first line break, so breaks within the encoded text are removed and a
// single one is added at the end.
CStdStr loginLine(const CStdStr& text) {
    std::string encoded = MUtils::Base64Helper::encode(text);
    encoded.erase(std::remove_if(encoded.begin(), encoded.end(),
                                 [](char c) { return c == '\r' || c == '\n'; }),
                  encoded.end());
    return encoded + "\r\n";
}

// The final line of a reply is its code alone or the code followed by a blank.
bool isFinalLine(const std::string& line) {
    // "250-SIZE" announces more lines, while "250 OK" and a bare "250" end the reply.
    return line.size() == 3 || (line.size() > 3 && line[3] == ' ');
}

// An EHLO reply line that names the STARTTLS extension ("250-STARTTLS", "250 starttls").
bool namesStartTls(const std::string& line) {
    static const char kName[] = "STARTTLS";
    // sizeof counts the terminating zero, hence the -1: four characters of code and separator plus
    // eight of the name make 12 at least.
    if (line.size() < 4 + sizeof(kName) - 1) {
        return false;
    }
    for (std::size_t i = 0; i < sizeof(kName) - 1; ++i) {
        if (std::toupper(static_cast<unsigned char>(line[4 + i])) != kName[i]) {
            return false;
        }
    }
    // The name must end here or be followed by a blank, so "250-STARTTLSX" does not match.
    return line.size() == 4 + sizeof(kName) - 1 || line[4 + sizeof(kName) - 1] == ' ';
}

}  // namespace

MailSender::MailSender(const CStdStr& host, int port, bool useTls, bool needAuth,
                       const CStdStr& userName, const CStdStr& password)
    : m_host(host),
      m_port(port),
      m_userName(userName),
      m_password(password),
      m_needAuth(needAuth),
      m_useTls(useTls),
      m_socket(m_io) {
    // Without TLS there is no context, and starttls then refuses to run.
    if (m_useTls) {
        m_tlsContext =
            std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
        error_code error;
        m_tlsContext->set_default_verify_paths(error);
    }
}

MailSender::~MailSender() {
    // The close notification needs the socket open, so this comes before the socket is closed.
    closeTls();
    error_code ignored;
    m_socket.close(ignored);
    // A plain memset on memory about to be freed may be optimised away; this call is not.
    OPENSSL_cleanse(m_password.data(), m_password.size());
}

void MailSender::setTimeouts(std::chrono::milliseconds connectTimeout,
                             std::chrono::milliseconds replyTimeout) {
    m_connectTimeout = connectTimeout;
    m_replyTimeout = replyTimeout;
}

// Runs one asynchronous operation on the sender's own io_context. When the deadline
// passes first, the socket is closed so that the operation ends, and the connection is
// dead from then on.
template <typename Start>
error_code MailSender::runWithDeadline(std::chrono::steady_clock::duration timeout, Start&& start,
                                       std::size_t* transferred) {
    // would_block marks an operation that has not finished; Completion overwrites it with the real
    // outcome.
    error_code result = boost::asio::error::would_block;
    std::size_t bytes = 0;
    start(Completion{&result, &bytes});
    // An io_context that ran out of work stays stopped, so it has to be restarted before each run.
    m_io.restart();
    m_io.run_for(timeout);
    if (result == boost::asio::error::would_block) {
        error_code ignored;
        m_socket.close(ignored);
        m_io.restart();
        // Closing the socket aborts the operation, but its handler still has to run while result
        // and bytes exist. Without this run it would later write to a stack frame that is gone.
        m_io.run();
        // Replaces whatever the aborted handler reported, so callers can tell a timeout from other
        // errors.
        result = boost::asio::error::timed_out;
    }
    if (transferred != nullptr) {
        *transferred = bytes;
    }
    return result;
}

// Says goodbye only if the handshake was completed and the socket is still open. The context is
// released as well, so starttls returns false afterwards.
void MailSender::closeTls() {
    if (m_tlsStream && m_tlsActive && m_socket.is_open()) {
        // Send our close notification without waiting for the server's.
        error_code ignored;
        // With receiving shut down, the wait for the server's notification ends at once instead of
        // using up the time limit.
        m_socket.shutdown(tcp::socket::shutdown_receive, ignored);
        runWithDeadline(std::min(m_replyTimeout, kMaxCloseWait),
                        [this](Completion done) { m_tlsStream->async_shutdown(done); });
    }
    m_tlsStream.reset();
    m_tlsActive = false;
    m_tlsContext.reset();
}

// Stops at the first step that fails and puts that step, with the server's answer where there is
// one, into errorText. Without a mail it returns false and leaves errorText as it was.
bool MailSender::sendMail(CStdStr& errorText) {
    if (m_mail == nullptr) {
        return false;
    }
    const CStdStr firstAddress = m_mail->getFirstReceiverAddress();
    errorText.clear();
    CStdStr reply;

    if (!conn()) {
        errorText.Format("Mail to %s failed, %s.", firstAddress, "connect to server error");
        return false;
    }
    if (!hello(reply)) {
        errorText.Format("Mail to %s failed, %s: %s", firstAddress, "hello to server error", reply);
        return false;
    }
    if (m_useTls) {
        if (!starttls(reply)) {
            // A withheld login is a decision made on this side, so it gets its own text instead of
            // being reported as a protocol error.
            if (!m_loginWithheld.empty()) {
                errorText = withheldText(firstAddress);
                return false;
            }
            errorText.Format("Mail to %s failed, %s: %s", firstAddress, "starttls error", reply);
            return false;
        }
        // What the server announced before TLS no longer counts once the connection is encrypted,
        // so it is asked again.
        if (!hello(reply)) {
            errorText.Format("Mail to %s failed, %s: %s", firstAddress, "hello to server error",
                             reply);
            return false;
        }
    }
    if (loginDue() && !login(reply)) {
        if (!m_loginWithheld.empty()) {
            errorText = withheldText(firstAddress);
            return false;
        }
        errorText.Format("Mail to %s failed, %s: %s", firstAddress, "login to server error", reply);
        return false;
    }
    if (!sendHeader(reply)) {
        errorText.Format("Mail to %s failed, %s: %s", firstAddress, "send header to server error",
                         reply);
        return false;
    }
    if (!sendContent()) {
        errorText.Format("Mail to %s failed, %s.", firstAddress, "send content to server error");
        return false;
    }
    if (!sendEnd(reply)) {
        errorText.Format("Mail to %s failed, %s: %s", firstAddress, "send end to server error. ",
                         reply);
        return false;
    }
    // The server has taken the mail; how it answers QUIT changes nothing about that.
    quit();
    return true;
}

// Runs the same dialogue as sendMail up to the login but needs no mail. Here the answer to QUIT
// counts: without a 221 the test fails.
bool MailSender::testSmtp() {
    CStdStr reply;
    if (!conn() || !hello(reply)) {
        return false;
    }
    if (m_useTls && (!starttls(reply) || !hello(reply))) {
        return false;
    }
    if (loginDue() && !login(reply)) {
        return false;
    }
    return quit();
}

bool MailSender::conn() {
    // Only the low 16 bits of the port are used, so 65561 would become 25.
    const CStdStr where = m_host + " port " + CStdStr(std::to_string(m_port & 0xFFFF));
    tcp::resolver resolver(m_io);
    const auto endpoints = resolver.resolve(tcp::v4(), m_host, std::to_string(m_port & 0xFFFF),
                                            tcp::resolver::numeric_service, m_lastResult);
    if (m_lastResult || endpoints.empty()) {
        m_connectFailure = "the host name " + m_host + " has no address";
        return false;
    }
    // Only the first IPv4 address of the host is tried.
    const tcp::endpoint endpoint = *endpoints.begin();
    // async_connect would open a closed socket by itself, so it is opened beforehand through
    // g_OpenCloseOnExec.
    if (!m_socket.is_open()) {
        g_OpenCloseOnExec(m_socket, endpoint.protocol(), m_lastResult);
        if (m_lastResult) {
            m_connectFailure = "no connection could be opened: " + CStdStr(m_lastResult.message());
            return false;
        }
    }
    m_lastResult = runWithDeadline(
        m_connectTimeout, [&](Completion done) { m_socket.async_connect(endpoint, done); });
    if (m_lastResult == boost::asio::error::connection_refused) {
        m_connectFailure = "nothing listens at " + where + " (the connection was refused)";
    } else if (m_lastResult == boost::asio::error::timed_out) {
        // The division drops fractions: 2500 milliseconds are reported as 2 seconds.
        m_connectFailure = "no answer from " + where + " within " +
                           CStdStr(std::to_string(m_connectTimeout.count() / 1000)) + " seconds";
    } else if (m_lastResult) {
        m_connectFailure =
            "the connection to " + where + " failed: " + CStdStr(m_lastResult.message());
    }
    if (m_lastResult) {
        return false;
    }
    CStdStr greeting;
    // The server speaks first. If its greeting is not a 220, the result is false although
    // m_lastResult holds no error, and m_connectFailure is not updated.
    return rcvResponse("220", greeting);
}

bool MailSender::hello(CStdStr& reply) {
    // The zeroed buffer with one byte held back keeps the name terminated even if gethostname cuts
    // it.
    char localName[10240] = {};
    if (gethostname(localName, sizeof(localName) - 1) != 0) {
        return false;
    }
    if (!sendRequest(send_helo_cmd, CStdStr("EHLO ") + localName + "\r\n")) {
        return false;
    }
    if (rcvResponse("250", reply)) {
        // The extensions are read from the lines that rcvResponse has just kept, before the next
        // reply replaces them.
        m_offersStartTls = std::any_of(m_replyLines.begin(), m_replyLines.end(), namesStartTls);
        return true;
    }
    // A server that turns EHLO down gets the older HELO, whose reply lists no extensions.
    m_offersStartTls = false;
    if (!sendRequest(send_helo_cmd, CStdStr("HELO ") + localName + "\r\n")) {
        return false;
    }
    return rcvResponse("250", reply);
}

CStdStr MailSender::withheldText(const CStdStr& firstAddress) const {
    CStdStr text;
    text.Format("Mail to %s not sent through mail server %s:%d: %s.", firstAddress, m_host, m_port,
                m_loginWithheld);
    return text;
}

// Turns the open connection into a TLS one and checks the server's certificate against m_host. The
// reply is filled if the server declined or its certificate was refused; it stays empty after
// other handshake failures such as a timeout.
bool MailSender::starttls(CStdStr& reply) {
    if (!m_tlsContext) {
        return false;
    }
    if (!sendRequest(send_starttls_cmd, "STARTTLS\r\n")) {
        return false;
    }
    if (!rcvResponse("220", reply)) {
        // An answer other than 220 is the server's no: the login that was due never happens.
        if (!reply.empty() && loginDue()) {
            m_loginWithheld = kNoTlsOffered;
        }
        return false;
    }
    // Bytes that arrived in clear text after the 220 must not pass for replies under TLS.
    m_received.clear();

    m_tlsStream = std::make_unique<TlsStream>(m_socket, *m_tlsContext);
    SSL* session = m_tlsStream->native_handle();
    error_code notAnAddress;
    boost::asio::ip::make_address(m_host, notAnAddress);
    // A host name is sent to the server for its choice of certificate and must match the
    // certificate. Server name indication does not take IP addresses, so a literal address is only
    // compared with the addresses in the certificate.
    if (notAnAddress) {
        SSL_set_tlsext_host_name(session, m_host.c_str());
        SSL_set1_host(session, m_host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), m_host.c_str());
    }
    m_tlsStream->set_verify_mode(boost::asio::ssl::verify_peer);
    const bool allowSelfSigned = m_allowSelfSigned;
    // The return value decides on each verification result. The one exception, made when
    // m_allowSelfSigned is set, is a server certificate that signed itself; other errors, such as
    // a wrong name or an expired date, still end the handshake.
    m_tlsStream->set_verify_callback(
        [allowSelfSigned](bool preverified, boost::asio::ssl::verify_context& context) {
            if (preverified) {
                return true;
            }
            return allowSelfSigned && X509_STORE_CTX_get_error(context.native_handle()) ==
                                          X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT;
        });

    m_lastResult = runWithDeadline(m_replyTimeout, [this](Completion done) {
        m_tlsStream->async_handshake(boost::asio::ssl::stream_base::client, done);
    });
    if (m_lastResult) {
        // Tells a refused certificate from other reasons why the handshake broke off.
        const long verifyResult = SSL_get_verify_result(session);
        if (verifyResult != X509_V_OK) {
            reply = CStdStr("server certificate refused: ") +
                    X509_verify_cert_error_string(verifyResult);
        }
        return false;
    }
    // Set only after a complete handshake, since sendRequest and readSome switch to the TLS stream
    // from here on.
    m_tlsActive = true;
    return true;
}

// User name and password travel merely base64-encoded, so without TLS they are sent only if
// m_allowPlainAuth permits it.
bool MailSender::login(CStdStr& reply) {
    if (!m_tlsActive && !m_allowPlainAuth) {
        // If the server does list STARTTLS, the lack of encryption comes from this side's
        // settings; otherwise the server offered none.
        m_loginWithheld = m_offersStartTls ? kTlsTurnedOff : kNoTlsOffered;
        reply = m_loginWithheld;
        return false;
    }
    // Only the reply tells whether the server is ready for the login.
    sendRequest(send_auth_cmd, "AUTH LOGIN\r\n");
    if (!rcvResponse("334", reply)) {
        return false;
    }
    // The server prompts twice with 334, first for the name and then for the password; 235
    // confirms the login.
    if (!sendRequest(send_username, loginLine(m_userName)) || !rcvResponse("334", reply)) {
        return false;
    }
    return sendRequest(send_password, loginLine(m_password)) && rcvResponse("235", reply);
}

bool MailSender::sendHeader(CStdStr& reply) {
    if (!sendRequest(send_mail_cmd, "MAIL FROM: " + m_mail->getSenderAddress() + "\r\n") ||
        !rcvResponse("250", reply)) {
        return false;
    }
    // Each receiver must be accepted with 250. One refusal ends the attempt before DATA, so no
    // receiver gets the mail.
    for (m_mail->traverseReceiver(); m_mail->hasMoreReceiver();) {
        if (!sendRequest(send_rcpt_cmd, "RCPT TO: " + m_mail->nextReceiverAddress() + "\r\n") ||
            !rcvResponse("250", reply)) {
            return false;
        }
    }
    if (!sendRequest(send_data_cmd, "DATA\r\n") || !rcvResponse("354", reply)) {
        return false;
    }
    // No reply is read here: after 354 the server stays silent until the closing dot. getHeader
    // moves the receiver cursor, which the loop above no longer needs.
    return sendRequest(send_header, m_mail->getHeader());
}

bool MailSender::sendContent() {
    // Each part is rendered just before it is written, so attachments are read from disk during
    // the transfer.
    for (m_mail->traverseContent(); m_mail->hasMoreContent();) {
        if (!sendRequest(send_content, m_mail->nextContent())) {
            return false;
        }
    }
    return true;
}

bool MailSender::sendEnd(CStdStr& reply) {
    // This 250 answers the whole DATA text and means that the server has taken the mail.
    return sendRequest(send_end, m_mail->getEnd()) && rcvResponse("250", reply);
}

bool MailSender::quit() {
    CStdStr reply;
    return sendRequest(send_quit_cmd, "QUIT\r\n") && rcvResponse("221", reply);
}

// The time limit covers the complete text, so a large attachment has to go out within one
// m_replyTimeout. The text is not copied, which works because the write is over when
// runWithDeadline returns.
bool MailSender::sendRequest(Operaion /*operation*/, const CStdStr& text) {
    std::size_t written = 0;
    const error_code error = runWithDeadline(
        m_replyTimeout,
        [&](Completion done) {
            if (m_tlsActive) {
                boost::asio::async_write(*m_tlsStream, boost::asio::buffer(text), done);
            } else {
                boost::asio::async_write(m_socket, boost::asio::buffer(text), done);
            }
        },
        &written);
    return !error && written == text.size();
}

bool MailSender::readSome(std::chrono::steady_clock::time_point deadline) {
    // The deadline belongs to the whole reply, so a server that sends a few bytes at a time cannot
    // extend it.
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) {
        return false;
    }
    char buffer[kReadBytes];
    std::size_t count = 0;
    const error_code error = runWithDeadline(
        left,
        [&](Completion done) {
            if (m_tlsActive) {
                m_tlsStream->async_read_some(boost::asio::buffer(buffer), done);
            } else {
                m_socket.async_read_some(boost::asio::buffer(buffer), done);
            }
        },
        &count);
    if (error || count == 0) {
        return false;
    }
    m_received.append(buffer, count);
    return true;
}

// Reads one whole reply, continuation lines included; its first line's code decides.
bool MailSender::rcvResponse(const CStdStr& expectedCode, CStdStr& reply) {
    // The reply is filled only when a different code arrives. It stays empty on success and when
    // reading fails, which starttls uses to tell a refusal from a lost connection.
    reply.clear();
    m_replyLines.clear();
    const auto deadline = std::chrono::steady_clock::now() + m_replyTimeout;
    std::string firstLine;
    bool haveFirstLine = false;
    bool complete = false;
    for (int reads = 0; !complete;) {
        std::size_t end;
        // Stops at the final line and leaves later bytes in m_received for the next call. From
        // "250-mx" and "250 OK" the loop takes both lines and is then complete.
        while (!complete && (end = m_received.find('\n')) != std::string::npos) {
            std::string line = m_received.substr(0, end);
            m_received.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            if (!haveFirstLine) {
                firstLine = line;
                haveFirstLine = true;
            }
            complete = isFinalLine(line);
            // Lines beyond the limit are still consumed, but not kept.
            if (m_replyLines.size() < kMaxReplyLinesKept) {
                m_replyLines.push_back(std::move(line));
            }
        }
        if (complete) {
            break;
        }
        if (reads == kMaxReadsPerReply) {
            // If no line break has come by then, the raw bytes stand in for the first line.
            if (!haveFirstLine) {
                firstLine = m_received;
            }
            break;
        }
        if (!readSome(deadline)) {
            return false;
        }
        ++reads;
    }
    // Compares exactly three characters, so "250-mx" and "250 OK" both match "250".
    if (firstLine.size() >= 3 && firstLine.compare(0, 3, expectedCode) == 0) {
        return true;
    }
    reply = firstLine;
    return false;
}

ErrorMessage& ErrorMessage::getInstance() {
    static ErrorMessage instance;
    return instance;
}

// The response texts are keyed by the code that was expected, not by the one received, which is
// why 220 leads to a connect error.
ErrorMessage::ErrorMessage()
    : m_requests{{MailSender::send_helo_cmd, "Send HELO cmd error"},
                 {MailSender::send_auth_cmd, "Send AUTH cmd error"},
                 {MailSender::send_username, "Send user name error"},
                 {MailSender::send_password, "Send user password error"},
                 {MailSender::send_mail_cmd, "Send MAIL FROM cmd error"},
                 {MailSender::send_rcpt_cmd, "Send RCPT TO cmd error"},
                 {MailSender::send_data_cmd, "Send DATA cmd error"},
                 {MailSender::send_header, "Send mail header error"},
                 {MailSender::send_content, "Send mail content error"},
                 {MailSender::send_end, "Send mail end error"},
                 {MailSender::send_quit_cmd, "Send QUIT cmd error"}},
      m_responses{
          {"220", "Server connect error"},        {"250", "General server error"},
          {"334", "Server authentication error"}, {"235", "Password error"},
          {"354", "Server not ready for data"},   {"221", "Server didn't terminate session"}} {}

CStdStr ErrorMessage::request(MailSender::Operaion operation) {
    // A lookup with [] in a standard map inserts missing keys, so even reading needs the lock. The
    // text is returned as a copy and can be used after the lock is released.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests[operation];
}

CStdStr ErrorMessage::response(const CStdStr& code) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_responses[code];
}

}  // namespace SMailer
