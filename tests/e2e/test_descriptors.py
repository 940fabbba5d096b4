"""Open files under a greedy account: the daemon raises its soft open-file limit to the hard one
at start, and an account that opens SFTP handles without end in many sessions is stopped at its
share, so that the listeners still accept and other users log in and transfer."""

import ftplib
import io
import os
import re
import resource
import subprocess
import tempfile
from pathlib import Path

import paramiko
import pytest

from conftest import DAEMON, free_port, wait_for
from test_ftp_control import FTP, write_domain, write_user

SFTP = 5
SOFT, HARD = 256, 1024
SESSIONS = 40
HANDLES_PER_SESSION = 500


def start_with_open_file_limit(installation, soft, hard):
    """Starts the daemon as the conftest does, with the given open-file limits."""
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    with tempfile.TemporaryFile(mode="w+") as output:
        result = subprocess.run([str(DAEMON)], cwd=installation.root, stdout=output,
                                stderr=subprocess.STDOUT, timeout=30, preexec_fn=limit)
        output.seek(0)
        assert result.returncode == 0, output.read()
    installation.pid = wait_for(installation.read_pid)
    assert installation.pid, "the daemon wrote no pid file"
    assert wait_for(lambda: installation.log_contains("System", "Tulm FTP Server started."))


def open_file_limits(pid):
    text = Path(f"/proc/{pid}/limits").read_text()
    match = re.search(r"^Max open files\s+(\d+)\s+(\d+)", text, re.MULTILINE)
    return int(match.group(1)), int(match.group(2))


def sftp_session(port, user, password):
    transport = paramiko.Transport(("127.0.0.1", port))
    transport.connect(username=user, password=password)
    return transport, paramiko.SFTPClient.from_transport(transport)


@pytest.fixture
def site(installation):
    if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < HARD:
        pytest.skip("the hard open-file limit is below the test's")
    ports = {"ftp": free_port(), "sftp": free_port()}
    write_domain(installation, [(FTP, ports["ftp"]), (SFTP, ports["sftp"])], {})
    home = installation.path("home")
    home.mkdir()
    (home / "file.bin").write_bytes(os.urandom(64 * 1024))
    write_user(installation, "mallory", "greedy", home, "RL")
    write_user(installation, "alice", "wonderland", home, "RL")
    start_with_open_file_limit(installation, SOFT, HARD)
    assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {ports['sftp']}."
                    in installation.logs("Domains/example"), timeout=60)
    assert wait_for(lambda: f"FTP server starts listening on port {ports['ftp']}."
                    in installation.logs("Domains/example"))
    installation.ports = ports
    installation.home = home
    return installation


def test_a_greedy_account_cannot_starve_the_accepts(site):
    assert open_file_limits(site.pid) == (HARD, HARD)

    transports = []
    # Kept referenced: paramiko closes a file it collects.
    handles = []
    refused = False
    try:
        for _ in range(SESSIONS):
            transport, client = sftp_session(site.ports["sftp"], "mallory", "greedy")
            transports.append(transport)
            for _ in range(HANDLES_PER_SESSION):
                try:
                    handles.append(client.open("/file.bin", "r"))
                except IOError:
                    refused = True
                    break
        assert refused, "the account was never refused a handle"
        assert len(handles) < HARD // 2

        # The listeners still accept: another account logs in and downloads over both protocols.
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", site.ports["ftp"], timeout=20)
        ftp.login("alice", "wonderland")
        received = io.BytesIO()
        ftp.retrbinary("RETR file.bin", received.write)
        assert received.getvalue() == (site.home / "file.bin").read_bytes()
        ftp.quit()

        transport, client = sftp_session(site.ports["sftp"], "alice", "wonderland")
        transports.append(transport)
        with client.open("/file.bin", "r") as remote:
            assert remote.read() == (site.home / "file.bin").read_bytes()

        # The greedy account itself still logs in, but opens nothing more, over FTP either.
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", site.ports["ftp"], timeout=20)
        ftp.login("mallory", "greedy")
        with pytest.raises(ftplib.error_perm, match="^550"):
            ftp.retrbinary("RETR file.bin", lambda _: None)
        ftp.quit()
    finally:
        for transport in transports:
            transport.close()
