/*
 * Drives the scheduler functions that admin Lua scripts call, and compares the text of what each
 * chunk returns. The fixture holds one Lua state, while the tasks and the log live in process-wide
 * singletons, so a second state or a direct call through Tasks() works on the same list. Direct
 * calls serve for what the tests do not do from Lua: setting the executed mark, storing an
 * impossible date and running a scheduler pass.
 */
#include "events/task_functions.h"

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/system_log.h"
#include "events/system_task.h"
#include "script/lua_fixture.h"
#include "script/lua_module.h"
#include "support/installation_dir.h"

namespace {

class TaskFunctionsTest : public InstallationDirTest {
protected:
    void SetUp() override {
        InstallationDirTest::SetUp();
        WriteFile("lua/ServerInterface.lua", "function page_loadtime() return 0 end\n");
        boost::filesystem::create_directories(Path("Log"));
        g_RegisterTaskFunctions();
        state_ = std::make_unique<LuaStateHolder>(InitAdminLuaModule());
    }

    // The Lua state goes first, while the singletons its functions use still exist. Dropping the
    // singletons keeps tasks and log text of one test out of the next.
    void TearDown() override {
        state_.reset();
        CSingletonBase<CSystemTask>::uninstance();
        CSingletonBase<CSystemLog>::uninstance();
        InstallationDirTest::TearDown();
    }

    std::string Eval(const std::string& chunk) { return state_->Eval(chunk); }

    static CSystemTask* Tasks() { return CSingletonBase<CSystemTask>::instance(); }

    // Works on a copy: the task is read out, marked and stored again under the same name. A
    // failing ASSERT_TRUE here leaves only this helper, so the calling test goes on.
    void MarkExecuted(const std::string& name) {
        CTask task;
        ASSERT_TRUE(Tasks()->GetTask(name, task));
        task.HaveExecuted = true;
        Tasks()->AddTask(task, true);
    }

