/*
 * Runs whole uploads against a release directory on disk and compares what comes out: the text of
 * the result boxes, the progress markers, the record file and the domain log. Most tests go
 * through Upload, which writes a file and hands its path to the upload check; a few build a
 * File_Data and call CComplete directly to reach states that are awkward to produce by uploading.
 * SetUp empties the directory and sets the domain options and the SFV directory list before each
 * test. The option managers outlive a single test, so a test that changes a value which SetUp does
 * not set has to put it back itself.
 */
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "accounts/domain_fixture.h"
#include "config/global_option_manager.h"
#include "config/option_table.h"
#include "release_fixture.h"
#include "verify/complete.h"
#include "verify/upload_check.h"

namespace {

// "| %-23.23s | %-8.8s | %7.7s | %-16.16s |" of the box.
std::string SfvBox(const std::string& row) {
    // The row comes in without its line end. Since the whole string is compared, a changed column
    // width or frame character in the box fails the tests too, not just a wrong value.
    return ".--------------------------[SFV Check]----------------------------.\r\n"
           "| Check Result            | Files    | Percent | Progress         |\r\n"
           "|-------------------------+----------+---------+------------------|\r\n" +
           row + "\r\n" + ":-------------------------+----------+---------+------------------:\r\n";
}

// A four-byte MPEG 1 Layer III frame header: 128 kbit/s, 44.1 kHz, joint stereo.
const std::string kFrameHeader("\xFF\xFB\x90\x40", 4);

// The test domain with one SFV directory, "release", below the installation directory.
class DriverTest : public DomainTest {
protected:
    // This hides the base function of the same name, so the base has to be called explicitly; the
    // domain is set up before the global options are created.
    static void SetUpTestSuite() {
        DomainTest::SetUpTestSuite();
        CGlobalOptionManager::instance();
    }

    // Undone in reverse order: the global option manager goes before the domain it was created
    // after.
    static void TearDownTestSuite() {
        CSingletonBase<CGlobalOptionManager>::uninstance();
        DomainTest::TearDownTestSuite();
    }

    void SetUp() override {
        DomainTest::SetUp();
        // The final slash matters: Path and the tests build names by plain concatenation.
        dir_ = (install_dir_ / "release").string() + "/";
        // With the error code, removal does not throw when there is nothing to remove;
        // create_directories below still throws if the directory cannot be made.
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir_, ignored);
        boost::filesystem::create_directories(dir_ + "sub");
        // Set anew for every test, because a test may leave another value behind:
        // ProgressOptionChoosesTheMarkerKind ends with progress mode 2.
        SetOption(DomainOption::SFV_Check_Create_Missing, 1);
        SetOption(DomainOption::SFV_Check_Bad_File, 0);
        SetOption(DomainOption::SFV_Check_Create_Progress, 1);
        SetSfvDirs({dir_});
    }

    // The list replaces the earlier one, so an empty vector means that no directory is checked at
    // all. OnlyListedDirectoriesAreChecked relies on both.
    static void SetSfvDirs(const std::vector<CStdStr>& dirs) {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        options->UpdateSfvDirList(dirs);
    }

    std::string Path(const std::string& name) const { return dir_ + name; }
    void Write(const std::string& name, const std::string& content) const {
        InstallationFiles::WriteFile(Path(name), content);
    }
    bool Exists(const std::string& name) const { return boost::filesystem::exists(Path(name)); }

    // Writes the file and runs the check as an upload path does, with the upload's speed in
    // KB/s; the result text.
    std::string Upload(const std::string& name, const std::string& content,
                       const std::string& user = "alice", double speed = 0) {
        // The file has to be on disk first, because the check is given only its path and reads the
        // content from there.
        Write(name, content);
        CStdStr result;
        check_.CheckUserUpload(kDomain, Path(name), user, speed, result);
        return result;
    }

    // Entries of the release whose names start with "-[": the markers.
    std::vector<std::string> Markers() const {
        std::vector<std::string> names;
        for (const auto& entry : boost::filesystem::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            // Searching backwards from position 0 can match only there, so this is a prefix test.
            // A "--[BAD]-" tag does not pass it, as its second character is another dash.
            if (name.rfind("-[", 0) == 0) {
                names.push_back(name);
            }
        }
        // directory_iterator gives no fixed order, and the tests compare whole vectors.
        std::sort(names.begin(), names.end());
        return names;
    }

