#!/usr/bin/python3
"""Measurements of ftp_bench.sh that need a client of their own.

  latency PORT USER PASS FILE COUNT          median ms of connect+login+RETR+QUIT, one at a time
  burst PORT USER PASS FILE SESSIONS         all sessions at once: "seconds failures"
  listing PORT USER PASS DIR VERB            seconds to fetch one LIST, NLST or MLSD of DIR
  retrs PORT USER PASS DIR COUNT             ms a file of SIZE + RETR of the first COUNT files of
                                             DIR (f0001.bin up), one after the other in one session
  idle PORT USER PASS SESSIONS PID           KB of proportional memory per idle logged-in session
"""
import ftplib
import io
import statistics
import sys
import threading
import time

from proc_tree import tree_pss_kb


def connect(port, user, password, timeout=60):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=timeout)
    ftp.login(user, password)
    return ftp


def latency(port, user, password, name, count):
    times = []
    for _ in range(count):
        start = time.monotonic()
        ftp = connect(port, user, password)
        ftp.retrbinary("RETR " + name, io.BytesIO().write, blocksize=1 << 20)
        ftp.quit()
        times.append(time.monotonic() - start)
    print("%.1f" % (statistics.median(times) * 1000))


def burst(port, user, password, name, sessions):
    failures = []
    ready = threading.Barrier(sessions + 1)

    def one():
        ready.wait()
        try:
            ftp = connect(port, user, password, timeout=60)
            sink = io.BytesIO()
            ftp.retrbinary("RETR " + name, sink.write, blocksize=1 << 20)
            ftp.quit()
        except Exception as error:  # every kind of failure counts the same
            failures.append(repr(error))

    threads = [threading.Thread(target=one) for _ in range(sessions)]
    for thread in threads:
        thread.start()
    ready.wait()
    start = time.monotonic()
    for thread in threads:
        thread.join()
    print("%.2f %d" % (time.monotonic() - start, len(failures)))
    if failures:
        print("first failure: %s" % failures[0], file=sys.stderr)


def listing(port, user, password, folder, verb):
    ftp = connect(port, user, password)
    ftp.cwd(folder)
    lines = []
    start = time.monotonic()
    try:
        ftp.retrlines(verb, lines.append)
    except ftplib.error_perm:
        ftp.close()
        print("-")
        return
    elapsed = time.monotonic() - start
    ftp.quit()
    print("%.3f %d" % (elapsed, len(lines)))


def retrs(port, user, password, folder, count):
    ftp = connect(port, user, password)
    ftp.voidcmd("TYPE I")
    ftp.cwd(folder)
    start = time.monotonic()
    for number in range(1, count + 1):
        name = "f%04d.bin" % number
        ftp.size(name)
        ftp.retrbinary("RETR " + name, io.BytesIO().write)
    elapsed = time.monotonic() - start
    ftp.quit()
    print("%.3f" % (elapsed * 1000 / count))


def idle(port, user, password, sessions, pid):
    """A server may admit fewer sessions than asked (Pure-FTPd no more than half as many as its
    passive range has ports): the figure is per session admitted, and the refusal is said, not
    raised."""
    before = tree_pss_kb(pid)
    open_sessions = []
    try:
        for _ in range(sessions):
            open_sessions.append(connect(port, user, password))
            open_sessions[-1].voidcmd("NOOP")
    except (OSError, EOFError, ftplib.Error) as error:
        print("only %d of %d idle sessions were admitted: %s"
              % (len(open_sessions), sessions, str(error).strip()), file=sys.stderr)
    time.sleep(1)
    after = tree_pss_kb(pid)
    for ftp in open_sessions:
        try:
            ftp.quit()
        except Exception:
            ftp.close()
    print("%.1f" % ((after - before) / len(open_sessions)) if open_sessions else "-")


def main():
    kind, port, user, password = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    rest = sys.argv[5:]
    if kind == "latency":
        latency(port, user, password, rest[0], int(rest[1]))
    elif kind == "burst":
        burst(port, user, password, rest[0], int(rest[1]))
    elif kind == "listing":
        listing(port, user, password, rest[0], rest[1])
    elif kind == "retrs":
        retrs(port, user, password, rest[0], int(rest[1]))
    elif kind == "idle":
        idle(port, user, password, int(rest[0]), int(rest[1]))
    else:
        sys.exit("unknown measurement " + kind)


if __name__ == "__main__":
    main()
