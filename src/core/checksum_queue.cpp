#include "core/checksum_queue.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

struct CChecksumQueue::Job {
    std::string owner;
    ChecksumWork work;
    ChecksumRefused refused;
    std::chrono::steady_clock::time_point start_by;
    bool started = false;
    // Holds one of the readers.
    bool reading = false;
    std::condition_variable wake;
};

CChecksumQueue::CChecksumQueue() : CChecksumQueue(Limits()) {}

CChecksumQueue::CChecksumQueue(const Limits& limits)
    : m_limits(limits), m_nFreeReaders(limits.readers) {}

CChecksumQueue::~CChecksumQueue() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_bStop = true;
    for (Job* job : m_line) {
        job->wake.notify_one();
    }
    m_threadEnded.wait(lock, [this] { return m_nThreads == 0; });
}

CChecksumQueue& CChecksumQueue::Shared() {
    // Never destroyed: a checksum may still run while the process ends.
    static auto* queue = new CChecksumQueue();
    return *queue;
}

bool CChecksumQueue::Submit(const std::string& owner, ChecksumWork work, ChecksumRefused refused) {
    auto job = std::make_shared<Job>();
    job->owner = owner;
    job->work = std::move(work);
    job->refused = std::move(refused);
    job->start_by = std::chrono::steady_clock::now() + m_limits.start_wait;
    ChecksumRefusal refusal = ChecksumRefusal::kServerBusy;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto owned = m_ownerJobs.find(owner);
        const bool share_taken =
            owned != m_ownerJobs.end() && owned->second >= m_limits.owner_share;
        if (share_taken) {
            refusal = ChecksumRefusal::kAccountBusy;
        } else if (!m_bStop && m_nHeld < m_limits.capacity) {
            try {
                // The thread waits for this lock before it looks at the job.
                std::thread([this, job] { Run(*job); }).detach();
                ++m_nThreads;
                ++m_nHeld;
                ++m_ownerJobs[owner];
                m_line.push_back(job.get());
                Grant();
                return true;
            } catch (const std::system_error&) {
            }
        }
    }
    job->refused(refusal);
    return false;
}

size_t CChecksumQueue::Held() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nHeld;
}

void CChecksumQueue::Run(Job& job) {
    std::unique_lock<std::mutex> lock(m_mutex);
    job.wake.wait_until(lock, job.start_by, [&] { return job.reading || m_bStop; });
    const bool turn = job.reading;
    std::optional<ChecksumRefusal> refusal;
    if (!turn) {
        m_line.erase(std::find(m_line.begin(), m_line.end(), &job));
        // Late while its owner's earlier job is under way: that one holds the account's turn.
        if (!m_bStop) {
            refusal = m_ownersStarted.count(job.owner) != 0 ? ChecksumRefusal::kAccountBusy
                                                            : ChecksumRefusal::kServerBusy;
        }
    }
    lock.unlock();
    if (turn) {
        auto turn_began = std::chrono::steady_clock::now();
        try {
            job.work([&] { return NextTurn(job, turn_began); });
        } catch (const std::exception&) {
        }
    } else if (refusal) {
        job.refused(*refusal);
    }
    // What the job holds (a connection) goes before its place is given to another.
    job.work = nullptr;
    job.refused = nullptr;
    lock.lock();
    if (job.reading) {
        ++m_nFreeReaders;
    }
    Release(job);
    Grant();
    if (--m_nThreads == 0) {
        m_threadEnded.notify_all();
    }
}

bool CChecksumQueue::NextTurn(Job& job, std::chrono::steady_clock::time_point& turn_began) {
    if (m_bStop) {
        return true;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - turn_began < m_limits.slice) {
        return false;
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!AnotherWaits()) {
        turn_began = now;
        return m_bStop;
    }
    job.reading = false;
    ++m_nFreeReaders;
    m_line.push_back(&job);
    Grant();
    job.wake.wait(lock, [&] { return job.reading || m_bStop; });
    if (!job.reading) {
        m_line.erase(std::find(m_line.begin(), m_line.end(), &job));
        return true;
    }
    turn_began = std::chrono::steady_clock::now();
    return m_bStop;
}

void CChecksumQueue::Grant() {
    while (m_nFreeReaders > 0) {
        const auto next = std::find_if(m_line.begin(), m_line.end(),
                                       [this](const Job* job) { return MayRead(*job); });
        if (next == m_line.end()) {
            return;
        }
        Job* job = *next;
        m_line.erase(next);
        --m_nFreeReaders;
        job->reading = true;
        if (!job->started) {
            job->started = true;
            m_ownersStarted.insert(job->owner);
        }
        job->wake.notify_one();
    }
}

bool CChecksumQueue::MayRead(const Job& job) const {
    // An owner's later jobs wait until its job under way has ended.
    return job.started || m_ownersStarted.count(job.owner) == 0;
}

bool CChecksumQueue::AnotherWaits() const {
    return std::any_of(m_line.begin(), m_line.end(),
                       [this](const Job* job) { return MayRead(*job); });
}

void CChecksumQueue::Release(const Job& job) {
    if (job.started) {
        m_ownersStarted.erase(job.owner);
    }
    --m_nHeld;
    const auto owned = m_ownerJobs.find(job.owner);
    if (owned != m_ownerJobs.end() && --owned->second == 0) {
        m_ownerJobs.erase(owned);
    }
}
