/*
 * Checks the task scheduler from its date arithmetic up to its timer. The first tests call the
 * free functions that count days, read a task's start and decide whether it is due at a given
 * time. The fixture tests then put tasks into a CSystemTask and call ExecuteAllTasks with made-up
 * times, so no test waits for a real clock. They judge the outcome by the tasks' marks, the system
 * log, the stored XML file and a file the scripts append to. Dropping the list and loading it
 * again from the same file plays a restart.
 */
#include "events/system_task.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "config/system_log.h"
#include "core/io_service.h"
#include "support/installation_dir.h"

namespace {

// A local time from its calendar fields, with the weekday filled in.
std::tm local_time(int year, int month, int day, int hour, int minute) {
    // The structure counts years from 1900 and months from 0, so 31 March 2026 is stored as year
    // 126, month 2, day 31.
    std::tm time{};
    time.tm_year = year - 1900;
    time.tm_mon = month - 1;
    time.tm_mday = day;
    time.tm_hour = hour;
    time.tm_min = minute;
    // A negative value lets mktime work out whether daylight saving time applies.
    time.tm_isdst = -1;
    // Called for its side effect: it fills in tm_wday, which the weekly cases depend on. For
    // 2026-05-03 it becomes 0, a Sunday.
    std::mktime(&time);
    return time;
}

// Type and day are narrowed to 16 bits here, which the round-trip test uses on purpose. The mark
// HaveExecuted is not a parameter; tests that need it set it afterwards.
CTask make_task(const std::string& name, int type, const std::string& date, const std::string& time,
                const std::string& script = "", int day = 0) {
    CTask task;
    task.Taskname = name;
    task.Type = static_cast<int16_t>(type);
    task.Day = static_cast<int16_t>(day);
    task.Datefrom = date;
    task.Timefrom = time;
    task.Script = script;
    return task;
}

// Gives each test an installation folder and a scheduler that is built on demand. Tests that need
// another timer or clock assign list_ themselves before List() is used.
class SystemTaskTest : public InstallationDirTest {
protected:
    void SetUp() override {
        InstallationDirTest::SetUp();
        WriteFile("lua/ServerInterface.lua", "function page_loadtime() return 0 end\n");
        boost::filesystem::create_directories(Path("Log"));
    }

    void TearDown() override {
        // The scheduler goes first, while the log it writes to and the folder with its task file
        // still exist.
        list_.reset();
        CSingletonBase<CSystemLog>::uninstance();
        InstallationDirTest::TearDown();
    }

    // A list on the installation's task file whose timer never fires during a test.
    CSystemTask& List() {
        // Built at the first call and again after list_.reset(). A new list does not read the file
        // by itself, so a test that plays a restart has to call LoadAllTasks next.
        if (!list_) {
            list_ = std::make_unique<CSystemTask>(Path("Data/systemtask.xml").string(),
                                                  std::chrono::hours(1));
        }
        return *list_;
    }

    static std::string SystemLogText() {
        return CSingletonBase<CSystemLog>::instance()->GetAllLog();
    }

    static size_t Occurrences(const std::string& text, const std::string& part) {
        size_t count = 0;
        // Moves on by one character after each hit, so overlapping hits count too: "aa" occurs
        // twice in "aaa".
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++count;
        }
        return count;
    }

    // Returns copies, so a result shows the list as it was at the call and has to be fetched again
    // after a change.
    std::vector<CTask> Tasks() {
        std::vector<CTask> tasks;
        List().GetTaskList(tasks);
        return tasks;
    }

    std::unique_ptr<CSystemTask> list_;
};

