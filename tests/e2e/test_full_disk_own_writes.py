"""What the server writes into an account by itself, with the domain's Data folder on a small
tmpfs filled to the last byte and the user's home elsewhere: a password change is answered as
made only once it is stored, and otherwise the old password stays in force. The server's own
counting goes on through the room the account store keeps aside, so a disk another user filled
holds no transfer; started on a disk already full, without that room, an upload's quota booking
that cannot be written stays in force through a domain stop and start and holds the user's
further uploads until it is written, and the daemon's stop names in the domain log what it could
not write. The same holds for the domain's transfer volume, kept in its option file. Where this
machine cannot mount a tmpfs the tests are skipped."""

import contextlib
import ftplib
import hashlib
import html
import http.cookiejar
import io
import json
import os
import re
import shutil
import subprocess
import urllib.parse
import urllib.request

import paramiko
import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_full_disk_saves import fill_disk
from test_mysql_store import AdminPages, page_message
from test_web_admin import shot, write_admins
from test_web_client import HTTP, browser, chromium, http_get, install_site, log_in, replaced, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402

SFTP = 5
DISK = 1024 * 1024
QUOTA = 2 * 1024 * 1024
UPLOAD = 1572864  # 1.5 MiB
OLD, NEW = "old-secret", "new-secret"
NOT_STORED = "451 The password was not changed: the account store could not be written."
WIDTHS = {"desktop": (1280, 800), "phone": (390, 844)}
LOG = f"Domains/{DOMAIN}"
# Near enough that an upload of UPLOAD not stored could take the next transfers past it.
VOLUME = 2 * 1024 * 1024
# The domain's upload and download total, each VOLUME, never reset.
VOLUME_LIMIT = "".join(f"<{name}>{value}</{name}>" for name, value in (
    ("Transfer_Limit_Enable", 1), ("Enable_Upload_Limit_Never", 1),
    ("Max_Upload_Size_Never", VOLUME), ("Enable_Download_Limit_Never", 1),
    ("Max_Download_Size_Never", VOLUME)))
HELD_UPLOADS = ("451 Transfer refused: the server could not record the domain's earlier uploads "
                "against its volume limit, so no upload starts until it does; try again later.")
GROWTH_HELD = ("The server could not record your earlier uploads yet, so nothing that adds to "
               "your files starts until it does. Try again in a minute.")
HELD_DOWNLOADS = ("Transfer refused: the server could not record the domain's earlier downloads "
                  "against its volume limit, so no download starts until it does; try again later.")


def start(installation):
    installation.start()
    listening = f"FTP server starts listening on port {installation.ftp_port}."
    assert wait_for(lambda: listening in installation.logs(LOG), timeout=60)


@contextlib.contextmanager
def domain_on_tmpfs(installation, tmp_path, options, sftp=False):
    """alice may change her password and has a 2 MiB quota, bob has no limit of his own; their
    home is on the installation's disk, the domain's Data folder on a tmpfs of its own
    (installation.data). With sftp, an SFTP port too (installation.sftp_port)."""
    ports = {"ftp": free_port(), "http": free_port()}
    listeners = [(FTP, ports["ftp"]), (HTTP, ports["http"])]
    if sftp:
        ports["sftp"] = free_port()
        listeners.append((SFTP, ports["sftp"]))
    write_domain(installation, listeners, options)
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "alice", OLD, home, "RWADLNMK",
               extra="<CanChangePassword>1</CanChangePassword><EnableQuota>1</EnableQuota>"
                     f"<MaxQuota>{QUOTA}</MaxQuota>")
    write_user(installation, "bob", OLD, home, "RWADLNMK")
    write_admins(installation)
    install_site(installation)
    data = installation.path(f"Data/{DOMAIN}")
    aside = tmp_path / "domain"
    data.rename(aside)
    data.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK},mode=0755", "tmpfs",
                              str(data)], capture_output=True, text=True)
    if mounted.returncode != 0:
        data.rmdir()
        aside.rename(data)
        pytest.skip(f"no tmpfs can be mounted here: {mounted.stderr.strip()}")
    try:
        shutil.copytree(aside, data, dirs_exist_ok=True)
        installation.data = data
        installation.home = home
        installation.ftp_port = ports["ftp"]
        start(installation)
        installation.ftp_port = installation.port(ports["ftp"])
        http = installation.port(ports["http"])
        installation.url = lambda path: f"http://127.0.0.1:{http}{path}"
        if sftp:
            installation.sftp_port = installation.port(ports["sftp"])
            assert wait_for(lambda: f"SFTP(SSH) server starts listening on port "
                            f"{installation.sftp_port}." in installation.logs(LOG), timeout=60)
        yield installation
    finally:
        installation.stop()
        subprocess.run(["umount", "-l", str(data)], capture_output=True)


