/*
 * Works out each grant from running byte totals; Open() reflects it only once Granted records it.
 */
#include "sftp/sftp_receive_window.h"

#include <algorithm>

size_t CSftpReceiveWindow::Wanted(size_t unanswered, bool replies_leave) {
    const uint64_t answered = m_nTaken > unanswered ? m_nTaken - unanswered : 0;
    if (!replies_leave) {
        m_nGrowth = 0;
    } else if (answered > m_nAnswered) {
        m_nGrowth = static_cast<size_t>(
            std::min<uint64_t>(kBudget - kStart, m_nGrowth + (answered - m_nAnswered)));
    }
    // Advances even while replies are held back, so bytes answered then never widen the limit
    // later.
    m_nAnswered = std::max(m_nAnswered, answered);
    const size_t limit = kStart + m_nGrowth;
    const size_t room = unanswered < limit ? limit - unanswered : 0;
    // With 2 MiB of room, this grants once Open() is at most 1.75 MiB.
    return room >= Open() + kStep ? room : 0;
}

size_t CSftpReceiveWindow::Open() const {
    return m_nEnd > m_nTaken ? static_cast<size_t>(m_nEnd - m_nTaken) : 0;
}
