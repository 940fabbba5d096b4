"""Uploads in the file manager and the account page of the web client in headless Chromium
against the running daemon: files and a chosen folder, a cut-off upload continued where it
stopped, a download by name, a full quota's refusal, a password change by the domain's rules;
and curl through an upload link, admitted only with a Referer of the server's own host. A
screenshot of the page is kept when a test fails (TULF_SCREENSHOTS=dir keeps every page)."""

import ftplib
import os
import re
import shutil
import subprocess
import time
from pathlib import Path

import pytest

from conftest import fill_log_past_cap, free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_web_client import HTTP, PASSWORD, WIDTHS, browser, chromium, console_errors, install_site, log_in, page_ready, replaced, wait_until  # noqa: F401
from test_web_client_review import page_api
from test_web_files import holds_open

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


def fetch_text(driver, url):
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0], {credentials: 'same-origin'})"
        ".then(r => r.arrayBuffer()).then(b => done(Array.from(new Uint8Array(b))))"
        ".catch(e => done(String(e)));", url)


def settled(item):
    """The row's upload has ended: done, or failed with nothing more under way. A row waiting
    for the server asks again by itself, so it has not ended."""
    classes = item.get_attribute("class")
    return "done" in classes or ("failed" in classes and "Waiting for the server" not in item.text
                                 and not item.find_elements(
                                     By.CSS_SELECTOR, "button[data-do='cancel']"))


def stored(path, content):
    """The server finishes storing a file after it has answered its request."""
    return wait_for(lambda: path.exists() and path.read_bytes() == content)


@pytest.mark.parametrize("width", WIDTHS)
def test_files_and_a_folder_upload_and_download_by_name(installation, browser, tmp_path, width):
    server = start_upload_client(installation)
    browser.set_window_size(*WIDTHS[width])
    open_file_manager(browser, server)
    keep_screenshot(browser, f"upload-{width}")
    first = tmp_path / "first.bin"
    first.write_bytes(pattern(300000, 3))
    second = tmp_path / "second notes.txt"
    second.write_bytes(b"second file\r\n--boundary-like line\r\n")
    items = upload(browser, "uploadinput", [first, second])
    assert all("done" in item.get_attribute("class") for item in items)
    assert stored(server.home / "first.bin", first.read_bytes())
    assert stored(server.home / "second notes.txt", second.read_bytes())
    assert wait_for(lambda: "Uploaded the file 'second notes.txt'" in server.logs(
        f"Domains/{DOMAIN}"))

    # A chosen folder keeps its layout.
    album = tmp_path / "album"
    (album / "2020").mkdir(parents=True)
    (album / "cover.jpg").write_bytes(b"cover")
    (album / "2020" / "beach.jpg").write_bytes(pattern(5000, 9))
    items = upload(browser, "uploadfolderinput", [album])
    assert all("done" in item.get_attribute("class") for item in items)
    assert stored(server.home / "album" / "cover.jpg", b"cover")
    assert stored(server.home / "album" / "2020" / "beach.jpg", pattern(5000, 9))
    keep_screenshot(browser, f"upload-done-{width}")
    assert browser.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")

    # The uploaded files' rows download them by name.
    browser.get(server.url("/main.html?path=%2Falbum%2F2020"))
    link = wait_until(browser, expected_conditions.presence_of_element_located(
        (By.CSS_SELECTOR, "#listing tr[data-name='beach.jpg'] a.name")))
    assert bytes(fetch_text(browser, link.get_attribute("href"))) == pattern(5000, 9)


def test_a_cut_off_upload_continues_at_the_right_offset(installation, browser, tmp_path):
    server = start_upload_client(installation)
    content = pattern(400000, 5)
    # What an interrupted upload left behind.
    (server.home / "movie.bin").write_bytes(content[:150000])
    local = tmp_path / "movie.bin"
    local.write_bytes(content)
    open_file_manager(browser, server)
    browser.find_element(By.ID, "uploadinput").send_keys(str(local))
    # The file here is smaller than the chosen one: it may be continued instead of replaced.
    button = wait_until(browser, expected_conditions.element_to_be_clickable((By.ID, "replacecontinue")))
    keep_screenshot(browser, "upload-continue-dialog")
    button.click()
    item = wait_until(browser, expected_conditions.presence_of_element_located(
        (By.CSS_SELECTOR, "#uploadlist li[data-name='movie.bin']")))
    wait_until(browser, lambda d: "done" in item.get_attribute("class"), timeout=30)
    assert stored(server.home / "movie.bin", content)
    # Only the missing part travelled: the request was shorter than the file.
    session = browser.get_cookie("UID")["value"]
    text = server.path(f"session/{session}.lua").read_text()
    sent = int(re.search(r"_SESSION\['last_filesize'\]=\"(\d+)\"", text).group(1))
    assert 250000 <= sent < 260000


