"""HTTP clients that misbehave on purpose against the running daemon: heads that never end,
sent by hundreds of connections at once, one address that holds every connection it can, and
heads that trickle a line at a time, or sign-in bodies a byte at a time, from many addresses to
fill every place there is; strangers churning unfinished heads from fresh address blocks, beside
which a visitor's upload is let in at its first try and keeps its place; upload bodies that
trickle below the floor rate, a stranger's through an upload link or one signed-in account's,
and bodies just above it from a few addresses, a few accounts or fresh blocks, beside which
visitors still get the site; and sockets a browser opens ahead in a crowd, which carry no
refusal into a later request."""

import os
import resource
import select
import selectors
import shutil
import socket
import subprocess
import threading
import time

import pytest

from conftest import ROOT, free_port, wait_for
from http_flood_support import (OPEN_FILES, BodyFlood, Churn, SlowLink, answered, established,
                                fresh_block, session_cookie, start_link_site, upload_link_opening,
                                visit, visitor_steps)
from test_ftp_control import DOMAIN, write_domain
from test_ftp_hostile import resident_kb
from test_http import HTTP, raw_request, status_of, web  # noqa: F401  (the fixture)

HEAD_LIMIT = 2 * 1024 * 1024
FILLER = b"X-Filler: " + b"f" * 1012 + b"\r\n"
PER_ADDRESS = 64


def open_from(address, port):
    sock = socket.socket()
    sock.bind((address, 0))
    sock.setblocking(False)
    sock.connect_ex(("127.0.0.1", port))
    return sock


def flood_heads(port, sources, per_source, pid):
    """Sends header lines without the blank line on every connection, up to 2 MiB each, until
    the daemon answers or closes; gives (answers by status, connections cut, peak RSS in KiB)."""
    selector = selectors.DefaultSelector()
    sent = {}
    for address in sources:
        for _ in range(per_source):
            sock = open_from(address, port)
            sent[sock] = 0
            selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
    pending = b"GET /small.txt HTTP/1.0\r\n" + FILLER * 63
    answers, cut, peak = {}, 0, 0
    deadline = time.monotonic() + 120
    last_sample = 0.0
    while sent and time.monotonic() < deadline:
        for key, events in selector.select(timeout=0.5):
            sock = key.fileobj
            done = False
            if events & selectors.EVENT_READ:
                try:
                    data = sock.recv(65536)
                except OSError:
                    data = b""
                if data.startswith(b"HTTP/1.0 "):
                    status = data[9:12].decode()
                    answers[status] = answers.get(status, 0) + 1
                else:
                    cut += 1
                done = True
            elif sent[sock] >= HEAD_LIMIT:
                selector.modify(sock, selectors.EVENT_READ)
            else:
                try:
                    sent[sock] += sock.send(pending)
                except BlockingIOError:
                    pass
                except OSError:
                    cut += 1
                    done = True
            if done:
                selector.unregister(sock)
                sock.close()
                del sent[sock]
        if time.monotonic() - last_sample > 0.2:
            peak = max(peak, resident_kb(pid))
            last_sample = time.monotonic()
    for sock in sent:
        sock.close()
    return answers, cut, peak


def test_endless_heads_are_answered_431_and_their_memory_given_back(web):  # noqa: F811
    pid = web.installation.pid
    before = resident_kb(pid)
    # 500 connections from ten addresses, each below its address's share.
    sources = [f"127.0.0.{n}" for n in range(10, 20)]
    answers, cut, peak = flood_heads(web.ports["http"], sources, 50, pid)
    time.sleep(2)
    after = resident_kb(pid)
    print(f"\nRSS before {before} KiB, peak during the flood {peak} KiB, after {after} KiB; "
          f"answers {answers}, cut {cut}")
    # Each connection ends, answered 431 or closed; which of the two a client sees depends on
    # whether its next send meets the closed socket before it reads the answer.
    assert answers.get("431", 0) + cut == 500
    assert answers.get("431", 0) > 0
    assert peak - before < 150 * 1024
    assert after - before < 48 * 1024
    # The daemon still serves.
    result = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                             web.url("/small.txt")], capture_output=True, text=True, timeout=30)
    assert result.stdout == "200"


