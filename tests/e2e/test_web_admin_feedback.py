"""Administration site feedback in headless Chromium: every destructive button asks before its
form goes out (and declining leaves the record), removing a certificate that domains still name
says so in the question, and the site's icon is served."""

import urllib.request

import pytest

from test_ftp_control import DOMAIN
from test_web_admin import OTHER, fill, log_in, logged_in_as, message, shot, web_admin  # noqa: F401
from test_web_client import browser, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402

# Page, the button that destroys, and what its question must name.
DESTRUCTIVE = [
    (f"/user.html?domain={DOMAIN}&name=alice", "#delete", "Delete this user"),
    (f"/domains.html", f"#stop-{DOMAIN}", f"Stop {DOMAIN}"),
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
