"""Refusals that say why, on a domain with the default options. Setting file times and modes is
switched off by default: rclone's default copy and OpenSSH's "put -p" over SFTP, and MFMT over
FTP, read which and why, and the domain log names the option. An address the anti-hammer blocked
(five wrong passwords) is told so, and for how long, at every door: FTP, implicit FTPS, SFTP and
the web client."""

import ftplib
import hashlib
import logging
import os
import re
import shutil
import socket
import subprocess

import paramiko
import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, write_domain, write_user
from test_web_admin import shot, write_admins
from test_web_client import browser, chromium, install_site  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402

FTP, FTPS, HTTP, SFTP = 1, 2, 3, 5
PASSWORD = "e2e-refusal-secret"
LOG = f"Domains/{DOMAIN}"
TIMES_OFF = "Setting file times is turned off on this server."
SCREENS = {"desktop": (1280, 800), "phone": (390, 844)}


def every_door(installation, options, admins=False):
    """Every door of one domain with the options given, and carol with every right; with
    admins, the administrators of test_web_admin."""
    ports = {"ftp": free_port(), "ftps": free_port(), "sftp": free_port(), "http": free_port()}
    write_domain(installation, [(FTP, ports["ftp"]), (FTPS, ports["ftps"]),
                                (SFTP, ports["sftp"]), (HTTP, ports["http"])], options)
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "carol", PASSWORD, home, "RWADLNMKFZU", digest=hashlib.sha256)
    install_site(installation)
    if admins:
        write_admins(installation)
    installation.start()
    installation.follow(ports)
    assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {ports['sftp']}."
                    in installation.logs(LOG), timeout=60)
    installation.ports = ports
    installation.home = home
    return installation


@pytest.fixture
def server(installation):
    """Every door of one domain, nothing but the listeners set."""
    return every_door(installation, {})


# The third failed login blocks the address.
BLOCK_AT_THREE = {"Anti_Hammer_Login_Failed_Counts": 3}


def openssh_sftp(server, commands, cwd=None):
    return subprocess.run(
        ["sshpass", "-p", PASSWORD, "sftp", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=no", "-P",
         str(server.ports["sftp"]), "-b", "-", "carol@127.0.0.1"],
        input=commands, capture_output=True, text=True, timeout=60, cwd=cwd)


@pytest.mark.skipif(shutil.which("rclone") is None, reason="rclone is not installed")
def test_file_times_refused_by_default_say_why(server, tmp_path):
    source = tmp_path / "tree"
    source.mkdir()
    (source / "a.txt").write_bytes(b"alpha\n")
    obscured = subprocess.run(["rclone", "obscure", PASSWORD], capture_output=True, text=True,
                              check=True).stdout.strip()
    remote = f":sftp,host=127.0.0.1,port={server.ports['sftp']},user=carol,pass={obscured}:"
    # rclone as it comes: it sets the time of each file it copied. One try is enough to read.
    copy = subprocess.run(["rclone", "--config", str(tmp_path / "rclone.conf"), "--retries", "1",
                           "--low-level-retries", "1", "--contimeout", "20s", "copy",
                           str(source), remote + "copied"],
                          capture_output=True, text=True, timeout=120)
    # Its SFTP library words a refusal as not permitted by that code alone.
    assert copy.returncode != 0
    assert "SetModTime failed: permission denied" in copy.stderr, copy.stderr
    assert "SSH_FX_FAILURE" not in copy.stderr, copy.stderr
    assert (server.home / "copied" / "a.txt").read_bytes() == b"alpha\n"

    # A client that shows the server's text reads the whole reason.
    transport = paramiko.Transport(("127.0.0.1", server.ports["sftp"]))
    try:
        transport.connect(username="carol", password=PASSWORD)
        client = paramiko.SFTPClient.from_transport(transport)
        with pytest.raises(PermissionError, match=re.escape(TIMES_OFF)):
            client.utime("copied/a.txt", (1000000000, 1000000000))
    finally:
        transport.close()

    # OpenSSH keeps times and modes with "put -p": both are refused as not permitted.
    put = openssh_sftp(server, "put -p a.txt kept.txt\n", cwd=source)
    assert "remote fsetstat" in put.stderr and "Permission denied" in put.stderr, put.stderr
    assert (server.home / "kept.txt").read_bytes() == b"alpha\n"

    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", server.ports["ftp"], timeout=20)
        ftp.login("carol", PASSWORD)
        with pytest.raises(ftplib.error_perm, match=f"^550 Cannot MFMT. {re.escape(TIMES_OFF)}$"):
            ftp.sendcmd("MFMT 20200101000000 kept.txt")

    # The operator reads which option refused it, once for each session.
    times = "Setting file times was refused to user carol: the server option EnableMFMT is 0"
    modes = "Changing file modes was refused to user carol: the server option EnableChmod is 0"
    assert wait_for(lambda: server.logs(LOG).count(times) == 4, timeout=30), server.logs(LOG)
    assert server.logs(LOG).count(modes) == 1


