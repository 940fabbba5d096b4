#include "ftp/ftp_data_session.h"

#include <sys/sendfile.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/socket_base.hpp>

#include "accounts/user_manager.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "ftp/data_session_shared.h"

namespace {

constexpr int kFilePieceBuffer = 4 * 1024 * 1024;
// A download of at most this many bytes leaves from the thread that begins it, rather than from
// a wake of the connection's strand: one sendfile into a socket that was just given a send
// buffer of kFilePieceBuffer, which takes it whole without waiting for the client, and which
// costs microseconds from the page cache (one read of this size when the file is not cached,
// the same read the strand's thread would make). Larger files go in pieces on the strand.
constexpr int kSendAtOnceBytes = 64 * 1024;

}  // namespace

int data_session::SendData(const char* data, int length, bool first) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bFinished || length < 0 || weak_from_this().expired() || m_bChunkHeld) {
        return 0;
    }
    if (m_bClosing) {
        EndClosedTransfer();
        return 0;
    }
    std::string chunk(data, static_cast<std::size_t>(length));
    if (m_nTransferKind == TRANSFER_KIND_DOWNLOAD) {
        // A chunk waits for its time before it leaves, not after: a client that aborts, quits
        // or resets as soon as a file has come would otherwise have every file at once.
        const int64_t owed = PaceDelay(length, false);
        if (owed > 0) {
            m_heldChunk = std::move(chunk);
            m_bChunkHeld = true;
            m_bHeldChunkFirst = first;
            m_limitTimer.expires_after(std::chrono::milliseconds(owed));
            m_limitTimer.async_wait(Bind(&data_session::handle_chunk_due));
            return 1;
        }
    }
    return QueueChunk(std::move(chunk), first);
}

int data_session::QueueChunk(std::string chunk, bool first) {
    if (m_nTransferKind == TRANSFER_KIND_DOWNLOAD &&
        !AdmitDownloadBytes(static_cast<int>(chunk.size()), first)) {
        return 0;
    }
    m_sendQueue.push_back(std::move(chunk));
    if (m_sendQueue.size() == 1 && WriteReady()) {
        StartWriteFront();
    }
    return 1;
}

void data_session::handle_chunk_due(const boost::system::error_code& error) {
    if (!std::exchange(m_bChunkHeld, false)) {
        return;
    }
    std::string chunk = std::exchange(m_heldChunk, std::string());
    if (error || m_bClosing) {
        // The connection closed while the chunk waited: it never left, and counts nowhere.
        OnTransferError();
        return;
    }
    QueueChunk(std::move(chunk), m_bHeldChunkFirst);
}

bool data_session::AdmitDownloadBytes(int length, bool first) {
    if (!data_session_shared::Present<CUserManager>(m_strDomainName) ||
        !data_session_shared::EventsPresent(m_strDomainName)) {
        OnTransferError();
        Close();
        return false;
    }
    bool allowed = true;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (first) {
            allowed = users->CheckDownloadLimit(m_strUserName, length, true);
            m_nAdmittedBytes += allowed ? length : 0;
        } else {
            m_nLimitBytes += length;
            m_nAdmittedBytes += length;
            if (m_nLimitBytes >= data_session_shared::kAccountingStep) {
                allowed = users->CheckDownloadLimit(m_strUserName, m_nLimitBytes, true);
                if (allowed) {
                    m_nLimitBytes = 0;
                }
            }
        }
    }
    if (!allowed) {
        RefuseLimit(1);
    }
    return allowed;
}

bool data_session::CanSendFile() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_nTransferKind != TRANSFER_KIND_DOWNLOAD || m_bClosing || m_bFinished) {
        return false;
    }
    // Pieces of a whole file would defeat the pacing of a speed limit, and carry a download
    // far past a volume limit before its next check.
    CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
    // The speed last measured, which the account manager records for sharing its budgets.
    return users.valid() &&
           users->GetDownloadLimitSpeed(m_strUserName, m_nMeasuredSpeed, m_nSessionId, false) <=
               0 &&
           !users->DownloadVolumeLimited(m_strUserName);
}

