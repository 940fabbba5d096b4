"""The web client's pages in headless Chromium against the running daemon: login, the home
folder listing, logout, the address block after wrong passwords (also for FTP), a failing page,
and the installation of the page trees. A screenshot of the page is kept when a test fails."""

import ftplib
import http.cookiejar
import re
import shutil
import subprocess
import tempfile
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from conftest import ROOT, free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user

selenium = pytest.importorskip("selenium")
from selenium import webdriver  # noqa: E402
from selenium.common.exceptions import (  # noqa: E402
    NoAlertPresentException,
    StaleElementReferenceException,
    WebDriverException,
)
from selenium.webdriver.chrome.service import Service as ChromeService  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

HTTP = 3
SITE = ROOT / "site"
PASSWORD = "wonderland"
WIDTHS = {"phone": (390, 844), "desktop": (1280, 900)}


def install_site(installation):
    for tree in ("webclient", "webadmin", "lua"):
        shutil.copytree(SITE / tree, installation.path(tree), dirs_exist_ok=True)


def start_web_client(installation, options=None, user_extra="", rights="RWADLNMKFZU"):
    """The domain with alice's home, the site trees and an HTTP and an FTP port, started;
    options are further domain options, user_extra further elements of alice's account,
    rights her rights at home."""
    ports = {"http": free_port(), "ftp": free_port()}
    write_domain(installation, [(HTTP, ports["http"]), (FTP, ports["ftp"])], {
        "Anti_Hammer_Enable": 1,
        "Anti_Hammer_Login_Failed_Counts": 5,
        "Anti_Hammer_Block_Time": 120,
        "Anti_Hammer_Interval": 120,
        "Anti_Hammer_Send_Message": 1,
        **(options or {}),
    })
    home = installation.path("home")
    (home / "docs").mkdir(parents=True)
    (home / "<b onclick=x>notes.txt").write_text("notes\n")
    (home / "report.pdf").write_bytes(b"%PDF" * 1000)
    (home / ".profile").write_text("hidden\n")
    write_user(installation, "alice", PASSWORD, home, rights, extra=user_extra)
    install_site(installation)
    installation.start()
    installation.follow(ports)
    assert wait_for(lambda: f"HTTP server starts listening on port {ports['http']}."
                    in installation.logs(f"Domains/{DOMAIN}"))
    installation.ports = ports
    installation.url = lambda path: f"http://127.0.0.1:{ports['http']}{path}"
    return installation


@pytest.fixture
def web_client(installation):
    return start_web_client(installation)


