"""Web links end to end: a user makes a link on the links page in headless Chromium, curl
downloads through it; a password link shows the password page; a link with one download left
serves one download, also when two start together; a shared folder lists its files; links kept
while sharing is off, and links a full disk cannot take, are said as they are. A screenshot of
the page is kept when a test fails."""

import re
import shutil
import subprocess
import threading
import time
import urllib.parse

import pytest

from conftest import wait_for
from test_ftp_control import DOMAIN, FTP, write_domain
from test_web_client import HTTP, PASSWORD, WIDTHS, browser, chromium, log_in, press, replaced, start_web_client, wait_until  # noqa: F401
from test_web_files import keep_screenshot, menu_action, open_folder
from web_files_support import keep_screens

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


def gone(url):
    """True when the address answers as a link that does not exist: a 404 with the web
    client's page, which holds the sentence scripts look for."""
    answer = subprocess.run(["curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", url],
                            capture_output=True, check=True).stdout
    body, _, status = answer.rpartition(b"\n")
    return (status == b"404" and b"The weblink url does not exist" in body
            and b'href="/css/style.css"' in body)


def share(driver, server, name, folder="/", action="share"):
    """The address the file manager hands out for a download link (share) or an upload link
    (uploadlink) of an item."""
    open_folder(driver, server, folder)
    menu_action(driver, name, action)
    url = wait_until(driver, expected_conditions.visibility_of_element_located((By.ID, "shareurl")))
    address = url.get_attribute("value")
    driver.find_element(By.CSS_SELECTOR, "#share button.primary").click()
    return address


def make_link(driver, server, name, folder="/"):
    return share(driver, server, name, folder)


def open_links(driver, server):
    driver.get(server.url("/links.html"))
    return wait_until(driver, expected_conditions.presence_of_element_located((By.ID, "links")))


def card(driver, path, kind="download"):
    return wait_until(driver, expected_conditions.presence_of_element_located(
        (By.CSS_SELECTOR, f"article.link[data-path='{path}'][data-kind='{kind}']")))


def fact(driver, path, name, kind="download"):
    return card(driver, path, kind).find_element(By.CSS_SELECTOR, f"dd.{name}").text


def change_link(driver, path, count=None, password=None, expiry=None, kind="download",
                nopassword=False, as_text=False):
    """Fills only the fields given, as a person changing one thing would, and saves."""
    form = card(driver, path, kind).find_element(By.CSS_SELECTOR, "form.change")
    if count is not None:
        field = form.find_element(By.NAME, "count")
        field.clear()
        field.send_keys(count)
    if password is not None:
        form.find_element(By.NAME, "password").send_keys(password)
    if nopassword:
        form.find_element(By.NAME, "nopassword").click()
    if expiry is not None:
        # The date field takes typed digits in the browser's order; set the value the way the
        # picker does. as_text sends what the browser itself would not let through, to see
        # the server refuse it.
        field = form.find_element(By.NAME, "expiry")
        driver.execute_script("arguments[0].type = arguments[1] ? 'text' : 'date';"
                              "arguments[0].value = arguments[2];", field, as_text, expiry)
    form.find_element(By.CSS_SELECTOR, "button.save").click()
    # The answer is a new page; the message of the old one must not be taken for it.
    wait_until(driver, replaced(form))
    return wait_until(driver, expected_conditions.visibility_of_element_located((By.ID, "message")))


def remove_link(driver, path, kind="download"):
    shown = card(driver, path, kind)
    shown.find_element(By.CSS_SELECTOR, "button.remove").click()
    wait_until(driver, expected_conditions.alert_is_present()).accept()
    wait_until(driver, replaced(shown))
    return wait_until(driver, expected_conditions.visibility_of_element_located((By.ID, "message")))


