/*
 * Drives one TLS connection to a relay gateway through two phases that share a socket and a
 * recursive mutex. The login is a chain of asynchronous handlers on the strand: connect, handshake
 * with certificate check, then AUTH, CODE and PASS, or TEST alone, with an "OK" needed before the
 * next step. After PASS succeeds, requests and keep-alives go through one synchronous exchange
 * that holds the mutex from write to reply, so replies cannot be mixed up between threads. A
 * silent gateway fails the link, and closing is marked first and carried out on the strand once
 * the mutex is free.
 */
#include "domain/gateway_client.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "config/admin_option_manager.h"
#include "config/option_table.h"
#include "config/system_log.h"
#include "core/close_on_exec.h"
#include "core/digest_equals.h"
#include "core/global_function.h"
#include "domain/gateway_registration.h"
#include "domain/listener_table.h"
#include "domain/port_listener.h"

namespace ssl = boost::asio::ssl;

namespace {

constexpr int kSystemLogError = 2;
constexpr std::size_t kAddReplyLimit = 128;
constexpr std::size_t kRemoveReplyLimit = 128;
constexpr std::size_t kShortReplyLimit = 16;
constexpr std::size_t kLongReplyLimit = 512;
constexpr auto kCheckPoll = std::chrono::milliseconds(20);
// Bounds the loop in DiscardPending. With its 4096-byte chunks, 16 full reads give exactly 65536
// and still pass; the 17th makes 69632 and the gateway counts as flooding.
constexpr std::size_t kMostDiscarded = 64 * 1024;

void AddToSysLog(const CStdStr& text) {
    // Without a log object the text is dropped, so a link can also run where no CSystemLog has
    // been set up.
    if (CSingletonBase<CSystemLog>::exists()) {
        CSingletonBase<CSystemLog>::instance()->AddLog(kSystemLogError, text);
    }
}

// Lower-case hex digits only, so "AB:CD..." and "abcd..." name the same certificate.
std::string NormaliseFingerprint(const CStdStr& text) {
    std::string digits;
    for (const char c : text) {
        // The cast matters: isspace and tolower are undefined for negative char values, which
        // bytes above 127 can be. Characters other than colons and white space are kept, so a
        // fingerprint with a stray character matches no certificate.
        if (c == ':' || std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return digits;
}

// Depth 0 is the certificate the peer presents for itself; its issuers have depth 1 and up.
bool IsLeaf(ssl::verify_context& context) {
    return X509_STORE_CTX_get_error_depth(context.native_handle()) == 0;
}

// The SHA-256 of the certificate being checked, in lower-case hex; empty when it cannot be had.
std::string CurrentFingerprint(ssl::verify_context& context) {
    X509* certificate = X509_STORE_CTX_get_current_cert(context.native_handle());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
        return std::string();
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first: byte 0xAB gives index 10, 'a', then index 11, 'b'. The 32 bytes of a
        // SHA-256 become 64 digits, the form NormaliseFingerprint gives a pinned fingerprint.
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

// The administration port and secure flag announced to the gateway.
void AdminSite(int& port, int& secure) {
    // These values stand when no option manager exists: the global port, announced as not secure.
    port = g_AdminPort;
    secure = 0;
    if (CSingletonBase<CAdminOptionManager>::exists()) {
        CAdminOptionManager* options = CSingletonBase<CAdminOptionManager>::instance();
        port = options->GetOptionVal(AdminOption::HttpPort);
        secure = options->GetOptionVal(AdminOption::HttpSecure);
    }
}

}  // namespace

// Indexed by the Command enum, so both must keep the same order: CMD_KEEP is 7 and entry 7 is
// "KEEP". Entry 0 belongs to CMD_NONE.
const char* const GatewayClient::m_strCommand[] = {"",     "AUTH", "CODE", "PASS", "ADDP", "DELP",
                                                   "GWIP", "KEEP", "TEST", "HTTP", "INFO"};

std::shared_ptr<GatewayClient> GatewayClient::Create(boost::asio::io_context& io,
                                                     const CStdStr& host, const CStdStr& port,
                                                     const CStdStr& password, bool test,
                                                     const CStdStr& fingerprint,
                                                     const GatewayTimings& timings,
                                                     const GatewayCertificateEvents& events) {
    // Construction and start are separate because Start calls shared_from_this, which works only
    // once a shared_ptr owns the object. The link returned may already be in the failed state,
    // when the host or port was not usable.
    auto link = std::make_shared<GatewayClient>(PrivateTag{}, io, host, port, password, test,
                                                fingerprint, timings, events);
    link->Start();
    return link;
}

GatewayClient::GatewayClient(PrivateTag, boost::asio::io_context& io, const CStdStr& host,
                             const CStdStr& port, const CStdStr& password, bool test,
                             const CStdStr& fingerprint, const GatewayTimings& timings,
                             const GatewayCertificateEvents& events)
    : m_io(io),
      m_sslContext(ssl::context::tlsv12_client),
      m_sslStream(io, m_sslContext),
      m_strand(boost::asio::make_strand(io)),
      m_closeTimer(io),
      m_keepAliveTimer(io),
      m_loginTimer(io),
      m_strGatewayIp(host),
      m_strPort(port),
      m_strPassword(password),
      m_strFingerprint(NormaliseFingerprint(fingerprint)),
      m_bTest(test),
      m_timings(timings),
      m_certificateEvents(events) {}

GatewayClient::~GatewayClient() = default;

// Checks the host and port, sets up the certificate check and begins the connect. When a check
// fails, no operation has been started, so the only trace is the failed state, which
// CheckReturnValue sees on its first look.
void GatewayClient::Start() {
    boost::system::error_code error;
    // Parses literal addresses only; a host name is an error here and is not resolved.
    const auto address = boost::asio::ip::make_address(m_strGatewayIp.c_str(), error);
    const int port = g_StrToInt(m_strPort, -1);
    if (error || port < 1 || port > 65535) {
        m_nState = GATEWAY_LINK_FAILED;
        return;
    }
    try {
        // Nothing, the password least of all, goes to a peer that cannot prove it is the
        // gateway.
        m_sslStream.set_verify_mode(ssl::verify_peer);
        if (m_strFingerprint.empty()) {
            m_sslContext.set_default_verify_paths();
            // A valid chain alone would accept a certificate issued for some other host. This also
            // ties the check to the gateway's IP address.
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_sslStream.native_handle()),
                                          m_strGatewayIp.c_str());
            // The callback runs within the handshake, on the link's strand.
            const bool first_use = static_cast<bool>(m_certificateEvents.FirstUse);
            // Runs for each certificate of the chain, possibly more than once, so m_bUntrusted
            // only ever turns true here: one failure anywhere must survive later successes.
            // Returning true despite a failure lets the handshake finish, and handle_handshake
            // then decides before any message is sent. The lambda holds a plain this because the
            // stream is a member; a shared_ptr would keep the link alive through itself.
            m_sslStream.set_verify_callback(
                [this, first_use](bool preverified, ssl::verify_context& context) {
                    if (IsLeaf(context)) {
                        m_strSeenFingerprint = CurrentFingerprint(context);
                    }
                    m_bUntrusted = m_bUntrusted || !preverified;
                    return preverified || first_use;
                });
        } else {
            // With a pinned fingerprint the leaf certificate alone decides; the chain above it
            // is not consulted.
            m_sslStream.set_verify_callback([this](bool, ssl::verify_context& context) {
                // Issuers pass whatever their own check said, since only the leaf is compared.
                if (!IsLeaf(context)) {
                    return true;
                }
                m_strSeenFingerprint = CurrentFingerprint(context);
                // The result replaces the library's verdict in both directions: a self-signed leaf
                // with the pinned digest passes, and a well-issued one with another digest does
                // not. A digest that could not be computed never matches.
                const bool pinned = !m_strSeenFingerprint.empty() &&
                                    g_DigestEquals(m_strSeenFingerprint, m_strFingerprint);
                m_bUntrusted = !pinned;
                return pinned;
            });
        }
    } catch (const std::exception&) {
        m_nState = GATEWAY_LINK_FAILED;
        return;
    }
    // From here on handlers may run on other threads, so the deadline and the connect are set up
    // under the lock those handlers take.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    ArmLoginDeadline();
    const boost::asio::ip::tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    if (!m_sslStream.lowest_layer().is_open()) {
        // On failure the connect opens the socket itself and reports the error.
        boost::system::error_code ignored;
        // Opening ahead of the connect lets this helper create the descriptor; async_connect would
        // otherwise open the socket by its own means.
        g_OpenCloseOnExec(m_sslStream.lowest_layer(), endpoint.protocol(), ignored);
    }
    m_sslStream.lowest_layer().async_connect(
        endpoint,
        boost::asio::bind_executor(
            m_strand, [self = shared_from_this()](const boost::system::error_code& result) {
                self->handle_connect(result);
            }));
}

void GatewayClient::handle_connect(const boost::system::error_code& error) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Close may have been called after the connect succeeded but before this handler ran, so the
    // mark is checked even without an error. The other login handlers do the same.
    if (error || m_bClosing) {
        FailLogin();
        return;
    }
    // Requests wait for the socket with their own time limit instead of blocking in the read.
    boost::system::error_code ignored;
    m_sslStream.lowest_layer().non_blocking(true, ignored);
    ArmLoginDeadline();
    m_sslStream.async_handshake(
        ssl::stream_base::client,
        boost::asio::bind_executor(
            m_strand, [self = shared_from_this()](const boost::system::error_code& result) {
                self->handle_handshake(result);
            }));
}

