#pragma once

#include <sys/types.h>

#include "core/std_string.h"

// Process-level steps of the daemon's start: installation checks, daemonising and the
// single-instance lock on the pid file.

constexpr const char* kPidFileName = "pid-tulfserver.pid";

// Prints the message and ends the process with status 254.
[[noreturn]] void err_sys(const char* message);

// Ends the process through err_sys unless the working directory holds "lua" and "Data".
void check_dir();

// Closes every descriptor above standard error. Whatever launched the daemon may have left
// some open (a pipe it waits on, /dev/null); held for the daemon's life they would keep that
// launcher waiting and pass on to every program the daemon starts.
void g_CloseInheritedDescriptors();

// Forks; the parent ends with status 0, the child becomes a session leader.
void daemon_init();

// Takes the write lock on the pid file and the installation lock, or ends silently when another
// server holds either.
void check_running();

// The daemon's lock on its installation: an flock on the Data directory, held for the life of
// the process. Unlike the pid file, the directory cannot go missing while a daemon runs in it,
// so a running daemon is found even when its pid file was deleted. True when this process holds
// it now; false while another process does.
bool g_TakeInstallationLock();

int lock_reg(int fd, int command, short type, off_t offset, short whence, off_t length);
