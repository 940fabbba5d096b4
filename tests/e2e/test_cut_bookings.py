"""Bookings counted from what reached the client, written when the transfer ends: a download reset
or aborted by its client books what left the server's send queue, over FTP, FTPS, the web client
(plain and TLS) and a download link; an FTP control connection reset mid-transfer is booked at
once; a download the owner's volume stops books what it served at every door, written at once, so
that a kill -9 right after does not serve the volume again; a paced FTP download cut by a stop of
the daemon books what its client got; an FTP upload ended by ABOR books what the file holds; a
file deleted in a web session gives its quota back at once."""

import ftplib
import hashlib
import http.cookiejar
import os
import re
import signal
import socket
import sqlite3
import ssl
import struct
import threading
import time
import urllib.parse
import urllib.request

import paramiko
import pytest

from conftest import free_port, pid_alive, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_web_client import HTTP, install_site

SFTP, HTTPS = 5, 4
PASSWORD = "cut-booking-secret"
LOG = f"Domains/{DOMAIN}"
FILE_SIZE = 8 * 1024 * 1024
READ_BEFORE_RESET = 2 * 1024 * 1024
# The client's receive buffer: what its kernel acknowledged and it never read stays below it.
CLIENT_BUFFER = 64 * 1024
# How far a booking may be from what the client read: what its kernel took and it never read,
# a piece of the server's on its way, and what the client's kernel got but had not yet
# acknowledged when it reset the connection.
ONE_PIECE = 512 * 1024
VOLUME = 300 * 1024
FAR_VOLUME = ("<EnableDownloadLimit>1</EnableDownloadLimit>"
              f"<MaxLimitDownloadLimit>{1 << 40}</MaxLimitDownloadLimit>"
              "<EnableUploadLimit>1</EnableUploadLimit>"
              f"<MaxLimitUploadSize>{1 << 40}</MaxLimitUploadSize>")
LISTENERS = (("ftp", FTP, "FTP"), ("sftp", SFTP, "SFTP(SSH)"), ("http", HTTP, "HTTP"),
             ("https", HTTPS, "HTTPS"))


def start_site(installation, extra=FAR_VOLUME):
    """A domain with FTP, SFTP, HTTP and HTTPS ports and download links on; dora may download
    big.bin, with volumes far away unless extra says otherwise."""
    ports = {name: free_port() for name, _, _ in LISTENERS}
    write_domain(installation, [(kind, ports[name]) for name, kind, _ in LISTENERS],
                 {"Enable_WebLink": 1})
    home = installation.path("home")
    home.mkdir()
    (home / "big.bin").write_bytes(os.urandom(FILE_SIZE))
    write_user(installation, "dora", PASSWORD, home, "RWADLNMKFZU", digest=hashlib.sha256,
               extra=extra)
    install_site(installation)
    installation.ports = ports
    installation.home = home
    start(installation)
    return installation


def listening(server):
    return [server.logs(LOG).count(f"{word} server starts listening on port {server.ports[name]}.")
            for name, _, word in LISTENERS]


def start(server):
    before = listening(server)
    server.start()
    server.follow(server.ports)
    assert wait_for(lambda: all(now > then for now, then in zip(listening(server), before)),
                    timeout=60)


def kill_and_start(server):
    os.kill(server.pid, signal.SIGKILL)
    assert wait_for(lambda: not pid_alive(server.pid))
    server.pid = None
    start(server)


@pytest.fixture
def site(installation):
    return start_site(installation)


def counters(server):
    """dora's counters as her account file holds them; one the file does not name is 0."""
    text = server.path(f"Data/{DOMAIN}/users/dora.xml").read_text()
    found = {name: re.search(rf"<{name}>(-?\d+)</{name}>", text)
             for name in ("TotalSentBytes", "CurLimitDownloadLimit", "TotalReceivedBytes",
                          "CurLimitUploadSize")}
    return {name: int(match.group(1)) if match else 0 for name, match in found.items()}


def client_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def small_buffered_socket(address):
    sock = socket.socket()
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, CLIENT_BUFFER)
    sock.settimeout(30)
    sock.connect(address)
    return sock


