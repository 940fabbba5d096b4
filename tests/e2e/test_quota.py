"""Disk quotas through the running daemon: a refused request books nothing, so what still fits is
still taken, and an upload that fails on a full disk books what it stored, in its quota, its
received bytes and its upload volume alike, with paramiko's and OpenSSH's clients, FTP and the
web client."""

import hashlib
import io
import os
import re
import subprocess

import paramiko
import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_web_client import HTTP, install_site

SFTP = 5
PASSWORD = "e2e-quota-secret"
MAX_QUOTA = 1024 * 1024


@pytest.fixture
def quota_server(installation):
    port = free_port()
    write_domain(installation, [(SFTP, port)], {})
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "dora", PASSWORD, home, "RWADLNMKFZU", digest=hashlib.sha256,
               extra=f"<EnableQuota>1</EnableQuota><MaxQuota>{MAX_QUOTA}</MaxQuota>"
                     "<CurrentQuota>0</CurrentQuota>")
    installation.start()
    port = installation.port(port)
    assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {port}."
                    in installation.logs("Domains/example"), timeout=60)
    installation.sftp_port = port
    installation.home = home
    return installation


def test_a_refused_resize_leaves_room_for_an_upload_that_fits(quota_server):
    transport = paramiko.Transport(("127.0.0.1", quota_server.sftp_port))
    try:
        transport.connect(username="dora", password=PASSWORD)
        client = paramiko.SFTPClient.from_transport(transport)
        with client.open("/big.bin", "w") as remote:
            with pytest.raises(IOError):
                remote.truncate(10 * MAX_QUOTA)
        # Large enough that the server books it while the upload runs, not only at its end.
        payload = os.urandom(MAX_QUOTA // 2)
        with client.open("/fits.bin", "w") as remote:
            remote.write(payload)
    finally:
        transport.close()
    assert (quota_server.home / "fits.bin").read_bytes() == payload


# A quota far above a home on a small disk: an upload fails on the full disk, not at the quota.
DISK = 2 * 1024 * 1024
UPLOAD = 5 * 1024 * 1024
ROOMY_QUOTA = 100 * 1024 * 1024


@pytest.fixture
def quota_on_full_disk(installation):
    home = installation.path("home")
    home.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK},mode=0755", "tmpfs",
                              str(home)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {mounted.stderr.strip()}")
    try:
        ports = {"sftp": free_port(), "ftp": free_port(), "http": free_port()}
        write_domain(installation, [(SFTP, ports["sftp"]), (FTP, ports["ftp"]),
                                    (HTTP, ports["http"])], {})
        write_user(installation, "dora", PASSWORD, home, "RWADLNMKFZU", digest=hashlib.sha256,
                   extra=f"<EnableQuota>1</EnableQuota><MaxQuota>{ROOMY_QUOTA}</MaxQuota>"
                         "<CurrentQuota>0</CurrentQuota><EnableUploadLimit>1</EnableUploadLimit>"
                         f"<MaxLimitUploadSize>{ROOMY_QUOTA}</MaxLimitUploadSize>")
        install_site(installation)
        installation.start()
        installation.follow(ports)
        for word, name in (("SFTP(SSH)", "sftp"), ("HTTP", "http")):
            assert wait_for(lambda: f"{word} server starts listening on port {ports[name]}."
                            in installation.logs("Domains/example"), timeout=60)
        installation.ports = ports
        installation.home = home
        yield installation
    finally:
        installation.stop()
        subprocess.run(["umount", "-l", str(home)], capture_output=True)


def booked(server):
    """The quota, received bytes and upload volume the account store holds for dora."""
    text = server.path(f"Data/{DOMAIN}/users/dora.xml").read_text()
    found = {name: re.search(rf"<{name}>(\d+)</{name}>", text)
             for name in ("CurrentQuota", "TotalReceivedBytes", "CurLimitUploadSize")}
    return {name: int(match.group(1)) if match else 0 for name, match in found.items()}


def all_of(size):
    return {"CurrentQuota": size, "TotalReceivedBytes": size, "CurLimitUploadSize": size}


def upload_by_paramiko(server, payload, tmp_path):
    transport = paramiko.Transport(("127.0.0.1", server.ports["sftp"]))
    try:
        transport.connect(username="dora", password=PASSWORD)
        client = paramiko.SFTPClient.from_transport(transport)
        # putfo sends its writes pipelined, without waiting for each one's answer.
        with pytest.raises(IOError):
            client.putfo(io.BytesIO(payload), "/big.bin")
    finally:
        transport.close()


def upload_by_openssh(server, payload, tmp_path):
    source = tmp_path / "big.bin"
    source.write_bytes(payload)
    result = subprocess.run(
        ["sshpass", "-p", PASSWORD, "sftp", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=no", "-P",
         str(server.ports["sftp"]), "-b", "-", "dora@127.0.0.1"],
        input=f"put {source} /big.bin\n", capture_output=True, text=True, timeout=60)
    assert result.returncode != 0, result.stdout


# The quota holds what the failed upload left on the disk, however the client pipelines its
# writes after the failure, and the failure is logged once.
@pytest.mark.parametrize("upload", [upload_by_paramiko, upload_by_openssh],
                         ids=["paramiko", "openssh"])
def test_an_upload_that_fills_the_disk_books_what_it_stored(quota_on_full_disk, upload, tmp_path):
    server = quota_on_full_disk
    upload(server, bytes((index * 7) % 251 for index in range(UPLOAD)), tmp_path)
    log = "Domains/example"
    assert wait_for(lambda: "Closed session, disconnected from" in server.logs(log), timeout=30)
    kept = (server.home / "big.bin").stat().st_size
    assert 0 < kept <= DISK
    wait_for(lambda: booked(server) == all_of(kept), timeout=20)
    assert booked(server) == all_of(kept)
    assert server.logs(log).count("write failed: no space left on the server's disk.") == 1


# The server reads ahead of the disk: what arrived after the disk filled up was booked as it came
# and is given back once the upload ends.
def test_an_ftp_upload_that_fills_the_disk_books_what_it_stored(quota_on_full_disk):
    from test_full_disk import ftp_upload_onto_full_disk

    server = quota_on_full_disk
    ftp_upload_onto_full_disk(server.ports["ftp"], "dora", PASSWORD)
    kept = (server.home / "big.bin").stat().st_size
    assert 0 < kept <= DISK
    wait_for(lambda: booked(server) == all_of(kept), timeout=20)
    assert booked(server) == all_of(kept)


# A signed-in user's web upload keeps what reached the disk for a resume, and books it.
def test_a_web_upload_that_fills_the_disk_books_what_it_stored(quota_on_full_disk, tmp_path):
    server = quota_on_full_disk
    sid = hashlib.sha256(os.urandom(16)).hexdigest()
    server.path(f"session/{sid}.lua").write_text(
        "_SESSION['username']=[[dora]]\n_SESSION['currentpath']=[[/]]\n")
    local = tmp_path / "big.bin"
    local.write_bytes(bytes((index * 7) % 251 for index in range(UPLOAD)))
    page = f"http://127.0.0.1:{server.ports['http']}/upload.html"
    result = subprocess.run(["curl", "-sS", "--max-time", "60", "-b", f"UID={sid}",
                             "-F", f"files=@{local}", "-H", f"Referer: {page}",
                             "-o", "/dev/null", "-w", "%{http_code}", page],
                            capture_output=True, text=True)
    assert result.stdout == "507", result
    kept = (server.home / "big.bin").stat().st_size
    assert 0 < kept <= DISK
    wait_for(lambda: booked(server) == all_of(kept), timeout=20)
    assert booked(server) == all_of(kept)
