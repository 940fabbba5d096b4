"""The administration site in headless Chromium against the running daemon: login, a new user
with a home folder that then lists over FTP, a read-only administrator whose save changes
nothing, a domain administrator who cannot read another domain, the block after wrong logins,
and logout. A screenshot of the page is kept when a test fails (and of every page when
TULF_SCREENSHOTS names a folder)."""

import hashlib
import os
import re
import subprocess
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_web_client import browser, chromium, install_site, replaced, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.common.exceptions import WebDriverException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402

OTHER = "otherdomain"
ADMINS = {
    # name: (password, read-only, domain administrator, domain list)
    "root": ("root-secret", False, False, ""),
    "viewer": ("viewer-secret", True, False, ""),
    "keeper": ("keeper-secret", False, True, OTHER),
}
WIDTHS = {"phone": (390, 844), "desktop": (1280, 900)}


def write_admins(installation):
    rows = "".join(
        f"<ADMIN><Admin_Name>{name}</Admin_Name>"
        f"<Password>{hashlib.sha256(password.encode()).hexdigest()}</Password><Type>0</Type>"
        f"<Readonly>{int(readonly)}</Readonly><IsDomainAdmin>{int(domain_admin)}</IsDomainAdmin>"
        f"<DomainList>{domains}</DomainList><MyDirectory></MyDirectory></ADMIN>"
        for name, (password, readonly, domain_admin, domains) in ADMINS.items())
    installation.path("Data/_ADMINISTRATOR/admins.xml").write_text(
        '<?xml version="1.0" ?>\n<ADMIN_ACCOUNTS Description="Tulm FTP Server Admin Accounts">'
        f"{rows}</ADMIN_ACCOUNTS>\n")


@pytest.fixture
def web_admin(installation):
    ftp_port = free_port()
    write_domain(installation, [(FTP, ftp_port)], {})
    other = installation.path(f"Data/{OTHER}")
    other.mkdir(parents=True)
    (other / "settings.xml").write_text('<?xml version="1.0" ?>\n<DOMAIN_OPTION></DOMAIN_OPTION>\n')
    (other / "portlistener.xml").write_text('<?xml version="1.0" ?>\n<PORT_LISTENER></PORT_LISTENER>\n')
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "alice", "alice-secret", home, "RL")
    write_admins(installation)
    install_site(installation)
    installation.start()
    ftp_port = installation.port(ftp_port)
    listening = f"Administration server starts listening on port {installation.admin_port}."
    assert wait_for(lambda: listening in installation.logs("Admin")
                    or listening in installation.logs("System"))
    installation.ftp_port = ftp_port
    installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"
    return installation


def shot(driver, name):
    folder = os.environ.get("TULF_SCREENSHOTS")
    if folder:
        Path(folder).mkdir(parents=True, exist_ok=True)
        driver.save_screenshot(str(Path(folder) / f"{name}.png"))


def log_in(driver, server, name, password=None):
    driver.get(server.url("/login.html"))
    field = wait_until(driver, expected_conditions.presence_of_element_located((By.ID, "username")))
    field.clear()
    field.send_keys(name)
    driver.find_element(By.ID, "password").send_keys(password or ADMINS[name][0])
    page = driver.find_element(By.TAG_NAME, "html")
    driver.find_element(By.ID, "login").click()
    # The sign-in's answer replaces the page; a page asked for before it arrives would be
    # overtaken by it.
    wait_until(driver, replaced(page), timeout=30)


def logged_in_as(driver, name):
    wait_until(driver, expected_conditions.presence_of_element_located((By.ID, "admin")))
    return driver.find_element(By.ID, "admin").text == name


def message(driver, containing=None):
    """The page's message; with containing, the first one that holds that text: after a form
    is sent the previous page's message stands until the answer replaces the page, and a message
    read while that happens is read again from the new page."""
    seen = []

    def current():
        try:
            seen[:] = [driver.find_element(By.ID, "message").text]
        except WebDriverException:  # not there yet, or its page is being replaced
            return False
        return containing is None or containing in seen[0]

    wait_for(current, timeout=30)
    return seen[0] if seen else ""


def message_is(driver, text):
    """Waits for the page's message to read text, and fails with the message shown if it does not."""
    shown = message(driver, text)
    assert shown == text


def fill(driver, field, value):
    element = driver.find_element(By.ID, field)
    element.clear()
    element.send_keys(value)


def check(driver, field, on):
    box = driver.find_element(By.ID, field)
    if box.is_selected() != on:
        box.click()


