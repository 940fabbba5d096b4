"""The web client's file manager in headless Chromium against the running daemon: making,
renaming, moving, copying and deleting files and folders, the text editor, picture thumbnails,
zip and unzip, bookmarks, search, share links and the server's refusals as readable messages.
Set TULF_SCREENSHOTS to a folder to keep a picture of the page at phone and desktop width."""

import os
import shutil
import struct
import subprocess
import zlib
from pathlib import Path

import pytest

from conftest import BUILD, wait_for
from test_ftp_control import DOMAIN
from test_web_admin import shot
from test_web_client import PASSWORD, WIDTHS, browser, chromium, console_errors, log_in, page_ready, press, start_web_client, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.common.exceptions import TimeoutException  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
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


def open_menu(driver, name):
    row(driver, name)
    press(driver, (By.CSS_SELECTOR, f"{row_locator(name)[1]} button.menu"))
    wait_until(driver, EC.visibility_of_element_located((By.ID, "menu")))


def menu_action(driver, name, action):
    # An action that waits for the server's look at the item (Edit: text files) is pressed once
    # it is enabled.
    open_menu(driver, name)
    press(driver, (By.CSS_SELECTOR, f"#menu button[data-action='{action}']"))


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


def test_editor_saves_and_a_failed_save_loses_nothing(files_server, browser):
    note = files_server.home / "docs" / "guide.txt"
    sign_in(browser, files_server)
    open_folder(browser, files_server, "/docs")
    menu_action(browser, "guide.txt", "edit")
    text = wait_until(browser, EC.visibility_of_element_located((By.ID, "editortext")))
    assert text.get_attribute("value") == "How to use the zebra crossing.\n"
    text.send_keys(" Look both ways.")
    browser.find_element(By.ID, "editorsave").click()
    wait_until(browser, EC.text_to_be_present_in_element((By.ID, "editorstate"), "Saved"))
    assert note.read_text() == "How to use the zebra crossing.\n Look both ways."

    # Over the editor's limit: the server refuses, the typed text stays in the editor.
    browser.execute_script(
        "const t = document.getElementById('editortext'); t.value = 'keep me ' + 'x'.repeat(210000);"
        "t.dispatchEvent(new Event('input'));")
    browser.find_element(By.ID, "editorsave").click()
    error = wait_until(browser, EC.visibility_of_element_located((By.ID, "editorerror")))
    assert "too large" in error.text and "still here" in error.text
    assert browser.find_element(By.ID, "editortext").get_attribute("value").startswith("keep me xxx")
    assert browser.find_element(By.ID, "editor").get_attribute("open") is not None
    assert note.read_text() == "How to use the zebra crossing.\n Look both ways."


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


def api(driver, action, **fields):
    """A request of the file manager's own, sent from the page as its script sends it."""
    return driver.execute_async_script(
        "const [fields, done] = [arguments[0], arguments[arguments.length - 1]];"
        "fetch('/api.html', {method: 'POST', headers: {'X-Requested-With': 'files',"
        " 'Content-Type': 'application/x-www-form-urlencoded'},"
        " body: new URLSearchParams(fields)}).then((r) => r.json()).then(done);",
        {"action": action, **fields})


def menu_names(driver, name):
    """The actions an item's menu enables, once the server's look at the item has answered."""
    open_menu(driver, name)
    wait_until(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "#menu button") and
               not d.find_elements(By.CSS_SELECTOR, "#menu button[aria-busy]"))
    found = [b.get_attribute("data-action") for b in driver.find_elements(By.CSS_SELECTOR, "#menu button:enabled")]
    browser_escape(driver)
    return found


def browser_escape(driver):
    driver.execute_script("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))")


