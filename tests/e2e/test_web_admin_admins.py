"""Administrators from a fresh layout: the first administrator the layout prints, the
administrators page in headless Chromium (a domain administrator with its own directory and a
read-only administrator added, the read-only one refused its change actions even when it sends
them directly), the layout run again, the offline password reset, the login page of an
installation without administrators, planted session files, failed logins counted per
administrator, requests from other sites and the logout by GET."""

import hashlib
import http.client
import http.cookiejar
import re
import socket
import subprocess
import urllib.error
import urllib.parse
import urllib.request

import pytest

from conftest import PID_FILE, ROOT, run_daemon, wait_for
from test_web_admin import check, fill, log_in, logged_in_as, message, shot, web_admin  # noqa: F401
from test_web_client import browser, chromium, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402

LAYOUT = ROOT / "scripts" / "lay-out-installation.sh"
CREATED = re.compile(r"administrator created: name '([^']+)', password '([^']+)'")
SCREENS = {"desktop": (1280, 800), "phone": (390, 844)}


def lay_out(installation):
    result = subprocess.run([str(LAYOUT), str(installation.root)], check=True,
                            capture_output=True, text=True)
    # The demo domain listens on fixed ports another test may hold.
    installation.path("Data/demo/portlistener.xml").write_text(
        '<?xml version="1.0" ?>\n<PORT_LISTENER></PORT_LISTENER>\n')
    return result.stdout


@pytest.fixture
def laid_out(installation):
    """A fresh layout, started; .first is the printed administrator's (name, password)."""
    output = lay_out(installation)
    found = CREATED.search(output)
    assert found, output
    installation.first = found.groups()
    admins = installation.path("Data/_ADMINISTRATOR/admins.xml").read_text()
    assert found.group(2) not in admins
    assert hashlib.sha256(found.group(2).encode()).hexdigest() in admins
    installation.start()
    installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"
    assert wait_for(lambda: "Administration server starts listening" in
                    installation.logs("Admin") + installation.logs("System"))
    return installation


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=2).close()
        return True
    except OSError:
        return False


class Client:
    """A cookie-keeping HTTP client of the administration site, as a script would send."""

    def __init__(self, server):
        self.server = server
        self.jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(self.jar))

    def request(self, path, fields=None, headers=None):
        data = urllib.parse.urlencode(fields).encode() if fields is not None else None
        request = urllib.request.Request(self.server.url(path), data=data, headers=headers or {})
        with self.opener.open(request, timeout=20) as answer:
            return answer.read().decode()

    def log_in(self, name, password):
        return self.request("/login.html", {"username": name, "password": password})

    def own_origin(self):
        return {"Origin": f"http://127.0.0.1:{self.server.admin_port}"}

    def session(self):
        return next((c.value for c in self.jar if c.name == "ADMINID"), None)


def admin_names(server):
    text = server.path("Data/_ADMINISTRATOR/admins.xml").read_text()
    return re.findall(r"<Admin_Name>([^<]*)</Admin_Name>", text)


def add_admin(driver, name, password, readonly=False, domains="", directory="", rules=""):
    driver.find_element(By.ID, "add-admin").click()
    wait_until(driver, expected_conditions.presence_of_element_located((By.ID, "admin-form")))
    fill(driver, "name", name)
    fill(driver, "password", password)
    fill(driver, "confirm", password)
    check(driver, "readonly", readonly)
    check(driver, "domainadmin", bool(domains))
    fill(driver, "domainlist", domains)
    fill(driver, "mydirectory", directory)
    fill(driver, "ipmasks", rules)
    driver.find_element(By.ID, "save").click()
    assert f"Administrator {name} added." in message(driver, "added")


