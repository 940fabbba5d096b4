"""Strangers that trickle the bytes of an SSH login into an SFTP port's places of connections
logging in, for the SSH hardening tests: each client connects from a fresh loopback address in an
address block of its own (127.50-99.x.1) and sends a byte every 0.5 to 0.9 seconds, so that a
byte always came lately but no step of its login completes in time. Three clients in four
trickle their identification line; the fourth sends it at once and trickles its key exchange
init. When the server ends a connection, its client comes back at once from the next fresh
address.

Usage: ssh_trickle_flood.py PORT CLIENTS

Prints "HELD <n>" whenever the number of connections the server has answered with its
identification (given a place, or told to wait for one) reaches a new high, and "ENDED <n>" every
hundred connections the server has ended; runs until its standard input closes or SIGTERM.
"""

import random
import struct
import time

from loopback_churn import Churn, main

IDENTIFICATION = b"SSH-2.0-trickle\r\n"


def key_exchange_init():
    """A key exchange init packet as a client sends it, unencrypted."""
    lists = [b"curve25519-sha256", b"ssh-ed25519,rsa-sha2-256", b"aes128-ctr", b"aes128-ctr",
             b"hmac-sha2-256", b"hmac-sha2-256", b"none", b"none", b"", b""]
    payload = bytes([20]) + bytes(16)
    for names in lists:
        payload += struct.pack(">I", len(names)) + names
    payload += b"\0" + bytes(4)
    padding = 8 - (len(payload) + 5) % 8 + 8
    return struct.pack(">IB", len(payload) + padding + 1, padding) + payload + bytes(padding)


class Trickle(Churn):
    def __init__(self, port, clients):
        super().__init__(port, clients, 50)
        self.held = 0
        self.most_held = 0

    def state(self, n):
        # Every fourth client sends its identification at once, then trickles the rest.
        return {"data": IDENTIFICATION + key_exchange_init(), "sent": 0,
                "first": len(IDENTIFICATION) if n % 4 == 3 else 1, "next": time.monotonic(),
                "answered": False}

    def count_held(self, change):
        self.held += change
        if self.held > self.most_held:
            self.most_held = self.held
            print(f"HELD {self.held}", flush=True)

    def end(self, key):
        if key.data["answered"]:
            self.count_held(-1)
        super().end(key)

    def run(self):
        self.connect_all()
        while not self.stopping.is_set():
            for key, _ in self.selector.select(timeout=0.05):
                data = self.receive(key)
                if data == b"":
                    self.end(key)
                elif data and not key.data["answered"]:
                    # The server's identification: the connection has its place, or waits.
                    key.data["answered"] = True
                    self.count_held(1)
            now = time.monotonic()
            for key in list(self.selector.get_map().values()):
                state = key.data
                if now < state["next"] or state["sent"] >= len(state["data"]):
                    continue
                count = state["first"] if state["sent"] == 0 else 1
                try:
                    state["sent"] += key.fileobj.send(
                        state["data"][state["sent"]:state["sent"] + count])
                except (BlockingIOError, InterruptedError):
                    # Still connecting.
                    continue
                except OSError:
                    self.end(key)
                    continue
                state["next"] = now + random.uniform(0.5, 0.9)


if __name__ == "__main__":
    main(Trickle)
