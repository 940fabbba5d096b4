"""The web client's file manager in headless Chromium against the running daemon: making,
renaming, moving, copying and deleting files and folders, picture thumbnails, zip and unzip,
bookmarks, search, share links, uploads by drop and by the picker, and the server's refusals as
readable messages. The text editor is in test_web_files_editor.py.
Set TULF_SCREENSHOTS to a folder to keep a picture of the page at phone and desktop width."""

import os
import subprocess
from pathlib import Path

import pytest

from conftest import wait_for
from test_ftp_control import DOMAIN
from test_web_admin import shot
from test_web_client import PASSWORD, WIDTHS, browser, chromium, log_in, page_ready, press, start_web_client, wait_until  # noqa: F401
from web_upload_support import keep_screenshot as upload_shot
from web_files_support import SCREENS, SEARCH_PROGRAM, api, browser_escape, files_server, keep_screenshot, menu_action, names, open_folder, open_menu, png, row, row_locator, sign_in  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402


def select(driver, *entries):
    """Selects exactly these items and waits for the selection bar drawn for them."""
    for box in driver.find_elements(By.CSS_SELECTOR, "#listing tbody .pick"):
        if box.is_selected():
            box.click()
    for name in entries:
        row(driver, name)
        press(driver, (By.CSS_SELECTOR, f"{row_locator(name)[1]} .pick"))
    if entries:
        count = "1 selected" if len(entries) == 1 else f"{len(entries)} selected"
        wait_until(driver, EC.text_to_be_present_in_element((By.ID, "selectioncount"), count))


def selection_action(driver, action):
    wait_until(driver, EC.visibility_of_element_located((By.ID, "selectionbar")))
    press(driver, (By.CSS_SELECTOR, f"#selectionactions button[data-action='{action}']"))


def answer(driver, text):
    field = wait_until(driver, EC.visibility_of_element_located((By.ID, "askinput")))
    field.clear()
    field.send_keys(text)
    driver.find_element(By.ID, "askok").click()


def wait_message(driver, text):
    wait_until(driver, EC.text_to_be_present_in_element((By.ID, "message"), text))


def test_make_rename_move_copy_and_delete(files_server, browser):
    home = files_server.home
    sign_in(browser, files_server)

    browser.find_element(By.ID, "newfolder").click()
    answer(browser, "work")
    wait_message(browser, "Made folder work.")
    assert (home / "work").is_dir() and "work" in names(browser)

    browser.find_element(By.ID, "newfile").click()
    answer(browser, "todo.txt")
    wait_message(browser, "Made file todo.txt.")
    assert (home / "todo.txt").read_bytes() == b""

    menu_action(browser, "todo.txt", "rename")
    answer(browser, "plan.txt")
    wait_message(browser, "Renamed to plan.txt.")
    assert (home / "plan.txt").exists() and not (home / "todo.txt").exists()

    select(browser, "plan.txt")
    selection_action(browser, "copy")
    answer(browser, "/work")
    wait_message(browser, "Copied to /work.")
    assert (home / "work" / "plan.txt").exists() and (home / "plan.txt").exists()

    select(browser, "plan.txt", "sunset.png")
    selection_action(browser, "move")
    answer(browser, "/docs")
    wait_message(browser, "Moved to /docs.")
    assert (home / "docs" / "plan.txt").exists() and (home / "docs" / "sunset.png").exists()
    assert "plan.txt" not in names(browser)

    # A refusal reaches the person as a sentence, and nothing changes.
    select(browser, "work")
    selection_action(browser, "rename")
    answer(browser, "docs")
    wait_message(browser, "Something with that name is already there.")
    assert "error" in browser.find_element(By.ID, "message").get_attribute("class")
    assert (home / "work").is_dir()

    select(browser, "work", "report.pdf")
    selection_action(browser, "delete")
    browser.switch_to.alert.accept()
    wait_message(browser, "Deleted 2 items.")
    assert not (home / "work").exists() and not (home / "report.pdf").exists()
    assert wait_for(lambda: "Remove folder 'work' successfully"
                    in files_server.logs(f"Domains/{DOMAIN}"))


