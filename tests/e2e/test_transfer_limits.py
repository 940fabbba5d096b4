"""Speed budgets and volume limits of the running daemon with real clients: a domain's download
budget paces a download from its first byte over FTP, SFTP, HTTP and a web link alike; the
handles of one SFTP session share one grant; a budget holds over many small files as over one
large one, also for an FTP client that aborts, quits or resets as soon as each file has come; a
web-link download is its owner's, paced by the owner's caps and budgets and kept to the owner's
download volume; an account's volume limit that was full in an earlier hour or day lets the
first upload of the next one through; and an FTP upload cut by a reset counts the bytes it
stored."""

import ftplib
import hashlib
import io
import json
import os
import re
import shutil
import socket
import sqlite3
import struct
import subprocess
import time

import paramiko
from paramiko.py3compat import long
from paramiko.sftp import CMD_DATA, CMD_READ
import pytest

from conftest import ROOT, free_port, wait_for
from test_ftp_control import DOMAIN, FTP, unverified_context, write_domain, write_user

SFTP, HTTP = 5, 3
PASSWORD = "e2e-limits-secret"
BUDGET_KBPS = 500
PACED_SIZE = 3 * 1024 * 1024
# 3 MiB at 500 KB/s takes 6.1 s; the first piece of each door leaves unpaced.
SHORTEST_PACED_SECONDS = 4.5
MB = 1024 * 1024


class Doors:
    def __init__(self, installation, ports, home):
        self.installation = installation
        self.ports = ports
        self.home = home


def start_domain(installation, options, users, server_options=None, site=False):
    """A domain with FTP, SFTP and HTTP ports and the options given; users holds (name, rights,
    extra elements) rows sharing one home; server_options are written to the server's own
    settings. With site, the web client's own pages are installed, else a stand-in."""
    if server_options:
        body = "".join(f"<{name}>{value}</{name}>" for name, value in server_options.items())
        installation.path("Data/settings.xml").write_text(
            f'<?xml version="1.0" ?>\n<TulmFtpServer>{body}</TulmFtpServer>\n')
    ports = {"ftp": free_port(), "sftp": free_port(), "http": free_port()}
    write_domain(installation, [(FTP, ports["ftp"]), (SFTP, ports["sftp"]),
                                (HTTP, ports["http"])], options)
    home = installation.path("home")
    home.mkdir()
    for name, rights, extra in users:
        write_user(installation, name, PASSWORD, home, rights, digest=hashlib.sha256, extra=extra)
    if site:
        for tree in ("webclient", "lua"):
            shutil.copytree(ROOT / "site" / tree, installation.path(tree), dirs_exist_ok=True)
    else:
        (installation.path("webclient") / "run.lua").write_text("echo_out = ''\n")
        (installation.path("webclient") / "main.html").write_text("<html></html>\n")
    installation.start()
    installation.follow(ports)
    log = f"Domains/{DOMAIN}"
    for word, port in (("FTP", ports["ftp"]), ("SFTP(SSH)", ports["sftp"]),
                       ("HTTP", ports["http"])):
        assert wait_for(lambda: f"{word} server starts listening on port {port}."
                        in installation.logs(log), timeout=60)
    return Doors(installation, ports, home)


def ftp_login(doors, user):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", doors.ports["ftp"], timeout=60)
    ftp.login(user, PASSWORD)
    ftp.voidcmd("TYPE I")
    return ftp


def sftp_client(doors, user):
    transport = paramiko.Transport(("127.0.0.1", doors.ports["sftp"]))
    transport.connect(username=user, password=PASSWORD)
    return transport, paramiko.SFTPClient.from_transport(transport)


def download_by_ftp(doors, name):
    ftp = ftp_login(doors, "alice")
    received = io.BytesIO()
    ftp.retrbinary(f"RETR {name}", received.write)
    ftp.quit()
    return received.getvalue()


def download_by_sftp(doors, name):
    transport, client = sftp_client(doors, "alice")
    try:
        received = io.BytesIO()
        client.getfo(f"/{name}", received)
        return received.getvalue()
    finally:
        transport.close()


