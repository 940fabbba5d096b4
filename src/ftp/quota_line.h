#pragma once

#include <cstdint>

#include "core/std_string.h"

// The reply line that states a user's disk quota: "<prefix>Maximum disk quota limited to
// <maximum>, already used <used>." Sizes below 1 KB are given in bytes, so a small quota never
// reads as 0 KB; larger ones in whole KB.
CStdStr g_QuotaLine(const char* prefix, int64_t maximum, int64_t used);