def reset(sock):
    """Closes the socket with a reset rather than an orderly end."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def read_on(sock, count=None):
    """Reads until count bytes came (all of them when None), the end or an error; how many."""
    received = 0
    while count is None or received < count:
        try:
            piece = sock.recv(65536)
        except OSError:
            break
        if not piece:
            break
        received += len(piece)
    return received


def ftp_login(server, tls=False):
    ftp = ftplib.FTP_TLS(context=client_context()) if tls else ftplib.FTP()
    ftp.connect("127.0.0.1", server.ports["ftp"], timeout=30)
    if tls:
        ftp.auth()
    ftp.login("dora", PASSWORD)
    if tls:
        ftp.prot_p()
    ftp.voidcmd("TYPE I")
    return ftp


def ftp_retr(ftp, name):
    """The data connection of a RETR, made with a small receive buffer."""
    host, port = ftplib.parse227(ftp.sendcmd("PASV"))
    data = small_buffered_socket((host, port))
    reply = ftp.sendcmd(f"RETR {name}")
    assert reply.startswith("150"), reply
    if isinstance(ftp, ftplib.FTP_TLS):
        data = ftp.context.wrap_socket(data, server_hostname=ftp.host)
    return data


def web_cookie(server):
    """A signed-in web session of dora's."""
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
    opener.open(f"http://127.0.0.1:{server.ports['http']}/login.html", urllib.parse.urlencode(
        {"username": "dora", "password": PASSWORD}).encode(), timeout=20).read()
    return next(cookie.value for cookie in jar if cookie.name == "UID")


def download_link(server, name):
    """A download link of dora's file, as the web client's links page makes them."""
    link = hashlib.md5(f"{DOMAIN} dora {name}".encode()).hexdigest()
    folder = server.path("Data/_WEBLINK")
    folder.mkdir(exist_ok=True)
    (folder / link).write_bytes(f"{server.home / name}\r\n-1\r\n-1\r\n".encode())
    with sqlite3.connect(server.path("Data/bookmark_db")) as db:
        db.execute("insert or ignore into tulf_weblink (f_weblink, f_domain, f_username, "
                   "f_is_uplink) values (?, ?, 'dora', 0)", (link, DOMAIN))
    return f"/?download&weblink={link}"


def http_get(server, target, cookie=None, tls=False):
    """A GET on a connection with a small receive buffer: the socket once the head is read, the
    status and how many body bytes came with the head."""
    sock = small_buffered_socket(("127.0.0.1", server.ports["https" if tls else "http"]))
    if tls:
        sock = client_context().wrap_socket(sock)
    lines = f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
    if cookie:
        lines += f"Cookie: UID={cookie}\r\n"
    sock.sendall((lines + "\r\n").encode())
    answer = b""
    while b"\r\n\r\n" not in answer:
        piece = sock.recv(65536)
        assert piece, answer
        answer += piece
    head, body = answer.split(b"\r\n\r\n", 1)
    return sock, head.split(b" ", 2)[1].decode(), len(body)


def reset_ftp_download(server, tls=False):
    ftp = ftp_login(server, tls)
    data = ftp_retr(ftp, "big.bin")
    received = read_on(data, READ_BEFORE_RESET)
    reset(data)
    try:
        ftp.voidresp()
    except ftplib.all_errors:
        pass
    ftp.quit()
    return received


def abort_ftp_download(server):
    """ABOR, and the data connection closed only after the replies, unread, as clients that
    abort do."""
    ftp = ftp_login(server)
    data = ftp_retr(ftp, "big.bin")
    received = read_on(data, READ_BEFORE_RESET)
    ftp.putcmd("ABOR")
    replies = [ftp.getline()]
    if replies[0].startswith("426"):
        replies.append(ftp.getline())
    data.close()
    ftp.quit()
    assert replies[0].startswith("426"), replies
    return received


def reset_web_download(server, link=False, tls=False):
    target = download_link(server, "big.bin") if link else "/?download&filename=big.bin"
    sock, status, received = http_get(server, target, None if link else web_cookie(server), tls)
    assert status == "200"
    received += read_on(sock, READ_BEFORE_RESET - received)
    reset(sock)
    return received


