#include "ftp/ftp_data_session.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "accounts/user_manager.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "ftp/command_parser.h"
#include "ftp/data_session_shared.h"
#include "ftp/ftp_data_handler.h"
#include "ftp/ftp_event_sink.h"
#include "ftp/quota_line.h"

namespace {

void RaiseFtpEvent(const CStdStr& domain, int event, long session_id) {
    if (IFtpEventSink* events = g_GetFtpEventSink()) {
        events->DoFTPEvent(domain, event, session_id);
    }
}

}  // namespace

data_session::data_session(FTP_Command_Service_Interface* command, const CStdStr& domain,
                           const CStdStr& user)
    : data_session(command, domain, user, Timing()) {}

data_session::data_session(FTP_Command_Service_Interface* command, const CStdStr& domain,
                           const CStdStr& user, const Timing& timing)
    : FTP_DATA_Service_Interface(command, domain, user),
      m_acceptor(GetStrand().get_inner_executor()),
      m_socket(GetStrand().get_inner_executor()),
      m_limitTimer(GetStrand().get_inner_executor()),
      m_listenTimer(GetStrand().get_inner_executor()),
      m_idleTimer(GetStrand().get_inner_executor()),
      m_timing(timing) {
    if (command) {
        CStdStr port;
        command->GetPeerName(m_strCommandPeerIp, port);
    }
    m_nStartTime = NowMs();
    m_nStatTime = m_nStartTime;
}

data_session::~data_session() = default;

data_session::IoHandler data_session::Bind(
    void (data_session::*method)(const boost::system::error_code&, std::size_t)) {
    auto self = shared_from_this();
    return boost::asio::bind_executor(
        m_strand, [self, method](const boost::system::error_code& error, std::size_t bytes) {
            std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
            try {
                ((*self).*method)(error, bytes);
            } catch (const std::exception&) {
                self->Abandon();
            }
        });
}

std::function<void(const boost::system::error_code&)> data_session::Bind(
    void (data_session::*method)(const boost::system::error_code&)) {
    auto self = shared_from_this();
    return boost::asio::bind_executor(m_strand,
                                      [self, method](const boost::system::error_code& error) {
                                          std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
                                          try {
                                              ((*self).*method)(error);
                                          } catch (const std::exception&) {
                                              self->Abandon();
                                          }
                                      });
}

void data_session::Abandon() {
    try {
        OnTransferError();
    } catch (const std::exception&) {
    }
    Close();
}

void data_session::AsyncReadSome(boost::asio::mutable_buffer buffer, IoHandler handler) {
    m_socket.async_read_some(buffer, boost::asio::bind_executor(m_strand, std::move(handler)));
}

void data_session::AsyncWrite(boost::asio::const_buffer buffer, IoHandler handler) {
    m_write = PendingWrite{buffer, 0, std::move(handler)};
    WriteOn();
}

void data_session::WriteOn() {
    auto self = shared_from_this();
    m_socket.async_write_some(
        m_write.buffer + m_write.sent,
        boost::asio::bind_executor(
            m_strand, [self](const boost::system::error_code& error, std::size_t bytes) mutable {
                std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
                if (self->m_bCutBookingDue) {
                    // The cut counted the write as it stood; these bytes went after that.
                    self->m_nTransfered += static_cast<int64_t>(bytes);
                    bytes = 0;
                }
                self->m_write.sent += bytes;
                if (!error && self->m_write.sent < self->m_write.buffer.size()) {
                    self->WriteOn();
                    return;
                }
                IoHandler handler = std::move(self->m_write.handler);
                const std::size_t sent = self->m_write.sent;
                self->m_write = PendingWrite{};
                if (handler) {
                    handler(error, sent);
                }
            }));
}

void data_session::TakeWriteInFlight() {
    const auto written = static_cast<int64_t>(BytesOfWriteInFlight());
    if (written <= 0) {
        return;
    }
    m_nTransfered += written;
    m_filePiece.sent = 0;
    m_write.sent = 0;
}

