"""Scheduled tasks and server control through the administration site in headless Chromium:
a task set for the next minute runs and logs its line, the server stops through the site and
frees its pid lock, and a custom logo shows on both login pages."""

import datetime
import struct
import zlib

import pytest

from conftest import free_port, wait_for, pid_alive
from test_ftp_control import DOMAIN, FTP, write_domain
from test_web_admin import WIDTHS, log_in, logged_in_as, message, message_is, shot, write_admins
from test_web_admin_admins import Client
from test_web_client import HTTP, browser, chromium, install_site, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402

MAGENTA = (230, 0, 200)


def png(width, height, colour):
    """A PNG of one colour, written without an imaging library."""
    row = b"\x00" + bytes(colour) * width
    raw = row * height

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def decode_png(data):
    """Pixels of an 8-bit RGB or RGBA PNG without interlacing (what Chromium's screenshots
    are), as rows of (r, g, b)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width, height, channels = 8, b"", 0, 0, 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour_type, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and interlace == 0 and colour_type in (2, 6)
            channels = 3 if colour_type == 2 else 4
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, current = line[0], bytearray(line[1:])
        for x in range(stride):
            left = current[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                current[x] = (current[x] + left) & 0xFF
            elif kind == 2:
                current[x] = (current[x] + up) & 0xFF
            elif kind == 3:
                current[x] = (current[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                estimate = left + up - corner
                pa, pb, pc = abs(estimate - left), abs(estimate - up), abs(estimate - corner)
                best = left if pa <= pb and pa <= pc else (up if pb <= pc else corner)
                current[x] = (current[x] + best) & 0xFF
        rows.append([tuple(current[i:i + 3]) for i in range(0, stride, channels)])
        previous = current
    return rows


def share_of(pixels, colour, tolerance=40):
    near = sum(1 for row in pixels for pixel in row
               if all(abs(a - b) <= tolerance for a, b in zip(pixel, colour)))
    return near / max(1, sum(len(row) for row in pixels))


def start_site(installation, options=None):
    """A domain with the web client on HTTP and the administration site, started; options are
    domain options."""
    ports = {"http": free_port(), "ftp": free_port()}
    write_domain(installation, [(HTTP, ports["http"]), (FTP, ports["ftp"])], options or {})
    write_admins(installation)
    install_site(installation)
    installation.start()
    installation.follow(ports)
    assert wait_for(lambda: f"HTTP server starts listening on port {ports['http']}."
                    in installation.logs(f"Domains/{DOMAIN}"))
    installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"
    installation.client_url = lambda path: f"http://127.0.0.1:{ports['http']}{path}"
    return installation


@pytest.fixture
def site(installation):
    return start_site(installation)


def set_value(driver, field, value):
    """Date and time inputs take typed text in the browser's locale; set their value."""
    element = driver.find_element(By.ID, field)
    driver.execute_script("arguments[0].value = arguments[1];", element, value)


def open_section(driver, site, path):
    driver.get(site.url(path))
    wait_until(driver, expected_conditions.presence_of_element_located((By.TAG_NAME, "h1")))


def test_a_task_set_for_the_next_minute_runs_and_logs_its_line(site, browser):
    log_in(browser, site, "root")
    assert logged_in_as(browser, "root")
    open_section(browser, site, "/tasks.html")
    assert browser.find_elements(By.ID, "no-tasks")
    browser.find_element(By.ID, "add-task").click()
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "task-form")))

    browser.find_element(By.ID, "taskname").send_keys("next-minute")
    start = datetime.datetime.now() + datetime.timedelta(minutes=1)
    marker = site.path("task-ran.txt")
    browser.find_element(By.ID, "type").send_keys("Once")
    set_value(browser, "datefrom", start.strftime("%Y-%m-%d"))
    set_value(browser, "timefrom", start.strftime("%H:%M"))
    script = browser.find_element(By.ID, "script")
    script.clear()
    script.send_keys(f"local f = io.open('{marker}', 'w')\nf:write('ran')\nf:close()\n")
    browser.find_element(By.ID, "save").click()
    message_is(browser, "Saved.")
    shot(browser, "task-desktop")

    # The scheduler looks every 30 seconds; the task is due from its minute on.
    line = "The task scheduler 'next-minute' executed successfully."
    assert wait_for(lambda: site.log_contains("System", line), timeout=150)
    assert marker.read_text() == "ran"
    # The pass saves the list after its scripts ran and logged.
    assert wait_for(lambda: "<HaveExecuted>1</HaveExecuted>" in site.path("Data/systemtask.xml").read_text(),
                    timeout=30)

    open_section(browser, site, "/tasks.html")
    row = browser.find_element(By.CSS_SELECTOR, "#tasks tbody tr")
    assert "next-minute" in row.text and "ran this period" in row.text
    browser.set_window_size(*WIDTHS["phone"])
    shot(browser, "tasks-phone")


def test_a_read_only_administrator_cannot_add_tasks_or_stop_the_server(site, browser):
    log_in(browser, site, "viewer")
    assert logged_in_as(browser, "viewer")
    open_section(browser, site, "/task.html")
    assert not browser.find_elements(By.ID, "taskname") and not browser.find_elements(By.ID, "save")
    # Sent all the same, the task is refused.
    viewer = Client(site)
    viewer.log_in("viewer", "viewer-secret")
    page = viewer.request("/task.html", {"taskname": "sneaky", "type": "2", "datefrom": "2026-01-01",
                                         "timefrom": "03:00", "script": ""}, viewer.own_origin())
    assert "may not change tasks" in page
    assert not site.path("Data/systemtask.xml").exists()

    open_section(browser, site, "/server.html")
    assert not browser.find_elements(By.ID, "stop")
    assert pid_alive(site.pid)


