"""Administration site in headless Chromium: a domain's log read by day, filtered and paged back
to the day's start (also from the archive the compression pass made); certificates with their
subject, expiry warning and fingerprint; a read-only administrator who finds no form that would
change anything; and every page of the site at desktop and phone width without sideways
overflow (screenshots kept when TULF_SCREENSHOTS names a folder)."""

import datetime
import os
import time
import urllib.request

import pytest

from conftest import wait_for
from test_ftp_control import DOMAIN
from test_web_admin import OTHER, fill, log_in, logged_in_as, message, message_is, shot, web_admin  # noqa: F401
from test_web_admin_admins import Client
from test_web_admin_domains import present, replaced, submit
from test_web_client import browser, chromium, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
cryptography = pytest.importorskip("cryptography")
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

SCREENS = {"desktop": (1280, 800), "phone": (390, 844)}
OLD_DAY = "2025-03-04"
OLD_FILE = "2025-3-4.log"
OLD_LINES = [f"[01] Tue, 04 Mar 2025 10:{n // 60 % 60:02d}:{n % 60:02d} line {n:04d} "
             f"{'alpha ' if n % 100 == 7 else ''}of the old day ......................" for n in range(3000)]


def answers(server):
    try:
        with urllib.request.urlopen(server.url("/login.html"), timeout=5) as answer:
            return answer.status == 200
    except OSError:
        return False


@pytest.fixture
def log_site(web_admin):
    """The site with a two-day-old log file, which the compression pass zips after a start."""
    folder = web_admin.path(f"Log/Domains/{DOMAIN}")
    assert wait_for(folder.is_dir)
    web_admin.stop()
    old = folder / OLD_FILE
    old.write_text("".join(line + "\r\n" for line in OLD_LINES), newline="")
    then = time.time() - 2 * 86400
    os.utime(old, (then, then))
    web_admin.start()
    assert wait_for(lambda: answers(web_admin))
    return web_admin


def shown_lines(driver):
    return [item.text for item in driver.find_elements(By.CSS_SELECTOR, "#log li")]


def choose(driver, day, text=""):
    Select(present(driver, "day")).select_by_value(day)
    fill(driver, "filter", text)
    submit(driver, "open-domain")


def test_a_day_of_the_domain_log_pages_back_to_its_start(log_site, browser):
    # The compression pass zips the old file soon after start; the page reads the archive.
    assert wait_for(lambda: log_site.path(f"Log/Domains/{DOMAIN}/{OLD_FILE}.zip").exists(), timeout=30)
    log_in(browser, log_site, "root")
    assert logged_in_as(browser, "root")
    browser.get(log_site.url(f"/logs.html?log=domain&domain={DOMAIN}"))
    days = [option.get_attribute("value") for option in Select(present(browser, "day")).options]
    assert OLD_DAY in days, days

    choose(browser, OLD_DAY)
    gathered = []
    for _ in range(20):
        lines = shown_lines(browser)
        assert lines, "a window without lines"
        gathered.extend(lines)
        older = browser.find_elements(By.ID, "older")
        if not older:
            break
        page = browser.find_element(By.TAG_NAME, "html")
        older[0].click()
        wait_until(browser, replaced(page))
    # Newest first, every line once, back to the first of the day.
    assert gathered == OLD_LINES[::-1]
    assert "the start of the day" in browser.find_element(By.ID, "window").text
    present(browser, "newest")
    shot(browser, "logs-day-start")

    # The text filter narrows the day, in any letter case, and keeps the chosen day.
    choose(browser, OLD_DAY, "ALPHA")
    expected = [line for line in OLD_LINES if "alpha" in line][::-1]
    assert shown_lines(browser) == expected
    assert Select(browser.find_element(By.ID, "day")).first_selected_option.get_attribute("value") == OLD_DAY
    assert not browser.find_elements(By.ID, "older")
    shot(browser, "logs-day-filtered")

    # The latest lines on screen take the filter too.
    choose(browser, "", "no line holds this")
    assert present(browser, "empty-log").text == "No line holds that text."

    # A day is a date: anything else finds no file (a path may already be refused before the
    # page runs).
    for day in ("2025-02-30", "..%2F..%2FData", "2025-03-04%2F..%2F2025-03-04", "../../Data"):
        browser.get(log_site.url(f"/logs.html?log=domain&domain={DOMAIN}&day={day}"))
        assert "of the old day" not in browser.page_source, day
        if browser.find_elements(By.ID, "admin"):
            assert "There is no log file" in message(browser), day


