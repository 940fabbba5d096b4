#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/fair_share.h"

// Jobs whose length a client decides run on threads of their own, never on the workers that
// serve pages, sign-ins and commands. Each owner (a domain's account) has at most one job running
// and holds at most owner_share jobs; the queue is shared by domain and account through the one
// share, so a domain alone may fill it, and when it is full the domain, then the account, holding
// the most gives way to an owner holding less than an equal part: its oldest queued job is
// dropped. So neither one account's burst nor a domain's many accounts hold the workers or these
// threads from everybody else.
class COwnerQueue {
public:
    using Job = std::function<void()>;
    // Tells that a queued job was dropped for another owner's: runs on the thread of the Submit
    // that dropped it, before that Submit returns.
    using GaveWay = std::function<void()>;

    COwnerQueue(int threads, size_t capacity, size_t owner_share);
    // Drops what is still queued and waits for the jobs running.
    ~COwnerQueue();
    COwnerQueue(const COwnerQueue&) = delete;
    COwnerQueue& operator=(const COwnerQueue&) = delete;

    // Queues job behind the owner's earlier ones: CShareLevel::None, or the level that was full,
    // and nothing queued.
    CShareLevel Submit(const CShareOwner& owner, Job job, GaveWay gave_way = {});
    // Jobs queued or running.
    size_t Held() const;

private:
    struct Entry {
        CShareOwner owner;
        Job job;
        GaveWay gave_way;
    };

    void Run();
    // The first job whose owner runs nothing now; m_waiting.end() when there is none.
    std::deque<Entry>::iterator NextJob();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Entry> m_waiting;
    // Jobs queued or running.
    CFairShare m_share;
    std::set<CShareOwner> m_running;
    bool m_bStop = false;
    std::vector<std::thread> m_threads;
};
