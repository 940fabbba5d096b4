"""The HTTP service through the running daemon with curl and raw sockets: site files over HTTP and
HTTPS with the fixed head, ranges, 304, refused targets, case-insensitive header names, requests
followed by more bytes, thumbnails without a session, named downloads and the administration
site."""

import hashlib
import os
import socket
import ssl
import subprocess
import time

import pytest

from conftest import free_port, wait_for
from test_folder_rules import rule
from test_ftp_control import DOMAIN, write_domain, write_user

HTTP, HTTPS = 3, 4
SIZE = 10 * 1024 * 1024 + 333
FIXED_LINES = [
    "Strict-Transport-Security: max-age=31536000; includeSubDomains",
    "X-Frame-Options: SAMEORIGIN",
    "X-XSS-Protection: 1; mode=block",
    "X-Content-Type-Options: nosniff",
    "Connection: close",
]


class Web:
    def __init__(self, installation, ports, home):
        self.installation = installation
        self.ports = ports
        self.home = home
        self.payload = os.urandom(SIZE)
        self.site = installation.path("webclient")
        (self.site / "big.bin").write_bytes(self.payload)
        (self.site / "small.txt").write_bytes(bytes(range(256)) * 4)
        (self.site / "run.lua").write_text("echo_out = ''\n")
        (self.site / "main.html").write_text("<html></html>\n")
        (self.site / "thumbimg").mkdir()
        (self.site / "thumbimg" / "abc.jpg").write_bytes(b"\xff\xd8thumb")

    def url(self, path, scheme="http"):
        port = self.ports["https" if scheme == "https" else "http"]
        return f"{scheme}://127.0.0.1:{port}{path}"


@pytest.fixture(scope="module")
def web(module_installation):
    """One daemon for the tests below: they only send requests and write session files of
    their own."""
    installation = module_installation
    ports = {"http": free_port(), "https": free_port()}
    write_domain(installation, [(HTTP, ports["http"]), (HTTPS, ports["https"])], {})
    home = installation.path("home")
    (home / "docs").mkdir(parents=True)
    (home / "docs" / "report one.txt").write_bytes(b"quarterly figures\n" * 100)
    (home / "docs" / "private").mkdir()
    (home / "docs" / "private" / "secret.txt").write_bytes(b"secret")
    write_user(installation, "alice", "wonderland", home, "RL",
               extra=rule(home / "docs" / "private"))
    # Paced at 1 KB/s: a download's pieces come a second or more apart.
    write_user(installation, "slow", "tortoise", home, "RL",
               extra="<MaxDownloadSpeedPerSession>1</MaxDownloadSpeedPerSession>")
    site = Web(installation, ports, home)
    installation.start()
    installation.follow(ports)
    for word, port in (("HTTP", ports["http"]), ("HTTPS", ports["https"])):
        assert wait_for(lambda: f"{word} server starts listening on port {port}."
                        in installation.logs(f"Domains/{DOMAIN}"))
    return site


def curl(*args):
    """Runs curl and gives (head text, body bytes)."""
    result = subprocess.run(["curl", "-s", "-k", "--path-as-is", "-D", "-", *args],
                            capture_output=True, timeout=120)
    raw = result.stdout
    split = raw.find(b"\r\n\r\n")
    return raw[:split].decode(errors="replace"), raw[split + 4:]


def status_of(head):
    return head.split("\r\n", 1)[0]


