#include "config/log_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "config/install_dir_fixture.h"
#include "support/file_size_limit.h"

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

    bool Append(const std::string& text, const std::tm& local = monday_morning()) {
        return writer_.Append(spec_, {{text, false}}, local);
    }

    std::string DayFile() const { return Path("Log/Test/T-2025-1-6.log"); }

    CLogFileSpec spec_;
    CLogFileWriter writer_;
};

TEST_F(LogFileAppend, AppendsAndCreatesPrivateFiles) {
    EXPECT_TRUE(Append("one\r\n"));
    EXPECT_TRUE(Append("two\r\n"));
    EXPECT_EQ(ReadFile(DayFile()), "one\r\ntwo\r\n");
    struct stat info {};
    ASSERT_EQ(::stat(DayFile().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(LogFileAppend, SwitchOffWritesNothing) {
    spec_.Enabled = false;
    EXPECT_FALSE(Append("one\r\n"));
    EXPECT_FALSE(boost::filesystem::exists(DayFile()));
}

TEST_F(LogFileAppend, LinesThatDoNotFitAreNotWrittenInPart) {
    WriteFile(DayFile(), "first\r\n");
    // The file may grow to 12 bytes, as on a disk that fills: the next run of lines does not fit.
    bool written = true;
    {
        FileSizeLimit full(12);
        written = writer_.Append(spec_, {{"second\r\n"}, {"third\r\n"}}, monday_morning());
    }
    EXPECT_FALSE(written);
    EXPECT_EQ(ReadFile(DayFile()), "first\r\n");
    // Nothing goes to the installation directory instead.
    EXPECT_FALSE(boost::filesystem::exists(Path("T-2025-1-6.log")));
    // The next line written follows one that counts the lines lost and says why, once.
    const std::string lost =
        "[01] Mon, 06 Jan 2025 09:03:07 2 lines of this log could not be written before this "
        "one: File too large.\r\n";
    EXPECT_TRUE(Append("fourth\r\n"));
    EXPECT_TRUE(Append("fifth\r\n"));
    EXPECT_EQ(ReadFile(DayFile()), "first\r\n" + lost + "fourth\r\nfifth\r\n");
}

TEST_F(LogFileAppend, DirectoryAtThePathDiscards) {
    boost::filesystem::create_directories(DayFile());
    EXPECT_FALSE(Append("one\r\n"));
    EXPECT_FALSE(boost::filesystem::exists(Path("T-2025-1-6.log")));
}

TEST_F(LogFileAppend, MissingDirectoryFallsBackToInstallationDirectory) {
    spec_.Directory = "Log/Missing";
    EXPECT_TRUE(Append("one\r\n"));
    EXPECT_EQ(ReadFile(Path("T-2025-1-6.log")), "one\r\n");
}

TEST_F(LogFileAppend, NameLeavingTheDirectoryTakesTheDefaultName) {
    const char* names[] = {"../escaped.log", "../../%Y.log", "sub/x.log", ""};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        spec_.FileName = name;
        EXPECT_TRUE(Append("line\r\n"));
    }
    EXPECT_EQ(ReadFile(Path("Log/Test/Default-2025.log")), "line\r\nline\r\nline\r\nline\r\n");
    EXPECT_FALSE(boost::filesystem::exists(Path("Log/escaped.log")));
    EXPECT_FALSE(boost::filesystem::exists(Path("2025.log")));
}

TEST_F(LogFileAppend, PlantedLinkIsNotFollowed) {
    const std::string target = Path("target.txt");
    WriteFile(target, "keep");
    ASSERT_EQ(::symlink(target.c_str(), DayFile().c_str()), 0);
    Append("line\r\n");
    EXPECT_EQ(ReadFile(target), "keep");
}

namespace {

const char kCapNote[] = "This log file reached its size cap of 1 KB; its later lines are left out.";
const char kKeptCapNote[] =
    "This log file reached its size cap of 4 KB; from here on only sign-ins are written to it, "
    "each account and address up to its share, up to 5 KB.";
const char kBoundNote[] =
    "This log file reached its hard bound of 5 KB; its later lines are left out.";

std::string note_line(const char* text) { return g_MakeLogLine(1, text, monday_morning()); }

}  // namespace

TEST(LogFileBound, IsTheCapAndAQuarter) {
    EXPECT_EQ(g_LogFileBound(0), 0);
    EXPECT_EQ(g_LogFileBound(1), 1280);
    EXPECT_EQ(g_LogFileBound(1500), 1875 * 1024);
}

// Each line is held to the cap on its own, not a whole batch at once: a batch that would cross
// the cap stops at the first line that does not fit, and a note says so.
TEST_F(LogFileAppend, EachLineOfABatchIsHeldToTheCap) {
    spec_.MaxSizeKB = 1;
    WriteFile(DayFile(), std::string(1000, 'x'));
    const std::string fits(20, 'a');
    const std::string crossing(10, 'b');
    const std::string shorter(2, 'c');
    EXPECT_FALSE(writer_.Append(spec_, {{fits}, {crossing}, {shorter}}, monday_morning()));
    EXPECT_EQ(ReadFile(DayFile()), std::string(1000, 'x') + fits + note_line(kCapNote));
    // Once lines are left out at the cap, no later line goes in, short or not; the note is not
    // repeated.
    EXPECT_FALSE(Append(shorter));
    EXPECT_EQ(ReadFile(DayFile()).size(), 1020 + note_line(kCapNote).size());
    // A new day names a new file.
    std::tm next_day = monday_morning();
    next_day.tm_mday = 7;
    EXPECT_TRUE(Append("next\r\n", next_day));
    EXPECT_EQ(ReadFile(Path("Log/Test/T-2025-1-7.log")), "next\r\n");
}

TEST_F(LogFileAppend, WithoutACapEveryLineIsWritten) {
    WriteFile(DayFile(), std::string(4096, 'x'));
    EXPECT_TRUE(writer_.Append(spec_, {{"one\r\n"}, {"two\r\n", true}}, monday_morning()));
    EXPECT_EQ(ReadFile(DayFile()), std::string(4096, 'x') + "one\r\ntwo\r\n");
}

// Past the cap, kept lines of many owners go on, but not into the room of the other kinds of
// lines: the file stays below its bound.
TEST_F(LogFileAppend, KeptLinesOfManyOwnersGoOnButLeaveTheNewcomersRoom) {
    spec_.MaxSizeKB = 4;
    spec_.KeptPastCap = "sign-ins";
    WriteFile(DayFile(), std::string(4090, 'x'));
    const std::string kept(4, 'k');
    CLogFileLines lines{{std::string(30, 'o')}};
    for (size_t i = 0; i < 200; ++i) {
        lines.push_back({kept, true, CLogOwner::Account("user" + std::to_string(i))});
        lines.push_back({std::string(5, 'o')});
    }
    EXPECT_FALSE(writer_.Append(spec_, lines, monday_morning()));
    const std::string file = ReadFile(DayFile());
    const std::string head = std::string(4090, 'x') + note_line(kKeptCapNote);
    ASSERT_EQ(file.rfind(head, 0), 0u);
    const std::string past = file.substr(head.size());
    EXPECT_GT(past.size(), 0u);
    EXPECT_EQ(past, std::string(past.size(), 'k'));
    // Sign-ins take half of the room at most.
    const int64_t room = 5120 - note_line(kBoundNote).size() - 4096;
    EXPECT_LE(static_cast<int64_t>(past.size()), room / 2);
}

// A file that reaches its hard bound gets the closing note; nothing follows it but the count of
// the kept lines left out, for which room was set aside.
TEST_F(LogFileAppend, KeptLinesStopAtTheHardBound) {
    spec_.MaxSizeKB = 4;
    spec_.KeptPastCap = "sign-ins";
    const std::string bound_note = note_line(kBoundNote);
    const std::string summary = note_line(
        "18446744073709551615 more lines of other accounts and addresses were left out "
        "past the cap.");
    // Filled by the lines before, all but the room of the notes and one more line.
    const std::string filled(5120 - bound_note.size() - summary.size() - 2, 'x');
    WriteFile(DayFile(), filled);
    CLogFileLines lines;
    for (size_t i = 0; i < 200; ++i) {
        lines.push_back({"kkkk", true, CLogOwner::Account("user" + std::to_string(i))});
        lines.push_back({std::string(5, 'o')});
    }
    EXPECT_FALSE(writer_.Append(spec_, lines, monday_morning()));
    const std::string expected = filled + bound_note;
    EXPECT_EQ(ReadFile(DayFile()), expected);
    // Nothing follows the closing note, kept or not.
    EXPECT_FALSE(writer_.Append(spec_, {{"k\r\n", true}, {"o\r\n"}}, monday_morning()));
    EXPECT_EQ(ReadFile(DayFile()), expected);
    // But the kept lines left out are counted, and the count fits below the bound.
    writer_.Finish(monday_morning());
    EXPECT_EQ(ReadFile(DayFile()),
              expected + note_line("201 more lines of other accounts and addresses were left out "
                                   "past the cap."));
    EXPECT_LE(ReadFile(DayFile()).size(), 5120u);
}

// Whatever comes, in whatever batches, a capped file never passes its bound, also with the
// counts of what was left out; each note is written once.
TEST_F(LogFileAppend, AFloodNeverPassesTheBound) {
    struct Row {
        const char* name;
        bool kept_past_cap;
        int kept_every;  // every n-th line kept; 0 for none
        size_t batch;
        int owners;  // the kept lines take turns among this many accounts
    };
    const Row rows[] = {
        {"ordinary lines one at a time", false, 0, 1, 1},
        {"ordinary lines in large batches", false, 0, 500, 1},
        {"kept lines only", true, 1, 50, 300},
        {"every third line kept", true, 3, 7, 40},
        {"kept lines of one account", true, 2, 20, 1},
    };
    spec_.MaxSizeKB = 16;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        boost::filesystem::remove(DayFile());
        spec_.KeptPastCap = row.kept_past_cap ? "sign-ins" : "";
        CLogFileWriter writer;
        CLogFileLines batch;
        for (int i = 0; i < 3000; ++i) {
            const bool kept = row.kept_every != 0 && i % row.kept_every == 0;
            batch.push_back({g_MakeLogLine(2, "line " + std::to_string(i), monday_morning()), kept,
                             CLogOwner::Account("u" + std::to_string(i % row.owners))});
            if (batch.size() == row.batch) {
                writer.Append(spec_, batch, monday_morning());
                batch.clear();
            }
        }
        writer.Finish(monday_morning());
        const std::string file = ReadFile(DayFile());
        EXPECT_LE(static_cast<int64_t>(file.size()), g_LogFileBound(16));
        EXPECT_GT(file.size(), 16000u);
        const auto count = [&file](const std::string& text) {
            size_t found = 0;
            for (size_t at = file.find(text); at != std::string::npos;
                 at = file.find(text, at + 1)) {
                ++found;
            }
            return found;
        };
        EXPECT_EQ(count("reached its size cap"), row.kept_every == 1 ? 0u : 1u);
        // Whether the shares let kept lines fill the room up to the closing note depends on how
        // many owners share it.
        EXPECT_LE(count("reached its hard bound"), row.kept_past_cap ? 1u : 0u);
        EXPECT_EQ(count("were left out past the cap") > 0, row.kept_past_cap);
    }
}

// The count of the kept lines left out goes to the file they were left out of, once: when the
// next file begins, or when the log ends.
TEST_F(LogFileAppend, CountsOfLinesLeftOutGoToTheirOwnFileOnce) {
    spec_.MaxSizeKB = 16;
    spec_.KeptPastCap = "sign-ins";
    WriteFile(DayFile(), std::string(16 * 1024, 'x'));
    CLogFileLines flood;
    for (int i = 0; i < 100; ++i) {
        flood.push_back({std::string(98, 'd') + "\r\n", true, CLogOwner::Account("demo")});
    }
    EXPECT_FALSE(writer_.Append(spec_, flood, monday_morning()));
    const std::string monday = ReadFile(DayFile());
    const size_t written = (monday.size() - 16 * 1024) / 100;
    EXPECT_GT(written, 0u);
    EXPECT_LT(written, 10u);
    // Another account still has room.
    EXPECT_TRUE(writer_.Append(spec_, {{"alice\r\n", true, CLogOwner::Account("alice")}},
                               monday_morning()));
    std::tm tuesday = monday_morning();
    tuesday.tm_mday = 7;
    tuesday.tm_wday = 2;
    EXPECT_TRUE(writer_.Append(spec_, {{"next\r\n"}}, tuesday));
    // Dated when it is written.
    const std::string counted_tuesday =
        g_MakeLogLine(1,
                      std::to_string(100 - written) +
                          " more lines of the account demo were left out past "
                          "the cap: its share was used up.",
                      tuesday);
    EXPECT_EQ(ReadFile(DayFile()), monday + "alice\r\n" + counted_tuesday);
    EXPECT_EQ(ReadFile(Path("Log/Test/T-2025-1-7.log")), "next\r\n");
    writer_.Finish(tuesday);
    EXPECT_EQ(ReadFile(DayFile()), monday + "alice\r\n" + counted_tuesday);
    EXPECT_EQ(ReadFile(Path("Log/Test/T-2025-1-7.log")), "next\r\n");
}

// The notes belong to one file under one cap: a file replaced or cut short meanwhile is noted
// again, and a raised cap lets lines in again.
TEST_F(LogFileAppend, NotesStartAnewForAReplacedFileOrAChangedCap) {
    spec_.MaxSizeKB = 1;
    WriteFile(DayFile(), std::string(1020, 'x'));
    EXPECT_FALSE(Append(std::string(10, 'a')));
    WriteFile(DayFile(), std::string(1020, 'y'));
    EXPECT_FALSE(Append(std::string(10, 'a')));
    const std::string replaced = std::string(1020, 'y') + note_line(kCapNote);
    EXPECT_EQ(ReadFile(DayFile()), replaced);
    spec_.MaxSizeKB = 2;
    EXPECT_TRUE(Append("raised\r\n"));
    EXPECT_EQ(ReadFile(DayFile()), replaced + "raised\r\n");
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
