#include "events/action_pool.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(ActionPoolTest, OneShareCannotTakeEveryThreadOrTheWholeQueue) {
    CActionPool pool("test", 4, 8);
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> slow_started{0};
    auto slow = [&] {
        ++slow_started;
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return release; });
    };
    int accepted = 0;
    for (int i = 0; i < 8; ++i) {
        accepted += pool.Post(slow, "busy.example") ? 1 : 0;
    }
    // Half the queue waits; the two actions the share's threads took before the queue filled
    // may have left it already, so 4 to 6 are taken, never all 8.
    EXPECT_GE(accepted, 4) << "half the queue";
    EXPECT_LE(accepted, 6) << "half the queue and half the threads";

    std::atomic<bool> other_ran{false};
    ASSERT_TRUE(pool.Post([&] { other_ran = true; }, "quiet.example"));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!other_ran && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(other_ran) << "another domain's action waits for no one";
    // Threads start in their own time: wait for the two the share allows, then make sure no
    // third one follows while they hold their threads.
    while (slow_started < 2 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(slow_started.load(), 2) << "half the threads";

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    EXPECT_TRUE(pool.WaitIdle(std::chrono::seconds(10)));
    EXPECT_EQ(slow_started.load(), accepted);
}

}  // namespace

namespace {

TEST(ActionPoolTest, ShareWithNothingRunningGetsAThreadWhileOthersHoldThemAll) {
    constexpr size_t kThreads = 4;
    CActionPool pool("test", kThreads, 64);
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<int> started{0};
    auto stuck = [&] {
        ++started;
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return release; });
    };
    auto wait_started = [&](int count) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (started < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return started.load();
    };
    // Two shares fill every thread with their halves.
    for (const char* share : {"one.example", "two.example"}) {
        ASSERT_TRUE(pool.Post(stuck, share));
        ASSERT_TRUE(pool.Post(stuck, share));
    }
    ASSERT_EQ(wait_started(4), 4);

    // Shares with nothing running still start, each on a thread of its own, up to as many
    // threads again; the one after that waits for a thread.
    int expected = 4;
    for (const char* share : {"a.example", "b.example", "c.example", "d.example"}) {
        SCOPED_TRACE(share);
        ASSERT_TRUE(pool.Post(stuck, share));
        ++expected;
        EXPECT_EQ(wait_started(expected), expected);
    }
    ASSERT_TRUE(pool.Post(stuck, "e.example"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(started.load(), 8) << "at most twice the pool's threads";

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    EXPECT_TRUE(pool.WaitIdle(std::chrono::seconds(10)));
    EXPECT_EQ(started.load(), 9);
}

}  // namespace
