"""Administration site feedback in headless Chromium: every destructive button asks before its
form goes out (and declining leaves the record), removing a certificate that domains still name
says so in the question, the site's icon is served, and a session lives while it is used
and returns to the page it was on after a new sign-in."""

import ftplib
import os
import re
import time
import urllib.request

import pytest

from test_ftp_control import DOMAIN
from test_web_admin_admins import Client
from test_web_admin_domains import present, set_option, submit
from test_web_admin import ADMINS, OTHER, fill, log_in, logged_in_as, message, shot, web_admin  # noqa: F401
from test_web_client import browser, chromium, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402

SCREENS = {"desktop": (1280, 800), "phone": (390, 844)}

# Page, the button that destroys, and what its question must name.
DESTRUCTIVE = [
    (f"/user.html?domain={DOMAIN}&name=alice", "#delete", "Delete this user"),
    ("/domains.html", f"#stop-{DOMAIN}", f"Stop {DOMAIN}"),
    (f"/domain.html?domain={DOMAIN}", "#stop", "Stop the domain"),
    (f"/domain.html?domain={DOMAIN}", "button.remove", "Remove the listener on port"),
    (f"/domain.html?domain={OTHER}", "#delete", "users' files stay"),
    ("/admins.html", "button[aria-label='Delete viewer']", "Delete the administrator viewer"),
]


def answer_confirm(driver, accept):
    """Replaces the browser's question with one that records what it was asked."""
    driver.execute_script("window.asked = null; window.confirm = function (text) {"
                          " window.asked = text; return %s; };"
                          % ("true" if accept else "false"))


def test_each_destructive_button_asks_first(web_admin, browser):
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    for path, button, question in DESTRUCTIVE:
        browser.get(web_admin.url(path))
        target = wait_until(browser, expected_conditions.element_to_be_clickable((By.CSS_SELECTOR, button)))
        answer_confirm(browser, accept=False)
        if path.startswith("/domain.html") and button == "#delete":
            browser.find_element(By.ID, "confirm").click()
        target.click()
        # Declined: the page stays (its script state survives) and still holds the button.
        asked = browser.execute_script("return window.asked")
        assert asked and question in asked, (path, asked)
        assert browser.find_elements(By.CSS_SELECTOR, button), path
    # Accepted, the form goes out as before.
    browser.get(web_admin.url(f"/user.html?domain={DOMAIN}&name=alice"))
    answer_confirm(browser, accept=True)
    browser.find_element(By.ID, "delete").click()
    wait_until(browser, lambda driver: "alice" not in driver.page_source or "/users.html" in driver.current_url)
    browser.get(web_admin.url(f"/users.html?domain={DOMAIN}"))
    assert "alice" not in browser.find_element(By.TAG_NAME, "main").text


def test_removing_a_named_certificate_warns(web_admin, browser):
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url("/certificates.html"))
    # Every domain names this certificate until its options say otherwise.
    fill(browser, "create-name", "tulf_default_ssl")
    fill(browser, "common_name", "localhost")
    browser.find_element(By.ID, "create").click()
    assert "registered" in message(browser, "registered")
    fill(browser, "create-name", "spare")
    fill(browser, "common_name", "localhost")
    browser.find_element(By.ID, "create").click()
    assert "spare" in message(browser, "spare")
    shot(browser, "certificates")
    for name, warned in (("tulf_default_ssl", True), ("spare", False)):
        answer_confirm(browser, accept=False)
        browser.find_element(By.CSS_SELECTOR, f"button[aria-label='Remove {name}']").click()
        asked = browser.execute_script("return window.asked")
        assert asked and name in asked
        assert (DOMAIN in asked and "Still named by" in asked) == warned, asked


def test_the_site_has_an_icon(web_admin):
    with urllib.request.urlopen(web_admin.url("/images/favicon.svg"), timeout=10) as answer:
        assert answer.status == 200
        assert b"<svg" in answer.read()


def session_files(server):
    return list(server.root.glob("**/session_admin/*.lua"))


def age(path, seconds):
    then = time.time() - seconds
    os.utime(path, (then, then))


def test_a_session_lives_while_it_is_used(web_admin, browser):
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    [session] = session_files(web_admin)
    # Each page moves the session on: two pages 19 minutes apart are 38 minutes of activity.
    for _ in range(2):
        age(session, 19 * 60)
        browser.get(web_admin.url(f"/users.html?domain={DOMAIN}"))
        assert logged_in_as(browser, "root")
        assert time.time() - session.stat().st_mtime < 60
    # Unused for longer than its lifetime it ends, and signing in again returns to the page.
    age(session, 21 * 60)
    browser.get(web_admin.url(f"/users.html?domain={DOMAIN}"))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "username")))
    log_in_here(browser, "root")
    wait_until(browser, lambda driver: "/users.html" in driver.current_url)
    assert f"domain={DOMAIN}" in browser.current_url
    assert logged_in_as(browser, "root")


def test_sign_in_goes_back_to_this_site_only(web_admin, browser):
    browser.get(web_admin.url("/login.html?next=//example.invalid/main.html"))
    log_in_here(browser, "root")
    # The sign-in page's own address holds "/main.html" too: wait until it is left.
    wait_until(browser, lambda driver: "/login.html" not in driver.current_url)
    assert browser.current_url.startswith(web_admin.url("/main.html"))