def test_the_editor_never_damages_a_file(files_server, browser):
    home = files_server.home
    picture = home / "sunset.png"
    picture_bytes = picture.read_bytes()
    latin = home / "latin.txt"
    latin.write_bytes("Caf\u00e9 cr\u00e8me br\u00fbl\u00e9e\n".encode("latin-1"))
    windows = home / "windows.txt"
    windows.write_bytes(b"first line\r\nsecond line\r\n")
    sign_in(browser, files_server)

    # Editing is offered by what a file holds, not by its name.
    assert "edit" not in menu_names(browser, "sunset.png")
    assert "edit" in menu_names(browser, "windows.txt")
    # Asked for all the same, the server neither shows nor writes the picture.
    assert api(browser, "read", path="/", name="sunset.png")["ok"] is False
    refused = api(browser, "save", path="/", name="sunset.png", text="\ufffdPNG")
    assert refused["ok"] is False and "not a text file" in refused["message"]
    assert picture.read_bytes() == picture_bytes

    # A Latin-1 file is not offered for editing; asked all the same, the server refuses with
    # the reason, and the file stays byte for byte.
    assert "edit" not in menu_names(browser, "latin.txt")
    refused = api(browser, "read", path="/", name="latin.txt")
    assert refused["ok"] is False and "not UTF-8 text" in refused["message"]
    refused = api(browser, "save", path="/", name="latin.txt", text="Caf\u00e9")
    assert refused["ok"] is False and "UTF-8" in refused["message"]
    assert latin.read_bytes() == "Caf\u00e9 cr\u00e8me br\u00fbl\u00e9e\n".encode("latin-1")

    menu_action(browser, "docs", "uploadlink")
    wait_until(browser, EC.visibility_of_element_located((By.ID, "shareurl")))
    keep_screenshot(browser, "uploadlink-dialog")
    browser.find_element(By.CSS_SELECTOR, "#share button.primary").click()

    # Save without a change writes nothing; a change keeps the file's CR LF line ends.
    before = windows.stat().st_mtime_ns
    menu_action(browser, "windows.txt", "edit")
    text = wait_until(browser, EC.visibility_of_element_located((By.ID, "editortext")))
    browser.find_element(By.ID, "editorsave").click()
    wait_until(browser, EC.text_to_be_present_in_element((By.ID, "editorstate"), "No changes"))
    assert windows.stat().st_mtime_ns == before
    assert api(browser, "save", path="/", name="windows.txt",
               text="first line\r\nsecond line\r\n").get("unchanged") is True
    assert windows.stat().st_mtime_ns == before
    text.send_keys("third line")
    browser.find_element(By.ID, "editorsave").click()
    wait_until(browser, EC.text_to_be_present_in_element((By.ID, "editorstate"), "Saved"))
    assert windows.read_bytes() == b"first line\r\nsecond line\r\nthird line"


def age_session(server, driver, seconds=700):
    """Makes the browser's session older than the idle limit, as if the user had been away."""
    session = server.path(f"session/{driver.get_cookie('UID')['value']}.lua")
    old = session.stat().st_mtime - seconds
    os.utime(session, (old, old))


def test_text_being_edited_survives_an_ended_session(files_server, browser):
    note = files_server.home / "docs" / "guide.txt"
    sign_in(browser, files_server)
    open_folder(browser, files_server, "/docs")
    menu_action(browser, "guide.txt", "edit")
    text = wait_until(browser, EC.visibility_of_element_located((By.ID, "editortext")))
    text.send_keys(" Look left.")

    # Save after the session ended: the text stays, the editor signs in in place and saves.
    age_session(files_server, browser)
    browser.find_element(By.ID, "editorsave").click()
    password = wait_until(browser, EC.visibility_of_element_located((By.ID, "signinpassword")))
    assert "kept" in browser.find_element(By.ID, "editorerror").text
    keep_screenshot(browser, "editor-signin")
    assert text.get_attribute("value").endswith(" Look left.")
    assert note.read_text() == "How to use the zebra crossing.\n"
    password.send_keys("not it")
    browser.find_element(By.ID, "signinbutton").click()
    wait_until(browser, EC.text_to_be_present_in_element((By.ID, "editorerror"), "Wrong"))
    password.clear()
    password.send_keys(PASSWORD)
    browser.find_element(By.ID, "signinbutton").click()
    wait_until(browser, EC.text_to_be_present_in_element((By.ID, "editorstate"), "Saved"))
    assert note.read_text() == "How to use the zebra crossing.\n Look left."

    # The page left behind: signing in returns to the same folder, the unsaved text with it.
    text.send_keys(" Then right.")
    age_session(files_server, browser)
    browser.get(files_server.url("/main.html?path=%2Fdocs"))
    wait_until(browser, EC.presence_of_element_located((By.ID, "username"))).send_keys("alice")
    browser.find_element(By.ID, "password").send_keys(PASSWORD)
    browser.find_element(By.ID, "login").click()
    state = wait_until(browser, EC.visibility_of_element_located((By.ID, "editorstate")))
    assert "Restored" in state.text
    assert browser.find_element(By.ID, "folder").text == "docs"
    assert "path=%2Fdocs" in browser.current_url
    browser.find_element(By.ID, "editorsave").click()
    wait_until(browser, EC.text_to_be_present_in_element((By.ID, "editorstate"), "Saved"))
    assert note.read_text() == "How to use the zebra crossing.\n Look left. Then right."
    # Saved text is no longer offered.
    browser.refresh()
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    assert browser.find_element(By.ID, "editor").get_attribute("open") is None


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


