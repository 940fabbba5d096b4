#include "core/daemon_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "core/file_io.h"
#include "core/global_function.h"

namespace {

// The first byte of the child's report: started, or not started followed by the reason.
constexpr char kStarted = '+';
constexpr char kNotStarted = '-';

// The child's end of the report pipe, until it has reported.
int start_report_fd = -1;

// The parent's side of daemon_init: the status it ends with.
int wait_for_start_report(int fd, pid_t child) {
    std::string report;
    char buffer[512];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        report.append(buffer, static_cast<size_t>(count));
    }
    ::close(fd);
    if (!report.empty() && report[0] == kStarted) {
        return 0;
    }
    if (!report.empty() && report[0] == kNotStarted) {
        std::printf("%s\n", report.c_str() + 1);
        std::fflush(stdout);
        return 1;
    }
    // No report: the child ended first (another server runs, an argument, a failed check).
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return 1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    std::printf("TULM ERROR: the server ended during its start (signal %d).\n",
                WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    std::fflush(stdout);
    return 1;
}

// False when there is no parent waiting for the report.
bool send_start_report(const std::string& report) {
    if (start_report_fd < 0) {
        return false;
    }
    // A parent that has gone reads nothing either way.
    g_WriteAll(start_report_fd, report);
    ::close(start_report_fd);
    start_report_fd = -1;
    return true;
}

// A failing test of the file system counts as a missing directory: start-up must not go on.
bool is_directory(const CStdStr& path) {
    boost::system::error_code error;
    return boost::filesystem::is_directory(path.c_str(), error) && !error;
}

}  // namespace

void err_sys(const char* message) {
    std::printf("%s\n", message);
    std::fflush(stdout);
    std::exit(EXIT_FAILURE);
}

void check_dir() {
    const CStdStr app_path = g_GetAppPath();
    if (!is_directory(app_path + "lua/")) {
        err_sys(
            "TULM ERROR: Please change current working directory to Tulm FTP Server installation "
            "directory first.");
    }
    if (!is_directory(app_path + "Data/")) {
        err_sys(
            "TULM ERROR: Cannot find Tulm FTP Server's data files: this directory holds no Data "
            "folder. Lay out an installation with ./run.sh DIR first.");
    }
}

void g_CloseInheritedDescriptors() {
    constexpr int kFirstInherited = 3;
    if (::close_range(kFirstInherited, ~0U, 0) == 0) {
        return;
    }
    // Kernels before 5.9: the list of what is open, read before anything is closed.
    DIR* listing = ::opendir("/proc/self/fd");
    if (!listing) {
        return;
    }
    const int own = ::dirfd(listing);
    std::vector<int> open_descriptors;
    while (const dirent* entry = ::readdir(listing)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (*end == '\0' && end != entry->d_name && fd >= kFirstInherited && fd != own) {
            open_descriptors.push_back(static_cast<int>(fd));
        }
    }
    ::closedir(listing);
    for (const int fd : open_descriptors) {
        ::close(fd);
    }
}

void daemon_init() {
    // Without the pipe the parent cannot wait for the outcome and ends at once, as it did.
    int report[2] = {-1, -1};
    const bool piped = ::pipe2(report, O_CLOEXEC) == 0;
    const pid_t pid = fork();
    if (pid < 0) {
        std::printf("TULM ERROR: error in fork\n");
        std::fflush(stdout);
        std::exit(1);
    }
    if (pid != 0) {
        if (!piped) {
            std::exit(0);
        }
        ::close(report[1]);
        std::exit(wait_for_start_report(report[0], pid));
    }
    if (piped) {
        ::close(report[0]);
        start_report_fd = report[1];
    }
    setsid();
    // Settings, account files, keys and logs hold secrets; wider modes are given explicitly.
    umask(077);
}

void g_SayOnConsole(const CStdStr& line) {
    // One write for the whole line: lines of several threads do not run into each other.
    std::fflush(stdout);
    g_WriteAll(STDOUT_FILENO, std::string(line) + "\n");
}

void g_ReportStarted() { send_start_report(std::string(1, kStarted)); }

void g_ReportStartFailure(const CStdStr& sentence) {
    // Without a waiting parent the console the daemon inherited still hears of it.
    if (!send_start_report(kNotStarted + std::string(sentence))) {
        std::printf("%s\n", sentence.c_str());
        std::fflush(stdout);
    }
}

int lock_reg(int fd, int command, short type, off_t offset, short whence, off_t length) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_start = offset;
    lock.l_whence = whence;
    lock.l_len = length;
    return fcntl(fd, command, &lock);
}

bool g_TakeInstallationLock() {
    static int held = -1;
    if (held >= 0) {
        return true;
    }
    const int fd = open("Data", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        // Without the directory there is no installation another process could be using.
        return true;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return false;
    }
    // The descriptor stays open for the life of the process: closing it would drop the lock.
    held = fd;
    return true;
}

void check_running() {
    // Says which step failed and why: on a full disk the pid file is the first thing written.
    const auto failed = [](const char* step) {
        const std::string sentence = std::string("TULM ERROR: The server cannot ") + step +
                                     " its pid file " + std::string(g_GetAppPath()) + kPidFileName +
                                     ": " + std::strerror(errno) + ".";
        err_sys(sentence.c_str());
    };
    const int fd = open(kPidFileName, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        failed("open");
    }
    // A lock of this open file description: a record lock belongs to the process and ends at
    // its close of any descriptor of the file (a download of it by a user whose folder holds the
    // installation, a script's read), which would leave `pkill -L` nothing to trust. The two
    // kinds conflict, so `pkill -L` and other processes testing with record locks see it held.
    int locked = lock_reg(fd, F_OFD_SETLK, F_WRLCK, 0, SEEK_SET, 0);
    if (locked < 0 && errno == EINVAL) {
        locked = lock_reg(fd, F_SETLK, F_WRLCK, 0, SEEK_SET, 0);
    }
    if (locked < 0) {
        if (errno == EACCES || errno == EAGAIN) {
            std::exit(0);
        }
        failed("lock");
    }
    if (!g_TakeInstallationLock()) {
        std::exit(0);
    }
    if (ftruncate(fd, 0) < 0) {
        failed("empty");
    }
    char text[32];
    const int length = std::snprintf(text, sizeof(text), "%d\n", static_cast<int>(getpid()));
    if (!g_WriteAll(fd, text, static_cast<size_t>(length))) {
        failed("write");
    }
    // The descriptor stays open for the life of the process: closing it would drop the lock.
}
