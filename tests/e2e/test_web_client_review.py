"""The web client as a guest, a read-only user and a keyboard user find it, in headless Chromium
against the running daemon: a guest keeps the chosen files after a wrong link password; long
names wrap in the guest page's list and the file manager's rows; a user who may not write is
offered only what he may do, and told why the server refused; names with characters the server
will not store are refused with the reason; a stopped upload continues from what the server
holds; the row menu works with the arrow keys; search results are sorted and a cut list says
so; downloads keep their names; many uploads are summed up; a missing folder, an item already
gone, a folder copied into itself and a broken picture are said as they are; upload-link
passwords show only when asked; signing out forgets kept drafts; Move and Copy offer folders;
search finds folders; Copy only where the account may write somewhere; the row menu moves no
row; a guest learns the name a renamed upload was stored under.
TULF_SCREENSHOTS=dir keeps pictures at desktop (1280x800) and phone (390x844) width."""

import os
import shutil
import signal
from pathlib import Path

import pytest

from conftest import wait_for
from test_web_client import PASSWORD, browser, chromium, log_in, start_web_client, wait_until  # noqa: F401
from test_folder_rules import rule
from test_web_files import DROP_FILES, SEARCH_PROGRAM, menu_action, open_folder, row, select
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


def shoot_both_widths(driver, name):
    """With TULF_SCREENSHOTS set, pictures of the page as it is at desktop and phone width."""
    if os.environ.get("TULF_SCREENSHOTS"):
        for width, size in SCREENS.items():
            driver.set_window_size(*size)
            shoot(driver, f"{name}-{width}")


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
    # The server finishes storing a file after it has answered its request.
    for name, content in (("first.txt", b"first\n"), (LONG_NAME, b"second\n")):
        stored = link_server.home / "docs" / name
        assert wait_for(lambda: stored.exists() and stored.read_bytes() == content), name
    assert not start.is_enabled()
    shoot(browser, f"guest-uploaded-{width}")


@pytest.mark.parametrize("width", SCREENS)
def test_long_names_wrap_in_the_file_managers_rows(link_server, browser, width):
    (link_server.home / LONG_NAME).write_text("long\n")
    (link_server.home / "docs" / ("folder-" + "y" * 150)).mkdir()
    browser.set_window_size(*SCREENS[width])
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    link = row(browser, LONG_NAME).find_element(By.CSS_SELECTOR, "a.name")
    assert link.size["width"] > 120 and link.size["height"] < 90, link.size
    assert link.get_attribute("title") == LONG_NAME
    assert fits_the_width(browser)
    shoot(browser, f"files-long-name-{width}")


def offered(driver, name, known=None):
    """The actions of an item's menu, once the action named known can be used (the menu of a
    file is complete when the server has said whether it holds text); the menu is dismissed
    afterwards. An item nothing can be done with has no menu: no actions."""
    opener = row(driver, name).find_elements(By.CSS_SELECTOR, "button.menu")
    if not opener:
        return []
    opener[0].click()
    wait_until(driver, EC.visibility_of_element_located((By.CSS_SELECTOR, "#menu button")))
    if known:
        wait_until(driver, EC.element_to_be_clickable(
            (By.CSS_SELECTOR, f"#menu button[data-action='{known}']")))
    found = driver.execute_script(
        "return Array.from(document.querySelectorAll('#menu button'), (b) => b.dataset.action)")
    driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
    wait_until(driver, EC.invisibility_of_element_located((By.ID, "menu")))
    return found


def page_api(driver, action, **fields):
    return driver.execute_async_script(
        "const [fields, done] = [arguments[0], arguments[arguments.length - 1]];"
        "fetch('/api.html', {method: 'POST', headers: {'X-Requested-With': 'files',"
        " 'Content-Type': 'application/x-www-form-urlencoded'},"
        " body: new URLSearchParams(fields)}).then((r) => r.json()).then(done);",
        {"action": action, **fields})


WRITING = {"rename", "move", "zip", "delete", "uploadlink"}