def test_a_user_shares_a_file_and_curl_downloads_it(link_server, browser):
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "linkspage")))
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
    open_links(browser, link_server)
    change_link(browser, "/report.pdf", count="1")
    assert fact(browser, "/report.pdf", "count") == "1"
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

    # Removing the link ends it, and whoever follows it sees so on a page of the site's look.
    remove_link(browser, "/report.pdf")
    assert not browser.find_elements(By.CSS_SELECTOR, "article.link")
    assert gone(address)
    browser.get(address)
    heading = wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "message")))
    assert heading.text == "The weblink url does not exist"
    assert "ask them for a new link" in browser.find_element(By.TAG_NAME, "main").text
    assert browser.find_element(By.CSS_SELECTOR, "main.card").value_of_css_property(
        "background-color") == "rgba(255, 255, 255, 1)"
    for width, height in WIDTHS.values():
        browser.set_window_size(width, height)
        assert browser.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth"), width
    keep_screenshot(browser, "link-gone")


def test_a_password_link_asks_for_its_password(link_server, browser):
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "linkspage")))
    address = make_link(browser, link_server, "report.pdf")
    open_links(browser, link_server)
    change_link(browser, "/report.pdf", password="open sesame")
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

    # After a wrong password the link's checks come a second apart, however many guesses
    # arrive together (here fewer than the address's anti-hammer block); the right password
    # still gets through: a stranger's guessing delays the link but never locks it.
    answers = []
    guesses = [threading.Thread(target=lambda n=n: answers.append(
        curl(address + f"&password=guess{n}"))) for n in range(3)]
    started = time.monotonic()
    for guess in guesses:
        guess.start()
    for guess in guesses:
        guess.join()
    assert time.monotonic() - started >= 2.0
    assert len(answers) == 3 and all(b'id="password"' in answer for answer in answers)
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


def test_a_link_in_a_sub_folder_is_listed_protected_changed_and_revoked(link_server, browser):
    deep = link_server.path("home/docs/deep")
    deep.mkdir()
    (deep / "plan.txt").write_text("the plan\n")
    path = "/docs/deep/plan.txt"
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "linkspage")))
    address = share(browser, link_server, "plan.txt", "/docs/deep")
    assert curl(address) == b"the plan\n"

    # The Links page lists it with its address, password state, expiry and downloads left.
    open_links(browser, link_server)
    shown = card(browser, path).find_element(By.CSS_SELECTOR, "input.address")
    assert shown.get_attribute("value") == address
    assert [fact(browser, path, name) for name in ("password", "expiry", "count")] == \
        ["none", "never", "unlimited"]

    # Protected and limited; then only the count changes: the password and expiry stay.
    change_link(browser, path, count="5", password="pw one", expiry="2099-12-31")
    assert [fact(browser, path, name) for name in ("password", "expiry", "count")] == \
        ["set", "2099-12-31 23:59", "5"]
    message = change_link(browser, path, count="3")
    assert "changed" in message.text
    assert [fact(browser, path, name) for name in ("password", "expiry", "count")] == \
        ["set", "2099-12-31 23:59", "3"]
    assert b'id="password"' in curl(address)
    assert curl(address + "&password=" + urllib.parse.quote("pw one")) == b"the plan\n"
    open_links(browser, link_server)
    assert fact(browser, path, "count") == "2"
    keep_screenshot(browser, "links")

    # An expiry that is not a date, or a day gone by, is refused with a reason; nothing changes.
    for text, reason in (("next week", "must be a date"), ("2001-02-03", "has passed"),
                         ("2031-02-30", "no such day")):
        message = change_link(browser, path, expiry=text, as_text=True)
        assert reason in message.text, text
        assert "error" in message.get_attribute("class")
        assert fact(browser, path, "expiry") == "2099-12-31 23:59"

    # The password can be taken off on purpose.
    change_link(browser, path, nopassword=True)
    assert fact(browser, path, "password") == "none"
    assert fact(browser, path, "count") == "2"
    assert curl(address) == b"the plan\n"

    # Revoked from the Links page: the address stops working.
    remove_link(browser, path)
    assert not browser.find_elements(By.CSS_SELECTOR, "article.link")
    assert gone(address)

    # "Stop sharing" in the file manager ends a link as well.
    address = share(browser, link_server, "plan.txt", "/docs/deep")
    wait_until(browser, expected_conditions.presence_of_element_located(
        (By.CSS_SELECTOR, "#listing tr.shared[data-name='plan.txt']")))
    menu_action(browser, "plan.txt", "unshare")
    wait_until(browser, expected_conditions.alert_is_present()).accept()
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.ID, "message"), "Stopped sharing plan.txt"))
    assert gone(address)
    open_links(browser, link_server)
    assert browser.find_element(By.ID, "nolinks").is_displayed()