def test_a_full_quota_shows_its_refusal(installation, browser, tmp_path):
    server = start_upload_client(
        installation, user_extra="<EnableQuota>1</EnableQuota><MaxQuota>100000</MaxQuota>")
    big = tmp_path / "big.bin"
    big.write_bytes(pattern(600000, 1))
    open_file_manager(browser, server)
    [item] = upload(browser, "uploadinput", [big])
    assert "The file does not fit in what is left of your quota." in item.text
    assert "error" in browser.find_element(By.ID, "toast").get_attribute("class")
    browser.get(server.url("/account.html"))
    quota = wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "quota")))
    assert "of 97.7 KiB used" in quota.text


@pytest.mark.parametrize("width", WIDTHS)
def test_a_password_change_follows_the_domains_rules(installation, browser, width):
    server = start_upload_client(installation, {
        "Min_Password_Length": 8,
        "Password_Have_Numerals": 1,
        "Enable_Welcome_Message": 1,
        "Welcome_Message": "Welcome, %Name.",
    })
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "accountpage")))
    # A click while the file list's script still sets the page up can be lost on a busy host.
    wait_until(browser, lambda driver: driver.execute_script("return document.readyState") == "complete")
    wait_until(browser, expected_conditions.element_to_be_clickable((By.ID, "accountpage"))).click()
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "passwordform")))
    assert browser.find_element(By.ID, "welcome").text == "Welcome, alice."
    keep_screenshot(browser, f"account-{width}")

    def change(old, new, confirm=None):
        browser.find_element(By.ID, "oldpassword").send_keys(old)
        browser.find_element(By.ID, "newpassword").send_keys(new)
        browser.find_element(By.ID, "confirmpassword").send_keys(new if confirm is None else confirm)
        form = browser.find_element(By.ID, "passwordform")
        browser.find_element(By.ID, "changepassword").click()
        # The answer is a new page; the notice of the old one must not be taken for it.
        wait_until(browser, replaced(form))
        return wait_until(browser, expected_conditions.visibility_of_element_located(
            (By.ID, "notice"))).text

    assert (browser.find_element(By.ID, "passwordrules").text ==
            "A new password needs at least 8 characters and a digit.")
    # The browser holds back a password the rules refuse anyway.
    browser.find_element(By.ID, "newpassword").send_keys("short1")
    assert browser.execute_script(
        "return document.getElementById('newpassword').validity.tooShort")
    browser.find_element(By.ID, "newpassword").clear()
    assert change(PASSWORD, "longenough") == "The new password needs a digit."
    assert change("guess", "longer123") == "The current password is wrong."
    assert change(PASSWORD, "longer123", "longer124") == "The new passwords do not match."
    assert change(PASSWORD, "longer123") == "Your password has been changed."
    keep_screenshot(browser, f"account-changed-{width}")
    assert browser.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")

    browser.find_element(By.ID, "logout").click()
    # Signing in while the sign-out's page is still on its way would be overtaken by it.
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.ID, "message"), "You have signed out."))
    log_in(browser, server, "longer123")
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "accountpage")))


def make_upload_link(driver, server, folder):
    from test_web_links import share
    return share(driver, server, folder, action="uploadlink").split("UID=")[1]


