"""What is already where an upload goes, in the web client's file manager in headless Chromium
against the running daemon: the question before files are replaced (Continue only onto the
start of the chosen file, hidden names never replaced unasked, many files at once), a file or
folder in the way, dropped folders, and drop-box accounts that may put files but not look. A
screenshot of the page is kept when a test fails (TULF_SCREENSHOTS=dir keeps every page)."""

import ftplib
import re
import shutil
import time

import pytest

from test_web_client import PASSWORD, browser, chromium, console_errors, page_ready, wait_until  # noqa: F401
from test_web_client_review import page_api
from web_upload_support import SCREENS, fits_the_width, keep_screenshot, listed, open_file_manager, pattern, start_upload_client, stored, upload, upload_summary

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402


def replace_dialog(driver):
    """The replace question once it is asked: its title, the files it names and the choices
    it offers."""
    wait_until(driver, expected_conditions.visibility_of_element_located((By.ID, "replace")))
    return {
        "title": driver.find_element(By.ID, "replacetitle").text,
        "files": [item.text for item in driver.find_elements(By.CSS_SELECTOR, "#replacelist li")],
        "choices": [button.get_attribute("id") for button in driver.find_elements(
            By.CSS_SELECTOR, "#replace .buttons button") if button.is_displayed()],
    }


def choose(driver, button):
    driver.find_element(By.ID, button).click()
    wait_until(driver, expected_conditions.invisibility_of_element_located((By.ID, "replace")))


@pytest.mark.parametrize("width", SCREENS)
def test_continue_is_offered_only_onto_the_start_of_the_chosen_file(installation, browser,
                                                                    tmp_path, width):
    server = start_upload_client(installation)
    browser.set_window_size(*SCREENS[width])
    open_file_manager(browser, server)
    chosen = b"A completely new set of notes, 41 bytes.\n"
    local = tmp_path / "notes.txt"
    local.write_bytes(chosen)
    cases = [
        # (what the server holds, Continue offered)
        ("a different, smaller file", b"OLD\n", False),
        ("a different file as long as the start", b"A completely new set of NOTES", False),
        ("the start of the chosen file", chosen[:20], True),
    ]
    for name, held, offered in cases:
        (server.home / "notes.txt").write_bytes(held)
        browser.find_element(By.ID, "uploadinput").send_keys(str(local))
        dialog = replace_dialog(browser)
        keep_screenshot(browser, f"upload-replace-{name.replace(' ', '-')}-{width}")
        assert ("replacecontinue" in dialog["choices"]) == offered, name
        assert browser.find_element(By.ID, "replacepartial").is_displayed() == offered, name
        assert "replaceok" in dialog["choices"], name
        choose(browser, "replacecontinue" if offered else "replaceok")
        wait_until(browser, expected_conditions.text_to_be_present_in_element(
            (By.ID, "message"), "1 file uploaded."))
        assert stored(server.home / "notes.txt", chosen), name
        browser.find_element(By.ID, "closeuploads").click()
    assert browser.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")


def test_continue_is_offered_once_the_servers_checksums_make_room(installation, browser,
                                                                    tmp_path):
    """While the account's checksums hold its share, the server answers the page's checksum 503;
    the page asks again after the pause the server names, and then offers Continue."""
    server = start_upload_client(installation)
    with open(server.home / "huge.bin", "wb") as huge:
        huge.truncate(400 << 30)
    chosen = b"A completely new set of notes, 41 bytes.\n"
    local = tmp_path / "notes.txt"
    local.write_bytes(chosen)
    (server.home / "notes.txt").write_bytes(chosen[:20])
    open_file_manager(browser, server)
    sessions = []
    try:
        for _ in range(4):
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", server.ports["ftp"], timeout=30)
            ftp.login("alice", PASSWORD)
            ftp.putcmd("XCRC huge.bin")
            sessions.append(ftp)
        browser.find_element(By.ID, "uploadinput").send_keys(str(local))
        wait_until(browser, expected_conditions.text_to_be_present_in_element(
            (By.ID, "message"), "Checking the files already here"))
        # Long enough for the page's first question to be refused, at once or once it has
        # waited its few seconds for a turn.
        time.sleep(6)
    finally:
        for ftp in sessions:
            ftp.close()
    dialog = replace_dialog(browser)
    assert "replacecontinue" in dialog["choices"]
    choose(browser, "replacecontinue")
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.ID, "message"), "1 file uploaded."))
    assert stored(server.home / "notes.txt", chosen)