def test_png_thumbnail_and_preview(files_server, browser):
    sign_in(browser, files_server)
    thumb = wait_until(browser, EC.visibility_of_element_located(
        (By.CSS_SELECTOR, "#listing tr[data-name='sunset.png'] img.thumb")))
    assert "/thumbimg/" in thumb.get_attribute("src")
    assert wait_for(lambda: browser.execute_script(
        "return arguments[0].complete && arguments[0].naturalWidth", thumb) == 120)
    thumb.click()
    image = wait_until(browser, EC.visibility_of_element_located((By.ID, "previewimage")))
    assert wait_for(lambda: browser.execute_script(
        "return arguments[0].complete && arguments[0].naturalWidth", image) == 240)


def test_a_folder_of_more_pictures_than_the_server_makes_at_once_shows_every_thumbnail(
        files_server, browser):
    """Thumbnails are made beside the pages, a few per user at a time: the list asks again for
    those that were still being made, or found the queue full, until each is shown."""
    (files_server.home / "album").mkdir()
    for index in range(12):
        (files_server.home / "album" / f"p{index:02}.png").write_bytes(
            png(200, 150, (20 * index, 90, 200)))
    sign_in(browser, files_server)
    open_folder(browser, files_server, "%2Falbum")
    assert wait_for(lambda: len(browser.find_elements(
        By.CSS_SELECTOR, "#listing tbody tr img.thumb")) == 12, timeout=60)
    assert wait_for(lambda: browser.execute_script(
        "return [...document.querySelectorAll('#listing img.thumb')]"
        ".every((image) => image.complete && image.naturalWidth === 120)"), timeout=30)
    keep_screenshot(browser, "files-album")


def test_zip_a_folder_and_unzip_it(files_server, browser):
    home = files_server.home
    sign_in(browser, files_server)
    select(browser, "docs")
    selection_action(browser, "zip")
    answer(browser, "bundle")
    wait_message(browser, "Made bundle.zip.")
    listed = subprocess.run(["unzip", "-Z1", str(home / "bundle.zip")], check=True,
                            capture_output=True, text=True).stdout.split()
    expected = set()
    for path in (home / "docs").rglob("*"):
        relative = path.relative_to(home).as_posix()
        expected.add(relative + "/" if path.is_dir() else relative)
    files = {name for name in listed if not name.endswith("/")}
    assert files == {name for name in expected if not name.endswith("/")}
    assert set(listed) <= expected | {"docs/"}
    table = subprocess.run(["unzip", "-l", str(home / "bundle.zip")], check=True,
                           capture_output=True, text=True).stdout
    assert "docs/guide.txt" in table and "docs/deep/more.txt" in table

    menu_action(browser, "bundle.zip", "unzip")
    wait_message(browser, "Unpacked bundle.zip.")
    assert (home / "bundle" / "docs" / "deep" / "more.txt").read_text() == "more\n"
    assert (home / "bundle" / "docs" / "guide.txt").read_text() == (home / "docs" / "guide.txt").read_text()
    assert "bundle" in names(browser)


def test_bookmarks_round_trip(files_server, browser):
    sign_in(browser, files_server)
    open_folder(browser, files_server, "/docs/deep")
    star = browser.find_element(By.ID, "bookmark")
    wait_until(browser, lambda d: star.get_attribute("aria-pressed") == "false")
    star.click()
    wait_until(browser, lambda d: star.get_attribute("aria-pressed") == "true")

    open_folder(browser, files_server, "/")
    browser.find_element(By.CSS_SELECTOR, "#bookmarks summary").click()
    link = wait_until(browser, EC.element_to_be_clickable(
        (By.CSS_SELECTOR, "#bookmarklist a[href*='deep']")))
    assert link.text == "/docs/deep"
    link.click()
    wait_until(browser, EC.text_to_be_present_in_element((By.ID, "folder"), "deep"))
    assert names(browser) == ["more.txt"]
    crumbs = [item.text for item in browser.find_elements(By.CSS_SELECTOR, "#crumbs li a")]
    assert crumbs == ["Home", "docs", "deep"]

    star = browser.find_element(By.ID, "bookmark")
    wait_until(browser, lambda d: star.get_attribute("aria-pressed") == "true")
    star.click()
    wait_until(browser, lambda d: star.get_attribute("aria-pressed") == "false")
    browser.refresh()
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    assert browser.find_elements(By.CSS_SELECTOR, "#bookmarklist li") == []