void GatewayClient::handle_handshake(const boost::system::error_code& error) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (error || m_bClosing) {
        // Once closing, an error is just the result of the socket being shut, so it is neither
        // logged nor reported.
        if (!m_bClosing) {
            AddToSysLog("Gateway handshake failed: " + CStdStr(error.message()));
            // Separates a wrong certificate from other handshake failures. If the peer hangs up
            // before showing a certificate, no fingerprint was seen and the owner hears nothing.
            if (!m_strFingerprint.empty() && m_bUntrusted && !m_strSeenFingerprint.empty() &&
                m_certificateEvents.Refused) {
                m_certificateEvents.Refused(m_strSeenFingerprint);
            }
        }
        FailLogin();
        return;
    }
    if (m_strFingerprint.empty() && m_bUntrusted) {
        // Nothing was pinned and the system does not vouch for the certificate: it is the one
        // this gateway is known by from now on.
        if (m_strSeenFingerprint.empty() || !m_certificateEvents.FirstUse) {
            FailLogin();
            return;
        }
        // The owner is told before the login goes on, so it knows the fingerprint before the
        // password goes out.
        m_certificateEvents.FirstUse(m_strSeenFingerprint);
    }
    if (m_bTest) {
        SendLoginMessage(CMD_TEST, CStdStr(m_strCommand[CMD_TEST]) + " " + m_strPassword);
    } else {
        // AUTH carries no argument; the password follows only after the gateway has said "OK" to
        // both AUTH and CODE.
        SendLoginMessage(CMD_AUTH, m_strCommand[CMD_AUTH]);
    }
}

