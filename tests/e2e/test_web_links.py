"""Web links end to end: a user makes a link on the links page in headless Chromium, curl
downloads through it; a password link shows the password page; a link with one download left
serves one download, also when two start together; a shared folder lists its files. A
screenshot of the page is kept when a test fails."""

import subprocess
import threading
import urllib.parse

import pytest

from conftest import wait_for
from test_ftp_control import DOMAIN
from test_web_client import PASSWORD, WIDTHS, browser, log_in, start_web_client, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402

EXCEEDED = "<h3>This weblink exceeded the download limitation</h3>"


@pytest.fixture
def link_server(installation):
    """The web client's domain with web links and upload links switched on."""
    return start_web_client(installation, {"Enable_WebLink": 1, "Enable_UploadLink": 1})


def curl(url, *extra):
    return subprocess.run(["curl", "-sS", "--max-time", "20", *extra, url],
                          capture_output=True, check=True).stdout


def row_of(driver, name):
    for row in driver.find_elements(By.CSS_SELECTOR, "#links tbody tr"):
        if row.find_element(By.CSS_SELECTOR, ".name").text == name:
            return row
    raise AssertionError(f"no row for {name}")


def make_link(driver, server, name):
    driver.get(server.url("/links.html"))
    wait_until(driver, expected_conditions.presence_of_element_located((By.ID, "links")))
    row_of(driver, name).find_element(By.CSS_SELECTOR, "button.make").click()
    wait_until(driver, lambda d: row_of(d, name).find_elements(By.CSS_SELECTOR, "a.weblink"))
    return row_of(driver, name).find_element(By.CSS_SELECTOR, "a.weblink").get_attribute("href")


def change_link(driver, name, count="", password=""):
    form = row_of(driver, name).find_element(By.CSS_SELECTOR, "form.change")
    field = form.find_element(By.NAME, "count")
    field.clear()
    field.send_keys(count)
    form.find_element(By.NAME, "password").send_keys(password)
    form.find_element(By.CSS_SELECTOR, "button").click()
    wait_until(driver, expected_conditions.presence_of_element_located((By.ID, "links")))


def test_a_user_shares_a_file_and_curl_downloads_it(link_server, browser):
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "linkspage")))
    browser.find_element(By.ID, "linkspage").click()
    address = make_link(browser, link_server, "report.pdf")
    assert curl(address) == b"%PDF" * 1000
    # The link file is the owner's alone.
    links = link_server.path("Data/_WEBLINK")
    assert links.stat().st_mode & 0o777 == 0o700
    files = list(links.iterdir())
    assert [f.stat().st_mode & 0o777 for f in files] == [0o600]
    # So are the web session files, which name the user and his folders.
    sessions = link_server.path("session")
    assert sessions.stat().st_mode & 0o777 == 0o700
    assert {f.stat().st_mode & 0o777 for f in sessions.iterdir()} == {0o600}

    # One download left: one of two parallel downloads gets the file.
    change_link(browser, "report.pdf", count="1")
    assert row_of(browser, "report.pdf").find_element(By.CSS_SELECTOR, ".count").text == "1"
    # The long address wraps: nothing is wider than the window, on a phone too.
    for width, height in WIDTHS.values():
        browser.set_window_size(width, height)
        assert browser.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth"), width
    answers = []
    threads = [threading.Thread(target=lambda: answers.append(curl(address))) for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sorted(answers, key=len) == [EXCEEDED.encode(), b"%PDF" * 1000]
    assert curl(address) == EXCEEDED.encode()

    # Removing the link ends it.
    row_of(browser, "report.pdf").find_element(By.CSS_SELECTOR, "button.remove").click()
    wait_until(browser, lambda d: row_of(d, "report.pdf").find_elements(By.CSS_SELECTOR,
                                                                           "button.make"))
    assert curl(address) == b"<h3>The weblink url does not exist</h3>"


def test_a_password_link_asks_for_its_password(link_server, browser):
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "linkspage")))
    address = make_link(browser, link_server, "report.pdf")
    change_link(browser, "report.pdf", password="open sesame")
    page = curl(address).decode()
    assert 'id="password"' in page

    browser.get(address)
    field = wait_until(browser, expected_conditions.presence_of_element_located((By.ID,
                                                                                 "password")))
    field.send_keys("wrong")
    browser.find_element(By.ID, "download").click()
    message = wait_until(browser, expected_conditions.visibility_of_element_located(
        (By.ID, "message")))
    assert message.text == "Wrong password."
    assert curl(address + "&password=" + urllib.parse.quote("open sesame")) == b"%PDF" * 1000


