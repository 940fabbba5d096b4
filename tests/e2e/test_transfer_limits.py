"""Speed budgets and volume limits of the running daemon with real clients: a domain's download
budget paces a download from its first byte over FTP, SFTP, HTTP and a web link alike; an account's volume
limit that was full in an earlier hour or day lets the first upload of the next one through; and
an FTP upload cut by a reset counts the bytes it stored."""

import ftplib
import hashlib
import io
import os
import re
import socket
import sqlite3
import struct
import subprocess
import time

import paramiko
import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user

SFTP, HTTP = 5, 3
PASSWORD = "e2e-limits-secret"
BUDGET_KBPS = 500
PACED_SIZE = 3 * 1024 * 1024
# 3 MiB at 500 KB/s takes 6.1 s; the first piece of each door leaves unpaced.
SHORTEST_PACED_SECONDS = 4.5
MB = 1024 * 1024


class Doors:
    def __init__(self, installation, ports, home):
        self.installation = installation
        self.ports = ports
        self.home = home


def start_domain(installation, options, users):
    """A domain with FTP, SFTP and HTTP ports and the options given; users holds (name, rights,
    extra elements) rows sharing one home."""
    ports = {"ftp": free_port(), "sftp": free_port(), "http": free_port()}
    write_domain(installation, [(FTP, ports["ftp"]), (SFTP, ports["sftp"]),
                                (HTTP, ports["http"])], options)
    home = installation.path("home")
    home.mkdir()
    for name, rights, extra in users:
        write_user(installation, name, PASSWORD, home, rights, digest=hashlib.sha256, extra=extra)
    site = installation.path("webclient")
    (site / "run.lua").write_text("echo_out = ''\n")
    (site / "main.html").write_text("<html></html>\n")
    installation.start()
    installation.follow(ports)
    log = f"Domains/{DOMAIN}"
    for word, port in (("FTP", ports["ftp"]), ("SFTP(SSH)", ports["sftp"]),
                       ("HTTP", ports["http"])):
        assert wait_for(lambda: f"{word} server starts listening on port {port}."
                        in installation.logs(log), timeout=60)
    return Doors(installation, ports, home)


def ftp_login(doors, user):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", doors.ports["ftp"], timeout=60)
    ftp.login(user, PASSWORD)
    ftp.voidcmd("TYPE I")
    return ftp


def sftp_client(doors, user):
    transport = paramiko.Transport(("127.0.0.1", doors.ports["sftp"]))
    transport.connect(username=user, password=PASSWORD)
    return transport, paramiko.SFTPClient.from_transport(transport)


def download_by_ftp(doors, name):
    ftp = ftp_login(doors, "alice")
    received = io.BytesIO()
    ftp.retrbinary(f"RETR {name}", received.write)
    ftp.quit()
    return received.getvalue()


def download_by_sftp(doors, name):
    transport, client = sftp_client(doors, "alice")
    try:
        received = io.BytesIO()
        client.getfo(f"/{name}", received)
        return received.getvalue()
    finally:
        transport.close()


def download_by_http(doors, name):
    sid = hashlib.sha256(os.urandom(16)).hexdigest()
    doors.installation.path(f"session/{sid}.lua").write_text(
        "_SESSION['username']=[[alice]]\n_SESSION['currentpath']=[[/]]\n")
    result = subprocess.run(
        ["curl", "-sS", "--max-time", "120", "-b", f"UID={sid}",
         f"http://127.0.0.1:{doors.ports['http']}/?download&filename={name}"],
        capture_output=True, timeout=180)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return result.stdout


def download_by_web_link(doors, name):
    """Through a download link of alice's, as the web client's links page makes them."""
    link = hashlib.md5(f"{DOMAIN} alice {name}".encode()).hexdigest()
    folder = doors.installation.path("Data/_WEBLINK")
    folder.mkdir(exist_ok=True)
    (folder / link).write_bytes(
        f"{doors.home / name}\r\n-1\r\n-1\r\n".encode())
    with sqlite3.connect(doors.installation.path("Data/bookmark_db")) as db:
        db.execute("insert into tulf_weblink (f_weblink, f_domain, f_username, f_is_uplink) "
                   "values (?, ?, 'alice', 0)", (link, DOMAIN))
    result = subprocess.run(
        ["curl", "-sS", "--max-time", "120",
         f"http://127.0.0.1:{doors.ports['http']}/?download&weblink={link}"],
        capture_output=True, timeout=180)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return result.stdout


