/*
 * Checks that a listing taken in pieces from a ListingSource equals the text of the matching
 * whole-listing method, for LIST, NLST and MLSD, and pins the lines of entries with unusual names
 * and sizes. One loop covers the three kinds, since a table pairs each kind code with its method.
 * The first test runs uncached and then cached, and both tests settle a directory's time after
 * filling it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vfs/list_cache_manager.h"
#include "vfs/listing_fixture.h"
#include "vfs/listing_stream.h"

namespace {

class ListingStream : public ListingTest {
protected:
    struct Kind {
        const char* name;
        int kind;
        // A pointer to member, so the loop can call each kind's method on the same manager through
        // (Files().*kind.whole)(...).
        int (CUserFileManager::*whole)(const CStdStr&, const CStdStr&, const CStdStr&, CStdStr&,
                                       bool);
    };

    static std::vector<Kind> Kinds() {
        return {{"LIST", LIST_CACHE_LIST, &CUserFileManager::GetDirectoryList},
                {"NLST", LIST_CACHE_NLST, &CUserFileManager::GetShortDirectoryList},
                {"MLSD", LIST_CACHE_MLSD, &CUserFileManager::GetDirectoryFullList}};
    }

    // The pieces of one listing taken with the given bound.
    static std::vector<std::string> Pieces(int kind, const std::string& argument, size_t bound) {
        std::unique_ptr<ListingSource> source;
        // EXPECT rather than ASSERT, because ASSERT can't be used in a function that returns a
        // value; the null check below then stops the helper. The user "alice" must have been added
        // before.
        EXPECT_EQ(Files().OpenListing(kind, "alice", "/", argument, source), 1);
        std::vector<std::string> pieces;
        if (!source) {
            return pieces;
        }
        bool more = true;
        while (more) {
            CStdStr piece;
            // Next returns false together with the last piece, so that piece is stored before the
            // loop ends.
            more = source->Next(piece, bound);
            pieces.push_back(piece);
        }
        return pieces;
    }
};

// The pieces are whole lines, fill their bound and join to the text of the whole listing,
// whether the directory is read or its cached copy served, with and without a filter.
TEST_F(ListingStream, PiecesAreWholeLinesThatJoinToTheWholeListing) {
    AddListingUser("alice", true);
    for (int i = 0; i < 300; ++i) {
        WriteFile(Home("pub/entry" + std::to_string(i) + ".txt"), std::string(i % 7, 'x'));
    }
    // Creating the files has just changed the time of pub, and so fresh a directory would not be
    // cached, leaving the cached rounds without a copy to serve.
    Settle(Home("pub"));
    // The bound is a minimum that a piece must reach. NLST has the shortest lines, and its 300
    // names with line ends take 120 + 1170 + 2800 = 4090 bytes, about eight times the bound.
    const size_t bound = 512;
    // The uncached pass has to come first, since EnableCache stays in effect for the rest of the
    // test.
    for (const bool cached : {false, true}) {
        if (cached) {
            EnableCache();
        }
        for (const Kind& kind : Kinds()) {
            for (const std::string argument : {"/pub", "/pub/entry1*", "/"}) {
                // The second round of a cached kind is served from the copy the first made.
                for (int round = 0; round < (cached ? 2 : 1); ++round) {
                    SCOPED_TRACE(std::string(kind.name) + " " + argument +
                                 (cached ? " cached" : "") + " round " + std::to_string(round));
                    CStdStr whole;
                    ASSERT_EQ((Files().*kind.whole)("alice", "/", argument, whole, false), 1);
                    const std::vector<std::string> pieces = Pieces(kind.kind, argument, bound);
                    std::string joined;
                    for (size_t i = 0; i < pieces.size(); ++i) {
                        joined += pieces[i];
                        // An empty piece is skipped, as size() - 2 would wrap around on it.
                        if (!pieces[i].empty()) {
                            EXPECT_EQ(pieces[i].substr(pieces[i].size() - 2), "\r\n");
                        }
                        // The last piece is exempt, because it holds whatever remains.
                        if (i + 1 < pieces.size()) {
                            EXPECT_GE(pieces[i].size(), bound);
                        }
                    }
                    EXPECT_EQ(joined, whole);
                    if (argument == "/pub") {
                        EXPECT_GT(pieces.size(), 2u);
                    }
                }
            }
        }
    }
}

// Lines of entries the fixed tree lacks: a size past 32 bits, names with blanks, semicolons,
// percent signs and UTF-8, each compared with its fixed text.
TEST_F(ListingStream, GoldenLinesOfOddEntries) {
    AddListingUser("alice", true);
    const std::string odd = Home("odd");
    MakeDirs(odd);
    const std::time_t old = Utc(1999, 12, 31, 23, 59, 0);
    WriteWithMode(odd + "/%s%n %d.txt", "", 0644, old);
    WriteWithMode(odd + "/type=dir;x", "abc", 0600, old);
    WriteWithMode(odd + "/ lead and trail ", "a", 0644, old);
    WriteWithMode(odd + "/na\xc3\xafve.txt", "ab", 0644, old);
    {
        const int descriptor = ::open((odd + "/huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(descriptor, 0);
        // Extends the empty file to its size without writing data; 5000000000 lies above
        // 4294967295, the largest unsigned 32-bit value.
        ASSERT_EQ(::ftruncate(descriptor, 5000000000LL), 0);
        ::close(descriptor);
        // Set after ftruncate, which itself updates the modification time.
        SetTime(odd + "/huge.bin", old);
    }
    Settle(odd);
    struct Row {
        const char* name;
        std::string list;
        std::string mlsd;
    };
    // LIST right-aligns the size in 15 columns: 14 blanks and one digit, or 5 blanks and ten
    // digits. In MLSD one blank ends the facts, so a name with a leading blank shows two, and a
    // semicolon in a name stays part of it.
    const std::vector<Row> rows = {
        {"%s%n %d.txt", "-rw-r--r-- 1 {u} {g}" + Spaces(14) + "0  Dec 31  1999 %s%n %d.txt\r\n",
         "type=file;perm=-rw-r--r--;modify=19991231235900;size=0; %s%n %d.txt\r\n"},
        {"type=dir;x", "-rw------- 1 {u} {g}" + Spaces(14) + "3  Dec 31  1999 type=dir;x\r\n",
         "type=file;perm=-rw-------;modify=19991231235900;size=3; type=dir;x\r\n"},
        {" lead and trail ",
         "-rw-r--r-- 1 {u} {g}" + Spaces(14) + "1  Dec 31  1999  lead and trail \r\n",
         "type=file;perm=-rw-r--r--;modify=19991231235900;size=1;  lead and trail \r\n"},
        {"na\xc3\xafve.txt",
         "-rw-r--r-- 1 {u} {g}" + Spaces(14) + "2  Dec 31  1999 na\xc3\xafve.txt\r\n",
         "type=file;perm=-rw-r--r--;modify=19991231235900;size=2; na\xc3\xafve.txt\r\n"},
        {"huge.bin", "-rw-r--r-- 1 {u} {g}" + Spaces(5) + "5000000000  Dec 31  1999 huge.bin\r\n",
         "type=file;perm=-rw-r--r--;modify=19991231235900;size=5000000000; huge.bin\r\n"},
    };
    std::map<std::string, std::string> list_lines;
    std::map<std::string, std::string> mlsd_lines;
    for (const Row& row : rows) {
        list_lines[row.name] = row.list;
        mlsd_lines[row.name] = row.mlsd;
    }
    CStdStr out;
    ASSERT_EQ(Files().GetDirectoryList("alice", "/", "/odd", out, false), 1);
    EXPECT_EQ(out, InDirectoryOrder(odd, list_lines));
    ASSERT_EQ(Files().GetDirectoryFullList("alice", "/", "/odd", out, false), 1);
    // The variable still held the LIST text, so equality also shows that the call replaces its
    // output instead of appending.
    EXPECT_EQ(out, InDirectoryOrder(odd, mlsd_lines));
}

}  // namespace
