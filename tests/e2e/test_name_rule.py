"""One rule for names at every door of the running daemon: a new name holding a control
character (a line break, a tab, DEL) is refused by the web client's requests and pages, its
uploads, FTP, SFTP and the unzip of an archive, each with the same sentence, and nothing is
made. A file that already holds such a name (a program on the server made it) is listed,
downloaded, renamed to a good name and deleted from the web client's page.
Set TULF_SCREENSHOTS to a folder to keep pictures of the page at 1280x800 and 390x844."""

import ftplib
import http.cookiejar
import io
import json
import socket
import urllib.parse
import urllib.request
import zipfile

import paramiko
import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_sftp import SFTP
from test_web_client import HTTP, PASSWORD, browser, chromium, install_site, wait_until  # noqa: F401
from web_files_support import SCREENS, browser_escape, keep_screen, keep_screens, menu_action, names, open_menu, row, sign_in

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions as EC  # noqa: E402

SENTENCE = "A name cannot hold a line break, a tab or another control character."
# Names a person can paste or a client send on every door (an FTP command line ends at a line
# break, so FTP meets only these two).
BAD_NAMES = ["tab\tbed", "del\x7fete"]


@pytest.fixture
def names_server(installation):
    ports = {"http": free_port(), "ftp": free_port(), "sftp": free_port()}
    write_domain(installation, [(HTTP, ports["http"]), (FTP, ports["ftp"]),
                                (SFTP, ports["sftp"])], {"Enable_WebLink": 1})
    home = installation.path("home")
    (home / "docs").mkdir(parents=True)
    (home / "report.pdf").write_bytes(b"%PDF" * 100)
    write_user(installation, "alice", PASSWORD, home, "RWADLNMKFZU")
    install_site(installation)
    installation.start()
    installation.follow(ports)
    log = f"Domains/{DOMAIN}"
    assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {ports['sftp']}."
                    in installation.logs(log), timeout=60)
    assert wait_for(lambda: f"HTTP server starts listening on port {ports['http']}."
                    in installation.logs(log))
    installation.ports = ports
    installation.home = home
    installation.url = lambda path: f"http://127.0.0.1:{ports['http']}{path}"
    return installation


def tree(home):
    return sorted(str(path.relative_to(home)) for path in home.rglob("*"))


def web_session(server):
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
    opener.open(server.url("/login.html"), urllib.parse.urlencode(
        {"username": "alice", "password": PASSWORD}).encode(), timeout=30).read()
    opener.cookie = "; ".join(f"{cookie.name}={cookie.value}" for cookie in jar)
    return opener


def web_api(opener, server, action, **fields):
    request = urllib.request.Request(
        server.url("/api.html"),
        urllib.parse.urlencode({"action": action, "path": "/", **fields}).encode(),
        {"X-Requested-With": "script"})
    with opener.open(request, timeout=60) as answer:
        return json.loads(answer.read())