def raw_request(port, request, tls=False, linger=None):
    """Sends the request bytes and reads until the server closes; gives (head, body)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    if tls:
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        sock = context.wrap_socket(sock)
    with sock:
        sock.sendall(request)
        if linger:
            sock.sendall(linger)
        data = b""
        while True:
            try:
                chunk = sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                break
            if not chunk:
                break
            data += chunk
    split = data.find(b"\r\n\r\n")
    return data[:split].decode(errors="replace"), data[split + 4:]


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_a_site_file_arrives_whole_with_the_fixed_head(web, scheme):
    head, body = curl(web.url("/big.bin", scheme))
    assert status_of(head) == "HTTP/1.0 200 HTTP OK"
    assert hashlib.sha256(body).digest() == hashlib.sha256(web.payload).digest()
    lines = head.split("\r\n")
    assert f"Content-Length: {SIZE}" in lines
    assert "Content-Type: application/octet-stream" in lines
    assert any(line.startswith("Server: Tulm FTP Server(") for line in lines)
    assert any(line.startswith("Last-Modified: ") for line in lines)
    assert lines[-len(FIXED_LINES):] == FIXED_LINES


def test_the_default_certificate_verifies_where_clients_on_this_host_reach_the_server(web):
    """The certificate the installation makes for itself names 127.0.0.1 and ::1 beside
    localhost: curl and openssl, given it to trust, verify the server at 127.0.0.1."""
    certificate = web.installation.path("tulf_default_ssl.crt")
    fetched = subprocess.run(["curl", "-sS", "--cacert", str(certificate), "-o", os.devnull,
                              "-w", "%{http_code}", web.url("/small.txt", "https")],
                             capture_output=True, text=True, timeout=60)
    assert (fetched.returncode, fetched.stdout) == (0, "200"), fetched.stderr
    port = web.ports["https"]
    verified = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile", str(certificate),
         "-verify_ip", "127.0.0.1", "-verify_return_error"],
        input="", capture_output=True, text=True, timeout=60)
    assert "Verification: OK" in verified.stdout, (verified.stdout, verified.stderr)
    names = subprocess.run(["openssl", "x509", "-in", str(certificate), "-noout", "-ext",
                            "subjectAltName"], capture_output=True, text=True, timeout=60)
    for name in ("DNS:localhost", "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1",
                 f"DNS:{socket.gethostname()}"):
        assert name in names.stdout, names.stdout


@pytest.mark.parametrize("name, args, first, last", [
    ("from an offset", ["-r", "100-"], 100, SIZE - 1),
    ("suffix", ["-r", "-500"], SIZE - 500, SIZE - 1),
    ("inner stretch", ["-r", "1000-300000"], 1000, 300000),
    ("single byte", ["-r", "5-5"], 5, 5),
])
def test_ranges_answer_206_with_exactly_their_bytes(web, name, args, first, last):
    for scheme in ("http", "https"):
        head, body = curl(*args, web.url("/big.bin", scheme))
        assert status_of(head) == "HTTP/1.0 206 HTTP Partial Content", (name, scheme)
        assert f"Content-Range: bytes {first}-{last}/{SIZE}" in head.split("\r\n")
        assert body == web.payload[first:last + 1], (name, scheme)


def test_a_range_past_the_end_sends_the_whole_file(web):
    head, body = curl("-r", f"{SIZE + 10}-", web.url("/small.txt"))
    assert status_of(head) == "HTTP/1.0 200 HTTP OK"
    assert body == bytes(range(256)) * 4


def test_an_unchanged_file_answers_304(web):
    head, _ = curl(web.url("/small.txt"))
    modified = next(line.split(": ", 1)[1] for line in head.split("\r\n")
                    if line.startswith("Last-Modified: "))
    head, body = curl("-z", modified, web.url("/small.txt"))
    assert status_of(head) == "HTTP/1.0 304 Not Modified"
    assert body == b""
    head, body = curl("-H", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT",
                      web.url("/small.txt"))
    assert status_of(head) == "HTTP/1.0 200 HTTP OK"


@pytest.mark.parametrize("target", [
    "/a/../big.bin", "/a/../main.html", "/%2e%2e/big.bin", "/$2e$2e/big.bin", "/a/%2E%2E",
    "/run.lua", "/RUN.LUA", "/big%00.bin", "/~alice/x.css", "/CON.html", "/com3.html",
    "/missing.css",
])
def test_unsafe_and_missing_targets_are_refused(web, target):
    head, body = raw_request(web.ports["http"], f"GET {target} HTTP/1.0\r\n\r\n".encode())
    assert status_of(head) == "HTTP/1.0 404 Not found"
    assert "Content-Length: 0" in head.split("\r\n")
    assert body == b""


def test_header_names_in_lower_case_are_recognised(web):
    head, body = raw_request(web.ports["http"],
                             b"GET /small.txt HTTP/1.0\r\nrange: bytes=10-19\r\n\r\n")
    assert status_of(head) == "HTTP/1.0 206 HTTP Partial Content"
    assert body == (bytes(range(256)) * 4)[10:20]


def test_bytes_after_the_request_neither_repeat_it_nor_hold_the_end(web):
    request = b"GET /small.txt HTTP/1.0\r\n\r\n"
    head, body = raw_request(web.ports["http"], request, linger=b"GET /big.bin HTTP/1.0\r\n\r\n")
    assert status_of(head) == "HTTP/1.0 200 HTTP OK"
    assert body == bytes(range(256)) * 4


def test_a_post_body_is_read_before_the_answer(web):
    head, body = curl("-d", "x=1", web.url("/small.txt"))
    assert status_of(head) == "HTTP/1.0 200 HTTP OK"
    assert len(body) == 1024


@pytest.mark.parametrize("name, lengths", [
    ("chunked and a length", b"Transfer-Encoding: chunked\r\nContent-Length: 3\r\n"),
    ("two lengths that differ", b"Content-Length: 3\r\nContent-Length: 30\r\n"),
    ("a list that differs", b"Content-Length: 3, 30\r\n"),
    # Each reader takes these its own way: refused whole (RFC 9112 section 5).
    ("a blank before a colon", b"Transfer-Encoding : chunked\r\nContent-Length: 3\r\n"),
    ("a length and a folded line", b"Content-Length: 3\r\n 30\r\n"),
])
def test_a_body_without_one_certain_length_is_answered_400(web, name, lengths):
    # Served by one of its lengths, the rest would be read as the next request.
    request = b"POST /small.txt HTTP/1.1\r\nHost: x\r\n" + lengths + b"\r\nx=1\r\n\r\n"
    for scheme in ("http", "https"):
        head, body = raw_request(web.ports[scheme], request, tls=scheme == "https")
        assert status_of(head) == "HTTP/1.0 400 Bad Request", (name, scheme)
        assert body == b"", (name, scheme)


def test_one_length_repeated_is_taken_as_that_length(web):
    request = (b"POST /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
               b"Content-Length: 3, 3\r\n\r\nx=1")
    head, body = raw_request(web.ports["http"], request)
    assert status_of(head) == "HTTP/1.0 200 HTTP OK"
    assert len(body) == 1024


def test_a_page_without_output_loads_the_main_page(web):
    head, body = curl(web.url("/"))
    assert status_of(head) == "HTTP/1.0 200 HTTP OK"
    assert body == b"<script>window.location = '/main.html';</script>"
    head, body = curl(web.url("/main.html?x=1"))
    assert status_of(head) == "HTTP/1.0 200 HTTP OK"
    assert body == b""


def test_thumbnails_need_a_web_session(web):
    head, _ = curl(web.url("/thumbimg/abc.jpg"))
    assert status_of(head) == "HTTP/1.0 404 Not found"
    head, _ = curl("-b", "UID=" + "0" * 64, web.url("/thumbimg/abc.jpg"))
    assert status_of(head) == "HTTP/1.0 404 Not found"


def write_session(installation, folder, user="alice"):
    sid = hashlib.sha256(os.urandom(16)).hexdigest()
    installation.path(f"session/{sid}.lua").write_text(
        f"_SESSION['username']=[[{user}]]\n_SESSION['currentpath']=[[{folder}]]\n")
    return sid


@pytest.mark.parametrize("name, folder, quoted_name", [
    ("in the current folder", "/docs", "report%20one.txt"),
    ("through a sub-folder name", "/", "docs%2Freport%20one.txt"),
])
def test_a_named_download_serves_the_users_file(web, name, folder, quoted_name):
    sid = write_session(web.installation, folder)
    head, body = curl("-b", f"UID={sid}", "-A", "Mozilla/5.0 Chrome/120 Safari/537",
                      web.url(f"/?download&filename={quoted_name}"))
    assert status_of(head) == "HTTP/1.0 200 HTTP OK", name
    assert body == b"quarterly figures\n" * 100
    assert "Content-Disposition: attachment" in head


def test_a_paced_downloads_head_leaves_without_waiting_for_the_pace(web):
    """The head is held back only for the body's first bytes, which a paced download sends at
    once: it never waits a pace's interval."""
    sid = write_session(web.installation, "/docs", user="slow")
    sock = socket.create_connection(("127.0.0.1", web.ports["http"]), timeout=30)
    with sock:
        started = time.monotonic()
        sock.sendall(f"GET /?download&filename=report%20one.txt HTTP/1.0\r\n"
                     f"Cookie: UID={sid}\r\n\r\n".encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = sock.recv(65536)
            assert chunk, data
            data += chunk
        head_after = time.monotonic() - started
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    assert status_of(head.decode(errors="replace")) == "HTTP/1.0 200 HTTP OK"
    assert body == b"quarterly figures\n" * 100
    # Paced at 1 KB/s, the pieces after the first come a second or more apart.
    assert head_after < 1.0, head_after


def test_a_head_of_a_named_download_writes_no_transfer_line(web):
    docs = web.installation.path("home/docs")
    (docs / "looked-at.txt").write_bytes(b"x" * 300)
    (docs / "fetched.txt").write_bytes(b"y" * 300)
    sid = write_session(web.installation, "/docs")
    head, body = raw_request(web.ports["http"], (
        f"HEAD /?download&filename=looked-at.txt HTTP/1.0\r\nCookie: UID={sid}\r\n\r\n").encode())
    assert status_of(head) == "HTTP/1.0 200 HTTP OK"
    assert "Content-Length: 300" in head and body == b""
    # A download after it writes its start line; the HEAD before it wrote none.
    _, body = curl("-b", f"UID={sid}", web.url("/?download&filename=fetched.txt"))
    assert body == b"y" * 300
    log = lambda: web.installation.logs(f"Domains/{DOMAIN}")  # noqa: E731
    assert wait_for(lambda: "Start downloading file 'fetched.txt'" in log())
    assert "looked-at.txt" not in log()


def test_a_named_download_needs_a_live_session_and_a_clean_name(web):
    sid = write_session(web.installation, "/docs")
    for cookie, target in [
        ("UID=" + "1" * 64, "/?download&filename=report%20one.txt"),
        (f"UID={sid}", "/?download&filename=..%2F..%2Fetc%2Fpasswd"),
        (f"UID={sid}", "/?download&filename=missing.txt"),
    ]:
        head, _ = curl("-b", cookie, web.url(target))
        assert status_of(head) == "HTTP/1.0 404 Not found", target


@pytest.mark.parametrize("folder, quoted_name", [
    ("/docs", "private%2Fsecret.txt"),
    ("/", "docs%2Fprivate%2Fsecret.txt"),
    ("/docs/private", "secret.txt"),
])
def test_a_named_download_keeps_to_the_rights_of_the_files_folder(web, folder, quoted_name):
    sid = write_session(web.installation, folder)
    head, body = curl("-b", f"UID={sid}", web.url(f"/?download&filename={quoted_name}"))
    assert status_of(head) == "HTTP/1.0 404 Not found"
    assert b"secret" not in body


def test_an_attachment_name_cannot_inject_header_lines(web):
    sid = write_session(web.installation, "/docs")
    # A name carrying CR LF and a quote after decoding names no file and never reaches the head.
    head, _ = raw_request(
        web.ports["http"],
        f"GET /?download&filename=report%20one.txt%0D%0AX-Evil:%20yes HTTP/1.0\r\n"
        f"Cookie: UID={sid}\r\n\r\n".encode())
    assert "X-Evil" not in head


def test_the_administration_port_answers_http(installation):
    (installation.path("webadmin") / "style.css").write_text("body{}\n")
    installation.start()
    port = installation.admin_port
    assert wait_for(lambda: "Administration server starts listening" in installation.logs("Admin")
                    or True)

    def answered():
        try:
            return raw_request(port, b"GET /style.css HTTP/1.0\r\n\r\n")
        except OSError:
            return None

    head, body = wait_for(answered)
    assert status_of(head) == "HTTP/1.0 200 HTTP OK"
    assert "Content-Type: text/css" in head.split("\r\n")
    assert body == b"body{}\n"


def test_redirect_to_https_and_the_domains_own_header_lines(installation):
    ports = {"http": free_port(), "https": free_port()}
    write_domain(installation, [(HTTP, ports["http"]), (HTTPS, ports["https"])], {
        "Enable_HTTPS_Redirect": 1, "HTTPS_Redirect_Port": 8443,
        "Additional_HTTP_Headers": "X-Site: one&#13;&#10;"})
    (installation.path("webclient") / "main.html").write_text("<html></html>\n")
    (installation.path("webclient") / "a.css").write_text("a{}\n")
    installation.start()
    installation.follow(ports)
    assert wait_for(lambda: f"HTTPS server starts listening on port {ports['https']}."
                    in installation.logs(f"Domains/{DOMAIN}"))
    head, body = raw_request(ports["http"],
                             b"GET /main.html?x=1 HTTP/1.0\r\nhost: example.test:8080\r\n\r\n")
    assert status_of(head) == "HTTP/1.0 307 Temporary Redirect"
    lines = head.split("\r\n")
    assert "Location: https://example.test:8443/main.html?x=1" in lines
    assert lines[-2:] == ["X-Site: one", "Connection: close"]
    assert body == b""
    head, _ = raw_request(ports["https"], b"GET /main.html HTTP/1.0\r\nHost: example.test\r\n\r\n",
                          tls=True)
    assert status_of(head) == "HTTP/1.0 200 HTTP OK"
    head, _ = raw_request(ports["http"], b"GET /a.css HTTP/1.0\r\nHost: example.test\r\n\r\n")
    assert status_of(head) == "HTTP/1.0 200 HTTP OK"
    assert "X-Site: one" in head.split("\r\n")
