"""The SFTP service under floods of strangers before a login: silent sockets, connections that
only exchange keys, strangers churning fresh addresses, trickling the bytes of their login, sending
IGNORE messages or asking to authenticate and going silent while a person types the password keep
no one from logging in, even over a slow link; a client's later connections never push out its
earlier ones that are still logging in, and an address whose logins keep failing is told why it
is held back."""

import resource
import select
import socket
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import paramiko
import pytest

from conftest import wait_for
from sftp_hardening_support import (USER, DisconnectLog, closed_sessions, sftp_login,
                                    sftp_session_from, start_two_sftp_domains, waits)
from test_sftp import PASSWORD, sftp_server, start_sftp_server  # noqa: F401  (the fixture)

# The places of connections logging in as a host with 1,024 open files gives them (the bound follows
# the open-file limit): the floods below fill them on any machine.
FLOOD_LIMITS = "64,30,128,10"


@pytest.fixture
def flood_server(installation, monkeypatch):
    monkeypatch.setenv("TULF_SSH_STARTUP_LIMITS", FLOOD_LIMITS)
    return start_sftp_server(installation)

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
        results[index] = sftp_login(port, wait=60)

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
        logged_in = [sftp_login(server.sftp_port, wait=30) for _ in range(5)]
        assert logged_in == ["/"] * 5
    finally:
        flood.stop()
    assert "The reason is: Gave way to a newer connection" in server.logs("Domains/example")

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
    transport = waits(paramiko.Transport(sock), 90)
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


def test_strangers_churning_fresh_addresses_keep_no_user_out(flood_server):
    """140 strangers keep the 128 places of connections logging in taken, each connection past
    its key exchange with one "none" request sent, and each client back from a fresh address when
    the server ends its connection: users from the lowest address blocks, coming at once, each
    from a block of its own as the strangers, still log in. So does one whose client sends "none"
    too and the password 4 s later, as a person types it, on every try: a connection that asked
    to authenticate, of a block within its equal part, never gives way within the time a person
    takes to type, and a newcomer waits in line for the place of a stranger past it. (A block
    holding more than an equal part gives up its logins to strangers holding less.)"""
    port = flood_server.sftp_port
    flood = NoneFlood(port, 140)
    try:
        # The places are full once the server ends the strangers' connections for newer ones.
        assert wait_for(lambda: flood.held >= 120 and flood.ended >= 100, timeout=120), \
            (flood.held, flood.ended)
        addresses = [f"127.0.{n}.1" for n in range(1, 17)]
        # The strangers' places fall idle together, each the time a person takes to type after
        # it was taken: the users come at once rather than wait for one round each.
        with ThreadPoolExecutor(max_workers=len(addresses) + 3) as pool:
            typed = [pool.submit(typed_login, port, f"127.83.{n}.1", 4) for n in range(1, 4)]
            logins = [pool.submit(login_with_tries, port, address, 3) for address in addresses]
            typed = [result.result() for result in typed]
            logged_in = sum(result.result() for result in logins)
        print(f"\n{logged_in} of {len(addresses)} logins beside the flood; typed logins (ok, "
              f"seconds): {typed}; {flood.ended} of its connections ended")
        assert all(ok for ok, _ in typed), typed
        assert logged_in >= 15
    finally:
        flood.stop()
    log = flood_server.logs("Domains/example")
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
    transport = waits(paramiko.Transport(sock), 60)
    try:
        transport.connect(username=USER, password=PASSWORD)
        ok = paramiko.SFTPClient.from_transport(transport).normalize(".") == "/"
    except (paramiko.SSHException, EOFError, OSError):
        ok = False
    finally:
        transport.close()
    return ok, round(time.monotonic() - started, 1)


def test_a_login_over_a_slow_link_keeps_its_place_beside_strangers_churning(flood_server):
    """300 strangers keep the places of connections logging in taken with bare connections, each
    from an address block of its own, reading the server's identification and coming back from a
    fresh block when the server ends it. A user logs in over a link of 300 ms round trip, from an
    address of its own: its connection makes progress all along, so it keeps its place."""
    port = flood_server.sftp_port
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

def test_strangers_trickling_the_bytes_of_their_login_keep_no_user_out(flood_server):
    """300 strangers keep the places of connections logging in taken, each from an address block of
    its own and back from a fresh one when the server ends it, with connections that send a byte
    every 0.5 to 0.9 s: three in four trickle their identification, the fourth its key exchange
    init after a whole identification. Bytes that complete no step are no progress, so their
    places fall idle and a user logs in on every try, also over a link of 300 ms round trip."""
    port = flood_server.sftp_port
    trickle = Helper("ssh_trickle_flood.py", port, 300)
    link = Helper("slow_link.py", port, "127.0.91.1", 150)
    try:
        assert wait_for(lambda: "PORT" in link.reported, timeout=30)
        assert wait_for(lambda: trickle.reported.get("HELD", 0) >= 120, timeout=120), \
            trickle.reported
        fast = [sftp_login(port, wait=60) for _ in range(3)]
        slow = [login_through(link.reported["PORT"]) for _ in range(3)]
        print(f"\nlogins beside the trickle: {fast}; over the slow link (ok, seconds): {slow}; "
              f"{trickle.reported.get('ENDED')} strangers' connections ended")
        assert fast == ["/"] * 3
        assert all(ok for ok, _ in slow), slow
    finally:
        link.stop()
        trickle.stop()