void GatewayClient::SendLoginMessage(int command, const CStdStr& message) {
    m_nCommand = command;
    // The asynchronous write keeps only a pointer to the text, so it has to live in a member until
    // handle_write runs. One buffer is enough because the next message is sent only after the
    // reply to this one.
    m_strOutgoing = message;
    ArmLoginDeadline();
    boost::asio::async_write(
        m_sslStream, boost::asio::buffer(m_strOutgoing.data(), m_strOutgoing.size()),
        boost::asio::bind_executor(
            m_strand,
            [self = shared_from_this()](const boost::system::error_code& result,
                                        std::size_t bytes) { self->handle_write(result, bytes); }));
}

void GatewayClient::handle_write(const boost::system::error_code& error, std::size_t) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (error || m_bClosing) {
        if (!m_bClosing) {
            AddToSysLog("Gateway socket write failed: " + CStdStr(error.message()));
        }
        FailLogin();
        return;
    }
    // The reply gets a full time limit of its own. With the default of 10 seconds, one message may
    // take up to 10 seconds to write and another 10 to be answered.
    ArmLoginDeadline();
    m_sslStream.async_read_some(
        boost::asio::buffer(m_readBuffer),
        boost::asio::bind_executor(
            m_strand,
            [self = shared_from_this()](const boost::system::error_code& result,
                                        std::size_t bytes) { self->handle_read(result, bytes); }));
}

