/*
 * Tests one domain's log from the adding of a line to reading a past day back. A line goes to the
 * screen buffer and to a queue, each subject to its category's switch in the domain's option
 * store, and the writer timer or Close() puts the queue in the day's file, within a size cap. A
 * compression pass zips files older than a day, and the day functions read plain and zipped files
 * alike. The service runs on its own thread, so tests either keep the timers quiet and close the
 * log before looking at the file, or poll with WaitFor.
 */
#include "config/domain_log.h"

// libzip's header by its full path: minizip's directory on the include path has a zip.h too.
#include <zip.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "config/domain_fixture.h"
#include "config/option_manager.h"

namespace fs = boost::filesystem;

namespace {

// Ends a log with Close() instead of delete. Close() writes the queued lines before it returns, so
// a test can read the file as soon as the handle's scope ends.
struct CloseLog {
    void operator()(CDomainLog* log) const { log->Close(); }
};
using LogHandle = std::unique_ptr<CDomainLog, CloseLog>;

// Neither timer fires during the test unless it asks for it.
CDomainLog::Timing QuietTiming() {
    // An hour is far longer than a test, so what reaches the file comes from Close(), and files
    // are zipped where a test calls CompressLogFiles(). Tests of a timer shorten just that period.
    CDomainLog::Timing timing;
    timing.WriterPeriod = std::chrono::hours(1);
    timing.FirstCompression = std::chrono::hours(1);
    timing.ClosePoll = std::chrono::milliseconds(5);
    return timing;
}

// Counts line ends, so text after the last CRLF is left out. The search goes on two characters
// further, past the pair it found.
size_t CountLines(const std::string& text) {
    size_t count = 0;
    for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", at + 2)) {
        ++count;
    }
    return count;
}

// The content of one entry of a zip archive; "<missing>" when the archive or entry is absent.
std::string ZipEntry(const std::string& archive_path, const std::string& entry) {
    int error = 0;
    zip_t* archive = zip_open(archive_path.c_str(), ZIP_RDONLY, &error);
    if (!archive) {
        return "<missing>";
    }
    std::string content = "<missing>";
    zip_stat_t info;
    if (zip_stat(archive, entry.c_str(), 0, &info) == 0) {
        if (zip_file_t* file = zip_fopen(archive, entry.c_str(), 0)) {
            content.assign(info.size, '\0');
            const zip_int64_t read = zip_fread(file, content.data(), info.size);
            content.resize(read < 0 ? 0 : static_cast<size_t>(read));
            zip_fclose(file);
        }
    }
    zip_discard(archive);
    return content;
}