def upload(address, local, referer):
    return subprocess.run(["curl", "-sS", "--max-time", "20", "-F", f"files=@{local}",
                           "-H", f"Referer: {referer}", address], capture_output=True)


def test_a_guest_uploads_through_the_handed_out_address(link_server, browser, tmp_path):
    inbox = link_server.path("home/docs/inbox")
    inbox.mkdir()
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "linkspage")))
    address = share(browser, link_server, "inbox", "/docs", action="uploadlink")
    assert re.fullmatch(r"http://127\.0\.0\.1:\d+/uploadlink\.html\?UID=[0-9a-f]{32}", address)
    # The owner copies it and is told so.
    menu_action(browser, "inbox", "uploadlink")
    wait_until(browser, expected_conditions.visibility_of_element_located((By.ID, "sharecopy"))).click()
    wait_until(browser, expected_conditions.text_to_be_present_in_element((By.ID, "sharecopied"),
                                                                         "Copied"))
    browser.find_element(By.CSS_SELECTOR, "#share button.primary").click()

    # The owner sees the address, the password and the expiry on the Links page, and sets both.
    open_links(browser, link_server)
    path = "/docs/inbox"
    assert card(browser, path, "upload").find_element(
        By.CSS_SELECTOR, "input.address").get_attribute("value") == address
    change_link(browser, path, password="guest pass", expiry="2099-01-01", kind="upload")
    # The password shows only when asked.
    assert fact(browser, path, "password", "upload") == "set Show"
    card(browser, path, "upload").find_element(By.CSS_SELECTOR, "button.reveal").click()
    assert fact(browser, path, "password", "upload") == "guest pass Hide"
    assert fact(browser, path, "expiry", "upload") == "2099-01-01 23:59"

    # A guest without an account opens the address and uploads.
    browser.delete_all_cookies()
    browser.get(address)
    folder = wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "folder")))
    assert folder.text == "inbox"
    keep_screenshot(browser, "uploadlink")
    first = tmp_path / "from guest.txt"
    first.write_bytes(b"hello from a guest\n")
    browser.find_element(By.ID, "files-input").send_keys(str(first))
    browser.find_element(By.ID, "linkpassword").send_keys("wrong")
    browser.find_element(By.ID, "start").click()
    result = wait_until(browser, expected_conditions.visibility_of_element_located((By.ID, "result")))
    assert result.text.startswith("The file was not uploaded. The password was not accepted"), \
        result.text
    assert "Check the password" in browser.find_element(By.CSS_SELECTOR, "#chosen li.failed").text
    assert not (inbox / "from guest.txt").exists()

    browser.get(address)
    browser.find_element(By.ID, "linkpassword").send_keys("guest pass")
    browser.execute_script(DROP, ["dropped.txt"], ["dropped by a guest\n"])
    browser.find_element(By.ID, "files-input").send_keys(str(first))
    browser.find_element(By.ID, "start").click()
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.ID, "result"), "2 files were uploaded"))
    assert (inbox / "from guest.txt").read_bytes() == b"hello from a guest\n"
    assert (inbox / "dropped.txt").read_bytes() == b"dropped by a guest\n"
    assert browser.get_cookie("UID") is None

    # The address of the form used before reaches the same page, not the sign-in.
    browser.get(address.replace("/uploadlink.html", "/upload.html"))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "droparea")))
    assert browser.find_element(By.ID, "folder").text == "inbox"

    # An address that names no upload link says so.
    browser.get(address.replace("UID=", "UID=0"))
    assert "not valid" in wait_until(browser, expected_conditions.visibility_of_element_located(
        (By.ID, "message"))).text


