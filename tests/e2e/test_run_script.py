"""./run.sh and the layout into temporary directories on free ports: the daemon is started
unless this installation's own daemon runs, each port is checked to be the daemon's, a port
another program holds is named, and a failed layout leaves nothing behind. run.sh builds only
what changed, so after ./test.sh's build each run takes a few seconds."""

import fcntl
import os
import signal
import socket
import subprocess
import uuid
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, free_port, pid_alive, wait_for

RUN = ROOT / "run.sh"
LAYOUT = ROOT / "scripts" / "lay-out-installation.sh"
PORT_VARIABLES = ("TULF_FTP_PORT", "TULF_FTPS_PORT", "TULF_HTTP_PORT", "TULF_SFTP_PORT",
                  "TULF_ADMIN_PORT")

pytestmark = pytest.mark.skipif(BUILD != ROOT / "build",
                                reason="run.sh builds into the repository's build directory")


def draw_ports():
    return {name: free_port() for name in PORT_VARIABLES}


def run_script(command, cwd, ports=None, path=None):
    environment = {**os.environ, **{name: str(port) for name, port in (ports or {}).items()}}
    if path:
        environment["PATH"] = path
    return subprocess.run([str(part) for part in command], cwd=cwd, env=environment,
                          capture_output=True, text=True, timeout=900)


def running_pid(directory):
    """The pid of the daemon whose lock is on the installation, or None."""
    data = Path(directory) / "Data"
    if not data.is_dir():
        return None
    handle = os.open(data, os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(handle, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.flock(handle, fcntl.LOCK_UN)
        return None
    except OSError:
        text = (Path(directory) / "pid-tulfserver.pid").read_text().strip()
        return int(text) if text else None
    finally:
        os.close(handle)


@pytest.fixture
def installations():
    """Directories whose daemons are stopped after the test, and removed when under the
    repository (where run.sh put a relative directory before)."""
    directories = []
    yield directories
    for directory in directories:
        pid = running_pid(directory)
        if pid and os.path.samefile(f"/proc/{pid}/cwd", directory):
            os.kill(pid, signal.SIGTERM)
            wait_for(lambda: not pid_alive(pid), timeout=30)
        if Path(directory).parent == ROOT and Path(directory).exists():
            subprocess.run(["rm", "-rf", str(directory)], check=False)


def test_a_port_another_program_holds_is_named_and_nothing_is_left_running(tmp_path,
                                                                           installations):
    ports = draw_ports()
    name = f"run-test-{uuid.uuid4().hex[:8]}"
    directory = tmp_path / name
    installations.extend([directory, ROOT / name])
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", ports["TULF_FTP_PORT"]))
        holder.listen()
        # A relative directory names a folder of the caller's.
        result = run_script([RUN, name], tmp_path, ports)
    assert result.returncode == 1, result.stdout + result.stderr
    assert (f"port {ports['TULF_FTP_PORT']} (FTP (explicit TLS) of domain demo): in use by "
            "another program") in result.stderr
    assert "started" not in result.stdout
    assert (directory / "Data/demo/portlistener.xml").is_file()
    assert not (ROOT / name).exists()
    assert running_pid(directory) is None


def test_a_stale_pid_file_does_not_keep_the_daemon_from_starting(tmp_path, installations):
    ports = draw_ports()
    directory = tmp_path / "server"
    directory.mkdir()
    installations.append(directory)
    other = subprocess.Popen(["sleep", "300"])
    try:
        (directory / "pid-tulfserver.pid").write_text(f"{other.pid}\n")
        result = run_script([RUN, directory], tmp_path, ports)
        assert result.returncode == 0, result.stdout + result.stderr
        pid = running_pid(directory)
        assert pid and pid != other.pid
        assert f"tulfserver started in {directory} (pid {pid})" in result.stdout
        web_client = (f"web client of domain demo: http://127.0.0.1:{ports['TULF_HTTP_PORT']}/ "
                      "(demo user 'demo')")
        assert web_client in result.stdout
        assert (f"administration site: http://127.0.0.1:{ports['TULF_ADMIN_PORT']}/"
                in result.stdout)

        # The stop it prints ends the daemon and nothing else.
        stop = next(line for line in result.stdout.splitlines()
                    if line.startswith("stop it with: "))
        subprocess.run(["bash", "-c", stop.removeprefix("stop it with: ")], check=True)
        assert wait_for(lambda: not pid_alive(pid), timeout=30)
        assert other.poll() is None
        # The daemon wrote its listeners back one element per line; they are still read.
        assert "\n        <Port>" in (directory / "Data/demo/portlistener.xml").read_text()
        again = run_script([RUN, directory], tmp_path, ports)
        assert again.returncode == 0, again.stdout + again.stderr
        assert web_client in again.stdout
    finally:
        other.kill()
        other.wait()


def fake_path(tmp_path, openssl):
    """A PATH with every program of the system but openssl, or with an openssl that fails."""
    folder = tmp_path / "bin"
    folder.mkdir()
    for program in Path("/usr/bin").iterdir():
        if program.name != "openssl":
            (folder / program.name).symlink_to(program)
    if openssl == "failing":
        (folder / "openssl").write_text("#!/bin/sh\nexit 1\n")
        (folder / "openssl").chmod(0o755)
    return str(folder)


@pytest.mark.parametrize("openssl", ["missing", "failing"])
def test_a_failed_layout_leaves_nothing_behind(tmp_path, openssl):
    target = tmp_path / "installations" / "server"
    target.parent.mkdir()
    result = run_script([LAYOUT, target], tmp_path, path=fake_path(tmp_path, openssl))
    assert result.returncode != 0
    assert "nothing was made" in result.stderr, result.stderr
    if openssl == "missing":
        assert "openssl" in result.stderr
    assert not target.exists()
    assert list(target.parent.iterdir()) == []


def test_a_demo_domain_kept_in_a_database_gets_no_demo_user(tmp_path):
    target = tmp_path / "server"
    (target / "Data/demo").mkdir(parents=True)
    (target / "Data/demo/settings.xml").write_text(
        '<?xml version="1.0" ?>\n<DOMAIN_OPTION>\n'
        "    <Userdata_Access_Style>2</Userdata_Access_Style>\n</DOMAIN_OPTION>\n")
    result = run_script([LAYOUT, target], tmp_path)
    assert result.returncode == 0, result.stderr
    assert "demo user" not in result.stdout
    assert not (target / "Data/demo/users/demo.xml").exists()
    assert "administrator created" in result.stdout