def web_session(doors):
    """A signed-in web session of alice's: its id."""
    sid = hashlib.sha256(os.urandom(16)).hexdigest()
    doors.installation.path(f"session/{sid}.lua").write_text(
        "_SESSION['username']=[[alice]]\n_SESSION['currentpath']=[[/]]\n")
    return sid


def download_by_http(doors, name):
    result = subprocess.run(
        ["curl", "-sS", "--max-time", "120", "-b", f"UID={web_session(doors)}",
         f"http://127.0.0.1:{doors.ports['http']}/?download&filename={name}"],
        capture_output=True, timeout=180)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return result.stdout


def web_link(doors, name):
    """A download link of alice's to the file, as the web client's links page makes them."""
    link = hashlib.md5(f"{DOMAIN} alice {name}".encode()).hexdigest()
    folder = doors.installation.path("Data/_WEBLINK")
    folder.mkdir(exist_ok=True)
    (folder / link).write_bytes(
        f"{doors.home / name}\r\n-1\r\n-1\r\n".encode())
    with sqlite3.connect(doors.installation.path("Data/bookmark_db")) as db:
        db.execute("insert into tulf_weblink (f_weblink, f_domain, f_username, f_is_uplink) "
                   "values (?, ?, 'alice', 0)", (link, DOMAIN))
    return link


def download_by_web_link(doors, name):
    result = subprocess.run(
        ["curl", "-sS", "--max-time", "120",
         f"http://127.0.0.1:{doors.ports['http']}/?download&weblink={web_link(doors, name)}"],
        capture_output=True, timeout=180)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return result.stdout


@pytest.fixture
def budget_doors(installation):
    doors = start_domain(installation, {"Domain_Max_Download_Speed": BUDGET_KBPS,
                                        "Enable_WebLink": 1},
                         [("alice", "RL", "")])
    doors.payload = os.urandom(PACED_SIZE)
    (doors.home / "three.bin").write_bytes(doors.payload)
    return doors


@pytest.mark.parametrize("download", [download_by_ftp, download_by_sftp, download_by_http,
                                      download_by_web_link],
                         ids=["ftp", "sftp", "http", "web link"])
def test_a_domain_download_budget_paces_a_download_from_its_first_byte(budget_doors, download):
    started = time.monotonic()
    received = download(budget_doors, "three.bin")
    elapsed = time.monotonic() - started
    assert received == budget_doors.payload
    # Only a lower bound: a loaded machine may take longer.
    assert elapsed >= SHORTEST_PACED_SECONDS, f"{elapsed:.2f} s"


HANDLES = 4
SHARED_SIZE = 1536 * 1024


def sftp_in_handles(client, direction, payload):
    """Moves the payload through HANDLES handles of one session at once, a quarter each: a
    download reads its quarter of "shared.bin", an upload writes "part<n>.bin". The requests
    of the handles take turns and are all on their way together, as a client reading or
    writing several files at once sends them."""
    quarter = len(payload) // HANDLES
    piece = 32 * 1024
    turns = [(index, at) for at in range(0, quarter, piece) for index in range(HANDLES)]
    if direction == "download":
        handles = [client.open("/shared.bin", "rb") for _ in range(HANDLES)]
        # paramiko's reads wait for each answer; its request calls let the four handles' reads
        # take turns. The server answers in the order asked.
        asked = [(client._async_request(type(None), CMD_READ, handles[index].handle,
                                        long(index * quarter + at), min(piece, quarter - at)),
                  index) for index, at in turns]
        parts = [[] for _ in range(HANDLES)]
        for number, index in asked:
            kind, message = client._read_response(number)
            assert kind == CMD_DATA, kind
            parts[index].append(message.get_string())
        moved = b"".join(b"".join(part) for part in parts)
    else:
        handles = [client.open(f"/part{index}.bin", "wb") for index in range(HANDLES)]
        for handle in handles:
            handle.set_pipelined(True)
        for index, at in turns:
            handles[index].write(payload[index * quarter + at:index * quarter +
                                         min(at + piece, quarter)])
        moved = payload
    for handle in handles:
        handle.close()
    return moved