def test_curl_uploads_through_an_upload_link_only_with_the_right_referer(installation, browser,
                                                                         tmp_path):
    server = start_upload_client(installation)
    log_in(browser, server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "linkspage")))
    link = make_upload_link(browser, server, "docs")
    assert re.fullmatch(r"[0-9a-f]{32}", link)
    local = tmp_path / "dropped.txt"
    local.write_bytes(b"from a guest\n")
    origin = f"127.0.0.1:{server.ports['http']}"

    def curl(referer):
        return subprocess.run(
            ["curl", "-sS", "--max-time", "20", "-F", f"files=@{local}",
             "-H", f"Referer: {referer}", server.url(f"/upload.html?UID={link}")],
            capture_output=True)

    refused = curl(f"http://{origin}.evil.test/upload.html")
    assert b"The upload was refused because it came from a page of another site" in refused.stdout
    assert not (server.home / "docs" / "dropped.txt").exists()

    stored = curl(f"http://{origin}/upload.html?UID={link}")
    assert stored.returncode == 0, stored.stderr
    assert stored.stdout == b"The files were uploaded.\n"
    assert (server.home / "docs" / "dropped.txt").read_bytes() == b"from a guest\n"
    assert wait_for(lambda: "uploaded the file 'dropped.txt'" in server.logs(f"Domains/{DOMAIN}"))


def test_a_web_upload_keeps_to_the_accounts_speed_limit(installation, tmp_path):
    """Uploads are paced like FTP uploads and web downloads: 1 MB at 200 KB/s takes about 5 s."""
    import hashlib
    import time
    server = start_upload_client(
        installation, user_extra="<MaxUploadSpeedPerSession>200</MaxUploadSpeedPerSession>")
    sid = hashlib.sha256(os.urandom(16)).hexdigest()
    server.path(f"session/{sid}.lua").write_text(
        "_SESSION['username']=[[alice]]\n_SESSION['currentpath']=[[/]]\n")
    local = tmp_path / "paced.bin"
    local.write_bytes(pattern(1024 * 1024, 2))
    started = time.monotonic()
    result = subprocess.run(
        ["curl", "-sS", "--max-time", "60", "-b", f"UID={sid}", "-F", f"files=@{local}",
         "-H", f"Referer: {server.url('/upload.html')}", server.url("/upload.html")],
        capture_output=True)
    elapsed = time.monotonic() - started
    assert result.returncode == 0, result.stderr
    assert (server.home / "paced.bin").read_bytes() == local.read_bytes()
    assert elapsed >= 4.0, elapsed


def test_malformed_upload_bodies_are_answered_400_with_their_reason(installation):
    """Bodies a script or a broken client may send: each gets a 400 that says why, instead of a
    closed connection, and no file stays behind under a name only part of the body gave."""
    import hashlib
    import socket
    server = start_upload_client(installation)
    sid = hashlib.sha256(os.urandom(16)).hexdigest()
    server.path(f"session/{sid}.lua").write_text(
        "_SESSION['username']=[[alice]]\n_SESSION['currentpath']=[[/]]\n")
    boundary = "b0undary"

    def part(name, data, end=b"\r\n"):
        return (f"--{boundary}".encode() + end + b'Content-Disposition: form-data; name="files"; '
                b'filename="' + name + b'"' + end + end + data + end)

    closing = f"--{boundary}--\r\n".encode()
    cases = [
        ("a name with NUL", part(b"nul\0.txt", b"x") + closing, 0,
         "a file name in it is not a valid name"),
        ("the name .", part(b".", b"dot") + closing, 0, "a file name in it is not a valid name"),
        ("lines ending with LF alone", part(b"lf.txt", b"lf", end=b"\n") + b"--b0undary--\n", 0,
         "its lines end with LF alone instead of CR LF"),
        ("a body shorter than its length", part(b"short.txt", b"short") + closing, 100,
         "it ended before the length its head announced"),
        ("no closing boundary", part(b"open.txt", b"o" * 50000), 0,
         "it ends before its closing boundary"),
        ("a data line beginning with the boundary",
         part(b"fake.txt", b"one\r\n--" + boundary.encode() + b"-more\r\ntwo") + closing, 0,
         "a line in it begins with the boundary but is no boundary line"),
    ]
    before = sorted(p.name for p in server.home.iterdir())
    for name, body, missing, reason in cases:
        head = (f"POST /upload.html HTTP/1.1\r\nHost: 127.0.0.1:{server.ports['http']}\r\n"
                f"Referer: {server.url('/main.html')}\r\nCookie: UID={sid}\r\n"
                f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
                f"Content-Length: {len(body) + missing}\r\n\r\n").encode()
        with socket.create_connection(("127.0.0.1", server.ports["http"]), timeout=30) as client:
            client.sendall(head + body)
            if missing:
                client.shutdown(socket.SHUT_WR)
            answer = b""
            while chunk := client.recv(65536):
                answer += chunk
        text = answer.decode(errors="replace")
        assert text.startswith("HTTP/1.0 400 Bad Request\r\n"), (name, text)
        assert f"The upload was refused because {reason}." in text, (name, text)
        if missing:
            # Its file came whole before the body stopped short.
            before.append("short.txt")
        assert sorted(p.name for p in server.home.iterdir()) == sorted(before), name
    assert (server.home / "short.txt").read_bytes() == b"short"


