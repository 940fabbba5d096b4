"""The file manager's text editor in headless Chromium against the running daemon: saving, the
files it must not damage, typed text kept across an ended session, and a file changed, renamed or
deleted on the server while it is open.
Set TULF_SCREENSHOTS to a folder to keep a picture of the page at phone and desktop width."""

import os

import pytest

from conftest import wait_for
from test_web_admin import shot
from test_web_client import PASSWORD, WIDTHS, browser, chromium, console_errors, log_in, start_web_client, wait_until  # noqa: F401
from web_files_support import SCREENS, api, browser_escape, files_server, keep_screens, keep_screenshot, menu_action, open_folder, open_menu, row, sign_in  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402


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


def menu_names(driver, name):
    """The actions an item's menu enables, once the server's look at the item has answered."""
    open_menu(driver, name)
    wait_until(driver, lambda d: d.find_elements(By.CSS_SELECTOR, "#menu button") and
               not d.find_elements(By.CSS_SELECTOR, "#menu button[aria-busy]"))
    found = [b.get_attribute("data-action") for b in driver.find_elements(By.CSS_SELECTOR, "#menu button:enabled")]
    browser_escape(driver)
    return found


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


COUNT_READS = """
window.readsAsked = 0;
const ask = window.fetch;
window.fetch = (address, options) => {
  if (typeof options?.body === "string" && options.body.startsWith("action=read&")) {
    window.readsAsked += 1;
  }
  return ask(address, options);
};
"""


def test_a_paced_read_says_it_is_opening_and_is_asked_once(installation, browser):
    """alice's downloads are paced at 4 KB/s, and the editor's read of a 24 KB file with them: the
    page says it is opening the file while it waits, and a second Edit of the same file says so
    again instead of reading it twice."""
    server = start_web_client(installation,
                              user_extra="<MaxDownloadSpeedPerSession>4</MaxDownloadSpeedPerSession>")
    (server.path("home") / "long.txt").write_text("A long line of text to read slowly.\n" * 680)
    browser.set_window_size(*SCREENS["desktop"])
    log_in(browser, server, PASSWORD)
    wait_until(browser, EC.presence_of_element_located((By.ID, "listing")))
    browser.execute_script(COUNT_READS)
    menu_action(browser, "long.txt", "edit")
    wait_until(browser, EC.text_to_be_present_in_element((By.ID, "message"), "Opening “long.txt”…"))
    keep_screens(browser, "editor-opening")
    menu_action(browser, "long.txt", "edit")
    wait_until(browser, EC.text_to_be_present_in_element((By.ID, "message"),
                                                         "Still opening “long.txt”…"))
    text = wait_until(browser, EC.visibility_of_element_located((By.ID, "editortext")), timeout=30)
    assert text.get_attribute("value").startswith("A long line of text")
    assert browser.execute_script("return window.readsAsked") == 1
    assert browser.find_element(By.ID, "toast").get_attribute("hidden") is not None
