/*
 * Compares complete LIST output, byte for byte, with expected lines for a fixed directory tree.
 * Expected physical entries are arranged in the order the directory yields them, and virtual
 * directories follow. Placeholders such as {u} and {g} are filled in by the fixture, because owner
 * and group vary between machines. Later tests vary one thing at a time: time zone setting,
 * hidden-file rights, listing rights, a missing home and a name clash with a mount.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vfs/listing_fixture.h"

namespace {

class ListListing : public ListingTest {
protected:
    std::string RootLines(bool with_hidden) const {
        // Sizes are right-aligned in 15 columns, so "12" follows 13 spaces and "3" follows 14. A
        // date in the current year shows a clock time, an older one shows the year.
        std::map<std::string, std::string> lines = {
            {"notes.txt", "-rw-r--r-- 1 {u} {g}" + Spaces(13) + "12  Jun 10 12:00 notes.txt\r\n"},
            {"a.JPG", "-rw------- 1 {u} {g}" + Spaces(14) + "3  Mar 05  2023 a.JPG\r\n"},
            {"my file.txt",
             "-rw-r--r-- 1 {u} {g}" + Spaces(14) + "1  Jul 04  2021 my file.txt\r\n"},
            {"link-to-pub",
             "lrwxrwxrwx 1 {u} {g}" + Spaces(14) + "0  Mar 05  2023 link-to-pub\r\n"},
            {"pub", "drwxr-xr-x {d} {u} {g}" + Spaces(14) + "0  Mar 05  2023 pub\r\n"},
        };
        if (with_hidden) {
            lines[".profile"] =
                "-rw-r--r-- 1 {u} {g}" + Spaces(14) + "1  Jul 04  2021 .profile\r\n";
        }
        // Keyed by name because the file system decides the order of the physical entries. The
        // virtual ones have a fixed order after them.
        return InDirectoryOrder(Home(), lines) + RootVirtualLines();
    }

    std::string RootVirtualLines() const {
        return Fill("drwxr-x--- {d} {u} {g}" + Spaces(14) + "0  Dec 31  2022 music\r\n" +
                    "drwxr-xr-x {d} {u} {g}" + Spaces(14) + "0  Feb 29  2020 docs\r\n");
    }

    std::string MusicLines() const {
        return Fill("-rw-r--r-- 1 {u} {g}" + Spaces(14) + "5  Jul 04  2021 track.mp3\r\n" +
                    "drwxr-xr-x {d} {u} {g}" + Spaces(14) + "0  Feb 29  2020 deep\r\n");
    }
};

TEST_F(ListListing, GoldenListingsOfTheFixedTree) {
    AddListingUser("alice", true);
    const std::string text_lines = InDirectoryOrder(
        Home(),
        {{"notes.txt", "-rw-r--r-- 1 {u} {g}" + Spaces(13) + "12  Jun 10 12:00 notes.txt\r\n"},
         {"my file.txt", "-rw-r--r-- 1 {u} {g}" + Spaces(14) + "1  Jul 04  2021 my file.txt\r\n"}});
    struct Row {
        const char* name;
        std::string current;
        std::string argument;
        int result;
        std::string text;
    };
    // Result 1 goes with a listing, even an empty one, and -2 with a path that does not exist. In
    // "-l -a /pub" only "-l" is taken as options, so "-a /pub" is looked up as a path and fails.
    const std::vector<Row> rows = {
        {"the root with its virtual directories", "/", "", 1, RootLines(true)},
        {"an option word alone lists the current directory", "/", "-la", 1, RootLines(true)},
        {"an option word before a path", "/", "-la /music", 1, MusicLines()},
        {"a virtual directory as the current one", "/music", "", 1, MusicLines()},
        {"only the first word is options", "/", "-l -a /pub", -2, "previous"},
        {"a name filter leaves the virtual directories out", "/", "*.txt", 1, text_lines},
        {"a file lists itself", "/", "notes.txt", 1,
         Fill("-rw-r--r-- 1 {u} {g}" + Spaces(13) + "12  Jun 10 12:00 notes.txt\r\n")},
        {"a directory that cannot be opened leaves the output", "/", "/pub*/x*", 1, "previous"},
        {"an empty directory", "/", "pub", 1, ""},
        {"a missing path", "/", "nothere", -2, "previous"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The preset text tells an output left alone from one that was cleared, as the empty
        // directory must do.
        CStdStr out = "previous";
        EXPECT_EQ(Files().GetDirectoryList("alice", row.current, row.argument, out, false),
                  row.result);
        EXPECT_EQ(out, row.text);
    }
}