// Returns nothing because the ASSERT macros work only in functions returning void. A failure ends
// this helper, not the test that called it.
void MakeZip(const std::string& archive_path, const std::string& entry, const std::string& text) {
    int error = 0;
    zip_t* archive = zip_open(archive_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    static std::vector<std::string> keep;  // the buffer must live until zip_close
    keep.push_back(text);
    // The last argument of 0 leaves the buffer with the caller: libzip reads it at zip_close and
    // does not free it.
    zip_source_t* source = zip_source_buffer(archive, keep.back().data(), keep.back().size(), 0);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(zip_file_add(archive, entry.c_str(), source, 0), 0);
    ASSERT_EQ(zip_close(archive), 0);
}

class DomainLogTest : public DomainInstallTest {
protected:
    // The base comes first: it makes the installation directory and names the loaded domains
    // before the option store is made.
    void SetUp() override {
        DomainInstallTest::SetUp();
        CMultiBase<COptionManager>::createinstance(kDomain);
    }
    void TearDown() override {
        // The log is released before the options it consults. The base comes last, as it waits for
        // the service to run out of work, which a log still holding a timer would prevent.
        CMultiBase<CDomainLog>::uninstance(kDomain);
        CMultiBase<COptionManager>::uninstance(kDomain);
        DomainInstallTest::TearDown();
    }

    // The log is made directly, outside the registry, so its life is that of the returned handle.
    LogHandle Make(const CDomainLog::Timing& timing = QuietTiming(), const char* domain = kDomain) {
        return LogHandle(new CDomainLog(domain, timing));
    }

    // Changes the store the log itself consults, so a switch also takes effect on a log that is
    // already open.
    void Set(int index, OptionValue value) {
        CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
        ASSERT_TRUE(options.valid());
        options->SetOption(index, value);
    }

    // Today's log file under the default name.
    std::string TodaysLog() const {
        const std::string name = g_ExpandLogFileName("%Y-%M-%D.log", g_LogLocalTimeNow(), true);
        return LogDir() + "/" + name;
    }

    void MakeOldFile(const std::string& name, std::time_t written, const std::string& text) {
        const std::string path = LogDir() + "/" + name;
        WriteFile(path, text);
        fs::last_write_time(path, written);
    }
};

TEST_F(DomainLogTest, EachCategoryGoesWhereItsSwitchesSay) {
    struct Row {
        const char* name;
        int category;
        int file_switch;  // -1: leave the options alone
        int screen_switch;
        bool on_screen;
        bool in_file;
    };
    // Categories run from 1 to 14; 0, 15 and -1 fall outside and reach neither screen nor file.
    const Row rows[] = {
        {"category 0", 0, -1, -1, false, false},
        {"category 15", 15, -1, -1, false, false},
        {"category -1", -1, -1, -1, false, false},
        {"message, both on by default", 1, -1, -1, true, true},
        {"FTP command, screen only", 3, 0, 1, true, false},
        {"FTP response, file only", 4, 1, 0, false, true},
        {"other error, both off", 14, 0, 0, false, false},
    };
    // All rows share one daily file, so each needs a text of its own to search for.
    int serial = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.file_switch >= 0) {
            // Both switches of a category lie two places after those of the category before:
            // category 1 has offset 0, category 3 has 2 * (3 - 1) = 4.
            const int offset = 2 * (row.category - 1);
            Set(DomainOption::Message_Log_File_Enable + offset, row.file_switch);
            Set(DomainOption::Message_Log_Scrn_Enable + offset, row.screen_switch);
        }
        const std::string text = "entry-" + std::to_string(++serial);
        {
            LogHandle log = Make();
            log->AddLog(row.category, text);
            const std::string screen = log->GetAllLog();
            EXPECT_EQ(screen.find(text) != std::string::npos, row.on_screen) << screen;
            if (row.on_screen) {
                char prefix[16];
                snprintf(prefix, sizeof(prefix), "[%02d] ", row.category);
                EXPECT_EQ(screen.rfind(prefix, 0), 0u);
                EXPECT_EQ(screen.substr(screen.size() - text.size() - 2), text + "\r\n");
            }
        }
        EXPECT_EQ(ReadFile(TodaysLog()).find(text) != std::string::npos, row.in_file);
    }
}

TEST_F(DomainLogTest, ScreenBufferKeepsTheLatestLinesUntilCleared) {
    Set(DomainOption::Message_Log_File_Enable, 0);
    LogHandle log = Make();
    for (int line = 1; line <= 4098; ++line) {
        log->AddLog(DOMAIN_LOG_MESSAGE, "line " + std::to_string(line));
    }
    const std::string screen = log->GetAllLog();
    EXPECT_EQ(CountLines(screen), 4097u);
    EXPECT_NE(screen.substr(0, screen.find("\r\n") + 2).find("line 2\r\n"), std::string::npos);
    EXPECT_EQ(screen.find("line 1\r\n"), std::string::npos);
    log->ClearScreenLog();
    EXPECT_EQ(log->GetAllLog(), "");
}

TEST_F(DomainLogTest, WebLinesCarryTheSessionId) {
    struct Row {
        long id;
        const char* expected;
    };
    // The id is padded to seven digits, not cut to them: 42 becomes 0000042 and an eight-digit id
    // stays whole. The negative id -1 is shown as zero.
    const Row rows[] = {
        {-1, "(0000000) page"},
        {42, "(0000042) page"},
        {12345678, "(12345678) page"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expected);
        LogHandle log = Make();
        log->AddWebLog(DOMAIN_LOG_WEB_COMMAND, "page", row.id);
        EXPECT_NE(log->GetAllLog().find(std::string("[05] ")), std::string::npos);
        EXPECT_NE(log->GetAllLog().find(std::string(row.expected) + "\r\n"), std::string::npos);
    }
}

