"""The SFTP service under hostile clients: a flood of silent sockets, or of connections that only
exchange keys, keeps no one from logging in, a fresh installation refuses the weak SSH algorithms
a client may ask for, and a flood of requests neither fills the domain log nor hides the
sessions, uploads and deletions after it, and a client's later connections never push out its
earlier ones that are still logging in, nor do strangers churning fresh addresses keep a user
out, even one whose login crosses a slow link, nor do strangers whose bytes complete no step of
their login (trickled, or IGNORE messages), nor those that asked to authenticate and went silent
while a person types the password; neither one account, nor two accounts of a domain, nor the
many accounts of one domain can take the session places of the others, idle sessions of an
account far above an equal part make room for another account, one that waits for such a session
to fall idle gets in, and a refused login is told why, not as a wrong password."""

import hashlib
import logging
import select
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import paramiko
import pytest

from conftest import fill_log_past_cap, free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_sftp import SFTP, PASSWORD, sftp_server, start_sftp_server  # noqa: F401  (the fixture)

USER = "carol"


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


def sftp_login(port, banner_timeout=5):
    transport = paramiko.Transport(("127.0.0.1", port))
    transport.banner_timeout = banner_timeout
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


def sftp_packet(kind, body):
    return struct.pack(">IB", len(body) + 1, kind) + body


def sftp_string(data):
    return struct.pack(">I", len(data)) + data


class RawSftp:
    """An SFTP channel spoken packet by packet, for the floods no client library sends."""

    def __init__(self, port, user=USER, password=PASSWORD):
        self.transport = paramiko.Transport(("127.0.0.1", port))
        self.transport.connect(username=user, password=password)
        self.channel = self.transport.open_session()
        self.channel.invoke_subsystem("sftp")
        self.channel.settimeout(60)
        self.pending = b""
        self.next_id = 1
        self.channel.sendall(sftp_packet(1, struct.pack(">I", 3)))
        assert self.replies(1)[0][0] == 2

    def replies(self, count):
        """The bodies of the next count replies."""
        bodies = []
        while len(bodies) < count:
            while len(self.pending) >= 4:
                length = struct.unpack(">I", self.pending[:4])[0]
                if len(self.pending) < 4 + length:
                    break
                bodies.append(self.pending[4:4 + length])
                self.pending = self.pending[4 + length:]
            if len(bodies) < count:
                chunk = self.channel.recv(1 << 20)
                assert chunk, "the server ended the channel"
                self.pending += chunk
        return bodies

    def request(self, kind, body):
        request_id = self.next_id
        self.next_id += 1
        self.channel.sendall(sftp_packet(kind, struct.pack(">I", request_id) + body))
        return self.replies(1)[0]

    def realpath_flood(self, count):
        """count REALPATH requests sent without waiting, their replies read meanwhile."""
        answered = []
        reader = threading.Thread(target=lambda: answered.extend(self.replies(count)))
        reader.start()
        batch = 10000
        for start in range(0, count, batch):
            self.channel.sendall(b"".join(
                sftp_packet(16, struct.pack(">I", self.next_id + n) + sftp_string(b"."))
                for n in range(min(batch, count - start))))
            self.next_id += min(batch, count - start)
        reader.join(timeout=300)
        assert len(answered) == count
        assert all(body[0] == 104 for body in answered)

    def upload(self, path, data):
        # WRITE, CREAT and TRUNC, no attributes.
        reply = self.request(3, sftp_string(path.encode()) + struct.pack(">II", 0x1A, 0))
        assert reply[0] == 102, reply
        handle = reply[9:9 + struct.unpack(">I", reply[5:9])[0]]
        reply = self.request(6, sftp_string(handle) + struct.pack(">Q", 0) + sftp_string(data))
        assert reply[0] == 101 and struct.unpack(">I", reply[5:9])[0] == 0, reply
        reply = self.request(4, sftp_string(handle))
        assert reply[0] == 101 and struct.unpack(">I", reply[5:9])[0] == 0, reply

    def remove(self, path):
        reply = self.request(13, sftp_string(path.encode()))
        assert reply[0] == 101 and struct.unpack(">I", reply[5:9])[0] == 0, reply

    def close(self):
        self.transport.close()


def closed_sessions(server):
    return server.logs("Domains/example").count("Closed session, disconnected from")