def test_a_head_line_holding_a_nul_byte_or_a_bare_cr_is_answered_400(web):  # noqa: F811
    # Readers that stop at the NUL, or end a line at the CR, and those that do not would see
    # different heads.
    for name, line in (("in a value", b"X-Note: a\x00b\r\n"),
                       ("in a name", b"Content\x00-Length: 3\r\n"),
                       ("a bare CR in a value", b"X-Note: a\rContent-Length: 3\r\n")):
        for scheme in ("http", "https"):
            head, body = raw_request(web.ports[scheme],
                                     b"POST /small.txt HTTP/1.1\r\nHost: x\r\n" + line +
                                     b"\r\nx=1",
                                     tls=scheme == "https")
            assert status_of(head) == "HTTP/1.0 400 Bad Request", (name, scheme)
            assert body == b"", (name, scheme)


def test_one_address_gets_its_share_and_another_still_gets_a_page(web):  # noqa: F811
    port = web.ports["http"]
    admin_port = web.installation.admin_port
    hog = "127.0.0.3"
    held = []
    for _ in range(PER_ADDRESS + 8):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(hog, 0))
        sock.sendall(b"GET /small.txt HTTP/1.0\r\n")
        held.append(sock)

    def refused(sock):
        sock.settimeout(0.2)
        try:
            data = sock.recv(4096)
        except socket.timeout:
            return False
        except OSError:
            return True
        return data == b"" or data.startswith(b"HTTP/1.0 503")

    def refusals():
        # Only an answered or closed socket is readable; the admitted ones wait for the head's end.
        return sum(refused(sock) for sock in held if select.select([sock], [], [], 0)[0])

    try:
        # Exactly the connections beyond the share are refused; which of the last ones they are
        # depends on the order in which the connection threads take them from their queues.
        assert wait_for(lambda: refusals() == 8, timeout=10)
        time.sleep(0.5)
        assert refusals() == 8
        assert not any(refused(sock) for sock in held[:4])
        # The administration site counts the address's connections apart: the web client's
        # share taken, the address is still served there (this installation has no pages for
        # it: its answer is a 404, not the 503 of a full share).
        result = subprocess.run(
            ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", hog,
             f"http://127.0.0.1:{admin_port}/login.html"],
            capture_output=True, text=True, timeout=30)
        assert result.stdout == "404"
        for address in ("127.0.0.4", "127.0.0.1"):
            result = subprocess.run(
                ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", address,
                 web.url("/small.txt")], capture_output=True, text=True, timeout=30)
            assert result.stdout == "200", address
    finally:
        for sock in held:
            sock.close()


def test_a_head_that_trickles_is_answered_408_at_its_deadline(web):  # noqa: F811
    # One header line a second: the connection is never idle, yet its head never ends.
    sock = socket.create_connection(("127.0.0.1", web.ports["http"]), timeout=10,
                                    source_address=("127.0.0.21", 0))
    started = time.monotonic()
    sock.sendall(b"GET /small.txt HTTP/1.0\r\n")
    closed = False
    answer = b""
    with sock:
        while not closed and time.monotonic() - started < 90:
            time.sleep(1)
            try:
                sock.sendall(b"X-Trickle: one more line\r\n")
            except OSError:
                pass
            try:
                while select.select([sock], [], [], 0)[0]:
                    data = sock.recv(4096)
                    answer += data
                    if not data:
                        closed = True
                        break
            except OSError:
                closed = True
    assert closed, f"still open after {time.monotonic() - started:.1f} s"
    print(f"\nthe trickling head was closed after {time.monotonic() - started:.1f} s")
    assert status_of(answer.decode(errors="replace")) == "HTTP/1.0 408 Request Timeout", answer[:80]


def test_a_head_that_stops_is_answered_408(web):  # noqa: F811
    # Half a head, then nothing: the client learns why the connection ends.
    for scheme in ("http", "https"):
        started = time.monotonic()
        head, body = raw_request(web.ports[scheme], b"GET /small.txt HTTP/1.1\r\nHost: x",
                                 tls=scheme == "https")
        assert status_of(head) == "HTTP/1.0 408 Request Timeout", (scheme, head[:80])
        assert body == b"", scheme
        assert time.monotonic() - started >= 15, scheme