// A file read at start-up before the domain's options may report a fault: the line waits for
// the options instead of being dropped, and only a bounded number wait.
TEST_F(DomainLogTest, LinesBeforeTheOptionsWaitForThem) {
    loaded_.insert("other");
    LogHandle log = Make(QuietTiming(), "other");
    // Of the 100 lines the first 64 are held and the other 36 dropped. With the line added after
    // the options arrive that makes 65, the held ones first.
    for (int line = 1; line <= 100; ++line) {
        log->AddLog(DOMAIN_LOG_MESSAGE, "early " + std::to_string(line));
    }
    EXPECT_EQ(log->GetAllLog(), "");
    CMultiBase<COptionManager>::createinstance("other");
    // This call finds the options and brings the waiting lines in ahead of its own.
    log->AddLog(DOMAIN_LOG_MESSAGE, "later");
    const std::string screen = log->GetAllLog();
    CMultiBase<COptionManager>::uninstance("other");
    EXPECT_EQ(CountLines(screen), 65u) << screen;
    EXPECT_LT(screen.find("early 1\r\n"), screen.find("early 64\r\n"));
    EXPECT_LT(screen.find("early 64\r\n"), screen.find("later\r\n"));
    EXPECT_EQ(screen.find("early 65\r\n"), std::string::npos);
}

TEST_F(DomainLogTest, WriterAppendsOnlyTheCategoriesSwitchedOn) {
    Set(DomainOption::FTP_Command_Log_File_Enable, 0);
    CDomainLog::Timing timing = QuietTiming();
    timing.WriterPeriod = std::chrono::milliseconds(20);
    LogHandle log = Make(timing);
    log->AddLog(DOMAIN_LOG_FTP_COMMAND, "USER anonymous");
    log->AddLog(DOMAIN_LOG_FTP_RESPONSE, "331 Password required");
    log->AddLog(DOMAIN_LOG_SECURITY, "blocked 10.0.0.1");
    // This line was queued last, so once it is in the file the absence of the FTP command is
    // final.
    ASSERT_TRUE(
        WaitFor([&] { return ReadFile(TodaysLog()).find("blocked") != std::string::npos; }));
    const std::string file = ReadFile(TodaysLog());
    EXPECT_EQ(file.find("USER anonymous"), std::string::npos);
    const size_t response = file.find("[04] ");
    ASSERT_NE(response, std::string::npos);
    // The file keeps the order of the calls, not that of the category numbers.
    EXPECT_LT(response, file.find("[02] "));
    EXPECT_EQ(CountLines(file), 2u);
    EXPECT_EQ(FileMode(TodaysLog()), 0600u);
    // The screen still shows the command.
    EXPECT_NE(log->GetAllLog().find("USER anonymous"), std::string::npos);
}

TEST_F(DomainLogTest, FileSwitchOffDropsTheQueuedLines) {
    Set(DomainOption::Enable_Logfile, 0);
    CDomainLog::Timing timing = QuietTiming();
    timing.WriterPeriod = std::chrono::milliseconds(10);
    LogHandle log = Make(timing);
    log->AddLog(DOMAIN_LOG_MESSAGE, "while off");
    // Ten writer periods, time enough for the line to be dropped while the switch is off; still
    // queued, it would be written once the switch is on.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(TodaysLog()));
    EXPECT_NE(log->GetAllLog().find("while off"), std::string::npos);

    Set(DomainOption::Enable_Logfile, 1);
    log->AddLog(DOMAIN_LOG_MESSAGE, "while on");
    // The file may exist a moment before its line is in it.
    ASSERT_TRUE(WaitFor([&] {
        return fs::exists(TodaysLog()) &&
               ReadFile(TodaysLog()).find("while on") != std::string::npos;
    }));
    const std::string file = ReadFile(TodaysLog());
    EXPECT_EQ(file.find("while off"), std::string::npos);
}

