"""The daemon's descriptors. Open files under a greedy account: the daemon raises its soft
open-file limit to the hard one at start, and an account that opens SFTP handles without end in
many sessions is stopped at its share, so that the listeners still accept and other users log in
and transfer. No descriptor of the daemon reaches a program it starts, so a script's program
left running neither holds the ports over a restart nor anything else."""

import ftplib
import io
import os
import re
import resource
import signal
import socket
import ssl
import subprocess
import tempfile
from pathlib import Path

import paramiko
import pytest

from conftest import (BUSY_PORT, DAEMON, LISTENER_REPORT_WAIT, free_port, pid_alive, port_inodes,
                      socket_inodes, wait_for)
from test_ftp_control import DOMAIN, FTP, write_domain, write_user

SFTP = 5
SOFT, HARD = 256, 1024
ACCOUNT_FILES_FULL = ("Your account's transfers hold as many open files as it may have; end one "
                      "and try again.")
SESSIONS = 40
HANDLES_PER_SESSION = 500


def start_with_open_file_limit(installation, soft, hard):
    """Starts the daemon as the conftest does, with the given open-file limits."""
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    with tempfile.TemporaryFile(mode="w+") as output:
        result = subprocess.run([str(DAEMON)], cwd=installation.root, stdout=output,
                                stderr=subprocess.STDOUT, timeout=30, preexec_fn=limit)
        output.seek(0)
        assert result.returncode == 0, output.read()
    installation.pid = wait_for(installation.read_pid)
    assert installation.pid, "the daemon wrote no pid file"
    assert wait_for(lambda: installation.log_contains("System", "Tulm FTP Server started."))


def open_file_limits(pid):
    text = Path(f"/proc/{pid}/limits").read_text()
    match = re.search(r"^Max open files\s+(\d+)\s+(\d+)", text, re.MULTILINE)
    return int(match.group(1)), int(match.group(2))


def sftp_session(port, user, password):
    transport = paramiko.Transport(("127.0.0.1", port))
    transport.connect(username=user, password=password)
    return transport, paramiko.SFTPClient.from_transport(transport)


@pytest.fixture
def site(installation):
    if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < HARD:
        pytest.skip("the hard open-file limit is below the test's")
    ports = {"ftp": free_port(), "sftp": free_port()}
    write_domain(installation, [(FTP, ports["ftp"]), (SFTP, ports["sftp"])], {})
    home = installation.path("home")
    home.mkdir()
    (home / "file.bin").write_bytes(os.urandom(64 * 1024))
    write_user(installation, "mallory", "greedy", home, "RL")
    write_user(installation, "alice", "wonderland", home, "RL")
    start_with_open_file_limit(installation, SOFT, HARD)
    assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {ports['sftp']}."
                    in installation.logs("Domains/example"), timeout=60)
    assert wait_for(lambda: f"FTP server starts listening on port {ports['ftp']}."
                    in installation.logs("Domains/example"))
    installation.ports = ports
    installation.home = home
    return installation


def test_a_greedy_account_cannot_starve_the_accepts(site):
    assert open_file_limits(site.pid) == (HARD, HARD)

    transports = []
    # Kept referenced: paramiko closes a file it collects.
    handles = []
    refusals = []
    try:
        for _ in range(SESSIONS):
            transport, client = sftp_session(site.ports["sftp"], "mallory", "greedy")
            transports.append(transport)
            for _ in range(HANDLES_PER_SESSION):
                try:
                    handles.append(client.open("/file.bin", "r"))
                except IOError as error:
                    refusals.append(str(error))
                    break
        assert refusals, "the account was never refused a handle"
        assert len(handles) < HARD // 2
        # The refusal names the share that was full, to the client and in the domain log.
        assert ACCOUNT_FILES_FULL in refusals[0]
        assert wait_for(lambda: f"SSH_FXP_STATUS: {ACCOUNT_FILES_FULL}"
                        in site.logs("Domains/example"))

        # The listeners still accept: another account logs in and downloads over both protocols.
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", site.ports["ftp"], timeout=20)
        ftp.login("alice", "wonderland")
        received = io.BytesIO()
        ftp.retrbinary("RETR file.bin", received.write)
        assert received.getvalue() == (site.home / "file.bin").read_bytes()
        ftp.quit()

        transport, client = sftp_session(site.ports["sftp"], "alice", "wonderland")
        transports.append(transport)
        with client.open("/file.bin", "r") as remote:
            assert remote.read() == (site.home / "file.bin").read_bytes()

        # The greedy account itself still logs in, but opens nothing more, over FTP either, and
        # is told to try again once one of its transfers ended.
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", site.ports["ftp"], timeout=20)
        ftp.login("mallory", "greedy")
        with pytest.raises(ftplib.error_temp, match=f"^450 {re.escape(ACCOUNT_FILES_FULL)}"):
            ftp.retrbinary("RETR file.bin", lambda _: None)
        ftp.quit()
        assert wait_for(lambda: f"450 {ACCOUNT_FILES_FULL}" in site.logs("Domains/example"))
    finally:
        for transport in transports:
            transport.close()


