#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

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
    // The last run ended without its last flush: the session ends queued for writing then, and
    // the saver's next round, never reached the store.
    AddToDomainLog(DOMAIN_LOG_FILE_ERROR,
                   "The server did not stop cleanly the last time domain " + m_strDomain +
                       " ran (it was killed, or the machine went down): bookings of its last "
                       "moments (quota, transfer volumes, credit and statistics of the accounts, "
                       "and the domain's transfer volume) may be missing from what is stored.");
}

void CUserManager::MarkStopped() { ::unlink(RunMarkPath().c_str()); }