CUTS = {
    "ftp reset": reset_ftp_download,
    "ftps reset": lambda server: reset_ftp_download(server, tls=True),
    "ftp abor": abort_ftp_download,
    "web reset": reset_web_download,
    "web over tls reset": lambda server: reset_web_download(server, tls=True),
    "link reset": lambda server: reset_web_download(server, link=True),
}


@pytest.mark.parametrize("cut", CUTS)
def test_a_download_its_client_cuts_books_what_left_the_send_queue(site, cut):
    server = site
    received = CUTS[cut](server)
    assert READ_BEFORE_RESET <= received < FILE_SIZE
    assert wait_for(lambda: counters(server)["TotalSentBytes"] > 0, timeout=15), counters(server)
    booked = counters(server)
    assert abs(booked["TotalSentBytes"] - received) <= ONE_PIECE, (booked, received)
    assert booked["CurLimitDownloadLimit"] == booked["TotalSentBytes"], booked


@pytest.mark.parametrize("tls", [False, True], ids=["plain", "tls"])
def test_a_control_connection_reset_mid_transfer_is_booked_at_once(site, tls):
    """The client resets the control connection and leaves the data connection open, unread:
    the session ends, and what reached the client is booked and written within 2 s."""
    server = site
    ftp = ftp_login(server, tls)
    data = ftp_retr(ftp, "big.bin")
    received = read_on(data, READ_BEFORE_RESET)
    # ftplib's reply file holds the control socket open past its close.
    ftp.file.close()
    reset(ftp.sock)
    started = time.monotonic()
    assert wait_for(lambda: counters(server)["TotalSentBytes"] > 0, timeout=30, interval=0.02)
    took = time.monotonic() - started
    booked = counters(server)
    reset(data)
    assert took < 2.0, f"booked {took:.2f} s after the reset"
    assert abs(booked["TotalSentBytes"] - received) <= ONE_PIECE, (booked, received)


def ftp_volume_download(server):
    """Reads the FTP download to its end; the bytes, and the final reply."""
    ftp = ftp_login(server)
    data = ftp_retr(ftp, "big.bin")
    received = read_on(data)
    data.close()
    try:
        reply = ftp.voidresp()
    except ftplib.all_errors as error:
        reply = str(error)
    ftp.quit()
    return received, reply


def sftp_volume_download(server):
    transport = paramiko.Transport(("127.0.0.1", server.ports["sftp"]))
    try:
        transport.connect(username="dora", password=PASSWORD)
        client = paramiko.SFTPClient.from_transport(transport)
        received = 0
        try:
            with client.open("/big.bin", "rb") as remote:
                while True:
                    piece = remote.read(32768)
                    if not piece:
                        return received, "the whole file"
                    received += len(piece)
        except IOError as error:
            return received, str(error)
    finally:
        transport.close()


def web_volume_download(server, link=False):
    target = download_link(server, "big.bin") if link else "/?download&filename=big.bin"
    sock, status, received = http_get(server, target, None if link else web_cookie(server))
    if status != "200":
        sock.close()
        return 0, status
    received += read_on(sock)
    sock.close()
    return received, "cut" if received < FILE_SIZE else "the whole file"


VOLUME_STOPS = {
    "ftp": ftp_volume_download,
    "sftp": sftp_volume_download,
    "web": web_volume_download,
    "link": lambda server: web_volume_download(server, link=True),
}


@pytest.mark.parametrize("door", VOLUME_STOPS)
def test_a_download_the_volume_stops_books_what_it_served_at_once(installation, door):
    """Sent bytes and volume both book what the client got, written as the transfer (or its
    session) ends: a kill -9 right after keeps them, and the next download is refused."""
    server = start_site(installation, "<EnableDownloadLimit>1</EnableDownloadLimit>"
                                      f"<MaxLimitDownloadLimit>{VOLUME}</MaxLimitDownloadLimit>")
    download = VOLUME_STOPS[door]
    received, outcome = download(server)
    assert VOLUME <= received < FILE_SIZE, (received, outcome)
    assert wait_for(lambda: counters(server)["TotalSentBytes"] > 0, timeout=15), counters(server)
    booked = counters(server)
    assert booked["TotalSentBytes"] == booked["CurLimitDownloadLimit"] == received, \
        (booked, received, outcome)
    kill_and_start(server)
    again, outcome = download(server)
    assert again == 0, f"the volume was served again after the kill: {again} bytes, {outcome}"


