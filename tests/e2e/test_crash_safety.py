"""kill -9 of the daemon while it writes settings, account and link files, a few dozen times in a
row: every file parses afterwards and holds the last change the daemon acknowledged. The long
run of the same rounds is tools/crash_rounds.py."""

import os

from crash_rounds import CrashRig

ROUNDS = int(os.environ.get("TULF_CRASH_ROUNDS", "30"))
MEMBER_ROUNDS = int(os.environ.get("TULF_MEMBER_CRASH_ROUNDS", "8"))


def test_files_survive_repeated_kills(installation):
    rig = CrashRig(installation, seed=os.environ.get("TULF_CRASH_SEED"))
    for _ in range(ROUNDS):
        rig.round()
    # The daemon comes up once more on what the last kill left and answers on every port.
    assert rig.start(), rig.figures.findings
    installation.stop()
    # The start removed the temporaries the kills left.
    assert rig.leftovers() == 0
    print("\n" + rig.figures.summary())
    assert rig.figures.findings == []
    # The rounds did drive saves of each kind.
    assert rig.figures.account_saves and rig.figures.link_downloads and rig.figures.ftp_sessions


def test_group_members_agree_after_repeated_kills(installation):
    """kill -9 while the member list of a group of 150 users changes on its page: after each
    start the group file lists exactly the users whose files name the group, the domain log says
    what the start mended, and no member of the acknowledged or the interrupted change is lost."""
    rig = CrashRig(installation, seed=os.environ.get("TULF_CRASH_SEED"), members=150)
    for _ in range(MEMBER_ROUNDS):
        rig.round()
    assert rig.start(), rig.figures.findings
    rig.check_memberships()
    installation.stop()
    print("\n" + rig.figures.summary())
    assert rig.figures.findings == []
    # The rounds did change the group; how many kills left one-sided memberships for the start
    # to mend depends on the machine's speed, and the summary above says it.
    assert rig.figures.group_changes


def test_a_start_after_a_kill_says_the_last_bookings_may_be_missing(installation):
    """Bookings queued for writing when the daemon was killed are gone; the next start says so
    in the domain log, and a start after a clean stop does not."""
    import signal

    from conftest import free_port, pid_alive, wait_for
    from test_ftp_control import DOMAIN, FTP, write_domain

    write_domain(installation, [(FTP, free_port())], {})
    log = f"Domains/{DOMAIN}"
    said = "The server did not stop cleanly the last time domain"

    def started():
        before = installation.logs(log).count("FTP server starts listening")
        installation.start()
        assert wait_for(lambda: installation.logs(log).count("FTP server starts listening")
                        > before, timeout=60)

    started()
    os.kill(installation.pid, signal.SIGKILL)
    assert wait_for(lambda: not pid_alive(installation.pid))
    installation.pid = None
    started()
    assert wait_for(lambda: said in installation.logs(log))
    assert "may be missing from what is stored" in installation.logs(log)
    installation.stop()
    started()
    installation.stop()
    assert installation.logs(log).count(said) == 1
