#include "config/log_line.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "config/install_dir_fixture.h"

namespace {

// Monday 6 January 2025, 09:03:07.
std::tm monday_morning() {
    std::tm local{};
    local.tm_year = 125;
    local.tm_mon = 0;
    local.tm_mday = 6;
    local.tm_wday = 1;
    local.tm_hour = 9;
    local.tm_min = 3;
    local.tm_sec = 7;
    return local;
}

}  // namespace

TEST(LogLine, TimeStampHasFixedEnglishNames) {
    EXPECT_EQ(g_LogTimeStamp(monday_morning()), "Mon, 06 Jan 2025 09:03:07 ");
    std::tm december = monday_morning();
    december.tm_mon = 11;
    december.tm_wday = 6;
    december.tm_mday = 27;
    december.tm_hour = 23;
    EXPECT_EQ(g_LogTimeStamp(december), "Sat, 27 Dec 2025 23:03:07 ");
}

TEST(LogLine, Line) {
    struct Row {
        const char* name;
        int category;
        std::string text;
        std::string expected_message;
    };
    const Row rows[] = {
        {"two-digit category", 7, "hello", "hello"},
        {"long category", 123, "x", "x"},
        {"negative category", -1, "x", "x"},
        {"cut to 512 bytes", 2, std::string(600, 'a'), std::string(512, 'a')},
        {"CR LF cannot start a line", 1, "bob\r\n[01] Mon, 06 Jan 2025 admin logged in",
         "bob\\r\\n[01] Mon, 06 Jan 2025 admin logged in"},
        {"other control bytes", 1,
         std::string("a\tb\x01"
                     "c\x7f"
                     "d\0e",
                     9),
         "a\\tb\\x01c\\x7Fd\\x00e"},
        {"UTF-8 unchanged", 1, "caf\xc3\xa9", "caf\xc3\xa9"},
        {"cut before escaping", 1, std::string(511, 'a') + "\r\n", std::string(511, 'a') + "\\r"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CStdStr line = g_MakeLogLine(row.category, row.text, monday_morning());
        CStdStr prefix;
        prefix.Format("[%02d] Mon, 06 Jan 2025 09:03:07 ", row.category);
        EXPECT_EQ(line, prefix + row.expected_message + "\r\n");
    }
}

TEST(LogLine, FileNamePlaceholders) {
    struct Row {
        const char* name;
        const char* pattern;
        bool two_digit_fields;
        const char* expected;
    };
    const Row rows[] = {
        {"system default", "System-%Y-%M-%D.log", false, "System-2025-1-6.log"},
        {"every occurrence", "%D%D", false, "66"},
        {"%MM is not known outside the domain log", "%MM.log", false, "1M.log"},
        {"domain two-digit fields", "%Y%MM%DD-%HH.log", true, "20250106-09.log"},
        {"domain short fields", "%Y-%M-%D.log", true, "2025-1-6.log"},
        {"no placeholder", "plain.log", true, "plain.log"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_ExpandLogFileName(row.pattern, monday_morning(), row.two_digit_fields),
                  row.expected);
    }
}

TEST(LogLine, SafeFileNames) {
    struct Row {
        const char* name;
        bool safe;
    };
    const Row rows[] = {
        {"System-2025-1-6.log", true}, {"a.b.log", true},    {"", false},
        {"../evil.log", false},        {"sub/a.log", false}, {"..", false},
        {"/etc/passwd", false},        {"x..log", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(g_IsSafeLogFileName(row.name), row.safe);
    }
}

class LogFileAppend : public InstallDirTest {
protected:
    void SetUp() override {
        InstallDirTest::SetUp();
        boost::filesystem::create_directories(Path("Log/Test"));
        spec_.Enabled = true;
        spec_.Directory = "Log/Test";
        spec_.FileName = "T-%Y-%M-%D.log";
        spec_.DefaultFileName = "Default-%Y.log";
    }

    CLogFileSpec spec_;
};

TEST_F(LogFileAppend, AppendsAndCreatesPrivateFiles) {
    EXPECT_TRUE(g_AppendLogFile(spec_, "one\r\n", monday_morning()));
    EXPECT_TRUE(g_AppendLogFile(spec_, "two\r\n", monday_morning()));
    const std::string path = Path("Log/Test/T-2025-1-6.log");
    EXPECT_EQ(ReadFile(path), "one\r\ntwo\r\n");
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LogFileAppend, SwitchOffWritesNothing) {
    spec_.Enabled = false;
    EXPECT_FALSE(g_AppendLogFile(spec_, "one\r\n", monday_morning()));
    EXPECT_FALSE(boost::filesystem::exists(Path("Log/Test/T-2025-1-6.log")));
}

TEST_F(LogFileAppend, SizeCapIsTestedBeforeTheWrite) {
    spec_.MaxSizeKB = 1;
    const std::string path = Path("Log/Test/T-2025-1-6.log");
    WriteFile(path, std::string(1024, 'x'));
    EXPECT_TRUE(g_AppendLogFile(spec_, "crossing\r\n", monday_morning()));
    EXPECT_EQ(ReadFile(path).size(), 1034u);
    EXPECT_FALSE(g_AppendLogFile(spec_, "dropped\r\n", monday_morning()));
    EXPECT_EQ(ReadFile(path).size(), 1034u);
    // A new day names a new file.
    std::tm next_day = monday_morning();
    next_day.tm_mday = 7;
    EXPECT_TRUE(g_AppendLogFile(spec_, "next\r\n", next_day));
}

TEST_F(LogFileAppend, LinesThatDoNotFitAreNotWrittenInPart) {
    const std::string path = Path("Log/Test/T-2025-1-6.log");
    WriteFile(path, "first\r\n");
    // The file may grow to 12 bytes, as on a disk that fills: the next run of lines does not fit.
    struct rlimit normal {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &normal), 0);
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit small = normal;
    small.rlim_cur = 12;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const bool written = g_AppendLogFile(spec_, "second\r\nthird\r\n", monday_morning());
    ::setrlimit(RLIMIT_FSIZE, &normal);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_FALSE(written);
    EXPECT_EQ(ReadFile(path), "first\r\n");
    // Nothing goes to the installation directory instead.
    EXPECT_FALSE(boost::filesystem::exists(Path("T-2025-1-6.log")));
    EXPECT_TRUE(g_AppendLogFile(spec_, "fourth\r\n", monday_morning()));
    EXPECT_EQ(ReadFile(path), "first\r\nfourth\r\n");
}

TEST_F(LogFileAppend, DirectoryAtThePathDiscards) {
    boost::filesystem::create_directories(Path("Log/Test/T-2025-1-6.log"));
    EXPECT_FALSE(g_AppendLogFile(spec_, "one\r\n", monday_morning()));
    EXPECT_FALSE(boost::filesystem::exists(Path("T-2025-1-6.log")));
}

TEST_F(LogFileAppend, MissingDirectoryFallsBackToInstallationDirectory) {
    spec_.Directory = "Log/Missing";
    EXPECT_TRUE(g_AppendLogFile(spec_, "one\r\n", monday_morning()));
    EXPECT_EQ(ReadFile(Path("T-2025-1-6.log")), "one\r\n");
}

TEST_F(LogFileAppend, NameLeavingTheDirectoryTakesTheDefaultName) {
    const char* names[] = {"../escaped.log", "../../%Y.log", "sub/x.log", ""};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        spec_.FileName = name;
        EXPECT_TRUE(g_AppendLogFile(spec_, "line\r\n", monday_morning()));
    }
    EXPECT_EQ(ReadFile(Path("Log/Test/Default-2025.log")), "line\r\nline\r\nline\r\nline\r\n");
    EXPECT_FALSE(boost::filesystem::exists(Path("Log/escaped.log")));
    EXPECT_FALSE(boost::filesystem::exists(Path("2025.log")));
}

TEST_F(LogFileAppend, PlantedLinkIsNotFollowed) {
    const std::string target = Path("target.txt");
    WriteFile(target, "keep");
    ASSERT_EQ(::symlink(target.c_str(), Path("Log/Test/T-2025-1-6.log").c_str()), 0);
    g_AppendLogFile(spec_, "line\r\n", monday_morning());
    EXPECT_EQ(ReadFile(target), "keep");
}

TEST_F(LogFileAppend, CreatesLogDirectories) {
    ASSERT_TRUE(g_CreateLogDirectory("Domains/example", 0700));
    struct stat info {};
    ASSERT_EQ(::stat(Path("Log/Domains/example").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    WriteFile(Path("Log/Blocked"), "a file in the way");
    EXPECT_FALSE(g_CreateLogDirectory("Blocked", 0700));
}
