"""kill -9 of the daemon while it writes settings, account and link files, a few dozen times in a
row: every file parses afterwards and holds the last change the daemon acknowledged. The long
run of the same rounds is tools/crash_rounds.py."""

import os

from crash_rounds import CrashRig

ROUNDS = int(os.environ.get("TULF_CRASH_ROUNDS", "30"))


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