class Chromium:
    """One headless Chromium for a whole test file: starting and quitting one costs seconds,
    which on a small machine adds up over every browser test. Between tests it is brought back
    to a blank page, one window, no cookies and its first size; each test's server listens on
    ports of its own, so nothing a page stored is seen by the next test's pages. A browser that
    no longer answers is replaced."""

    def __init__(self):
        self.driver = None
        self.profile = None

    def start(self):
        self.profile = tempfile.mkdtemp(prefix="tulf-chromium-")
        options = webdriver.ChromeOptions()
        for argument in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage",
                         "--disable-gpu", f"--user-data-dir={self.profile}", "--no-first-run",
                         "--disable-background-networking", "--disable-component-update"):
            options.add_argument(argument)
        # The console is kept, so that a test can tell that the pages wrote no error there.
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        service = ChromeService(executable_path="/usr/bin/chromedriver")
        self.driver = webdriver.Chrome(options=options, service=service)
        self.driver.set_page_load_timeout(30)
        self.size = self.driver.get_window_size()

    def ready(self):
        if self.driver is None:
            self.start()
        return self.driver

    def reset(self):
        driver = self.driver
        try:
            try:
                driver.switch_to.alert.dismiss()
            except NoAlertPresentException:
                pass
            handles = driver.window_handles
            for handle in handles[1:]:
                driver.switch_to.window(handle)
                driver.close()
            driver.switch_to.window(handles[0])
            driver.get("about:blank")
            driver.execute_cdp_cmd("Network.clearBrowserCookies", {})
            driver.set_window_size(self.size["width"], self.size["height"])
        except WebDriverException:
            self.quit()

    def quit(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except WebDriverException:
                pass
            self.driver = None
        if self.profile is not None:
            shutil.rmtree(self.profile, ignore_errors=True)
            self.profile = None


@pytest.fixture(scope="module")
def chromium():
    shared = Chromium()
    yield shared
    shared.quit()


@pytest.fixture
def browser(request, installation, chromium):
    driver = chromium.ready()
    yield driver
    try:
        report = getattr(request.node, "report_call", None)
        if report is not None and report.failed:
            # Made with its parents: a failure may come before anything was written there.
            shots = installation.root / "screenshots"
            shots.mkdir(parents=True, exist_ok=True)
            shot = shots / f"{request.node.name}.png"
            driver.save_screenshot(str(shot))
            print(f"\nscreenshot of the failed page: {shot}")
    finally:
        chromium.reset()


def wait_until(driver, condition, timeout=15):
    # Pages redraw parts of themselves (menus that grow, lists that refresh): an element found a
    # moment before a redraw is looked for again rather than failing the wait.
    # A look at the page while a click's navigation replaces it is aborted by the browser, or
    # finds a node of the page that is going: the new page is looked at on the next round.
    def settled(current):
        try:
            return condition(current)
        except WebDriverException as error:
            if "aborted by navigation" in str(error) or "does not belong to the document" in str(error):
                return False
            raise

    return WebDriverWait(driver, timeout, ignored_exceptions=(StaleElementReferenceException,)
                         ).until(settled)


def console_errors(driver):
    """The errors the pages wrote to the browser's console since the last look."""
    return [entry["message"] for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]


def page_ready(driver):
    """Waits until the page's scripts have run: a click before they set the page up is lost,
    or sends a form the script should have sent."""
    wait_until(driver, lambda d: d.execute_script("return document.readyState") == "complete")


def press(driver, locator, timeout=15):
    """Presses an element once it is shown and enabled. One drawn again between the find and the
    click is looked for once more; a second stale find is a page that keeps redrawing, a fault."""
    for attempt in (1, 2):
        element = wait_until(driver, expected_conditions.element_to_be_clickable(locator), timeout)
        try:
            element.click()
            return
        except StaleElementReferenceException:
            if attempt == 2:
                raise


def replaced(page):
    """True once the page element is gone. While a page is being replaced Chromium may report
    its node as no longer in the document instead of as stale."""
    def check(_driver):
        try:
            page.is_enabled()
            return False
        except StaleElementReferenceException:
            return True
        except WebDriverException as error:
            if "does not belong to the document" in str(error):
                return True
            raise
    return check


def log_in(driver, server, password):
    driver.get(server.url("/login.html"))
    user = wait_until(driver, expected_conditions.presence_of_element_located((By.ID, "username")))
    user.clear()
    user.send_keys("alice")
    driver.find_element(By.ID, "password").send_keys(password)
    page = driver.find_element(By.TAG_NAME, "html")
    driver.find_element(By.ID, "login").click()
    # A page asked for before the sign-in's answer arrives would be overtaken by it.
    wait_until(driver, replaced(page), timeout=30)


def listing_names(driver):
    return [cell.text.strip() for cell in
            driver.find_elements(By.CSS_SELECTOR, "#listing tbody tr td:first-child .name")]


@pytest.mark.parametrize("width", WIDTHS)
def test_a_user_logs_in_sees_the_home_folder_and_logs_out(web_client, browser, width):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, web_client, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "listing")))
    assert browser.find_element(By.ID, "user").text == "alice"
    assert listing_names(browser) == ["docs", "<b onclick=x>notes.txt", "report.pdf"]

    # The session id lives only in a cookie the page's scripts cannot read.
    cookie = browser.get_cookie("UID")
    assert cookie and len(cookie["value"]) == 64
    assert cookie["httpOnly"] and cookie["sameSite"] == "Strict"
    assert "UID" not in browser.execute_script("return document.cookie")
    assert cookie["value"] not in browser.current_url

    # The table sorts by a column when its header is pressed, and back again.
    header = browser.find_element(By.CSS_SELECTOR, "#listing th:nth-child(1) button")
    header.click()
    assert listing_names(browser) == ["report.pdf", "<b onclick=x>notes.txt", "docs"]
    header.click()
    assert listing_names(browser) == ["docs", "<b onclick=x>notes.txt", "report.pdf"]

    # Nothing is wider than the window, on a phone too.
    assert browser.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")

    browser.find_element(By.ID, "logout").click()
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.ID, "message"), "You have signed out."))
    assert browser.get_cookie("UID") is None
    session = web_client.path(f"session/{cookie['value']}.lua")
    assert not session.exists()
    browser.get(web_client.url("/main.html"))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "username")))