TEST_F(DomainLogTest, LinesStillQueuedAtCloseAreWritten) {
    {
        LogHandle log = Make();
        log->AddLog(DOMAIN_LOG_MESSAGE, "first");
        log->AddLog(DOMAIN_LOG_SECURITY, "second");
        // The writer's first turn is an hour away, so Close() alone writes these lines.
        EXPECT_FALSE(fs::exists(TodaysLog()));
    }
    std::string file = ReadFile(TodaysLog());
    ASSERT_NE(file.find("first"), std::string::npos);
    EXPECT_LT(file.find("first"), file.find("second"));

    // The same through the registry, as the domain manager releases a domain.
    CMultiBase<CDomainLog>::createinstance(kDomain);
    {
        CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(kDomain));
        ASSERT_TRUE(log.valid());
        log->AddLog(DOMAIN_LOG_OTHER_ERROR, "at release");
    }
    CMultiBase<CDomainLog>::uninstance(kDomain);
    file = ReadFile(TodaysLog());
    EXPECT_NE(file.find("[14] "), std::string::npos);
    EXPECT_NE(file.find("at release"), std::string::npos);
}

// Past the cap only the lines their callers mark exempt go in: a security line is not kept for
// its category alone, since a client that connects and leaves makes such lines at will.
TEST_F(DomainLogTest, AFileFullToItsCapTakesOnlyExemptLines) {
    Set(DomainOption::Logfile_Maxsize, 4);
    {
        LogHandle log = Make();
        // Make() comes first because it creates the log directory. The 4060 bytes and CRLF leave
        // 34 of the cap's 4096, while even the shortest line here, last, takes 31 for its prefix,
        // 4 for its text and 2 for its end.
        WriteFile(TodaysLog(), std::string(4060, 'x') + "\r\n");
        log->AddLog(DOMAIN_LOG_FTP_COMMAND, "flood line");
        log->AddLog(DOMAIN_LOG_SECURITY, "Connected from 10.0.0.9 (local address 10.0.0.1)");
        log->AddLog(DOMAIN_LOG_SECURITY, "IP address:10.0.0.9 is blocked for 120 seconds.",
                    CDomainLog::Cap::Exempt, CLogOwner::Address("10.0.0.9"));
        log->AddLog(DOMAIN_LOG_FTP_COMMAND, "another flood line");
        log->AddLog(DOMAIN_LOG_FTP_RESPONSE, "230 User alice logged in.", CDomainLog::Cap::Exempt,
                    CLogOwner::Account("alice"));
        log->AddLog(DOMAIN_LOG_MESSAGE, "last");
    }
    const std::string file = ReadFile(TodaysLog());
    EXPECT_EQ(file.find("flood line"), std::string::npos) << file;
    EXPECT_EQ(file.find("Connected from"), std::string::npos) << file;
    EXPECT_EQ(file.find("last"), std::string::npos) << file;
    // The note stands ahead of the first exempt line. The bound of 5 KB is a quarter above the
    // cap, as 20 KB is for the cap of 16 in the tests below.
    const size_t noted = file.find(
        "This log file reached its size cap of 4 KB; from here on only sign-ins, blocks, "
        "transfers, deletions and renames are written to it, each account and address up to its "
        "share, up to 5 KB.");
    ASSERT_NE(noted, std::string::npos) << file;
    const size_t blocked = file.find("[02] ");
    ASSERT_NE(blocked, std::string::npos) << file;
    EXPECT_LT(noted, blocked);
    EXPECT_LT(blocked, file.find("[04] "));
    EXPECT_EQ(CountLines(file), 4u) << file;
}

// One account's flood of exempt lines, as from sign-ins in a loop, takes its share of the room
// past the cap and no more: another account's sign-in after it still goes in, and the log's
// close counts what the flood left out.
TEST_F(DomainLogTest, OneAccountTakesItsShareOfTheRoomPastTheCap) {
    Set(DomainOption::Logfile_Maxsize, 16);
    {
        LogHandle log = Make();
        // The file starts exactly at its cap of 16384 bytes. Without a share, 200 lines of 53
        // bytes would use up the 4096 between cap and hard bound before the other account's line
        // came.
        WriteFile(TodaysLog(), std::string(16 * 1024, 'x'));
        for (int i = 0; i < 200; ++i) {
            log->AddLog(DOMAIN_LOG_SECURITY, "User demo logged in.", CDomainLog::Cap::Exempt,
                        CLogOwner::Account("demo"));
        }
        log->AddWebLog(DOMAIN_LOG_WEB_COMMAND, "User bob logged in.", 7, CDomainLog::Cap::Exempt,
                       CLogOwner::Account("bob"));
    }
    const std::string file = ReadFile(TodaysLog());
    EXPECT_LE(static_cast<int64_t>(file.size()), g_LogFileBound(16));
    size_t demo = 0;
    // The closing count names the account without the word User before it, so this search finds
    // only sign-in lines.
    for (size_t at = file.find("User demo"); at != std::string::npos;
         at = file.find("User demo", at + 1)) {
        ++demo;
    }
    EXPECT_GT(demo, 0u);
    EXPECT_LT(demo, 20u);
    EXPECT_NE(file.find("(0000007) User bob logged in."), std::string::npos) << file;
    // Each line is either written or counted, so the two numbers must add up to 200.
    const std::string counted =
        std::to_string(200 - demo) +
        " more lines of the account demo were left out past the cap: its share was "
        "used up.";
    EXPECT_NE(file.find(counted), std::string::npos) << file;
}

