#include "ftp/ftp_ssl_data_session.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "core/io_service.h"
#include "core/registry.h"
#include "core/send_queue.h"
#include "domain/domain.h"
#include "ftp/command_parser.h"

ssl_data_session::ssl_data_session(FTP_Command_Service_Interface* command, const CStdStr& domain,
                                   const CStdStr& user)
    : ssl_data_session(command, domain, user, Timing()) {}

ssl_data_session::ssl_data_session(FTP_Command_Service_Interface* command, const CStdStr& domain,
                                   const CStdStr& user, const Timing& timing)
    : data_session(command, domain, user, timing), m_tlsTimer(GetStrand().get_inner_executor()) {}

ssl_data_session::~ssl_data_session() = default;

std::shared_ptr<ssl_data_session> ssl_data_session::self() {
    return std::static_pointer_cast<ssl_data_session>(shared_from_this());
}

void ssl_data_session::AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) {
    m_pSslStream->async_read_some(buffer, boost::asio::bind_executor(m_strand, std::move(handler)));
}

void ssl_data_session::AsyncWrite(boost::asio::const_buffer buffer, IoHandler handler) {
    if (!m_bDirect && !TakeOverSocket()) {
        boost::asio::async_write(*m_pSslStream, buffer,
                                 boost::asio::bind_executor(m_strand, std::move(handler)));
        return;
    }
    m_directWrite =
        DirectWrite{static_cast<const char*>(buffer.data()), buffer.size(), 0, std::move(handler)};
    ContinueDirectWrite();
}

bool ssl_data_session::TakeOverSocket() {
    if (!m_pSslStream || !m_bHandshakeDone || m_bShuttingDown || m_clientContext ||
        m_nTransferKind != TRANSFER_KIND_DOWNLOAD) {
        return false;
    }
    SSL* ssl = m_pSslStream->native_handle();
    // Nothing may be left in the pair: a record half read or not yet sent would be lost.
    BIO* pair = SSL_get_rbio(ssl);
    if (SSL_pending(ssl) > 0 || BIO_ctrl_pending(pair) > 0 || BIO_ctrl_wpending(pair) > 0) {
        return false;
    }
    boost::system::error_code error;
    m_socket.native_non_blocking(true, error);
    if (error) {
        return false;
    }
    BIO* socket_bio = BIO_new_socket(m_socket.native_handle(), BIO_NOCLOSE);
    if (!socket_bio) {
        return false;
    }
    // The SSL object frees the pair's inner end here and the socket BIO with itself; the
    // stream still frees the outer end, now unpaired.
    SSL_set_bio(ssl, socket_bio, socket_bio);
    // The socket's own BIO counts only the transfer's records.
    m_nWireBase = 0;
    // Buffers released after each record would be allocated again for the next.
    SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    m_bDirect = true;
    return true;
}

void ssl_data_session::ContinueDirectWrite() {
    SSL* ssl = m_pSslStream->native_handle();
    while (m_directWrite.sent < m_directWrite.size) {
        const std::size_t left = m_directWrite.size - m_directWrite.sent;
        ERR_clear_error();
        // Partial writes are on: a return is at least one whole record sent.
        const int written = SSL_write(ssl, m_directWrite.data + m_directWrite.sent,
                                      static_cast<int>(std::min<std::size_t>(left, 1 << 30)));
        if (written > 0) {
            m_directWrite.sent += static_cast<std::size_t>(written);
            continue;
        }
        const int reason = SSL_get_error(ssl, written);
        if (WaitDirect(reason, &ssl_data_session::ContinueDirectWrite)) {
            return;
        }
        EndDirectWrite(reason == SSL_ERROR_SYSCALL && errno != 0
                           ? boost::system::error_code(errno, boost::system::system_category())
                           : boost::asio::error::make_error_code(boost::asio::error::broken_pipe));
        return;
    }
    EndDirectWrite(boost::system::error_code());
}

