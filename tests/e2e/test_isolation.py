"""One user's load against the running daemon must not stall or blind the others: new FTP
connections get their welcome quickly while web uploads of many small files run and while a
before-login script spins; a logged-in session that floods commands is logged only in part,
while transfers, deletions and failed web logins keep their lines; one user's checksums of a big
file (web or XCRC) leave the domain to others and stop when their client hangs up."""

import ftplib
import io
import http.client
import os
import select
import shutil
import socket
import threading
import time
import urllib.parse
import uuid
import zlib

import pytest

from conftest import free_port, wait_for
from test_events import FTP_EVENTS, event_file
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_ftp_hostile import passive_range
from test_web_client import HTTP, install_site

PASSWORD = "wonderland"


def start(installation, options=None, ftp_events=None, second_domain=None):
    """The domain with alice, bob and spinner; second_domain, when named, is a copy of it
    without its events, with an FTP and an HTTP port of its own."""
    ports = {"http": free_port(), "ftp": free_port()}
    write_domain(installation, [(HTTP, ports["http"]), (FTP, ports["ftp"])],
                 {**passive_range(), **(options or {})})
    home = installation.path("home")
    home.mkdir()
    for name in ("alice", "bob", "spinner"):
        write_user(installation, name, PASSWORD, home, "RWADLNMKFZU")
    if ftp_events:
        (installation.path(f"Data/{DOMAIN}") / "ftpevents.xml").write_text(
            event_file("FTP_EVENT", FTP_EVENTS, ftp_events))
    if second_domain:
        ports["second"] = free_port()
        ports["second_http"] = free_port()
        copy = installation.path(f"Data/{second_domain}")
        shutil.copytree(installation.path(f"Data/{DOMAIN}"), copy)
        (copy / "ftpevents.xml").unlink(missing_ok=True)
        items = "".join(
            f"<Port_Listener_List><Type>{kind}</Type><Ip_Address>127.0.0.1</Ip_Address>"
            f"<Port>{port}</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort>"
            "</Port_Listener_List>" for kind, port in ((FTP, ports["second"]),
                                                       (HTTP, ports["second_http"])))
        (copy / "portlistener.xml").write_text(
            f'<?xml version="1.0" ?>\n<PORT_LISTENER>{items}</PORT_LISTENER>\n')
    installation.path("lua").mkdir(exist_ok=True)
    install_site(installation)
    installation.start()
    installation.follow(ports)
    assert wait_for(lambda: f"HTTP server starts listening on port {ports['http']}."
                    in installation.logs(f"Domains/{DOMAIN}"))
    installation.ports = ports
    installation.home = home
    return installation


def banner_seconds(port):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout=60) as sock:
        data = b""
        while b"\r\n" not in data:
            chunk = sock.recv(4096)
            assert chunk
            data += chunk
        waited = time.monotonic() - started
        assert data.startswith(b"220")
        sock.sendall(b"QUIT\r\n")
    return waited


def banners_while(port, busy, seconds):
    """Banner waits of new FTP connections, one every 0.2 s, while busy() holds."""
    waits = []
    end = time.monotonic() + seconds
    while time.monotonic() < end and busy():
        waits.append(banner_seconds(port))
        time.sleep(0.2)
    return waits


def web_login(site, user, port=None):
    connection = http.client.HTTPConnection("127.0.0.1", port or site.ports["http"], timeout=60)
    body = urllib.parse.urlencode({"username": user, "password": PASSWORD})
    connection.request("POST", "/login.html", body,
                       {"Content-Type": "application/x-www-form-urlencoded"})
    response = connection.getresponse()
    response.read()
    cookie = response.getheader("Set-Cookie", "")
    connection.close()
    return cookie.split(";", 1)[0]


def upload_many(site, cookie, files, prefix):
    boundary = uuid.uuid4().hex
    parts = []
    for index in range(files):
        parts.append(f"--{boundary}\r\nContent-Disposition: form-data; name=\"file\"; "
                     f"filename=\"{prefix}-{index}.txt\"\r\n"
                     "Content-Type: text/plain\r\n\r\nx\r\n")
    body = ("".join(parts) + f"--{boundary}--\r\n").encode()
    port = site.ports["http"]
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    connection.request("POST", "/upload.html?nowpath=%2F", body, {
        "Content-Type": f"multipart/form-data; boundary={boundary}",
        "Cookie": cookie, "Referer": f"http://127.0.0.1:{port}/upload.html"})
    response = connection.getresponse()
    response.read()
    connection.close()
    return response.status


