"""What a transfer moved is booked however it ends: a session's end writes its bookings while
another session of the user idles on (in the XML files and in MySQL); a stop of the daemon books
what each cut web and link download sent; a cut web upload books what reached the disk; a cut FTP
download charges the volume with what it sent; a guest's upload through an upload link, cut by a
stop of the daemon, a stop of the domain or a kill, books what it leaves in the folder after the
next start, which is nothing; and a guest's upload whose link owner is deleted meanwhile is not
stored."""

import ftplib
import io
import json
import os
import re
import signal
import socket
import struct
import subprocess
import threading
import urllib.parse
import urllib.request

import paramiko
import pytest

from conftest import free_port, pid_alive, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_late_bookings import (BASE, FILE_SIZE, LOG, MOVED_BEFORE_CUT, PASSWORD, SFTP,
                                counters, ftp_login, lay_out_site, upload_link, web_login)
from test_mysql_store import AdminPages, database, mariadb, page_message  # noqa: F401

# An upload of this size takes two seconds at dora's pace.
UPLOAD_SIZE = 1024 * 1024
HUGE_SIZE = 48 * 1024 * 1024


@pytest.fixture
def site(installation):
    """test_late_bookings' site with download links on too, and ed, who downloads unpaced."""
    ports = lay_out_site(installation, {"Enable_WebLink": 1})
    # A download volume limit far away.
    write_user(installation, "ed", PASSWORD, installation.home, "RL", extra=(
        "<EnableDownloadLimit>1</EnableDownloadLimit>"
        f"<MaxLimitDownloadLimit>{1 << 40}</MaxLimitDownloadLimit>"))
    start(installation, ports)
    installation.ports = ports
    return installation


def lay_out_huge_file(server):
    """huge.bin, larger than what the socket buffers of both ends hold."""
    (server.home / "huge.bin").write_bytes(os.urandom(HUGE_SIZE))


def listening(server, ports):
    """How often each listener of the domain has started so far."""
    return [server.logs(LOG).count(f"{word} server starts listening on port {ports[name]}.")
            for word, name in (("FTP", "ftp"), ("SFTP(SSH)", "sftp"), ("HTTP", "http"))]


def start(server, ports):
    before = listening(server, server.follow(dict(ports)))
    server.start()
    server.follow(ports)
    assert wait_for(lambda: all(now > then for now, then in zip(listening(server, ports), before)),
                    timeout=60)


def restart(server, kill=False):
    if kill:
        os.kill(server.pid, signal.SIGKILL)
        assert wait_for(lambda: not pid_alive(server.pid))
        server.pid = None
    else:
        server.stop()
    start(server, server.ports)


def sftp_login(server):
    transport = paramiko.Transport(("127.0.0.1", server.ports["sftp"]))
    transport.connect(username="dora", password=PASSWORD)
    return transport, paramiko.SFTPClient.from_transport(transport)


def download_link(server, name):
    """The path and query of a download link of dora's file, made as the file manager makes
    it."""
    opener, _ = web_login(server)
    base = f"http://127.0.0.1:{server.ports['http']}"
    request = urllib.request.Request(
        base + "/api.html", urllib.parse.urlencode({"action": "share", "name": name}).encode(),
        headers={"X-Requested-With": "XMLHttpRequest"})
    with opener.open(request, timeout=20) as answer:
        made = json.loads(answer.read())
    assert made["ok"], made
    opener.open(base + "/logout.html", b"", timeout=20).read()
    link = urllib.parse.urlsplit(made["url"])
    return f"{link.path}?{link.query}"


