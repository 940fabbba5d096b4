/*
 * Counts how often a repeating timer calls its handler while the test's own thread runs the
 * io_context for a fixed time. Nothing fires outside run_for, so each test arranges the timer
 * first and runs the context afterwards.
 */
#include "config/periodic_timer.h"

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

using std::chrono::milliseconds;

TEST(PeriodicTimer, RunsUntilStopped) {
    boost::asio::io_context io;
    std::atomic<int> runs{0};
    CPeriodicTimer timer(io, [&] { ++runs; });
    timer.Start(milliseconds(10), milliseconds(10));
    io.run_for(milliseconds(200));
    EXPECT_GE(runs.load(), 3);
    timer.Stop();
    const int stopped_at = runs.load();
    // An io_context that has run out of work runs nothing more until restarted, so without this a
    // leftover wait could go unnoticed.
    io.restart();
    io.run_for(milliseconds(100));
    EXPECT_EQ(runs.load(), stopped_at);
}

TEST(PeriodicTimer, NewPeriodReplacesThePendingWait) {
    boost::asio::io_context io;
    std::atomic<int> runs{0};
    CPeriodicTimer timer(io, [&] { ++runs; });
    timer.Start(milliseconds(60000), milliseconds(60000));
    timer.SetPeriod(milliseconds(10));
    io.run_for(milliseconds(200));
    // One chain of waits, not two.
    EXPECT_GE(runs.load(), 3);
    // 200 ms holds about twenty periods of 10 ms, plus one for the edge; a second chain would
    // roughly double that.
    EXPECT_LE(runs.load(), 21);
}

TEST(PeriodicTimer, FailedRunDoesNotEndTheTimer) {
    boost::asio::io_context io;
    int runs = 0;
    CPeriodicTimer timer(io, [&] {
        ++runs;
        throw std::runtime_error("disk gone");
    });
    timer.Start(milliseconds(5), milliseconds(5));
    io.run_for(milliseconds(100));
    EXPECT_GE(runs, 2);
}

TEST(PeriodicTimer, OwnerMayGoWhileAWaitIsPending) {
    boost::asio::io_context io;
    int runs = 0;
    {
        CPeriodicTimer timer(io, [&] { ++runs; });
        timer.Start(milliseconds(5), milliseconds(5));
    }
    io.run_for(milliseconds(50));
    EXPECT_EQ(runs, 0);
}