def test_five_wrong_passwords_block_the_address_for_ftp_too(web_client, browser):
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", web_client.ports["ftp"], timeout=10)
    for attempt in range(5):
        log_in(browser, web_client, "guess")
        message = wait_until(browser, expected_conditions.visibility_of_element_located(
            (By.ID, "message")))
        assert message.text == "Wrong user name or password."
    assert wait_for(lambda: "IP address:127.0.0.1 is blocked for 120 seconds."
                    in web_client.logs(f"Domains/{DOMAIN}"))
    with pytest.raises(ftplib.error_temp, match="banned temporarily"):
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", web_client.ports["ftp"], timeout=10)


def test_a_failing_page_shows_its_error_and_the_next_page_is_clean(web_client, browser):
    pages = web_client.path("webclient")
    (pages / "broken.html").write_text("")
    (pages / "pages" / "broken.lua").write_text(
        "_SETCOOKIE = 'Set-Cookie: leaked=1\\r\\n'\n"
        "return function(web) error('deliberate failure in the page') end\n")
    browser.get(web_client.url("/broken.html"))
    assert "deliberate failure in the page" in browser.find_element(By.TAG_NAME, "body").text
    assert browser.get_cookie("leaked") is None
    # The pool hands the state just given back to the next request.
    for _ in range(3):
        browser.get(web_client.url("/login.html"))
        wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "username")))
        assert "deliberate failure" not in browser.page_source
    with urllib.request.urlopen(web_client.url("/login.html"), timeout=10) as answer:
        body = answer.read().decode()
    assert body.startswith("<!DOCTYPE html>") and "deliberate" not in body


def test_lay_out_adds_new_files_updates_shipped_ones_and_keeps_changed_ones(tmp_path):
    script = ROOT / "scripts" / "lay-out-installation.sh"
    target = tmp_path / "server"
    subprocess.run([str(script), str(target)], check=True, capture_output=True)
    for relative in ("webclient/run.lua", "webclient/pages/main.lua", "webadmin/run.lua",
                     "lua/ServerInterface.lua", "lua/WebClient.lua"):
        assert (target / relative).read_bytes() == (SITE / relative).read_bytes(), relative

    changed = target / "webclient/login.html"
    changed.write_text("the administrator's login page\n")
    (target / "lua/WebClient.lua").unlink()
    # A file still as an earlier release shipped it: the manifest holds its digest.
    old = target / "webclient/notfound.html"
    old.write_text("an earlier release\n")
    manifest = target / ".site-manifest"
    import hashlib
    digest = hashlib.sha256(b"an earlier release\n").hexdigest()
    lines = [f"{digest} webclient/notfound.html" if line.endswith(" webclient/notfound.html")
             else line for line in manifest.read_text().splitlines()]
    manifest.write_text("\n".join(lines) + "\n")

    result = subprocess.run([str(script), str(target)], check=True, capture_output=True,
                            text=True)
    assert changed.read_text() == "the administrator's login page\n"
    assert "kept the changed webclient/login.html" in result.stdout
    assert (target / "lua/WebClient.lua").read_bytes() == (SITE / "lua/WebClient.lua").read_bytes()
    assert old.read_bytes() == (SITE / "webclient/notfound.html").read_bytes()
    # The next run still keeps the administrator's file.
    subprocess.run([str(script), str(target)], check=True, capture_output=True)
    assert changed.read_text() == "the administrator's login page\n"


def test_a_web_login_raises_its_event(installation, browser):
    """A configured OnUserLoggedIn handler runs for a web login and leaves its audit row."""
    from test_events import WEB_EVENTS, audit_rows, event_file
    event_log = installation.path("login-events.log")
    installation.path("Data/settings.xml").write_text(
        '<?xml version="1.0" ?>\n<TulmFtpServer><AuditDatabaseEnable>1</AuditDatabaseEnable>'
        "</TulmFtpServer>\n")
    installation.path(f"Data/{DOMAIN}").mkdir(parents=True, exist_ok=True)
    installation.path(f"Data/{DOMAIN}/webevents.xml").write_text(event_file(
        "WEB_EVENT", WEB_EVENTS, {
            "OnUserLoggedIn": {"Enable_LogFile": 1, "Log_FileName": event_log,
                               "Log_Text": "%Name logged in from %IP"}}))
    server = start_web_client(installation)
    log_in(browser, server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "linkspage")))
    assert wait_for(lambda: event_log.exists() and event_log.read_bytes())
    assert event_log.read_bytes() == b"alice logged in from 127.0.0.1\r\n"
    assert wait_for(lambda: any(row[:3] == (DOMAIN, "alice", 0) for row in audit_rows(server)))


