#!/usr/bin/python3
"""How soon and how cheaply bookings reach the account files, on the daemon of an existing build:

  lag        24 users (BENCH_USERS) loop one-piece sessions for BENCH_SECONDS (default 30),
             taking turns of FTP, SFTP and the web client: log in, upload one file of 64 KiB,
             end the session. The time from the session's end (the web client: the upload's
             answer) to its bytes in the user's account file, polled every 5 ms: p50, p99, max.
  login CPU  the daemon's CPU time for one FTP login and QUIT of a user (BENCH_LOGINS, default
             200, one after the other): alone, and while the same user keeps an idle session
             open; and their ratio.

Usage: bench/booking_bench.py. TULF_BUILD_DIR picks the build (default ./build)."""

import ftplib
import http.cookiejar
import io
import os
import re
import statistics
import sys
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

import paramiko

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
# The daemon is started in its installation's folder: a build named relative to here is made
# absolute first.
if os.environ.get("TULF_BUILD_DIR"):
    os.environ["TULF_BUILD_DIR"] = str(Path(os.environ["TULF_BUILD_DIR"]).resolve())

from conftest import Installation, free_port  # noqa: E402
from test_ftp_control import DOMAIN, FTP, write_domain, write_user  # noqa: E402
from test_web_client import HTTP, install_site  # noqa: E402

SFTP = 5
USERS = int(os.environ.get("BENCH_USERS", "24"))
SECONDS = float(os.environ.get("BENCH_SECONDS", "30"))
LOGINS = int(os.environ.get("BENCH_LOGINS", "200"))
PIECE = 64 * 1024
PASSWORD = "bench-secret"
RECEIVED = re.compile(rb"<TotalReceivedBytes>(\d+)</TotalReceivedBytes>")


def lay_out(installation):
    ports = {"ftp": free_port(), "sftp": free_port(), "http": free_port()}
    write_domain(installation, [(FTP, ports["ftp"]), (SFTP, ports["sftp"]), (HTTP, ports["http"])],
                 {"Domain_Max_Session": 0, "Anti_Hammer_Enable": 0})
    install_site(installation)
    for index in range(USERS):
        home = installation.path(f"home/u{index:02d}")
        home.mkdir(parents=True)
        write_user(installation, f"u{index:02d}", PASSWORD, home, "RWADLNMKFZU",
                   extra=f"<EnableQuota>1</EnableQuota><MaxQuota>{1 << 40}</MaxQuota>")
    return ports


def ftp_session(ports, user, name):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", ports["ftp"], timeout=60)
    ftp.login(user, PASSWORD)
    ftp.storbinary(f"STOR {name}", io.BytesIO(os.urandom(PIECE)))
    ftp.quit()


def sftp_session(ports, user, name):
    transport = paramiko.Transport(("127.0.0.1", ports["sftp"]))
    try:
        transport.connect(username=user, password=PASSWORD)
        client = paramiko.SFTPClient.from_transport(transport)
        client.putfo(io.BytesIO(os.urandom(PIECE)), f"/{name}", confirm=True)
        client.close()
    finally:
        transport.close()


def web_session(ports, user, name):
    base = f"http://127.0.0.1:{ports['http']}"
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
    opener.open(base + "/login.html", urllib.parse.urlencode(
        {"username": user, "password": PASSWORD}).encode(), timeout=60).read()
    boundary = "benchboundary"
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; "
            f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n").encode() + \
        os.urandom(PIECE) + f"\r\n--{boundary}--\r\n".encode()
    request = urllib.request.Request(
        base + "/upload.html?nowpath=%2F", body,
        headers={"Content-Type": f"multipart/form-data; boundary={boundary}",
                 "Referer": base + "/main.html"})
    opener.open(request, timeout=60).read()
    ended = time.monotonic()
    opener.open(base + "/logout.html", b"", timeout=60).read()
    return ended


def booked(installation, user):
    try:
        found = RECEIVED.search(installation.path(f"Data/{DOMAIN}/users/{user}.xml").read_bytes())
    except OSError:
        return 0
    return int(found.group(1)) if found else 0


