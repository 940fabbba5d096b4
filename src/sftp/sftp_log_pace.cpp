#include "sftp/sftp_log_pace.h"

#include <algorithm>

namespace {

constexpr const char* kRequestsLeftOut = "Too many SFTP requests; only some of them are logged.";
constexpr const char* kAuditedLeftOut =
    "Too many SFTP transfers, deletions and renames; only some of them are logged.";

}  // namespace

void CSftpLogPace::BeginRequest(bool audited) {
    m_bAudited = audited;
    m_bDecided = false;
}

CSftpLogPace::Standing CSftpLogPace::LineStanding(Clock::time_point now, const char*& note) {
    note = nullptr;
    if (m_bDecided) {
        return m_standing;
    }
    m_bDecided = true;
    Turns& turns = m_bAudited ? m_auditedTurns : m_requestTurns;
    if (TakeTurn(m_bAudited ? kAuditedPace : kRequestPace, turns, now)) {
        m_standing = m_bAudited ? Standing::Kept : Standing::Normal;
    } else {
        m_standing = Standing::Quiet;
        if (!turns.noted) {
            turns.noted = true;
            note = m_bAudited ? kAuditedLeftOut : kRequestsLeftOut;
        }
    }
    return m_standing;
}

void CSftpLogPace::KeepAll() {
    m_bDecided = true;
    m_standing = Standing::Kept;
}

bool CSftpLogPace::TakeTurn(const Pace& pace, Turns& turns, Clock::time_point now) {
    if (turns.turns < 0) {
        turns.turns = pace.burst;
        turns.last = now;
    }
    const auto earned = (now - turns.last) / pace.interval;
    if (earned > 0) {
        turns.turns = static_cast<int>(std::min<int64_t>(pace.burst, turns.turns + earned));
        turns.last += earned * pace.interval;
    }
    if (turns.turns > 0) {
        --turns.turns;
        return true;
    }
    return false;
}
