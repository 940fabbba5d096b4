"""SFTP against the running daemon: OpenSSH's sftp (through sshpass) and paramiko log in with a
password, transfer a file both ways and see the same bytes; a wrong password is refused."""

import hashlib
import os
import random
import socket
import struct
import subprocess
import threading
import time

import paramiko
import pytest

from conftest import free_port, wait_for
from test_ftp_control import write_domain, write_user

SFTP = 5
PASSWORD = "e2e-sftp-secret"


@pytest.fixture
def sftp_server(installation):
    return start_sftp_server(installation)


def start_sftp_server(installation, options=None, user_extra=""):
    """A domain with an SFTP port and the domain options given, and carol with every right (and
    the further user elements in user_extra)."""
    port = free_port()
    write_domain(installation, [(SFTP, port)], options or {})
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "carol", PASSWORD, home, "RWADLNMKFZU", digest=hashlib.sha256,
               extra=user_extra)
    installation.start()
    port = installation.port(port)
    # The listener opens once the domain's host keys exist (made at the first start).
    assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {port}."
                    in installation.logs("Domains/example"), timeout=60)
    installation.sftp_port = port
    installation.home = home
    return installation


def openssh_sftp(server, password, commands):
    return subprocess.run(
        ["sshpass", "-p", password, "sftp", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=no", "-P",
         str(server.sftp_port), "-b", "-", "carol@127.0.0.1"],
        input=commands, capture_output=True, text=True, timeout=60)


def test_a_key_file_names_the_kinds_of_lines_it_skips(installation, tmp_path):
    """An RSA key signs dora in beside an Ed25519 line of her key file, and the domain log names
    the kind that was skipped."""
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                    str(tmp_path / "id_ed25519")], check=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f",
                    str(tmp_path / "id_rsa")], check=True)
    ed25519 = paramiko.Ed25519Key.from_private_key_file(str(tmp_path / "id_ed25519"))
    rsa = paramiko.RSAKey.from_private_key_file(str(tmp_path / "id_rsa"))
    key_file = tmp_path / "authorized_keys"
    key_file.write_text(f"ssh-ed25519 {ed25519.get_base64()} laptop\n"
                        f"ssh-rsa {rsa.get_base64()} desk\n")
    dora = tmp_path / "dora"
    dora.mkdir()
    write_user(installation, "dora", PASSWORD, dora, "RL", digest=hashlib.sha256,
               extra="<EnableSSHPublicKeyAuth>1</EnableSSHPublicKeyAuth>"
                     f"<SSHPublicKeyPath>{key_file}</SSHPublicKeyPath>"
                     "<SSHAuthMethod>0</SSHAuthMethod>")
    server = start_sftp_server(installation)
    transport = paramiko.Transport(("127.0.0.1", server.sftp_port))
    try:
        transport.connect()
        transport.auth_publickey("dora", rsa)
        assert transport.is_authenticated()
    finally:
        transport.close()
    assert wait_for(lambda: f"Lines of the public key file '{key_file}' of user dora were skipped "
                    "(ssh-ed25519); only its RSA and DSA keys (ssh-rsa, ssh-dss) sign the user in."
                    in server.logs("Domains/example"), timeout=30)


def test_openssh_sftp_transfers_both_ways(sftp_server, tmp_path):
    payload = os.urandom(3 * 1024 * 1024 + 17)
    source = tmp_path / "up.bin"
    source.write_bytes(payload)
    result = openssh_sftp(sftp_server, PASSWORD,
                          f"pwd\nput {source} /up.bin\nget /up.bin {tmp_path / 'down.bin'}\n")
    assert result.returncode == 0, result.stderr
    assert 'Remote working directory: /' in result.stdout
    assert (sftp_server.home / "up.bin").read_bytes() == payload
    assert (tmp_path / "down.bin").read_bytes() == payload


def test_wrong_password_is_refused(sftp_server):
    result = openssh_sftp(sftp_server, "not-the-password", "pwd\n")
    assert result.returncode != 0


