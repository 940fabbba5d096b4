// The scheduler's pass over the task list: which tasks are due, and the run of their scripts.

#include <cctype>
#include <exception>
#include <memory>

#include <lua.hpp>

#include "core/xml_file.h"
#include "events/script_runner.h"
#include "events/system_task.h"
#include "script/lua_module.h"

namespace {

constexpr char kPrefix[] =
    "package.path = package.path..\";./lua/?.lua\" require \"ServerInterface\" ";
struct StateCloser {
    void operator()(lua_State* state) const { lua_close(state); }
};

// A piece of the text as a decimal number: digits after at most one sign, nothing else.
bool parse_piece(const CStdStr& text, size_t at, size_t length, int& value) {
    if (text.size() < at + length) {
        return false;
    }
    size_t position = at;
    bool negative = false;
    if (text[position] == '-' || text[position] == '+') {
        negative = text[position] == '-';
        ++position;
    }
    if (position == at + length) {
        return false;
    }
    int number = 0;
    for (; position < at + length; ++position) {
        if (!std::isdigit(static_cast<unsigned char>(text[position]))) {
            return false;
        }
        number = number * 10 + (text[position] - '0');
    }
    value = negative ? -number : number;
    return true;
}

int clamp(int value, int low, int high) {
    return value < low ? low : (value > high ? high : value);
}

bool leap_year(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int month_length(int64_t year, int month) {
    static const int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : kLengths[month - 1];
}

constexpr int kMinutesOfDay = 24 * 60;

}  // namespace

bool g_ParseTaskStart(const CTask& task, TaskStart& start) {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    if (!parse_piece(task.Datefrom, 0, 4, year) || !parse_piece(task.Datefrom, 5, 2, month) ||
        !parse_piece(task.Datefrom, 8, 2, day) || !parse_piece(task.Timefrom, 0, 2, hour) ||
        !parse_piece(task.Timefrom, 3, 2, minute)) {
        return false;
    }
    start.year = year;
    start.month = clamp(month, 1, 12);
    start.day = clamp(day, 1, 31);
    start.hour = clamp(hour, 0, 23);
    start.minute = clamp(minute, 0, 59);
    return true;
}

int64_t g_TaskDayNumber(int year, int month, int day) {
    month = clamp(month, 1, 12);
    day = clamp(day, 1, month_length(year, month));
    // Days from civil date (proleptic Gregorian calendar), counted from 1970-01-01.
    const int64_t y = static_cast<int64_t>(year) - (month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t year_of_era = y - era * 400;
    const int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

TaskVerdict g_CheckTask(CTask& task, const std::tm& now) {
    TaskStart start;
    if (!g_ParseTaskStart(task, start)) {
        return TaskVerdict::BadStart;
    }
    const int64_t start_day = g_TaskDayNumber(start.year, start.month, start.day);
    const int64_t today = g_TaskDayNumber(now.tm_year + 1900, now.tm_mon + 1, now.tm_mday);
    const int start_minute = 60 * start.hour + start.minute;
    const int now_minute = 60 * now.tm_hour + now.tm_min;

    // Due from the set minute on; the mark is reset only before it, so a task runs once a period.
    if (task.Type == TaskHourly) {
        const int64_t start_stamp = kMinutesOfDay * start_day + start_minute;
        const int64_t now_stamp = kMinutesOfDay * today + now_minute;
        if (start_stamp > now_stamp || now.tm_min < start.minute) {
            task.HaveExecuted = false;
            return TaskVerdict::NotDue;
        }
    } else if (start_day > today || now_minute < start_minute) {
        if (task.Type != TaskOnce) {
            task.HaveExecuted = false;
        }
        return TaskVerdict::NotDue;
    }
    if (task.HaveExecuted) {
        return TaskVerdict::AlreadyRun;
    }
    if ((task.Type == TaskWeekly && task.Day != now.tm_wday) ||
        (task.Type == TaskMonthly && task.Day != now.tm_mday)) {
        return TaskVerdict::OtherDay;
    }
    return TaskVerdict::Run;
}

void CSystemTask::ExecuteAllTasks(const std::tm& now) {
    {
        // Held across the scripts: the task functions they call take it again on this thread.
        std::lock_guard<std::recursive_mutex> lock(m_mutex_task);
        // The size is read at every step: a script may add or remove tasks.
        for (size_t index = 0; index < m_vecTask.size(); ++index) {
            const TaskVerdict verdict = g_CheckTask(m_vecTask[index], now);
            if (verdict == TaskVerdict::BadStart) {
                ReportBadStart(m_vecTask[index]);
                continue;
            }
            if (verdict != TaskVerdict::Run) {
                continue;
            }
            if (m_vecTask[index].Type == TaskOnce && !StoreOnceMark(m_vecTask[index])) {
                continue;
            }
            const CTask task = m_vecTask[index];
            RunTaskScript(task);
            // The mark goes to the task that ran, wherever its script left it. A task that
            // removed itself has nothing to mark, and the task now in its place is next.
            size_t position = index;
            if (position >= m_vecTask.size() || m_vecTask[position].Taskname != task.Taskname) {
                position = 0;
                while (position < m_vecTask.size() &&
                       m_vecTask[position].Taskname != task.Taskname) {
                    ++position;
                }
            }
            if (position < m_vecTask.size()) {
                m_vecTask[position].HaveExecuted = true;
                index = position;
            } else {
                --index;  // wraps to the first position before the increment when index was 0
            }
        }
    }
    SaveAllTasks(true);
}

bool CSystemTask::StoreOnceMark(CTask& task) {
    task.HaveExecuted = true;
    g_ClearXmlSaveError();
    // Not SaveAllTasks: the line below says what failed, for which task.
    if (WriteTaskFile(false)) {
        if (m_unmarkedOnceTasks.erase(task.Taskname) != 0) {
            CStdStr line;
            line.Format("The task scheduler '%s' runs now: the task file stored that it has run.",
                        task.Taskname.c_str());
            SystemLog(line, 4);
        }
        return true;
    }
    task.HaveExecuted = false;
    if (m_unmarkedOnceTasks.insert(task.Taskname).second) {
        CStdStr line;
        line.Format(
            "The task scheduler '%s' runs once, but the task file could not store that it has "
            "run (%s); it runs once that mark can be stored, so that a restart does not run it "
            "again.",
            task.Taskname.c_str(), g_SaveErrorText(g_XmlSaveError()).c_str());
        SystemLog(line, 4);
    }
    return false;
}

void CSystemTask::ReportBadStart(const CTask& task) {
    const std::string key = task.Taskname + '\n' + task.Datefrom + '\n' + task.Timefrom;
    if (!m_reportedBadStarts.insert(key).second) {
        return;
    }
    CStdStr line;
    line.Format("The task scheduler '%s' has no valid start date '%s' or time '%s'; it is skipped.",
                task.Taskname.c_str(), task.Datefrom.c_str(), task.Timefrom.c_str());
    SystemLog(line, 4);
}

void CSystemTask::RunTaskScript(const CTask& task) {
    CStdStr failed;
    failed.Format("Failed to execute the task scheduler '%s'.", task.Taskname.c_str());
    std::unique_ptr<lua_State, StateCloser> state(InitAdminLuaModule());
    if (!state) {
        SystemLog(failed, 4);
        return;
    }
    lua_State* L = state.get();
    try {
        lua_pushstring(L, "");
        lua_setglobal(L, "echo_out");
        const std::string text = kPrefix + task.Script;
        // A task script may raise an event whose script runs on this thread with a deadline of
        // its own; each keeps and restores the one before.
        int code = 0;
        {
            const CLuaDeadline deadline(L, g_EventScriptTimeLimit());
            code = luaL_loadbuffer(L, text.data(), text.size(), "=task");
            if (code == 0) {
                code = lua_pcall(L, 0, LUA_MULTRET, 0);
            }
        }
        if (code != 0) {
            CStdStr line;
            line.Format("Failed to execute lua script of system task scheduler '%s'.",
                        task.Taskname.c_str());
            SystemLog(line, 4);
            return;
        }
        SystemLog("The task scheduler '" + task.Taskname + "' executed successfully.", 3);
    } catch (const std::exception&) {
        SystemLog(failed, 4);
    }
}
