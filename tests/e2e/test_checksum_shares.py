"""The checksum threads are shared per domain and per account: many accounts of one domain that
keep asking for checksums of a huge file leave another domain's small checksum its turn, and
another account of their own domain its checksum too, also when more accounts than places each
hold one, with every read going on; and an account's next checksum runs at once while the
threads are idle."""

import ftplib
import select
import threading
import time
import zlib

import pytest

from conftest import wait_for
from test_ftp_control import DOMAIN, write_user
from test_isolation import (HUGE, PASSWORD, SMALL, checksum_asked, first_bytes,
                            start_two_domains_with_a_huge_file)

# One domain's accounts, each with the sessions one account may have checksums under way in.
CROWD = [f"crowd{number:02}" for number in range(16)]
SESSIONS_EACH = 4


class Crowd:
    """FTP sessions that ask XCRC of a file and ask again whenever they are refused, as a client
    that wants the server's checksum threads to itself would."""

    def __init__(self, site, users, name, sessions_each=SESSIONS_EACH):
        self.name = name
        self.sessions = []
        for user in users:
            for _ in range(sessions_each):
                ftp = ftplib.FTP()
                ftp.connect("127.0.0.1", site.ports_of[DOMAIN][0], timeout=60)
                ftp.login(user, PASSWORD)
                ftp.putcmd(f"XCRC {name}")
                self.sessions.append(ftp)
        self.refused = 0
        self.refusals = []
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.ask_again)
        self.thread.start()

    def ask_again(self):
        by_socket = {ftp.sock: ftp for ftp in self.sessions}
        while not self.stop.is_set() and by_socket:
            ready, _, _ = select.select(list(by_socket), [], [], 0.2)
            for sock in ready:
                ftp = by_socket[sock]
                try:
                    reply = ftp.getline()
                except (OSError, EOFError):
                    reply = ""
                if reply.startswith("450"):
                    self.refused += 1
                    self.refusals.append(reply.strip())
                    ftp.putcmd(f"XCRC {self.name}")
                else:
                    del by_socket[sock]

    def close(self):
        self.stop.set()
        self.thread.join(30)
        for ftp in self.sessions:
            ftp.close()


@pytest.mark.parametrize("via", ["ftp", "web"])
def test_many_accounts_asking_again_leave_another_domain_its_checksum(installation, via):
    for user in CROWD:
        write_user(installation, user, PASSWORD, installation.path("home"), "RWADLNMKFZU")
    site = start_two_domains_with_a_huge_file(installation)
    crowd = Crowd(site, CROWD, "sparse.bin")
    try:
        # Long enough for the crowd's first refusals to be asked again.
        time.sleep(6)
        began = time.monotonic()
        small = checksum_asked(site, via, "second", "bob", "small.bin", len(SMALL))
        answer = first_bytes(small, 30)
        seconds = time.monotonic() - began
        small.close()
        print(f"\nanother domain's small checksum over {via} beside {len(CROWD)} accounts x "
              f"{SESSIONS_EACH} sessions asking again for {HUGE >> 30} GiB: {seconds:.3f} s; "
              f"{crowd.refused} of the crowd's asks refused so far")
        assert f"{zlib.crc32(SMALL):X}".encode() in answer, answer[:200]
    finally:
        crowd.close()


def daemon_threads(pid):
    with open(f"/proc/{pid}/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


# The server's checksum places: a read under way holds one, and a thread.
PLACES = 64


@pytest.mark.parametrize("accounts", [8, 16])
@pytest.mark.parametrize("via", ["ftp", "web"])
def test_accounts_asking_again_leave_another_account_of_their_domain_its_checksum(
        installation, via, accounts):
    crowd_users = CROWD[:accounts]
    for user in crowd_users:
        write_user(installation, user, PASSWORD, installation.path("home"), "RWADLNMKFZU")
    site = start_two_domains_with_a_huge_file(installation)
    threads = daemon_threads(site.pid)
    crowd = Crowd(site, crowd_users, "sparse.bin")
    try:
        # Until every read of the crowd is under way, as far as the places let it be.
        reads = len(crowd.sessions)
        wait_for(lambda: daemon_threads(site.pid) >= threads + reads, timeout=30)
        began = time.monotonic()
        small = checksum_asked(site, via, DOMAIN, "bob", "small.bin", len(SMALL))
        answer = first_bytes(small, 30)
        seconds = time.monotonic() - began
        small.close()
        print(f"\nanother account's small checksum over {via} beside {accounts} accounts of its "
              f"domain x {SESSIONS_EACH} sessions asking again for {HUGE >> 30} GiB: "
              f"{seconds:.3f} s; the crowd's refusals: {sorted(set(crowd.refusals))}")
        assert f"{zlib.crc32(SMALL):X}".encode() in answer, answer[:200]
        # A read that yielded its place to it waits for its next turn: none is refused.
        assert crowd.refusals == []
    finally:
        crowd.close()


@pytest.mark.parametrize("via", ["ftp", "web"])
def test_more_accounts_than_places_with_one_checksum_each_leave_another_account_its_checksum(
        installation, via):
    crowd_users = [f"crowd{number:02}" for number in range(PLACES)]
    for user in crowd_users:
        write_user(installation, user, PASSWORD, installation.path("home"), "RWADLNMKFZU")
    site = start_two_domains_with_a_huge_file(installation)
    threads = daemon_threads(site.pid)
    crowd = Crowd(site, crowd_users, "sparse.bin", sessions_each=1)
    try:
        wait_for(lambda: daemon_threads(site.pid) >= threads + PLACES, timeout=60)
        began = time.monotonic()
        small = checksum_asked(site, via, DOMAIN, "bob", "small.bin", len(SMALL))
        answer = first_bytes(small, 30)
        seconds = time.monotonic() - began
        small.close()
        print(f"\nanother account's small checksum over {via} beside {PLACES} accounts of its "
              f"domain with one checksum of {HUGE >> 30} GiB each: {seconds:.3f} s; threads "
              f"{daemon_threads(site.pid) - threads} above the start")
        assert f"{zlib.crc32(SMALL):X}".encode() in answer, answer[:200]
        # Within a turn of the places, not after a wait the crowd could stretch.
        assert seconds < 15
        # The read that yielded its place waits for its next turn: none is refused, and the
        # threads stay bounded by the places and the accounts beyond them.
        time.sleep(2)
        assert crowd.refusals == []
        assert daemon_threads(site.pid) <= threads + PLACES + 8
    finally:
        crowd.close()


@pytest.mark.parametrize("via", ["ftp", "web"])
def test_an_accounts_next_checksums_run_while_the_threads_are_idle(installation, via):
    site = start_two_domains_with_a_huge_file(installation)
    huge = checksum_asked(site, "ftp", DOMAIN, "alice", "sparse.bin", HUGE)
    small = []
    try:
        time.sleep(0.5)
        began = time.monotonic()
        # With the huge one, the account's share of four.
        small = [checksum_asked(site, via, DOMAIN, "alice", "small.bin", len(SMALL))
                 for _ in range(3)]
        answers = [first_bytes(sock, 30) for sock in small]
        seconds = time.monotonic() - began
        print(f"\nthree small checksums over {via} beside the same account's of "
              f"{HUGE >> 30} GiB: {seconds:.3f} s")
        for answer in answers:
            assert f"{zlib.crc32(SMALL):X}".encode() in answer, answer[:200]
        # The huge one still reads.
        ready, _, _ = select.select([huge], [], [], 0)
        assert not ready
    finally:
        for sock in small + [huge]:
            sock.close()
