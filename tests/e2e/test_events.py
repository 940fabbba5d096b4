"""Event handlers against the running daemon: an FTP upload writes an audit row and a log line,
runs a program, a Lua action and a mail; before-events veto deletions and logins, also when the
client's text holds quotes; SFTP raises the same events."""

import ftplib
import hashlib
import io
import os
import sqlite3
import subprocess
import xml.sax.saxutils
from pathlib import Path

import paramiko
import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user

SFTP = 5
HERE = Path(__file__).resolve().parent
# The upload's name: blanks and ";" that a shell would split or run.
ODD_NAME = "two words; touch PWNED.txt"

FTP_EVENTS = [
    "OnUserLoggedIn", "OnUserDisconnect", "OnConnectTimeOut", "OnDirCreated", "OnDirDeleted",
    "OnExceedUSERPASS", "OnFileBanned", "OnFileDeleted", "OnFileDownloaded", "OnFileRenamed",
    "OnFileUploaded", "OnQuotaExceeded", "OnTooManyConnectionsPerIP",
    "OnTooManyConnectionsPerAccount", "OnIPIsBanned", "OnSiteCommandMessage",
    "OnSiteCommandChangePassword", "OnExceedLimit", "OnExceedMaxSessionOnGroup",
    "OnExceedMaxSessionPerIPOnGroup", "OnExceedMaxSessionOnDomain",
    "OnExceedMaxSessionPerIPOnDomain", "BeforeUserLoggedIn", "BeforeFileDownloaded",
    "BeforeFileUploaded", "BeforeFileDeleted", "BeforeDirDeleted"]
SSH_EVENTS = FTP_EVENTS[:15] + FTP_EVENTS[17:]


def event_file(element, names, handlers):
    """An event file with the given handlers (name -> {field: value}); the rest stay off."""
    parts = ['<?xml version="1.0" ?>\n<EVENT_LIST Description="Tulm FTP Server Event List">']
    for name in names:
        fields = handlers.get(name, {})
        body = "".join(f"<{key}>{xml.sax.saxutils.escape(str(value))}</{key}>"
                       for key, value in fields.items())
        parts.append(f"<{element}><Event_Name>{name}</Event_Name>{body}</{element}>")
    parts.append("</EVENT_LIST>\n")
    return "\n".join(parts)


