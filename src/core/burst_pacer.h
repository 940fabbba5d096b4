#pragma once

#include <chrono>

// Paces lines that a client can make the server write: a burst of turns, then one more per
// interval. A client that floods a session then fills its share of the log, not the whole day's
// file. Used by one thread at a time.
class CBurstPacer {
public:
    using Clock = std::chrono::steady_clock;

    struct Pace {
        int burst;
        std::chrono::milliseconds interval;
        // The line that says lines are being left out.
        const char* quiet_note;
    };

    explicit CBurstPacer(const Pace& pace) : m_pace(pace) {}

    // Whether a line may be written at now, taking its turn if so. note is set to the pace's
    // quiet note on the first refusal only, and to nullptr otherwise.
    bool TakeTurn(Clock::time_point now, const char*& note);

private:
    Pace m_pace;
    int m_nTurns = -1;
    Clock::time_point m_last;
    bool m_bNoted = false;
};
