"""Strangers that keep an SFTP port's places of connections logging in taken with bare
connections, for the SSH hardening tests: each client opens a TCP connection from a fresh
loopback address in an address block of its own (127.200-249.x.1), reads the server's
identification and sends nothing; when the server ends it, it comes back at once from the next
fresh address.

Usage: ssh_bare_churn.py PORT CLIENTS

Prints "ENDED <n>" every hundred connections the server has ended; runs until its standard input
closes or SIGTERM.
"""

from loopback_churn import Churn, main


class BareChurn(Churn):
    def __init__(self, port, clients):
        super().__init__(port, clients, 200)

    def run(self):
        self.connect_all()
        while not self.stopping.is_set():
            for key, _ in self.selector.select(timeout=0.2):
                # The identification, or a refusal that the close follows, is let be.
                if self.receive(key) == b"":
                    self.end(key)


if __name__ == "__main__":
    main(BareChurn)