@pytest.fixture
def smtp(tmp_path):
    folder = tmp_path / "mail"
    folder.mkdir()
    process = subprocess.Popen(
        ["/usr/bin/python3", str(HERE / "smtp_server.py"), "--dir", str(folder),
         "--max-seconds", "300"], stdout=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        assert line.startswith("PORT "), line
        yield folder, int(line.split()[1])
    finally:
        process.terminate()
        process.wait(timeout=20)


@pytest.fixture
def events_site(installation, smtp, tmp_path):
    mail_folder, mail_port = smtp
    ports = {"ftp": free_port(), "sftp": free_port()}
    installation.path("Data/settings.xml").write_text(
        '<?xml version="1.0" ?>\n<TulmFtpServer><AuditDatabaseEnable>1</AuditDatabaseEnable>'
        "<SMTP><Name>local</Name><SenderName>Server</SenderName>"
        "<senderEmail>server@example.com</senderEmail><NeedAuthentication>1</NeedAuthentication>"
        f"<SMTPServer>localhost</SMTPServer><SMTPServerPort>{mail_port}</SMTPServerPort>"
        "<SMTPUserName>mailer</SMTPUserName><SMTPPassWord>secret</SMTPPassWord>"
        "<SMTPUserSsl>1</SMTPUserSsl><AllowSelfSigned>1</AllowSelfSigned></SMTP>"
        "</TulmFtpServer>\n")
    write_domain(installation, [(FTP, ports["ftp"]), (SFTP, ports["sftp"])],
                 {"SMTP_Name": "local"})
    home = installation.path("home")
    home.mkdir()
    for name, password in (("alice", "wonderland"), ("mallory", 'open"sesame')):
        write_user(installation, name, password, home, "RWADLNMKFZU", digest=hashlib.sha256)
    installation.path("lua/ServerInterface.lua").write_text(
        "function page_loadtime() return 0 end\n")

    recorder = tmp_path / "record_args.sh"
    arguments = tmp_path / "args.txt"
    recorder.write_text("#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } >> "
                        f"'{arguments}'\n")
    recorder.chmod(0o700)
    lua_output = tmp_path / "lua.txt"
    event_log = tmp_path / "events.log"
    uploaded = {
        "Enable_Execute": 1, "Execute_FileName": recorder, "Param_String": "%FileName",
        "Enable_LogFile": 1, "Log_FileName": event_log,
        "Log_Text": "%Name uploaded %FileName over %Protocol",
        "Enable_Mail": 1, "Mail_To": "ops@example.com", "Mail_Subject": "Upload %FileName",
        "Mail_PlainText": "%Name sent %FileName", "Priority": 2,
        "Enable_Lua": 1,
        "Lua_Script": f"local f = io.open('{lua_output}', 'a') "
                      "f:write(EventVariables.Name, ':', '%FileName', '\\n') f:close()",
    }
    veto_delete = {"Enable_Lua": 1, "Lua_Script":
                   "if string.find('%FileName', 'keep', 1, true) then bCancelEvent = true end"}
    veto_login = {"Enable_Lua": 1, "Lua_Script":
                  'if "%Name" == "mallory" and "%Password" ~= "" then bCancelEvent = true end'}
    folder = installation.path(f"Data/{DOMAIN}")
    (folder / "ftpevents.xml").write_text(event_file("FTP_EVENT", FTP_EVENTS, {
        "OnFileUploaded": uploaded, "BeforeFileDeleted": veto_delete,
        "BeforeUserLoggedIn": veto_login}))
    (folder / "sshevents.xml").write_text(event_file("SSH_EVENT", SSH_EVENTS, {
        "OnFileUploaded": {"Enable_LogFile": 1, "Log_FileName": event_log,
                           "Log_Text": "%Name uploaded %FileName over %Protocol"},
        "BeforeFileDeleted": veto_delete}))

    installation.start()
    installation.follow(ports)
    assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {ports['sftp']}."
                    in installation.logs(f"Domains/{DOMAIN}"), timeout=60)
    installation.ports = ports
    installation.home = home
    installation.arguments = arguments
    installation.lua_output = lua_output
    installation.event_log = event_log
    installation.mail_folder = mail_folder
    return installation


def audit_rows(installation):
    path = installation.path("Log/audit_db")
    if not path.exists():
        return []
    # Rows are written behind the sessions: the file may exist before its table does.
    try:
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
            return db.execute("SELECT f_domain, f_username, f_action, f_protocol, f_filename "
                              "FROM tulf_dblogs ORDER BY f_id").fetchall()
    except sqlite3.OperationalError:
        return []


def ftp_login(site, user="alice", password="wonderland"):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", site.ports["ftp"], timeout=20)
    ftp.login(user, password)
    return ftp


def test_ftp_upload_runs_every_action(events_site, tmp_path):
    source = tmp_path / "payload.txt"
    source.write_bytes(b"event payload")
    result = subprocess.run(
        ["curl", "-sS", "--max-time", "60", "-T", str(source),
         f"ftp://alice:wonderland@127.0.0.1:{events_site.ports['ftp']}/"
         + ODD_NAME.replace(" ", "%20").replace(";", "%3B")],
        capture_output=True, timeout=90)
    assert result.returncode == 0, result.stderr
    assert (events_site.home / ODD_NAME).read_bytes() == b"event payload"

    assert wait_for(lambda: ("example", "alice", 10, 0, ODD_NAME) in audit_rows(events_site))
    assert oct(events_site.path("Log/audit_db").stat().st_mode & 0o777) == "0o600"
    assert wait_for(lambda: events_site.event_log.exists())
    assert events_site.event_log.read_bytes() == \
        f"alice uploaded {ODD_NAME} over FTP\r\n".encode()
    assert wait_for(lambda: events_site.arguments.exists()
                    and events_site.arguments.read_text().count("\n") >= 2)
    assert events_site.arguments.read_text() == f"1\n{ODD_NAME}\n"
    assert not list(Path(events_site.root).rglob("PWNED.txt"))
    assert wait_for(lambda: events_site.lua_output.exists())
    assert events_site.lua_output.read_text() == f"alice:{ODD_NAME}\n"
    summary = events_site.mail_folder / "msg1.txt"
    assert wait_for(lambda: summary.exists(), timeout=60), events_site.logs(f"Domains/{DOMAIN}")
    text = summary.read_text()
    assert "rcpt_to=ops@example.com" in text
    assert f"subject_decoded=Upload {ODD_NAME}" in text