def test_welcomes_do_not_wait_for_other_users_uploads(installation):
    site = start(installation)
    cookie = web_login(site, "alice")
    assert cookie.startswith("UID=")
    assert upload_many(site, cookie, 3, "probe") == 200
    assert (site.home / "probe-2.txt").read_bytes() == b"x"

    running = threading.Event()
    running.set()
    rounds = [0]

    def uploader(number):
        while running.is_set():
            upload_many(site, cookie, 1500, f"u{number}-{rounds[0]}")
            rounds[0] += 1

    threads = [threading.Thread(target=uploader, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    try:
        time.sleep(1)
        waits = banners_while(site.ports["ftp"], running.is_set, 8)
    finally:
        running.clear()
        for thread in threads:
            thread.join()
    print(f"\nFTP welcome during 8 uploads of 1500 files: max {max(waits):.3f} s, "
          f"median {sorted(waits)[len(waits) // 2]:.3f} s over {len(waits)} connections; "
          f"{rounds[0]} uploads done")
    assert rounds[0] > 0
    # Stalled welcomes waited 15 s and more; the bound leaves room for a slow, busy machine.
    assert max(waits) < 5


def test_welcomes_do_not_wait_for_a_spinning_before_login_script(installation):
    spin = ("if '%Name' == 'spinner' then local t = os.time() "
            "while os.time() - t < 10 do end end")
    site = start(installation, ftp_events={
        "BeforeUserLoggedIn": {"Enable_Lua": 1, "Lua_Script": spin}})
    spinning = threading.Event()

    def spinner():
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", site.ports["ftp"], timeout=60)
        spinning.set()
        ftp.login("spinner", PASSWORD)
        ftp.quit()

    thread = threading.Thread(target=spinner)
    thread.start()
    try:
        assert spinning.wait(10)
        time.sleep(0.5)
        started = time.monotonic()
        # Other users log in and out meanwhile: their events must not wait for the script.
        other = ftplib.FTP()
        other.connect("127.0.0.1", site.ports["ftp"], timeout=60)
        other.login("alice", PASSWORD)
        other.quit()
        login_seconds = time.monotonic() - started
        waits = banners_while(site.ports["ftp"], thread.is_alive, 6)
    finally:
        thread.join()
    print(f"\nFTP welcome during a spinning before-login script: max {max(waits):.3f} s over "
          f"{len(waits)} connections; another user's login {login_seconds:.3f} s")
    # Waiting for the script would take most of its 10 s; the bounds leave room for a busy
    # machine without letting that through.
    assert login_seconds < 4
    assert max(waits) < 4


def test_one_domains_spinning_scripts_leave_threads_for_another_domains_logins(installation):
    spin = ("if '%Name' == 'spinner' then local t = os.time() "
            "while os.time() - t < 12 do end end")
    site = start(installation, ftp_events={
        "BeforeUserLoggedIn": {"Enable_Lua": 1, "Lua_Script": spin}}, second_domain="second")
    assert wait_for(lambda: f"FTP server starts listening on port {site.ports['second']}."
                    in installation.logs("Domains/second"))
    def spinner():
        try:
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", site.ports["ftp"], timeout=60)
            ftp.login("spinner", PASSWORD)
            ftp.quit()
        except (ftplib.Error, OSError):
            pass

    # More spinning logins than there are threads for blocking work.
    threads = [threading.Thread(target=spinner) for _ in range(24)]
    for thread in threads:
        thread.start()
    try:
        time.sleep(2)
        began = time.monotonic()
        other = ftplib.FTP()
        other.connect("127.0.0.1", site.ports["second"], timeout=60)
        other.login("alice", PASSWORD)
        other.quit()
        login_seconds = time.monotonic() - began
    finally:
        for thread in threads:
            thread.join()
    print(f"\nanother domain's login during 24 spinning before-login scripts: "
          f"{login_seconds:.3f} s")
    # Behind the scripts it would wait for most of their 12 s.
    assert login_seconds < 4


def test_welcomes_do_not_wait_for_a_spinning_before_download_script(installation):
    spin = ("if '%Name' == 'spinner' then local t = os.time() "
            "while os.time() - t < 12 do end bCancelEvent = true end")
    site = start(installation, ftp_events={
        "BeforeFileDownloaded": {"Enable_Lua": 1, "Lua_Script": spin}})
    (site.home / "file.txt").write_bytes(b"contents")
    outcome = {}

    def spinner():
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", site.ports["ftp"], timeout=60)
        ftp.login("spinner", PASSWORD)
        try:
            outcome["data"] = []
            ftp.retrbinary("RETR file.txt", outcome["data"].append)
        except ftplib.error_perm as refusal:
            outcome["refusal"] = str(refusal)
        # The session goes on after the refusal.
        outcome["pwd"] = ftp.pwd()
        ftp.quit()

    thread = threading.Thread(target=spinner)
    thread.start()
    try:
        time.sleep(1)
        waits = banners_while(site.ports["ftp"], thread.is_alive, 9)
        # Another user's download is not held up, and not refused.
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", site.ports["ftp"], timeout=60)
        ftp.login("alice", PASSWORD)
        chunks = []
        ftp.retrbinary("RETR file.txt", chunks.append)
        ftp.quit()
    finally:
        thread.join()
    print(f"\nFTP welcome during a spinning before-download script: max {max(waits):.3f} s over "
          f"{len(waits)} connections")
    assert b"".join(chunks) == b"contents"
    assert outcome.get("refusal") == "550 Can't access file."
    assert outcome["data"] == []
    assert outcome["pwd"] == "/"
    assert max(waits) < 4


@pytest.mark.parametrize("event, command", [
    ("BeforeFileUploaded", "STOR"),
    ("BeforeFileUploaded", "APPE"),
    ("BeforeFileDownloaded", "RETR"),
])
def test_a_before_transfer_script_refuses_the_transfer_and_the_session_goes_on(installation, event,
                                                                             command):
    site = start(installation, ftp_events={
        event: {"Enable_Lua": 1, "Lua_Script": "if '%Name' == 'spinner' then bCancelEvent = true end"}})
    (site.home / "file.txt").write_bytes(b"contents")
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", site.ports["ftp"], timeout=30)
    ftp.login("spinner", PASSWORD)
    with pytest.raises(ftplib.error_perm, match="^550"):
        if command == "RETR":
            ftp.retrbinary("RETR file.txt", lambda chunk: None)
        else:
            ftp.storbinary(f"{command} file.txt", io.BytesIO(b"more"))
    assert ftp.pwd() == "/"
    ftp.quit()
    assert (site.home / "file.txt").read_bytes() == b"contents"


# Sparse, so free to make; four accounts' checksums of all of it would read for many minutes.
HUGE = 400 << 30
SMALL = b"six by"
# The accounts that ask the checksum of the huge file, by domain, and the one that asks after them.
HUGE_READERS = [(DOMAIN, "alice"), (DOMAIN, "bob"), (DOMAIN, "spinner"), ("second", "alice")]
SMALL_READER = ("second", "bob")


def start_two_domains_with_a_huge_file(installation):
    site = start(installation, second_domain="second")
    assert wait_for(lambda: f"HTTP server starts listening on port {site.ports['second_http']}."
                    in installation.logs("Domains/second"))
    with open(site.home / "sparse.bin", "wb") as huge:
        huge.truncate(HUGE)
    (site.home / "small.bin").write_bytes(SMALL)
    site.ports_of = {DOMAIN: (site.ports["ftp"], site.ports["http"]),
                     "second": (site.ports["second"], site.ports["second_http"])}
    return site


def xcrc_sent(site, domain, user, name):
    """An FTP session of the account that has sent XCRC of the whole file; its socket."""
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", site.ports_of[domain][0], timeout=60)
    ftp.login(user, PASSWORD)
    ftp.putcmd(f"XCRC {name}")
    return ftp.sock


def web_checksum_sent(site, domain, user, name, length):
    """A web request of the account for the checksum of the file's first length bytes; its
    socket."""
    port = site.ports_of[domain][1]
    cookie = web_login(site, user, port)
    assert cookie.startswith("UID="), f"{user} of {domain} has no session"
    return ask_checksum(site, cookie, name, length, port)


def checksum_asked(site, via, domain, user, name, length):
    if via == "ftp":
        return xcrc_sent(site, domain, user, name)
    return web_checksum_sent(site, domain, user, name, length)


def first_bytes(sock, seconds):
    """What the server sent within seconds (up to the end of an FTP reply line or of the
    connection); b"" when nothing came."""
    sock.settimeout(seconds)
    data = b""
    try:
        while not data.endswith(b"\r\n") or data.startswith(b"HTTP/"):
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    except socket.timeout:
        pass
    return data


@pytest.mark.parametrize("via", ["ftp", "web"])
def test_a_small_checksum_is_not_held_behind_other_accounts_big_ones(installation, via):
    site = start_two_domains_with_a_huge_file(installation)
    huge = [checksum_asked(site, via, domain, user, "sparse.bin", HUGE)
            for domain, user in HUGE_READERS]
    try:
        time.sleep(3)
        began = time.monotonic()
        small = checksum_asked(site, via, *SMALL_READER, "small.bin", len(SMALL))
        answer = first_bytes(small, 30)
        seconds = time.monotonic() - began
        small.close()
        print(f"\na small checksum beside four accounts' checksums of {HUGE >> 30} GiB over "
              f"{via}: {seconds:.3f} s")
        assert f"{zlib.crc32(SMALL):X}".encode() in answer, answer[:200]
        # The big ones still read: they have not answered, nor been refused.
        ready, _, _ = select.select(huge, [], [], 0)
        assert not ready
    finally:
        for sock in huge:
            sock.close()


def test_a_command_flood_is_logged_in_part_and_transfers_keep_their_lines(installation):
    site = start(installation)
    (site.home / "report.txt").write_bytes(b"figures\n")
    (site.home / "old.txt").write_bytes(b"old\n")
    flood = socket.create_connection(("127.0.0.1", site.ports["ftp"]), timeout=30)
    flood.sendall(f"USER alice\r\nPASS {PASSWORD}\r\n".encode())
    replies = [0]

    def reader():
        while True:
            try:
                chunk = flood.recv(1 << 20)
            except OSError:
                return
            if not chunk:
                return
            replies[0] += chunk.count(b"\r\n")

    thread = threading.Thread(target=reader)
    thread.start()
    sent = 0
    end = time.monotonic() + 5
    while time.monotonic() < end:
        flood.sendall(b"NOOP\r\n" * 1000)
        sent += 1000

    bob = ftplib.FTP()
    bob.connect("127.0.0.1", site.ports["ftp"], timeout=30)
    bob.login("bob", PASSWORD)
    bob.retrbinary("RETR report.txt", lambda _: None)
    bob.delete("old.txt")
    bob.quit()
    flood.sendall(b"QUIT\r\n")
    thread.join(30)
    flood.close()

    # Failed web logins are logged each, not only the block after the fifth.
    for _ in range(2):
        connection = http.client.HTTPConnection("127.0.0.1", site.ports["http"], timeout=30)
        connection.request("POST", "/login.html", "username=bob&password=guess",
                           {"Content-Type": "application/x-www-form-urlencoded"})
        connection.getresponse().read()
        connection.close()

    log = f"Domains/{DOMAIN}"
    assert wait_for(lambda: "DELE old.txt" in site.logs(log)
                    and site.logs(log).count("Web login of user bob from 127.0.0.1 failed.") == 2)
    text = site.logs(log)
    noop_lines = text.count("NOOP")
    print(f"\nNOOP flood: {sent} sent, {replies[0]} replies read, {noop_lines} NOOP lines and "
          f"{text.count('200 OK')} '200 OK' lines logged, {len(text.splitlines())} lines in all")
    assert sent > 5000
    assert noop_lines < 600
    assert "Too many commands; only some of them are logged." in text
    assert "RETR report.txt" in text
    assert "226 " in text


def test_the_last_session_end_writes_the_users_statistics(installation):
    """The write of a user's changed statistics at the end of its last session runs on the
    blocking threads; it still reaches the user's file long before the next periodic save, and
    a session right behind a pending write is counted too."""
    site = start(installation)
    # The first periodic save runs a second after the domain starts; the next one is minutes
    # away, so what reaches the file below was written at the session ends.
    time.sleep(1.5)
    for number in range(3):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", site.ports["ftp"], timeout=30)
        ftp.login("alice", PASSWORD)
        ftp.storbinary(f"STOR s{number}.txt", io.BytesIO(b"x"))
        ftp.quit()
    user_file = installation.path(f"Data/{DOMAIN}/users/alice.xml")

    def counts():
        text = user_file.read_text()
        return tuple(text.split(f"<{name}>", 1)[-1].split("<", 1)[0]
                     for name in ("LoginCount", "FileUpload"))

    assert wait_for(lambda: counts() == ("3", "3"), timeout=30), counts()


# Sparse, so free to make; a checksum of all of it reads for a few seconds.
BIG = 8 << 30


def start_with_big_file(installation):
    """start(), with few workers (a domain's share of the blocking threads is then four) and a
    big sparse file in the shared home."""
    installation.path("Data/settings.xml").write_text(
        '<?xml version="1.0" encoding="UTF-8" ?>\n'
        "<TulmFtpServer><MaxThreadPool>2</MaxThreadPool></TulmFtpServer>\n")
    site = start(installation)
    with open(site.home / "big.bin", "wb") as big:
        big.truncate(BIG)
    (site.home / "small.bin").write_bytes(b"twelve bytes")
    return site


def ask_checksum(site, cookie, name, length, port=None):
    """A raw request of the upload page for the checksum of a file's first bytes; the socket."""
    sock = socket.create_connection(("127.0.0.1", port or site.ports["http"]), timeout=60)
    sock.sendall(f"GET /upload.html?crc={name}&bytes={length}&path=%2F HTTP/1.1\r\n"
                 f"Host: x\r\nCookie: {cookie}\r\n\r\n".encode())
    return sock


def answer_of(sock):
    data = b""
    while chunk := sock.recv(65536):
        data += chunk
    return data


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def busy_seconds_after_hang_up(site, connections):
    """The CPU time the daemon spends in the two seconds after the connections are closed (and
    half a second to notice)."""
    for connection in connections:
        connection.close()
    time.sleep(0.5)
    before = cpu_seconds(site.pid)
    time.sleep(2)
    return cpu_seconds(site.pid) - before


def sign_in_seconds(site, user):
    began = time.monotonic()
    cookie = web_login(site, user)
    seconds = time.monotonic() - began
    assert cookie.startswith("UID="), f"{user} has no session after {seconds:.3f} s"
    return seconds


def test_one_users_checksums_leave_the_domains_pages_to_others_and_stop_with_the_client(
        installation):
    site = start_with_big_file(installation)
    alice = web_login(site, "alice")
    crc = f"{zlib.crc32(b'twelve bytes'):08X}".encode()
    assert crc in answer_of(ask_checksum(site, alice, "small.bin", 12))
    # Never more than the file holds.
    assert b'"crc":""' in answer_of(ask_checksum(site, alice, "small.bin", 13)).replace(b" ", b"")

    socks = [ask_checksum(site, alice, "big.bin", BIG) for _ in range(16)]
    time.sleep(1)
    bob_seconds = sign_in_seconds(site, "bob")
    # What the daemon did not take is refused at once, to be asked again later.
    refused = []
    for sock in socks:
        ready, _, _ = select.select([sock], [], [], 0.5)
        if ready:
            refused.append(answer_of(sock))
    print(f"\nanother user's web sign-in during 16 checksums of a big file: {bob_seconds:.3f} s; "
          f"{len(refused)} checksums refused")
    # Behind the checksums the sign-in waited for most of a minute.
    assert bob_seconds < 4
    assert refused and all(answer.startswith(b"HTTP/1.0 503 ") for answer in refused)

    # Hanging up stops the reads: the daemon goes quiet and alice may ask again at once.
    busy = busy_seconds_after_hang_up(site, socks)
    print(f"daemon CPU time in 2 s after the hang-up: {busy:.2f} s")
    assert busy < 0.5
    began = time.monotonic()
    assert crc in answer_of(ask_checksum(site, alice, "small.bin", 12))
    assert time.monotonic() - began < 2


def test_one_users_xcrc_sessions_leave_the_domain_to_others_and_stop_with_the_client(installation):
    site = start_with_big_file(installation)
    sessions = []
    for _ in range(16):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", site.ports["ftp"], timeout=60)
        ftp.login("alice", PASSWORD)
        ftp.putcmd("XCRC big.bin")
        sessions.append(ftp)
    time.sleep(1)
    bob_seconds = sign_in_seconds(site, "bob")
    began = time.monotonic()
    bob = ftplib.FTP()
    bob.connect("127.0.0.1", site.ports["ftp"], timeout=60)
    bob.login("bob", PASSWORD)
    assert bob.sendcmd("XCRC small.bin") == f"250 {zlib.crc32(b'twelve bytes'):08X}"
    bob.quit()
    ftp_seconds = time.monotonic() - began
    print(f"\nduring 16 sessions' XCRC of a big file, another user's web sign-in: "
          f"{bob_seconds:.3f} s, FTP login and XCRC: {ftp_seconds:.3f} s")
    assert bob_seconds < 4
    assert ftp_seconds < 4

    busy = busy_seconds_after_hang_up(site, sessions)
    print(f"daemon CPU time in 2 s after the hang-up: {busy:.2f} s")
    assert busy < 0.5
