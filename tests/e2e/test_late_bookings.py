"""Bookings that come after the user's sessions ended or were kicked: a transfer keeps its user in
the account cache until it has booked what it moved. A guest's upload through an upload link
books its whole size to the link's owner when the owner's last session ends meanwhile, and a stop
of the domain that kicks every session stores what the FTP and SFTP uploads and the web download
it cuts moved, to the byte."""

import ftplib
import http.cookiejar
import io
import json
import os
import re
import socket
import subprocess
import threading
import urllib.parse
import urllib.request

import paramiko
import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_mysql_store import AdminPages, page_message
from test_web_admin import write_admins
from test_web_client import HTTP, install_site

SFTP = 5
PASSWORD = "late-secret"
LOG = f"Domains/{DOMAIN}"
# Quota used before the test, so that a booking lost and one never made differ.
BASE = 1000
FILE_SIZE = 6 * 1024 * 1024
# KB/s of each of dora's sessions: her transfers are still under way when their cut comes.
SPEED = 500
MOVED_BEFORE_CUT = 1024 * 1024


def lay_out_site(installation, options=None):
    """A domain with FTP, SFTP and HTTP ports and upload links on, and further options; dora has
    a quota, a download volume limit far away and paced sessions, and a file to download. Not
    started; answers the ports."""
    ports = {"ftp": free_port(), "sftp": free_port(), "http": free_port()}
    write_domain(installation, [(FTP, ports["ftp"]), (SFTP, ports["sftp"]), (HTTP, ports["http"])],
                 {"Enable_UploadLink": 1, **(options or {})})
    home = installation.path("home")
    (home / "inbox").mkdir(parents=True)
    (home / "big.bin").write_bytes(os.urandom(FILE_SIZE))
    write_user(installation, "dora", PASSWORD, home, "RWADLNMKFZU", extra=(
        f"<EnableQuota>1</EnableQuota><MaxQuota>{1 << 30}</MaxQuota>"
        f"<CurrentQuota>{BASE}</CurrentQuota><EnableDownloadLimit>1</EnableDownloadLimit>"
        f"<MaxLimitDownloadLimit>{1 << 30}</MaxLimitDownloadLimit>"
        f"<MaxUploadSpeedPerSession>{SPEED}</MaxUploadSpeedPerSession>"
        f"<MaxDownloadSpeedPerSession>{SPEED}</MaxDownloadSpeedPerSession>"
        "<EnableUplink>1</EnableUplink><EnableWeblink>1</EnableWeblink>"))
    write_admins(installation)
    install_site(installation)
    installation.home = home
    return ports


@pytest.fixture
def site(installation):
    ports = lay_out_site(installation)
    installation.start()
    installation.follow(ports)
    for word, port in (("FTP", ports["ftp"]), ("SFTP(SSH)", ports["sftp"]),
                       ("HTTP", ports["http"])):
        assert wait_for(lambda: f"{word} server starts listening on port {port}."
                        in installation.logs(LOG), timeout=60)
    installation.ports = ports
    return installation


def counters(server):
    """dora's counters as her account file holds them; one the file does not name yet is 0."""
    text = server.path(f"Data/{DOMAIN}/users/dora.xml").read_text()
    found = {name: re.search(rf"<{name}>(-?\d+)</{name}>", text)
             for name in ("CurrentQuota", "TotalReceivedBytes", "TotalSentBytes",
                          "CurLimitDownloadLimit")}
    return {name: int(match.group(1)) if match else 0 for name, match in found.items()}


def web_login(server):
    """An opener signed in to the web client as dora, and her session's cookie."""
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
    opener.open(f"http://127.0.0.1:{server.ports['http']}/login.html", urllib.parse.urlencode(
        {"username": "dora", "password": PASSWORD}).encode(), timeout=20).read()
    cookie = next(cookie.value for cookie in jar if cookie.name == "UID")
    return opener, cookie


def upload_link(server, folder):
    """The address of an upload link of dora's folder, made as the file manager makes it; her web
    session ends with it."""
    opener, _ = web_login(server)
    base = f"http://127.0.0.1:{server.ports['http']}"
    request = urllib.request.Request(
        base + "/api.html", urllib.parse.urlencode({"action": "uploadlink", "name": folder}).encode(),
        headers={"X-Requested-With": "XMLHttpRequest"})
    with opener.open(request, timeout=20) as answer:
        made = json.loads(answer.read())
    assert made["ok"], made
    opener.open(base + "/logout.html", b"", timeout=20).read()
    return made["url"]


def ftp_login(server):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", server.ports["ftp"], timeout=60)
    ftp.login("dora", PASSWORD)
    ftp.voidcmd("TYPE I")
    return ftp


