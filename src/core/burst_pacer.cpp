/*
 * Counts the turns left and earns them back from elapsed time; a negative count means no call has
 * come yet.
 */
#include "core/burst_pacer.h"

#include <algorithm>
#include <cstdint>

bool CBurstPacer::TakeTurn(Clock::time_point now, const char*& note) {
    note = nullptr;
    if (m_nTurns < 0) {
        m_nTurns = m_pace.burst;
        m_last = now;
    }
    const auto earned = (now - m_last) / m_pace.interval;
    if (earned > 0) {
        m_nTurns = static_cast<int>(std::min<int64_t>(m_pace.burst, m_nTurns + earned));
        // Moves on by whole intervals only, so a part interval still counts at the next call.
        m_last += earned * m_pace.interval;
    }
    if (m_nTurns > 0) {
        --m_nTurns;
        return true;
    }
    if (!m_bNoted) {
        m_bNoted = true;
        note = m_pace.quiet_note;
    }
    return false;
}
