/*
 * Covers the notes that remember unfinished uploads, from the making of a note to the sweep that
 * acts on those left behind. A CPartialUploadMark writes a note holding the path of the partial
 * file and deletes it on Release. g_RemoveLeftPartialUploads later reads such notes and asks its
 * callbacks whether a folder is a domain and which folder belongs to the owner, then reports what
 * it removed or refused. The tests therefore check both the reports and the files left on disk.
 */
#include "core/partial_upload_marks.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "support/installation_dir.h"

namespace fs = boost::filesystem;

namespace {

using PartialUploads = InstallationDirTest;

// A name counts when it starts with a dot and ends in ".upload-" plus six letters or digits. The
// part between may be empty, as in ".upload-x9Y8z7"; five characters or a "!" among the six
// disqualify it.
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

TEST_F(PartialUploads, ANoteNamesItsFileAndOwnerUntilTheUploadLetsItGo) {
    WriteFile("Data/example/settings.xml", "x");
    const std::string partial = Path("home/.a.bin.upload-Aaaaaa").string();
    CPartialUploadMark mark("example", "bob", partial);
    ASSERT_TRUE(mark.Holds());
    const fs::path notes = CPartialUploadMark::FolderOf("example");
    // ASSERT rather than EXPECT, because the next line dereferences the iterator and needs an
    // entry to be there.
    ASSERT_EQ(std::distance(fs::directory_iterator(notes), fs::directory_iterator()), 1);
    const fs::path note = fs::directory_iterator(notes)->path();
    // rfind with position 0 matches at the start only, so the note's name must begin with the
    // owner, which the sweep has to recover from it.
    EXPECT_EQ(note.filename().string().rfind("bob.upload-", 0), 0u) << note;
    // The closing newline marks a note as completely written; the sweep refuses one without it.
    EXPECT_EQ(ReadFile(fs::relative(note, Path("")).string()), partial + "\n");
    CPartialUploadMark moved = std::move(mark);
    // After the move only one object answers for the note, so the old one cannot release it a
    // second time.
    EXPECT_FALSE(mark.Holds());
    moved.Release();
    EXPECT_TRUE(fs::is_empty(notes));
}

// The notes a kill left, some damaged or planted. Bob's folder in "example" is home/bob, carol's
// in "other" is home/carol; home/bob/link leads to outside/, and "stray" is no domain. Only the
// partial file in bob's own folder goes; every other note is reported and touches nothing.
TEST_F(PartialUploads, TheStartRemovesOnlyPartialFilesInTheOwnersFolders) {
    const std::string home = Path("home").string();
    const std::string outside = Path("outside").string();
    for (const char* file : {"home/bob/box/.a.bin.upload-Aaaaaa", "home/bob/important.txt",
                             "home/bob/kept.bin", "home/carol/.c.bin.upload-Cccccc",
                             "outside/.o.bin.upload-Oooooo", "outside/.l.bin.upload-Llllll",
                             "home/bob/.s.bin.upload-Ssssss", "home/bob/.two.upload-Tttttt"}) {
        WriteFile(file, "data");
    }
    fs::create_directory_symlink(Path("outside"), Path("home/bob/link"));
    // A directory whose name passes as a partial file, so only a check of the file type can refuse
    // it.
    fs::create_directories(Path("home/bob/.d.upload-Dddddd"));
    WriteFile("Data/other/settings.xml", "x");

    struct Note {
        const char* folder;
        const char* name;
        // A std::string, since one note contains a NUL in the middle.
        std::string text;
        const char* why;  // nullptr: followed without a word
    };
    // Most rows break one rule while the rest of the note looks right. N7 and N8 both start with
    // bob's folder, so a comparison of prefixes alone would accept them: one leaves through the
    // link, the other through "..". The note for .gone names a file that does not exist, which is
    // no cause for complaint.
    const Note notes[] = {
        {"example", "bob.upload-N1aaaa", home + "/bob/box/.a.bin.upload-Aaaaaa\n", nullptr},
        // The name test would read past the NUL, and a removal stop at it.
        {"example", "bob.upload-N2aaaa",
         home + "/bob/important.txt" + std::string(1, '\0') + "/.x.upload-Xxxxxx\n", "NUL byte"},
        {"example", "bob.upload-N3aaaa",
         home + "/bob/.two.upload-Tttttt\n" + home + "/bob/kept.bin\n", "more than one line"},
        {"example", "bob.upload-N4aaaa", home + "/bob/kept.bin\n", "no partial upload file"},
        {"example", "bob.upload-N5aaaa", home + "/carol/.c.bin.upload-Cccccc\n",
         "no folder of the upload link's owner"},
        {"example", "bob.upload-N6aaaa", outside + "/.o.bin.upload-Oooooo\n",
         "no folder of the upload link's owner"},
        {"example", "bob.upload-N7aaaa", home + "/bob/link/.l.bin.upload-Llllll\n",
         "symbolic link"},
        {"example", "bob.upload-N8aaaa", home + "/bob/../carol/.c.bin.upload-Cccccc\n",
         "no partial upload file by a plain path"},
        {"example", "bob.upload-N9aaaa", home + "/bob/.d.upload-Dddddd\n", "no regular file"},
        {"example", "upload-Naaaaa", home + "/bob/.s.bin.upload-Ssssss\n", "names no account"},
        {"example", "bob.upload-Nbaaaa", home + "/bob/.gone.upload-Gggggg\n", nullptr},
        {"example", "bob.upload-Ncaaaa", home + "/bob/.s.bin.upload-Ssssss", "no whole line"},
        {"stray", "bob.upload-Ndaaaa", home + "/bob/.s.bin.upload-Ssssss\n", "no domain"},
    };
    for (const Note& note : notes) {
        WriteFile(std::string("Data/") + note.folder + "/partial-uploads/" + note.name, note.text);
    }

    const std::map<std::pair<std::string, std::string>, std::string> folders = {
        {{"example", "bob"}, home + "/bob"}, {{"other", "carol"}, home + "/carol"}};
    PartialUploadSweep sweep;
    sweep.is_domain = [](const std::string& folder) {
        return folder == "example" || folder == "other";
    };
    sweep.account_folder = [&folders](const std::string& domain, const std::string& owner,
                                      const std::string& path) {
        const auto found = folders.find({domain, owner});
        // The added slash keeps a sibling such as home/bobby from passing as part of home/bob. An
        // empty result means that the path is in no folder of this owner.
        return found != folders.end() && path.rfind(found->second + "/", 0) == 0 ? found->second
                                                                                 : std::string();
    };
    std::vector<std::pair<std::string, std::string>> removed;
    std::map<std::string, std::string> refused;
    sweep.removed = [&](const std::string& domain, const std::string& path) {
        removed.emplace_back(domain, path);
    };
    sweep.refused = [&](const std::string& folder, const std::string& note,
                        const std::string& why) {
        // Keyed by file name alone, which works because no two notes share a name, even across
        // folders.
        refused[fs::path(note).filename().string()] = folder + ": " + why;
    };
    g_RemoveLeftPartialUploads(sweep);

    // The whole list is compared, so a removal reported for the missing .gone file would fail here
    // too.
    EXPECT_EQ(removed, (std::vector<std::pair<std::string, std::string>>{
                           {"example", home + "/bob/box/.a.bin.upload-Aaaaaa"}}));
    for (const Note& note : notes) {
        SCOPED_TRACE(note.name);
        const auto said = refused.find(note.name);
        if (!note.why) {
            EXPECT_EQ(said, refused.end());
            continue;
        }
        // Stops before the lines below would dereference the end iterator.
        ASSERT_NE(said, refused.end());
        EXPECT_NE(said->second.find(note.why), std::string::npos) << said->second;
        EXPECT_EQ(said->second.rfind(std::string(note.folder) + ": ", 0), 0u) << said->second;
    }
    // 13 notes less the two followed silently leave 11; the loop has found each of those, so the
    // count rules out reports about anything else.
    EXPECT_EQ(refused.size(), 11u);
    // Three notes name .s.bin.upload-Ssssss, each with a different flaw, so the file survives only
    // if all three are refused.
    for (const char* kept : {"home/bob/important.txt", "home/bob/kept.bin",
                             "home/carol/.c.bin.upload-Cccccc", "outside/.o.bin.upload-Oooooo",
                             "outside/.l.bin.upload-Llllll", "home/bob/.s.bin.upload-Ssssss",
                             "home/bob/.two.upload-Tttttt", "home/bob/.d.upload-Dddddd"}) {
        EXPECT_TRUE(fs::exists(Path(kept))) << kept;
    }
    // A domain's notes go once read; a folder that is no domain keeps its own for a later start.
    EXPECT_TRUE(fs::is_empty(Path("Data/example/partial-uploads")));
    EXPECT_TRUE(fs::exists(Path("Data/stray/partial-uploads/bob.upload-Ndaaaa")));
}

}  // namespace
