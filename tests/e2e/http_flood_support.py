"""What the HTTP flood tests share: strangers that hold a site's places from many addresses
(unfinished heads, or bodies at a rate), a slow link beside them, the domain with links they aim
at, and the visitor whose requests are answered or not beside them."""

import json
import resource
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

from test_ftp_control import write_user
from test_web_client import PASSWORD
from web_upload_support import start_upload_client

# The daemon's open-file limit in the flood tests: its HTTP places are then those of the
# smallest limit, which the floods are sized to fill.
OPEN_FILES = 4096


def fresh_block(n):
    """The address of the nth stranger, in an address block (/24) of its own."""
    return f"127.{100 + n // 256 % 100}.{n % 256}.1"


class Churn:
    """Connections that each send an opening (the start of a request head, or a whole head and
    the start of a body; a function of the connection's number gives one of its own) and then,
    given a piece, one piece every piece_every seconds, never ending the request; each from an
    address block (/24) of its own. One the server answers or closes is opened again from a fresh
    block once reopen_after has passed (at the next tick for 0), as strangers with many addresses
    keep a site's places taken."""

    def __init__(self, port, count, opening=b"GET /login.html HTTP/1.1\r\nHost: x\r\n",
                 piece=None, piece_every=4.0, reopen_after=0.0, tick=0.1):
        self.port = port
        self.count = count
        self.opening = opening
        self.piece = piece
        self.piece_every = piece_every
        self.reopen_after = reopen_after
        self.tick_seconds = tick
        self.socks = []
        self.made = 0
        self.reopened = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open(self):
        n = self.made
        self.made += 1
        sock = socket.socket()
        sock.setblocking(False)
        sock.bind((fresh_block(n), 0))
        sock.connect_ex(("127.0.0.1", self.port))
        # The socket, what of the opening is still to send, when its last piece went, and when
        # it was found closed (None while it is open).
        opening = self.opening(n) if callable(self.opening) else self.opening
        return [sock, opening, time.monotonic(), None]

    def tick(self):
        now = time.monotonic()
        for index, entry in enumerate(self.socks):
            sock, unsent, last_piece, closed_at = entry
            if closed_at is not None:
                if now - closed_at >= self.reopen_after:
                    self.reopened += 1
                    self.socks[index] = self.open()
                continue
            gone = False
            try:
                if unsent:
                    entry[1] = unsent[sock.send(unsent):]
                else:
                    # Only an answer (503) or the server's close makes the socket readable.
                    try:
                        sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                        gone = True
                    except BlockingIOError:
                        pass
                    if not gone and self.piece and now - last_piece >= self.piece_every:
                        sock.send(self.piece)
                        entry[2] = now
            except BlockingIOError:
                pass
            except OSError:
                gone = True
            if gone:
                sock.close()
                entry[3] = now

    def run(self):
        self.socks = [self.open() for _ in range(self.count)]
        while not self.stopped.is_set():
            self.tick()
            self.stopped.wait(self.tick_seconds)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.thread.join()
        for sock, *_ in self.socks:
            sock.close()


def upload_link_opening(target, page, length, name="trickle.bin", extra=""):
    """The head of a multipart upload to target announcing length bytes, from page (whose host
    it names), with extra header lines, and its part's head."""
    boundary = "b0undary"
    host = page.split("/")[2]
    return (f"POST {target} HTTP/1.1\r\nHost: {host}\r\nReferer: {page}\r\n{extra}"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: {length}\r\n\r\n--{boundary}\r\n"
            f'Content-Disposition: form-data; name="files"; filename="{name}"\r\n\r\n').encode()


