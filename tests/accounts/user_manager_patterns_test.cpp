/*
 * Pins down how address blocks and number ranges become regular expressions, using static
 * CUserManager functions and no fixture. FormatCIDR turns a block into dotted text with bracketed
 * ranges, and FormatNumRange turns those brackets into alternations built from the range helpers.
 * Tables fix the exact texts, a sweep compiles and tries the alternations, and the last test
 * chains both steps into g_CheckRegex.
 */
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "accounts/user_manager.h"
#include "core/global_function.h"

namespace {

// A part touched by host bits is masked down to its lowest value and written as a range: with /28,
// 17 lies in the block of 16 starting at 16, giving [16-31]. With /23 the third part varies by one
// bit, so 3 gives [2-3]. Text that is no valid block comes back unchanged.
TEST(NumberRangePatterns, CidrBlocksBecomeRangesOfEveryVaryingPart) {
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"/28", "192.168.1.16/28", "192.168.1.[16-31]"},
        {"host bits are dropped", "192.168.1.17/28", "192.168.1.[16-31]"},
        {"/32", "10.0.0.5/32", "10.0.0.[5-5]"},
        {"/24", "192.168.1.0/24", "192.168.1.[0-255]"},
        {"/23", "192.168.3.7/23", "192.168.[2-3].[0-255]"},
        {"/16", "172.16.9.1/16", "172.16.[0-255].[0-255]"},
        {"/8", "10.20.30.40/8", "10.[0-255].[0-255].[0-255]"},
        {"/12", "172.31.0.0/12", "172.[16-31].[0-255].[0-255]"},
        {"/0", "1.2.3.4/0", "[0-255].[0-255].[0-255].[0-255]"},
        {"no prefix", "192.168.1.16", "192.168.1.16"},
        {"no dot", "host/24", "host/24"},
        {"prefix too long", "192.168.1.0/33", "192.168.1.0/33"},
        {"prefix not a number", "192.168.1.0/x", "192.168.1.0/x"},
        {"part above 255", "192.168.1.300/30", "192.168.1.300/30"},
        {"three parts", "192.168.1/24", "192.168.1/24"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CUserManager::FormatCIDR(row.text), row.expected);
    }
}

// Only a closed bracket holding two ascending numbers is rewritten; other text is copied as it
// stands, so ordinary character classes such as [a-z] survive. The doubled parentheses arise when
// the inner text already brings its own group.
TEST(NumberRangePatterns, BracketedRangesBecomeAlternations) {
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"no group", "10.0.0.1", "10.0.0.1"},
        {"two groups with text between and after", "a[12-57]b[5-9]c",
         "a(4[0-9]|3[0-9]|2[0-9]|1[2-9]|5[0-7])b([5-9])c"},
        {"short range across a ten", "x[15-23]", "x((1[5-9]|2[0-3]))"},
        {"short range up to a ten", "[18-20]", "((1[8-9]|20))"},
        {"equal bounds", "[7-7]", "(7)"},
        {"not two numbers", "[a-z][3-4]", "[a-z]([3-4])"},
        {"no dash", "[12]x", "[12]x"},
        {"descending", "[9-3]", "[9-3]"},
        {"unclosed", "1.[2-3", "1.[2-3"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CUserManager::FormatNumRange(row.text), row.expected);
    }
}

TEST(NumberRangePatterns, BuildingBlocksGiveTheDocumentedTexts) {
    // Whole tens come first, highest first (40s, 30s, 20s), then the partial ten at the low end
    // (12-19) and the one at the high end (50-57).
    EXPECT_EQ(CUserManager::regex_for_range(12, 57), "4[0-9]|3[0-9]|2[0-9]|1[2-9]|5[0-7]");
    EXPECT_EQ(CUserManager::regex_for_range(5, 123), "[5-9]|[0-9]{2}|11[0-9]|10[0-9]|12[0-3]");
    EXPECT_EQ(CUserManager::regex_for_range(42, 42), "42");
    EXPECT_EQ(CUserManager::regex_for_range(9, 3), "");
    // Close bounds in different tens get one block each instead of backward digit ranges.
    EXPECT_EQ(CUserManager::regex_for_range(15, 23), "1[5-9]|2[0-3]");
    EXPECT_EQ(CUserManager::regex_for_range(195, 203), "19[5-9]|20[0-3]");
    // Digits shared by both bounds are written once in front of the group: 115 and 123 share the
    // leading 1. Bounds inside one ten, or 5 and 12, give an empty text.
    EXPECT_EQ(CUserManager::ten_range(15, 23), "(1[5-9]|2[0-3])");
    EXPECT_EQ(CUserManager::ten_range(18, 20), "(1[8-9]|20)");
    EXPECT_EQ(CUserManager::ten_range(115, 123), "1(1[5-9]|2[0-3])");
    EXPECT_EQ(CUserManager::ten_range(12, 18), "");
    EXPECT_EQ(CUserManager::ten_range(5, 12), "");
    // Works digit by digit, which suits 120-149 but would turn 15-23 into the invalid [1-2][5-3].
    EXPECT_EQ(CUserManager::naive_range(120, 149), "1[2-4][0-9]");
    EXPECT_EQ(CUserManager::floor_digit_n(57, 10), 50);
    EXPECT_EQ(CUserManager::floor_digit_n(1234, 100), 1200);
}