class Trickle:
    """Connections that each send a request line and then one header line per interval, never
    ending the head (or, given opening and piece, the opening bytes and then one piece per
    interval). A connection the server answers or closes is opened again from its address at
    the next interval, as an attacker keeps the pressure on."""

    def __init__(self, targets, interval, opening=b"GET /login.html HTTP/1.1\r\n",
                 piece=b"X-Trickle: line\r\n"):
        self.targets = targets
        self.interval = interval
        self.opening = opening
        self.piece = piece
        self.socks = [None] * len(targets)
        self.reopened = 0
        self.ticks = 0
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)

    def open(self, index):
        source, port = self.targets[index]
        sock = socket.socket()
        sock.setblocking(False)
        sock.bind((source, 0))
        sock.connect_ex(("127.0.0.1", port))
        self.socks[index] = [sock, False]

    def tick(self):
        for index, entry in enumerate(self.socks):
            if entry is None:
                self.open(index)
                continue
            sock, started = entry
            gone = False
            if started:
                # Only an answer (503) or the server's close makes the socket readable.
                try:
                    sock.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT)
                    gone = True
                except BlockingIOError:
                    pass
                except OSError:
                    gone = True
            if gone:
                sock.close()
                self.reopened += 1
                self.open(index)
                continue
            line = self.piece if started else self.opening
            try:
                sock.send(line)
                entry[1] = True
            except BlockingIOError:
                pass
            except OSError:
                sock.close()
                self.reopened += 1
                self.open(index)
        self.ticks += 1

    def run(self):
        while not self.stopped.is_set():
            self.tick()
            self.stopped.wait(self.interval)

    def start(self):
        self.thread.start()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stopped.set()
        if self.thread.is_alive():
            self.thread.join()
        for entry in self.socks:
            if entry:
                entry[0].close()