@pytest.mark.parametrize("width", SCREENS)
def test_a_folder_upload_asks_before_replacing_its_files(installation, browser, tmp_path, width):
    server = start_upload_client(installation)
    browser.set_window_size(*SCREENS[width])
    remote = server.home / "proj"
    local = tmp_path / "proj"
    (local / "src").mkdir(parents=True)
    (local / "readme.txt").write_bytes(b"the readme on this computer\n")
    (local / "src" / "main.c").write_bytes(b"int main(void) { return 0; }\n")
    (local / "todo.txt").write_bytes(b"new\n")
    open_file_manager(browser, server)
    cases = [
        # (the choice, what proj/readme.txt holds afterwards, whether the others arrive)
        ("replacecancel", b"my edits\n", False),
        ("replaceskip", b"my edits\n", True),
        ("replaceok", b"the readme on this computer\n", True),
    ]
    for choice, readme, others in cases:
        shutil.rmtree(remote, ignore_errors=True)
        remote.mkdir()
        (remote / "readme.txt").write_bytes(b"my edits\n")
        browser.find_element(By.ID, "uploadfolderinput").send_keys(str(local))
        dialog = replace_dialog(browser)
        assert dialog["title"] == "“proj/readme.txt” is already here", choice
        assert dialog["files"] == ["proj/readme.txt"], choice
        assert dialog["choices"] == ["replacecancel", "replaceskip", "replaceok"], choice
        if choice == "replaceskip":
            keep_screenshot(browser, f"upload-folder-replace-{width}")
        choose(browser, choice)
        if others:
            sent = 2 if choice == "replaceskip" else 3
            wait_until(browser, expected_conditions.text_to_be_present_in_element(
                (By.ID, "message"), f"{sent} files uploaded."))
            assert stored(remote / "todo.txt", b"new\n"), choice
            assert stored(remote / "src" / "main.c", b"int main(void) { return 0; }\n"), choice
            browser.find_element(By.ID, "closeuploads").click()
        assert (remote / "readme.txt").read_bytes() == readme, choice
        if not others:
            assert sorted(path.name for path in remote.iterdir()) == ["readme.txt"]


def test_nothing_is_sent_when_the_server_cannot_say_what_is_there(installation, browser, tmp_path):
    server = start_upload_client(installation)
    local = tmp_path / "proj"
    local.mkdir()
    (local / "readme.txt").write_bytes(b"readme\n")
    open_file_manager(browser, server)
    server.stop()
    browser.find_element(By.ID, "uploadfolderinput").send_keys(str(local))
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.ID, "message"), "Nothing was uploaded: the server could not say what is already there."))
    assert not browser.find_elements(By.CSS_SELECTOR, "#uploadlist li")
    assert not browser.find_element(By.ID, "replace").is_displayed()


# A drop of folders as the browser hands it over: entries to walk, each folder's read in one
# batch and then an empty one. A node is {name, content} for a file or {name, children} for a
# folder; a synthetic DataTransfer cannot hold folders.
DROP_TREE = """
const [tree] = arguments;
function entryOf(node) {
  if (node.children) {
    return { isFile: false, isDirectory: true, name: node.name, createReader() {
      let given = false;
      return { readEntries(done) {
        const batch = given ? [] : node.children.map(entryOf);
        given = true;
        setTimeout(() => done(batch));
      } };
    } };
  }
  const file = new File([node.content], node.name);
  return { isFile: true, isDirectory: false, name: node.name, file(done) { setTimeout(() => done(file)); } };
}
const items = tree.map((node) => {
  const entry = entryOf(node);
  return { kind: "file", webkitGetAsEntry: () => entry,
           getAsFile: () => (node.children ? null : new File([node.content], node.name)) };
});
const transfer = { types: ["Files"], items, dropEffect: "none" };
for (const type of ["dragenter", "dragover", "drop"]) {
  const event = new Event(type, { bubbles: true, cancelable: true });
  Object.defineProperty(event, "dataTransfer", { value: transfer });
  document.querySelector("main").dispatchEvent(event);
}
"""


