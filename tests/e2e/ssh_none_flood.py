"""Strangers that keep an SFTP port's places of connections logging in taken, for the SSH hardening
tests: each client holds one connection that has exchanged keys and sent one "none"
authentication request, as a client does before it asks its user for the password, each from a
fresh loopback address in an address block of its own (127.100-199.x.y), and when the server ends
it comes back at once from the next fresh address. With MODE "ignore" each then sends an
SSH_MSG_IGNORE every second; with "silent" (the default) nothing more.

Usage: ssh_none_flood.py PORT CLIENTS [MODE]

Prints "HELD <n>" whenever the number of connections past their "none" request reaches a new
high, and "ENDED <n>" every hundred connections the server has ended; runs until its standard
input closes or SIGTERM.
"""

import signal
import socket
import sys
import threading
import time

import paramiko


class Flood:
    def __init__(self, port, clients, mode):
        self.port = port
        self.clients = clients
        self.mode = mode
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.next_address = 0
        self.held = 0
        self.most_held = 0
        self.ended = 0

    def fresh_address(self):
        with self.lock:
            n = self.next_address
            self.next_address += 1
        return f"127.{100 + n % 100}.{n // 100 % 256}.{1 + n // 25600 % 254}"

    def count(self, held_change=0, ended=0):
        with self.lock:
            self.held += held_change
            self.ended += ended
            if self.held > self.most_held:
                self.most_held = self.held
                print(f"HELD {self.held}", flush=True)
            if ended and self.ended % 100 == 0:
                print(f"ENDED {self.ended}", flush=True)

    def hold(self):
        while not self.stopping.is_set():
            transport = None
            holding = False
            try:
                sock = socket.create_connection(("127.0.0.1", self.port), timeout=10,
                                                source_address=(self.fresh_address(), 0))
                transport = paramiko.Transport(sock)
                transport.banner_timeout = 10
                transport.start_client(timeout=10)
                try:
                    transport.auth_none("stranger")
                except paramiko.BadAuthenticationType:
                    pass
                holding = True
                self.count(held_change=1)
                next_ignore = time.monotonic() + 1
                while transport.is_active() and not self.stopping.is_set():
                    if self.mode == "ignore" and time.monotonic() >= next_ignore:
                        transport.send_ignore()
                        next_ignore += 1
                    self.stopping.wait(0.02)
            except (paramiko.SSHException, EOFError, OSError):
                # Refused: the next try comes from a fresh address at once, as the one before.
                pass
            finally:
                if holding:
                    self.count(held_change=-1, ended=0 if self.stopping.is_set() else 1)
                if transport is not None:
                    transport.close()

    def run(self):
        workers = [threading.Thread(target=self.hold, daemon=True) for _ in range(self.clients)]
        for worker in workers:
            worker.start()
        # Ends with the test: its pipe to our standard input closes.
        sys.stdin.read()
        self.stopping.set()
        for worker in workers:
            worker.join(timeout=15)


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    Flood(int(sys.argv[1]), int(sys.argv[2]), sys.argv[3] if len(sys.argv) > 3 else "silent").run()


if __name__ == "__main__":
    main()
