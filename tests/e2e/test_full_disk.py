"""Uploads onto a full disk, as FTP, SFTP and web clients meet it: each client gets an error that
says so, the domain log says the upload failed (never that it succeeded), and what reached the
disk stays under the file's name for a resume. A sign-in whose session cannot be stored says the
disk is full, and so does the start. The full folders are small tmpfs mounts; where this machine
cannot mount one the tests are skipped."""

import ftplib
import hashlib
import json
import os
import re
import subprocess

import pytest

from conftest import DAEMON, free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_sftp import SFTP
from test_web_client import HTTP, PASSWORD, WIDTHS, browser, chromium, install_site, log_in, page_ready, wait_until  # noqa: F401

DISK = 2 * 1024 * 1024
UPLOAD = 5 * 1024 * 1024


def payload():
    return bytes((index * 7) % 251 for index in range(UPLOAD))


@pytest.fixture
def full_disk(installation):
    home = installation.path("home")
    home.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK},mode=0755", "tmpfs",
                              str(home)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {mounted.stderr.strip()}")
    try:
        ports = {"ftp": free_port(), "sftp": free_port(), "http": free_port()}
        write_domain(installation, [(FTP, ports["ftp"]), (SFTP, ports["sftp"]),
                                    (HTTP, ports["http"])], {})
        write_user(installation, "alice", PASSWORD, home, "RWADLNMKFZU")
        install_site(installation)
        installation.start()
        installation.follow(ports)
        log = f"Domains/{DOMAIN}"
        assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {ports['sftp']}."
                        in installation.logs(log), timeout=60)
        assert wait_for(lambda: f"HTTP server starts listening on port {ports['http']}."
                        in installation.logs(log))
        installation.ports = ports
        installation.home = home
        installation.url = lambda path: f"http://127.0.0.1:{ports['http']}{path}"
        installation.domain_log = lambda: installation.logs(log)
        yield installation
    finally:
        installation.stop()
        subprocess.run(["umount", "-l", str(home)], capture_output=True)


def kept_part(server, name):
    """The size of what the failed upload left, which the disk's size bounds."""
    size = (server.home / name).stat().st_size
    assert 0 < size <= DISK
    return size


def ftp_upload_onto_full_disk(port, user, password):
    """Stores big.bin by FTP onto a disk too small for it; the server answers 452."""
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=30)
    ftp.login(user, password)
    ftp.voidcmd("TYPE I")
    # The server stops reading the data connection when the disk is full: the reply comes on
    # the control connection.
    with ftp.transfercmd("STOR big.bin") as data:
        try:
            data.sendall(payload())
        except OSError:
            pass
    with pytest.raises(ftplib.error_temp) as refused:
        ftp.voidresp()
    assert str(refused.value).startswith("452 "), refused.value
    ftp.quit()


def test_ftp_upload_gets_452(full_disk):
    ftp_upload_onto_full_disk(full_disk.ports["ftp"], "alice", PASSWORD)
    kept_part(full_disk, "big.bin")


def test_sftp_upload_fails_and_is_logged_as_failed(full_disk, tmp_path):
    source = tmp_path / "big.bin"
    source.write_bytes(payload())
    result = subprocess.run(
        ["sshpass", "-p", PASSWORD, "sftp", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=no", "-P",
         str(full_disk.ports["sftp"]), "-b", "-", "alice@127.0.0.1"],
        input=f"put {source} /big.bin\n", capture_output=True, text=True, timeout=60)
    assert result.returncode != 0
    assert "big.bin" in result.stderr, result.stderr
    assert wait_for(lambda: "File receive failed, transferred" in full_disk.domain_log())
    log = full_disk.domain_log()
    assert "File received successful" not in log, log
    assert "write failed: no space left on the server's disk." in log, log
    kept_part(full_disk, "big.bin")


def web_session(server):
    sid = hashlib.sha256(os.urandom(16)).hexdigest()
    server.path(f"session/{sid}.lua").write_text(
        "_SESSION['username']=[[alice]]\n_SESSION['currentpath']=[[/]]\n")
    return sid


def web_upload(server, sid, local, *headers):
    return subprocess.run(
        ["curl", "-sS", "--max-time", "60", "-b", f"UID={sid}", "-F", f"files=@{local}",
         "-H", f"Referer: {server.url('/upload.html')}", *headers, "-w", "\n%{http_code}",
         server.url("/upload.html")],
        capture_output=True, text=True)


