/*
 * Checks how CStructs fills a File_Data from the path of an uploaded file and a Settings from the
 * options of a domain. The file tests place real files in dir_ and compare the record field by
 * field; the settings tests store options under kDomain and read them back through load_ini.
 * set_rootpath joins the two, since it looks up a File_Data's dirPath among the sfvDirs of a
 * Settings, so load_ini has to run before it.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "accounts/domain_fixture.h"
#include "release_fixture.h"
#include "verify/structs.h"

namespace {

class SetFileDataTest : public ReleaseTest {};

TEST_F(SetFileDataTest, FillsTheRecordFromTheUploadedFile) {
    struct Row {
        const char* name;
        std::vector<std::string> files;
        const char* upload;
        int status;
        const char* extension;
        const char* sfv;
    };
    const Row rows[] = {
        {"SFV file beside it", {"a.rar", "release.sfv"}, "a.rar", SFD_READY, ".rar", "release.sfv"},
        {"no SFV file", {"a.rar"}, "a.rar", SFD_NO_SFV, ".rar", ""},
        {"upper-case SFV does not count",
         {"a.rar", "RELEASE.SFV"},
         "a.rar",
         SFD_NO_SFV,
         ".rar",
         ""},
        {"name without extension", {"README", "x.sfv"}, "README", SFD_READY, "", "x.sfv"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Without this reset, release.sfv from the first row would still lie here in the second,
        // which expects SFD_NO_SFV.
        boost::filesystem::remove_all(dir_);
        boost::filesystem::create_directories(dir_);
        // A directory named like an SFV file is no SFV file.
        boost::filesystem::create_directories(Path("dir.sfv"));
        for (const std::string& file : row.files) {
            Write(file, "12345");
        }
        File_Data data;
        // Preset to a value that is not the expected -1, so the check below shows that the call
        // resets the field.
        data.goodFiles = 5;
        EXPECT_EQ(CStructs("d").set_FileData(Path(row.upload), &data), row.status);
        EXPECT_EQ(data.status, row.status);
        EXPECT_EQ(data.fileName, row.upload);
        EXPECT_EQ(data.dirPath, dir_);
        EXPECT_EQ(data.extension, row.extension);
        EXPECT_EQ(data.sfvPath, *row.sfv ? Path(row.sfv) : std::string());
        EXPECT_EQ(data.fileSize, 5u);
        EXPECT_EQ(data.goodFiles, -1);
        EXPECT_EQ(data.rootIndex, -1);
    }
}

TEST_F(SetFileDataTest, MissingFileAndEmptyPath) {
    File_Data data;
    // An empty path returns 0 and leaves the record alone, while a missing file clears the name
    // and directory and sets SFD_NO_FILE.
    data.fileName = "kept";
    EXPECT_EQ(CStructs("d").set_FileData("", &data), 0);
    EXPECT_EQ(data.fileName, "kept");
    EXPECT_EQ(CStructs("d").set_FileData(Path("gone.rar"), &data), SFD_NO_FILE);
    EXPECT_EQ(data.status, SFD_NO_FILE);
    EXPECT_EQ(data.fileName, "");
    EXPECT_EQ(data.dirPath, "");
}

TEST_F(SetFileDataTest, SizeOfFourGibibytesAndMoreIsKeptWhole) {
    // 4294967301 bytes; a size cut to 32 bits would come out as 5.
    const uint64_t size = (4ull << 30) + 5;
    { InstallationFiles::WriteFile(Path("big.iso"), ""); }
    boost::filesystem::resize_file(Path("big.iso"), size);
    File_Data data;
    CStructs("d").set_FileData(Path("big.iso"), &data);
    EXPECT_EQ(data.fileSize, size);
}

class SettingsTest : public DomainTest {};

TEST_F(SettingsTest, DomainOptionsFillTheFourSettings) {
    struct Row {
        const char* name;
        int missing, bad, progress;
        bool create_missing;
        int progress_mode;
        bool as_dir;
    };
    // Progress 0 and 1 both give mode 1 and differ only in progressAsDir; progress 2 gives mode 0.
    // The bad-file value passes through unchanged.
    const Row rows[] = {
        {"directories", 1, 1, 0, true, 1, true},
        {"files", 0, 2, 1, false, 1, false},
        {"no markers", 1, 0, 2, true, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetOption(DomainOption::SFV_Check_Create_Missing, row.missing);
        SetOption(DomainOption::SFV_Check_Bad_File, row.bad);
        SetOption(DomainOption::SFV_Check_Create_Progress, row.progress);
        Settings settings;
        // The leftover entry must vanish, because load_ini replaces the list instead of adding to
        // it.
        settings.sfvDirs = {"stale/"};
        EXPECT_EQ(CStructs(kDomain).load_ini(&settings), 0);
        EXPECT_EQ(settings.createMissing, row.create_missing);
        EXPECT_EQ(settings.badFileMode, row.bad);
        EXPECT_EQ(settings.progressMode, row.progress_mode);
        EXPECT_EQ(settings.progressAsDir, row.as_dir);
        EXPECT_TRUE(settings.sfvDirs.empty());
        EXPECT_EQ(settings.siteTag, "TulmFTP");
        EXPECT_TRUE(settings.raceStatsToResult);
    }
}

TEST_F(SettingsTest, SfvDirectoriesMatchWholeAndWithAnyWriting) {
    {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        options->UpdateSfvDirList({"/srv/a", "\\srv\\b\\", "/srv/c/"});
    }
    Settings settings;
    CStructs structs(kDomain);
    structs.load_ini(&settings);
    // Backslashes become slashes and each entry ends in one slash: "/srv/a" gains it, "/srv/c/"
    // keeps its own.
    EXPECT_EQ(settings.sfvDirs, (std::vector<CStdStr>{"/srv/a/", "/srv/b/", "/srv/c/"}));
    struct Row {
        const char* name;
        const char* dir;
        int index;
    };
    // The index counts from 0, so the second entry gives 1. "/srv/x/../a/" is compared as text and
    // not resolved to "/srv/a/".
    const Row rows[] = {{"listed", "/srv/b/", 1},
                        {"subdirectory", "/srv/b/sub/", -1},
                        {"other case", "/srv/C/", -1},
                        {"climbing", "/srv/x/../a/", -1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        File_Data data;
        data.dirPath = row.dir;
        structs.set_rootpath(&settings, &data);
        EXPECT_EQ(data.rootIndex, row.index);
    }
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
    options->UpdateSfvDirList({});
}

TEST_F(SettingsTest, NoDomainLeavesTheSettingsAlone) {
    Settings settings;
    settings.sfvDirs = {"kept/"};
    // The return value is 0 here as well, so it does not tell a caller whether the domain exists.
    EXPECT_EQ(CStructs("nodomain").load_ini(&settings), 0);
    EXPECT_EQ(settings.sfvDirs, std::vector<CStdStr>{"kept/"});
}

}  // namespace
