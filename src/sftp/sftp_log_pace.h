#pragma once

#include <chrono>
#include <cstdint>

#include "core/burst_pacer.h"

// How the request and reply lines of one SFTP session reach the domain log. A client that
// pipelines its requests sends thousands a second, and a line for each would fill the day's log
// file to its cap, after which nobody's lines would be written: the lines of requests are logged
// in a burst, then a few a second. Transfers, deletions and renames have turns of their own, so
// that other requests cannot use them up, and their lines are kept past the log's size cap.
//
// A request takes a turn with its first line only: reads and writes, which log nothing unless
// they fail, use up no turns. Used by one thread at a time.
class CSftpLogPace {
public:
    using Clock = CBurstPacer::Clock;

    // Normal lines fall under the log's size cap, kept lines do not, quiet lines are left out.
    enum class Standing { Normal, Kept, Quiet };

    using Pace = CBurstPacer::Pace;
    static constexpr Pace kRequestPace{200, std::chrono::milliseconds(50),
                                       "Too many SFTP requests; only some of them are logged."};
    static constexpr Pace kAuditedPace{
        1000, std::chrono::milliseconds(10),
        "Too many SFTP transfers, deletions and renames; only some of them are logged."};

    // The lines from now on belong to a new request; audited for transfers, deletions and
    // renames.
    void BeginRequest(bool audited);
    // The standing of the current request's next line; the request's first line takes its turn.
    // note is set, once a session for each pace, to the line that says lines are being left out.
    Standing LineStanding(Clock::time_point now, const char*& note);
    // From now on every line is kept (the session's end).
    void KeepAll();
    // Counts a line left out.
    void LeftOut() { ++m_nLeftOut; }
    int64_t LeftOutCount() const { return m_nLeftOut; }

private:
    CBurstPacer m_requestTurns{kRequestPace};
    CBurstPacer m_auditedTurns{kAuditedPace};
    bool m_bAudited = false;
    bool m_bDecided = false;
    Standing m_standing = Standing::Normal;
    int64_t m_nLeftOut = 0;
};
