/*
 * Replaces the password of one administrator, or creates that administrator, by way of the
 * CAdminManager singleton. The name, the absence of a daemon and the random source are checked
 * before the manager is first touched, so a refusal changes nothing in the administrator file.
 * Exit status 2 means an unusable name, 1 another failure, 0 success.
 */
#include "accounts/admin_password_reset.h"

#include <fcntl.h>
#include <unistd.h>

#include "accounts/admin_manager.h"
#include "config/admin_log.h"
#include "config/admin_option_manager.h"
#include "core/daemon_process.h"
#include "core/global_function.h"
#include "core/sha256.h"

namespace {

constexpr size_t kPasswordBytes = 12;

// The running daemon holds a write lock on its pid file for its whole life (and the installation
// lock, which finds it when the pid file is gone).
bool daemon_runs() {
    const int fd = open(kPidFileName, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    // F_GETLK only asks whether this write lock could be placed: the kernel sets l_type to F_UNLCK
    // when nothing conflicts. The zero l_len covers the file to its end.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    const bool held = fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
    close(fd);
    return held;
}

}  // namespace

int g_ResetAdminPasswordOffline(const CStdStr& name, std::ostream& out, std::ostream& errors) {
    if (name.empty() || name.find_first_of("\r\n\t") != CStdStr::npos) {
        errors << "Please name the administrator.\n";
        return 2;
    }
    // The daemon writes its list back when it stops and would undo the change.
    if (daemon_runs() || !g_TakeInstallationLock()) {
        errors << "The server is running; stop it first.\n";
        return 1;
    }
    const CStdStr password = g_GetSecureRandomHex(kPasswordBytes);
    if (password.empty()) {
        errors << "No random source is available.\n";
        return 1;
    }
    int status = 0;
    {
        CAdminManager* admins = CSingletonBase<CAdminManager>::instance();
        CAdmin admin;
        // AddAdmin replaces the whole entry, so the stored record is fetched first and only its
        // digest changed.
        const bool known = admins->GetAdmin(name, admin);
        if (!known) {
            admin = CAdmin();
            admin.Admin_Name = name;
        }
        admin.Password = CStdStr(make_sha256(password));
        if (!admins->AddAdmin(admin)) {
            errors << "The administrator file could not be written.\n";
            status = 1;
        } else {
            admins->AddToAdminLog(
                "The password of administrator '" + name + "' was set again offline. ", 1);
            out << (known ? "new password of administrator '" : "administrator created: name '")
                << name << (known ? "': '" : "', password '") << password << "' (shown only now)\n";
        }
    }
    // The log goes last because the manager may still report a failed write to it while closing.
    CSingletonBase<CAdminManager>::uninstance();
    CSingletonBase<CAdminOptionManager>::uninstance();
    CSingletonBase<CAdminLog>::uninstance();
    return status;
}
