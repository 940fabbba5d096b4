"""Clients that ask for replies and never read them, against the running daemon: many FTP
sessions that send commands with long replies, or open downloads, and many SFTP sessions that
send read requests, all without reading. What the daemon holds for them stays bounded per
session, and most of it goes back to the system once they have gone."""

import ftplib
import hashlib
import itertools
import re
import socket
import struct
import time

import paramiko
import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, unverified_context, write_domain, write_user
from test_ftp_hostile import login, resident_kb, send_until_stalled, start_site
from test_sftp import SFTP

SESSIONS = 16
PASSWORD = "wonderland"


def settled_kb(pid, seconds=3.0):
    """The daemon's resident size once it has had a moment to give memory back."""
    time.sleep(seconds)
    return resident_kb(pid)


def released_kb(pid, quiet=2.0, timeout=30.0):
    """The daemon's resident size once it has stopped falling for a while: what it gives back
    after a release, however long the machine takes to get there."""
    lowest = resident_kb(pid)
    since = time.monotonic()
    deadline = since + timeout
    while time.monotonic() < deadline and time.monotonic() - since < quiet:
        time.sleep(0.1)
        now = resident_kb(pid)
        if now < lowest:
            lowest, since = now, time.monotonic()
    return lowest


def idle_kb(pid, timeout=60.0):
    """The daemon's resident size once it has answered what it took and stopped working: it
    spends at most a few clock ticks in half a second."""
    def cpu_ticks():
        fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])

    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ticks = cpu_ticks()
        time.sleep(0.5)
        if cpu_ticks() - ticks <= 2:
            break
    return resident_kb(pid)


def report(kind, before, during, after, sessions=SESSIONS):
    print(f"\n{kind}: {sessions} sessions, RSS {before / 1024:.1f} MB before, "
          f"{during / 1024:.1f} MB during ({(during - before) / sessions / 1024:.2f} MB per "
          f"session), {after / 1024:.1f} MB after")


COMMANDS = b"HELP\r\nSITE HELP\r\nFEAT\r\nSTAT\r\nHELP SITE\r\n" * 2000


def ftp_flood(site):
    """A logged-in control connection that sends commands with long replies until the daemon
    stops taking them, reading nothing."""
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.connect(("127.0.0.1", site.port))
    sock.settimeout(20)
    sock.sendall(b"USER alice\r\nPASS wonderland\r\n")
    seen = b""
    while b"230 " not in seen:
        chunk = sock.recv(4096)
        assert chunk, seen
        seen += chunk
    assert send_until_stalled(sock, COMMANDS, 16 * 1024 * 1024, stall_seconds=2.0) < 16 << 20
    return sock


def ftps_flood(site):
    """The same over a protected control connection."""
    ftps = ftplib.FTP_TLS(context=unverified_context())
    ftps.connect("127.0.0.1", site.port, timeout=20)
    ftps.auth()
    ftps.login("alice", PASSWORD)
    assert send_until_stalled(ftps.sock, COMMANDS, 16 * 1024 * 1024, stall_seconds=2.0) < 16 << 20
    return ftps.sock


def ftp_unread_download(site):
    """A logged-in session that opens a download of a large file and never reads it."""
    ftp = login(site, "alice", PASSWORD)
    ftp.voidcmd("TYPE I")
    ftp.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    host, port = ftplib_pasv(ftp)
    data = socket.socket()
    data.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    data.connect((host, port))
    ftp.sendcmd("RETR big.bin")
    return ftp, data


def ftplib_pasv(ftp):
    reply = ftp.sendcmd("PASV")
    numbers = [int(n) for n in re.search(r"\((\d+,\d+,\d+,\d+,\d+,\d+)\)", reply).group(1)
               .split(",")]
    return "127.0.0.1", numbers[4] * 256 + numbers[5]