    // One object serves all uploads of a test, including those that
    // ConcurrentUploadsIntoOneReleaseKeepEveryRecordLine makes from several threads at once.
    CUploadCheck check_;
    std::string dir_;
};

TEST_F(DriverTest, ReleaseRunsFromSfvToComplete) {
    const std::string sfv =
        ReleaseTest::SfvLine("a.rar", "alpha") + ReleaseTest::SfvLine("b.rar", "bravo");
    // The SFV arrives before the files it lists, so both count as missing: 0 of 2, ten plus signs,
    // and a ".missing" file for a.rar.
    EXPECT_EQ(Upload("release.sfv", sfv),
              SfvBox("| SFV file CHECKED        | 0-of-2   |      0% | ++++++++++       |"));
    EXPECT_TRUE(Exists("a.rar.missing"));
    EXPECT_EQ(Markers(),
              std::vector<std::string>{"-[++++++++++]--[0%-Complete]--[0-of-2]--[TulmFTP]-"});

    // One of two is 50 percent, which turns five of the ten plus signs into number signs. The
    // placeholder for a.rar disappears and the new marker takes the place of the old one.
    EXPECT_EQ(Upload("a.rar", "alpha"),
              SfvBox("| File is OKAY            | 1-of-2   |     50% | #####+++++       |"));
    EXPECT_FALSE(Exists("a.rar.missing"));
    EXPECT_EQ(Markers(),
              std::vector<std::string>{"-[#####+++++]--[50%-Complete]--[1-of-2]--[TulmFTP]-"});
    // The fields are name, size, uploader and speed. "alpha" has five bytes, and Upload's default
    // speed of 0 is written with one decimal.
    EXPECT_EQ(DomainTest::ReadFile(Path(kRecordFileName)), "a.rar|5|alice|0.0\n");

    EXPECT_EQ(Upload("b.rar", "bravo"),
              SfvBox("| File is OKAY            | 2-files  |    100% | All-files-CRC-OK |"));
    EXPECT_EQ(Markers(),
              std::vector<std::string>{"-[100%]--[All-files-CRC-OK]--[2-files]--[TulmFTP]-"});
    // Completion is not remembered: the record goes, and a later upload starts a new one.
    EXPECT_FALSE(Exists(kRecordFileName));
    Upload("a.rar", "alpha");
    EXPECT_EQ(DomainTest::ReadFile(Path(kRecordFileName)), "a.rar|5|alice|0.0\n");
    // b.rar is still in the directory, yet the count is 1: progress follows the record file, which
    // now holds only a.rar.
    EXPECT_EQ(Markers(),
              std::vector<std::string>{"-[#####+++++]--[50%-Complete]--[1-of-2]--[TulmFTP]-"});
}

TEST_F(DriverTest, UnlistedUploadDropsTheMarkerAndShowsNoCounts) {
    Write("release.sfv", ReleaseTest::SfvLine("a.rar", "alpha"));
    Upload("release.sfv", DomainTest::ReadFile(Path("release.sfv")));
    // Without a marker at this point, the check for an empty list at the end would prove nothing.
    ASSERT_EQ(Markers().size(), 1u);
    // extra.nfo is not in the SFV, so no counts are made. The old marker is taken away and, with
    // no counts, none replaces it.
    EXPECT_EQ(Upload("extra.nfo", "info"),
              SfvBox("| NO RECORD in SFV        | -N/A-    |   -N/A- | -N/A-            |"));
    EXPECT_TRUE(Markers().empty());
}

