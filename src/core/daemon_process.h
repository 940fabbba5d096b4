#pragma once

#include <sys/types.h>

#include "core/std_string.h"

// Process-level steps of the daemon's start: installation checks, daemonising and the
// single-instance lock on the pid file.

constexpr const char* kPidFileName = "pid-tulfserver.pid";

// Prints the message and ends the process with status 1.
[[noreturn]] void err_sys(const char* message);

// Ends the process through err_sys unless the working directory holds "lua" and "Data".
void check_dir();

// Closes every descriptor above standard error. Whatever launched the daemon may have left
// some open (a pipe it waits on, /dev/null); held for the daemon's life they would keep that
// launcher waiting and pass on to every program the daemon starts.
void g_CloseInheritedDescriptors();

// Forks; the child becomes a session leader and goes on with the start. The parent waits until
// the child reports: it ends with status 0 once the child has started, prints the child's reason
// and ends with status 1 when it does not start, and passes on the child's own status when the
// child ends without a report. Whoever started the daemon so learns the outcome of the start.
void daemon_init();

// Writes the line to the daemon's console: the standard output it was started with, which a
// service manager keeps in its journal and ./run.sh in Log/console.log. (Standard error follows
// the SSH library's log once the daemon runs.) For what the operator must hear when the logs
// cannot be written.
void g_SayOnConsole(const CStdStr& line);

// Tells the waiting parent that the daemon runs; it ends with status 0.
void g_ReportStarted();
// Tells the waiting parent why the daemon does not start; it prints the sentence on its console
// and ends with status 1. The daemon ends after this.
void g_ReportStartFailure(const CStdStr& sentence);

// Takes the write lock on the pid file and the installation lock, or ends silently when another
// server holds either.
void check_running();

// The daemon's lock on its installation: an flock on the Data directory, held for the life of
// the process. Unlike the pid file, the directory cannot go missing while a daemon runs in it,
// so a running daemon is found even when its pid file was deleted. True when this process holds
// it now; false while another process does.
bool g_TakeInstallationLock();

int lock_reg(int fd, int command, short type, off_t offset, short whence, off_t length);
