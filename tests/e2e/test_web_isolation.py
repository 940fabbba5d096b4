"""The web client's ways in hold the same rules as FTP against a hostile user with a plain HTTP
client: folder deletes, folder links, the full-text search, the size probe, thumbnails, the
shared-folder page, quota refusals and volume limits."""

import ftplib
import hashlib
import http.cookiejar
import io
import json
import os
import shutil
import struct
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import zlib

import pytest

from conftest import BUILD, free_port, wait_for
from test_ftp_control import DOMAIN, FTP, RIGHTS, write_domain, write_user
from test_web_client import HTTP, install_site

PASSWORD = "e2e-isolation"
RULE_ALIAS = "&lt;&lt;SUBDIR PERMISSION&gt;&gt;"
SEARCH_PROGRAM = BUILD / "tools" / "search" / "Search"


def rule(path, rights=""):
    switches = "".join(f"<{element}>{1 if letter in rights else 0}</{element}>"
                       for letter, element in RIGHTS.items())
    return (f"<Folder><Path>{path}</Path><Alias>{RULE_ALIAS}</Alias><Home_Dir>0</Home_Dir>"
            f"{switches}</Folder>")


def png_header_bomb(width, height):
    """A small PNG that declares width x height pixels of one colour."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    compressor = zlib.compressobj(9)
    row = b"\x00" + b"\x00" * (width * 3)
    data = b"".join(compressor.compress(row) for _ in range(height)) + compressor.flush()
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", data) + chunk(b"IEND", b""))


def small_png():
    return png_header_bomb(64, 48)


class WebUser:
    """A browser without a browser: a cookie jar, the site's forms and its JSON requests."""

    def __init__(self, server, user):
        self.server = server
        self.user = user
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar),
                                                  NoRedirect())

    def url(self, path):
        return f"http://127.0.0.1:{self.server.ports['http']}{path}"

    def request(self, path, data=None, headers=None):
        request = urllib.request.Request(self.url(path), data=data, headers=headers or {})
        try:
            with self.opener.open(request, timeout=60) as response:
                return response.status, response.read()
        except urllib.error.HTTPError as error:
            return error.code, error.read()

    def log_in(self):
        form = urllib.parse.urlencode({"username": self.user, "password": PASSWORD}).encode()
        status, _ = self.request("/login.html", form)
        assert status in (200, 302, 303, 307)
        assert any(cookie.name == "UID" for cookie in self.jar), "no session cookie"
        return self

    @property
    def session_id(self):
        return next(cookie.value for cookie in self.jar if cookie.name == "UID")

    def api(self, action, path="/", **fields):
        form = urllib.parse.urlencode({"action": action, "path": path, **fields}).encode()
        status, body = self.request("/api.html", form, {"X-Requested-With": "files"})
        assert status == 200, body
        return json.loads(body)

    def upload(self, folder, name, data):
        boundary = "----tulfisolation"
        body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"files\"; "
                f"filename=\"{name}\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                ).encode() + data + f"\r\n--{boundary}--\r\n".encode()
        headers = {"Content-Type": f"multipart/form-data; boundary={boundary}",
                   "Referer": self.url("/upload.html")}
        try:
            return self.request("/upload.html?nowpath=" + urllib.parse.quote(folder), body,
                                headers)
        except (ConnectionError, urllib.error.URLError):
            return None, b""


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def plain_get(server, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{server.ports['http']}{path}",
                                    timeout=60) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


