#include "core/thumbnail_queue.h"

#include <algorithm>
#include <exception>
#include <utility>

CThumbnailQueue::CThumbnailQueue(int threads, size_t capacity, size_t owner_share)
    : m_nCapacity(capacity), m_nOwnerShare(owner_share) {
    for (int i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] { Run(); });
    }
}

CThumbnailQueue::~CThumbnailQueue() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
        m_waiting.clear();
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

CThumbnailQueue& CThumbnailQueue::Shared() {
    // Never destroyed: a decode may still run while the process ends.
    static auto* queue = new CThumbnailQueue();
    return *queue;
}

CThumbnailQueue::Answer CThumbnailQueue::Submit(const std::string& owner, const std::string& key,
                                                const std::string& version, Work work) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_keys.count(key) != 0) {
            return Answer::kQueued;
        }
        const auto failed = m_failed.find(key);
        if (failed != m_failed.end() && failed->second == version) {
            return Answer::kFailed;
        }
        size_t& owned = m_ownerJobs[owner];
        if (m_bStop || m_keys.size() >= m_nCapacity || owned >= m_nOwnerShare) {
            if (owned == 0) {
                m_ownerJobs.erase(owner);
            }
            return Answer::kFull;
        }
        ++owned;
        m_keys.insert(key);
        m_waiting.push_back(Job{owner, key, version, std::move(work)});
    }
    m_wake.notify_one();
    return Answer::kQueued;
}

size_t CThumbnailQueue::Held() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_keys.size();
}

std::deque<CThumbnailQueue::Job>::iterator CThumbnailQueue::NextJob() {
    auto job = m_waiting.begin();
    while (job != m_waiting.end() && m_decoding.count(job->owner) != 0) {
        ++job;
    }
    return job;
}

void CThumbnailQueue::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [this] { return m_bStop || NextJob() != m_waiting.end(); });
        if (m_bStop) {
            return;
        }
        const auto next = NextJob();
        Job job = std::move(*next);
        m_waiting.erase(next);
        m_decoding.insert(job.owner);
        lock.unlock();

        bool made = false;
        try {
            made = job.work();
        } catch (const std::exception&) {
            made = false;
        }
        job.work = nullptr;

        lock.lock();
        Finished(job, made);
        // Another owner's job may have waited for this one's owner to finish.
        m_wake.notify_all();
    }
}

void CThumbnailQueue::Finished(const Job& job, bool made) {
    m_decoding.erase(job.owner);
    m_keys.erase(job.key);
    const auto owned = m_ownerJobs.find(job.owner);
    if (owned != m_ownerJobs.end() && --owned->second == 0) {
        m_ownerJobs.erase(owned);
    }
    if (made) {
        if (m_failed.erase(job.key) != 0) {
            m_failedOrder.erase(std::find(m_failedOrder.begin(), m_failedOrder.end(), job.key));
        }
        return;
    }
    if (m_failed.count(job.key) == 0) {
        m_failedOrder.push_back(job.key);
    }
    m_failed[job.key] = job.version;
    while (m_failed.size() > kFailuresKept && !m_failedOrder.empty()) {
        m_failed.erase(m_failedOrder.front());
        m_failedOrder.pop_front();
    }
}
