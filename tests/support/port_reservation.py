"""Loopback ports for servers that tests start a little later, reserved across processes.

Every test process on the machine (this run's, another run's, the unit tests' C++ twin in
tests/support/free_port.h) draws from the same range below the kernel's ephemeral range. A port
that is free when drawn may still be drawn by another process before the daemon binds it; so each
drawn port is reserved by an exclusive lock on a file named after it in one shared folder, held
until the drawing process exits. Another process skips a locked port."""

import fcntl
import os
import random
import socket
from pathlib import Path

LOWEST_PORT = 20000
HIGHEST_PORT = 32000
LOCK_FOLDER = Path(os.environ.get("TULF_PORT_LOCK_DIR", "/tmp/tulf-port-locks"))

# Port -> the open lock file that reserves it for this process.
_reserved = {}


def port_is_free(port):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        try:
            probe.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def _reserve(port):
    if port in _reserved:
        return False
    LOCK_FOLDER.mkdir(mode=0o777, parents=True, exist_ok=True)
    try:
        handle = open(LOCK_FOLDER / str(port), "a")
    except OSError:
        return False
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        handle.close()
        return False
    _reserved[port] = handle
    return True


def _release(port):
    handle = _reserved.pop(port, None)
    if handle:
        handle.close()


def free_port_range(count):
    """The first of count consecutive loopback ports, free now and reserved for this process."""
    for _ in range(400):
        first = random.randint(LOWEST_PORT, HIGHEST_PORT - count + 1)
        ports = range(first, first + count)
        taken = []
        for port in ports:
            if not _reserve(port):
                break
            taken.append(port)
        if len(taken) == count and all(port_is_free(port) for port in ports):
            return first
        for port in taken:
            _release(port)
    raise RuntimeError(f"no {count} consecutive free loopback ports")


def free_port():
    return free_port_range(1)
