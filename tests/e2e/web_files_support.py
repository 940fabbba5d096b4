"""The file manager's test server and the steps that drive its page as a person would: sign in,
open a folder, find a row, use an item's menu, and the page's own requests. Shared by
test_web_files.py and test_web_files_editor.py."""

import os
import shutil
import struct
import zlib

import pytest

from conftest import BUILD
from test_web_client import PASSWORD, WIDTHS, log_in, page_ready, press, start_web_client, wait_until

selenium = pytest.importorskip("selenium")
from selenium.common.exceptions import TimeoutException  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402


SEARCH_PROGRAM = BUILD / "tools" / "search" / "Search"


SCREENS = {"desktop": (1280, 800), "phone": (390, 844)}


def png(width, height, colour):
    """A PNG of one colour, made by hand so no imaging library is needed."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    row = b"\x00" + bytes(colour) * width
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


@pytest.fixture
def files_server(installation):
    server = start_web_client(installation, {"Enable_WebLink": 1, "Enable_UploadLink": 1})
    home = server.path("home")
    (home / "docs" / "guide.txt").write_text("How to use the zebra crossing.\n")
    (home / "docs" / "deep").mkdir()
    (home / "docs" / "deep" / "more.txt").write_text("more\n")
    (home / "sunset.png").write_bytes(png(240, 160, (230, 120, 40)))
    if SEARCH_PROGRAM.exists():
        shutil.copy(SEARCH_PROGRAM, server.path("Search"))
    server.home = home
    return server


def open_folder(driver, server, path="/"):
    driver.get(server.url("/main.html?path=" + path))
    wait_until(driver, EC.presence_of_element_located((By.ID, "listing")))
    page_ready(driver)


def sign_in(driver, server, width="desktop"):
    driver.set_window_size(*WIDTHS[width])
    log_in(driver, server, PASSWORD)
    wait_until(driver, EC.presence_of_element_located((By.ID, "listing")))
    page_ready(driver)


def names(driver):
    return [cell.text.strip() for cell in
            driver.find_elements(By.CSS_SELECTOR, "#listing tbody tr .name")]


def css_text(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"').replace("\t", "\\9 ").replace("\n", "\\a ") + '"'


def row_locator(name):
    return (By.CSS_SELECTOR, f"#listing tbody tr[data-name={css_text(name)}]")


def row(driver, name):
    """The item's row, once the listing shows it."""
    try:
        return wait_until(driver, EC.presence_of_element_located(row_locator(name)), timeout=10)
    except TimeoutException:
        raise AssertionError(f"{name} is not listed: {names(driver)}") from None


def open_menu(driver, name):
    row(driver, name)
    press(driver, (By.CSS_SELECTOR, f"{row_locator(name)[1]} button.menu"))
    wait_until(driver, EC.visibility_of_element_located((By.ID, "menu")))


def menu_action(driver, name, action):
    # An action that waits for the server's look at the item (Edit: text files) is pressed once
    # it is enabled.
    open_menu(driver, name)
    press(driver, (By.CSS_SELECTOR, f"#menu button[data-action='{action}']"))


def keep_screenshot(driver, name):
    """With TULF_SCREENSHOTS set, a picture of the page at phone and desktop width."""
    folder = os.environ.get("TULF_SCREENSHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        size = driver.get_window_size()
        for width, (w, h) in WIDTHS.items():
            driver.set_window_size(w, h)
            driver.save_screenshot(os.path.join(folder, f"{name}-{width}.png"))
        driver.set_window_size(size["width"], size["height"])


def keep_screens(driver, name):
    """With TULF_SCREENSHOTS set, a picture of the page at each of SCREENS (1280x800 and
    390x844); the window is left at desktop size."""
    folder = os.environ.get("TULF_SCREENSHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        for screen, size in SCREENS.items():
            driver.set_window_size(*size)
            page_ready(driver)
            driver.save_screenshot(os.path.join(folder, f"{name}-{screen}.png"))
        driver.set_window_size(*SCREENS["desktop"])


def keep_screen(driver, name):
    """With TULF_SCREENSHOTS set, a picture of the page at the window's present size."""
    folder = os.environ.get("TULF_SCREENSHOTS")
    if folder:
        os.makedirs(folder, exist_ok=True)
        driver.save_screenshot(os.path.join(folder, f"{name}.png"))


def api(driver, action, **fields):
    """A request of the file manager's own, sent from the page as its script sends it."""
    return driver.execute_async_script(
        "const [fields, done] = [arguments[0], arguments[arguments.length - 1]];"
        "fetch('/api.html', {method: 'POST', headers: {'X-Requested-With': 'files',"
        " 'Content-Type': 'application/x-www-form-urlencoded'},"
        " body: new URLSearchParams(fields)}).then((r) => r.json()).then(done);",
        {"action": action, **fields})


def browser_escape(driver):
    driver.execute_script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")