@pytest.mark.parametrize("width", SCREENS)
def test_a_folder_the_user_may_only_read_offers_no_changes(installation, browser, width):
    from test_folder_rules import rule
    home = installation.path("home")
    server = start_web_client(installation, {"Enable_WebLink": 1, "Enable_UploadLink": 1},
                              user_extra=rule(home / "docs", "RL"))
    (home / "docs" / "kept").mkdir()
    (home / "docs" / "guide.txt").write_text("guide\n")
    browser.set_window_size(*SCREENS[width])
    log_in(browser, server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    # At home alice may write: every change is offered.
    assert WRITING <= set(offered(browser, "docs"))
    assert browser.find_element(By.ID, "uploadbutton").is_displayed()
    assert not browser.find_element(By.ID, "readonly").is_displayed()

    open_folder(browser, server, "%2Fdocs")
    assert not WRITING & set(offered(browser, "kept"))
    actions = offered(browser, "guide.txt", known="edit")
    assert "download" in actions and not WRITING & set(actions)
    for control in ("newfolder", "newfile", "uploadbutton", "uploadfolderbutton"):
        assert not browser.find_element(By.ID, control).is_displayed(), control
    assert "not change this folder" in browser.find_element(By.ID, "readonly").text
    assert fits_the_width(browser)
    shoot(browser, f"files-read-only-{width}")

    # Asked all the same, the server refuses, and the page has a sentence that says why.
    zipped = page_api(browser, "zip", path="/docs", names="guide.txt", archive="g.zip")
    assert zipped == {"ok": False, "message": "You may not make archives in this folder."}
    stored = browser.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "const form = new FormData(); form.append('files', new Blob(['x']), 'new.txt');"
        "fetch('/upload.html?nowpath=%2Fdocs', {method: 'POST', body: form})"
        ".then(() => 'answered', () => 'closed')"
        ".then((how) => fetch('/upload.html?nowpath=%2Fdocs&status=1&name=new.txt&bytes=1'))"
        ".then((r) => r.json()).then(done);")
    assert stored["message"] == "You may not upload into this folder."
    assert not (home / "docs" / "new.txt").exists()


WILDCARD_REFUSAL = "A name cannot contain any of these characters: / \\ * ?"


def test_a_name_the_server_cannot_store_is_refused_with_the_reason(link_server, browser):
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    menu_action(browser, "report.pdf", "rename")
    field = wait_until(browser, EC.visibility_of_element_located((By.ID, "askinput")))
    field.clear()
    field.send_keys("report?.pdf")
    browser.find_element(By.ID, "askok").click()
    error = wait_until(browser, EC.visibility_of_element_located((By.ID, "askerror")))
    assert error.text == WILDCARD_REFUSAL
    browser.find_element(By.ID, "askcancel").click()
    # The server says the same to a request that did not come through the dialog.
    for action, fields in (("rename", {"name": "report.pdf", "to": "rep*rt.pdf"}),
                           ("mkdir", {"name": "new?"}), ("newfile", {"name": "*.txt"})):
        refused = page_api(browser, action, path="/", **fields)
        assert refused == {"ok": False, "code": -5, "message": WILDCARD_REFUSAL}, action
    assert sorted(p.name for p in link_server.home.iterdir() if not p.name.startswith(".")) == [
        "<b onclick=x>notes.txt", "docs", "report.pdf"]


def test_the_row_menu_works_with_the_keyboard(link_server, browser):
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    opener = row(browser, "report.pdf").find_element(By.CSS_SELECTOR, "button.menu")
    opener.send_keys(Keys.ENTER)
    wait_until(browser, EC.visibility_of_element_located((By.ID, "menu")))
    # The menu is complete once the server has said the file holds text.
    wait_until(browser, EC.element_to_be_clickable((By.CSS_SELECTOR, "#menu button[data-action='edit']")))

    def focused():
        return browser.switch_to.active_element.get_attribute("data-action")

    items = [button.get_attribute("data-action")
             for button in browser.find_elements(By.CSS_SELECTOR, "#menu button")]
    assert focused() == items[0]
    for key, expected in ((Keys.ARROW_DOWN, items[1]), (Keys.ARROW_DOWN, items[2]),
                          (Keys.ARROW_UP, items[1]), (Keys.END, items[-1]),
                          (Keys.ARROW_DOWN, items[0]), (Keys.ARROW_UP, items[-1]),
                          (Keys.HOME, items[0])):
        browser.switch_to.active_element.send_keys(key)
        assert focused() == expected, key
    browser.switch_to.active_element.send_keys(Keys.ESCAPE)
    wait_until(browser, EC.invisibility_of_element_located((By.ID, "menu")))
    assert browser.switch_to.active_element == opener


