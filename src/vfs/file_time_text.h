#pragma once

#include <ctime>

#include "core/std_string.h"

// A time value "YYYYMMDDhhmmss", read as UTC or as local time; up to three further characters
// (a fraction such as ".25") are ignored. False for a field that is not all digits, for a year
// outside 1901..2105 and for a date or time of day that does not exist, so a time is never set
// to something other than what the client sent.
bool ParseFileTimeText(const CStdStr& text, bool utc, std::time_t& when);