void ssl_data_session::EndDirectWrite(const boost::system::error_code& error) {
    IoHandler handler = std::move(m_directWrite.handler);
    const std::size_t sent = m_directWrite.sent;
    m_directWrite = DirectWrite{};
    if (!handler) {
        return;
    }
    // Never from the caller's stack: the completion asks for the next piece to write.
    boost::asio::post(m_strand,
                      [handler = std::move(handler), error, sent] { handler(error, sent); });
}

bool ssl_data_session::WaitDirect(int reason, void (ssl_data_session::*next)()) {
    if (reason != SSL_ERROR_WANT_READ && reason != SSL_ERROR_WANT_WRITE) {
        return false;
    }
    const auto wait =
        reason == SSL_ERROR_WANT_READ ? tcp::socket::wait_read : tcp::socket::wait_write;
    m_socket.async_wait(
        wait, boost::asio::bind_executor(
                  m_strand, [self = self(), next](const boost::system::error_code& error) {
                      std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
                      try {
                          if (!error) {
                              ((*self).*next)();
                          } else if (self->m_bShuttingDown) {
                              self->handle_sslshutdown(error);
                          } else {
                              self->EndDirectWrite(error);
                          }
                      } catch (const std::exception&) {
                          self->Abandon();
                      }
                  }));
    return true;
}

void ssl_data_session::ContinueDirectShutdown() {
    if (m_bClosing) {
        return;
    }
    SSL* ssl = m_pSslStream->native_handle();
    ERR_clear_error();
    // As the stream does: the close notification, then the client's, or its end of the
    // connection.
    int result = SSL_shutdown(ssl);
    if (result == 0) {
        ERR_clear_error();
        result = SSL_shutdown(ssl);
    }
    if (result < 0 &&
        WaitDirect(SSL_get_error(ssl, result), &ssl_data_session::ContinueDirectShutdown)) {
        return;
    }
    handle_sslshutdown(boost::system::error_code());
}

int64_t ssl_data_session::PlainOfWireTail(int64_t wire_tail) {
    if (!m_pSslStream || !m_bHandshakeDone) {
        return wire_tail;
    }
    const uint64_t written = BIO_number_written(SSL_get_wbio(m_pSslStream->native_handle()));
    const int64_t wire = written > m_nWireBase ? static_cast<int64_t>(written - m_nWireBase) : 0;
    return g_PlainShareOfTail(wire_tail, m_nTransfered + static_cast<int64_t>(m_directWrite.sent),
                              wire);
}

bool ssl_data_session::IsEndOfStream(const boost::system::error_code& error) const {
    // Clients that close the TCP connection without a TLS close notification are accepted as
    // having ended their upload.
    return error == boost::asio::error::eof || error == boost::asio::ssl::error::stream_truncated;
}

std::size_t ssl_data_session::ReadWaiting(boost::asio::mutable_buffer buffer,
                                          boost::system::error_code& error) {
    // Only between reads: a handshake still running owns the stream.
    if (!m_pSslStream || !m_bHandshakeDone || !MoreArriving()) {
        return 0;
    }
    if (!m_socket.non_blocking()) {
        m_socket.non_blocking(true, error);
        if (error) {
            error.clear();
            return 0;
        }
    }
    // A record not yet whole leaves the stream wanting input: would_block, and the next
    // asynchronous read carries on from the bytes it already holds.
    const std::size_t got = m_pSslStream->read_some(buffer, error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
        error.clear();
        return 0;
    }
    return got;
}

bool ssl_data_session::MoreArriving() {
    if (!m_pSslStream) {
        return false;
    }
    SSL* ssl = m_pSslStream->native_handle();
    boost::system::error_code ignored;
    // Decrypted bytes, records TLS has not opened yet, or bytes still in the socket.
    return SSL_pending(ssl) > 0 || BIO_ctrl_pending(SSL_get_rbio(ssl)) > 0 ||
           m_socket.available(ignored) > 0;
}

