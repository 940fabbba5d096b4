#!/usr/bin/python3
"""Runs a command as a child subreaper: usage: subreaper.py COMMAND [ARGUMENT...]

A forking server's processes that lose their parent (vsftpd's transferring process, a
daemonising server itself) are re-parented to this process instead of init, so the whole tree
stays below one pid, and the CPU time of every process that ends is added to a live ancestor's
children's time. The benches count a server's CPU and memory on that tree. SIGTERM, SIGINT and
SIGHUP are passed on to the direct children; the wrapper ends when the last descendant has
ended, with the command's own exit status."""

import ctypes
import os
import signal
import sys

PR_SET_CHILD_SUBREAPER = 36


def children():
    found = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/children" % task) as listing:
                found += [int(pid) for pid in listing.read().split()]
        except OSError:
            pass
    return found


def forward(signum, _frame):
    for pid in children():
        try:
            os.kill(pid, signum)
        except ProcessLookupError:
            pass


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        sys.exit("prctl(PR_SET_CHILD_SUBREAPER): %s" % os.strerror(ctypes.get_errno()))
    command = os.fork()
    if command == 0:
        try:
            os.execvp(sys.argv[1], sys.argv[1:])
        finally:
            os._exit(127)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(signum, forward)
    status = 0
    while True:
        try:
            pid, code = os.wait()
        except ChildProcessError:
            break
        if pid == command:
            status = os.waitstatus_to_exitcode(code)
    sys.exit(status if status >= 0 else 128 - status)


if __name__ == "__main__":
    main()
