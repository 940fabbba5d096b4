#include "core/checksum_queue.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

struct CChecksumQueue::Job {
    ChecksumAccount owner;
    ChecksumWork work;
    ChecksumRefused refused;
    std::chrono::steady_clock::time_point start_by;
    // Of the maps, which keep an entry while one of its jobs is held.
    Counts* account = nullptr;
    Counts* domain = nullptr;
    // Has had its first turn: holds a place and a thread.
    bool started = false;
    // Holds one of the readers.
    bool reading = false;
    std::condition_variable wake;
};

CChecksumQueue::CChecksumQueue() : CChecksumQueue(Limits()) {}

CChecksumQueue::CChecksumQueue(const Limits& limits)
    : m_limits(limits), m_nFreeReaders(limits.readers) {
    m_watcher = std::thread([this] { WatchStartWaits(); });
}

CChecksumQueue::~CChecksumQueue() {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_bStop = true;
        for (const JobPtr& job : m_line) {
            job->wake.notify_one();
        }
        m_watch.notify_all();
        m_threadEnded.wait(lock, [this] { return m_nThreads == 0; });
    }
    m_watcher.join();
}

CChecksumQueue& CChecksumQueue::Shared() {
    // Never destroyed: a checksum may still run while the process ends.
    static auto* queue = new CChecksumQueue();
    return *queue;
}

bool CChecksumQueue::Submit(const ChecksumAccount& owner, ChecksumWork work,
                            ChecksumRefused refused) {
    auto job = std::make_shared<Job>();
    job->owner = owner;
    job->work = std::move(work);
    job->refused = std::move(refused);
    job->start_by = std::chrono::steady_clock::now() + m_limits.start_wait;
    ChecksumRefusal refusal = ChecksumRefusal::kServerBusy;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto account = m_accounts.find(owner);
        const auto domain = m_domains.find(owner.domain);
        if (account != m_accounts.end() && account->second.jobs >= m_limits.owner_share) {
            refusal = ChecksumRefusal::kAccountBusy;
        } else if (!m_bStop && m_total.waiting < m_limits.waiting_capacity &&
                   (domain == m_domains.end() ||
                    domain->second.waiting < m_limits.domain_waiting)) {
            job->account = &m_accounts[owner];
            job->domain = &m_domains[owner.domain];
            Count(*job, &Counts::jobs, true);
            Count(*job, &Counts::waiting, true);
            m_line.push_back(job);
            Grant();
            if (!job->started) {
                m_watch.notify_one();
            }
            return true;
        }
    }
    job->refused(refusal);
    return false;
}

size_t CChecksumQueue::Held() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_total.jobs;
}

size_t CChecksumQueue::UnderWay() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_total.places;
}

void CChecksumQueue::Run(const JobPtr& job) {
    auto turn_began = std::chrono::steady_clock::now();
    try {
        job->work([&] { return NextTurn(job, turn_began); });
    } catch (const std::exception&) {
    }
    // What the job holds (a connection) goes before its place is given to another.
    job->work = nullptr;
    job->refused = nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (job->reading) {
        job->reading = false;
        Count(*job, &Counts::readers, false);
        ++m_nFreeReaders;
    }
    Release(*job);
    Grant();
    if (--m_nThreads == 0) {
        m_threadEnded.notify_all();
    }
}

bool CChecksumQueue::NextTurn(const JobPtr& job,
                              std::chrono::steady_clock::time_point& turn_began) {
    if (m_bStop) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - turn_began < m_limits.slice) {
        return false;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (NextInLine() == m_line.end()) {
        turn_began = now;
        return m_bStop;
    }
    job->reading = false;
    Count(*job, &Counts::readers, false);
    ++m_nFreeReaders;
    m_line.push_back(job);
    Grant();
    job->wake.wait(lock, [&] { return job->reading || m_bStop; });
    if (!job->reading) {
        m_line.erase(std::find(m_line.begin(), m_line.end(), job));
        return true;
    }
    turn_began = std::chrono::steady_clock::now();
    return m_bStop;
}

void CChecksumQueue::Grant() {
    while (m_nFreeReaders > 0 && !m_bStop) {
        const auto next = NextInLine();
        if (next == m_line.end()) {
            return;
        }
        const JobPtr job = *next;
        if (!job->started) {
            try {
                std::thread([this, job] { Run(job); }).detach();
            } catch (const std::system_error&) {
                // It waits on, and is refused at the end of its start wait.
                return;
            }
            ++m_nThreads;
            job->started = true;
            Count(*job, &Counts::waiting, false);
            Count(*job, &Counts::places, true);
        }
        m_line.erase(next);
        --m_nFreeReaders;
        job->reading = true;
        Count(*job, &Counts::readers, true);
        job->wake.notify_one();
    }
}

std::deque<CChecksumQueue::JobPtr>::iterator CChecksumQueue::NextInLine() {
    // The domain, then the account, that reads least now; among equals the first in line.
    auto next = m_line.end();
    for (auto it = m_line.begin(); it != m_line.end(); ++it) {
        const Job& job = **it;
        if (!MayRead(job)) {
            continue;
        }
        if (next == m_line.end() ||
            std::make_pair(job.domain->readers, job.account->readers) <
                std::make_pair((*next)->domain->readers, (*next)->account->readers)) {
            next = it;
        }
    }
    return next;
}

bool CChecksumQueue::MayRead(const Job& job) const { return job.started || MayTakePlace(job); }

bool CChecksumQueue::MayTakePlace(const Job& job) const {
    if (m_total.places >= m_limits.capacity || job.domain->places >= m_limits.domain_share) {
        return false;
    }
    if (job.account->places > 0 &&
        job.domain->places + m_limits.domain_reserve >= m_limits.domain_share) {
        return false;
    }
    if (m_total.places + m_limits.reserve < m_limits.capacity) {
        return true;
    }
    return job.account->places == 0 && job.domain->places < m_limits.light_domain;
}

void CChecksumQueue::WatchStartWaits() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_bStop) {
        // Jobs enter the line unstarted in the order of their start_by.
        const auto first = std::find_if(m_line.begin(), m_line.end(),
                                        [](const JobPtr& job) { return !job->started; });
        if (first == m_line.end()) {
            m_watch.wait(lock);
            continue;
        }
        const JobPtr job = *first;
        if (std::chrono::steady_clock::now() < job->start_by) {
            m_watch.wait_until(lock, job->start_by);
            continue;
        }
        m_line.erase(first);
        // While its account's earlier job is under way, that one holds the account's turn.
        const ChecksumRefusal refusal =
            job->account->places > 0 ? ChecksumRefusal::kAccountBusy : ChecksumRefusal::kServerBusy;
        Release(*job);
        lock.unlock();
        job->refused(refusal);
        job->work = nullptr;
        job->refused = nullptr;
        lock.lock();
    }
}

void CChecksumQueue::Count(const Job& job, size_t Counts::*field, bool add) {
    for (Counts* counts : {&m_total, job.domain, job.account}) {
        if (add) {
            ++(counts->*field);
        } else {
            --(counts->*field);
        }
    }
}

void CChecksumQueue::Release(const Job& job) {
    Count(job, job.started ? &Counts::places : &Counts::waiting, false);
    Count(job, &Counts::jobs, false);
    if (job.account->jobs == 0) {
        m_accounts.erase(job.owner);
    }
    if (job.domain->jobs == 0) {
        m_domains.erase(job.owner.domain);
    }
}
