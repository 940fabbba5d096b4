"""Disk quotas through the running daemon with paramiko: a refused request books nothing, so
what still fits is still taken."""

import hashlib
import os

import paramiko
import pytest

from conftest import free_port, wait_for
from test_ftp_control import write_domain, write_user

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
