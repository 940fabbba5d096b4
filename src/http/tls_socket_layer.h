#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// TLS driven straight on a non-blocking socket. OpenSSL writes its records to the kernel itself,
// so a large piece leaves in one call with no intermediate buffer and no asynchronous hop per
// record; the caller waits for readiness only when a call reports it would block.
class CTlsSocketLayer {
public:
    enum class Result { Done, WantRead, WantWrite, Closed, Failed };

    // Null context or a failure to set the connection up leaves the layer invalid.
    CTlsSocketLayer(SSL_CTX* context, int socket_fd);

    bool Valid() const { return m_ssl != nullptr; }
    Result Handshake();
    // got: bytes placed in data when Done.
    Result Read(char* data, std::size_t size, std::size_t& got);
    // written: bytes taken from data when Done (one record or more; the rest is called again).
    Result Write(const char* data, std::size_t size, std::size_t& written);
    // Sends our close_notify without waiting for the client's: a client that reads to the end of
    // the connection sends its own only after ours.
    Result Shutdown();
    // Of the plain bytes written, those carried by the last wire_tail bytes the socket took:
    // fewer than wire_tail by the overhead of their records.
    int64_t PlainOfWireTail(int64_t wire_tail) const;

private:
    Result Classify(int returned) const;

    struct SslFree {
        void operator()(SSL* ssl) const { SSL_free(ssl); }
    };
    std::unique_ptr<SSL, SslFree> m_ssl;
    // Plain bytes written, and what the socket had taken before the first of them (the
    // handshake): the records' overhead is measured between the two.
    int64_t m_nPlainWritten = 0;
    uint64_t m_nWireBeforeData = 0;
};