void GatewayClient::handle_read(const boost::system::error_code& error, std::size_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (error || m_bClosing) {
        if (!m_bClosing) {
            AddToSysLog("Gateway socket read failed: " + CStdStr(error.message()));
        }
        FailLogin();
        return;
    }
    m_strLine = std::string(m_readBuffer.data(), bytes);
    // Text after the first newline is dropped; a reply without a newline is taken whole.
    const int line_end = m_strLine.Find('\n');
    if (line_end >= 0) {
        m_strLine = m_strLine.Left(line_end);
    }
    const CStdStr line = m_strLine;
    m_strLine.clear();
    HandleMessage(line);
}

// Moves the login one step on, with m_nCommand telling which message was answered: AUTH leads to
// CODE, CODE to PASS, and PASS or TEST ends the login. Anything but exactly "OK" fails the link.
// Runs with m_mutex held by handle_read.
void GatewayClient::HandleMessage(const CStdStr& line) {
    if (line != "OK") {
        FailLogin();
        return;
    }
    switch (m_nCommand) {
        case CMD_AUTH: {
            CStdStr code;
            if (!MakeCode(code)) {
                FailLogin();
                return;
            }
            int port = 0;
            int secure = 0;
            AdminSite(port, secure);
            if (m_strGatewayIp == "127.0.0.1" || m_strGatewayIp == "localhost") {
                // Over loopback the gateway is told 0 whatever the option says: port 8080 with the
                // secure option at 1 goes out as "CODE 8080,0," followed by the code.
                secure = 0;
            }
            CStdStr message;
            message.Format("%s %d,%d,%s", m_strCommand[CMD_CODE], port, secure, code);
            SendLoginMessage(CMD_CODE, message);
            return;
        }
        case CMD_CODE: {
            CStdStr message;
            message.Format("%s %s", m_strCommand[CMD_PASS], m_strPassword);
            SendLoginMessage(CMD_PASS, message);
            return;
        }
        case CMD_TEST:
            ++m_nLoginStep;
            m_loginTimer.cancel();
            // m_bLoggedIn stays false for a test link, so Exchange skips any request on it and no
            // keep-alive is armed. The state alone tells CheckReturnValue that the password was
            // accepted.
            m_nState = GATEWAY_LINK_LOGGED_IN;
            return;
        case CMD_PASS: {
            ++m_nLoginStep;
            m_loginTimer.cancel();
            // Must be set before the exchanges below, which would otherwise be skipped. They take
            // m_mutex again on this thread, which is why it is recursive.
            m_bLoggedIn = true;
            m_nState = GATEWAY_LINK_LOGGED_IN;
            // The addresses relayed connections come from are known before the first of them
            // arrives, so that no accept waits for this exchange. Asked first: its reply is
            // short, where the information text may run past its limit.
            GetGatewayIPs();
            CStdStr reply;
            boost::system::error_code ignored;
            // The address request may have failed the link, so the state is looked at again before
            // each further step. The information text is read and dropped here; GetGatewayInfo
            // asks anew.
            if (m_nState == GATEWAY_LINK_LOGGED_IN) {
                Exchange(CMD_INFO, m_strCommand[CMD_INFO], kLongReplyLimit, reply, ignored, false);
            }
            if (m_nState == GATEWAY_LINK_LOGGED_IN) {
                ArmKeepAlive(m_timings.FirstKeepAlive);
            }
            return;
        }
        default:
            FailLogin();
            return;
    }
}

