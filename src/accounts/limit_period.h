#pragma once

#include <cstdint>

// Periods after which the volume-limit counters start again (an account's LimitResetType).
enum LimitResetPeriod : int {
    LIMIT_RESET_NEVER = 0,
    LIMIT_RESET_HOURLY = 1,
    LIMIT_RESET_DAILY = 2,
    LIMIT_RESET_WEEKLY = 3,
    LIMIT_RESET_MONTHLY = 4,
};

// The number of the local-time hour, day, week (from Monday) or month that holds the time, in
// seconds since 1970: a period has passed between two times when the later one's key is greater.
// 0 for any other period.
int64_t g_LimitPeriodKey(int period, int64_t time);

// Seconds from the time to the next full hour of local time, 1 to 3600.
int g_SecondsToNextLocalHour(int64_t time);

// Whether an amount counted but not stored could let a transfer past a limit once it is lost (a
// lost amount can be used again): it is at least the room a limit of `most` leaves above `used`.
bool g_UnstoredReachesLimit(int64_t unstored, int64_t used, int64_t most);
