#include "core/burst_pacer.h"

#include <chrono>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;

constexpr CBurstPacer::Pace kPace{3, milliseconds(100), "left out"};

// How many turns the pacer gives at one moment before it refuses.
int TurnsAt(CBurstPacer& pacer, CBurstPacer::Clock::time_point now) {
    int turns = 0;
    const char* note = nullptr;
    while (pacer.TakeTurn(now, note)) {
        ++turns;
    }
    return turns;
}

}  // namespace

TEST(BurstPacer, GivesABurstThenATurnPerIntervalAndNotesTheFirstRefusalOnly) {
    CBurstPacer pacer(kPace);
    const auto start = CBurstPacer::Clock::now();
    const char* note = nullptr;
    for (int i = 0; i < kPace.burst; ++i) {
        ASSERT_TRUE(pacer.TakeTurn(start, note));
        ASSERT_EQ(note, nullptr);
    }
    EXPECT_FALSE(pacer.TakeTurn(start, note));
    EXPECT_STREQ(note, "left out");
    EXPECT_FALSE(pacer.TakeTurn(start, note));
    EXPECT_EQ(note, nullptr);

    struct Row {
        const char* name;
        milliseconds later;
        int turns;
    };
    // Each row's moment follows the previous one's.
    const Row rows[] = {
        {"less than an interval", milliseconds(99), 0},
        {"one interval", milliseconds(100), 1},
        {"two intervals and a half", milliseconds(350), 2},
        {"the half interval left counts", milliseconds(400), 1},
        {"a long pause gives no more than the burst", milliseconds(60000), kPace.burst},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(TurnsAt(pacer, start + row.later), row.turns);
    }
    EXPECT_FALSE(pacer.TakeTurn(start + milliseconds(60000), note));
    EXPECT_EQ(note, nullptr);
}
