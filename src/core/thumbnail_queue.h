#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "core/owner_queue.h"

// Thumbnails are made on threads of their own, never on a page's: a page hands the picture over
// and is answered at once, so a burst of large pictures holds none of the workers that serve
// other people's pages. The queue is bounded and shared by domain and user (COwnerQueue): each
// user may hold only a share of it, a queued picture of the domain and user holding the most
// gives way to a newcomer's (its page asks again), and each user has at most one picture
// decoding at a time, so neither one user's burst nor a domain's many users can take the
// decoders from everybody else.
class CThumbnailQueue {
public:
    enum class Answer {
        kQueued,  // queued now, or queued or being made already
        kFull,    // the queue or the owner's share of it is full: ask again later
        kFailed,  // this version of the picture gave no thumbnail last time
    };
    using Work = std::function<bool()>;

    // Decodes at once: each may hold about a hundred megabytes.
    static constexpr int kThreads = 2;
    static constexpr size_t kCapacity = 32;
    static constexpr size_t kOwnerShare = 8;
    // Pictures remembered as failed, oldest forgotten first.
    static constexpr size_t kFailuresKept = 1024;

    explicit CThumbnailQueue(int threads = kThreads, size_t capacity = kCapacity,
                             size_t owner_share = kOwnerShare);

    // Queues work, which makes the thumbnail key for owner and tells whether it did. version
    // names the state of the picture (its size and time): a failure is remembered for it, and a
    // changed picture is tried again.
    // full, when given, tells the level that was full when the answer is kFull.
    Answer Submit(const CShareOwner& owner, const std::string& key, const std::string& version,
                  Work work, CShareLevel* full = nullptr);
    // Jobs queued or running.
    size_t Held() const;

    // The server's queue, started on first use.
    static CThumbnailQueue& Shared();

private:
    void Finished(const std::string& key, const std::string& version, bool made);

    std::mutex m_mutex;
    // Keys queued or being made.
    std::set<std::string> m_keys;
    std::map<std::string, std::string> m_failed;
    std::deque<std::string> m_failedOrder;
    // Last, so that its threads end before what their jobs use.
    COwnerQueue m_jobs;
};
