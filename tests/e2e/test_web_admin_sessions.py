"""The sessions, monitoring, logs and lists pages of the administration site in headless
Chromium: an FTP client's session is listed, receives a site message, is kicked with a
one-minute block and cannot come back; the traffic charts are drawn from the server's series;
the logs show the block; the domain's lists are saved to its settings file; a read-only
administrator sees the pages without the means to change anything. A screenshot is kept when a
test fails (and of every page when TULF_SCREENSHOTS names a folder)."""

import ftplib
import re

import pytest

from conftest import wait_for
from test_ftp_control import DOMAIN
from test_web_admin import WIDTHS, log_in, logged_in_as, message, shot, web_admin  # noqa: F401
from test_web_admin_domains import submit
from test_web_client import browser, chromium, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402


def ftp_login(server):
    client = ftplib.FTP()
    client.connect("127.0.0.1", server.ftp_port, timeout=20)
    client.login("alice", "alice-secret")
    return client


def open_page(driver, server, path, element):
    driver.get(server.url(path))
    return wait_until(driver, expected_conditions.presence_of_element_located((By.ID, element)))


def session_ids(driver, user):
    return [row.get_attribute("data-id") for row in driver.find_elements(By.CSS_SELECTOR, "#sessions tbody tr")
            if row.find_element(By.CSS_SELECTOR, ".user").text == user]


def test_an_administrator_messages_and_kicks_a_session_and_its_address_stays_out(web_admin, browser):
    browser.set_window_size(*WIDTHS["desktop"])
    client = ftp_login(web_admin)
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")

    open_page(browser, web_admin, f"/sessions.html?domain={DOMAIN}", "sessions")
    ids = session_ids(browser, "alice")
    assert len(ids) == 1
    session = ids[0]
    row = browser.find_element(By.CSS_SELECTOR, f'#sessions tr[data-id="{session}"]')
    assert row.find_element(By.CSS_SELECTOR, ".ip").text == "127.0.0.1"
    shot(browser, "sessions-desktop")

    # The message reaches the FTP client as a 214 reply of its own.
    browser.find_element(By.ID, f"message-{session}").send_keys("Maintenance at noon")
    submit(browser, f"send-{session}")
    assert "Message sent" in message(browser)
    assert client.getline() == "214 Maintenance at noon"

    # Kicked with a block of one minute: the connection ends and a new one is refused.
    Select(browser.find_element(By.ID, f"minutes-{session}")).select_by_value("1")
    submit(browser, f"kick-{session}")
    kicked = message(browser)
    assert "blocked for 1 minute" in kicked
    # The answer says what the blocked address meets when it comes back.
    assert "told that it is blocked, and for how long" in kicked
    assert wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "no-sessions")))
    with pytest.raises((EOFError, OSError, ftplib.Error)):
        while client.getline():
            pass
        raise EOFError("closed")
    with pytest.raises((EOFError, OSError, ftplib.Error)):
        ftp_login(web_admin).quit()

    assert wait_for(lambda: "IP address:127.0.0.1 is blocked for 60 seconds."
                    in web_admin.logs(f"Domains/{DOMAIN}"))

    # Monitoring: the block is listed and the charts hold the sixty values of the series.
    open_page(browser, web_admin, f"/monitor.html?domain={DOMAIN}", "blocks")
    assert "127.0.0.1" in browser.find_element(By.ID, "blocks").text
    for kind in range(3):
        chart = browser.find_element(By.ID, f"chart-{kind}")
        assert chart.get_attribute("data-points") == "60"
        points = chart.find_element(By.CSS_SELECTOR, "polyline").get_attribute("points").split()
        assert len(points) == 60
    assert browser.find_element(By.CSS_SELECTOR, "#domain-figures").text.count("Sessions in total") == 1
    shot(browser, "monitor-desktop")

    # The domain log page shows the block, newest first.
    open_page(browser, web_admin, f"/logs.html?log=domain&domain={DOMAIN}", "log")
    assert "is blocked for 60 seconds" in browser.find_element(By.ID, "log").text
    shot(browser, "logs-desktop")

    # Lifting the block lets the client back in.
    open_page(browser, web_admin, f"/monitor.html?domain={DOMAIN}", "blocks")
    submit(browser, (By.CSS_SELECTOR, "#blocks tbody button"))
    assert "was lifted" in message(browser)
    ftp_login(web_admin).quit()


def test_domain_lists_and_limits_reach_the_settings_file(web_admin, browser):
    browser.set_window_size(*WIDTHS["desktop"])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    open_page(browser, web_admin, f"/lists.html?domain={DOMAIN}", "rules")
    rules = browser.find_element(By.ID, "rules")
    rules.clear()
    rules.send_keys("refuse 10.9.8.0/24 lab\nallow 192.168.7.7")
    submit(browser, "save-rules")
    assert "Address rules saved." in message(browser)
    assert browser.find_element(By.ID, "rules").get_attribute("value") == \
        "refuse 10.9.8.0/24 lab\nallow 192.168.7.7"
    settings = web_admin.path(f"Data/{DOMAIN}/settings.xml").read_text()
    assert re.search(r"<Ip>10\.9\.8\.0/24</Ip>\s*<Refuse>1</Refuse>\s*<Comment>lab</Comment>", settings)

    browser.find_element(By.ID, "enable_download_daily").click()
    field = browser.find_element(By.ID, "max_download_size_daily")
    field.clear()
    field.send_keys("250")
    submit(browser, "save-limits")
    assert "Transfer limits saved." in message(browser)
    assert browser.find_element(By.ID, "max_download_size_daily").get_attribute("value") == "250"
    settings = web_admin.path(f"Data/{DOMAIN}/settings.xml").read_text()
    assert f"<Max_Download_Size_Daily>{250 * 1024 * 1024}</Max_Download_Size_Daily>" in settings
    assert "<Transfer_Limit_Enable>1</Transfer_Limit_Enable>" in settings
    shot(browser, "lists-desktop")


def test_a_read_only_administrator_sees_but_cannot_act(web_admin, browser):
    client = ftp_login(web_admin)
    log_in(browser, web_admin, "viewer")
    assert logged_in_as(browser, "viewer")
    open_page(browser, web_admin, f"/sessions.html?domain={DOMAIN}", "sessions")
    assert session_ids(browser, "alice")
    assert not browser.find_elements(By.CSS_SELECTOR, "#sessions button.danger-button")

    settings = web_admin.path(f"Data/{DOMAIN}/settings.xml").read_text()
    open_page(browser, web_admin, f"/lists.html?domain={DOMAIN}", "rules")
    assert browser.find_element(By.ID, "rules").get_attribute("readonly") is not None
    assert not browser.find_elements(By.ID, "save-rules")
    assert web_admin.path(f"Data/{DOMAIN}/settings.xml").read_text() == settings
    client.quit()


@pytest.mark.parametrize("width", WIDTHS)
def test_the_pages_fit_the_screen(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    client = ftp_login(web_admin)
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    for page, element in ((f"/sessions.html?domain={DOMAIN}", "sessions"),
                          (f"/monitor.html?domain={DOMAIN}", "chart-0"),
                          ("/logs.html?log=system", "log"),
                          (f"/lists.html?domain={DOMAIN}", "limits")):
        open_page(browser, web_admin, page, element)
        # Nothing but the wide tables' own scroll boxes may make the page scroll sideways.
        overflow = browser.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
        assert overflow <= 1, page
        shot(browser, page.split("?")[0].strip("/").replace(".html", "") + f"-{width}")
    client.quit()
