#pragma once

#include <deque>
#include <mutex>
#include <string>

#include "config/log_line.h"
#include "core/registry.h"
#include "core/std_string.h"

// The log of the process: start and stop, server-wide failures, tasks and mails of scripts. Every
// line goes to the screen buffer and, at once and on the caller's thread, to "Log/System".
class CSystemLog : public CSingletonBase<CSystemLog> {
public:
    CSystemLog();
    ~CSystemLog() override = default;

    void Close() override;

    void AddLog(int category, const CStdStr& text);
    // The screen buffer, oldest line first, each with its CR LF.
    CStdStr GetAllLog();

private:
    CStdStr GetCurrentTime();
    void WriteLog(const CStdStr& text);

    std::deque<std::string> m_ScreenBuffer;
    std::recursive_mutex m_mutex_screen;
    std::recursive_mutex m_mutex_file;
    CLogFileWriter m_writer;
};