data_session::tcp::endpoint ssl_data_session::ActiveLocalEndpoint(
    const boost::asio::ip::address& local) const {
    if (local.is_v4()) {
        return tcp::endpoint(boost::asio::ip::address_v4::any(), 20);
    }
    return tcp::endpoint(local, 20);
}

void ssl_data_session::OnSocketReady() {
    // The transfer begins (its 150 reply goes out) before the handshake; its first read or
    // write waits for the handshake.
    BeginParkedTransfer();
    if (m_bClosing) {
        return;
    }
    CCommandParser* parser = Interpreter();
    const bool client_role = parser && parser->IsSscnClientMethod();
    try {
        if (client_role) {
            m_clientContext =
                std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
            // The peer is another server of an FXP transfer, named by address only.
            m_clientContext->set_verify_mode(boost::asio::ssl::verify_none);
            m_pSslStream = std::make_unique<SslStream>(m_socket, *m_clientContext);
        } else {
            CMultiBase<domain>::PTR owner(CMultiBase<domain>::getinstance(m_strDomainName));
            if (owner.valid()) {
                m_pSslStream = std::make_unique<SslStream>(m_socket, owner->GetSSLContext());
                // An uploading client never reads its data connection: session tickets left
                // unread there make its close a reset, which loses the end of the upload.
                SSL_set_num_tickets(m_pSslStream->native_handle(), 0);
            }
        }
    } catch (const std::exception&) {
        m_pSslStream.reset();
    }
    if (!m_pSslStream) {
        OnTransferError();
        Close();
        return;
    }
    ArmTlsLimit();
    m_pSslStream->async_handshake(
        client_role ? boost::asio::ssl::stream_base::client : boost::asio::ssl::stream_base::server,
        boost::asio::bind_executor(m_strand,
                                   [self = self()](const boost::system::error_code& error) {
                                       std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
                                       try {
                                           self->handle_handshake(error);
                                       } catch (const std::exception&) {
                                           self->Abandon();
                                       }
                                   }));
}

void ssl_data_session::ArmTlsLimit() {
    m_tlsTimer.expires_after(std::chrono::seconds(ConnectLimitSeconds()));
    m_tlsTimer.async_wait(boost::asio::bind_executor(
        m_strand, [self = self()](const boost::system::error_code& error) {
            if (error) {
                return;
            }
            std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
            if (!self->m_bHandshakeDone) {
                self->OnTransferError();
            }
            self->Close();
        }));
}

void ssl_data_session::handle_handshake(const boost::system::error_code& error) {
    m_tlsTimer.cancel();
    if (m_bClosing) {
        // A transfer that began before the handshake ends with it.
        OnTransferError();
        return;
    }
    if (error) {
        OnTransferError();
        Close();
        return;
    }
    m_bHandshakeDone = true;
    m_nWireBase = BIO_number_written(SSL_get_wbio(m_pSslStream->native_handle()));
    m_nLastActiveTime = NowMs();
    StartIdlePoll();
    if (!m_sendQueue.empty()) {
        StartWriteFront();
    }
    if (m_bReceiveRequested) {
        m_bReceiveRequested = false;
        ReceiveData();
    }
}

int ssl_data_session::BeginReceiveData() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bHandshakeDone) {
        return ReceiveData();
    }
    m_bReceiveRequested = true;
    return 0;
}

void ssl_data_session::FinishSending() {
    if (m_bShuttingDown || m_bClosing) {
        return;
    }
    m_bShuttingDown = true;
    ArmTlsLimit();
    if (m_bDirect) {
        ContinueDirectShutdown();
        return;
    }
    m_pSslStream->async_shutdown(boost::asio::bind_executor(
        m_strand, [self = self()](const boost::system::error_code& error) {
            std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
            self->handle_sslshutdown(error);
        }));
}

void ssl_data_session::handle_sslshutdown(const boost::system::error_code&) {
    m_tlsTimer.cancel();
    Close();
}