def test_before_delete_veto_makes_dele_fail(events_site):
    for name in ("keep.txt", "drop.txt"):
        (events_site.home / name).write_text(name)
    ftp = ftp_login(events_site)
    try:
        with pytest.raises(ftplib.error_perm):
            ftp.delete("keep.txt")
        ftp.delete("drop.txt")
    finally:
        ftp.close()
    assert (events_site.home / "keep.txt").exists()
    assert not (events_site.home / "drop.txt").exists()


def test_quote_in_the_password_does_not_bypass_the_login_veto(events_site):
    with pytest.raises(ftplib.error_perm):
        ftp_login(events_site, "mallory", 'open"sesame')
    ftp_login(events_site).quit()
    assert "Failed to execute lua script" not in events_site.logs(f"Domains/{DOMAIN}")


def test_sftp_raises_the_same_events(events_site):
    (events_site.home / "keep.bin").write_bytes(b"k")
    transport = paramiko.Transport(("127.0.0.1", events_site.ports["sftp"]))
    try:
        transport.connect(username="alice", password="wonderland")
        client = paramiko.SFTPClient.from_transport(transport)
        client.putfo(io.BytesIO(b"over sftp"), "/sftp file.bin")
        with pytest.raises(IOError):
            client.remove("/keep.bin")
    finally:
        transport.close()
    assert (events_site.home / "keep.bin").exists()
    assert wait_for(lambda: ("example", "alice", 10, 1, "sftp file.bin")
                    in audit_rows(events_site))
    assert wait_for(lambda: events_site.event_log.exists()
                    and b"alice uploaded sftp file.bin over SFTP\r\n"
                    in events_site.event_log.read_bytes())


WEB_EVENTS = [
    "OnUserLoggedIn", "OnDirCreated", "OnDirDeleted", "OnExceedUSERPASS", "OnFileBanned",
    "OnFileDeleted", "OnFileDownloaded", "OnFileRenamed", "OnFileUploaded", "OnQuotaExceeded",
    "OnTooManyConnectionsPerIP", "OnTooManyConnectionsPerAccount", "OnIPIsBanned",
    "OnChangePassword", "OnExceedLimit", "OnExceedMaxSessionOnGroup",
    "OnExceedMaxSessionPerIPOnGroup", "OnExceedMaxSessionOnDomain",
    "OnExceedMaxSessionPerIPOnDomain", "OnUserDisconnect", "BeforeUserLoggedIn",
    "BeforeFileDownloaded", "BeforeFileUploaded", "BeforeFileDeleted", "BeforeDirDeleted"]
HTTP = 3