def test_web_upload_gets_507_is_logged_and_continues_later(full_disk, tmp_path):
    local = tmp_path / "big.bin"
    local.write_bytes(payload())
    sid = web_session(full_disk)
    result = web_upload(full_disk, sid, local)
    assert result.returncode == 0, result.stderr
    body, status = result.stdout.rsplit("\n", 1)
    assert status == "507", result.stdout
    answer = json.loads(body)
    assert answer["done"] is False
    assert "disk is full" in answer["message"]
    size = kept_part(full_disk, "big.bin")
    assert wait_for(lambda: "Upload of the file 'big.bin' failed: the disk is full; "
                    f"{size} bytes of it are stored." in full_disk.domain_log()), \
        full_disk.domain_log()
    assert "Uploaded the file 'big.bin'" not in full_disk.domain_log()

    # With room again the upload continues where it stopped, as the page's resume sends it.
    subprocess.run(["mount", "-o", f"remount,size={2 * UPLOAD}", str(full_disk.home)], check=True)
    rest = tmp_path / "rest" / "big.bin"
    rest.parent.mkdir()
    rest.write_bytes(payload()[size:])
    result = web_upload(full_disk, sid, rest, "-H", f"Range: bytes={size}-")
    assert result.stdout.endswith("\n200"), result.stdout
    assert (full_disk.home / "big.bin").read_bytes() == payload()


@pytest.mark.parametrize("width", WIDTHS)
def test_the_upload_page_says_the_disk_is_full(full_disk, browser, tmp_path, width):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, full_disk, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "listing")))
    page_ready(browser)
    local = tmp_path / "big.bin"
    local.write_bytes(payload())
    browser.find_element(By.ID, "uploadinput").send_keys(str(local))
    item = wait_until(browser, expected_conditions.presence_of_element_located(
        (By.CSS_SELECTOR, "#uploadlist li[data-name='big.bin']")))
    wait_until(browser, lambda d: "failed" in item.get_attribute("class").split(), timeout=60)
    assert "The server's disk is full, so the upload stopped." in item.text, item.text
    shots = os.environ.get("TULF_SCREENSHOTS")
    if shots:
        os.makedirs(shots, exist_ok=True)
        browser.save_screenshot(os.path.join(shots, f"full-disk-upload-{width}.png"))
    kept_part(full_disk, "big.bin")


def fill(folder):
    filler = os.open(folder / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        while os.write(filler, b"\0" * 512):
            pass
    except OSError:
        pass
    finally:
        os.close(filler)


@pytest.fixture
def full_session_folder(installation):
    """The web client's domain with the installation's session folders (the web client's and
    the administration site's) each on a small tmpfs that is full to its last block; an
    administrator, root."""
    folders = [installation.path("session"), installation.path("session_admin")]
    mounted_here = []
    try:
        for folder in folders:
            folder.mkdir(parents=True, exist_ok=True)
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs",
                                      str(folder)], capture_output=True, text=True)
            if mounted.returncode != 0:
                pytest.skip(f"no tmpfs can be mounted here: {mounted.stderr.strip()}")
            mounted_here.append(folder)
            fill(folder)
        home = installation.path("home")
        home.mkdir()
        port = free_port()
        write_domain(installation, [(HTTP, port)], {})
        write_user(installation, "alice", PASSWORD, home, "RWADLNMKFZU")
        digest = hashlib.sha256(b"root-secret").hexdigest()
        installation.path("Data/_ADMINISTRATOR/admins.xml").write_text(
            '<?xml version="1.0" ?>\n<ADMIN_ACCOUNTS><ADMIN><Admin_Name>root</Admin_Name>'
            f"<Password>{digest}</Password><Type>0</Type><Readonly>0</Readonly>"
            "<IsDomainAdmin>0</IsDomainAdmin><DomainList></DomainList><MyDirectory></MyDirectory>"
            "</ADMIN></ADMIN_ACCOUNTS>\n")
        install_site(installation)
        installation.started = installation.start()
        installation.follow({"http": port})
        assert wait_for(lambda: f"HTTP server starts listening on port {port}."
                        in installation.logs(f"Domains/{DOMAIN}"))
        installation.url = lambda path: f"http://127.0.0.1:{port}{path}"
        yield installation
    finally:
        installation.stop()
        for folder in mounted_here:
            subprocess.run(["umount", "-l", str(folder)], capture_output=True)


DISK_FULL_SIGN_IN = ("The session could not be started: the server's disk is full. Try again "
                     "later, or tell the server's administrator.")


def test_the_start_says_which_folders_a_sign_in_cannot_be_stored_in(full_session_folder):
    said = full_session_folder.started.stdout
    for folder, who in (("session", "the web client"), ("session_admin", "the administration site")):
        assert (f"TULM ERROR: The server cannot write in {full_session_folder.path(folder)}: No "
                f"space left on device. Sign-ins to {who} fail until it can.") in said, said
    assert "The server cannot write in" in full_session_folder.logs("System")


