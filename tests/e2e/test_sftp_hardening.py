"""The SFTP service under hostile clients: a flood of silent sockets keeps no one from logging
in, and a fresh installation refuses the weak SSH algorithms a client may ask for."""

import select
import socket
import subprocess
import threading
import time

import paramiko
import pytest

from test_sftp import PASSWORD, sftp_server  # noqa: F401  (the fixture)


class SilentFlood(threading.Thread):
    """Holds `count` connections to the port that never send a byte, and opens a new one a
    little while after the server closes one, as a flooding client would."""

    def __init__(self, port, count, renew_after=2.0):
        super().__init__(daemon=True)
        self.port = port
        self.sockets = [None] * count
        self.reopen_at = [0.0] * count
        self.answered = [False] * count
        self.renew_after = renew_after
        self.stopping = threading.Event()
        self.established = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            now = time.monotonic()
            for index, sock in enumerate(self.sockets):
                if sock is None and now >= self.reopen_at[index]:
                    try:
                        sock = socket.create_connection(("127.0.0.1", self.port), timeout=5)
                        sock.setblocking(False)
                        self.sockets[index] = sock
                    except OSError:
                        self.reopen_at[index] = now + self.renew_after
            live = [sock for sock in self.sockets if sock is not None]
            readable = select.select(live, [], [], 0.05)[0] if live else []
            for sock in readable:
                index = self.sockets.index(sock)
                # The server's identification string, or the end of the connection.
                self.answered[index] = True
                try:
                    data = sock.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    sock.close()
                    self.sockets[index] = None
                    self.reopen_at[index] = time.monotonic() + self.renew_after
            if all(self.answered):
                self.established.set()
        for sock in self.sockets:
            if sock is not None:
                sock.close()

    def stop(self):
        self.stopping.set()
        self.join(timeout=10)


def sftp_login(port):
    transport = paramiko.Transport(("127.0.0.1", port))
    transport.banner_timeout = 5
    try:
        transport.connect(username="carol", password=PASSWORD)
        return paramiko.SFTPClient.from_transport(transport).normalize(".")
    except (paramiko.SSHException, EOFError, OSError):
        return None
    finally:
        transport.close()


def test_silent_sockets_keep_no_client_out(sftp_server):
    # More silent sockets from the client's own address than it may ever hold at once, the
    # case of an office behind one address.
    flood = SilentFlood(sftp_server.sftp_port, 64)
    flood.start()
    try:
        assert flood.established.wait(timeout=30), "the flood never got going"
        # Well within the time the silent sockets would otherwise hold their places.
        deadline = time.monotonic() + 20
        logged_in = None
        while logged_in is None and time.monotonic() < deadline:
            logged_in = sftp_login(sftp_server.sftp_port)
        assert logged_in == "/"
    finally:
        flood.stop()


WEAK_CHOICES = [
    ("key exchange group1", ["-oKexAlgorithms=diffie-hellman-group1-sha1"]),
    ("key exchange group14 with SHA-1", ["-oKexAlgorithms=diffie-hellman-group14-sha1"]),
    ("3DES", ["-oCiphers=3des-cbc"]),
    ("AES in CBC mode", ["-oCiphers=aes128-cbc"]),
    ("HMAC-SHA1", ["-oCiphers=aes256-ctr", "-oMACs=hmac-sha1"]),
]


def openssh_attempt(port, options):
    return subprocess.run(
        ["ssh", "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=20", "-p", str(port),
         *options, "carol@127.0.0.1", "true"],
        capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("options", [row[1] for row in WEAK_CHOICES],
                         ids=[row[0] for row in WEAK_CHOICES])
def test_fresh_installation_refuses_weak_algorithms(sftp_server, options):
    result = openssh_attempt(sftp_server.sftp_port, options)
    assert result.returncode != 0
    assert "Unable to negotiate" in result.stderr, result.stderr


def test_fresh_installation_still_negotiates_with_openssh(sftp_server):
    # Past the key exchange, the batch-mode client is refused only for want of a password.
    result = openssh_attempt(sftp_server.sftp_port, [])
    assert "Permission denied" in result.stderr, result.stderr
