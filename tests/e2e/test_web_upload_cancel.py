"""An upload stopped part-way, in the web client's file manager in headless Chromium against
the running daemon: cancelled or cut by a server restart, then continued or deleted, the message
about it, and what the page says the server kept. A screenshot of the page is kept when a test
fails (TULF_SCREENSHOTS=dir keeps every page)."""

import os

import pytest

from conftest import wait_for
from test_web_client import PASSWORD, browser, chromium, page_ready, replaced, wait_until  # noqa: F401
from test_web_files import holds_open
from web_upload_support import SCREENS, fits_the_width, keep_screenshot, listed, open_file_manager, start_upload_client, stored, upload_summary

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402


def settled(item):
    """The row's upload has ended: done, or failed with nothing more under way. A row waiting
    for the server asks again by itself, so it has not ended."""
    classes = item.get_attribute("class")
    return "done" in classes or ("failed" in classes and "Waiting for the server" not in item.text
                                 and not item.find_elements(
                                     By.CSS_SELECTOR, "button[data-do='cancel']"))


@pytest.mark.parametrize("width", SCREENS)
def test_a_file_cancelled_in_a_folder_upload_can_be_continued_or_deleted(installation, browser,
                                                                         tmp_path, width):
    # A slow account: the big file is still on its way when Cancel is pressed.
    server = start_upload_client(
        installation, user_extra="<MaxUploadSpeedPerSession>600</MaxUploadSpeedPerSession>")
    browser.set_window_size(*SCREENS[width])
    content = os.urandom(3 << 20)
    local = tmp_path / "album"
    local.mkdir()
    (local / "big.bin").write_bytes(content)
    remote = server.home / "album" / "big.bin"
    open_file_manager(browser, server)
    # Continue onto a file the server now holds whole but with other bytes must not say done.
    for follow_up, other_file in (("discard", False), ("resume", True), ("resume", False)):
        # The browser sends no faster than the account may, so little of the file waits in the
        # connection when Cancel is pressed, and the upload stops part-way.
        browser.set_network_conditions(latency=5, download_throughput=10_000_000,
                                       upload_throughput=600_000)
        browser.find_element(By.ID, "uploadfolderinput").send_keys(str(local))
        item = wait_until(browser, expected_conditions.presence_of_element_located(
            (By.CSS_SELECTOR, "#uploadlist li[data-name='big.bin']")))
        wait_until(browser, lambda d: int(item.find_element(By.TAG_NAME, "progress")
                                          .get_attribute("value") or 0) > 600_000)
        item.find_element(By.CSS_SELECTOR, "button[data-do='cancel']").click()
        button = wait_until(browser, expected_conditions.element_to_be_clickable(
            (By.CSS_SELECTOR, f"#uploadlist li[data-name='big.bin'] button[data-do='{follow_up}']")),
            timeout=60)
        browser.delete_network_conditions()
        assert "Cancelled." in item.text and "stored as a partial file" in item.text
        assert 0 < remote.stat().st_size < len(content)
        keep_screenshot(browser, f"upload-folder-cancelled-{width}")
        # What follows a cancel needs the server to be done with the cancelled upload.
        assert wait_for(lambda: not holds_open(server.pid, remote))
        if other_file:
            remote.write_bytes(os.urandom(len(content)))
        button.click()
        if follow_up == "discard":
            wait_until(browser, expected_conditions.text_to_be_present_in_element(
                (By.CSS_SELECTOR, "#uploadlist li[data-name='big.bin']"), "Partial file deleted."))
            assert not remote.exists()
            browser.find_element(By.ID, "closeuploads").click()
        elif other_file:
            wait_until(browser, lambda d: settled(item), timeout=120)
            assert "not the same as yours" in item.text and "done" not in item.get_attribute("class")
            keep_screenshot(browser, f"upload-not-the-same-{width}")
            item.find_element(By.CSS_SELECTOR, "button[data-do='replace']").click()
            wait_until(browser, lambda d: settled(item), timeout=120)
            assert "done" in item.get_attribute("class"), item.text
            assert stored(remote, content)
            browser.find_element(By.ID, "closeuploads").click()
            # The next round starts from nothing, as after a Delete.
            remote.unlink()
        else:
            wait_until(browser, lambda d: settled(item), timeout=120)
            assert "done" in item.get_attribute("class"), item.text
            assert stored(remote, content)
            # The red word about the file that was not uploaded goes once it is.
            wait_until(browser, expected_conditions.invisibility_of_element_located((By.ID, "toast")))