@pytest.fixture
def full_domain(installation, tmp_path):
    with domain_on_tmpfs(installation, tmp_path, {}) as server:
        yield server


@pytest.fixture
def volume_domain(installation, tmp_path):
    """As full_domain, with the domain's upload and download volume limited, and links on."""
    options = {"Transfer_Limit": VOLUME_LIMIT, "Enable_WebLink": 1, "Enable_UploadLink": 1}
    with domain_on_tmpfs(installation, tmp_path, options) as server:
        yield server


def login(server, password, user="alice"):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", server.ftp_port, timeout=30)
    ftp.login(user, password)
    return ftp


def answer(ftp, command):
    try:
        return ftp.sendcmd(command)
    except ftplib.all_errors as refused:
        return str(refused)


def logs_in(server, password):
    try:
        login(server, password).quit()
        return True
    except ftplib.error_perm:
        return False


def upload(ftp, name):
    """The reply to a STOR of 1.5 MiB, or the refusal."""
    try:
        return ftp.storbinary(f"STOR {name}", io.BytesIO(b"u" * UPLOAD))
    except (BrokenPipeError, ConnectionResetError):
        # The server stopped reading the file to refuse it: its reply is still to come.
        try:
            return ftp.getresp()
        except ftplib.all_errors as refused:
            return str(refused)
    except ftplib.all_errors as refused:
        return str(refused)


def free(server):
    (server.data / "filler").unlink()


def booked(server):
    found = re.search(r"<CurrentQuota>(\d+)<", (server.data / "users/alice.xml").read_text())
    return int(found.group(1)) if found else 0


def restart(server):
    server.stop()
    start(server)


def start_without_reserve(server):
    """Starts the daemon again on a disk already full, so that the account store has no room
    kept aside and the server's own writes fail."""
    server.stop()
    (server.data / "users/.store-reserve").unlink(missing_ok=True)
    fill_disk(server.data)
    start(server)
    assert wait_for(lambda: "no room for the account store's reserve" in server.logs(LOG))


def test_a_password_change_on_a_full_disk_is_refused_and_the_old_one_holds(full_domain):
    server = full_domain
    with login(server, OLD) as ftp:
        fill_disk(server.data)
        assert answer(ftp, f"SITE PSWD {OLD} {NEW}") == NOT_STORED
        # Refused, it was never in force: the next login takes the old password only.
        assert logs_in(server, OLD)
        assert not logs_in(server, NEW)
    restart(server)
    assert logs_in(server, OLD)
    assert not logs_in(server, NEW)

    # With room again the change is made, and a start keeps it.
    free(server)
    with login(server, OLD) as ftp:
        assert answer(ftp, f"SITE PSWD {OLD} {NEW}") == "230 Password changed okay."
    restart(server)
    assert logs_in(server, NEW)
    assert not logs_in(server, OLD)


@pytest.mark.parametrize("width", WIDTHS)
def test_the_account_page_says_a_password_was_not_changed(full_domain, browser, width):
    server = full_domain
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, server, OLD)
    browser.get(server.url("/account.html"))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "passwordform")))
    fill_disk(server.data)
    browser.find_element(By.ID, "oldpassword").send_keys(OLD)
    browser.find_element(By.ID, "newpassword").send_keys(NEW)
    browser.find_element(By.ID, "confirmpassword").send_keys(NEW)
    form = browser.find_element(By.ID, "passwordform")
    browser.find_element(By.ID, "changepassword").click()
    wait_until(browser, replaced(form))
    notice = wait_until(browser, expected_conditions.visibility_of_element_located(
        (By.ID, "notice")))
    assert notice.text == NOT_STORED[4:]
    assert "error" in notice.get_attribute("class")
    shot(browser, f"account-password-not-stored-{width}")
    assert browser.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")
    assert logs_in(server, OLD)
    assert not logs_in(server, NEW)