// Gives the current verification code, making a new one when there is none or the old one has
// outlived CodeReuse. False when the random bytes could not be had, which fails the login.
bool GatewayClient::MakeCode(CStdStr& code) {
    // The code is shared by all links, and m_mutex belongs to a single one, so a static mutex
    // guards it.
    std::lock_guard<std::mutex> lock(ms_codeMutex);
    const Clock::time_point now = Clock::now();
    if (m_strVerifyCode.empty() || now - m_llCodeTime > m_timings.CodeReuse) {
        const std::string bytes = g_GetSecureRandomBytes(sizeof(uint32_t));
        if (bytes.size() != sizeof(uint32_t)) {
            return false;
        }
        uint32_t number = 0;
        std::memcpy(&number, bytes.data(), sizeof(number));
        m_strVerifyCode.Format("%" PRIu64 "%" PRIu32, g_GetUS(), number);
        // Set only when a code is made, not when it is reused. With a 10 second period, a code
        // made at second 0 still serves a login at second 9, but one at second 12 gets a new code.
        m_llCodeTime = now;
    }
    code = m_strVerifyCode;
    return true;
}

// Gives the current login step a fresh time limit, replacing the wait of the step before.
// Cancelling a timer cannot take back a handler already queued as expired, so each wait remembers
// its step number and does nothing once the number has moved on.
void GatewayClient::ArmLoginDeadline() {
    const unsigned step = ++m_nLoginStep;
    m_loginTimer.expires_after(m_timings.Exchange);
    m_loginTimer.async_wait(boost::asio::bind_executor(
        m_strand, [self = shared_from_this(), step](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
            // The step that armed this wait is still the current one: the gateway is silent.
            // Closing the socket ends the pending operation, whose handler fails the link.
            if (step == self->m_nLoginStep && self->m_nState == GATEWAY_LINK_CONNECTING) {
                self->CloseSocket();
            }
        }));
}

// Ends the login for good. Raising the step number disarms a deadline handler already on its way.
// Listener marks are left alone, unlike in FailLink, because no request gets through before the
// login is done.
void GatewayClient::FailLogin() {
    ++m_nLoginStep;
    m_loginTimer.cancel();
    m_nState = GATEWAY_LINK_FAILED;
    CloseSocket();
}

// Arms a single wait; SendKeepAlive arms the next one according to its result. By default the
// first comes after 20 seconds and later ones 10 seconds after the previous exchange.
void GatewayClient::ArmKeepAlive(std::chrono::milliseconds delay) {
    m_keepAliveTimer.expires_after(delay);
    m_keepAliveTimer.async_wait(boost::asio::bind_executor(
        m_strand, [self = shared_from_this()](const boost::system::error_code& error) {
            self->SendKeepAlive(error);
        }));
}

// The timer's error is ignored because the conditions below cover a cancelled wait: FailLink sets
// the failed state and Close sets the closing mark before the timer is cancelled.
void GatewayClient::SendKeepAlive(const boost::system::error_code&) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bClosing || !m_bLoggedIn || m_nState != GATEWAY_LINK_LOGGED_IN ||
        !m_sslStream.lowest_layer().is_open()) {
        return;
    }
    CStdStr reply;
    boost::system::error_code write_error;
    switch (
        Exchange(CMD_KEEP, m_strCommand[CMD_KEEP], kShortReplyLimit, reply, write_error, false)) {
        case ExchangeResult::Done:
            m_bKeepAliveRetry = false;
            ArmKeepAlive(m_timings.KeepAlive);
            break;
        case ExchangeResult::WriteFailed:
            // One failed write is forgiven and tried again after a normal period; a second one in
            // a row fails the link. A successful exchange in between clears the mark.
            if (!m_bKeepAliveRetry) {
                m_bKeepAliveRetry = true;
                ArmKeepAlive(m_timings.KeepAlive);
            } else {
                m_bKeepAliveRetry = false;
                AddToSysLog("Gateway::KeepAlive::" + CStdStr(write_error.message()));
                FailLink();
            }
            break;
        // Exchange has already failed the link, so this only logs, and no further keep-alive is
        // armed.
        case ExchangeResult::Broken:
            AddToSysLog("Gateway::KeepAlive::no answer from the gateway");
            break;
        case ExchangeResult::Skipped:
        case ExchangeResult::Aborted:
            break;
    }
}

