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
