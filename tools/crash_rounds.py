#!/usr/bin/python3
"""Long run of the crash rounds of tests/e2e/crash_rounds.py: many kill -9 of the daemon while it
saves settings, account and link files, each followed by a restart and a check of every file.

    tools/crash_rounds.py [--rounds N] [--seed S] [--members M] [--build DIR] [--keep]

With --members the rounds change the member list of a group of M users instead, and each start
must leave no membership that only one side names.

Prints the figures (kills, files checked, findings) at the end; exits 1 on any finding."""

import argparse
import os
import shutil
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=500)
    parser.add_argument("--seed", default=None)
    parser.add_argument("--members", type=int, default=0)
    parser.add_argument("--build", default=str(ROOT / "build"))
    parser.add_argument("--keep", action="store_true", help="keep the installation")
    args = parser.parse_args()
    os.environ["TULF_BUILD_DIR"] = args.build
    sys.path.insert(0, str(ROOT / "tests" / "e2e"))
    from conftest import Installation
    from crash_rounds import CrashRig

    root = tempfile.mkdtemp(prefix="tulf-crash-")
    installation = Installation(root)
    rig = CrashRig(installation, seed=args.seed, members=args.members)
    try:
        for number in range(1, args.rounds + 1):
            rig.round()
            if number % 50 == 0:
                print(f"round {number}: {rig.figures.summary()}", flush=True)
        if rig.start():
            if args.members:
                rig.check_memberships()
            installation.stop()
            if rig.leftovers():
                rig.finding("the start left temporaries of interrupted saves")
        else:
            print("the daemon did not come up after the last kill")
    finally:
        rig.kill()
    print(rig.figures.summary())
    for finding in rig.figures.findings:
        print("finding:", finding)
    if args.keep or rig.figures.findings:
        print("installation kept:", root)
    else:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if rig.figures.findings else 0


if __name__ == "__main__":
    sys.exit(main())