def test_http_downloads_raise_events(installation, tmp_path):
    port = free_port()
    write_domain(installation, [(HTTP, port)], {})
    home = installation.path("home")
    home.mkdir()
    (home / "report.txt").write_bytes(b"figures")
    (home / "keep.txt").write_bytes(b"kept")
    write_user(installation, "alice", "wonderland", home, "RL")
    installation.path("lua/ServerInterface.lua").write_text(
        "function page_loadtime() return 0 end\n")
    installation.path("webclient/main.html").write_text("<html></html>\n")
    event_log = tmp_path / "web.log"
    installation.path(f"Data/{DOMAIN}/webevents.xml").write_text(event_file(
        "WEB_EVENT", WEB_EVENTS, {
            "OnFileDownloaded": {"Enable_LogFile": 1, "Log_FileName": event_log,
                                 "Log_Text": "%Name downloaded %FileName"},
            "BeforeFileDownloaded": {"Enable_Lua": 1, "Lua_Script":
                                     "if string.find('%FileName', 'keep', 1, true) then "
                                     "bCancelEvent = true end"}}))
    installation.start()
    port = installation.port(port)
    assert wait_for(lambda: f"HTTP server starts listening on port {port}."
                    in installation.logs(f"Domains/{DOMAIN}"))
    sid = hashlib.sha256(os.urandom(16)).hexdigest()
    installation.path(f"session/{sid}.lua").write_text(
        "_SESSION['username']=[[alice]]\n_SESSION['currentpath']=[[/]]\n")

    def download(name):
        return subprocess.run(
            ["curl", "-s", "--max-time", "60", "-b", f"UID={sid}",
             f"http://127.0.0.1:{port}/?download&filename={name}"],
            capture_output=True, timeout=90).stdout

    assert download("report.txt") == b"figures"
    assert download("keep.txt") != b"kept"
    assert wait_for(lambda: ("example", "alice", 8, 2, "report.txt") in audit_rows(installation))
    assert wait_for(lambda: event_log.exists())
    assert event_log.read_bytes() == b"alice downloaded report.txt\r\n"


def test_web_download_script_sees_its_own_session(installation):
    """A user signed in over FTP first and then on the web: the web download's script decides
    by the file the web asks for, not by the FTP session's last file."""
    ports = {"http": free_port(), "ftp": free_port()}
    write_domain(installation, [(HTTP, ports["http"]), (FTP, ports["ftp"])], {})
    home = installation.path("home")
    home.mkdir()
    (home / "report.txt").write_bytes(b"figures")
    (home / "keep.txt").write_bytes(b"kept")
    write_user(installation, "alice", "wonderland", home, "RL")
    installation.path("lua/ServerInterface.lua").write_text(
        "function page_loadtime() return 0 end\n")
    installation.path(f"Data/{DOMAIN}/webevents.xml").write_text(event_file(
        "WEB_EVENT", WEB_EVENTS, {
            "BeforeFileDownloaded": {"Enable_Lua": 1, "Lua_Script":
                                     "if '%FileName' == 'keep.txt' then "
                                     "bCancelEvent = true end"}}))
    installation.start()
    installation.follow(ports)
    assert wait_for(lambda: f"HTTP server starts listening on port {ports['http']}."
                    in installation.logs(f"Domains/{DOMAIN}"))
    sid = hashlib.sha256(os.urandom(16)).hexdigest()
    installation.path(f"session/{sid}.lua").write_text(
        "_SESSION['username']=[[alice]]\n_SESSION['currentpath']=[[/]]\n")

    def download(name):
        return subprocess.run(
            ["curl", "-s", "--max-time", "60", "-b", f"UID={sid}",
             f"http://127.0.0.1:{ports['http']}/?download&filename={name}"],
            capture_output=True, timeout=90).stdout

    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", ports["ftp"], timeout=30)
        ftp.login("alice", "wonderland")
        for ftp_file, web_file, allowed in (("keep.txt", "report.txt", True),
                                            ("report.txt", "keep.txt", False)):
            ftp.retrbinary(f"RETR {ftp_file}", io.BytesIO().write)
            expected = (home / web_file).read_bytes()
            assert (download(web_file) == expected) == allowed, (ftp_file, web_file)