def test_the_first_administrator_adds_a_domain_and_a_read_only_administrator(laid_out, browser):
    name, password = laid_out.first
    browser.set_window_size(*SCREENS["desktop"])
    log_in(browser, laid_out, name, password)
    assert logged_in_as(browser, name)
    browser.find_element(By.CSS_SELECTOR, 'nav a[href="/admins.html"]').click()
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "admins")))
    # Nobody deletes itself: the row of the signed-in administrator has no delete button.
    assert not browser.find_elements(By.CSS_SELECTOR, "#admins button[aria-label^='Delete']")

    add_admin(browser, "dom", "dom-secret-1", domains="demo", directory="/srv/ftp/dom",
              rules="allow 127.0.0.*\ndeny 10.0.0.1")
    browser.get(laid_out.url("/admins.html"))
    add_admin(browser, "viewer", "viewer-secret-1", readonly=True)
    assert admin_names(laid_out) == [name, "dom", "viewer"]
    text = laid_out.path("Data/_ADMINISTRATOR/admins.xml").read_text()
    assert "<MyDirectory>/srv/ftp/dom</MyDirectory>" in text and "<DomainList>demo</DomainList>" in text
    assert "dom-secret-1" not in text
    assert wait_for(lambda: f"administrator '{name}' added or modified admin 'viewer'."
                    in laid_out.logs("Admin"))

    # The domain administrator's record reads back with every field.
    browser.get(laid_out.url("/admins.html?name=dom"))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "admin-form")))
    assert browser.find_element(By.ID, "domainadmin").is_selected()
    assert browser.find_element(By.ID, "mydirectory").get_attribute("value") == "/srv/ftp/dom"
    assert browser.find_element(By.ID, "ipmasks").get_attribute("value") == "allow 127.0.0.*\ndeny 10.0.0.1"
    for screen, size in SCREENS.items():
        browser.set_window_size(*size)
        browser.execute_script("window.scrollTo(0, 0)")
        shot(browser, f"admins-{screen}")
        browser.execute_script("arguments[0].scrollIntoView()", browser.find_element(By.ID, "domainadmin"))
        shot(browser, f"admins-form-{screen}")
    browser.set_window_size(*SCREENS["desktop"])

    # The read-only administrator sees the list without any change action.
    browser.find_element(By.ID, "logout").click()
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "login")))
    log_in(browser, laid_out, "viewer", "viewer-secret-1")
    assert logged_in_as(browser, "viewer")
    browser.get(laid_out.url("/admins.html?name=dom"))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "view-only")))
    assert [cell.text for cell in browser.find_elements(By.CSS_SELECTOR, "#admins .name")] == [name, "dom", "viewer"]
    for element in ("add-admin", "save"):
        assert not browser.find_elements(By.ID, element)
    assert not browser.find_elements(By.CSS_SELECTOR, "#admins form")
    for screen, size in SCREENS.items():
        browser.set_window_size(*size)
        shot(browser, f"admins-read-only-{screen}")

    # Sent directly, with its own session, the changes are refused and nothing is written.
    before = laid_out.path("Data/_ADMINISTRATOR/admins.xml").read_bytes()
    viewer = Client(laid_out)
    viewer.log_in("viewer", "viewer-secret-1")
    assert viewer.session()
    for fields in ({"action": "delete", "name": "dom"},
                   {"action": "save", "name": "viewer", "readonly": "", "domainlist": "",
                    "mydirectory": "", "ipmasks": "", "password": "", "confirm": ""},
                   {"action": "save", "name": "intruder", "password": "intruder-1",
                    "confirm": "intruder-1"}):
        page = viewer.request("/admins.html", fields, viewer.own_origin())
        assert "only a full administrator may change administrators" in page, fields
    assert laid_out.path("Data/_ADMINISTRATOR/admins.xml").read_bytes() == before

    # The layout run again keeps every administrator.
    laid_out.stop()
    output = lay_out(laid_out)
    assert "administrator created" not in output
    assert admin_names(laid_out) == [name, "dom", "viewer"]


def test_the_last_full_administrator_stays(laid_out):
    name, password = laid_out.first
    client = Client(laid_out)
    client.log_in(name, password)
    page = client.request("/admins.html", {"action": "delete", "name": name}, client.own_origin())
    assert "You cannot delete the administrator you are signed in as." in page
    page = client.request("/admins.html", {"action": "save", "name": name, "readonly": "1",
                                           "password": "", "confirm": ""}, client.own_origin())
    assert "at least one full administrator" in page
    assert admin_names(laid_out) == [name]