@pytest.fixture
def budget_doors(installation):
    doors = start_domain(installation, {"Domain_Max_Download_Speed": BUDGET_KBPS,
                                        "Enable_WebLink": 1},
                         [("alice", "RL", "")])
    doors.payload = os.urandom(PACED_SIZE)
    (doors.home / "three.bin").write_bytes(doors.payload)
    return doors


@pytest.mark.parametrize("download", [download_by_ftp, download_by_sftp, download_by_http,
                                      download_by_web_link],
                         ids=["ftp", "sftp", "http", "web link"])
def test_a_domain_download_budget_paces_a_download_from_its_first_byte(budget_doors, download):
    started = time.monotonic()
    received = download(budget_doors, "three.bin")
    elapsed = time.monotonic() - started
    assert received == budget_doors.payload
    # Only a lower bound: a loaded machine may take longer.
    assert elapsed >= SHORTEST_PACED_SECONDS, f"{elapsed:.2f} s"


def volume_extra(period, last_reset):
    """An upload volume of 1 MB per period, full, last reset at last_reset."""
    return ("<EnableUploadLimit>1</EnableUploadLimit>"
            f"<MaxLimitUploadSize>{MB}</MaxLimitUploadSize>"
            f"<CurLimitUploadSize>{MB}</CurLimitUploadSize>"
            f"<LimitResetType>{period}</LimitResetType>"
            f"<LimitResetTime>{last_reset}</LimitResetTime>")


HOURLY, DAILY = 1, 2


@pytest.fixture
def volume_doors(installation):
    now = int(time.time())
    return start_domain(installation, {}, [
        # Upload-only accounts: nothing else they do would start a new period first.
        ("hourly", "W", volume_extra(HOURLY, now - 2 * 3600)),
        ("daily", "W", volume_extra(DAILY, now - 2 * 86400)),
        ("current", "W", volume_extra(HOURLY, now)),
    ])


def upload_by_ftp(doors, user, name, payload):
    ftp = ftp_login(doors, user)
    try:
        return ftp.storbinary(f"STOR {name}", io.BytesIO(payload))
    except ftplib.error_temp as refusal:
        return str(refusal)
    finally:
        ftp.close()


def upload_by_sftp(doors, user, name, payload):
    transport, client = sftp_client(doors, user)
    try:
        client.putfo(io.BytesIO(payload), f"/{name}", confirm=False)
        return "stored"
    except IOError as refusal:
        return str(refusal)
    finally:
        transport.close()


@pytest.mark.parametrize("user, upload, outcome", [
    ("hourly", upload_by_ftp, "226"),
    ("daily", upload_by_ftp, "226"),
    ("hourly", upload_by_sftp, "stored"),
    ("current", upload_by_ftp, "426"),
], ids=["hourly over ftp", "daily over ftp", "hourly over sftp", "same hour over ftp"])
def test_a_volume_full_in_an_earlier_period_takes_the_first_upload_of_the_next(
        volume_doors, user, upload, outcome):
    payload = os.urandom(4096)
    answer = upload(volume_doors, user, f"{user}.bin", payload)
    assert answer.startswith(outcome), answer
    if outcome != "426":
        assert (volume_doors.home / f"{user}.bin").read_bytes() == payload


def user_element(installation, user, element):
    text = installation.path(f"Data/{DOMAIN}/users/{user}.xml").read_text()
    found = re.search(rf"<{element}>(\d+)</{element}>", text)
    return int(found.group(1)) if found else 0


def test_an_ftp_upload_cut_by_a_reset_counts_what_it_stored(installation):
    doors = start_domain(installation, {}, [("alice", "RWL", "")])
    ftp = ftp_login(doors, "alice")
    # Sent at once, well inside the interval of the mid-way reports: only the end counts it.
    payload = os.urandom(300 * 1024)
    data = ftp.transfercmd("STOR cut.bin")
    data.sendall(payload)
    stored = doors.home / "cut.bin"
    assert wait_for(lambda: stored.exists() and stored.stat().st_size == len(payload))
    data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    data.close()
    with pytest.raises(ftplib.error_temp, match="^426"):
        ftp.voidresp()
    ftp.quit()
    installation.stop()
    assert user_element(installation, "alice", "TotalReceivedBytes") == len(payload)
