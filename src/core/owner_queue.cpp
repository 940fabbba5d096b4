#include "core/owner_queue.h"

#include <exception>
#include <utility>

COwnerQueue::COwnerQueue(int threads, size_t capacity, size_t owner_share)
    : m_nCapacity(capacity), m_nOwnerShare(owner_share) {
    for (int i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] { Run(); });
    }
}

COwnerQueue::~COwnerQueue() {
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

bool COwnerQueue::Submit(const std::string& owner, Job job) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto owned = m_ownerJobs.find(owner);
        if (m_bStop || m_nHeld >= m_nCapacity ||
            (owned != m_ownerJobs.end() && owned->second >= m_nOwnerShare)) {
            return false;
        }
        ++m_ownerJobs[owner];
        ++m_nHeld;
        m_waiting.push_back(Entry{owner, std::move(job)});
    }
    m_wake.notify_one();
    return true;
}

size_t COwnerQueue::Held() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nHeld;
}

std::deque<COwnerQueue::Entry>::iterator COwnerQueue::NextJob() {
    auto entry = m_waiting.begin();
    while (entry != m_waiting.end() && m_running.count(entry->owner) != 0) {
        ++entry;
    }
    return entry;
}

void COwnerQueue::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [this] { return m_bStop || NextJob() != m_waiting.end(); });
        if (m_bStop) {
            return;
        }
        const auto next = NextJob();
        Entry entry = std::move(*next);
        m_waiting.erase(next);
        m_running.insert(entry.owner);
        lock.unlock();

        try {
            entry.job();
        } catch (const std::exception&) {
        }
        // What the job holds (a connection) goes before the turn is handed on.
        entry.job = nullptr;

        lock.lock();
        m_running.erase(entry.owner);
        --m_nHeld;
        const auto owned = m_ownerJobs.find(entry.owner);
        if (owned != m_ownerJobs.end() && --owned->second == 0) {
            m_ownerJobs.erase(owned);
        }
        // Another owner's job may have waited for this one's owner to finish.
        m_wake.notify_all();
    }
}
