/*
 * Drives the system log through AddLog and compares what reaches the file under Log/System with
 * what GetAllLog returns. The tests set options on the option manager between writes to switch the
 * file off, rename it or cap its size, and they check where lines go when the configured place
 * cannot be used. Expected file names are computed from the current date.
 */
#include "config/system_log.h"

#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "config/global_option_manager.h"
#include "config/install_dir_fixture.h"
#include "config/log_line.h"

namespace {

CStdStr today_file(const char* pattern) {
    return g_ExpandLogFileName(pattern, g_LogLocalTimeNow(), false);
}

// The message part excludes CR and LF, so one match covers one line and its closing CR LF.
const std::regex kLine(
    R"(\[\d{2,}\] (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d{2} )"
    R"((Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d{2}:\d{2}:\d{2} [^\r\n]*\r\n)");

}  // namespace

class SystemLogTest : public InstallDirTest {
protected:
    CSystemLog* log() { return CSingletonBase<CSystemLog>::instance(); }
    CGlobalOptionManager* options() { return CSingletonBase<CGlobalOptionManager>::instance(); }
    std::string LogFile() { return Path("Log/System/" + today_file("System-%Y-%M-%D.log")); }
};

TEST_F(SystemLogTest, WritesFormattedLinesAtOnce) {
    options();
    log()->AddLog(1, "Tulm FTP Server started.");
    log()->AddLog(14, "second");
    const std::string text = ReadFile(LogFile());
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, kLine));
    // regex_match must consume the whole text, so this shows that nothing stands between or after
    // the lines, which the search above would not notice.
    EXPECT_TRUE(std::regex_match(text, std::regex("("
                                                  R"(\[\d{2,}\] [^\r\n]*\r\n)"
                                                  ")+")));
    EXPECT_EQ(text.substr(0, 5), "[01] ");
    EXPECT_NE(text.find(" Tulm FTP Server started.\r\n[14] "), std::string::npos);
    EXPECT_TRUE(std::regex_match(text.substr(0, text.find("\r\n") + 2), kLine));
    EXPECT_EQ(log()->GetAllLog(), text);
}

TEST_F(SystemLogTest, ScreenBufferKeepsTheLatestLines) {
    options()->SetOption(GlobalOption::SystemLogfileEnable, 0);
    for (int i = 1; i <= 1026; ++i) {
        log()->AddLog(1, std::to_string(i));
    }
    const CStdStr all = log()->GetAllLog();
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1025);
    // The leading space stops 12 or 1002 from counting as a match for 2.
    EXPECT_NE(all.find(" 2\r\n"), std::string::npos);
    EXPECT_EQ(all.find(" 1\r\n"), std::string::npos);
    EXPECT_EQ(all.substr(all.size() - 7), " 1026\r\n");
    // Switched off: the screen buffer fills, no file is made.
    EXPECT_FALSE(boost::filesystem::exists(LogFile()));
}

TEST_F(SystemLogTest, FileOptionsApplyAtTheNextWrite) {
    log();
    options()->SetOption(GlobalOption::SystemLogfileFilename, CStdStr("S-%Y.log"));
    options()->SetOption(GlobalOption::SystemLogfileMaxsize, 1);
    const std::string path = Path("Log/System/" + today_file("S-%Y.log"));
    // The cap is counted in KB, so 1025 bytes already exceed a limit of 1 by one byte.
    WriteFile(path, std::string(1025, 'x'));
    log()->AddLog(1, "over the cap");
    const std::string capped = ReadFile(path);
    EXPECT_EQ(capped.find("over the cap"), std::string::npos) << capped;
    EXPECT_NE(capped.find("reached its size cap of 1 KB; its later lines are left out."),
              std::string::npos)
        << capped;
    // The notice is itself written to the full file, so the size is held against
    // g_LogFileBound(1), not against 1024.
    EXPECT_LE(static_cast<int64_t>(capped.size()), g_LogFileBound(1));
    // Zero lifts the cap, and the same oversized file takes lines again.
    options()->SetOption(GlobalOption::SystemLogfileMaxsize, 0);
    log()->AddLog(1, "no cap");
    EXPECT_NE(ReadFile(path).find("no cap"), std::string::npos);
}

TEST_F(SystemLogTest, NameOptionCannotLeaveTheLogDirectory) {
    options()->SetOption(GlobalOption::SystemLogfileFilename, CStdStr("../../outside.log"));
    log()->AddLog(1, "kept inside");
    EXPECT_FALSE(boost::filesystem::exists(dir_.parent_path() / "outside.log"));
    // The line goes to the file with the default name instead.
    EXPECT_NE(ReadFile(LogFile()).find("kept inside"), std::string::npos);
}

TEST_F(SystemLogTest, MissingDirectorySendsLinesToInstallationDirectory) {
    options();
    log();
    // The log is fetched before its directory is removed, so the write has to cope with a
    // directory lost later on.
    boost::filesystem::remove_all(Path("Log/System"));
    log()->AddLog(2, "fallback");
    EXPECT_NE(ReadFile(Path(today_file("System-%Y-%M-%D.log"))).find("fallback"),
              std::string::npos);
}