def test_the_offline_password_reset(laid_out):
    name, old_password = laid_out.first
    # While the daemon runs it would write its own list back: refused.
    refused = run_daemon(laid_out.root, "--reset-admin-password", name)
    assert refused.returncode != 0 and "stop it first" in refused.stdout
    laid_out.stop()
    result = run_daemon(laid_out.root, "--reset-admin-password", name)
    assert result.returncode == 0, result.stdout
    new_password = re.search(r"new password of administrator '[^']+': '([^']+)'", result.stdout).group(1)
    assert new_password not in laid_out.path("Data/_ADMINISTRATOR/admins.xml").read_text()

    laid_out.start()
    assert wait_for(lambda: listening(laid_out.admin_port))
    client = Client(laid_out)
    assert "Wrong name or password" in client.log_in(name, old_password)
    client.log_in(name, new_password)
    assert client.session()


def test_the_offline_password_reset_finds_a_daemon_whose_pid_file_is_gone(laid_out):
    name, password = laid_out.first
    laid_out.path(PID_FILE).unlink()
    refused = run_daemon(laid_out.root, "--reset-admin-password", name)
    assert refused.returncode != 0 and "stop it first" in refused.stdout
    assert "new password" not in refused.stdout
    client = Client(laid_out)
    client.log_in(name, password)
    assert client.session()


def test_the_login_page_tells_how_to_add_the_first_administrator(web_admin, browser):
    web_admin.stop()
    web_admin.path("Data/_ADMINISTRATOR/admins.xml").write_text(
        '<?xml version="1.0" ?>\n<ADMIN_ACCOUNTS Description="Tulm FTP Server Admin Accounts">'
        "</ADMIN_ACCOUNTS>\n")
    web_admin.start()
    browser.get(web_admin.url("/login.html"))
    notice = wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "no-admins")))
    assert "--reset-admin-password" in notice.text
    shot(browser, "login-without-administrators")


@pytest.mark.parametrize("screen", SCREENS)
def test_a_damaged_administrators_file_is_named_instead_of_a_wrong_password(web_admin, browser, screen):
    """An element left open in the file: the right password cannot match a list the server
    could not read, and the page says so instead of calling the password wrong."""
    web_admin.stop()
    admins = web_admin.path("Data/_ADMINISTRATOR/admins.xml")
    admins.write_text(admins.read_text().replace("</Admin_Name>", "", 1))
    web_admin.start()
    browser.set_window_size(*SCREENS[screen])
    unreadable = ("The server cannot read its administrators file, so nobody can sign in. The system "
                  "log names the file and where it breaks; mend it, then start the server again.")
    browser.get(web_admin.url("/login.html"))
    notice = wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "admins-unreadable")))
    assert notice.text == unreadable
    assert not browser.find_elements(By.ID, "no-admins")
    shot(browser, f"login-administrators-unreadable-{screen}")
    log_in(browser, web_admin, "root")
    assert message(browser, "cannot read") == unreadable
    shot(browser, f"login-administrators-unreadable-answer-{screen}")
    # Not counted as a wrong guess, and the system log names the file and the place.
    assert wait_for(lambda: "refused: the administrator file cannot be read" in web_admin.logs("Admin"))
    assert "Administrator sign-in as 'root' from 127.0.0.1 failed." not in web_admin.logs("Admin")
    assert f"{admins} does not parse (line " in web_admin.logs("System").replace("//", "/")


SEALLESS = "_SESSION['admin']=\"root\"\r\n_SESSION['ipaddress']=\"127.0.0.1\"\r\n"