// Exempt lines stop at the hard bound with a note; only the count of what they left out
// follows it.
TEST_F(DomainLogTest, ExemptLinesStopAtTheHardBound) {
    Set(DomainOption::Logfile_Maxsize, 16);
    {
        LogHandle log = Make();
        // Filled by the lines of the day, all but the room of the notes and a line or two.
        const size_t notes =
            g_MakeLogLine(1,
                          "This log file reached its hard bound of 20 KB; its later lines are "
                          "left out.")
                .size() +
            g_MakeLogLine(1,
                          "18446744073709551615 more lines of other accounts and addresses "
                          "were left out past the cap.")
                .size();
        // The two notes are measured as they will be written, the second with the largest 64-bit
        // count, so about 100 bytes remain for other lines under the bound of 20480.
        WriteFile(TodaysLog(), std::string(20 * 1024 - notes - 100, 'x'));
        // Every line has an account of its own, so it is the hard bound that stops them and not
        // one account's used-up share.
        for (int i = 0; i < 400; ++i) {
            log->AddLog(DOMAIN_LOG_SECURITY, "User u" + std::to_string(i) + " logged in.",
                        CDomainLog::Cap::Exempt, CLogOwner::Account("u" + std::to_string(i)));
        }
    }
    const std::string file = ReadFile(TodaysLog());
    EXPECT_LE(static_cast<int64_t>(file.size()), g_LogFileBound(16));
    const std::string note =
        "This log file reached its hard bound of 20 KB; its later lines are left out.\r\n";
    const size_t noted = file.find(note);
    ASSERT_NE(noted, std::string::npos) << file;
    const std::string after = file.substr(noted + note.size());
    EXPECT_EQ(CountLines(after), 1u) << after;
    EXPECT_NE(after.find(" more lines of other accounts and addresses were left out past the "
                         "cap.\r\n"),
              std::string::npos)
        << after;
}

TEST_F(DomainLogTest, FileNameTakesTheTwoDigitPlaceholders) {
    Set(DomainOption::Logfile_Name, CStdStr("%Y%MM%DD-%HH.log"));
    // The hour may turn while the log is written, so the names of the moments before and after are
    // both accepted.
    const std::tm before = g_LogLocalTimeNow();
    {
        LogHandle log = Make();
        log->AddLog(DOMAIN_LOG_MESSAGE, "hourly");
    }
    const std::tm after = g_LogLocalTimeNow();
    char expected[2][64];
    for (int i = 0; i < 2; ++i) {
        const std::tm& at = i == 0 ? before : after;
        snprintf(expected[i], sizeof(expected[i]), "%d%02d%02d-%02d.log", at.tm_year + 1900,
                 at.tm_mon + 1, at.tm_mday, at.tm_hour);
    }
    EXPECT_TRUE(fs::exists(LogDir() + "/" + expected[0]) ||
                fs::exists(LogDir() + "/" + expected[1]))
        << expected[0];
}

