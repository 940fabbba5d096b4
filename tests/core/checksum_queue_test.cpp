#include "core/checksum_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A fake read of a file too big to finish: a piece at a time, asking gone between pieces as a
// checksum does, until gone says stop.
struct EndlessRead {
    std::atomic<int> pieces{0};
    std::atomic<bool> stopped{false};

    ChecksumWork Work() {
        return [this](const std::function<bool()>& gone) {
            while (!gone()) {
                ++pieces;
                std::this_thread::sleep_for(1ms);
            }
            stopped = true;
        };
    }
};

// What became of one submission.
struct Outcome {
    std::atomic<bool> ran{false};
    std::mutex mutex;
    std::optional<ChecksumRefusal> refusal;

    ChecksumWork Work() {
        return [this](const std::function<bool()>&) { ran = true; };
    }
    ChecksumRefused Refused() {
        return [this](ChecksumRefusal why) {
            std::lock_guard<std::mutex> lock(mutex);
            refusal = why;
        };
    }
    std::optional<ChecksumRefusal> Refusal() {
        std::lock_guard<std::mutex> lock(mutex);
        return refusal;
    }
};

// Holds a job at its start without letting it ask gone, as a read stuck on a slow disk does.
class Gate {
public:
    ChecksumWork Work() {
        return [this](const std::function<bool()>&) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_entered = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open; });
        };
    }
    bool Entered() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [this] { return m_entered; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

CChecksumQueue::Limits Limits(size_t readers, std::chrono::milliseconds start_wait = 30s) {
    CChecksumQueue::Limits limits;
    limits.readers = readers;
    limits.slice = 10ms;
    limits.start_wait = start_wait;
    return limits;
}

ChecksumRefused NeverRefused() {
    return [](ChecksumRefusal) { ADD_FAILURE() << "refused"; };
}

}  // namespace

// More big reads than readers take turns, and a small one asked last is answered while they all
// read on; the end of the queue stops them.
TEST(ChecksumQueue, BigReadsTakeTurnsAndASmallOneIsNotHeldBehindThem) {
    std::vector<EndlessRead> big(3);
    Outcome small;
    {
        CChecksumQueue queue(Limits(2));
        for (size_t i = 0; i < big.size(); ++i) {
            ASSERT_TRUE(queue.Submit("d\nbig" + std::to_string(i), big[i].Work(), NeverRefused()));
        }
        EXPECT_TRUE(WaitUntil(
            [&] { return big[0].pieces > 20 && big[1].pieces > 20 && big[2].pieces > 20; }));
        ASSERT_TRUE(queue.Submit("d\nsmall", small.Work(), small.Refused()));
        EXPECT_TRUE(WaitUntil([&] { return small.ran.load(); }));
        EXPECT_TRUE(WaitUntil([&] { return queue.Held() == big.size(); }));
        for (const EndlessRead& read : big) {
            EXPECT_FALSE(read.stopped);
        }
    }
    for (const EndlessRead& read : big) {
        EXPECT_TRUE(read.stopped);
    }
    EXPECT_FALSE(small.Refusal());
}

// A job that gets no first turn within the start wait is refused, and never runs: the reason is
// the account's own job when that one is under way, the server's load otherwise.
TEST(ChecksumQueue, AJobWithoutATurnWithinTheStartWaitIsRefused) {
    struct Row {
        const char* name;
        const char* first_owner;
        // The first job reads on, asking gone; otherwise it holds its reader without asking.
        bool first_reads_on;
        ChecksumRefusal refusal;
    };
    const Row rows[] = {
        {"a reader held", "d\nann", false, ChecksumRefusal::kServerBusy},
        {"the account's own job under way", "d\nbob", true, ChecksumRefusal::kAccountBusy},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Gate gate;
        EndlessRead endless;
        Outcome late;
        {
            CChecksumQueue queue(Limits(row.first_reads_on ? 2 : 1, 200ms));
            ASSERT_TRUE(queue.Submit(row.first_owner,
                                     row.first_reads_on ? endless.Work() : gate.Work(),
                                     NeverRefused()));
            if (!row.first_reads_on) {
                ASSERT_TRUE(gate.Entered());
            }
            ASSERT_TRUE(queue.Submit("d\nbob", late.Work(), late.Refused()));
            EXPECT_TRUE(WaitUntil([&] { return late.Refusal().has_value(); }));
            EXPECT_EQ(late.Refusal(), row.refusal);
            EXPECT_TRUE(WaitUntil([&] { return queue.Held() == 1; }));
            gate.Open();
        }
        EXPECT_FALSE(late.ran);
    }
}

// The queue and each owner's share are bounded; what does not fit is refused at once, with the
// reason.
TEST(ChecksumQueue, TheQueueAndEachOwnersShareAreBounded) {
    struct Row {
        const char* name;
        size_t capacity;
        size_t share;
        std::vector<std::string> owners;  // one submission each, in order
        std::vector<std::optional<ChecksumRefusal>> refusals;
    };
    const auto taken = std::nullopt;
    const Row rows[] = {
        {"an owner's share",
         16,
         2,
         {"alice", "alice", "alice", "bob"},
         {taken, taken, ChecksumRefusal::kAccountBusy, taken}},
        {"the whole queue",
         3,
         2,
         {"alice", "alice", "bob", "carol", "alice"},
         {taken, taken, taken, ChecksumRefusal::kServerBusy, ChecksumRefusal::kAccountBusy}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No readers: every job stays queued.
        CChecksumQueue::Limits limits = Limits(0);
        limits.capacity = row.capacity;
        limits.owner_share = row.share;
        CChecksumQueue queue(limits);
        std::vector<Outcome> outcomes(row.owners.size());
        for (size_t i = 0; i < row.owners.size(); ++i) {
            SCOPED_TRACE("submission " + std::to_string(i));
            const bool queued =
                queue.Submit(row.owners[i], outcomes[i].Work(), outcomes[i].Refused());
            EXPECT_EQ(queued, !row.refusals[i]);
            // Refused on the asking thread, before Submit returns.
            EXPECT_EQ(outcomes[i].Refusal(), row.refusals[i]);
        }
    }
}

// A finished job, or one whose read failed, gives its place in the owner's share back, and the
// owner's next job reads.
TEST(ChecksumQueue, AFinishedJobFreesItsPlace) {
    CChecksumQueue::Limits limits = Limits(1);
    limits.owner_share = 1;
    CChecksumQueue queue(limits);
    ASSERT_TRUE(queue.Submit(
        "alice", [](const std::function<bool()>&) { throw std::runtime_error("unreadable"); },
        NeverRefused()));
    ASSERT_TRUE(WaitUntil([&] { return queue.Held() == 0; }));
    Outcome next;
    ASSERT_TRUE(queue.Submit("alice", next.Work(), next.Refused()));
    ASSERT_TRUE(WaitUntil([&] { return queue.Held() == 0; }));
    EXPECT_TRUE(next.ran);
}