bool data_session::IsEndOfStream(const boost::system::error_code& error) const {
    return error == boost::asio::error::eof;
}

data_session::tcp::endpoint data_session::ActiveLocalEndpoint(
    const boost::asio::ip::address& local) const {
    return tcp::endpoint(local, 20);
}

void data_session::ChannelOpened(const boost::system::error_code& error) {
    if (error || m_bClosing) {
        OnTransferError();
        Close();
        return;
    }
    try {
        SocketReady();
    } catch (const std::exception&) {
        OnTransferError();
        Close();
    }
}

void data_session::SocketReady() {
    if (!data_session_shared::Present<CUserManager>(m_strDomainName) || !CheckEnableFxp()) {
        OnTransferError();
        Close();
        return;
    }
    // The last piece of a transfer must not wait for the acknowledgement of the one before.
    boost::system::error_code ignored;
    m_socket.set_option(tcp::no_delay(true), ignored);
    m_bConnected = true;
    if (CCommandParser* parser = Interpreter()) {
        parser->DataConnectionOpened();
    }
    OnSocketReady();
}

void data_session::BeginParkedTransfer() {
    if (m_bBeginPending) {
        m_bBeginPending = false;
        OnTransferBegin(m_strData);
    }
}

void data_session::OnSocketReady() {
    BeginParkedTransfer();
    if (m_bClosing) {
        return;
    }
    m_nLastActiveTime = NowMs();
    StartIdlePoll();
}

void data_session::StartIdlePoll() {
    m_idleTimer.expires_after(m_timing.IdlePoll);
    m_idleTimer.async_wait(Bind(&data_session::handle_clear_transfer_speed));
}

void data_session::RefuseQuota() {
    RaiseFtpEvent(m_strDomainName, FTP_EVENT_QUOTA_EXCEEDED, m_nSessionId);
    CStdStr text;
    text.Format("426-Sorry, insufficient disk quota - receive file %s aborted.",
                m_strClientPath.c_str());
    SendResponse(text);
    int64_t used = 0;
    int64_t maximum = 0;
    bool known = false;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        known = users.valid() && users->GetUserQuota(m_strUserName, used, maximum);
    }
    if (known) {
        SendResponse(g_QuotaLine("426-", maximum, used));
    }
    SendResponse("426 Maximum quota exceeded.Transfer aborted.");
    OnTransferError();
    Close();
}

void data_session::RefuseLimit(int direction) {
    RaiseFtpEvent(m_strDomainName, FTP_EVENT_EXCEED_LIMIT, m_nSessionId);
    CStdStr text;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (users.valid()) {
            users->GetLimitErrInfo(m_strUserName, direction, text);
        }
    }
    if (!text.empty()) {
        SendResponse(text);
    }
    SendResponse(direction == 0 ? "426 Maximum upload exceeded.Transfer aborted."
                                : "426 Maximum download exceeded.Transfer aborted.");
    OnTransferError();
    Close();
}
void data_session::ReportStatistics(bool upload) {
    const double seconds = static_cast<double>(m_nLastActiveTime - m_nStatTime) / 1000.0;
    int64_t bytes = upload ? m_nStatBytes : m_nTransfered - m_nSentReported;
    if (seconds < 0.1 || bytes < data_session_shared::kAccountingStep) {
        return;
    }
    if (!upload) {
        // What the socket holds may never arrive: only what the client acknowledged counts.
        bytes -= PlainOfWireTail(g_SendQueueState(m_socket.native_handle()).unacknowledged);
        if (bytes < data_session_shared::kAccountingStep) {
            return;
        }
    }
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (users.valid()) {
            if (upload) {
                users->UpdateTotalReceiveByte(m_strUserName, bytes, m_strFilePath);
            } else {
                users->UpdateTotalSendByte(m_strUserName, bytes, m_strFilePath);
            }
        }
    }
    {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomainName));
        if (connections.valid()) {
            connections->IncTransfStatis(upload, m_nSessionId, bytes, seconds, nullptr);
        }
    }
    if (upload) {
        m_nStatBytes = 0;
    } else {
        m_nSentReported += bytes;
    }
    m_nStatTime = m_nLastActiveTime;
}

