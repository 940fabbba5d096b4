#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/checksum_line.h"
#include "core/fair_share.h"

// What a checksum job runs: gone tells, from any thread, whether its client has left or its
// connection is closing, so that a read nobody waits for any more stops. The read asks it
// between pieces, and there also waits while other jobs take their turn.
using ChecksumWork = std::function<void(const std::function<bool()>& gone)>;

// Why a checksum was not run, or was let go while it waited for its place again: the level
// that was full. The client is asked to try again shortly.
enum class ChecksumRefusal {
    kAccountBusy,  // the account's own checksums hold its share
    kDomainBusy,   // the domain holds what it may, and the account more than an equal part of it
    kServerBusy,   // the server's places or line are full, or no turn came within the start wait
};
using ChecksumRefused = std::function<void(ChecksumRefusal)>;

// Whose checksum a job is: a domain's account (g_ShareOwnerOfAccount).
using ChecksumAccount = CShareOwner;

// Runs work at once on the calling thread, for a connection without the checksum threads.
inline void g_RunChecksumHere(const ChecksumWork& work, const std::function<void()>& finish) {
    work([] { return false; });
    finish();
}

// Checksums of stored files (the web client's upload check, FTP's XCRC): how much one reads is
// the client's pick, up to the whole of a file of hundreds of gigabytes. A job that has begun to
// read runs on a thread of its own, never on the workers that serve pages, sign-ins and
// commands, until it ends; only a few read at once, in turns: a job that has read for a slice
// while another waits goes to the back of the line, and the next turn goes to the domain, then
// the account, that reads least now. So a small checksum is never held behind big ones, and with
// readers idle an account's next job reads at once.
//
// A job waiting for its first turn holds no thread and no place, only its part of the line.
// The places and the line are shared by domain and account (CChecksumLine): one domain alone may
// use them all, an account up to its share of jobs. Where the places are full, a job of an owner
// holding fewer takes the place the heaviest owner has held longest, once held for a turn: that
// read yields at its next piece, its thread waits with what it has read, and it goes on when its
// next turn comes. So however many owners hold long reads, a newcomer's first read starts within
// a turn, and every read goes on. Threads pass the places' count only by the reads waiting for
// a place again, and an account's further jobs do not begin while one of its reads waits so.
// Where the line is full, the heaviest owner's job waiting for its first turn, else one waiting
// for its place again, is asked to try again; a job that gets no first turn within the start
// wait is refused rather than left waiting.
class CChecksumQueue {
public:
    struct Limits : CChecksumLine::Limits {
        std::chrono::milliseconds slice{100};
        std::chrono::milliseconds start_wait{5000};
        // How often a job waiting for its next turn asks whether its client is still there.
        std::chrono::milliseconds gone_check{250};
    };

    CChecksumQueue();
    explicit CChecksumQueue(const Limits& limits);
    // Drops the jobs that have not started and waits for the others, which their next call of
    // gone ends.
    ~CChecksumQueue();
    CChecksumQueue(const CChecksumQueue&) = delete;
    CChecksumQueue& operator=(const CChecksumQueue&) = delete;

    // Queues work behind the jobs waiting now. work runs on the job's thread in its turns; then
    // done runs, on that thread, or refused where the read was let go for another's place in
    // line. Without a first turn only refused runs: at once on the calling thread when the line
    // or the account's share is full (false), on the thread of the Submit its place in line went
    // to, or on the queue's watch thread when no turn came within the start wait. client_gone,
    // when set, is asked while the job waits for its next turn: once it says true the job's
    // gone says so too, and the read stops.
    bool Submit(const ChecksumAccount& owner, ChecksumWork work, std::function<void()> done,
                ChecksumRefused refused, std::function<bool()> client_gone = {});
    // Jobs waiting or under way.
    size_t Held() const;
    // Jobs holding places.
    size_t UnderWay() const;
    // Threads of jobs that have begun.
    size_t Threads() const;

    // The server's queue, started on first use.
    static CChecksumQueue& Shared();

private:
    struct Job;
    using JobPtr = std::shared_ptr<Job>;

    void Run(const JobPtr& job);
    // Between pieces of job's read: hands the turn on when its slice is over and a job waits,
    // or yields when its place went to another's, and waits for its next turn. True when the
    // job must stop.
    bool NextTurn(const JobPtr& job, std::chrono::steady_clock::time_point& turn_began);
    // Waits, holding lock, until job reads again; false when it must stop instead (the queue
    // ends or its client left, and then it has left the line).
    bool AwaitTurn(const JobPtr& job, std::unique_lock<std::mutex>& lock);
    // Gives free readers to the jobs of the line that read least, one at a time.
    void Grant();
    // Refuses the jobs whose start wait is over, and those no thread could be started for; the
    // watch thread's loop.
    void WatchStartWaits();

    const Limits m_limits;
    mutable std::mutex m_mutex;
    std::condition_variable m_threadEnded;
    std::condition_variable m_watch;
    CChecksumLine m_line;
    // Jobs that got a turn but no thread, for the watch thread to refuse.
    std::deque<JobPtr> m_unthreaded;
    size_t m_nThreads = 0;
    std::atomic<bool> m_bStop{false};
    std::thread m_watcher;
};