TEST(TaskDayNumberTest, CountsRealCalendarDays) {
    EXPECT_EQ(g_TaskDayNumber(1970, 1, 1), 0);
    // Neighbouring days differ by exactly 1 across the end of a month or year, which lets the
    // scheduler compare dates by subtraction.
    EXPECT_EQ(g_TaskDayNumber(2026, 4, 1) - g_TaskDayNumber(2026, 3, 31), 1);
    EXPECT_EQ(g_TaskDayNumber(2026, 3, 1) - g_TaskDayNumber(2026, 2, 28), 1);
    // 2024 is a leap year, so 29 February lies in between and the distance is 2.
    EXPECT_EQ(g_TaskDayNumber(2024, 3, 1) - g_TaskDayNumber(2024, 2, 28), 2);
    EXPECT_EQ(g_TaskDayNumber(2027, 1, 1) - g_TaskDayNumber(2026, 12, 31), 1);
    // A day past the month's end is its last day.
    EXPECT_EQ(g_TaskDayNumber(2026, 2, 31), g_TaskDayNumber(2026, 2, 28));
}

TEST(TaskStartTest, ReadsAndClampsThePieces) {
    struct Row {
        const char* name;
        const char* date;
        const char* time;
        bool valid;
        TaskStart start;
    };
    // The pieces are read from fixed places and the characters between them are not compared,
    // which is why slashes and a dot pass. Numbers out of range move to the nearest bound, while
    // missing or non-digit characters make the whole start invalid.
    const Row rows[] = {
        {"plain", "2026-03-05", "07:45", true, {2026, 3, 5, 7, 45}},
        {"month 13 is 12, 00 is 1", "2026-13-00", "10:00", true, {2026, 12, 1, 10, 0}},
        {"minute 75 is 59, hour 30 is 23", "2026-01-02", "30:75", true, {2026, 1, 2, 23, 59}},
        {"other separators", "2026/01/02", "10.05", true, {2026, 1, 2, 10, 5}},
        {"empty date", "", "10:00", false, {}},
        {"short time", "2026-01-02", "10:0", false, {}},
        {"blank inside", "2026-0 -02", "10:00", false, {}},
        {"letter", "2026-01-0x", "10:00", false, {}},
        {"sign only", "2026-01-02", "-:00", false, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CTask task = make_task("t", TaskDaily, row.date, row.time);
        TaskStart start;
        ASSERT_EQ(g_ParseTaskStart(task, start), row.valid);
        // The pieces mean something only when the text was valid; the other rows leave start
        // empty.
        if (row.valid) {
            EXPECT_EQ(start.year, row.start.year);
            EXPECT_EQ(start.month, row.start.month);
            EXPECT_EQ(start.day, row.start.day);
            EXPECT_EQ(start.hour, row.start.hour);
            EXPECT_EQ(start.minute, row.start.minute);
        }
    }
}

TEST(TaskScheduleTest, DecidesWhichTasksRun) {
    struct Row {
        const char* name;
        CTask task;
        bool executed_before;
        std::tm now;
        TaskVerdict verdict;
        bool executed_after;
    };
    // The mark executed_before says that the task has already run in its period. For daily and
    // hourly tasks a check before the set time clears it, which is what lets them run again. A
    // task that runs once keeps it: at 09:00 on the day after, "once keeps its mark" is before its
    // 10:00 and gets NotDue, yet the mark stays. Weekly days are compared with 0 to 6, so 7
    // matches no day, and a monthly 31 is not moved to the 30th in April.
    const Row rows[] = {
        // A start on the 1st is a day after the 31st of the month before, not the same day.
        {"starts tomorrow, after the 31st", make_task("t", TaskDaily, "2026-04-01", "10:00"), false,
         local_time(2026, 3, 31, 11, 0), TaskVerdict::NotDue, false},
        {"starts after February", make_task("t", TaskOnce, "2026-03-01", "00:00"), false,
         local_time(2026, 2, 28, 23, 59), TaskVerdict::NotDue, false},
        {"started on the 1st", make_task("t", TaskDaily, "2026-04-01", "10:00"), false,
         local_time(2026, 4, 1, 10, 30), TaskVerdict::Run, false},
        // The set minute itself counts, so minute 59 and 23:59 run too.
        {"hourly at minute 59", make_task("t", TaskHourly, "2026-01-01", "00:59"), false,
         local_time(2026, 5, 5, 14, 59), TaskVerdict::Run, false},
        {"daily at 23:59", make_task("t", TaskDaily, "2026-01-01", "23:59"), false,
         local_time(2026, 5, 5, 23, 59), TaskVerdict::Run, false},
        {"once at its minute", make_task("t", TaskOnce, "2026-05-05", "10:00"), false,
         local_time(2026, 5, 5, 10, 0), TaskVerdict::Run, false},
        {"daily a minute early resets", make_task("t", TaskDaily, "2026-01-01", "10:00"), true,
         local_time(2026, 5, 5, 9, 59), TaskVerdict::NotDue, false},
        {"daily already run", make_task("t", TaskDaily, "2026-01-01", "10:00"), true,
         local_time(2026, 5, 5, 10, 1), TaskVerdict::AlreadyRun, true},
        {"once keeps its mark", make_task("t", TaskOnce, "2026-01-01", "10:00"), true,
         local_time(2026, 5, 6, 9, 0), TaskVerdict::NotDue, true},
        {"hourly before its minute resets", make_task("t", TaskHourly, "2026-01-01", "00:15"), true,
         local_time(2026, 5, 5, 11, 14), TaskVerdict::NotDue, false},
        {"hourly before its first hour", make_task("t", TaskHourly, "2026-05-05", "12:15"), false,
         local_time(2026, 5, 5, 11, 30), TaskVerdict::NotDue, false},
        {"other type numbers are daily", make_task("t", 5, "2026-01-01", "08:00"), false,
         local_time(2026, 5, 5, 8, 0), TaskVerdict::Run, false},
        // 2026-05-03 is a Sunday.
        {"weekly on its weekday", make_task("t", TaskWeekly, "2026-01-01", "08:00", "", 0), false,
         local_time(2026, 5, 3, 9, 0), TaskVerdict::Run, false},
        {"weekly on another weekday", make_task("t", TaskWeekly, "2026-01-01", "08:00", "", 0),
         false, local_time(2026, 5, 4, 9, 0), TaskVerdict::OtherDay, false},
        {"weekly day 7 never", make_task("t", TaskWeekly, "2026-01-01", "08:00", "", 7), false,
         local_time(2026, 5, 3, 9, 0), TaskVerdict::OtherDay, false},
        {"monthly on its day", make_task("t", TaskMonthly, "2026-01-01", "08:00", "", 31), false,
         local_time(2026, 5, 31, 9, 0), TaskVerdict::Run, false},
        {"monthly 31 in a 30-day month", make_task("t", TaskMonthly, "2026-01-01", "08:00", "", 31),
         false, local_time(2026, 4, 30, 9, 0), TaskVerdict::OtherDay, false},
        {"start after the year's end", make_task("t", TaskDaily, "2027-01-01", "00:00"), false,
         local_time(2026, 12, 31, 23, 59), TaskVerdict::NotDue, false},
        {"bad date", make_task("t", TaskDaily, "", "10:00"), true, local_time(2026, 5, 5, 11, 0),
         TaskVerdict::BadStart, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A copy, as g_CheckTask may clear the mark and the rows are constant.
        CTask task = row.task;
        task.HaveExecuted = row.executed_before;
        // Compared as numbers, so a mismatch prints the two values.
        EXPECT_EQ(static_cast<int>(g_CheckTask(task, row.now)), static_cast<int>(row.verdict));
        // The rows with Run expect the mark to be still false: the check only decides, and setting
        // the mark is up to the pass that runs the script.
        EXPECT_EQ(task.HaveExecuted, row.executed_after);
    }
}

TEST_F(SystemTaskTest, BadStartSkipsOnlyThatTaskAndIsLoggedOnce) {
    List().AddTask(make_task("first", TaskDaily, "2026-01-01", "00:00", "x = 1"), false);
    List().AddTask(make_task("broken", TaskDaily, "", "00:00", "x = 1"), false);
    List().AddTask(make_task("third", TaskDaily, "2026-01-01", "00:00", "x = 1"), false);

    List().ExecuteAllTasks(local_time(2026, 5, 5, 12, 0));
    // Both good tasks are still past their start one minute later, but their marks from the first
    // pass hold them back, so each success is logged once. The broken task is looked at twice as
    // well and must not repeat its message.
    List().ExecuteAllTasks(local_time(2026, 5, 5, 12, 1));

    const std::string log = SystemLogText();
    EXPECT_EQ(Occurrences(log, "The task scheduler 'first' executed successfully."), 1u);
    EXPECT_EQ(Occurrences(log, "The task scheduler 'third' executed successfully."), 1u);
    EXPECT_EQ(Occurrences(log, "'broken' has no valid start date"), 1u) << log;
    const std::vector<CTask> tasks = Tasks();
    ASSERT_EQ(tasks.size(), 3u);
    EXPECT_TRUE(tasks[0].HaveExecuted);
    // A task that could not be judged has not run, so it stays unmarked.
    EXPECT_FALSE(tasks[1].HaveExecuted);
    EXPECT_TRUE(tasks[2].HaveExecuted);
}

// The script opens its file for appending, so every run leaves one more entry and the content of
// ran.txt counts the runs. Each entry starts with the type of c_GetVersion, which is "function"
// only if the administration functions are present in the state.
TEST_F(SystemTaskTest, ScriptRunsOncePerPeriodInAnAdministrationState) {
    // The script sees the administration functions and the preset echo_out.
    List().AddTask(make_task("daily", TaskDaily, "2026-01-01", "10:00",
                             "local f = io.open('ran.txt', 'ab')\n"
                             "f:write(type(c_GetVersion), ':', echo_out, ';')\nf:close()\n"),
                   false);
    const std::tm day1 = local_time(2026, 5, 5, 9, 59);
    List().ExecuteAllTasks(day1);
    EXPECT_FALSE(boost::filesystem::exists(Path("ran.txt")));
    List().ExecuteAllTasks(local_time(2026, 5, 5, 10, 0));
    // Still past 10:00, but already marked, so the file keeps its single entry.
    List().ExecuteAllTasks(local_time(2026, 5, 5, 10, 1));
    EXPECT_EQ(ReadFile("ran.txt"), "function:;");
    // Next day: reset before 10:00, runs again from 10:00.
    List().ExecuteAllTasks(local_time(2026, 5, 6, 9, 0));
    List().ExecuteAllTasks(local_time(2026, 5, 6, 10, 0));
    // Two entries after five passes, one for each day.
    EXPECT_EQ(ReadFile("ran.txt"), "function:;function:;");
}

// A task that runs once has its mark stored before its script runs: while the task file cannot
// be written the task waits, so that a restart never runs it a second time.
TEST_F(SystemTaskTest, ATaskThatRunsOnceWaitsUntilItsMarkIsStored) {
    // Added before the blocker exists, because adding a task writes the file too and would fail
    // with it in place.
    List().AddTask(make_task("once", TaskOnce, "2026-01-01", "10:00",
                             "local f = io.open('ran.txt', 'ab')\nf:write('x')\nf:close()\n"),
                   false);
    // A folder where the file's backup goes refuses every save, as a full disk does.
    const boost::filesystem::path blocker = Path("Data/systemtask.xml.bakfile");
    boost::filesystem::create_directories(blocker);
    List().ExecuteAllTasks(local_time(2026, 5, 5, 12, 0));
    // The task is due in both passes and waits in both. The second pass is there to show that the
    // message about it is not repeated.
    List().ExecuteAllTasks(local_time(2026, 5, 5, 12, 1));
    EXPECT_FALSE(boost::filesystem::exists(Path("ran.txt")));
    // Named once, with when it runs; the scheduler's own saves after each pass say once that
    // they fail.
    EXPECT_EQ(Occurrences(SystemLogText(),
                          "The task scheduler 'once' runs once, but the task file could not "
                          "store that it has run (is a directory); it runs once that mark can be "
                          "stored"),
              1u)
        << SystemLogText();
    EXPECT_EQ(Occurrences(SystemLogText(), "Failed to store task scheduler settings."), 1u)
        << SystemLogText();

    boost::filesystem::remove_all(blocker);
    // With the folder gone the save succeeds, so this pass stores the mark first and then runs the
    // script. The single "x" shows that the two waiting passes left nothing behind.
    List().ExecuteAllTasks(local_time(2026, 5, 5, 12, 2));
    EXPECT_EQ(ReadFile("ran.txt"), "x");
    EXPECT_EQ(Occurrences(SystemLogText(),
                          "The task scheduler 'once' runs now: the task file "
                          "stored that it has run."),
              1u)
        << SystemLogText();
    EXPECT_EQ(Occurrences(SystemLogText(),
                          "Stored task scheduler settings, whose earlier writes had failed."),
              1u)
        << SystemLogText();

    // Each round drops the list and reads the tasks back from the file. The task is past its start
    // at 12:03 and at 12:04, so only the mark stored in the file keeps the script from adding a
    // second "x".
    for (int restart = 0; restart < 2; ++restart) {
        SCOPED_TRACE(restart);
        list_.reset();
        List().LoadAllTasks();
        boost::filesystem::remove_all(blocker);
        List().ExecuteAllTasks(local_time(2026, 5, 5, 12, 3 + restart));
        EXPECT_EQ(ReadFile("ran.txt"), "x");
    }
}

TEST_F(SystemTaskTest, FailingScriptsAreLoggedAndStillMarked) {
    struct Row {
        const char* name;
        const char* script;
    };
    // The first script fails when Lua compiles it, the second only while it runs. Both have to end
    // in the same message.
    const Row rows[] = {{"syntax", "this is not lua"}, {"runtime", "error('boom')"}};
    for (const Row& row : rows) {
        List().AddTask(make_task(row.name, TaskDaily, "2026-01-01", "00:00", row.script), false);
    }
    List().ExecuteAllTasks(local_time(2026, 5, 5, 12, 0));
    const std::string log = SystemLogText();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_NE(log.find(std::string("Failed to execute lua script of system task scheduler '") +
                           row.name + "'."),
                  std::string::npos)
            << log;
        CTask task;
        ASSERT_TRUE(List().GetTask(row.name, task));
        // A failed run counts as a run: the mark is set, so the task is not tried again until its
        // next period.
        EXPECT_TRUE(task.HaveExecuted);
    }
}

TEST_F(SystemTaskTest, FileRoundTripKeepsScriptsAndNumbers) {
    // Type and day lose everything above 16 bits: 70000 - 65536 = 4464 and 65537 - 65536 = 1. The
    // script holds leading blanks, line breaks and the characters <, & and >, which XML has to
    // escape and give back unchanged.
    CTask task = make_task("Backup", 70000, "2026-01-01", "03:00",
                           "  for i = 1, 2 do\n    x = '<&>'\n  end\n", 65537);
    task.HaveExecuted = true;
    // Added with true, the new task keeps the mark it brings along, and the reload has to return
    // it.
    List().AddTask(task, true);
    List().AddTask(make_task("empty", TaskOnce, "", ""), false);
    // Drops everything held in memory, so what is checked next can only come from the file.
    list_.reset();

    List().LoadAllTasks();
    const std::vector<CTask> tasks = Tasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].Taskname, "Backup");
    EXPECT_EQ(tasks[0].Type, 4464);
    EXPECT_EQ(tasks[0].Day, 1);
    EXPECT_TRUE(tasks[0].HaveExecuted);
    EXPECT_EQ(tasks[0].Script, task.Script);
    EXPECT_EQ(tasks[1].Taskname, "empty");
    EXPECT_EQ(tasks[1].Datefrom, "");
}

