"""The web client as a guest, a read-only user and a keyboard user find it, in headless Chromium
against the running daemon: a guest keeps the chosen files after a wrong link password; long
names wrap in the guest page's list and the file manager's rows; a user who may not write is
offered only what he may do, and told why the server refused; names with characters the server
will not store are refused with the reason; a stopped upload continues from what the server
holds; the row menu works with the arrow keys; search results are sorted and a cut list says
so; the header's Upload reaches the file manager's upload. TULF_SCREENSHOTS=dir keeps pictures
at desktop (1280x800) and phone (390x844) width."""

import os
import re

import pytest

from conftest import wait_for
from test_web_client import PASSWORD, browser, chromium, log_in, start_web_client, wait_until  # noqa: F401
from test_web_files import menu_action, names, open_folder, row, select, sign_in
from test_web_links import change_link, open_links, share

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402

SCREENS = {"desktop": (1280, 800), "phone": (390, 844)}
LONG_NAME = "quarterly-report-" + "x" * 120 + "-final-version-with-comments.txt"


def shoot(driver, name):
    """With TULF_SCREENSHOTS set, a picture of the page as it is."""
    folder = os.environ.get("TULF_SCREENSHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        driver.save_screenshot(os.path.join(folder, f"{name}.png"))


def fits_the_width(driver):
    return driver.execute_script("return document.documentElement.scrollWidth <= window.innerWidth")


@pytest.fixture
def link_server(installation):
    server = start_web_client(installation, {"Enable_WebLink": 1, "Enable_UploadLink": 1})
    server.home = server.path("home")
    return server


def guest_address(driver, server, password):
    """An upload link of /docs with a password, made by alice; the browser is left signed out."""
    log_in(driver, server, PASSWORD)
    wait_until(driver, EC.presence_of_element_located((By.ID, "listing")))
    address = share(driver, server, "docs", action="uploadlink")
    open_links(driver, server)
    change_link(driver, "/docs", password=password, kind="upload")
    driver.delete_all_cookies()
    return address


def opacity(driver, element):
    return float(driver.execute_script("return getComputedStyle(arguments[0]).opacity", element))


@pytest.mark.parametrize("width", SCREENS)
def test_a_guest_keeps_the_chosen_files_after_a_wrong_password(link_server, browser, tmp_path,
                                                                width):
    address = guest_address(browser, link_server, "open sesame")
    browser.set_window_size(*SCREENS[width])
    browser.get(address)
    start = wait_until(browser, EC.presence_of_element_located((By.ID, "start")))
    # Nothing chosen yet: the button is off and looks it.
    assert not start.is_enabled() and opacity(browser, start) < 0.8
    first, second = tmp_path / "first.txt", tmp_path / LONG_NAME
    first.write_bytes(b"first\n")
    second.write_bytes(b"second\n")
    browser.find_element(By.ID, "files-input").send_keys(f"{first}\n{second}")
    assert start.is_enabled() and opacity(browser, start) == 1
    browser.find_element(By.ID, "linkpassword").send_keys("open sesam")
    start.click()
    result = wait_until(browser, EC.visibility_of_element_located((By.ID, "result")))
    wait_until(browser, lambda d: "password was not accepted" in result.text)
    assert "still chosen" in result.text
    items = browser.find_elements(By.CSS_SELECTOR, "#chosen li")
    assert [item.get_attribute("data-name") for item in items] == ["first.txt", LONG_NAME]
    assert "Check the password" in items[0].text
    assert start.is_enabled() and opacity(browser, start) == 1
    assert not (link_server.home / "docs" / "first.txt").exists()
    # The long name wraps within the list instead of standing one letter a line.
    name = items[1].find_element(By.CSS_SELECTOR, ".uploadname")
    assert name.size["width"] > 150 and name.size["height"] < 200
    assert name.get_attribute("title") == LONG_NAME
    assert fits_the_width(browser)
    shoot(browser, f"guest-wrong-password-{width}")

    # The guest corrects the password and sends the same files.
    password = browser.find_element(By.ID, "linkpassword")
    password.clear()
    password.send_keys("open sesame")
    start.click()
    wait_until(browser, EC.text_to_be_present_in_element((By.ID, "result"), "2 files were uploaded"))
    assert (link_server.home / "docs" / "first.txt").read_bytes() == b"first\n"
    assert (link_server.home / "docs" / LONG_NAME).read_bytes() == b"second\n"
    assert not start.is_enabled()
    shoot(browser, f"guest-uploaded-{width}")