def tree_of(folder):
    """The drop tree of a local folder."""
    if folder.is_dir():
        return {"name": folder.name, "children": [tree_of(path) for path in sorted(folder.iterdir())]}
    return {"name": folder.name, "content": folder.read_text()}


def asked_about(driver):
    """The files the replace question names, each with whether it is marked hidden."""
    replace_dialog(driver)
    return [(item.find_element(By.CSS_SELECTOR, "span").text,
             bool(item.find_elements(By.CSS_SELECTOR, ".hiddenfile")))
            for item in driver.find_elements(By.CSS_SELECTOR, "#replacelist li")]


@pytest.mark.parametrize("width", SCREENS)
def test_hidden_files_on_the_server_are_never_replaced_unasked(installation, browser, tmp_path,
                                                               width):
    server = start_upload_client(installation)
    browser.set_window_size(*SCREENS[width])
    home = server.home
    local = tmp_path / "local"
    (local / "proj2").mkdir(parents=True)
    (local / "proj3" / ".git").mkdir(parents=True)
    for name in (".env", ".profile", "visible.txt", "new.txt", "proj2/.env", "proj2/main.txt",
                 "proj3/.git/config", "proj3/main.txt"):
        (local / name).write_text(f"local {name}\n")
    cases = [
        # (how, what is chosen, the files asked about (name, marked hidden), the choice, files
        # that must arrive)
        ("a hidden file by the picker", [local / ".env"], [(".env", True)], "replacecancel", []),
        ("a hidden and a listed file among others", [local / ".profile", local / "visible.txt",
                                                     local / "new.txt"],
         [(".profile", True), ("visible.txt", False)], "replaceskip", ["new.txt"]),
        ("a folder by the picker", [local / "proj2"], [("proj2/.env", True)], "replaceskip",
         ["proj2/main.txt"]),
        ("a dropped folder", "drop", [("proj2/.env", True)], "replaceskip", ["proj2/main.txt"]),
        ("a file in a hidden folder", [local / "proj3"], [("proj3/.git/config", True)], "replaceskip",
         ["proj3/main.txt"]),
        ("a hidden file replaced when the user says so", [local / ".env"], [(".env", True)],
         "replaceok", [".env"]),
    ]
    open_file_manager(browser, server)
    for how, chosen, asked, choice, arriving in cases:
        # What FTP, SFTP or an earlier upload put there; the list does not show hidden files.
        for name in (".env", ".profile", "visible.txt", "proj2/.env", "proj3/.git/config"):
            (home / name).parent.mkdir(parents=True, exist_ok=True)
            (home / name).write_text(f"the server's own {name}\n")
        for name in ("new.txt", "proj2/main.txt", "proj3/main.txt"):
            (home / name).unlink(missing_ok=True)
        browser.refresh()
        page_ready(browser)
        assert ".env" not in listed(browser), how
        if chosen == "drop":
            browser.execute_script(DROP_TREE, [tree_of(local / "proj2")])
        else:
            folder = chosen[0].is_dir()
            browser.find_element(By.ID, "uploadfolderinput" if folder else "uploadinput").send_keys(
                "\n".join(str(path) for path in chosen))
        assert asked_about(browser) == asked, how
        assert browser.find_element(By.ID, "replacehidden").is_displayed(), how
        keep_screenshot(browser, f"upload-hidden-{how.replace(' ', '-')}-{width}")
        choose(browser, choice)
        if arriving:
            wait_until(browser, expected_conditions.text_to_be_present_in_element(
                (By.ID, "message"),
                "1 file uploaded." if len(arriving) == 1 else f"{len(arriving)} files uploaded."))
            browser.find_element(By.ID, "closeuploads").click()
        for name in (".env", ".profile", "visible.txt", "proj2/.env", "proj3/.git/config"):
            expected = f"local {name}\n" if name in arriving else f"the server's own {name}\n"
            assert (home / name).read_text() == expected, (how, name)
        for name in arriving:
            assert stored(home / name, f"local {name}\n".encode()), (how, name)