def seed_audit_table(installation, rows):
    """The audit table as an earlier version leaves it, in a file made before this server
    starts: rows of (domain, user, action, file name)."""
    installation.path("Log").mkdir(exist_ok=True)
    with sqlite3.connect(installation.path("Log/audit_db")) as db:
        db.execute("CREATE TABLE tulf_dblogs ( f_id INTEGER PRIMARY KEY, f_domain TEXT NOT NULL, "
                   "f_username TEXT NOT NULL, f_action INTEGER DEFAULT '0' NOT NULL, "
                   "f_protocol INTEGER DEFAULT '0' NOT NULL, f_time DATETIME DEFAULT '' NOT NULL, "
                   "f_filename TEXT DEFAULT '', f_filepath TEXT DEFAULT '', "
                   "f_oldfilepath TEXT DEFAULT '', f_filesize INTEGER DEFAULT '0' NOT NULL, "
                   "f_clientinfo TEXT DEFAULT '', f_dir TEXT DEFAULT '', f_ip TEXT DEFAULT '')")
        db.executemany("INSERT INTO tulf_dblogs (f_domain, f_username, f_action, f_filename) "
                       "VALUES (?, ?, ?, ?)", rows)


def start_audited_ftp(installation):
    """The domain's FTP server with the audit record on; returns a function that signs demo in."""
    installation.path("Data/settings.xml").write_text(
        '<?xml version="1.0" ?>\n<TulmFtpServer><AuditDatabaseEnable>1</AuditDatabaseEnable>'
        "</TulmFtpServer>\n")
    ports = {"ftp": free_port()}
    write_domain(installation, [(FTP, ports["ftp"])], {})
    home = installation.path("home")
    home.mkdir()
    (home / "secret.txt").write_bytes(b"secret\n")
    write_user(installation, "demo", "flood", home, "RWADLNMKFZU", digest=hashlib.sha256)
    (installation.path(f"Data/{DOMAIN}") / "ftpevents.xml").write_text(
        event_file("FTP_EVENT", FTP_EVENTS, {}))
    installation.start()
    installation.follow(ports)
    assert wait_for(lambda: f"FTP server starts listening on port {ports['ftp']}."
                    in installation.logs(f"Domains/{DOMAIN}"))

    def session():
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", ports["ftp"], timeout=30)
        ftp.login("demo", "flood")
        return ftp

    return session


def test_a_sign_in_flood_past_the_audit_bound_keeps_the_accounts_own_download(installation,
                                                                              monkeypatch):
    # Before the flood: thirty accounts with sign-ins and uploads.
    bound = 400
    monkeypatch.setenv("TULF_AUDIT_MAX_ROWS", str(bound))
    seed_audit_table(installation, [
        (DOMAIN, f"user{number}", action, name) for number in range(30)
        for action, name in [(0, "")] * 5 + [(10, f"up{n}.txt") for n in range(4)]])
    session = start_audited_ftp(installation)
    ftp = session()
    ftp.retrbinary("RETR secret.txt", io.BytesIO().write)
    ftp.quit()
    assert wait_for(lambda: (DOMAIN, "demo", 8, 0, "secret.txt") in audit_rows(installation))
    for _ in range(200):
        session().quit()
    # The stop writes the rows still queued. The table went past its bound (471 rows) and was
    # trimmed: sign-in rows went, the download and the other accounts' uploads stayed.
    installation.stop()
    rows = audit_rows(installation)
    assert len(rows) <= bound
    assert (DOMAIN, "demo", 8, 0, "secret.txt") in rows
    assert sum(row[2] == 10 for row in rows) == 30 * 4


def test_a_sign_in_flood_in_one_domain_keeps_another_domains_transfer_rows(installation,
                                                                           monkeypatch):
    # Before the flood another domain's downloads hold three quarters of the bound.
    bound = 400
    monkeypatch.setenv("TULF_AUDIT_MAX_ROWS", str(bound))
    seed_audit_table(installation, [("other.example", "carol", 8, f"down{n}.txt")
                                    for n in range(300)])
    session = start_audited_ftp(installation)
    for _ in range(200):
        session().quit()
    # The flood took the table past its bound: its own sign-in rows went, every download of the
    # other domain stayed.
    installation.stop()
    rows = audit_rows(installation)
    assert len(rows) <= bound
    assert any(row[:3] == (DOMAIN, "demo", 0) for row in rows)
    assert sum(row[0] == "other.example" for row in rows) == 300
