"""The web client offers only what the account and the domain allow: a read-only account with
only upload links on gets no folder menu that holds nothing it can use, a drop box no search
that cannot find anything, and no Links tab shows while both kinds of link are off. A browser
the server has no room for gets the site's "Not now" page. Pages are saved as screenshots at
desktop and phone size when TULF_SCREENSHOTS names a folder."""

import select
import socket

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


# (what the domain switches on, what the Links page says when opened by its address)
DROP_BOX_LINKS = {
    "no links": ({}, "Sharing by link is switched off on this server, so there are no links to "
                     "look after."),
    "both kinds of link": ({"Enable_WebLink": 1, "Enable_UploadLink": 1},
                           "You have no links. Your home folder lets you put files in but not see "
                           "them, so it shows nothing to share."),
}


@pytest.mark.parametrize("links", DROP_BOX_LINKS)
@pytest.mark.parametrize("width", SCREENS)
def test_a_drop_box_offers_no_search_and_no_links_tab(installation, browser, width, links):
    # alice may put files into her home but not list it: there is nothing she could share,
    # whether or not the domain lets users make links.
    options, links_page_says = DROP_BOX_LINKS[links]
    server = start_web_client(installation, options, rights="W")
    browser.set_window_size(*SCREENS[width])
    log_in(browser, server, PASSWORD)
    note = wait_until(browser, EC.visibility_of_element_located((By.ID, "empty")))
    assert "not see what is in this folder" in note.text
    assert shown(browser, "uploadbutton")
    assert not shown(browser, "searchform")
    assert not shown(browser, "linkspage")
    assert fits_the_width(browser)
    shoot(browser, f"files-drop-box-{links.replace(' ', '-')}-{width}")
    browser.get(server.url("/account.html"))
    wait_until(browser, EC.presence_of_element_located((By.ID, "logout")))
    assert not shown(browser, "linkspage")
    assert shown(browser, "files") and shown(browser, "accountpage")
    # Opened by its address, the Links page shows no tab of its own and offers nothing that is
    # not there.
    browser.get(server.url("/links.html"))
    hint = wait_until(browser, EC.visibility_of_element_located((By.ID, "nolinks")))
    assert hint.text == links_page_says
    assert not shown(browser, "linkspage")
    assert fits_the_width(browser)
    shoot(browser, f"links-drop-box-{links.replace(' ', '-')}-{width}")


@pytest.mark.parametrize("width", SCREENS)
def test_the_links_page_with_both_kinds_off_offers_no_link_actions(installation, browser, width):
    server = start_web_client(installation)
    browser.set_window_size(*SCREENS[width])
    log_in(browser, server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    assert not shown(browser, "linkspage")
    browser.get(server.url("/links.html"))
    hint = wait_until(browser, EC.visibility_of_element_located((By.ID, "nolinks")))
    assert hint.text == DROP_BOX_LINKS["no links"][1]
    assert "Share link" not in hint.text
    assert not shown(browser, "linkspage")
    assert shown(browser, "files") and shown(browser, "accountpage")
    assert fits_the_width(browser)
    shoot(browser, f"links-switched-off-{width}")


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
    # A first visit: the browser keeps nothing of the site, which could not be fetched now.
    browser.execute_cdp_cmd("Network.clearBrowserCache", {})
    browser.set_window_size(*SCREENS[width])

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
        # Drawn as the site draws its pages, from the page alone.
        card = browser.find_element(By.CSS_SELECTOR, "main.card")
        assert card.value_of_css_property("background-color") == "rgba(255, 255, 255, 1)"
        assert browser.find_element(By.ID, "back").value_of_css_property(
            "background-color") == "rgba(31, 95, 191, 1)"
        assert card.size["width"] <= 24 * 16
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