@pytest.mark.parametrize("width", SCREENS)
def test_what_is_in_the_way_of_an_upload_is_named(installation, browser, tmp_path, width):
    server = start_upload_client(installation)
    browser.set_window_size(*SCREENS[width])
    home = server.home
    (home / "notes.txt").mkdir()
    (home / "album").mkdir()
    (home / "album" / "2020").write_bytes(b"a file where a folder should be")
    local = tmp_path / "local"
    (local / "album" / "2020").mkdir(parents=True)
    (local / "notes.txt").write_bytes(b"notes\n")
    (local / "album" / "cover.jpg").write_bytes(b"cover")
    (local / "album" / "2020" / "beach.jpg").write_bytes(pattern(5000, 9))
    open_file_manager(browser, server)
    cases = [
        # (what is chosen, the input, the file's row, what its row says)
        ([local / "notes.txt"], "uploadinput", "notes.txt",
         "A folder named “notes.txt” is already here, so this file cannot be stored under its name."),
        ([local / "album"], "uploadfolderinput", "beach.jpg",
         "A file named “album/2020” is where a folder of that name should go"),
    ]
    for chosen, field, name, said in cases:
        browser.find_element(By.ID, field).send_keys("\n".join(str(path) for path in chosen))
        item = wait_until(browser, expected_conditions.presence_of_element_located(
            (By.CSS_SELECTOR, f"#uploadlist li[data-name='{name}']")))
        wait_until(browser, lambda d: "failed" in item.get_attribute("class"))
        assert said in item.text, (name, item.text)
    cover = wait_until(browser, expected_conditions.presence_of_element_located(
        (By.CSS_SELECTOR, "#uploadlist li[data-name='cover.jpg']")))
    wait_until(browser, lambda d: "done" in cover.get_attribute("class"))
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.ID, "message"), "One file was not uploaded; see Uploads."))
    # Only what was stored counts: the cover of the album, 5 bytes.
    total = 6 + 5 + 5000
    assert upload_summary(browser) == f"1 of 3 files done, 2 not uploaded · 5 B of {total / 1024:.1f} KiB"
    keep_screenshot(browser, f"upload-in-the-way-{width}")
    assert stored(home / "album" / "cover.jpg", b"cover")
    assert (home / "notes.txt").is_dir() and (home / "album" / "2020").is_file()
    assert browser.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")


@pytest.mark.parametrize("width", SCREENS)
def test_a_folder_upload_into_a_read_only_folder_names_that_folder(installation, browser,
                                                                   tmp_path, width):
    # alice may write at home, but only read in its folder "album".
    from test_folder_rules import rule
    home_rules = rule(installation.path("home") / "album", "RL")
    server = start_upload_client(installation, user_extra=home_rules)
    (server.home / "album").mkdir()
    browser.set_window_size(*SCREENS[width])
    local = tmp_path / "local"
    (local / "album").mkdir(parents=True)
    (local / "album" / "beach.jpg").write_bytes(pattern(3000, 4))
    open_file_manager(browser, server)
    [item] = upload(browser, "uploadfolderinput", [local / "album"])
    assert "failed" in item.get_attribute("class").split()
    assert "You may not upload into /album." in item.text, item.text
    assert "this folder" not in item.text
    assert not (server.home / "album" / "beach.jpg").exists()
    assert fits_the_width(browser)
    keep_screenshot(browser, f"upload-read-only-folder-{width}")


def in_view(driver, element_id):
    """Whether the element is wholly inside the window and inside the dialog that holds it."""
    return driver.execute_script("""
        const element = document.getElementById(arguments[0]);
        const box = element.getBoundingClientRect();
        const dialog = element.closest("dialog").getBoundingClientRect();
        return box.height > 0 && box.top >= Math.max(0, dialog.top) && box.left >= 0 &&
          box.bottom <= Math.min(window.innerHeight, dialog.bottom) && box.right <= window.innerWidth;
    """, element_id)


