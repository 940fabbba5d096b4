#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "accounts/user_manager.h"
#include "config/domain_log.h"
#include "core/global_function.h"
#include "core/name_validation.h"

CStdStr CUserManager::RunMarkPath() const {
    return g_GetAppPath() + "Data/" + m_strDomain + "/" + kRunMarkName;
}

void CUserManager::MarkRunning() {
    if (!g_DirValid(m_strDomain, "")) {
        return;
    }
    const CStdStr path = RunMarkPath();
    const int file =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file >= 0) {
        ::close(file);
        // The mark must outlast a power cut as the bookings' files do.
        const CStdStr folder = path.substr(0, path.rfind('/'));
        const int directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (directory >= 0) {
            ::fsync(directory);
            ::close(directory);
        }
        return;
    }
    if (errno != EEXIST) {
        return;
    }
    // The last run ended without its last flush. Its mark's time is the start of its last
    // saver round that stored everything (see NoteAllStored): what sessions still open then
    // booked later, and the writes queued at the end, never reached the store.
    CStdStr when = "of its last moments";
    struct stat mark {};
    std::tm local{};
    char stamp[32] = {};
    if (::lstat(path.c_str(), &mark) == 0 && ::localtime_r(&mark.st_mtime, &local) &&
        std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &local) > 0) {
        when = CStdStr("made after ") + stamp;
    }
    const long long period =
        std::chrono::duration_cast<std::chrono::seconds>(m_timing.SavePeriod).count();
    CStdStr line;
    line.Format(
        "The server did not stop cleanly the last time domain %s ran (it was killed, or the "
        "machine went down): bookings %s by FTP and SFTP sessions and web transfers still under "
        "way when it stopped, and those of the ones that ended in its last moment, may be missing "
        "from what is stored (quota, transfer volumes, credit and statistics of the accounts, "
        "and the domain's transfer volume). A session's bookings are written when it ends, a "
        "web transfer's when it ends, and the rest every %lld seconds.",
        m_strDomain.c_str(), when.c_str(), period);
    AddToDomainLog(DOMAIN_LOG_FILE_ERROR, line);
}

void CUserManager::NoteAllStored(std::time_t since) {
    // The mark's time says from when on bookings may be missing after a kill.
    const struct timespec times[2] = {{since, 0}, {since, 0}};
    ::utimensat(AT_FDCWD, RunMarkPath().c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void CUserManager::MarkStopped() { ::unlink(RunMarkPath().c_str()); }
