"""Downloads, listings and uploads through the running daemon's data connections with real clients:
curl (passive, active, explicit and implicit TLS, resume), lftp with MODE Z, ftplib (MLSD, ABOR,
file and file-time commands, SITE), and the passive address the domain announces."""

import ftplib
import io
import json
import os
import re
import socket
import struct
import subprocess
import sys
import time
import zipfile
import zlib
from pathlib import Path

import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, FTPS, write_domain, write_user

SIZE = 9 * 1024 * 1024 + 517
SLOW_KBPS = 200


def write_users(installation, users):
    """users: (name, password, home, rights letters, extra elements) rows."""
    for name, password, home, rights, extra in users:
        write_user(installation, name, password, home, rights, extra=extra)


class Site:
    def __init__(self, installation, ports, home):
        self.installation = installation
        self.ports = ports
        self.home = home
        self.payload = os.urandom(SIZE)
        (home / "data.bin").write_bytes(self.payload)

    def url(self, path="", user="alice:wonderland", scheme="ftp", port=None):
        port = port or self.ports["ftp"]
        return f"{scheme}://{user}@127.0.0.1:{port}/{path}"

    def login(self, user="alice", password="wonderland"):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", self.ports["ftp"], timeout=20)
        ftp.login(user, password)
        return ftp

    def domain_log(self):
        return self.installation.logs(f"Domains/{DOMAIN}")


@pytest.fixture
def site(installation):
    """A domain with FTP and implicit FTPS, MODE Z on, FXP off; alice may do everything, reader
    may read and list, slow downloads at a capped speed."""
    ports = {"ftp": free_port(), "ftps": free_port()}
    installation.path("Data/settings.xml").write_text(
        '<?xml version="1.0" ?>\n<TulmFtpServer><EnableChmod>1</EnableChmod>'
        "<EnableMFMT>1</EnableMFMT></TulmFtpServer>\n")
    write_domain(installation, [(FTP, ports["ftp"]), (FTPS, ports["ftps"])],
                 {"Enable_Mode_Z_support": 1, "Enable_FXP": 0, "LIST_TIME_GMT": 1})
    home = installation.path("home")
    home.mkdir()
    write_users(installation, [
        ("alice", "wonderland", home, "RWADLNMKFZU", ""),
        ("reader", "glasses", home, "RL", ""),
        ("slow", "snail", home, "RL",
         f"<MaxDownloadSpeedPerSession>{SLOW_KBPS}</MaxDownloadSpeedPerSession>"),
    ])
    installation.start()
    installation.follow(ports)
    for word, port in (("FTP", ports["ftp"]), ("FTPS", ports["ftps"])):
        assert wait_for(lambda: f"{word} server starts listening on port {port}."
                        in installation.logs(f"Domains/{DOMAIN}"))
    return Site(installation, ports, home)


def curl(*args, data=None):
    result = subprocess.run(["curl", "-sS", "--max-time", "60", *args], input=data,
                            capture_output=True, timeout=90)
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return result.stdout


@pytest.mark.parametrize("name,options", [
    ("passive", []),
    ("active", ["-P", "-"]),
    ("explicit TLS with PROT P", ["--ssl-reqd", "-k"]),
])
def test_curl_lists_and_downloads(site, name, options):
    assert curl(*options, site.url("data.bin")) == site.payload
    listing = curl(*options, site.url()).decode()
    assert "data.bin" in listing and str(SIZE) in listing
    assert curl(*options, "--list-only", site.url()).decode().split() == ["data.bin"]


def test_curl_downloads_over_implicit_tls(site):
    url = site.url("data.bin", scheme="ftps", port=site.ports["ftps"])
    assert curl("-k", url) == site.payload


def test_curl_resumes_a_download(site, tmp_path):
    target = tmp_path / "part.bin"
    target.write_bytes(site.payload[:1000003])
    curl("-C", "-", "-o", str(target), site.url("data.bin"))
    assert target.read_bytes() == site.payload


def test_lftp_downloads_with_mode_z(site, tmp_path):
    target = tmp_path / "z.bin"
    script = (f"set ftp:use-mode-z true; set ftp:ssl-allow no; set net:max-retries 1; "
              f"open -u alice,wonderland -p {site.ports['ftp']} 127.0.0.1; "
              f"get data.bin -o {target}")
    result = subprocess.run(["lftp", "-d", "-c", script], capture_output=True, text=True,
                            timeout=90)
    assert result.returncode == 0, result.stderr
    assert target.read_bytes() == site.payload
    # The debug trace shows the exchange: the server took MODE Z before the download.
    assert "---> MODE Z" in result.stderr
    assert "<--- 200" in result.stderr.split("---> MODE Z", 1)[1].splitlines()[1]


