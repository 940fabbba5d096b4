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

# Port -> the descriptor of the open lock file that reserves it for this process.
_reserved = {}
# Lock descriptors go at or above this number where the limit allows it.
HIGH_DESCRIPTORS = 2048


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
        descriptor = os.open(LOCK_FOLDER / str(port), os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o666)
    except OSError:
        return False
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        os.close(descriptor)
        return False
    # A run holds thousands of these; kept at low numbers they would push the tests' own sockets
    # past what select() takes. The lock belongs to the open file, so a high duplicate keeps it.
    try:
        kept = fcntl.fcntl(descriptor, fcntl.F_DUPFD, HIGH_DESCRIPTORS)
        os.close(descriptor)
    except OSError:
        kept = descriptor
    _reserved[port] = kept
    return True


def _release(port):
    descriptor = _reserved.pop(port, None)
    if descriptor is not None:
        os.close(descriptor)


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
