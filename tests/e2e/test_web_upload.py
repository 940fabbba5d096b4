"""Uploads in the file manager and the account page of the web client in headless Chromium
against the running daemon: files and a chosen folder, a cut-off upload continued where it
stopped, a download by name, a full quota's refusal, a password change by the domain's rules;
curl through an upload link, admitted only with a Referer of the server's own host; and upload
requests refused with their reason. What is already where an upload goes is in
test_web_upload_replace.py, an upload stopped part-way in test_web_upload_cancel.py. A
screenshot of the page is kept when a test fails (TULF_SCREENSHOTS=dir keeps every page)."""

import os
import re
import subprocess
import time

import pytest

from conftest import fill_log_past_cap, wait_for
from test_ftp_control import DOMAIN
from test_web_client import PASSWORD, WIDTHS, browser, chromium, log_in, page_ready, replaced, wait_until  # noqa: F401
from web_upload_support import SCREENS, keep_screenshot, open_file_manager, pattern, start_upload_client, stored, upload

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402


def fetch_text(driver, url):
    return driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0], {credentials: 'same-origin'})"
        ".then(r => r.arrayBuffer()).then(b => done(Array.from(new Uint8Array(b))))"
        ".catch(e => done(String(e)));", url)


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


# The rule for names, as every door of the server says it, and what to do.
CONTROL_IN_NAME = "A name cannot hold a line break, a tab or another control character."
CONTROL_IN_FILE_NAME = CONTROL_IN_NAME + " Rename the file and upload it again."