TEST_F(DomainLogTest, CompressionZipsLogsOlderThanADay) {
    LogHandle log = Make();
    const std::time_t now = std::time(nullptr);
    const std::time_t two_days = now - 2 * 86400;
    MakeOldFile("old.log", two_days, "old lines\r\n");
    // Only a file older than a day is zipped: 86401 seconds is old enough, exactly 86400 is not.
    MakeOldFile("just.log", now - 86401, "just\r\n");
    MakeOldFile("edge.log", now - 86400, "edge\r\n");
    MakeOldFile("fresh.log", now, "fresh\r\n");
    MakeOldFile("UPPER.LOG", two_days, "x");
    MakeOldFile("notes.txt", two_days, "x");
    MakeOldFile("keep.zip", two_days, "x");
    MakeOldFile("taken.log", two_days, "taken\r\n");
    // An archive name in use is not written over; the log goes to the next free name, with -1
    // before .zip.
    MakeOldFile("taken.log.zip", two_days, "not ours");

    ASSERT_TRUE(log->CompressLogFiles());
    // If the clock has moved on a second, edge.log may have been 86401 seconds old and rightly
    // zipped, so it is checked only when the clock has not moved.
    const bool same_second = std::time(nullptr) == now;

    const std::string dir = LogDir() + "/";
    EXPECT_EQ(ZipEntry(dir + "old.log.zip", "old.log"), "old lines\r\n");
    EXPECT_FALSE(fs::exists(dir + "old.log"));
    EXPECT_EQ(FileMode(dir + "old.log.zip"), 0600u);
    EXPECT_EQ(ZipEntry(dir + "just.log.zip", "just.log"), "just\r\n");
    EXPECT_FALSE(fs::exists(dir + "just.log"));
    if (same_second) {
        EXPECT_TRUE(fs::exists(dir + "edge.log")) << "exactly a day old stays";
        EXPECT_FALSE(fs::exists(dir + "edge.log.zip"));
    }
    EXPECT_TRUE(fs::exists(dir + "fresh.log"));
    for (const char* untouched : {"UPPER.LOG", "notes.txt", "keep.zip"}) {
        SCOPED_TRACE(untouched);
        EXPECT_EQ(ReadFile(dir + untouched), "x");
        EXPECT_FALSE(fs::exists(dir + untouched + ".zip"));
    }
    EXPECT_EQ(ReadFile(dir + "taken.log.zip"), "not ours");
    EXPECT_EQ(ZipEntry(dir + "taken.log-1.zip", "taken.log"), "taken\r\n");
    EXPECT_FALSE(fs::exists(dir + "taken.log"));
}

TEST_F(DomainLogTest, CompressionStopsWhenEveryArchiveNameIsTaken) {
    LogHandle log = Make();
    const std::string dir = LogDir() + "/";
    MakeOldFile("full.log", std::time(nullptr) - 2 * 86400, "full\r\n");
    // The plain archive name and the numbers 1 to 20 make 21 names, all taken, so the log stays as
    // it is and no archive numbered 21 appears.
    MakeZip(dir + "full.log.zip", "other", "o");
    for (int number = 1; number <= 20; ++number) {
        MakeZip(dir + "full.log-" + std::to_string(number) + ".zip", "full.log", "earlier");
    }
    ASSERT_TRUE(log->CompressLogFiles());
    EXPECT_EQ(ReadFile(dir + "full.log"), "full\r\n");
    EXPECT_EQ(ZipEntry(dir + "full.log-20.zip", "full.log"), "earlier");
    EXPECT_FALSE(fs::exists(dir + "full.log-21.zip"));
}

TEST_F(DomainLogTest, CompressionSwitchOffLeavesOldLogs) {
    Set(DomainOption::Logfile_Compress, 0);
    LogHandle log = Make();
    MakeOldFile("old.log", std::time(nullptr) - 2 * 86400, "old\r\n");
    // Switched off, the pass has nothing to do and reports success.
    EXPECT_TRUE(log->CompressLogFiles());
    EXPECT_TRUE(fs::exists(LogDir() + "/old.log"));
    EXPECT_FALSE(fs::exists(LogDir() + "/old.log.zip"));
}

TEST_F(DomainLogTest, CompressionTimerZipsATwoDayOldLog) {
    fs::create_directories(LogDir());
    MakeOldFile("2025-1-6.log", std::time(nullptr) - 2 * 86400, "january\r\n");
    CDomainLog::Timing timing = QuietTiming();
    timing.FirstCompression = std::chrono::milliseconds(10);
    LogHandle log = Make(timing);
    const std::string archive = LogDir() + "/2025-1-6.log.zip";
    // The plain file goes only once its archive is complete, so its absence means the archive can
    // be read.
    ASSERT_TRUE(WaitFor([&] { return !fs::exists(LogDir() + "/2025-1-6.log"); }));
    EXPECT_EQ(ZipEntry(archive, "2025-1-6.log"), "january\r\n");
}