class SlowLink:
    """slow_link.py beside a test: a relay of ONE_WAY_MS each way to the port, reaching it from
    source; its own port in .port."""

    def __init__(self, port, source, one_way_ms=150):
        self.process = subprocess.Popen(
            [sys.executable, str(Path(__file__).with_name("slow_link.py")), str(port), source,
             str(one_way_ms)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.process.stdout.readline().split()
        assert line and line[0] == "PORT", line
        self.port = int(line[1])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def start_link_site(installation, tmp_path, users=("bob",)):
    """The web client's domain with links switched on: alice (who makes an upload link of docs
    and a download link of report.pdf, a file longer than a request answered in one turn) and
    the other users named. The daemon's open-file limit sizes its HTTP places as on a host whose
    limit is the smallest (1,024 places, 672 for a domain alone). Gives the server, the upload
    link's id, the download link's id and alice's session cookie."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 8192 <= hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (8192, hard))
    for user in users:
        write_user(installation, user, PASSWORD, installation.path("home"), "RWL")
    installation.open_files = OPEN_FILES
    server = start_upload_client(installation, {"Enable_WebLink": 1})
    (server.home / "report.pdf").write_bytes(b"%PDF" * 65536)
    page = server.url("/main.html")
    jar = tmp_path / "alice.cookies"

    def signed_in(*arguments):
        return subprocess.run(["curl", "-sS", "--max-time", "20", "-b", str(jar), "-c", str(jar),
                               "-H", f"Referer: {page}", *arguments],
                              capture_output=True, check=True).stdout

    signed_in("-d", f"username=alice&password={PASSWORD}", server.url("/login.html"))
    links = {}
    for action, name in (("uploadlink", "docs"), ("share", "report.pdf")):
        answer = json.loads(signed_in("-H", "X-Requested-With: files", "-d", f"action={action}",
                                      "-d", f"name={name}", server.url("/api.html")))
        assert answer.get("ok"), answer
        links[action] = answer["url"].rsplit("=", 1)[1]
    cookie = next(line.split("\t")[-1].strip() for line in jar.read_text().splitlines()
                  if line.split("\t")[-2:-1] == ["UID"])
    return server, links["uploadlink"], links["share"], cookie


def visit(base, steps, source=None):
    """Each step (name, expected status, curl arguments with {base} in addresses) from a fresh
    visitor; gives (name, status, seconds) of each."""
    results = []
    for name, expected, arguments in steps:
        command = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                   "--max-time", "60"]
        if source:
            command += ["--interface", source]
        result = subprocess.run(command + [a.format(base=base) for a in arguments],
                                capture_output=True, text=True)
        status, _, seconds = result.stdout.partition(" ")
        results.append((name, status, expected, round(float(seconds or 0), 2)))
    return results


def visitor_steps(upload_link, weblink, local, who="bob"):
    """A visitor's page, link download, upload through the upload link and sign-in."""
    return [
        ("page", "200", ["{base}/login.html"]),
        ("link download", "200", ["{base}/?download&weblink=" + weblink]),
        ("upload", "200", ["-F", f"files=@{local}", "-H", "Referer: {base}/upload.html",
                           "{base}/upload.html?UID=" + upload_link]),
        ("sign-in", "303", ["-H", "Referer: {base}/login.html", "-d",
                            f"username={who}&password={PASSWORD}", "{base}/login.html"]),
    ]


def answered(results):
    return [(name, status, seconds) for name, status, expected, seconds in results
            if status == expected]


class BodyFlood:
    """Connections that each send an opening (a head and the start of a body that never ends;
    opening(n) for the nth connection) and then body bytes at rate bytes a second, kept to on
    average whatever the ticks' jitter, from source(n). One the server answers or closes is
    opened again at the next tick as the next connection, as attackers keep the pressure on.
    Counts what the server answered them."""

    def __init__(self, port, count, opening, rate, source=fresh_block, tick=0.1):
        self.port = port
        self.count = count
        self.opening = opening
        self.rate = rate
        self.source = source
        self.tick_seconds = tick
        self.socks = []
        self.made = 0
        self.reopened = 0
        self.answers = {}
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open(self):
        n = self.made
        self.made += 1
        sock = socket.socket()
        sock.setblocking(False)
        sock.bind((self.source(n), 0))
        sock.connect_ex(("127.0.0.1", self.port))
        # The socket, what of the opening is still to send, when its body began (None until
        # the opening went), and the body's bytes sent.
        return [sock, self.opening(n), None, 0]

    def sending(self):
        """Connections whose body is under way."""
        return sum(1 for entry in self.socks if entry[2] is not None)

    def tick(self):
        now = time.monotonic()
        for index, entry in enumerate(self.socks):
            sock, unsent, began, sent = entry
            gone = False
            try:
                # Only an answer (503) or the server's close makes the socket readable.
                try:
                    answer = sock.recv(16, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                    gone = True
                    status = answer[9:12].decode(errors="replace") if answer else "closed"
                    self.answers[status] = self.answers.get(status, 0) + 1
                except BlockingIOError:
                    pass
                if not gone and unsent:
                    entry[1] = unsent[sock.send(unsent):]
                    if not entry[1]:
                        entry[2] = now
                elif not gone:
                    owed = int(self.rate * (now - began)) - sent
                    if owed > 0:
                        entry[3] += sock.send(b"x" * owed)
            except BlockingIOError:
                pass
            except OSError:
                gone = True
            if gone:
                sock.close()
                self.reopened += 1
                self.socks[index] = self.open()

    def run(self):
        self.socks = [self.open() for _ in range(self.count)]
        while not self.stopped.is_set():
            self.tick()
            self.stopped.wait(self.tick_seconds)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        self.thread.join()
        for sock, *_ in self.socks:
            sock.close()


def session_cookie(server, user, jar):
    """Signs user in with curl, keeping the cookies in jar; gives the session's cookie."""
    subprocess.run(["curl", "-sS", "--max-time", "20", "-c", str(jar), "-H",
                    f"Referer: {server.url('/login.html')}", "-d",
                    f"username={user}&password={PASSWORD}", server.url("/login.html")],
                   capture_output=True, check=True)
    return next(line.split("\t")[-1].strip() for line in jar.read_text().splitlines()
                if line.split("\t")[-2:-1] == ["UID"])


def established(port):
    """The connections the server holds on port."""
    output = subprocess.run(["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                            capture_output=True, text=True, check=True).stdout
    return len(output.splitlines())
