/*
 * Pins the exact results of free helper functions that parse, format, hash, encode and check text,
 * read clocks and files, and draw random numbers. Most tests walk a local table of rows, and
 * SCOPED_TRACE puts the row's name into a failure. The tests share no objects, but ScopedTimeZone
 * changes TZ for the whole process, so it is kept to a narrow scope. A few tests also depend on
 * the host: its clock, its temporary directory and its account database.
 */
#include <pwd.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <cwchar>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "core/global_function.h"

namespace {

// Runs a body with TZ set to another zone, restoring the old value afterwards.
class ScopedTimeZone {
public:
    // The old value is copied because setenv may invalidate the pointer that getenv returned.
    // tzset makes the C library read TZ again at once, since not every time function does so by
    // itself.
    explicit ScopedTimeZone(const char* zone) {
        const char* old = std::getenv("TZ");
        had_old_ = old != nullptr;
        if (had_old_) {
            old_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    // An unset TZ and an empty one can mean different zones, so the two cases are restored
    // differently.
    ~ScopedTimeZone() {
        if (had_old_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_old_ = false;
    std::string old_;
};

}  // namespace

TEST(Conversions, StrToInt) {
    struct Row {
        const char* name;
        const char* text;
        int expected;
    };
    const Row rows[] = {
        {"plain", "12", 12},
        {"negative", "-12", -12},
        {"plus sign", "+7", 7},
        {"leading zeros", "007", 7},
        {"int max", "2147483647", 2147483647},
        {"int min", "-2147483648", -2147483647 - 1},
        {"trailing space", "12 ", -99},
        {"leading space", " 12", -99},
        {"trailing letters", "12abc", -99},
        {"empty", "", -99},
        {"sign only", "-", -99},
        {"too large", "99999999999", -99},
        {"one past int max", "2147483648", -99},
        {"hexadecimal", "0x10", -99},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No accepted row yields -99, so that result can only be the fallback. It stands for a
        // text that is not a number from end to end and for one outside int: 2147483648 is
        // refused, not clamped to 2147483647.
        EXPECT_EQ(g_StrToInt(row.text, -99), row.expected);
    }
}

TEST(Conversions, StrToInt64) {
    struct Row {
        const char* name;
        const char* text;
        int64_t expected;
    };
    const Row rows[] = {
        {"beyond 32 bits", "99999999999", 99999999999LL},
        {"int64 max", "9223372036854775807", INT64_MAX},
        {"int64 min", "-9223372036854775808", INT64_MIN},
        {"overflow", "9223372036854775808", -1},
        {"far overflow", "99999999999999999999", -1},
        {"blank inside", "1 2", -1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The limits of int64_t themselves are accepted, and one past the upper limit gives the
        // fallback instead of wrapping to the negative end.
        EXPECT_EQ(g_StrToInt64(row.text, -1), row.expected);
    }
}

// The numeric value decides, not the spelling: "01" and "+1" are true and "-0" is false, while a
// number other than 0 and 1 gives the default. In the rows that parse, the default is the opposite
// of the expected result, so a helper that merely returned its default would fail.
TEST(Conversions, StrToBool) {
    struct Row {
        const char* name;
        const char* text;
        bool default_value;
        bool expected;
    };
    const Row rows[] = {
        {"one", "1", false, true},
        {"zero", "0", true, false},
        {"leading zero one", "01", false, true},
        {"plus one", "+1", false, true},
        {"minus zero", "-0", true, false},
        {"minus one", "-1", true, true},
        {"minus one other default", "-1", false, false},
        {"word true", "true", false, false},
        {"two", "2", true, true},
        {"empty", "", true, true},
        {"blank", " 1", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_StrToBool(row.text, row.default_value), row.expected);
    }
}

TEST(Conversions, IntToStr) {
    // The lowest value has no positive counterpart in its own type, so a conversion that negates
    // first and then prints digits would go wrong here.
    EXPECT_EQ(g_IntToStr(-2147483647 - 1, "x"), "-2147483648");
    EXPECT_EQ(g_Int64ToStr(INT64_MIN, "x"), "-9223372036854775808");
    EXPECT_EQ(g_Int64ToStr(99999999999LL, "x"), "99999999999");
}

TEST(Conversions, CheckRegexMatchesWholeText) {
    struct Row {
        const char* name;
        const char* text;
        const char* pattern;
        bool expected;
    };
    const Row rows[] = {
        {"match", "abc", "a.c", true},
        {"longer text", "abcd", "a.c", false},
        {"prefix of text", "xabc", "a.c", false},
        {"case counts", "ABC", "a.c", false},
        {"perl class", "a1", "\\w\\d", true},
        {"unbalanced paren", "abc", "(", false},
        {"bad repeat", "abc", "*a", false},
        {"octal mode", "755", "[0-7][0-7][0-7]", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The pattern has to cover the whole text, so "a.c" refuses both "abcd" and "xabc". A
        // pattern that does not compile counts as no match and does not throw.
        EXPECT_EQ(g_CheckRegex(row.text, row.pattern), row.expected);
    }
}

// The helper changes its argument: a valid time is rewritten with two digits for each part, so
// "8:5:3" becomes "08:05:03". An invalid one must come back untouched, which is why the text is
// compared after refusals too.
TEST(Conversions, IsTimeFormat) {
    struct Row {
        const char* name;
        const char* text;
        bool valid;
        const char* after;
    };
    const Row rows[] = {
        {"single digits", "8:5:3", true, "08:05:03"},
        {"leading hour digit", "7:00:00", true, "07:00:00"},
        {"already normal", "23:59:59", true, "23:59:59"},
        {"midnight", "0:0:0", true, "00:00:00"},
        {"signed hour", "+8:05:03", true, "08:05:03"},
        {"three-digit hour", "008:05:03", true, "08:05:03"},
        {"hour 24", "24:00:00", false, "24:00:00"},
        {"minute 60", "12:60:00", false, "12:60:00"},
        {"second 60", "12:00:60", false, "12:00:60"},
        {"negative minute", "12:-1:00", false, "12:-1:00"},
        {"two parts", "12:30", false, "12:30"},
        {"four parts", "12:30:00:00", false, "12:30:00:00"},
        {"blank", "12: 30:00", false, "12: 30:00"},
        {"empty part", "12::00", false, "12::00"},
        {"no colon", "1230", false, "1230"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr text(row.text);
        EXPECT_EQ(g_IsTimeFormat(text), row.valid);
        EXPECT_EQ(text, row.after);
    }
}

// A slash at index 0 does not count as a separator, so "/c.txt" comes back whole, while in
// "a/c.txt" the slash at index 1 cuts the text to "c.txt". A path that ends in a slash has an
// empty name.
TEST(Paths, GetFileNameFromPath) {
    struct Row {
        const char* name;
        const char* path;
        const char* expected;
    };
    const Row rows[] = {
        {"nested", "/a/b/c.txt", "c.txt"},
        {"no slash", "c.txt", "c.txt"},
        {"only leading slash", "/c.txt", "/c.txt"},
        {"relative", "a/c.txt", "c.txt"},
        {"trailing slash", "/a/b/", ""},
        {"empty", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_GetFileNameFromPath(row.path), row.expected);
    }
}

TEST(Clocks, MillisecondsFollowMicroseconds) {
    const uint64_t before_us = g_GetUS();
    const uint32_t ms = g_GetMS();
    const uint32_t now_ms = g_GetNowMS();
    const uint64_t after_us = g_GetUS();
    // Unsigned differences stay right across the 2^32 wrap.
    const auto expected = static_cast<uint32_t>(before_us / 1000);
    // The extra 1 covers truncation: with before_us at 1999 and the next reading at 2000, the
    // milliseconds go from 1 to 2 although less than one whole millisecond has passed.
    EXPECT_LE(static_cast<uint32_t>(ms - expected), (after_us - before_us) / 1000 + 1);
    // Both millisecond clocks need the same origin. A second reading below the first would wrap to
    // a huge unsigned difference and fail.
    EXPECT_LE(static_cast<uint32_t>(now_ms - ms), 1000u);
    // Plausibly after 2020 in microseconds.
    EXPECT_GT(before_us, 1577836800ULL * 1000000ULL);
}

TEST(DateTexts, FileTimeIsUtcWhateverTheZone) {
    const auto dir = boost::filesystem::temp_directory_path() /
                     boost::filesystem::unique_path("gf-time-%%%%-%%%%");
    boost::filesystem::create_directory(dir);
    const auto file = dir / "f";
    std::ofstream(file.string()) << "x";
    utimbuf times{784111777, 784111777};
    ASSERT_EQ(utime(file.c_str(), &times), 0);

    // In POSIX zone texts the sign is reversed: JST-9 lies nine hours ahead of UTC and EST5EDT
    // five behind. NPT-5:45 adds an offset that is not a whole hour.
    for (const char* zone : {"UTC0", "EST5EDT", "JST-9", "NPT-5:45"}) {
        SCOPED_TRACE(zone);
        ScopedTimeZone scoped(zone);
        EXPECT_EQ(g_GetFileLastTime(file.string()), "Sun, 06 Nov 1994 08:49:37 GMT");
        // The same text from a time already read with the file's status.
        EXPECT_EQ(g_FormatTimeGMT(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    }
    // A missing file is an exception, not the text of some default time.
    EXPECT_THROW(g_GetFileLastTime((dir / "missing").string()), std::exception);
    boost::filesystem::remove_all(dir);
}

TEST(DateTexts, CurrentTimeIsUtc) {
    // Reads the clock before and after formatting; the text belongs to the stored second only when
    // both readings agree, and otherwise the result is false.
    const auto same_second = [](const char* zone, CStdStr& text, std::time_t& when) {
        ScopedTimeZone scoped(zone);
        when = std::time(nullptr);
        text = g_GetCurrentTimeGMT();
        return when == std::time(nullptr);
    };
    CStdStr local_text;
    CStdStr far_text;
    std::time_t local_when = 0;
    std::time_t far_when = 0;
    // Retry when a second boundary falls between the readings.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The two texts can be compared only if both were made in the same second, so each reading
        // must be steady and the two seconds equal.
        if (same_second("UTC0", local_text, local_when) &&
            same_second("JST-9", far_text, far_when) && local_when == far_when) {
            break;
        }
    }
    ASSERT_EQ(local_when, far_when);
    EXPECT_EQ(local_text, far_text);
    // Equal texts alone would also pass if both were wrong in the same way, so the shape is
    // checked as well.
    EXPECT_TRUE(g_CheckRegex(far_text,
                             "[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} "
                             "\\d{2}:\\d{2}:\\d{2} GMT"))
        << far_text;
}

TEST(Random, PseudoRandomIsSeededOnce) {
    // Reseeding from the clock on every call made draws within one second differ only by
    // the call counter, so consecutive values came out one apart.
    std::vector<int> draws;
    for (int i = 0; i < 200; ++i) {
        draws.push_back(g_GetRandom());
        EXPECT_GE(draws.back(), 0);
    }
    int steps_of_one = 0;
    for (size_t i = 1; i < draws.size(); ++i) {
        // The comparison adds 0 or 1. Draws that are not negative keep the subtraction within int.
        steps_of_one += draws[i] - draws[i - 1] == 1;
    }
    // Neighbouring values and repeats can occur by chance, so both limits leave some slack: fewer
    // than 10 steps of one, and more than 190 different values among 200 draws.
    EXPECT_LT(steps_of_one, 10);
    EXPECT_GT(std::set<int>(draws.begin(), draws.end()).size(), 190u);
}

TEST(Random, PseudoRandomFromManyThreads) {
    std::vector<std::thread> threads;
    // The outer vector has its full size before a thread starts, so the captured references stay
    // valid. Each thread appends to its own inner vector, and the results are read after the
    // joins, so no lock is needed.
    std::vector<std::vector<int>> results(4);
    for (auto& result : results) {
        threads.emplace_back([&result] {
            for (int i = 0; i < 2000; ++i) {
                result.push_back(g_GetRandom());
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (const auto& result : results) {
        for (const int value : result) {
            ASSERT_GE(value, 0);
        }
    }
}

// Both ends belong to the range, so 5 to 5 has one possible value. The full int range holds 2^32
// values, a width that does not fit a 32-bit integer.
TEST(Random, RangeStaysInBounds) {
    struct Row {
        const char* name;
        int low;
        int high;
    };
    const Row rows[] = {
        {"single value", 5, 5},
        {"small", -3, 3},
        {"full int range", -2147483647 - 1, 2147483647},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        for (int i = 0; i < 200; ++i) {
            const int value = g_GetRandomRange(row.low, row.high);
            EXPECT_GE(value, row.low);
            EXPECT_LE(value, row.high);
        }
    }
}

TEST(Random, SecureBytesAndHex) {
    EXPECT_EQ(g_GetSecureRandomBytes(32).size(), 32u);
    // A request for no bytes gives an empty result and is not an error.
    EXPECT_TRUE(g_GetSecureRandomBytes(0).empty());
    const CStdStr first = g_GetSecureRandomHex(16);
    const CStdStr second = g_GetSecureRandomHex(16);
    // Each byte becomes two lower-case digits, so 16 bytes give 32 characters.
    EXPECT_TRUE(g_CheckRegex(first, "[0-9a-f]{32}")) << first;
    EXPECT_NE(first, second);
}

// Each step multiplies the hash by 16 and adds the character: "abc" goes 97, then 97 * 16 + 98 =
// 1650, then 1650 * 16 + 99 = 26499. Modulus 2048 leaves 1923 of it.
TEST(Hash, ElfHash) {
    struct Row {
        const char* name;
        const char* text;
        int modulus;
        int expected;
    };
    const Row rows[] = {
        {"empty", "", 2048, 0},
        {"short", "abc", 2048, 26499 % 2048},
        {"short without reduction", "abc", 1000000, 26499},
        // 0xFF counts as -1: 0xFFFFFFFF, folded to 0x0FFFFF0F.
        {"high byte is signed", "\xff", 2048, 0x0FFFFF0F % 2048},
        {"modulus one", "anything", 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_GetHashCode(row.text, row.modulus), row.expected);
    }
    // Fifteen characters shift the hash well past 32 bits, so the folding of the high bits takes
    // part. The result must still be a usable index from 0 to 2047, and the same on a second call.
    const CStdStr address("192.168.100.200");
    const int bucket = g_GetHashCode(address, 2048);
    EXPECT_GE(bucket, 0);
    EXPECT_LT(bucket, 2048);
    EXPECT_EQ(g_GetHashCode(address, 2048), bucket);
}

// A special bit takes the place of the execute letter in its triple: lower case when execute is
// set too, upper case when it is not. So 04755 gives "rws" for the owner and 04644 gives "rwS". A
// mode without a known type starts with a dash.
TEST(Listing, FileModeToStr) {
    struct Row {
        const char* name;
        unsigned mode;
        const char* expected;
    };
    const Row rows[] = {
        {"directory 0755", S_IFDIR | 0755, "drwxr-xr-x"},
        {"setuid file", S_IFREG | 04755, "-rwsr-xr-x"},
        {"setuid without execute", S_IFREG | 04644, "-rwSr--r--"},
        {"setgid both ways", S_IFREG | 02750, "-rwxr-s---"},
        {"setgid without execute", S_IFREG | 02740, "-rwxr-S---"},
        {"sticky directory", S_IFDIR | 01777, "drwxrwxrwt"},
        {"sticky without execute", S_IFDIR | 01776, "drwxrwxrwT"},
        {"symbolic link", S_IFLNK | 0777, "lrwxrwxrwx"},
        {"character device", S_IFCHR | 0620, "crw--w----"},
        {"block device", S_IFBLK | 0660, "brw-rw----"},
        {"socket", S_IFSOCK | 0755, "srwxr-xr-x"},
        {"fifo", S_IFIFO | 0644, "prw-r--r--"},
        {"no bits", 0, "----------"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_FileModeToStr(row.mode), row.expected);
    }
}

TEST(Listing, OwnerAndGroupNames) {
    EXPECT_EQ(g_GetUserNameByUID(0), "root");
    EXPECT_EQ(g_GetGroupNameByGID(0), "root");
    // An id without an account falls back to its digits, cut to eight like a name: 3999999999
    // gives "39999999" and 3000004012 gives "30000040". Both ids are expected to be free on the
    // host.
    EXPECT_EQ(g_GetUserNameByUID(3999999999u), "39999999");
    EXPECT_EQ(g_GetGroupNameByGID(4012u + 3000000000u), "30000040");

    // A long account name is cut to eight characters, when the host has one.
    setpwent();
    const passwd* entry = nullptr;
    bool found_long = false;
    while ((entry = getpwent()) != nullptr) {
        // getpwent may reuse its storage on the next account lookup, and the helper may make such
        // a lookup, so the name is copied first.
        const std::string name = entry->pw_name;
        if (name.size() > 8) {
            found_long = true;
            EXPECT_EQ(g_GetUserNameByUID(entry->pw_uid), name.substr(0, 8));
            break;
        }
    }
    endpwent();
    if (!found_long) {
        // The checks above have already run; skipping reports that the cut of a long name was not
        // exercised.
        GTEST_SKIP() << "no account name longer than eight characters on this host";
    }
}

TEST(Buffers, StripCrlfAndStrset) {
    // The helpers write into their argument, so the texts are arrays and not pointers to literals.
    // The line is cut at its first CR or LF, and what follows is dropped with it.
    char line[] = "USER bob\r\nrest";
    g_strip_crlf(line);
    EXPECT_STREQ(line, "USER bob");
    char bare[] = "line\n";
    g_strip_crlf(bare);
    EXPECT_STREQ(bare, "line");

    char secret[] = "pass";
    // The same pointer comes back, and the length stays as it was because the terminating NUL is
    // not overwritten.
    EXPECT_EQ(g_strset(secret, '*'), secret);
    EXPECT_STREQ(secret, "****");
}

// Encoding goes byte by byte with upper-case digits, so one accented letter of two UTF-8 bytes
// becomes two escapes. A space becomes %20, not the plus sign that the decoder also accepts.
TEST(UrlCoding, Encode) {
    struct Row {
        const char* name;
        const char* text;
        const char* expected;
    };
    const Row rows[] = {
        {"space", " ", "%20"},
        {"utf-8 e acute", "\xc3\xa9", "%C3%A9"},
        {"unreserved", "a-b_c.d~e", "a-b_c.d~e"},
        {"reserved", "a/b?c=d&e+f%", "a%2Fb%3Fc%3Dd%26e%2Bf%25"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_UrlEncode(row.text), row.expected);
    }
}

TEST(UrlCoding, Decode) {
    struct Row {
        const char* name;
        // These are std::string and not const char* because a decoded text may hold a NUL, and a C
        // string would end there.
        std::string text;
        std::string expected;
    };
    // An escape that cannot be decoded is copied as it stands, and so is %FF in either case.
    // Decoding then goes on with the text after it.
    const Row rows[] = {
        {"plus and escape", "a+b%20c", "a b c"},
        {"utf-8", "%C3%a9", "\xc3\xa9"},
        {"bad digits", "%zz", "%zz"},
        {"bad second digit", "%4z", "%4z"},
        // Used to decode to 0xF1: an invalid first digit counted as all bits set.
        {"bad first digit", "%g1", "%g1"},
        {"bad first digit mid text", "a%x2Fb", "a%x2Fb"},
        {"percent at end", "100%", "100%"},
        {"cut short", "%4", "%4"},
        {"ff stays", "%FF", "%FF"},
        {"ff lower stays", "%ff", "%ff"},
        {"nul decodes", "a%00b", std::string("a\0b", 3)},
        {"encoded round trip", g_UrlEncode("d\xc3\xa9j\xc3\xa0 vu/x+y"),
         "d\xc3\xa9j\xc3\xa0 vu/x+y"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(static_cast<const std::string&>(g_UrlDecode(row.text)), row.expected);
    }
}

TEST(UrlCoding, ControlBytesInDecodedPaths) {
    struct Row {
        const char* name;
        const char* encoded;
        bool has_control;
    };
    const Row rows[] = {
        {"plain path", "/dir/file.txt", false},
        {"utf-8 path", "/d%C3%A9j%C3%A0", false},
        {"nul cuts the path", "/public/evil.php%00.jpg", true},
        {"line feed", "/a%0Ab", true},
        {"carriage return", "/a%0db", true},
        {"delete", "/a%7Fb", true},
        {"tab", "/a%09b", true},
        {"escape", "/a%1Bb", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The check runs on decoded text, since %00 is harmless printable text until then. UTF-8
        // bytes from 0x80 up are no control bytes; where char is signed they are negative, so a
        // plain comparison with 0x20 would count them wrongly.
        EXPECT_EQ(g_HasControlBytes(g_UrlDecode(row.encoded)), row.has_control);
        // A file name may hold a TAB; every other control byte still breaks it.
        EXPECT_EQ(g_HasNameBreakingBytes(g_UrlDecode(row.encoded)),
                  row.has_control && std::string(row.name) != "tab");
    }
}

TEST(UrlCoding, HexHelpers) {
    EXPECT_EQ(Char2Int('0'), 0);
    EXPECT_EQ(Char2Int('f'), 15);
    EXPECT_EQ(Char2Int('F'), 15);
    EXPECT_EQ(Char2Int('g'), -1);
    EXPECT_EQ(Str2Bin("7e"), 0x7e);
    // The result is a signed byte: 0xA0 is 160, which becomes 160 - 256 = -96, and the cast gives
    // the expected value the same form.
    EXPECT_EQ(Str2Bin("A0"), static_cast<signed char>(0xA0));
    EXPECT_EQ(char2hex(0x0a), "0A");
    EXPECT_EQ(char2hex(0xff), "FF");
}

// Hours are not turned into days: 90061 seconds are 25 * 3600 + 61, so "25:01:01". Two digits are
// a minimum for the hours, not a limit, and their count may exceed 32 bits.
TEST(SizeTexts, Durations) {
    struct Row {
        const char* name;
        int64_t seconds;
        const char* expected;
    };
    const Row rows[] = {
        {"zero", 0, "00:00:00"},
        {"mixed", 3723, "01:02:03"},
        {"past a day", 90061, "25:01:01"},
        {"beyond 32-bit hours", 3600LL * 5000000000LL, "5000000000:00:00"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_strFormatTime(row.seconds), row.expected);
    }
}

// The unit follows from the byte count before rounding: 1048575 is still below a megabyte, so it
// is shown in KB and rounds up to "1024.0 KB". Terabytes are the largest unit, and a negative size
// stays in bytes.
TEST(SizeTexts, ByteSizes) {
    struct Row {
        const char* name;
        int64_t bytes;
        const char* expected;
    };
    const Row rows[] = {
        {"below a kilobyte", 1023, "1023 Bytes"},
        {"negative", -5, "-5 Bytes"},
        {"one kilobyte", 1024, "1.0 KB"},
        {"kilobyte and a half", 1536, "1.5 KB"},
        {"just below a megabyte", 1048575, "1024.0 KB"},
        {"one megabyte", 1048576, "1.0 MB"},
        {"one gigabyte", 1073741824LL, "1.0 GB"},
        {"one terabyte", 1099511627776LL, "1.0 TB"},
        {"many terabytes", 1099511627776LL * 2048, "2048.0 TB"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_StrFormatByteSize(row.bytes), row.expected);
    }
    EXPECT_EQ(g_StrFormatSpeedSize(1536), "1.5 KB/s");
}

// Two bytes C3 A9 give 3 * 64 + 0x29 = 0xE9. Malformed input gives U+FFFD with length 1, whatever
// length its first byte announced, so a caller moves on by one byte and can pick up the next good
// character. Surrogates are decoded here, although isStrictUTF8 refuses them.
TEST(Utf8, Decode) {
    struct Row {
        const char* name;
        std::string bytes;
        unsigned code;
        int length;
    };
    const Row rows[] = {
        {"ascii", "A", 'A', 1},
        {"two bytes", "\xc3\xa9", 0xE9, 2},
        {"three bytes", "\xe2\x82\xac", 0x20AC, 3},
        {"four bytes", "\xf0\x9f\x98\x80", 0x1F600, 4},
        {"surrogate decoded", "\xed\xa0\x80", 0xD800, 3},
        {"lone continuation", "\x80", 0xFFFD, 1},
        {"overlong lead c0", "\xc0\xaf", 0xFFFD, 1},
        {"cut two-byte", "\xc3", 0xFFFD, 1},
        {"bad second byte", "\xc3\x41", 0xFFFD, 1},
        {"overlong three bytes", "\xe0\x80\xaf", 0xFFFD, 1},
        {"overlong four bytes", "\xf0\x80\x80\xaf", 0xFFFD, 1},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0xFFFD, 1},
        {"lead above f4", "\xf5\x80\x80\x80", 0xFFFD, 1},
        {"cut three-byte", "\xe2\x82", 0xFFFD, 1},
        {"cut four-byte", "\xf0\x9f\x98", 0xFFFD, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts at a length that no row expects, so a call that leaves it unset is noticed.
        int length = 0;
        const char* begin = row.bytes.data();
        EXPECT_EQ(utf8decode(begin, begin + row.bytes.size(), &length), row.code);
        EXPECT_EQ(length, row.length);
    }
}

TEST(Utf8, ToWideCharacters) {
    const std::string text = "a\xc0z\xe2\x82\xac";
    wchar_t wide[8];
    // The input is "a", one bad byte, "z" and a three-byte character, which makes four wide
    // characters. The terminating NUL is not counted.
    ASSERT_EQ(utf8towc(text.data(), text.size(), wide, 8), 4u);
    EXPECT_EQ(std::wstring(wide), std::wstring(L"a\xFFFDz\x20AC"));

    // A short buffer is cut and NUL-ended; the answer still counts the whole input.
    wchar_t small[3];
    EXPECT_EQ(utf8towc(text.data(), text.size(), small, 3), 4u);
    EXPECT_EQ(std::wstring(small), std::wstring(L"a\xFFFD"));
    EXPECT_EQ(utf8towc(text.data(), text.size(), nullptr, 0), 4u);

    // Four characters need a fifth place for the NUL, so the last one is lost here. A caller that
    // measures first has to allocate one more than the answer.
    wchar_t exact[4];
    EXPECT_EQ(utf8towc(text.data(), text.size(), exact, 4), 4u);
    EXPECT_EQ(std::wstring(exact), std::wstring(L"a\xFFFDz"));
}

TEST(Utf8, FromWideCharacters) {
    struct Row {
        const char* name;
        std::wstring wide;
        unsigned buffer_size;
        unsigned expected_count;
        std::string stored;
    };
    // A character is stored only if it fits whole with room left for the NUL. In "two-byte stops
    // early" the second character would fill bytes 2 and 3 of 3, so storing ends after "a", and
    // the "z" is not moved up. The count is still 1 + 2 + 1 = 4.
    const Row rows[] = {
        {"euro into 3 bytes", L"\x20AC", 3, 3, ""},
        {"euro into 4 bytes", L"\x20AC", 4, 3, "\xe2\x82\xac"},
        {"ascii exactly full", L"abc", 3, 3, "ab"},
        {"ascii with room", L"abc", 4, 3, "abc"},
        {"two-byte stops early", L"a\xE9z", 3, 4, "a"},
        {"four bytes", L"\x1F600", 5, 4, "\xf0\x9f\x98\x80"},
        {"beyond U+10FFFF", std::wstring(1, static_cast<wchar_t>(0x110000)), 4, 3, "\xef\xbf\xbd"},
        {"no buffer", L"a\x20AC\x1F600", 0, 8, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // One guard byte lies behind the size that the function is told; it must still be '#'
        // afterwards.
        std::vector<char> buffer(row.buffer_size + 1, '#');
        EXPECT_EQ(wctoutf8(row.wide.data(), row.wide.size(), buffer.data(), row.buffer_size),
                  row.expected_count);
        // With size 0 nothing is written, not even a NUL, so reading the buffer as a C string
        // would run past its end.
        if (row.buffer_size != 0) {
            EXPECT_EQ(std::string(buffer.data()), row.stored);
        }
        EXPECT_EQ(buffer[row.buffer_size], '#') << "wrote past the buffer";
    }
}

TEST(Utf8, WellFormedChecks) {
    struct Row {
        const char* name;
        std::string bytes;
        bool utf8;
        bool strict;  // isStrictUTF8
    };
    // The two checks part in four cases: isUTF8 lets through a character cut off at the end, a
    // surrogate, a code above U+10FFFF and the old five-byte form, and isStrictUTF8 refuses them.
    // In the Latin-1 row, E9 announces three bytes but a space follows, so both refuse it.
    const Row rows[] = {
        {"ascii", "plain text", true, true},
        {"empty", "", true, true},
        {"mixed", "d\xc3\xa9j\xc3\xa0 \xe2\x82\xac \xf0\x9f\x98\x80", true, true},
        {"highest code point", "\xf4\x8f\xbf\xbf", true, true},
        {"overlong slash", "\xc0\xaf", false, false},
        {"overlong three bytes", "\xe0\x80\xaf", false, false},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", false, false},
        {"stray continuation", "a\x80", false, false},
        {"fe byte", "\xfe", false, false},
        {"ff byte", "\xff", false, false},
        {"bad continuation", "\xc3\x41", false, false},
        {"bad third byte", "\xe2\x82\x41", false, false},
        {"cut at the end", "abc\xe2\x82", true, false},
        {"latin-1", "caf\xe9 noir", false, false},
        {"surrogate", "\xed\xa0\x80", true, false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", true, false},
        {"five-byte form", "\xf8\x88\x80\x80\x80", true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isUTF8(row.bytes.data(), row.bytes.size()), row.utf8);
        EXPECT_EQ(isStrictUTF8(row.bytes.data(), row.bytes.size()), row.strict);
    }
}

TEST(Utf8, Utf16Checks) {
    struct Row {
        const char* name;
        std::string bytes;
        bool utf16;
    };
    // Units are little-endian: 3D D8 00 DE is the pair D83D DE00. An odd byte count is refused,
    // and so is a single unit, even a well-formed one. Explicit lengths keep the NUL bytes, and
    // one literal is split because the letter "a" would otherwise be read as part of the
    // hexadecimal escape before it.
    const Row rows[] = {
        {"two units", std::string("a\0b\0", 4), true},
        {"three bytes", std::string("a\0b", 3), false},
        {"one unit", std::string("a\0", 2), false},
        {"surrogate pair", std::string("a\0\x3d\xd8\x00\xde", 6), true},
        {"lone low surrogate", std::string("a\0\x00\xde", 4), false},
        {"high surrogate at end", std::string("a\0\x3d\xd8", 4), false},
        {"high then plain",
         std::string("\x3d\xd8"
                     "a\0",
                     4),
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isUnicode(row.bytes.data(), row.bytes.size()), row.utf16);
    }
}
