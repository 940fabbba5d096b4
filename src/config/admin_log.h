#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "config/log_line.h"
#include "config/periodic_timer.h"
#include "core/registry.h"
#include "core/std_string.h"

// The log of what administrators do and of the administration listener. Callers only queue
// their lines; a timer on the I/O service appends the queue to "Log/Admin" once a second.
class CAdminLog : public CSingletonBase<CAdminLog> {
public:
    CAdminLog();
    ~CAdminLog() override;

    // Writes the lines still queued, then deletes the log.
    void Close() override;

    void AddLog(int category, const CStdStr& text);
    // The screen buffer, oldest line first, each with its CR LF.
    CStdStr GetAllLog();

private:
    CStdStr GetCurrentTime();
    // The writer: appends every queued line as one batch, each line under the cap.
    void handle_timer();

    std::deque<std::string> m_ScreenBuffer;
    CLogFileLines m_FileQueue;
    std::recursive_mutex m_mutex_screen;
    std::recursive_mutex m_mutex_queue;
    CLogFileWriter m_writer;
    CPeriodicTimer m_timer;
};
