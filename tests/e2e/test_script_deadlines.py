"""Event scripts against their deadline in the running daemon, with a short time limit: a script
that waits in a program, or loops over short ones, ends with its programs at the deadline, and
the stuck scripts of other domains, even holding every script thread, do not hold up a
domain's script."""

import ftplib
import os
import shutil
import time

import pytest

from conftest import free_port, pid_alive, wait_for
from test_events import FTP_EVENTS, event_file
from test_ftp_control import DOMAIN, FTP, write_domain, write_user

LIMIT = 10.0
ALSO_STUCK = "stuck.example"
OTHER = "other.example"
# More stuck scripts than one domain's share of the script threads (half of the 8); two such
# domains hold every thread.
STUCK = 6
THREADS = 8


def pids_in(path):
    try:
        return [int(line) for line in path.read_text().split()]
    except (OSError, ValueError):
        return []


def copy_domain(installation, name, port):
    """A copy of the first domain under another name, listening on its own FTP port."""
    copy = installation.path(f"Data/{name}")
    shutil.copytree(installation.path(f"Data/{DOMAIN}"), copy)
    (copy / "portlistener.xml").write_text(
        '<?xml version="1.0" ?>\n<PORT_LISTENER><Port_Listener_List><Type>1</Type>'
        f"<Ip_Address>127.0.0.1</Ip_Address><Port>{port}</Port>"
        "<GatewayHost></GatewayHost><GatewayPort>0</GatewayPort></Port_Listener_List>"
        "</PORT_LISTENER>\n")
    return copy


@pytest.fixture
def domains(installation, tmp_path, monkeypatch):
    """Two domains whose login script is stuck (in one program for sleeper, in a loop of short
    programs for looper), each program's pid written to a file; and a third domain whose login
    script only leaves a mark."""
    monkeypatch.setenv("TULF_SCRIPT_TIME_LIMIT_MS", str(int(LIMIT * 1000)))
    ports = {"stuck": free_port(), "also stuck": free_port(), "other": free_port()}
    write_domain(installation, [(FTP, ports["stuck"])], {})
    home = installation.path("home")
    home.mkdir()
    for name in ("sleeper", "looper"):
        write_user(installation, name, "pw", home, "RL")
    installation.path("lua/ServerInterface.lua").write_text(
        "function page_loadtime() return 0 end\n")

    pids = tmp_path / "pids"
    loops = tmp_path / "loops"
    mark = tmp_path / "mark"
    stuck_script = (
        "if '%Name' == 'looper' then "
        f"while true do os.execute(\"echo $$ >> '{loops}'; exec sleep 1\") end "
        f"else os.execute(\"echo $$ >> '{pids}'; exec sleep 1500\") end")
    (installation.path(f"Data/{DOMAIN}") / "ftpevents.xml").write_text(event_file(
        "FTP_EVENT", FTP_EVENTS, {"OnUserLoggedIn": {"Enable_Lua": 1,
                                                     "Lua_Script": stuck_script}}))
    copy_domain(installation, ALSO_STUCK, ports["also stuck"])
    other = copy_domain(installation, OTHER, ports["other"])
    (other / "ftpevents.xml").write_text(event_file(
        "FTP_EVENT", FTP_EVENTS, {"OnUserLoggedIn": {
            "Enable_Lua": 1,
            "Lua_Script": f"local f = io.open('{mark}', 'a') f:write('%Name') f:close()"}}))
    installation.start()
    installation.follow(ports)
    installation.ports = ports
    installation.pids, installation.loops, installation.mark = pids, loops, mark
    yield installation
    installation.stop()
    for pid in pids_in(pids) + pids_in(loops):
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


def log_in(port, user):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=20)
    ftp.login(user, "pw")
    ftp.quit()


def seconds_until_ended(pid, started):
    assert wait_for(lambda: not pid_alive(pid), timeout=LIMIT + 60, interval=0.02)
    return time.monotonic() - started


def test_stuck_scripts_end_with_their_programs_at_the_deadline(domains):
    started = time.monotonic()
    log_in(domains.ports["stuck"], "sleeper")
    log_in(domains.ports["stuck"], "looper")
    assert wait_for(lambda: pids_in(domains.pids) and pids_in(domains.loops))
    sleeper = pids_in(domains.pids)[0]
    overruns = [seconds_until_ended(sleeper, started) - LIMIT]

    # The looping script's last program ends, and it starts none after its deadline.
    def loop_over():
        pids = pids_in(domains.loops)
        return time.monotonic() - started > LIMIT and not pid_alive(pids[-1])
    assert wait_for(loop_over, timeout=LIMIT + 60, interval=0.02)
    overruns.append(time.monotonic() - started - LIMIT)
    started_programs = len(pids_in(domains.loops))
    time.sleep(1.5)
    assert len(pids_in(domains.loops)) == started_programs
    assert wait_for(lambda: domains.logs(f"Domains/{DOMAIN}").count("lua execution timeout!")
                    == 2), domains.logs(f"Domains/{DOMAIN}")
    print(f"\nlongest overrun past the deadline, from the login: {max(overruns):.2f} s")
    # Measured from before the logins, so the login itself counts against the script.
    assert max(overruns) < 5


def test_stuck_scripts_of_other_domains_do_not_hold_up_a_domains_script(domains):
    for port in (domains.ports["stuck"], domains.ports["also stuck"]):
        for _ in range(STUCK):
            log_in(port, "sleeper")
    # Each domain runs half the threads' worth; the rest wait.
    assert wait_for(lambda: len(pids_in(domains.pids)) == THREADS)
    log_in(domains.ports["other"], "sleeper")
    assert wait_for(lambda: domains.mark.exists())
    # The third domain's script ran while the stuck ones still held every thread.
    assert all(pid_alive(pid) for pid in pids_in(domains.pids))
