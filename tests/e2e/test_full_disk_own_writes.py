"""What the server writes into an account by itself, with the domain's Data folder on a small
tmpfs filled to the last byte and the user's home elsewhere: a password change is answered as
made only once it is stored, and otherwise the old password stays in force; an upload's quota
booking that cannot be written stays in force through a domain stop and start and holds the
user's further uploads until it is written; the daemon's stop gives back the room it keeps aside
to write it, and names in the domain log what it still could not write. Where this machine
cannot mount a tmpfs the tests are skipped."""

import ftplib
import io
import re
import shutil
import subprocess

import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_full_disk_saves import fill_disk
from test_mysql_store import AdminPages, page_message
from test_web_admin import shot, write_admins
from test_web_client import HTTP, browser, chromium, install_site, log_in, replaced, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402

DISK = 1024 * 1024
QUOTA = 2 * 1024 * 1024
UPLOAD = 1572864  # 1.5 MiB
OLD, NEW = "old-secret", "new-secret"
NOT_STORED = "451 The password was not changed: the account store could not be written."
WIDTHS = {"desktop": (1280, 800), "phone": (390, 844)}
LOG = f"Domains/{DOMAIN}"


def start(installation):
    installation.start()
    listening = f"FTP server starts listening on port {installation.ftp_port}."
    assert wait_for(lambda: listening in installation.logs(LOG), timeout=60)


@pytest.fixture
def full_domain(installation, tmp_path):
    """alice may change her password and has a 2 MiB quota; her home is on the installation's
    disk, the domain's Data folder on a tmpfs of its own (installation.data)."""
    ports = {"ftp": free_port(), "http": free_port()}
    write_domain(installation, [(FTP, ports["ftp"]), (HTTP, ports["http"])], {})
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "alice", OLD, home, "RWADLNMK",
               extra="<CanChangePassword>1</CanChangePassword><EnableQuota>1</EnableQuota>"
                     f"<MaxQuota>{QUOTA}</MaxQuota>")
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
        yield installation
    finally:
        installation.stop()
        subprocess.run(["umount", "-l", str(data)], capture_output=True)


def login(server, password):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", server.ftp_port, timeout=30)
    ftp.login("alice", password)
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
    fill_disk(server.data)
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
        assert upload(ftp, "third.bin").startswith("426")
    assert (server.home / "first.bin").stat().st_size == UPLOAD


def test_a_daemon_stopped_on_a_full_disk_keeps_the_booking_with_its_reserve(full_domain):
    server = full_domain
    fill_disk(server.data)
    with login(server, OLD) as ftp:
        assert upload(ftp, "first.bin").startswith("226")
        server.stop()
    free(server)
    start(server)
    assert booked(server) == UPLOAD
    assert "the room kept aside for the last writes is given back" in server.logs(LOG)
    with login(server, OLD) as ftp:
        assert upload(ftp, "second.bin").startswith("426")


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