# How many of the elements the message at the foot of the window lies over.
UNDER_THE_TOAST = """
const [toast, parts] = arguments;
const over = toast.getBoundingClientRect();
return parts.filter((part) => {
  const box = part.getBoundingClientRect();
  return box.left < over.right && over.left < box.right && box.top < over.bottom && over.top < box.bottom;
}).length;
"""


@pytest.mark.parametrize("width", SCREENS)
def test_the_message_about_a_failed_upload_leaves_its_buttons_free(installation, browser,
                                                                   tmp_path, width):
    # A slow account: the file is still on its way when Cancel is pressed.
    server = start_upload_client(
        installation, user_extra="<MaxUploadSpeedPerSession>400</MaxUploadSpeedPerSession>")
    browser.set_window_size(*SCREENS[width])
    local = tmp_path / "big.bin"
    local.write_bytes(os.urandom(3 << 20))
    open_file_manager(browser, server)
    browser.get(server.url("/main.html?path=%2Fdocs"))
    page_ready(browser)
    browser.set_network_conditions(latency=5, download_throughput=10_000_000,
                                   upload_throughput=400_000)
    browser.find_element(By.ID, "uploadinput").send_keys(str(local))
    item = wait_until(browser, expected_conditions.presence_of_element_located(
        (By.CSS_SELECTOR, "#uploadlist li[data-name='big.bin']")))
    wait_until(browser, lambda d: int(item.find_element(By.TAG_NAME, "progress")
                                      .get_attribute("value") or 0) > 400_000)
    item.find_element(By.CSS_SELECTOR, "button[data-do='cancel']").click()
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.ID, "message"), "One file was not uploaded; see Uploads."), timeout=60)
    browser.delete_network_conditions()
    assert "stored as a partial file" in item.text
    toast = browser.find_element(By.ID, "toast")
    # What the row says and offers lies under the message nowhere: where the page left it, when
    # it is brought into view (as a focused button is), and at the page's end, where the message
    # lies over nothing of the page.
    parts = [item.find_element(By.CSS_SELECTOR, ".message"),
             *item.find_elements(By.CSS_SELECTOR, "button[data-do]")]
    assert [part.get_attribute("data-do") for part in parts[1:]] == ["resume", "discard"]
    assert browser.execute_script(UNDER_THE_TOAST, toast, parts) == 0
    browser.execute_script("arguments[0].scrollIntoView({block: 'end'})", item)
    keep_screenshot(browser, f"upload-failed-row-in-view-{width}")
    assert browser.execute_script(UNDER_THE_TOAST, toast, parts) == 0
    browser.execute_script("window.scrollTo(0, 0); arguments[0].focus()", parts[2])
    assert browser.execute_script(UNDER_THE_TOAST, toast, parts[2:]) == 0
    browser.execute_script("window.scrollTo(0, document.documentElement.scrollHeight)")
    keep_screenshot(browser, f"upload-failed-page-end-{width}")
    assert browser.execute_script(UNDER_THE_TOAST, toast, parts) == 0
    assert browser.execute_script(UNDER_THE_TOAST, toast, [browser.find_element(By.TAG_NAME, "main")]) == 0
    assert fits_the_width(browser)
    # Pressed where it is, Delete does what it says.
    button = parts[2]
    button.click()
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.CSS_SELECTOR, "#uploadlist li[data-name='big.bin']"), "Partial file deleted."))
    assert not (server.home / "docs" / "big.bin").exists()