def test_a_blocked_address_is_told_why_at_every_door(server, browser, tmp_path):
    for attempt in range(5):
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", server.ports["ftp"], timeout=20)
            with pytest.raises((ftplib.error_perm, EOFError, ConnectionError)):
                ftp.login("carol", "guess")
    assert wait_for(lambda: "IP address:127.0.0.1 is blocked for 120 seconds."
                    in server.logs(LOG))
    banned = re.compile(r"IP 127\.0\.0\.1 is banned temporarily\. Try again in (\d+) seconds\.")

    with pytest.raises(ftplib.error_temp) as refused:
        ftplib.FTP().connect("127.0.0.1", server.ports["ftp"], timeout=20)
    said = str(refused.value)
    assert said.startswith("421 Not logged in, ") and banned.search(said), said
    assert 0 < int(banned.search(said).group(1)) <= 120

    implicit = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{server.ports['ftps']}", "-quiet",
         "-ign_eof", "-crlf"],
        input="QUIT\n", capture_output=True, text=True, timeout=30)
    assert banned.search(implicit.stdout), (implicit.stdout, implicit.stderr)

    sftp = subprocess.run(
        ["sshpass", "-p", PASSWORD, "sftp", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=no", "-P",
         str(server.ports["sftp"]), "-b", "-", "carol@127.0.0.1"],
        input="pwd\n", capture_output=True, text=True, timeout=60)
    assert sftp.returncode != 0
    assert banned.search(sftp.stderr), sftp.stderr

    # The web client answers with its "Not now" page, drawn with the site's own style.
    url = f"http://127.0.0.1:{server.ports['http']}"
    page = subprocess.run(["curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}",
                           url + "/login.html"], capture_output=True, text=True)
    assert page.stdout.endswith("\n503"), page.stdout
    style = subprocess.run(["curl", "-sS", "--max-time", "20", "-o", os.devnull, "-w",
                            "%{http_code}", url + "/css/style.css"], capture_output=True, text=True)
    assert style.stdout == "200"
    # A session of the address that was signed in before is refused alike, before anything of
    # an upload reaches the disk.
    sid = hashlib.sha256(os.urandom(16)).hexdigest()
    server.path(f"session/{sid}.lua").write_text(
        "_SESSION['username']=[[carol]]\n_SESSION['currentpath']=[[/]]\n")
    local = tmp_path / "late.txt"
    local.write_bytes(b"x" * 100000)
    upload = subprocess.run(
        ["curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", "-b", f"UID={sid}",
         "-F", f"files=@{local}", "-H", f"Referer: {url}/upload.html", url + "/upload.html"],
        capture_output=True, text=True)
    assert upload.stdout.endswith("\n503") and "is blocked for" in upload.stdout, upload
    assert not (server.home / "late.txt").exists()
    for width, size in SCREENS.items():
        browser.set_window_size(*size)
        browser.get(url + "/login.html")
        text = browser.find_element(By.ID, "message").text
        assert re.search(r"Your address, 127\.0\.0\.1, is blocked for \d+ more seconds", text), text
        assert browser.find_element(By.TAG_NAME, "h1").text == "Not now"
        assert browser.execute_script(
            "return document.styleSheets.length > 0 && document.styleSheets[0].cssRules.length > 0")
        assert browser.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth")
        shot(browser, f"blocked-address-{width}")
        link = browser.find_element(By.ID, "back")
        assert link.text == "Try again"
        assert expected_conditions.element_to_be_clickable((By.ID, "back"))(browser)
    # Each door's refusal is in the domain log, which is written behind.
    for category, line in (("[04]", "421 Not logged in, IP 127.0.0.1 is banned temporarily. Try "
                                     "again in"),
                           ("[02]", "The reason is: The IP 127.0.0.1 is banned temporarily."),
                           ("[06]", "(0000000)  IP 127.0.0.1 is banned temporarily.")):
        pattern = re.escape(category) + ".*" + re.escape(line)
        assert wait_for(lambda: re.search(pattern, server.logs(LOG))), (line, server.logs(LOG))