def test_an_upload_link_that_takes_nothing_says_so(link_server, browser):
    inbox = link_server.path("home/docs/inbox")
    inbox.mkdir()
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "linkspage")))
    address = share(browser, link_server, "inbox", "/docs", action="uploadlink")
    browser.delete_all_cookies()
    browser.get(address)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "droparea")))
    # The folder goes while the guest's page is open.
    inbox.rmdir()
    browser.execute_script(DROP, ["one.txt", "two.txt"], ["one\n", "two\n"])
    browser.find_element(By.ID, "start").click()
    result = wait_until(browser, expected_conditions.visibility_of_element_located((By.ID, "result")))
    assert result.text == ("None of the 2 files was uploaded. The list says why for each. "
                           "Press Upload to try them again."), result.text
    rows = browser.find_elements(By.CSS_SELECTOR, "#chosen li.failed")
    assert len(rows) == 2
    assert all("cannot receive files now" in row.text for row in rows), [row.text for row in rows]
    assert browser.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")
    keep_screenshot(browser, "uploadlink-took-nothing")


DROP = """
const [names, contents] = arguments;
const transfer = new DataTransfer();
names.forEach((name, index) => transfer.items.add(new File([contents[index]], name)));
for (const type of ["dragenter", "dragover", "drop"]) {
  document.getElementById("droparea").dispatchEvent(
    new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
}
"""


def test_a_download_link_never_grants_upload(link_server, browser, tmp_path):
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "linkspage")))
    download = share(browser, link_server, "docs")
    upload_address = share(browser, link_server, "docs", action="uploadlink")
    download_id = download.split("weblink=")[1]
    upload_id = upload_address.split("UID=")[1]
    assert download_id != upload_id
    local = tmp_path / "intruder.txt"
    local.write_bytes(b"not welcome\n")
    origin = link_server.url("/uploadlink.html")
    refused = upload(link_server.url(f"/uploadlink.html?UID={download_id}"), local, origin)
    # Refused, and said so: an answer that tells the guest nothing of the link.
    assert refused.stdout == b'{"done":false,"code":""}', refused
    assert not link_server.path("home/docs/intruder.txt").exists()
    stored = upload(upload_address, local, origin)
    assert stored.returncode == 0 and b'"done":true' in stored.stdout, stored
    assert link_server.path("home/docs/intruder.txt").read_bytes() == b"not welcome\n"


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
    assert gone(base + foreign)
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


def test_a_link_whose_count_cannot_be_written_says_so(installation):
    """The link files on a disk that is full: a link with a count left cannot take the download
    off it, so the download does not start, and the answer says the server cannot count it now
    (a 503 to ask again), not that the link is gone. With room again it serves and counts."""
    import hashlib
    import shutil
    from test_full_disk_saves import fill_disk
    home = installation.path("home")
    home.mkdir(parents=True)
    target = home / "counted.txt"
    target.write_text("counted\n")
    installation.path("Data/settings.xml").write_text(
        '<?xml version="1.0" ?>\n<TulmFtpServer><ServerPassword>pepper</ServerPassword>'
        "</TulmFtpServer>\n")
    links = installation.path("Data/_WEBLINK")
    links.mkdir(parents=True)
    link_id = hashlib.md5(f"{DOMAIN}alice{target}pepper".encode()).hexdigest()
    (links / link_id).write_bytes(str(target).encode() + b"\r\n3\r\n-1\r\n")
    aside = installation.path("weblinks-before")
    shutil.copytree(links, aside)
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,mode=0700", "tmpfs",
                              str(links)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {mounted.stderr.strip()}")
    try:
        shutil.copytree(aside, links, dirs_exist_ok=True)
        server = start_web_client(installation, {"Enable_WebLink": 1})
        url = server.url(f"/?download&weblink={link_id}")
        fill_disk(links)
        answer = subprocess.run(["curl", "-sS", "--max-time", "20", "-D", "-", url],
                                capture_output=True, check=True).stdout.decode()
        assert answer.startswith("HTTP/1.0 503"), answer
        assert "Retry-After: 60" in answer
        assert "The server cannot count this download against the link now" in answer
        assert "does not exist" not in answer and "counted" not in answer.split("\r\n\r\n")[1]
        assert link_count(links / link_id) == b"3"

        (links / "filler").unlink()
        assert curl(url) == b"counted\n"
        assert link_count(links / link_id) == b"2"
    finally:
        installation.stop()
        subprocess.run(["umount", "-l", str(links)], capture_output=True)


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
        press(browser, (By.ID, f"kick-{session}"))
        started_at = time.monotonic()
        assert download.wait(timeout=30) != 0
        assert time.monotonic() - started_at < 20
    finally:
        if download.poll() is None:
            download.kill()
            download.wait()


