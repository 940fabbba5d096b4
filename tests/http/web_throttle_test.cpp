/*
 * Feeds hand-picked clock values and byte counts to the throttle, so its waits, restarts, speeds
 * and chunk sizes are checked without any sleeping.
 */
#include "http/web_throttle.h"

#include <gtest/gtest.h>

namespace {

TEST(WebThrottle, AWindowAheadOfItsLimitWaitsTheDifference) {
    CThrottleWindow window;
    EXPECT_EQ(window.Step(1000, 0, 100), 0);
    // 1 MiB at 100 KB/s takes 10240 ms; 2000 ms have passed.
    EXPECT_EQ(window.Step(3000, 1024 * 1024, 100), 8240);
}

TEST(WebThrottle, AChangedLimitRestartsTheWindow) {
    CThrottleWindow window;
    window.Step(1000, 500000, 100);
    window.Step(1500, 10, 50);
    EXPECT_EQ(window.Limit(), 50);
    EXPECT_EQ(window.WindowStart(), 1500u);
    EXPECT_EQ(window.WindowBytes(), 10);
}

// The start passed to CurrentSpeed, 4294966296, is 1000 below 2^32, so it lies before the wrap of
// a 32-bit clock and 1000 after it: 2000 ms apart.
TEST(WebThrottle, NoLimitNeverWaitsAndTheSpeedFallsBackToTheAverage) {
    CThrottleWindow window;
    EXPECT_EQ(window.Step(1000, 1 << 30, 0), 0);
    // Nothing measurable in the window yet: the average since the start, 2048 KB in 2 s.
    EXPECT_EQ(window.CurrentSpeed(1000, 2048 * 1024, 4294966296u), 1024);
}

TEST(WebThrottle, ChunksShrinkWhileTooFastAndGrowOtherwise) {
    struct Row {
        const char* name;
        int size;
        int speed;
        int limit;
        int expected;
    };
    // Both steps are taken from the largest size, not the current one: 4096 / 10 = 409 and 4096 /
    // 5 = 819. So 150 - 409 is raised to 100, and 4000 + 819 is cut to 4096.
    const Row rows[] = {
        {"shrinks by a tenth", 4096, 200, 100, 4096 - 409},
        {"not below 100", 150, 200, 100, 100},
        {"grows by a fifth", 1000, 50, 100, 1000 + 819},
        {"not above the largest", 4000, 50, 100, 4096},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_AdjustChunkSize(row.size, 4096, row.speed, row.limit), row.expected);
    }
}

}  // namespace
