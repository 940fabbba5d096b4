#include "config/admin_log.h"

#include <chrono>

#include "config/admin_option_manager.h"
#include "config/log_line.h"
#include "config/option_table.h"
#include "core/io_service.h"

namespace {

constexpr const char* kDirectory = "Log/Admin";
constexpr std::chrono::seconds kWriteInterval{1};

// The file settings as the administration options give them, or the table defaults while that
// store does not exist (its own construction logs through here).
CLogFileSpec admin_log_spec() {
    const t_Option& name_entry = m_Admin_Options[AdminOption::AdminLogfileFileName];
    CLogFileSpec spec;
    spec.Directory = kDirectory;
    spec.DefaultFileName = name_entry.Default;
    if (CSingletonBase<CAdminOptionManager>::exists()) {
        CAdminOptionManager* options = CSingletonBase<CAdminOptionManager>::instance();
        spec.Enabled = options->GetOptionVal(AdminOption::AdminLogfileEnable) != 0;
        spec.FileName = options->GetOptionStr(AdminOption::AdminLogfileFileName);
        spec.MaxSizeKB = options->GetOptionVal(AdminOption::AdminLogfileMaxsize);
    } else {
        int32_t enabled = 0;
        g_ParseOptionInt(m_Admin_Options[AdminOption::AdminLogfileEnable].Default, enabled);
        int32_t max_kb = 0;
        g_ParseOptionInt(m_Admin_Options[AdminOption::AdminLogfileMaxsize].Default, max_kb);
        spec.Enabled = enabled != 0;
        spec.FileName = name_entry.Default;
        spec.MaxSizeKB = max_kb;
    }
    return spec;
}

}  // namespace

CAdminLog::CAdminLog() : m_timer(g_io_service(), [this] { handle_timer(); }) {
    // The owner must be able to enter the directory. When it cannot be made, the writer still
    // runs, so that the queue never grows without bound; its writes take the fallback to the
    // installation directory.
    g_CreateLogDirectory("Admin", 0700);
    m_timer.Start(kWriteInterval, kWriteInterval);
}

CAdminLog::~CAdminLog() { m_timer.Stop(); }

void CAdminLog::Close() {
    m_timer.Stop();
    handle_timer();
    delete this;
}

CStdStr CAdminLog::GetCurrentTime() { return g_LogTimeStamp(g_LogLocalTimeNow()); }

void CAdminLog::AddLog(int category, const CStdStr& text) {
    const CStdStr line = g_MakeLogLine(category, text);
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex_screen);
        if (m_ScreenBuffer.size() > LOG_SCREEN_KEEP) {
            m_ScreenBuffer.pop_front();
        }
        m_ScreenBuffer.push_back(line);
    }
    std::lock_guard<std::recursive_mutex> lock(m_mutex_queue);
    m_FileQueue.push_back({line, false});
}

CStdStr CAdminLog::GetAllLog() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex_screen);
    CStdStr all;
    for (const std::string& line : m_ScreenBuffer) {
        all += line;
    }
    return all;
}

void CAdminLog::handle_timer() {
    CLogFileLines batch;
    {
        std::lock_guard<std::recursive_mutex> lock(m_mutex_queue);
        if (m_FileQueue.empty()) {
            return;
        }
        batch.swap(m_FileQueue);
    }
    m_writer.Append(admin_log_spec(), batch);
}
