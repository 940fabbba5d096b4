/*
 * Checks how SFV lines are parsed, how a file is judged against its SFV entry, and what each
 * verdict leaves on disk. Most tests write a release, build a File_Data with Record and pass it to
 * CheckFile, which puts its verdict, text and counts back into that record. The release directory
 * is the memory between calls: the record file lists good files, and tags, renamed files and
 * ".missing" placeholders stand for the others. Other tests call single steps such as AddFileCrc
 * or CalcProgress, and the last one checks the CRC itself against zlib and a known value.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "release_fixture.h"
#include "verify/crc32.h"
#include "verify/sfv_check.h"

namespace {

TEST(SfvLineTest, NameIsBeforeTheLastBlankAndTheCrcIsItsHexDigits) {
    struct Row {
        const char* name;
        const char* line;
        bool listed;
        const char* file;
        uint32_t crc;
    };
    // The split is at the last blank, wherever it is. With a blank after the CRC, the checksum
    // therefore becomes part of the name and nothing is left to read, which gives 0. A line whose
    // only separator is a tab has no blank and is not an entry.
    const Row rows[] = {
        {"blank inside the name, upper-case CRC, CR LF", "My File.rar 0A1B2C3D\r\n", true,
         "My File.rar", 0x0A1B2C3D},
        {"lower-case CRC, LF", "a.r00 deadbeef\n", true, "a.r00", 0xDEADBEEF},
        {"blank after the CRC", "a.rar 0A1B2C3D \r\n", true, "a.rar 0A1B2C3D", 0},
        {"CRC without hexadecimal digits", "a.rar zz\n", true, "a.rar", 0},
        {"leading blank belongs to the name", " a.rar 00000001", true, " a.rar", 1},
        {"semicolon comment", "; a.rar 0A1B2C3D\n", false, "", 0},
        {"number-sign comment", "#a.rar 0A1B2C3D\n", false, "", 0},
        {"a tab does not separate", "a.rar\t0A1B2C3D\n", false, "", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr name;
        // Starts at a value no row expects, so a result of 0 must have been written by the parser.
        uint32_t crc = 7;
        ASSERT_EQ(ParseSfvLine(row.line, name, crc), row.listed);
        // Name and CRC mean something only for a listed line; what a refused line leaves in them
        // is not fixed here.
        if (row.listed) {
            EXPECT_EQ(name, row.file);
            EXPECT_EQ(crc, row.crc);
        }
    }
}

class SfvCheckTest : public ReleaseTest {
protected:
    // Uploads the file as the driver would see it and runs the SFV step.
    File_Data Upload(const std::string& name, const std::string& content) {
        Write(name, content);
        File_Data data = Record(name);
        // Record does not fill in the size, but the record line needs it.
        data.fileSize = content.size();
        check_.CheckFile(&settings_, &data);
        return data;
    }

    CSfvCheck check_;
    // Tests change this before calling Upload, as each check reads it at that moment.
    Settings settings_;
};

TEST_F(SfvCheckTest, GoodFileIsRecordedAndCounted) {
    Write("release.sfv",
          "; made by a tool\r\n" + SfvLine("a.rar", "alpha") + SfvLine("b.rar", "bravo"));
    const File_Data data = Upload("a.rar", "alpha");
    EXPECT_TRUE(data.fileOk);
    EXPECT_EQ(data.resultText, "File is OKAY");
    EXPECT_EQ(data.fileType, "SFV");
    // The uploader field is empty and the speed 0.0 because Upload sets neither.
    EXPECT_EQ(Read(kRecordFileName), "a.rar|5||0.0\n");
    EXPECT_EQ(data.goodFiles, 1);
    // The comment line of the SFV is not counted.
    EXPECT_EQ(data.totalFiles, 2);
}

TEST_F(SfvCheckTest, FilesTheSfvCannotJudgeLeaveNoTrace) {
    struct Row {
        const char* name;
        bool with_sfv;
        const char* result;
    };
    const Row rows[] = {{"not listed", true, "NO RECORD in SFV"},
                        {"no SFV file in the directory", false, "SFV file MISSING"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        boost::filesystem::remove_all(dir_);
        boost::filesystem::create_directories(dir_);
        if (row.with_sfv) {
            Write("release.sfv", SfvLine("a.rar", "alpha"));
        }
        Write("other.rar", "other");
        File_Data data = Record("other.rar");
        // Set by hand: CheckFile learns from the status that there is no SFV file.
        data.status = row.with_sfv ? SFD_READY : SFD_NO_SFV;
        EXPECT_EQ(check_.CheckFile(&settings_, &data), 0);
        EXPECT_EQ(data.resultText, row.result);
        // -1 means not counted, as opposed to 0, which means that no file is good yet.
        EXPECT_EQ(data.goodFiles, -1);
        EXPECT_EQ(data.totalFiles, -1);
        EXPECT_FALSE(Exists(kRecordFileName));
        EXPECT_FALSE(Exists("--[BAD]-[other.rar]-"));
    }
}

TEST_F(SfvCheckTest, BadFileModesMarkAndAGoodReuploadClears) {
    struct Row {
        const char* name;
        int mode;
        std::vector<std::string> after_bad;
    };
    const Row rows[] = {
        {"tag file", BAD_FILE_TAG, {"--[BAD]-[a.rar]-", "a.rar", "release.sfv"}},
        {"rename", BAD_FILE_RENAME, {"a.rar.bad", "release.sfv"}},
        {"no mark", BAD_FILE_NO_MARK, {"a.rar", "release.sfv"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        boost::filesystem::remove_all(dir_);
        boost::filesystem::create_directories(dir_);
        // The mode stays the same for the bad and the good upload of a row, so the second has to
        // undo what that mode left behind.
        settings_.badFileMode = row.mode;
        Write("release.sfv", SfvLine("a.rar", "alpha"));
        const File_Data bad = Upload("a.rar", "corrupt");
        EXPECT_FALSE(bad.fileOk);
        EXPECT_EQ(bad.resultText, "File is BAD");
        // Comparing the whole directory also shows that no record file was made for a bad file.
        EXPECT_EQ(Entries(), row.after_bad);
        EXPECT_EQ(bad.goodFiles, 0);

        const File_Data good = Upload("a.rar", "alpha");
        EXPECT_TRUE(good.fileOk);
        // The same three entries in every mode: the tag or the ".bad" copy is gone and the record
        // file has been added.
        EXPECT_EQ(Entries(), (std::vector<std::string>{".ioFTPD.JAcheck", "a.rar", "release.sfv"}));
        EXPECT_EQ(good.goodFiles, 1);
    }
}

TEST_F(SfvCheckTest, BadReplacementOfAGoodFileLosesItsRecordLine) {
    Write("release.sfv", SfvLine("a.rar", "alpha") + SfvLine("b.rar", "bravo"));
    // b.rar goes first so that the line to be dropped is not the only one, and the rest of the
    // record must survive.
    Upload("b.rar", "bravo");
    Upload("a.rar", "alpha");
    ASSERT_EQ(Read(kRecordFileName), "b.rar|5||0.0\na.rar|5||0.0\n");
    const File_Data bad = Upload("a.rar", "corrupt");
    EXPECT_FALSE(bad.fileOk);
    EXPECT_EQ(Read(kRecordFileName), "b.rar|5||0.0\n");
    // Only b.rar still counts; a.rar was good before but has lost its line.
    EXPECT_EQ(bad.goodFiles, 1);
    EXPECT_EQ(bad.totalFiles, 2);
}

// A file of which nothing could be read has CRC 0, and the malformed entry also reads as 0, so
// comparing the two would succeed. crcCalculated has to stay false and keep the file from passing.
TEST_F(SfvCheckTest, FileThatCannotBeReadIsNeverOkay) {
    struct Row {
        const char* name;
        bool directory;  // a directory opens but cannot be read; otherwise the file is gone
    };
    const Row rows[] = {{"read fails", true}, {"file vanished", false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        boost::filesystem::remove_all(dir_);
        boost::filesystem::create_directories(dir_);
        // A malformed entry reads as CRC 0, the CRC of nothing read.
        Write("release.sfv", "a.rar zz\r\n");
        // Opening a directory for reading works, but reading from it fails, which stands in for a
        // read error.
        if (row.directory) {
            boost::filesystem::create_directories(Path("a.rar"));
        }
        File_Data data = Record("a.rar");
        check_.CheckFile(&settings_, &data);
        EXPECT_FALSE(data.crcCalculated);
        EXPECT_FALSE(data.fileOk);
        EXPECT_EQ(data.resultText, "File is BAD");
        EXPECT_FALSE(Exists(kRecordFileName));
    }
}

// The same trap by the other route: here the SFV is the upload, and it checks the files it lists.
// The SFV itself still counts as checked, but the unreadable entry is neither recorded nor
// counted.
TEST_F(SfvCheckTest, UnreadableListedFileFailsWhenTheSfvArrives) {
    boost::filesystem::create_directories(Path("a.rar"));
    Write("release.sfv", "a.rar 00000000\r\n");
    File_Data data = Record("release.sfv");
    check_.CheckFile(&settings_, &data);
    EXPECT_EQ(data.resultText, "SFV file CHECKED");
    EXPECT_FALSE(Exists(kRecordFileName));
    EXPECT_EQ(data.goodFiles, 0);
}

TEST_F(SfvCheckTest, SizesPastFourGibibytesAreRecordedWhole) {
    File_Data data = Record("big.iso");
    data.fileOk = true;
    // 5 * 2^30 = 5368709120 does not fit in 32 bits, where it would shrink to 1073741824. The
    // suffix is needed because the shift would overflow a plain int.
    data.fileSize = 5ull << 30;
    data.uploader = "alice";
    // Written with one decimal and rounded, so 1234.56 becomes 1234.6.
    data.speed = 1234.56f;
    check_.AddFileCrc(&settings_, &data);
    EXPECT_EQ(Read(kRecordFileName), "big.iso|5368709120|alice|1234.6\n");
}

// One file for each outcome when an SFV comes last: a.rar matches, b.rar is there with wrong
// content, and c.rar is absent.
TEST_F(SfvCheckTest, UploadedSfvChecksPresentFilesAndMarksMissingOnes) {
    settings_.createMissing = true;
    Write("a.rar", "alpha");
    Write("b.rar", "corrupt");
    Write("release.sfv",
          SfvLine("a.rar", "alpha") + SfvLine("b.rar", "bravo") + SfvLine("c.rar", "charlie"));
    File_Data sfv = Record("release.sfv");
    // Files found already present are recorded under the user who uploaded the SFV, as the line
    // for a.rar shows.
    sfv.uploader = "alice";
    EXPECT_EQ(check_.CheckFile(&settings_, &sfv), 1);
    EXPECT_TRUE(sfv.fileOk);
    EXPECT_EQ(sfv.resultText, "SFV file CHECKED");
    EXPECT_EQ(Read(kRecordFileName), "a.rar|5|alice|0.0\n");
    EXPECT_EQ(Entries(), (std::vector<std::string>{"--[BAD]-[b.rar]-", ".ioFTPD.JAcheck", "a.rar",
                                                   "b.rar", "c.rar.missing", "release.sfv"}));
    EXPECT_EQ(sfv.goodFiles, 1);
    EXPECT_EQ(sfv.totalFiles, 3);

    const File_Data c = Upload("c.rar", "charlie");
    EXPECT_TRUE(c.fileOk);
    EXPECT_FALSE(Exists("c.rar.missing"));
    // a.rar and c.rar are good; b.rar is still bad and does not count.
    EXPECT_EQ(c.goodFiles, 2);
}

TEST_F(SfvCheckTest, UpperCaseSfvUploadIsProcessed) {
    Write("a.rar", "alpha");
    Write("RELEASE.SFV", SfvLine("a.rar", "alpha"));
    // Record points sfvPath at release.sfv, which does not exist here. CheckFile has to take the
    // uploaded file as the SFV, and the extension must match regardless of case.
    File_Data sfv = Record("RELEASE.SFV");
    check_.CheckFile(&settings_, &sfv);
    EXPECT_EQ(sfv.resultText, "SFV file CHECKED");
    EXPECT_EQ(sfv.sfvPath, Path("RELEASE.SFV"));
    EXPECT_EQ(sfv.goodFiles, 1);
    EXPECT_EQ(sfv.totalFiles, 1);
}

TEST_F(SfvCheckTest, ProgressCountsOnlyRecordedFilesStillPresent) {
    Write("release.sfv", SfvLine("a.rar", "alpha") + SfvLine("b.rar", "bravo"));
    Upload("a.rar", "alpha");
    Upload("b.rar", "bravo");
    // Deleted behind the checker's back: its record line stays, but CalcProgress must not count
    // it.
    boost::filesystem::remove(Path("b.rar"));
    File_Data data = Record("a.rar");
    check_.CalcProgress(&settings_, &data);
    EXPECT_EQ(data.goodFiles, 1);
    EXPECT_EQ(data.totalFiles, 2);
}

TEST_F(SfvCheckTest, PathsThatClimbAreNeverOpened) {
    Write("a.rar", "alpha");
    File_Data data = Record("a.rar");
    // This path leads back to the very file written below, with a matching entry. The lookup would
    // succeed if the path were opened, so the missing CRC and the count of -1 show that the ".."
    // was refused.
    data.sfvPath = dir_ + "../release/release.sfv";
    Write("release.sfv", SfvLine("a.rar", "alpha"));
    check_.GetSfvChecksum(&settings_, &data);
    EXPECT_FALSE(data.crcFound);
    check_.CalcProgress(&settings_, &data);
    EXPECT_EQ(data.totalFiles, -1);
}

TEST(Crc32Test, MatchesTheSfvChecksumOfAFile) {
    const std::string dir = (boost::filesystem::temp_directory_path() /
                             boost::filesystem::unique_path("tulf-crc-%%%%-%%%%"))
                                .string();
    boost::filesystem::create_directories(dir);
    // Larger than one read block, so the running CRC is carried between blocks.
    std::string content;
    for (int i = 0; i < 10000; ++i) {
        content += static_cast<char>(i * 7);
    }
    InstallationFiles::WriteFile(dir + "/f.bin", content);
    File_Data data;
    // Directory and file name are simply joined, so the slash is needed.
    data.dirPath = dir + "/";
    data.fileName = "f.bin";
    EXPECT_EQ(CCrc32::CalcFromFile(&data), 1);
    EXPECT_TRUE(data.crcCalculated);
    // Compared with zlib's crc32, an implementation independent of the one under test.
    EXPECT_EQ(data.fileCrc, ReleaseTest::Crc(content));
    InstallationFiles::WriteFile(dir + "/check.txt", "123456789");
    data.fileName = "check.txt";
    CCrc32::CalcFromFile(&data);
    // The well-known check value of CRC-32 for the digits 1 to 9, so the result does not rest on
    // zlib alone. The record is used a second time, which also shows that the first CRC is
    // replaced.
    EXPECT_EQ(data.fileCrc, 0xCBF43926u);
    boost::filesystem::remove_all(dir);
}

}  // namespace
