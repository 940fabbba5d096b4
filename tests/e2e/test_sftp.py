"""SFTP against the running daemon: OpenSSH's sftp (through sshpass) and paramiko log in with a
password, transfer a file both ways and see the same bytes; a wrong password is refused."""

import hashlib
import os
import subprocess

import paramiko
import pytest

from conftest import free_port, wait_for
from test_ftp_control import write_domain, write_user

SFTP = 5
PASSWORD = "e2e-sftp-secret"


@pytest.fixture
def sftp_server(installation):
    return start_sftp_server(installation)


def start_sftp_server(installation, options=None):
    """A domain with an SFTP port and the domain options given, and carol with every right."""
    port = free_port()
    write_domain(installation, [(SFTP, port)], options or {})
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "carol", PASSWORD, home, "RWADLNMKFZU", digest=hashlib.sha256)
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