def start_with_sites(installation):
    """Starts a domain with the web client and the administration site, with room for many
    client sockets in this process and the daemon's places those of the smallest open-file
    limit; gives their ports."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < 4096 <= hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (4096, hard))
    http_port = free_port()
    write_domain(installation, [(HTTP, http_port)], {})
    installation.open_files = OPEN_FILES
    for tree in ("webclient", "webadmin", "lua"):
        shutil.copytree(ROOT / "site" / tree, installation.path(tree), dirs_exist_ok=True)
    installation.start()
    http_port = installation.port(http_port)
    admin_port = installation.admin_port
    assert wait_for(lambda: f"HTTP server starts listening on port {http_port}."
                    in installation.logs(f"Domains/{DOMAIN}"))
    assert wait_for(lambda: f"Administration server starts listening on port {admin_port}."
                    in installation.logs("Admin"))
    return http_port, admin_port


def login_page_times(pages, sources):
    """Fetches every login page from each source address; gives the seconds each took, by
    page, and fails on any answer but the page."""
    times = {name: [] for name in pages}
    for source in sources:
        for name, url in pages.items():
            result = subprocess.run(
                ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                 "--max-time", "30", "--interface", source, url],
                capture_output=True, text=True, timeout=60)
            status, seconds = result.stdout.split()
            assert status == "200", (name, source, result.stdout)
            times[name].append(float(seconds))
    return times


def test_a_trickle_over_every_place_leaves_a_new_visitor_the_login_pages(installation):
    http_port, admin_port = start_with_sites(installation)

    # 16 addresses holding 64 connections each, then 40 holding 7 each, on the web client and
    # on the administration site: more than every place there is. The heavy ones come first, so
    # that the places kept for light addresses are left to the light ones.
    heavy, light = [], []
    for n in range(1, 17):
        heavy += [(f"127.0.1.{n}", http_port)] * 56 + [(f"127.0.1.{n}", admin_port)] * 8
    for n in range(1, 41):
        light += [(f"127.0.2.{n}", http_port)] * 4 + [(f"127.0.2.{n}", admin_port)] * 3
    pages = {"web client": f"http://127.0.0.1:{http_port}/login.html",
             "administration site": f"http://127.0.0.1:{admin_port}/login.html"}
    times = {name: [] for name in pages}
    with Trickle(heavy, interval=2.0) as first, Trickle(light, interval=2.0) as second:
        first.start()
        # The server turns trickling connections away: every place they may take is taken.
        assert wait_for(lambda: first.ticks >= 3 and first.reopened > 0, timeout=60)
        second.start()
        assert wait_for(lambda: second.ticks >= 3, timeout=60)
        held = {}
        for name, port in (("web client", http_port), ("administration site", admin_port)):
            output = subprocess.run(
                ["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                capture_output=True, text=True, check=True).stdout
            held[name] = len(output.splitlines())
        for visitor in range(1, 6):
            time.sleep(0.5)
            for name, url in pages.items():
                result = subprocess.run(
                    ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                     "--max-time", "30", "--interface", f"127.0.3.{visitor}", url],
                    capture_output=True, text=True, timeout=60)
                status, seconds = result.stdout.split()
                assert status == "200", (name, visitor, result.stdout)
                times[name].append(float(seconds))
    for name, spent in times.items():
        print(f"\n{name} login page for a new visitor during the trickle: "
              f"{', '.join(f'{t * 1000:.0f} ms' for t in spent)} (longest {max(spent):.3f} s)")
    print(f"connections the server held as the visitors came: {held}")


def test_a_body_that_trickles_leaves_the_owner_and_a_new_visitor_the_login_pages(installation):
    http_port, admin_port = start_with_sites(installation)
    pages = {"web client": f"http://127.0.0.1:{http_port}/login.html",
             "administration site": f"http://127.0.0.1:{admin_port}/login.html"}

    # The sign-in form takes a few KiB without a session: the megabyte announced is refused
    # before any of it is read, and says why.
    for port in (http_port, admin_port):
        with socket.create_connection(("127.0.0.1", port), timeout=10,
                                      source_address=("127.0.4.1", 0)) as sock:
            sock.sendall(b"POST /login.html HTTP/1.1\r\nHost: x\r\n"
                         b"Content-Length: 1000000\r\n\r\nusername=a")
            answer = b""
            while chunk := sock.recv(4096):
                answer += chunk
        assert answer.startswith(b"HTTP/1.0 413 "), answer[:60]
        assert b"at most 8 KiB" in answer

    # Bodies within that bound, one byte every 2 s after a complete head: 2 x 64 + 3 x 7
    # connections on the administration site, 11 x 64 on the web client, more than the domain's
    # share.
    opening = (b"POST /login.html HTTP/1.1\r\nHost: x\r\nContent-Length: 8000\r\n\r\n"
               b"username=a")
    admin = ([("127.0.5.1", admin_port)] * 64 + [("127.0.5.2", admin_port)] * 64
             + [(f"127.0.5.{n}", admin_port) for n in range(3, 6) for _ in range(7)])
    web_client = [(f"127.0.6.{n}", http_port) for n in range(1, 12) for _ in range(64)]
    with Trickle(admin + web_client, interval=2.0, opening=opening, piece=b"a") as trickle:
        trickle.start()
        # Every place the trickle may take is taken: the server turns the rest away.
        assert wait_for(lambda: trickle.ticks >= 3 and trickle.reopened > 0, timeout=60)
        held = {}
        for name, port in (("web client", http_port), ("administration site", admin_port)):
            output = subprocess.run(
                ["ss", "-Htn", "state", "established", f"( sport = :{port} )"],
                capture_output=True, text=True, check=True).stdout
            held[name] = len(output.splitlines())
        times = login_page_times(pages, ["127.0.0.1"] + [f"127.0.7.{n}" for n in range(1, 6)])
    for name, spent in times.items():
        print(f"\n{name} login page for the owner and new visitors during the body trickle: "
              f"{', '.join(f'{t * 1000:.0f} ms' for t in spent)} (longest {max(spent):.3f} s)")
    print(f"connections the server held as the visitors came: {held}")


def test_trickled_upload_link_bodies_from_fresh_blocks_leave_visitors_the_site(installation,
                                                                              tmp_path):
    """672 strangers, each from an address block of its own, post to an upload link a body that
    announces a gigabyte and send a byte of it every 4 s, reconnecting when closed: as many
    connections as the domain may hold, all sending. A body below the floor rate is idle, so
    visitors on a fast link and over a 300 ms round trip still get the sign-in page, a link
    download, an upload through the link and a sign-in."""
    server, upload_link, weblink, _ = start_link_site(installation, tmp_path)
    port = server.ports["http"]
    def opening(n):
        return upload_link_opening(f"/upload.html?UID={upload_link}", server.url("/upload.html"),
                                   1 << 30, f"trickle{n}.bin")

    results = []
    with Churn(port, 672, opening, piece=b"x", piece_every=4.0) as strangers:
        # Every stranger has its place and has sent the first bytes of its body, past the
        # moments a body has before its rate counts.
        assert wait_for(lambda: strangers.made >= 672, timeout=60)
        time.sleep(5)
        for n in range(1, 4):
            local = tmp_path / f"visitor{n}.bin"
            local.write_bytes(os.urandom(256 * 1024))
            results += visit(f"http://127.0.0.1:{port}", visitor_steps(upload_link, weblink, local),
                             source=f"127.0.70.{n}")
        local = tmp_path / "distant.bin"
        local.write_bytes(os.urandom(256 * 1024))
        with SlowLink(port, "127.0.71.1") as link:
            distant = visit(f"http://127.0.0.1:{link.port}",
                            visitor_steps(upload_link, weblink, local))
        reopened = strangers.reopened
    print(f"\nvisitors beside 672 trickled upload-link bodies (step, status, seconds): {results}"
          f"\nover a 300 ms round trip: {distant}\nstrangers' connections closed and opened "
          f"again: {reopened}")
    assert len(answered(results)) == len(results), results
    assert len(answered(distant)) == len(distant), distant
    for n in range(1, 4):
        assert (server.home / "docs" / f"visitor{n}.bin").read_bytes() == \
            (tmp_path / f"visitor{n}.bin").read_bytes()
    assert (server.home / "docs" / "distant.bin").read_bytes() == local.read_bytes()


def test_one_accounts_trickled_uploads_leave_another_user_the_site(installation, tmp_path):
    """alice, signed in, sends 672 uploads from as many address blocks, each announcing a
    gigabyte and bringing a byte every 4 s, reconnecting when closed. Her account holds at most
    its part of the connections, and an upload below the floor rate is idle: bob still gets the
    sign-in page, signs in and gets his files' page."""
    from test_web_upload import PASSWORD
    server, _, _, cookie = start_link_site(installation, tmp_path)
    port = server.ports["http"]
    def opening(n):
        return upload_link_opening("/upload.html", server.url("/main.html"), 1 << 30,
                                   f"trickle{n}.bin", extra=f"Cookie: UID={cookie}\r\n")

    jar = tmp_path / "bob.cookies"
    steps = [
        ("page", "200", ["{base}/login.html"]),
        ("sign-in", "303", ["-c", str(jar), "-H", "Referer: {base}/login.html", "-d",
                            f"username=bob&password={PASSWORD}", "{base}/login.html"]),
        ("his files", "200", ["-b", str(jar), "{base}/main.html"]),
    ]
    results = []
    with Churn(port, 672, opening, piece=b"x", piece_every=4.0, reopen_after=1.0) as uploads:
        assert wait_for(lambda: uploads.made >= 672, timeout=60)
        time.sleep(5)
        for n in range(1, 6):
            results += visit(f"http://127.0.0.1:{port}", steps, source=f"127.0.72.{n}")
        reopened = uploads.reopened
    print(f"\nbob beside alice's 672 trickled uploads (step, status, seconds): {results}; "
          f"her connections closed and opened again: {reopened}")
    assert len(answered(results)) == len(results), results
    assert "Refused a request of alice: the account holds as many connections as it may." in \
        server.logs(f"Domains/{DOMAIN}")


