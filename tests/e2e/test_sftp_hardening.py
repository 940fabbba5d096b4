"""The SFTP service under hostile clients and accounts: a fresh installation refuses the weak SSH
algorithms a client may ask for, and a flood of requests neither fills the domain log nor hides the
sessions, uploads and deletions after it; neither one account, nor two accounts of a domain, nor
the many accounts of one domain can take the session places of the others, sessions of an account
far above an equal part make room for another account, and a refused login is told why, not as a
wrong password. The floods of strangers before a login are in test_sftp_login_floods.py."""

import hashlib
import struct
import subprocess
import threading
import time

import paramiko
import pytest

from conftest import fill_log_past_cap, free_port, wait_for
from sftp_hardening_support import (USER, DisconnectLog, closed_sessions, copy_domain,
                                    sftp_session_from, start_two_sftp_domains)
from test_ftp_control import FTP, write_domain, write_user
from test_sftp import SFTP, PASSWORD, sftp_server, start_sftp_server  # noqa: F401  (the fixture)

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
GAVE_WAY_TOLD = ("Your session was closed for another account of the domain: yours held more than "
                 "an equal part of its sessions. Try again later.")


def test_many_accounts_of_one_domain_leave_the_other_domains_their_places(installation,
                                                                          monkeypatch):
    """A domain's administrator makes account after account and each logs in: the domain holds
    at most half of the session places (an account holding more than an equal part of them gives
    one up to an account running none), its further logins are told why before the key exchange
    once each account holds one, and another domain's user still gets in, from a fresh address and
    from the same one."""
    monkeypatch.setenv("TULF_SSH_SESSION_LIMITS", "16,16,4")
    accounts = [f"u{n:02}" for n in range(20)]
    ports = start_two_sftp_domains(installation, accounts)
    held = []
    try:
        with DisconnectLog() as told:
            held += hold_sessions(ports["example"], "127.0.0.2", accounts, 3)
            live = sum(t.is_active() for t in held)
            print(f"\n{live} sessions of {len(accounts)} accounts of one domain")
            assert wait_for(lambda: sum(t.is_active() for t in held) <= 8), live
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
    in, and then the domain is full. Its sessions list a folder each, so all are at work; a fourth
    account gets in all the same, in place of a session of the account holding more than an equal
    part, whose client is told why."""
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
            transport = sftp_session_from(ports["example"], "127.0.0.2", "u04")
            assert transport is not None, "an account running none was refused"
            held.append(transport)
            assert wait_for(lambda: f"Disconnect (code 11): {GAVE_WAY_TOLD}" in told.lines), \
                told.lines
            assert f"Disconnect (code 12): {DOMAIN_TOLD}" not in told.lines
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

def test_sessions_of_an_account_far_above_an_equal_part_make_room(installation, monkeypatch):
    """Beside another domain that serves SFTP, u001 opens sessions until refused and u002..u005
    one each, which fills every place the domain may hold: u006 gets in at once in place of one of
    u001's, which ends with a line naming why, its client told why too, while the other accounts'
    sessions go on."""
    monkeypatch.setenv("TULF_SSH_SESSION_LIMITS", "64,64,8")
    accounts = [f"u{n:03}" for n in range(1, 7)]
    ports = start_two_sftp_domains(installation, accounts)
    port = ports["example"]
    held = []
    try:
        with DisconnectLog() as told:
            heavy = hold_sessions(port, "127.0.0.2", ["u001"], 64)
            held += heavy
            held += hold_sessions(port, "127.0.0.2", accounts[1:5], 1)
            print(f"\nu001 holds {len(heavy)} sessions, the domain {len(held)}")
            assert len(held) == len(heavy) + 4
            newcomer = sftp_session_from(port, "127.0.0.2", "u006")
            assert newcomer is not None
            held.append(newcomer)
            assert wait_for(lambda: sum(not t.is_active() for t in heavy) == 1, timeout=30)
            assert wait_for(lambda: f"Disconnect (code 11): {GAVE_WAY_TOLD}" in told.lines), \
                told.lines
        reason = (f"The reason is: Gave way to an account that ran no SSH session: the account "
                  f"u001 ran {len(heavy)} of its domain's {len(held) - 1} sessions, more than an "
                  "equal part")
        assert wait_for(lambda: reason in installation.logs("Domains/example")), \
            installation.logs("Domains/example")[-2000:]
        # The others' sessions go on.
        assert all(t.is_active() for t in held if t not in heavy)
    finally:
        for transport in held:
            transport.close()


def test_a_new_account_gets_in_beside_an_account_holding_224_at_work(installation):
    """Beside another domain that serves SFTP, carol runs 224 sessions (as many as an account
    alone may) and 32 other accounts one each, which fills every place her domain may hold; her
    sessions made a request moments ago, so none has been idle long. A new account of the domain
    is let in on every try, in place of the one of carol's sessions whose last request came
    longest ago, which ends with a line naming why."""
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


def test_a_new_account_gets_in_beside_one_accounts_sessions_filling_its_domain(installation):
    """Beside another domain that serves SFTP, accounts u001.. of the domain, one after the other,
    open SFTP sessions from 127.0.50.x (at most 60 from an address), each with a folder open as a
    synchronising client keeps one, until each is refused one: u001 holds 224 and the domain is
    full. nia, holding none, then logs in from a fresh address on every try, each while the domain
    is full: the account holding the most gives up a session for her even at work, with a line
    naming why, and every refusal of the fill is named in the log. carol of the other domain
    still logs in."""
    accounts = [f"u{n:03}" for n in range(1, 141)]
    fillers = ["w1", "w2", "w3"]
    ports = start_two_sftp_domains(installation, accounts + fillers + ["nia"])
    port = ports["example"]
    held = {}
    from_address = {}
    refused = 0

    def open_session(name):
        """A session of the account from the first 127.0.50.x holding fewer than 60; None when
        refused."""
        address = next(f"127.0.50.{n}" for n in range(1, 255) if from_address.get(n, 0) < 60)
        transport = sftp_session_from(port, address, name)
        if transport is not None:
            keep_folder_open(transport)
            held.setdefault(name, []).append(transport)
            number = int(address.rsplit(".", 1)[1])
            from_address[number] = from_address.get(number, 0) + 1
        return transport

    def live():
        return sum(t.is_active() for sessions in held.values() for t in sessions)

    try:
        for name in accounts:
            while open_session(name) is not None:
                pass
            refused += 1
        counts = sorted((sum(t.is_active() for t in sessions) for sessions in held.values()),
                        reverse=True)
        print(f"\n{live()} sessions of {len(held)} accounts, the heaviest holding {counts[:3]}; "
              f"{refused} refusals")
        assert wait_for(lambda: live() == 256, timeout=30), live()
        tries = []
        for n, filler in enumerate(fillers, start=1):
            started = time.monotonic()
            transport = sftp_session_from(port, f"127.0.51.{n}", "nia")
            tries.append((transport is not None, round(time.monotonic() - started, 1)))
            if transport is None:
                continue
            transport.close()
            # Her session has ended on the server, and the domain is full again before her next
            # try.
            assert wait_for(lambda: f"Closed session, disconnected from 127.0.51.{n}"
                            in installation.logs("Domains/example"), timeout=30)
            assert open_session(filler) is not None, filler
            assert wait_for(lambda: live() == 256, timeout=30), live()
        print(f"nia beside the full domain (let in, seconds): {tries}")
        assert all(ok for ok, _ in tries), tries
        log = installation.logs("Domains/example")
        assert log.count("The reason is: Gave way to an account that ran no SSH session") >= 3
        # Each refusal of the fill has its line: none was refused without a word.
        assert log.count("The reason is: The account ") + log.count(
            "The reason is: The accounts of the domain run ") >= refused
        other = sftp_session_from(ports["other"], "127.0.52.1", USER)
        assert other is not None
        other.close()
    finally:
        for sessions in held.values():
            for transport in sessions:
                transport.close()