def web_upload(server, opener, name, relative=""):
    """Uploads one small file under name (in the relative folder path, when given); the
    answer's status line and JSON."""
    boundary = "n4mes"
    body = b""
    if relative:
        body += (f'--{boundary}\r\nContent-Disposition: form-data; name="rpath"\r\n\r\n'
                 f"{relative}\r\n").encode()
    body += (f'--{boundary}\r\nContent-Disposition: form-data; name="files"; '
             f'filename="{name}"\r\n\r\nx\r\n--{boundary}--\r\n').encode()
    head = (f"POST /upload.html?nowpath=%2F HTTP/1.1\r\nHost: 127.0.0.1:{server.ports['http']}\r\n"
            f"Referer: {server.url('/main.html')}\r\nCookie: {opener.cookie}\r\n"
            f"Content-Type: multipart/form-data; boundary={boundary}\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode()
    answer = b""
    with socket.create_connection(("127.0.0.1", server.ports["http"]), timeout=30) as client:
        client.sendall(head + body)
        while chunk := client.recv(65536):
            answer += chunk
    text = answer.decode(errors="replace")
    return text.split("\r\n", 1)[0], json.loads(text.split("\r\n\r\n", 1)[1])


def ftp_reply(ftp, command):
    try:
        return ftp.sendcmd(command)
    except ftplib.all_errors as refused:
        return str(refused)


def sftp_refusal(client, act):
    try:
        act(client)
    except OSError as refused:
        return str(refused)
    return "done"


def test_a_new_name_with_a_tab_or_del_is_refused_at_every_door(names_server, tmp_path):
    server = names_server
    home = server.home
    before = tree(home)
    refused = {"ok": False, "code": -5, "message": SENTENCE}
    opener = web_session(server)
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", server.ports["ftp"], timeout=30)
    ftp.login("alice", PASSWORD)
    transport = paramiko.Transport(("127.0.0.1", server.ports["sftp"]))
    transport.connect(username="alice", password=PASSWORD)
    sftp = paramiko.SFTPClient.from_transport(transport)
    try:
        for bad in BAD_NAMES:
            web = [("New folder", "mkdir", {"name": bad}),
                   ("New file", "newfile", {"name": bad + ".txt"}),
                   ("Rename", "rename", {"name": "report.pdf", "to": bad + ".pdf"}),
                   ("Zip", "zip", {"names": "docs", "archive": bad + ".zip"}),
                   ("Save as", "saveas", {"name": bad + ".txt", "text": "text"})]
            for door, action, fields in web:
                assert web_api(opener, server, action, **fields) == refused, (bad, door)
            for door, relative in (("upload", ""), ("folder upload", f"{bad}/in.txt")):
                status, said = web_upload(server, opener, bad if not relative else "in.txt",
                                          relative)
                assert status == "HTTP/1.0 400 Bad Request", (bad, door)
                assert said["code"] == "-5" and said["message"].startswith(SENTENCE), (bad, said)
            assert ftp_reply(ftp, f"MKD {bad}") == f"553 {SENTENCE}", bad
            with pytest.raises(ftplib.error_perm) as stored:
                ftp.storbinary(f"STOR {bad}", io.BytesIO(b"x"))
            assert str(stored.value) == f"553 {SENTENCE}", bad
            assert ftp_reply(ftp, "RNFR report.pdf").startswith("350"), bad
            assert ftp_reply(ftp, f"RNTO {bad}") == f"553 {SENTENCE}", bad
            for door, act in (("mkdir", lambda c: c.mkdir(bad)),
                              ("put", lambda c: c.open(bad, "w").close()),
                              ("rename", lambda c: c.rename("report.pdf", bad))):
                assert SENTENCE in sftp_refusal(sftp, act), (bad, door)
            # An archive whose entry holds such a name is not unpacked at all, and says which.
            with zipfile.ZipFile(home / "bundle.zip", "w") as archive:
                archive.writestr("fine.txt", "fine")
                archive.writestr(f"in/{bad}.txt", "odd")
            said = web_api(opener, server, "unzip", name="bundle.zip")
            shown = bad.replace("\t", "\\t").replace("\x7f", "\\x7F")
            assert said == {"ok": False, "message": f'The archive holds an entry named "in/{shown}'
                            f'.txt". {SENTENCE} Nothing was unpacked.'}, said
            assert ftp_reply(ftp, "SITE UZIP bundle.zip").endswith(f"{SENTENCE} Nothing was "
                                                                   "unpacked."), bad
            (home / "bundle.zip").unlink()
    finally:
        sftp.close()
        transport.close()
        ftp.close()
    assert tree(home) == before


def fetched(driver, address):
    return bytes(driver.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(arguments[0]).then(r => r.arrayBuffer())"
        ".then(b => done(Array.from(new Uint8Array(b)))).catch(e => done([]));", address))


def message_shows(driver, text):
    wait_until(driver, EC.text_to_be_present_in_element((By.ID, "message"), text))


def test_a_file_named_with_a_line_break_is_downloaded_renamed_and_deleted(names_server, browser):
    """Files a program on the server named with a line break: the page lists them with the
    actions that work on them (a link cannot carry such a name, and says so), downloads one,
    renames it to a good name and deletes the other. The dialogs hold new names to the rule."""
    home = names_server.home
    (home / "line\nbreak.txt").write_bytes(b"made by a program\n")
    (home / "second\nline.txt").write_bytes(b"two\n")
    sign_in(browser, names_server)
    browser.set_window_size(*SCREENS["desktop"])
    first = row(browser, "line\nbreak.txt")
    address = first.find_element(By.CSS_SELECTOR, "a.name").get_attribute("href")
    assert fetched(browser, address) == b"made by a program\n"

    for screen, size in SCREENS.items():
        browser.set_window_size(*size)
        open_menu(browser, "line\nbreak.txt")
        buttons = {button.get_attribute("data-action"): button
                   for button in browser.find_elements(By.CSS_SELECTOR, "#menu button")}
        for action in ("download", "rename", "delete"):
            assert buttons[action].is_enabled(), action
        assert not buttons["share"].is_enabled()
        assert "a link cannot carry" in buttons["share"].get_attribute("title")
        keep_screen(browser, f"line-break-menu-{screen}")
        browser_escape(browser)
    browser.set_window_size(*SCREENS["desktop"])

    menu_action(browser, "line\nbreak.txt", "rename")
    field = wait_until(browser, EC.visibility_of_element_located((By.ID, "askinput")))
    # Offered with a blank where the line break was, as a name it may take.
    assert field.get_attribute("value") == "line break.txt"
    # A tab pasted into the name is refused in the dialog, in the server's words.
    browser.execute_script("arguments[0].value = 'line\\tbreak.txt'", field)
    browser.find_element(By.ID, "askok").click()
    error = wait_until(browser, EC.visibility_of_element_located((By.ID, "askerror")))
    assert error.text == SENTENCE
    keep_screens(browser, "line-break-rename-refused")
    field.clear()
    field.send_keys("line break.txt")
    browser.find_element(By.ID, "askok").click()
    message_shows(browser, "Renamed to line break.txt.")
    assert (home / "line break.txt").read_bytes() == b"made by a program\n"
    assert not (home / "line\nbreak.txt").exists()

    menu_action(browser, "second\nline.txt", "delete")
    browser.switch_to.alert.accept()
    message_shows(browser, "Deleted second")
    assert not (home / "second\nline.txt").exists()
    assert "error" not in browser.find_element(By.ID, "toast").get_attribute("class")
    keep_screens(browser, "line-break-done")
    assert sorted(names(browser)) == sorted(["docs", "line break.txt", "report.pdf"])
