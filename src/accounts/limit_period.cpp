/*
 * Turns times into period numbers that can be compared, measures what is left of the local hour,
 * and tests an unstored amount against the room under a limit.
 */
#include "accounts/limit_period.h"

#include <ctime>

namespace {

std::tm LocalTime(int64_t time) {
    const std::time_t seconds = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
int64_t DaysFromCivil(int64_t year, int month, int day) {
    // Years start in March here, so a leap day falls at the end and shifts no later month.
    year -= month <= 2 ? 1 : 0;
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t year_of_era = year - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

int64_t FloorDivide(int64_t value, int64_t divisor) {
    const int64_t quotient = value / divisor;
    // Division truncates toward zero: day -4, a Sunday, gives -1 / 7 = 0, corrected to week -1.
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

}  // namespace

int64_t g_LimitPeriodKey(int period, int64_t time) {
    const std::tm local = LocalTime(time);
    const int64_t year = static_cast<int64_t>(local.tm_year) + 1900;
    const int64_t day = DaysFromCivil(year, local.tm_mon + 1, local.tm_mday);
    switch (period) {
        case LIMIT_RESET_HOURLY:
            return day * 24 + local.tm_hour;
        case LIMIT_RESET_DAILY:
            return day;
        case LIMIT_RESET_WEEKLY:
            // 1970-01-01 was a Thursday, three days after a Monday.
            return FloorDivide(day + 3, 7);
        case LIMIT_RESET_MONTHLY:
            // tm_mon counts from 0, so December 2023 gives 24287 and January 2024 gives 24288.
            return year * 12 + local.tm_mon;
        default:
            return 0;
    }
}

int g_SecondsToNextLocalHour(int64_t time) {
    const std::tm local = LocalTime(time);
    const int seconds = 3600 - local.tm_sec - 60 * local.tm_min;
    // A leap second can make the sum pass the hour.
    return seconds < 1 ? 1 : seconds;
}

bool g_UnstoredReachesLimit(int64_t unstored, int64_t used, int64_t most) {
    int64_t room = 0;
    if (__builtin_sub_overflow(most, used, &room)) {
        // The difference overflows only far from zero: a hugely negative room is always reached, a
        // hugely positive one never.
        return most < used;
    }
    return unstored >= room;
}