SEARCH_MANY = 1200


def test_search_results_are_sorted_and_a_cut_list_says_so(link_server, browser):
    if not SEARCH_PROGRAM.exists():
        pytest.skip("the search program is not built")
    shutil.copy(SEARCH_PROGRAM, link_server.path("Search"))
    few = link_server.home / "docs"
    for name in ("b-zebra.txt", "A-zebra.txt", "c-zebra.txt"):
        (few / name).write_text("x\n")
    many = link_server.home / "many"
    many.mkdir()
    for index in range(SEARCH_MANY):
        (many / f"striped-zebra-{index:05d}.txt").write_text("x\n")
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))

    def search(folder, words):
        open_folder(browser, link_server, folder)
        browser.find_element(By.ID, "query").send_keys(words)
        browser.find_element(By.ID, "searchbutton").click()
        wait_until(browser, EC.presence_of_element_located((By.CSS_SELECTOR, "#resultlist a.found")))
        return [link.text for link in browser.find_elements(By.CSS_SELECTOR, "#resultlist a.found")]

    assert search("%2Fdocs", "zebra") == ["/docs/A-zebra.txt", "/docs/b-zebra.txt",
                                          "/docs/c-zebra.txt"]
    assert browser.find_element(By.ID, "searchcount").text == "3 files found."
    assert not browser.find_elements(By.ID, "searchcut")

    found = search("%2F", "striped")
    assert 0 < len(found) < SEARCH_MANY and found == sorted(found, key=str.lower)
    note = browser.find_element(By.ID, "searchcut").text
    assert f"stopped after {len(found):,} files" in note and "there may be more" in note
    # The part shown is the part the search came upon first, which is not the first by name.
    assert "the first it came upon, sorted by name: not the first by name" in note
    shoot_both_widths(browser, "files-search-cut")


def sysctl_numbers(name):
    return [int(value) for value in Path("/proc/sys", name).read_text().split()]


# The page's next upload request is held back until the test lets it go; those after it are not.
HOLD_UPLOAD = """
const send = XMLHttpRequest.prototype.send;
XMLHttpRequest.prototype.send = function (body) {
  if (!(body instanceof FormData)) {
    return send.call(this, body);
  }
  XMLHttpRequest.prototype.send = send;
  window.releaseUpload = () => send.call(this, body);
};
"""


