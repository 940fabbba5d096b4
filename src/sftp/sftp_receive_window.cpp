#include "sftp/sftp_receive_window.h"

size_t CSftpReceiveWindow::Wanted(size_t unanswered) const {
    const size_t room = unanswered < kBudget ? kBudget - unanswered : 0;
    return room >= Open() + kStep ? room : 0;
}

size_t CSftpReceiveWindow::Open() const {
    return m_nEnd > m_nTaken ? static_cast<size_t>(m_nEnd - m_nTaken) : 0;
}
