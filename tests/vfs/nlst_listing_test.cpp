/*
 * Pins the bare names that NLST returns, covering hidden entries, virtual directories, large
 * folders and client patterns. Expected names become lines through NameLines and are then put into
 * the directory's own order by the fixture, because the listing does not sort them. Virtual
 * directories follow the physical entries.
 */
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vfs/listing_fixture.h"

namespace {

using NlstListing = ListingTest;

// The map's sorted order has no influence on the result; it only lets InDirectoryOrder look up the
// line of each name it meets.
std::map<std::string, std::string> NameLines(const std::vector<std::string>& names) {
    std::map<std::string, std::string> lines;
    for (const auto& name : names) {
        lines[name] = name + "\r\n";
    }
    return lines;
}

TEST_F(NlstListing, GoldenNames) {
    AddListingUser("alice", true);
    AddListingUser("bob", false);
    struct Row {
        const char* name;
        const char* user;
        std::string argument;
        int result;
        std::string text;
    };
    // For /music the mounted folder deep comes after the physical track. An empty directory
    // succeeds with empty text, whereas a missing path fails and leaves the output as it was.
    const std::vector<Row> rows = {
        {"the root with hidden entries", "alice", "", 1,
         InDirectoryOrder(Home(), NameLines({"notes.txt", "a.JPG", "my file.txt", ".profile",
                                             "link-to-pub", "pub"})) +
             "music\r\ndocs\r\n"},
        {"the root without them", "bob", "-a", 1,
         InDirectoryOrder(Home(),
                          NameLines({"notes.txt", "a.JPG", "my file.txt", "link-to-pub", "pub"})) +
             "music\r\ndocs\r\n"},
        {"a virtual directory", "alice", "/music", 1, "track.mp3\r\ndeep\r\n"},
        {"a file names itself", "alice", "/music/track.mp3", 1, "track.mp3\r\n"},
        {"a filter", "alice", "*.txt", 1,
         InDirectoryOrder(Home(), NameLines({"notes.txt", "my file.txt"}))},
        {"an empty directory", "alice", "pub", 1, ""},
        {"a missing path", "alice", "nothere", -2, "previous"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr out = "previous";
        EXPECT_EQ(Files().GetShortDirectoryList(row.user, "/", row.argument, out, false),
                  row.result);
        EXPECT_EQ(out, row.text);
    }
    // The right "R" alone does not allow listing, so the call fails before it touches the output.
    AddListingUser("nolist", true, "R");
    CStdStr out = "previous";
    EXPECT_EQ(Files().GetShortDirectoryList("nolist", "/", "", out, false), -1);
    EXPECT_EQ(out, "previous");
}

// A folder whose entries take several reads of the directory: each name comes once, in the
// directory's own order, across the seams between the reads.
TEST_F(NlstListing, AFolderLargerThanOneReadListsEveryNameOnce) {
    AddListingUser("alice", true);
    std::vector<std::string> names;
    for (int i = 0; i < 2000; ++i) {
        // Names run from 52 to 77 characters, over 100 KB in total, and their varying lengths keep
        // entries from lining up evenly with the ends of the reads.
        names.push_back("entry-" + std::to_string(i) + "-" + std::string(40 + i % 23, 'n') +
                        ".txt");
        WriteFile(Home("pub/" + names.back()), "");
    }
    CStdStr out;
    ASSERT_EQ(Files().GetShortDirectoryList("alice", "/", "pub", out, false), 1);
    EXPECT_EQ(out, InDirectoryOrder(Home("pub"), NameLines(names)));
}

// Client patterns are globs: "*" and "?" are the only wildcards, everything else is itself,
// and no pattern makes the match slow.
TEST_F(NlstListing, PatternsAreGlobsNotExpressions) {
    AddListingUser("alice", true);
    // Two hundred letters without a "b", the text on which the slow pattern has to fail.
    const std::string many_a(200, 'a');
    for (const std::string& name : std::vector<std::string>{"a+b.c", "aab.c", "[ab]x", "ax", "a",
                                                            "b", "a.c", "abc", many_a}) {
        WriteFile(Home("pat/" + name), "");
    }
    std::string slow_pattern;
    for (int i = 0; i < 40; ++i) {
        // Forty "*a" and a final "*b" can be laid over the long name in a huge number of ways, so
        // a matcher that tried them all would not finish in time.
        slow_pattern += "*a";
    }
    slow_pattern += "*b";
    struct Row {
        const char* name;
        std::string pattern;
        std::vector<std::string> names;
    };
    // Each row rules out another reading: as a character class, "[ab]?" would match ax; with
    // alternation, "a|b*" would match a and b; as a regular expression, "a.?" would match a, ax
    // and others.
    const std::vector<Row> rows = {
        {"star and suffix", "*.c", {"a+b.c", "aab.c", "a.c"}},
        {"plus is a plain character", "a+b*", {"a+b.c"}},
        {"a question mark is one character", "?x", {"ax"}},
        {"brackets are plain characters", "[ab]?", {"[ab]x"}},
        {"no alternation", "a|b*", {}},
        {"a dot is a plain character", "a.?", {"a.c"}},
        {"names compare case-sensitively", "A*", {}},
        {"many stars stay fast", slow_pattern, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr out;
        // A steady clock is used because changes to the system time do not affect it.
        const auto start = std::chrono::steady_clock::now();
        // A pattern that matches nothing is still a success, with an empty list.
        ASSERT_EQ(Files().GetShortDirectoryList("alice", "/pat", row.pattern, out, false), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        EXPECT_EQ(out, InDirectoryOrder(Home("pat"), NameLines(row.names)));
    }
}

}  // namespace
