/*
 * Checks how directory listings are built for SFTP: which entries a user sees, their attributes,
 * the text line in the style of ls, and the date inside it. Most tests add a user to a prepared
 * tree, call List with "/" as the current directory, and look entries up by name in the map it
 * returns. The remaining tests call the date, long name and attribute functions directly.
 */
#include "sftp/sftp_directory_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vfs/listing_fixture.h"

namespace {

class SftpDirectoryListTest : public ListingTest {
protected:
    // The entries of a listing by name.
    static std::map<std::string, FILE_ATTRS> List(const std::string& user,
                                                  const std::string& argument,
                                                  int* result = nullptr) {
        std::vector<FILE_ATTRS> entries;
        const int code =
            CSftpDirectoryList::GetSshDirectoryList(kDomain, user, "/", argument, entries);
        if (result) {
            *result = code;
        }
        // The map sorts by name, so the expected lists do not depend on the order in which the
        // directory was read, but must themselves be in byte order: ".profile" before "a.JPG". A
        // name listed twice would vanish in the map, hence the check inside the loop.
        std::map<std::string, FILE_ATTRS> named;
        for (const auto& entry : entries) {
            EXPECT_EQ(named.count(entry.file_name), 0u) << entry.file_name;
            named[entry.file_name] = entry;
        }
        return named;
    }