@pytest.mark.parametrize("width", WIDTHS)
def test_an_administrators_sign_in_says_when_its_session_cannot_be_stored(full_session_folder,
                                                                         browser, width):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    browser.set_window_size(*WIDTHS[width])
    browser.get(f"http://127.0.0.1:{full_session_folder.admin_port}/login.html")
    name = wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "username")))
    name.send_keys("root")
    browser.find_element(By.ID, "password").send_keys("root-secret")
    browser.find_element(By.ID, "login").click()
    message = wait_until(browser, expected_conditions.visibility_of_element_located(
        (By.ID, "message")), timeout=30)
    assert wait_for(lambda: message.text == "The session could not be started: the server's disk "
                    "is full. Make room there (the console of the server names the folder), then "
                    "sign in again."), message.text
    assert not browser.get_cookie("ADMINID")
    shots = os.environ.get("TULF_SCREENSHOTS")
    if shots:
        os.makedirs(shots, exist_ok=True)
        browser.save_screenshot(os.path.join(shots, f"full-disk-admin-sign-in-{width}.png"))
    assert wait_for(lambda: "The session of administrator 'root' could not be stored in "
                    f"{full_session_folder.path('session_admin')}: No space left on device."
                    in full_session_folder.logs("Admin"))


@pytest.mark.parametrize("width", WIDTHS)
def test_a_sign_in_says_when_its_session_cannot_be_stored(full_session_folder, browser, width):
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, full_session_folder, PASSWORD)
    message = wait_until(browser, expected_conditions.visibility_of_element_located(
        (By.ID, "message")), timeout=30)
    assert message.text == DISK_FULL_SIGN_IN, message.text
    # The form stays, with the name typed.
    assert browser.find_element(By.ID, "username").get_attribute("value") == "alice"
    shots = os.environ.get("TULF_SCREENSHOTS")
    if shots:
        os.makedirs(shots, exist_ok=True)
        browser.save_screenshot(os.path.join(shots, f"full-disk-sign-in-{width}.png"))
    assert not [path.name for path in full_session_folder.path("session").glob("*.lua*")]
    assert wait_for(lambda: "The session of user alice could not be stored in "
                    f"{full_session_folder.path('session')}: No space left on device."
                    in full_session_folder.logs(f"Domains/{DOMAIN}"))


def test_log_lines_a_full_disk_keeps_out_are_said_on_the_console_and_counted(installation,
                                                                            tmp_path):
    """The Log folder on a full tmpfs: the daemon's console (a service manager's journal) names
    each log file it cannot write; with room again, the next line of a log says how many of its
    lines were lost."""
    logs = installation.path("Log")
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k,mode=0755", "tmpfs",
                              str(logs)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {mounted.stderr.strip()}")
    try:
        fill(logs)
        port = free_port()
        write_domain(installation, [(FTP, port)], {})
        home = installation.path("home")
        home.mkdir()
        write_user(installation, "alice", PASSWORD, home, "RL")
        console = tmp_path / "console.log"
        with open(console, "w") as output:
            started = subprocess.run([str(DAEMON)], cwd=installation.root, stdout=output,
                                     stderr=subprocess.STDOUT, timeout=30)
        assert started.returncode == 0, console.read_text()
        installation.pid = wait_for(installation.read_pid)
        assert installation.pid
        assert (f"TULM ERROR: The server cannot write in {logs}: No space left on device. Log "
                "lines are lost until it can.") in console.read_text()
        system = re.compile(r"TULM ERROR: The log file " + re.escape(str(logs)) +
                            r"/System/\S+ cannot be written: No space left on device\. Its lines "
                            r"are lost until it can be written again\.")
        assert wait_for(lambda: system.search(console.read_text())), console.read_text()

        def ftp_login():
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", port, timeout=30)
            ftp.login("alice", PASSWORD)
            ftp.quit()

        ftp_login()
        domain = re.compile(r"The log file \S+/Domains/" + DOMAIN + r"/\S+ cannot be written")
        assert wait_for(lambda: domain.search(console.read_text())), console.read_text()
        (logs / "filler").unlink()
        ftp_login()
        counted = re.compile(r"\d+ lines of this log could not be written before this one: No "
                             r"space left on device\.")
        assert wait_for(lambda: counted.search(installation.logs(f"Domains/{DOMAIN}"))), \
            installation.logs(f"Domains/{DOMAIN}")
        assert wait_for(lambda: f"The log file {logs}/Domains/{DOMAIN}/" in console.read_text()
                        and "is written again." in console.read_text())
    finally:
        installation.stop()
        subprocess.run(["umount", "-l", str(logs)], capture_output=True)