def send_upload(server, target, headers, parts, boundary="b0undary"):
    """Sends a multipart upload of the parts (name, data, relative folder path or "") whole, as
    a client that reads nothing before its body is out, then reads the answer to its end; the
    answer's text, empty when the connection ended without one."""
    import socket
    body = b"".join(
        (f"--{boundary}\r\n".encode() +
         (f'Content-Disposition: form-data; name="rpath"\r\n\r\n{relative}\r\n--{boundary}\r\n'.encode()
          if relative else b"") +
         f'Content-Disposition: form-data; name="files"; filename="{name}"\r\n\r\n'.encode() +
         data + b"\r\n") for name, data, relative in parts) + f"--{boundary}--\r\n".encode()
    head = (f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1:{server.ports['http']}\r\n" +
            "".join(f"{line}\r\n" for line in headers) +
            f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    answer = b""
    with socket.create_connection(("127.0.0.1", server.ports["http"]), timeout=30) as client:
        try:
            client.sendall(head + body)
            while chunk := client.recv(65536):
                answer += chunk
        except (BrokenPipeError, ConnectionResetError):
            pass
    return answer.decode(errors="replace")


def test_a_refused_upload_is_answered_with_the_code_of_its_reason(installation, browser):
    """An upload refused for its rights, the quota or its link gets an answer, 403 with the code
    of the reason the web session keeps and its text (no code for a guest), in place of a closed
    connection; also while the client is still sending a long body, and nothing of its file
    stays."""
    import hashlib
    import json
    # alice may write at home but not make folders; her quota holds 100,000 bytes.
    server = start_upload_client(installation, rights="RWDL",
                                 user_extra="<EnableQuota>1</EnableQuota><MaxQuota>100000</MaxQuota>")
    log_in(browser, server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "linkspage")))
    link = make_upload_link(browser, server, "docs")
    sid = hashlib.sha256(os.urandom(16)).hexdigest()
    server.path(f"session/{sid}.lua").write_text(
        "_SESSION['username']=[[alice]]\n_SESSION['currentpath']=[[/]]\n")
    signed_in = ("/upload.html?nowpath=%2F", [f"Referer: {server.url('/main.html')}", f"Cookie: UID={sid}"])
    guest = (f"/uploadlink.html?UID={link}", [f"Referer: {server.url(f'/uploadlink.html?UID={link}')}"])
    quota = {"code": "-3", "message": "The file does not fit in what is left of your quota."}
    no_folders = {"code": "-11", "message": "You may not create folders here."}
    cases = [
        # (name, request, parts, what the answer says besides "done")
        ("past the quota while it arrives", signed_in, [("big.bin", pattern(600000, 1), "")],
         quota),
        ("a folder the account may not make", signed_in, [("a.txt", b"a\n", "sub/a.txt")],
         no_folders),
        ("a long body refused at its start", signed_in,
         [("long.bin", pattern(8 << 20, 2), "sub/long.bin")], no_folders),
        ("past the owner's quota through an upload link", guest,
         [("big.bin", pattern(600000, 3), "")], {"code": ""}),
    ]
    before = {path: path.stat().st_size for path in server.home.rglob("*") if path.is_file()}
    for name, (target, headers), parts, said in cases:
        answer = send_upload(server, target, headers, parts)
        assert answer.startswith("HTTP/1.0 403 Forbidden\r\n"), (name, answer[:200])
        assert "Content-Type: application/json" in answer.split("\r\n\r\n", 1)[0], name
        assert json.loads(answer.split("\r\n\r\n", 1)[1]) == {"done": False, **said}, name
        after = {path: path.stat().st_size for path in server.home.rglob("*") if path.is_file()}
        assert after == before, name