def test_strangers_sending_ignore_after_none_keep_no_user_out(flood_server):
    """140 strangers hold the 128 places of connections logging in with connections that sent a
    "none" request and then an IGNORE message every second, each from a fresh address block. An
    IGNORE is no step of a login: a place is kept for the time a person takes to type a password
    after the "none", however many IGNOREs follow, and then goes to the newcomer that waited in
    line longest, so users log in on every try, also over a link of 300 ms round trip, ahead of
    the strangers who come back after them; each from a block of its own, as the strangers."""
    port = flood_server.sftp_port
    flood = NoneFlood(port, 140, "ignore")
    links = [Helper("slow_link.py", port, f"127.92.{n}.1", 150) for n in (1, 2)]
    try:
        assert wait_for(lambda: all("PORT" in link.reported for link in links), timeout=30)
        assert wait_for(lambda: flood.held >= 120, timeout=120), (flood.held, flood.ended)
        with ThreadPoolExecutor(max_workers=4) as pool:
            fast = [pool.submit(sftp_login, port, 60, f"127.93.{n}.1") for n in (1, 2)]
            slow = [pool.submit(login_through, link.reported["PORT"]) for link in links]
            fast = [result.result() for result in fast]
            slow = [result.result() for result in slow]
        print(f"\nlogins beside the flood: {fast}; over the slow link (ok, seconds): {slow}; "
              f"{flood.ended} of its connections ended")
        assert fast == ["/"] * 2
        assert all(ok for ok, _ in slow), slow
    finally:
        for link in links:
            link.stop()
        flood.stop()


def client_login(port, address):
    """carol's SFTP login from the address with paramiko's SSHClient at its defaults (its waits
    for the server's identification and for the authentication; no key of this machine's is
    offered); whether it reached the SFTP channel, and the seconds it took."""
    started = time.monotonic()
    client = paramiko.SSHClient()
    client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
    ok = False
    try:
        sock = socket.create_connection(("127.0.0.1", port), source_address=(address, 0))
        client.connect("127.0.0.1", port, USER, PASSWORD, sock=sock, look_for_keys=False,
                       allow_agent=False)
        ok = client.open_sftp().normalize(".") == "/"
    except (paramiko.SSHException, EOFError, OSError):
        pass
    finally:
        client.close()
    return ok, round(time.monotonic() - started, 1)


def patient_login(port, address):
    """carol's SFTP login from the address with a client that waits up to a minute for the server's
    identification and for its key exchange; whether it reached the SFTP channel, and the seconds
    it took."""
    started = time.monotonic()
    ok = False
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=90,
                                        source_address=(address, 0))
        transport = waits(paramiko.Transport(sock), 60)
        try:
            transport.connect(username=USER, password=PASSWORD)
            ok = paramiko.SFTPClient.from_transport(transport).normalize(".") == "/"
        finally:
            transport.close()
    except (paramiko.SSHException, EOFError, OSError):
        pass
    return ok, round(time.monotonic() - started, 1)


# Where the strangers aim, how many places the pool has (None: as the host's open-file limit
# gives), and carol's client.
SILENT_FLOOD_ROWS = [
    pytest.param("example", None, client_login, id="at her domain's port, the host's places"),
    pytest.param("example", FLOOD_LIMITS, patient_login,
                 id="at her domain's port, 128 places, clients waiting a minute"),
    pytest.param("other", FLOOD_LIMITS, client_login, id="at another domain's port, 128 places"),
]


