"""Strangers that keep an SFTP port's places of connections logging in taken with bare
connections, for the SSH hardening tests: each client opens a TCP connection from a fresh
loopback address in an address block of its own (127.200-249.x.1), reads the server's
identification and sends nothing; when the server ends it, it comes back at once from the next
fresh address.

Usage: ssh_bare_churn.py PORT CLIENTS

Prints "ENDED <n>" every hundred connections the server has ended; runs until its standard input
closes or SIGTERM.
"""

import selectors
import signal
import socket
import sys
import threading


class Churn:
    def __init__(self, port, clients):
        self.port = port
        self.clients = clients
        self.next_address = 0
        self.ended = 0
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()

    def fresh_address(self):
        n = self.next_address
        self.next_address += 1
        return f"127.{200 + n // 256 % 50}.{n % 256}.1"

    def connect(self):
        sock = socket.socket()
        sock.setblocking(False)
        try:
            sock.bind((self.fresh_address(), 0))
            sock.connect_ex(("127.0.0.1", self.port))
        except OSError:
            sock.close()
            return False
        self.selector.register(sock, selectors.EVENT_READ)
        return True

    def run(self):
        for _ in range(self.clients):
            self.connect()
        while not self.stopping.is_set():
            for key, _ in self.selector.select(timeout=0.2):
                sock = key.fileobj
                try:
                    data = sock.recv(4096)
                except (BlockingIOError, InterruptedError):
                    continue
                except OSError:
                    data = b""
                if data:
                    # The identification, or a refusal that the close follows.
                    continue
                self.selector.unregister(sock)
                sock.close()
                self.ended += 1
                if self.ended % 100 == 0:
                    print(f"ENDED {self.ended}", flush=True)
                while not self.connect() and not self.stopping.is_set():
                    pass


def main():
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    churn = Churn(int(sys.argv[1]), int(sys.argv[2]))
    worker = threading.Thread(target=churn.run, daemon=True)
    worker.start()
    # Ends with the test: its pipe to our standard input closes.
    sys.stdin.read()
    churn.stopping.set()
    worker.join(timeout=10)


if __name__ == "__main__":
    main()
