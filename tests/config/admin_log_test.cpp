/*
 * Drives the administrator log through its singleton and the I/O service. A line added goes to the
 * screen text at once and to a queue, which a timer writes to the day's file once a second while
 * RunIo runs the service; closing the singleton writes what is still queued. The option store
 * decides whether a batch reaches the file and how large the file may grow.
 */
#include "config/admin_log.h"

#include <sys/stat.h>

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "config/admin_option_manager.h"
#include "config/install_dir_fixture.h"
#include "config/log_line.h"

class AdminLogTest : public InstallDirTest {
protected:
    CAdminLog* log() { return CSingletonBase<CAdminLog>::instance(); }
    CAdminOptionManager* options() { return CSingletonBase<CAdminOptionManager>::instance(); }
    std::string LogFile() {
        return Path("Log/Admin/" +
                    g_ExpandLogFileName("Admin-%Y-%M-%D.log", g_LogLocalTimeNow(), false));
    }
};

TEST_F(AdminLogTest, LinesAreWrittenOnceASecondInOneBatch) {
    options();
    log()->AddLog(1, "User alice added.");
    log()->AddLog(2, "Failed to add domain example.");
    log()->AddLog(1, "Domain example deleted.");
    // Callers never wait for the disk.
    EXPECT_FALSE(boost::filesystem::exists(LogFile()));
    // Past one period of a second but short of two, so the timer comes due once and the three
    // lines go out together.
    RunIo(std::chrono::milliseconds(1500));
    const std::string text = ReadFile(LogFile());
    const std::regex three_lines(
        R"(\[01\] \w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} User alice added\.\r\n)"
        R"(\[02\] \w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} Failed to add domain example\.\r\n)"
        R"(\[01\] \w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} Domain example deleted\.\r\n)");
    EXPECT_TRUE(std::regex_match(text, three_lines)) << text;
    EXPECT_EQ(log()->GetAllLog(), text);
}

TEST_F(AdminLogTest, DirectoryIsUsableByTheOwner) {
    log();
    struct stat info {};
    ASSERT_EQ(::stat(Path("Log/Admin").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(AdminLogTest, CloseWritesTheQueuedLines) {
    options();
    log()->AddLog(1, "last words");
    // The service has not run since the line was added, so only the closing can have written it.
    CSingletonBase<CAdminLog>::uninstance();
    EXPECT_NE(ReadFile(LogFile()).find("last words\r\n"), std::string::npos);
}

TEST_F(AdminLogTest, SwitchedOffBatchesAreDropped) {
    options()->SetOption(AdminOption::AdminLogfileEnable, 0);
    log()->AddLog(1, "dropped");
    // The batch has to come due while the option is off; otherwise both lines would be written
    // together after it is on again.
    RunIo(std::chrono::milliseconds(1300));
    EXPECT_FALSE(boost::filesystem::exists(LogFile()));
    options()->SetOption(AdminOption::AdminLogfileEnable, 1);
    log()->AddLog(1, "written");
    RunIo(std::chrono::milliseconds(1300));
    const std::string text = ReadFile(LogFile());
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    EXPECT_NE(text.find("written"), std::string::npos);
    EXPECT_NE(log()->GetAllLog().find("dropped"), std::string::npos);
}

// The once-a-second batch is held to the cap line by line, not let in whole while the file is
// below it.
TEST_F(AdminLogTest, ABatchStopsAtTheCap) {
    options()->SetOption(AdminOption::AdminLogfileMaxsize, 1);
    log();
    // A file of 1000 bytes leaves 24 below the cap of 1024, and the first line alone takes 47 with
    // its prefix and line end, so not even u0 fits.
    WriteFile(LogFile(), std::string(1000, 'x'));
    for (int i = 0; i < 30; ++i) {
        log()->AddLog(1, "User u" + std::to_string(i) + " added.");
    }
    RunIo(std::chrono::milliseconds(1500));
    const std::string text = ReadFile(LogFile());
    EXPECT_LE(static_cast<int64_t>(text.size()), g_LogFileBound(1)) << text;
    EXPECT_EQ(text.find("User u0 added."), std::string::npos) << text;
    EXPECT_NE(
        text.find("This log file reached its size cap of 1 KB; its later lines are left out."),
        std::string::npos)
        << text;
}
