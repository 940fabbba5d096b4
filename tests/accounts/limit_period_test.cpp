/*
 * Checks the arithmetic that decides when traffic limits reset: the seconds left in the local
 * hour, and period keys that grow when a new hour, day, week or month begins. Both tests fix the
 * time zone first, because Local and the tested functions depend on it.
 */
#include "accounts/limit_period.h"

#include <ctime>

#include <gtest/gtest.h>

#include "accounts/user_manager_fixture.h"

namespace {

// Takes the calendar month from 1 and the full year, which tm counts from 0 and from 1900. The -1
// lets mktime work out daylight saving itself.
std::time_t Local(int year, int month, int day, int hour, int minute, int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::mktime(&local);
}

TEST(LimitPeriod, NextLocalHourIsCountedInLocalTime) {
    // POSIX zone strings count westward, so "-5:30" means five and a half hours ahead of UTC.
    ScopedTimeZone zone("TST-5:30");
    struct Case {
        const char* name;
        int hour;
        int minute;
        int second;
        int expected;
    };
    // At 10:47:12, 12 minutes and 48 seconds remain, which is 768. On the hour the answer is a
    // full 3600, not 0. 10:30 is 05:00 UTC, where counting in UTC would give 3600.
    const Case cases[] = {
        {"inside the hour", 10, 47, 12, 768},
        {"on the hour", 10, 0, 0, 3600},
        {"one second before", 10, 59, 59, 1},
        {"half past, where the UTC hour begins", 10, 30, 0, 1800},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_SecondsToNextLocalHour(Local(2024, 1, 15, row.hour, row.minute, row.second)),
                  row.expected);
    }
}

TEST(LimitPeriod, KeysFollowTheLocalCalendarBeyond2038) {
    ScopedTimeZone zone("TST-5:30");
    struct Case {
        const char* name;
        int period;
        std::time_t earlier;
        std::time_t later;
        bool passed;
    };
    // 5 March 2040 is a Monday, so the week turns at its midnight and lasts through Sunday the
    // 11th. The March rows a year apart require the month key to include the year.
    const Case cases[] = {
        {"hour", LIMIT_RESET_HOURLY, Local(2040, 3, 1, 10, 59, 59), Local(2040, 3, 1, 11, 0, 0),
         true},
        {"same hour", LIMIT_RESET_HOURLY, Local(2040, 3, 1, 11, 0, 0),
         Local(2040, 3, 1, 11, 59, 59), false},
        {"day", LIMIT_RESET_DAILY, Local(2040, 3, 1, 23, 59, 59), Local(2040, 3, 2, 0, 0, 0), true},
        {"week from Monday", LIMIT_RESET_WEEKLY, Local(2040, 3, 4, 23, 59, 59),
         Local(2040, 3, 5, 0, 0, 0), true},
        {"same week", LIMIT_RESET_WEEKLY, Local(2040, 3, 5, 0, 0, 0),
         Local(2040, 3, 11, 23, 59, 59), false},
        {"month", LIMIT_RESET_MONTHLY, Local(2040, 2, 29, 23, 59, 59), Local(2040, 3, 1, 0, 0, 0),
         true},
        {"the same month a year later", LIMIT_RESET_MONTHLY, Local(2039, 3, 10, 0, 0, 0),
         Local(2040, 3, 10, 0, 0, 0), true},
        {"never", LIMIT_RESET_NEVER, Local(2030, 1, 1, 0, 0, 0), Local(2040, 1, 1, 0, 0, 0), false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(
            g_LimitPeriodKey(row.period, row.earlier) < g_LimitPeriodKey(row.period, row.later),
            row.passed);
    }
}

}  // namespace