def test_guesses_at_a_link_password_keep_waiting_only_at_their_own_address(installation, browser,
                                                                           tmp_path):
    # Without the anti-hammer block, so that one address can guess on and on.
    server = start_web_client(installation, {"Enable_WebLink": 1, "Enable_UploadLink": 1,
                                             "Anti_Hammer_Enable": 0})
    log_in(browser, server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "linkspage")))
    download = make_link(browser, server, "report.pdf")
    upload_address = share(browser, server, "docs", "/", action="uploadlink")
    open_links(browser, server)
    change_link(browser, "/report.pdf", password="open sesame")
    change_link(browser, "/docs", password="guest pass", kind="upload")
    referer = server.url("/uploadlink.html")
    local = tmp_path / "guest.txt"
    local.write_text("from a guest\n")

    def fetch(url, source):
        return subprocess.run(["curl", "-sS", "--max-time", "30", "--interface", source, url],
                              capture_output=True).stdout

    def send(password, source):
        return subprocess.run(
            ["curl", "-sS", "--max-time", "30", "--interface", source, "-F",
             f"files=@{local}", "-H", f"Referer: {referer}",
             f"{upload_address}&password={urllib.parse.quote(password)}"], capture_output=True)

    def crowd(guess, count):
        """count guesses at once; gives the list of those answered, which grows as they are."""
        answered = []
        threads = [threading.Thread(target=lambda n=n: (guess(n), answered.append(n)))
                   for n in range(count)]
        for thread in threads:
            thread.start()
        return threads, answered

    def established_from(source):
        output = subprocess.run(
            ["ss", "-Htn", "state", "established", f"( sport = :{server.ports['http']} )"],
            capture_output=True, text=True, check=True).stdout
        return sum(f"{source}:" in line.split()[-1] for line in output.splitlines())

    # A wrong password from an address, then a crowd of guesses from there, waiting their turns
    # a second apart; the right password from elsewhere meanwhile is not in that queue.
    rows = [
        ("web link", lambda n: fetch(f"{download}&password=guess{n}", "127.0.8.1"),
         lambda: fetch(f"{download}&password={urllib.parse.quote('open sesame')}",
                       "127.0.8.2") == b"%PDF" * 1000),
        ("upload link", lambda n: send(f"guess{n}", "127.0.9.1"),
         lambda: send("guest pass", "127.0.9.2").returncode == 0
         and server.path("home/docs/guest.txt").read_text() == "from a guest\n"),
    ]
    for name, guess, right in rows:
        guess(-1)
        guesser = "127.0.8.1" if name == "web link" else "127.0.9.1"
        started = time.monotonic()
        threads, answered = crowd(guess, 8)
        assert wait_for(lambda: established_from(guesser) == 8 - len(answered), timeout=30)
        right_started = time.monotonic()
        assert right(), name
        right_took = time.monotonic() - right_started
        pending = 8 - len(answered)
        for thread in threads:
            thread.join()
        spent = time.monotonic() - started
        print(f"\n{name}: the right password took {right_took:.2f} s while {pending} of 8 "
              f"guesses waited; the guesses took {spent:.1f} s")
        assert pending >= 4, name
        # Eight guesses after a wrong one are at least seven seconds apart in all.
        assert spent >= 7.0, name