VERSION_1 = "version 1\n"
VERSION_2 = "version 2\n\nAn important paragraph, written elsewhere.\n"
MINE = "version 1\n small fix"


def ftp_store(server, name, data):
    """The same account writes the file by FTP."""
    import ftplib
    import io
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", server.ports["ftp"], timeout=10)
        ftp.login("alice", PASSWORD)
        ftp.storbinary(f"STOR {name}", io.BytesIO(data))


def open_in_editor(driver, name):
    menu_action(driver, name, "edit")
    text = wait_until(driver, EC.visibility_of_element_located((By.ID, "editortext")))
    wait_until(driver, lambda d: text.get_attribute("value") != "")
    return text


def editor_state(driver, state):
    wait_until(driver, EC.text_to_be_present_in_element((By.ID, "editorstate"), state))


def conflict_note(driver):
    return wait_until(driver, EC.visibility_of_element_located((By.ID, "conflictnote"))).text


def written_by_ftp(driver, server):
    ftp_store(server, "doc.txt", VERSION_2.encode())
    return VERSION_2


def saved_in_another_tab(driver, server):
    first = driver.current_window_handle
    driver.switch_to.new_window("tab")
    open_folder(driver, server, "%2F")
    text = open_in_editor(driver, "doc.txt")
    text.send_keys("\nA paragraph written in the other tab.")
    driver.find_element(By.ID, "editorsave").click()
    editor_state(driver, "Saved")
    driver.switch_to.window(first)
    return VERSION_1 + "\nA paragraph written in the other tab."


@pytest.mark.parametrize("width", WIDTHS)
def test_the_editor_never_saves_over_a_newer_version(files_server, browser, width):
    doc = files_server.home / "doc.txt"
    cases = [
        # (what changes the file while it is open, how the user settles it, what the files hold)
        ("an FTP upload by the same account", written_by_ftp, "saveas",
         lambda newer: {"doc.txt": newer, "doc (my changes).txt": MINE}),
        ("a save in another tab", saved_in_another_tab, "replace",
         lambda newer: {"doc.txt": MINE}),
    ]
    sign_in(browser, files_server, width)
    for name, meanwhile, choice, expected in cases:
        doc.write_text(VERSION_1)
        open_folder(browser, files_server, "%2F")
        text = open_in_editor(browser, "doc.txt")
        newer = meanwhile(browser, files_server)
        text.send_keys(" small fix")
        browser.find_element(By.ID, "editorsave").click()
        assert "The file changed on the server since you opened it." in conflict_note(browser), name
        editor_state(browser, "Not saved")
        assert doc.read_text() == newer, name
        assert text.get_attribute("value") == MINE, name
        # The newer version can be looked at beside the text.
        browser.find_element(By.ID, "shownewer").click()
        shown = wait_until(browser, EC.visibility_of_element_located((By.ID, "editornewer")))
        assert shown.get_attribute("value") == newer, name
        keep_screenshot(browser, f"editor-changed-{choice}")
        if choice == "saveas":
            browser.find_element(By.ID, "saveasnew").click()
            field = wait_until(browser, EC.visibility_of_element_located((By.ID, "saveasname")))
            assert field.get_attribute("value") == "doc (my changes).txt"
            browser.find_element(By.ID, "saveasok").click()
            editor_state(browser, "Saved as “doc (my changes).txt”")
            assert browser.find_element(By.ID, "editortitle").text == "doc (my changes).txt"
            row(browser, "doc (my changes).txt")
        else:
            browser.find_element(By.ID, "replacenewer").click()
            editor_state(browser, "Saved")
        assert not browser.find_element(By.ID, "editorconflict").is_displayed(), name
        for file, content in expected(newer).items():
            assert (files_server.home / file).read_text() == content, (name, file)
        # The editor goes on from the version it wrote.
        text.send_keys(" and more")
        browser.find_element(By.ID, "editorsave").click()
        wait_until(browser, lambda d: d.find_element(By.ID, "editorstate").text == "Saved")
        saved_to = "doc (my changes).txt" if choice == "saveas" else "doc.txt"
        assert (files_server.home / saved_to).read_text() == MINE + " and more", name
    # The server decides, whatever a page sends: a save of another version, or of none, is
    # refused with the version there now.
    for version in ({"version": "0" * 64}, {}):
        refused = api(browser, "save", path="/", name="doc.txt", text="from a script", **version)
        assert refused["ok"] is False and refused["changed"] is True, version
        assert refused["message"] == "The file changed on the server since you opened it."
    assert doc.read_text() == MINE + " and more"


