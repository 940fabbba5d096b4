/*
 * Runs jobs on a fixed set of threads, with at most one job per owner at a time. Submit claims a
 * place in m_share, which may push out a waiting job, and queues the new one; Run takes the first
 * job whose owner is idle and gives the place back afterwards. One mutex guards the queue, the
 * running owners and the shares, but jobs and gave_way callbacks run without it.
 */
#include "core/owner_queue.h"

#include <algorithm>
#include <exception>
#include <utility>

// A queued job can give way.
COwnerQueue::COwnerQueue(int threads, size_t capacity, size_t owner_share)
    : m_share(CFairShare::GivingWay(capacity, owner_share)) {
    for (int i = 0; i < threads; ++i) {
        m_threads.emplace_back([this] { Run(); });
    }
}

COwnerQueue::~COwnerQueue() {
    {
        // Waiting jobs are dropped without their gave_way being called; running ones are finished,
        // as join waits for them.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
        m_waiting.clear();
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads) {
        thread.join();
    }
}

CShareLevel COwnerQueue::Submit(const CShareOwner& owner, Job job, GaveWay gave_way) {
    // Also the answer when the queue is already stopping.
    CShareLevel full = CShareLevel::Server;
    std::vector<GaveWay> dropped;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_bStop) {
            return full;
        }
        // Entries are appended at the back, so the first match is the owner's oldest.
        const auto oldest_queued = [this](const CShareOwner& holder) {
            return std::find_if(m_waiting.begin(), m_waiting.end(),
                                [&](const Entry& entry) { return entry.owner == holder; });
        };
        const auto queued = [&](const CShareOwner& holder) {
            return oldest_queued(holder) != m_waiting.end();
        };
        full = m_share
                   .Claim(owner, 1, queued,
                          [&](const CShareOwner& giver) {
                              const auto oldest = oldest_queued(giver);
                              if (oldest == m_waiting.end()) {
                                  return false;
                              }
                              // The callback is kept for later: called here, under the mutex, it
                              // would deadlock if it used this queue.
                              dropped.push_back(std::move(oldest->gave_way));
                              m_waiting.erase(oldest);
                              return true;
                          })
                   .refused;
        if (full == CShareLevel::None) {
            m_waiting.push_back(Entry{owner, std::move(job), std::move(gave_way)});
        }
    }
    for (const GaveWay& told : dropped) {
        if (told) {
            told();
        }
    }
    if (full == CShareLevel::None) {
        m_wake.notify_one();
    }
    return full;
}

size_t COwnerQueue::Held() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_share.Held();
}

// The caller must hold m_mutex. With A, A, B waiting and A running, this finds B; end() means
// nobody can start.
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
        // Marked before unlocking, so no other worker can start a second job of this owner.
        m_running.insert(entry.owner);
        lock.unlock();

        // Running, it no longer gives way.
        entry.gave_way = nullptr;
        // A std::exception ends only this job; the thread lives on and still frees the owner's
        // turn and share.
        try {
            entry.job();
        } catch (const std::exception&) {
        }
        // What the job holds (a connection) goes before the turn is handed on.
        entry.job = nullptr;

        lock.lock();
        m_running.erase(entry.owner);
        // The share claimed in Submit is returned only now, so a running job still counts against
        // its owner.
        m_share.Give(entry.owner);
        // Another owner's job may have waited for this one's owner to finish.
        m_wake.notify_all();
    }
}
