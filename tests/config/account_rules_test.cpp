/*
 * Checks what a default-made CFileMask and CSchedule hold, and that copying a schedule or
 * assigning either object to itself keeps its fields.
 */
#include "config/account_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(AccountRules, Defaults) {
    const CFileMask mask;
    EXPECT_TRUE(mask.Refuse);
    EXPECT_TRUE(mask.Mask.empty());

    const CSchedule schedule;
    EXPECT_EQ(schedule.Weekday, SUNDAY);
    EXPECT_EQ(static_cast<int>(schedule.Weekday), 0);
    EXPECT_EQ(schedule.TimeFrom, "06:00:00");
    EXPECT_EQ(schedule.TimeTo, "20:00:00");
}

TEST(AccountRules, CopyAndSelfAssignment) {
    CSchedule schedule;
    schedule.Weekday = SATURDAY;
    schedule.TimeFrom = "08:30:00";
    const CSchedule copy(schedule);
    EXPECT_EQ(copy.Weekday, SATURDAY);
    EXPECT_EQ(copy.TimeFrom, "08:30:00");

    // Assigning through a reference makes this a self-assignment; an operator that cleared its
    // strings before copying them would lose 08:30:00 here.
    CSchedule& same = schedule;
    schedule = same;
    EXPECT_EQ(schedule.Weekday, SATURDAY);
    EXPECT_EQ(schedule.TimeFrom, "08:30:00");
    EXPECT_EQ(schedule.TimeTo, "20:00:00");

    CFileMask mask;
    mask.Mask = "*.exe";
    mask.Refuse = false;
    CFileMask& alias = mask;
    mask = alias;
    EXPECT_EQ(mask.Mask, "*.exe");
    EXPECT_FALSE(mask.Refuse);
}

}  // namespace
