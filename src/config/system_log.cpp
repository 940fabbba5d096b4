#include "config/system_log.h"

#include "config/global_option_manager.h"
#include "config/log_line.h"
#include "config/option_table.h"

namespace {

constexpr const char* kDirectory = "Log/System";

// The file settings as the server-wide options give them, or the table defaults while the store
// does not exist (its own construction logs through here).
CLogFileSpec system_log_spec() {
    const t_Option& name_entry = m_Global_Options[GlobalOption::SystemLogfileFilename];
    CLogFileSpec spec;
    spec.Directory = kDirectory;
    spec.DefaultFileName = name_entry.Default;
    if (CSingletonBase<CGlobalOptionManager>::exists()) {
        CGlobalOptionManager* options = CSingletonBase<CGlobalOptionManager>::instance();
        spec.Enabled = options->GetOptionVal(GlobalOption::SystemLogfileEnable) == 1;
        spec.FileName = options->GetOptionStr(GlobalOption::SystemLogfileFilename);
        spec.MaxSizeKB = options->GetOptionVal(GlobalOption::SystemLogfileMaxsize);
    } else {
        int32_t enabled = 0;
        g_ParseOptionInt(m_Global_Options[GlobalOption::SystemLogfileEnable].Default, enabled);
        int32_t max_kb = 0;
        g_ParseOptionInt(m_Global_Options[GlobalOption::SystemLogfileMaxsize].Default, max_kb);
        spec.Enabled = enabled == 1;
        spec.FileName = name_entry.Default;
        spec.MaxSizeKB = max_kb;
    }
    return spec;
}

}  // namespace

CSystemLog::CSystemLog() {
    // Failures are ignored: the writes then go to the installation directory.
    g_CreateLogDirectory("System", 0700);
}

void CSystemLog::Close() { delete this; }

CStdStr CSystemLog::GetCurrentTime() { return g_LogTimeStamp(g_LogLocalTimeNow()); }

void CSystemLog::AddLog(int category, const CStdStr& text) {
    const CStdStr line = g_MakeLogLine(category, text);
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex_screen);
        if (m_ScreenBuffer.size() > LOG_SCREEN_KEEP) {
            m_ScreenBuffer.pop_front();
        }
        m_ScreenBuffer.push_back(line);
    }
    WriteLog(line);
}

CStdStr CSystemLog::GetAllLog() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_screen);
    CStdStr all;
    for (const std::string& line : m_ScreenBuffer) {
        all += line;
    }
    return all;
}

void CSystemLog::WriteLog(const CStdStr& text) {
    // The options are read before the file lock is taken: the option store logs its own failures
    // here while it may hold its lock.
    const CLogFileSpec spec = system_log_spec();
    std::lock_guard<std::recursive_mutex> lock(m_mutex_file);
    m_writer.Append(spec, {{text, false}});
}