@pytest.mark.skipif(not SEARCH_PROGRAM.exists(), reason="the search program is not built")
def test_search_finds_a_file_by_a_word_in_it(files_server, browser):
    sign_in(browser, files_server)
    query = browser.find_element(By.ID, "query")
    query.send_keys("zebra")
    browser.find_element(By.ID, "searchbutton").click()
    found = wait_until(browser, EC.visibility_of_element_located(
        (By.CSS_SELECTOR, "#resultlist a.found")))
    assert found.text == "/docs/guide.txt"
    assert "filename=guide.txt" in found.get_attribute("href")


def test_share_link_of_a_file(files_server, browser):
    sign_in(browser, files_server)
    menu_action(browser, "report.pdf", "share")
    url = wait_until(browser, EC.visibility_of_element_located((By.ID, "shareurl")))
    address = url.get_attribute("value")
    assert "/?download&weblink=" in address
    fetched = subprocess.run(["curl", "-sS", "--max-time", "20", address], capture_output=True,
                             check=True).stdout
    assert fetched == (files_server.home / "report.pdf").read_bytes()


@pytest.mark.parametrize("width", WIDTHS)
def test_the_file_manager_reads_well(files_server, browser, width):
    sign_in(browser, files_server, width)
    wait_until(browser, EC.visibility_of_element_located(
        (By.CSS_SELECTOR, "#listing tr[data-name='sunset.png'] img.thumb")))
    select(browser, "docs", "sunset.png")
    wait_until(browser, EC.visibility_of_element_located((By.ID, "selectionbar")))
    assert browser.find_element(By.ID, "selectioncount").text == "2 selected"
    assert browser.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")
    shots = os.environ.get("TULF_SCREENSHOTS")
    if shots:
        os.makedirs(shots, exist_ok=True)
        browser.save_screenshot(os.path.join(shots, f"files-{width}.png"))
        select(browser)
        menu_action(browser, "sunset.png", "rename")
        wait_until(browser, EC.visibility_of_element_located((By.ID, "askinput")))
        browser.save_screenshot(os.path.join(shots, f"files-dialog-{width}.png"))


DROP_FILES = """
const [names, contents] = arguments;
const transfer = new DataTransfer();
names.forEach((name, index) => transfer.items.add(new File([contents[index]], name)));
for (const type of ["dragenter", "dragover", "drop"]) {
  document.querySelector("main").dispatchEvent(
    new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: transfer }));
}
"""


@pytest.mark.parametrize("width", WIDTHS)
def test_dropped_files_upload_each_with_a_progress_bar(files_server, browser, width):
    sign_in(browser, files_server, width)
    open_folder(browser, files_server, "/docs")
    big = "x" * 300000
    browser.execute_script(DROP_FILES, ["dropped.txt", "big.bin"], ["dropped here\n", big])
    uploads = wait_until(browser, EC.visibility_of_element_located((By.ID, "uploads")))
    wait_message(browser, "2 files uploaded.")
    items = uploads.find_elements(By.CSS_SELECTOR, "#uploadlist li")
    assert [item.get_attribute("data-name") for item in items] == ["dropped.txt", "big.bin"]
    for item in items:
        bar = item.find_element(By.TAG_NAME, "progress")
        assert bar.get_attribute("value") == bar.get_attribute("max")
        assert "done" in item.get_attribute("class")
    assert (files_server.home / "docs" / "dropped.txt").read_text() == "dropped here\n"
    assert (files_server.home / "docs" / "big.bin").read_text() == big
    assert {"dropped.txt", "big.bin"} <= set(names(browser))
    assert browser.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")
    shots = os.environ.get("TULF_SCREENSHOTS")
    if shots:
        os.makedirs(shots, exist_ok=True)
        browser.save_screenshot(os.path.join(shots, f"files-uploads-{width}.png"))