SCREENS = {"desktop": (1280, 800), "phone": (390, 844)}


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


def test_a_full_log_file_still_records_web_sign_ins_uploads_and_deletions(installation, tmp_path):
    """Once the day's file has reached its size cap, a flood of other lines cannot hide who came,
    what they stored and what they deleted; failed sign-ins, which cost a client nothing, are
    not kept past the cap."""
    server = start_upload_client(installation, {"Logfile_Maxsize": 16, "Logfile_Name": "day.log",
                                                "Anti_Hammer_Enable": 0})
    day = server.path("Log/Domains") / DOMAIN / "day.log"
    filled = fill_log_past_cap(day, 16)
    jar = tmp_path / "cookies"
    origin = server.url("/main.html")

    def curl(*arguments):
        result = subprocess.run(["curl", "-sS", "--max-time", "30", "-b", str(jar), "-c", str(jar),
                                 "-H", f"Referer: {origin}", *arguments],
                                capture_output=True, text=True)
        assert result.returncode == 0, result.stderr
        return result.stdout

    for _ in range(40):
        curl("-d", "username=mallory&password=guess", server.url("/login.html"))
    curl("-d", f"username=alice&password={PASSWORD}", server.url("/login.html"))
    local = tmp_path / "kept.txt"
    local.write_bytes(b"kept")
    curl("-F", f"files=@{local}", server.url("/upload.html"))
    assert (server.home / "kept.txt").read_bytes() == b"kept"
    curl("-H", "X-Requested-With: files", "--data-urlencode", "action=delete",
         "--data-urlencode", "files=kept.txt", server.url("/api.html"))
    assert not (server.home / "kept.txt").exists()
    curl(server.url("/main.html"))  # a page view: an ordinary line, left out past the cap

    def added():
        return day.read_bytes()[filled:].decode(errors="replace")

    expected = ("User alice logged in.", "Uploaded the file 'kept.txt'",
                "Remove file 'kept.txt' successfully")
    assert wait_for(lambda: all(line in added() for line in expected)), added()
    assert "mallory" not in added()
    assert day.stat().st_size <= 16 * 1280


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


def listed(driver):
    return [cell.text.strip() for cell in driver.find_elements(By.CSS_SELECTOR, "#listing tbody tr .name")]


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


def upload_summary(driver):
    return driver.find_element(By.ID, "uploadsummary").text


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


def fits_the_width(driver):
    return driver.execute_script("return document.documentElement.scrollWidth <= window.innerWidth")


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


FOREIGN = "The upload was refused because it came from a page of another site or scheme."
UNNAMED = "The upload was refused because the browser did not say which page it came from"
BAD_REQUEST = object()