def test_a_shared_folder_lists_its_files(link_server, browser):
    docs = link_server.path("home/docs")
    (docs / "a b.txt").write_text("first\n")
    (docs / ".hidden").write_text("hidden\n")
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "linkspage")))
    address = make_link(browser, link_server, "docs")
    browser.get(address)
    names = wait_until(browser, lambda d: d.find_elements(By.CSS_SELECTOR, "#listing .name"))
    assert [n.text for n in names] == ["a b.txt"]
    assert curl(names[0].get_attribute("href")) == b"first\n"


def test_old_link_files_answer_only_the_domain_whose_user_made_them(installation):
    """Link files of an older installation are imported without domain or owner. A link is
    served only where a user of the domain made it (its id is the digest of domain, user, path
    and server password); a file placed under a made-up id serves nothing."""
    import hashlib
    home = installation.path("home")
    home.mkdir(parents=True)
    (home / "old.txt").write_text("old link\n")
    target = str(home / "old.txt")
    installation.path("Data/settings.xml").write_text(
        '<?xml version="1.0" ?>\n<TulmFtpServer><ServerPassword>pepper</ServerPassword>'
        "</TulmFtpServer>\n")
    made = hashlib.md5(f"{DOMAIN}alice{target}pepper".encode()).hexdigest()
    foreign = hashlib.md5(f"otherdomainbob{target}pepper".encode()).hexdigest()
    links = installation.path("Data/_WEBLINK")
    links.mkdir(parents=True)
    for link_id in (made, foreign):
        (links / link_id).write_bytes(target.encode() + b"\r\n-1\r\n-1\r\n")
    server = start_web_client(installation, {"Enable_WebLink": 1})
    base = server.url("/?download&weblink=")
    assert curl(base + foreign) == b"<h3>The weblink url does not exist</h3>"
    assert curl(base + made) == b"old link\n"
    rows = subprocess.run(["sqlite3", str(server.path("Data/bookmark_db")),
                           "select f_weblink, f_domain, f_username from tulf_weblink "
                           "order by f_weblink"], capture_output=True, text=True,
                          check=True).stdout.split()
    assert sorted(rows) == sorted([f"{made}|{DOMAIN}|alice", f"{foreign}|<UNKNOWN>|<UNKNOWN>"])


LINK_FILE_CASES = [
    # name, lines after the path, answer (None: the file itself)
    ("as made", "-1\r\n-1\r\n", None),
    ("used up", "0\r\n-1\r\n", EXCEEDED.encode()),
    ("count half written", "1", b"<h3>This weblink has expired</h3>"),
    ("count unreadable", "x\r\n-1\r\n", EXCEEDED.encode()),
    ("expired", "-1\r\n1000\r\n", b"<h3>This weblink has expired</h3>"),
    ("expiry unreadable", "-1\r\n17zz\r\n", b"<h3>This weblink has expired</h3>"),
    ("password", "-1\r\n-1\r\nsecret", 'id="password"'.encode()),
]


def test_link_files_answer_by_their_contents(installation):
    """Link files as a crash or an older version may leave them: a damaged count or expiry
    closes the link instead of opening it wider."""
    import hashlib
    home = installation.path("home")
    home.mkdir(parents=True)
    installation.path("Data/settings.xml").write_text(
        '<?xml version="1.0" ?>\n<TulmFtpServer><ServerPassword>pepper</ServerPassword>'
        "</TulmFtpServer>\n")
    links = installation.path("Data/_WEBLINK")
    links.mkdir(parents=True)
    ids = {}
    for index, (name, rest, _) in enumerate(LINK_FILE_CASES):
        target = home / f"file{index}.txt"
        target.write_text(f"contents {index}\n")
        ids[name] = hashlib.md5(f"{DOMAIN}alice{target}pepper".encode()).hexdigest()
        (links / ids[name]).write_bytes(str(target).encode() + b"\r\n" + rest.encode())
    server = start_web_client(installation, {"Enable_WebLink": 1})
    base = server.url("/?download&weblink=")
    for index, (name, _, answer) in enumerate(LINK_FILE_CASES):
        got = curl(base + ids[name])
        if answer is None:
            assert got == f"contents {index}\n".encode(), name
        elif answer.startswith(b"id="):
            assert answer in got, name
        else:
            assert got == answer, name
    # A file grown to the size bound is not read: no downloads left.
    made = links / ids["as made"]
    made.write_bytes(made.read_bytes() + b"p" * 10240)
    assert curl(base + ids["as made"]) == EXCEEDED.encode()
    # Ids that are not 32 lower-case hexadecimal digits are refused before any look-up.
    for bad in (ids["as made"][:31], ids["as made"] + "0", ids["as made"].upper(),
                "'" + ids["as made"][1:]):
        result = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                                 "--max-time", "20", base + urllib.parse.quote(bad, safe="")],
                                capture_output=True, text=True)
        assert result.stdout in ("404", "000"), bad