TEST_F(DriverTest, ProgressOptionChoosesTheMarkerKind) {
    // The text is read as octal: a marker made as a directory must end up with mode 0750. A value
    // other than 0755 shows that the option is really used.
    CGlobalOptionManager::instance()->SetOption(GlobalOption::DefaultFolderPerm, CStdStr("0750"));
    struct Row {
        const char* name;
        int option;
        bool exists;
        bool directory;
    };
    const Row rows[] = {
        {"directories", 0, true, true}, {"empty files", 1, true, false}, {"none", 2, false, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetOption(DomainOption::SFV_Check_Create_Progress, row.option);
        Upload("release.sfv", ReleaseTest::SfvLine("a.rar", "alpha"));
        const std::vector<std::string> markers = Markers();
        // ASSERT rather than EXPECT, because markers[0] is read below and must exist.
        ASSERT_EQ(markers.size(), row.exists ? 1u : 0u);
        if (row.exists) {
            EXPECT_EQ(markers[0], "-[++++++++++]--[0%-Complete]--[0-of-1]--[TulmFTP]-");
            EXPECT_EQ(boost::filesystem::is_directory(Path(markers[0])), row.directory);
            if (row.directory) {
                EXPECT_EQ(InstallationFiles::FileMode(Path(markers[0])), 0750u);
            }
        }
        // Each row starts with an empty directory, so a marker of the previous kind cannot be
        // mistaken for one made by this row.
        boost::filesystem::remove_all(dir_);
        boost::filesystem::create_directories(dir_);
    }
    // The global options live as long as the suite, so later tests would otherwise create their
    // directories with 0750.
    CGlobalOptionManager::instance()->SetOption(GlobalOption::DefaultFolderPerm, CStdStr("0755"));
}

TEST_F(DriverTest, ProgressMarkerNamesAndColumns) {
    struct Row {
        const char* name;
        int good, total;
        const char* marker;  // empty: none
        const char* files;
        const char* percent;
        const char* progress;
    };
    // The bar has one number sign per full ten percent: 7 of 10 gives seven, and 99 of 100 still
    // gives nine, so a full bar is not shown before the release is complete. A total of 0 and
    // counts of -1 both read as "-N/A-" and leave no marker.
    const Row rows[] = {
        {"7 of 10", 7, 10, "-[#######+++]--[70%-Complete]--[7-of-10]--[TulmFTP]-", "7-of-10", "70%",
         "#######+++"},
        {"0 of 4", 0, 4, "-[++++++++++]--[0%-Complete]--[0-of-4]--[TulmFTP]-", "0-of-4", "0%",
         "++++++++++"},
        {"99 of 100", 99, 100, "-[#########+]--[99%-Complete]--[99-of-100]--[TulmFTP]-",
         "99-of-100", "99%", "#########+"},
        {"10 of 10", 10, 10, "-[100%]--[All-files-CRC-OK]--[10-files]--[TulmFTP]-", "10-files",
         "100%", "All-files-CRC-OK"},
        {"SFV lists nothing", 0, 0, "", "-N/A-", "-N/A-", "-N/A-"},
        {"not counted", -1, -1, "", "-N/A-", "-N/A-", "-N/A-"},
    };
    CComplete complete(kDomain);
    Settings settings;
    // Same value as the option for empty files, set directly because CreateProgress takes its
    // settings from the caller.
    settings.progressMode = 1;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // An old marker always goes; a foreign entry stays.
        Write("-[old]--[TulmFTP]-", "");
        // It starts with "-[" like a marker but lacks the "--[TulmFTP]-" ending, and so must
        // survive the removal.
        Write("-[-SFV-file-MISSING-]-", "");
        File_Data data;
        data.dirPath = dir_;
        data.goodFiles = row.good;
        data.totalFiles = row.total;
        complete.CreateProgress(&settings, &data);
        std::vector<std::string> expected{"-[-SFV-file-MISSING-]-"};
        if (*row.marker) {
            expected.push_back(row.marker);
        }
        // The order depends on the row: "-[#" and "-[+" sort before "-[-SFV", while "-[100%]"
        // sorts after it. Markers() is sorted as well, so the vectors can be compared whole.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(Markers(), expected);
        EXPECT_EQ(data.filesText, row.files);
        EXPECT_EQ(data.percentText, row.percent);
        EXPECT_EQ(data.progressText, row.progress);
        // Clears the foreign entry and the new marker, so each row begins with only the two
        // entries it writes itself.
        for (const std::string& name : Markers()) {
            boost::filesystem::remove(Path(name));
        }
    }
}

// A marker directory that holds something cannot be removed as an empty one, and its content must
// not be deleted along with it. Nothing is asserted about the second marker, because whether it is
// reached before the full one depends on the order in which the directory is listed.
TEST_F(DriverTest, FullMarkerDirectoryStopsTheRemoval) {
    boost::filesystem::create_directories(Path("-[a]--[TulmFTP]-/inside"));
    Write("-[b]--[TulmFTP]-", "");
    File_Data data;
    data.dirPath = dir_;
    Settings settings;
    CComplete(kDomain).RemoveProgress(&settings, &data);
    EXPECT_TRUE(Exists("-[a]--[TulmFTP]-"));
}