int data_session::SendFile(int fd, int64_t offset, int length, bool first) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bFinished || length < 0 || fd < 0 || weak_from_this().expired() || m_filePiece.left > 0 ||
        !m_sendQueue.empty()) {
        return 0;
    }
    if (m_bClosing) {
        EndClosedTransfer();
        return 0;
    }
    if (!AdmitDownloadBytes(length, first)) {
        return 0;
    }
    if (first) {
        // Room for a whole piece: fewer waits for the socket between sendfile calls.
        boost::system::error_code ignored;
        m_socket.set_option(boost::asio::socket_base::send_buffer_size(kFilePieceBuffer), ignored);
    }
    m_filePiece = FilePiece{fd, offset, length, 0};
    if (first && length <= kSendAtOnceBytes) {
        boost::system::error_code error;
        if (!SendPieceNow(error)) {
            // The completion asks the handler for what comes next: it waits for the end of the
            // begin (AfterTransferBegun), on this thread.
            m_bPieceSentAtBegin = true;
            m_pieceError = error;
            return 1;
        }
        m_socket.async_wait(tcp::socket::wait_write, Bind(&data_session::handle_sendfile_wait));
        return 1;
    }
    // Never from the caller's stack: the completion asks the handler for the next piece.
    boost::asio::post(m_strand, [self = shared_from_this()] {
        std::lock_guard<std::recursive_mutex> held(self->m_mutex);
        self->ContinueSendFile();
    });
    return 1;
}

void data_session::AfterTransferBegun() {
    if (m_bPieceSentAtBegin) {
        m_bPieceSentAtBegin = false;
        CompletePiece(m_pieceError);
    }
}

bool data_session::SendPieceNow(boost::system::error_code& error) {
    m_socket.native_non_blocking(true, error);
    while (!error && m_filePiece.left > 0) {
        off_t position = static_cast<off_t>(m_filePiece.offset);
        const ssize_t sent = ::sendfile(m_socket.native_handle(), m_filePiece.fd, &position,
                                        static_cast<size_t>(m_filePiece.left));
        if (sent > 0) {
            m_filePiece.offset += sent;
            m_filePiece.left -= sent;
            m_filePiece.sent += sent;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else {
            // Zero bytes: the file ended before the length announced for it.
            error = sent == 0 ? boost::asio::error::eof
                              : boost::system::error_code(errno, boost::system::system_category());
        }
    }
    return false;
}

void data_session::ContinueSendFile() {
    if (m_bFinished) {
        return;
    }
    // Closed while the socket took the piece: what it took is counted and the transfer ends.
    if (m_bClosing) {
        CompletePiece(boost::asio::error::operation_aborted);
        return;
    }
    boost::system::error_code error;
    if (SendPieceNow(error)) {
        m_socket.async_wait(tcp::socket::wait_write, Bind(&data_session::handle_sendfile_wait));
        return;
    }
    CompletePiece(error);
}

void data_session::CompletePiece(const boost::system::error_code& error) {
    const auto bytes = static_cast<std::size_t>(m_filePiece.sent);
    m_filePiece = FilePiece{};
    handle_write(error, bytes);
}

void data_session::handle_sendfile_wait(const boost::system::error_code& error) {
    if (error) {
        CompletePiece(error);
        return;
    }
    ContinueSendFile();
}

void data_session::StartWriteFront() {
    AsyncWrite(boost::asio::buffer(m_sendQueue.front()), Bind(&data_session::handle_write));
}

void data_session::handle_write(const boost::system::error_code& error, std::size_t bytes) {
    if (m_bFinished) {
        return;
    }
    // A write that failed may still have carried part of its bytes.
    m_nTransfered += static_cast<int64_t>(bytes);
    if (error || !data_session_shared::Present<CConnectionManager>(m_strDomainName) ||
        !data_session_shared::Present<CUserManager>(m_strDomainName)) {
        OnTransferError();
        Close();
        return;
    }
    // Chunks are queued only where a speed limit may be in force; pieces sent from the file
    // went out under none.
    const bool queued = !m_sendQueue.empty();
    if (queued) {
        m_sendQueue.pop_front();
    }
    if (!m_sendQueue.empty()) {
        StartWriteFront();
    } else if (m_nTransfered == m_nDataLength) {
        if (m_nTransferKind == TRANSFER_KIND_DOWNLOAD) {
            FinalStatistics(false);
        }
        // The client has all the data once the connection closes: it need not wait for the
        // bookkeeping of the end.
        EndStreamBeforeReply();
        OnTransferEnd();
        FinishSending();
    } else if (m_nTransferKind == TRANSFER_KIND_DOWNLOAD) {
        m_nLastActiveTime = NowMs();
        ReportStatistics(false);
        // A chunk waited for its time before it left; a piece sent from the file went under no
        // limit, and pays after it if one came into force meanwhile.
        if (queued) {
            OnTransfered();
        } else {
            Pace(static_cast<int64_t>(bytes), false);
        }
    } else {
        m_nLastActiveTime = NowMs();
        OnTransfered();
    }
}

void data_session::FinishSending() { Close(); }

void data_session::EndStreamBeforeReply() {
    boost::system::error_code ignored;
    if (m_socket.is_open()) {
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }
}