TEST_F(ListListing, LocalTimesWhenListTimesAreNotInUtc) {
    SetOption(DomainOption::LIST_TIME_GMT, 0);
    AddListingUser("alice", true);
    CStdStr out;
    ASSERT_EQ(Files().GetDirectoryList("alice", "/", "notes.txt", out, false), 1);
    // The fixture's local zone is nine hours ahead of UTC, so 12:00 becomes 21:00.
    EXPECT_EQ(out, Fill("-rw-r--r-- 1 {u} {g}" + Spaces(13) + "12  Jun 10 21:00 notes.txt\r\n"));
    ASSERT_EQ(Files().GetDirectoryList("alice", "/", "/music/track.mp3", out, false), 1);
    EXPECT_EQ(out, Fill("-rw-r--r-- 1 {u} {g}" + Spaces(14) + "5  Jul 04  2021 track.mp3\r\n"));
}

// Hidden entries show only if the user's own flag and every group that can be loaded allow them.
// Carol loses them through "strict" although "team" permits them, while "ghost", never added here,
// does not count against Dave. The "-a" option grants nothing.
TEST_F(ListListing, HiddenEntriesNeedTheUserAndEveryLoadableGroup) {
    CGroup strict;
    strict.Group_Name = "strict";
    strict.Hiden_File_Show = false;
    Users().AddGroup(strict);
    struct Row {
        const char* user;
        bool show_hidden;
        std::vector<CStdStr> groups;
        bool listed;
    };
    const Row rows[] = {
        {"alice", true, {"team"}, true},
        {"bob", false, {"team"}, false},
        {"carol", true, {"team", "strict"}, false},
        {"dave", true, {"team", "ghost"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.user);
        AddListingUser(row.user, row.show_hidden, "RL", row.groups);
        CStdStr out;
        ASSERT_EQ(Files().GetDirectoryList(row.user, "/", "-a", out, false), 1);
        EXPECT_EQ(out, RootLines(row.listed));
    }
}

TEST_F(ListListing, RefusalsLeaveTheOutput) {
    // Without the L right listing is refused with -1, the same result an unknown user gets, and
    // not the -2 of a missing path.
    AddListingUser("nolist", true, "R");
    CStdStr out = "previous";
    EXPECT_EQ(Files().GetDirectoryList("nolist", "/", "", out, false), -1);
    EXPECT_EQ(Files().GetDirectoryList("nobody", "/", "", out, false), -1);
    EXPECT_EQ(out, "previous");
}

TEST_F(ListListing, AUserWithoutHomeSeesOnlyHisVirtualDirectories) {
    // With no home there are no physical entries to read for "/", yet the call still succeeds.
    AddUser("roamer", {Folder(Tree("music"), "/music", false, "RL")});
    CStdStr out = "previous";
    ASSERT_EQ(Files().GetDirectoryList("roamer", "/", "", out, false), 1);
    EXPECT_EQ(out, Fill("drwxr-x--- {d} {u} {g}" + Spaces(14) + "0  Dec 31  2022 music\r\n"));
}

TEST_F(ListListing, AVirtualDirectoryOnlyGivesWayToAPhysicalEntryOfItsOwnName) {
    // The mount /music/deep is hidden once music holds a physical "deep".
    AddListingUser("alice", true);
    // Mode 0700 and the 2021 date differ from the mount's own line, so the expected text proves
    // which "deep" is shown.
    MakeDirWithMode(Tree("music/deep"), 0700, Utc(2021, 7, 4, 1, 2, 3));
    CStdStr out;
    ASSERT_EQ(Files().GetDirectoryList("alice", "/music", "", out, false), 1);
    EXPECT_EQ(
        out,
        InDirectoryOrder(
            Tree("music"),
            {{"track.mp3", "-rw-r--r-- 1 {u} {g}" + Spaces(14) + "5  Jul 04  2021 track.mp3\r\n"},
             {"deep", "drwx------ {d} {u} {g}" + Spaces(14) + "0  Jul 04  2021 deep\r\n"}}));
}

}  // namespace
