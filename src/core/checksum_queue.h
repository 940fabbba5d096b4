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
#include <string>
#include <thread>
#include <tuple>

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

// Whose checksum a job is: the queue shares its places per account and per domain.
struct ChecksumAccount {
    std::string domain;
    std::string user;

    bool operator==(const ChecksumAccount& other) const {
        return domain == other.domain && user == other.user;
    }
    bool operator<(const ChecksumAccount& other) const {
        return std::tie(domain, user) < std::tie(other.domain, other.user);
    }
};

// Runs work at once on the calling thread, for a connection without the checksum threads.
inline void g_RunChecksumHere(const ChecksumWork& work, const std::function<void()>& finish) {
    work([] { return false; });
    finish();
}

// Checksums of stored files (the web client's upload check, FTP's XCRC): how much one reads is
// the client's pick, up to the whole of a file of hundreds of gigabytes. A job that has begun to
// read runs on a thread of its own, never on the workers that serve pages, sign-ins and
// commands, and holds one of the queue's places until it ends; only a few read at once, in
// turns: a job that has read for a slice while another waits goes to the back of the line, and
// the next turn goes to the domain, then the account, that reads least now. So a small checksum
// is never held behind big ones, and with readers idle an account's next job reads at once.
//
// A job waiting for its first turn holds no thread and no place, only its part of the line.
// One domain's accounts together hold at most a share of the places, and the last places are
// kept for accounts that hold none, of domains that hold few, so neither one account nor one
// domain's many accounts can deny another domain its checksums; within a domain's share, too,
// the last places are for its accounts that hold none. A job that gets no first turn
// within the start wait is refused rather than left waiting.
class CChecksumQueue {
public:
    struct Limits {
        // Jobs reading at once.
        size_t readers = 4;
        // Jobs under way (begun, each on its thread), of the whole server.
        size_t capacity = 64;
        // Of capacity, what one domain's accounts hold together; the last domain_reserve of them
        // only for its accounts that hold none.
        size_t domain_share = 16;
        size_t domain_reserve = 4;
        // The last places of capacity: only an account that holds none, of a domain that holds
        // fewer than light_domain, may take one.
        size_t reserve = 8;
        size_t light_domain = 2;
        // An account's jobs, waiting or under way.
        size_t owner_share = 4;
        // Jobs waiting for their first turn, of the whole server and of one domain's accounts.
        size_t waiting_capacity = 256;
        size_t domain_waiting = 64;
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
    // job's thread in its turns; refused at once on the calling thread when the account's share
    // or the line is full (false), or on the queue's watch thread when no turn came within the
    // start wait.
    bool Submit(const ChecksumAccount& owner, ChecksumWork work, ChecksumRefused refused);
    // Jobs waiting or under way.
    size_t Held() const;
    // Jobs under way: the places taken.
    size_t UnderWay() const;

    // The server's queue, started on first use.
    static CChecksumQueue& Shared();

private:
    struct Job;
    using JobPtr = std::shared_ptr<Job>;
    // Jobs of one account, of one domain, or of the whole server.
    struct Counts {
        size_t jobs = 0;     // waiting or under way
        size_t waiting = 0;  // for their first turn
        size_t places = 0;   // under way
        size_t readers = 0;  // reading now
    };

    void Run(const JobPtr& job);
    // Between pieces of job's read: hands the turn on when its slice is over and a job waits.
    // True when the job must stop.
    bool NextTurn(const JobPtr& job, std::chrono::steady_clock::time_point& turn_began);
    // Gives free readers to the jobs of the line that read least, one at a time.
    void Grant();
    std::deque<JobPtr>::iterator NextInLine();
    bool MayRead(const Job& job) const;
    // Whether a job that waits for its first turn may take a place now.
    bool MayTakePlace(const Job& job) const;
    // Refuses the jobs whose start wait is over; the watch thread's loop.
    void WatchStartWaits();
    void Count(const Job& job, size_t Counts::*field, bool add);
    // The job no longer counts against its account's, its domain's and the server's shares.
    void Release(const Job& job);

    const Limits m_limits;
    mutable std::mutex m_mutex;
    std::condition_variable m_threadEnded;
    std::condition_variable m_watch;
    // Jobs waiting for a turn (their first or the next), in the order they came.
    std::deque<JobPtr> m_line;
    size_t m_nFreeReaders;
    size_t m_nThreads = 0;
    Counts m_total;
    std::map<std::string, Counts> m_domains;
    std::map<ChecksumAccount, Counts> m_accounts;
    std::atomic<bool> m_bStop{false};
    std::thread m_watcher;
};