def test_mlsd_returns_the_facts(site):
    (site.home / "sub").mkdir()
    ftp = site.login()
    entries = dict(ftp.mlsd())
    ftp.quit()
    assert entries["data.bin"]["type"] == "file"
    assert entries["data.bin"]["size"] == str(SIZE)
    assert entries["sub"]["type"] == "dir"
    assert len(entries["data.bin"]["modify"]) >= 14


def listing_over_ftplib(site, verb, compressed):
    """The raw bytes of one listing of "many" through a passive data connection."""
    ftp = site.login()
    if compressed:
        ftp.voidcmd("MODE Z")
    ftp.cwd("many")
    data = ftp.transfercmd(verb)
    received = b""
    while chunk := data.recv(65536):
        received += chunk
    data.close()
    ftp.voidresp()
    ftp.quit()
    return zlib.decompress(received) if compressed else received


@pytest.mark.parametrize("how", ["passive", "active", "TLS", "MODE Z"])
def test_listings_larger_than_a_buffer_arrive_whole(site, how):
    # Well past the transfer buffer, so each listing goes out in many pieces.
    folder = site.home / "many"
    folder.mkdir()
    names = {"entry %05d with a long name to fill the buffer.txt" % i for i in range(3000)}
    for name in names:
        (folder / name).write_bytes(b"x" * (len(name) % 11))
    if how == "MODE Z":
        texts = {verb: listing_over_ftplib(site, verb, True).decode() for verb in
                 ("LIST", "NLST", "MLSD")}
    else:
        options = {"passive": [], "active": ["-P", "-"], "TLS": ["--ssl-reqd", "-k"]}[how]
        texts = {"LIST": curl(*options, site.url("many/")).decode(),
                 "NLST": curl(*options, "--list-only", site.url("many/")).decode(),
                 "MLSD": listing_over_ftplib(site, "MLSD", False).decode()}
    # curl turns the line ends of an ASCII listing into its own.
    lines = {verb: text.splitlines() for verb, text in texts.items()}
    assert set(lines["NLST"]) == names and len(lines["NLST"]) == len(names)
    list_line = re.compile(r"\S+ +\d+ +\S+ +\S+ +(\d+) +\w{3} +\d+ +[\d:]+ (.*)")
    sizes = dict(list_line.fullmatch(line).group(2, 1) for line in lines["LIST"])
    assert len(lines["LIST"]) == len(names)
    assert sizes == {name: str(len(name) % 11) for name in names}
    assert texts["MLSD"].endswith("\r\n") and len(lines["MLSD"]) == len(names)
    facts = dict(line.split("; ", 1)[::-1] for line in lines["MLSD"])
    assert set(facts) == names
    assert all(f"size={len(name) % 11}" in facts[name] for name in names)


def test_abor_stops_a_running_download(site):
    ftp = site.login("slow", "snail")
    ftp.voidcmd("TYPE I")
    data = ftp.transfercmd("RETR data.bin")
    assert data.recv(4096)
    ftp.sock.sendall(b"ABOR\r\n")
    assert ftp.getline().startswith("426")
    assert ftp.getline().startswith("226")
    data.close()
    # The session goes on.
    assert ftp.voidcmd("NOOP").startswith("200")
    ftp.quit()


def test_a_speed_cap_holds_a_download_near_its_rate(site):
    ftp = site.login("slow", "snail")
    ftp.voidcmd("TYPE I")
    size = 0
    started = time.monotonic()
    with ftp.transfercmd("RETR data.bin") as data:
        while size < 1024 * 1024:
            chunk = data.recv(65536)
            if not chunk:
                break
            size += len(chunk)
    elapsed = time.monotonic() - started
    ftp.close()
    # Only a lower bound: a slow machine may take longer, never much less.
    assert size / 1024 / elapsed < SLOW_KBPS * 1.5


def test_pasv_and_epsv_keep_type_and_rest(site):
    ftp = site.login()
    ftp.voidcmd("TYPE I")
    ftp.sendcmd("REST 10")
    reply = ftp.sendcmd("PASV")
    assert reply.startswith("227") and "127,0,0,1" in reply
    with ftp.transfercmd("RETR data.bin") as data:
        received = b""
        while chunk := data.recv(65536):
            received += chunk
    assert ftp.voidresp().startswith("226")
    assert received == site.payload[10:]
    assert ftp.sendcmd("EPSV").startswith("229")
    ftp.quit()


def test_rest_past_the_end_is_refused(site):
    ftp = site.login()
    ftp.voidcmd("TYPE I")
    ftp.sendcmd(f"REST {SIZE + 1}")
    with pytest.raises(ftplib.error_perm, match="^554"):
        ftp.transfercmd("RETR data.bin")
    assert ftp.voidcmd("NOOP").startswith("200")
    ftp.quit()