TEST_F(DriverTest, OnlyListedDirectoriesAreChecked) {
    struct Row {
        const char* name;
        std::vector<CStdStr> dirs;
        const char* upload;
        bool checked;
    };
    // The same directory as dir_, without the final slash and with every "/" turned into a
    // backslash; it must still match the upload's path.
    const std::string backslashed = [this] {
        std::string text = dir_.substr(0, dir_.size() - 1);
        std::replace(text.begin(), text.end(), '/', '\\');
        return text;
    }();
    const Row rows[] = {
        {"subdirectory of a listed directory", {dir_}, "sub/a.rar", false},
        {"written with backslashes, no final separator", {backslashed}, "a.rar", true},
        {"no directory listed", {}, "a.rar", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetSfvDirs(row.dirs);
        // The second and third rows upload the same path and so log the same line. Without
        // clearing, the second row's line would satisfy the third row's search.
        CMultiBase<CDomainLog>::PTR(CMultiBase<CDomainLog>::getinstance(kDomain))->ClearScreenLog();
        const std::string result = Upload(row.upload, "alpha");
        // The directory holds no SFV file here, but a checked upload still gets a result text;
        // only an unlisted directory gives an empty one.
        EXPECT_EQ(result.empty(), !row.checked);
        const std::string upload(row.upload);
        // Splits the name as the log shows it: "sub/a.rar" becomes the folder dir_ + "sub/" and
        // the file "a.rar", while plain "a.rar" leaves the folder at dir_.
        const size_t slash = upload.rfind('/');
        const std::string file = slash == std::string::npos ? upload : upload.substr(slash + 1);
        const std::string folder =
            dir_ + (slash == std::string::npos ? "" : upload.substr(0, slash + 1));
        // The resolved path is logged for unchecked uploads too, so this holds in all three rows.
        EXPECT_NE(DomainLogText().find("SFV check resolved: Path-" + folder + ";File-" + file),
                  std::string::npos);
    }
}

TEST_F(DriverTest, MissingUploadIsLoggedAndGivesNoResult) {
    CComplete complete(kDomain);
    File_Data data;
    // The file does not exist, so the path and file name stay empty, as the logged "Path-;File-"
    // shows.
    complete.m_structs->set_FileData(Path("gone.rar"), &data);
    // Filled beforehand to prove that Check clears the text instead of leaving it untouched.
    CStdStr result("old");
    complete.Check(&data, result);
    EXPECT_TRUE(result.empty());
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("SFV check resolved: Path-;File-"), std::string::npos);
    EXPECT_NE(log.find("SFV check Error: File has no extension or does not exist."),
              std::string::npos);
}

// Eight threads upload 25 files each into one directory through the same check object. A lost
// update of the record file would show as a missing name, and a race between marker changes as a
// second marker or a wrong count.
TEST_F(DriverTest, ConcurrentUploadsIntoOneReleaseKeepEveryRecordLine) {
    constexpr int kThreads = 8;
    constexpr int kFilesEach = 25;
    std::string sfv;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kFilesEach; ++i) {
            // Each file's content is its own name, so the uploaders can rebuild both from the two
            // numbers alone.
            const std::string name = "f" + std::to_string(t) + "_" + std::to_string(i) + ".rar";
            sfv += ReleaseTest::SfvLine(name, name);
        }
    }
    // Never uploaded, so the release stays incomplete and its record file stays.
    sfv += ReleaseTest::SfvLine("last.rar", "last");
    Write("release.sfv", sfv);
    std::vector<std::thread> uploaders;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop variable changes while earlier
        // threads are still running.
        uploaders.emplace_back([this, t] {
            for (int i = 0; i < kFilesEach; ++i) {
                const std::string name = "f" + std::to_string(t) + "_" + std::to_string(i) + ".rar";
                Upload(name, name, "user" + std::to_string(t));
            }
        });
    }
    // All threads must have finished before the record is read and before the fixture they use is
    // destroyed.
    for (std::thread& uploader : uploaders) {
        uploader.join();
    }
    const std::string record = DomainTest::ReadFile(Path(kRecordFileName));
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kFilesEach; ++i) {
            const std::string name = "f" + std::to_string(t) + "_" + std::to_string(i) + ".rar";
            EXPECT_NE(record.find(name + "|"), std::string::npos) << name;
        }
    }
    // 200 of 201 files is 99.5 percent, cut to 99, which gives nine number signs.
    const std::string expected_marker = "-[#########+]--[99%-Complete]--[" +
                                        std::to_string(kThreads * kFilesEach) + "-of-" +
                                        std::to_string(kThreads * kFilesEach + 1) + "]--[TulmFTP]-";
    EXPECT_EQ(Markers(), std::vector<std::string>{expected_marker});
}