void data_session::FinalStatistics(bool upload) {
    // A download's bytes are what reached the client; an upload's what the file took.
    const int64_t bytes =
        upload ? m_nStatBytes : std::max<int64_t>(0, m_nTransfered - m_nSentReported);
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (users.valid()) {
            // The bytes have moved: the charges book them whether they fit or not.
            if (upload) {
                users->UpdateTotalReceiveByte(m_strUserName, bytes, m_strFilePath);
                users->ChargeUserQuota(m_strUserName, m_nLimitBytes);
                m_nQuotaBooked += m_nLimitBytes;
                users->ChargeUploadVolume(m_strUserName, m_nLimitBytes);
            } else {
                users->UpdateTotalSendByte(m_strUserName, bytes, m_strFilePath);
                users->ChargeDownloadVolume(m_strUserName, m_nLimitBytes);
            }
        }
    }
    double seconds = static_cast<double>(NowMs() - m_nStatTime) / 1000.0;
    if (seconds <= 0) {
        seconds = 0.001;
    }
    if (bytes > 0) {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomainName));
        if (connections.valid()) {
            // A booking that waited for the last bytes comes after the transfer let go.
            const int session = m_nSessionId != -1 ? m_nSessionId : m_nBookingSessionId;
            connections->IncTransfStatis(upload, session, bytes, seconds, nullptr);
        }
    }
    m_nStatBytes = 0;
    if (!upload) {
        m_nSentReported += bytes;
    }
    m_nLimitBytes = 0;
}

void data_session::Pace(int64_t bytes, bool upload) {
    const int64_t delay = PaceDelay(bytes, upload);
    // A connection that is closing only settles what it holds.
    if (delay <= 0 || m_bClosing) {
        OnTransfered();
        return;
    }
    m_bBlockAwaitsPace = upload;
    m_limitTimer.expires_after(std::chrono::milliseconds(delay));
    m_limitTimer.async_wait(Bind(&data_session::handle_limit));
}

int64_t data_session::PaceDelay(int64_t bytes, bool upload) {
    // With no limit in force the limits are asked once per accounting step, not per block:
    // each ask takes the account manager's lock.
    if (m_bLimitAsked && m_nLastSpeedLimit <= 0 &&
        m_nUnpacedBytes + bytes < data_session_shared::kAccountingStep) {
        m_nUnpacedBytes += bytes;
        m_nSpeedBytes += bytes;
        return 0;
    }
    m_bLimitAsked = true;
    m_nUnpacedBytes = 0;
    int64_t window = NowMs() - m_nSpeedTime;
    int speed = 0;
    if (window > 0) {
        speed = static_cast<int>((m_nSpeedBytes * 1000) / (window * 1024));
    }
    if (speed == 0) {
        const double age = static_cast<double>(m_nLastActiveTime - m_nStartTime) / 1000.0;
        if (age > 0) {
            speed = static_cast<int>(static_cast<double>(m_nTransfered / 1024) / age);
        }
    }
    int limit = 0;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (users.valid()) {
            limit = upload
                        ? users->GetUploadLimitSpeed(m_strUserName, speed, m_nSessionId, false)
                        : users->GetDownloadLimitSpeed(m_strUserName, speed, m_nSessionId, false);
        }
    }
    m_nMeasuredSpeed = speed;
    if (limit != m_nLastSpeedLimit) {
        m_nSpeedTime = NowMs();
        m_nSpeedBytes = 0;
        m_nLastSpeedLimit = limit;
    }
    m_nSpeedBytes += bytes;
    if (limit <= 0) {
        return 0;
    }
    const int64_t due = (m_nSpeedBytes * 1000) / (static_cast<int64_t>(limit) * 1024);
    const int64_t delay = due - (NowMs() - m_nSpeedTime);
    if (upload) {
        DynamicAdjustRecvBuf(speed, limit);
    } else if (m_pHandler) {
        m_pHandler->DynamicAdjustBuffer(speed, limit);
    }
    return delay;
}