TEST_F(SystemTaskTest, ReplaceKeepsPlaceAndMarkUnlessReset) {
    CTask first = make_task("Backup", TaskDaily, "2026-01-01", "03:00");
    first.HaveExecuted = true;
    List().AddTask(first, true);
    // Names are compared with their case, so this is a second task and not a replacement of the
    // first.
    List().AddTask(make_task("backup", TaskDaily, "2026-01-01", "03:00"), false);

    // Same name as the first task, so that one is replaced where it stands. With false the old
    // mark survives, although the new task comes without one.
    List().AddTask(make_task("Backup", TaskDaily, "2026-01-01", "03:00", "new"), false);
    std::vector<CTask> tasks = Tasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].Taskname, "Backup");
    EXPECT_EQ(tasks[0].Script, "new");
    EXPECT_TRUE(tasks[0].HaveExecuted);

    // With true the old mark is not carried over, so the changed task may run again in the same
    // period.
    List().AddTask(make_task("Backup", TaskDaily, "2026-01-01", "03:00", "newer"), true);
    tasks = Tasks();
    EXPECT_FALSE(tasks[0].HaveExecuted);
}

TEST_F(SystemTaskTest, DeletesAndSavesAsTheListChanges) {
    List().AddTask(make_task("only", TaskDaily, "2026-01-01", "03:00"), false);
    List().DeleteTask("only");
    EXPECT_NE(ReadFile("Data/systemtask.xml").find("<SYSTEM_TASKLIST"), std::string::npos);
    // The search is case-sensitive, so the root element SYSTEM_TASKLIST does not count as a hit.
    // Deleting the last task leaves a file with the root alone.
    EXPECT_EQ(ReadFile("Data/systemtask.xml").find("System_Task"), std::string::npos);

    // The file is removed first, so that finding it again proves a save. Deleting a name that is
    // not in the list saves all the same.
    boost::filesystem::remove(Path("Data/systemtask.xml"));
    List().DeleteTask("missing");
    EXPECT_TRUE(boost::filesystem::exists(Path("Data/systemtask.xml")));

    // A pass over an empty list writes nothing.
    boost::filesystem::remove(Path("Data/systemtask.xml"));
    List().ExecuteAllTasks(local_time(2026, 5, 5, 12, 0));
    EXPECT_FALSE(boost::filesystem::exists(Path("Data/systemtask.xml")));
}

