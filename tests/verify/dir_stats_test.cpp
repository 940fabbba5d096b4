/*
 * Checks how sizes are written with a unit and how the record file of a release becomes a table of
 * uploaders. Each table test writes record lines of the form name|size|uploader|speed, lets
 * FormatDirStats read them from the directory, and then looks at text() and count(), which hold
 * the result of the last call. The expected rows fix the sums, the order, the column widths and
 * the treatment of damaged lines.
 */
#include <string>

#include <gtest/gtest.h>

#include "release_fixture.h"
#include "verify/dir_stats.h"

namespace {

TEST(FormatSize64Test, PicksTheUnitByMagnitude) {
    struct Row {
        const char* name;
        int64_t bytes;
        const char* text;
    };
    // A unit begins at its exact power of 1024: 1023 is still in bytes, 1024 is already 1.00 KB.
    // Negative values stay in bytes.
    const Row rows[] = {
        {"below a kilobyte", 1023, "1023 Bytes"},
        {"one kilobyte", 1024, "1.00 KB"},
        {"one and a half megabytes", 1048576 + 524288, "1.50 MB"},
        {"five gigabytes", 5 * 1073741824LL, "5.00 GB"},
        {"two terabytes", 2 * 1099511627776LL, "2.00 TB"},
        {"negative", -5, "-5 Bytes"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        char text[20];
        FormatSize64(row.bytes, text);
        EXPECT_STREQ(text, row.text);
    }
}

class DirStatsTest : public ReleaseTest {
protected:
    // The uploader rows of the box, without its frame.
    std::string Rows() {
        EXPECT_TRUE(stats_.FormatDirStats(dir_));
        const std::string text = stats_.text();
        // The first "=|" with a line end closes the divider under the headings, and the 4 skips
        // those characters. The last ":=" opens the footer, so the rows lie between the two.
        const size_t header = text.find("=|\r\n") + 4;
        const size_t footer = text.rfind(":=");
        return text.substr(header, footer - header);
    }

    // Reused when a test calls Rows() several times, so each call must start from empty sums.
    CDirStats stats_;
};

TEST_F(DirStatsTest, UploadersAreSortedByFilesWithTheirSums) {
    std::string record;
    // Neither ascending nor descending, so the expected order can come only from sorting.
    const std::pair<const char*, int> uploaders[] = {{"five", 5}, {"two", 2}, {"seven", 7}};
    for (const auto& uploader : uploaders) {
        for (int i = 0; i < uploader.second; ++i) {
            // One upload at 100 and the rest at 50 keeps average and maximum apart: for seven
            // files (100 + 6 * 50) / 7 = 57.1.
            record += std::string(uploader.first) + std::to_string(i) + ".rar|1024|" +
                      uploader.first + "|" + (i == 0 ? "100.0" : "50.0") + "\n";
        }
    }
    Write(kRecordFileName, record);
    EXPECT_EQ(Rows(),
              "|     7 | seven        |    7.00 KB |    57.1 KB/s |   100.0 KB/s |\r\n"
              "|     5 | five         |    5.00 KB |    60.0 KB/s |   100.0 KB/s |\r\n"
              "|     2 | two          |    2.00 KB |    75.0 KB/s |   100.0 KB/s |\r\n");
    EXPECT_EQ(stats_.count(), 3);
}

TEST_F(DirStatsTest, OddLinesCountWithWhatTheyHold) {
    Write(kRecordFileName,
          "a.rar|abc|averyveryverylongname|12.5\r\n"
          "b.rar\n"
          "c.rar|10|averyveryverylongname|7.5junk\n");
    // "abc" counts as size 0 and "7.5junk" as 7.5, so the sums are 10 bytes and (12.5 + 7.5) / 2 =
    // 10.0. The name is cut to twelve characters. The line without fields counts for an uploader
    // with an empty name.
    EXPECT_EQ(Rows(),
              "|     2 | averyveryver |   10 Bytes |    10.0 KB/s |    12.5 KB/s |\r\n"
              "|     1 |              |    0 Bytes |     0.0 KB/s |     0.0 KB/s |\r\n");
}

// A speed too long for its column of seven characters moves to a larger unit instead of losing
// digits ("101513. KB/s" was 101513.4 KB/s cut short).
TEST_F(DirStatsTest, SpeedsKeepEveryDigitInTheirColumn) {
    struct Row {
        const char* name;
        const char* speed;
        const char* shown;
    };
    // The width is judged after rounding: 99999.96 would become 100000.0, eight characters, and so
    // is divided by 1024 to 97.7 MB/s. 200000000 needs two divisions, as 195312.5 MB/s is still
    // too wide.
    const Row rows[] = {
        {"the widest in KB/s", "99999.9", "99999.9 KB/s"},
        {"one tenth short of 100000 KB/s", "99999.96", "   97.7 MB/s"},
        {"past 100000 KB/s", "101513.4", "   99.1 MB/s"},
        {"past 10,000,000 KB/s", "12345678.0", "12056.3 MB/s"},
        {"past 100000 MB/s", "200000000", "  190.7 GB/s"},
        {"negative", "-5.5", "   -5.5 KB/s"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // With a single upload the average equals the maximum, so both columns show the same text.
        Write(kRecordFileName, std::string("a.rar|10|u|") + row.speed + "\n");
        EXPECT_EQ(Rows(), std::string("|     1 | u            |   10 Bytes | ") + row.shown +
                              " | " + row.shown + " |\r\n");
    }
}

TEST_F(DirStatsTest, EleventhUploaderIsLeftOut) {
    std::string record;
    for (int i = 0; i < 11; ++i) {
        record += "f" + std::to_string(i) + "|1|user" + std::to_string(i) + "|1.0\n";
    }
    Write(kRecordFileName, record);
    const std::string rows = Rows();
    // The blank after the name is column padding.
    EXPECT_NE(rows.find("user9 "), std::string::npos);
    EXPECT_EQ(rows.find("user10"), std::string::npos);
    EXPECT_EQ(stats_.count(), CDirStats::kMaxUploaders);
}

TEST_F(DirStatsTest, NoRecordFileNoBox) {
    EXPECT_FALSE(stats_.FormatDirStats(dir_));
    EXPECT_TRUE(stats_.text().empty());
}

}  // namespace