def lag_round(installation, ports):
    doors = (ftp_session, sftp_session, web_session)
    pending = {f"u{index:02d}": [] for index in range(USERS)}
    lags, errors = [], []
    lock = threading.Lock()
    stop_at = time.monotonic() + SECONDS
    running = threading.Event()
    running.set()

    def user_loop(index):
        user = f"u{index:02d}"
        sent = 0
        turn = index
        while time.monotonic() < stop_at:
            door = doors[turn % len(doors)]
            turn += 1
            try:
                ended = door(ports, user, f"piece-{turn}.bin")
            except Exception as error:  # noqa: BLE001 - counted and shown
                errors.append(f"{door.__name__}: {error!r}")
                time.sleep(0.2)
                continue
            sent += PIECE
            with lock:
                pending[user].append((sent, ended or time.monotonic()))

    def watch():
        while running.is_set():
            now = time.monotonic()
            for user, waiting in pending.items():
                with lock:
                    if not waiting:
                        continue
                value = booked(installation, user)
                with lock:
                    while waiting and waiting[0][0] <= value:
                        lags.append(now - waiting.pop(0)[1])
            time.sleep(0.005)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    loops = [threading.Thread(target=user_loop, args=(index,)) for index in range(USERS)]
    for loop in loops:
        loop.start()
    for loop in loops:
        loop.join()
    deadline = time.monotonic() + 60
    while any(pending.values()) and time.monotonic() < deadline:
        time.sleep(0.05)
    running.clear()
    watcher.join()
    unbooked = sum(len(waiting) for waiting in pending.values())
    return lags, errors, unbooked


def daemon_ticks(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def login_cpu(installation, ports, beside):
    user = "u00"
    idle = None
    if beside:
        idle = ftplib.FTP()
        idle.connect("127.0.0.1", ports["ftp"], timeout=60)
        idle.login(user, PASSWORD)
    try:
        # A first round settles the caches.
        for _ in range(5):
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", ports["ftp"], timeout=60)
            ftp.login(user, PASSWORD)
            ftp.quit()
        time.sleep(1.0)
        before = daemon_ticks(installation.pid)
        for _ in range(LOGINS):
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", ports["ftp"], timeout=60)
            ftp.login(user, PASSWORD)
            ftp.quit()
        # The writes a session's end queued finish on the blocking threads.
        time.sleep(1.0)
        ticks = daemon_ticks(installation.pid) - before
    finally:
        if idle:
            idle.quit()
    return ticks * 1000.0 / os.sysconf("SC_CLK_TCK") / LOGINS


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def main():
    print(f"machine load before: {os.getloadavg()}")
    root = Path(os.environ.get("TMPDIR", "/tmp")) / f"tulf-booking-bench-{os.getpid()}"
    root.mkdir()
    installation = Installation(root)
    try:
        ports = lay_out(installation)
        installation.start()
        installation.follow(ports)
        time.sleep(2.0)
        lags, errors, unbooked = lag_round(installation, ports)
        lone = login_cpu(installation, ports, beside=False)
        beside = login_cpu(installation, ports, beside=True)
    finally:
        installation.stop(timeout=120)
    print(f"daemon: {os.environ.get('TULF_BUILD_DIR', 'build')}")
    if lags:
        print(f"booking lag, {USERS} users, {len(lags)} sessions in {SECONDS:.0f} s: "
              f"p50 {statistics.median(lags):.3f} s, p99 {percentile(lags, 0.99):.3f} s, "
              f"max {max(lags):.3f} s")
    print(f"sessions not booked within 60 s of the end: {unbooked}; errors: {len(errors)}")
    for error in errors[:5]:
        print(f"  {error}")
    print(f"FTP login and QUIT, daemon CPU: alone {lone:.2f} ms, beside an idle session of the "
          f"same user {beside:.2f} ms, ratio {beside / lone if lone else float('nan'):.2f}")
    print(f"machine load after: {os.getloadavg()}")
    import shutil
    shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
