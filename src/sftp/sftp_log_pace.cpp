/*
 * Settles once per request how its log lines are treated and repeats that answer for later lines.
 * BeginRequest clears the answer; the first line or Settle gives a new one.
 */
#include "sftp/sftp_log_pace.h"

void CSftpLogPace::BeginRequest(bool audited) {
    m_bAudited = audited;
    m_bDecided = false;
}

CSftpLogPace::Standing CSftpLogPace::LineStanding(Clock::time_point now, const char*& note) {
    note = nullptr;
    if (m_bDecided) {
        return m_standing;
    }
    // Nothing is decided yet, so Settle can still choose by the outcome.
    if (m_bAudited) {
        return Standing::Held;
    }
    return TakeTurn(now, note);
}

CSftpLogPace::Standing CSftpLogPace::Settle(bool succeeded, Clock::time_point now,
                                            const char*& note) {
    note = nullptr;
    if (m_bDecided) {
        return m_standing;
    }
    // Takes no turn, which leaves the burst to other requests.
    if (succeeded && m_bAudited) {
        m_bDecided = true;
        m_standing = Standing::Kept;
        return m_standing;
    }
    return TakeTurn(now, note);
}

CSftpLogPace::Standing CSftpLogPace::TakeTurn(Clock::time_point now, const char*& note) {
    m_bDecided = true;
    m_standing = m_requestTurns.TakeTurn(now, note) ? Standing::Normal : Standing::Quiet;
    return m_standing;
}

void CSftpLogPace::KeepAll() {
    m_bDecided = true;
    m_standing = Standing::Kept;
}