def test_paramiko_speaks_version_3(sftp_server):
    transport = paramiko.Transport(("127.0.0.1", sftp_server.sftp_port))
    try:
        transport.connect(username="carol", password=PASSWORD)
        client = paramiko.SFTPClient.from_transport(transport)
        assert client.normalize(".") == "/"
        with client.open("/note.txt", "w") as remote:
            remote.write(b"written by paramiko")
        assert (sftp_server.home / "note.txt").read_bytes() == b"written by paramiko"
    finally:
        transport.close()


@pytest.mark.parametrize("switch", [0, 1])
def test_ssh_command_and_response_lines_follow_their_file_switches(installation, switch):
    """The file switches of the SSH command and response categories decide whether SFTP
    request and reply lines reach the domain's log file."""
    port = free_port()
    write_domain(installation, [(SFTP, port)], {"SSH_Command_Log_File_Enable": switch,
                                                "SSH_Response_Log_File_Enable": switch})
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "carol", PASSWORD, home, "RWADLNMKFZU", digest=hashlib.sha256)
    installation.start()
    port = installation.port(port)
    assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {port}."
                    in installation.logs("Domains/example"), timeout=60)
    transport = paramiko.Transport(("127.0.0.1", port))
    try:
        transport.connect(username="carol", password=PASSWORD)
        client = paramiko.SFTPClient.from_transport(transport)
        client.normalize(".")
        with client.open("/note.txt", "w") as remote:
            remote.write(b"logged or not")
        client.listdir("/")
    finally:
        transport.close()
    # The session's end is written after its requests: once it is in the file, they are too.
    assert wait_for(lambda: "Closed session, disconnected from"
                    in installation.logs("Domains/example"), timeout=30)
    text = installation.logs("Domains/example")
    for category in ("[07]", "[08]"):
        assert (category in text) == bool(switch), text


def rclone(server, *arguments):
    obscured = subprocess.run(["rclone", "obscure", PASSWORD], capture_output=True, text=True,
                              check=True).stdout.strip()
    remote = (f":sftp,host=127.0.0.1,port={server.sftp_port},user=carol,pass={obscured},"
              "set_modtime=false:")
    # A client that waits on an unanswered channel hangs for minutes: the time-out catches it.
    return subprocess.run(["rclone", "--config", "/dev/null", "--contimeout", "20s",
                           "--low-level-retries", "1", "--retries", "1", *arguments[:-1],
                           remote + arguments[-1]],
                          capture_output=True, text=True, timeout=120)


def test_rclone_lists_copies_and_checks_a_new_remote(sftp_server, tmp_path):
    source = tmp_path / "tree"
    (source / "sub").mkdir(parents=True)
    (source / "a.txt").write_bytes(b"alpha")
    (source / "sub" / "b.bin").write_bytes(os.urandom(300 * 1024))
    (sftp_server.home / "existing").mkdir()

    listing = rclone(sftp_server, "lsd", "/")
    assert listing.returncode == 0, listing.stderr
    assert "existing" in listing.stdout
    copy = rclone(sftp_server, "copy", str(source), "/copied")
    assert copy.returncode == 0, copy.stderr
    check = rclone(sftp_server, "check", str(source), "/copied")
    assert check.returncode == 0, check.stderr
    assert (sftp_server.home / "copied" / "sub" / "b.bin").read_bytes() == \
        (source / "sub" / "b.bin").read_bytes()