@pytest.mark.parametrize("width", SCREENS)
def test_the_question_about_many_files_opens_at_its_title(installation, browser, width):
    server = start_upload_client(installation)
    browser.set_window_size(*SCREENS[width])
    names = [f"note-{index:03d}.txt" for index in range(200)]
    for name in names:
        (server.home / name).write_text("here already\n")
    open_file_manager(browser, server)
    from test_web_files import DROP_FILES
    browser.execute_script(DROP_FILES, names + ["new.txt"], ["dropped\n"] * 201)
    dialog = replace_dialog(browser)
    assert dialog["title"] == "200 files are already here"
    keep_screenshot(browser, f"upload-replace-many-{width}")
    for part in ("replacetitle", "replacelist", "replacecancel", "replaceskip", "replaceok"):
        assert in_view(browser, part), part
    choose(browser, "replaceskip")
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.ID, "message"), "1 file uploaded."))
    assert (server.home / "note-000.txt").read_text() == "here already\n"


@pytest.mark.parametrize("width", SCREENS)
def test_a_dropped_folder_brings_its_empty_folders(installation, browser, width):
    server = start_upload_client(installation)
    browser.set_window_size(*SCREENS[width])
    (server.home / "taken").write_text("a file of the name a dropped folder has\n")
    open_file_manager(browser, server)
    browser.execute_script(DROP_TREE, [
        {"name": "empty", "children": []},
        {"name": "proj3", "children": [{"name": "a.txt", "content": "a\n"},
                                       {"name": "sub", "children": [{"name": "deeper", "children": []}]}]},
        {"name": "taken", "children": []},
    ])
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.ID, "message"), "One folder was not made; see Uploads."))
    assert (server.home / "empty").is_dir()
    assert (server.home / "proj3" / "sub" / "deeper").is_dir()
    assert stored(server.home / "proj3" / "a.txt", b"a\n")
    rows = {item.get_attribute("data-folder"): item.text
            for item in browser.find_elements(By.CSS_SELECTOR, "#uploadlist li[data-folder]")}
    assert "Folder made" in rows["empty"] and "Folder made" in rows["proj3/sub/deeper"]
    assert "A file named “taken” is where a folder of that name should go" in rows["taken"]
    keep_screenshot(browser, f"upload-empty-folders-{width}")
    assert {"empty", "proj3"} <= set(listed(browser))


DROP_BOX_NOTE = "You may put files here, but not see what is in this folder."