# Where the 500 KB/s are set: each level gives the session its grant once, whatever the number
# of its handles.
GRANT_LEVELS = {
    "domain budget": ({"Domain_Max_Download_Speed": BUDGET_KBPS,
                       "Domain_Max_Upload_Speed": BUDGET_KBPS}, "", None),
    "session cap": ({"Per_Session_Max_Download_Speed": BUDGET_KBPS,
                     "Per_Session_Max_Upload_Speed": BUDGET_KBPS}, "", None),
    "user budget": ({}, f"<MaxDownloadSpeedPerUser>{BUDGET_KBPS}</MaxDownloadSpeedPerUser>"
                        f"<MaxUploadSpeedPerUser>{BUDGET_KBPS}</MaxUploadSpeedPerUser>", None),
    "server budget": ({}, "", {"MaxDownloadSpeed": BUDGET_KBPS, "MaxUploadSpeed": BUDGET_KBPS}),
}


@pytest.mark.parametrize("direction, level", [
    ("download", "domain budget"),
    ("download", "session cap"),
    ("download", "user budget"),
    ("download", "server budget"),
    ("upload", "domain budget"),
    ("upload", "user budget"),
])
def test_the_handles_of_one_sftp_session_share_its_grant(installation, direction, level):
    options, extra, server_options = GRANT_LEVELS[level]
    doors = start_domain(installation, options, [("alice", "RWL", extra)], server_options)
    payload = os.urandom(SHARED_SIZE)
    (doors.home / "shared.bin").write_bytes(payload)
    transport, client = sftp_client(doors, "alice")
    try:
        started = time.monotonic()
        moved = sftp_in_handles(client, direction, payload)
        elapsed = time.monotonic() - started
    finally:
        transport.close()
    if direction == "download":
        assert moved == payload
    else:
        parts = [doors.home / f"part{index}.bin" for index in range(HANDLES)]
        assert wait_for(lambda: b"".join(part.read_bytes() for part in parts) == payload)
    rate = SHARED_SIZE / 1024 / elapsed
    # Each handle paced to the whole grant made it four times the grant.
    assert rate < 1.5 * BUDGET_KBPS, f"{rate:.0f} KB/s in {elapsed:.2f} s"


SMALL_FILES = 20
SMALL_SIZE = 60_000
SMALL_BUDGET_KBPS = 200


def small_files_by_ftp(doors, names, secure=False):
    ftp = ftplib.FTP_TLS(context=unverified_context()) if secure else ftplib.FTP()
    ftp.connect("127.0.0.1", doors.ports["ftp"], timeout=60)
    if secure:
        ftp.auth()
    ftp.login("alice", PASSWORD)
    if secure:
        ftp.prot_p()
    ftp.voidcmd("TYPE I")
    sizes = []
    for name in names:
        received = io.BytesIO()
        ftp.retrbinary(f"RETR {name}", received.write)
        sizes.append(len(received.getvalue()))
    ftp.quit()
    return sizes


def small_files_by_ftp_tls(doors, names):
    return small_files_by_ftp(doors, names, secure=True)


def small_files_by_sftp(doors, names):
    transport, client = sftp_client(doors, "alice")
    try:
        sizes = []
        for name in names:
            received = io.BytesIO()
            client.getfo(f"/{name}", received)
            sizes.append(len(received.getvalue()))
        return sizes
    finally:
        transport.close()


def curl_sizes(urls, *options):
    """One curl run fetching the addresses one after another: the size of each."""
    command = ["curl", "-sS", "--max-time", "180", *options]
    for url in urls:
        command += ["-o", "/dev/null", "-w", "%{size_download}\n", url]
    result = subprocess.run(command, capture_output=True, timeout=240)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return [int(size) for size in result.stdout.split()]


def small_files_by_http(doors, names):
    base = f"http://127.0.0.1:{doors.ports['http']}/?download&filename="
    return curl_sizes([base + name for name in names], "-b", f"UID={web_session(doors)}")


