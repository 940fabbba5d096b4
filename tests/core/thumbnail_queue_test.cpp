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

CShareOwner ThumbnailOwner(const std::string& user) { return g_ShareOwnerOfAccount("d", user); }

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
        ASSERT_EQ(
            queue.Submit(ThumbnailOwner("alice"), "a" + std::to_string(i), "1", burst_picture),
            Answer::kQueued);
    }
    ASSERT_TRUE(gate.Reached(1));
    Gate bob_done;
    const auto bob_picture = [&] {
        bob_done.Open();
        return true;
    };
    ASSERT_EQ(queue.Submit(ThumbnailOwner("bob"), "b", "1", bob_picture), Answer::kQueued);
    bob_done.Wait();
    EXPECT_EQ(burst_made.load(), 0);
    gate.Open();
    ASSERT_TRUE(Drained(queue));
    EXPECT_EQ(burst_made.load(), 4);
}

// A user's share is bounded; where the queue is full, a newcomer's picture takes the place of the
// oldest queued picture of the user holding the most, whose key is then free: asked for again it
// is not answered as queued.
TEST(ThumbnailQueue, TheQueueAndEachOwnersShareAreBounded) {
    struct Submission {
        const char* user;
        const char* picture;
        Answer answer;
        CShareLevel full;
    };
    struct Row {
        const char* name;
        size_t capacity;
        size_t share;
        std::vector<Submission> submissions;
    };
    const CShareLevel none = CShareLevel::None;
    const Row rows[] = {
        {"a user's share",
         16,
         2,
         {{"alice", "a1", Answer::kQueued, none},
          {"alice", "a2", Answer::kQueued, none},
          {"alice", "a3", Answer::kFull, CShareLevel::Member},
          {"bob", "b1", Answer::kQueued, none},
          {"alice", "a1", Answer::kQueued, none}}},
        // alice's first picture goes; asked for again, it is not answered as queued.
        {"the whole queue: a newcomer takes the place of the heaviest's oldest",
         3,
         2,
         {{"alice", "a1", Answer::kQueued, none},
          {"alice", "a2", Answer::kQueued, none},
          {"bob", "b1", Answer::kQueued, none},
          {"carol", "c1", Answer::kQueued, none},
          {"bob", "b2", Answer::kFull, CShareLevel::Server},
          {"alice", "a1", Answer::kFull, CShareLevel::Server}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No thread takes the jobs, so every one stays queued.
        CThumbnailQueue queue(0, row.capacity, row.share);
        for (const Submission& submission : row.submissions) {
            SCOPED_TRACE(std::string(submission.user) + " " + submission.picture);
            CShareLevel full = CShareLevel::None;
            EXPECT_EQ(queue.Submit(
                          ThumbnailOwner(submission.user), submission.picture, "1",
                          [] { return true; }, &full),
                      submission.answer);
            EXPECT_EQ(full, submission.full);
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
    ASSERT_EQ(queue.Submit(ThumbnailOwner("alice"), "picture", "1", work), Answer::kQueued);
    ASSERT_TRUE(gate.Reached(1));
    EXPECT_EQ(queue.Submit(ThumbnailOwner("alice"), "picture", "1", work), Answer::kQueued);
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
    ASSERT_EQ(queue.Submit(ThumbnailOwner("alice"), "picture", "v1", work), Answer::kQueued);
    ASSERT_TRUE(Drained(queue));
    EXPECT_EQ(queue.Submit(ThumbnailOwner("alice"), "picture", "v1", work), Answer::kFailed);
    EXPECT_EQ(tries.load(), 1);

    succeed = true;
    ASSERT_EQ(queue.Submit(ThumbnailOwner("alice"), "picture", "v2", work), Answer::kQueued);
    ASSERT_TRUE(Drained(queue));
    EXPECT_EQ(tries.load(), 2);
    EXPECT_EQ(queue.Submit(ThumbnailOwner("alice"), "picture", "v1", work), Answer::kQueued);
    ASSERT_TRUE(Drained(queue));
    EXPECT_EQ(tries.load(), 3);
}

TEST(ThumbnailQueue, AnExceptionCountsAsAFailure) {
    CThumbnailQueue queue(1, 16, 8);
    ASSERT_EQ(queue.Submit(ThumbnailOwner("alice"), "picture", "1",
                           []() -> bool { throw std::exception(); }),
              Answer::kQueued);
    ASSERT_TRUE(Drained(queue));
    EXPECT_EQ(queue.Submit(ThumbnailOwner("alice"), "picture", "1", [] { return true; }),
              Answer::kFailed);
}