def test_continue_right_after_cancel_starts_from_what_the_server_holds(installation, browser,
                                                                       tmp_path):
    server = start_web_client(installation)
    # More than the connection's buffers hold, at both ends: what the browser sends while the
    # server is held is never the whole file.
    buffered = 2 * (max(sysctl_numbers("net/ipv4/tcp_wmem")[2], *sysctl_numbers("net/core/wmem_max"))
                    + sysctl_numbers("net/ipv4/tcp_rmem")[1])
    content = os.urandom(buffered + (4 << 20))
    local = tmp_path / "big.bin"
    local.write_bytes(content)
    log_in(browser, server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    browser.execute_script(HOLD_UPLOAD)
    browser.find_element(By.ID, "uploadinput").send_keys(str(local))
    item = wait_until(browser, EC.presence_of_element_located(
        (By.CSS_SELECTOR, "#uploadlist li[data-name='big.bin']")))
    wait_until(browser, lambda d: d.execute_script("return typeof window.releaseUpload === 'function'"))
    # The server is held while the browser sends and the person presses Cancel: it stores what
    # reached it only afterwards, while the page already asks what it holds.
    os.kill(server.pid, signal.SIGSTOP)
    try:
        browser.execute_script("window.releaseUpload()")
        wait_until(browser, lambda d: int(item.find_element(By.TAG_NAME, "progress")
                                          .get_attribute("value") or 0) > 0)
        item.find_element(By.CSS_SELECTOR, "button[data-do='cancel']").click()
        wait_until(browser, lambda d: not item.find_elements(By.CSS_SELECTOR, "button[data-do='cancel']"))
    finally:
        os.kill(server.pid, signal.SIGCONT)
    wait_until(browser, EC.element_to_be_clickable(
        (By.CSS_SELECTOR, "#uploadlist li[data-name='big.bin'] button[data-do='resume']")),
        timeout=60).click()
    wait_until(browser, lambda d: "done" in item.get_attribute("class")
               or "failed" in item.get_attribute("class") and not item.find_elements(
                   By.CSS_SELECTOR, "button[data-do='cancel']"), timeout=120)
    assert "done" in item.get_attribute("class"), item.text
    assert (server.path("home") / "big.bin").read_bytes() == content


def test_downloads_keep_a_percent_sign_in_the_name(link_server, browser, tmp_path):
    (link_server.home / "a%41b.txt").write_text("percent\n")
    saved = tmp_path / "downloads"
    saved.mkdir()
    browser.execute_cdp_cmd("Browser.setDownloadBehavior",
                            {"behavior": "allow", "downloadPath": str(saved)})
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    row(browser, "a%41b.txt").find_element(By.CSS_SELECTOR, "a.name").click()
    assert wait_for(lambda: [p.name for p in saved.iterdir() if not p.name.endswith(".crdownload")])
    assert [p.name for p in saved.iterdir()] == ["a%41b.txt"]
    assert (saved / "a%41b.txt").read_text() == "percent\n"


def test_small_untruths_of_the_file_manager(link_server, browser):
    """Each row a fault a user met: what the page says now."""
    home = link_server.home
    (home / "latin.txt").write_bytes("caf\u00e9\n".encode("latin-1"))
    (home / "broken.png").write_bytes(b"not a picture")
    (home / "gone.txt").write_text("soon gone\n")
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))

    # Edit is offered only for a file the editor takes, as the server's look at it says.
    assert page_api(browser, "kind", path="/", name="latin.txt") == {
        "ok": True, "text": False, "brief": "not UTF-8", "reason": "This file is not UTF-8 "
        "text. It cannot be edited here without changing its characters, so it was left as it is."}
    assert page_api(browser, "kind", path="/", name="gone.txt") == {"ok": True, "text": True}

    # Archive refusals are sentences, not the archiver's own words.
    assert page_api(browser, "zip", path="/", names="report.pdf", archive="packed")["ok"] is True
    assert page_api(browser, "zip", path="/", names="report.pdf", archive="packed") == {
        "ok": False, "message": "Something named \u201cpacked.zip\u201d is already here. "
                                "Choose another archive name."}
    assert page_api(browser, "unzip", path="/", name="broken.zip") == {
        "ok": False, "message": "The archive is no longer here."}

    # A file removed meanwhile is not reported as deleted.
    (home / "gone.txt").unlink()
    menu_action(browser, "gone.txt", "delete")
    browser.switch_to.alert.accept()
    wait_until(browser, EC.text_to_be_present_in_element((By.ID, "message"), "already gone"))
    assert "Nothing was deleted" in browser.find_element(By.ID, "message").text

    # A folder cannot be copied into itself: said before anything is sent.
    (home / "docs" / "deep").mkdir()
    menu_action(browser, "docs", "copy")
    field = wait_until(browser, EC.visibility_of_element_located((By.ID, "askinput")))
    field.clear()
    field.send_keys("/docs/deep")
    browser.find_element(By.ID, "askok").click()
    error = wait_until(browser, EC.visibility_of_element_located((By.ID, "askerror")))
    assert "cannot be copied into itself" in error.text
    browser.find_element(By.ID, "askcancel").click()

    # A picture that does not load says so.
    menu_action(browser, "broken.png", "preview")
    wait_until(browser, EC.text_to_be_present_in_element((By.ID, "message"),
                                                         "cannot be shown as a picture"))
    assert browser.find_element(By.ID, "preview").get_attribute("open") is None

    # The share dialog of a link with a password does not say anyone with the address can use it.
    address = share(browser, link_server, "report.pdf")
    open_links(browser, link_server)
    change_link(browser, "/report.pdf", password="secret")
    open_folder(browser, link_server, "%2F")
    menu_action(browser, "report.pdf", "share")
    wait_until(browser, EC.visibility_of_element_located((By.ID, "shareurl")))
    assert "Password protected" in browser.find_element(By.ID, "sharefacts").text
    assert browser.find_element(By.ID, "sharehint").text.startswith(
        "Anyone with this address and the password")
    assert address


