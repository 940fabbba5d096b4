/*
 * Checks the bridge that hands a full text search to a separate program named Search and brings
 * back its answer. A request is a list of entries, each a local folder and its virtual name joined
 * by two bars, plus the query text; the answer lists virtual paths, one per line. Some tests look
 * at how the program is started and what it is given, others at the hits it finds. The program is
 * taken from the current directory, so the tests depend on where the process stands.
 */
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "vfs/search_bridge.h"
#include "vfs/vfs_fixture.h"

namespace {

namespace fs = boost::filesystem;

// A set makes the comparison independent of the order of the hits, and the newline at the end of
// an answer adds no empty entry.
std::set<std::string> Lines(const std::string& text) {
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.insert(line);
    }
    return lines;
}

// The bridge with stand-in programs written as scripts into the installation directory, and
// with the real search program when the build provides it.
class SearchBridge : public VfsTest {
protected:
    void TearDown() override {
        // Passing an error code keeps a failed removal from throwing, so the base class still gets
        // to clean up.
        boost::system::error_code ignored;
        fs::remove(install_dir_ / "Search", ignored);
        fs::remove(install_dir_ / "ran.txt", ignored);
        VfsTest::TearDown();
    }

    static void InstallScript(const fs::path& directory, const std::string& body) {
        const fs::path program = directory / "Search";
        // The first line lets the system start the script as a program of its own, which also
        // needs the execute bit set below.
        WriteFile(program.string(), "#!/bin/sh\n" + body);
        ::chmod(program.c_str(), 0700);
    }

    static bool InstallSearchProgram() {
#ifdef TULF_SEARCH_PROGRAM
        fs::copy_file(TULF_SEARCH_PROGRAM, install_dir_ / "Search",
                      fs::copy_option::overwrite_if_exists);
        return true;
#else
        return false;
#endif
    }

    // The entry the scripting API hands over for a virtual directory the user may read.
    std::string AllowedEntry(const char* user, const char* virtual_dir) {
        CDirectory mapped;
        EXPECT_EQ(Files().ConvertPathToLocal("/", virtual_dir, user, mapped), 1);
        EXPECT_TRUE(mapped.File_Read);
        // For /docs this gives the local folder, two bars and /docs: the first part is where to
        // search, the second is how hits are named.
        return mapped.Path + "||" + virtual_dir;
    }
};

TEST_F(SearchBridge, NoProgramGivesAnEmptyAnswer) {
    FullTextSearch bridge;
    EXPECT_EQ(bridge.search({Home() + "||/"}, "anything"), "");
}

// The segment is private to its search, the program gets its name as an argument and is
// started without a shell.
TEST_F(SearchBridge, EachSearchHasAPrivateSegmentNamedToTheProgram) {
    // The script writes the mode of the segment first and then appends its name, in a file next to
    // itself whatever the current directory is.
    InstallScript(install_dir_,
                  "stat -c %a \"/dev/shm/$1\" > \"$(dirname \"$0\")/ran.txt\"\n"
                  "echo \"$1\" >> \"$(dirname \"$0\")/ran.txt\"\n");
    std::string name;
    {
        FullTextSearch first;
        FullTextSearch second;
        name = first.SegmentName();
        EXPECT_NE(name, second.SegmentName());
        // A shell would run the part after the semicolon and leave a file named pwned, which is
        // looked for at the end.
        EXPECT_EQ(first.search({Home() + "||/"}, "a; touch pwned"), "");
        EXPECT_EQ(ReadFile((install_dir_ / "ran.txt").string()), "600\n" + name + "\n");
        // The segment outlives the search and goes away only with its object, hence the inner
        // scope.
        EXPECT_TRUE(fs::exists("/dev/shm/" + name));
    }
    EXPECT_FALSE(fs::exists("/dev/shm/" + name));
    EXPECT_FALSE(fs::exists(install_dir_ / "pwned"));
}

TEST_F(SearchBridge, AnInstallationPathWithShellCharactersRunsTheProgramItself) {
    const fs::path odd = install_dir_ / "odd dir;touch pwned";
    fs::create_directories(odd);
    InstallScript(odd, "echo ran > \"$(dirname \"$0\")/ran.txt\"\n");
    // This alone makes the bridge pick the script in the odd folder. It has to come before the
    // bridge is built and used, and is undone before the checks.
    fs::current_path(odd);
    {
        FullTextSearch bridge;
        bridge.search({Home() + "||/"}, "x");
    }
    fs::current_path(install_dir_);
    EXPECT_EQ(ReadFile((odd / "ran.txt").string()), "ran\n");
    EXPECT_FALSE(fs::exists(install_dir_ / "pwned"));
    EXPECT_FALSE(fs::exists(odd / "pwned"));
}