@pytest.mark.parametrize("width", SCREENS)
def test_an_upload_cut_by_a_server_restart_continues_after_signing_in(installation, browser,
                                                                      tmp_path, width):
    server = start_upload_client(
        installation, user_extra="<MaxUploadSpeedPerSession>400</MaxUploadSpeedPerSession>")
    browser.set_window_size(*SCREENS[width])
    content = os.urandom(3 << 20)
    local = tmp_path / "film.bin"
    local.write_bytes(content)
    # Into a folder that was empty when the page came.
    remote = server.home / "docs" / "film.bin"
    open_file_manager(browser, server)
    browser.get(server.url("/main.html?path=%2Fdocs"))
    page_ready(browser)
    browser.find_element(By.ID, "uploadinput").send_keys(str(local))
    item = wait_until(browser, expected_conditions.presence_of_element_located(
        (By.CSS_SELECTOR, "#uploadlist li[data-name='film.bin']")))
    wait_until(browser, lambda d: int(item.find_element(By.TAG_NAME, "progress")
                                      .get_attribute("value") or 0) > 600_000)
    server.stop()
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.CSS_SELECTOR, "#uploadlist li[data-name='film.bin']"), "Waiting for the server"))
    held = remote.stat().st_size
    assert 0 < held < len(content)
    logged = server.log_sizes()
    server.start()
    assert wait_for(lambda: f"HTTP server starts listening on port {server.ports['http']}."
                    in server.logs_since(logged))
    # Every session ended with the server: the row says so and offers to sign in.
    wait_until(browser, expected_conditions.element_to_be_clickable(
        (By.CSS_SELECTOR, "#uploadlist li[data-name='film.bin'] button[data-do='signin']")),
        timeout=30)
    assert "Your session ended" in item.text
    # The list cannot follow the server's now: it does not call the folder empty while the part
    # of the file is there.
    wait_until(browser, expected_conditions.visibility_of_element_located((By.ID, "stale")))
    assert not browser.find_element(By.ID, "empty").is_displayed()
    keep_screenshot(browser, f"upload-restart-{width}")
    files_tab = browser.current_window_handle
    item.find_element(By.CSS_SELECTOR, "button[data-do='signin']").click()
    wait_until(browser, lambda d: len(d.window_handles) == 2)
    browser.switch_to.window([handle for handle in browser.window_handles
                              if handle != files_tab][0])
    # The sign-in page says why the user is there.
    why = wait_until(browser, expected_conditions.visibility_of_element_located((By.ID, "why")))
    assert why.text == "The server was restarted, which ended your session. Sign in again to go on."
    keep_screenshot(browser, f"login-after-restart-{width}")
    user = browser.find_element(By.ID, "username")
    user.clear()
    user.send_keys("alice")
    browser.find_element(By.ID, "password").send_keys(PASSWORD)
    page = browser.find_element(By.TAG_NAME, "html")
    browser.find_element(By.ID, "login").click()
    wait_until(browser, replaced(page), timeout=30)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "listing")))
    browser.close()
    browser.switch_to.window(files_tab)
    item.find_element(By.CSS_SELECTOR, "button[data-do='resume']").click()
    wait_until(browser, lambda d: settled(item), timeout=120)
    assert "done" in item.get_attribute("class"), item.text
    assert stored(remote, content)
    wait_until(browser, expected_conditions.invisibility_of_element_located((By.ID, "stale")))
    assert "film.bin" in listed(browser)


def size_text(size):
    """A size as the pages write it."""
    units = ["B", "KiB", "MiB", "GiB"]
    value, unit = float(size), 0
    while value >= 1024 and unit < len(units) - 1:
        value /= 1024
        unit += 1
    return f"{size} B" if unit == 0 else f"{value:.1f} {units[unit]}"


def test_a_cancelled_upload_says_what_the_server_kept(installation, browser, tmp_path):
    # A slow account: when Cancel is pressed, what was sent is still on its way to the disk.
    server = start_upload_client(
        installation, user_extra="<MaxUploadSpeedPerSession>400</MaxUploadSpeedPerSession>")
    remote = server.home / "big.bin"
    open_file_manager(browser, server)
    cases = [
        # (the file's size, how much the browser has handed over when Cancel is pressed,
        # whether the server ends with all of it)
        (16 << 20, 1 << 20, False),
        (2 << 20, 2 << 20, True),
    ]
    for size, handed_over, whole in cases:
        content = os.urandom(size)
        local = tmp_path / "big.bin"
        local.write_bytes(content)
        browser.find_element(By.ID, "uploadinput").send_keys(str(local))
        item = wait_until(browser, expected_conditions.presence_of_element_located(
            (By.CSS_SELECTOR, "#uploadlist li[data-name='big.bin']")))
        wait_until(browser, lambda d: int(item.find_element(By.TAG_NAME, "progress")
                                          .get_attribute("value") or 0) >= handed_over)
        item.find_element(By.CSS_SELECTOR, "button[data-do='cancel']").click()
        wait_until(browser, lambda d: settled(item), timeout=90)
        assert wait_for(lambda: not holds_open(server.pid, remote))
        kept = remote.stat().st_size
        if whole:
            assert "done" in item.get_attribute("class"), item.text
            assert "all of it had reached the server before the upload was stopped" in item.text
            assert remote.read_bytes() == content
        else:
            assert 0 < kept < size
            assert f"{size_text(kept)} of {size_text(size)} was stored as a partial file." in item.text
            assert upload_summary(browser).endswith(f"· {size_text(kept)} of {size_text(size)}")
        browser.find_element(By.ID, "closeuploads").click()
        remote.unlink()
