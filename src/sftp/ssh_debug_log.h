#pragma once

#include <cstdint>
#include <mutex>

#include "core/std_string.h"

// The SSH library's debug log: its lines are appended to one file which, once it passes its
// size cap, is renamed to "<path>.1" (replacing the previous one) and started afresh, so the log
// never takes more than twice the cap however talkative a client makes the library. Files are
// made with mode 0600.
class CSshDebugLog {
public:
    static constexpr int64_t kDefaultMaxBytes = 64LL * 1024 * 1024;

    CSshDebugLog() = default;
    ~CSshDebugLog();
    CSshDebugLog(const CSshDebugLog&) = delete;
    CSshDebugLog& operator=(const CSshDebugLog&) = delete;

    // Opens (appends to) the file; with take_stderr the process's standard error follows the
    // file, across renames too, so that other libraries' messages land in it as before.
    bool Open(const CStdStr& path, int64_t max_bytes = kDefaultMaxBytes, bool take_stderr = false);
    void Write(const CStdStr& text);
    void Close();

    // Routes the SSH library's log lines to this log until Close.
    void InstallAsLibraryLog();

private:
    bool OpenFile();
    void Rotate();

    std::mutex m_mutex;
    CStdStr m_strPath;
    int64_t m_nMaxBytes = kDefaultMaxBytes;
    int64_t m_nSize = 0;
    int m_nFd = -1;
    bool m_bTakeStderr = false;
};