@pytest.mark.parametrize("width", SCREENS)
def test_a_missing_folder_says_so_without_the_controls_of_a_folder(link_server, browser, width):
    browser.set_window_size(*SCREENS[width])
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    open_folder(browser, link_server, "%2Fnowhere")
    note = wait_until(browser, EC.visibility_of_element_located((By.ID, "empty")))
    assert note.text == "This folder does not exist: it may have been moved or deleted."
    for control in ("newfolder", "newfile", "uploadbutton"):
        assert not browser.find_element(By.ID, control).is_displayed(), control
    shoot(browser, f"files-missing-folder-{width}")


def test_signing_out_forgets_the_texts_the_editor_kept(link_server, browser):
    (link_server.home / "docs" / "guide.txt").write_text("guide\n")
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    open_folder(browser, link_server, "%2Fdocs")
    menu_action(browser, "guide.txt", "edit")
    wait_until(browser, EC.visibility_of_element_located((By.ID, "editortext"))).send_keys(" more")

    def drafts():
        return browser.execute_script(
            "return Object.keys(localStorage).filter((k) => k.startsWith('tulf-draft:')).length")

    wait_until(browser, lambda d: drafts() == 1)
    # The editor covers the page; the header's form is what the Sign out button sends.
    browser.execute_script("document.querySelector('form[action=\"/logout.html\"]').submit()")
    wait_until(browser, EC.text_to_be_present_in_element((By.ID, "message"), "You have signed out."))
    wait_until(browser, lambda d: drafts() == 0)


MANY_UPLOADS = 120


@pytest.mark.parametrize("width", SCREENS)
def test_many_uploads_show_their_whole_and_keep_the_page_short(link_server, browser, width):
    browser.set_window_size(*SCREENS[width])
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    names = [f"note-{index:03d}.txt" for index in range(MANY_UPLOADS)]
    browser.execute_script(DROP_FILES, names, [f"note {index}\n" for index in range(MANY_UPLOADS)])
    summary = wait_until(browser, EC.visibility_of_element_located((By.ID, "uploadsummary")))
    wait_until(browser, lambda d: summary.text.startswith(f"{MANY_UPLOADS} of {MANY_UPLOADS} files done"),
               timeout=120)
    panel = browser.find_element(By.ID, "uploads")
    assert panel.size["height"] < SCREENS[width][1]
    assert len(list((link_server.home).glob("note-*.txt"))) == MANY_UPLOADS
    shoot(browser, f"files-many-uploads-{width}")


def test_an_upload_links_password_shows_only_when_asked(link_server, browser):
    guest_address(browser, link_server, "guest pass")
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    menu_action(browser, "docs", "uploadlink")
    facts = wait_until(browser, EC.visibility_of_element_located((By.ID, "sharefacts")))
    assert "guest pass" not in facts.text and facts.text.startswith("Password: set")
    assert browser.find_element(By.ID, "sharehint").text.startswith(
        "Anyone with this address and the password can upload")
    facts.find_element(By.CSS_SELECTOR, "button.reveal").click()
    assert "Password: guest pass" in facts.text
    shoot_both_widths(browser, "share-upload-password")
    browser.find_element(By.CSS_SELECTOR, "#share button.primary").click()
    open_links(browser, link_server)
    shown = browser.find_element(By.CSS_SELECTOR, "article.link[data-kind='upload'] dd.password")
    assert "guest pass" not in shown.text
    shoot_both_widths(browser, "links-upload-password")


def test_move_and_copy_offer_the_folders_to_choose_from(link_server, browser):
    docs = link_server.home / "docs"
    (docs / "deep").mkdir()
    (docs / "moving").mkdir()
    (docs / "a.txt").write_text("a\n")
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    open_folder(browser, link_server, "%2Fdocs")
    select(browser, "a.txt", "moving")
    browser.find_element(By.CSS_SELECTOR, "#selectionactions button[data-action='copy']").click()
    field = wait_until(browser, EC.visibility_of_element_located((By.ID, "askinput")))
    assert field.get_attribute("list") == "folderchoices"
    choices = browser.execute_script(
        "return Array.from(document.querySelectorAll('#folderchoices option'), (o) => o.value)")
    # The folders above and in this one, but not this one or a folder being copied.
    assert choices == ["/", "/docs/deep"]
    field.send_keys("/docs/deep")
    browser.find_element(By.ID, "askok").click()
    wait_until(browser, EC.text_to_be_present_in_element((By.ID, "message"), "Copied to /docs/deep."))
    assert (docs / "deep" / "a.txt").read_text() == "a\n"
    # A name dialog offers no folders.
    browser.find_element(By.ID, "newfolder").click()
    field = wait_until(browser, EC.visibility_of_element_located((By.ID, "askinput")))
    assert field.get_attribute("list") is None