def http_get(url, cookie=None, data=None):
    """(status, headers, body) without following a redirect."""
    class Keep(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, *args, **kwargs):
            return None
    request = urllib.request.Request(url, data=data)
    if cookie:
        request.add_header("Cookie", f"UID={cookie}")
    opener = urllib.request.build_opener(Keep)
    try:
        with opener.open(request, timeout=20) as answer:
            return answer.status, answer.headers, answer.read()
    except urllib.error.HTTPError as refusal:
        return refusal.code, refusal.headers, refusal.read()


def test_sign_in_redirects_and_pages_are_not_kept(web_client):
    status, headers, _ = http_get(web_client.url("/login.html"),
                                  data=f"username=alice&password={PASSWORD}".encode())
    assert status == 303
    assert headers["Location"] == "/main.html"
    session = re.search(r"UID=([0-9a-f]{64})", headers["Set-Cookie"]).group(1)
    for page in ("/main.html", "/account.html", "/links.html"):
        status, headers, body = http_get(web_client.url(page), cookie=session)
        assert status == 200, page
        assert headers["Cache-Control"] == "no-store", page
    # Uploading is the file manager's: the former upload page's address leads there.
    status, headers, _ = http_get(web_client.url("/upload.html?nowpath=%2Fdocs"), cookie=session)
    assert status == 303 and headers["Location"] == "/main.html?path=%2Fdocs"
    # Without a session every page sends the browser to sign in.
    status, headers, _ = http_get(web_client.url("/main.html"))
    assert status == 303 and headers["Location"].startswith("/login.html")
    status, headers, body = http_get(web_client.url("/favicon.ico"))
    assert status == 200 and headers["Content-Type"] == "image/x-icon" and body[:4] == b"\0\0\1\0"


def test_back_after_sign_out_shows_no_files(web_client, browser):
    log_in(browser, web_client, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "listing")))
    browser.get(web_client.url("/account.html"))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "logout"))).click()
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.ID, "message"), "You have signed out."))
    browser.back()
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "username")))
    assert "report.pdf" not in browser.page_source


def test_failed_downloads_and_unknown_pages_show_the_clients_page(web_client, browser):
    log_in(browser, web_client, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "listing")))
    cases = [
        # (address, words of the message, where the way back leads)
        ("/file?download&filename=gone.txt&nowpath=%2Fdocs", "gone.txt", "/main.html?path=%2Fdocs"),
        ("/nothing.html", "no such page", "/main.html"),
        ("/missing.css", "no such page", "/main.html"),
    ]
    for address, words, back in cases:
        browser.get(web_client.url(address))
        message = wait_until(browser, expected_conditions.presence_of_element_located(
            (By.ID, "message")))
        assert words in message.text, address
        assert browser.find_element(By.ID, "back").get_attribute("href") == web_client.url(back)
        status, headers, _ = http_get(web_client.url(address))
        assert status == 404 and headers["Content-Type"].startswith("text/html"), address
    browser.find_element(By.ID, "back").click()
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "listing")))

    # A download after the session ended says so and leads to sign-in.
    browser.delete_all_cookies()
    browser.get(web_client.url("/file?download&filename=report.pdf&nowpath=%2F"))
    message = wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "message")))
    assert "session has ended" in message.text
    browser.find_element(By.ID, "back").click()
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "username")))


def test_every_page_has_the_same_navigation(web_client, browser):
    log_in(browser, web_client, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "listing")))
    for page in ("/main.html", "/account.html", "/links.html"):
        browser.get(web_client.url(page))
        wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "logout")))
        links = [link.get_attribute("id") for link in
                 browser.find_elements(By.CSS_SELECTOR, "header nav.pages a")]
        assert links == ["files", "linkspage", "accountpage"], page
        current = browser.find_element(By.CSS_SELECTOR, "header nav.pages a[aria-current='page']")
        assert page.startswith(current.get_attribute("pathname")), page