def test_ftp_sessions_that_never_read_hold_little(installation):
    site = start_site(installation, {}, [("alice", PASSWORD, "RWADLNMKFZU", "")])
    (site.home / "big.bin").write_bytes(b"\0" * (64 * 1024 * 1024))
    # Warm up the daemon's own allocations (threads, caches) with one ordinary session.
    ftp = login(site, "alice", PASSWORD)
    ftp.quit()
    before = settled_kb(site.pid)
    floods = [ftp_flood(site) for _ in range(SESSIONS)]
    floods += [ftps_flood(site) for _ in range(SESSIONS)]
    downloads = [ftp_unread_download(site) for _ in range(SESSIONS)]
    time.sleep(2)
    during = resident_kb(site.pid)
    # Others are still served meanwhile.
    other = login(site, "alice", PASSWORD)
    assert other.pwd() == "/"
    other.quit()
    for sock in floods:
        sock.close()
    for ftp, data in downloads:
        data.close()
        ftp.close()
    after = settled_kb(site.pid)
    report("FTP, unread replies (plain, TLS) and downloads", before, during, after, 3 * SESSIONS)
    assert during - before < 2 * 1024 * 3 * SESSIONS
    # The threads' heaps give back what the sessions freed (they kept about 0.7 MB a session).
    assert after - before < 400 * 3 * SESSIONS


def sftp_packet(kind, body):
    return struct.pack(">IB", len(body) + 1, kind) + body


def sftp_string(data):
    return struct.pack(">I", len(data)) + data


def read_packet(channel):
    head = b""
    while len(head) < 4:
        head += channel.recv(4 - len(head))
    length = struct.unpack(">I", head)[0]
    body = b""
    while len(body) < length:
        chunk = channel.recv(length - len(body))
        assert chunk
        body += chunk
    return body


def read_requests(channel):
    """Read requests for the whole of a large file, through a handle opened for them."""
    channel.sendall(sftp_packet(3, struct.pack(">I", 1) + sftp_string(b"/big.bin")
                                + struct.pack(">II", 1, 0)))
    reply = read_packet(channel)
    assert reply[0] == 102, reply
    handle = reply[9:9 + struct.unpack(">I", reply[5:9])[0]]
    return b"".join(
        sftp_packet(5, struct.pack(">I", 2 + n) + sftp_string(handle)
                    + struct.pack(">QI", n * 65536, 65536))
        for n in range(1024))


def realpath_requests(channel):
    """Small requests with replies of about twice their size."""
    return b"".join(sftp_packet(16, struct.pack(">I", 2 + n) + sftp_string(b"."))
                    for n in range(400000))


class WriteRequests:
    """Write requests of BLOCK bytes, all at the start of one file so that the disk holds little,
    made as they are sent: far more than the daemon takes from a client that reads no reply."""

    BLOCK = 512
    COUNT = 1000000

    def __init__(self, handle):
        self.head = sftp_string(handle) + struct.pack(">Q", 0) + sftp_string(b"w" * self.BLOCK)
        self.size = len(sftp_packet(6, struct.pack(">I", 0) + self.head))

    def __len__(self):
        return self.COUNT * self.size

    def __getitem__(self, part):
        start, stop, _ = part.indices(len(self))
        first, last = start // self.size, (stop + self.size - 1) // self.size
        packets = b"".join(sftp_packet(6, struct.pack(">I", 2 + n) + self.head)
                           for n in range(first, last))
        return packets[start - first * self.size:stop - first * self.size]


FLOOD_FILES = itertools.count()


def write_requests(channel):
    """Small writes, each answered by a status of a few bytes: the daemon answers many before
    the replies fill the client's window, so what it lets the client send grows meanwhile."""
    # A file for each session: an upload's file is locked to it. SSH_FXF_WRITE | SSH_FXF_CREAT
    # | SSH_FXF_TRUNC
    name = f"/flood{next(FLOOD_FILES)}.bin".encode()
    channel.sendall(sftp_packet(3, struct.pack(">I", 1) + sftp_string(name)
                                + struct.pack(">II", 0x02 | 0x08 | 0x10, 0)))
    reply = read_packet(channel)
    assert reply[0] == 102, reply
    return WriteRequests(reply[9:9 + struct.unpack(">I", reply[5:9])[0]])


def sftp_flood(port, requests, window=64 * 1024):
    """An SFTP session that sends the requests and never reads a reply; by default its window
    is small, as a client that stopped reading keeps it."""
    transport = paramiko.Transport(("127.0.0.1", port))
    transport.connect(username="carol", password=PASSWORD)
    channel = transport.open_session(window_size=window, max_packet_size=32768)
    channel.invoke_subsystem("sftp")
    channel.sendall(sftp_packet(1, struct.pack(">I", 3)))
    assert read_packet(channel)[0] == 2
    requests = requests(channel)
    # Sends until the daemon stops taking them (its window closes) or all went.
    channel.settimeout(2.0)
    sent = 0
    while sent < len(requests):
        try:
            sent += channel.send(requests[sent:sent + 32768])
        except socket.timeout:
            break
    return transport


