"""Harness of the end-to-end tests: a temporary installation, the real daemon started in it
on free loopback ports, and stopped by its pid afterwards (logs kept when a test failed)."""

import fcntl
import os
import re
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
from port_reservation import free_port, free_port_range  # noqa: E402,F401

PASSIVE_PORTS = 16


def wait_for(predicate, timeout=15.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(interval)
    return predicate()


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


def run_daemon(cwd, *args):
    """Runs the daemon's starting process; its output goes through a file, since the
    daemonised child keeps the inherited descriptors open."""
    with tempfile.TemporaryFile(mode="w+") as output:
        process = subprocess.run([str(DAEMON), *args], cwd=cwd, stdout=output,
                                 stderr=subprocess.STDOUT, timeout=30)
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
        self.give_domains_passive_ranges()
        result = run_daemon(self.root, *args)
        if check:
            assert result.returncode == 0, result.stdout
            self.pid = wait_for(self.read_pid)
            assert self.pid, "the daemon wrote no pid file"
            assert wait_for(lambda: self.log_contains("System", "Tulm FTP Server started."))
        return result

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


@pytest.fixture
def server(installation):
    installation.start()
    return installation
