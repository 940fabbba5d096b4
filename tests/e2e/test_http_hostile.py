"""HTTP clients that misbehave on purpose against the running daemon: heads that never end,
sent by hundreds of connections at once, and one address that holds every connection it can."""

import select
import selectors
import socket
import subprocess
import time

from conftest import wait_for
from test_ftp_hostile import resident_kb
from test_http import web  # noqa: F401  (the fixture)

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
        # The administration site counts in the same budget.
        with socket.create_connection(("127.0.0.1", admin_port), timeout=10,
                                      source_address=(hog, 0)) as extra:
            extra.sendall(b"GET / HTTP/1.0\r\n\r\n")
            extra.settimeout(10)
            assert extra.recv(4096).startswith(b"HTTP/1.0 503")
        for address in ("127.0.0.4", "127.0.0.1"):
            result = subprocess.run(
                ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--interface", address,
                 web.url("/small.txt")], capture_output=True, text=True, timeout=30)
            assert result.stdout == "200", address
    finally:
        for sock in held:
            sock.close()