def test_a_request_flood_is_logged_in_part_and_the_upload_after_it_in_full(sftp_server):
    sizes = sftp_server.log_sizes()
    sftp = RawSftp(sftp_server.sftp_port)
    try:
        sftp.realpath_flood(200000)
        sftp.upload("/after.bin", b"logged")
    finally:
        sftp.close()
    assert wait_for(lambda: closed_sessions(sftp_server) == 1, timeout=60)
    added = sftp_server.logs_since(sizes)
    lines = added.count("\n")
    print(f"\n200000 REALPATH requests and an upload: {lines} log lines")
    assert lines < 20000
    assert "Too many SFTP requests; only some of them are logged." in added
    assert "SFTP request and reply lines of this session were not logged." in added
    assert "SSH_FXP_OPEN: path /after.bin" in added
    assert "File received successful, transferred 6 Bytes" in added
    assert (sftp_server.home / "after.bin").read_bytes() == b"logged"


def test_a_full_log_file_still_records_sessions_uploads_and_deletions(installation):
    """Past the log's cap the sign-ins, uploads and deletions are still written, but not the
    requests that failed: opening and removing files that are not there costs a client
    nothing."""
    # The cap leaves carol's share of the room past it enough for both her sessions.
    server = start_sftp_server(installation, {"Logfile_Maxsize": 64, "Logfile_Name": "day.log"})
    day = server.path("Log/Domains/example/day.log")
    filled = fill_log_past_cap(day, 64)
    flood = RawSftp(server.sftp_port)
    try:
        for n in range(300):
            name = sftp_string(f"/missing-{n}.bin".encode())
            reply = flood.request(3, name + struct.pack(">II", 0x01, 0))
            assert reply[0] == 101 and struct.unpack(">I", reply[5:9])[0] == 2, reply
            reply = flood.request(13, name)
            assert reply[0] == 101 and struct.unpack(">I", reply[5:9])[0] == 2, reply
    finally:
        flood.close()
    assert wait_for(lambda: closed_sessions(server) == 1, timeout=60)
    sftp = RawSftp(server.sftp_port)
    try:
        sftp.upload("/kept.bin", b"kept")
        sftp.remove("/kept.bin")
    finally:
        sftp.close()
    assert wait_for(lambda: closed_sessions(server) == 2, timeout=60)
    text = day.read_bytes()[filled:].decode(errors="replace")
    assert day.stat().st_size <= 64 * 1280
    assert "missing-" not in text
    for line in ("The user carol logged in successfully via SSH.",
                 "SSH_FXP_OPEN: path /kept.bin",
                 "File received successful, transferred 4 Bytes",
                 "SSH_FXP_REMOVE: File name /kept.bin"):
        assert text.count(line) == (2 if "logged in" in line else 1), line


def test_a_client_opening_many_sessions_at_once_keeps_its_slow_handshakes(sftp_server):
    # Connections of one client whose key exchanges have not started yet, as on a loaded
    # machine, as many as its share of connections logging in (ten); one more comes after them.
    port = sftp_server.sftp_port
    waiting = [socket.create_connection(("127.0.0.1", port), timeout=30) for _ in range(10)]
    try:
        sftp_login(port)
        # The later one never pushes an earlier one out: each still logs in.
        logged_in = []
        for sock in waiting:
            transport = paramiko.Transport(sock)
            try:
                transport.connect(username=USER, password=PASSWORD)
                logged_in.append(paramiko.SFTPClient.from_transport(transport).normalize("."))
            except (paramiko.SSHException, EOFError, OSError):
                logged_in.append(None)
            finally:
                transport.close()
        assert logged_in == ["/"] * len(waiting)
    finally:
        for sock in waiting:
            sock.close()