def test_a_domain_stopped_and_started_on_a_full_disk_keeps_the_booking(full_domain):
    server = full_domain
    # A password stored while there was room, then a booking that cannot be written.
    with login(server, OLD) as ftp:
        assert answer(ftp, f"SITE PSWD {OLD} {NEW}") == "230 Password changed okay."
    start_without_reserve(server)
    with login(server, NEW) as ftp:
        assert upload(ftp, "first.bin").startswith("226")
    assert wait_for(lambda: "The account store did not take the counters of user alice"
                    in server.logs(LOG))

    pages = AdminPages(server)
    for action, done in (("stop", "Domain stopped"), ("start", "Domain started")):
        said = page_message(pages.post(f"/domain.html?domain={DOMAIN}", action=action, mode=0))
        assert said.startswith(done), said
    assert wait_for(lambda: "User alice could not be stored as the domain's sessions ended "
                    "(upload counter of alice: 1,572,864 bytes not stored" in server.logs(LOG))

    # The booking is still in force: the user's uploads wait for it to be written, and the
    # quota counts it.
    with login(server, NEW) as ftp:
        said = upload(ftp, "second.bin")
        assert said.startswith("451 Transfer refused: the account store could not record this "
                               "account's earlier uploads"), said
    assert not (server.home / "second.bin").exists()
    assert not logs_in(server, OLD)

    # With room again the booking is written within the saver's retry, and the quota refuses
    # what no longer fits.
    free(server)
    assert wait_for(lambda: booked(server) == UPLOAD, timeout=30)
    with login(server, NEW) as ftp:
        said = upload(ftp, "third.bin")
        assert said.startswith("426"), said
    assert (server.home / "first.bin").stat().st_size == UPLOAD


def test_a_daemon_stopped_on_a_full_disk_keeps_the_booking_with_its_reserve(full_domain):
    """The booking is written through the room kept aside while the disk is full, so the stop has
    nothing left to lose."""
    server = full_domain
    fill_disk(server.data)
    with login(server, OLD) as ftp:
        assert upload(ftp, "first.bin").startswith("226")
    assert wait_for(lambda: booked(server) == UPLOAD)
    server.stop()
    free(server)
    start(server)
    assert booked(server) == UPLOAD
    assert "did not take the counters" not in server.logs(LOG)
    assert "is lost" not in server.logs(LOG)
    with login(server, OLD) as ftp:
        assert upload(ftp, "second.bin").startswith("426")


def counter(server, user, element):
    found = re.search(rf"<{element}>(\d+)<", (server.data / f"users/{user}.xml").read_text())
    return int(found.group(1)) if found else 0


def test_a_disk_another_user_filled_holds_no_limited_transfer(full_domain):
    """As in the default layout, a user without limits has his home on the disk of the account
    files and fills it. A user with a download limit goes on downloading and a user with a quota
    goes on uploading into her home elsewhere, session after session: each booking is written
    through the room the account store keeps aside, and nothing is held."""
    server = full_domain
    write_user(server, "carol", OLD, server.home, "RWADLNMK",
               extra="<EnableDownloadLimit>1</EnableDownloadLimit>"
                     f"<MaxLimitDownloadLimit>{10 * 1024 * 1024}</MaxLimitDownloadLimit>")
    (server.data / "filler-home").mkdir()
    write_user(server, "filler", OLD, server.data / "filler-home", "RWADLNMK")
    (server.home / "shared.bin").write_bytes(b"d" * 4096)
    with login(server, OLD, "filler") as ftp:
        said = upload(ftp, "big.bin")
        assert not said.startswith("226"), said
    # What the refused upload's last block left.
    fill_disk(server.data)

    # Each session's booking is written as it ends, before the next session starts.
    for session in range(1, 4):
        with login(server, OLD, "carol") as ftp:
            assert download(ftp, "shared.bin").startswith("226"), session
        assert wait_for(lambda: counter(server, "carol", "CurLimitDownloadLimit")
                        == session * 4096), session
        with login(server, OLD) as ftp:
            assert ftp.storbinary(f"STOR small{session}.bin",
                                  io.BytesIO(b"k" * 1024)).startswith("226"), session
        assert wait_for(lambda: booked(server) == session * 1024), session
    status, _, _ = web_download(server, "carol", "shared.bin")
    assert status == 200
    assert "did not take the counters" not in server.logs(LOG)
    assert "Transfer refused" not in server.logs(LOG)


