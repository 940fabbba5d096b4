"""Harness of the end-to-end tests: a temporary installation, the real daemon started in it
on free loopback ports, and stopped by its pid afterwards (logs kept when a test failed)."""

import fcntl
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("TULF_BUILD_DIR", ROOT / "build"))
DAEMON = BUILD / "src" / "tulfserver"
PID_FILE = "pid-tulfserver.pid"


# Ports are drawn below the kernel's ephemeral range and reserved across every test process of
# the machine until this one ends (tests/support/port_reservation.py).
sys.path.insert(0, str(ROOT / "tests" / "support"))
from port_reservation import drawn_here, free_port, free_port_range  # noqa: E402,F401

PASSIVE_PORTS = 16
# A drawn port may still be taken by a program outside the tests before the daemon binds it;
# the daemon is then started again on fresh ports, this many times in all.
START_ATTEMPTS = 3
# How long a start waits for every listener on a drawn port to listen or report the port used.
LISTENER_REPORT_WAIT = 5.0
BUSY_PORT = re.compile(r"cannot listen on port (\d+): it is in use")
CONFIGURED_PORT = re.compile(rb"<(Port|HttpPort)>(\d+)</\1>")


def wait_for(predicate, timeout=15.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(interval)
    return predicate()


def fill_log_past_cap(path, cap_kb):
    """Appends a filler line to a log file, so that it stands just past its size cap of cap_kb
    KB as after a busy day; answers its size then."""
    size = path.stat().st_size if path.exists() else 0
    with path.open("ab") as log:
        log.write(b"x" * max(0, cap_kb * 1024 - size - 1) + b"\r\n")
    return path.stat().st_size


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A zombie still answers signal 0; look at its state.
    try:
        state = Path(f"/proc/{pid}/stat").read_text().split(")")[-1].split()[0]
        return state != "Z"
    except OSError:
        return False


def port_inodes(port, listening=False):
    """Inodes of the loopback TCP sockets bound to the port (only listening ones if asked)."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = Path(table).read_text().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and (not listening or fields[3] == "0A"):
                inodes.add(fields[9])
    return inodes


def socket_inodes(pid="self"):
    """Inodes of the sockets a process holds open."""
    inodes = set()
    try:
        descriptors = os.listdir(f"/proc/{pid}/fd")
    except OSError:
        return inodes
    for descriptor in descriptors:
        try:
            target = os.readlink(f"/proc/{pid}/fd/{descriptor}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def run_daemon(cwd, *args, open_files=None):
    """Runs the daemon's starting process; its output goes through a file, since the
    daemonised child keeps the inherited descriptors open. open_files, when given, is its
    open-file limit (soft and hard), which sizes the pools that follow it."""
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))

    with tempfile.TemporaryFile(mode="w+") as output:
        process = subprocess.run([str(DAEMON), *args], cwd=cwd, stdout=output,
                                 stderr=subprocess.STDOUT, timeout=30,
                                 preexec_fn=limit if open_files else None)
        output.seek(0)
        process.stdout = output.read()
    return process


class Installation:
    """A temporary installation directory laid out the way the daemon expects it."""

    def __init__(self, root):
        self.root = Path(root)
        for sub in ("lua", "Data", "Data/_ADMINISTRATOR", "Log", "session", "webclient",
                    "webadmin"):
            (self.root / sub).mkdir(parents=True, exist_ok=True)
        self.admin_port = free_port()
        self.write_admin_settings()
        self.pid = None
        # The daemon's open-file limit when a test sets one; else the test process's.
        self.open_files = None
        # Drawn port -> the port that replaced it after another program took it.
        self.moved_ports = {}

    def write_admin_settings(self):
        settings = self.root / "Data/_ADMINISTRATOR/settings.xml"
        if not settings.exists():
            settings.write_text(
                '<?xml version="1.0" encoding="UTF-8" ?>\n'
                '<Administrator Description="Tulm FTP Server Administrator Options">\n'
                f"    <HttpPort>{self.admin_port}</HttpPort>\n"
                "    <ListenerAddress>127.0.0.1</ListenerAddress>\n"
                "</Administrator>\n")

    def path(self, relative):
        return self.root / relative

    def give_domains_passive_ranges(self):
        """Gives every domain whose settings name no passive range a range of its own: with
        the shared default range, another server's client on a busy host can take a data
        connection meant for this one."""
        for settings in sorted(self.path("Data").glob("*/settings.xml")):
            if settings.parent.name.startswith("_"):
                continue
            text = settings.read_text()
            if "<Min_Passive_Port>" in text or "<Max_Passive_Port>" in text:
                continue
            first = free_port_range(PASSIVE_PORTS)
            elements = (f"<Min_Passive_Port>{first}</Min_Passive_Port>"
                        f"<Max_Passive_Port>{first + PASSIVE_PORTS - 1}</Max_Passive_Port>")
            text, count = re.subn(r"</DOMAIN_OPTION>", elements + "</DOMAIN_OPTION>", text, 1)
            if not count:
                text, count = re.subn(r"<DOMAIN_OPTION\s*/>",
                                      f"<DOMAIN_OPTION>{elements}</DOMAIN_OPTION>", text, 1)
            if count:
                settings.write_text(text)

    def start(self, *args, check=True):
        """Starts the daemon. When a listener finds a port this process drew taken by another
        program, the daemon is stopped, the port replaced by a fresh one in the settings, and
        started again; tests read a port they drew through port() afterwards."""
        self.give_domains_passive_ranges()
        for attempt in range(START_ATTEMPTS):
            logged = self.log_sizes()
            result = run_daemon(self.root, *args, open_files=self.open_files)
            if not check:
                return result
            assert result.returncode == 0, result.stdout
            self.pid = wait_for(self.read_pid)
            assert self.pid, "the daemon wrote no pid file"
            assert wait_for(lambda: "Tulm FTP Server started." in self.logs_since(logged))
            taken = self.drawn_ports_taken(logged)
            if not taken or attempt + 1 == START_ATTEMPTS:
                return result
            self.stop()
            for port in taken:
                self.move_port(port, free_port())
        return result

    def port(self, drawn):
        """The port the daemon listens on in place of a port the test drew."""
        return self.moved_ports.get(drawn, drawn)

    def follow(self, ports):
        """Puts the current port in place of each drawn one in a dict of ports, in place."""
        for name, drawn in ports.items():
            ports[name] = self.port(drawn)
        return ports

    def listener_ports(self):
        """The ports of the listeners in the domains' and the administration's settings files."""
        ports = set()
        for settings in self.listener_files():
            ports.update(int(port) for _, port in CONFIGURED_PORT.findall(settings.read_bytes()))
        return ports

    def listener_files(self):
        files = [*self.path("Data").glob("*/portlistener.xml"),
                 self.path("Data/_ADMINISTRATOR/settings.xml")]
        return [settings for settings in files if settings.is_file()]

    def drawn_ports_taken(self, logged):
        """Listener ports this process drew that the daemon found in use by another program.
        A port the daemon listens on is settled at once; for the others the daemon's report
        that the port is in use is awaited, for a while."""
        pending = {port for port in self.listener_ports() if drawn_here(port)}
        busy = set()

        def settled():
            daemon = socket_inodes(self.pid)
            pending.difference_update(
                {port for port in pending if port_inodes(port, listening=True) & daemon})
            if pending:
                busy.update(int(port) for port in BUSY_PORT.findall(self.logs_since(logged)))
            return pending <= busy

        wait_for(settled, timeout=LISTENER_REPORT_WAIT)
        ours = socket_inodes()
        return sorted(port for port in pending & busy if not port_inodes(port) & ours)

    def move_port(self, old, new):
        for settings in self.listener_files():
            text = settings.read_bytes()
            changed = re.sub(rb"<(Port|HttpPort)>%d</\1>" % old, rb"<\1>%d</\1>" % new, text)
            if changed != text:
                settings.write_bytes(changed)
        for drawn, current in list(self.moved_ports.items()):
            if current == old:
                self.moved_ports[drawn] = new
        self.moved_ports.setdefault(old, new)
        if self.admin_port == old:
            self.admin_port = new

    def log_sizes(self):
        return {path: path.stat().st_size for path in self.path("Log").rglob("*.log")}

    def logs_since(self, sizes):
        """The text every log file gained since the sizes were taken."""
        parts = []
        for path in sorted(self.path("Log").rglob("*.log")):
            try:
                with open(path, "rb") as log:
                    # A file shorter than before was started anew (a size limit moved it away).
                    start = sizes.get(path, 0)
                    log.seek(start if path.stat().st_size >= start else 0)
                    parts.append(log.read().decode(errors="replace"))
            except OSError:
                pass
        return "".join(parts)

    def read_pid(self):
        try:
            text = self.path(PID_FILE).read_text().strip()
        except OSError:
            return None
        if not text:
            return None
        pid = int(text)
        return pid if pid_alive(pid) else None

    def pid_file_locked(self):
        with open(self.path(PID_FILE), "r+") as handle:
            try:
                fcntl.lockf(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                return True
            fcntl.lockf(handle, fcntl.LOCK_UN)
            return False

    def logs(self, kind):
        folder = self.path(f"Log/{kind}")
        if not folder.is_dir():
            return ""
        return "".join(p.read_bytes().decode(errors="replace")
                       for p in sorted(folder.glob("*.log")))

    def log_contains(self, kind, text):
        return text in self.logs(kind)

    def stop(self, timeout=20.0):
        if self.pid and pid_alive(self.pid):
            os.kill(self.pid, signal.SIGTERM)
            if not wait_for(lambda: not pid_alive(self.pid), timeout=timeout):
                os.kill(self.pid, signal.SIGKILL)
                raise AssertionError("the daemon did not stop on SIGTERM")
        self.pid = None


@pytest.hookimpl(hookwrapper=True, tryfirst=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    setattr(item, "report_" + report.when, report)


@pytest.fixture
def installation(request):
    root = tempfile.mkdtemp(prefix="tulf-e2e-")
    inst = Installation(root)
    yield inst
    try:
        inst.stop()
    finally:
        failed = any(getattr(request.node, "report_" + when, None) is not None
                     and getattr(request.node, "report_" + when).failed
                     for when in ("setup", "call"))
        if failed:
            print(f"\nkept installation of the failed test: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def module_installation(request):
    """One installation for the tests of a module that only read from the daemon: it is started
    once for them all. Kept when one of them failed."""
    root = tempfile.mkdtemp(prefix="tulf-e2e-")
    inst = Installation(root)
    failed_before = request.session.testsfailed
    yield inst
    try:
        inst.stop()
    finally:
        if request.session.testsfailed > failed_before:
            print(f"\nkept installation of the module's failed tests: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


@pytest.fixture
def server(installation):
    installation.start()
    return installation