@pytest.mark.parametrize("aimed_at, limits, login", SILENT_FLOOD_ROWS)
def test_silent_sockets_beside_strangers_holding_none_keep_no_user_out(installation, monkeypatch,
                                                                      aimed_at, limits, login):
    """140 strangers, each from a fresh /24, exchange keys, send "none" and go silent, each keeping
    its place the 30 s a person takes to type; beside them 300 sockets from fresh /24s connect and
    send nothing, each replaced at once when closed. carol logs in on at least 9 of 10 tries from
    127.0.0.1 and 9 of 10 from fresh addresses, a try every 1.5 s. With as many places as the host
    allows the strangers cannot fill them, and paramiko's SSHClient at its defaults gets in at
    once. With 128, a socket that has sent no identification holds no place in the line, and
    clients willing to wait, each from a block of its own, get the next places that fall idle, at
    most the 30 s of a "none" later (paramiko at its defaults gives its whole key exchange 15 s);
    aimed at another domain's port, the strangers leave her domain its part of the places, and
    SSHClient at its defaults gets in at once."""
    if limits:
        monkeypatch.setenv("TULF_SSH_STARTUP_LIMITS", limits)
    elif resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 8192:
        pytest.skip("the host allows fewer than 8,192 open files: fewer places than the flood")
    ports = start_two_sftp_domains(installation, [])
    target = ports[aimed_at]
    flood = NoneFlood(target, 140)
    silent = Helper("ssh_bare_churn.py", target, 300)
    try:
        assert wait_for(lambda: flood.held >= 120, timeout=120), (flood.held, flood.ended)
        assert wait_for(lambda: silent.reported.get("ENDED", 0) >= 300, timeout=90), \
            silent.reported
        # With 128 places the users, waiting for the same few places at once, each come from a
        # block of their own: a block holding more than an equal part gives its places up, even
        # at work, to strangers holding less.
        own_address = "127.0.0.1" if login is client_login else "127.65.{}.1"
        sources = [address for n in range(10)
                   for address in (own_address.format(n + 1), f"127.66.{n + 1}.1")]
        with ThreadPoolExecutor(max_workers=len(sources)) as pool:
            futures = []
            for address in sources:
                futures.append(pool.submit(login, ports["example"], address))
                time.sleep(1.5)
            results = [future.result() for future in futures]
        own = results[0::2]
        fresh = results[1::2]
        print(f"\nlogins beside the strangers (ok, seconds) from 127.0.0.1: {own}; from fresh "
              f"addresses: {fresh}; {flood.ended} strangers' and "
              f"{silent.reported.get('ENDED')} silent connections ended")
        assert sum(ok for ok, _ in own) >= 9, own
        assert sum(ok for ok, _ in fresh) >= 9, fresh
    finally:
        silent.stop()
        flood.stop()


def openssh_sftp_pwd(port, address, connect_timeout):
    return subprocess.run(
        ["sshpass", "-p", PASSWORD, "sftp", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", f"ConnectTimeout={connect_timeout}",
         "-o", "BatchMode=no", "-o", "PubkeyAuthentication=no", "-o", f"BindAddress={address}",
         "-P", str(port), "-b", "-", f"{USER}@127.0.0.1"],
        input="pwd\n", capture_output=True, text=True, timeout=120)


def test_a_client_waiting_for_a_place_gets_the_servers_identification_at_once(installation,
                                                                             monkeypatch):
    """Every place of connections logging in is held by a login that asked to authenticate, each
    from an address block of its own, which keeps it while a person types: a newcomer that sends
    its identification gets the server's within a second and then waits in its key exchange, the
    server's part of which comes only with its place. OpenSSH's sftp with ConnectTimeout=10 (its
    wait for the identification) logs in once the holders leave, 15 s later."""
    monkeypatch.setenv("TULF_SSH_STARTUP_LIMITS", "2,30,4,10")
    server = start_sftp_server(installation)
    port = server.sftp_port
    holders = []
    try:
        for n in range(1, 5):
            sock = socket.create_connection(("127.0.0.1", port), timeout=30,
                                            source_address=(f"127.71.{n}.1", 0))
            transport = paramiko.Transport(sock)
            holders.append(transport)
            transport.start_client(timeout=30)
            try:
                transport.auth_none("stranger")
            except paramiko.BadAuthenticationType:
                pass
        with socket.create_connection(("127.0.0.1", port), timeout=10,
                                      source_address=("127.72.0.1", 0)) as probe:
            started = time.monotonic()
            probe.sendall(b"SSH-2.0-probe\r\n")
            received = b""
            while b"\r\n" not in received:
                chunk = probe.recv(256)
                if not chunk:
                    break
                received += chunk
            waited = time.monotonic() - started
            # A connection with a place would have the server's key exchange init next.
            probe.settimeout(2)
            with pytest.raises(socket.timeout):
                probe.recv(256)
        print(f"\nthe identification came after {waited:.2f} s: {received!r}")
        assert received.startswith(b"SSH-2.0-") and waited < 1, (received, waited)
        with ThreadPoolExecutor(max_workers=1) as pool:
            started = time.monotonic()
            openssh = pool.submit(openssh_sftp_pwd, port, "127.72.0.2", 10)
            time.sleep(15)
            for transport in holders:
                transport.close()
            result = openssh.result()
        print(f"OpenSSH: {result.returncode} after {time.monotonic() - started:.1f} s")
        assert result.returncode == 0 and "Remote working directory: /" in result.stdout, \
            result.stderr
    finally:
        for transport in holders:
            transport.close()