def test_an_upload_from_another_scheme_or_site_stores_nothing(installation, tmp_path):
    import hashlib
    import json
    server = start_upload_client(installation)
    sid = hashlib.sha256(os.urandom(16)).hexdigest()
    server.path(f"session/{sid}.lua").write_text(
        "_SESSION['username']=[[alice]]\n_SESSION['currentpath']=[[/]]\n")
    site = f"127.0.0.1:{server.ports['http']}"
    cases = [
        # (name, headers of the request, what the answer says: None when stored)
        ("the site's own page", [f"Referer: http://{site}/main.html", f"Origin: http://{site}"],
         None),
        # A browser told to send no Referer still sends the page's Origin.
        ("a browser that sends no Referer", [f"Origin: http://{site}"], None),
        ("a page of the other scheme", [f"Referer: https://{site}/main.html"], FOREIGN),
        ("another site naming this one as the referer",
         [f"Referer: http://{site}/main.html", "Origin: http://evil.test"], FOREIGN),
        ("the other scheme as the origin",
         [f"Referer: http://{site}/main.html", f"Origin: https://{site}"], FOREIGN),
        # Shapes no browser sends for a page of the site: the page refuses them, so nothing of
        # them may be stored either.
        ("a query right after the port", [f"Referer: http://{site}?x"], FOREIGN),
        ("a fragment right after the port", [f"Referer: http://{site}#x"], FOREIGN),
        ("a user part", [f"Referer: http://u@{site}/"], FOREIGN),
        ("another site's origin without a referer", ["Origin: http://evil.test"], FOREIGN),
        ("an opaque origin without a referer", ["Origin: null"], UNNAMED),
        ("neither header", [], UNNAMED),
        # No browser sends two: such a request is refused before anything of it is read.
        ("two origins, the site's own first",
         [f"Origin: http://{site}", "Origin: http://evil.test"], BAD_REQUEST),
    ]
    log = f"Domains/{DOMAIN}"
    for number, (name, headers, refusal) in enumerate(cases):
        local = tmp_path / f"sent-{number}.txt"
        local.write_bytes(b"sent\n")
        logged = server.logs(log).count("Refused an upload because")
        command = ["curl", "-sS", "--max-time", "20", "-b", f"UID={sid}", "-F", f"files=@{local}",
                   "-w", "\n%{http_code}", server.url("/upload.html")]
        # In the order given: which of two lines of one name comes first matters.
        command[1:1] = [part for header in headers for part in ("-H", header)]
        answered = subprocess.run(command, capture_output=True, text=True)
        body, _, status = answered.stdout.rpartition("\n")
        if refusal is None:
            assert status == "200", (name, answered.stdout, answered.stderr)
            assert stored(server.home / local.name, b"sent\n"), name
            continue
        if refusal is BAD_REQUEST:
            assert status == "400", (name, answered.stdout, answered.stderr)
            assert not (server.home / local.name).exists(), name
            continue
        # Refused before the body was stored, with a reason the page shows, and one log line.
        assert status == "403", (name, answered.stdout, answered.stderr)
        assert json.loads(body)["message"].startswith(refusal), (name, body)
        assert not (server.home / local.name).exists(), name
        assert wait_for(lambda: server.logs(log).count("Refused an upload because") == logged + 1), \
            name
        time.sleep(1.2)
        assert server.logs(log).count("Refused an upload because") == logged + 1, name


@pytest.mark.parametrize("size", [(1280, 800), (390, 844)], ids=["desktop", "phone"])
def test_a_browser_that_sends_no_referer_uploads_in_the_file_manager(installation, browser,
                                                                    tmp_path, size):
    server = start_upload_client(installation)
    browser.set_window_size(*size)
    open_file_manager(browser, server)
    # As a privacy setting or an extension makes it: the page's requests carry no Referer.
    browser.execute_script("const meta = document.createElement('meta'); meta.name = 'referrer';"
                           "meta.content = 'no-referrer'; document.head.append(meta);")
    local = tmp_path / "private notes.txt"
    local.write_bytes(b"sent without a referer\n")
    [item] = upload(browser, "uploadinput", [local])
    keep_screenshot(browser, f"upload-no-referer-{size[0]}")
    assert "done" in item.get_attribute("class"), item.text
    assert stored(server.home / local.name, local.read_bytes())


@pytest.mark.parametrize("size", [(1280, 800), (390, 844)], ids=["desktop", "phone"])
def test_the_guest_upload_page_shows_why_an_upload_of_another_site_was_refused(
        installation, browser, tmp_path, size):
    server = start_upload_client(installation)
    log_in(browser, server, PASSWORD)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "linkspage")))
    link = make_upload_link(browser, server, "docs")
    browser.delete_all_cookies()
    browser.set_window_size(*size)
    browser.get(server.url(f"/uploadlink.html?UID={link}"))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "droparea")))
    page_ready(browser)
    # The browser names a page of another site as the one the upload comes from.
    browser.execute_cdp_cmd("Network.enable", {})
    browser.execute_cdp_cmd("Network.setExtraHTTPHeaders",
                            {"headers": {"Referer": "http://evil.test/upload.html"}})
    try:
        local = tmp_path / "from elsewhere.txt"
        local.write_bytes(b"not stored\n")
        browser.find_element(By.ID, "files-input").send_keys(str(local))
        browser.find_element(By.ID, "start").click()
        item = wait_until(browser, expected_conditions.presence_of_element_located(
            (By.CSS_SELECTOR, "#chosen li.failed")))
        keep_screenshot(browser, f"uploadlink-refused-{size[0]}")
        assert FOREIGN in item.text
        assert browser.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth")
    finally:
        browser.execute_cdp_cmd("Network.setExtraHTTPHeaders", {"headers": {}})
    assert not (server.home / "docs" / local.name).exists()