def test_a_long_copy_does_not_sign_the_user_out(files_server, browser):
    big = files_server.home / "big.bin"
    with open(big, "wb") as out:
        block = os.urandom(1 << 20)
        for _ in range(LONG_COPY_MB):
            out.write(block)
    sign_in(browser, files_server)
    select(browser, "big.bin")
    selection_action(browser, "copy")
    answer(browser, "/docs")
    wait_message(browser, "Copying")
    first = browser.current_window_handle

    # Meanwhile another page of the same session waits for the job instead of signing out.
    browser.switch_to.new_window("tab")
    browser.get(files_server.url("/main.html"))
    # On a loaded machine the copy may have ended before this page came: the listing then
    # stands in for the busy notice.
    shown = wait_until(browser, lambda d: d.find_elements(By.ID, "busy")
                       or d.find_elements(By.ID, "listing"))[0]
    if shown.get_attribute("id") == "busy":
        assert "still running" in shown.text
        keep_screenshot(browser, "busy")
    assert browser.get_cookie("UID") is not None
    # The job says it is busy while it runs; on a fast disk it may have ended by now, and the
    # answer is then the listing. Either way the session holds.
    listing = api(browser, "list", path="/")
    assert listing.get("busy") is True or listing.get("ok") is True
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")), timeout=120)
    assert browser.get_cookie("UID") is not None

    browser.switch_to.window(first)
    wait_message(browser, "Copied to /docs.")
    assert (files_server.home / "docs" / "big.bin").stat().st_size == LONG_COPY_MB << 20


LONG_COPY_MB = 1500


def holds_open(pid, path):
    """Whether the process has the file open."""
    for link in Path(f"/proc/{pid}/fd").iterdir():
        try:
            if os.readlink(link) == str(path):
                return True
        except OSError:
            pass
    return False


def choose_files(driver, *paths):
    driver.find_element(By.ID, "uploadinput").send_keys("\n".join(str(path) for path in paths))


def upload_item(driver, name):
    return wait_until(driver, EC.presence_of_element_located(
        (By.CSS_SELECTOR, f"#uploadlist li[data-name='{name}']")))


def test_a_quote_in_a_name_and_the_current_folder(files_server, browser, tmp_path):
    quoted = tmp_path / 'say "hi".txt'
    quoted.write_bytes(b"quoted\n")
    sign_in(browser, files_server)
    open_folder(browser, files_server, "/docs")
    choose_files(browser, quoted)
    wait_message(browser, "1 file uploaded.")
    assert (files_server.home / "docs" / 'say "hi".txt').read_bytes() == b"quoted\n"
    assert 'say "hi".txt' in names(browser)

    # An address of the former upload page leads to the file manager in that folder, whose
    # upload stores there.
    browser.get(files_server.url("/upload.html?nowpath=%2Fdocs"))
    wait_until(browser, EC.text_to_be_present_in_element((By.ID, "folder"), "docs"))
    assert "path=%2Fdocs" in browser.current_url
    second = tmp_path / "second.txt"
    second.write_bytes(b"second\n")
    choose_files(browser, second)
    wait_message(browser, "1 file uploaded.")
    assert (files_server.home / "docs" / "second.txt").read_bytes() == b"second\n"


def test_an_existing_name_is_replaced_only_when_the_user_says_so(files_server, browser, tmp_path):
    local = tmp_path / "report.pdf"
    local.write_bytes(b"new report")
    old = (files_server.home / "report.pdf").read_bytes()
    sign_in(browser, files_server)
    for choice, expected in (("replacecancel", old), ("replaceok", b"new report")):
        choose_files(browser, local)
        wait_until(browser, EC.visibility_of_element_located((By.ID, "replace")))
        assert "report.pdf" in browser.find_element(By.ID, "replacetitle").text
        browser.find_element(By.ID, choice).click()
        if choice == "replaceok":
            wait_message(browser, "1 file uploaded.")
        assert (files_server.home / "report.pdf").read_bytes() == expected