def test_the_server_stops_through_the_site_and_frees_its_pid_lock(site, browser):
    pid = site.pid
    assert site.pid_file_locked()
    log_in(browser, site, "root")
    assert logged_in_as(browser, "root")
    open_section(browser, site, "/server.html")
    assert browser.find_element(By.ID, "os").text == "Linux"
    assert browser.find_element(By.ID, "version").text
    browser.find_element(By.ID, "stop").click()

    # The first press only asks; keeping it running changes nothing.
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "confirm-stop")))
    shot(browser, "stop-confirmation")
    browser.find_element(By.ID, "cancel-stop").click()
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "stop")))
    assert pid_alive(pid)

    browser.find_element(By.ID, "stop").click()
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "confirm-stop"))).click()
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "stopping")))
    assert wait_for(lambda: not pid_alive(pid), timeout=30)
    assert site.log_contains("System", "Tulm FTP Server stopped.")
    assert not site.pid_file_locked()
    site.pid = None
    # A new server takes the lock.
    site.start()
    assert site.pid_file_locked()


@pytest.mark.parametrize("width", WIDTHS)
def test_a_custom_logo_shows_on_both_login_pages(site, browser, width):
    browser.set_window_size(*WIDTHS[width])
    picture = site.path("brand.png")
    picture.write_bytes(png(400, 100, MAGENTA))

    # The shipped pictures show before any change.
    browser.get(site.client_url("/login.html"))
    logo = wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "logo")))
    assert share_of(decode_png(logo.screenshot_as_png), MAGENTA) < 0.05

    log_in(browser, site, "root")
    assert logged_in_as(browser, "root")
    open_section(browser, site, "/server.html")
    browser.find_element(By.ID, "picture").send_keys(str(site.path("missing.png")))
    browser.find_element(By.ID, "make-logo").click()
    assert "There is no file" in message(browser, "There is no file")
    browser.find_element(By.ID, "picture").send_keys(str(picture))
    browser.find_element(By.ID, "make-logo").click()
    assert "now show" in message(browser, "now show")
    shot(browser, f"server-{width}")

    # The web client's logo: the 400 x 100 picture fills 200 x 50, the whole logo.
    browser.get(site.client_url("/login.html"))
    logo = wait_until(browser, expected_conditions.visibility_of_element_located((By.ID, "logo")))
    wait_for(lambda: browser.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0", logo))
    shot(browser, f"client-login-logo-{width}")
    assert share_of(decode_png(logo.screenshot_as_png), MAGENTA) > 0.8

    # The administration login picture: 250 x 62 of magenta on the 282 x 200 template.
    browser.get(site.url("/login.html"))
    browser.delete_all_cookies()
    browser.get(site.url("/login.html"))
    picture_element = wait_until(browser, expected_conditions.visibility_of_element_located((By.ID, "login-picture")))
    wait_for(lambda: browser.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0",
                                            picture_element))
    shot(browser, f"admin-login-logo-{width}")
    share = share_of(decode_png(picture_element.screenshot_as_png), MAGENTA)
    assert 0.15 < share < 0.5


def logo_share(driver, site):
    driver.get(site.client_url("/login.html"))
    logo = wait_until(driver, expected_conditions.visibility_of_element_located((By.ID, "logo")))
    wait_for(lambda: driver.execute_script("return arguments[0].complete && arguments[0].naturalWidth > 0", logo))
    return logo.get_attribute("src"), share_of(decode_png(logo.screenshot_as_png), MAGENTA)


@pytest.mark.parametrize("enabled", [1, 0])
def test_a_domain_logo_shows_only_while_the_domain_option_is_on(installation, browser, enabled):
    site = start_site(installation, {"Enable_Domain_Logo": enabled})
    picture = site.path("brand.png")
    picture.write_bytes(png(400, 100, MAGENTA))
    log_in(browser, site, "root")
    assert logged_in_as(browser, "root")
    open_section(browser, site, "/server.html")
    # Letter case counts: no domain of that spelling, no pictures.
    browser.find_element(By.ID, "domain").send_keys(DOMAIN.upper())
    browser.find_element(By.ID, "domain-picture").send_keys(str(picture))
    browser.find_element(By.ID, "make-domain-logo").click()
    assert "No pictures were made" in message(browser, "No pictures were made")
    browser.find_element(By.ID, "domain").send_keys(DOMAIN)
    browser.find_element(By.ID, "domain-picture").send_keys(str(picture))
    browser.find_element(By.ID, "make-domain-logo").click()
    assert f"The domain {DOMAIN} has its own" in message(browser, f"The domain {DOMAIN} has its own")
    assert site.path(f"webclient/images/logodomain_{DOMAIN}.gif").exists()
    assert site.path(f"webclient/images/loginbg_{DOMAIN}.jpg").read_bytes() == \
        site.path(f"webadmin/images/loginbg_{DOMAIN}.jpg").read_bytes()

    source, share = logo_share(browser, site)
    shot(browser, f"domain-logo-{enabled}")
    if enabled:
        assert source.endswith(f"/images/logodomain_{DOMAIN}.gif")
        assert share > 0.8
    else:
        assert source.endswith("/images/logo.gif")
        assert share < 0.05
