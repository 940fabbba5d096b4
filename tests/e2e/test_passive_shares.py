"""The passive range of a domain is shared by its accounts without a room kept in advance: an
account alone holds every port, and where the range is full a PASV of an account holding less
than an equal part takes the listener of the account holding the most that has waited longest
for its client, once it has waited some seconds; a refusal names the level that was full, and a
listener that went to another session is named in the domain log."""

import ftplib
import re
import time

import pytest

from conftest import port_inodes, wait_for
from test_ftp_control import DOMAIN
from test_ftp_hostile import passive_range, start_site

RANGE = 12
PASSWORD = "pw"
USERS = ["owner", "late1", "late2", "late3"]
# How long a listener keeps its place whoever asks, with a margin for a loaded machine.
GIVES_WAY_AFTER = 5
PASSIVE = re.compile(r"\((\d+),(\d+),(\d+),(\d+),(\d+),(\d+)\)")
ACCOUNT_FULL = ("425 Too many passive connections of your account are waiting for their client; "
                "try again shortly.")
RANGE_FULL = "425 Every passive port of this domain is waiting for a client; try again shortly."


def site_with_range(installation):
    options = passive_range(RANGE)
    site = start_site(installation, options, [(user, PASSWORD, "RL", "") for user in USERS])
    site.low = options["Min_Passive_Port"]
    return site


def session(site, user):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", site.port, timeout=20)
    ftp.login(user, PASSWORD)
    return ftp


def pasv(ftp):
    """The reply to PASV: its port, or the refusal's text."""
    ftp.putcmd("PASV")
    reply = ftp.getline()
    found = PASSIVE.search(reply)
    if reply.startswith("227") and found:
        return int(found.group(5)) * 256 + int(found.group(6))
    return reply


def listening(site):
    """The ports of the range that listen now."""
    return [port for port in range(site.low, site.low + RANGE) if port_inodes(port, True)]


def close_all(sessions):
    for ftp in sessions:
        try:
            ftp.close()
        except OSError:
            pass


def test_an_account_alone_holds_every_port_and_newcomers_take_idle_ones(installation):
    site = site_with_range(installation)
    sessions = []
    try:
        owner = [session(site, "owner") for _ in range(RANGE + 1)]
        sessions += owner
        late = {user: [session(site, user) for _ in range(4)] for user in USERS[1:]}
        for group in late.values():
            sessions += group
        ports = [pasv(ftp) for ftp in owner[:RANGE]]
        assert all(isinstance(port, int) for port in ports), ports
        assert sorted(ports) == list(range(site.low, site.low + RANGE))
        assert pasv(owner[RANGE]) == ACCOUNT_FULL

        # Listeners that have just opened keep their places: the range was what was full, and
        # no port stands empty.
        assert pasv(late["late1"][0]) == RANGE_FULL
        assert len(listening(site)) == RANGE

        # Once they have waited, each newcomer takes one of the account holding the most, until
        # the four hold equal parts; then a fourth listener is its own account's too many.
        time.sleep(GIVES_WAY_AFTER + 1)
        granted = {user: [pasv(ftp) for ftp in group[:3]] for user, group in late.items()}
        assert all(isinstance(port, int) for ports in granted.values() for port in ports), granted
        assert pasv(late["late1"][3]) == ACCOUNT_FULL
        assert len(listening(site)) == RANGE
        log = f"Domains/{DOMAIN}"
        assert wait_for(lambda: len(re.findall(
            r"Passive port \d+ waited \d+ s for its client; it went to another session",
            installation.logs(log))) == 9)
    finally:
        close_all(sessions)


def test_asking_again_does_not_make_a_listener_new(installation):
    site = site_with_range(installation)
    sessions = []
    try:
        owner = [session(site, "owner") for _ in range(RANGE)]
        sessions += owner
        assert all(isinstance(pasv(ftp), int) for ftp in owner)
        # Each asks again now and then, so no listener is older than a few seconds, yet none
        # has seen a client since its session's first.
        deadline = time.monotonic() + GIVES_WAY_AFTER + 1
        while time.monotonic() < deadline:
            for ftp in owner:
                assert isinstance(pasv(ftp), int)
            time.sleep(1)
        newcomer = session(site, "late1")
        sessions.append(newcomer)
        assert isinstance(pasv(newcomer), int)
    finally:
        close_all(sessions)


def test_a_listener_that_saw_its_client_waits_anew(installation):
    site = site_with_range(installation)
    (site.home / "file.txt").write_bytes(b"contents\n")
    sessions = []
    try:
        owner = [session(site, "owner") for _ in range(RANGE)]
        sessions += owner
        assert all(isinstance(pasv(ftp), int) for ftp in owner)
        newcomer = session(site, "late1")
        sessions.append(newcomer)
        time.sleep(GIVES_WAY_AFTER + 1)
        # Each downloads through its listener, then asks for the next one.
        began = time.monotonic()
        for ftp in owner:
            ftp.sendcmd("TYPE I")
            assert ftp.retrbinary("RETR file.txt", lambda _: None).startswith("226")
            assert isinstance(pasv(ftp), int)
        refusal = pasv(newcomer)
        if time.monotonic() - began >= GIVES_WAY_AFTER - 1:
            pytest.skip("the downloads took as long as a listener keeps its place")
        assert refusal == RANGE_FULL
    finally:
        close_all(sessions)