def test_every_upload_and_deletion_of_a_batch_is_logged(sftp_server, tmp_path):
    """A client moves files as fast as it can: the lines of its requests are paced, but each
    finished upload and deletion is logged."""
    count = 1500
    source = tmp_path / "many"
    source.mkdir()
    for n in range(count):
        (source / f"f{n:04d}.txt").write_bytes(b"x")
    (sftp_server.home / "many").mkdir()
    sizes = sftp_server.log_sizes()
    result = openssh_sftp(sftp_server, PASSWORD, f"put {source}/* /many/\nrm /many/*\n")
    assert result.returncode == 0, result.stderr
    assert not any((sftp_server.home / "many").iterdir())

    def added():
        return sftp_server.logs_since(sizes)
    assert wait_for(lambda: "Closed session, disconnected from" in added(), timeout=60)
    text = added()
    for line in ("File received successful, transferred 1 Bytes",
                 "SSH_FXP_REMOVE: File name /many/f",
                 "SSH_FXP_STATUS: File deleted successfully."):
        assert text.count(line) == count, line


def sftp_packet(kind, body):
    return struct.pack(">IB", len(body) + 1, kind) + body


def sftp_string(data):
    return struct.pack(">I", len(data)) + data


def read_packet(channel):
    head = b""
    while len(head) < 4:
        chunk = channel.recv(4 - len(head))
        assert chunk, "the channel ended"
        head += chunk
    length = struct.unpack(">I", head)[0]
    body = b""
    while len(body) < length:
        chunk = channel.recv(length - len(body))
        assert chunk, "the channel ended"
        body += chunk
    return body


class RawUpload:
    """An SFTP upload of 32 KiB writes sent back to back on a channel of its own, as fast as the
    server's window lets them go, while a thread reads the replies."""

    BLOCK = 32 * 1024

    def __init__(self, port, name):
        self.transport = paramiko.Transport(("127.0.0.1", port))
        self.transport.connect(username="carol", password=PASSWORD)
        self.channel = self.transport.open_session()
        self.channel.invoke_subsystem("sftp")
        self.channel.settimeout(60)
        self.channel.sendall(sftp_packet(1, struct.pack(">I", 3)))
        assert read_packet(self.channel)[0] == 2
        # SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC
        self.channel.sendall(sftp_packet(3, struct.pack(">I", 1) + sftp_string(name.encode())
                                         + struct.pack(">II", 0x02 | 0x08 | 0x10, 0)))
        reply = read_packet(self.channel)
        assert reply[0] == 102, reply
        self.handle = reply[9:9 + struct.unpack(">I", reply[5:9])[0]]
        self.sent = 0
        self.statuses = []
        self.lock = threading.Lock()

    def request(self, number, offset, data):
        return sftp_packet(6, struct.pack(">I", number) + sftp_string(self.handle)
                           + struct.pack(">Q", offset) + sftp_string(data))

    def read_replies(self, count):
        for _ in range(count):
            reply = read_packet(self.channel)
            self.statuses.append(struct.unpack(">I", reply[5:9])[0])

    def send(self, payload, on_sent=lambda: None):
        """Sends every write of the payload, calling on_sent after each; returns once all are
        answered."""
        blocks = [payload[at:at + self.BLOCK] for at in range(0, len(payload), self.BLOCK)]
        self.size = len(self.request(0, 0, blocks[0]))
        self.statuses = []
        reader = threading.Thread(target=self.read_replies, args=(len(blocks),))
        reader.start()
        for number, block in enumerate(blocks):
            packet = self.request(10 + number, number * self.BLOCK, block)
            self.channel.sendall(packet)
            with self.lock:
                self.sent += len(packet)
            on_sent()
        reader.join(120)
        assert not reader.is_alive(), "not every write was answered"
        assert self.statuses == [0] * len(blocks)

    def allowed(self):
        """How far into the upload the client has sent or may send now."""
        with self.lock:
            return self.sent + self.channel.out_window_size

    def close(self):
        self.channel.sendall(sftp_packet(4, struct.pack(">I", 2) + sftp_string(self.handle)))
        assert read_packet(self.channel)[0] == 101
        self.transport.close()


