#include "ftp/ftp_data_session.h"

#include <algorithm>
#include <exception>

#include <boost/asio/post.hpp>

#include "accounts/user_manager.h"
#include "core/registry.h"
#include "domain/connection_manager.h"
#include "ftp/data_session_shared.h"

namespace {

// An upload block gathers up to this many bytes; another read is armed for it only while at
// least kGatherRoom is free (more than one TLS record).
constexpr std::size_t kUploadBlock = 1024 * 1024;
// The block an upload starts with; a block that fills it grows it to kUploadBlock.
constexpr std::size_t kFirstUploadBlock = 64 * 1024;
constexpr std::size_t kGatherRoom = 64 * 1024;

}  // namespace

int data_session::ReceiveData() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (weak_from_this().expired()) {
        return 0;
    }
    // The block just handed over filled the buffer: more is coming than the first size holds.
    const bool filled = !m_uploadBuffer.empty() && m_nUploadFill == m_uploadBuffer.size();
    m_nUploadFill = 0;
    // Closed while the block was on its way to the file: the upload ends there, failed.
    if (m_bClosing && !m_deferredReadError) {
        m_deferredReadError = boost::asio::error::operation_aborted;
    }
    if (m_deferredReadError) {
        // Never from the handler's own call: the end of the upload runs the handler again.
        boost::asio::post(m_strand, [self = shared_from_this()] {
            std::lock_guard<std::recursive_mutex> held(self->m_mutex);
            try {
                self->handle_read(self->m_deferredReadError, 0);
            } catch (const std::exception&) {
                self->Abandon();
            }
        });
        return 0;
    }
    if (m_uploadBuffer.empty()) {
        m_uploadBuffer.resize(kFirstUploadBlock);
    } else if (filled && m_uploadBuffer.size() < kUploadBlock) {
        m_uploadBuffer.resize(kUploadBlock);
    }
    ArmUploadRead();
    return 0;
}

int data_session::BeginReceiveData() { return ReceiveData(); }

void data_session::ArmUploadRead() {
    const std::size_t room = m_uploadBuffer.size() - m_nUploadFill;
    // Under a speed limit the reads stay as small as the pacing wants them.
    const std::size_t wanted =
        m_nLastSpeedLimit > 0 ? std::min(room, static_cast<std::size_t>(m_nRecvChunk)) : room;
    AsyncReadSome(boost::asio::buffer(m_uploadBuffer.data() + m_nUploadFill, wanted),
                  Bind(&data_session::handle_read));
}

std::size_t data_session::ReadWaiting(boost::asio::mutable_buffer buffer,
                                      boost::system::error_code& error) {
    if (!m_socket.non_blocking()) {
        m_socket.non_blocking(true, error);
        if (error) {
            error.clear();
            return 0;
        }
    }
    const std::size_t got = m_socket.read_some(buffer, error);
    if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
        error.clear();
        return 0;
    }
    return got;
}

void data_session::handle_read(const boost::system::error_code& error, std::size_t bytes) {
    if (m_bFinished) {
        return;
    }
    const bool managers = data_session_shared::Present<CConnectionManager>(m_strDomainName) &&
                          data_session_shared::Present<CUserManager>(m_strDomainName) &&
                          data_session_shared::EventsPresent(m_strDomainName);
    if (!managers) {
        OnTransferError();
        Close();
        return;
    }
    if (!error) {
        m_nUploadFill += bytes;
        if (m_nLastSpeedLimit <= 0) {
            boost::system::error_code waiting;
            while (m_nUploadFill < m_uploadBuffer.size()) {
                const std::size_t got =
                    ReadWaiting(boost::asio::buffer(m_uploadBuffer.data() + m_nUploadFill,
                                                    m_uploadBuffer.size() - m_nUploadFill),
                                waiting);
                if (waiting || got == 0) {
                    break;
                }
                m_nUploadFill += got;
            }
            if (waiting) {
                m_deferredReadError = waiting;
            } else if (m_uploadBuffer.size() - m_nUploadFill >= kGatherRoom && MoreArriving()) {
                ArmUploadRead();
                return;
            }
        }
    } else if (!m_deferredReadError) {
        m_deferredReadError = error;
    }
    if (m_nUploadFill > 0) {
        DeliverUploadBlock();
        return;
    }
    // Only the client's orderly close completes an upload; a reset, a time-out or a closed
    // connection leaves it failed.
    if (m_nTransferKind == TRANSFER_KIND_UPLOAD && !m_bClosing &&
        IsEndOfStream(m_deferredReadError)) {
        FinalStatistics(true);
        OnTransferEnd();
        // Over TLS the server's close notification answers the client's, as after a download;
        // a client that closed without one is not waited for.
        if (m_deferredReadError == boost::asio::error::eof) {
            FinishSending();
            return;
        }
    } else {
        OnTransferError();
    }
    Close();
}

void data_session::DeliverUploadBlock() {
    const std::size_t bytes = m_nUploadFill;
    m_nLastActiveTime = NowMs();
    if (m_nTransferKind == TRANSFER_KIND_UPLOAD && !AdmitUploadBlock(bytes)) {
        return;
    }
    // The blocks before this one are in the file; this one counts in the next report, so that
    // one the file never takes is taken back before it was reported.
    ReportStatistics(true);
    SetBlock(m_uploadBuffer.data(), bytes);
    m_nTransfered += static_cast<int64_t>(bytes);
    m_nStatBytes += static_cast<int64_t>(bytes);
    Pace(static_cast<int64_t>(bytes), true);
}

bool data_session::AdmitUploadBlock(std::size_t bytes) {
    bool quota_ok = true;
    bool limit_ok = true;
    {
        CMultiBase<CUserManager>::PTR users(CMultiBase<CUserManager>::getinstance(m_strDomainName));
        if (!users.valid()) {
            return true;
        }
        const int64_t size = static_cast<int64_t>(bytes);
        if (m_bFirstBlock) {
            m_bFirstBlock = false;
            // The first block counts like every later one, or each transfer would pass up to
            // a block's worth past the volume limit unseen.
            quota_ok = users->CheckAddUserQuota(m_strUserName, size, true);
            m_nQuotaBooked += quota_ok ? size : 0;
            limit_ok = !quota_ok || users->CheckUploadLimit(m_strUserName, size, true);
        } else {
            m_nLimitBytes += size;
            if (m_nLimitBytes >= data_session_shared::kAccountingStep) {
                // The charge books whether it fits or not; the check books only what fits.
                m_nQuotaBooked += m_nLimitBytes - size;
                quota_ok = users->ChargeUserQuota(m_strUserName, m_nLimitBytes - size) &&
                           users->CheckAddUserQuota(m_strUserName, size, true);
                m_nQuotaBooked += quota_ok ? size : 0;
                limit_ok = !quota_ok || users->CheckUploadLimit(m_strUserName, m_nLimitBytes, true);
                if (quota_ok && limit_ok) {
                    m_nLimitBytes = 0;
                }
            }
            if (!quota_ok || !limit_ok) {
                // The refused block is never stored; the ones before it were.
                m_nLimitBytes -= size;
            }
        }
    }
    if (!quota_ok) {
        RefuseQuota();
        return false;
    }
    if (!limit_ok) {
        RefuseLimit(0);
        return false;
    }
    return true;
}