def peak_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    raise AssertionError("no VmHWM")


def reset_peak(pid):
    """Starts the process's peak resident size afresh from its present size."""
    with open(f"/proc/{pid}/clear_refs", "w") as clear:
        clear.write("5")


def unread_sftp_floods(installation, requests, window, megabytes_per_session, sessions,
                       bound_peak):
    """Sessions that send the requests and read nothing: what the daemon holds for them once it
    has answered what it took (and at its peak, when bound_peak) stays within the bound for each
    session."""
    port = free_port()
    write_domain(installation, [(SFTP, port)], {})
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "carol", PASSWORD, home, "RWADLNMKFZU", digest=hashlib.sha256)
    (home / "big.bin").write_bytes(b"\0" * (64 * 1024 * 1024))
    installation.start()
    assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {port}."
                    in installation.logs(f"Domains/{DOMAIN}"), timeout=60)
    log = f"Domains/{DOMAIN}"
    closed = lambda: installation.logs(log).count("Closed session, disconnected from")
    sftp_flood(port, requests, window).close()
    assert wait_for(lambda: closed() == 1, timeout=60)
    before = settled_kb(installation.pid)
    # The kernel's high-water mark holds the peak, however briefly the heap stood there.
    reset_peak(installation.pid)
    floods = [sftp_flood(port, requests, window) for _ in range(sessions)]
    # However long the machine takes to answer what the daemon took from them.
    during = idle_kb(installation.pid)
    peak = peak_kb(installation.pid)
    for transport in floods:
        transport.close()
    # What the test means is what the daemon holds once the sessions have ended: their ends
    # are waited for, then the return of memory that follows the last of them.
    assert wait_for(lambda: closed() == 1 + sessions, timeout=60)
    after = released_kb(installation.pid)
    report(f"SFTP, unread {requests.__name__} replies, window {window}", before, during, after,
           sessions)
    print(f"peak {peak / 1024:.1f} MB ({(peak - before) / sessions / 1024:.2f} MB per session)")
    assert during - before < megabytes_per_session * 1024 * sessions
    if bound_peak:
        assert peak - before < megabytes_per_session * 1024 * sessions
    # The heaps of the sessions' threads go with them (they kept about 3 MB a session). What the
    # allocator keeps of its own after the trim varies with how the threads interleaved: 0.3-0.7
    # MB a session on a quiet machine, up to 1.1 MB on two busy processors.
    assert after - before < 1536 * sessions


# Small requests bring many replies for the bytes they take, and churn more memory through the
# session's threads: what a session holds is bounded for them too, also at its peak, and given
# back once it waits.
@pytest.mark.parametrize("requests, megabytes_per_session, bound_peak",
                         [(read_requests, 4, False), (realpath_requests, 12, True)],
                         ids=["read", "realpath"])
# A client may also grant an endless window and still read nothing: then the replies wait in
# the daemon's queues rather than in the client's window.
@pytest.mark.parametrize("window", [64 * 1024, 2**31 - 1], ids=["small window", "endless window"])
def test_sftp_sessions_that_never_read_hold_little(installation, window, requests,
                                                  megabytes_per_session, bound_peak):
    unread_sftp_floods(installation, requests, window, megabytes_per_session, SESSIONS,
                       bound_peak)


ENDLESS_REALPATHS = []


def endless_realpath_requests(channel):
    """More REALPATH requests than the daemon ever takes from a client that reads nothing."""
    if not ENDLESS_REALPATHS:
        ENDLESS_REALPATHS.append(b"".join(
            sftp_packet(16, struct.pack(">I", 2 + n) + sftp_string(b"."))
            for n in range(1500000)))
    return ENDLESS_REALPATHS[0]


def test_sftp_sessions_pipelining_realpath_without_end_hold_little(installation):
    """Behind a 2 MiB window the client keeps sending until the daemon stops taking: the requests
    it may still send are held back by its own SSH window, not kept by the daemon (the SSH
    library opened that window again at every read of what it held)."""
    unread_sftp_floods(installation, endless_realpath_requests, 2 * 1024 * 1024, 12, 8, True)


def test_sftp_sessions_writing_without_reading_hold_little(installation):
    """A client that sends writes and reads no status: the daemon answers many of them before
    their replies fill the client's small window, yet grants it no more than a new session, so
    what it holds for such sessions, at their peak too, and keeps once they end stays bounded."""
    unread_sftp_floods(installation, write_requests, 64 * 1024, 6, 8, True)