// Blocks the calling thread, and with it every other request on this link, until the reply, the
// deadline or Close. The result tells the cases apart, while most callers see only the reply,
// which is empty in every case but a received answer.
GatewayClient::ExchangeResult GatewayClient::Exchange(int command, const CStdStr& message,
                                                      std::size_t limit, CStdStr& reply,
                                                      boost::system::error_code& write_error,
                                                      bool write_failure_fails_link) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    reply.clear();
    if (m_bClosing || !m_bLoggedIn || !m_sslStream.lowest_layer().is_open()) {
        return ExchangeResult::Skipped;
    }
    struct BusyMark {
        std::atomic<bool>& busy;
        explicit BusyMark(std::atomic<bool>& flag) : busy(flag) { busy = true; }
        ~BusyMark() { busy = false; }
    } busy(m_bBusy);
    // Has to come before the write: leftovers of an earlier reply read after it would pass for the
    // answer to this request.
    if (!DiscardPending()) {
        FailLink();
        return ExchangeResult::Broken;
    }
    m_nCommand = command;
    // One deadline covers the wait to write and the wait for the reply together, not each of them.
    const Clock::time_point deadline = Clock::now() + m_timings.Exchange;
    Wait waited = Wait::Ready;
    // An aborted wait leaves the socket to handle_close. A timeout fails the link whatever the
    // caller asked for, while write_failure_fails_link decides only about an error of the write
    // itself.
    if (!WriteMessage(message, deadline, write_error, waited)) {
        if (waited == Wait::Aborted) {
            return ExchangeResult::Aborted;
        }
        if (waited == Wait::TimedOut) {
            FailLink();
            return ExchangeResult::Broken;
        }
        if (write_failure_fails_link) {
            FailLink();
        }
        return ExchangeResult::WriteFailed;
    }
    // At least one byte, because a read into an empty buffer would return at once without waiting
    // for an answer. A reply longer than the limit is cut, and its rest goes to the next
    // DiscardPending.
    std::vector<char> buffer(std::max<std::size_t>(limit, 1), '\0');
    for (;;) {
        boost::system::error_code error;
        // Reads before polling, since the TLS layer may already hold decrypted bytes that a poll
        // on the socket would not show.
        const std::size_t count = m_sslStream.read_some(boost::asio::buffer(buffer), error);
        if (!error) {
            // The reply ends at the first zero byte or at the bytes received, whichever comes
            // first. A newline stays in it, unlike in the login replies.
            reply = std::string(buffer.data(), strnlen(buffer.data(), count));
            return ExchangeResult::Done;
        }
        if (error != boost::asio::error::would_block && error != boost::asio::error::try_again) {
            // A failed read is not reported; the reply is what arrived, which is nothing.
            return ExchangeResult::Done;
        }
        const Wait ready = WaitReady(POLLIN, deadline);
        if (ready == Wait::Aborted) {
            return ExchangeResult::Aborted;
        }
        if (ready == Wait::TimedOut) {
            // A late reply would be taken for the answer to the next request.
            FailLink();
            return ExchangeResult::Broken;
        }
    }
}

// Waits once for room in the socket, then writes the whole message without adding a terminator. On
// false, waited tells why: still Ready means the write failed and error is set, otherwise the wait
// itself ended early.
bool GatewayClient::WriteMessage(const CStdStr& message, Clock::time_point deadline,
                                 boost::system::error_code& error, Wait& waited) {
    waited = WaitReady(POLLOUT, deadline);
    if (waited != Wait::Ready) {
        return false;
    }
    std::size_t written = 0;
    while (written < message.size()) {
        written += m_sslStream.write_some(
            boost::asio::buffer(message.data() + written, message.size() - written), error);
        // A record the socket took only in part cannot be resumed: any error ends the link's
        // usefulness, would_block included.
        if (error) {
            return false;
        }
    }
    return true;
}

