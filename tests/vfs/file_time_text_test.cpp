/*
 * Checks how ParseFileTimeText turns a 14-digit time, with or without a fraction, into seconds
 * since 1970. The accepted texts are compared with exact results under a fixed zone rule, read
 * either as UTC or as local time. The malformed ones must be refused in both modes.
 */
#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "vfs/file_time_text.h"

namespace {

// Central European time with its daylight-saving rule, written out so no zone files are needed.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";

// Switches TZ for the whole process and puts it back at the end of the scope, so nothing else may
// depend on the zone meanwhile.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) {
            // An unset TZ and an empty one are different states, so a flag records which to
            // restore.
            had_old_ = true;
            // Copied because the later setenv may invalidate the pointer from getenv.
            old_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (had_old_) {
            ::setenv("TZ", old_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    bool had_old_ = false;
    std::string old_;
};

TEST(FileTimeText, ReadsUtcAndLocalTimeByTheZoneRule) {
    ScopedTimeZone zone(kCentralEurope);
    // The same 10:30 local is 09:30 UTC in January, one hour off, and 08:30 UTC in July, two hours
    // off.
    const struct {
        const char* name;
        const char* text;
        bool utc;
        std::time_t expected;
    } cases[] = {
        {"utc", "20200913122640", true, 1600000000},
        {"utc with a fraction", "20200913122640.25", true, 1600000000},
        {"utc before 1970", "19600101000000", true, -315619200},
        {"utc leap day", "20240229000000", true, 1709164800},
        {"local in winter", "20210115103000", false, 1610703000},
        // Summer time applies to a summer date even when the test runs in winter.
        {"local in summer", "20210715103000", false, 1626337800},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::time_t when = 0;
        ASSERT_TRUE(ParseFileTimeText(row.text, row.utc, when));
        EXPECT_EQ(when, row.expected);
    }
}

TEST(FileTimeText, RefusesMalformedTimes) {
    // Several rows keep the right length so that only one rule can refuse them. The year 2100
    // divides by 100 but not by 400, so it has no 29 February.
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"empty", ""},
        {"too short", "2021031510"},
        {"18 characters", "20210315103000.123"},
        {"a letter", "2021031510300x"},
        {"a sign", "+0210315103000"},
        {"year 1900", "19001231235959"},
        {"year 2106", "21060101000000"},
        {"month 0", "20210015103000"},
        {"month 13", "20211315103000"},
        {"day 0", "20210300103000"},
        {"day 32", "20210332103000"},
        {"30 February", "20210230103000"},
        {"29 February outside a leap year", "21000229000000"},
        {"hour 24", "20210315240000"},
        {"minute 60", "20210315106000"},
        {"second 61", "20210315103061"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        std::time_t when = 0;
        EXPECT_FALSE(ParseFileTimeText(row.text, true, when));
        EXPECT_FALSE(ParseFileTimeText(row.text, false, when));
    }
}

}  // namespace
