#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "config/periodic_timer.h"
#include "core/registry.h"
#include "core/std_string.h"

// Schedule kinds of a task; any other value is daily.
enum TaskType : int16_t {
    TaskOnce = 0,
    TaskHourly = 1,
    TaskDaily = 2,
    TaskWeekly = 3,
    TaskMonthly = 4,
};

// One scheduled task: a Lua script with its schedule.
struct CTask {
    CStdStr Taskname;
    int16_t Type = TaskOnce;
    // Weekday (0 Sunday) of a weekly task, day of the month of a monthly one.
    int16_t Day = 0;
    // Has run in its current period.
    bool HaveExecuted = false;
    CStdStr Datefrom;  // "YYYY-MM-DD"
    CStdStr Timefrom;  // "HH:MM"
    CStdStr Script;
};

// The start of a task read from its texts, clamped as the scheduler uses it.
struct TaskStart {
    int year = 0;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
};

// False when a piece of the date or time is not a decimal number.
bool g_ParseTaskStart(const CTask& task, TaskStart& start);

// Days since 1970-01-01 of a calendar date; a day past the month's end counts as its last day.
int64_t g_TaskDayNumber(int year, int month, int day);

// Decides whether the task runs at the local time now, and resets its executed mark when a new
// period has not reached its start yet. The set minute itself counts as reached.
enum class TaskVerdict { BadStart, NotDue, AlreadyRun, OtherDay, Run };
TaskVerdict g_CheckTask(CTask& task, const std::tm& now);

// The process-wide task list, kept in Data/systemtask.xml, and the scheduler that runs due
// tasks every 30 seconds.
class CSystemTask : public CSingletonBase<CSystemTask> {
public:
    static constexpr std::chrono::seconds kCheckPeriod{30};

    using Clock = std::function<std::tm()>;

    CSystemTask();
    // A list kept in the given file whose checks run every period with the clock's time; the
    // default clock is the local time.
    CSystemTask(CStdStr path, std::chrono::milliseconds period, Clock clock = Clock());
    ~CSystemTask() override;

    void Close() override;

    void LoadAllTasks();
    // False when the file could not be written; the first failure is logged, and the next
    // save that succeeds.
    bool SaveAllTasks(bool skipIfEmpty);
    // Replaces the first task of the name in its place, keeping its executed mark unless
    // reset, or appends the task; then rewrites the file. When the file could not be written
    // the list stays as it was and the answer is false; the same for DeleteTask.
    bool AddTask(CTask task, bool reset);
    bool DeleteTask(CStdStr name);
    void GetTaskList(std::vector<CTask>& tasks);
    bool GetTask(const CStdStr& name, CTask& task);
    void SystemLog(const CStdStr& text, int category);

    // One pass of the scheduler at the given local time: runs every due task's script, marks
    // it executed and saves the list when it is not empty.
    void ExecuteAllTasks(const std::tm& now);

    const CStdStr& FilePath() const { return m_path; }

private:
    void StartTimer(std::chrono::milliseconds period);
    void RunTaskScript(const CTask& task);
    void ReportBadStart(const CTask& task);
    // Writes the list; false when the file could not be written.
    bool WriteTaskFile(bool skipIfEmpty);
    // Marks a task that runs once as run and stores the list before its run; false, with the
    // mark taken back and the first refusal logged with the task's name, when the list could
    // not be stored. The run that follows a refusal is logged too.
    bool StoreOnceMark(CTask& task);
    void KeepMalformedFile(const char* reason);

    CStdStr m_path;
    Clock m_clock;
    std::vector<CTask> m_vecTask;
    std::recursive_mutex m_mutex_task;
    // Name, date and time of tasks whose start was reported as unreadable, so that a broken
    // task is logged once, not every pass.
    std::set<std::string> m_reportedBadStarts;
    // Tasks that run once whose mark could not be stored, so that each is logged once.
    std::set<std::string> m_unmarkedOnceTasks;
    // The last save of the list failed and was logged.
    bool m_bSaveFailing = false;
    std::unique_ptr<CPeriodicTimer> m_timerTask;
};
