/*
 * Checks the small text files behind download and upload links: which ids are accepted, how the
 * lines are parsed, and how the files are written, read and counted down on disk. The parsing
 * tests work on strings alone, while the disk tests run in the directory of the
 * InstallationDirTest fixture. Damaged text is expected to give a link that is closed, never one
 * that is open for longer. The last test lets several threads compete for one download, as taking
 * one must read, check and rewrite the file as a single step.
 */
#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db/link_files.h"
#include "support/installation_dir.h"

namespace {

// The mask drops the file type and leaves the nine permission bits. EXPECT_EQ is used because
// ASSERT_EQ cannot stand in a function that returns a value; if stat fails, the zeroed struct
// gives mode 0, which matches neither 0700 nor 0600.
unsigned ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

TEST(LinkIdTest, OnlyThirtyTwoLowerCaseHexDigits) {
    struct Row {
        const char* name;
        std::string id;
        bool valid;
    };
    // Apart from the rows 31 and 33, each bad id is 32 characters long, so it is the character
    // that gets it refused and not the length. The id becomes a file name, so "../" would step out
    // of the link directory.
    const Row rows[] = {
        {"made", "0123456789abcdef0123456789abcdef", true},
        {"31", "0123456789abcdef0123456789abcde", false},
        {"33", "0123456789abcdef0123456789abcdef0", false},
        {"upper case", "0123456789ABCDEF0123456789abcdef", false},
        {"quote", "0123456789abcdef0123456789abcde'", false},
        {"tilde", "~123456789abcdef0123456789abcdef", false},
        {"parent step", "../3456789abcdef0123456789abcdef", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_IsLinkId(row.id), row.valid);
    }
}

TEST(WebLinkFileTest, DamagedFilesCloseTheLink) {
    struct Row {
        const char* name;
        std::string text;
        int count;
        int64_t expiry;
        const char* password;
    };
    // The lines are path, downloads left, expiry and password, each ended by \r\n. A count of -1
    // means no limit and an expiry of -1 means no end, so damage must not read as -1: "1x" gives
    // count 0, not 1, and "17000x" gives expiry 0. Any other negative count is taken as -1, as -7
    // shows. The password is all the text after the third line end, with line breaks inside it
    // kept.
    const Row rows[] = {
        {"as made", "/srv/a.txt\r\n-1\r\n-1\r\n", -1, -1, ""},
        {"updated", "/srv/a.txt\r\n3\r\n1700000000\r\npw\r\nx", 3, 1700000000, "pw\r\nx"},
        {"count cut short", "/srv/a.txt\r\n", 0, 0, ""},
        {"path only", "/srv/a.txt", 0, 0, ""},
        {"count unreadable", "/srv/a.txt\r\n1x\r\n-1\r\n", 0, -1, ""},
        {"count blank", "/srv/a.txt\r\n \r\n-1\r\n", 0, -1, ""},
        {"expiry cut short", "/srv/a.txt\r\n-1\r\n", -1, 0, ""},
        {"expiry unreadable", "/srv/a.txt\r\n-1\r\n17000x\r\n", -1, 0, ""},
        {"expiry without line end", "/srv/a.txt\r\n2\r\n55", 2, 55, ""},
        {"negative count", "/srv/a.txt\r\n-7\r\n-1\r\n", -1, -1, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const WebLinkFile link = g_ParseWebLinkFile(row.text);
        EXPECT_EQ(link.path, "/srv/a.txt");
        EXPECT_EQ(link.count, row.count);
        EXPECT_EQ(link.expiry, row.expiry);
        EXPECT_EQ(link.password, row.password);
    }
    // An unreadable expiry reads as long past.
    EXPECT_TRUE(g_ParseWebLinkFile("/a\r\n-1\r\nzz\r\n").Expired(1000));
    // The expiry second itself still counts as open; the link closes one second later.
    WebLinkFile at_second;
    at_second.expiry = 1000;
    EXPECT_FALSE(at_second.Expired(1000));
    EXPECT_TRUE(at_second.Expired(1001));
}

TEST(UploadLinkFileTest, LinesAndDefaults) {
    // Here the password is a single line, since recipients and address follow it. The last line
    // needs no line end to be read.
    UploadLinkFile full =
        g_ParseUploadLinkFile("bob\r\n//in\r\n99\r\npw\r\na@b.cd,e@f.gh\r\nx@y.zz");
    EXPECT_EQ(full.user, "bob");
    EXPECT_EQ(full.folder, "//in");
    EXPECT_EQ(full.expiry, 99);
    EXPECT_EQ(full.password, "pw");
    EXPECT_EQ(full.recipients, "a@b.cd,e@f.gh");
    EXPECT_EQ(full.address, "x@y.zz");

    // A file with three lines is complete: the password comes out empty and -1 is kept as the
    // expiry.
    const UploadLinkFile made = g_ParseUploadLinkFile("bob\r\n//in\r\n-1\r\n");
    EXPECT_EQ(made.folder, "//in");
    EXPECT_EQ(made.expiry, -1);
    EXPECT_EQ(made.password, "");

    // No second line end: no folder, and no expiry that could keep it open.
    const UploadLinkFile cut = g_ParseUploadLinkFile("bob\r\n//in");
    EXPECT_EQ(cut.folder, "");
    EXPECT_TRUE(cut.Expired(1));
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class LinkFileDiskTest : public InstallationDirTest {};

TEST_F(LinkFileDiskTest, WrittenOwnerOnlyInAPrivateDirectory) {
    const std::string directory = Path("Data/_WEBLINK").string();
    const std::string file = directory + "/0123456789abcdef0123456789abcdef";
    // The test has not made the _WEBLINK directory, so the write has to create it, and with
    // owner-only rights.
    ASSERT_TRUE(g_WriteLinkFile(file, "/srv/a\r\n-1\r\n-1\r\n"));
    EXPECT_EQ(ModeOf(directory), 0700u);
    EXPECT_EQ(ModeOf(file), 0600u);
    EXPECT_EQ(ReadFile("Data/_WEBLINK/0123456789abcdef0123456789abcdef"), "/srv/a\r\n-1\r\n-1\r\n");

    // A rewrite replaces the file whole and leaves no temporary beside it.
    ASSERT_TRUE(g_WriteLinkFile(file, "/srv/b\r\n3\r\n-1\r\n"));
    EXPECT_EQ(ReadFile("Data/_WEBLINK/0123456789abcdef0123456789abcdef"), "/srv/b\r\n3\r\n-1\r\n");
    std::vector<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    // Comparing the whole listing, not just looking for the file, is what reveals a leftover
    // temporary.
    EXPECT_EQ(names, std::vector<std::string>{"0123456789abcdef0123456789abcdef"});

    // A directory that cannot be made: the write reports it.
    EXPECT_FALSE(g_WriteLinkFile(Path("missing/deeper/x").string(), "text"));
}

TEST_F(LinkFileDiskTest, ADefaultDirectoryAnOlderVersionLeftListableBecomesPrivate) {
    for (const bool upload_link : {false, true}) {
        SCOPED_TRACE(upload_link);
        const std::string directory = g_LinkDirectory(upload_link);
        // With no other directory configured in the fixture, the directory in use is the default
        // one.
        EXPECT_EQ(directory, g_DefaultLinkDirectory(upload_link));
        // The mode is set by chmod afterwards because the umask limits what a new directory gets,
        // while chmod sets exactly 0755. The write must then tighten a directory that already
        // exists.
        boost::filesystem::create_directories(directory);
        ::chmod(directory.c_str(), 0755);
        ASSERT_TRUE(g_WriteLinkFile(g_LinkFilePath(upload_link, std::string(32, 'a')), "x\r\n"));
        EXPECT_EQ(ModeOf(directory), 0700u);
    }
}

TEST_F(LinkFileDiskTest, ReadStopsAtTheSizeBound) {
    const std::string file = Path("link").string();
    // The two sizes on either side of the bound: 10239 bytes are read whole, 10240 are refused.
    // The padding lands after the expiry line, where the password stands.
    for (const size_t size : {size_t{10239}, size_t{10240}}) {
        SCOPED_TRACE(size);
        std::string text = "/srv/a\r\n5\r\n-1\r\n";
        text.resize(size, 'p');
        ASSERT_TRUE(g_WriteLinkFile(file, text));
        CStdStr read;
        bool too_large = false;
        // An oversized file still returns true, with too_large set and the text empty, so a caller
        // has to look at the flag as well. False is what an absent file gives.
        ASSERT_TRUE(g_ReadLinkFile(file, read, too_large));
        EXPECT_EQ(too_large, size >= 10240);
        EXPECT_EQ(read.size(), too_large ? 0u : size);
    }
    CStdStr read;
    bool too_large = false;
    EXPECT_FALSE(g_ReadLinkFile(Path("absent").string(), read, too_large));
}

TEST_F(LinkFileDiskTest, TakingADownloadLowersThePositiveCount) {
    const std::string file = Path("link").string();
    struct Row {
        const char* name;
        std::string before;
        LinkTake result;
        std::string after;
    };
    // Taken at time 1000. Only a positive count is rewritten, 3 becoming 2, and the password
    // behind it must survive. Refused takes leave the file byte for byte as it was, even where the
    // count is unreadable. An expiry of 5 is long past at 1000, so that link is refused although 2
    // downloads are left.
    const Row rows[] = {
        {"three left", "/a\r\n3\r\n-1\r\npw", LinkTake::Taken, "/a\r\n2\r\n-1\r\npw"},
        {"unlimited", "/a\r\n-1\r\n-1\r\n", LinkTake::Taken, "/a\r\n-1\r\n-1\r\n"},
        {"used up", "/a\r\n0\r\n-1\r\n", LinkTake::Exhausted, "/a\r\n0\r\n-1\r\n"},
        {"count unreadable", "/a\r\nx\r\n-1\r\n", LinkTake::Exhausted, "/a\r\nx\r\n-1\r\n"},
        {"expired", "/a\r\n2\r\n5\r\n", LinkTake::Expired, "/a\r\n2\r\n5\r\n"},
        {"no expiry line", "/a\r\n2", LinkTake::Expired, "/a\r\n2"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(g_WriteLinkFile(file, row.before));
        WebLinkFile read;
        EXPECT_EQ(g_TakeWebLinkDownload(file, 1000, read), row.result);
        EXPECT_EQ(InstallationFiles::ReadFile(file), row.after);
    }
    WebLinkFile read;
    EXPECT_EQ(g_TakeWebLinkDownload(Path("absent").string(), 1000, read), LinkTake::Missing);
}

TEST_F(LinkFileDiskTest, ParallelDownloadsOfACountOneLinkGetOneTake) {
    const std::string file = Path("link").string();
    ASSERT_TRUE(g_WriteLinkFile(file, "/a\r\n1\r\n-1\r\n"));
    std::atomic<int> taken{0};
    // Holds the threads back until all eight exist. Without it the first could finish before the
    // last one starts, and the takes would never overlap.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            while (!go) {
                std::this_thread::yield();
            }
            // Each thread has its own result object; the shared parts are the file and the two
            // atomics.
            WebLinkFile read;
            if (g_TakeWebLinkDownload(file, 1000, read) == LinkTake::Taken) {
                ++taken;
            }
        });
    }
    go = true;
    // The threads hold references to locals of this test, so they must be joined before it ends,
    // and before the total is read.
    for (auto& thread : threads) {
        thread.join();
    }
    // If two threads both read the count 1 before either wrote 0, both would report Taken and the
    // total would be 2.
    EXPECT_EQ(taken.load(), 1);
    EXPECT_EQ(InstallationFiles::ReadFile(file), "/a\r\n0\r\n-1\r\n");
}

}  // namespace