@pytest.mark.parametrize("content", [
    SEALLESS,
    SEALLESS + "_SESSION['seal']=\"" + "0" * 64 + "\"\r\n",
    "_SESSION['admin']=[[root]] _SESSION['ipaddress']=[[127.0.0.1]]",
    "_SESSION['admin']='root' _SESSION['ipaddress']='127.0.0.1' os.execute('touch planted-ran')",
], ids=["server's form", "forged seal", "long brackets", "code"])
def test_a_planted_session_file_opens_nothing(web_admin, content):
    session_id = "ab" * 32
    web_admin.path("session_admin").mkdir(exist_ok=True)
    web_admin.path(f"session_admin/{session_id}.lua").write_text(content)
    request = urllib.request.Request(web_admin.url("/main.html"),
                                     headers={"Cookie": f"ADMINID={session_id}"})
    with urllib.request.urlopen(request, timeout=20) as answer:
        page = answer.read().decode()
    assert "/login.html" in page and 'id="admin"' not in page
    assert not web_admin.path("planted-ran").exists()


def test_failed_logins_count_per_administrator(web_admin):
    # The read-only administrator's good logins in between do not clear the guesses at root.
    for attempt in range(4):
        guesser = Client(web_admin)
        page = guesser.log_in("root", f"guess-{attempt}")
        viewer = Client(web_admin)
        if attempt < 3:
            assert "Wrong name or password" in page
            viewer.log_in("viewer", "viewer-secret")
            assert viewer.session()
    assert "Too many failed sign-ins" in page
    # Now even the viewer's right password gets only the page that says the sign-in is paused.
    with pytest.raises(urllib.error.HTTPError) as refused:
        Client(web_admin).log_in("viewer", "viewer-secret")
    assert refused.value.code == 429
    assert "too many failed sign-ins from your address" in refused.value.read().decode()
    for line in ("Administrator sign-in as 'root' from 127.0.0.1 failed.",
                 "Administrator 'viewer' signed in from 127.0.0.1.",
                 "Address 127.0.0.1 is blocked"):
        assert wait_for(lambda: line in web_admin.logs("Admin")), line


def test_guessing_spread_over_addresses_pauses_only_new_addresses(web_admin):
    """Each loopback address stays below its own block; together they reach the server-wide
    bound. A stranger with the right password then waits its turn instead of being refused,
    while the host itself signs in at once."""
    def sign_in(source, password):
        connection = http.client.HTTPConnection("127.0.0.1", web_admin.admin_port, timeout=20,
                                                source_address=(source, 0))
        try:
            connection.request("POST", "/login.html",
                               urllib.parse.urlencode({"username": "root", "password": password}),
                               {"Content-Type": "application/x-www-form-urlencoded"})
            answer = connection.getresponse()
            return answer.read().decode(), answer.getheader("Set-Cookie") or ""
        finally:
            connection.close()

    for n in range(10):
        for attempt in range(3):
            page, _ = sign_in(f"127.0.0.{n + 10}", f"guess-{n}-{attempt}")
            assert "Wrong name or password" in page
    _, cookie = sign_in("127.0.0.100", "root-secret")
    assert "ADMINID" in cookie
    _, cookie = sign_in("127.0.0.1", "root-secret")
    assert "ADMINID" in cookie
    assert wait_for(lambda: "Administrator sign-in from new addresses is paused"
                    in web_admin.logs("Admin"))


def test_requests_from_other_sites_are_refused(web_admin):
    client = Client(web_admin)
    client.log_in("root", "root-secret")
    assert client.session()
    fields = {"action": "save", "name": "intruder", "password": "intruder-1", "confirm": "intruder-1"}
    own = f"http://127.0.0.1:{web_admin.admin_port}"
    for headers in ({"Origin": "http://evil.example"},
                    {"Origin": "null"},
                    {"Origin": f"http://127.0.0.1:{web_admin.admin_port + 1}"},
                    {"Referer": "http://evil.example/admins.html"},
                    {"Referer": own + ".evil.example/"}):
        page = client.request("/admins.html", fields, headers)
        assert "came from another site and was refused" in page, headers
    assert "intruder" not in admin_names(web_admin)
    page = client.request("/admins.html", fields, {"Referer": own + "/admins.html"})
    assert "Administrator intruder added." in page
    assert "intruder" in admin_names(web_admin)