@pytest.mark.parametrize("idle,uploader", [("ftp", "sftp"), ("sftp", "ftp")])
def test_a_sessions_end_writes_its_bookings_beside_an_idle_session(site, idle, uploader):
    """dora keeps a session of one door open and idle; her session of the other door uploads and
    ends: what it booked is written at once, not at the saver's next round, and a kill -9 right
    after loses none of it."""
    server = site
    if idle == "ftp":
        idle_session = ftp_login(server)
        close_idle = idle_session.close
    else:
        transport, _ = sftp_login(server)
        close_idle = transport.close
    try:
        data = os.urandom(UPLOAD_SIZE)
        if uploader == "ftp":
            ftp = ftp_login(server)
            assert ftp.storbinary("STOR up.bin", io.BytesIO(data)).startswith("226")
            ftp.quit()
        else:
            transport, client = sftp_login(server)
            client.putfo(io.BytesIO(data), "/up.bin", confirm=True)
            transport.close()
        expected = {"CurrentQuota": BASE + UPLOAD_SIZE, "TotalReceivedBytes": UPLOAD_SIZE}
        assert wait_for(lambda: {name: counters(server)[name] for name in expected} == expected,
                        timeout=15), counters(server)
        os.kill(server.pid, signal.SIGKILL)
        assert wait_for(lambda: not pid_alive(server.pid))
        server.pid = None
        assert {name: counters(server)[name] for name in expected} == expected
    finally:
        close_idle()


