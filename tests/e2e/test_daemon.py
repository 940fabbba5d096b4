"""The daemon's start, single-instance lock, worker pool and stop."""

import os
import re
import signal

import pytest

from conftest import pid_alive, run_daemon, wait_for

LINE = re.compile(r"^\[\d{2,}\] (Sun|Mon|Tue|Wed|Thu|Fri|Sat), \d{2} "
                  r"(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} "
                  r"\d{2}:\d{2}:\d{2} .*\r$")


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def test_start_lock_workers_and_stop(installation):
    result = installation.start()
    assert result.stdout == ""
    pid = installation.pid
    assert installation.pid_file_locked()
    assert installation.path("pid-tulfserver.pid").read_text() == f"{pid}\n"
    # MaxThreadPool defaults to 8 shared workers and 8 connection threads beside the main one.
    assert wait_for(lambda: thread_count(pid) >= 17)

    second = run_daemon(installation.root)
    assert second.returncode == 0 and second.stdout == ""
    assert wait_for(lambda: installation.read_pid() == pid)

    os.kill(pid, signal.SIGTERM)
    assert wait_for(lambda: not pid_alive(pid))
    installation.pid = None
    system_log = installation.logs("System")
    assert "Tulm FTP Server stopped." in system_log
    for line in system_log.split("\n"):
        if line:
            assert LINE.match(line), line


# The start is reported before the daemon has finished setting up; a stop asked for at once (a
# service manager, a script) must still run the stop sequence.
def test_a_stop_asked_for_right_after_the_start_runs_the_stop_sequence(installation):
    assert run_daemon(installation.root).returncode == 0
    pid = int(installation.path("pid-tulfserver.pid").read_text())
    os.kill(pid, signal.SIGTERM)
    assert wait_for(lambda: not pid_alive(pid))
    installation.pid = None
    assert "Tulm FTP Server stopped." in installation.logs("System")
    assert not installation.pid_file_locked()


def test_worker_count_follows_the_option(installation):
    installation.path("Data/settings.xml").write_text(
        '<?xml version="1.0" encoding="UTF-8" ?>\n'
        "<TulmFtpServer><MaxThreadPool>3</MaxThreadPool></TulmFtpServer>\n")
    installation.start()
    # Three shared workers, a connection thread per worker but no more than the processors the
    # daemon may run on, the main thread, and the eight threads (at least eight, two per worker)
    # that take blocking work off the connections.
    connection_threads = min(3, len(os.sched_getaffinity(installation.pid)))
    assert wait_for(lambda: thread_count(installation.pid) == 3 + connection_threads + 1 + 8)


def test_refuses_a_directory_without_lua(tmp_path):
    (tmp_path / "Data").mkdir()
    result = run_daemon(tmp_path)
    assert result.returncode == 1
    assert result.stdout == ("TULM ERROR: Please change current working directory to Tulm FTP "
                             "Server installation directory first.\n")
    assert not (tmp_path / "pid-tulfserver.pid").exists()


def test_refuses_a_directory_without_data(tmp_path):
    (tmp_path / "lua").mkdir()
    result = run_daemon(tmp_path)
    assert result.returncode == 1
    assert "Cannot find Tulm FTP Server's data files" in result.stdout
    assert "./run.sh DIR" in result.stdout


# A command line the daemon does not understand says so and touches nothing: no fork, no pid
# file written or created, no log.
@pytest.mark.parametrize("args, reason", [
    (["--help"], "unknown argument: --help"),
    (["--check"], "unknown argument: --check"),
    (["--reset-admin-password"], "--reset-admin-password needs the administrator's name"),
    (["--reset-admin-password=admin"], "unknown argument: --reset-admin-password=admin"),
], ids=["help", "check", "reset without a name", "reset with an equals sign"])
@pytest.mark.parametrize("pid_file", [None, "4242\n"], ids=["no pid file", "a pid file"])
def test_an_unknown_argument_prints_the_usage_and_touches_nothing(installation, args, reason,
                                                                  pid_file):
    path = installation.path("pid-tulfserver.pid")
    if pid_file is not None:
        path.write_text(pid_file)
    result = installation.start(*args, check=False)
    assert result.returncode == 2, result.stdout
    assert result.stdout.startswith(f"tulfserver: {reason}\nusage: tulfserver\n"), result.stdout
    assert "tulfserver --reset-admin-password NAME" in result.stdout
    if pid_file is None:
        assert not path.exists()
    else:
        assert path.read_text() == pid_file
        assert not installation.pid_file_locked()
    assert not any(installation.path("Log").rglob("*.log"))


# The server-wide file holds the server's own rules: on a file that does not read the daemon
# does not start on defaults, and the one who started it reads why and gets a failing status.
@pytest.mark.parametrize("text, where", [
    ('<?xml version="1.0" ?>\n<TulmFtpServer>\n<MaxThreadPool>3</MaxThreadPool>\n'
     "<ServerName>mine\n</TulmFtpServer>\n",
     "cannot be read (line 5, column 1: Error reading end tag.)"),
    ('<?xml version="1.0"\n<TulmFtpServer>\n<MaxThreadPool>3</MaxThreadPool>\n</TulmFtpServer>\n',
     "has no TulmFtpServer root element (line 3, column 1: the file starts with <MaxThreadPool>)."),
], ids=["element left open", "declaration left open"])
def test_a_damaged_server_settings_file_ends_the_start_with_its_reason(installation, text, where):
    settings = installation.path("Data/settings.xml")
    settings.write_text(text)
    result = installation.start(check=False)
    sentence = f"The server does not start: {settings} {where}"
    assert result.returncode == 1, result.stdout
    assert result.stdout.replace("//", "/").startswith(f"TULM ERROR: {sentence}"), result.stdout
    assert sentence in installation.logs("System").replace("//", "/")
    pid = int(installation.path("pid-tulfserver.pid").read_text())
    assert wait_for(lambda: not pid_alive(pid))
    assert settings.read_text() == text
