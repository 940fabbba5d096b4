#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

// What a checksum job runs: gone tells, from any thread, whether its client has left or its
// connection is closing, so that a read nobody waits for any more stops. The read asks it
// between pieces, and there also waits while other jobs take their turn.
using ChecksumWork = std::function<void(const std::function<bool()>& gone)>;

// Why a checksum was not run; either way the client is asked to try again shortly.
enum class ChecksumRefusal {
    kAccountBusy,  // the account's own earlier checksums hold its share
    kServerBusy,   // the queue is full, or no turn came within the wait for a start
};
using ChecksumRefused = std::function<void(ChecksumRefusal)>;

// Runs work at once on the calling thread, for a connection without the checksum threads.
inline void g_RunChecksumHere(const ChecksumWork& work, const std::function<void()>& finish) {
    work([] { return false; });
    finish();
}

// Checksums of stored files (the web client's upload check, FTP's XCRC): how much one reads is
// the client's pick, up to the whole of a file of hundreds of gigabytes. Each job runs on a
// thread of its own, never on the workers that serve pages, sign-ins and commands, but only a
// few read at once, in turns: a job that has read for a slice while another waits goes to the
// back of the line, so a small checksum is never held behind big ones. Each owner (a domain's
// account) has at most one job under way and a share of the queue; a job that gets no first
// turn within the start wait is refused rather than left waiting.
class CChecksumQueue {
public:
    struct Limits {
        size_t readers = 4;
        size_t capacity = 64;
        size_t owner_share = 4;
        std::chrono::milliseconds slice{100};
        std::chrono::milliseconds start_wait{5000};
    };

    CChecksumQueue();
    explicit CChecksumQueue(const Limits& limits);
    // Drops the jobs that have not started and waits for the others, which their next call of
    // gone ends.
    ~CChecksumQueue();
    CChecksumQueue(const CChecksumQueue&) = delete;
    CChecksumQueue& operator=(const CChecksumQueue&) = delete;

    // Queues work behind the jobs waiting now. Exactly one of work and refused runs: work on the
    // job's thread in owner's turns; refused at once on the calling thread when the queue or the
    // owner's share of it is full (false), or on the job's thread when no turn came within the
    // start wait.
    bool Submit(const std::string& owner, ChecksumWork work, ChecksumRefused refused);
    // Jobs queued or under way.
    size_t Held() const;

    // The server's queue, started on first use.
    static CChecksumQueue& Shared();

private:
    struct Job;

    void Run(Job& job);
    // Between pieces of job's read: hands the turn on when its slice is over and a job waits.
    // True when the job must stop.
    bool NextTurn(Job& job, std::chrono::steady_clock::time_point& turn_began);
    // Gives free readers to the jobs first in line that may read.
    void Grant();
    bool MayRead(const Job& job) const;
    bool AnotherWaits() const;
    // The job no longer counts against its owner's share and the queue's capacity.
    void Release(const Job& job);

    const Limits m_limits;
    mutable std::mutex m_mutex;
    std::condition_variable m_threadEnded;
    // Jobs waiting for a turn (their first or the next), in the order they are served.
    std::deque<Job*> m_line;
    size_t m_nFreeReaders;
    size_t m_nHeld = 0;
    size_t m_nThreads = 0;
    // Jobs queued or under way, by owner.
    std::map<std::string, size_t> m_ownerJobs;
    // Owners with a job under way (reading, or waiting for its next turn).
    std::set<std::string> m_ownersStarted;
    std::atomic<bool> m_bStop{false};
};
