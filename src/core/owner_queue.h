#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Jobs whose length a client decides run on threads of their own, never on the workers that
// serve pages, sign-ins and commands. Each owner (a domain's account) has at most one job running
// and may hold only a share of the queue, so one account's burst holds neither the workers nor
// these threads from everybody else.
class COwnerQueue {
public:
    using Job = std::function<void()>;

    COwnerQueue(int threads, size_t capacity, size_t owner_share);
    // Drops what is still queued and waits for the jobs running.
    ~COwnerQueue();
    COwnerQueue(const COwnerQueue&) = delete;
    COwnerQueue& operator=(const COwnerQueue&) = delete;

    // Queues job behind the owner's earlier ones; false, and nothing queued, when the queue or
    // the owner's share of it is full.
    bool Submit(const std::string& owner, Job job);
    // Jobs queued or running.
    size_t Held() const;

private:
    struct Entry {
        std::string owner;
        Job job;
    };

    void Run();
    // The first job whose owner runs nothing now; m_waiting.end() when there is none.
    std::deque<Entry>::iterator NextJob();

    const size_t m_nCapacity;
    const size_t m_nOwnerShare;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Entry> m_waiting;
    // Jobs queued or running, by owner.
    std::map<std::string, size_t> m_ownerJobs;
    size_t m_nHeld = 0;
    std::set<std::string> m_running;
    bool m_bStop = false;
    std::vector<std::thread> m_threads;
};
