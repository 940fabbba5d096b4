"""FTP sessions whose client goes away in the middle of a transfer: a reset of either connection,
in either order, plain and TLS, upload and download, ends the session once its control connection
is gone, with the cut transfer counted to the byte and stored, and lets the next login of a user
allowed one session in; a stop of the daemon counts and names the transfer it cuts; and an FTPS
upload ends with the server's TLS close notification, which newer ftplib versions insist on."""

import ftplib
import os
import re
import socket
import ssl
import struct
import subprocess
import threading
import time
from pathlib import Path

import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, unverified_context, write_domain, write_user

PASSWORD = "cut-secret"
QUOTA = 100 * 1024 * 1024
FILE_SIZE = 24 * 1024 * 1024
SENT = 3 * 1024 * 1024
# "At once", on a loaded machine.
GONE_WITHIN = 5.0


def start_site(installation, user_extra=""):
    """A domain with one FTP port (explicit TLS on it) and dora, who has a quota, so that what her
    uploads store is booked against it, and a file to download."""
    ports = {"ftp": free_port()}
    write_domain(installation, [(FTP, ports["ftp"])], {})
    home = installation.path("home")
    home.mkdir()
    (home / "big.bin").write_bytes(os.urandom(FILE_SIZE))
    write_user(installation, "dora", PASSWORD, home, "RWADLNMKFZU",
               extra=f"<EnableQuota>1</EnableQuota><MaxQuota>{QUOTA}</MaxQuota>"
                     f"<CurrentQuota>{FILE_SIZE}</CurrentQuota>{user_extra}")
    installation.start()
    installation.follow(ports)
    assert wait_for(lambda: f"FTP server starts listening on port {ports['ftp']}."
                    in installation.logs(f"Domains/{DOMAIN}"))
    installation.ports = ports
    installation.home = home
    return installation


@pytest.fixture
def one_session_site(installation):
    """dora may hold one session at a time."""
    return start_site(installation, "<MaxConnection>1</MaxConnection>")


def log_in(server, tls):
    ftp = ftplib.FTP_TLS(context=unverified_context()) if tls else ftplib.FTP()
    ftp.connect("127.0.0.1", server.ports["ftp"], timeout=20)
    if tls:
        ftp.auth()
    ftp.login("dora", PASSWORD)
    if tls:
        ftp.prot_p()
    ftp.voidcmd("TYPE I")
    return ftp


def reset(sock):
    """Closes the socket with a reset rather than an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def keep_sending(data, until):
    """Sends without waiting for the server until the condition holds, and a little more, so that
    the upload is still streaming in when the client goes."""
    data.setblocking(False)
    chunk = os.urandom(64 * 1024)
    deadline = time.monotonic() + 60
    extra = 8
    while extra > 0 and time.monotonic() < deadline:
        try:
            data.send(chunk)
        except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
            time.sleep(0.001)
            continue
        if until():
            extra -= 1


def counters(server):
    """dora's counters as her account file holds them."""
    text = server.path(f"Data/{DOMAIN}/users/dora.xml").read_text()
    return {name: int(re.search(rf"<{name}>(-?\d+)</{name}>", text).group(1))
            for name in ("CurrentQuota", "TotalReceivedBytes", "TotalSentBytes")}