def test_a_paced_ftp_download_cut_by_a_stop_books_what_its_client_got(installation):
    """The client pauses until the server's writes wait for it, so that the stop cuts a chunk
    half written, and reads on after the stop until the end of the data connection."""
    paced = "<MaxDownloadSpeedPerSession>2000</MaxDownloadSpeedPerSession>"
    server = start_site(installation, FAR_VOLUME + paced)
    ftp = ftp_login(server)
    data = ftp_retr(ftp, "big.bin")
    received = read_on(data, 1024 * 1024)
    time.sleep(3)
    server.stop()
    received += read_on(data)
    data.close()
    ftp.close()
    assert 1024 * 1024 <= received < FILE_SIZE
    booked = counters(server)
    assert booked["TotalSentBytes"] == booked["CurLimitDownloadLimit"] == received, \
        (booked, received)


def test_an_ftp_upload_ended_by_abor_books_what_the_file_holds(installation):
    """A paced upload: the block that arrived and waits for its pace is stored as ABOR ends the
    transfer, and received bytes and volume book the file."""
    paced = "<MaxUploadSpeedPerSession>500</MaxUploadSpeedPerSession>"
    server = start_site(installation, FAR_VOLUME + paced)
    ftp = ftp_login(server)
    data = ftp.transfercmd("STOR up.bin")
    sender = threading.Thread(target=send_until_closed, args=(data, os.urandom(4 << 20)),
                              daemon=True)
    sender.start()
    stored = server.home / "up.bin"
    assert wait_for(lambda: stored.exists() and stored.stat().st_size > 512 * 1024, timeout=30)
    ftp.putcmd("ABOR")
    replies = [ftp.getline(), ftp.getline()]
    data.close()
    sender.join(timeout=30)
    assert replies[0].startswith("426"), replies
    ftp.quit()
    size = stored.stat().st_size
    assert wait_for(lambda: counters(server)["TotalReceivedBytes"] > 0, timeout=15)
    booked = counters(server)
    assert booked["TotalReceivedBytes"] == booked["CurLimitUploadSize"] == size, (booked, size)


def send_until_closed(sock, payload):
    try:
        sock.sendall(payload)
    except OSError:
        pass


def test_a_file_deleted_in_a_web_session_gives_its_quota_back_at_once(installation):
    """The session stays signed in: the quota given back is written all the same, and a kill -9
    right after keeps it given back."""
    size = 5 * 1024 * 1024
    server = start_site(installation, "<EnableQuota>1</EnableQuota>"
                                      f"<MaxQuota>{1 << 30}</MaxQuota>"
                                      f"<CurrentQuota>{FILE_SIZE + size}</CurrentQuota>")
    (server.home / "gone.bin").write_bytes(os.urandom(size))
    cookie = web_cookie(server)
    request = urllib.request.Request(
        f"http://127.0.0.1:{server.ports['http']}/api.html",
        urllib.parse.urlencode({"action": "delete", "path": "/", "files": "gone.bin"}).encode(),
        headers={"X-Requested-With": "XMLHttpRequest", "Cookie": f"UID={cookie}"})
    with urllib.request.urlopen(request, timeout=20) as answer:
        assert b'"ok":true' in answer.read().replace(b" ", b"")
    assert not (server.home / "gone.bin").exists()

    def quota():
        text = server.path(f"Data/{DOMAIN}/users/dora.xml").read_text()
        return int(re.search(r"<CurrentQuota>(\d+)</CurrentQuota>", text).group(1))

    assert wait_for(lambda: quota() == FILE_SIZE, timeout=15), quota()
    kill_and_start(server)
    assert quota() == FILE_SIZE