// Relies on the socket being non-blocking, as handle_connect sets it: the usual end is a
// would_block error once nothing is left.
bool GatewayClient::DiscardPending() {
    std::array<char, 4096> scratch;
    std::size_t discarded = 0;
    for (;;) {
        boost::system::error_code error;
        discarded += m_sslStream.read_some(boost::asio::buffer(scratch), error);
        if (error) {
            // Nothing more is waiting, or the socket failed, which the write then reports.
            return true;
        }
        if (discarded > kMostDiscarded) {
            return false;
        }
    }
}

GatewayClient::Wait GatewayClient::WaitReady(short events, Clock::time_point deadline) {
    // Polls the descriptor in short slices, looking at the closing mark and the deadline before
    // each one. An elapsed slice or an interrupting signal just starts the next round.
    const int descriptor = m_sslStream.lowest_layer().native_handle();
    for (;;) {
        if (m_bClosing) {
            return Wait::Aborted;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return Wait::TimedOut;
        }
        // Slices no longer than the close poll, so that Close is never kept waiting long.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) +
                          std::chrono::milliseconds(1);
        const auto slice = std::min(left, m_timings.ClosePoll);
        pollfd entry{descriptor, events, 0};
        const int result = ::poll(&entry, 1, static_cast<int>(slice.count()));
        if (result > 0 || (result < 0 && errno != EINTR)) {
            // Ready, or an error the next socket call reports.
            return Wait::Ready;
        }
    }
}

void GatewayClient::FailLink() {
    // Set before the timer is cancelled, so a keep-alive handler that still runs finds the link
    // failed and stops.
    m_nState = GATEWAY_LINK_FAILED;
    m_keepAliveTimer.cancel();
    ResetListenerStatus();
    CloseSocket();
}

void GatewayClient::CloseSocket() {
    boost::system::error_code ignored;
    // Closing ends a pending asynchronous operation with an error; its handler then runs and
    // releases its hold on the link.
    m_sslStream.lowest_layer().close(ignored);
}

void GatewayClient::Close() {
    // Set at once on the caller's thread and without the mutex, so an exchange holding that mutex
    // notices it in WaitReady. The closing itself waits for its turn on the strand.
    m_bClosing = true;
    boost::asio::post(
        m_strand, [self = shared_from_this()] { self->handle_close(boost::system::error_code()); });
}

void GatewayClient::handle_close(const boost::system::error_code& error) {
    if (error) {
        return;
    }
    // Only tries the lock: waiting here would block an I/O thread for as long as a request on
    // another thread runs. Each failed try comes back after ClosePoll.
    std::unique_lock<std::recursive_mutex> lock(m_mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        // An exchange still runs; it sees the closing mark within one poll slice.
        m_closeTimer.expires_after(m_timings.ClosePoll);
        m_closeTimer.async_wait(boost::asio::bind_executor(
            m_strand, [self = shared_from_this()](const boost::system::error_code& result) {
                self->handle_close(result);
            }));
        return;
    }
    // A login cut short counts as failed, so a thread in CheckReturnValue stops waiting. A link
    // that was logged in keeps that state.
    if (m_nState == GATEWAY_LINK_CONNECTING) {
        m_nState = GATEWAY_LINK_FAILED;
    }
    ++m_nLoginStep;
    m_loginTimer.cancel();
    m_keepAliveTimer.cancel();
    CloseSocket();
}

bool GatewayClient::CheckReturnValue() {
    // The default 2000 ms at 20 ms a look gives 100 looks; a trial time below 20 ms still gets
    // one. The final test after the loop catches a login that finished during the last sleep.
    const auto polls = std::max<long long>(1, m_timings.Trial / kCheckPoll);
    for (long long i = 0; i < polls; ++i) {
        const int state = m_nState;
        if (state != GATEWAY_LINK_CONNECTING) {
            return state == GATEWAY_LINK_LOGGED_IN;
        }
        std::this_thread::sleep_for(kCheckPoll);
    }
    return m_nState == GATEWAY_LINK_LOGGED_IN;
}