@pytest.mark.parametrize("name,options", [
    ("plain", []),
    ("explicit TLS with PROT P", ["--ssl-reqd", "-k"]),
])
def test_curl_uploads_into_new_folders(site, tmp_path, name, options):
    source = tmp_path / "up.bin"
    source.write_bytes(site.payload[:700001])
    curl(*options, "--ftp-create-dirs", "-T", str(source), site.url("new/dir/up.bin"))
    assert (site.home / "new/dir/up.bin").read_bytes() == source.read_bytes()
    assert curl(*options, site.url("new/dir/up.bin")) == source.read_bytes()


@pytest.mark.parametrize("client", ["curl", "lftp", "ftplib"])
def test_large_tls_uploads_arrive_whole(site, tmp_path, client):
    # Three TLS stacks (OpenSSL, GnuTLS, Python's ssl): the server reads records both as they
    # arrive and from what is already waiting, and ends on the client's close.
    source = tmp_path / "big.bin"
    source.write_bytes(site.payload)
    if client == "curl":
        curl("--ssl-reqd", "-k", "-T", str(source), site.url("tls-big.bin"))
    elif client == "lftp":
        script = (f"set ftp:ssl-force true; set ftp:ssl-protect-data true; "
                  f"set ssl:verify-certificate no; set net:max-retries 1; "
                  f"open -u alice,wonderland -p {site.ports['ftp']} 127.0.0.1; "
                  f"put {source} -o tls-big.bin")
        result = subprocess.run(["lftp", "-c", script], capture_output=True, text=True,
                                timeout=120)
        assert result.returncode == 0, result.stderr
    else:
        import ssl
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        ftp = ftplib.FTP_TLS(context=context)
        ftp.connect("127.0.0.1", site.ports["ftp"], timeout=60)
        ftp.login("alice", "wonderland")
        ftp.prot_p()
        with open(source, "rb") as data:
            ftp.storbinary("STOR tls-big.bin", data, blocksize=256 * 1024)
        ftp.quit()
    assert (site.home / "tls-big.bin").read_bytes() == site.payload


def test_curl_resumes_an_upload(site, tmp_path):
    source = tmp_path / "whole.bin"
    source.write_bytes(site.payload)
    (site.home / "resumed.bin").write_bytes(site.payload[:1234567])
    curl("-C", "-", "-T", str(source), site.url("resumed.bin"))
    assert (site.home / "resumed.bin").read_bytes() == site.payload


def test_a_reset_during_an_upload_is_no_complete_upload(site):
    ftp = site.login()
    ftp.voidcmd("TYPE I")
    data = ftp.transfercmd("STOR broken.bin")
    data.sendall(b"x" * 200000)
    time.sleep(0.3)
    # Linger 0 turns the close into a reset.
    data.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    data.close()
    reply = ftp.getline()
    assert reply.startswith("426"), reply
    assert ftp.voidcmd("NOOP").startswith("200")
    ftp.quit()


def test_file_commands_with_ftplib(site):
    ftp = site.login()
    ftp.storbinary("STOR a.txt", io.BytesIO(b"hello world\n"))
    assert ftp.size("a.txt") == 12
    ftp.rename("a.txt", "b.txt")
    assert (site.home / "b.txt").exists() and not (site.home / "a.txt").exists()
    assert ftp.sendcmd("MFMT 20200102030405 b.txt").startswith("213")
    assert ftp.sendcmd("MDTM b.txt") == "213 20200102030405"
    crc = ftp.sendcmd("XCRC b.txt")
    assert crc.startswith("250") and f"{zlib.crc32(b'hello world' + bytes([10])):08X}" in crc.upper()
    ftp.delete("b.txt")
    assert not (site.home / "b.txt").exists()
    ftp.quit()


def test_site_zip_and_unzip(site):
    (site.home / "pack").mkdir()
    (site.home / "pack/one.txt").write_text("one")
    (site.home / "two.txt").write_text("two")
    ftp = site.login()
    assert ftp.sendcmd("SITE ZIP arc.zip pack||two.txt").startswith("200")
    listing = subprocess.run(["unzip", "-l", str(site.home / "arc.zip")], capture_output=True,
                             text=True, check=True).stdout
    assert "pack/one.txt" in listing and "two.txt" in listing
    assert ftp.sendcmd("SITE UZIP arc.zip").startswith("200")
    unpacked = [p for p in site.home.rglob("one.txt") if "pack" in p.parts and p.parent != site.home / "pack"]
    assert unpacked and unpacked[0].read_text() == "one"
    ftp.quit()


