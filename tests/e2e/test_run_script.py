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
        # run.sh's own test of the lock holds it for a moment, before any pid file exists.
        try:
            text = (Path(directory) / "pid-tulfserver.pid").read_text().strip()
        except FileNotFoundError:
            return None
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
        admin_site = f"administration site: http://127.0.0.1:{ports['TULF_ADMIN_PORT']}/"
        # The layout that made the administrator printed its password just above.
        assert f"{admin_site} (sign in as 'admin' with the password above)" in result.stdout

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
        # No password is printed now, and the administrator may have changed since.
        assert admin_site in again.stdout.splitlines()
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


def slow_openssl_path(tmp_path):
    """A PATH whose openssl says it has begun (a file "openssl-began") and waits 3 seconds before
    it does its work, so that a layout can be interrupted half-way."""
    folder = tmp_path / "slow-bin"
    folder.mkdir()
    for program in Path("/usr/bin").iterdir():
        if program.name != "openssl":
            (folder / program.name).symlink_to(program)
    (folder / "openssl").write_text(
        f"#!/bin/sh\ntouch '{tmp_path}/openssl-began'\nsleep 3\nexec /usr/bin/openssl \"$@\"\n")
    (folder / "openssl").chmod(0o755)
    return str(folder)


def leftovers(folder, name):
    return sorted(entry.name for entry in folder.iterdir() if entry.name.startswith(f".{name}."))


