#!/usr/bin/python3
"""Client side of bench/load_test.sh: idle FTP sessions held while others log in, list and
download, and SFTP sessions transfer, all on loopback with source addresses spread over
127.0.0.0/8 so that no per-address cap decides the outcome.

  load_probe.py HOST FTP_PORT SFTP_PORT USER PASSWORD DAEMON_PID FILE_NAME FILE_SHA256
                IDLE ACTIVE SFTP

LOAD_SFTP_USER and LOAD_SFTP_PASSWORD ("key:<file>" for a private key) override the SFTP login.
Prints one line of key=value figures. Every session that fails for any reason counts as an
error, and every downloaded byte is checked against the file's digest.
"""
import asyncio
import hashlib
import multiprocessing
import os
import resource
import socket
import sys
import threading
import time

import paramiko

from proc_tree import tree_pss_kb


def source_address(index):
    # 127.1.0.1 upwards, skipping .0 and .255 in the last part.
    index += 1
    return "127.%d.%d.%d" % (1 + index // 62500 % 250, index // 250 % 250, 1 + index % 250)


class Latch:
    """Lets the sessions start their transfers together once each has either logged in or
    given up: unlike a barrier, a session that fails does not fail the others."""

    def __init__(self, count):
        self.count = count
        self.changed = threading.Condition()

    def arrive(self):
        with self.changed:
            self.count -= 1
            self.changed.notify_all()

    def wait(self, timeout):
        with self.changed:
            self.changed.wait_for(lambda: self.count <= 0, timeout)


class Ftp:
    """A small asyncio FTP client: enough for login, PASV, LIST and RETR."""

    def __init__(self, host, port, index):
        self.host, self.port, self.index = host, port, index

    async def open(self):
        self.reader, self.writer = await asyncio.open_connection(
            self.host, self.port, local_addr=(source_address(self.index), 0))
        await self.reply("220")

    async def reply(self, expected):
        line = await asyncio.wait_for(self.reader.readline(), 120)
        text = line.decode("latin-1")
        # Multi-line replies: "xyz-" up to "xyz ".
        if len(text) > 3 and text[3] == "-":
            code = text[:3]
            while not text.startswith(code + " "):
                text = (await asyncio.wait_for(self.reader.readline(), 120)).decode("latin-1")
        if not text.startswith(expected):
            raise RuntimeError("expected %s, got %r" % (expected, text))
        return text

    async def command(self, line, expected):
        self.writer.write((line + "\r\n").encode("latin-1"))
        await self.writer.drain()
        return await self.reply(expected)

    async def login(self, user, password):
        # An anonymous login without a password is complete after USER.
        if (await self.command("USER " + user, "")).startswith("331"):
            await self.command("PASS " + password, "230")

    async def transfer(self, line):
        text = await self.command("PASV", "227")
        numbers = text[text.index("(") + 1:text.index(")")].split(",")
        port = int(numbers[4]) * 256 + int(numbers[5])
        data_reader, data_writer = await asyncio.open_connection(
            self.host, port, local_addr=(source_address(self.index), 0))
        self.writer.write((line + "\r\n").encode("latin-1"))
        await self.writer.drain()
        await self.reply("1")  # 150 or 125
        chunks = []
        while True:
            chunk = await asyncio.wait_for(data_reader.read(65536), 120)
            if not chunk:
                break
            chunks.append(chunk)
        data_writer.close()
        await self.reply("226")
        return b"".join(chunks)

    async def close(self):
        try:
            await self.command("QUIT", "221")
        finally:
            self.writer.close()


async def hold_idle(args, count, opened, errors):
    sessions = []
    gate = asyncio.Semaphore(200)

    async def one(index):
        async with gate:
            session = Ftp(args["host"], args["ftp_port"], index)
            try:
                await session.open()
                await session.login(args["user"], args["password"])
                sessions.append(session)
            except Exception as error:  # every failure counts, whatever its kind
                errors.append("idle %d: %s" % (index, error))

    await asyncio.gather(*(one(index) for index in range(count)))
    opened.extend(sessions)


async def active(args, first, count, errors, moved):
    gate = asyncio.Semaphore(250)

    async def one(index):
        async with gate:
            session = Ftp(args["host"], args["ftp_port"], index)
            try:
                await session.open()
                await session.login(args["user"], args["password"])
                await session.command("TYPE I", "200")
                listing = await session.transfer("LIST")
                if args["file"].encode() not in listing:
                    raise RuntimeError("listing lacks the file")
                data = await session.transfer("RETR " + args["file"])
                if hashlib.sha256(data).hexdigest() != args["sha256"]:
                    raise RuntimeError("download of %d bytes differs" % len(data))
                moved.append(len(data))
                await session.close()
            except Exception as error:
                errors.append("active %d: %s" % (index, error))

    await asyncio.gather(*(one(first + index) for index in range(count)))


def sftp_sessions(args, first, count, errors, moved, retried):
    """Each session uploads a file of its own, downloads it and the shared file, and checks
    both. Handshakes go a few at a time, as a client farm would; the transfers overlap."""
    handshakes = threading.Semaphore(16)
    ready = Latch(count)
    payload_size = 1024 * 1024
    lock = threading.Lock()
    attempts = 3

    def log_in(index):
        # A handshake the server or the kernel drops under the load is tried again, as a client
        # farm would; only a session that fails every attempt counts as an error.
        for attempt in range(attempts):
            client = None
            try:
                with handshakes:
                    sock = socket.create_connection((args["host"], args["sftp_port"]), 60,
                                                    source_address=(source_address(index), 0))
                    client = paramiko.Transport(sock)
                    user = os.environ.get("LOAD_SFTP_USER", args["user"])
                    secret = os.environ.get("LOAD_SFTP_PASSWORD", args["password"])
                    if secret.startswith("key:"):
                        client.connect(username=user,
                                       pkey=paramiko.Ed25519Key.from_private_key_file(secret[4:]))
                    else:
                        client.connect(username=user, password=secret)
                return client, paramiko.SFTPClient.from_transport(client)
            except Exception as error:
                if client is not None:
                    client.close()
                if attempt + 1 == attempts:
                    raise
                with lock:
                    retried.append("sftp %d: %s" % (index, error))
                time.sleep(0.5)

    def one(index):
        client = None
        try:
            try:
                client, sftp = log_in(index)
            finally:
                ready.arrive()
            ready.wait(300)
            payload = os.urandom(payload_size)
            name = "sftp-%d.bin" % index
            with sftp.open(name, "wb") as out:
                out.set_pipelined(True)
                out.write(payload)
            with sftp.open(name, "rb") as back:
                if back.read() != payload:
                    raise RuntimeError("upload read back differs")
            with sftp.open(args["file"], "rb") as shared:
                shared.prefetch()
                if hashlib.sha256(shared.read()).hexdigest() != args["sha256"]:
                    raise RuntimeError("shared download differs")
            sftp.remove(name)
            with lock:
                moved.append(2 * payload_size)
        except Exception as error:
            with lock:
                errors.append("sftp %d: %s" % (index, error))
        finally:
            if client is not None:
                client.close()

    threads = [threading.Thread(target=one, args=(first + index,)) for index in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def sftp_process(args, first, count, go, results):
    go.wait()
    errors, moved, retried = [], [], []
    if count:
        sftp_sessions(args, first, count, errors, moved, retried)
    results.put((errors, moved, retried))


def main():
    host, ftp_port, sftp_port, user, password, pid, name, digest = sys.argv[1:9]
    idle_count, active_count, sftp_count = (int(value) for value in sys.argv[9:12])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    args = {"host": host, "ftp_port": int(ftp_port), "sftp_port": int(sftp_port), "user": user,
            "password": password, "file": name, "sha256": digest}
    pid = int(pid)

    # Forked before any session is open, so that it holds none of them.
    go = multiprocessing.Event()
    results = multiprocessing.Queue()
    sftp_worker = multiprocessing.Process(
        target=sftp_process, args=(args, idle_count + active_count, sftp_count, go, results))
    sftp_worker.start()

    loop = asyncio.new_event_loop()
    idle_errors, active_errors, sftp_errors = [], [], []
    held, ftp_moved, sftp_moved = [], [], []
    before = tree_pss_kb(pid)
    start = time.monotonic()
    loop.run_until_complete(hold_idle(args, idle_count, held, idle_errors))
    idle_seconds = time.monotonic() - start
    time.sleep(2)
    after_idle = tree_pss_kb(pid)

    # The busy sessions run while the idle ones stay logged in. The SFTP sessions run in the
    # process started at the beginning: in this one their threads would starve the event loop
    # and the FTP sessions would miss the server's log-in time limit.
    start = time.monotonic()
    go.set()
    loop.run_until_complete(active(args, idle_count, active_count, active_errors, ftp_moved))
    ftp_seconds = time.monotonic() - start
    child_errors, child_moved, sftp_retried = results.get()
    sftp_errors += child_errors
    sftp_moved += child_moved
    sftp_worker.join()
    busy_seconds = time.monotonic() - start

    # The idle sessions must still answer after all that.
    async def still_alive():
        for session in held:
            try:
                await session.command("NOOP", "200")
                await session.close()
            except Exception as error:
                idle_errors.append("idle after load: %s" % error)
    loop.run_until_complete(still_alive())

    for error in sftp_retried[:5]:
        print("retried:", error, file=sys.stderr)
    for error in (idle_errors + active_errors + sftp_errors)[:20]:
        print("error:", error, file=sys.stderr)
    per_idle = (after_idle - before) / len(held) if held else 0
    print("idle_held=%d idle_errors=%d idle_login_s=%.1f pss_before_kb=%d pss_idle_kb=%d "
          "kb_per_idle=%.1f active_ok=%d active_errors=%d ftp_mb=%.1f ftp_s=%.1f sftp_ok=%d "
          "sftp_errors=%d sftp_retried=%d sftp_mb=%.1f busy_s=%.1f"
          % (len(held), len(idle_errors), idle_seconds, before, after_idle, per_idle,
             len(ftp_moved), len(active_errors), sum(ftp_moved) / 1e6, ftp_seconds,
             len(sftp_moved), len(sftp_errors), len(sftp_retried), sum(sftp_moved) / 1e6,
             busy_seconds))
    return 0 if not (idle_errors or active_errors or sftp_errors) else 1


if __name__ == "__main__":
    sys.exit(main())
