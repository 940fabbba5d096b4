/*
 * Keeps the list of scheduled tasks in memory and mirrors it to an XML file, while a periodic
 * timer hands the clock's time to ExecuteAllTasks. LoadAllTasks fills the list from the file;
 * AddTask and DeleteTask change it, save at once, and put the former list back when the write
 * fails. The timer's pass and the callers that edit or read tasks share the list under
 * m_mutex_task, which is recursive because a save locks it again inside an edit. Close ends the
 * object's life: it stops the timer, saves and deletes the object.
 */
#include "events/system_task.h"

#include <cstdio>
#include <exception>
#include <utility>

#include <tinyxml.h>
#include <boost/filesystem.hpp>

#include "config/system_log.h"
#include "core/global_function.h"
#include "core/io_service.h"
#include "core/xml_file.h"

namespace {

constexpr const char* kFileName = "Data/systemtask.xml";
constexpr const char* kRoot = "SYSTEM_TASKLIST";
constexpr const char* kRecord = "System_Task";

// A missing element and an element without text both give an empty string, so the caller never
// handles a null pointer.
CStdStr element_text(const TiXmlElement* parent, const char* name) {
    const TiXmlElement* element = parent->FirstChildElement(name);
    const char* text = element ? element->GetText() : nullptr;
    return CStdStr(text ? text : "");
}

// The low 16 bits, as the file keeps them.
int16_t low_bits(int value) { return static_cast<int16_t>(static_cast<uint16_t>(value)); }

// The parent stores a copy of the child, so the text has to go in before the child is inserted. An
// empty text still leaves an empty element, which element_text reads back as "".
void add_text(TiXmlElement& parent, const char* name, const CStdStr& text) {
    TiXmlElement child(name);
    if (!text.empty()) {
        child.InsertEndChild(TiXmlText(text.c_str()));
    }
    parent.InsertEndChild(child);
}

CStdStr number_text(int value) {
    CStdStr text;
    text.Format("%d", value);
    return text;
}

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

}  // namespace

CSystemTask::CSystemTask()
    : CSystemTask(g_GetAppPath() + kFileName,
                  std::chrono::duration_cast<std::chrono::milliseconds>(kCheckPeriod)) {}

// An empty clock is replaced by local_now, since the timer's callback calls m_clock without a
// check. The timer starts in the body, when the members its callback uses are already built.
CSystemTask::CSystemTask(CStdStr path, std::chrono::milliseconds period, Clock clock)
    : m_path(std::move(path)), m_clock(clock ? std::move(clock) : Clock(local_now)) {
    StartTimer(period);
}

// The timer's callback holds a bare this, so the timer is stopped before the members go. After
// Close this is a second Stop.
CSystemTask::~CSystemTask() {
    if (m_timerTask) {
        m_timerTask->Stop();
    }
}

void CSystemTask::StartTimer(std::chrono::milliseconds period) {
    m_timerTask =
        std::make_unique<CPeriodicTimer>(g_io_service(), [this] { ExecuteAllTasks(m_clock()); });
    m_timerTask->Start(period, period);
}

void CSystemTask::Close() {
    // No pass may start or still run once the final save is written.
    m_timerTask->Stop();
    // Saves with skipIfEmpty false, so that an emptied list also reaches the file.
    SaveAllTasks(false);
    delete this;
}

void CSystemTask::SystemLog(const CStdStr& text, int category) {
    CSingletonBase<CSystemLog>::instance()->AddLog(category, text);
}

void CSystemTask::KeepMalformedFile(const char* reason) {
    // The next save would overwrite the only copy of tasks a person may want back.
    const std::tm now = local_now();
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &now);
    // The stamp keeps copies from different seconds apart, for example
    // "systemtask.xml.20260131-033000.bad".
    const CStdStr kept = m_path + "." + stamp + ".bad";
    boost::system::error_code error;
    boost::filesystem::rename(m_path.c_str(), kept.c_str(), error);
    CStdStr line;
    if (error) {
        line.Format("The task file '%s' %s and could not be kept aside (%s).", m_path.c_str(),
                    reason, error.message().c_str());
    } else {
        line.Format("The task file '%s' %s; it was kept as '%s'.", m_path.c_str(), reason,
                    kept.c_str());
    }
    SystemLog(line, 4);
}