def small_files_by_web_link(doors, names):
    base = f"http://127.0.0.1:{doors.ports['http']}/?download&weblink="
    return curl_sizes([base + web_link(doors, name) for name in names])


@pytest.mark.parametrize("fetch", [small_files_by_ftp, small_files_by_ftp_tls,
                                   small_files_by_sftp, small_files_by_http,
                                   small_files_by_web_link],
                         ids=["ftp", "ftp tls", "sftp", "http", "web link"])
def test_a_budget_holds_over_many_small_files(installation, fetch):
    doors = start_domain(installation, {"Domain_Max_Download_Speed": SMALL_BUDGET_KBPS,
                                        "Enable_WebLink": 1}, [("alice", "RL", "")])
    names = [f"small{index:02d}.bin" for index in range(SMALL_FILES)]
    for name in names:
        (doors.home / name).write_bytes(os.urandom(SMALL_SIZE))
    started = time.monotonic()
    sizes = fetch(doors, names)
    elapsed = time.monotonic() - started
    assert sizes == [SMALL_SIZE] * SMALL_FILES
    rate = SMALL_FILES * SMALL_SIZE / 1024 / elapsed
    # Each file fits in one piece: unpaid, the files went at the speed of the machine.
    assert rate < 1.5 * SMALL_BUDGET_KBPS, f"{rate:.0f} KB/s in {elapsed:.2f} s"


def read_data(data, size):
    """Reads from a data connection until size bytes came or it ended: the bytes."""
    received = b""
    while len(received) < size:
        piece = data.recv(65536)
        if not piece:
            break
        received += piece
    return received


def small_files_by_ftp_with_abort(doors, names):
    """One session that sends ABOR as soon as each file's bytes have arrived, without waiting
    for the transfer's reply."""
    ftp = ftp_login(doors, "alice")
    sizes = []
    for name in names:
        data = ftp.transfercmd(f"RETR {name}")
        sizes.append(len(read_data(data, SMALL_SIZE)))
        ftp.sock.sendall(b"ABOR\r\n")
        data.close()
        # The transfer's own reply (226 or 426), then ABOR's.
        while "ABOR" not in ftp.getmultiline():
            pass
    ftp.quit()
    return sizes


def small_files_by_ftp_login_each(doors, names, reset):
    """A session of its own for each file, left as soon as the file's bytes have arrived: with
    QUIT, or by resetting both connections."""
    sizes = []
    for name in names:
        ftp = ftp_login(doors, "alice")
        data = ftp.transfercmd(f"RETR {name}")
        sizes.append(len(read_data(data, SMALL_SIZE)))
        for connection in (data, ftp.sock) if reset else (data,):
            connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        data.close()
        if not reset:
            ftp.sock.sendall(b"QUIT\r\n")
        ftp.close()
    return sizes


def small_files_by_ftp_with_quit(doors, names):
    return small_files_by_ftp_login_each(doors, names, reset=False)


def small_files_by_ftp_with_reset(doors, names):
    return small_files_by_ftp_login_each(doors, names, reset=True)


@pytest.mark.parametrize("fetch", [small_files_by_ftp_with_abort, small_files_by_ftp_with_quit,
                                   small_files_by_ftp_with_reset],
                         ids=["abort", "quit", "reset"])
def test_an_ftp_client_leaving_each_small_file_early_keeps_to_the_budget(installation, fetch):
    doors = start_domain(installation, {"Domain_Max_Download_Speed": SMALL_BUDGET_KBPS},
                         [("alice", "RL", "")])
    names = [f"small{index:02d}.bin" for index in range(SMALL_FILES)]
    for name in names:
        (doors.home / name).write_bytes(os.urandom(SMALL_SIZE))
    started = time.monotonic()
    sizes = fetch(doors, names)
    elapsed = time.monotonic() - started
    assert sizes == [SMALL_SIZE] * SMALL_FILES
    rate = SMALL_FILES * SMALL_SIZE / 1024 / elapsed
    # The bytes left at once and only the final reply waited: each file came at the speed of
    # the machine.
    assert rate < 1.5 * SMALL_BUDGET_KBPS, f"{rate:.0f} KB/s in {elapsed:.2f} s"


