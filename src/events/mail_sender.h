#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "core/std_string.h"
#include "events/mail_message.h"

namespace SMailer {

// Delivers one rendered mail to one SMTP server, or tests that the server greets and
// accepts the login. Blocks the calling thread; every step is bounded by a time-out.
class MailSender {
public:
    enum Operaion {
        send_helo_cmd = 0,
        send_starttls_cmd = 1,
        send_auth_cmd = 2,
        send_username = 3,
        send_password = 4,
        send_mail_cmd = 5,
        send_rcpt_cmd = 6,
        send_data_cmd = 7,
        send_header = 8,
        send_content = 9,
        send_end = 10,
        send_quit_cmd = 11,
    };

    // Why a due login was not sent; the administration page shows these as they stand.
    static constexpr const char* kNoTlsOffered =
        "this server offers no TLS, so the password was not sent";
    static constexpr const char* kTlsTurnedOff =
        "this server offers TLS but TLS is off for it, so the password was not sent; turn TLS on";

    static constexpr std::chrono::milliseconds kDefaultConnectTimeout{30000};
    static constexpr std::chrono::milliseconds kDefaultReplyTimeout{60000};

    MailSender(const CStdStr& host, int port, bool useTls, bool needAuth, const CStdStr& userName,
               const CStdStr& password);
    ~MailSender();
    MailSender(const MailSender&) = delete;
    MailSender& operator=(const MailSender&) = delete;

    // Accepts a server certificate that signs itself; the host name must still match it.
    void setAllowSelfSigned(bool allow) { m_allowSelfSigned = allow; }
    // Permits AUTH LOGIN on a connection without TLS, which shows the password on the wire.
    void setAllowPlainAuth(bool allow) { m_allowPlainAuth = allow; }
    // The reply time-out bounds each reply, each write and the TLS handshake.
    void setTimeouts(std::chrono::milliseconds connectTimeout,
                     std::chrono::milliseconds replyTimeout);

    void setMail(MailWrapper* mail) { m_mail = mail; }
    bool sendMail(CStdStr& errorText);
    bool testSmtp();
    // After a failed send or test: why the login was withheld (one of the texts above), or
    // empty when the failure was another.
    const CStdStr& loginWithheld() const { return m_loginWithheld; }
    // After a failed connect: why no connection came about ("nothing listens at host port 25
    // (the connection was refused)"); empty when the connection was made.
    const CStdStr& connectFailure() const { return m_connectFailure; }

    bool conn();
    bool hello(CStdStr& reply);
    bool starttls(CStdStr& reply);
    bool login(CStdStr& reply);
    bool sendHeader(CStdStr& reply);
    bool sendContent();
    bool sendEnd(CStdStr& reply);
    bool quit();

    bool sendRequest(Operaion operation, const CStdStr& text);
    bool rcvResponse(const CStdStr& expectedCode, CStdStr& reply);

private:
    using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>;

    template <typename Start>
    boost::system::error_code runWithDeadline(std::chrono::steady_clock::duration timeout,
                                              Start&& start, std::size_t* transferred = nullptr);
    bool readSome(std::chrono::steady_clock::time_point deadline);
    void closeTls();
    bool loginDue() const { return m_needAuth && !m_userName.empty(); }
    CStdStr withheldText(const CStdStr& firstAddress) const;

    CStdStr m_host;
    int m_port;
    CStdStr m_userName;
    CStdStr m_password;
    bool m_needAuth;
    bool m_useTls;
    bool m_tlsActive = false;
    bool m_allowSelfSigned = false;
    bool m_allowPlainAuth = false;
    std::chrono::milliseconds m_connectTimeout = kDefaultConnectTimeout;
    std::chrono::milliseconds m_replyTimeout = kDefaultReplyTimeout;

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::socket m_socket;
    std::unique_ptr<boost::asio::ssl::context> m_tlsContext;
    std::unique_ptr<TlsStream> m_tlsStream;
    boost::system::error_code m_lastResult;
    // Bytes read past the end of the last reply.
    std::string m_received;
    // The lines of the last reply, for the extensions an EHLO reply lists.
    std::vector<std::string> m_replyLines;
    bool m_offersStartTls = false;
    CStdStr m_loginWithheld;
    CStdStr m_connectFailure;

    MailWrapper* m_mail = nullptr;
};

// Texts for the request kinds and reply codes; one instance per process.
class ErrorMessage {
public:
    static ErrorMessage& getInstance();

    CStdStr request(MailSender::Operaion operation);
    CStdStr response(const CStdStr& code);

private:
    ErrorMessage();

    std::mutex m_mutex;
    std::map<MailSender::Operaion, CStdStr> m_requests;
    std::map<CStdStr, CStdStr> m_responses;
};

}  // namespace SMailer