// A change the file could not take is not kept: the scheduler runs what its file holds.
TEST_F(SystemTaskTest, ChangesTheFileCannotTakeAreTakenBack) {
    ASSERT_TRUE(List().AddTask(make_task("kept", TaskDaily, "2026-01-01", "03:00"), false));
    boost::filesystem::remove(Path("Data/systemtask.xml"));
    // A folder at the path of the task file itself makes every save fail from here on.
    boost::filesystem::create_directory(Path("Data/systemtask.xml"));
    EXPECT_FALSE(List().AddTask(make_task("new", TaskDaily, "2026-01-01", "03:00"), false));
    // Replaces an existing task, so taking it back means restoring the old entry and not merely
    // dropping the new one. The start time checked below would be 04:00 otherwise.
    EXPECT_FALSE(
        List().AddTask(make_task("kept", TaskDaily, "2026-01-01", "04:00", "changed"), true));
    // The deleted task has to be back in the list once the save has failed.
    EXPECT_FALSE(List().DeleteTask("kept"));
    const std::vector<CTask> tasks = Tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].Taskname, "kept");
    EXPECT_EQ(tasks[0].Timefrom, "03:00");
    boost::filesystem::remove(Path("Data/systemtask.xml"));
}

TEST_F(SystemTaskTest, MalformedTaskFileIsLoggedAndKeptAside) {
    struct Row {
        const char* name;
        const char* text;
    };
    // The first text breaks off before its elements are closed. The second is well-formed XML, but
    // its root has another name, and it has to be treated the same way.
    const Row rows[] = {
        {"not well-formed", "<?xml version=\"1.0\" ?><SYSTEM_TASKLIST><System_Task>"},
        {"another root", "<?xml version=\"1.0\" ?><TASKS><System_Task/></TASKS>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile("Data/systemtask.xml", row.text);
        // New objects for each row: the list goes before the log, as in TearDown, and the next
        // List() reads the file just written.
        list_.reset();
        CSingletonBase<CSystemLog>::uninstance();
        List().LoadAllTasks();
        EXPECT_TRUE(Tasks().empty());
        // The file has been moved away and not copied, so a later save cannot overwrite what it
        // held.
        EXPECT_FALSE(boost::filesystem::exists(Path("Data/systemtask.xml")));
        std::vector<std::string> kept;
        for (const auto& entry : boost::filesystem::directory_iterator(Path("Data"))) {
            const std::string name = entry.path().filename().string();
            // Matches names that begin with "systemtask.xml." and end in ".bad". What stands
            // between the two is left open.
            if (name.rfind("systemtask.xml.", 0) == 0 && name.size() > 4 &&
                name.compare(name.size() - 4, 4, ".bad") == 0) {
                kept.push_back(entry.path().string());
            }
        }
        ASSERT_EQ(kept.size(), 1u);
        // The text has to be kept exactly as it was, so that its tasks can still be recovered by
        // hand.
        EXPECT_EQ(InstallationFiles::ReadFile(kept[0]), row.text);
        EXPECT_NE(SystemLogText().find("it was kept as"), std::string::npos);
        // Removed so that the next row again finds exactly one kept file.
        boost::filesystem::remove(kept[0]);
    }
}

// No file simply means no tasks, unlike a file that cannot be read. Searching the log for the bare
// word "task" catches any message about it, however it is worded.
TEST_F(SystemTaskTest, MissingTaskFileLoadsNothingAndLogsNothing) {
    List().LoadAllTasks();
    EXPECT_TRUE(Tasks().empty());
    EXPECT_EQ(SystemLogText().find("task"), std::string::npos);
}

// The timer drives the passes: with a short period and a clock that moves on a minute per
// check, a task set for the next minute runs at the second check.
TEST_F(SystemTaskTest, TimerRunsTaskSetForTheNextMinute) {
    // Counts the calls of the clock below, which come from the thread that runs the timer.
    std::atomic<int> checks{0};
    const std::tm start = local_time(2026, 5, 5, 12, 0);
    IoServiceThread io;
    // Started before the scheduler is built, so that a thread is there to run its timer.
    io.Start(g_io_service());
    list_ = std::make_unique<CSystemTask>(Path("Data/systemtask.xml").string(),
                                          std::chrono::milliseconds(10), [&checks, start] {
                                              // The first call gives 12:00, when the task is not
                                              // yet due, and every later one 12:01. The clock then
                                              // stands still, so the task is still found due if
                                              // some checks go by before it is added below.
                                              const int minute = checks++ == 0 ? 0 : 1;
                                              return local_time(2026, 5, 5, start.tm_hour, minute);
                                          });
    list_->AddTask(make_task("next", TaskOnce, "2026-05-05", "12:01", "x = 1"), false);
    EXPECT_TRUE(InstallationFiles::WaitFor(
        [] {
            return SystemLogText().find("The task scheduler 'next' executed successfully.") !=
                   std::string::npos;
        },
        std::chrono::seconds(30)));
    // The scheduler is stopped before the thread is asked to finish, since a live timer would keep
    // giving it work. It also has to go before the test body ends, as its clock refers to the
    // local variable checks.
    list_.reset();
    EXPECT_TRUE(io.FinishWhenIdle());
    // Read only once the thread has finished, so no pass can be writing the file at the same time.
    EXPECT_NE(ReadFile("Data/systemtask.xml").find("<HaveExecuted>1</HaveExecuted>"),
              std::string::npos);
}

}  // namespace