class Download:
    """A download of huge.bin on a thread of its own, through the web client or a download link,
    which stops reading once past MOVED_BEFORE_CUT until it is let go on; received says how far
    it got."""

    def __init__(self, server, kind):
        if kind == "web_download":
            _, cookie = web_login(server)
            self.request = (b"GET /?download&filename=huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                            b"Cookie: UID=" + cookie.encode() + b"\r\n\r\n")
        else:
            self.request = (f"GET {download_link(server, 'huge.bin')} HTTP/1.1\r\n"
                            "Host: 127.0.0.1\r\n\r\n").encode()
        self.port = server.ports["http"]
        self.received = 0
        self.go_on = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        with socket.create_connection(("127.0.0.1", self.port), timeout=60) as sock:
            sock.sendall(self.request)
            answer = b""
            while b"\r\n\r\n" not in answer:
                answer += sock.recv(65536)
            assert answer.split(b" ", 2)[1] == b"200", answer[:200]
            self.received = len(answer.split(b"\r\n\r\n", 1)[1])
            while True:
                if self.received > MOVED_BEFORE_CUT:
                    self.go_on.wait(timeout=60)
                try:
                    piece = sock.recv(65536)
                except OSError:
                    break
                if not piece:
                    break
                self.received += len(piece)


@pytest.mark.parametrize("kind", ["web_download", "link_download"])
def test_a_stop_of_the_daemon_books_what_each_cut_download_sent(site, kind):
    """The client reads on only after the stop: it then gets what the server had sent."""
    server = site
    lay_out_huge_file(server)
    download = Download(server, kind)
    assert wait_for(lambda: download.received > MOVED_BEFORE_CUT, timeout=30)
    server.stop()
    download.go_on.set()
    download.thread.join(timeout=60)
    assert not download.thread.is_alive()
    sent = download.received
    assert MOVED_BEFORE_CUT < sent < HUGE_SIZE
    assert {name: counters(server)[name] for name in ("TotalSentBytes", "CurLimitDownloadLimit")} \
        == {"TotalSentBytes": sent, "CurLimitDownloadLimit": sent}, (counters(server), sent)


@pytest.mark.parametrize("cut", ["client_reset", "daemon_stop"])
def test_a_cut_web_upload_books_what_reached_the_disk(site, cut):
    """The part of a signed-in user's upload stays for a resume: a cut books it, its quota and
    its received bytes alike, to the byte; cut by its client (which resets its connection, as a
    browser closed in the middle does), at once, so that a kill right after loses none."""
    server = site
    _, cookie = web_login(server)
    boundary = "cutboundary"
    head = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; "
            f"filename=\"up.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode()
    body_length = len(head) + FILE_SIZE + len(f"\r\n--{boundary}--\r\n")
    sock = socket.create_connection(("127.0.0.1", server.ports["http"]), timeout=60)
    origin = f"127.0.0.1:{server.ports['http']}"
    sock.sendall((f"POST /upload.html?nowpath=%2Finbox HTTP/1.1\r\nHost: {origin}\r\n"
                  f"Cookie: UID={cookie}\r\nReferer: http://{origin}/main.html\r\n"
                  f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                  f"Content-Length: {body_length}\r\n\r\n").encode() + head)

    def send():
        try:
            sock.sendall(os.urandom(FILE_SIZE))
        except OSError:
            pass

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    part = server.home / "inbox" / "up.bin"
    assert wait_for(lambda: part.exists() and part.stat().st_size > MOVED_BEFORE_CUT, timeout=30)
    if cut == "daemon_stop":
        server.stop()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()
    sender.join(timeout=30)

    def expected():
        return {"CurrentQuota": BASE + part.stat().st_size, "TotalReceivedBytes": part.stat().st_size}

    assert wait_for(lambda: {name: counters(server)[name] for name in expected()} == expected(),
                    timeout=15), (counters(server), part.stat().st_size)
    if server.pid:
        os.kill(server.pid, signal.SIGKILL)
        assert wait_for(lambda: not pid_alive(server.pid))
        server.pid = None
    assert MOVED_BEFORE_CUT < part.stat().st_size < FILE_SIZE
    assert {name: counters(server)[name] for name in expected()} == expected()


def test_a_cut_ftp_download_charges_the_volume_with_what_was_sent(site):
    """An unpaced download goes out in large pieces, each counted against the volume before it
    leaves: a cut gives back what a piece counted and never sent."""
    server = site
    lay_out_huge_file(server)
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", server.ports["ftp"], timeout=60)
    ftp.login("ed", PASSWORD)
    ftp.voidcmd("TYPE I")
    data = ftp.transfercmd("RETR huge.bin")
    received = 0
    while received < 2 * 1024 * 1024:
        received += len(data.recv(65536))
    data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    data.close()
    try:
        ftp.voidresp()
    except ftplib.all_errors:
        pass
    ftp.quit()
    record = server.path(f"Data/{DOMAIN}/users/ed.xml")

    def booked():
        text = record.read_text()
        return [int((re.search(rf"<{name}>(\d+)<", text) or [0, 0])[1])
                for name in ("TotalSentBytes", "CurLimitDownloadLimit")]

    assert wait_for(lambda: booked()[0] > 0, timeout=15), record.read_text()
    sent, charged = booked()
    assert received <= sent < HUGE_SIZE
    assert charged == sent


class GuestUpload:
    """A guest's upload of a big file through an upload link of dora's inbox, paced by her
    upload speed."""

    def __init__(self, server, local):
        address = upload_link(server, "inbox")
        self.process = subprocess.Popen(
            ["curl", "-sS", "--max-time", "120", "-F", f"files=@{local}",
             "-H", f"Referer: {address}", address],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finish(self):
        try:
            out, err = self.process.communicate(timeout=120)
        finally:
            self.process.kill()
        return self.process.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def held_in(folder):
    """What the folder holds, hidden files too, by name and size."""
    return {path.name: path.stat().st_size for path in folder.iterdir()}


@pytest.mark.parametrize("cut", ["daemon_stop", "domain_stop", "kill"])
def test_a_cut_guest_upload_books_what_the_folder_keeps(site, tmp_path, cut):
    """A guest cannot continue an upload: what a cut left goes, at once or at the next start,
    and neither dora's quota nor her received bytes keep any of it. Before the kill, an FTP
    session of dora's ends and writes her record while the guest's file is still coming."""
    server = site
    inbox = server.home / "inbox"
    local = tmp_path / "big.bin"
    local.write_bytes(os.urandom(FILE_SIZE))
    guest = GuestUpload(server, local)
    assert wait_for(lambda: sum(held_in(inbox).values()) > MOVED_BEFORE_CUT, timeout=30)
    if cut == "domain_stop":
        pages = AdminPages(server)
        said = page_message(pages.post(f"/domain.html?domain={DOMAIN}", action="stop", mode=0))
        assert said.startswith("Domain stopped"), said
        assert wait_for(lambda: held_in(inbox) == {}, timeout=30), held_in(inbox)
        before = listening(server, server.ports)
        said = page_message(pages.post(f"/domain.html?domain={DOMAIN}", action="start"))
        assert said.startswith("Domain started"), said
        assert wait_for(lambda: all(now > then for now, then in
                                    zip(listening(server, server.ports), before)), timeout=30)
    if cut == "kill":
        record = server.path(f"Data/{DOMAIN}/users/dora.xml")
        before = record.read_text()
        ftp_login(server).quit()
        assert wait_for(lambda: record.read_text() != before, timeout=15)
        assert sum(held_in(inbox).values()) < FILE_SIZE
    restart(server, kill=cut == "kill")
    guest.finish()
    assert held_in(inbox) == {}
    if cut == "kill":
        assert "the unfinished part of a guest's upload" in server.logs(LOG)
    assert {name: counters(server)[name] for name in ("CurrentQuota", "TotalReceivedBytes")} \
        == {"CurrentQuota": BASE, "TotalReceivedBytes": 0}, counters(server)


def test_a_guest_upload_whose_owner_is_deleted_is_not_stored(site, tmp_path):
    server = site
    inbox = server.home / "inbox"
    local = tmp_path / "big.bin"
    local.write_bytes(os.urandom(2 * UPLOAD_SIZE))
    guest = GuestUpload(server, local)
    assert wait_for(lambda: sum(held_in(inbox).values()) > 0, timeout=30)
    pages = AdminPages(server)
    pages.post(f"/user.html?domain={DOMAIN}&name=dora", action="delete")
    assert wait_for(lambda: not server.path(f"Data/{DOMAIN}/users/dora.xml").exists(),
                    timeout=15)
    status, out, err = guest.finish()
    assert status == 0, err
    assert held_in(inbox) == {}
    assert '"done":true' not in out.replace(" ", ""), out


def test_a_sessions_end_beside_an_idle_session_writes_to_a_database_store(installation, mariadb,
                                                                          database):
    """The same with the accounts in MySQL: the row takes the ended session's bookings at once,
    and a kill -9 right after loses none of them."""
    from test_mysql_store import add_user, sql_text, tables_ready

    ports = {"ftp": free_port(), "sftp": free_port()}
    write_domain(installation, [(FTP, ports["ftp"]), (SFTP, ports["sftp"])], {
        "Userdata_Access_Style": 2, "MYSQL_Address": "127.0.0.1", "MYSQL_Port": mariadb.port,
        "MYSQL_Username": mariadb.user, "MYSQL_Password": mariadb.password,
        "MYSQL_DatabaseName": database})
    installation.start()
    installation.follow(ports)
    assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {ports['sftp']}."
                    in installation.logs(LOG), timeout=60)
    assert wait_for(lambda: tables_ready(mariadb, database))
    home = installation.path("home")
    home.mkdir()
    add_user(mariadb, database, "dora", PASSWORD, home)
    mariadb.sql(f"update tulf_mysqltable_user set EnableQuota=1,MaxQuota={1 << 30},"
                f"CurrentQuota={BASE} where User_Name='dora'", database=database)
    installation.ports = ports

    def row():
        found = mariadb.sql("select CurrentQuota,TotalReceivedBytes from tulf_mysqltable_user "
                            f"where Domain={sql_text(DOMAIN)} and User_Name='dora'",
                            database=database)
        return [int(value) for value in found[0]]

    transport, _ = sftp_login(installation)
    try:
        ftp = ftp_login(installation)
        assert ftp.storbinary("STOR up.bin", io.BytesIO(os.urandom(UPLOAD_SIZE))).startswith("226")
        ftp.quit()
        assert wait_for(lambda: row() == [BASE + UPLOAD_SIZE, UPLOAD_SIZE], timeout=15), row()
        os.kill(installation.pid, signal.SIGKILL)
        assert wait_for(lambda: not pid_alive(installation.pid))
        installation.pid = None
        assert row() == [BASE + UPLOAD_SIZE, UPLOAD_SIZE]
    finally:
        transport.close()