def sessions_ended(server):
    return server.logs(f"Domains/{DOMAIN}").count("Closed session, disconnected from")


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
@pytest.mark.parametrize("first", ["control", "data"])
@pytest.mark.parametrize("kind", ["upload", "download"])
def test_a_session_cut_by_its_client_ends_at_once_with_its_transfer_stored(one_session_site,
                                                                          kind, first, tls):
    server = one_session_site
    ended = sessions_ended(server)
    ftp = log_in(server, tls)
    if kind == "upload":
        data = ftp.transfercmd("STOR cut.bin")
        keep_sending(data, lambda: (server.home / "cut.bin").stat().st_size >= SENT)
    else:
        data = ftp.transfercmd("RETR big.bin")
        received = 0
        while received < SENT:
            received += len(data.recv(65536))
    # ftplib's reply file holds the control socket open past its close.
    ftp.file.close()
    if first == "control":
        # The session ends while the client still holds its data connection.
        reset(ftp.sock)
        started = time.monotonic()
        assert wait_for(lambda: sessions_ended(server) > ended, timeout=GONE_WITHIN), \
            "the session stayed after its client reset the control connection"
        reset(data)
    else:
        reset(data)
        time.sleep(0.3)
        reset(ftp.sock)
        started = time.monotonic()
        assert wait_for(lambda: sessions_ended(server) > ended, timeout=GONE_WITHIN), \
            "the session stayed after its client reset both connections"
    assert time.monotonic() - started < GONE_WITHIN
    if kind == "upload":
        stored = (server.home / "cut.bin").stat().st_size
        assert stored >= SENT
        expected = {"CurrentQuota": FILE_SIZE + stored, "TotalReceivedBytes": stored}
        assert wait_for(lambda: {name: counters(server)[name] for name in expected} == expected,
                        timeout=GONE_WITHIN), (counters(server), stored)
    else:
        assert wait_for(lambda: counters(server)["TotalSentBytes"] >= SENT,
                        timeout=GONE_WITHIN), counters(server)
        assert counters(server)["TotalSentBytes"] <= FILE_SIZE
    # The one session dora may hold is free again.
    log_in(server, tls).quit()


def paced_upload(server, tls):
    """Starts an upload that the server takes in at its pace; the thread that sends it."""
    ftp = log_in(server, tls)
    data = ftp.transfercmd("STOR cut.bin")

    def send():
        try:
            data.sendall(os.urandom(SENT))
        except OSError:
            pass

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    return ftp, data, sender


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_a_stop_counts_the_upload_it_cuts_and_says_so(installation, tls):
    server = start_site(installation, "<MaxUploadSpeedPerSession>700</MaxUploadSpeedPerSession>")
    ftp, data, sender = paced_upload(server, tls)
    assert wait_for(lambda: (server.home / "cut.bin").stat().st_size > 512 * 1024)
    server.stop()
    sender.join(timeout=30)
    data.close()
    ftp.close()
    stored = (server.home / "cut.bin").stat().st_size
    assert 0 < stored < SENT
    assert counters(server)["TotalReceivedBytes"] == stored, (counters(server), stored)
    assert counters(server)["CurrentQuota"] == FILE_SIZE + stored, (counters(server), stored)
    assert f"Upload of cut.bin cut as the session ended: {stored} Bytes stored." \
        in server.logs(f"Domains/{DOMAIN}")


def pythons_with_strict_ftplib():
    """The Python versions here whose ftplib reports an FTPS upload that ends without the server's
    close notification as an error; /usr/bin/python3 may be an older one that ignores it."""
    found = []
    for candidate in sorted(Path("/root/.pyenv/versions").glob("3.1[1-9]*/bin/python3")):
        version = subprocess.run(
            [str(candidate), "-c", "import sys; print(*sys.version_info[:3])"],
            capture_output=True, text=True)
        if version.returncode == 0 and tuple(map(int, version.stdout.split())) >= (3, 11, 7):
            found.append(candidate)
    return found[:1]


STORBINARY = """
import ftplib, io, ssl, sys
context = ssl.create_default_context()
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
ftp = ftplib.FTP_TLS(context=context)
ftp.connect("127.0.0.1", int(sys.argv[1]), timeout=30)
ftp.login("dora", sys.argv[2])
ftp.prot_p()
for name in ("a.bin", "b.bin", "c.bin"):
    print(ftp.storbinary("STOR " + name, io.BytesIO(b"x" * 300000)))
ftp.quit()
"""


def test_an_ftps_upload_ends_with_the_servers_close_notify(installation):
    server = start_site(installation)
    pythons = pythons_with_strict_ftplib()
    if not pythons:
        pytest.skip("no Python whose ftplib checks the server's close notification")
    result = subprocess.run([str(pythons[0]), "-c", STORBINARY, str(server.ports["ftp"]),
                             PASSWORD], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert sum(line.startswith("226 ") for line in result.stdout.splitlines()) == 3, \
        result.stdout
    for name in ("a.bin", "b.bin", "c.bin"):
        assert (server.home / name).stat().st_size == 300000