// Whatever the bounds, the alternation matches exactly the decimal numbers between them.
TEST(NumberRangePatterns, RangesMatchExactlyTheirNumbers) {
    // The values sit around changes of ten, hundred and digit count, where a wrong split would
    // show.
    const std::vector<int> bounds = {0,   1,   5,   9,   10,  15,  19,  20,  23,  57,  99,
                                     100, 101, 120, 149, 195, 199, 200, 203, 249, 250, 255};
    for (size_t i = 0; i < bounds.size(); ++i) {
        // Starting at i keeps lo <= hi, equal bounds included; a descending pair would stay plain
        // text.
        for (size_t j = i; j < bounds.size(); ++j) {
            const int lo = bounds[i];
            const int hi = bounds[j];
            const CStdStr text = "[" + std::to_string(lo) + "-" + std::to_string(hi) + "]";
            const CStdStr pattern = CUserManager::FormatNumRange(text);
            SCOPED_TRACE(text + " -> " + pattern);
            std::regex expression;
            // A backward digit range makes std::regex throw; catching it reports this pair and
            // lets the sweep go on.
            try {
                expression = std::regex(pattern);
            } catch (const std::regex_error&) {
                ADD_FAILURE() << "not a valid expression";
                continue;
            }
            // Running past 255 to four digits catches patterns that accept longer numbers.
            for (int number = 0; number <= 1100; ++number) {
                const bool inside = number >= lo && number <= hi;
                if (std::regex_match(std::to_string(number), expression) != inside) {
                    ADD_FAILURE() << number << (inside ? " not matched" : " matched");
                    // One wrong number is enough per pair; the rest would only repeat the failure.
                    break;
                }
            }
        }
    }
}

// The addresses lie mostly at the edges of each block: its first and last one inside, the direct
// neighbours outside.
TEST(NumberRangePatterns, CidrPatternsMatchTheirBlock) {
    struct Case {
        const char* name;
        const char* block;
        std::vector<std::string> inside;
        std::vector<std::string> outside;
    };
    const Case cases[] = {
        {"/8",
         "10.20.30.40/8",
         {"10.0.0.0", "10.255.255.255", "10.1.2.3"},
         {"11.0.0.0", "9.255.255.255"}},
        {"/16",
         "172.16.9.1/16",
         {"172.16.0.0", "172.16.255.255"},
         {"172.17.0.0", "172.15.255.255"}},
        {"/23",
         "192.168.3.7/23",
         {"192.168.2.0", "192.168.3.255"},
         {"192.168.4.0", "192.168.1.255"}},
        {"/24",
         "192.168.1.9/24",
         {"192.168.1.0", "192.168.1.255"},
         {"192.168.2.0", "192.168.0.255"}},
        {"/28",
         "192.168.1.17/28",
         {"192.168.1.16", "192.168.1.31"},
         {"192.168.1.15", "192.168.1.32"}},
        {"/32", "10.0.0.5/32", {"10.0.0.5"}, {"10.0.0.4", "10.0.0.6", "10.0.0.50"}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // FormatCIDR must run first, since FormatNumRange only understands brackets and would
        // leave the /28 in the text.
        const CStdStr pattern = CUserManager::FormatNumRange(CUserManager::FormatCIDR(row.block));
        for (const std::string& address : row.inside) {
            EXPECT_TRUE(g_CheckRegex(address, pattern)) << address << " " << pattern;
        }
        for (const std::string& address : row.outside) {
            EXPECT_FALSE(g_CheckRegex(address, pattern)) << address << " " << pattern;
        }
    }
}

}  // namespace