    std::unique_ptr<LuaStateHolder> state_;
};

TEST_F(TaskFunctionsTest, NamesAreTrimmedForLookupButNotForDelete) {
    Eval("c_AddTask('  Nightly  ', 2, 0, '2026-01-01', '03:00', 'x = 1')");
    EXPECT_EQ(Eval("return c_TaskExist('Nightly')"), "true");
    EXPECT_EQ(Eval("return c_TaskExist(' Nightly ')"), "true");
    EXPECT_EQ(Eval("return c_GetTask(' Nightly ').taskname"), "Nightly");
    // Deleting takes the name as given: with its blanks it matches no stored task, and the task
    // stays.
    Eval("c_DeleteTask(' Nightly ')");
    EXPECT_EQ(Eval("return c_TaskExist('Nightly')"), "true");
    Eval("c_DeleteTask('Nightly')");
    EXPECT_EQ(Eval("return c_TaskExist('Nightly')"), "false");
    EXPECT_EQ(Eval("return c_GetTask('Nightly')"), "nil");
}

TEST_F(TaskFunctionsTest, ReplacingResetsTheMarkOnlyForANewSchedule) {
    struct Row {
        const char* name;
        const char* call;
        bool executed;
    };
    // Each row is compared with the task 't' of type 2, day 0, 2026-01-01 03:00, script 'x = 1'.
    // Another time, date or type clears the executed mark; another script or day keeps it, unless
    // the seventh argument asks for the reset.
    const Row rows[] = {
        {"new time", "c_AddTask('t', 2, 0, '2026-01-01', '04:00', 'x = 1')", false},
        {"new date", "c_AddTask('t', 2, 0, '2026-01-02', '03:00', 'x = 1')", false},
        {"new type", "c_AddTask('t', 1, 0, '2026-01-01', '03:00', 'x = 1')", false},
        {"new script", "c_AddTask('t', 2, 0, '2026-01-01', '03:00', 'x = 2')", true},
        {"new day", "c_AddTask('t', 2, 3, '2026-01-01', '03:00', 'x = 1')", true},
        {"new script, reset", "c_AddTask('t', 2, 0, '2026-01-01', '03:00', 'x = 2', true)", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Puts back the starting task, since the row before may have left another script or
        // schedule behind.
        Eval("c_AddTask('t', 2, 0, '2026-01-01', '03:00', 'x = 1', true)");
        MarkExecuted("t");
        Eval(row.call);
        EXPECT_EQ(Eval("return c_GetTask('t').executed"), row.executed ? "true" : "false");
    }
    // Tasks are keyed by name: twelve additions of 't' leave one entry.
    EXPECT_EQ(Eval("return #c_GetTaskList()"), "1");
}

// A start the calendar does not have is refused with the reason; one stored before may stay.
TEST_F(TaskFunctionsTest, AStartTheCalendarDoesNotHaveIsRefused) {
    struct Row {
        const char* name;
        const char* date;
        const char* time;
        const char* answer;
    };
    const Row rows[] = {
        {"31 February", "2026-02-31", "03:00",
         "false The start date 2026-02-31 is not a day of the calendar (year-month-day, for "
         "example 2026-01-31)."},
        {"29 February of a common year", "2026-02-29", "03:00", "false"},
        {"29 February of a leap year", "2028-02-29", "03:00", "true nil"},
        {"month 13", "2026-13-01", "03:00", "false"},
        {"day 0", "2026-01-00", "03:00", "false"},
        {"no separators", "20260101", "03:00", "false"},
        {"empty date", "", "03:00", "false"},
        {"hour 24", "2026-01-01", "24:00",
         "false The start time 24:00 is not a time of day (hours:minutes, for example 03:30)."},
        {"minute 60", "2026-01-01", "03:60", "false"},
        {"last minute of the year", "2026-12-31", "23:59", "true nil"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Joins both results of c_AddTask into one text; a success has no reason, which gives
        // "true nil".
        const std::string answer =
            Eval(std::string("local ok, why = c_AddTask('t', 2, 0, '") + row.date + "', '" +
                 row.time + "', 'x = 1') return tostring(ok) .. ' ' .. tostring(why)");
        // Compares only as many characters as the row gives, so a row with plain "false" accepts
        // whatever reason follows.
        EXPECT_EQ(answer.substr(0, std::string(row.answer).size()), row.answer);
        const bool stored = std::string(row.answer).rfind("true", 0) == 0;
        EXPECT_EQ(Eval("return c_TaskExist('t')"), stored ? "true" : "false");
        // Without this a task stored by one row would still exist when a later row expects a
        // refusal.
        Eval("c_DeleteTask('t')");
    }

    // A task file written by hand keeps its start when another field changes.
    CTask odd;
    odd.Taskname = "odd";
    odd.Type = 2;
    odd.Datefrom = "2026-02-31";
    odd.Timefrom = "3:00";
    // Storing through the singleton skips the calendar check that c_AddTask makes, as loading such
    // a task would.
    ASSERT_TRUE(Tasks()->AddTask(odd, true));
    EXPECT_EQ(Eval("return c_AddTask('odd', 2, 0, '2026-02-31', '3:00', 'x = 2')"), "true");
    EXPECT_EQ(Eval("return c_GetTask('odd').script"), "x = 2");
    // The exception covers an unchanged start only: moving from 31 to 30 February is a new start
    // and is checked.
    EXPECT_EQ(Eval("return c_AddTask('odd', 2, 0, '2026-02-30', '3:00', 'x = 2')"), "false");
}

TEST_F(TaskFunctionsTest, ListRowsLeaveOutTheScript) {
    // The type 65537 is 65536 + 1 and reads back as 1 below, as a value cut to 16 bits does.
    Eval("c_AddTask('a', 65537, 1, '2026-01-01', '03:00', 'x = 1')");
    Eval("c_AddTask('b', 4, 15, '2026-02-01', '04:30', 'y = 2')");
    EXPECT_EQ(Eval("local l = c_GetTaskList() return l[1].taskname .. l[2].taskname"), "ab");
    EXPECT_EQ(Eval("return c_GetTaskList()[1].script"), "nil");
    EXPECT_EQ(Eval("return c_GetTaskList()[1].type"), "1");
    EXPECT_EQ(Eval("local t = c_GetTask('b') return t.script .. '|' .. t.day .. '|' .. "
                   "t.datefrom .. '|' .. t.timefrom .. '|' .. tostring(t.executed)"),
              "y = 2|15|2026-02-01|04:30|false");
}

TEST_F(TaskFunctionsTest, RestrictedAdministratorsCannotChangeOrReadTasks) {
    Eval("c_AddTask('kept', 2, 0, '2026-01-01', '03:00', 'x = 1')");
    struct Row {
        const char* name;
        const char* session;
        // A domain administrator gets nil instead of true or false, so the answer does not tell
        // whether the task exists.
        const char* can_read;
    };
    const Row rows[] = {
        {"read-only", "_SESSION = { admin = 'v', admin_readonly = 1 }", "true"},
        {"domain administrator", "_SESSION = { admin = 'd', admin_domainadmin = 1 }", "nil"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The restricted session lives in a Lua state of its own. The fixture's state has no such
        // _SESSION and can therefore show what really happened to the shared list.
        LuaStateHolder page(InitAdminLuaModule());
        page.Eval(row.session);
        page.Eval("c_AddTask('new', 2, 0, '2026-01-01', '03:00', 'x = 1')");
        page.Eval("c_DeleteTask('kept')");
        EXPECT_EQ(Eval("return c_TaskExist('new')"), "false");
        EXPECT_EQ(Eval("return c_TaskExist('kept')"), "true");
        EXPECT_EQ(page.Eval("return c_TaskExist('kept')"), row.can_read);
    }
}

TEST_F(TaskFunctionsTest, TaskScriptsMayChangeTheListDuringThePass) {
    // The running script removes its own entry and adds another, so the pass must not rely on a
    // position or reference in the list that it took before the script ran.
    Eval(
        "c_AddTask('self', 0, 0, '2026-01-01', '00:00', "
        "\"c_DeleteTask('self') c_AddTask('added', 2, 0, '2026-01-01', '00:00', 'x = 1')\")");
    std::tm now{};
    // tm_year counts from 1900 and tm_mon from 0, so this is 5 May 2026, 12:00, later than the
    // start of both tasks.
    now.tm_year = 126;
    now.tm_mon = 4;
    now.tm_mday = 5;
    now.tm_hour = 12;
    now.tm_isdst = -1;
    // Called for its side effect: mktime fills in the day of the week and of the year, and settles
    // daylight saving time, which -1 leaves open.
    std::mktime(&now);
    Tasks()->ExecuteAllTasks(now);
    EXPECT_EQ(Eval("return c_TaskExist('self')"), "false");
    // The added task is examined in the same pass and runs.
    EXPECT_EQ(Eval("return c_GetTask('added').executed"), "true");
    const std::string log = CSingletonBase<CSystemLog>::instance()->GetAllLog();
    EXPECT_NE(log.find("The task scheduler 'self' executed successfully."), std::string::npos);
    EXPECT_NE(log.find("The task scheduler 'added' executed successfully."), std::string::npos);
}

}  // namespace
