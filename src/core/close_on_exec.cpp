/*
 * Reads a descriptor's flags, then writes them back with close-on-exec added.
 */
#include "core/close_on_exec.h"

#include <fcntl.h>

bool g_SetCloseOnExec(int fd) {
    if (fd < 0) {
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0) {
        return false;
    }
    // A flag already set needs no second call.
    return (flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}