def test_an_upload_that_sends_keeps_its_place_beside_strangers_churning_heads(installation,
                                                                              tmp_path):
    """700 strangers, each from a /24 of its own, hold unfinished heads against the site, more
    than the domain's places, and come back at once from fresh blocks when the server ends them:
    each head gives way once it is a second old. A visitor who comes waits in line ahead of the
    strangers who reconnect after it, so its upload through an upload link (20 MB at 2 MB/s, and
    4 MB over a 300 ms round trip) is let in at its first try, keeps its place while it sends and
    is stored. An upload that stops sending gives way, with a line in the domain log saying why."""
    server, link, _, _ = start_link_site(installation, tmp_path)
    port = server.ports["http"]
    page = server.url("/upload.html")
    local = tmp_path / "big.bin"
    local.write_bytes(os.urandom(20 * 1024 * 1024))
    distant = tmp_path / "distant.bin"
    distant.write_bytes(os.urandom(4 * 1024 * 1024))

    def upload(base, path, rate, source=None):
        command = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{time_total}",
                   "--max-time", "90", "--limit-rate", rate, "-F", f"files=@{path}", "-H",
                   f"Referer: {base}/upload.html", f"{base}/upload.html?UID={link}"]
        if source:
            command[1:1] = ["--interface", source]
        result = subprocess.run(command, capture_output=True, text=True)
        status, _, seconds = result.stdout.partition(" ")
        return status, result.returncode, round(float(seconds or 0), 1)

    with Churn(port, 700) as strangers:
        # Every place the strangers may take is taken: the server turns them over.
        assert wait_for(lambda: strangers.reopened > 50, timeout=60), strangers.reopened
        fast = upload(f"http://127.0.0.1:{port}", local, "2M", source="127.0.60.1")
        pages = [visit(f"http://127.0.0.1:{port}", [("page", "200", ["{base}/login.html"])],
                       source=f"127.0.63.{n}")[0] for n in range(1, 11)]
        with SlowLink(port, "127.0.62.1") as slow_link:
            slow = upload(f"http://127.0.0.1:{slow_link.port}", distant, "1M")
            slow_pages = [visit(f"http://127.0.0.1:{slow_link.port}",
                                [("page", "200", ["{base}/login.html"])])[0] for _ in range(5)]

        # An upload that stops sending is idle: a stranger takes its place once what it sent no
        # longer keeps it at the floor rate.
        stalled = socket.create_connection(("127.0.0.1", port), timeout=40,
                                           source_address=("127.0.61.1", 0))
        stalled.sendall(upload_link_opening(f"/upload.html?UID={link}", page, 1024 * 1024,
                                            "stalled.bin") + b"s" * 8192)
        try:
            closed = stalled.recv(4096) == b""
        except socket.timeout:
            closed = False
        except OSError:
            closed = True
        stalled.close()
    print(f"\nupload beside the strangers (status, curl exit, seconds): {fast}; over a 300 ms "
          f"round trip: {slow}\nsign-in pages (step, status, seconds): {pages}; over a 300 ms "
          f"round trip: {slow_pages}")
    assert len(answered(pages)) == len(pages), pages
    assert len(answered(slow_pages)) == len(slow_pages), slow_pages
    assert fast[:2] == ("200", 0), fast
    assert slow[:2] == ("200", 0), slow
    assert (server.home / "docs" / "big.bin").read_bytes() == local.read_bytes()
    assert (server.home / "docs" / "distant.bin").read_bytes() == distant.read_bytes()
    assert closed
    assert wait_for(lambda: "Closed the connection for a newer one: the site's connections were "
                    "full, and this request moved less than 4096 bytes a second" in
                    server.logs(f"Domains/{DOMAIN}"))


