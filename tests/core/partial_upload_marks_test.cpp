#include "core/partial_upload_marks.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support/installation_dir.h"

namespace fs = boost::filesystem;

namespace {

using PartialUploads = InstallationDirTest;

TEST_F(PartialUploads, OnlyThePartialNamesOfUploadsCount) {
    struct Row {
        const char* name;
        bool partial;
    };
    const Row rows[] = {
        {".report.pdf.upload-Ab12Cd", true},
        {".upload-x9Y8z7", true},
        {"report.pdf.upload-Ab12Cd", false},
        {".report.pdf.upload-Ab12C", false},
        {".report.pdf.upload-Ab12C!", false},
        {".report.pdf.uploads-Ab12Cd", false},
        {".profile", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_IsPartialUploadName(row.name), row.partial);
    }
}

TEST_F(PartialUploads, ANoteNamesItsFileUntilTheUploadLetsItGo) {
    WriteFile("Data/example/settings.xml", "x");
    const std::string partial = Path("home/.a.bin.upload-Aaaaaa").string();
    CPartialUploadMark mark("example", partial);
    ASSERT_TRUE(mark.Holds());
    const fs::path notes = CPartialUploadMark::FolderOf("example");
    ASSERT_EQ(std::distance(fs::directory_iterator(notes), fs::directory_iterator()), 1);
    EXPECT_EQ(ReadFile(fs::relative(fs::directory_iterator(notes)->path(), Path("")).string()),
              partial + "\n");
    CPartialUploadMark moved = std::move(mark);
    EXPECT_FALSE(mark.Holds());
    moved.Release();
    EXPECT_TRUE(fs::is_empty(notes));
}

// The notes a kill left: the start removes the partial files they name and the notes; a note
// that names anything else, damaged, removes nothing but itself.
TEST_F(PartialUploads, TheStartRemovesWhatTheNotesOfCutUploadsName) {
    WriteFile("home/.a.bin.upload-Aaaaaa", "cut");
    WriteFile("home/kept.bin", "mine");
    const std::string home = Path("home").string();
    WriteFile("Data/example/partial-uploads/upload-Xxxxxx", home + "/.a.bin.upload-Aaaaaa\n");
    WriteFile("Data/example/partial-uploads/upload-Yyyyyy", home + "/kept.bin\n");
    WriteFile("Data/example/partial-uploads/upload-Zzzzzz", home + "/.gone.upload-Zzzzzz\n");
    WriteFile("Data/other/settings.xml", "x");

    std::vector<std::pair<std::string, std::string>> removed;
    g_RemoveLeftPartialUploads([&](const std::string& domain, const std::string& path) {
        removed.emplace_back(domain, path);
    });
    EXPECT_EQ(removed, (std::vector<std::pair<std::string, std::string>>{
                           {"example", home + "/.a.bin.upload-Aaaaaa"}}));
    EXPECT_FALSE(fs::exists(Path("home/.a.bin.upload-Aaaaaa")));
    EXPECT_TRUE(fs::exists(Path("home/kept.bin")));
    EXPECT_TRUE(fs::is_empty(Path("Data/example/partial-uploads")));
}

}  // namespace