void CSystemTask::LoadAllTasks() {
    try {
        boost::system::error_code error;
        // A missing file is no error: the list stays as it is and nothing is logged. A failed
        // check ends here too, because the error_code form answers false instead of throwing.
        if (!boost::filesystem::exists(m_path.c_str(), error)) {
            return;
        }
        // Cleared before parsing, so a file that turns out malformed leaves an empty list rather
        // than the old one.
        m_vecTask.clear();
        TiXmlDocument document;
        if (!g_LoadXmlFile(document, m_path)) {
            KeepMalformedFile("could not be read as XML");
            return;
        }
        const TiXmlElement* root = document.FirstChildElement(kRoot);
        if (!root) {
            KeepMalformedFile("has no task list");
            return;
        }
        for (const TiXmlElement* record = root->FirstChildElement(kRecord); record;
             record = record->NextSiblingElement(kRecord)) {
            CTask task;
            task.Taskname = element_text(record, "Taskname");
            // A missing Type becomes 0, which is TaskOnce. A number past 16 bits is cut, so 65537
            // reads as 1.
            task.Type = low_bits(g_StrToInt(element_text(record, "Type"), 0));
            task.Day = low_bits(g_StrToInt(element_text(record, "Day"), 0));
            // Restoring the mark keeps a task that already ran in its period from running again
            // after a restart.
            task.HaveExecuted = g_StrToBool(element_text(record, "HaveExecuted"), false);
            task.Datefrom = element_text(record, "Datefrom");
            task.Timefrom = element_text(record, "Timefrom");
            task.Script = element_text(record, "Script");
            m_vecTask.push_back(std::move(task));
        }
    } catch (const std::exception&) {
        SystemLog("Failed to load task scheduler settings.", 4);
    }
}

bool CSystemTask::SaveAllTasks(bool skipIfEmpty) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_task);
    // The lock also covers m_bSaveFailing, so the result and the flag change together. Two
    // failures followed by a success log two lines: the first failure and the recovery.
    const bool saved = WriteTaskFile(skipIfEmpty);
    // The scheduler saves after every pass: a disk that stays full would say so each time.
    if (!saved && !m_bSaveFailing) {
        m_bSaveFailing = true;
        SystemLog("Failed to store task scheduler settings.", 4);
    } else if (saved && m_bSaveFailing) {
        m_bSaveFailing = false;
        SystemLog("Stored task scheduler settings, whose earlier writes had failed.", 4);
    }
    return saved;
}

bool CSystemTask::WriteTaskFile(bool skipIfEmpty) {
    try {
        std::lock_guard<std::recursive_mutex> lock(m_mutex_task);
        // Nothing is written here, yet the answer is true, as there was nothing to store. With
        // skipIfEmpty false an empty list is written as a root without records; otherwise a
        // deleted last task would come back at the next load.
        if (skipIfEmpty && m_vecTask.empty()) {
            return true;
        }
        TiXmlDocument document;
        document.InsertEndChild(TiXmlDeclaration("1.0", "", ""));
        TiXmlElement root(kRoot);
        root.SetAttribute("Description", "Tulm FTP Server Task List");
        for (const CTask& task : m_vecTask) {
            TiXmlElement record(kRecord);
            add_text(record, "Taskname", task.Taskname);
            add_text(record, "Type", number_text(task.Type));
            add_text(record, "Day", number_text(task.Day));
            add_text(record, "HaveExecuted", task.HaveExecuted ? "1" : "0");
            add_text(record, "Datefrom", task.Datefrom);
            add_text(record, "Timefrom", task.Timefrom);
            add_text(record, "Script", task.Script);
            // The root takes a copy of the record, as the document does of the root below, so each
            // is inserted only once it is complete.
            root.InsertEndChild(record);
        }
        document.InsertEndChild(root);
        return g_SaveXmlFile(document, m_path);
    } catch (const std::exception&) {
    }
    return false;
}

bool CSystemTask::AddTask(CTask task, bool reset) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_task);
    // The scheduler keeps running the tasks its file holds when the file cannot be written.
    const std::vector<CTask> before = m_vecTask;
    bool replaced = false;
    for (CTask& stored : m_vecTask) {
        if (stored.Taskname == task.Taskname) {
            if (!reset) {
                // Without reset the stored mark wins over the caller's, so editing the script of a
                // task that ran today does not run it again today. With reset the caller's own
                // value stays.
                task.HaveExecuted = stored.HaveExecuted;
            }
            stored = std::move(task);
            replaced = true;
            // The loop must end here: task has been moved from, and its name no longer serves for
            // comparison. A later task of the same name stays untouched.
            break;
        }
    }
    if (!replaced) {
        m_vecTask.push_back(std::move(task));
    }
    if (SaveAllTasks(false)) {
        return true;
    }
    m_vecTask = before;
    return false;
}

// Removes the first task of the name. An unknown name still rewrites the file, so true means that
// the list is stored, not that a task was found.
bool CSystemTask::DeleteTask(CStdStr name) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_task);
    const std::vector<CTask> before = m_vecTask;
    for (auto it = m_vecTask.begin(); it != m_vecTask.end(); ++it) {
        if (it->Taskname == name) {
            m_vecTask.erase(it);
            // The erase invalidates the iterator, so the loop may not go on to increment it.
            break;
        }
    }
    if (SaveAllTasks(false)) {
        return true;
    }
    m_vecTask = before;
    return false;
}

void CSystemTask::GetTaskList(std::vector<CTask>& tasks) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_task);
    tasks = m_vecTask;
}

bool CSystemTask::GetTask(const CStdStr& name, CTask& task) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_task);
    for (const CTask& stored : m_vecTask) {
        if (stored.Taskname == name) {
            // Hands out a copy, which stays valid after the lock is released. When no name
            // matches, the caller's task is left unchanged.
            task = stored;
            return true;
        }
    }
    return false;
}
