"""The web client offers only what the account and the domain allow: a read-only account with
only upload links on gets no folder menu that holds nothing it can use, a drop box no search
that cannot find anything, and no Links tab shows while both kinds of link are off. A browser
the server has no room for gets the site's "Not now" page. Pages are saved as screenshots at
desktop and phone size when TULF_SCREENSHOTS names a folder."""

import os
import select
import socket
import time

import pytest

from conftest import wait_for
from test_web_client import PASSWORD, browser, chromium, log_in, start_web_client, wait_until  # noqa: F401
from test_web_client_review import SCREENS, fits_the_width, offered, shoot

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402

# The connections one address may hold on the web client (see test_http_hostile.py).
PER_ADDRESS = 64
EXTRA = 4


def shown(driver, element_id):
    return driver.find_element(By.ID, element_id).is_displayed()


@pytest.mark.parametrize("width", SCREENS)
def test_a_read_only_account_with_only_upload_links_gets_no_empty_folder_menu(installation,
                                                                              browser, width):
    server = start_web_client(installation, {"Enable_UploadLink": 1}, rights="RL")
    browser.set_window_size(*SCREENS[width])
    log_in(browser, server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    # alice may make no upload link here, so a folder has nothing to offer, not even a greyed
    # "Stop sharing"; a file keeps what it has.
    assert offered(browser, "docs") == []
    actions = offered(browser, "report.pdf")
    assert "download" in actions and "unshare" not in actions, actions
    assert shown(browser, "linkspage")
    assert fits_the_width(browser)
    shoot(browser, f"files-read-only-upload-links-{width}")


@pytest.mark.parametrize("width", SCREENS)
def test_a_drop_box_offers_no_search_and_no_links_tab_without_links(installation, browser,
                                                                    width):
    # alice may put files into her home but not list it; the domain has no links switched on.
    server = start_web_client(installation, rights="W")
    browser.set_window_size(*SCREENS[width])
    log_in(browser, server, PASSWORD)
    note = wait_until(browser, EC.visibility_of_element_located((By.ID, "empty")))
    assert "not see what is in this folder" in note.text
    assert shown(browser, "uploadbutton")
    assert not shown(browser, "searchform")
    assert not shown(browser, "linkspage")
    assert fits_the_width(browser)
    shoot(browser, f"files-drop-box-{width}")
    browser.get(server.url("/account.html"))
    wait_until(browser, EC.presence_of_element_located((By.ID, "logout")))
    assert not shown(browser, "linkspage")
    assert shown(browser, "files") and shown(browser, "accountpage")


# Each site's port and style sheet.
SITES = {
    "webclient": (lambda server: server.ports["http"], "webclient/css/style.css"),
    "webadmin": (lambda server: server.admin_port, "webadmin/css/admin.css"),
}


@pytest.mark.parametrize("site", SITES)
@pytest.mark.parametrize("width", SCREENS)
def test_a_browser_the_server_has_no_room_for_gets_the_not_now_page(installation, browser,
                                                                     width, site):
    server = start_web_client(installation)
    port = SITES[site][0](server)
    url = f"http://127.0.0.1:{port}/login.html"
    # The style sheet is an old file, as on a site in use: the browser keeps it a while.
    year_ago = time.time() - 365 * 24 * 3600
    os.utime(server.path(SITES[site][1]), (year_ago, year_ago))
    browser.set_window_size(*SCREENS[width])
    browser.get(url)
    wait_until(browser, EC.presence_of_element_located((By.ID, "username")))

    held = []
    try:
        # Heads that never end hold every place of this address; the few beyond them are
        # refused, whichever of the connections the server took last.
        for _ in range(PER_ADDRESS + EXTRA):
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            sock.sendall(b"GET /login.html HTTP/1.0\r\n")
            held.append(sock)
        refused = {}

        def answered():
            for sock in select.select(held, [], [], 0.2)[0]:
                sock.settimeout(10)
                answer = b""
                while chunk := sock.recv(65536):
                    answer += chunk
                refused[sock] = answer
                held.remove(sock)
                sock.close()
            return len(refused) == EXTRA

        assert wait_for(answered, timeout=30), len(refused)
        head, _, body = next(iter(refused.values())).partition(b"\r\n\r\n")
        assert head.startswith(b"HTTP/1.0 503"), head
        assert b"Content-Type: text/html" in head and b"Retry-After: 5" in head, head
        assert b"<h1>Not now</h1>" in body

        browser.get(url)
        assert browser.find_element(By.TAG_NAME, "h1").text == "Not now"
        said = browser.find_element(By.ID, "message").text
        assert said == "Your address holds as many connections as it may. Try again in a few " \
                       "seconds.", said
        assert browser.find_element(By.ID, "back").text == "Try again"
        assert fits_the_width(browser)
        shoot(browser, f"not-now-no-room-{site}-{width}")
    finally:
        for sock in held:
            sock.close()
    # With the places free again, Try again brings the page that was asked for.
    assert wait_for(lambda: browser.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(location.href, {cache: 'no-store'}).then((r) => done(r.status), () => done(0));")
        == 200, timeout=30)
    browser.find_element(By.ID, "back").click()
    wait_until(browser, EC.presence_of_element_located((By.ID, "username")))
