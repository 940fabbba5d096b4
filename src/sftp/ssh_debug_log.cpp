/*
 * Appends text to a size-capped file and can receive the SSH library's log lines through a
 * callback. The callback finds its log through one global atomic pointer, formats the line and
 * hands it to Write. Write may rotate the file, and rotation reopens it by the same routine as
 * Open, with the mutex held throughout.
 */
#include "sftp/ssh_debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

namespace {

std::atomic<CSshDebugLog*> g_library_log{nullptr};

// The library's own stderr format: "[date time.micro, priority] function: message".
void LibraryLogLine(int priority, const char* /*function*/, const char* buffer,
                    void* /*userdata*/) {
    CSshDebugLog* log = g_library_log.load();
    // Close clears the pointer, so a line arriving after that is dropped.
    if (!log || !buffer) {
        return;
    }
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long micros = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() %
        1000000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char stamp[32] = {0};
    std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
    CStdStr line;
    line.Format("[%s.%06ld, %d] %s\n", static_cast<const char*>(stamp), micros, priority, buffer);
    log->Write(line);
}

}  // namespace

CSshDebugLog::~CSshDebugLog() { Close(); }

bool CSshDebugLog::Open(const CStdStr& path, int64_t max_bytes, bool take_stderr) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strPath = path;
    m_nMaxBytes = max_bytes > 0 ? max_bytes : kDefaultMaxBytes;
    m_bTakeStderr = take_stderr;
    return OpenFile();
}

// Needs m_mutex held. The new file is opened before the old descriptor is closed, so a failed open
// leaves m_nFd as it was, for Rotate to deal with.
bool CSshDebugLog::OpenFile() {
    const int fd = ::open(m_strPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    // An older file may have been made with a wider mode.
    ::fchmod(fd, 0600);
    struct stat info {};
    // Text already in the file counts towards the cap.
    m_nSize = ::fstat(fd, &info) == 0 ? static_cast<int64_t>(info.st_size) : 0;
    if (m_bTakeStderr) {
        std::fflush(stderr);
        ::dup2(fd, STDERR_FILENO);
    }
    if (m_nFd >= 0) {
        ::close(m_nFd);
    }
    m_nFd = fd;
    return true;
}

void CSshDebugLog::Write(const CStdStr& text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nFd < 0) {
        return;
    }
    // With a cap of 100 and 90 bytes in the file, 10 more fit and 11 rotate first. A text larger
    // than the cap still goes into an empty file, as rotating would not help.
    if (m_nSize > 0 && m_nSize + static_cast<int64_t>(text.size()) > m_nMaxBytes) {
        Rotate();
    }
    size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(m_nFd, text.data() + written, text.size() - written);
        if (count <= 0) {
            break;
        }
        written += static_cast<size_t>(count);
    }
    m_nSize += static_cast<int64_t>(written);
}

void CSshDebugLog::Rotate() {
    const CStdStr previous = m_strPath + ".1";
    ::rename(m_strPath.c_str(), previous.c_str());
    // Without a new file the old one goes on growing past the cap: stop writing instead.
    if (!OpenFile()) {
        ::close(m_nFd);
        m_nFd = -1;
    }
}

void CSshDebugLog::InstallAsLibraryLog() {
    g_library_log = this;
    ssh_set_log_callback(&LibraryLogLine);
}

void CSshDebugLog::Close() {
    // compare_exchange_strong overwrites its first argument on failure, hence the local copy.
    // Closing a log that is not the installed one leaves the installed one in place.
    CSshDebugLog* self = this;
    if (g_library_log.compare_exchange_strong(self, nullptr)) {
        ssh_set_log_callback(nullptr);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nFd >= 0) {
        ::close(m_nFd);
        m_nFd = -1;
    }
}