def link_count(link_file):
    return link_file.read_bytes().split(b"\r\n")[1]


def test_a_link_download_is_a_session_with_its_own_log_and_event(installation, browser):
    """A web-link download is listed as a session of "<WEBLINK>", can be kicked, logs as that
    session and raises its event with the link's id; a file missing from a shared folder uses
    up no download."""
    import hashlib
    import re
    import time
    import types
    from test_events import WEB_EVENTS, audit_rows, event_file
    from test_web_admin import write_admins
    from test_web_admin import log_in as admin_log_in
    from test_web_admin import logged_in_as
    from test_web_admin_sessions import session_ids

    home = installation.path("home")
    shared = home / "shared"
    shared.mkdir(parents=True)
    (shared / "small.txt").write_bytes(b"small\n")
    (home / "big.bin").write_bytes(b"b" * (4 * 1024 * 1024))
    installation.path("Data/settings.xml").write_text(
        '<?xml version="1.0" ?>\n<TulmFtpServer><ServerPassword>pepper</ServerPassword>'
        "<AuditDatabaseEnable>1</AuditDatabaseEnable></TulmFtpServer>\n")
    links = installation.path("Data/_WEBLINK")
    links.mkdir(parents=True)
    ids = {}
    for name, target, count in (("folder", shared, 2), ("big", home / "big.bin", -1)):
        ids[name] = hashlib.md5(f"{DOMAIN}alice{target}pepper".encode()).hexdigest()
        (links / ids[name]).write_bytes(f"{target}\r\n{count}\r\n-1\r\n".encode())
    event_log = installation.path("web-events.log")
    installation.path(f"Data/{DOMAIN}").mkdir(parents=True, exist_ok=True)
    installation.path(f"Data/{DOMAIN}/webevents.xml").write_text(event_file(
        "WEB_EVENT", WEB_EVENTS, {
            "OnFileDownloaded": {"Enable_LogFile": 1, "Log_FileName": event_log,
                                 "Log_Text": "%Name %FileName %WebLink %IP %Domain"}}))
    write_admins(installation)
    server = start_web_client(installation, {"Enable_WebLink": 1,
                                             "Per_Session_Max_Download_Speed": 100})
    base = server.url("/?download&weblink=")
    domain_log = f"Domains/{DOMAIN}"

    # A name the folder does not hold: 404, and the link keeps its two downloads.
    missing = subprocess.run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}",
                              "--max-time", "20", base + ids["folder"] + "&realfilename=none.txt"],
                             capture_output=True, text=True)
    assert missing.stdout in ("404", "000")
    assert link_count(links / ids["folder"]) == b"2"
    assert "Downloaded the file ''" not in server.logs(domain_log)

    assert curl(base + ids["folder"] + "&realfilename=small.txt") == b"small\n"
    assert link_count(links / ids["folder"]) == b"1"
    assert wait_for(lambda: event_log.exists() and event_log.read_bytes())
    assert event_log.read_bytes() == (
        f"<WEBLINK> small.txt {ids['folder']} 127.0.0.1 {DOMAIN}\r\n".encode())
    # Log lines reach the file a little later.
    assert wait_for(lambda: "downloaded the file 'small.txt'" in server.logs(domain_log))
    logs = server.logs(domain_log)
    started = re.search(r"\((\d{7})\) Client 127\.0\.0\.1 started downloading file 'small\.txt'",
                        logs)
    done = re.search(r"\((\d{7})\) Client 127\.0\.0\.1 downloaded the file 'small\.txt'", logs)
    assert started and done, logs
    assert started.group(1) == done.group(1) != "0000000"
    assert wait_for(lambda: any(row[0] == DOMAIN and row[2] == 8 and row[4] == "small.txt"
                                for row in audit_rows(server)))

    # A paced download is listed while it runs and ends when the administrator kicks it.
    download = subprocess.Popen(["curl", "-sS", "--max-time", "120", "-o", "/dev/null",
                                 base + ids["big"]], stderr=subprocess.DEVNULL)
    try:
        admin = types.SimpleNamespace(
            url=lambda path: f"http://127.0.0.1:{server.admin_port}{path}")
        admin_log_in(browser, admin, "root")
        assert logged_in_as(browser, "root")
        browser.get(admin.url(f"/sessions.html?domain={DOMAIN}"))
        wait_until(browser, lambda d: session_ids(d, "<WEBLINK>"), timeout=30)
        session = session_ids(browser, "<WEBLINK>")[0]
        browser.find_element(By.ID, f"kick-{session}").click()
        started_at = time.monotonic()
        assert download.wait(timeout=30) != 0
        assert time.monotonic() - started_at < 20
    finally:
        if download.poll() is None:
            download.kill()
            download.wait()
