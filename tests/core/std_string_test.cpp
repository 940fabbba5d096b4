/*
 * Checks CStdStr at its edges: null text, text taken from the string itself, positions and counts
 * out of range, and bytes beyond ASCII. Null acts as empty text in construction, assignment,
 * appending and replacing. Several tests collect results in a table first and compare them in a
 * loop, with SCOPED_TRACE naming the failing row.
 */
#include <clocale>
#include <string>

#include <gtest/gtest.h>

#include "core/std_string.h"

TEST(StdString, ConstructionToleratesNullAndCountsBytes) {
    const char* null_text = nullptr;
    EXPECT_TRUE(CStdStr(null_text).IsEmpty());
    // No NUL ends this array, so the length can come only from the count, and the NUL inside
    // counts as a character.
    const char raw[] = {'a', '\0', 'b'};
    CStdStr counted(raw, 3u);
    EXPECT_EQ(counted.GetLength(), 3);
    EXPECT_EQ(CStdStr(3u, 'x'), "xxx");
    std::string standard = "std";
    CStdStr converted(standard);
    EXPECT_EQ(converted, "std");
}

TEST(StdString, AssignmentFromOwnTextKeepsTheTail) {
    CStdStr text("abcdef");
    // The source lies inside the string's own buffer, so it must not be overwritten or freed
    // before it has been copied.
    text = text.c_str() + 2;
    EXPECT_EQ(text, "cdef");
    text = static_cast<const char*>(nullptr);
    EXPECT_TRUE(text.IsEmpty());
    text = 'z';
    EXPECT_EQ(text, "z");
    CStdStr self("same");
    self = self;
    EXPECT_EQ(self, "same");
}

TEST(StdString, AppendingOwnTextAndNull) {
    CStdStr text("ab");
    // Growing may move the text to a new buffer while the old one is still the source, so the
    // appended characters must outlast the move.
    text += text.c_str();
    EXPECT_EQ(text, "abab");
    text += static_cast<const char*>(nullptr);
    EXPECT_EQ(text, "abab");
    EXPECT_EQ("x" + CStdStr("y") + "z", "xyz");
}

TEST(StdString, Substrings) {
    const CStdStr abc("abc");
    struct Row {
        const char* name;
        CStdStr result;
        const char* expected;
    };
    // Counts past the end are cut and negative ones give nothing. Mid(-1, 2) moves the start to 0
    // but keeps the count, hence "ab" and not "a". Mid(5) lies past the end and gives empty text,
    // where std::string::substr would throw.
    const Row rows[] = {
        {"left negative", abc.Left(-3), ""},     {"left beyond", abc.Left(99), "abc"},
        {"right two", abc.Right(2), "bc"},       {"right beyond", abc.Right(9), "abc"},
        {"mid from five", abc.Mid(5), ""},       {"mid five two", abc.Mid(5, 2), ""},
        {"mid one long", abc.Mid(1, 99), "bc"},  {"mid negative start", abc.Mid(-1, 2), "ab"},
        {"mid from one", abc.Mid(1), "bc"},      {"mid negative count", abc.Mid(1, -4), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.result, row.expected);
    }
}

TEST(StdString, Searches) {
    const CStdStr path("a/b/c");
    EXPECT_EQ(CStdStr("abc").Find("zz"), -1);
    EXPECT_EQ(CStdStr("abc").Find(""), 0);
    // The slashes are at 1 and 3, so a search from 2 finds 3; the result counts from the start of
    // the text, not from the offset.
    EXPECT_EQ(path.Find("/", 2), 3);
    EXPECT_EQ(path.Find("/", 9), -1);
    // A negative start finds nothing here, whereas Mid treats it as 0.
    EXPECT_EQ(path.Find("/", -1), -1);
    EXPECT_EQ(path.ReverseFind('/'), 3);
    EXPECT_EQ(path.ReverseFind("/"), 3);
    EXPECT_EQ(CStdStr("abc").ReverseFind('/'), -1);
    EXPECT_EQ(path.Find('c'), 4);
}