@pytest.mark.parametrize("width", WIDTHS)
def test_a_kept_text_of_an_older_version_is_not_saved_over_a_newer_one(files_server, browser,
                                                                       width):
    doc = files_server.home / "doc.txt"
    key = "tulf-draft:alice:/doc.txt"
    cases = [
        # (how the text was kept, what the editor says when it brings it back)
        ("typed into the editor", "The file has changed on the server since you began them."),
        ("kept before texts noted their version", "the file may have changed on the server since."),
    ]
    sign_in(browser, files_server, width)
    for how, note in cases:
        doc.write_text(VERSION_1)
        open_folder(browser, files_server, "%2F")
        if how == "typed into the editor":
            open_in_editor(browser, "doc.txt").send_keys(" small fix")
            wait_until(browser, lambda d: d.execute_script("return localStorage.getItem(arguments[0])", key))
        else:
            browser.execute_script(
                "localStorage.setItem(arguments[0], JSON.stringify({text: arguments[1], time: Date.now()}))",
                key, MINE)
        ftp_store(files_server, "doc.txt", VERSION_2.encode())
        # A later visit to the folder brings the text back, with the word that the file changed.
        open_folder(browser, files_server, "%2F")
        assert note in conflict_note(browser), how
        text = browser.find_element(By.ID, "editortext")
        assert text.get_attribute("value") == MINE, how
        keep_screenshot(browser, f"editor-draft-{how.split()[0]}")
        # Save, which the server could only refuse, is not offered: the choices are.
        assert not browser.find_element(By.ID, "editorsave").is_displayed(), how
        assert doc.read_text() == VERSION_2, how
        browser.find_element(By.ID, "replacenewer").click()
        editor_state(browser, "Saved")
        assert doc.read_text() == MINE, how
        assert browser.execute_script("return localStorage.getItem(arguments[0])", key) is None