TEST_F(DriverTest, RaceBoxFollowsOnlyWhenSeveralUsersUploaded) {
    // d.rar is not uploaded: the release stays incomplete and its record file is kept, which the
    // comparison below needs.
    Write("release.sfv",
          ReleaseTest::SfvLine("a.rar", "alpha") + ReleaseTest::SfvLine("b.rar", "bravo") +
              ReleaseTest::SfvLine("c.rar", "charlie") + ReleaseTest::SfvLine("d.rar", "delta"));
    // With a single uploader in the record there is no race to show.
    const std::string first = Upload("a.rar", "alpha", "alice", 1193.44);
    EXPECT_EQ(first.find("[Race]"), std::string::npos);
    Upload("b.rar", "bravo", "bob", 800);
    const std::string third = Upload("c.rar", "charlie", "bob", 1000.04);
    // Each record line keeps the speed its upload came at.
    EXPECT_EQ(DomainTest::ReadFile(Path(kRecordFileName)),
              "a.rar|5|alice|1193.4\nb.rar|5|bob|800.0\nc.rar|7|bob|1000.0\n");
    const size_t race = third.find(".-----------------------------[Race]");
    ASSERT_NE(race, std::string::npos);
    // The SFV box opens the text, and the race box runs from its start to the very end.
    EXPECT_EQ(third.rfind(".--------------------------[SFV Check]", 0), 0u);
    // Rows are ordered by number of files, so bob leads although alice was faster. His size is 5 +
    // 7 = 12 bytes and his average (800.0 + 1000.0) / 2 = 900.0.
    EXPECT_EQ(third.substr(race),
              ".-----------------------------[Race]------------------------------.\r\n"
              "| Files | User         | Size       | Avg Speed    | Max Speed    |\r\n"
              "|=======+==============+============+==============+==============|\r\n"
              "|     2 | bob          |   12 Bytes |   900.0 KB/s |  1000.0 KB/s |\r\n"
              "|     1 | alice        |    5 Bytes |  1193.4 KB/s |  1193.4 KB/s |\r\n"
              ":=======+==============+============+==============+==============:\r\n");
}

TEST_F(DriverTest, GoodMp3GetsItsInformationBoxFirst) {
    // An ID3v1 tag is 128 bytes with fixed offsets. Each replace puts in as many bytes as it takes
    // out, so the size and the later offsets stay right.
    std::string tag(128, '\0');
    tag.replace(0, 3, "TAG");
    tag.replace(3, 5, "Title");
    tag.replace(33, 6, "Artist");
    tag.replace(93, 4, "2024");
    tag[127] = 17;
    // The tag has to be the last 128 bytes of the file, where ID3v1 readers look for it.
    const std::string mp3 = kFrameHeader + std::string(400, '\0') + tag;
    Write("release.sfv",
          ReleaseTest::SfvLine("01-song.mp3", mp3) + ReleaseTest::SfvLine("02-song.mp3", "other"));
    const std::string result = Upload("01-song.mp3", mp3);
    ASSERT_EQ(result.rfind(".---------------------------[MP3 Info]", 0), 0u);
    // Both columns are 30 characters wide: 6 + 24 for the artist and 5 + 25 for the title.
    const std::string names =
        "| Artist" + std::string(24, ' ') + " | Title" + std::string(25, ' ') + " |\r\n";
    EXPECT_NE(result.find(names), std::string::npos);
    EXPECT_NE(result.find("| 2024  | 128 KBit  | 44 KHz     | JointStereo | MPEG 1.0 Layer 3 |"),
              std::string::npos);
    EXPECT_NE(result.find("[SFV Check]"), std::string::npos);
    // A bad copy gets no information box.
    const std::string bad = Upload("01-song.mp3", mp3 + "x");
    EXPECT_EQ(bad.find("[MP3 Info]"), std::string::npos);
}

}  // namespace