def ftp_list(server, user, password):
    result = subprocess.run(
        ["curl", "-s", "--max-time", "20", "--user", f"{user}:{password}",
         f"ftp://127.0.0.1:{server.ftp_port}/"],
        capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout


@pytest.mark.parametrize("width", WIDTHS)
def test_an_administrator_creates_a_user_with_a_home_folder(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    folder = web_admin.path("carol-home")
    folder.mkdir()
    (folder / "welcome.txt").write_text("hello\n")

    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    shot(browser, f"dashboard-{width}")
    browser.find_element(By.ID, f"users-{DOMAIN}").click()
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "users")))
    assert [cell.text for cell in browser.find_elements(By.CSS_SELECTOR, "#users .name")] == ["alice"]
    browser.find_element(By.ID, "add-user").click()

    # The server's refusal comes back as a message, with nothing created.
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "user-form")))
    fill(browser, "username", "car/ol")
    fill(browser, "password", "carol-secret")
    browser.find_element(By.ID, "save").click()
    assert "may not hold any of these characters" in message(browser)
    shot(browser, f"refused-{width}")

    fill(browser, "username", "carol")
    fill(browser, "password", "carol-secret")
    fill(browser, "home", str(folder))
    fill(browser, "max_connection", "2")
    check(browser, "enable_quota", True)
    fill(browser, "quota_mb", "50")
    shot(browser, f"new-user-{width}")
    browser.find_element(By.ID, "save").click()
    wait_until(browser, expected_conditions.text_to_be_present_in_element((By.TAG_NAME, "h1"), "User carol"))
    assert browser.find_element(By.ID, "home").get_attribute("value").rstrip("/") == str(folder)
    assert browser.find_element(By.ID, "quota_mb").get_attribute("value") == "50"
    shot(browser, f"user-{width}")

    code, listing = ftp_list(web_admin, "carol", "carol-secret")
    assert code == 0, listing
    assert "welcome.txt" in listing
    assert wait_for(lambda: "administrator 'root' added or modified user 'carol'."
                    in web_admin.logs("Admin"))

    # The list shows the new user, and the filter narrows it.
    browser.get(web_admin.url(f"/users.html?domain={DOMAIN}"))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "users")))
    fill(browser, "filter", "car")
    visible = [row.text for row in browser.find_elements(By.CSS_SELECTOR, "#users tbody tr")
               if row.is_displayed()]
    assert len(visible) == 1 and visible[0].startswith("carol")
    shot(browser, f"users-{width}")


def test_a_read_only_administrators_save_changes_nothing(web_admin, browser):
    user_file = web_admin.path(f"Data/{DOMAIN}/users/alice.xml")
    before = user_file.read_bytes()
    log_in(browser, web_admin, "viewer")
    assert logged_in_as(browser, "viewer")
    browser.get(web_admin.url(f"/user.html?domain={DOMAIN}&name=alice"))
    # The page offers no form; a save sent around it is refused.
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "user-view")))
    assert not browser.find_elements(By.ID, "user-form")
    browser.execute_async_script(
        """const done = arguments[arguments.length - 1];
        fetch(location.href, {method: 'POST', body: new URLSearchParams({max_connection: '7'})})
          .then(r => r.text()).then(html => { document.open(); document.write(html);
                                             document.close(); done(); });""")
    assert "may not change" in message(browser)
    shot(browser, "read-only-save")
    assert user_file.read_bytes() == before
    browser.get(web_admin.url(f"/user.html?domain={DOMAIN}&name=alice"))
    assert wait_until(browser, expected_conditions.presence_of_element_located(
        (By.ID, "max_connection"))).text == "0"
    assert "alice" not in web_admin.logs("Admin")


def test_a_domain_administrator_cannot_read_another_domain(web_admin, browser):
    log_in(browser, web_admin, "keeper")
    assert logged_in_as(browser, "keeper")
    links = [link.text for link in browser.find_elements(By.CSS_SELECTOR, "#domains a.name")]
    assert links == [OTHER]
    for page in (f"/users.html?domain={DOMAIN}", f"/user.html?domain={DOMAIN}&name=alice",
                 f"/groups.html?domain={DOMAIN}"):
        browser.get(web_admin.url(page))
        assert "may not manage" in message(browser), page
        assert "alice" not in browser.find_element(By.TAG_NAME, "main").text
    browser.get(web_admin.url(f"/users.html?domain={OTHER}"))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "users")))


def test_wrong_logins_block_the_address(web_admin, browser):
    for _ in range(3):
        log_in(browser, web_admin, "root", "wrong")
        assert "Wrong name or password" in message(browser)
    # The page of the failure that blocks the address says so.
    log_in(browser, web_admin, "root", "wrong")
    assert "Too many failed sign-ins" in message(browser)
    assert wait_for(lambda: "Address 127.0.0.1 is blocked" in web_admin.logs("Admin"))

    # Every page then says why and for how long, in the site's own look.
    for (width, size), page in zip(WIDTHS.items(), ("/login.html", "/main.html")):
        browser.set_window_size(*size)
        browser.get(web_admin.url(page))
        wait_until(browser, expected_conditions.text_to_be_present_in_element((By.TAG_NAME, "h1"), "Sign-in paused"))
        text = message(browser)
        assert "too many failed sign-ins from your address" in text, text
        seconds = int(re.search(r"for another (\d+) seconds?", text).group(1))
        assert 0 < seconds <= 60, text
        card = browser.find_element(By.CSS_SELECTOR, "main.card")
        assert card.value_of_css_property("background-color") != "rgba(0, 0, 0, 0)"
        assert browser.execute_script("return document.documentElement.scrollWidth <= window.innerWidth")
        shot(browser, f"sign-in-paused-{width}")
        assert browser.find_element(By.ID, "back").get_attribute("href").endswith("/login.html")
    # The right password is not even looked at.
    form = urllib.parse.urlencode({"username": "root", "password": ADMINS["root"][0]}).encode()
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(web_admin.url("/login.html"), data=form, timeout=20)
    assert refused.value.code == 429
    assert 0 < int(refused.value.headers["Retry-After"]) <= 60
    assert refused.value.headers["Set-Cookie"] is None
    assert "Sign-in paused" in refused.value.read().decode()
    assert browser.get_cookie("ADMINID") is None
    assert "Administrator 'root' signed in" not in web_admin.logs("Admin")


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def admin_request(server, path, form=None, cookie=None):
    """Status, headers and text of one request to the administration site, redirects not
    followed."""
    request = urllib.request.Request(
        server.url(path), data=urllib.parse.urlencode(form).encode() if form else None)
    if cookie:
        request.add_header("Cookie", cookie)
    try:
        with urllib.request.build_opener(NoRedirect).open(request, timeout=20) as answer:
            return answer.status, answer.headers, answer.read().decode()
    except urllib.error.HTTPError as refused:
        return refused.code, refused.headers, refused.read().decode()