def test_a_cancelled_upload_offers_to_continue_or_delete_its_part(files_server, browser, tmp_path):
    content = bytes(range(256)) * 12000
    local = tmp_path / "movie.bin"
    local.write_bytes(content)
    stored = files_server.home / "movie.bin"
    sign_in(browser, files_server)
    for follow_up in ("discard", "resume"):
        # Slow enough to stop half-way.
        browser.set_network_conditions(latency=5, download_throughput=10_000_000,
                                       upload_throughput=400_000)
        choose_files(browser, local)
        item = upload_item(browser, "movie.bin")
        wait_until(browser, lambda d: int(item.find_element(By.TAG_NAME, "progress")
                                          .get_attribute("value") or 0) > 300_000)
        # Leaving the page now would warn.
        assert browser.execute_script(
            "const e = new Event('beforeunload', {cancelable: true});"
            "window.dispatchEvent(e); return e.defaultPrevented;")
        item.find_element(By.CSS_SELECTOR, "button[data-do='cancel']").click()
        button = wait_until(browser, EC.element_to_be_clickable(
            (By.CSS_SELECTOR, f"#uploadlist li[data-name='movie.bin'] button[data-do='{follow_up}']")))
        assert "partial file" in item.text and "Cancelled" in item.text
        keep_screenshot(browser, "upload-cancelled")
        assert 0 < stored.stat().st_size < len(content)
        browser.delete_network_conditions()
        # What follows a cancel needs the server to be done with the cancelled upload.
        assert wait_for(lambda: not holds_open(files_server.pid, stored))
        button.click()
        if follow_up == "discard":
            wait_until(browser, EC.text_to_be_present_in_element(
                (By.CSS_SELECTOR, "#uploadlist li[data-name='movie.bin']"), "Partial file deleted."))
            assert not stored.exists() and "movie.bin" not in names(browser)
            browser.find_element(By.ID, "closeuploads").click()
        else:
            wait_until(browser, lambda d: "done" in item.get_attribute("class"), timeout=30)
            assert stored.read_bytes() == content
            assert wait_for(lambda: "movie.bin" in names(browser))


def test_a_delete_that_skips_a_folder_says_what_stayed(installation, browser):
    from test_folder_rules import rule
    home = installation.path("home")
    (home / "free").mkdir(parents=True)
    (home / "kept").mkdir()
    (home / "kept" / "inside.txt").write_text("inside\n")
    server = start_web_client(installation, user_extra=rule(home / "kept", "RL"))
    sign_in(browser, server)
    select(browser, "free", "kept")
    selection_action(browser, "delete")
    browser.switch_to.alert.accept()
    wait_message(browser, "Still here: “kept”")
    assert "Only 1 item was deleted" in browser.find_element(By.ID, "message").text
    assert "error" in browser.find_element(By.ID, "toast").get_attribute("class")
    assert (home / "kept").is_dir() and not (home / "free").exists()
    assert names(browser) == ["docs", "kept", "<b onclick=x>notes.txt", "report.pdf"]


def test_names_that_are_not_utf8_or_hold_a_tab_can_be_used(files_server, browser):
    home = bytes(files_server.home)
    latin = b"caf\xe9.txt"
    tabbed = b"a\tb.txt"
    for name in (latin, tabbed):
        with open(os.path.join(home, name), "wb") as file:
            file.write(b"content of " + name)
    sign_in(browser, files_server)
    shown = {"caf\ufffd.txt": latin, "a\tb.txt": tabbed}
    for text, name in shown.items():
        link = row(browser, text).find_element(By.CSS_SELECTOR, "a.name").get_attribute("href")
        fetched = browser.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0]).then(r => r.arrayBuffer())"
            ".then(b => done(Array.from(new Uint8Array(b)))).catch(e => done(String(e)));", link)
        assert bytes(fetched) == b"content of " + name
    menu_action(browser, "caf\ufffd.txt", "rename")
    answer(browser, "café.txt")
    wait_message(browser, "Renamed to café.txt.")
    assert os.path.exists(os.path.join(home, "café.txt".encode()))
    assert not os.path.exists(os.path.join(home, latin))
    browser.refresh()
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    select(browser, "a\tb.txt")
    selection_action(browser, "delete")
    browser.switch_to.alert.accept()
    wait_message(browser, "Deleted a")
    assert not os.path.exists(os.path.join(home, tabbed))