def test_the_final_reply_of_a_paced_ftp_download_states_the_paced_speed(installation):
    doors = start_domain(installation, {"Domain_Max_Download_Speed": SMALL_BUDGET_KBPS},
                         [("alice", "RL", "")])
    (doors.home / "small.bin").write_bytes(os.urandom(SMALL_SIZE))
    ftp = ftp_login(doors, "alice")
    reply = ftp.retrbinary("RETR small.bin", lambda block: None)
    ftp.quit()
    speed = float(re.search(r"Average speed is:([\d.]+)", reply).group(1))
    assert speed < 1.5 * SMALL_BUDGET_KBPS, reply


PARALLEL = 4


def test_the_parallel_downloads_of_one_web_session_share_its_grant(installation):
    doors = start_domain(installation, {"Domain_Max_Download_Speed": SMALL_BUDGET_KBPS},
                         [("alice", "RL", "")])
    names = [f"small{index:02d}.bin" for index in range(SMALL_FILES)]
    for name in names:
        (doors.home / name).write_bytes(os.urandom(SMALL_SIZE))
    session = web_session(doors)
    base = f"http://127.0.0.1:{doors.ports['http']}/?download&filename="
    share = SMALL_FILES // PARALLEL
    started = time.monotonic()
    # A browser's parallel connections, each fetching its files one after another.
    fetches = [subprocess.Popen(
        ["curl", "-sS", "--max-time", "180", "-b", f"UID={session}",
         *[part for name in names[index * share:(index + 1) * share]
           for part in ("-o", "/dev/null", "-w", "%{size_download}\n", base + name)]],
        stdout=subprocess.PIPE) for index in range(PARALLEL)]
    sizes = [int(size) for fetch in fetches for size in fetch.communicate(timeout=240)[0].split()]
    elapsed = time.monotonic() - started
    assert sizes == [SMALL_SIZE] * SMALL_FILES
    rate = SMALL_FILES * SMALL_SIZE / 1024 / elapsed
    # Each connection counted only once it had reported 100 KB: small files never were.
    assert rate < 1.5 * SMALL_BUDGET_KBPS, f"{rate:.0f} KB/s in {elapsed:.2f} s"


def test_a_web_session_with_parallel_downloads_hands_back_only_what_it_leaves(installation):
    doors = start_domain(installation, {}, [("alice", "RL", "")],
                         {"MaxDownloadSpeed": BUDGET_KBPS})
    names = [f"large{index}.bin" for index in range(PARALLEL + 1)]
    for name in names:
        (doors.home / name).write_bytes(os.urandom(8 * MB))
    base = f"http://127.0.0.1:{doors.ports['http']}/?download&filename="
    seconds = 10
    parallel, single = web_session(doors), web_session(doors)

    def fetch(session, name):
        return subprocess.Popen(
            ["curl", "-s", "--max-time", str(seconds), "-b", f"UID={session}", "-o", "/dev/null",
             "-w", "%{size_download}", base + name], stdout=subprocess.PIPE)

    fetches = [fetch(parallel, name) for name in names[:PARALLEL]] + [fetch(single, names[-1])]
    moved = sum(int(fetch.communicate(timeout=60)[0] or 0) for fetch in fetches)
    rate = moved / 1024 / seconds
    # Recorded at the speed of one of its connections, the parallel session looked slow, and the
    # other was handed most of its share: 1.4 times the budget in all.
    assert rate < 1.25 * BUDGET_KBPS, f"{rate:.0f} KB/s"


def write_group(installation, name, members, extra):
    users = "".join(f"<User><User_Name>{member}</User_Name></User>" for member in members)
    folder = installation.path(f"Data/{DOMAIN}/groups")
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{name}.xml").write_text(
        '<?xml version="1.0" ?>\n<GROUP_ACCOUNTS Description="x"><GROUP>'
        f"<Group_Name>{name}</Group_Name>{users}{extra}</GROUP></GROUP_ACCOUNTS>\n")