def test_logout_ends_a_session_whose_file_is_already_gone(installation):
    # alice may hold one session; the web session takes it until the logout releases it.
    server = start_web_client(installation, user_extra="<MaxConnection>1</MaxConnection>")
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
    login = urllib.parse.urlencode({"username": "alice", "password": PASSWORD}).encode()
    opener.open(urllib.request.Request(server.url("/login.html"), data=login), timeout=20).read()
    session_id = next(c.value for c in jar if c.name == "UID")
    server.path(f"session/{session_id}.lua").unlink()
    opener.open(server.url("/logout.html"), timeout=20).read()
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", server.ports["ftp"], timeout=10)
        assert ftp.login("alice", PASSWORD).startswith("230")


ENDED = ("Your session has ended: it was signed out, not used for 10 minutes, or ended by the "
         "server. Sign in again to go on.")
SIGNED_OUT_CASES = [
    # (what ended the session, what the sign-in page says)
    ("nothing: a first visit", None),
    ("the session unused for its time", ENDED),
    ("a sign-out in another tab", "You signed out in another window or tab. Sign in again to go on."),
    # The server started minutes ago, but this session began after that: not a restart.
    ("a sign-out that left this browser's cookie", ENDED),
]


@pytest.mark.parametrize("width", {"desktop": (1280, 800), "phone": (390, 844)}.items(),
                         ids=["desktop", "phone"])
def test_the_sign_in_page_says_why_the_user_is_there(web_client, browser, width):
    import os
    import time
    browser.set_window_size(*width[1])
    for how, expected in SIGNED_OUT_CASES:
        browser.delete_all_cookies()
        if how != "nothing: a first visit":
            log_in(browser, web_client, PASSWORD)
            wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "listing")))
            page_ready(browser)
        if how == "the session unused for its time":
            session = web_client.path(f"session/{browser.get_cookie('UID')['value']}.lua")
            old = time.time() - 700
            os.utime(session, (old, old))
        elif how == "a sign-out that left this browser's cookie":
            # As a sign-out from another browser or a program holding the same session does.
            request = urllib.request.Request(web_client.url("/logout.html"))
            request.add_header("Cookie", f"UID={browser.get_cookie('UID')['value']}")
            urllib.request.urlopen(request, timeout=20).read()
            assert not web_client.path(f"session/{browser.get_cookie('UID')['value']}.lua").exists()
        elif how == "a sign-out in another tab":
            files_tab = browser.current_window_handle
            browser.switch_to.new_window("tab")
            browser.get(web_client.url("/logout.html"))
            wait_until(browser, expected_conditions.text_to_be_present_in_element(
                (By.ID, "message"), "You have signed out."))
            browser.close()
            browser.switch_to.window(files_tab)
        if how == "nothing: a first visit":
            browser.get(web_client.url("/main.html"))
        else:
            press(browser, (By.ID, "accountpage"))
        wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "username")))
        why = browser.find_element(By.ID, "why")
        assert (why.text if why.is_displayed() else None) == expected, how
        if expected:
            assert "next=%2Faccount.html" in browser.current_url, how


def test_downloads_are_kept_by_no_cache(web_client):
    status, headers, _ = http_get(web_client.url("/login.html"),
                                  data=f"username=alice&password={PASSWORD}".encode())
    session = re.search(r"UID=([0-9a-f]{64})", headers["Set-Cookie"]).group(1)
    address = web_client.url("/file?download&filename=report.pdf&nowpath=%2F")
    for method in ("GET", "HEAD"):
        request = urllib.request.Request(address, method=method)
        request.add_header("Cookie", f"UID={session}")
        with urllib.request.urlopen(request, timeout=20) as answer:
            assert answer.status == 200, method
            assert answer.headers["Cache-Control"] == "private, no-store", method
    # The site's own files may still be kept.
    status, headers, _ = http_get(web_client.url("/css/style.css"))
    assert status == 200 and headers["Cache-Control"] != "private, no-store"


def test_the_page_scripts_import_each_other_in_one_direction():
    # The file manager's layers (the listing below, the selection and the menu on it, the actions
    # on top) learn of those above them through hooks, never by importing them: a loop of imports
    # leaves names unset while a module of the loop starts.
    for site in ("webclient", "webadmin"):
        folder = ROOT / "site" / site / "js"
        imports = {script.name: re.findall(r'^import\s[^;]*?"\./([\w-]+\.js)"', script.read_text(),
                                           re.M)
                   for script in folder.glob("*.js")}
        done, path = set(), []

        def visit(name):
            assert name not in path, f"{site}: " + " -> ".join(path[path.index(name):] + [name])
            if name in done:
                return
            path.append(name)
            for imported in imports.get(name, []):
                visit(imported)
            path.pop()
            done.add(name)

        for name in imports:
            visit(name)