void data_session::handle_limit(const boost::system::error_code& error) {
    const bool block_waits = m_bBlockAwaitsPace;
    m_bBlockAwaitsPace = false;
    // An upload block was counted as it arrived: it is stored even when the connection closed
    // meanwhile, and the end follows from there.
    if ((!error && !m_bClosing) || block_waits) {
        OnTransfered();
        return;
    }
    // The connection closed while the download waited for its pace.
    OnTransferError();
}

void data_session::CutAndClose() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Nothing more moves; what the connection holds of an upload goes to the file first.
    Close();
    if (!m_bFinished && m_nTransferKind == TRANSFER_KIND_UPLOAD) {
        if (m_bBlockAwaitsPace) {
            m_bBlockAwaitsPace = false;
            OnTransfered();
        } else if (m_nUploadFill > 0) {
            DeliverUploadBlock();
        }
    }
    EndUnfinished();
    // No thread will run the wait for a download's last bytes: the close hands them on, as the
    // daemon's end does with every socket, unless the client is gone already.
    if (m_tail && m_tail->Running()) {
        m_tail->Cancel();
        EndTail(g_SendQueueState(m_socket.native_handle()).Lost());
    }
}

void data_session::EndUnfinished() {
    if (m_bFinished) {
        return;
    }
    // The count of the cut takes what a write under way has put on the socket.
    OnTransferError();
}

void data_session::EndClosedTransfer() {
    // Never from the handler's own call: the end runs the handler again.
    boost::asio::post(m_strand, [self = shared_from_this()] {
        std::lock_guard<std::recursive_mutex> held(self->m_mutex);
        try {
            self->EndUnfinished();
        } catch (const std::exception&) {
            self->Abandon();
        }
    });
}

void data_session::CountCutTransfer() {
    TakeWriteInFlight();
    if (m_nTransferKind == TRANSFER_KIND_DOWNLOAD) {
        if (AwaitTail()) {
            m_bCutBookingDue = true;
            m_bCutLogDeferred = true;
            m_nBookingSessionId = m_nSessionId;
            m_tailPin = CUserPin(m_strDomainName, m_strUserName);
            return;
        }
        BookCutDownload();
    } else if (m_nTransferKind == TRANSFER_KIND_UPLOAD) {
        UncountUnstoredUpload();
        FinalStatistics(true);
    }
}

void data_session::BookCutDownload() {
    m_bCutBookingDue = false;
    const int64_t lost = std::min(m_nTransfered, PlainOfWireTail(LostWireBytes()));
    m_nTransfered -= lost;
    // Bytes admitted with a piece that never reached the client are not charged, and those a
    // piece was charged for before it went are given back.
    const int64_t charged = m_nAdmittedBytes - m_nLimitBytes;
    m_nLimitBytes = std::max<int64_t>(0, m_nTransfered - charged);
    if (charged > m_nTransfered) {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (users.valid()) {
            users->ReturnDownloadVolume(m_strUserName, charged - m_nTransfered);
        }
    }
    FinalStatistics(false);
}

void data_session::UncountUnstoredUpload() {
    const int64_t stored = m_pHandler ? m_pHandler->InputStored() : -1;
    if (stored < 0 || stored >= m_nTransfered) {
        return;
    }
    // The last block was counted as it arrived; the file never took it (a full disk, a failed
    // write). Its statistics wait for the next block, so they are still here to take back.
    const int64_t unstored = m_nTransfered - stored;
    m_nTransfered = stored;
    m_nStatBytes = std::max<int64_t>(0, m_nStatBytes - unstored);
    const int64_t uncharged = std::min(unstored, m_nLimitBytes);
    m_nLimitBytes -= uncharged;
    if (unstored > uncharged) {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (users.valid()) {
            users->ReturnUploadVolume(m_strUserName, unstored - uncharged);
        }
    }
}

