#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "core/fair_share.h"

// Who of the checksum queue's jobs holds what, and whose job reads next. The jobs held (waiting
// or under way) and the places (jobs under way in the turns) are each shared by domain and
// account through the one share: an account holds at most owner_share jobs, an owner alone may
// use every place and the whole line. Where the places are full, a job waiting for one takes the
// place that the domain, then the account, holding the most has held longest, once held for a
// turn, also from an equal holder when it holds none: that job yields at its next piece and
// waits in line, its read kept, for its next turn. Where the line is full the domain, then the
// account, holding the most gives way to one that holds less than an equal part: its oldest job
// waiting for a first turn, else one waiting for a place again, is asked to try again. The
// readers go to the domain, then the account, reading least; among equals to the job first in
// line. The queue's lock guards this object.
class CChecksumLine {
public:
    struct Limits {
        // Jobs reading at once.
        size_t readers = 4;
        // Jobs under way in the turns, of the whole server.
        size_t capacity = 64;
        // An account's jobs, waiting or under way.
        size_t owner_share = 4;
        // Jobs waiting for their first turn while every place is taken.
        size_t waiting_capacity = 256;
        // How long a job keeps a place before it yields it to a job waiting for one.
        std::chrono::milliseconds place_turn{1000};
    };

    struct Job {
        virtual ~Job() = default;

        CShareOwner owner;
        // Has had its first turn: its read is under way, on a thread of its own.
        bool started = false;
        // Holds a place: may take the readers' turns.
        bool placed = false;
        // Holds one of the readers.
        bool reading = false;
        // Its place went to another's job while it read: it yields at its next piece. Read
        // between pieces without the lock.
        std::atomic<bool> giving_way{false};
        // Begun, it left the line for another's job while it waited for a place again: it stops
        // and is asked to try again.
        bool dropped = false;
        // Where it was refused or asked to try again: the level that was full.
        CShareLevel full = CShareLevel::None;
        // The order in which jobs took their places, and when.
        uint64_t began = 0;
        std::chrono::steady_clock::time_point placed_at;
    };
    using JobPtr = std::shared_ptr<Job>;

    explicit CChecksumLine(const Limits& limits);

    // Takes job into the line behind the jobs waiting now: CShareLevel::None, or the level that
    // was full. Jobs that gave way to it have left the line and are added to gave_way, to be
    // refused: those begun are marked dropped, for their own threads to stop.
    CShareLevel Enter(const JobPtr& job, std::vector<JobPtr>& gave_way);
    // The job in line that takes the next free reader; nullptr when none is free or no job in
    // line may read now.
    JobPtr Next();
    // Whether a job in line may read now, so that a turn ends for it.
    bool Waits();
    // job, from Next, takes a reader and leaves the line; without a place it takes one too (see
    // TakePlace). False, and nothing taken, when it may not.
    bool Read(const JobPtr& job, std::vector<JobPtr>& moved);
    // job takes a place: CShareLevel::None, or the level that was full. Jobs whose places went
    // to it are added to moved: those reading yield at their next piece (Yield), the others
    // wait in line for a place again.
    CShareLevel TakePlace(const JobPtr& job, std::vector<JobPtr>& moved);
    // job's turn is over: its reader goes back, and it to the back of the line.
    void HandBack(const JobPtr& job);
    // job, whose place went to another's, stops reading at a piece's end: its reader goes back,
    // and it to the back of the line, to wait for a place and a reader again.
    void Yield(const JobPtr& job);
    // job has ended: what it holds goes back and it leaves the line.
    void Leave(const JobPtr& job);
    // job had no first turn within its start wait and leaves the line; the level that held it
    // back.
    CShareLevel Expire(const JobPtr& job);

    // Jobs waiting for a turn (their first or the next), in the order they came.
    const std::deque<JobPtr>& Waiting() const { return m_line; }
    // Jobs waiting or under way.
    const CFairShare& Jobs() const { return m_jobs; }
    // Jobs holding places.
    const CFairShare& Places() const { return m_places; }

private:
    std::deque<JobPtr>::iterator Lightest();
    // Whether owner has a job whose place may go to another's now: held for a turn.
    bool YieldsPlace(const CShareOwner& owner) const;
    // The level a job that gives way to taker's names: its domain's when taker is of it.
    static CShareLevel GivenWayAt(const CShareOwner& taker, const CShareOwner& giver);

    const std::chrono::milliseconds m_placeTurn;
    CFairShare m_jobs;
    CFairShare m_places;
    // Only counts who reads, for the order of turns.
    CFairShare m_readers;
    std::deque<JobPtr> m_line;
    // Jobs waiting or under way, in the order they came.
    std::deque<JobPtr> m_held;
    uint64_t m_nBegun = 0;
};