class Flood:
    """Uploads that never end, reconnecting when closed: count of them, sending rate body bytes
    a second each, from source(n), through the upload link or as the first `accounts` signed-in
    accounts in turn; the visitor's steps answered 503 at once beside them, and what the domain
    log then says."""

    def __init__(self, count, rate, source, accounts, logged, refused=()):
        self.count, self.rate, self.source = count, rate, source
        self.accounts, self.logged, self.refused = accounts, logged, refused


ELEVEN = [f"127.0.80.{n}" for n in range(1, 12)]
OVER_PART = ("held more than an equal part of them; of its requests at work this one moved "
             "least.",)
FLOODS = {
    # Just above the floor rate, each at work: from eleven addresses (about 61 each, within what
    # an address may hold), from three accounts (224 each, their part), and from fresh blocks.
    # Among those equals only capacity answers a long request: the link download is refused at
    # once, pages and sign-ins keep their part.
    "eleven addresses": Flood(672, 4400, lambda n: ELEVEN[n % len(ELEVEN)], 0, OVER_PART),
    "three accounts": Flood(672, 4400, fresh_block, 3, OVER_PART),
    "fresh blocks": Flood(672, 5120, fresh_block, 0,
                          ("the site's places for uploads and downloads are taken.",
                           "Refused the download of 'report.pdf'"), refused=("link download",)),
    # A byte every 4 s from four accounts, more than the domain's places: idle, they give way.
    # Their own churn keeps a share of them within the burst their opening bought, so on a slow
    # machine the one a visitor finds may be one moving least of an account over its part.
    "four accounts trickling": Flood(896, 0.25, fresh_block, 4,
                                     (("moved less than 4096 bytes a second",) + OVER_PART,)),
}
ACCOUNTS = ("carol", "dave", "erin", "fred")