def test_a_booking_lost_at_a_stop_is_named_in_the_log(full_domain):
    """Started on a disk already full, the store has no room kept aside: the booking that cannot
    be written holds the user's uploads while the daemon runs, and its stop names it."""
    server = full_domain
    server.stop()
    (server.data / "users/.store-reserve").unlink(missing_ok=True)
    fill_disk(server.data)
    start(server)
    assert wait_for(lambda: "no room for the account store's reserve" in server.logs(LOG))
    with login(server, OLD) as ftp:
        assert upload(ftp, "first.bin").startswith("226")
    # The session's end tried to write the booking.
    assert wait_for(lambda: "The account store did not take the counters of user alice"
                    in server.logs(LOG))
    with login(server, OLD) as ftp:
        said = upload(ftp, "second.bin")
        assert said.startswith("451 Transfer refused"), said
    server.stop()
    assert "User alice could not be stored before its account store closed, and what it held " \
        "is lost: upload counter of alice: 1,572,864 bytes not stored" in server.logs(LOG)


def web_api(server, user, password, action, **fields):
    """The JSON answer of the web client's file request, in a session signed in by its form."""
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
    form = urllib.parse.urlencode({"username": user, "password": password}).encode()
    opener.open(server.url("/login.html"), form, timeout=30).read()
    request = urllib.request.Request(
        server.url("/api.html"),
        urllib.parse.urlencode({"action": action, "path": "/", **fields}).encode(),
        {"X-Requested-With": "files"})
    with opener.open(request, timeout=60) as answer:
        return json.loads(answer.read())


def test_the_web_clients_copy_waits_as_uploads_do(full_domain):
    """A copy books quota as an upload does: while the user's earlier booking is not stored, the
    web client's copy does not start either, and says why."""
    server = full_domain
    (server.home / "doc.bin").write_bytes(b"c" * 4096)
    (server.home / "copies").mkdir()
    # alice may also rename files, which a copy needs.
    write_user(server, "alice", OLD, server.home, "RWADLNMKF",
               extra="<CanChangePassword>1</CanChangePassword><EnableQuota>1</EnableQuota>"
                     f"<MaxQuota>{QUOTA}</MaxQuota>")
    start_without_reserve(server)
    with login(server, OLD) as ftp:
        assert upload(ftp, "first.bin").startswith("226")
    assert wait_for(lambda: "The account store did not take the counters of user alice"
                    in server.logs(LOG))
    said = web_api(server, "alice", OLD, "copy", names="doc.bin", target="/copies")
    assert said == {"ok": False, "code": -12, "message": GROWTH_HELD}, said
    assert not (server.home / "copies/doc.bin").exists()

    free(server)
    assert wait_for(lambda: booked(server) == UPLOAD, timeout=30)
    said = web_api(server, "alice", OLD, "copy", names="doc.bin", target="/copies")
    assert said.get("ok"), said
    assert (server.home / "copies/doc.bin").read_bytes() == b"c" * 4096


def domain_volume(server):
    """The domain's upload total as its option file holds it."""
    found = re.search(r"<Current_Upload_Size_Never>(\d+)<",
                      (server.data / "settings.xml").read_text())
    return int(found.group(1)) if found else 0


def download(ftp, name):
    try:
        return ftp.retrbinary(f"RETR {name}", lambda block: None)
    except ftplib.all_errors as refused:
        return str(refused)