# Ctrl-C reaches every process of the terminal's group; a kill reaches the layout alone; a
# kill -9 of the group leaves no chance to take anything back, and the next layout does it.
@pytest.mark.parametrize("interrupt", ["Ctrl-C", "kill", "kill -9"])
def test_an_interrupted_layout_leaves_nothing_beside_its_place(tmp_path, interrupt):
    folder = tmp_path / "installations"
    folder.mkdir()
    target = folder / "server"
    # Started as from a terminal: a run started in the background inherits Ctrl-C ignored, and
    # a shell cannot trap a signal it was started ignoring.
    layout = subprocess.Popen([str(LAYOUT), str(target)], cwd=tmp_path, start_new_session=True,
                              env={**os.environ, "PATH": slow_openssl_path(tmp_path)},
                              preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert wait_for(lambda: (tmp_path / "openssl-began").exists(), timeout=60)
        assert leftovers(folder, "server"), "the layout works beside its place"
        if interrupt == "Ctrl-C":
            os.killpg(layout.pid, signal.SIGINT)
        elif interrupt == "kill":
            os.kill(layout.pid, signal.SIGTERM)
        else:
            os.killpg(layout.pid, signal.SIGKILL)
        _, stderr = layout.communicate(timeout=60)
    finally:
        if layout.poll() is None:
            os.killpg(layout.pid, signal.SIGKILL)
            layout.wait()
    assert layout.returncode != 0
    assert not target.exists()
    if interrupt != "kill -9":
        assert "the layout failed; nothing was made" in stderr, stderr
        assert leftovers(folder, "server") == []
        return
    # The folder it worked in, beside the lock file of the layouts that make this place.
    left = [name for name in leftovers(folder, "server") if name != ".server.layout-lock"]
    assert len(left) == 1
    again = run_script([LAYOUT, target], tmp_path)
    assert again.returncode == 0, again.stderr
    assert f"removed {folder / left[0]}, left by a layout that was interrupted" in again.stdout
    assert leftovers(folder, "server") == []
    assert (target / "Data/demo/users/demo.xml").is_file()


def held_openssl_path(tmp_path):
    """A PATH whose openssl says it has begun (a file "held-began") and then waits until a file
    "release" exists: a layout using it holds its place for as long as the test wants."""
    folder = tmp_path / "held-bin"
    folder.mkdir()
    for program in Path("/usr/bin").iterdir():
        if program.name != "openssl":
            (folder / program.name).symlink_to(program)
    (folder / "openssl").write_text(
        f"#!/bin/sh\ntouch '{tmp_path}/held-began'\n"
        f"while [ ! -e '{tmp_path}/release' ]; do sleep 0.1; done\n"
        "exec /usr/bin/openssl \"$@\"\n")
    (folder / "openssl").chmod(0o755)
    return str(folder)


def test_layouts_of_other_places_never_wait_and_those_of_one_place_take_turns(tmp_path):
    folder = tmp_path / "places"
    folder.mkdir()
    held_place = folder / "held"
    started = []

    def layout(place, path=None, stderr=subprocess.PIPE):
        process = subprocess.Popen(
            [str(LAYOUT), str(place)], cwd=tmp_path, text=True, stdout=subprocess.PIPE,
            stderr=stderr, env={**os.environ, **({"PATH": path} if path else {})})
        started.append(process)
        return process

    try:
        held = layout(held_place, held_openssl_path(tmp_path))
        assert wait_for(lambda: (tmp_path / "held-began").exists(), timeout=60)
        # A second layout of the held place waits for its turn and says so.
        with open(tmp_path / "second.err", "w") as second_errors:
            second = layout(held_place, stderr=second_errors)
        # Layouts of other places in the same folder go on meanwhile.
        others = [layout(folder / name) for name in ("one", "two")]
        for other in others:
            stdout, stderr = other.communicate(timeout=120)
            assert other.returncode == 0, stderr
            assert "demo user created" in stdout
            assert "wait" not in stderr, stderr
        assert held.poll() is None and second.poll() is None
        assert wait_for(lambda: "another layout of " + str(held_place) + " is running; this one "
                        "waits for its end." in (tmp_path / "second.err").read_text())

        (tmp_path / "release").touch()
        stdout, stderr = held.communicate(timeout=120)
        assert held.returncode == 0, stderr
        assert "demo user created" in stdout
        stdout, _ = second.communicate(timeout=120)
        assert second.returncode == 0, (tmp_path / "second.err").read_text()
        assert (tmp_path / "second.err").read_text().count("waits for its end") == 1
        # It found the place made, and made no second demo user.
        assert "demo user created" not in stdout
    finally:
        (tmp_path / "release").touch()
        for process in started:
            if process.poll() is None:
                process.kill()
            process.wait()
    assert sorted(entry.name for entry in folder.iterdir()) == ["held", "one", "two"]
    for name in ("held", "one", "two"):
        assert (folder / name / "Data/demo/users/demo.xml").is_file()


def test_files_missing_from_an_installation_are_not_reported_as_shell_errors(tmp_path):
    # A domain folder without its settings, and an installation whose lock another process
    # holds while it has no pid file (as during a password reset).
    target = tmp_path / "server"
    (target / "Data/demo").mkdir(parents=True)
    handle = os.open(target / "Data", os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(handle, fcntl.LOCK_EX)
        result = run_script([LAYOUT, target], tmp_path)
    finally:
        os.close(handle)
    assert result.returncode == 0, result.stderr
    assert "No such file or directory" not in result.stderr, result.stderr
    assert "no administrator yet: stop the daemon" in result.stdout


@pytest.fixture
def small_disk(tmp_path):
    """A tmpfs of 8 MiB: room for a layout, not for the daemon."""
    disk = tmp_path / "disk"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=8m,mode=0755", "tmpfs",
                              str(disk)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {mounted.stderr.strip()}")
    yield disk
    subprocess.run(["umount", "-l", str(disk)], capture_output=True)


def test_a_daemon_that_does_not_fit_is_not_left_cut_short(tmp_path, small_disk, installations):
    assert (BUILD / "src/tulfserver").stat().st_size > 8 << 20
    ports = draw_ports()
    target = small_disk / "server"
    installations.append(target)
    for attempt in ("first", "second"):
        result = run_script([RUN, target], tmp_path, ports)
        assert result.returncode == 1, (attempt, result.stdout, result.stderr)
        assert f"cannot copy tulfserver into {target}; nothing was started." in result.stderr, \
            (attempt, result.stderr)
        assert "is whole" not in result.stderr, (attempt, result.stderr)
        assert not (target / "tulfserver").exists(), attempt
        assert leftovers(target, "tulfserver") == [], attempt
        assert running_pid(target) is None


@pytest.fixture
def filled_disk(tmp_path):
    """A tmpfs that a layout fills, then shrunk to what the layout and the programs run.sh
    copies take: the daemon finds no room for anything it writes."""
    disk = tmp_path / "filled"
    disk.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m,mode=0755", "tmpfs",
                              str(disk)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {mounted.stderr.strip()}")
    yield disk
    subprocess.run(["umount", "-l", str(disk)], capture_output=True)


def pages(size):
    return -(-size // 4096)


# With no room at all the daemon cannot write its pid file and does not start; with room for that
# alone it starts, and nothing after it (logs, keys, sessions) can be written.
@pytest.mark.parametrize("room", [0, 1], ids=["no room", "room for the pid file"])
def test_a_disk_with_room_for_the_layout_alone_is_named_and_nothing_is_left_running(
        tmp_path, filled_disk, installations, room):
    ports = draw_ports()
    target = filled_disk / "server"
    installations.append(target)
    laid_out = run_script([LAYOUT, target], tmp_path, ports)
    assert laid_out.returncode == 0, laid_out.stderr
    status = os.statvfs(filled_disk)
    used = status.f_blocks - status.f_bfree
    programs = sum(pages((BUILD / program).stat().st_size)
                   for program in ("src/tulfserver", "tools/search/Search"))
    subprocess.run(["mount", "-o", f"remount,size={(used + programs + room) * 4096}",
                    str(filled_disk)], check=True)

    result = run_script([RUN, target], tmp_path, ports)
    assert result.returncode == 1, result.stdout + result.stderr
    assert "started" not in result.stdout
    assert f"The disk holding {target}, tmpfs (mounted on {filled_disk}), is full" in \
        result.stderr, result.stderr
    assert f"{target}/session: No space left on device" in result.stderr
    assert (target / "tulfserver").is_file()
    assert running_pid(target) is None


def test_an_interrupt_after_the_start_names_the_ports_and_the_stop_command(tmp_path,
                                                                           installations):
    ports = draw_ports()
    target = tmp_path / "server"
    installations.append(target)
    assert run_script([LAYOUT, target], tmp_path, ports).returncode == 0
    # A listener on an address this host lacks keeps run.sh's check waiting for a few seconds.
    listeners = target / "Data/demo/portlistener.xml"
    unreachable = free_port()
    listeners.write_text(listeners.read_text().replace(
        "</PORT_LISTENER>",
        "<Port_Listener_List><Type>1</Type><Ip_Address>192.0.2.1</Ip_Address>"
        f"<Port>{unreachable}</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort>"
        "</Port_Listener_List></PORT_LISTENER>"))
    run = subprocess.Popen([str(RUN), str(target)], cwd=tmp_path, start_new_session=True,
                           env={**os.environ, **{name: str(port) for name, port in ports.items()}},
                           preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert wait_for(lambda: running_pid(target) or run.poll() is not None, timeout=600)
        pid = running_pid(target)
        assert pid, run.communicate()
        os.killpg(run.pid, signal.SIGINT)
        stdout, stderr = run.communicate(timeout=60)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
    assert run.returncode == 130, stdout + stderr
    assert pid_alive(pid), "an interrupt of run.sh does not stop the daemon it started"
    assert f"web client of domain demo: http://127.0.0.1:{ports['TULF_HTTP_PORT']}/" in stdout
    stop = next(line for line in stdout.splitlines() if line.startswith("stop it with: "))
    subprocess.run(["bash", "-c", stop.removeprefix("stop it with: ")], check=True)
    assert wait_for(lambda: not pid_alive(pid), timeout=30)