def test_logout_by_get_ends_the_server_session(web_admin):
    client = Client(web_admin)
    client.log_in("root", "root-secret")
    session_id = client.session()
    assert session_id and web_admin.path(f"session_admin/{session_id}.lua").exists()
    client.request("/logout.html")
    assert not web_admin.path(f"session_admin/{session_id}.lua").exists()
    request = urllib.request.Request(web_admin.url("/main.html"),
                                     headers={"Cookie": f"ADMINID={session_id}"})
    with urllib.request.urlopen(request, timeout=20) as answer:
        assert 'id="admin"' not in answer.read().decode()



def test_the_web_clients_account_page_refuses_other_sites(installation):
    from test_web_client import PASSWORD, start_web_client
    server = start_web_client(installation)
    server.admin_port = server.ports["http"]  # Client's origin is the web client's
    client = Client(server)
    client.request("/login.html", {"username": "alice", "password": PASSWORD})
    assert any(c.name == "UID" for c in client.jar)
    change = {"action": "password", "oldpassword": PASSWORD, "newpassword": "Taken-by-evil-1",
              "confirmpassword": "Taken-by-evil-1"}
    for headers in ({"Origin": "http://evil.example"}, {"Referer": "http://evil.example/x"}):
        page = client.request("/account.html", change, headers)
        assert "came from another site and was refused" in page, headers
    # The password is unchanged: the right one still signs in, from the site's own page.
    again = Client(server)
    again.request("/login.html", {"username": "alice", "password": PASSWORD}, again.own_origin())
    assert any(c.name == "UID" for c in again.jar)


@pytest.mark.parametrize("screen", SCREENS)
def test_a_sign_in_refused_by_the_address_rules_is_not_recorded(web_admin, browser, screen):
    """The right password from an address the administrator's own rules refuse is no sign-in:
    the administrators list keeps showing the last one that was let in."""
    browser.set_window_size(*SCREENS[screen])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url("/admins.html?name=viewer"))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "admin-form")))
    fill(browser, "ipmasks", "allow 127.0.0.7")
    browser.find_element(By.ID, "save").click()
    assert "saved" in message(browser, "saved")

    def sign_in_from(source):
        connection = http.client.HTTPConnection("127.0.0.1", web_admin.admin_port, timeout=20,
                                                source_address=(source, 0))
        try:
            connection.request("POST", "/login.html",
                               urllib.parse.urlencode({"username": "viewer", "password": "viewer-secret"}),
                               {"Content-Type": "application/x-www-form-urlencoded"})
            answer = connection.getresponse()
            return answer.status, answer.read().decode()
        finally:
            connection.close()

    def viewer_row():
        browser.get(web_admin.url("/admins.html"))
        wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "admins")))
        for row in browser.find_elements(By.CSS_SELECTOR, "#admins tbody tr"):
            # A phone's layout hides some columns; their text is there all the same.
            cells = [cell.get_attribute("textContent").strip() for cell in row.find_elements(By.TAG_NAME, "td")]
            if cells[0] == "viewer":
                return cells
        raise AssertionError("no row of viewer")

    status, page = sign_in_from("127.0.0.9")
    assert status == 200 and "may not sign in from your address" in page
    assert wait_for(lambda: "Administrator 'viewer' may not sign in from 127.0.0.9." in web_admin.logs("Admin"))
    cells = viewer_row()
    assert cells[3] == "" and cells[4] == "", cells
    shot(browser, f"admins-refused-sign-in-{screen}")

    # Let in from the address its rule allows, the sign-in is recorded.
    status, _ = sign_in_from("127.0.0.7")
    assert status == 303
    cells = viewer_row()
    assert cells[3] != "" and cells[4] == "127.0.0.7", cells
    assert wait_for(lambda: "Administrator 'viewer' signed in from 127.0.0.7." in web_admin.logs("Admin"))
