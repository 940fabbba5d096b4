/*
 * Handles the end of a connection whose last bytes may still be on their way to the client.
 * AwaitTail hands the socket's send queue to a watcher and closes the socket when that reports
 * back; the two counting methods tell how much of the answer the client has not confirmed, as
 * plain bytes even over TLS.
 */
#include "http/web_session.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/io_service.h"
#include "core/send_queue.h"
#include "http/web_server.h"

bool web_session::AwaitTail() {
    if (m_tail || m_bSocketClosed || !m_pWebServer || !m_pWebServer->DownloadUnfinished() ||
        g_ContextOf(m_socket.get_executor()).stopped()) {
        return false;
    }
    // A tail once made is kept even if Start fails, so a later call returns false at the first
    // check.
    m_tail = std::make_shared<CSendQueueTail>(m_strand, m_timing.TailLimit, m_timing.TailPoll);
    // The callback holds a shared pointer to the session, which keeps it alive until the watcher
    // lets the callback go.
    const bool started = m_tail->Start(
        m_socket.native_handle(), [self = shared_from_this()](int64_t unacknowledged) {
            std::lock_guard<std::recursive_mutex> held(self->m_mutex);
            if (self->m_bSocketClosed) {
                return;
            }
            // Stored before the socket ends, because LostPlainBytes cannot ask a closed socket and
            // falls back to this number.
            self->m_nLostWire = unacknowledged;
            if (unacknowledged > 0) {
                // The client learns from a reset that the answer is cut, not from an end that
                // looks whole.
                g_DiscardOnClose(self->m_socket.native_handle());
            }
            self->EndSocket();
        });
    if (!started) {
        return false;
    }
    m_bShuttingDown = true;
    // Pending operations on the socket are cancelled, and an error in doing so changes nothing
    // here.
    boost::system::error_code ignored;
    m_socket.cancel(ignored);
    return true;
}

int64_t web_session::LostPlainBytes() {
    // A negative stored count reads as nothing lost.
    const int64_t wire = m_bSocketClosed ? std::max<int64_t>(m_nLostWire, 0)
                                         : g_SendQueueState(m_socket.native_handle()).Lost();
    return Secure() ? m_pTls->PlainOfWireTail(wire) : wire;
}

int64_t web_session::BytesUnacknowledged() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bSocketClosed) {
        return 0;
    }
    const int64_t wire = g_SendQueueState(m_socket.native_handle()).unacknowledged;
    return Secure() ? m_pTls->PlainOfWireTail(wire) : wire;
}
