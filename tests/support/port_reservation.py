"""Loopback ports for servers that tests start a little later, reserved across processes.

Every test process on the machine (this run's, another run's, the unit tests' C++ twin in
tests/support/free_port.h) draws from the same range, 20000 up to the kernel's ephemeral range
(the benches keep below 20000); the kernel hands ephemeral ports to outgoing connections and to
binds to port 0, which would otherwise be the usual thief of a drawn port. A port
that is free when drawn may still be drawn by another process before the daemon binds it; so each
drawn port is reserved by an exclusive lock on a file named after it in one shared folder, held
until the drawing process exits. Another process skips a locked port."""

import fcntl
import os
import random
import socket
from pathlib import Path

LOWEST_PORT = 20000
# Where the ephemeral range cannot be read, the kernel's default (32768 up) is assumed.
DEFAULT_EPHEMERAL_LOW = 32768
# A range narrower than this is too crowded for a run; the ports above the ephemeral range
# serve then.
NARROWEST_RANGE = 4000
LOCK_FOLDER = Path(os.environ.get("TULF_PORT_LOCK_DIR", "/tmp/tulf-port-locks"))

# Port -> the descriptor of the open lock file that reserves it for this process.
_reserved = {}
# Lock descriptors go at or above this number where the limit allows it.
HIGH_DESCRIPTORS = 2048


def port_range(setting="/proc/sys/net/ipv4/ip_local_port_range"):
    """The lowest and highest port tests may draw: outside the kernel's ephemeral range."""
    try:
        with open(setting) as text:
            ephemeral_low, ephemeral_high = (int(value) for value in text.read().split()[:2])
    except (OSError, ValueError):
        ephemeral_low, ephemeral_high = DEFAULT_EPHEMERAL_LOW, 60999
    below = (LOWEST_PORT, ephemeral_low - 1)
    above = (max(LOWEST_PORT, ephemeral_high + 1), 65535)
    for low, high in (below, above):
        if high - low + 1 >= NARROWEST_RANGE:
            return low, high
    widest = max(below, above, key=lambda bounds: bounds[1] - bounds[0])
    return widest if widest[1] - widest[0] > 0 else (LOWEST_PORT, 65535)


def drawn_here(port):
    """True when this process drew the port and still holds its reservation."""
    return port in _reserved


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
    """The first of count consecutive loopback ports, free now and reserved for this process.

    Walks the range from a random port instead of trying random places: with many ports held
    across a busy machine's runs, the free stretches are scattered, and random tries miss them."""
    lowest, highest = port_range()
    span = highest - lowest + 1
    start = random.randint(lowest, highest)
    taken = []
    for step in range(span + count):
        port = lowest + (start - lowest + step) % span
        if taken and port != taken[-1] + 1:
            # The walk wrapped around: a range must not.
            for held in taken:
                _release(held)
            taken = []
        if _reserve(port):
            if port_is_free(port):
                taken.append(port)
                if len(taken) == count:
                    return taken[0]
                continue
            _release(port)
        for held in taken:
            _release(held)
        taken = []
    raise RuntimeError(f"no {count} consecutive free loopback ports")


def free_port():
    return free_port_range(1)