bool GatewayClient::IsSocketOpened() {
    // May wait as long as a running exchange; GetState reads an atomic and does not.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_sslStream.lowest_layer().is_open();
}

// An empty result stands for a request that was skipped, one that failed and an empty answer
// alike. A write error fails the link here. Any non-zero failover is sent as 1.
CStdStr GatewayClient::AddProxyListener(const CStdStr& listener_ip, int listener_port,
                                        const CStdStr& gateway_address, int gateway_port, int type,
                                        int failover) {
    CStdStr message;
    message.Format("%s %s,%d,%s,%d,%d,%d", m_strCommand[CMD_ADDP], listener_ip, listener_port,
                   gateway_address, gateway_port, type, failover ? 1 : 0);
    CStdStr reply;
    boost::system::error_code ignored;
    Exchange(CMD_ADDP, message, kAddReplyLimit, reply, ignored, true);
    return reply;
}

// Uses the same ADDP command, but the last field is the client's address where AddProxyListener
// sends the failover flag. The reply is awaited and dropped, and a single write error leaves the
// link up.
void GatewayClient::AddPassiveListener(const CStdStr& listen_ip, int passive_port,
                                       const CStdStr& gateway_address, int gateway_port,
                                       const CStdStr& client_ip) {
    CStdStr message;
    message.Format("%s %s,%d,%s,%d,%d,%s", m_strCommand[CMD_ADDP], listen_ip, passive_port,
                   gateway_address, gateway_port, static_cast<int>(LISTENER_PASSIVE_DATA),
                   client_ip);
    CStdStr reply;
    boost::system::error_code ignored;
    Exchange(CMD_ADDP, message, kShortReplyLimit, reply, ignored, false);
}

CStdStr GatewayClient::RemoveProxyListener(const CStdStr& listener_ip, int listener_port,
                                           const CStdStr& gateway_address, int gateway_port) {
    CStdStr message;
    message.Format("%s %s,%d,%s,%d", m_strCommand[CMD_DELP], listener_ip, listener_port,
                   gateway_address, gateway_port);
    CStdStr reply;
    boost::system::error_code ignored;
    Exchange(CMD_DELP, message, kRemoveReplyLimit, reply, ignored, true);
    return reply;
}

CStdStr GatewayClient::GetGatewayIPs() {
    // Held across the check and the request, so two callers cannot both ask. m_ipsMutex is taken
    // second and only for the assignment, which keeps GetKnownGatewayIPs from waiting on the
    // network; keep this order.
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_strGatewayIps.empty()) {
        return m_strGatewayIps;
    }
    CStdStr reply;
    boost::system::error_code ignored;
    Exchange(CMD_GWIP, m_strCommand[CMD_GWIP], kLongReplyLimit, reply, ignored, true);
    // Each address ends in a comma, so text without one is no address list. It is not kept, and
    // the next call asks again.
    if (reply.Find(',') < 0) {
        return "";
    }
    std::lock_guard<std::mutex> known(m_ipsMutex);
    m_strGatewayIps = reply;
    return m_strGatewayIps;
}

CStdStr GatewayClient::GetKnownGatewayIPs() const {
    std::lock_guard<std::mutex> lock(m_ipsMutex);
    return m_strGatewayIps;
}

CStdStr GatewayClient::GetGatewayInfo() {
    CStdStr reply;
    boost::system::error_code ignored;
    Exchange(CMD_INFO, m_strCommand[CMD_INFO], kLongReplyLimit, reply, ignored, false);
    return reply;
}

void GatewayClient::SendWebClientIP(const CStdStr& client_ip, const CStdStr& protocol) {
    CStdStr message;
    message.Format("%s %s,%s", m_strCommand[CMD_HTTP], client_ip, protocol);
    CStdStr reply;
    boost::system::error_code ignored;
    Exchange(CMD_HTTP, message, kShortReplyLimit, reply, ignored, false);
}

void GatewayClient::ResetListenerStatus() {
    // Captures a copy of the host and not the link, so the walk can still run after the link is
    // gone.
    boost::asio::post(m_io, [host = m_strGatewayIp] { g_ResetListenerStatus(host); });
}