# What a program started by a script or an event may hold of the daemon: standard input, output
# and error only. Every other descriptor is close-on-exec.
O_CLOEXEC = 0o2000000
FTPS, HTTP, HTTPS = 2, 3, 4


def inherited_descriptors(pid):
    """The process's descriptors beyond 0-2 that a program it starts would inherit, with what
    each names."""
    found = {}
    for name in os.listdir(f"/proc/{pid}/fd"):
        if int(name) <= 2:
            continue
        try:
            info = Path(f"/proc/{pid}/fdinfo/{name}").read_text()
            target = os.readlink(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue  # closed in between
        flags = int(re.search(r"^flags:\s+([0-7]+)", info, re.MULTILINE).group(1), 8)
        if not flags & O_CLOEXEC:
            found[int(name)] = target
    return found


def serves(kind, port):
    """True when the port answers as its listener's protocol does."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as raw:
            if kind in (FTP, SFTP):
                return raw.recv(64).startswith(b"220" if kind == FTP else b"SSH-2.0")
            if kind in (FTPS, HTTPS):
                context = ssl.create_default_context()
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                with context.wrap_socket(raw) as tls:
                    if kind == FTPS:
                        return tls.recv(64).startswith(b"220")
                    tls.sendall(b"GET /missing.css HTTP/1.0\r\n\r\n")
                    return tls.recv(64).startswith(b"HTTP/1.")
            raw.sendall(b"GET /missing.css HTTP/1.0\r\n\r\n")
            return raw.recv(64).startswith(b"HTTP/1.")
    except OSError:
        return False


@pytest.fixture
def every_listener(installation, tmp_path):
    """A domain with a listener of each kind, an account, and a login event whose script leaves
    a program sleeping in the background, its pid in a file."""
    kinds = {FTP: free_port(), FTPS: free_port(), HTTP: free_port(), HTTPS: free_port(),
             SFTP: free_port()}
    write_domain(installation, list(kinds.items()), {})
    home = installation.path("home")
    home.mkdir()
    (home / "file.bin").write_bytes(os.urandom(64 * 1024))
    write_user(installation, "alice", "wonderland", home, "RWL")
    installation.path("lua/ServerInterface.lua").write_text(
        "function page_loadtime() return 0 end\n")
    sleeper = tmp_path / "sleeper.pid"
    installation.path(f"Data/{DOMAIN}/ftpevents.xml").write_text(
        '<?xml version="1.0" ?>\n<EVENT_LIST Description="Tulm FTP Server Event List">'
        "<FTP_EVENT><Event_Name>OnUserLoggedIn</Event_Name><Enable_Lua>1</Enable_Lua>"
        f"<Lua_Script>os.execute(\"sleep 120 &amp; echo $! &gt; '{sleeper}'\")</Lua_Script>"
        "</FTP_EVENT></EVENT_LIST>\n")
    installation.start()
    installation.kinds = {kind: installation.port(port) for kind, port in kinds.items()}
    for kind, port in installation.kinds.items():
        assert wait_for(lambda: serves(kind, port), timeout=30), (kind, port)
    installation.home = home
    installation.sleeper = sleeper
    yield installation
    if sleeper.exists():
        try:
            os.kill(int(sleeper.read_text()), signal.SIGKILL)
        except (ProcessLookupError, ValueError):
            pass


def test_no_descriptor_of_the_daemon_reaches_its_programs(every_listener):
    site = every_listener
    # Sessions of each protocol, a passive data listener and a transfer's file, held open.
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", site.kinds[FTP], timeout=20)
    ftp.login("alice", "wonderland")
    ftp.storbinary("STOR up.bin", io.BytesIO(os.urandom(4096)))
    ftp.sendcmd("TYPE I")
    ftp.sendcmd("PASV")
    transport, client = sftp_session(site.kinds[SFTP], "alice", "wonderland")
    held = client.open("/file.bin", "r")
    web = socket.create_connection(("127.0.0.1", site.kinds[HTTP]), timeout=20)
    admin = socket.create_connection(("127.0.0.1", site.admin_port), timeout=20)
    try:
        assert wait_for(lambda: site.sleeper.exists() and site.sleeper.read_text().strip())
        assert inherited_descriptors(site.pid) == {}
        # Nor does the program the script started hold any of the daemon's sockets.
        sleeper = int(site.sleeper.read_text())
        assert not socket_inodes(sleeper) & socket_inodes(site.pid)
    finally:
        held.close()
        transport.close()
        web.close()
        admin.close()
        ftp.close()


def test_a_scripts_program_left_running_does_not_hold_the_ports_over_a_restart(every_listener):
    site = every_listener
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", site.kinds[FTP], timeout=20)
    ftp.login("alice", "wonderland")
    ftp.quit()
    assert wait_for(lambda: site.sleeper.exists() and site.sleeper.read_text().strip())
    sleeper = int(site.sleeper.read_text())

    site.stop()
    assert pid_alive(sleeper)
    logged = site.log_sizes()
    site.start(check=False)
    site.pid = wait_for(site.read_pid)
    assert site.pid
    ports = set(site.kinds.values()) | {site.admin_port}
    # The daemon listens on each port itself, and no listener had to wait for one.
    assert wait_for(lambda: all(port_inodes(port, listening=True) & socket_inodes(site.pid)
                                for port in ports), timeout=LISTENER_REPORT_WAIT), \
        site.logs_since(logged)
    assert not BUSY_PORT.search(site.logs_since(logged))
    assert all(serves(kind, port) for kind, port in site.kinds.items())
    assert pid_alive(sleeper)


def test_the_daemon_keeps_nothing_its_launcher_left_open(installation):
    """A launcher that hands the daemon a pipe beyond standard error (and /dev/null) and waits
    for the pipe to close is not kept waiting by the running daemon."""
    read_end, write_end = os.pipe()
    null = os.open(os.devnull, os.O_RDONLY)
    try:
        with tempfile.TemporaryFile(mode="w+") as output:
            result = subprocess.run([str(DAEMON)], cwd=installation.root, stdout=output,
                                    stderr=subprocess.STDOUT, timeout=30,
                                    pass_fds=(write_end, null))
            assert result.returncode == 0
        os.close(write_end)
        write_end = -1
        installation.pid = wait_for(installation.read_pid)
        assert installation.pid, "the daemon wrote no pid file"
        assert wait_for(lambda: installation.log_contains("System", "Tulm FTP Server started."))
        held = {}
        for name in os.listdir(f"/proc/{installation.pid}/fd"):
            try:
                held[int(name)] = os.readlink(f"/proc/{installation.pid}/fd/{name}")
            except OSError:
                pass
        pipe = os.readlink(f"/proc/self/fd/{read_end}")
        assert [fd for fd, target in held.items() if fd > 2 and target in (pipe, os.devnull)] \
            == [], held
        os.set_blocking(read_end, False)
        assert os.read(read_end, 1) == b"", "the pipe is still held open"
    finally:
        os.close(read_end)
        os.close(null)
        if write_end >= 0:
            os.close(write_end)