# Where the owner's 500 KB/s are set: the user's own cap or budget, or its group's budget.
OWNER_LIMITS = {
    "owner's session cap": (f"<MaxDownloadSpeedPerSession>{BUDGET_KBPS}"
                            "</MaxDownloadSpeedPerSession>", None),
    "owner's user budget": (f"<MaxDownloadSpeedPerUser>{BUDGET_KBPS}</MaxDownloadSpeedPerUser>",
                            None),
    "owner's group budget": ("<Group><Group_Name>crew</Group_Name></Group>",
                             f"<Max_Download_Speed_Group>{BUDGET_KBPS}</Max_Download_Speed_Group>"),
}


@pytest.mark.parametrize("level", list(OWNER_LIMITS))
def test_a_link_download_is_paced_by_its_owners_caps_and_budgets(installation, level):
    extra, group = OWNER_LIMITS[level]
    if group:
        write_group(installation, "crew", ["alice"], group)
    doors = start_domain(installation, {"Enable_WebLink": 1}, [("alice", "RL", extra)])
    payload = os.urandom(PACED_SIZE)
    (doors.home / "linked.bin").write_bytes(payload)
    started = time.monotonic()
    assert download_by_web_link(doors, "linked.bin") == payload
    elapsed = time.monotonic() - started
    rate = PACED_SIZE / 1024 / elapsed
    # As a session of its own the link's download had none of its owner's limits.
    assert rate < 1.5 * BUDGET_KBPS, f"{rate:.0f} KB/s in {elapsed:.2f} s"


VOLUME_KB = 300
VOLUME_FILE = 1024 * 1024
# What may pass the volume: the stretch between two checks, and the piece on its way.
VOLUME_STRETCH = 128 * 1024


def download_volume(used):
    return ("<EnableDownloadLimit>1</EnableDownloadLimit>"
            f"<MaxLimitDownloadLimit>{VOLUME_KB * 1024}</MaxLimitDownloadLimit>"
            f"<CurLimitDownloadLimit>{used}</CurLimitDownloadLimit>"
            f"<LimitResetType>0</LimitResetType>")


def volume_over_web(url, *options):
    """One curl request: the body, and the status with the body when it is not 200."""
    result = subprocess.run(["curl", "-sS", "--max-time", "60", "-w", "\n%{http_code}", *options,
                             url], capture_output=True, timeout=120)
    body, _, status = result.stdout.rpartition(b"\n")
    return body, None if status == b"200" else status.decode() + " " + body.decode(errors="replace")


def volume_by_web_link(doors):
    return volume_over_web(f"http://127.0.0.1:{doors.ports['http']}/?download&weblink="
                           f"{web_link(doors, 'volume.bin')}")


def volume_by_http(doors):
    return volume_over_web(f"http://127.0.0.1:{doors.ports['http']}/?download&filename=volume.bin",
                           "-b", f"UID={web_session(doors)}")


def volume_by_ftp(doors):
    ftp = ftp_login(doors, "alice")
    data = ftp.transfercmd("RETR volume.bin")
    body = read_data(data, VOLUME_FILE)
    data.close()
    try:
        ftp.voidresp()
        refusal = None
    except ftplib.error_temp as error:
        refusal = str(error)
    ftp.close()
    return body, refusal


WEB_REFUSAL = ("403 ", "the download volume it is counted against is used up")


@pytest.mark.parametrize("download, refusal", [
    (volume_by_web_link, WEB_REFUSAL),
    (volume_by_http, WEB_REFUSAL),
    (volume_by_ftp, ("426-", "Maximum download exceeded")),
], ids=["web link", "http", "ftp"])
@pytest.mark.parametrize("used", [0, VOLUME_KB * 1024], ids=["room left", "used up"])
def test_a_download_keeps_to_the_owners_download_volume(installation, download, refusal, used):
    doors = start_domain(installation, {"Enable_WebLink": 1},
                         [("alice", "RL", download_volume(used))])
    shutil.copy(ROOT / "site/webclient/notnow.html", installation.path("webclient"))
    payload = os.urandom(VOLUME_FILE)
    (doors.home / "volume.bin").write_bytes(payload)
    body, refused = download(doors)
    if used:
        # Refused before the first byte, and saying why.
        assert refused and payload[:4096] not in body, (refused, body[:200])
        assert refused.startswith(refusal[0]) and refusal[1] in refused, refused
    else:
        # A piece of the whole file, or of 4 MiB, went past the volume before its check.
        assert len(body) <= VOLUME_KB * 1024 + VOLUME_STRETCH, len(body)
        assert body == payload[:len(body)]