TEST(StdString, Replace) {
    struct Row {
        const char* name;
        const char* text;
        const char* old_text;
        const char* new_text;
        const char* expected;
        int count;
    };
    // The search goes on after the inserted text. Otherwise "a" to "aa" would never end; so three
    // matches give six letters, and "aaaa" shrinks to "aa", not on to "a". An empty old text would
    // match everywhere and therefore replaces nothing.
    const Row rows[] = {
        {"empty old", "abc", "", "x", "abc", 0},
        {"null old", "abc", nullptr, "x", "abc", 0},
        {"growing not searched again", "aaa", "a", "aa", "aaaaaa", 3},
        {"shrinking", "aaaa", "aa", "a", "aa", 2},
        {"null new removes", "abcab", "ab", nullptr, "c", 2},
        {"no match", "abc", "x", "y", "abc", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr text(row.text);
        EXPECT_EQ(text.Replace(row.old_text, row.new_text), row.count);
        EXPECT_EQ(text, row.expected);
    }
    CStdStr chars("a-b-c");
    EXPECT_EQ(chars.Replace('-', '/'), 2);
    EXPECT_EQ(chars, "a/b/c");
}

TEST(StdString, TrimsAndCase) {
    struct Row {
        const char* name;
        CStdStr result;
        const char* expected;
    };
    CStdStr spaced(" \t\r\nword \t\r\n");
    CStdStr blanks("   ");
    CStdStr slashes("///");
    CStdStr zeros("007");
    // Each accented letter is the two bytes C3 A9. Only the ASCII t may change, since altering
    // single bytes of the others would break the UTF-8.
    CStdStr high("\xC3\xA9t\xC3\xA9");
    high.MakeUpper();
    CStdStr lower("MiXeD");
    lower.MakeLower();
    const Row rows[] = {
        {"trim white space", spaced.Trim(), "word"},
        {"trim only blanks", blanks.Trim(), ""},
        {"trim right slash", slashes.TrimRight('/'), ""},
        {"trim left set", zeros.TrimLeft("0"), "7"},
        {"upper keeps utf-8", high, "\xC3\xA9T\xC3\xA9"},
        {"lower", lower, "mixed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.result, row.expected);
    }
}

TEST(StdString, CompareNoCase) {
    EXPECT_EQ(CStdStr("admin").CompareNoCase("ADMIN"), 0);
    // Only the sign is checked: a longer text with an equal beginning sorts after, and the empty
    // text before.
    EXPECT_GT(CStdStr("admin1").CompareNoCase("ADMIN"), 0);
    EXPECT_LT(CStdStr("").CompareNoCase("ADMIN"), 0);
}

TEST(StdString, FormatAdaptsArguments) {
    CStdStr text("keep");
    // With arguments, an empty or null format leaves the old text alone. Without any, the text is
    // taken literally, so "100%" needs no doubled percent sign and "" empties the string.
    text.Format("", 1);
    EXPECT_EQ(text, "keep");
    text.Format(static_cast<const char*>(nullptr), 5);
    EXPECT_EQ(text, "keep");
    text.Format("100%");
    EXPECT_EQ(text, "100%");
    text.Format("");
    EXPECT_TRUE(text.IsEmpty());

    const CStdStr name("user");
    const std::string standard("std");
    const unsigned char digest[4] = {'a', 'b', 'c', '\0'};
    enum Weekday { Sunday, Monday };
    const long long size = 5000000000LL;
    // A C variadic call cannot portably take string objects, so Format has to turn them into
    // character pointers first. The enum arrives as 1, true as 1 and the short keeps its sign.
    text.Format("%s|%s|%s|%d|%lld|%.1f|%d|%d|%u", name, standard, digest, Monday, size, 1.5f,
                true, static_cast<short>(-2), 7u);
    EXPECT_EQ(text, "user|std|abc|1|5000000000|1.5|1|-2|7");
}

TEST(StdString, FormatLongExpansions) {
    // 2047 characters and their NUL fill 2048 bytes exactly, 2048 need one byte more, and 10000 go
    // far beyond, so an expansion cut at that size would show.
    for (const int length : {2047, 2048, 10000}) {
        SCOPED_TRACE(length);
        const CStdStr long_text(static_cast<unsigned>(length), 'q');
        CStdStr text;
        text.Format("%s", long_text);
        EXPECT_EQ(text, long_text);
    }
}

TEST(StdString, GetBufferGrowsWithNulBytes) {
    CStdStr text("abc");
    // The length itself becomes 10 at once, not just the capacity, and the seven added bytes are
    // NUL.
    char* buffer = text.GetBuffer(10);
    EXPECT_EQ(text.GetLength(), 10);
    EXPECT_EQ(std::string(buffer, 3), "abc");
    EXPECT_EQ(text[5], '\0');
    CStdStr same("abc");
    // Sizes below the present length do not shorten the text.
    same.GetBuffer(0);
    same.GetBuffer(-1);
    EXPECT_EQ(same, "abc");
}