@pytest.mark.parametrize("width", SCREENS)
def test_a_drop_box_account_uploads_through_the_pages_buttons(installation, browser, tmp_path,
                                                              width):
    # alice may put files and folders at home, but neither list nor read what is there.
    server = start_upload_client(installation, rights="WM")
    home = server.home
    (home / "existing.txt").write_text("the server's own existing.txt\n")
    (home / ".hid").write_text("the server's own .hid\n")
    local = tmp_path / "local"
    (local / "inbox").mkdir(parents=True)
    for name in ("existing.txt", ".hid", ".none", "new.txt", "inbox/a.txt", "inbox/b.txt"):
        (local / name).write_text(f"local {name}\n")
    browser.set_window_size(*SCREENS[width])
    open_file_manager(browser, server)
    console_errors(browser)
    note = browser.find_element(By.ID, "empty")
    assert note.is_displayed() and note.text == DROP_BOX_NOTE
    assert "error" not in note.get_attribute("class")
    # No list is drawn that would look like an empty folder.
    assert not browser.find_element(By.ID, "listing").is_displayed()
    shown = {control: browser.find_element(By.ID, control).is_displayed() for control in (
        "uploadbutton", "uploadfolderbutton", "newfolder", "newfile", "readonly")}
    assert shown == {"uploadbutton": True, "uploadfolderbutton": True, "newfolder": False,
                     "newfile": False, "readonly": False}
    assert fits_the_width(browser)
    keep_screenshot(browser, f"upload-drop-box-{width}")
    # Each button opens its picker (held here: a headless browser shows none), which the test
    # then fills as the person would.
    browser.execute_script(
        "window.opened = [];"
        "for (const id of ['uploadinput', 'uploadfolderinput']) {"
        "  document.getElementById(id).addEventListener('click', (event) => {"
        "    event.preventDefault(); window.opened.push(id); });"
        "}")
    browser.find_element(By.ID, "uploadbutton").click()
    browser.find_element(By.ID, "uploadfolderbutton").click()
    assert browser.execute_script("return window.opened") == ["uploadinput", "uploadfolderinput"]

    # Asked about the names being uploaded, and only those, the question says which are there.
    # Of hidden names, which an account that may not list is not told of, it says only that
    # they may be there: the same for one that is there and one that is not.
    browser.find_element(By.ID, "uploadinput").send_keys(
        "\n".join(str(local / name) for name in ("existing.txt", ".hid", ".none", "new.txt")))
    assert replace_dialog(browser)["title"] == "3 files may already be here"
    assert badges(browser) == [("existing.txt", []), (".hid", ["may be here"]),
                               (".none", ["may be here"])]
    assert browser.find_element(By.ID, "replaceunknown").is_displayed()
    assert not browser.find_element(By.ID, "replacehidden").is_displayed()
    keep_screenshot(browser, f"upload-drop-box-question-{width}")
    # The server's own answer tells no more.
    told = page_api(browser, "present", path="/", names="existing.txt\n.hid\n.none\nnew.txt")
    assert [{field: value for field, value in entry.items() if field != "key"}
            for entry in told["entries"]] == [
        {"name": "existing.txt", "dir": False, "size": -1, "hidden": False},
        {"name": ".hid", "unknown": True}, {"name": ".none", "unknown": True}]
    choose(browser, "replaceskip")
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.ID, "message"), "1 file uploaded."))
    assert stored(home / "new.txt", b"local new.txt\n")
    for name in ("existing.txt", ".hid"):
        assert (home / name).read_text() == f"the server's own {name}\n"
    assert not (home / ".none").exists()

    items = upload(browser, "uploadfolderinput", [local / "inbox"])
    assert all("done" in item.get_attribute("class") for item in items)
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.ID, "message"), "2 files uploaded."))
    for name in ("inbox/a.txt", "inbox/b.txt"):
        assert stored(home / name, f"local {name}\n".encode()), name
    # The page neither draws rows it could not know nor calls the folder unreadable.
    assert not browser.find_elements(By.CSS_SELECTOR, "#listing tbody tr")
    assert not browser.find_element(By.ID, "listing").is_displayed()
    assert note.text == DROP_BOX_NOTE and "error" not in browser.find_element(
        By.ID, "toast").get_attribute("class")
    assert fits_the_width(browser)
    keep_screenshot(browser, f"upload-drop-box-done-{width}")
    assert console_errors(browser) == []


@pytest.mark.parametrize("width", SCREENS)
def test_a_drop_box_that_may_not_make_folders_is_offered_no_folder_upload(installation, browser,
                                                                        width):
    # alice may put files at home, but neither list, read nor make folders there.
    server = start_upload_client(installation, rights="W")
    browser.set_window_size(*SCREENS[width])
    open_file_manager(browser, server)
    console_errors(browser)
    shown = {control: browser.find_element(By.ID, control).is_displayed() for control in (
        "uploadbutton", "uploadfolderbutton", "newfolder", "newfile")}
    assert shown == {"uploadbutton": True, "uploadfolderbutton": False, "newfolder": False,
                     "newfile": False}
    assert fits_the_width(browser)
    keep_screenshot(browser, f"upload-drop-box-no-folders-{width}")

    # A folder dropped all the same is refused file by file; a refused row's bar shows what the
    # server kept of its file, which is nothing.
    browser.execute_script(DROP_TREE, [
        {"name": "inbox", "children": [{"name": "a.txt", "content": "a" * 20000},
                                       {"name": "b.txt", "content": "b" * 30000}]},
        {"name": "loose.txt", "content": "loose\n"}])
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.ID, "message"), "2 files were not uploaded; see Uploads."))
    rows = {item.get_attribute("data-name"): item
            for item in browser.find_elements(By.CSS_SELECTOR, "#uploadlist li[data-name]")}
    assert set(rows) == {"a.txt", "b.txt", "loose.txt"}
    bars = {name: browser.execute_script(
        "const bar = arguments[0].querySelector('progress'); return [bar.value, bar.max];", item)
        for name, item in rows.items()}
    for name in ("a.txt", "b.txt"):
        assert "failed" in rows[name].get_attribute("class"), name
        assert "You may not create folders here." in rows[name].text, name
        assert bars[name][0] == 0, (name, bars[name])
    assert "done" in rows["loose.txt"].get_attribute("class")
    assert bars["loose.txt"][0] == bars["loose.txt"][1] > 0
    assert stored(server.home / "loose.txt", b"loose\n")
    assert not (server.home / "inbox").exists()
    assert fits_the_width(browser)
    keep_screenshot(browser, f"upload-drop-box-no-folders-refused-{width}")
    # The server answers each refused upload 403, which the console notes; nothing else, and
    # no request left without an answer.
    refused = "/upload.html?nowpath=%2F - Failed to load resource: the server responded with a status of 403"
    assert [line for line in console_errors(browser) if refused not in line] == []