TEST_F(DomainLogTest, WithoutItsDirectoryTheLogKeepsOnlyTheScreen) {
    // A plain file under the name Log keeps the log from making its directory.
    WriteFile(Path("Log"), "a file where the directory should be");
    {
        LogHandle log = Make();
        log->AddLog(DOMAIN_LOG_MESSAGE, "screen only");
        EXPECT_NE(log->GetAllLog().find("screen only"), std::string::npos);
    }
    // Nothing was queued, so nothing fell back to the installation directory either.
    const std::string name = g_ExpandLogFileName("%Y-%M-%D.log", g_LogLocalTimeNow(), true);
    const std::string fallback = Path(name);
    EXPECT_FALSE(fs::exists(fallback));
}

// Lines "[01] <n> <word>" of the given numbers, each about 60 bytes.
std::string NumberedLines(int from, int to, const char* word) {
    // The first number is included and the last is not, so the ranges 0 to 1500 and 1500 to 3000
    // join without a gap or repeat.
    std::string text;
    for (int number = from; number < to; ++number) {
        text += "[01] Mon, 07 Dec 2026 10:00:00 line " + std::to_string(number) + " " + word +
                " .........................\r\n";
    }
    return text;
}

TEST_F(DomainLogTest, DaysComeFromTheLogFileNamesPlainOrZipped) {
    struct Row {
        const char* name;
        const char* pattern;
        std::vector<std::string> files;
        std::vector<std::string> days;
    };
    // Days come newest first and once each, though 1 December has two hourly files. Names that
    // give no real date or hour are passed over: month 13, 30 February, hour 24, a name with an x
    // before it, or a date with too few digits.
    const Row rows[] = {
        {"default name",
         "%Y-%M-%D.log",
         {"2026-12-1.log", "2026-11-30.log.zip", "2026-11-29.log-3.zip", "notes.txt",
          "2026-13-1.log", "2026-2-30.log", "2026-12-01.log", "x2026-12-2.log"},
         {"2026-12-01", "2026-11-30", "2026-11-29"}},
        {"hourly two-digit name",
         "ftp-%Y%MM%DD-%HH.log",
         {"ftp-20261201-00.log", "ftp-20261201-13.log", "ftp-20261202-07.log.zip",
          "ftp-20261203-24.log", "ftp-2026121-07.log"},
         {"2026-12-02", "2026-12-01"}},
        // Files of the default name stay readable after the option named another one.
        {"changed name",
         "site-%Y%MM%DD.txt",
         {"site-20261205.txt", "2026-12-4.log"},
         {"2026-12-05", "2026-12-04"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(LogDir());
        fs::create_directories(LogDir());
        for (const std::string& file : row.files) {
            WriteFile(LogDir() + "/" + file, "x\r\n");
        }
        CLogFileSpec spec;
        spec.FileName = row.pattern;
        spec.DefaultFileName = "%Y-%M-%D.log";
        spec.TwoDigitFields = true;
        EXPECT_EQ(g_ListLogDays(LogDir() + "/", spec), row.days);
    }
    // A link is no log file, whatever its name.
    fs::create_symlink("/etc/hostname", LogDir() + "/2026-12-9.log");
    CLogFileSpec spec;
    spec.FileName = spec.DefaultFileName = "%Y-%M-%D.log";
    spec.TwoDigitFields = true;
    // The last row's files are still there; with only the default name in the spec its site file
    // no longer counts, and neither does the link.
    EXPECT_EQ(g_ListLogDays(LogDir() + "/", spec), std::vector<std::string>{"2026-12-04"});
    CLogWindow window;
    EXPECT_FALSE(g_ReadLogDay(LogDir() + "/", spec, "2026-12-09", 0, "", window));
}

TEST_F(DomainLogTest, ADayPagesBackThroughItsArchiveAndItsFile) {
    LogHandle log = Make();
    // The morning was zipped by the compression pass; the afternoon is in the plain file again.
    const std::string morning = NumberedLines(0, 1500, "morning");
    const std::string afternoon = NumberedLines(1500, 3000, "Afternoon");
    // The age of the file, not the day in its name, makes the pass zip it.
    MakeOldFile("2026-12-7.log", std::time(nullptr) - 2 * 86400, morning);
    ASSERT_TRUE(log->CompressLogFiles());
    ASSERT_TRUE(fs::exists(LogDir() + "/2026-12-7.log.zip"));
    // The day now has two files, the archive and a plain one, which are listed as one day and read
    // as one text, the archive first.
    WriteFile(LogDir() + "/2026-12-7.log", afternoon);
    EXPECT_EQ(log->ListLogDays(), std::vector<std::string>{"2026-12-07"});

    struct Row {
        const char* name;
        const char* filter;
        std::string expected;
    };
    const Row rows[] = {
        {"every line", "", morning + afternoon},
        {"filter in any letter case", "AFTERNOON", afternoon},
        {"filter on one line", "line 1499 ", NumberedLines(1499, 1500, "morning")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string gathered;
        // Zero asks for the end of the day. Each window's start is the next call's limit, and a
        // start of 0 means the beginning is reached.
        int64_t before = 0;
        int windows = 0;
        do {
            CLogWindow window;
            ASSERT_TRUE(log->ReadLogDay("2026-12-07", before, row.filter, window));
            // The size is that of the whole unpacked day, whatever the filter leaves out.
            EXPECT_EQ(window.size, static_cast<int64_t>(morning.size() + afternoon.size()));
            EXPECT_LE(window.text.size(), LOG_WINDOW_BYTES);
            ASSERT_TRUE(before == 0 || window.start < before) << "no progress";
            gathered = window.text + gathered;
            before = window.start;
            ASSERT_LT(++windows, 100);
        } while (before > 0);
        EXPECT_EQ(gathered, row.expected);
    }
}

TEST_F(DomainLogTest, AWindowReadsABoundedPartOfAHugeDay) {
    LogHandle log = Make();
    const std::string lines = NumberedLines(0, 60000, "busy");
    // The day must be more than two scans long, so that one window cannot reach its beginning.
    ASSERT_GT(lines.size(), 2 * LOG_SCAN_BYTES);
    WriteFile(LogDir() + "/2026-12-8.log", lines);
    // Nothing matches: the window stops after one scan instead of reading the whole day.
    CLogWindow window;
    ASSERT_TRUE(log->ReadLogDay("2026-12-08", 0, "no such text", window));
    EXPECT_EQ(window.text, "");
    EXPECT_GT(window.start, 0);
    EXPECT_LE(static_cast<int64_t>(lines.size()) - window.start,
              static_cast<int64_t>(LOG_SCAN_BYTES));
    // The next window goes on where this one stopped, from the start of a line.
    ASSERT_TRUE(log->ReadLogDay("2026-12-08", window.start, "", window));
    // The window holds whole lines at both ends, although the scan before it stopped at a byte
    // limit.
    EXPECT_EQ(window.text.substr(0, 5), "[01] ");
    EXPECT_EQ(window.text.substr(window.text.size() - 2), "\r\n");
}

TEST_F(DomainLogTest, OnlyACalendarDayNamesALogDay) {
    LogHandle log = Make();
    WriteFile(LogDir() + "/2026-12-7.log", "x\r\n");
    // Lies one directory up, where a day with ../ in it would lead if it were taken as part of a
    // path.
    WriteFile(Path("Log/Domains/2026-12-7.log"), "outside\r\n");
    // A day needs its two-digit form even though the file's own name has a single 7. The last
    // entry is a well-formed day without a file.
    for (const char* day : {"2026-12-07/../../2026-12-07", "../2026-12-07", "2026-12-7",
                            "2026-02-30", "2026-13-01", "2026-12-07 ", "", "2026-12-06"}) {
        SCOPED_TRACE(day);
        CLogWindow window;
        EXPECT_FALSE(log->ReadLogDay(day, 0, "", window));
    }
    EXPECT_TRUE(g_IsLogDay("2024-02-29"));
    EXPECT_FALSE(g_IsLogDay("2025-02-29"));
}

}  // namespace