@pytest.fixture
def site(installation):
    """alice has every right at home but none in sub/private; bob has a home of his own; carol
    has a quota of one byte; dave may upload 1 MB a day over FTP."""
    ports = {"http": free_port(), "ftp": free_port()}
    write_domain(installation, [(HTTP, ports["http"]), (FTP, ports["ftp"])],
                 {"Enable_WebLink": 1})
    home = installation.path("home")
    (home / "sub/private").mkdir(parents=True)
    (home / "sub/private/secret.txt").write_text("the zebra password\n")
    (home / "sub/open.txt").write_text("a zebra in the open\n")
    (home / "shared").mkdir()
    (home / "shared/ok.txt").write_text("shared\n")
    (home / "shared/.hidden").write_text("hidden\n")
    os.symlink("/etc/passwd", home / "shared/pl")
    (home / "picture.png").write_bytes(small_png())
    write_user(installation, "alice", PASSWORD, home, "RWADLNMKFZU",
               extra=rule(home / "sub/private"))
    other = installation.path("bobhome")
    other.mkdir()
    write_user(installation, "bob", PASSWORD, other, "RWADLNMKFZU")
    tight = installation.path("carolhome")
    tight.mkdir()
    write_user(installation, "carol", PASSWORD, tight, "RWADLNMKFZU",
               extra="<EnableQuota>1</EnableQuota><MaxQuota>1</MaxQuota>"
                     "<CurrentQuota>0</CurrentQuota>")
    limited = installation.path("davehome")
    limited.mkdir()
    write_user(installation, "dave", PASSWORD, limited, "RWADLNMKFZU",
               extra="<EnableUploadLimit>1</EnableUploadLimit>"
                     f"<MaxLimitUploadSize>{1024 * 1024}</MaxLimitUploadSize>"
                     "<CurLimitUploadSize>0</CurLimitUploadSize><LimitResetType>2</LimitResetType>")
    soon = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(time.time() + 12))
    short = installation.path("erinhome")
    short.mkdir()
    write_user(installation, "erin", PASSWORD, short, "RWADLNMKFZU",
               extra=f"<EnableExpire>1</EnableExpire><ExpireTime>{soon}</ExpireTime>")
    installation.expiry = time.time() + 12
    install_site(installation)
    if SEARCH_PROGRAM.exists():
        shutil.copy(SEARCH_PROGRAM, installation.path("Search"))
    installation.start()
    installation.follow(ports)
    log = f"Domains/{DOMAIN}"
    assert wait_for(lambda: f"HTTP server starts listening on port {ports['http']}."
                    in installation.logs(log))
    assert wait_for(lambda: f"FTP server starts listening on port {ports['ftp']}."
                    in installation.logs(log))
    installation.ports = ports
    installation.home = home
    return installation


def test_a_folder_delete_keeps_to_the_rules_below_it(site):
    alice = WebUser(site, "alice").log_in()
    answer = alice.api("delete", folders="sub")
    assert not answer["ok"]
    assert (site.home / "sub/private/secret.txt").read_text() == "the zebra password\n"
    assert (site.home / "sub/open.txt").exists()
    # A folder without a rule below goes as before.
    (site.home / "plain/deep").mkdir(parents=True)
    (site.home / "plain/deep/x.txt").write_text("x")
    assert alice.api("delete", folders="plain")["ok"]
    assert not (site.home / "plain").exists()


def test_a_folder_link_serves_only_what_its_owner_may_download(site):
    alice = WebUser(site, "alice").log_in()
    answer = alice.api("share", name="shared")
    assert answer["ok"], answer
    target = urllib.parse.urlparse(answer["url"])
    link = f"{target.path or '/'}?{target.query}"
    status, body = plain_get(site, link + "&realfilename=ok.txt")
    assert (status, body) == (200, b"shared\n")
    for name in ("pl", ".hidden", "..%2Fsub%2Fprivate%2Fsecret.txt", "%2Fetc%2Fpasswd"):
        status, body = plain_get(site, link + "&realfilename=" + name)
        assert b"root:" not in body and b"hidden" not in body and b"zebra" not in body, name
    # The listing names neither the link nor the hidden file.
    status, body = plain_get(site, link)
    assert status == 200
    assert b"ok.txt" in body and b">pl<" not in body and b".hidden" not in body


