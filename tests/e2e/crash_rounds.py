"""Rounds of kill -9 against the running daemon while it saves settings, accounts and link files.

Each round starts the daemon in one installation, drives saves through it for a random while
(FTP sessions that change a user's statistics, the administration site editing a user, web link
downloads that lower the link's count on disk), then kills it with SIGKILL at a random moment,
sometimes while it writes its settings on the way down after SIGTERM. Afterwards every settings,
account and link file must parse and hold the last change the daemon acknowledged (or the one
in flight). The next round's start then loads them again.

With members, the rounds instead change the member list of one group of that many users on the
administration site, a change over many account files. A kill leaves some members' files
changed and others not; the user files decide, and the next start must make the group file
agree with them, say so in the domain log, and keep every member of both the acknowledged and
the interrupted change.

Used by tests/e2e/test_crash_safety.py (a few dozen kills) and tools/crash_rounds.py (many)."""

import ftplib
import hashlib
import http.client
import http.cookiejar
import io
import os
import random
import shutil
import signal
import threading
import time
import urllib.error
import urllib.parse
import urllib.request
import xml.etree.ElementTree as ElementTree
from dataclasses import dataclass, field
from pathlib import Path

from conftest import ROOT, free_port, pid_alive, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user

HTTP = 3
SITE = ROOT / "site"
PEPPER = "pepper"
WELCOME = "crash rounds welcome"
ADMIN, ADMIN_PASSWORD = "root", "root-secret"
LINK_START = 1_000_000
GROUP = "big"
MENDED = "Group members set at start from the user files"


@dataclass
class Figures:
    kills: int = 0
    shutdown_kills: int = 0
    files_checked: int = 0
    account_saves: int = 0
    link_downloads: int = 0
    ftp_sessions: int = 0
    leftovers: int = 0
    group_changes: int = 0
    one_sided_kills: int = 0
    findings: list = field(default_factory=list)

    def summary(self):
        return (f"kills {self.kills} (during shutdown {self.shutdown_kills}), files checked "
                f"{self.files_checked}, acknowledged account saves {self.account_saves}, link "
                f"downloads {self.link_downloads}, FTP sessions {self.ftp_sessions}, acknowledged "
                f"group changes {self.group_changes}, kills that left one-sided memberships "
                f"(mended at the next start) {self.one_sided_kills}, temporaries left by kills "
                f"(removed at the next start) {self.leftovers}, findings {len(self.findings)}")


class Driver(threading.Thread):
    """Repeats one kind of change until stopped or the daemon goes away; remembers the last
    change the daemon acknowledged and the one it may have had in flight."""

    def __init__(self, rig):
        super().__init__(daemon=True)
        self.rig = rig
        self.stop_event = threading.Event()
        self.done = 0

    def run(self):
        while not self.stop_event.is_set():
            try:
                self.step()
            except (OSError, EOFError, ftplib.Error, http.client.HTTPException):
                # The daemon was killed under the request, or is not up yet.
                if self.stop_event.wait(0.02):
                    return

    def step(self):
        raise NotImplementedError


def admin_opener(rig):
    """An opener signed in to the administration site."""
    jar = http.cookiejar.CookieJar()
    opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
    body = urllib.parse.urlencode({"username": ADMIN, "password": ADMIN_PASSWORD})
    opener.open(rig.admin_url("/login.html"), body.encode(), timeout=10).read()
    if not any(cookie.value for cookie in jar):
        raise urllib.error.URLError("no session")
    return opener


class AccountDriver(Driver):
    """Edits bob on the administration site: each save sets his download speed to the next
    number; "Saved." in the answer acknowledges it."""

    def __init__(self, rig):
        super().__init__(rig)
        self.opener = None
        self.value = rig.bob_speed

    def step(self):
        rig = self.rig
        if self.opener is None:
            self.opener = admin_opener(rig)
        wanted = self.value + 1
        rig.bob_in_flight = wanted
        body = urllib.parse.urlencode({
            "username": "bob", "enable_account": "1", "groups": "", "home": str(rig.home),
            "fileread": "1", "dirlist": "1", "max_download": wanted, "max_upload": 0,
            "max_connection": 0, "enable_quota": "", "quota_mb": 0})
        page = self.opener.open(rig.admin_url("/user.html?domain=example&name=bob"),
                                body.encode(), timeout=10).read().decode(errors="replace")
        if "Saved." not in page:
            self.opener = None
            raise urllib.error.URLError("not saved")
        self.value = wanted
        rig.bob_speed = wanted
        self.done += 1