def test_an_upload_link_books_its_whole_upload_when_its_owners_last_session_ends(site, tmp_path):
    server = site
    address = upload_link(server, "inbox")
    local = tmp_path / "big.bin"
    local.write_bytes(os.urandom(FILE_SIZE))
    ftp = ftp_login(server)
    guest = subprocess.Popen(["curl", "-sS", "--max-time", "120", "-F", f"files=@{local}",
                              "-H", f"Referer: {address}", address],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        inbox = server.home / "inbox"
        assert wait_for(lambda: sum(path.stat().st_size for path in inbox.iterdir())
                        > MOVED_BEFORE_CUT, timeout=30)
        # The owner's last session ends while the guest's upload goes on.
        ftp.quit()
        assert guest.wait(timeout=120) == 0, guest.stderr.read()
    finally:
        guest.kill()
        guest.wait()
    assert (inbox / "big.bin").stat().st_size == FILE_SIZE
    server.stop()
    assert counters(server)["CurrentQuota"] == BASE + FILE_SIZE, counters(server)


def held_open(server, path):
    """Whether the daemon has the file open."""
    folder = f"/proc/{server.pid}/fd"
    for name in os.listdir(folder):
        try:
            if os.readlink(os.path.join(folder, name)) == str(path):
                return True
        except OSError:
            pass
    return False


class Transfer:
    """A paced transfer of dora's on a thread of its own: moved() says how far it got."""

    def __init__(self, server, kind):
        self.server = server
        self.kind = kind
        self.received = 0
        self.closers = []
        self.thread = threading.Thread(target=getattr(self, kind), daemon=True)
        self.thread.start()

    def moved(self):
        if self.kind == "web_download":
            return self.received
        path = self.server.home / "cut.bin"
        return path.stat().st_size if path.exists() else 0

    def ftp_upload(self):
        ftp = ftp_login(self.server)
        self.closers.append(ftp.close)
        data = ftp.transfercmd("STOR cut.bin")
        self.closers.append(data.close)
        try:
            data.sendall(os.urandom(FILE_SIZE))
        except OSError:
            pass

    def sftp_upload(self):
        transport = paramiko.Transport(("127.0.0.1", self.server.ports["sftp"]))
        self.closers.append(transport.close)
        transport.connect(username="dora", password=PASSWORD)
        client = paramiko.SFTPClient.from_transport(transport)
        try:
            client.putfo(io.BytesIO(os.urandom(FILE_SIZE)), "/cut.bin", confirm=False)
        except (OSError, EOFError, paramiko.SSHException):
            pass

    def web_download(self):
        _, cookie = web_login(self.server)
        with socket.create_connection(("127.0.0.1", self.server.ports["http"]), timeout=60) as sock:
            sock.sendall(b"GET /?download&filename=big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         b"Cookie: UID=" + cookie.encode() + b"\r\n\r\n")
            answer = b""
            while b"\r\n\r\n" not in answer:
                answer += sock.recv(65536)
            self.received = len(answer.split(b"\r\n\r\n", 1)[1])
            while True:
                try:
                    piece = sock.recv(65536)
                except OSError:
                    break
                if not piece:
                    break
                self.received += len(piece)

    def end(self):
        self.thread.join(timeout=60)
        for close in self.closers:
            close()
        return not self.thread.is_alive()


@pytest.mark.parametrize("kind", ["ftp_upload", "sftp_upload", "web_download"])
def test_a_domain_stop_stores_what_the_transfers_it_cuts_moved(site, kind):
    server = site
    pages = AdminPages(server)
    transfer = Transfer(server, kind)
    assert wait_for(lambda: transfer.moved() > MOVED_BEFORE_CUT, timeout=30)
    said = page_message(pages.post(f"/domain.html?domain={DOMAIN}", action="stop", mode=0))
    assert said.startswith("Domain stopped"), said
    assert transfer.end(), "the transfer went on after the domain stopped"
    if kind != "web_download":
        # The server's last writes of a cut upload reach the file when it closes it.
        assert wait_for(lambda: not held_open(server, server.home / "cut.bin"), timeout=30)
    moved = transfer.moved()
    assert MOVED_BEFORE_CUT < moved < FILE_SIZE
    if kind == "web_download":
        expected = {"TotalSentBytes": moved, "CurLimitDownloadLimit": moved}
    else:
        expected = {"TotalReceivedBytes": moved, "CurrentQuota": BASE + moved}
    assert wait_for(lambda: {name: counters(server)[name] for name in expected} == expected,
                    timeout=15), (counters(server), moved)