def test_the_shared_folder_page_takes_its_listing_only_from_the_server(site):
    evil = "/%5Cevil.example/?download&weblink=" + "a" * 32
    body = b"evil.html||1||2024-01-01 00:00:00\r\n"
    for target in ("/downloadfolder.html?url=" + urllib.parse.quote(evil, safe=""),
                   "/downloadfolder.html?url=" + urllib.parse.quote("/?download&weblink=" +
                                                                    "a" * 32, safe="")):
        request = urllib.request.Request(f"http://127.0.0.1:{site.ports['http']}{target}",
                                         data=body)
        try:
            with urllib.request.urlopen(request, timeout=30) as response:
                page = response.read()
        except urllib.error.HTTPError as error:
            page = error.read()
        assert b"evil" not in page, target


@pytest.mark.skipif(not SEARCH_PROGRAM.exists(), reason="the search program is not built")
def test_search_and_sizes_show_nothing_under_a_deny_rule(site):
    alice = WebUser(site, "alice").log_in()
    answer = alice.api("search", query="zebra")
    assert answer["ok"], answer
    assert "/sub/open.txt" in answer["results"]
    assert not any("secret" in hit for hit in answer["results"])
    status, body = alice.request("/upload.html?size=secret.txt&path=" +
                                 urllib.parse.quote("/sub/private"))
    assert json.loads(body)["size"] == 0
    status, body = alice.request("/upload.html?size=open.txt&path=/sub")
    assert json.loads(body)["size"] == len("a zebra in the open\n")


def thumbnail(user, name):
    """The page's answer for a thumbnail once the server has made it or given up: the first asks
    are answered at once while it is made beside the pages."""
    answers = []

    def settled():
        answers.append(user.api("thumb", name=name))
        return answers[-1]["ok"] or not answers[-1].get("later")

    assert wait_for(settled, timeout=120, interval=0.2), answers[-1]
    return answers[-1]