def test_wrong_sign_ins_from_the_address_leave_a_signed_in_administrator_at_work(web_admin):
    status, headers, _ = admin_request(
        web_admin, "/login.html", {"username": "root", "password": ADMINS["root"][0]})
    assert status == 303
    cookie = headers["Set-Cookie"].split(";")[0]
    assert cookie.startswith("ADMINID=")
    # Someone else on the same host guesses.
    for _ in range(4):
        status, _, _ = admin_request(web_admin, "/login.html",
                                     {"username": "root", "password": "wrong"})
        assert status == 200
    assert wait_for(lambda: "Address 127.0.0.1 is blocked" in web_admin.logs("Admin"))

    # The session's pages and forms go on being served.
    for path, form in (("/main.html", None), ("/users.html?domain=" + DOMAIN, None),
                       ("/main.html", {"nothing": "1"})):
        status, _, text = admin_request(web_admin, path, form, cookie)
        assert status == 200, (path, status, text[:200])
        assert 'id="admin"' in text, path
    # Signing in is paused, from the session too, and so is every page without one.
    for form, with_cookie in (({"username": "root", "password": ADMINS["root"][0]}, cookie),
                              (None, None)):
        status, headers, text = admin_request(web_admin, "/login.html", form, with_cookie)
        assert status == 429
        assert "Sign-in paused" in text
        assert headers["Set-Cookie"] is None


def sign_in_from(server, source, password):
    """Status and seconds of a sign-in as root from the source address."""
    result = subprocess.run(
        ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{time_total}", "--max-time", "60",
         "--interface", source, "--data-urlencode", "username=root",
         "--data-urlencode", f"password={password}", server.url("/login.html")],
        capture_output=True, text=True, timeout=90)
    status, seconds = result.stdout.split()
    return status, float(seconds)


def test_guesses_from_rotating_addresses_leave_known_and_new_administrators_a_way_in(web_admin):
    assert sign_in_from(web_admin, "127.0.0.5", ADMINS["root"][0])[0] == "303"
    # After a restart the address is still known.
    web_admin.stop()
    web_admin.start()
    listening = f"Administration server starts listening on port {web_admin.admin_port}."
    assert wait_for(lambda: web_admin.logs("Admin").count(listening) == 2)
    # One wrong guess from each of 30 addresses: sign-ins from new addresses pause.
    for n in range(1, 31):
        assert sign_in_from(web_admin, f"127.0.10.{n}", "wrong")[0] == "200"
    known_status, known_took = sign_in_from(web_admin, "127.0.0.5", ADMINS["root"][0])
    assert known_status == "303"
    # Newcomers with the right password get in too, each at its turn: the turns of new
    # addresses come a few seconds apart.
    took = []
    for source in ("127.0.11.1", "127.0.11.2"):
        status, seconds = sign_in_from(web_admin, source, ADMINS["root"][0])
        assert status == "303", source
        assert wait_for(lambda: f"Administrator 'root' signed in from {source}."
                        in web_admin.logs("Admin"))
        took.append(seconds)
    assert "sign-in from new addresses is paused" in web_admin.logs("Admin")
    print(f"\nduring the pause: the address known before the restart signed in in "
          f"{known_took:.2f} s, two new addresses one after the other in "
          f"{took[0]:.2f} s and {took[1]:.2f} s")


def test_logout_ends_the_session(web_admin, browser):
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    cookie = browser.get_cookie("ADMINID")
    assert cookie and cookie["httpOnly"] and cookie["sameSite"] == "Strict"
    session_file = web_admin.path(f"session_admin/{cookie['value']}.lua")
    assert session_file.exists()
    browser.find_element(By.ID, "logout").click()
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "login")))
    assert not session_file.exists()
    # The old session id no longer opens a page.
    browser.add_cookie({"name": "ADMINID", "value": cookie["value"], "path": "/"})
    browser.get(web_admin.url("/main.html"))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "login")))
