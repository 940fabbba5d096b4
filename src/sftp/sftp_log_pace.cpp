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
    m_bDecided = true;
    CBurstPacer& turns = m_bAudited ? m_auditedTurns : m_requestTurns;
    if (turns.TakeTurn(now, note)) {
        m_standing = m_bAudited ? Standing::Kept : Standing::Normal;
    } else {
        m_standing = Standing::Quiet;
    }
    return m_standing;
}

void CSftpLogPace::KeepAll() {
    m_bDecided = true;
    m_standing = Standing::Kept;
}