def write_certificate(folder, name, days_left, common_name):
    """A key and a certificate that ends `days_left` days from now (negative: ended)."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name),
                         x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Review Ltd")])
    now = datetime.datetime.now(datetime.timezone.utc)
    certificate = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
                   .public_key(key.public_key()).serial_number(x509.random_serial_number())
                   .not_valid_before(now - datetime.timedelta(days=400))
                   .not_valid_after(now + datetime.timedelta(days=days_left))
                   .sign(key, hashes.SHA256()))
    (folder / f"{name}.crt").write_bytes(certificate.public_bytes(serialization.Encoding.PEM))
    (folder / f"{name}.key").write_bytes(key.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.TraditionalOpenSSL, serialization.NoEncryption()))
    fingerprint = certificate.fingerprint(hashes.SHA256()).hex().upper()
    return ":".join(fingerprint[i:i + 2] for i in range(0, len(fingerprint), 2)), certificate


def test_certificates_show_subject_expiry_and_fingerprint(web_admin, browser):
    folder = web_admin.path("review-certificates")
    folder.mkdir()
    rows = {name: write_certificate(folder, name, days, f"{name}.example.com")
            for name, days in (("ended", -3), ("soon", 10), ("fresh", 300))}
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url("/certificates.html"))
    for name in rows:
        fill(browser, "import-name", name)
        fill(browser, "certificate", str(folder / f"{name}.crt"))
        fill(browser, "key", str(folder / f"{name}.key"))
        submit(browser, "import")
        message_is(browser, f"Certificate {name} registered.")

    browser.get(web_admin.url("/certificates.html"))
    # What clients refuse now is told apart from what they will refuse, and from when.
    soon_day = rows["soon"][1].not_valid_after.strftime("%Y-%m-%d")
    message_is(browser, "Expired, clients refuse it now: ended. Still valid, clients will refuse it from the day "
                        f"it expires: soon on {soon_day} (in 10 days). Make or register new ones.")
    warnings = {"ended": "expired", "soon": "in 10 days", "fresh": None}
    # An expired certificate loads, but clients refuse it: it is not shown as usable.
    states = {"ended": ("Expired", "bad"), "soon": ("Usable", "ok"), "fresh": ("Usable", "ok")}
    for name, (fingerprint, certificate) in rows.items():
        row = browser.find_element(By.XPATH, f"//table[@id='certificates']//tr[td[1][starts-with(., '{name}')]]")
        assert row.find_element(By.CSS_SELECTOR, ".subject").text == f"O=Review Ltd,CN={name}.example.com"
        assert row.find_element(By.CSS_SELECTOR, ".fingerprint").text == fingerprint
        expires = row.find_element(By.CSS_SELECTOR, ".expires").text
        assert expires.startswith(certificate.not_valid_after.strftime("%Y-%m-%d")), expires
        badge = row.find_elements(By.CSS_SELECTOR, ".expiry")
        assert (badge[0].text if badge else None) == warnings[name], name
        state = row.find_element(By.CSS_SELECTOR, "td:nth-child(2) .state")
        assert (state.text, state.get_attribute("class")) == (states[name][0], f"state {states[name][1]}"), name
    for screen, size in SCREENS.items():
        browser.set_window_size(*size)
        shot(browser, f"certificates-facts-{screen}")
        assert browser.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth") <= 1

    # Those who may not make or register certificates are told who can, not to do it themselves.
    for name in ("viewer", "keeper"):
        browser.get(web_admin.url("/logout.html"))
        log_in(browser, web_admin, name)
        assert logged_in_as(browser, name)
        browser.get(web_admin.url("/certificates.html"))
        shown = message(browser)
        assert shown.startswith("Expired, clients refuse it now: ended."), (name, shown)
        assert shown.endswith(" A full administrator can make or register new ones."), (name, shown)
        assert not browser.find_elements(By.ID, "create-form"), name
    shot(browser, "certificates-facts-keeper")


# Controls that would change something: a form that posts (other than signing out), or a field
# or button outside the forms that only choose what to show.
CHANGING_CONTROLS = """
const found = [];
for (const form of document.querySelectorAll('form')) {
  const posts = (form.getAttribute('method') || 'get').toLowerCase() === 'post';
  const target = form.getAttribute('action') || '';
  if (posts && !target.endsWith('/logout.html')) found.push('form ' + (form.id || target));
}
for (const control of document.querySelectorAll('main input, main textarea, main select, main button')) {
  const form = control.closest('form');
  const choosing = form && (form.getAttribute('method') || 'get').toLowerCase() === 'get';
  const table_tool = control.closest('th') || control.type === 'search';
  if (choosing || table_tool || control.type === 'hidden' || control.readOnly || control.matches(':disabled')) continue;
  found.push(control.tagName + '#' + control.id);
}
return found;
"""


def seed_records(server):
    """A task, a mail server, a gateway, a certificate and a key, added as root would."""
    root = Client(server)
    root.log_in("root", "root-secret")
    origin = root.own_origin()
    root.request("/task.html", {"taskname": "nightly", "type": "2", "datefrom": "2026-01-01",
                                "timefrom": "03:00", "weekday": "1", "monthday": "1",
                                "script": "c_AddSystemLog('nightly', 1)"}, origin)
    root.request("/mailservers.html", {"action": "save", "name": "relay", "smtp_server": "127.0.0.1",
                                       "smtp_port": "2525", "sender_email": "ops@example.com"}, origin)
    root.request("/gateways.html", {"action": "save", "host": "127.0.0.9", "port": "7000",
                                    "password": "x", "description": "spare"}, origin)
    root.request("/certificates.html", {"action": "create", "name": "review", "common_name": "localhost",
                                        "bits": "2048"}, origin)
    root.request("/sshkeys.html", {"action": "create", "name": "review"}, origin)
    root.request("/masks.html", {"action": "save", "addresses": "deny 192.0.2.0/24 docs", "files": "deny *.exe"},
                 origin)


PAGES = [
    "/main.html", "/domains.html", f"/domain.html?domain={DOMAIN}", f"/lists.html?domain={DOMAIN}",
    "/logs.html?log=system", "/logs.html?log=admin", f"/logs.html?log=domain&domain={DOMAIN}",
    "/certificates.html", "/sshkeys.html", "/mailservers.html", "/mailservers.html?name=relay",
    "/gateways.html", "/gateways.html?host=127.0.0.9", "/masks.html", "/tasks.html",
    "/task.html?name=nightly", "/task.html", "/admins.html", "/admins.html?name=keeper",
]

# Pages whose look other tests check; here only that a read-only administrator can change nothing.
READ_ONLY_ALSO = [
    f"/options.html?domain={DOMAIN}", "/options.html?scope=server", "/options.html?scope=admin",
    "/server.html", f"/events.html?domain={DOMAIN}", f"/events.html?domain={DOMAIN}&kind=ftp&index=0",
    f"/sessions.html?domain={DOMAIN}", f"/monitor.html?domain={DOMAIN}",
    f"/users.html?domain={DOMAIN}", f"/groups.html?domain={DOMAIN}",
]


def test_a_read_only_administrator_finds_nothing_to_change(web_admin, browser):
    seed_records(web_admin)
    log_in(browser, web_admin, "viewer")
    assert logged_in_as(browser, "viewer")
    for path in PAGES + READ_ONLY_ALSO:
        browser.get(web_admin.url(path))
        present(browser, "admin")
        assert browser.execute_script(CHANGING_CONTROLS) == [], path
    # The values stay in view.
    browser.get(web_admin.url("/task.html?name=nightly"))
    assert "c_AddSystemLog('nightly', 1)" in present(browser, "script").text
    browser.get(web_admin.url("/masks.html"))
    assert present(browser, "addresses").text == "deny 192.0.2.0/24 docs"
    browser.get(web_admin.url(f"/lists.html?domain={DOMAIN}"))
    assert present(browser, "enable_upload_daily").text == "off"
    browser.get(web_admin.url("/certificates.html"))
    assert "CN=localhost" in browser.find_element(By.CSS_SELECTOR, "#certificates .subject").text
    # A change sent all the same is refused and says so.
    viewer = Client(web_admin)
    viewer.log_in("viewer", "viewer-secret")
    page = viewer.request("/task.html", {"taskname": "sneaky", "type": "2", "datefrom": "2026-01-01",
                                         "timefrom": "03:00", "script": ""}, viewer.own_origin())
    assert "may not change tasks" in page
    page = viewer.request("/masks.html", {"action": "save", "addresses": "", "files": ""}, viewer.own_origin())
    assert "refused" in page
    assert "192.0.2.0/24" in web_admin.path("Data/settings.xml").read_text()


@pytest.mark.parametrize("screen", SCREENS)
@pytest.mark.parametrize("who", ["root", "viewer"])
def test_every_page_fits_the_screen(log_site, browser, screen, who):
    seed_records(log_site)
    browser.set_window_size(*SCREENS[screen])
    log_in(browser, log_site, who)
    assert logged_in_as(browser, who)
    for path in PAGES + READ_ONLY_ALSO + [f"/logs.html?log=domain&domain={DOMAIN}&day={OLD_DAY}"]:
        browser.get(log_site.url(path))
        present(browser, "admin")
        name = path.strip("/").replace(".html", "").replace("?", "-").replace("&", "-").replace("=", "-")
        shot(browser, f"{who}-{screen}-{name}")
        overflow = browser.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
        assert overflow <= 1, path
