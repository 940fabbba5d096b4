"""What the SSH hardening tests' floods of strangers share: clients that each connect from a fresh
loopback address in an address block of its own (127.B.x.1, B counting up from a first block over
fifty blocks), with non-blocking sockets on one selector, and come back at once from the next
fresh address when the server ends their connection; and a main that runs such a flood until its
standard input closes or SIGTERM.
"""

import selectors
import signal
import socket
import sys
import threading


class Churn:
    def __init__(self, port, clients, first_block):
        self.port = port
        self.clients = clients
        self.first_block = first_block
        self.next_address = 0
        self.ended = 0
        self.selector = selectors.DefaultSelector()
        self.stopping = threading.Event()

    def state(self, n):
        """What the selector keeps with the connection of the nth client."""
        return None

    def connect(self):
        n = self.next_address
        self.next_address += 1
        sock = socket.socket()
        sock.setblocking(False)
        try:
            sock.bind((f"127.{self.first_block + n // 256 % 50}.{n % 256}.1", 0))
            sock.connect_ex(("127.0.0.1", self.port))
        except OSError:
            sock.close()
            return False
        self.selector.register(sock, selectors.EVENT_READ, self.state(n))
        return True

    def connect_all(self):
        for _ in range(self.clients):
            self.connect()

    @staticmethod
    def receive(key):
        """What the server sent; b"" once it ended the connection, None when nothing came yet."""
        try:
            return key.fileobj.recv(4096)
        except (BlockingIOError, InterruptedError):
            return None
        except OSError:
            return b""

    def end(self, key):
        """The server ended the connection: its client comes back from the next fresh address."""
        self.selector.unregister(key.fileobj)
        key.fileobj.close()
        self.ended += 1
        if self.ended % 100 == 0:
            print(f"ENDED {self.ended}", flush=True)
        while not self.connect() and not self.stopping.is_set():
            pass

    def run(self):
        raise NotImplementedError


def main(flood_class):
    """Runs flood_class(PORT, CLIENTS) from the command line until the test ends it."""
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    flood = flood_class(int(sys.argv[1]), int(sys.argv[2]))
    worker = threading.Thread(target=flood.run, daemon=True)
    worker.start()
    # Ends with the test: its pipe to our standard input closes.
    sys.stdin.read()
    flood.stopping.set()
    worker.join(timeout=10)