    static std::vector<std::string> Names(const std::map<std::string, FILE_ATTRS>& entries) {
        std::vector<std::string> names;
        for (const auto& entry : entries) {
            names.push_back(entry.first);
        }
        return names;
    }
};

TEST_F(SftpDirectoryListTest, DatesShowTheYearFromHalfAYearOn) {
    const std::time_t now = Utc(2024, 6, 1, 0, 0, 0);  // 09:00 in JST
    struct Row {
        const char* name;
        std::time_t when;
        const char* text;
    };
    // 15768000 seconds are 182.5 days, half of 365. Going back that far from June 1, 00:00 UTC
    // gives December 1, 12:00 UTC, which is 21:00 in JST. At exactly that age the year replaces
    // the time, and one second less still shows the time. The extra space before the year keeps
    // both forms twelve characters wide. In the last row, 23:07 UTC falls on the next day in JST.
    const Row rows[] = {
        {"a second short of half a year", now - 15767999, "Dec 01 21:00"},
        {"half a year", now - 15768000, "Dec 01  2023"},
        {"in the future", now + 3600, "Jun 01 10:00"},
        {"single-digit day", Utc(2024, 3, 4, 23, 7, 0), "Mar 05 08:07"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(CSftpDirectoryList::DateText(row.when, now), row.text);
    }
}

TEST_F(SftpDirectoryListTest, LongNamesPadCountsAndSizesWithoutCuttingThem) {
    struct Row {
        const char* name;
        unsigned mode;
        nlink_t links;
        uint64_t size;
        const char* head;
    };
    // Links are padded to three characters and sizes to eight, each after a space. 1000 links and
    // the nine digits of 123456789 exceed these widths, so the columns shift but no digit is lost.
    const Row rows[] = {
        {"small file", S_IFREG | 0644, 1, 1234, "-rw-r--r--   1 {u} {g}     1234"},
        {"nine digits and four-digit links", S_IFREG | 0600, 1000, 123456789,
         "-rw------- 1000 {u} {g} 123456789"},
        {"directory", S_IFDIR | 0755, 2, 0, "drwxr-xr-x   2 {u} {g}        0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        struct stat status {};
        status.st_mode = row.mode;
        status.st_nlink = row.links;
        // The owner and group are those of the running process, so Fill can put the matching names
        // in place of {u} and {g}.
        status.st_uid = ::geteuid();
        status.st_gid = ::getegid();
        EXPECT_EQ(CSftpDirectoryList::LongName(status, row.size, "Mar 05 14:07", "f.txt"),
                  Fill(std::string(row.head) + " Mar 05 14:07 f.txt"));
    }
}

TEST_F(SftpDirectoryListTest, RootListsFilesDirectoriesAndPlacedMounts) {
    AddListingUser("alice", true);
    int result = 0;
    const auto entries = List("alice", "", &result);
    EXPECT_EQ(result, 1);
    // No dangling link, no pipe; "/pub" is hidden by the physical pub, "music" listed once.
    const std::vector<std::string> expected = {
        ".profile", "a.JPG", "docs", "link-to-pub", "music", "my file.txt", "notes.txt", "pub"};
    EXPECT_EQ(Names(entries), expected);

    const FILE_ATTRS& notes = entries.at("notes.txt");
    // 15 is 1 + 2 + 4 + 8, the SFTP flags for size, owner ids, permissions and times, so the four
    // groups of fields are marked as present.
    EXPECT_EQ(notes.attrs.flags, 15u);
    EXPECT_EQ(notes.attrs.size, 12u);
    // The attributes report a regular file with 0666, whatever the mode on disk; the real 0644
    // appears only in the long name below.
    EXPECT_EQ(notes.attrs.permissions, 0100666u);
    EXPECT_EQ(notes.attrs.uid, 0u);
    EXPECT_EQ(notes.attrs.mtime, static_cast<uint32_t>(Utc(ThisYear(), 6, 10, 12, 0, 0)));
    // The date text is computed against the current time, because June 10 of this year may show a
    // time or a year depending on the day the test runs.
    EXPECT_EQ(
        notes.long_name,
        Fill("-rw-r--r--   1 {u} {g}       12 " +
             CSftpDirectoryList::DateText(notes.attrs.mtime, std::time(nullptr)) + " notes.txt"));
    for (const char* name : {"pub", "link-to-pub", "music", "docs"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(entries.at(name).attrs.permissions, 040777u);
        EXPECT_EQ(entries.at(name).attrs.size, 0u);
    }
    // A link to a directory has the attributes of a directory, so clients can enter it, while its
    // long name still starts with "l".
    EXPECT_EQ(entries.at("link-to-pub").long_name.substr(0, 1), "l");
    EXPECT_EQ(entries.at("docs").long_name,
              Fill("drwxr-xr-x   {d} {u} {g}        0 Feb 29  2020 docs"));
}

TEST_F(SftpDirectoryListTest, OptionWordsAndPathsPickTheDirectory) {
    AddListingUser("alice", false);
    WriteFile(Home("pub/inner.txt"), "i");
    struct Row {
        const char* name;
        const char* argument;
        const char* expected_entry;
    };
    // Words starting with a dash are taken as options for ls and dropped, even a dash alone. What
    // remains is the path, and with nothing left the current directory is listed.
    const Row rows[] = {
        {"options alone", "-la", "notes.txt"},
        {"lone dash", "-", "notes.txt"},
        {"options and path", "-la /pub", "inner.txt"},
        {"plain path", "pub", "inner.txt"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto entries = List("alice", row.argument);
        EXPECT_EQ(entries.count(row.expected_entry), 1u);
    }
    int result = 0;
    EXPECT_TRUE(List("alice", "/nothing", &result).empty());
    // The codes separate the causes: -2 for a directory that does not exist, and -1 for a user
    // without the list right or a user who is unknown.
    EXPECT_EQ(result, -2);
    AddListingUser("carol", false, "R");
    EXPECT_TRUE(List("carol", "", &result).empty());
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(List("nobody", "", &result).empty());
    EXPECT_EQ(result, -1);
}

TEST_F(SftpDirectoryListTest, HiddenEntriesNeedTheUserAndEveryGroup) {
    CGroup strict;
    strict.Group_Name = "strict";
    strict.Hiden_File_Show = false;
    Users().AddGroup(strict);
    // alice may see hidden files herself, but one of her groups says no, and that is enough to
    // hide them. For bob, "ghost" was never added and so has no say.
    AddListingUser("alice", true, "RL", {"team", "strict"});
    AddListingUser("bob", true, "RL", {"team", "ghost"});
    EXPECT_EQ(List("alice", "").count(".profile"), 0u);
    // A group that cannot be found does not count.
    EXPECT_EQ(List("bob", "").count(".profile"), 1u);
}

TEST_F(SftpDirectoryListTest, MountsArePlacedByCaseBlindParentAndMustExist) {
    // The first mount belongs under "/pub" although its parent is written "/PUB". The second has a
    // matching parent too, but its target directory does not exist, so it is left out.
    AddGroup("crew", {Folder(Tree("docs"), "/PUB/docs", false, "RL"),
                      Folder(Tree("gone"), "/pub/gone", false, "RL")});
    AddListingUser("alice", false, "RL", {"crew"});
    const auto entries = List("alice", "/pub");
    const std::vector<std::string> expected = {"docs"};
    EXPECT_EQ(Names(entries), expected);
}

TEST_F(SftpDirectoryListTest, CachedListingIsCutPerUserAndKeptWhileTheDirectoryIsUnchanged) {
    EnableCache();
    AddListingUser("alice", true);
    AddListingUser("bob", false);
    // Both users list the same directory with the cache on. The entry that alice sees must not
    // reach bob, so the filter has to apply per user and not to what is cached.
    EXPECT_EQ(List("alice", "").count(".profile"), 1u);
    EXPECT_EQ(List("bob", "").count(".profile"), 0u);
    // A grown file in an unchanged directory still shows its cached size.
    WriteFile(Home("notes.txt"), "hello world, and more\n");
    // Writing to an existing file leaves the directory's own modification time alone, and putting
    // the file's time back removes the other trace of the change.
    SetTime(Home("notes.txt"), Utc(ThisYear(), 6, 10, 12, 0, 0));
    const auto again = List("alice", "");
    EXPECT_EQ(again.count(".profile"), 1u);
    // The new text has 22 bytes, so 12 can only come from the cached listing.
    EXPECT_EQ(again.at("notes.txt").attrs.size, 12u);
    EXPECT_NE(again.at("notes.txt").long_name.find(" notes.txt"), std::string::npos);
}

TEST_F(SftpDirectoryListTest, AttributesOfPaths) {
    ATTRS attrs{};
    // An empty path succeeds and is described as a directory with 0777.
    EXPECT_TRUE(CSftpDirectoryList::attrs_set(&attrs, ""));
    EXPECT_EQ(attrs.permissions, 040777u);
    EXPECT_EQ(attrs.flags, 15u);
    // The trailing slash is tolerated even on a file, where a plain stat call would fail.
    EXPECT_TRUE(CSftpDirectoryList::attrs_set(&attrs, Home("notes.txt") + "/"));
    EXPECT_EQ(attrs.size, 12u);
    EXPECT_EQ(attrs.atime, attrs.mtime);
    // The structure still holds the values of notes.txt at this point. A missing path returns
    // false and resets size and time to zero, yet the flags stay at 15; only attrs_clear sets them
    // to zero as well.
    EXPECT_FALSE(CSftpDirectoryList::attrs_set(&attrs, Home("missing")));
    EXPECT_EQ(attrs.flags, 15u);
    EXPECT_EQ(attrs.size, 0u);
    EXPECT_EQ(attrs.mtime, 0u);
    CSftpDirectoryList::attrs_clear(&attrs);
    EXPECT_EQ(attrs.flags, 0u);
    EXPECT_EQ(attrs.permissions, 0u);
}

}  // namespace