@pytest.mark.parametrize("width", SCREENS)
def test_the_question_about_hidden_names_names_only_the_choices_it_offers(installation, browser,
                                                                       tmp_path, width):
    # alice may put files at home but not list it: of a hidden name she is told nothing.
    server = start_upload_client(installation, rights="WM")
    (server.home / ".hid").write_text("the server's own .hid\n")
    local = tmp_path / "local"
    local.mkdir()
    for name in (".hid", "new.txt"):
        (local / name).write_text(f"local {name}\n")
    browser.set_window_size(*SCREENS[width])
    open_file_manager(browser, server)
    cases = [
        # (the files chosen, the choices offered, how the note ends)
        ([".hid"], ["replacecancel", "replaceok"],
         "If a file of that name is, Replace overwrites it; Cancel sends nothing."),
        ([".hid", "new.txt"], ["replacecancel", "replaceskip", "replaceok"],
         "If a file of that name is, Replace overwrites it; Skip leaves those names out."),
    ]
    for chosen, choices, said in cases:
        browser.find_element(By.ID, "uploadinput").send_keys("\n".join(str(local / name) for name in chosen))
        assert replace_dialog(browser)["choices"] == choices, chosen
        note = browser.find_element(By.ID, "replaceunknown")
        assert note.is_displayed() and note.text.endswith(said), (chosen, note.text)
        # Every choice the note speaks of is a button the question shows.
        shown = {browser.find_element(By.ID, choice).text.split()[0] for choice in choices}
        assert set(re.findall(r"\b(Replace|Skip|Cancel|Continue)\b", note.text)) <= shown, chosen
        assert fits_the_width(browser), chosen
        keep_screenshot(browser, f"upload-hidden-names-{len(chosen)}-{width}")
        choose(browser, "replacecancel")
    assert (server.home / ".hid").read_text() == "the server's own .hid\n"
    assert not (server.home / "new.txt").exists()


def badges(driver):
    """The files the replace question names, each with the badges it shows beside the name."""
    replace_dialog(driver)
    return [(item.find_element(By.CSS_SELECTOR, "span").text,
             [badge.text for badge in item.find_elements(By.CSS_SELECTOR, ".badge")])
            for item in driver.find_elements(By.CSS_SELECTOR, "#replacelist li")]


def shown_text(driver, element):
    """The text as the page shows it, spaces laid out by its styles."""
    return driver.execute_script("return arguments[0].innerText", element)


def test_names_that_differ_only_in_their_spaces_look_different(installation, browser, tmp_path):
    server = start_upload_client(installation)
    for name in ("a b.txt", "a  b.txt"):
        (server.home / name).write_text(f"the server's own {name}\n")
    open_file_manager(browser, server)
    listed_names = [shown_text(browser, link) for link in browser.find_elements(
        By.CSS_SELECTOR, "#listing tbody a.name")]
    assert sorted(name for name in listed_names if name.startswith("a ")) == ["a  b.txt", "a b.txt"]
    local = tmp_path / "a  b.txt"
    local.write_text("local\n")
    browser.find_element(By.ID, "uploadinput").send_keys(str(local))
    replace_dialog(browser)
    shown = {where: shown_text(browser, browser.find_element(By.CSS_SELECTOR, selector))
             for where, selector in (("title", "#replacetitle"), ("name", "#replacelist li .name"))}
    assert shown == {"title": "“a  b.txt” is already here", "name": "a  b.txt"}
    choose(browser, "replacecancel")
    assert (server.home / "a  b.txt").read_text() == "the server's own a  b.txt\n"
