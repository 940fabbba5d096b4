"""The server of the web client's upload tests, a domain with an HTTP and an FTP port and the
account alice, and the steps they share: open the file manager, choose files, and wait until
what was sent is stored. Shared by test_web_upload.py, test_web_upload_replace.py and
test_web_upload_cancel.py."""

import os
from pathlib import Path

import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_web_client import HTTP, PASSWORD, install_site, log_in, page_ready, wait_until

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402


def start_upload_client(installation, options=None, user_extra="", rights="RWADLNMKFZU"):
    ports = {"http": free_port(), "ftp": free_port()}
    write_domain(installation, [(HTTP, ports["http"]), (FTP, ports["ftp"])], {
        "Enable_UploadLink": 1,
        **(options or {}),
    })
    home = installation.path("home")
    (home / "docs").mkdir(parents=True)
    (home / "report.pdf").write_bytes(b"%PDF" * 1000)
    write_user(installation, "alice", PASSWORD, home, rights,
               extra="<CanChangePassword>1</CanChangePassword>" + user_extra)
    install_site(installation)
    installation.start()
    installation.follow(ports)
    assert wait_for(lambda: f"HTTP server starts listening on port {ports['http']}."
                    in installation.logs(f"Domains/{DOMAIN}"))
    installation.ports = ports
    installation.home = home
    installation.url = lambda path: f"http://127.0.0.1:{ports['http']}{path}"
    return installation


def pattern(size, seed):
    return bytes((seed + index * 7) % 251 for index in range(size))


def keep_screenshot(driver, name):
    folder = os.environ.get("TULF_SCREENSHOTS")
    if folder:
        Path(folder).mkdir(parents=True, exist_ok=True)
        driver.save_screenshot(str(Path(folder) / f"{name}.png"))


def open_file_manager(driver, server):
    log_in(driver, server, PASSWORD)
    wait_until(driver, expected_conditions.presence_of_element_located((By.ID, "listing")))
    page_ready(driver)


def upload(driver, input_id, paths):
    """Chooses the files (or a folder) in the file manager; returns their upload rows once each
    has ended."""
    driver.find_element(By.ID, input_id).send_keys("\n".join(str(path) for path in paths))
    names = [path.name for path in paths if path.is_file()] or [
        path.name for folder in paths for path in folder.rglob("*") if path.is_file()]
    items = [wait_until(driver, expected_conditions.presence_of_element_located(
        (By.CSS_SELECTOR, f"#uploadlist li[data-name='{name}']"))) for name in names]
    wait_until(driver, lambda d: all(
        {"done", "failed"} & set(item.get_attribute("class").split()) for item in items), timeout=30)
    return items


def stored(path, content):
    """The server finishes storing a file after it has answered its request."""
    return wait_for(lambda: path.exists() and path.read_bytes() == content)


SCREENS = {"desktop": (1280, 800), "phone": (390, 844)}


def listed(driver):
    return [cell.text.strip() for cell in driver.find_elements(By.CSS_SELECTOR, "#listing tbody tr .name")]


def upload_summary(driver):
    return driver.find_element(By.ID, "uploadsummary").text


def fits_the_width(driver):
    return driver.execute_script("return document.documentElement.scrollWidth <= window.innerWidth")
