#include "core/thumbnail_queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Answer = CThumbnailQueue::Answer;

// Holds the jobs that wait on it until it is opened.
class Gate {
public:
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    void Wait() {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    // Waits until count jobs wait at the gate.
    bool Reached(int count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30),
                                  [&] { return m_waiting >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    int m_waiting = 0;
};

// Waits until the queue holds no job.
bool Drained(const CThumbnailQueue& queue) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (queue.Held() != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

// One owner's burst waits behind its own first picture; another owner's picture is made by the
// second thread meanwhile.
TEST(ThumbnailQueue, AnOwnersBurstLeavesTheOtherDecoderToOthers) {
    CThumbnailQueue queue(2, 16, 8);
    Gate gate;
    std::atomic<int> burst_made{0};
    const auto burst_picture = [&] {
        gate.Wait();
        ++burst_made;
        return true;
    };
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(queue.Submit("alice", "a" + std::to_string(i), "1", burst_picture),
                  Answer::kQueued);
    }
    ASSERT_TRUE(gate.Reached(1));
    Gate bob_done;
    const auto bob_picture = [&] {
        bob_done.Open();
        return true;
    };
    ASSERT_EQ(queue.Submit("bob", "b", "1", bob_picture), Answer::kQueued);
    bob_done.Wait();
    EXPECT_EQ(burst_made.load(), 0);
    gate.Open();
    ASSERT_TRUE(Drained(queue));
    EXPECT_EQ(burst_made.load(), 4);
}

TEST(ThumbnailQueue, TheQueueAndEachOwnersShareAreBounded) {
    struct Row {
        const char* name;
        size_t capacity;
        size_t share;
        std::vector<std::string> owners;  // one submission each, in order
        std::vector<Answer> expected;
    };
    const Row rows[] = {
        {"an owner's share",
         16,
         2,
         {"alice", "alice", "alice", "bob"},
         {Answer::kQueued, Answer::kQueued, Answer::kFull, Answer::kQueued}},
        {"the whole queue",
         3,
         2,
         {"alice", "alice", "bob", "carol", "bob"},
         {Answer::kQueued, Answer::kQueued, Answer::kQueued, Answer::kFull, Answer::kFull}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No thread takes the jobs, so every one stays queued.
        CThumbnailQueue queue(0, row.capacity, row.share);
        for (size_t i = 0; i < row.owners.size(); ++i) {
            EXPECT_EQ(
                queue.Submit(row.owners[i], "key" + std::to_string(i), "1", [] { return true; }),
                row.expected[i])
                << "submission " << i;
        }
    }
}

TEST(ThumbnailQueue, APictureAskedForAgainIsMadeOnce) {
    CThumbnailQueue queue(1, 16, 8);
    Gate gate;
    std::atomic<int> made{0};
    const auto work = [&] {
        gate.Wait();
        ++made;
        return true;
    };
    ASSERT_EQ(queue.Submit("alice", "picture", "1", work), Answer::kQueued);
    ASSERT_TRUE(gate.Reached(1));
    EXPECT_EQ(queue.Submit("alice", "picture", "1", work), Answer::kQueued);
    EXPECT_EQ(queue.Held(), 1u);
    gate.Open();
    ASSERT_TRUE(Drained(queue));
    EXPECT_EQ(made.load(), 1);
}

// A picture that gives no thumbnail is not decoded again until it changes.
TEST(ThumbnailQueue, AFailureIsRememberedForThatVersionOfThePicture) {
    CThumbnailQueue queue(1, 16, 8);
    std::atomic<int> tries{0};
    std::atomic<bool> succeed{false};
    const auto work = [&] {
        ++tries;
        return succeed.load();
    };
    ASSERT_EQ(queue.Submit("alice", "picture", "v1", work), Answer::kQueued);
    ASSERT_TRUE(Drained(queue));
    EXPECT_EQ(queue.Submit("alice", "picture", "v1", work), Answer::kFailed);
    EXPECT_EQ(tries.load(), 1);

    succeed = true;
    ASSERT_EQ(queue.Submit("alice", "picture", "v2", work), Answer::kQueued);
    ASSERT_TRUE(Drained(queue));
    EXPECT_EQ(tries.load(), 2);
    EXPECT_EQ(queue.Submit("alice", "picture", "v1", work), Answer::kQueued);
    ASSERT_TRUE(Drained(queue));
    EXPECT_EQ(tries.load(), 3);
}

TEST(ThumbnailQueue, AnExceptionCountsAsAFailure) {
    CThumbnailQueue queue(1, 16, 8);
    ASSERT_EQ(queue.Submit("alice", "picture", "1", []() -> bool { throw std::exception(); }),
              Answer::kQueued);
    ASSERT_TRUE(Drained(queue));
    EXPECT_EQ(queue.Submit("alice", "picture", "1", [] { return true; }), Answer::kFailed);
}
