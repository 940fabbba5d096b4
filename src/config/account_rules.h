#pragma once

#include "core/std_string.h"

// Day numbers as the C library's broken-down time counts them.
enum WEEKDAYS : int {
    SUNDAY = 0,
    MONDAY = 1,
    TUESDAY = 2,
    WEDNESDAY = 3,
    THURSDAY = 4,
    FRIDAY = 5,
    SATURDAY = 6,
};

// A file-name pattern ("*" any run, "?" one character). Refuse false makes it an allow rule.
struct CFileMask {
    CStdStr Mask;
    bool Refuse = true;
};

// One weekly login window of a user; times are "hh:mm:ss".
struct CSchedule {
    WEEKDAYS Weekday = SUNDAY;
    CStdStr TimeFrom = "06:00:00";
    CStdStr TimeTo = "20:00:00";
};
