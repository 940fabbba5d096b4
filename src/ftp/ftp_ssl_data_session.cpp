#include "ftp/ftp_ssl_data_session.h"

#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/ssl.h>

#include "core/io_service.h"
#include "core/registry.h"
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
    boost::asio::async_write(*m_pSslStream, buffer,
                             boost::asio::bind_executor(m_strand, std::move(handler)));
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
        return;
    }
    if (error) {
        OnTransferError();
        Close();
        return;
    }
    m_bHandshakeDone = true;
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
