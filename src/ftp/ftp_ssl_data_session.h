#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ftp/ftp_data_session.h"

// The TLS data connection of a session whose data channel is protected: the plain connection's
// machine with a TLS handshake after the accept or connect and the same-host rule, reads and
// writes through the TLS stream, and a TLS shutdown after the last byte sent or the client's end
// of an upload. The server takes the TLS server role, or the client role after SSCN ON. A
// handshake or shutdown that does not finish within the connect limit ends the connection.
class ssl_data_session : public data_session {
public:
    ssl_data_session(FTP_Command_Service_Interface* command, const CStdStr& domain,
                     const CStdStr& user);
    ssl_data_session(FTP_Command_Service_Interface* command, const CStdStr& domain,
                     const CStdStr& user, const Timing& timing);
    ~ssl_data_session() override;

    int BeginReceiveData() override;
    // TLS must encrypt every byte in user space.
    bool CanSendFile() override { return false; }

protected:
    void AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) override;
    void AsyncWrite(boost::asio::const_buffer buffer, IoHandler handler) override;
    void OnSocketReady() override;
    void FinishSending() override;
    // The TLS close notification goes first, in FinishSending.
    void EndStreamBeforeReply() override {}
    bool IsEndOfStream(const boost::system::error_code& error) const override;
    // Through the TLS stream itself, which takes the socket's bytes as records.
    std::size_t ReadWaiting(boost::asio::mutable_buffer buffer,
                            boost::system::error_code& error) override;
    bool MoreArriving() override;
    bool WriteReady() const override { return m_bHandshakeDone; }
    bool ChannelOpen() const override { return m_bHandshakeDone; }
    tcp::endpoint ActiveLocalEndpoint(const boost::asio::ip::address& local) const override;
    std::size_t BytesOfWriteInFlight() const override { return m_directWrite.sent; }
    int64_t PlainOfWireTail(int64_t wire_tail) override;

private:
    using SslStream = boost::asio::ssl::stream<tcp::socket&>;

    // A server-side download writes its records straight to the socket once the handshake is
    // done: the stream passes each 16 KiB record through a buffer pair, a copy and a
    // completion of its own. False (the stream stays in charge) when the stream holds any
    // bytes still, or for another transfer.
    bool TakeOverSocket();
    void ContinueDirectWrite();
    void ContinueDirectShutdown();
    // Waits for the socket as TLS asked (the SSL_get_error reason), then carries on with next;
    // an error ends the write or shutdown. False when the reason asks for no wait.
    bool WaitDirect(int reason, void (ssl_data_session::*next)());
    void EndDirectWrite(const boost::system::error_code& error);
    void handle_handshake(const boost::system::error_code& error);
    void handle_sslshutdown(const boost::system::error_code& error);
    // Ends the connection when the handshake or the shutdown has not finished in time.
    void ArmTlsLimit();
    std::shared_ptr<ssl_data_session> self();

    // Only for the client role under SSCN: the domain's context is a server context.
    std::unique_ptr<boost::asio::ssl::context> m_clientContext;
    std::unique_ptr<SslStream> m_pSslStream;
    boost::asio::steady_timer m_tlsTimer;
    bool m_bReceiveRequested = false;
    bool m_bHandshakeDone = false;
    bool m_bShuttingDown = false;
    bool m_bDirect = false;
    // What the TLS layer's writing end had written before the transfer's records (the
    // handshake); the records' overhead is measured from there.
    uint64_t m_nWireBase = 0;
    struct DirectWrite {
        const char* data = nullptr;
        std::size_t size = 0;
        std::size_t sent = 0;
        IoHandler handler;
    } m_directWrite;
};