TINY_SIZE = 4000
TINY_BUDGET_KBPS = 20


def upload_link(doors):
    """An upload link of alice's to her home, as the web client's links page makes them."""
    link = hashlib.md5(f"{DOMAIN} alice upload".encode()).hexdigest()
    folder = doors.installation.path("Data/_UPLOADLINK")
    folder.mkdir(exist_ok=True)
    (folder / link).write_bytes(b"alice\r\n/\r\n-1\r\n")
    with sqlite3.connect(doors.installation.path("Data/bookmark_db")) as db:
        db.execute("insert into tulf_weblink (f_weblink, f_domain, f_username, f_is_uplink) "
                   "values (?, ?, 'alice', 1)", (link, DOMAIN))
    return link


@pytest.mark.parametrize("way", ["web session", "upload link"])
def test_small_web_uploads_keep_to_the_budget(installation, tmp_path, way):
    doors = start_domain(installation, {"Enable_UploadLink": 1,
                                        "Domain_Max_Upload_Speed": TINY_BUDGET_KBPS},
                         [("alice", "RWL", "")], site=True)
    server = f"http://127.0.0.1:{doors.ports['http']}"
    if way == "web session":
        target, page = f"{server}/upload.html", f"{server}/upload.html"
        common = ["-b", f"UID={web_session(doors)}"]
    else:
        link = upload_link(doors)
        target, page = f"{server}/upload.html?UID={link}", f"{server}/uploadlink.html?UID={link}"
        common = []
    command = ["curl", "-sS", "--max-time", "120"]
    payloads = [os.urandom(TINY_SIZE) for _ in range(SMALL_FILES)]
    for index, payload in enumerate(payloads):
        local = tmp_path / f"tiny{index:02d}.bin"
        local.write_bytes(payload)
        command += [*(["--next"] if index else []), *common, "-H", f"Referer: {page}",
                    "-F", f"files=@{local}", "-o", "/dev/null", "-w", "%{http_code}\n", target]
    started = time.monotonic()
    result = subprocess.run(command, capture_output=True, timeout=240)
    elapsed = time.monotonic() - started
    assert result.stdout.split() == [b"200"] * SMALL_FILES, result
    for index, payload in enumerate(payloads):
        assert (doors.home / f"tiny{index:02d}.bin").read_bytes() == payload
    rate = SMALL_FILES * TINY_SIZE / 1024 / elapsed
    # A file that came whole with the request's head was read before its upload was counted,
    # and was not paced at all.
    assert rate < 1.5 * TINY_BUDGET_KBPS, f"{rate:.0f} KB/s in {elapsed:.2f} s"


EDITOR_TEXT = 150_000