def test_a_name_with_a_control_character_is_refused_with_its_reason(files_server, browser):
    """Each request of the file manager that takes a new name refuses one with a line break, a
    tab or DEL with the code of a bad name and the one sentence of the rule, and makes nothing.
    An item so named is no new name: it is looked for (and here not found), and one on disk takes
    no link."""
    bad_names = ("line\r\nbreak", "tab\tbed", "del\x7fete")
    for bad in bad_names:
        (files_server.home / (bad + ".bin")).write_bytes(b"made by a program")
    sign_in(browser, files_server)
    refused = {"ok": False, "code": -5,
               "message": "A name cannot hold a line break, a tab or another control character."}
    before = sorted(os.listdir(files_server.home))
    for bad in bad_names:
        requests = [
            ("a new folder", "mkdir", {"name": bad}),
            ("a new file", "newfile", {"name": bad + ".txt"}),
            ("a rename's new name", "rename", {"name": "report.pdf", "to": bad + ".pdf"}),
            ("an archive's name", "zip", {"names": "docs", "archive": bad + ".zip"}),
            ("the editor's save as", "saveas", {"name": bad + ".txt", "text": "text"}),
        ]
        for label, action, fields in requests:
            assert api(browser, action, **fields) == refused, (bad, label)
        assert api(browser, "rename", name=bad + ".pdf", to="other.pdf") == {
            "ok": False, "code": -2, "message": "That file or folder does not exist."}, bad
        for action in ("share", "uploadlink"):
            said = api(browser, action, name=bad + ".bin")
            assert said["code"] == -5 and "which a link cannot carry" in said["message"], said
    assert sorted(os.listdir(files_server.home)) == before


def test_a_folder_path_with_a_step_up_is_refused_with_its_reason(files_server, browser):
    """A request that names its folder with a ".." step, as the pages never do, is refused with
    the code of a step up and why; nothing moves."""
    sign_in(browser, files_server)
    step_up = {"ok": False, "code": -13,
               "message": "A folder path cannot contain .., which would lead out of a folder "
                          "instead of into one. Give the path from your home folder, for example "
                          "/docs."}
    requests = [
        ("the folder of a listing", "list", {"path": "/../.."}),
        ("the folder of a new folder", "mkdir", {"path": "/docs/..", "name": "made"}),
        ("a copy's target", "copy", {"names": "report.pdf", "target": "/docs/../.."}),
        ("a move's target", "move", {"names": "report.pdf", "target": "/.."}),
    ]
    before = sorted(str(path) for path in files_server.home.rglob("*"))
    for label, action, fields in requests:
        assert api(browser, action, **fields) == step_up, label
    assert sorted(str(path) for path in files_server.home.rglob("*")) == before


@pytest.mark.parametrize("width", SCREENS)
def test_an_address_with_a_step_up_shows_why_it_is_not_followed(files_server, browser, width):
    sign_in(browser, files_server)
    browser.set_window_size(*SCREENS[width])
    told = ("This address names a folder with a .. step, which the server does not follow. "
            "Open your files and go to the folder from there.")
    for address in ("/main.html?path=%2F..%2F..",
                    "/?download&filename=report.pdf&nowpath=%2Fdocs%2F..%2F..%2F"):
        browser.get(files_server.url(address))
        message = wait_until(browser, EC.visibility_of_element_located((By.ID, "message")))
        assert message.text == told, address
    upload_shot(browser, f"step-up-{width}")
    assert browser.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")
    press(browser, (By.ID, "back"))
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))