def web_download(server, user, name):
    """The status and text of a named download from a web session of the user."""
    sid = hashlib.sha256(os.urandom(16)).hexdigest()
    server.path(f"session/{sid}.lua").write_text(
        f"_SESSION['username']=[[{user}]]\n_SESSION['currentpath']=[[/]]\n")
    status, headers, body = http_get(server.url(
        f"/file?download&filename={urllib.parse.quote(name)}&nowpath=%2F"), cookie=sid)
    return status, headers, html.unescape(body.decode("utf-8", "replace"))


def make_link(server, user, password, name, action="share"):
    """The address of a download link (share) or an upload link (uploadlink) of the user's item,
    made as the file manager makes it."""
    opener = urllib.request.build_opener(
        urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
    opener.open(server.url("/login.html"), urllib.parse.urlencode(
        {"username": user, "password": password}).encode(), timeout=20).read()
    request = urllib.request.Request(
        server.url("/api.html"), urllib.parse.urlencode({"action": action, "name": name}).encode(),
        headers={"X-Requested-With": "XMLHttpRequest"})
    with opener.open(request, timeout=20) as answer:
        made = json.loads(answer.read())
    assert made["ok"], made
    opener.open(server.url("/logout.html"), b"", timeout=20).read()
    return made["url"]


SCREENS = {"desktop": (1280, 800), "phone": (390, 844)}


def test_a_domain_volume_not_stored_holds_the_domains_transfers(volume_domain, browser):
    server = volume_domain
    start_without_reserve(server)
    with login(server, OLD, "bob") as ftp:
        assert upload(ftp, "first.bin").startswith("226")
        # Downloads counted nothing unstored yet, so they go on.
        assert download(ftp, "first.bin").startswith("226")
    link = make_link(server, "bob", OLD, "first.bin")
    (server.home / "inbox").mkdir()
    upload_link = make_link(server, "bob", OLD, "inbox", "uploadlink")

    pages = AdminPages(server)
    for action, done in (("stop", "Domain stopped"), ("start", "Domain started")):
        said = page_message(pages.post(f"/domain.html?domain={DOMAIN}", action=action, mode=0))
        assert said.startswith(done), said
    assert wait_for(lambda: f"The transfer volume of domain {DOMAIN} could not be stored as the "
                    f"domain's sessions ended (upload volume of domain {DOMAIN}: 1,572,864 bytes "
                    f"not stored; download volume of domain {DOMAIN}: 1,572,864 bytes not "
                    "stored); it stays in memory" in server.logs(LOG))

    # Counted against the domain's limit, bob's transfers wait for the count to be written, and
    # every door says why; the web download is answered as busy, to be asked again.
    with login(server, OLD, "bob") as ftp:
        assert upload(ftp, "second.bin") == HELD_UPLOADS
        assert download(ftp, "first.bin") == "451 " + HELD_DOWNLOADS
    assert not (server.home / "second.bin").exists()
    status, headers, page = web_download(server, "bob", "first.bin")
    assert status == 503 and HELD_DOWNLOADS in page, (status, page)
    assert headers["Retry-After"] == "10"
    assert "<h1>Not now</h1>" in page and "Not found" not in page
    # A guest on bob's link, who has no account here, is told so in words that fit a guest.
    for width, size in SCREENS.items():
        browser.set_window_size(*size)
        browser.get(link)
        said = browser.find_element(By.ID, "message").text
        assert said.startswith("This download cannot start now: the server has not yet been able "
                               "to record earlier transfers"), said
        assert "account" not in said and "domain" not in said, said
        assert browser.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth")
        shot(browser, f"held-link-guest-{width}")
    # The same for a guest about to upload through bob's upload link.
    status, _, answer = http_get(upload_link + "&check=new.txt&size=10")
    said = json.loads(answer)["message"]
    assert said.startswith("This upload cannot start now: the server has not yet been able to "
                           "record earlier transfers"), said

    # With room again the count is written within the saver's retry, and transfers go on.
    free(server)
    assert wait_for(lambda: domain_volume(server) == UPLOAD, timeout=30)
    with login(server, OLD, "bob") as ftp:
        assert ftp.storbinary("STOR third.bin", io.BytesIO(b"t" * 1024)).startswith("226")
    assert (server.home / "third.bin").stat().st_size == 1024


@pytest.mark.parametrize("reserve", [True, False], ids=["with reserve", "without reserve"])
def test_a_daemon_stop_stores_the_domain_volume_or_names_it(volume_domain, reserve):
    """With the room the account store keeps aside the count is written at the stop; without it
    (a start on a disk already full makes none) the stop names what is lost."""
    server = volume_domain
    if not reserve:
        server.stop()
        (server.data / "users/.store-reserve").unlink(missing_ok=True)
        fill_disk(server.data)
        start(server)
    else:
        fill_disk(server.data)
    with login(server, OLD, "bob") as ftp:
        assert upload(ftp, "first.bin").startswith("226")
    server.stop()
    lost = (f"The transfer volume of domain {DOMAIN} could not be stored before the domain "
            f"stopped, and what it held is lost: upload volume of domain {DOMAIN}: 1,572,864 "
            "bytes not stored.")
    assert (lost in server.logs(LOG)) != reserve
    assert domain_volume(server) == (UPLOAD if reserve else 0)


@pytest.fixture
def held_uploads(installation, tmp_path):
    """As full_domain with an SFTP port, started on a full disk without the store's reserve:
    alice's 1.5 MiB upload is booked but not stored, which leaves 0.5 MiB of her 2 MiB quota, so
    her uploads are held. She may also zip and rename."""
    with domain_on_tmpfs(installation, tmp_path, {}, sftp=True) as server:
        write_user(server, "alice", OLD, server.home, "RWADLNMKFZU",
                   extra="<EnableQuota>1</EnableQuota>" f"<MaxQuota>{QUOTA}</MaxQuota>")
        (server.home / "grow.bin").write_bytes(b"g" * 1024)
        (server.home / "note.txt").write_text("short\n")
        start_without_reserve(server)
        with login(server, OLD) as ftp:
            assert upload(ftp, "first.bin").startswith("226")
        assert wait_for(lambda: "The account store did not take the counters of user alice"
                        in server.logs(LOG))
        yield server


def sftp_refusal(server, grow):
    """The message of the SFTP refusal of grow(client), or None when it was done."""
    transport = paramiko.Transport(("127.0.0.1", server.sftp_port))
    try:
        transport.connect(username="alice", password=OLD)
        client = paramiko.SFTPClient.from_transport(transport)
        try:
            grow(client)
        except IOError as refused:
            return str(refused)
        return None
    finally:
        transport.close()


def grow_by_setstat(client):
    client.truncate("/grow.bin", 100 * 1024)


def test_what_grows_a_file_waits_as_uploads_do(held_uploads):
    """While an upload's booking is not stored, what else adds to the user's files and books
    quota (an SFTP size change, the web client's editor and its zip) is held as uploads are, and
    says why; the file stays as it was. Once the booking is stored, they go on."""
    server = held_uploads
    said = sftp_refusal(server, grow_by_setstat)
    assert said is not None and "Transfer refused: the account store could not record this " \
        "account's earlier uploads" in said, said
    assert (server.home / "grow.bin").stat().st_size == 1024

    opened = web_api(server, "alice", OLD, "read", name="note.txt")
    said = web_api(server, "alice", OLD, "save", name="note.txt", text="longer than before\n",
                   version=opened["version"])
    assert said.get("ok") is False and said.get("code") == -12, said
    assert said["message"] == GROWTH_HELD
    assert (server.home / "note.txt").read_text() == "short\n"
    said = web_api(server, "alice", OLD, "zip", names="note.txt", archive="note.zip")
    assert said == {"ok": False, "message": GROWTH_HELD}, said
    assert not (server.home / "note.zip").exists()

    free(server)
    assert wait_for(lambda: booked(server) == UPLOAD, timeout=30)
    assert sftp_refusal(server, grow_by_setstat) is None
    assert (server.home / "grow.bin").stat().st_size == 100 * 1024
