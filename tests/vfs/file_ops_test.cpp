/*
 * Exercises the file operations of CUserFileManager on real files: transfers, times, deletion, the
 * editor's read and save, and checksums. Most tests run a table of calls for one user and then
 * look at the disk and at the used quota, because a refused call must leave both as they were.
 * Across the tables -1 means a missing right or a switched-off feature, -2 a path that leads to no
 * usable file, and -3 a name refused by the file mask. GetFileContent and SetFileContent form a
 * pair: the encoding and the version returned by the first are handed back to the second.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>
#include <boost/filesystem.hpp>

#include "core/file_lock.h"
#include "core/sha256.h"
#include "vfs/user_file_manager.h"
#include "vfs/vfs_fixture.h"

namespace {

namespace fs = boost::filesystem;

// fay: every right at home, "ro" read-only, "wo" without read, "nodel" without delete, and
// "*.exe" refused by her file mask.
class FileOps : public VfsTest {
protected:
    void SetUp() override {
        VfsTest::SetUp();
        CUser user;
        user.UserName = "fay";
        user.Folder = {Folder(Home(), "", true, kAll),
                       Folder(Home("ro"), SUBDIR_PERMISSION_ALIAS, false, "RL"),
                       Folder(Home("wo"), SUBDIR_PERMISSION_ALIAS, false, "WL"),
                       Folder(Home("nodel"), SUBDIR_PERMISSION_ALIAS, false, "RWL")};
        user.File_Mask = {CFileMask{"*.exe", true}};
        // Quota must be on, with a known maximum, for the tests that check refunds and the one
        // that goes over the limit.
        user.EnableQuota = true;
        user.MaxQuota = 10000000;
        Users().AddUser(user);
        WriteFile(Home("a.txt"), "hello");
        WriteFile(Home("x.exe"), "binary");
        WriteFile(Home("ro/r.txt"), "readonly");
        WriteFile(Home("wo/w.txt"), "writeonly");
        WriteFile(Home("nodel/n.txt"), "keep");
        MakeDirs(Home("sub"));
    }

    static std::time_t ModTime(const std::string& path) {
        // Starts zeroed, so no uninitialised time is returned if stat fails.
        struct stat info {};
        ::stat(path.c_str(), &info);
        return info.st_mtime;
    }

    // Builds the expected time in the zone of the process. std::tm counts years from 1900 and
    // months from 0, so January 2024 is stored as 124 and 0.
    static std::time_t Local(int year, int month, int day, int hour, int minute, int second) {
        std::tm fields{};
        fields.tm_year = year - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = hour;
        fields.tm_min = minute;
        fields.tm_sec = second;
        // -1 lets mktime work out for itself whether daylight saving time applies on that date.
        fields.tm_isdst = -1;
        return std::mktime(&fields);
    }
};

TEST_F(FileOps, TransferChecksTestRightsMasksAndKinds) {
    struct Row {
        const char* name;
        // Wrapping the call lets methods with different parameters share one table; they have only
        // the output string and the result code in common.
        std::function<int(CStdStr&)> run;
        int result;
        std::string local;
    };
    CUserFileManager& files = Files();
    // The methods differ in what they check: GetFile accepts the masked x.exe that DownLoadFile
    // refuses, and FileSize answers for a file the user may not read. "y.EXE" is refused by the
    // mask "*.exe", so the mask ignores case. FileSize returns its number as text, here "9" for
    // the nine bytes of "writeonly".
    const std::vector<Row> rows = {
        {"get a directory", [&](CStdStr& out) { return files.GetFile("fay", "sub", "/", out); }, -2,
         ""},
        {"get a masked name", [&](CStdStr& out) { return files.GetFile("fay", "x.exe", "/", out); },
         1, Home("x.exe")},
        {"download a masked name",
         [&](CStdStr& out) { return files.DownLoadFile("fay", "x.exe", "/", out); }, -3, ""},
        {"download without read",
         [&](CStdStr& out) { return files.DownLoadFile("fay", "w.txt", "/wo", out); }, -1, ""},
        {"download", [&](CStdStr& out) { return files.DownLoadFile("fay", "/a.txt", "/sub", out); },
         1, Home("a.txt")},
        {"get a missing file",
         [&](CStdStr& out) { return files.GetFile("fay", "new.txt", "/", out); }, -2, ""},
        {"store without write",
         [&](CStdStr& out) { return files.StoreFile("fay", "ro/n.txt", "/", out, false); }, -1, ""},
        {"append without write",
         [&](CStdStr& out) { return files.StoreFile("fay", "ro/n.txt", "/", out, true); }, -1, ""},
        {"store a masked name",
         [&](CStdStr& out) { return files.StoreFile("fay", "y.EXE", "/", out, false); }, -3, ""},
        {"store below the current directory",
         [&](CStdStr& out) { return files.StoreFile("fay", "new.txt", "/sub", out, false); }, 1,
         Home("sub/new.txt")},
        {"store in a missing directory",
         [&](CStdStr& out) { return files.StoreFile("fay", "nodir/x", "/", out, false); }, -2, ""},
        {"store an empty name",
         [&](CStdStr& out) { return files.StoreFile("fay", "/", "/", out, false); }, -2, ""},
        {"size without read",
         [&](CStdStr& out) { return files.FileSize("fay", "wo/w.txt", "/", out); }, 1, "9"},
        {"size of a directory",
         [&](CStdStr& out) { return files.FileSize("fay", "sub/", "/", out); }, -2, ""},
        {"size of a missing file",
         [&](CStdStr& out) { return files.FileSize("fay", "nothere", "/", out); }, -2, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr out;
        EXPECT_EQ(row.run(out), row.result);
        // The output is compared on success only; the table makes no promise about it after a
        // refusal.
        if (row.result == 1) {
            EXPECT_EQ(out, row.local);
        }
    }
}

TEST_F(FileOps, GetTimeFollowsTheListingZoneOption) {
    const char* old_zone = std::getenv("TZ");
    // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
    // the variable.
    const std::string saved = old_zone ? old_zone : "";
    ::setenv("TZ", "JST-9", 1);
    ::tzset();
    fs::last_write_time(Home("a.txt"), 1700000000);  // 2023-11-14 22:13:20 UTC
    CStdStr time;
    EXPECT_EQ(Files().GetTime("fay", "a.txt", "/", time), 1);
    EXPECT_EQ(time, "20231114221320");
    SetOption(DomainOption::LIST_TIME_GMT, 0);
    EXPECT_EQ(Files().GetTime("fay", "a.txt", "/", time), 1);
    // In a TZ string the sign is reversed, so JST-9 is nine hours ahead of UTC: 22:13:20 on the
    // 14th becomes 07:13:20 on the 15th.
    EXPECT_EQ(time, "20231115071320");
    // Unlike FileSize, GetTime does need the read right.
    EXPECT_EQ(Files().GetTime("fay", "wo/w.txt", "/", time), -1);
    // A variable that was not set before is removed again instead of being left empty, and tzset
    // then makes the C library take up the change.
    if (old_zone) {
        ::setenv("TZ", saved.c_str(), 1);
    } else {
        ::unsetenv("TZ");
    }
    ::tzset();
}

TEST_F(FileOps, ChangeTimeReadsFixedFieldsAsLocalTime) {
    struct Row {
        const char* name;
        const char* path;
        const char* text;
        int result;
        std::time_t set;
    };
    // Only fourteen digits that form a real date pass. "2024O101123045" has the right length but
    // holds a letter O. "20240230000000" has a month and a day that are each in range, so it takes
    // a calendar check to refuse it; mktime alone would quietly turn it into 1 March.
    const Row rows[] = {
        {"fourteen digits", "a.txt", "20240101123045", 1, Local(2024, 1, 1, 12, 30, 45)},
        {"milliseconds make eighteen characters", "a.txt", "20240101123045.123", -5, 0},
        {"minute missing", "a.txt", "2024010112", -5, 0},
        {"year after 2105", "a.txt", "21060101000000", -5, 0},
        {"month thirteen", "a.txt", "20241301000000", -5, 0},
        {"not digits", "a.txt", "2024O101123045", -5, 0},
        {"day that does not exist", "a.txt", "20240230000000", -5, 0},
        {"masked name", "x.exe", "20240101123045", -3, 0},
        {"no write right", "ro/r.txt", "20240101123045", -1, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Set to a known time before each call, so a refused row can prove that it changed
        // nothing.
        fs::last_write_time(Home(row.path), 1000000000);
        EXPECT_EQ(Files().ChangeTime("fay", row.path, row.text, "/"), row.result);
        EXPECT_EQ(ModTime(Home(row.path)), row.result == 1 ? row.set : 1000000000);
    }
    // The explicit int64_t selects the overload that takes seconds instead of text. A negative
    // time gives -6, not the -5 of a malformed string.
    EXPECT_EQ(Files().ChangeTime("fay", "a.txt", int64_t{-1}, "/"), -6);
    EXPECT_EQ(Files().ChangeTime("fay", "a.txt", int64_t{1700000000}, "/"), 1);
    EXPECT_EQ(ModTime(Home("a.txt")), 1700000000);

    // With the option off both overloads refuse arguments of the kind they accepted above, and the
    // time set last has to remain.
    SetServerOption(GlobalOption::EnableMFMT, 0);
    EXPECT_EQ(Files().ChangeTime("fay", "a.txt", "20240101123045", "/"), -1);
    EXPECT_EQ(Files().ChangeTime("fay", "a.txt", int64_t{1600000000}, "/"), -1);
    EXPECT_EQ(ModTime(Home("a.txt")), 1700000000);
}

TEST_F(FileOps, SetCreationTimeActsOnTheWholePath) {
    // The same name exists in two directories, so a method that used only the last part of the
    // path would change the wrong file.
    WriteFile(Home("sub/a.txt"), "other");
    fs::last_write_time(Home("a.txt"), 1000000000);
    fs::last_write_time(Home("sub/a.txt"), 1000000000);
    EXPECT_EQ(Files().SetCreationTime("fay", "sub/a.txt", "20240101123045", "/"), 1);
    EXPECT_EQ(ModTime(Home("sub/a.txt")), Local(2024, 1, 1, 12, 30, 45));
    EXPECT_EQ(ModTime(Home("a.txt")), 1000000000);
    // Rights come from the whole path too.
    EXPECT_EQ(Files().SetCreationTime("fay", "ro/r.txt", "20240101123045", "/"), -1);
}

TEST_F(FileOps, DeleteFileGivesTheQuotaBackAndDropsTheWebLink) {
    WriteFile(Home("big.bin"), std::string(300, 'b'));
    // 1000 bytes are booked, so deleting the 300-byte file has to leave 700.
    ASSERT_TRUE(Users().CheckAddUserQuota("fay", 1000, true));
    const std::string id = Files().GetLinkId("fay", Home("big.bin"));
    const std::string web = (install_dir_ / "Data/_WEBLINK" / id).string();
    const std::string upload = (install_dir_ / "Data/_UPLOADLINK" / id).string();
    WriteFile(web, "web");
    WriteFile(upload, "upload");

    EXPECT_EQ(Files().DeleteFile("fay", "big.bin", "/"), 1);
    EXPECT_FALSE(Exists(Home("big.bin")));
    EXPECT_EQ(UsedQuota("fay"), 700);
    EXPECT_FALSE(Exists(web));
    // Only the web link goes with a file, while deleting a directory drops the upload link as
    // well.
    EXPECT_TRUE(Exists(upload));
    using Rows = std::vector<std::pair<std::string, bool>>;
    EXPECT_EQ(rows_.deleted, Rows({{id, false}}));

    struct Row {
        const char* name;
        const char* path;
        int result;
    };
    const Row rows[] = {
        {"a directory", "sub", -6},
        {"a masked name", "x.exe", -3},
        {"no delete right", "nodel/n.txt", -1},
        {"missing", "gone.txt", -2},
        {"empty", "", -2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Files().DeleteFile("fay", row.path, "/"), row.result);
    }
    EXPECT_TRUE(Exists(Home("sub")));
    EXPECT_TRUE(Exists(Home("x.exe")));
    EXPECT_TRUE(Exists(Home("nodel/n.txt")));
    // None of the refused deletions may give any quota back.
    EXPECT_EQ(UsedQuota("fay"), 700);
}

TEST_F(FileOps, EditorReadsUpToItsLimitAndRecognisesUtf16) {
    // The limit of 204800 bytes is exclusive: 204799 still opens, and 204800 gives -7.
    WriteFile(Home("short.txt"), std::string(204799, 'a'));
    WriteFile(Home("long.txt"), std::string(204800, 'a'));
    // "hé" in UTF-16LE after a byte-order mark.
    WriteFile(Home("wide.txt"), std::string("\xFF\xFE"
                                            "h\0\xE9\0",
                                            6));
    // The length has to be given, since a string built from the bare literal would end at the
    // first zero byte.
    WriteFile(Home("ascii16.txt"), std::string("h\0i\0", 4));
    struct Row {
        const char* name;
        const char* path;
        const char* current;
        int result;
        int encoding;
        std::string text;
    };
    // For wide.txt the mark FF FE comes back as EF BB BF and the pair E9 00 as C3 A9. A parent
    // step is refused even where the path would lead to an existing file, as "sub/../a.txt" does.
    // "/a.txt" with the current directory "/sub" is looked up as "/sub/a.txt", which does not
    // exist.
    const std::vector<Row> rows = {
        {"one byte below the limit", "short.txt", "/", 1, 0, std::string(204799, 'a')},
        {"at the limit", "long.txt", "/", -7, 0, ""},
        {"utf-16 with a mark", "wide.txt", "/", 1, 1, "\xEF\xBB\xBFh\xC3\xA9"},
        {"utf-16 of ascii passes as utf-8", "ascii16.txt", "/", 1, 0, std::string("h\0i\0", 4)},
        {"parent step in the path", "sub/../a.txt", "/", -2, 0, ""},
        {"parent step in the current directory", "a.txt", "/sub/../", -2, 0, ""},
        {"absolute path stays below the current directory", "/a.txt", "/sub", -2, 0, ""},
        {"masked whole path", "x.exe", "/", -3, 0, ""},
        {"no read right", "wo/w.txt", "/", -1, 0, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr text;
        bool writable = false;
        // Starts at a value that no row expects, so a successful read has to set it.
        int encoding = -1;
        EXPECT_EQ(Files().GetFileContent("fay", row.path, row.current, text, writable, encoding),
                  row.result);
        if (row.result == 1) {
            EXPECT_EQ(encoding, row.encoding);
            EXPECT_EQ(text, row.text);
            EXPECT_TRUE(writable);
        }
    }
    CStdStr text;
    // Starts as true, so the check below shows that the call clears it for a directory with the
    // rights "RL".
    bool writable = true;
    int encoding = -1;
    EXPECT_EQ(Files().GetFileContent("fay", "r.txt", "/ro", text, writable, encoding), 1);
    EXPECT_FALSE(writable);
}

TEST_F(FileOps, EditorSaveReplacesTheFileAndBooksWhatItWrites) {
    ASSERT_TRUE(Users().CheckAddUserQuota("fay", 1000, true));
    WriteFile(Home("wide.txt"), std::string("\xFF\xFE"
                                            "h\0",
                                            4));
    CStdStr text = "\xEF\xBB\xBFh\xC3\xA9";  // mark, "h", "é": 6 bytes here, 6 as UTF-16LE
    // The last argument is the encoding as GetFileContent reports it; 1 turns the UTF-8 text back
    // into UTF-16LE with its mark.
    EXPECT_EQ(Files().SetFileContent("fay", "wide.txt", "/", text, 1), 1);
    EXPECT_EQ(ReadFile(Home("wide.txt")), std::string("\xFF\xFE"
                                                      "h\0\xE9\0",
                                                      6));
    EXPECT_EQ(Mode(Home("wide.txt")), 0600u);
    // A save books the difference: the 4 old bytes are given back and the 6 new ones added, which
    // makes 1002.
    EXPECT_EQ(UsedQuota("fay"), 1000 - 4 + 6);

    CStdStr plain = "a longer line of text";  // 21 bytes over the 5 of a.txt
    SetServerOption(GlobalOption::DefaultFilePerm, CStdStr("0640"));
    EXPECT_EQ(Files().SetFileContent("fay", "a.txt", "/", plain, 0), 1);
    EXPECT_EQ(ReadFile(Home("a.txt")), "a longer line of text");
    // a.txt existed before the option was changed, so a save applies the configured mode to an
    // existing file too.
    EXPECT_EQ(Mode(Home("a.txt")), 0640u);
    EXPECT_EQ(UsedQuota("fay"), 1002 - 5 + 21);

    struct Row {
        const char* name;
        const char* path;
        std::string text;
        int result;
    };
    // The editor replaces files and does not create them, so a new name gives -6. The replacement
    // also needs the delete right: "nodel" allows writing and is still refused. A parent step
    // gives -6 here, where reading gives -2.
    const std::vector<Row> rows = {
        {"a new file", "new.txt", "x", -6},
        {"at the limit", "a.txt", std::string(204800, 'z'), -7},
        {"parent step", "sub/../a.txt", "x", -6},
        {"no write right", "ro/r.txt", "x", -1},
        {"no delete right", "nodel/n.txt", "x", -1},
        {"masked name", "x.exe", "x", -3},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr content = row.text;
        EXPECT_EQ(Files().SetFileContent("fay", row.path, "/", content, 0), row.result);
    }
    EXPECT_FALSE(Exists(Home("new.txt")));
    EXPECT_EQ(ReadFile(Home("nodel/n.txt")), "keep");
    EXPECT_EQ(UsedQuota("fay"), 1018);
}

TEST_F(FileOps, EditorSaveOverQuotaOrFailingKeepsTheOldFile) {
    CUser user;
    ASSERT_TRUE(Users().GetUserCopy("fay", user, true));
    // Leaves 10 bytes free. Putting 20 bytes in place of the 5 in a.txt needs 15 more, so the save
    // is refused with -9.
    ASSERT_TRUE(Users().CheckAddUserQuota("fay", user.MaxQuota - 10, true));
    CStdStr text(std::string(20, 'q'));
    EXPECT_EQ(Files().SetFileContent("fay", "a.txt", "/", text, 0), -9);
    EXPECT_EQ(ReadFile(Home("a.txt")), "hello");
    // Takes off 10 bytes more than were booked, so the 0 expected at the end also needs the count
    // to stop at zero.
    Users().DecUserQuota("fay", user.MaxQuota);

    // A write that the system refuses half-way (files may not grow past 8 bytes).
    struct rlimit old_limit {};
    ::getrlimit(RLIMIT_FSIZE, &old_limit);
    // By default SIGXFSZ ends the process. Ignored, it lets the write return an error that the
    // save can handle.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    // Only the soft limit is lowered, because a process without privileges could not raise the
    // hard limit again. 8 bytes are too few for the 20 to be saved.
    small.rlim_cur = 8;
    ::setrlimit(RLIMIT_FSIZE, &small);
    // The result is kept and checked later, so that the limit is lifted before an assertion can
    // write output, which the limit would also hit if it went to a file.
    const int result = Files().SetFileContent("fay", "a.txt", "/", text, 0);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(result, -6);
    EXPECT_EQ(ReadFile(Home("a.txt")), "hello");
    EXPECT_EQ(UsedQuota("fay"), 0);
    // Collects the names in the home directory: a failed save must not leave a file with ".save-"
    // in its name behind.
    std::vector<std::string> names;
    for (fs::directory_iterator it(Home()), end; it != end; ++it) {
        names.push_back(it->path().filename().string());
    }
    EXPECT_EQ(std::count_if(
                  names.begin(), names.end(),
                  [](const std::string& name) { return name.find(".save-") != std::string::npos; }),
              0);
}

// A save carries the version of what the editor opened and writes nothing once the file is
// another: changed by another client, even to the same size within the same second, or held by
// a transfer that is writing it.
TEST_F(FileOps, EditorSaveWritesOnlyOverTheVersionItOpened) {
    WriteFile(Home("wide.txt"), std::string("\xFF\xFE"
                                            "h\0",
                                            4));
    CStdStr text;
    bool writable = false;
    int encoding = 0;
    CStdStr opened;
    ASSERT_EQ(Files().GetFileContent("fay", "wide.txt", "/", text, writable, encoding, opened), 1);
    // The version is that of the bytes on disk, not of the text they were turned into.
    EXPECT_EQ(opened, make_sha256(std::string("\xFF\xFE"
                                              "h\0",
                                              4)));

    struct Row {
        const char* name;
        // Runs between opening and saving and plays the part of the other client.
        std::function<void()> meanwhile;
        // Turns the version received on opening into the one passed to the save, so a row can also
        // send an empty one.
        std::function<CStdStr(const CStdStr&)> started_from;
        int result;
    };
    // Lock and descriptor live outside the table, because the lock taken in one row's step must
    // still be held when the save runs.
    CFileLock writer;
    int writer_fd = -1;
    const std::vector<Row> rows = {
        {"another client wrote the same size in the same second",
         [&] {
             const std::time_t when = ModTime(Home("a.txt"));
             WriteFile(Home("a.txt"), "HELLO");
             // With the time put back and the size still 5 bytes, only the content tells "HELLO"
             // from the "hello" that was opened.
             fs::last_write_time(Home("a.txt"), when);
         },
         [](const CStdStr& version) { return version; }, -11},
        {"a version not known", [] {}, [](const CStdStr&) { return CStdStr(); }, -11},
        {"a transfer is writing the file",
         [&] {
             writer_fd = ::open(Home("a.txt").c_str(), O_WRONLY | O_CLOEXEC);
             ASSERT_TRUE(writer.LockExclusive(writer_fd));
         },
         [](const CStdStr& version) { return version; }, -11},
        {"the file is as it was opened", [] {}, [](const CStdStr& version) { return version; }, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Restores the content first, because a row before may have left "HELLO" in the file.
        WriteFile(Home("a.txt"), "hello");
        CStdStr version;
        CStdStr before;
        ASSERT_EQ(Files().GetFileContent("fay", "a.txt", "/", before, writable, encoding, version),
                  1);
        row.meanwhile();
        // Read after the other client's step, so a refused save is measured against what that
        // client left and not against what was opened.
        const std::string on_disk = ReadFile(Home("a.txt"));
        CStdStr mine = "hello, edited";
        CStdStr saved;
        EXPECT_EQ(
            Files().SetFileContent("fay", "a.txt", "/", mine, 0, row.started_from(version), saved),
            row.result);
        if (row.result == 1) {
            EXPECT_EQ(ReadFile(Home("a.txt")), "hello, edited");
            // The version returned by a save is that of the new content, so it matches what is now
            // on disk.
            EXPECT_EQ(saved, make_sha256("hello, edited"));
        } else {
            EXPECT_EQ(ReadFile(Home("a.txt")), on_disk);
        }
        // The lock is given up while its descriptor is still open, and resetting the descriptor to
        // -1 keeps the next row from closing it twice.
        writer.Unlock();
        if (writer_fd >= 0) {
            ::close(writer_fd);
            writer_fd = -1;
        }
    }
}

TEST_F(FileOps, Crc32MatchesZlibOverTheRequestedRange) {
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string bytes(200000, '\0');
    for (auto& byte : bytes) {
        byte = static_cast<char>(random());
    }
    WriteFile(Home("data.bin"), bytes);
    WriteFile(Home("check.txt"), "123456789");
    WriteFile(Home("empty.bin"), "");
    // Computes the expected value with zlib over the bytes from start up to but not including end.
    // The first crc32 call with Z_NULL returns the initial value.
    const auto zlib = [&bytes](size_t start, size_t end) {
        uLong crc = crc32(0L, Z_NULL, 0);
        crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()) + start,
                    static_cast<uInt>(end - start));
        CStdStr text;
        // Upper-case hexadecimal without leading zeros, which is why the empty file is expected as
        // "0".
        text.Format("%lX", static_cast<unsigned long>(crc));
        return text;
    };
    struct Row {
        const char* name;
        const char* path;
        int64_t start;
        int64_t end;
        int result;
        CStdStr checksum;
    };
    // Start and end both 0 mean the whole file, while 10 and 0 are refused with -6. The range from
    // 70000 to 140001 covers 70001 bytes, and an end of 900000 is cut to the 200000 bytes there
    // are. CBF43926 is the well-known CRC-32 check value for "123456789", so that row does not
    // depend on the zlib helper.
    const std::vector<Row> rows = {
        {"check value", "check.txt", 0, 0, 1, "CBF43926"},
        {"whole file in several pieces", "data.bin", 0, 0, 1, zlib(0, bytes.size())},
        {"a range", "data.bin", 70000, 140001, 1, zlib(70000, 140001)},
        {"an end beyond the file", "data.bin", 100, 900000, 1, zlib(100, bytes.size())},
        {"empty file", "empty.bin", 0, 0, 1, "0"},
        {"start without end", "data.bin", 10, 0, -6, ""},
        {"negative start", "data.bin", -1, 5, -6, ""},
        {"no read right", "wo/w.txt", 0, 0, -1, ""},
        {"missing", "gone.bin", 0, 0, -2, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        CStdStr checksum;
        EXPECT_EQ(Files().GetFileCRC32("fay", row.path, row.start, row.end, "/", checksum),
                  row.result);
        if (row.result == 1) {
            EXPECT_EQ(checksum, row.checksum);
        }
    }
}

}  // namespace