class GroupDriver(Driver):
    """Changes the group big on its page, round the cycle made with all members, cut to the
    first half, deleted; from a mixed list (a kill's) back to all. The rig keeps the members of
    the last change the page acknowledged and of the one in flight (None: no group)."""

    def __init__(self, rig):
        super().__init__(rig)
        self.opener = None

    def step(self):
        rig = self.rig
        if self.opener is None:
            self.opener = admin_opener(rig)
        everyone = frozenset(rig.members)
        half = frozenset(rig.members[:len(rig.members) // 2])
        now = rig.group_members
        existing = f"/group.html?domain={DOMAIN}&name={GROUP}"
        if now is None:
            path = f"/group.html?domain={DOMAIN}"
            wanted, answer = everyone, f"Group {GROUP} created."
        elif now == everyone:
            wanted, path, answer = half, existing, "Saved."
        elif now == half:
            wanted, path, answer = None, existing, f"Group {GROUP} deleted; its members stay."
        else:
            wanted, path, answer = everyone, existing, "Saved."
        if wanted is None:
            fields = {"action": "delete"}
        else:
            fields = {"groupname": GROUP, "members": ", ".join(sorted(wanted))}
        rig.group_in_flight = wanted
        page = self.opener.open(rig.admin_url(path), urllib.parse.urlencode(fields).encode(),
                                timeout=30).read().decode(errors="replace")
        if answer not in page:
            rig.finding(f"the group page did not acknowledge {answer!r}")
            self.stop_event.set()
            return
        rig.group_members = wanted
        self.done += 1


class LinkDriver(Driver):
    """Downloads through a web link with a count: each started download lowers the count in the
    link file before the file is served, so a finished download acknowledges it."""

    def step(self):
        rig = self.rig
        with urllib.request.urlopen(rig.link_url(), timeout=10) as answer:
            data = answer.read()
        if data != rig.shared_bytes:
            raise urllib.error.URLError("link answered something else")
        rig.link_taken += 1
        self.done += 1


class FtpDriver(Driver):
    """alice logs in, uploads, downloads and quits: her statistics change and her file is
    written at logout or by the periodic saver."""

    def step(self):
        rig = self.rig
        with ftplib.FTP() as ftp:
            ftp.connect("127.0.0.1", rig.ftp_port, timeout=10)
            ftp.login("alice", "alice-secret")
            ftp.storbinary("STOR up.bin", io.BytesIO(b"x" * 2048))
            ftp.retrbinary("RETR shared.bin", lambda chunk: None)
            ftp.quit()
        self.done += 1


def parse_xml(path):
    """The root element of a whole XML file, or None."""
    try:
        data = path.read_bytes()
    except OSError:
        return None
    if not data:
        return None
    try:
        return ElementTree.fromstring(data)
    except ElementTree.ParseError:
        return None


def element_text(root, path):
    found = root.find(path) if root is not None else None
    return None if found is None else (found.text or "")


class CrashRig:
    def __init__(self, installation, seed=None, members=0):
        self.inst = installation
        self.rng = random.Random(seed)
        self.figures = Figures()
        self.members = [f"m{number:03d}" for number in range(1, members + 1)]
        self.group_members = None
        self.group_in_flight = None
        self.left_one_sided = []
        self.ftp_port = free_port()
        self.http_port = free_port()
        self.home = installation.path("home")
        self.bob_speed = 0
        self.bob_in_flight = 0
        self.link_taken = 0
        self.alice_logins = 0
        self.shared_bytes = b"shared " * 100
        self.prepare()
        self.settle_ports()

    # Installation -----------------------------------------------------------------------------

    def prepare(self):
        inst = self.inst
        write_domain(inst, [(FTP, self.ftp_port), (HTTP, self.http_port)], {
            "Message_Welcome": WELCOME, "Enable_WebLink": 1})
        self.home.mkdir(parents=True, exist_ok=True)
        shared = self.home / "shared.bin"
        shared.write_bytes(self.shared_bytes)
        write_user(inst, "alice", "alice-secret", self.home, "RWADL")
        # The speed the checks compare is in bob's file from the start: a kill before the daemon
        # first saves him leaves this file, which must read as the 0 acknowledged so far.
        write_user(inst, "bob", "bob-secret", self.home, "RL",
                   extra="<MaxDownloadSpeedPerSession>0</MaxDownloadSpeedPerSession>")
        for member in self.members:
            write_user(inst, member, "member-secret", self.home, "RL")
        inst.path("Data/settings.xml").write_text(
            '<?xml version="1.0" ?>\n<TulmFtpServer><ServerPassword>'
            f"{PEPPER}</ServerPassword></TulmFtpServer>\n")
        inst.path("Data/_ADMINISTRATOR/admins.xml").write_text(
            '<?xml version="1.0" ?>\n<ADMIN_ACCOUNTS Description="Tulm FTP Server Admin Accounts">'
            f"<ADMIN><Admin_Name>{ADMIN}</Admin_Name>"
            f"<Password>{hashlib.sha256(ADMIN_PASSWORD.encode()).hexdigest()}</Password>"
            "<Type>0</Type><Readonly>0</Readonly><IsDomainAdmin>0</IsDomainAdmin>"
            "<DomainList></DomainList><MyDirectory></MyDirectory></ADMIN></ADMIN_ACCOUNTS>\n")
        for tree in ("webclient", "webadmin", "lua"):
            shutil.copytree(SITE / tree, inst.path(tree), dirs_exist_ok=True)
        self.link_id = hashlib.md5(f"{DOMAIN}alice{shared}{PEPPER}".encode()).hexdigest()
        links = inst.path("Data/_WEBLINK")
        links.mkdir(parents=True, exist_ok=True)
        (links / self.link_id).write_bytes(f"{shared}\r\n{LINK_START}\r\n-1\r\n".encode())

    def settle_ports(self):
        """One clean start and stop first, so that a drawn port another program took is drawn
        again by the harness; the rounds then restart on ports known to be the daemon's."""
        self.inst.start()
        self.inst.stop()
        self.ftp_port = self.inst.port(self.ftp_port)
        self.http_port = self.inst.port(self.http_port)

    def admin_url(self, path):
        return f"http://127.0.0.1:{self.inst.admin_port}{path}"

    def link_url(self):
        return f"http://127.0.0.1:{self.http_port}/?download&weblink={self.link_id}"

    # Rounds -----------------------------------------------------------------------------------

    def start(self):
        """Starts the daemon and waits until every port answers; False when it did not come up,
        which is a finding of its own."""
        self.logged = self.inst.log_sizes()
        result = self.inst.start(check=False)
        if result.returncode != 0:
            self.finding(f"the daemon did not start: {result.stdout.strip()[-400:]}")
            return False
        self.inst.pid = wait_for(self.inst.read_pid)
        if not self.inst.pid:
            self.finding("the daemon wrote no pid file")
            return False
        ports = (self.ftp_port, self.http_port, self.inst.admin_port)
        if not wait_for(lambda: all(port_answers(port) for port in ports), timeout=20):
            self.finding("the daemon did not open its ports after a restart")
            return False
        return True

    def round(self):
        if not self.start():
            self.kill()
            return False
        if self.members:
            return self.group_round()
        drivers = [AccountDriver(self), LinkDriver(self), FtpDriver(self)]
        for driver in drivers:
            driver.start()
        # Most kills land while the drivers run; some while the daemon writes its settings on
        # the way down, and some right after the start, when option files may be rewritten.
        roll = self.rng.random()
        if roll < 0.1:
            time.sleep(self.rng.uniform(0.0, 0.05))
            self.kill()
        elif roll < 0.35:
            time.sleep(self.rng.uniform(0.05, 0.5))
            os.kill(self.inst.pid, signal.SIGTERM)
            time.sleep(self.rng.uniform(0.0, 0.03))
            self.figures.shutdown_kills += 1
            self.kill()
        else:
            time.sleep(self.rng.uniform(0.1, 1.2))
            self.kill()
        for driver in drivers:
            driver.stop_event.set()
        for driver in drivers:
            driver.join(timeout=30)
        self.figures.account_saves += drivers[0].done
        self.figures.link_downloads += drivers[1].done
        self.figures.ftp_sessions += drivers[2].done
        self.check_files()
        return True

    def group_round(self):
        """Checks what the start made of the memberships the last kill left, then changes the
        group until a kill at a random moment of a change."""
        self.check_memberships()
        driver = GroupDriver(self)
        driver.start()
        time.sleep(self.rng.uniform(0.2, 2.5))
        self.kill()
        driver.stop_event.set()
        driver.join(timeout=30)
        self.figures.group_changes += driver.done
        self.check_files()
        self.left_one_sided = self.one_sided_memberships()
        if self.left_one_sided:
            self.figures.one_sided_kills += 1
        return True

    def kill(self):
        pid = self.inst.pid or self.inst.read_pid()
        if pid and pid_alive(pid):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            wait_for(lambda: not pid_alive(pid), timeout=20)
            self.figures.kills += 1
        self.inst.pid = None

    def leftovers(self):
        """Temporaries of interrupted saves beside the files; the next start removes them."""
        data = self.inst.path("Data")
        return sum(1 for path in data.rglob("*") if path.is_file() and (
            ".tmp." in path.name or (path.parent.name == "_WEBLINK" and "." in path.name)))

    def finding(self, text):
        self.figures.findings.append(f"round {self.figures.kills + 1}: {text}")

    # Checks -----------------------------------------------------------------------------------

    def memberships(self):
        """The groups each user file names and the members each group file lists, lower-cased."""
        folder = self.inst.path(f"Data/{DOMAIN}")
        users = {}
        for path in (folder / "users").glob("*.xml"):
            root = parse_xml(path)
            if root is None:
                continue  # check_files names it
            users[path.stem.lower()] = {(entry.text or "").lower()
                                        for entry in root.iterfind("USER/Group/Group_Name")}
        groups = {}
        for path in (folder / "groups").glob("*.xml"):
            root = parse_xml(path)
            if root is None:
                continue
            groups[path.stem.lower()] = {(entry.text or "").lower()
                                         for entry in root.iterfind("GROUP/User/User_Name")}
        return users, groups

    def one_sided_memberships(self):
        """(group, user, which side names it) for each membership only one side names, and for
        each group a user names that has no file."""
        users, groups = self.memberships()
        found = [(group, user, "group file") for group, members in groups.items()
                 for user in members if user in users and group not in users[user]]
        found += [(group, user, "user file" if group in groups else "user file, no group file")
                  for user, named in users.items() for group in named
                  if group not in groups or user not in groups[group]]
        return sorted(found)

    def check_memberships(self):
        """After a start: no one-sided membership, a domain log line when the start mended what
        the last kill left, and every member of both the acknowledged and the interrupted change
        kept."""
        left_by_kill = self.left_one_sided
        one_sided = self.one_sided_memberships()
        if one_sided:
            self.finding(f"{len(one_sided)} one-sided memberships after the start, such as "
                         f"{one_sided[:3]}")
        def mended_line():
            return any(MENDED in line and f"'{GROUP}'" in line
                       for line in self.inst.logs_since(self.logged).splitlines())

        if left_by_kill and not wait_for(mended_line, timeout=10):
            self.finding(f"the start logged no line on the {len(left_by_kill)} one-sided "
                         "memberships the kill left")
        users, groups = self.memberships()
        members = groups.get(GROUP)
        acknowledged, in_flight = self.group_members, self.group_in_flight
        if members is None:
            if acknowledged is not None and in_flight is not None:
                self.finding(f"the group {GROUP} is gone; no deletion was asked for")
            self.group_members = None
            return
        low = (acknowledged or frozenset()) & (in_flight or frozenset())
        high = (acknowledged or frozenset()) | (in_flight or frozenset())
        if not low <= members <= high:
            self.finding(f"the group {GROUP} has {len(members)} members, outside the "
                         f"{len(low)} to {len(high)} of the acknowledged and the interrupted "
                         "change")
        self.group_members = frozenset(members)

    def check_files(self):
        data = self.inst.path("Data")
        for path in sorted(data.rglob("*.xml")):
            self.figures.files_checked += 1
            if parse_xml(path) is None:
                self.finding(f"{path.relative_to(data)} does not parse")
        self.figures.leftovers += self.leftovers()

        domain = parse_xml(data / DOMAIN / "settings.xml")
        if element_text(domain, "Message_Welcome") != WELCOME:
            self.finding("the domain settings lost their welcome message")
        if element_text(domain, "Enable_WebLink") != "1":
            self.finding("the domain settings lost Enable_WebLink")
        admin = parse_xml(data / "_ADMINISTRATOR/settings.xml")
        if element_text(admin, "HttpPort") != str(self.inst.admin_port):
            self.finding("the administrator settings lost their port")
        server = parse_xml(data / "settings.xml")
        if element_text(server, "ServerPassword") != PEPPER:
            self.finding("the server settings lost the server password")

        bob_path = data / DOMAIN / "users/bob.xml"
        bob = parse_xml(bob_path)
        speed = element_text(bob, "USER/MaxDownloadSpeedPerSession")
        if bob is None:
            self.finding("bob's file is " + ("unreadable" if bob_path.exists() else "missing") +
                         f", acknowledged speed {self.bob_speed}")
        elif speed not in (str(self.bob_speed), str(self.bob_in_flight)):
            self.finding(f"bob's file holds speed {speed!r}, acknowledged {self.bob_speed}")
        else:
            # A later round goes on from what is on disk.
            self.bob_speed = int(speed)
        alice = parse_xml(data / DOMAIN / "users/alice.xml")
        if element_text(alice, "USER/UserName") != "alice":
            self.finding("alice's file lost her record")
        logins = int(element_text(alice, "USER/LoginCount") or 0)
        if logins < self.alice_logins:
            self.finding(f"alice's login count went back from {self.alice_logins} to {logins}")
        self.alice_logins = max(logins, self.alice_logins)

        link = data / "_WEBLINK" / self.link_id
        try:
            lines = link.read_bytes().split(b"\r\n")
            count = int(lines[1])
        except (OSError, IndexError, ValueError):
            self.finding("the link file lost its count")
            return
        # One download at a time: at most the one in flight took a count it did not serve.
        if not LINK_START - self.link_taken - 1 <= count <= LINK_START - self.link_taken:
            self.finding(f"the link count is {count} after {self.link_taken} downloads")
        self.link_taken = LINK_START - count


def port_answers(port):
    import socket
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False
