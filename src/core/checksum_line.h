#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "core/fair_share.h"

// Who of the checksum queue's jobs holds what, and whose job reads next. The jobs held (waiting
// or under way) and the places (jobs under way, each on a thread of its own) are each shared by
// domain and account through the one share: an account holds at most owner_share jobs, an owner
// alone may use every place and the whole line, and where either is full the domain, then the
// account, holding the most gives way to one that holds less than an equal part: its oldest job
// waiting for a first turn at once, its newest job under way at its next piece (both are asked
// to try again). The readers go to the domain, then the account, reading least; among equals to
// the job first in line. The queue's lock guards this object.
class CChecksumLine {
public:
    struct Limits {
        // Jobs reading at once.
        size_t readers = 4;
        // Jobs under way, of the whole server.
        size_t capacity = 64;
        // An account's jobs, waiting or under way.
        size_t owner_share = 4;
        // Jobs waiting for their first turn while every place is taken.
        size_t waiting_capacity = 256;
    };

    struct Job {
        virtual ~Job() = default;

        CShareOwner owner;
        // Has had its first turn: holds a place.
        bool started = false;
        // Holds one of the readers.
        bool reading = false;
        // Its place went to another's job: it stops at its next piece. Read between pieces
        // without the lock.
        std::atomic<bool> giving_way{false};
        // Where it gave way: the level that was full.
        CShareLevel full = CShareLevel::None;
        // The order in which jobs took their places: an account's newest gives way first.
        uint64_t began = 0;
    };
    using JobPtr = std::shared_ptr<Job>;

    explicit CChecksumLine(const Limits& limits);

    // Takes job into the line behind the jobs waiting now: CShareLevel::None, or the level that
    // was full. Jobs waiting for their first turn that gave way to it have left the line and are
    // added to gave_way.
    CShareLevel Enter(const JobPtr& job, std::vector<JobPtr>& gave_way);
    // The job in line that takes the next free reader; nullptr when none is free or no job in
    // line may read now.
    JobPtr Next();
    // Whether a job in line may read now, so that a turn ends for it.
    bool Waits();
    // job, from Next, takes a reader and leaves the line; on its first turn it takes a place too
    // (see TakePlace). False, and nothing taken, when it may not.
    bool Read(const JobPtr& job, std::vector<JobPtr>& gave_way);
    // job takes a place: CShareLevel::None, or the level that was full. Jobs under way whose
    // places went to it have left the line and are added to gave_way; each stops at its next
    // piece.
    CShareLevel TakePlace(const JobPtr& job, std::vector<JobPtr>& gave_way);
    // job's turn is over: its reader goes back, and it to the back of the line.
    void HandBack(const JobPtr& job);
    // job has ended: what it holds goes back and it leaves the line.
    void Leave(const JobPtr& job);
    // job had no first turn within its start wait and leaves the line; the level that held it
    // back.
    CShareLevel Expire(const JobPtr& job);

    // Jobs waiting for a turn (their first or the next), in the order they came.
    const std::deque<JobPtr>& Waiting() const { return m_line; }
    // Jobs waiting or under way.
    const CFairShare& Jobs() const { return m_jobs; }
    // Jobs under way.
    const CFairShare& Places() const { return m_places; }

private:
    std::deque<JobPtr>::iterator Lightest();
    // The level a job that gives way to taker's names: its domain's when taker is of it.
    static CShareLevel GivenWayAt(const CShareOwner& taker, const CShareOwner& giver);

    CFairShare m_jobs;
    CFairShare m_places;
    // Only counts who reads, for the order of turns.
    CFairShare m_readers;
    std::deque<JobPtr> m_line;
    // Jobs waiting or under way, in the order they came.
    std::deque<JobPtr> m_held;
    uint64_t m_nBegun = 0;
};