NOT_TEXT = "This is not a text file, so it cannot be edited here."


def menu_button(driver, name, action):
    """The menu's button of an action on an item, once the server's look at the item answered."""
    row(driver, name).find_element(By.CSS_SELECTOR, "button.menu").click()
    wait_until(driver, EC.visibility_of_element_located((By.ID, "menu")))
    wait_until(driver, lambda d: not d.find_elements(By.CSS_SELECTOR, "#menu button[aria-busy]"))
    return driver.find_element(By.CSS_SELECTOR, f"#menu button[data-action='{action}']")


def close_menu(driver):
    driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
    wait_until(driver, EC.invisibility_of_element_located((By.ID, "menu")))


@pytest.mark.parametrize("width", SCREENS)
def test_what_the_file_manager_cannot_do_it_says_why(installation, browser, width):
    from test_folder_rules import rule
    from test_web_files import png
    home = installation.path("home")
    server = start_web_client(installation, {"Enable_WebLink": 1},
                              user_extra=rule(home / "docs", "RL"))
    (home / "docs" / "photo.png").write_bytes(png(8, 8, (10, 20, 30)))
    (home / "docs" / "guide.txt").write_text("guide\n")
    (home / "data.bin").write_bytes(bytes(range(256)))
    browser.set_window_size(*SCREENS[width])
    log_in(browser, server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))

    # A file the editor cannot take: Edit is off, and says why.
    edit = menu_button(browser, "data.bin", "edit")
    assert not edit.is_enabled()
    assert edit.get_attribute("title") == NOT_TEXT
    assert edit.text == "Edit (not text)"
    shoot(browser, f"files-edit-why-{width}")
    close_menu(browser)

    # Escape in the Rename dialog gives the keyboard back to the row's menu button.
    opener = row(browser, "report.pdf").find_element(By.CSS_SELECTOR, "button.menu")
    menu_action(browser, "report.pdf", "rename")
    field = wait_until(browser, EC.visibility_of_element_located((By.ID, "askinput")))
    field.send_keys(Keys.ESCAPE)
    wait_until(browser, EC.invisibility_of_element_located((By.ID, "ask")))
    assert browser.switch_to.active_element == opener

    # A name longer than the file systems take is refused with the reason, here and by the
    # server.
    long_name = "\u00e9" * 130 + ".txt"
    browser.find_element(By.ID, "newfile").click()
    field = wait_until(browser, EC.visibility_of_element_located((By.ID, "askinput")))
    field.clear()
    field.send_keys(long_name)
    browser.find_element(By.ID, "askok").click()
    error = wait_until(browser, EC.visibility_of_element_located((By.ID, "askerror")))
    assert error.text == "A name can be at most 255 bytes long; this one has 264."
    browser.find_element(By.ID, "askcancel").click()
    assert page_api(browser, "newfile", path="/", name=long_name) == {
        "ok": False, "code": -5, "message": "A name can be at most 255 bytes long; this one has 264."}

    # Where the user may only read, View is offered only for what it can show.
    open_folder(browser, server, "%2Fdocs")
    assert menu_button(browser, "guide.txt", "edit").is_enabled()
    close_menu(browser)
    view = menu_button(browser, "photo.png", "edit")
    assert view.text == "View (not text)" and not view.is_enabled()
    assert view.get_attribute("title") == NOT_TEXT
    shoot(browser, f"files-view-why-{width}")
    close_menu(browser)
    assert fits_the_width(browser)


def test_the_password_page_of_a_shared_folder_does_not_call_it_a_file(link_server, browser):
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    address = share(browser, link_server, "docs")
    open_links(browser, link_server)
    change_link(browser, "/docs", password="secret")
    browser.delete_all_cookies()
    browser.get(address)
    wait_until(browser, EC.presence_of_element_located((By.ID, "password")))
    text = browser.find_element(By.TAG_NAME, "main").text
    assert "shared file" not in text
    assert "What this link shares is protected by a password." in text
    shoot_both_widths(browser, "download-password")


