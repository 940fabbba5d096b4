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

// Forks; the parent ends with status 0, the child becomes a session leader.
void daemon_init();

// Takes the write lock on the pid file or ends silently when another server holds it.
void check_running();

int lock_reg(int fd, int command, short type, off_t offset, short whence, off_t length);