@pytest.mark.parametrize("attack", list(FLOODS))
def test_uploads_of_a_few_owners_or_of_strangers_leave_visitors_the_site(installation, tmp_path,
                                                                         attack):
    """As many uploads as the domain may hold or more, reconnecting when closed. Where an
    address or account holds more than an equal part, its upload moving least gives way to a
    visitor, at work or not, and says why; where every stranger holds one, part of the domain's
    places stays for pages and sign-ins all the same. A visitor's page, link download and
    sign-in are answered, not left waiting in line for a refusal, on a fast link and over a
    300 ms round trip."""
    flood = FLOODS[attack]
    server, upload_link, weblink, _ = start_link_site(installation, tmp_path,
                                                      users=("bob",) + ACCOUNTS)
    port = server.ports["http"]
    cookies = [session_cookie(server, user, tmp_path / f"{user}.cookies")
               for user in ACCOUNTS[:flood.accounts]]

    def opening(n):
        if cookies:
            return upload_link_opening("/upload.html", server.url("/main.html"), 1 << 30,
                                       f"body{n}.bin",
                                       extra=f"Cookie: UID={cookies[n % len(cookies)]}\r\n")
        return upload_link_opening(f"/upload.html?UID={upload_link}", server.url("/upload.html"),
                                   1 << 30, f"body{n}.bin")

    steps = [(name, "503" if name in flood.refused else status, arguments)
             for name, status, arguments in visitor_steps(upload_link, weblink, None)
             if name != "upload"]
    with BodyFlood(port, flood.count, opening, flood.rate, flood.source) as strangers:
        assert wait_for(lambda: strangers.sending() >= 588, timeout=60), strangers.sending()
        # Past the moments a body has before its rate counts.
        time.sleep(5)
        held = established(port)
        results = []
        for n in range(12 // len(steps)):
            results += visit(f"http://127.0.0.1:{port}", steps, source=f"127.0.70.{n + 1}")
        distant = []
        with SlowLink(port, "127.0.71.1") as link:
            for _ in range(2):
                distant += visit(f"http://127.0.0.1:{link.port}", steps)
        answers = dict(strangers.answers)
    print(f"\nvisitors beside {flood.count} uploads at {flood.rate} B/s from {attack} (step, "
          f"status, seconds): {results}\nover a 300 ms round trip: {distant}\nconnections held "
          f"as they came: {held}; the strangers' answers: {answers}; longest wait "
          f"{max(seconds for *_, seconds in results)} s, over 300 ms "
          f"{max(seconds for *_, seconds in distant)} s")
    assert len(answered(results)) >= len(results) - 1, results
    assert len(answered(distant)) >= len(distant) - 1, distant
    log = server.logs(f"Domains/{DOMAIN}")
    # An entry of several lines is met by any one of them.
    for lines in flood.logged:
        lines = (lines,) if isinstance(lines, str) else lines
        assert any(line in log for line in lines), lines


def test_a_socket_opened_ahead_is_answered_for_its_request_not_at_its_accept(web):  # noqa: F811
    """A browser opens sockets ahead of its requests. Ones opened while their address holds
    every place it may get no refusal written to them at their accept: the request one sends
    once the crowd has gone is answered as any other, and one that never sends a request is
    closed on without a word, so no stale refusal waits in it."""
    port = web.ports["http"]
    hog = "127.0.0.5"
    crowd = []
    for _ in range(PER_ADDRESS):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10, source_address=(hog, 0))
        sock.sendall(b"GET /small.txt HTTP/1.0\r\n")
        crowd.append(sock)
    time.sleep(1)
    ahead, silent = (socket.create_connection(("127.0.0.1", port), timeout=30,
                                              source_address=(hog, 0)) for _ in range(2))
    try:
        time.sleep(1)
        for sock in crowd:
            sock.close()
        time.sleep(0.5)
        ahead.sendall(b"GET /small.txt HTTP/1.0\r\n\r\n")
        answer = b""
        while chunk := ahead.recv(4096):
            answer += chunk
        assert answer.startswith(b"HTTP/1.0 200 "), answer[:120]
        started = time.monotonic()
        assert silent.recv(4096) == b""
        print(f"\nthe socket that sent nothing was closed {time.monotonic() - started:.1f} s after "
              "the other's answer")
    finally:
        ahead.close()
        silent.close()
        for sock in crowd:
            sock.close()