def test_the_web_editor_reads_a_file_within_the_download_budget(installation):
    doors = start_domain(installation, {}, [
        ("alice", "RWL", f"<MaxDownloadSpeedPerUser>{SMALL_BUDGET_KBPS}</MaxDownloadSpeedPerUser>")],
        site=True)
    text = ("Look both ways. " * (EDITOR_TEXT // 16 + 1))[:EDITOR_TEXT]
    (doors.home / "notes.txt").write_text(text)
    server = f"http://127.0.0.1:{doors.ports['http']}"
    cookies = str(installation.path("cookies.txt"))
    signed_in = subprocess.run(
        ["curl", "-sS", "-c", cookies, "-o", "/dev/null", "-w", "%{http_code}", "--data-urlencode",
         "username=alice", "--data-urlencode", f"password={PASSWORD}", f"{server}/login.html"],
        capture_output=True, timeout=60)
    assert signed_in.stdout == b"303", signed_in
    started = time.monotonic()
    read = subprocess.run(
        ["curl", "-sS", "-b", cookies, "-H", "X-Requested-With: script", "--data-urlencode",
         "action=read", "--data-urlencode", "path=/", "--data-urlencode", "name=notes.txt",
         f"{server}/api.html"], capture_output=True, timeout=60)
    elapsed = time.monotonic() - started
    answer = json.loads(read.stdout)
    assert answer["ok"] and answer["text"] == text, read.stdout[:200]
    rate = EDITOR_TEXT / 1024 / elapsed
    # The page's answer carried the file at the speed of the machine.
    assert rate < 1.5 * SMALL_BUDGET_KBPS, f"{rate:.0f} KB/s in {elapsed:.2f} s"


def volume_extra(period, last_reset):
    """An upload volume of 1 MB per period, full, last reset at last_reset."""
    return ("<EnableUploadLimit>1</EnableUploadLimit>"
            f"<MaxLimitUploadSize>{MB}</MaxLimitUploadSize>"
            f"<CurLimitUploadSize>{MB}</CurLimitUploadSize>"
            f"<LimitResetType>{period}</LimitResetType>"
            f"<LimitResetTime>{last_reset}</LimitResetTime>")


HOURLY, DAILY = 1, 2


@pytest.fixture
def volume_doors(installation):
    now = int(time.time())
    return start_domain(installation, {}, [
        # Upload-only accounts: nothing else they do would start a new period first.
        ("hourly", "W", volume_extra(HOURLY, now - 2 * 3600)),
        ("daily", "W", volume_extra(DAILY, now - 2 * 86400)),
        ("current", "W", volume_extra(HOURLY, now)),
    ])


def upload_by_ftp(doors, user, name, payload):
    ftp = ftp_login(doors, user)
    try:
        return ftp.storbinary(f"STOR {name}", io.BytesIO(payload))
    except ftplib.error_temp as refusal:
        return str(refusal)
    finally:
        ftp.close()


def upload_by_sftp(doors, user, name, payload):
    transport, client = sftp_client(doors, user)
    try:
        client.putfo(io.BytesIO(payload), f"/{name}", confirm=False)
        return "stored"
    except IOError as refusal:
        return str(refusal)
    finally:
        transport.close()


@pytest.mark.parametrize("user, upload, outcome", [
    ("hourly", upload_by_ftp, "226"),
    ("daily", upload_by_ftp, "226"),
    ("hourly", upload_by_sftp, "stored"),
    ("current", upload_by_ftp, "426"),
], ids=["hourly over ftp", "daily over ftp", "hourly over sftp", "same hour over ftp"])
def test_a_volume_full_in_an_earlier_period_takes_the_first_upload_of_the_next(
        volume_doors, user, upload, outcome):
    payload = os.urandom(4096)
    answer = upload(volume_doors, user, f"{user}.bin", payload)
    assert answer.startswith(outcome), answer
    if outcome != "426":
        assert (volume_doors.home / f"{user}.bin").read_bytes() == payload


def user_element(installation, user, element):
    text = installation.path(f"Data/{DOMAIN}/users/{user}.xml").read_text()
    found = re.search(rf"<{element}>(\d+)</{element}>", text)
    return int(found.group(1)) if found else 0


def test_an_ftp_upload_cut_by_a_reset_counts_what_it_stored(installation):
    doors = start_domain(installation, {}, [("alice", "RWL", "")])
    ftp = ftp_login(doors, "alice")
    # Sent at once, well inside the interval of the mid-way reports: only the end counts it.
    payload = os.urandom(300 * 1024)
    data = ftp.transfercmd("STOR cut.bin")
    data.sendall(payload)
    stored = doors.home / "cut.bin"
    assert wait_for(lambda: stored.exists() and stored.stat().st_size == len(payload))
    data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    data.close()
    with pytest.raises(ftplib.error_temp, match="^426"):
        ftp.voidresp()
    ftp.quit()
    installation.stop()
    assert user_element(installation, "alice", "TotalReceivedBytes") == len(payload)