def log_in_here(driver, name):
    """Signs in on the login page already shown, keeping where it was sent from."""
    field = wait_until(driver, expected_conditions.presence_of_element_located((By.ID, "username")))
    field.clear()
    field.send_keys(name)
    driver.find_element(By.ID, "password").send_keys(ADMINS[name][0])
    driver.find_element(By.ID, "login").click()


def admin_log(driver, server):
    driver.get(server.url("/logs.html?log=admin"))
    return driver.find_element(By.TAG_NAME, "main").text


def test_changes_reach_the_administration_log_with_the_name(web_admin, browser):
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url(f"/options.html?domain={DOMAIN}"))
    present(browser, "options-form")
    set_option(browser, "o0", "7")
    submit(browser, "save")
    assert message(browser).startswith("Saved")
    browser.get(web_admin.url(f"/monitor.html?domain={DOMAIN}"))
    fill(browser, "block-ip", "192.0.2.9")
    submit(browser, "block")
    assert "blocked" in message(browser)
    text = admin_log(browser, web_admin)
    assert "administrator 'root' changed the domain options Domain_Max_Session=7." in text, text
    assert "administrator 'root' monitoring: 192.0.2.9 is blocked for 60 minutes." in text, text
    # A read-only administrator sent straight to the page is told no, and nothing is logged.
    viewer = Client(web_admin)
    viewer.log_in("viewer", ADMINS["viewer"][0])
    page = viewer.request(f"/sessions.html?domain={DOMAIN}", {"action": "broadcast", "message": "hello"},
                          viewer.own_origin())
    assert "no message was sent" in page and "Message sent" not in page
    assert "administrator 'viewer' sessions" not in admin_log(browser, web_admin)


@pytest.mark.parametrize("width", ["phone", "desktop"])
def test_every_section_is_reachable(web_admin, browser, width):
    browser.set_window_size(*SCREENS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url(f"/sessions.html?domain={DOMAIN}"))
    if width == "phone":
        assert browser.find_element(By.ID, "menu-current").text == "Sessions"
        browser.find_element(By.CSS_SELECTOR, "#menu summary").click()
        links = browser.find_elements(By.CSS_SELECTOR, "#menu a")
    else:
        assert not browser.find_element(By.ID, "menu").is_displayed()
        links = browser.find_elements(By.CSS_SELECTOR, ".sections > ul a")
    shot(browser, f"sections-{width}")
    assert len(links) == 15
    for link in links:
        assert link.is_displayed(), link.text
        box = link.rect
        assert box["x"] >= 0 and box["x"] + box["width"] <= SCREENS[width][0], link.text
    current = [link.text for link in links if link.get_attribute("aria-current") == "page"]
    assert current == ["Sessions"]
    assert browser.execute_script("return document.documentElement.scrollWidth") <= SCREENS[width][0]
    # The pages these changes touch stay within the screen.
    for name, path in (("monitor", f"/monitor.html?domain={DOMAIN}"), ("task", "/task.html"),
                       ("server", "/server.html"), ("logs", "/logs.html?log=domain")):
        browser.get(web_admin.url(path))
        present(browser, "admin")
        shot(browser, f"{name}-{width}")
        assert browser.execute_script("return document.documentElement.scrollWidth") <= SCREENS[width][0], name


@pytest.mark.parametrize("who, choices", [("root", {DOMAIN, OTHER}), ("keeper", {OTHER})])
def test_pages_open_on_a_domain_to_pick(web_admin, browser, who, choices):
    log_in(browser, web_admin, who)
    assert logged_in_as(browser, who)
    for path in ("/sessions.html", "/monitor.html", "/lists.html", "/logs.html?log=domain"):
        browser.get(web_admin.url(path))
        picker = present(browser, "domain")
        offered = {option.get_attribute("value") for option in picker.find_elements(By.TAG_NAME, "option")}
        assert offered == choices, path
        assert picker.get_attribute("value") in choices, path


def test_sessions_and_blocks_update_without_a_reload(web_admin, browser):
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url(f"/sessions.html?domain={DOMAIN}"))
    present(browser, "no-sessions")
    browser.execute_script("window.stayed = true")
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", web_admin.ftp_port, timeout=10)
        ftp.login("alice", "alice-secret")
        wait_until(browser, lambda driver: driver.find_elements(By.CSS_SELECTOR, "#sessions td.user"))
        assert browser.find_element(By.CSS_SELECTOR, "#sessions td.user").text == "alice"
        assert browser.execute_script("return window.stayed") is True
        shot(browser, "sessions-live")
    # A one-minute block reads in seconds on the monitoring page, not as "0 h 00 min".
    browser.get(web_admin.url(f"/monitor.html?domain={DOMAIN}"))
    fill(browser, "block-ip", "192.0.2.7")
    fill(browser, "block-minutes", "1")
    submit(browser, "block")
    ends = browser.find_element(By.CSS_SELECTOR, "#blocks tbody td:nth-child(2)").text
    assert re.fullmatch(r"[1-5]?\d s|1 min 00 s", ends), ends