SHARING = {
    # (web links, upload links, the account's rights): the sharing actions the menu offers for
    # a file and a folder, None for an item without a menu. "Stop sharing" only where a link of
    # a kind switched on fits the item.
    "both off": ((0, 0, "RWADLNMKFZU"), {"report.pdf": [], "docs": []}),
    "upload links only": ((0, 1, "RWADLNMKFZU"), {"report.pdf": [], "docs": ["uploadlink", "unshare"]}),
    "web links only": ((1, 0, "RWADLNMKFZU"),
                       {"report.pdf": ["share", "unshare"], "docs": ["share", "unshare"]}),
    # Nothing is left to do with a folder that may only be opened: it has no menu at all.
    "both off, read only": ((0, 0, "RL"), {"report.pdf": [], "docs": None}),
}


@pytest.mark.parametrize("width", SCREENS)
@pytest.mark.parametrize("switches", SHARING)
def test_sharing_switched_off_is_not_offered(installation, browser, switches, width):
    (web_links, upload_links, rights), expected = SHARING[switches]
    server = start_web_client(installation, {"Enable_WebLink": web_links,
                                             "Enable_UploadLink": upload_links}, rights=rights)
    browser.set_window_size(*SCREENS[width])
    log_in(browser, server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    page_ready(browser)
    for item, sharing in expected.items():
        if sharing is None:
            assert not row(browser, item).find_elements(By.CSS_SELECTOR, "button.menu"), item
            cell = row(browser, item).find_element(By.CSS_SELECTOR, "td.more")
            ActionChains(browser).context_click(cell).perform()
            assert not browser.find_element(By.ID, "menu").is_displayed(), item
            shot(browser, f"sharing-{switches.replace(' ', '-')}-{item}-{width}")
            continue
        open_menu(browser, item)
        offered = [button.get_attribute("data-action")
                   for button in browser.find_elements(By.CSS_SELECTOR, "#menu button")]
        assert offered, item
        assert [action for action in offered if action in ("share", "uploadlink", "unshare")] == sharing, item
        assert browser.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth"), item
        shot(browser, f"sharing-{switches.replace(' ', '-')}-{item}-{width}")
        browser_escape(browser)
        wait_until(browser, EC.invisibility_of_element_located((By.ID, "menu")))


def test_a_large_folder_draws_rows_as_they_come_into_view(installation, browser):
    home = installation.path("home")
    (home / "many").mkdir(parents=True)
    for index in range(600):
        (home / "many" / f"file-{index:03d}.txt").write_text("x")
    server = start_web_client(installation)
    sign_in(browser, server)
    open_folder(browser, server, "/many")
    drawn = len(browser.find_elements(By.CSS_SELECTOR, "#listing tbody tr"))
    assert 0 < drawn < 600
    browser.find_element(By.ID, "pickall").click()
    assert browser.find_element(By.ID, "selectioncount").text == "600 selected"
    browser.find_element(By.ID, "pickall").click()
    browser.execute_script("window.scrollTo(0, document.body.scrollHeight)")
    wait_until(browser, lambda d: len(d.find_elements(By.CSS_SELECTOR, "#listing tbody tr")) > drawn)

    # A rename far down changes that row only, and its outcome shows in the window.
    browser.execute_script("document.querySelector('#listing tbody tr').dataset.kept = 'yes'")
    last = browser.find_elements(By.CSS_SELECTOR, "#listing tbody tr")[-1].get_attribute("data-name")
    menu_action(browser, last, "rename")
    answer(browser, "renamed.txt")
    wait_message(browser, "Renamed to renamed.txt.")
    assert (home / "many" / "renamed.txt").exists()
    assert browser.execute_script(
        "return document.querySelector('#listing tbody tr').dataset.kept") == "yes"
    assert browser.execute_script(
        "const box = document.getElementById('toast').getBoundingClientRect();"
        "return box.top >= 0 && box.bottom <= window.innerHeight")


# Holds the page's questions about a file's kind and the share list until the test lets them go.
HOLD_KIND_AND_SHARES = """
const held = [];
const fetchFirst = window.fetch;
window.releaseHeld = () => held.splice(0).forEach((go) => go());
window.fetch = (url, options) => {
  if (/(^|&)action=(kind|shares)(&|$)/.test(String(options?.body || ""))) {
    return new Promise((go) => held.push(go)).then(() => fetchFirst(url, options));
  }
  return fetchFirst(url, options);
};
"""


def test_menu_and_bar_keep_their_items_in_place_while_the_server_answers(files_server, browser):
    (files_server.home / "notes.txt").write_text("plain text\n")
    hold = browser.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": HOLD_KIND_AND_SHARES})
    try:
        sign_in(browser, files_server)
        select(browser, "notes.txt")
        open_menu(browser, "notes.txt")
        menu = browser.find_elements(By.CSS_SELECTOR, "#menu button")
        bar = browser.find_elements(By.CSS_SELECTOR, "#selectionactions button")
        listed = [button.get_attribute("data-action") for button in menu]
        # What waits for the server is listed in its place, not yet usable.
        waiting = [b.get_attribute("data-action") for b in menu if b.get_attribute("aria-busy")]
        assert waiting == ["edit", "unshare"]
        assert not any(b.is_enabled() for b in menu if b.get_attribute("aria-busy"))
        assert [b.get_attribute("data-action") for b in bar] == listed
        keep_screenshot(browser, "menu-waiting")

        browser.execute_script("window.releaseHeld()")
        wait_until(browser, lambda d: not d.find_elements(By.CSS_SELECTOR, "button[aria-busy]"))
        # The very same buttons, in the same order: neither the menu nor the bar was drawn again.
        assert browser.find_elements(By.CSS_SELECTOR, "#menu button") == menu
        assert browser.find_elements(By.CSS_SELECTOR, "#selectionactions button") == bar
        enabled = {b.get_attribute("data-action"): b.is_enabled() for b in menu}
        assert enabled["edit"] and not enabled["unshare"] and enabled["delete"]
        keep_screenshot(browser, "menu-known")
        press(browser, (By.CSS_SELECTOR, "#menu button[data-action='edit']"))
        wait_until(browser, lambda d: d.find_element(By.ID, "editor").get_attribute("open") is not None)
    finally:
        browser.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": hold["identifier"]})


def test_a_folder_name_typed_when_signed_out_elsewhere_is_offered_again(files_server, browser):
    sign_in(browser, files_server)
    press(browser, (By.ID, "newfolder"))
    wait_until(browser, EC.visibility_of_element_located((By.ID, "askinput"))).send_keys("Plans")
    first = browser.current_window_handle
    browser.switch_to.new_window("tab")
    open_folder(browser, files_server, "%2F")
    browser.find_element(By.ID, "logout").click()
    wait_message(browser, "You have signed out.")
    browser.close()
    browser.switch_to.window(first)
    browser.find_element(By.ID, "askok").click()
    why = wait_until(browser, EC.visibility_of_element_located((By.ID, "why")))
    assert why.text == "You signed out in another window or tab. Sign in again to go on."
    assert "was not done" in browser.find_element(By.ID, "unsent").text
    keep_screenshot(browser, "login-unsent")
    browser.find_element(By.ID, "username").send_keys("alice")
    browser.find_element(By.ID, "password").send_keys(PASSWORD)
    browser.find_element(By.ID, "login").click()
    note = wait_until(browser, EC.visibility_of_element_located((By.ID, "asknote")))
    assert "the folder “Plans” was not made" in note.text
    assert browser.find_element(By.ID, "askinput").get_attribute("value") == "Plans"
    assert "unsent" not in browser.current_url
    keep_screenshot(browser, "files-unsent-folder")
    browser.find_element(By.ID, "askok").click()
    wait_message(browser, "Made folder Plans.")
    assert (files_server.home / "Plans").is_dir()