def test_an_upload_link_that_takes_one_of_two_files_says_so(link_server, browser):
    """The guest's page counts what it says: one file of two stored, the other refused."""
    inbox = link_server.path("home/docs/inbox")
    inbox.mkdir()
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "linkspage")))
    address = share(browser, link_server, "inbox", "/docs", action="uploadlink")
    browser.delete_all_cookies()
    browser.get(address)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "droparea")))
    browser.execute_script(DROP, ["kept.txt", "tab\tbed.txt"], ["kept\n", "odd\n"])
    browser.find_element(By.ID, "start").click()
    result = wait_until(browser, expected_conditions.visibility_of_element_located((By.ID, "result")))
    assert result.text == ("1 of 2 files was uploaded. The list says why the other was not. "
                           "Press Upload to try it again."), result.text
    assert "A name cannot hold a line break, a tab or another control character." in \
        browser.find_element(By.CSS_SELECTOR, "#chosen li.failed").text
    assert sorted(path.name for path in inbox.iterdir()) == ["kept.txt"]
    keep_screens(browser, "uploadlink-one-of-two")


def sharing(server, web_links):
    """Restarts the daemon with sharing by download link switched on or off."""
    server.stop()
    write_domain(server, [(HTTP, server.ports["http"]), (FTP, server.ports["ftp"])],
                 {"Enable_WebLink": int(web_links), "Enable_UploadLink": 1})
    server.start()
    assert wait_for(lambda: f"HTTP server starts listening on port {server.ports['http']}."
                    in server.logs(f"Domains/{DOMAIN}"))


def test_links_hidden_while_sharing_is_off_are_told_of(link_server, browser):
    """A download link made while sharing was on is kept, and does not work, while sharing by
    download link is off: the Links page says so instead of leaving it out silently, and shows
    it again once sharing is back on."""
    server = link_server
    log_in(browser, server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "linkspage")))
    address = make_link(browser, server, "report.pdf")
    share(browser, server, "docs", action="uploadlink")
    sharing(server, False)
    browser.delete_all_cookies()
    log_in(browser, server, PASSWORD)
    open_links(browser, server)
    held = wait_until(browser, expected_conditions.visibility_of_element_located(
        (By.ID, "heldlinks")))
    assert held.text == ("You have 1 download link that is not shown while sharing by download "
                         "link is switched off on this server. It does not work meanwhile, and "
                         "comes back as it was when it is switched on again.")
    assert card(browser, "/docs", "upload")
    assert not browser.find_elements(By.CSS_SELECTOR, "article.link[data-kind='download']")
    keep_screens(browser, "links-held")
    assert curl(address) != b"%PDF" * 1000
    sharing(server, True)
    browser.delete_all_cookies()
    log_in(browser, server, PASSWORD)
    open_links(browser, server)
    assert card(browser, "/report.pdf", "download")
    assert not browser.find_element(By.ID, "heldlinks").is_displayed()
    assert curl(address) == b"%PDF" * 1000


def test_a_link_made_on_a_full_disk_says_the_disk_is_full(installation):
    """The links' files and their table are in Data: on a full disk the link is not made, and the
    answer says why; once there is room it is made."""
    from test_full_disk_saves import fill_disk
    from test_name_rule import web_api, web_session
    data = installation.path("Data")
    aside = installation.path("Data.before")
    data.rename(aside)
    data.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0755", "tmpfs",
                              str(data)], capture_output=True, text=True)
    if mounted.returncode != 0:
        data.rmdir()
        aside.rename(data)
        pytest.skip(f"no tmpfs can be mounted here: {mounted.stderr.strip()}")
    try:
        shutil.copytree(aside, data, dirs_exist_ok=True)
        server = start_web_client(installation, {"Enable_WebLink": 1, "Enable_UploadLink": 1})
        opener = web_session(server)
        fill_disk(data)
        for action, what in (("share", "link"), ("uploadlink", "upload link")):
            name = "report.pdf" if action == "share" else "docs"
            assert web_api(opener, server, action, name=name) == {
                "ok": False, "message": f"The {what} could not be made: the server's disk is "
                "full. Try again later, or tell the server's administrator."}, action
        (data / "filler").unlink()
        assert web_api(opener, server, "share", name="report.pdf")["ok"]
    finally:
        installation.stop()
        subprocess.run(["umount", "-l", str(data)], capture_output=True)