TEST_F(SearchBridge, ARequestTooLargeForTheSegmentGivesAnEmptyAnswerWithoutRunning) {
    InstallScript(install_dir_, "echo ran > \"$(dirname \"$0\")/ran.txt\"\n");
    FullTextSearch bridge;
    // 70000 characters do not fit, and the request must fail before the program is started, so
    // ran.txt may not appear.
    EXPECT_EQ(bridge.search({Home() + "||/"}, std::string(70000, 'q')), "");
    EXPECT_FALSE(fs::exists(install_dir_ / "ran.txt"));
}

TEST_F(SearchBridge, FindsByContentOnlyBelowTheAllowedDirectories) {
    if (!InstallSearchProgram()) {
        GTEST_SKIP() << "the build does not provide the search program";
    }
    WriteFile(Home("docs/report.txt"), "the quarterly Zebra figures\n");
    WriteFile(Home("docs/other.txt"), "nothing to see\n");
    // The word starts at offset 65533 and crosses 65536: three letters lie before that mark and
    // two after it. A reader working in blocks of 64 KiB must still find it.
    WriteFile(Home("docs/sub/deep.txt"), std::string(65533, 'x') + "ZEBRA at the end\n");
    WriteFile(Home("docs/zebra-notes.md"), "named after it\n");
    WriteFile(Home("docs/.hidden.txt"), "zebra\n");
    // The length is given because the text contains a zero byte, at which a plain literal would
    // end. The file is expected to be missing from the hits.
    WriteFile(Home("docs/binary.bin"), std::string("zebra\0", 6));
    // A folder is found by its name, marked by a slash; one named otherwise is not.
    MakeDirs(Home("docs/Zebra crossings"));
    MakeDirs(Home("docs/animals"));
    WriteFile(Home("private/zebra.txt"), "zebra\n");
    WriteFile(Outside("secret.txt"), "zebra\n");
    Symlink(Outside(), Home("docs/escape"));
    Symlink(Outside("secret.txt"), Home("docs/linked.txt"));
    AddUser("alice", {Folder(Home(), "", true, "RL"), Folder(Home("docs"), "/docs", false, "RL")});

    FullTextSearch bridge;
    const CStdStr answer = bridge.search({AllowedEntry("alice", "/docs")}, "zebra");
    EXPECT_EQ(Lines(answer),
              (std::set<std::string>{"/docs/report.txt", "/docs/sub/deep.txt",
                                     "/docs/zebra-notes.md", "/docs/Zebra crossings/"}));
    FullTextSearch words;
    // Extra spaces in the query do not count, and the two words need not be adjacent: Zebra stands
    // between them in the report.
    EXPECT_EQ(words.search({AllowedEntry("alice", "/docs")}, "  quarterly   figures "),
              "/docs/report.txt\n");
}

TEST_F(SearchBridge, SearchesAtTheSameTimeKeepTheirAnswers) {
    if (!InstallSearchProgram()) {
        GTEST_SKIP() << "the build does not provide the search program";
    }
    const int kUsers = 6;
    for (int i = 0; i < kUsers; ++i) {
        WriteFile(Home("u" + std::to_string(i) + "/mine" + std::to_string(i) + ".txt"),
                  "shared word\n");
    }
    // The vector has its full size before the threads start, so each one writes only its own
    // element and no lock is needed.
    std::vector<CStdStr> answers(kUsers);
    std::vector<std::thread> searches;
    for (int i = 0; i < kUsers; ++i) {
        // The index is captured by value because the loop goes on changing it; the rest may be
        // captured by reference since the threads are joined before it goes out of scope.
        searches.emplace_back([&, i] {
            FullTextSearch bridge;
            const std::string name = "u" + std::to_string(i);
            answers[i] = bridge.search({Home(name) + "||/" + name}, "shared");
        });
    }
    for (auto& search : searches) {
        search.join();
    }
    for (int i = 0; i < kUsers; ++i) {
        SCOPED_TRACE(i);
        const std::string name = "u" + std::to_string(i);
        // The same word is in each folder, so a mixed-up answer would show a wrong number: search
        // 3 must return exactly /u3/mine3.txt.
        EXPECT_EQ(answers[i], "/" + name + "/mine" + std::to_string(i) + ".txt\n");
    }
}

}  // namespace