def test_a_thumbnail_is_served_only_to_its_owner(site):
    alice = WebUser(site, "alice").log_in()
    answer = thumbnail(alice, "picture.png")
    assert answer["ok"], answer
    url = answer["url"]
    name = url.rsplit("/", 1)[1]
    # Not the unkeyed digest of the path any more.
    assert name != hashlib.md5(str(site.home / "picture.png").encode()).hexdigest() + ".jpg"
    status, body = alice.request(url)
    assert status == 200 and body[:2] == b"\xff\xd8"
    bob = WebUser(site, "bob").log_in()
    for path in (url, "/" + url.lstrip("/").replace("thumbimg/", "thumbimg//"),
                 "/./" + url.lstrip("/"), "//" + url.lstrip("/"), "/thumbimg/"):
        status, body = bob.request(path)
        assert status == 404 and not body.startswith(b"\xff\xd8"), path
    key = site.path("Data/thumbnail.key")
    assert key.exists() and (key.stat().st_mode & 0o777) == 0o600


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_a_thumbnail_flood_stays_bounded_and_gives_memory_back(site):
    for index in range(8):
        (site.home / f"bomb{index}.png").write_bytes(png_header_bomb(7000, 7000))
    (site.home / "fair.png").write_bytes(png_header_bomb(4000, 3000))
    users = [WebUser(site, "alice").log_in() for _ in range(8)]
    before = rss_kib(site.pid)
    peak = [before]
    answers = []
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_kib(site.pid))
            time.sleep(0.02)

    def ask(user, index):
        answers.append(thumbnail(user, f"bomb{index}.png"))

    sampler = threading.Thread(target=sample)
    sampler.start()
    workers = [threading.Thread(target=ask, args=(user, index))
               for index, user in enumerate(users)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    fair = thumbnail(users[0], "fair.png")
    stop.set()
    sampler.join()
    time.sleep(1)
    after = rss_kib(site.pid)
    print(f"\nRSS before {before} KiB, peak {peak[0]} KiB, after {after} KiB")
    assert all(not answer["ok"] for answer in answers)
    assert fair["ok"], fair
    assert peak[0] - before < 300 * 1024
    assert after - before < 64 * 1024


def test_one_users_thumbnail_burst_leaves_other_users_pages_alone(site):
    """Eight parallel requests, each for the thumbnails of the same 32 large pictures, as a
    browser with several tabs asks; another user's login page and file list meanwhile."""
    picture = png_header_bomb(4000, 3000)
    names = [f"photo{index:02}.png" for index in range(32)]
    for name in names:
        (site.home / name).write_bytes(picture)
    thumbnails = site.path("webclient/thumbimg")
    alice = [WebUser(site, "alice").log_in() for _ in range(8)]
    bob = WebUser(site, "bob").log_in()
    made = lambda: len(list(thumbnails.glob("*.jpg"))) if thumbnails.exists() else 0
    before = made()
    burst = []
    threads = [threading.Thread(
        target=lambda user: burst.append(user.api("thumbs", names="\n".join(names))),
        args=(user,)) for user in alice]
    for thread in threads:
        thread.start()
    start = time.monotonic()
    status, body = plain_get(site, "/login.html")
    login_page = time.monotonic() - start
    assert status == 200 and b"password" in body.lower()
    start = time.monotonic()
    listing = bob.api("list")
    list_page = time.monotonic() - start
    made_meanwhile = made() - before
    assert listing["ok"], listing
    for thread in threads:
        thread.join()
    # And while the queue decodes what the burst gave it.
    start = time.monotonic()
    assert bob.api("list")["ok"]
    decoding_page = time.monotonic() - start
    print(f"\nanother user's pages during the burst: login page {login_page:.3f} s, file list "
          f"{list_page:.3f} s, file list while decoding {decoding_page:.3f} s (with "
          f"{made() - before} of {len(names)} made); {made_meanwhile} made meanwhile")
    # Answered while the burst was still being decoded, not after it.
    assert made_meanwhile < len(names)
    # The burst's own answers came at once too, saying which to ask for again.
    assert len(burst) == len(alice) and all(answer["ok"] for answer in burst)
    waiting = [later for answer in burst for url, later in zip(answer["urls"], answer["later"])
               if not url]
    assert waiting and all(waiting)
    # Asked for again, every thumbnail comes.
    def all_made():
        answer = alice[0].api("thumbs", names="\n".join(names))
        return all(answer["urls"])
    assert wait_for(all_made, timeout=240, interval=0.5)


def test_a_refused_upload_over_the_quota_leaves_nothing(site):
    carol = WebUser(site, "carol").log_in()
    carol.upload("/", "ten.bin", b"0123456789")
    assert not (site.path("carolhome") / "ten.bin").exists()
    status, body = carol.request("/upload.html?status=1&nowpath=/")
    assert json.loads(body)["code"] == "-3"


def test_every_uploaded_byte_counts_against_the_volume_limit(site):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", site.ports["ftp"], timeout=30)
    ftp.login("dave", PASSWORD)
    stored = []
    for index in range(4):
        try:
            ftp.storbinary(f"STOR part{index}.bin", io.BytesIO(os.urandom(700 * 1024)))
            stored.append(index)
        except (ftplib.error_temp, OSError):
            break
    ftp.close()
    # The limit is checked as the blocks arrive: the second upload starts below it and either
    # passes it or is cut when a later block finds it used up, as the blocks happen to fall;
    # no upload after it gets through.
    assert stored in ([0], [0, 1])
    late = ftplib.FTP()
    late.connect("127.0.0.1", site.ports["ftp"], timeout=30)
    late.login("dave", PASSWORD)
    with pytest.raises((ftplib.error_temp, OSError)):
        late.storbinary("STOR late.bin", io.BytesIO(os.urandom(64 * 1024)))
    late.close()


def test_sessions_of_an_expired_account_take_no_further_command(site):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", site.ports["ftp"], timeout=30)
    ftp.login("erin", PASSWORD)
    erin = WebUser(site, "erin").log_in()
    assert erin.api("list")["ok"]
    ftp.voidcmd("NOOP")
    time.sleep(max(0.0, site.expiry - time.time()) + 1.5)
    with pytest.raises((ftplib.error_temp, EOFError, ConnectionError)):
        ftp.voidcmd("NOOP")
    ftp.close()
    answer = erin.api("list")
    assert not answer["ok"] and answer.get("expired")