def test_an_upload_the_server_keeps_up_with_gets_a_window_for_a_long_link(sftp_server):
    """Once the server has answered every write, the client may send megabytes more without
    waiting for it: a window of about a megabyte held uploads over a long round trip to that
    much a round trip."""
    upload = RawUpload(sftp_server.sftp_port, "/window.bin")
    payload = os.urandom(8 * 1024 * 1024)
    try:
        upload.send(payload)
        assert upload.channel.out_window_size >= 3 * 1024 * 1024
        # Each round of writes the server answers opens it again.
        upload.send(payload[:2 * 1024 * 1024])
        assert upload.channel.out_window_size >= 3 * 1024 * 1024
    finally:
        upload.close()
    assert (sftp_server.home / "window.bin").read_bytes() == payload


def test_an_upload_the_server_falls_behind_on_stays_within_its_window(installation):
    """Under an upload speed limit the server answers writes slower than the client sends them:
    the window is not opened again meanwhile, so what the client may have sent unanswered stays
    within a few megabytes, and the upload arrives whole."""
    server = start_sftp_server(
        installation, user_extra="<MaxUploadSpeedPerSession>4096</MaxUploadSpeedPerSession>")
    upload = RawUpload(server.sftp_port, "/paced.bin")
    payload = os.urandom(24 * 1024 * 1024)
    stored = server.home / "paced.bin"
    most = 0

    def note():
        # The writes' replies wait to leave together while more writes come: what the server
        # has answered is what it has stored (the writes are in order), in requests.
        nonlocal most
        answered = stored.stat().st_size // RawUpload.BLOCK * upload.size
        most = max(most, upload.allowed() - answered)

    try:
        upload.send(payload, note)
    finally:
        upload.close()
    assert stored.read_bytes() == payload
    # The session's budget (4 MiB) and what the SSH library opens by itself (about 1.2 MB),
    # with room for replies on their way.
    assert most < 8 * 1024 * 1024, most


def test_writes_that_arrive_while_the_first_are_stored_are_all_answered(sftp_server):
    """Fresh sessions each upload files of eight 32 KiB writes followed, a moment later, by a
    few more, then wait for every reply. The last writes are stored while the server opens the
    window for what the first ones freed; their replies must still leave (rclone's copies hung
    here for minutes)."""
    rng = random.Random(7)
    for session in range(60):
        transport = paramiko.Transport(("127.0.0.1", sftp_server.sftp_port))
        try:
            transport.connect(username="carol", password=PASSWORD)
            channel = transport.open_session()
            channel.settimeout(10)
            channel.invoke_subsystem("sftp")
            channel.sendall(sftp_packet(1, struct.pack(">I", 3)))
            assert read_packet(channel)[0] == 2
            number = 10
            for upload in range(3):
                name = f"/burst-{session}-{upload}.bin"
                # SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC
                channel.sendall(sftp_packet(3, struct.pack(">I", number) +
                                            sftp_string(name.encode()) +
                                            struct.pack(">II", 0x02 | 0x08 | 0x10, 0)))
                reply = read_packet(channel)
                assert reply[0] == 102, reply
                handle = reply[9:9 + struct.unpack(">I", reply[5:9])[0]]
                sizes = [32768] * 8 + [rng.randint(1000, 32768) for _ in range(rng.randint(1, 3))]
                writes = []
                offset = 0
                for size in sizes:
                    number += 1
                    writes.append(sftp_packet(6, struct.pack(">I", number) + sftp_string(handle) +
                                              struct.pack(">Q", offset) +
                                              sftp_string(bytes([upload]) * size)))
                    offset += size
                channel.sendall(b"".join(writes[:8]))
                time.sleep(rng.random() * 0.0003)
                channel.sendall(b"".join(writes[8:]))
                try:
                    statuses = [read_packet(channel)[5:9] for _ in writes]
                except socket.timeout:
                    pytest.fail(f"upload {upload} of session {session}: writes not answered")
                assert statuses == [b"\0\0\0\0"] * len(writes)
                number += 1
                channel.sendall(sftp_packet(4, struct.pack(">I", number) + sftp_string(handle)))
                assert read_packet(channel)[0] == 101
                assert (sftp_server.home / name[1:]).stat().st_size == offset
        finally:
            transport.close()