def test_malformed_upload_bodies_are_answered_400_with_their_reason(installation):
    """Bodies a script or a broken client may send: each gets a 400 that says why, instead of a
    closed connection, and no file stays behind under a name only part of the body gave. A name
    no file or folder may have is answered with the code of a bad name, also when the page asks
    for the reason of an upload whose answer it lost."""
    import hashlib
    import json
    import socket
    server = start_upload_client(installation)
    sid = hashlib.sha256(os.urandom(16)).hexdigest()
    server.path(f"session/{sid}.lua").write_text(
        "_SESSION['username']=[[alice]]\n_SESSION['currentpath']=[[/]]\n")
    boundary = "b0undary"

    def part(name, data, end=b"\r\n", relative=b""):
        folder = (f"--{boundary}".encode() + end + b'Content-Disposition: form-data; name="rpath"' +
                  end + end + relative + end) if relative else b""
        return (folder + f"--{boundary}".encode() + end +
                b'Content-Disposition: form-data; name="files"; filename="' + name + b'"' + end +
                end + data + end)

    closing = f"--{boundary}--\r\n".encode()
    cases = [
        ("a name with NUL", part(b"nul\0.txt", b"x") + closing, 0, CONTROL_IN_FILE_NAME),
        # As a browser sends a line break of a name, and as a client that sends it raw.
        ("a name with CR LF", part(b"line%0D%0Abreak.txt", b"x") + closing, 0,
         CONTROL_IN_FILE_NAME),
        ("a name with a raw CR LF", part(b"line\r\nbreak.txt", b"x") + closing, 0,
         CONTROL_IN_FILE_NAME),
        ("a folder name with CR LF",
         part(b"in.txt", b"x", relative=b"line\r\nbreak/in.txt") + closing, 0,
         CONTROL_IN_NAME + " Rename the folder and upload it again."),
        ("a name with a tab", part(b"tab\t.txt", b"x") + closing, 0, CONTROL_IN_FILE_NAME),
        ("a name with DEL", part(b"del\x7f.txt", b"x") + closing, 0, CONTROL_IN_FILE_NAME),
        ("the name .", part(b".", b"dot") + closing, 0,
         "The upload was refused because a file name in it is not a valid name. Rename the file "
         "and upload it again."),
        ("lines ending with LF alone", part(b"lf.txt", b"lf", end=b"\n") + b"--b0undary--\n", 0,
         "The upload was refused because its lines end with LF alone instead of CR LF."),
        ("a body shorter than its length", part(b"short.txt", b"short") + closing, 100,
         "The upload was refused because it ended before the length its head announced."),
        ("no closing boundary", part(b"open.txt", b"o" * 50000), 0,
         "The upload was refused because it ends before its closing boundary."),
        ("a data line beginning with the boundary",
         part(b"fake.txt", b"one\r\n--" + boundary.encode() + b"-more\r\ntwo") + closing, 0,
         "The upload was refused because a line in it begins with the boundary but is no "
         "boundary line."),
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
        said = json.loads(text.split("\r\n\r\n", 1)[1])
        assert said["message"].startswith(reason), (name, text)
        # A name no entry may have: the code of a bad name.
        assert said.get("code") == ("-5" if "name" in reason else None), (name, text)
        if missing:
            # Its file came whole before the body stopped short.
            before.append("short.txt")
        assert sorted(p.name for p in server.home.iterdir()) == sorted(before), name
    assert (server.home / "short.txt").read_bytes() == b"short"
    # The reason the page asks for when an upload's answer was lost.
    status = subprocess.run(
        ["curl", "-sS", "--max-time", "20", "-b", f"UID={sid}",
         server.url("/upload.html?nowpath=%2F&status=1&name=line%0D%0Abreak.txt&bytes=1")],
        capture_output=True, text=True, check=True)
    assert json.loads(status.stdout) == {
        "done": False, "code": "-5", "message": CONTROL_IN_FILE_NAME}, status.stdout


@pytest.mark.parametrize("width", SCREENS)
def test_a_file_whose_name_holds_a_line_break_shows_why_it_was_refused(installation, browser,
                                                                       width):
    server = start_upload_client(installation)
    browser.set_window_size(*SCREENS[width])
    open_file_manager(browser, server)
    before = sorted(p.name for p in server.home.iterdir())
    # No path handed to the file picker can name such a file: the page gets it as a drop or
    # another system's picker gives it.
    browser.execute_script(
        "const picked = new DataTransfer();"
        "picked.items.add(new File(['text\\n'], 'line\\r\\nbreak.txt'));"
        "arguments[0].files = picked.files;"
        "arguments[0].dispatchEvent(new Event('change', {bubbles: true}));",
        browser.find_element(By.ID, "uploadinput"))
    item = wait_until(browser, expected_conditions.presence_of_element_located(
        (By.CSS_SELECTOR, "#uploadlist li.failed")))
    wait_until(browser, lambda d: "Rename the file" in item.text)
    keep_screenshot(browser, f"upload-line-break-{width}")
    assert CONTROL_IN_FILE_NAME in item.text
    assert "error" in browser.find_element(By.ID, "toast").get_attribute("class")
    assert sorted(p.name for p in server.home.iterdir()) == before
    assert browser.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")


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
    above_home = ("/upload.html?nowpath=%2F..%2F..", signed_in[1])
    step_up = {"code": "-13",
               "message": "The upload names its folder with a .. step, which the server does not "
                          "follow, so nothing was uploaded. Open the folder in your files and "
                          "upload there."}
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
        ("a folder above the home", above_home, [("a.txt", b"a\n", "")], step_up),
        # Not stored flat in the folder instead: the folder upload's own path climbs out.
        ("a folder upload's path with a step up", signed_in, [("a.txt", b"a\n", "../a.txt")],
         step_up),
        ("a folder upload's path with a step up inside", signed_in,
         [("a.txt", b"a\n", "docs/../../a.txt")], step_up),
    ]
    before = {path: path.stat().st_size for path in server.home.rglob("*") if path.is_file()}
    for name, (target, headers), parts, said in cases:
        answer = send_upload(server, target, headers, parts)
        assert answer.startswith("HTTP/1.0 403 Forbidden\r\n"), (name, answer[:200])
        assert "Content-Type: application/json" in answer.split("\r\n\r\n", 1)[0], name
        assert json.loads(answer.split("\r\n\r\n", 1)[1]) == {"done": False, **said}, name
        after = {path: path.stat().st_size for path in server.home.rglob("*") if path.is_file()}
        assert after == before, name
    # The reason the page asks for afterwards: as the refusal left it, then as the folder tells,
    # also for a folder that climbs above the home (never a page of HTML).
    for folder in ("%2Fdocs%2F..", "%2Fdocs%2F..", "%2F..%2F.."):
        status = subprocess.run(
            ["curl", "-sS", "--max-time", "20", "-b", f"UID={sid}",
             server.url(f"/upload.html?nowpath={folder}&status=1&name=a.txt&bytes=2")],
            capture_output=True, text=True, check=True)
        assert json.loads(status.stdout) == {"done": False, **step_up}, (folder, status.stdout)
    # A name no file may have, sent through the link: the guest is told why, in the answer and
    # when the guest's page asks for the reason.
    answer = send_upload(server, *guest, [("line%0D%0Abreak.txt", b"x\n", "")])
    assert answer.startswith("HTTP/1.0 400 Bad Request\r\n"), answer[:200]
    assert json.loads(answer.split("\r\n\r\n", 1)[1])["code"] == "-5"
    check = subprocess.run(
        ["curl", "-sS", "--max-time", "20",
         server.url(f"/uploadlink.html?UID={link}&check=line%0D%0Abreak.txt&size=2")],
        capture_output=True, text=True, check=True)
    assert json.loads(check.stdout) == {"code": -5, "message": CONTROL_IN_FILE_NAME}, check.stdout
    assert {path: path.stat().st_size for path in server.home.rglob("*") if path.is_file()} == before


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