@pytest.mark.parametrize("width", SCREENS)
def test_a_file_changed_while_open_offers_one_primary_choice(files_server, browser, width):
    """Save, which the server could only refuse again, gives way to the choice that keeps the
    text, as for a file renamed or deleted; Replace brings Save back."""
    doc = files_server.home / "doc.txt"
    key = "tulf-draft:alice:/doc.txt"
    browser.set_window_size(*SCREENS[width])
    log_in(browser, files_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    console_errors(browser)
    for how in ("saved after a change by FTP", "kept in the browser"):
        doc.write_text(VERSION_1)
        open_folder(browser, files_server, "%2F")
        if how == "saved after a change by FTP":
            text = open_in_editor(browser, "doc.txt")
            assert blue_buttons(browser) == ["editorsave"], how
            changed_by_ftp(files_server)
            text.send_keys(" small fix")
            browser.find_element(By.ID, "editorsave").click()
            assert "The file changed on the server since you opened it." in conflict_note(browser), how
            editor_state(browser, "Not saved")
            # The keyboard is on the choice, not lost with the Save button that went.
            assert browser.switch_to.active_element.get_attribute("id") == "saveasnew", how
        else:
            browser.execute_script(
                "localStorage.setItem(arguments[0], JSON.stringify({text: arguments[1], time: Date.now()}))",
                key, MINE)
            changed_by_ftp(files_server)
            open_folder(browser, files_server, "%2F")
            assert "the file may have changed on the server since." in conflict_note(browser), how
            text = browser.find_element(By.ID, "editortext")
        assert shown_choices(browser) == ["shownewer", "saveasnew", "replacenewer"], how
        assert blue_buttons(browser) == ["saveasnew"], how
        assert not browser.find_element(By.ID, "editorsave").is_displayed(), how
        assert text.get_attribute("value") == MINE, how
        assert fits_the_width(browser), how
        shot(browser, f"editor-changed-{how.split()[0]}-{width}")
        assert doc.read_text() == VERSION_2, how
        browser.find_element(By.ID, "replacenewer").click()
        editor_state(browser, "Saved")
        assert doc.read_text() == MINE, how
        assert blue_buttons(browser) == ["editorsave"], how
        browser.find_element(By.ID, "editorclose").click()
        wait_until(browser, lambda d: d.find_element(By.ID, "editor").get_attribute("open") is None)
    assert console_errors(browser) == []


def ftp_do(server, *commands):
    """The same account changes the folder by FTP: each command is (method, arguments)."""
    import ftplib
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", server.ports["ftp"], timeout=10)
        ftp.login("alice", PASSWORD)
        for method, *arguments in commands:
            getattr(ftp, method)(*arguments)


def renamed_by_ftp(server):
    ftp_do(server, ("rename", "doc.txt", "notes.txt"))


def deleted_by_ftp(server):
    ftp_do(server, ("delete", "doc.txt"))


def changed_by_ftp(server):
    ftp_store(server, "doc.txt", VERSION_2.encode())


def shown_choices(driver):
    return [button.get_attribute("id") for button in
            driver.find_elements(By.CSS_SELECTOR, "#editorconflict .choices button") if button.is_displayed()]


def fits_the_width(driver):
    return driver.execute_script("return document.documentElement.scrollWidth <= window.innerWidth")


def blue_buttons(driver):
    """The editor's buttons shown in the accent colour: the actions it puts first."""
    return [button.get_attribute("id") for button in driver.find_elements(By.CSS_SELECTOR, "#editor button")
            if button.is_displayed() and
            button.value_of_css_property("background-color") in ("rgb(31, 95, 191)", "rgba(31, 95, 191, 1)")]


@pytest.mark.parametrize("width", SCREENS)
def test_a_file_renamed_or_deleted_while_open_keeps_the_typed_text(files_server, browser, width):
    home = files_server.home
    cases = [
        # (what happens to the file before Save, and before the choice after a first refusal;
        # what the editor says; the choices it offers; the one taken; what the files hold)
        ("renamed", renamed_by_ftp, None, "was renamed on the server since you opened it: it is now “notes.txt”.",
         ["saverenamed", "saveasnew"], "saveasnew", {"doc.txt": MINE, "notes.txt": VERSION_1}),
        ("renamed, saved under its new name", renamed_by_ftp, None, "it is now “notes.txt”.",
         ["saverenamed", "saveasnew"], "saverenamed", {"notes.txt": MINE}),
        ("deleted", deleted_by_ftp, None, "was deleted or renamed on the server since you opened it.",
         ["saveasnew"], "saveasnew", {"doc.txt": MINE}),
        ("changed, then deleted before Replace", changed_by_ftp, deleted_by_ftp,
         "was deleted or renamed on the server since you opened it.", ["saveasnew"], "saveasnew",
         {"doc.txt": MINE}),
    ]
    browser.set_window_size(*SCREENS[width])
    log_in(browser, files_server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    console_errors(browser)
    for name, meanwhile, before_choice, said, choices, choice, expected in cases:
        for file in ("doc.txt", "notes.txt"):
            (home / file).unlink(missing_ok=True)
        (home / "doc.txt").write_text(VERSION_1)
        open_folder(browser, files_server, "%2F")
        text = open_in_editor(browser, "doc.txt")
        meanwhile(files_server)
        text.send_keys(" small fix")
        browser.find_element(By.ID, "editorsave").click()
        if before_choice:
            assert "The file changed on the server since you opened it." in conflict_note(browser), name
            before_choice(files_server)
            browser.find_element(By.ID, "replacenewer").click()
        wait_until(browser, lambda d: said in d.find_element(By.ID, "conflictnote").text)
        note = conflict_note(browser)
        assert note.startswith("“doc.txt” was ") and note.endswith("Your text is still here."), (name, note)
        editor_state(browser, "Not saved")
        assert not browser.find_element(By.ID, "editorerror").is_displayed(), name
        assert shown_choices(browser) == choices, name
        # One action is blue, the choice that keeps the text, and the keyboard is on it: Save,
        # which the server could only refuse again, is not offered.
        assert blue_buttons(browser) == choices[:1], name
        assert browser.switch_to.active_element.get_attribute("id") == choices[0], name
        assert not browser.find_element(By.ID, "editorsave").is_displayed(), name
        assert text.get_attribute("value") == MINE, name
        # Close asks before it drops the text; the text stays when the person says no.
        browser.find_element(By.ID, "editorclose").click()
        alert = wait_until(browser, EC.alert_is_present())
        assert alert.text == "“doc.txt” is no longer on the server. Close and lose the text shown here?", name
        alert.dismiss()
        assert browser.find_element(By.ID, "editor").get_attribute("open") is not None, name
        assert text.get_attribute("value") == MINE, name
        assert fits_the_width(browser), name
        shot = "editor-gone-" + "-".join(name.replace(",", "").split()[:3])
        keep_screenshot(browser, shot)
        if choice == "saveasnew":
            browser.find_element(By.ID, "saveasnew").click()
            field = wait_until(browser, EC.visibility_of_element_located((By.ID, "saveasname")))
            # The old name is free again: it is the one suggested.
            assert field.get_attribute("value") == "doc.txt", name
            assert blue_buttons(browser) == ["saveasok"], name
            keep_screenshot(browser, shot + "-save-as")
            browser.find_element(By.ID, "saveasok").click()
            editor_state(browser, "Saved as “doc.txt”")
        else:
            browser.find_element(By.ID, "saverenamed").click()
            wait_until(browser, lambda d: d.find_element(By.ID, "editorstate").text == "Saved")
            assert browser.find_element(By.ID, "editortitle").text == "notes.txt", name
        assert not browser.find_element(By.ID, "editorconflict").is_displayed(), name
        # Saved, the text is the file's again: Save is back.
        assert blue_buttons(browser) == ["editorsave"], name
        assert {file: (home / file).read_text() for file in ("doc.txt", "notes.txt")
                if (home / file).exists()} == expected, name
        # Once saved, no text is kept in the browser, under either name.
        assert wait_for(lambda: not browser.execute_script(
            "return Object.keys(localStorage).filter((key) => key.startsWith('tulf-draft:'))")), name
    assert console_errors(browser) == []


def test_a_kept_text_of_a_file_deleted_since_comes_back_with_a_way_to_keep_it(files_server, browser):
    doc = files_server.home / "doc.txt"
    doc.write_text(VERSION_1)
    sign_in(browser, files_server)
    open_in_editor(browser, "doc.txt").send_keys(" small fix")
    wait_until(browser, lambda d: d.execute_script(
        "return localStorage.getItem('tulf-draft:alice:/doc.txt')"))
    deleted_by_ftp(files_server)
    # A later visit to the folder brings the text back, with the word that the file is gone.
    open_folder(browser, files_server, "%2F")
    note = conflict_note(browser)
    assert note == ("“doc.txt” was deleted or renamed on the server since you began these changes, "
                    "which were kept in this browser. Your text is still here.")
    assert browser.find_element(By.ID, "editortext").get_attribute("value") == MINE
    assert shown_choices(browser) == ["saveasnew"]
    browser.find_element(By.ID, "saveasnew").click()
    field = wait_until(browser, EC.visibility_of_element_located((By.ID, "saveasname")))
    assert field.get_attribute("value") == "doc.txt"
    browser.find_element(By.ID, "saveasok").click()
    editor_state(browser, "Saved as “doc.txt”")
    assert doc.read_text() == MINE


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
