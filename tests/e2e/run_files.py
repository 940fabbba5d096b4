#!/usr/bin/python3
"""Runs the end-to-end test files, several side by side.

Most of these tests wait on the daemon, on timers and on browsers rather than on the processor,
so a few files at once finish far sooner than one after another, even on two cores. Ports are
reserved across processes (tests/support/port_reservation.py), so files do not collide. Files
that flood the machine or time how fast others are served run afterwards, one at a time.

Usage: run_files.py [--jobs N] [--beside COMMAND] [test files...] [pytest arguments...]
The number of files at once is --jobs, else TULF_E2E_JOBS, else from the processor count.
--beside runs a shell command at the lowest priority while the shared files run (test.sh builds
the fuzz programs there, on processors the waiting tests leave idle); it must end, and succeed,
before the files that run alone start.
"""

import argparse
import os
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent

# Floods (hundreds of sockets, header storms, descriptor exhaustion) and latency bounds that
# another file's load would make meaningless.
ALONE = [
    "test_isolation.py",
    "test_http_hostile.py",
    "test_sftp_hardening.py",
    "test_sftp_login_floods.py",
    "test_descriptors.py",
    "test_ftp_hostile.py",
    "test_crash_safety.py",
]

# pytest's "no tests collected" is not a failure of the file.
NO_TESTS = 5


def default_jobs():
    configured = os.environ.get("TULF_E2E_JOBS")
    if configured:
        return max(1, int(configured))
    # A file mostly waits on its daemon, timers and browser, so even two processors take two at
    # once (one at a time would take most of an hour there); the files that time others run
    # alone all the same.
    return max(2, min(4, len(os.sched_getaffinity(0)) // 2))


def run_file(path, extra, log_dir, lock):
    log = log_dir / f"{path.stem}.log"
    started = time.monotonic()
    with open(log, "w") as out:
        code = subprocess.call(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", *extra, str(path)],
            cwd=ROOT, stdout=out, stderr=subprocess.STDOUT)
    seconds = time.monotonic() - started
    ok = code in (0, NO_TESTS)
    with lock:
        tail = log.read_text(errors="replace").strip().splitlines()
        summary = tail[-1] if tail else ""
        print(f"{'passed' if ok else 'FAILED'}  {path.name}  {seconds:.0f} s  {summary}", flush=True)
    return path, ok, log


class Beside:
    """A shell command at the lowest priority, its output in beside.log."""

    def __init__(self, command, log_dir):
        self.log = log_dir / "beside.log"
        self.started = time.monotonic()
        with open(self.log, "w") as out:
            self.process = subprocess.Popen(["nice", "-n", "19", "bash", "-c", command], cwd=ROOT,
                                            stdout=out, stderr=subprocess.STDOUT)

    def finish(self):
        code = self.process.wait()
        seconds = time.monotonic() - self.started
        print(f"{'passed' if code == 0 else 'FAILED'}  beside  {seconds:.0f} s  exit {code}",
              flush=True)
        return code == 0


def main():
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--jobs", type=int, default=default_jobs())
    parser.add_argument("--beside")
    args, extra = parser.parse_known_args()

    named = [Path(arg).resolve() for arg in extra if arg.endswith(".py")]
    extra = [arg for arg in extra if not arg.endswith(".py")]
    files = sorted(named or HERE.glob("test_*.py"))
    alone = [path for path in files if path.name in ALONE]
    shared = [path for path in files if path.name not in ALONE]
    # The longest files start first so that none is left running alone at the end; their size
    # is a fair guess at their length.
    shared.sort(key=lambda path: path.stat().st_size, reverse=True)

    log_dir = Path(os.environ.get("TULF_E2E_LOGS") or (ROOT / "build" / "e2e-logs"))
    log_dir.mkdir(parents=True, exist_ok=True)
    lock = threading.Lock()
    print(f"{len(files)} test files, {args.jobs} at once, then {len(alone)} alone; logs in {log_dir}",
          flush=True)

    started = time.monotonic()
    beside = Beside(args.beside, log_dir) if args.beside else None
    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        results = list(pool.map(lambda path: run_file(path, extra, log_dir, lock), shared))
    if beside and not beside.finish():
        results.append((Path("beside"), False, beside.log))
    results += [run_file(path, extra, log_dir, lock) for path in alone]

    failed = [(path, log) for path, ok, log in results if not ok]
    for path, log in failed:
        print(f"\n===== {path.name} =====", flush=True)
        print(log.read_text(errors="replace"), flush=True)
    print(f"\n{len(results) - len(failed)} of {len(results)} files passed in "
          f"{time.monotonic() - started:.0f} s", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
