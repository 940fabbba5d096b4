#include "core/unit_activity.h"

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace {

using std::chrono::milliseconds;
using Clock = CUnitActivity::Clock;

// What a unit moved, as (milliseconds after the start, bytes).
struct Step {
    int at_ms;
    int64_t bytes;
};

// 1,000 bytes a second over a window of two seconds: each byte buys a millisecond.
TEST(UnitActivity, BytesKeepAUnitAtWorkOnlyAtTheFloorRate) {
    struct Row {
        const char* name;
        std::vector<Step> steps;
        // When it is asked, after the start, and whether it is at work then.
        int asked_ms;
        bool at_work;
    };
    const Row rows[] = {
        {"nothing moved", {}, 1, false},
        {"at the rate, steadily", {{0, 100}, {100, 100}, {200, 100}, {300, 100}}, 350, true},
        {"a byte now, below the rate, whatever its last byte", {{0, 1}, {499, 1}}, 500, false},
        {"a burst buys no more than the window", {{0, 1000000}}, 2001, false},
        {"within the window of a burst", {{0, 1000000}}, 1999, true},
        {"what earlier bytes bought counts on", {{0, 600}, {100, 600}}, 1100, true},
    };
    const Clock::time_point start = Clock::now();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CUnitActivity unit(start, {1000, milliseconds(2000)});
        for (const Step& step : row.steps) {
            unit.Moved(step.bytes, start + milliseconds(step.at_ms));
        }
        EXPECT_EQ(unit.KeepsFloor(start + milliseconds(row.asked_ms)), row.at_work);
        if (!row.steps.empty()) {
            EXPECT_EQ(unit.Last(), start + milliseconds(row.steps.back().at_ms));
        }
    }
}

TEST(UnitActivity, ACreditOfTheServerKeepsItAtWorkAndIsNeverTakenBack) {
    const Clock::time_point start = Clock::now();
    CUnitActivity unit(start, {1000, milliseconds(2000)});
    unit.Credit(start + milliseconds(5000));
    EXPECT_TRUE(unit.KeepsFloor(start + milliseconds(4999)));
    unit.Credit(start + milliseconds(10));
    unit.Moved(1, start + milliseconds(20));
    EXPECT_TRUE(unit.KeepsFloor(start + milliseconds(4999)));
    EXPECT_FALSE(unit.KeepsFloor(start + milliseconds(5002)));
}

}  // namespace