void data_session::StoreHeldUpload() {
    if (m_nTransferKind != TRANSFER_KIND_UPLOAD || !m_bBlockAwaitsPace) {
        return;
    }
    // Its wait's end finds the block gone and the transfer over.
    m_bBlockAwaitsPace = false;
    m_limitTimer.cancel();
    OnTransfered();
}

bool data_session::AwaitTail() {
    if (m_tail && m_tail->Running()) {
        return true;
    }
    // Once the daemon has stopped the threads nothing would end the wait.
    if (!m_socket.is_open() || m_strand.get_inner_executor().context().stopped()) {
        return false;
    }
    m_tail = std::make_shared<CSendQueueTail>(m_strand, m_timing.TailLimit, m_timing.TailPoll);
    auto self = shared_from_this();
    const bool started =
        m_tail->Start(m_socket.native_handle(), [self](int64_t unacknowledged) {
            std::lock_guard<std::recursive_mutex> lock(self->m_mutex);
            try {
                self->EndTail(unacknowledged);
            } catch (const std::exception&) {
                self->Abandon();
            }
        });
    if (!started) {
        return false;
    }
    // Nothing more is written; what the socket holds goes on by itself.
    boost::system::error_code ignored;
    m_socket.cancel(ignored);
    return true;
}

void data_session::EndTail(int64_t lost_wire) {
    m_nLostWireBytes = lost_wire;
    // What is left never goes: the client learns it from a reset, not from a stream that ends
    // as if it were whole.
    CloseSocket(lost_wire > 0);
    if (!m_bCutBookingDue) {
        return;
    }
    BookCutDownload();
    LogCutBySessionEnd();
    // Last: a user whose sessions ended meanwhile is written with this booking.
    m_tailPin.Release();
}

int64_t data_session::LostWireBytes() {
    if (m_socket.is_open()) {
        return g_SendQueueState(m_socket.native_handle()).Lost();
    }
    return std::max<int64_t>(m_nLostWireBytes, 0);
}

void data_session::CloseSocket(bool discard) {
    if (!m_socket.is_open()) {
        return;
    }
    if (m_nLostWireBytes < 0) {
        m_nLostWireBytes = g_SendQueueState(m_socket.native_handle()).Lost();
    }
    boost::system::error_code ignored;
    if (discard) {
        g_DiscardOnClose(m_socket.native_handle());
    } else {
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
    m_socket.close(ignored);
}

void data_session::handle_clear_transfer_speed(const boost::system::error_code& error) {
    if (error || m_bClosing) {
        return;
    }
    int timeout_minutes = 0;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (!users.valid()) {
            return;
        }
        const int64_t idle = NowMs() - m_nLastActiveTime;
        if ((m_nTransferKind == TRANSFER_KIND_UPLOAD ||
             m_nTransferKind == TRANSFER_KIND_DOWNLOAD) &&
            m_bBegun && idle > m_timing.SpeedZeroAfter.count()) {
            users->SetTransferSpeedZero(m_strUserName, m_nSessionId);
        }
        timeout_minutes = users->GetTransferTimeOut(m_strUserName);
    }
    const int64_t idle = NowMs() - m_nLastActiveTime;
    if (timeout_minutes > 0 && idle > timeout_minutes * m_timing.TimeoutMinute.count()) {
        OnTransferError();
        Close();
        return;
    }
    StartIdlePoll();
}

void data_session::Close() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_bClosing) {
        return;
    }
    m_bClosing = true;
    CloseListener();
    // A download cut here may still be taken by its client: the socket waits for that.
    const bool cut_download =
        m_nTransferKind == TRANSFER_KIND_DOWNLOAD && m_bBegun && (!m_bFinished || m_bCutBookingDue);
    if (!(cut_download && AwaitTail())) {
        CloseSocket(false);
    }
    m_listenTimer.cancel();
    m_limitTimer.cancel();
    m_idleTimer.cancel();
}
