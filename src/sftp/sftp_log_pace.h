#pragma once

#include <chrono>
#include <cstdint>

#include "core/burst_pacer.h"

// How the request and reply lines of one SFTP session reach the domain log. A client that
// pipelines its requests sends thousands a second, and a line for each would fill the day's log
// file to its cap, after which nobody's lines would be written: the lines of requests are logged
// in a burst, then a few a second. The lines of transfers, deletions and renames wait for the
// outcome: one that succeeded costs the client a real file operation, so its lines are logged
// whatever the pace and kept past the log's size cap; a failed one is paced like any other.
//
// A request takes a turn with its first line only: reads and writes, which log nothing unless
// they fail, use up no turns. Used by one thread at a time.
class CSftpLogPace {
public:
    using Clock = CBurstPacer::Clock;

    // Normal lines fall under the log's size cap, kept lines do not, quiet lines are left out,
    // held lines wait for the request's outcome.
    enum class Standing { Normal, Kept, Quiet, Held };

    using Pace = CBurstPacer::Pace;
    static constexpr Pace kRequestPace{200, std::chrono::milliseconds(50),
                                       "Too many SFTP requests; only some of them are logged."};

    // The lines from now on belong to a new request; audited for transfers, deletions and
    // renames.
    void BeginRequest(bool audited);
    // The standing of the current request's next line; the first line of a request that is not
    // audited takes its turn. note is set, once a session, to the line that says lines are being
    // left out.
    Standing LineStanding(Clock::time_point now, const char*& note);
    // The audited request turned out to be no transfer, deletion or rename: its lines are
    // settled like those of any other request.
    void TreatAsOrdinary() { m_bAudited = false; }
    // The standing of a held request's lines, and of any line it logs after them: kept when an
    // audited request succeeded, else at the pace.
    Standing Settle(bool succeeded, Clock::time_point now, const char*& note);
    // From now on every line is kept (the session's end).
    void KeepAll();
    // Counts a line left out.
    void LeftOut() { ++m_nLeftOut; }
    int64_t LeftOutCount() const { return m_nLeftOut; }

private:
    Standing TakeTurn(Clock::time_point now, const char*& note);

    CBurstPacer m_requestTurns{kRequestPace};
    bool m_bAudited = false;
    bool m_bDecided = false;
    Standing m_standing = Standing::Normal;
    int64_t m_nLeftOut = 0;
};