def test_the_failed_login_that_starts_a_block_is_answered_as_a_failure(installation, caplog):
    """Three wrong passwords block the address: over SFTP the third is answered with the normal
    authentication failure, as the first two are, and the disconnect that follows says that the
    address is blocked, and for how long; the web client's sign-in answers its third as the
    others. (FTP: test_ftp_control's test_wrong_passwords_block_the_address.)"""
    server = every_door(installation, BLOCK_AT_THREE)
    caplog.set_level(logging.INFO, logger="paramiko.transport")
    for attempt in range(3):
        transport = paramiko.Transport(("127.0.0.1", server.ports["sftp"]))
        try:
            transport.start_client(timeout=20)
            with pytest.raises(paramiko.AuthenticationException):
                transport.auth_password("carol", "guess")
            # The disconnect of the block follows the answer.
            if attempt == 2:
                assert wait_for(lambda: not transport.is_active(), timeout=20)
        finally:
            transport.close()
    said = [record.getMessage() for record in caplog.records]
    assert said.count("Authentication (password) failed.") == 3, said
    assert any(re.search(r"Disconnect \(code \d+\): The IP 127\.0\.0\.1 is banned temporarily\. "
                         r"Try again in \d+ seconds\.", line) for line in said), said
    assert wait_for(lambda: "IP address:127.0.0.1 is blocked for 120 seconds."
                    in server.logs(LOG)), server.logs(LOG)


def test_the_web_sign_in_that_starts_a_block_is_answered_as_a_failure(installation):
    server = every_door(installation, BLOCK_AT_THREE)
    url = f"http://127.0.0.1:{server.ports['http']}/login.html"
    for attempt in range(3):
        page = subprocess.run(["curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}",
                               "-d", "username=carol&password=guess", url],
                              capture_output=True, text=True)
        assert page.stdout.endswith("\n200") and "Wrong user name or password." in page.stdout, \
            (attempt, page.stdout)
    page = subprocess.run(["curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", url],
                          capture_output=True, text=True)
    assert page.stdout.endswith("\n503") and "is blocked for" in page.stdout, page.stdout


def test_blocked_ftp_clients_are_closed_on_without_a_word_when_the_domain_says_so(
        installation, browser):
    """The domain's options page offers "Tell blocked FTP clients", ticked by default; unticked
    and saved, an FTP or implicit FTPS client whose address is blocked is closed on without a
    reply, and the domain log says why. SFTP and the web client are told all the same."""
    from test_web_admin import log_in as admin_log_in
    from test_web_admin import logged_in_as, message
    from test_web_admin_domains import open_group, submit

    server = every_door(installation, BLOCK_AT_THREE, admins=True)
    server.url = lambda path: f"http://127.0.0.1:{server.admin_port}{path}"
    for width, size in SCREENS.items():
        browser.set_window_size(*size)
        if width == "desktop":
            admin_log_in(browser, server, "root")
            assert logged_in_as(browser, "root")
        browser.get(server.url(f"/options.html?domain={DOMAIN}"))
        switch = open_group(browser, "o40")
        assert switch.find_element(By.XPATH, "..").text == "Tell blocked FTP clients"
        help_text = browser.find_element(By.ID, "o40-help").text
        assert "closed on without a word" in help_text, help_text
        browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", switch)
        assert browser.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth")
        shot(browser, f"tell-blocked-ftp-clients-{width}")
    assert switch.is_selected(), "telling is the default"
    switch.click()
    submit(browser, "save")
    assert message(browser, "Saved.").startswith("Saved.")
    browser.get(server.url(f"/options.html?domain={DOMAIN}"))
    assert not open_group(browser, "o40").is_selected()

    for attempt in range(3):
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", server.ports["ftp"], timeout=20)
            with pytest.raises(ftplib.error_perm, match="^530 "):
                ftp.login("carol", "guess")
    with socket.create_connection(("127.0.0.1", server.ports["ftp"]), timeout=20) as raw:
        assert raw.recv(1024) == b""
    implicit = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{server.ports['ftps']}", "-quiet"],
        input="", capture_output=True, text=True, timeout=30)
    assert "banned" not in implicit.stdout, implicit.stdout
    line = "(0000000) 421 Not logged in, IP 127.0.0.1 is banned temporarily."
    assert wait_for(lambda: line in server.logs(LOG)), server.logs(LOG)
    sftp = openssh_sftp(server, "pwd\n")
    assert "is banned temporarily. Try again in" in sftp.stderr, sftp.stderr
