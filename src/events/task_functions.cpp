/*
 * Gives Lua scripts functions to look up, list, add and delete scheduled tasks. Each function
 * checks the caller's rights first and returns no value when they do not suffice; then it reads
 * its arguments from the Lua stack and hands the work to the shared CSystemTask. Adding also
 * checks the date and time texts, because the scheduler itself would clamp or skip a bad start
 * without telling the person who typed it. The two functions that change the list pass their edit
 * to g_SaveOrRefuse as a callback that answers whether the file was written.
 */
#include "events/task_functions.h"

#include <vector>

#include "events/system_task.h"
#include "script/admin_rights.h"
#include "script/lua_args.h"
#include "script/save_watch.h"

namespace {

CSystemTask* tasks() { return CSingletonBase<CSystemTask>::instance(); }

// Names are trimmed alike for adding and looking up, so " backup " is stored and found as
// "backup".
CStdStr trimmed_arg(lua_State* state, int index) {
    CStdStr text = g_LuaArgText(state, index);
    text.Trim();
    return text;
}

int16_t low_bits(int64_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

// The digits of text from at, exactly count of them; -1 when one is not a digit.
int digits_at(const CStdStr& text, size_t at, size_t count) {
    int value = 0;
    for (size_t position = at; position < at + count; ++position) {
        // The bounds test comes first, so a text that is too short gives -1 instead of a read past
        // its end. Digits alone never make a negative number, so -1 cannot be mistaken for a
        // value.
        if (position >= text.size() || text[position] < '0' || text[position] > '9') {
            return -1;
        }
        value = value * 10 + (text[position] - '0');
    }
    return value;
}

// "2026-01-31": a day the calendar has.
bool calendar_day(const CStdStr& text) {
    // February stands with 28 days; the leap day is added in the last line of the function.
    static const int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return false;
    }
    const int year = digits_at(text, 0, 4);
    const int month = digits_at(text, 5, 2);
    const int day = digits_at(text, 8, 2);
    // The month must be within 1 to 12 before it indexes kLengths. Pieces that were not digits
    // arrive as -1 and fail here too.
    if (year < 0 || month < 1 || month > 12 || day < 1) {
        return false;
    }
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The condition covers both the month and the leap year: 2024-02-29 passes, while 2026-02-29
    // and 1900-02-29 are refused.
    return day <= (month == 2 && leap ? 29 : kLengths[month - 1]);
}

// "03:30": hours and minutes of a day.
bool time_of_day(const CStdStr& text) {
    if (text.size() != 5 || text[2] != ':') {
        return false;
    }
    const int hour = digits_at(text, 0, 2);
    const int minute = digits_at(text, 3, 2);
    // The lower bounds catch the -1 of digits_at. "23:59" is the last time accepted, so "24:00" is
    // refused.
    return hour >= 0 && hour <= 23 && minute >= 0 && minute <= 59;
}

// Gives the script two results, false and the reason.
int refuse(lua_State* state, const CStdStr& message) {
    lua_pushboolean(state, 0);
    g_LuaPushText(state, message);
    return 2;
}

// Leaves one new table on top of the stack. Each value is pushed above the table and lua_setfield
// pops it again, which is why the table is at -2 every time.
void push_task(lua_State* state, const CTask& task, bool with_script) {
    lua_newtable(state);
    g_LuaPushText(state, task.Taskname);
    lua_setfield(state, -2, "taskname");
    lua_pushinteger(state, task.Type);
    lua_setfield(state, -2, "type");
    lua_pushinteger(state, task.Day);
    lua_setfield(state, -2, "day");
    lua_pushboolean(state, task.HaveExecuted);
    lua_setfield(state, -2, "executed");
    g_LuaPushText(state, task.Datefrom);
    lua_setfield(state, -2, "datefrom");
    g_LuaPushText(state, task.Timefrom);
    lua_setfield(state, -2, "timefrom");
    if (with_script) {
        g_LuaPushText(state, task.Script);
        lua_setfield(state, -2, "script");
    }
}

int c_TaskExist(lua_State* state) {
    if (!MayReadServerWide(state)) {
        return 0;
    }
    // GetTask needs somewhere to copy the task to; only its answer is passed on.
    CTask task;
    lua_pushboolean(state, tasks()->GetTask(trimmed_arg(state, 1), task));
    return 1;
}

int c_GetTask(lua_State* state) {
    if (!MayReadServerWide(state)) {
        return 0;
    }
    CTask task;
    if (!tasks()->GetTask(trimmed_arg(state, 1), task)) {
        lua_pushnil(state);
        return 1;
    }
    push_task(state, task, true);
    return 1;
}

int c_GetTaskList(lua_State* state) {
    if (!MayReadServerWide(state)) {
        return 0;
    }
    std::vector<CTask> list;
    // Works on a copy of the list, so the task mutex is not held while the Lua tables are built.
    tasks()->GetTaskList(list);
    lua_createtable(state, static_cast<int>(list.size()), 0);
    for (size_t i = 0; i < list.size(); ++i) {
        // Listed tasks have no script field; c_GetTask supplies the script of a single one.
        push_task(state, list[i], false);
        // Lua arrays count from 1, so list[0] goes to index 1. The call also pops the task's
        // table.
        lua_rawseti(state, -2, static_cast<int>(i + 1));
    }
    return 1;
}

int c_AddTask(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    CTask task;
    task.Taskname = trimmed_arg(state, 1);
    task.Type = low_bits(g_LuaArgInt(state, 2));
    task.Day = low_bits(g_LuaArgInt(state, 3));
    task.Datefrom = g_LuaArgText(state, 4);
    task.Timefrom = g_LuaArgText(state, 5);
    task.Script = g_LuaArgText(state, 6);
    bool reset = lua_toboolean(state, 7) != 0;
    CTask stored;
    // The stored copy serves the checks below: an unchanged old text is let through, and a changed
    // schedule is recognised.
    const bool existed = tasks()->GetTask(task.Taskname, stored);
    // A start the calendar does not have would only be skipped when the scheduler meets it; a
    // text stored before is kept as it was.
    if (!calendar_day(task.Datefrom) && !(existed && task.Datefrom == stored.Datefrom)) {
        return refuse(state, "The start date " + task.Datefrom +
                                 " is not a day of the calendar (year-month-day, for example "
                                 "2026-01-31).");
    }
    if (!time_of_day(task.Timefrom) && !(existed && task.Timefrom == stored.Timefrom)) {
        return refuse(state, "The start time " + task.Timefrom +
                                 " is not a time of day (hours:minutes, for example 03:30).");
    }
    // A new schedule starts a new period; a new script or day alone does not.
    if (existed && (stored.Type != task.Type || stored.Datefrom != task.Datefrom ||
                    stored.Timefrom != task.Timefrom)) {
        // The new task's mark is false, and reset makes AddTask keep it that way. Moving a daily
        // task that ran at 03:30 to 04:00 thus lets it run again the same day.
        reset = true;
    }
    return g_SaveOrRefuse(state, "The task", [&] { return tasks()->AddTask(task, reset); });
}

int c_DeleteTask(lua_State* state) {
    if (IsReadonlyAdmin(state)) {
        return 0;
    }
    return g_SaveOrRefuse(state, "The task list",
                          [state] { return tasks()->DeleteTask(g_LuaArgText(state, 1)); });
}

const LuaFunctionRow kTaskRows[] = {
    {"c_AddTask", c_AddTask},         {"c_DeleteTask", c_DeleteTask}, {"c_GetTask", c_GetTask},
    {"c_GetTaskList", c_GetTaskList}, {"c_TaskExist", c_TaskExist},
};

}  // namespace

LuaFunctionFamily g_TaskFunctions() { return g_LuaFamily(kTaskRows); }

// Passes the function itself, not a family built here.
void g_RegisterTaskFunctions() { g_AddAdministrationFamily(&g_TaskFunctions); }
