#include "core/thumbnail_queue.h"

#include <algorithm>
#include <exception>
#include <utility>

CThumbnailQueue::CThumbnailQueue(int threads, size_t capacity, size_t owner_share)
    : m_jobs(threads, capacity, owner_share) {}

CThumbnailQueue& CThumbnailQueue::Shared() {
    // Never destroyed: a decode may still run while the process ends.
    static auto* queue = new CThumbnailQueue();
    return *queue;
}

CThumbnailQueue::Answer CThumbnailQueue::Submit(const CShareOwner& owner, const std::string& key,
                                                const std::string& version, Work work,
                                                CShareLevel* full) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_keys.count(key) != 0) {
        return Answer::kQueued;
    }
    const auto failed = m_failed.find(key);
    if (failed != m_failed.end() && failed->second == version) {
        return Answer::kFailed;
    }
    // The job's end waits for this lock, so it finds its key taken. A job dropped for another
    // owner's is dropped by a Submit of this queue, under this lock: its key is free again, so
    // its page's next question queues it anew.
    const CShareLevel refused = m_jobs.Submit(
        owner,
        [this, key, version, work = std::move(work)] {
            bool made = false;
            try {
                made = work();
            } catch (const std::exception&) {
                made = false;
            }
            std::lock_guard<std::mutex> finished(m_mutex);
            Finished(key, version, made);
        },
        [this, key] { m_keys.erase(key); });
    if (refused != CShareLevel::None) {
        if (full) {
            *full = refused;
        }
        return Answer::kFull;
    }
    m_keys.insert(key);
    return Answer::kQueued;
}

size_t CThumbnailQueue::Held() const { return m_jobs.Held(); }

void CThumbnailQueue::Finished(const std::string& key, const std::string& version, bool made) {
    m_keys.erase(key);
    if (made) {
        if (m_failed.erase(key) != 0) {
            m_failedOrder.erase(std::find(m_failedOrder.begin(), m_failedOrder.end(), key));
        }
        return;
    }
    if (m_failed.count(key) == 0) {
        m_failedOrder.push_back(key);
    }
    m_failed[key] = version;
    while (m_failed.size() > kFailuresKept && !m_failedOrder.empty()) {
        m_failed.erase(m_failedOrder.front());
        m_failedOrder.pop_front();
    }
}