@pytest.mark.parametrize("width", SCREENS)
def test_a_files_path_and_a_failed_rename_show_what_is_there(link_server, browser, width):
    (link_server.home / "docs" / "old.txt").write_text("old\n")
    browser.set_window_size(*SCREENS[width])
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    # A file's path opened as a folder is not an empty folder to upload into.
    for path in ("%2Freport.pdf", "%2Fdocs%2Fold.txt"):
        open_folder(browser, link_server, path)
        note = wait_until(browser, EC.visibility_of_element_located((By.ID, "empty")))
        assert note.text == "This is a file, not a folder. Open the folder it is in to download it.", path
        for control in ("newfolder", "newfile", "uploadbutton", "uploadfolderbutton"):
            assert not browser.find_element(By.ID, control).is_displayed(), (path, control)
    shoot(browser, f"files-a-files-path-{width}")

    # A rename refused because the file went meanwhile takes its row away.
    open_folder(browser, link_server, "%2Fdocs")
    row(browser, "old.txt")
    (link_server.home / "docs" / "old.txt").unlink()
    menu_action(browser, "old.txt", "rename")
    field = wait_until(browser, EC.visibility_of_element_located((By.ID, "askinput")))
    field.clear()
    field.send_keys("new.txt")
    browser.find_element(By.ID, "askok").click()
    wait_until(browser, EC.visibility_of_element_located((By.ID, "toast")))
    wait_until(browser, lambda d: not d.find_elements(By.CSS_SELECTOR, "#listing tr[data-name='old.txt']"))


def test_sizes_name_their_units(link_server, browser):
    with open(link_server.home / "nine.bin", "wb") as nine:
        nine.truncate(9_000_000)
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    size = row(browser, "nine.bin").find_element(By.CSS_SELECTOR, "td:nth-child(2)")
    assert size.text == "8.6 MiB"
    assert size.get_attribute("title") == "9,000,000 bytes"