@pytest.mark.parametrize("name", ["../x", "/tmp/tulf-absolute-x"])
def test_site_unzip_refuses_names_outside_the_folder(site, name):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("fine.txt", "fine")
        archive.writestr(zipfile.ZipInfo(name), "escape")
    (site.home / "evil.zip").write_bytes(buffer.getvalue())
    ftp = site.login()
    with pytest.raises(ftplib.error_perm):
        ftp.sendcmd("SITE UZIP evil.zip")
    ftp.quit()
    assert not (site.home.parent / "x").exists()
    assert not Path("/tmp/tulf-absolute-x").exists()


def test_site_chmod_needs_the_write_right(site):
    target = site.home / "data.bin"
    before = target.stat().st_mode & 0o777
    ftp = site.login("reader", "glasses")
    with pytest.raises(ftplib.error_perm):
        ftp.sendcmd("SITE CHMOD 777 data.bin")
    ftp.quit()
    assert target.stat().st_mode & 0o777 == before
    ftp = site.login()
    assert ftp.sendcmd("SITE CHMOD 640 data.bin").startswith("200")
    ftp.quit()
    assert target.stat().st_mode & 0o777 == 0o640


def start_address_service(tmp_path, answer):
    log = tmp_path / "requests.log"
    process = subprocess.Popen(
        [sys.executable, str(Path(__file__).with_name("address_service_standin.py")),
         "--log", str(log), "--answers", json.dumps([{"status": "HTTP/1.1 200 OK", "body": answer}])],
        stdout=subprocess.PIPE, text=True)
    port = None
    for line in process.stdout:
        if line.startswith("PORT "):
            port = int(line.split()[1])
        if line.strip() == "READY":
            break
    return process, port


@pytest.mark.parametrize("name,passive_type,expected", [
    ("fixed text", 1, "203,0,113,9"),
    ("web lookup", 2, "198,51,100,23"),
    ("resolved name", 3, "127,0,0,1"),
])
def test_pasv_announces_the_configured_address(installation, tmp_path, name, passive_type,
                                                expected):
    service = None
    # Loopback clients count as LAN clients, which would be given the local address.
    options = {"Passive_Type": passive_type, "Pasv_Ip_Refresh_Interval": 60,
               "Use_LANIP_For_LAN_Client_Passive": 0}
    if passive_type == 1:
        options["Fixed_Ip"] = "203.0.113.9"
    elif passive_type == 2:
        service, service_port = start_address_service(tmp_path, "Your IP is 198.51.100.23 today")
        options["Web_Ip"] = f"http://127.0.0.1:{service_port}/w/getIP.php"
    else:
        options["DNS_Ip"] = "localhost"
    try:
        port = free_port()
        write_domain(installation, [(FTP, port)], options)
        home = installation.path("home")
        home.mkdir()
        write_users(installation, [("alice", "wonderland", home, "RL", "")])
        installation.start()
        port = installation.port(port)
        assert wait_for(lambda: f"FTP server starts listening on port {port}."
                        in installation.logs(f"Domains/{DOMAIN}"))
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", port, timeout=10)
        ftp.login("alice", "wonderland")
        replies = []

        def announced():
            replies.append(ftp.sendcmd("PASV"))
            return expected in replies[-1]
        assert wait_for(announced, timeout=10, interval=0.5), replies[-1:]
        ftp.close()
    finally:
        if service:
            service.terminate()
            service.wait(timeout=10)


def test_every_upload_and_deletion_of_a_mirror_is_logged(site, tmp_path):
    """lftp mirrors a folder of small files up and deletes them: the lines of the other commands
    are paced, but each upload and deletion is logged with its reply."""
    count = 1500
    source = tmp_path / "many"
    source.mkdir()
    for n in range(count):
        (source / f"f{n:04d}.txt").write_bytes(b"x")
    log = site.installation.path(f"Log/Domains/{DOMAIN}")
    sizes = site.installation.log_sizes()
    script = (f"set ftp:ssl-allow no; set net:max-retries 1; "
              f"open -u alice,wonderland -p {site.ports['ftp']} 127.0.0.1; "
              f"mirror -R {source} many; cd many; mrm *")
    result = subprocess.run(["lftp", "-c", script], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert not any((site.home / "many").iterdir())

    def added():
        return site.installation.logs_since(sizes)
    assert wait_for(lambda: "Closed session, disconnected from" in added(), timeout=60), log
    text = added()
    assert len(re.findall(r"\) STOR f\d{4}\.txt\r\n", text)) == count
    assert len(re.findall(r"\) DELE f\d{4}\.txt\r\n", text)) == count
    assert text.count("250 File deleted successfully") == count
    assert text.count("226 File received ok.") == count