def logins_released_at_once(port, count):
    """How many of count logins from this address, each started at the same moment, reach the
    SFTP channel."""
    start = threading.Barrier(count)
    results = [None] * count

    def one(index):
        start.wait()
        results[index] = sftp_login(port, banner_timeout=60)

    threads = [threading.Thread(target=one, args=(index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=180)
    return sum(result == "/" for result in results)


# A client that opens many sessions at once (a parallel transfer, a synchronising tool) is let
# in at least as well as by OpenSSH's sshd with its default MaxStartups (10:30:100), which lets
# about 37 of 50 and 16 of 20 through.
@pytest.mark.parametrize("count, floor", [(20, 16), (50, 37)], ids=["20 logins", "50 logins"])
def test_a_burst_of_logins_from_one_address_gets_in(sftp_server, count, floor):
    logged_in = logins_released_at_once(sftp_server.sftp_port, count)
    print(f"\n{logged_in} of {count} logins released at once got in")
    assert logged_in >= floor


class DisconnectLog(logging.Handler):
    """The disconnect reasons paramiko's transports log, as the person running it reads them."""

    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        message = record.getMessage()
        if message.startswith("Disconnect (code"):
            self.lines.append(message)

    def __enter__(self):
        logger = logging.getLogger("paramiko.transport")
        self.level = logger.level
        logger.setLevel(logging.INFO)
        logger.addHandler(self)
        return self

    def __exit__(self, *exc):
        logger = logging.getLogger("paramiko.transport")
        logger.removeHandler(self)
        logger.setLevel(self.level)


def sftp_session_from(port, address, user):
    """An SFTP session of the user from the loopback address, left open; None when refused."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(address, 0))
    transport = paramiko.Transport(sock)
    transport.banner_timeout = 30
    try:
        transport.connect(username=user, password=PASSWORD)
        # Kept with the transport: the session is the client's for as long as the test holds it.
        transport.sftp = paramiko.SFTPClient.from_transport(transport)
        transport.sftp.normalize(".")
        return transport
    except (paramiko.SSHException, EOFError, OSError):
        transport.close()
        return None


def keep_folder_open(transport):
    """Opens the home folder in the session and leaves it open, as a client listing it does: the
    session is at work from then on."""
    kind, _ = transport.sftp._request(paramiko.sftp.CMD_OPENDIR, ".")
    assert kind == paramiko.sftp.CMD_HANDLE


def hold_sessions(port, address, accounts, most):
    """Sessions of each account in turn from the address, up to most of each or until one is
    refused; the sessions, left open."""
    held = []
    for name in accounts:
        for _ in range(most):
            transport = sftp_session_from(port, address, name)
            if transport is None:
                break
            held.append(transport)
    return held


def openssh_sftp_from(port, address, user):
    return subprocess.run(
        ["sshpass", "-p", PASSWORD, "sftp", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "ConnectTimeout=20",
         "-o", "BatchMode=no", "-o", "PubkeyAuthentication=no", "-o", f"BindAddress={address}",
         "-P", str(port), "-b", "-", f"{user}@127.0.0.1"],
        input="pwd\n", capture_output=True, text=True, timeout=60)


ACCOUNT_TOLD = "Too many SSH sessions of this account are running. Try again when one has ended."
ADDRESS_TOLD = ("Too many SSH sessions from your address are running. Try again when one has "
                "ended.")


def test_one_account_leaves_the_session_places_to_the_others(installation):
    """One account logs in from address after address, as many sessions as each address may hold:
    another account still gets in, and whoever is refused is told why, before the password when
    the address is full, after it when the account runs its share."""
    server = start_sftp_server(installation)
    write_user(installation, "dave", PASSWORD, server.home, "RWADLNMKFZU", digest=hashlib.sha256)
    port = server.sftp_port
    held = []
    try:
        with DisconnectLog() as told:
            for host in range(2, 12):
                for _ in range(65):
                    transport = sftp_session_from(port, f"127.0.0.{host}", USER)
                    if transport is None:
                        break
                    held.append(transport)
            print(f"\ncarol holds {len(held)} sessions")
            assert sftp_session_from(port, "127.0.0.1", "dave") is not None
            assert sftp_session_from(port, "127.0.0.12", "dave") is not None
            assert f"Disconnect (code 11): {ACCOUNT_TOLD}" in told.lines
            # Every address carol used is full: no password is asked of anyone there.
            assert sftp_session_from(port, "127.0.0.2", "dave") is None
            assert f"Disconnect (code 12): {ADDRESS_TOLD}" in told.lines
        for address, user, code, text in [("127.0.0.2", "dave", 12, ADDRESS_TOLD),
                                          ("127.0.0.13", USER, 11, ACCOUNT_TOLD)]:
            result = openssh_sftp_from(port, address, user)
            assert result.returncode != 0
            assert f"Received disconnect from 127.0.0.1 port {port}:{code}: {text}" \
                in result.stderr, result.stderr
        share = (f"The reason is: The account carol runs {len(held)} SSH sessions, its share of "
                 "the places the other accounts leave")
        assert wait_for(lambda: share in server.logs("Domains/example"))
    finally:
        for transport in held:
            transport.close()


DOMAIN_TOLD = "Too many SSH sessions of this domain are running. Try again when one has ended."


def copy_domain(installation, name, port, kind=SFTP):
    """A copy of the domain, its accounts included, under another name and with a port of its
    own, SFTP unless told; its listener is awaited once the daemon runs."""
    copy = installation.path(f"Data/{name}")
    shutil.copytree(installation.path(f"Data/{DOMAIN}"), copy)
    (copy / "portlistener.xml").write_text(
        '<?xml version="1.0" ?>\n<PORT_LISTENER><Port_Listener_List>'
        f"<Type>{kind}</Type><Ip_Address>127.0.0.1</Ip_Address><Port>{port}</Port>"
        "<GatewayHost></GatewayHost><GatewayPort>0</GatewayPort></Port_Listener_List>"
        "</PORT_LISTENER>\n")


def start_two_sftp_domains(installation, accounts):
    """The example domain with the accounts (and carol), and a copy of it named other, each with
    an SFTP port; the ports once both listen."""
    ports = {"example": free_port(), "other": free_port()}
    write_domain(installation, [(SFTP, ports["example"])], {})
    home = installation.path("home")
    home.mkdir()
    for name in [*accounts, USER]:
        write_user(installation, name, PASSWORD, home, "RL", digest=hashlib.sha256)
    copy_domain(installation, "other", ports["other"])
    installation.start()
    installation.follow(ports)
    for domain, port in ports.items():
        assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {port}."
                        in installation.logs(f"Domains/{domain}"), timeout=60), domain
    return ports


def test_many_accounts_of_one_domain_leave_the_other_domains_their_places(installation,
                                                                          monkeypatch):
    """A domain's administrator makes account after account and each logs in: the domain holds
    at most half of the session places, its further logins are told why before the key exchange,
    and another domain's user still gets in, from a fresh address and from the same one."""
    monkeypatch.setenv("TULF_SSH_SESSION_LIMITS", "16,16,4")
    accounts = [f"u{n:02}" for n in range(20)]
    ports = start_two_sftp_domains(installation, accounts)
    held = []
    try:
        with DisconnectLog() as told:
            held += hold_sessions(ports["example"], "127.0.0.2", accounts, 3)
            print(f"\n{len(held)} sessions of {len(accounts)} accounts of one domain")
            assert len(held) <= 8
            assert f"Disconnect (code 12): {DOMAIN_TOLD}" in told.lines
        for address in ("127.0.0.3", "127.0.0.2"):
            transport = sftp_session_from(ports["other"], address, USER)
            assert transport is not None, address
            held.append(transport)
    finally:
        for transport in held:
            transport.close()


def test_two_accounts_leave_the_other_accounts_of_their_domain_a_session(installation,
                                                                         monkeypatch):
    """Beside another domain that serves SFTP, two accounts of a domain open sessions until they
    are refused, each told that its own part is taken: a third account of the domain still gets
    in, and only then is the domain full; its sessions list a folder each, so none may fall idle
    for a newcomer."""
    monkeypatch.setenv("TULF_SSH_SESSION_LIMITS", "16,16,4")
    ports = start_two_sftp_domains(installation, ["u01", "u02", "u03", "u04"])
    held = []
    try:
        with DisconnectLog() as told:
            held += hold_sessions(ports["example"], "127.0.0.2", ["u01", "u02"], 10)
            for transport in held:
                keep_folder_open(transport)
            print(f"\nu01 and u02 hold {len(held)} sessions")
            assert f"Disconnect (code 11): {ACCOUNT_TOLD}" in told.lines
            assert f"Disconnect (code 11): {DOMAIN_TOLD}" not in told.lines
            transport = sftp_session_from(ports["example"], "127.0.0.2", "u03")
            assert transport is not None, "a third account of the domain was refused"
            held.append(transport)
            keep_folder_open(transport)
            # The domain now holds its share: its next account is refused before the password.
            assert sftp_session_from(ports["example"], "127.0.0.2", "u04") is None
            assert f"Disconnect (code 12): {DOMAIN_TOLD}" in told.lines
        transport = sftp_session_from(ports["other"], "127.0.0.3", USER)
        assert transport is not None
        held.append(transport)
    finally:
        for transport in held:
            transport.close()


def test_a_domain_alone_in_serving_sftp_runs_more_than_half_of_the_places(installation,
                                                                         monkeypatch):
    """Beside a domain that serves FTP only, the one SFTP domain's accounts log in until the
    server is full: no domain share holds it to half of the places, only the accounts' shares and
    the total."""
    monkeypatch.setenv("TULF_SSH_SESSION_LIMITS", "16,16,4")
    ports = {"example": free_port(), "other": free_port()}
    write_domain(installation, [(SFTP, ports["example"])], {})
    home = installation.path("home")
    home.mkdir()
    accounts = [f"u{n:02}" for n in range(10)]
    for name in accounts:
        write_user(installation, name, PASSWORD, home, "RL", digest=hashlib.sha256)
    copy_domain(installation, "other", ports["other"], kind=FTP)
    installation.start()
    installation.follow(ports)
    for domain, (kind, port) in {"example": ("SFTP(SSH)", ports["example"]),
                                 "other": ("FTP", ports["other"])}.items():
        assert wait_for(lambda: f"{kind} server starts listening on port {port}."
                        in installation.logs(f"Domains/{domain}"), timeout=60), domain
    held = []
    try:
        with DisconnectLog() as told:
            held += hold_sessions(ports["example"], "127.0.0.2", accounts, 3)
            print(f"\n{len(held)} sessions of {len(accounts)} accounts of the one SFTP domain")
            assert len(held) > 8
            full = "Disconnect (code 12): Too many SSH sessions are running. Try again later."
            assert wait_for(lambda: full in told.lines), told.lines
            assert f"Disconnect (code 12): {DOMAIN_TOLD}" not in told.lines
    finally:
        for transport in held:
            transport.close()


class KeyExchangeFlood(threading.Thread):
    """Connections from each of the addresses that exchange keys and then say nothing, as many
    per address as `per_address`; one that the server ends is opened again at once."""

    def __init__(self, port, addresses, per_address):
        super().__init__(daemon=True)
        self.port = port
        self.slots = [address for address in addresses for _ in range(per_address)]
        self.stopping = threading.Event()
        self.exchanged = 0
        self.lock = threading.Lock()
        self.workers = []

    def hold(self, address):
        while not self.stopping.is_set():
            transport = None
            try:
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=10,
                                                source_address=(address, 0))
                transport = paramiko.Transport(sock)
                transport.banner_timeout = 10
                transport.start_client(timeout=10)
                with self.lock:
                    self.exchanged += 1
                while transport.is_active() and not self.stopping.is_set():
                    time.sleep(0.05)
            except (paramiko.SSHException, EOFError, OSError):
                self.stopping.wait(0.2)
            finally:
                if transport is not None:
                    transport.close()

    def run(self):
        self.workers = [threading.Thread(target=self.hold, args=(address,), daemon=True)
                        for address in self.slots]
        for worker in self.workers:
            worker.start()
        for worker in self.workers:
            worker.join()

    def stop(self):
        self.stopping.set()
        self.join(timeout=30)


def test_connections_that_only_exchange_keys_keep_no_user_out(installation, monkeypatch):
    """Ten addresses each hold two connections that exchange keys and then say nothing, more
    than the sixteen places of connections logging in, and open another whenever the server
    ends one: a user from another address logs in every time."""
    monkeypatch.setenv("TULF_SSH_STARTUP_LIMITS", "4,30,16,2")
    server = start_sftp_server(installation)
    flood = KeyExchangeFlood(server.sftp_port, [f"127.0.0.{n}" for n in range(2, 12)], 2)
    flood.start()
    try:
        assert wait_for(lambda: flood.exchanged >= 16, timeout=60), flood.exchanged
        # Long enough for the silent ones to be taken as such.
        time.sleep(6)
        logged_in = [sftp_login(server.sftp_port, banner_timeout=30) for _ in range(5)]
        assert logged_in == ["/"] * 5
    finally:
        flood.stop()
    assert "The reason is: Gave way to a newer connection" in server.logs("Domains/example")


def test_a_login_past_its_accounts_share_is_not_refused_as_a_wrong_password(installation,
                                                                            monkeypatch):
    """The account's sessions have taken its share: its next login proves the password, and
    the refusal reaches paramiko as one of the session, with the reason in the disconnect,
    while a wrong password is still a failed authentication."""
    monkeypatch.setenv("TULF_SSH_SESSION_LIMITS", "8,8,1")
    server = start_sftp_server(installation)
    port = server.sftp_port
    held = [sftp_session_from(port, "127.0.0.2", USER) for _ in range(3)]
    try:
        assert all(held)
        with DisconnectLog() as told:
            transport = paramiko.Transport(("127.0.0.1", port))
            try:
                transport.connect(username=USER, password=PASSWORD)
                with pytest.raises(paramiko.SSHException) as refused:
                    paramiko.SFTPClient.from_transport(transport)
                assert not isinstance(refused.value, paramiko.AuthenticationException)
                # Read by the transport's thread, which may come after the call's end.
                assert wait_for(lambda: f"Disconnect (code 11): {ACCOUNT_TOLD}" in told.lines)
            finally:
                transport.close()
        transport = paramiko.Transport(("127.0.0.1", port))
        try:
            with pytest.raises(paramiko.AuthenticationException):
                transport.connect(username=USER, password="not the password")
        finally:
            transport.close()
    finally:
        for transport in held:
            if transport is not None:
                transport.close()


def login_with_tries(port, address, tries):
    """Whether carol logs in from the address within the number of tries."""
    for _ in range(tries):
        transport = sftp_session_from(port, address, USER)
        if transport is not None:
            transport.close()
            return True
    return False


class NoneFlood:
    """ssh_none_flood.py run beside the test: strangers keeping the places of connections logging
    in taken from fresh addresses, silent after their "none" request or sending IGNORE messages
    (mode "ignore")."""

    def __init__(self, port, clients, mode="silent"):
        self.process = subprocess.Popen(
            [sys.executable, str(Path(__file__).with_name("ssh_none_flood.py")), str(port),
             str(clients), mode],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.held = 0
        self.ended = 0
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            word, _, count = line.partition(" ")
            if word == "HELD":
                self.held = int(count)
            elif word == "ENDED":
                self.ended = int(count)

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def typed_login(port, address, pause):
    """carol's login from the address as a person makes it: the client asks with "none" first,
    as OpenSSH's does, and sends the password the pause later; whether it reached the SFTP
    channel, and the seconds it took."""
    started = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", port), timeout=90, source_address=(address, 0))
    transport = paramiko.Transport(sock)
    transport.banner_timeout = 90
    try:
        transport.start_client(timeout=90)
        try:
            transport.auth_none(USER)
        except paramiko.BadAuthenticationType:
            pass
        time.sleep(pause)
        transport.auth_password(USER, PASSWORD)
        ok = paramiko.SFTPClient.from_transport(transport).normalize(".") == "/"
    except (paramiko.SSHException, EOFError, OSError):
        ok = False
    finally:
        transport.close()
    return ok, round(time.monotonic() - started, 1)


def test_strangers_churning_fresh_addresses_keep_no_user_out(sftp_server):
    """140 strangers keep the 128 places of connections logging in taken, each connection past
    its key exchange with one "none" request sent, and each client back from a fresh address when
    the server ends its connection: users from the lowest addresses, coming at once, still log
    in. So does one whose client sends "none" too and the password 4 s later, as a person types
    it, on every try: a connection that asked to authenticate never gives way within the time a
    person takes to type, and a newcomer waits in line for the place of a stranger past it."""
    port = sftp_server.sftp_port
    flood = NoneFlood(port, 140)
    try:
        # The places are full once the server ends the strangers' connections for newer ones.
        assert wait_for(lambda: flood.held >= 120 and flood.ended >= 100, timeout=120), \
            (flood.held, flood.ended)
        addresses = ["127.0.0.1"] * 8 + [f"127.0.82.{n}" for n in range(1, 9)]
        # The strangers' places fall idle together, each the time a person takes to type after
        # it was taken: the users come at once rather than wait for one round each.
        with ThreadPoolExecutor(max_workers=len(addresses) + 3) as pool:
            typed = [pool.submit(typed_login, port, f"127.0.83.{n}", 4) for n in range(1, 4)]
            logins = [pool.submit(login_with_tries, port, address, 3) for address in addresses]
            typed = [result.result() for result in typed]
            logged_in = sum(result.result() for result in logins)
        print(f"\n{logged_in} of {len(addresses)} logins beside the flood; typed logins (ok, "
              f"seconds): {typed}; {flood.ended} of its connections ended")
        assert all(ok for ok, _ in typed), typed
        assert logged_in >= 15
    finally:
        flood.stop()
    log = sftp_server.logs("Domains/example")
    assert ("The reason is: Gave way to a newer connection: the places of connections logging in "
            "were full") in log


def test_a_held_back_address_is_told_why(installation, monkeypatch):
    """Logins of an address fail one after the other: soon its next connection is refused before
    the key exchange, told that its address is held back, while another address logs in."""
    # Busy from the first connection on, so that a held-back address is refused.
    monkeypatch.setenv("TULF_SSH_STARTUP_LIMITS", "0,30,100,10")
    server = start_sftp_server(installation)
    port = server.sftp_port
    told_why = ("Disconnect (code 12): Too many SSH connections from your address ended without "
                "a login. Try again later.")
    failed = 0
    with DisconnectLog() as told:
        for attempt in range(1, 11):
            sock = socket.create_connection(("127.0.0.1", port), timeout=30,
                                            source_address=("127.0.0.5", 0))
            transport = paramiko.Transport(sock)
            refused = False
            try:
                transport.connect(username=USER, password="not the password")
            except paramiko.AuthenticationException:
                failed += 1
            except (paramiko.SSHException, EOFError):
                refused = True
            finally:
                transport.close()
            if refused:
                # Read by the transport's thread, which may come after the call's end.
                wait_for(lambda: told_why in told.lines)
                break
            # Each ends before the next comes, so that none is refused for the one before it.
            assert wait_for(lambda: closed_sessions(server) == attempt, timeout=30)
        print(f"\nheld back after {failed} failed logins")
        assert told_why in told.lines, told.lines
    transport = sftp_session_from(port, "127.0.0.6", USER)
    assert transport is not None
    transport.close()
    # Logged once the refused client has gone.
    logged = ("The reason is: The address is held back: too many of its SSH connections ended "
              "without a login.")
    assert wait_for(lambda: logged in server.logs("Domains/example"))


class Helper:
    """A script of this folder run beside a test, reporting by lines "WORD <n>"; stopped by
    closing its standard input."""

    def __init__(self, script, *args):
        self.process = subprocess.Popen(
            [sys.executable, str(Path(__file__).with_name(script)), *map(str, args)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.reported = {}
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()

    def read(self):
        for line in self.process.stdout:
            word, _, count = line.strip().partition(" ")
            self.reported[word] = int(count)

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def login_through(port):
    """carol's SFTP login to the port of a relay; whether it reached the SFTP channel, and the
    seconds it took."""
    started = time.monotonic()
    sock = socket.create_connection(("127.0.0.1", port), timeout=60)
    transport = paramiko.Transport(sock)
    transport.banner_timeout = 60
    try:
        transport.connect(username=USER, password=PASSWORD)
        ok = paramiko.SFTPClient.from_transport(transport).normalize(".") == "/"
    except (paramiko.SSHException, EOFError, OSError):
        ok = False
    finally:
        transport.close()
    return ok, round(time.monotonic() - started, 1)


def test_a_login_over_a_slow_link_keeps_its_place_beside_strangers_churning(sftp_server):
    """300 strangers keep the places of connections logging in taken with bare connections, each
    from an address block of its own, reading the server's identification and coming back from a
    fresh block when the server ends it. A user logs in over a link of 300 ms round trip, from an
    address of its own: its connection makes progress all along, so it keeps its place."""
    port = sftp_server.sftp_port
    churn = Helper("ssh_bare_churn.py", port, 300)
    link = Helper("slow_link.py", port, "127.0.90.1", 150)
    try:
        assert wait_for(lambda: "PORT" in link.reported, timeout=30)
        # The places are full once the server ends the strangers' connections for newer ones.
        assert wait_for(lambda: churn.reported.get("ENDED", 0) >= 300, timeout=120), \
            churn.reported
        results = [login_through(link.reported["PORT"]) for _ in range(5)]
        print(f"\nlogins over the slow link (ok, seconds): {results}; "
              f"{churn.reported.get('ENDED')} strangers' connections ended")
        assert sum(ok for ok, _ in results) >= 4, results
    finally:
        link.stop()
        churn.stop()


def test_idle_sessions_of_an_account_far_above_an_equal_part_make_room(installation,
                                                                       monkeypatch):
    """Beside another domain that serves SFTP, u001 opens sessions until refused and u002..u005
    one each, which fills every place the domain may hold: once u001's sessions have been idle a
    while, u006 gets in in place of one of them, which ends with a line naming why, while the
    other accounts' sessions go on."""
    monkeypatch.setenv("TULF_SSH_SESSION_LIMITS", "64,64,8")
    accounts = [f"u{n:03}" for n in range(1, 7)]
    ports = start_two_sftp_domains(installation, accounts)
    port = ports["example"]
    held = []
    try:
        heavy = hold_sessions(port, "127.0.0.2", ["u001"], 64)
        held += heavy
        held += hold_sessions(port, "127.0.0.2", accounts[1:5], 1)
        print(f"\nu001 holds {len(heavy)} sessions, the domain {len(held)}")
        assert len(held) == len(heavy) + 4
        # Longer than a client pauses between the requests of a transfer.
        time.sleep(11)
        newcomer = sftp_session_from(port, "127.0.0.2", "u006")
        assert newcomer is not None
        held.append(newcomer)
        assert wait_for(lambda: sum(not t.is_active() for t in heavy) == 1, timeout=30)
        reason = (f"The reason is: Gave way to an account that ran no SSH session: the account "
                  f"u001 ran {len(heavy)} of its domain's {len(held) - 1} sessions, far more "
                  "than an equal part")
        assert wait_for(lambda: reason in installation.logs("Domains/example")), \
            installation.logs("Domains/example")[-2000:]
        # The others' sessions go on.
        assert all(t.is_active() for t in held if t not in heavy)
    finally:
        for transport in held:
            transport.close()


def test_strangers_trickling_the_bytes_of_their_login_keep_no_user_out(sftp_server):
    """300 strangers keep the places of connections logging in taken, each from an address block of
    its own and back from a fresh one when the server ends it, with connections that send a byte
    every 0.5 to 0.9 s: three in four trickle their identification, the fourth its key exchange
    init after a whole identification. Bytes that complete no step are no progress, so their
    places fall idle and a user logs in on every try, also over a link of 300 ms round trip."""
    port = sftp_server.sftp_port
    trickle = Helper("ssh_trickle_flood.py", port, 300)
    link = Helper("slow_link.py", port, "127.0.91.1", 150)
    try:
        assert wait_for(lambda: "PORT" in link.reported, timeout=30)
        assert wait_for(lambda: trickle.reported.get("HELD", 0) >= 120, timeout=120), \
            trickle.reported
        fast = [sftp_login(port, banner_timeout=60) for _ in range(3)]
        slow = [login_through(link.reported["PORT"]) for _ in range(3)]
        print(f"\nlogins beside the trickle: {fast}; over the slow link (ok, seconds): {slow}; "
              f"{trickle.reported.get('ENDED')} strangers' connections ended")
        assert fast == ["/"] * 3
        assert all(ok for ok, _ in slow), slow
    finally:
        link.stop()
        trickle.stop()


def test_strangers_sending_ignore_after_none_keep_no_user_out(sftp_server):
    """140 strangers hold the 128 places of connections logging in with connections that sent a
    "none" request and then an IGNORE message every second, each from a fresh address block. An
    IGNORE is no step of a login: a place is kept for the time a person takes to type a password
    after the "none", however many IGNOREs follow, and then goes to the newcomer that waited in
    line longest, so a user logs in on every try, also over a link of 300 ms round trip, ahead of
    the strangers who come back after it."""
    port = sftp_server.sftp_port
    flood = NoneFlood(port, 140, "ignore")
    link = Helper("slow_link.py", port, "127.0.92.1", 150)
    try:
        assert wait_for(lambda: "PORT" in link.reported, timeout=30)
        assert wait_for(lambda: flood.held >= 120, timeout=120), (flood.held, flood.ended)
        with ThreadPoolExecutor(max_workers=4) as pool:
            fast = [pool.submit(sftp_login, port, 60) for _ in range(2)]
            slow = [pool.submit(login_through, link.reported["PORT"]) for _ in range(2)]
            fast = [result.result() for result in fast]
            slow = [result.result() for result in slow]
        print(f"\nlogins beside the flood: {fast}; over the slow link (ok, seconds): {slow}; "
              f"{flood.ended} of its connections ended")
        assert fast == ["/"] * 2
        assert all(ok for ok, _ in slow), slow
    finally:
        link.stop()
        flood.stop()


def test_a_new_account_waits_for_a_session_of_an_account_holding_224_to_fall_idle(installation):
    """Beside another domain that serves SFTP, carol runs 224 sessions (as many as an account
    alone may) and 32 other accounts one each, which fills every place her domain may hold; her
    sessions made a request moments ago, so none has been idle long. A new account of the domain
    is let in on every try: it waits, in order of arrival, for one of carol's sessions to fall
    idle, and that session ends with a line naming why."""
    others = [f"u{n:02}" for n in range(32)]
    newcomers = ["nina", "omar", "pia"]
    ports = start_two_sftp_domains(installation, others + newcomers)
    port = ports["example"]
    held = []
    try:
        heavy = []
        for host in range(2, 6):
            for _ in range(56):
                transport = sftp_session_from(port, f"127.0.0.{host}", USER)
                assert transport is not None, len(heavy)
                heavy.append(transport)
        held += heavy
        for n, name in enumerate(others):
            transport = sftp_session_from(port, f"127.0.1.{n + 1}", name)
            assert transport is not None, name
            held.append(transport)
        # The domain is full: each of carol's sessions has just had a request.
        for transport in heavy:
            transport.sftp.normalize(".")
        started = time.monotonic()
        let_in = []
        for n, name in enumerate(newcomers):
            transport = sftp_session_from(port, f"127.0.2.{n + 1}", name)
            let_in.append((name, transport is not None, round(time.monotonic() - started, 1)))
            if transport is not None:
                held.append(transport)
        print(f"\nnew accounts beside carol's 224 sessions (let in, seconds): {let_in}")
        assert all(ok for _, ok, _ in let_in), let_in
        reason = ("The reason is: Gave way to an account that ran no SSH session: the account "
                  "carol ran 224 of its domain's 256 sessions")
        assert wait_for(lambda: reason in installation.logs("Domains/example")), \
            installation.logs("Domains/example")[-2000:]
        assert wait_for(lambda: sum(not t.is_active() for t in heavy) == len(newcomers))
    finally:
        for transport in held:
            transport.close()
