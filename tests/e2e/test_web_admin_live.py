"""Live figures of the administration site in headless Chromium: a paced FTP download's bytes
rise on the sessions page without a reload, the monitoring charts count the same sessions and
bytes as the figures beside them, and an unknown address gets the site's own "Not found" page.
Screenshots of each page at desktop and phone size go to TULF_SCREENSHOTS when it is set."""

import ftplib
import re
import threading
import urllib.error
import urllib.request

import pytest

from test_ftp_control import DOMAIN, write_user
from test_web_admin import log_in, logged_in_as, shot, web_admin  # noqa: F401
from test_web_client import browser, chromium, press, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.common.exceptions import StaleElementReferenceException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402

SCREENS = {"desktop": (1280, 800), "phone": (390, 844)}
PACED_KBPS = 100
MIB = 1024 * 1024


def shots(driver, name):
    for screen, size in SCREENS.items():
        driver.set_window_size(*size)
        shot(driver, f"{name}-{screen}")
    driver.set_window_size(*SCREENS["desktop"])


class PacedDownload(threading.Thread):
    """Reads a file over FTP as the server paces it, until told to stop."""

    def __init__(self, server, user, password, name):
        super().__init__(daemon=True)
        self.client = ftplib.FTP()
        self.client.connect("127.0.0.1", server.ftp_port, timeout=20)
        self.client.login(user, password)
        self.client.voidcmd("TYPE I")
        self.name_to_read = name
        self.stopping = threading.Event()

    def run(self):
        with self.client.transfercmd(f"RETR {self.name_to_read}") as data:
            while not self.stopping.is_set() and data.recv(16384):
                pass

    def stop(self):
        self.stopping.set()
        self.join(timeout=20)
        self.client.close()


def transfer_bytes(driver):
    try:
        cells = driver.find_elements(By.CSS_SELECTOR, "#sessions td.transfer[data-bytes]")
        return int(cells[0].get_attribute("data-bytes")) if cells else 0
    except StaleElementReferenceException:
        return 0  # caught while the refresh swapped the table


def test_a_paced_download_rises_on_the_sessions_page_without_a_reload(web_admin, browser):
    home = web_admin.path("home")
    (home / "big.bin").write_bytes(b"\x5a" * (6 * MIB))
    write_user(web_admin, "slow", "slow-secret", home, "RL",
               extra=f"<MaxDownloadSpeedPerSession>{PACED_KBPS}</MaxDownloadSpeedPerSession>")
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url(f"/sessions.html?domain={DOMAIN}"))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "no-sessions")))
    browser.execute_script("window.stayed = true")
    download = PacedDownload(web_admin, "slow", "slow-secret", "big.bin")
    download.start()
    try:
        first = wait_until(browser, lambda driver: transfer_bytes(driver))
        # The page swaps its rows in place: the bytes grow while the same document stays.
        later = wait_until(browser, lambda driver: transfer_bytes(driver) > first and transfer_bytes(driver))
        assert later > first
        assert browser.execute_script("return window.stayed") is True
        cell = browser.find_element(By.CSS_SELECTOR, "#sessions td.transfer[data-bytes]")
        assert cell.get_attribute("title") == "download"
        shown = " ".join(cell.text.split())
        assert re.fullmatch(r"↓ [\d.]+ (KiB|MiB) of 6\.0 MiB [\d.]+ KiB/s", shown), shown
        # Paced at 100 KB/s, the speed shown is that pace, not the speed of the loopback.
        speed = float(re.search(r"([\d.]+) KiB/s", shown).group(1))
        assert 10 <= speed <= 300, shown
        shots(browser, "sessions-transfer")
    finally:
        download.stop()


def monitoring(driver):
    """The domain's figures and the charts' summaries and axis labels, read in one go so that a
    refresh cannot swap the page in between."""
    return driver.execute_script("""
        const text = (node) => node.textContent.trim();
        const read = {figures: {}, charts: {}};
        document.querySelectorAll("#domain-figures div").forEach((item) => {
            read.figures[text(item.querySelector("dt"))] = text(item.querySelector("dd"));
        });
        document.querySelectorAll("figure.chart").forEach((chart) => {
            read.charts[chart.id] = {
                summary: text(chart.querySelector(".summary")),
                values: Array.from(chart.querySelectorAll(".value-axis span"), text),
                times: Array.from(chart.querySelectorAll(".time-axis span"), text),
            };
        });
        return read;""")


def test_monitoring_charts_count_what_the_figures_count(web_admin, browser):
    (web_admin.path("home") / "one.bin").write_bytes(b"\x01" * MIB)
    # Three sessions at once for a moment, far shorter than a chart's 5-second step, then one
    # download of a mebibyte.
    clients = []
    for _ in range(3):
        client = ftplib.FTP()
        client.connect("127.0.0.1", web_admin.ftp_port, timeout=20)
        client.login("alice", "alice-secret")
        clients.append(client)
    for client in clients:
        client.quit()
    with ftplib.FTP() as client:
        client.connect("127.0.0.1", web_admin.ftp_port, timeout=20)
        client.login("alice", "alice-secret")
        received = bytearray()
        client.retrbinary("RETR one.bin", received.extend)
        assert len(received) == MIB
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url(f"/monitor.html?domain={DOMAIN}"))
    # The page refreshes itself; the next chart point carries what happened.
    wait_until(browser, lambda driver: "1.0 MiB" in monitoring(driver)["charts"]["figure-0"]["summary"],
               timeout=30)
    read = monitoring(browser)
    assert read["figures"]["Downloaded"] == "1.0 MiB in 1 file"
    assert read["charts"]["figure-0"]["summary"].startswith("1.0 MiB in the last 5 minutes")
    # The download's login may come before the server has seen the three leave.
    most = read["figures"]["Most at once"]
    assert most in ("3", "4")
    assert read["charts"]["figure-2"]["summary"] == f"most at once {most} in the last 5 minutes"
    # The axes say how much and when.
    assert read["charts"]["figure-2"]["values"] == [most, "0"]
    assert read["charts"]["figure-0"]["times"] == ["5 min ago", "2 min 30 s ago", "now"]
    shots(browser, "monitor")
    press(browser, (By.ID, "scale-2"))
    wait_until(browser, lambda driver: monitoring(driver)["charts"]["figure-0"]["times"][0] == "10 days ago")


@pytest.mark.parametrize("path", ["/nosuch.html", "/images/nosuch.png", "/notfound.html"])
def test_unknown_addresses_get_the_sites_not_found_page(web_admin, path):
    with pytest.raises(urllib.error.HTTPError) as refused:
        urllib.request.urlopen(web_admin.url(path), timeout=10)
    assert refused.value.code == 404
    page = refused.value.read().decode()
    assert "<h1>Not found</h1>" in page
    assert 'href="/main.html"' in page
    assert "/css/admin.css" in page


def test_the_not_found_page_leads_back_to_the_main_page(web_admin, browser):
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url("/nosuch.html"))
    back = wait_until(browser, expected_conditions.element_to_be_clickable((By.ID, "back")))
    assert "no such page" in browser.find_element(By.ID, "message").text
    shots(browser, "not-found")
    back.click()
    wait_until(browser, lambda driver: driver.current_url.endswith("/main.html"))
    assert logged_in_as(browser, "root")