@pytest.mark.parametrize("width", SCREENS)
def test_search_finds_folders_by_name_under_the_same_rules(installation, browser, width):
    if not SEARCH_PROGRAM.exists():
        pytest.skip("the search program is not built")
    home = installation.path("home")
    server = start_web_client(installation, user_extra=rule(home / "docs" / "archive-closed"))
    shutil.copy(SEARCH_PROGRAM, server.path("Search"))
    for folder in ("Archive 2025", "old/archive", "archive-closed/archive-inner"):
        (home / "docs" / folder).mkdir(parents=True)
    (home / "docs" / "old" / "list.txt").write_text("the archive list\n")
    (home / "docs" / "Archive 2025" / "a.txt").write_text("nothing\n")
    browser.set_window_size(*SCREENS[width])
    log_in(browser, server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    browser.find_element(By.ID, "query").send_keys("archive")
    browser.find_element(By.ID, "searchbutton").click()
    wait_until(browser, EC.presence_of_element_located((By.CSS_SELECTOR, "#resultlist a.found")))
    found = [link.text for link in browser.find_elements(By.CSS_SELECTOR, "#resultlist a.found")]
    # A folder the user may not open is not found, nor anything inside it.
    assert found == ["/docs/Archive 2025/", "/docs/old/archive/", "/docs/old/list.txt"]
    assert browser.find_element(By.ID, "searchcount").text == "1 file and 2 folders found."
    assert fits_the_width(browser)
    shoot(browser, f"files-search-folders-{width}")
    # A folder's result opens it.
    browser.find_element(By.CSS_SELECTOR, "#resultlist a.folder").click()
    wait_until(browser, lambda d: "path=" in d.current_url and "2025" in d.current_url)
    row(browser, "a.txt")


# alice's home is read-only; the rule, if any, lets her write in docs/inbox, a folder she does not
# see from home.
WRITES = {"nowhere": (False, lambda home: ""),
          "in one folder": (True, lambda home: rule(home / "docs" / "inbox", "RWL"))}


@pytest.mark.parametrize("width", SCREENS)
@pytest.mark.parametrize("writes", WRITES)
def test_copy_is_offered_only_to_an_account_that_may_write_somewhere(installation, browser,
                                                                     width, writes):
    copies, extra = WRITES[writes]
    home = installation.path("home")
    server = start_web_client(installation, rights="RL", user_extra=extra(home))
    (home / "docs" / "inbox").mkdir()
    browser.set_window_size(*SCREENS[width])
    log_in(browser, server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    for name in ("report.pdf", "docs"):
        assert ("copy" in offered(browser, name)) == copies, name
    select(browser, "report.pdf", "docs")
    bar = [button.get_attribute("data-action")
           for button in browser.find_elements(By.CSS_SELECTOR, "#selectionactions button")]
    assert ("copy" in bar) == copies, bar
    assert fits_the_width(browser)
    shoot(browser, f"files-copy-{writes.replace(' ', '-')}-{width}")


def top_of(driver, name):
    return driver.execute_script("return arguments[0].getBoundingClientRect().top", row(driver, name))


@pytest.mark.parametrize("width", SCREENS)
def test_the_row_menu_opens_over_the_page_without_moving_the_row(link_server, browser, width):
    browser.set_window_size(*SCREENS[width])
    log_in(browser, link_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))

    def menu_of(name):
        opener = row(browser, name).find_element(By.CSS_SELECTOR, "button.menu")
        browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", opener)
        before = top_of(browser, name)
        opener.click()
        wait_until(browser, EC.visibility_of_element_located((By.ID, "menu")))
        assert top_of(browser, name) == before, name
        return [button.get_attribute("data-action")
                for button in browser.find_elements(By.CSS_SELECTOR, "#menu button")]

    # Nothing selected: the menu is the row's own and no selection bar comes in above it.
    assert "download" in menu_of("report.pdf")
    assert not browser.find_element(By.ID, "selectionbar").is_displayed()
    shoot(browser, f"files-row-menu-{width}")
    close_menu(browser)

    # Another row selected: the menu acts on its own row and the selection stays.
    select(browser, "docs")
    actions = menu_of("report.pdf")
    assert "download" in actions and "rename" in actions
    assert browser.find_element(By.ID, "selectioncount").text == "1 selected"
    close_menu(browser)

    # A selected row's menu acts on the whole selection.
    select(browser, "docs", "report.pdf")
    actions = menu_of("report.pdf")
    assert "download" not in actions and "rename" not in actions and "copy" in actions
    close_menu(browser)
    assert fits_the_width(browser)


@pytest.mark.parametrize("width", SCREENS)
def test_a_guest_is_told_the_name_a_renamed_upload_was_stored_under(link_server, browser,
                                                                    tmp_path, width):
    (link_server.home / "docs" / "notes.txt").write_bytes(b"the owner's notes\n")
    address = guest_address(browser, link_server, "pw")
    browser.set_window_size(*SCREENS[width])
    browser.get(address)
    same, fresh = tmp_path / "notes.txt", tmp_path / "fresh.txt"
    same.write_bytes(b"the guest's notes\n")
    fresh.write_bytes(b"fresh\n")
    browser.find_element(By.ID, "files-input").send_keys(f"{same}\n{fresh}")
    browser.find_element(By.ID, "linkpassword").send_keys("pw")
    browser.find_element(By.ID, "start").click()
    wait_until(browser, EC.text_to_be_present_in_element((By.ID, "result"), "2 files were uploaded"))
    assert browser.find_element(By.ID, "result").text.endswith(
        "One was stored under another name, shown in the list.")
    # The owner's file is kept; the guest's went in beside it, under the name the page gives.
    assert wait_for(lambda: [p for p in (link_server.home / "docs").glob("notes-*.txt")
                             if p.read_bytes() == b"the guest's notes\n"])
    stored = [p.name for p in (link_server.home / "docs").glob("notes-*.txt")]
    assert len(stored) == 1
    assert (link_server.home / "docs" / "notes.txt").read_bytes() == b"the owner's notes\n"
    state = {item.get_attribute("data-name"): item.find_element(By.CSS_SELECTOR, ".hint, .message").text
             for item in browser.find_elements(By.CSS_SELECTOR, "#chosen li")}
    assert state == {"notes.txt": f"Received and stored as “{stored[0]}”: a file named "
                                  "“notes.txt” was already there.",
                     "fresh.txt": "Received"}
    assert fits_the_width(browser)
    shoot(browser, f"guest-renamed-{width}")
