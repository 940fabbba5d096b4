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
    boost::asio::async_write(m_socket, buffer,
                             boost::asio::bind_executor(m_strand, std::move(handler)));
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
    if (seconds < 0.1 || m_nStatBytes < data_session_shared::kAccountingStep) {
        return;
    }
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (users.valid()) {
            if (upload) {
                users->UpdateTotalReceiveByte(m_strUserName, m_nStatBytes, m_strFilePath);
            } else {
                users->UpdateTotalSendByte(m_strUserName, m_nStatBytes, m_strFilePath);
            }
        }
    }
    {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomainName));
        if (connections.valid()) {
            connections->IncTransfStatis(upload, m_nSessionId, m_nStatBytes, seconds, nullptr);
        }
    }
    m_nStatBytes = 0;
    m_nStatTime = m_nLastActiveTime;
}

void data_session::FinalStatistics(bool upload) {
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (users.valid()) {
            // The results only matter for the bytes they account.
            if (upload) {
                users->UpdateTotalReceiveByte(m_strUserName, m_nStatBytes, m_strFilePath);
                users->ChargeUserQuota(m_strUserName, m_nLimitBytes);
                m_nQuotaBooked += m_nLimitBytes;
                users->CheckUploadLimit(m_strUserName, m_nLimitBytes, true);
            } else {
                users->UpdateTotalSendByte(m_strUserName, m_nStatBytes, m_strFilePath);
                users->CheckDownloadLimit(m_strUserName, m_nLimitBytes, true);
            }
        }
    }
    double seconds = static_cast<double>(NowMs() - m_nStatTime) / 1000.0;
    if (seconds <= 0) {
        seconds = 0.001;
    }
    if (m_nStatBytes > 0) {
        CMultiBase<CConnectionManager>::PTR connections(
            CMultiBase<CConnectionManager>::getinstance(m_strDomainName));
        if (connections.valid()) {
            connections->IncTransfStatis(upload, m_nSessionId, m_nStatBytes, seconds, nullptr);
        }
    }
    m_nStatBytes = 0;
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
}

void data_session::EndUnfinished() {
    if (m_bFinished) {
        return;
    }
    // What a write under way has put on the socket; its completion will not come.
    const auto written = static_cast<int64_t>(BytesOfWriteInFlight());
    if (written > 0) {
        m_nTransfered += written;
        m_nStatBytes += written;
    }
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
    if (m_nTransferKind == TRANSFER_KIND_DOWNLOAD) {
        // Bytes admitted with a piece that never went out are not charged, and those a piece
        // was charged for before it went are given back.
        const int64_t charged = m_nAdmittedBytes - m_nLimitBytes;
        m_nLimitBytes = std::clamp<int64_t>(m_nTransfered - charged, 0, m_nLimitBytes);
        if (charged > m_nTransfered) {
            CMultiBase<CUserManager>::PTR users(
                CMultiBase<CUserManager>::getinstance(m_strDomainName));
            if (users.valid()) {
                users->ReturnDownloadVolume(m_strUserName, charged - m_nTransfered);
            }
        }
        FinalStatistics(false);
    } else if (m_nTransferKind == TRANSFER_KIND_UPLOAD) {
        FinalStatistics(true);
    }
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
    boost::system::error_code ignored;
    CloseListener();
    if (m_socket.is_open()) {
        m_socket.shutdown(tcp::socket::shutdown_both, ignored);
        m_socket.close(ignored);
    }
    m_listenTimer.cancel();
    m_limitTimer.cancel();
    m_idleTimer.cancel();
}
