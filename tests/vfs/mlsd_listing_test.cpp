/*
 * Pins the fact lines of MLSD for whole directories and of MLST for a single path, along with the
 * result codes of refused and missing paths. Both tests run tables of requests against the
 * fixture's tree, whose times are read as UTC. Physical entries are expected in the file system's
 * order, followed by the virtual directories. The two calls differ on failure: the directory
 * listing leaves its output alone, while the single-path call empties it.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vfs/listing_fixture.h"

namespace {

class MlsdListing : public ListingTest {
protected:
    // notes.txt is dated in the current year, so its year is computed at run time; rest supplies
    // month, day and time, as in "0610120000;".
    std::string ThisYearFact(const char* rest) const {
        return "modify=" + std::to_string(ThisYear()) + rest;
    }

    // The link takes its type and time from the directory it points to but shows its own
    // permissions, and directories carry no size.
    std::map<std::string, std::string> RootFacts() const {
        return {
            {"notes.txt",
             "type=file;perm=-rw-r--r--;" + ThisYearFact("0610120000;") + "size=12; notes.txt\r\n"},
            {"a.JPG", "type=file;perm=-rw-------;modify=20230305140709;size=3; a.JPG\r\n"},
            {"my file.txt",
             "type=file;perm=-rw-r--r--;modify=20210704010203;size=1; my file.txt\r\n"},
            {".profile", "type=file;perm=-rw-r--r--;modify=20210704010203;size=1; .profile\r\n"},
            {"link-to-pub", "type=dir;perm=lrwxrwxrwx;modify=20230305140709; link-to-pub\r\n"},
            {"pub", "type=dir;perm=drwxr-xr-x;modify=20230305140709; pub\r\n"},
        };
    }
};

TEST_F(MlsdListing, GoldenFactLines) {
    AddListingUser("alice", true);
    AddListingUser("bob", false);
    WriteWithMode(Home("pub/a+b.c"), "abc", 0640, Utc(2022, 1, 2, 3, 4, 5));
    WriteWithMode(Home("pub/aab.c"), "aab", 0640, Utc(2022, 1, 2, 3, 4, 5));
    // Writing the two files changed the time of pub, so it is put back to the value RootFacts
    // expects for both pub and link-to-pub.
    SetTime(Home("pub"), Utc(2023, 3, 5, 14, 7, 9));
    // "music" appears once although two folders carry that name, and the "/pub" alias is missing
    // because the physical pub hides it.
    const std::string virtual_root =
        "type=dir;perm=drwxr-x---;modify=20221231235959; music\r\n"
        "type=dir;perm=drwxr-xr-x;modify=20200229102030; docs\r\n";
    auto without_hidden = RootFacts();
    without_hidden.erase(".profile");
    struct Row {
        const char* name;
        const char* user;
        std::string argument;
        int result;
        std::string text;
    };
    // The option word "-a" is dropped and does not reveal .profile to bob. Read as a regular
    // expression, "a+b.c" would match aab.c and not the file a+b.c itself, so that row expects the
    // literal name alone.
    const std::vector<Row> rows = {
        {"the root", "alice", "", 1, InDirectoryOrder(Home(), RootFacts()) + virtual_root},
        {"the root without hidden entries", "bob", "-a", 1,
         InDirectoryOrder(Home(), without_hidden) + virtual_root},
        {"an option word and a path", "alice", "-a /music", 1,
         "type=file;perm=-rw-r--r--;modify=20210704010203;size=5; track.mp3\r\n"
         "type=dir;perm=drwxr-xr-x;modify=20200229102030; deep\r\n"},
        {"a filter and no virtual directory", "alice", "*.txt", 1,
         InDirectoryOrder(Home(), {{"notes.txt", RootFacts()["notes.txt"]},
                                   {"my file.txt", RootFacts()["my file.txt"]}})},
        {"a file whose name is no expression of itself", "alice", "/pub/a+b.c", 1,
         "type=file;perm=-rw-r-----;modify=20220102030405;size=3; a+b.c\r\n"},
        {"a directory that cannot be opened answers nothing", "alice", "/pub*/x*", 1, ""},
        {"a missing path", "alice", "nothere", -2, "previous"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Starts non-empty, so a row can tell an output replaced by an empty listing from one left
        // untouched.
        CStdStr out = "previous";
        EXPECT_EQ(Files().GetDirectoryFullList(row.user, "/", row.argument, out, true), row.result);
        EXPECT_EQ(out, row.text);
    }
    // With "R" but no "L" the listing is refused.
    AddListingUser("nolist", true, "R");
    CStdStr out = "previous";
    EXPECT_EQ(Files().GetDirectoryFullList("nolist", "/", "", out, false), -1);
    EXPECT_EQ(out, "previous");
}

TEST_F(MlsdListing, MlstFactLineOfOnePath) {
    AddListingUser("alice", true);
    // The opposite case, listing without reading: MLST needs the read right.
    AddUser("lister", {Folder(Home(), "", true, "L")});
    struct Row {
        const char* name;
        const char* user;
        std::string current;
        std::string path;
        int result;
        std::string text;
    };
    // A parent step gives -2 even where the joined path would exist: "../pub" from /music would be
    // /pub. Missing rights, refused links and unknown users give -1. The line repeats the path as
    // the client wrote it and has no line end.
    const std::vector<Row> rows = {
        {"a file, named as the client wrote it", "alice", "/", "notes.txt", 1,
         "type=file;perm=-rw-r--r--;" + ThisYearFact("0610120000;") + "size=12; notes.txt"},
        {"a parent step in the path", "alice", "/music", "../pub", -2, ""},
        {"a directory has no size", "alice", "/music", "/pub", 1,
         "type=dir;perm=drwxr-xr-x;modify=20230305140709; /pub"},
        {"a link while links are refused", "alice", "/", "link-to-pub", -1, ""},
        {"a virtual directory", "alice", "/", "music", 1,
         "type=dir;perm=drwxr-x---;modify=20221231235959; music"},
        {"a parent step in the current directory", "alice", "/music/../", "notes.txt", -2, ""},
        {"an empty path", "alice", "/", "", -2, ""},
        {"a missing path", "alice", "/", "nothere", -2, ""},
        {"a dangling link", "alice", "/", "dangling", -2, ""},
        {"no read right, even on a listable directory", "lister", "/", "pub", -1, ""},
        {"an unknown user", "nobody", "/", "notes.txt", -1, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr out = "previous";
        EXPECT_EQ(Files().GetFileFullList(row.user, row.current, row.path, out, false), row.result);
        // Failed rows expect empty text, so the call must clear what the variable held before.
        EXPECT_EQ(out, row.text);
    }
}

}  // namespace
