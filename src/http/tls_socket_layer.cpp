#include "http/tls_socket_layer.h"

#include <openssl/err.h>

#include <climits>

#include "core/send_queue.h"

CTlsSocketLayer::CTlsSocketLayer(SSL_CTX* context, int socket_fd) {
    if (!context || socket_fd < 0) {
        return;
    }
    m_ssl.reset(SSL_new(context));
    if (!m_ssl) {
        return;
    }
    // Partial writes let a large piece go out record by record as the socket takes it; the
    // buffer may move between retries because the send queue's pieces are re-sliced.
    SSL_set_mode(m_ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
    SSL_set_options(m_ssl.get(), SSL_OP_NO_RENEGOTIATION);
    // One read takes whatever records have arrived instead of a header and a body per record.
    // Safe here: the connection waits for the socket only after a call asked for more.
    SSL_set_read_ahead(m_ssl.get(), 1);
    if (SSL_set_fd(m_ssl.get(), socket_fd) != 1) {
        m_ssl.reset();
        return;
    }
    SSL_set_accept_state(m_ssl.get());
}

CTlsSocketLayer::Result CTlsSocketLayer::Classify(int returned) const {
    switch (SSL_get_error(m_ssl.get(), returned)) {
    case SSL_ERROR_WANT_READ:
        return Result::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return Result::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        return Result::Closed;
    default:
        return Result::Failed;
    }
}

CTlsSocketLayer::Result CTlsSocketLayer::Handshake() {
    if (!m_ssl) {
        return Result::Failed;
    }
    // The error queue is per thread and shared with every other TLS user on it: a stale entry
    // would make the next call's failure look like someone else's.
    ERR_clear_error();
    const int returned = SSL_do_handshake(m_ssl.get());
    return returned == 1 ? Result::Done : Classify(returned);
}

CTlsSocketLayer::Result CTlsSocketLayer::Read(char* data, std::size_t size, std::size_t& got) {
    got = 0;
    if (!m_ssl) {
        return Result::Failed;
    }
    ERR_clear_error();
    const int asked = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    const int returned = SSL_read(m_ssl.get(), data, asked);
    if (returned > 0) {
        got = static_cast<std::size_t>(returned);
        return Result::Done;
    }
    return Classify(returned);
}

CTlsSocketLayer::Result CTlsSocketLayer::Write(const char* data, std::size_t size,
                                               std::size_t& written) {
    written = 0;
    if (!m_ssl) {
        return Result::Failed;
    }
    ERR_clear_error();
    const int asked = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    if (m_nPlainWritten == 0) {
        m_nWireBeforeData = BIO_number_written(SSL_get_wbio(m_ssl.get()));
    }
    const int returned = SSL_write(m_ssl.get(), data, asked);
    if (returned > 0) {
        written = static_cast<std::size_t>(returned);
        m_nPlainWritten += returned;
        return Result::Done;
    }
    return Classify(returned);
}

int64_t CTlsSocketLayer::PlainOfWireTail(int64_t wire_tail) const {
    if (!m_ssl) {
        return wire_tail;
    }
    const uint64_t written = BIO_number_written(SSL_get_wbio(m_ssl.get()));
    const int64_t wire =
        written > m_nWireBeforeData ? static_cast<int64_t>(written - m_nWireBeforeData) : 0;
    return g_PlainShareOfTail(wire_tail, m_nPlainWritten, wire);
}

CTlsSocketLayer::Result CTlsSocketLayer::Shutdown() {
    if (!m_ssl) {
        return Result::Failed;
    }
    SSL_set_shutdown(m_ssl.get(), SSL_get_shutdown(m_ssl.get()) | SSL_RECEIVED_SHUTDOWN);
    ERR_clear_error();
    const int returned = SSL_shutdown(m_ssl.get());
    if (returned == 1) {
        return Result::Done;
    }
    const Result result = Classify(returned);
    return result == Result::Closed ? Result::Done : result;
}
