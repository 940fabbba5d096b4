"""Relay-gateway stand-in on loopback for the gateway link tests.

Speaks the server's link protocol over TLS: every message arrives as one piece of text without
a line ending, a command word first ("AUTH", "CODE", "PASS", "TEST", "INFO", "KEEP", "ADDP",
"DELP", "GWIP", "HTTP"), and gets one reply. Login steps are answered "OK\\n" (the server cuts a
single trailing line feed), the other requests plain texts.

Prints "PORT <n>", "SHA256 <hex of the certificate>" and "READY" once it listens, then runs until
SIGTERM or --max-seconds. SIGUSR1 closes every open link. Each message received is appended to
--log as "<link number> <text>" (with \\n, \\r, \\0 and \\\\ escaped), and "<link number> OPEN"
and "<link number> CLOSED" mark the links; a TLS handshake that fails writes
"<link number> HANDSHAKE-FAILED".

With --relay it also relays, as a gateway does: an "ADDP" opens the gateway-side port on --host
and relays each client of it to the server's listener, from --relay-from, announcing the client's
address in the first 16 bytes (the text padded with NUL bytes); an "ADDP" of type 6 (a passive
data port) relays its connections without an announcement; a "DELP" closes the gateway-side port.
Relayed connections are logged as "0 RELAYED <gateway port> <client address>".
"""

import argparse
import os
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import hashlib

OPENSSL = "/usr/bin/openssl"


def run_openssl(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificate(directory, san, with_ca):
    """Writes cert.pem and key.pem: self-signed, or issued by a new CA kept in ca.pem."""
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    if not with_ca:
        run_openssl("req", "-x509", *key, "-keyout", "key.pem", "-out", "cert.pem",
                    "-days", "2", "-subj", "/CN=gateway", "-addext",
                    "subjectAltName=" + san, cwd=directory)
        return
    run_openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", "/CN=Gateway Test CA", cwd=directory)
    run_openssl("req", "-new", *key, "-keyout", "key.pem", "-out", "leaf.csr",
                "-subj", "/CN=gateway", cwd=directory)
    with open(os.path.join(directory, "leaf.ext"), "w") as ext:
        ext.write("basicConstraints=CA:FALSE\nsubjectAltName=" + san + "\n")
    run_openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", "leaf.ext", "-out", "cert.pem",
                cwd=directory)


def escape(text):
    return (text.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r")
            .replace("\0", "\\0"))


class Gateway:
    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.links = {}
        self.count = 0
        self.refuse = set(options.refuse)
        self.silent = set(options.silent)
        self.replies = {}
        for item in options.reply:
            word, _, text = item.partition("=")
            if text.startswith("@"):
                text = "x" * int(text[1:])
            self.replies[word] = text
        self.relays = {}
        self.delays = {}
        for item in options.delay:
            word, _, seconds = item.partition("=")
            self.delays[word] = float(seconds)

    def log(self, number, text):
        with self.lock:
            with open(self.options.log, "a") as out:
                out.write("%d %s\n" % (number, escape(text)))

    def answer(self, word, text):
        if word in self.silent:
            return None
        if word in self.refuse:
            return "NO"
        if self.options.relay and word == "ADDP":
            return "OK" if self.publish(text[5:].split(",")) else "NO"
        if self.options.relay and word == "DELP":
            fields = text[5:].split(",")
            self.withdraw(int(fields[3]) if len(fields) == 4 and fields[3].isdigit() else 0)
        if word == "PASS":
            return "OK\n" if text[5:] == self.options.password else "NO"
        if word == "TEST":
            return "OK\n" if text[5:] == self.options.password else "NO"
        if word in ("AUTH", "CODE"):
            return "OK\n"
        if word in self.replies:
            return self.replies[word]
        return {"INFO": "stand-in gateway", "GWIP": self.options.host + ",",
                "KEEP": "OK", "ADDP": "OK", "DELP": "OK", "HTTP": "OK"}.get(word, "NO")

    def serve_link(self, number, raw, context):
        self.log(number, "OPEN")
        link = raw
        try:
            if self.options.silent_handshake:
                while raw.recv(4096):
                    pass
                return
            try:
                link = context.wrap_socket(raw, server_side=True)
            except (ssl.SSLError, OSError):
                self.log(number, "HANDSHAKE-FAILED")
                return
            with self.lock:
                self.links[number] = link
            while True:
                data = link.recv(65536)
                if not data:
                    break
                text = data.decode("latin-1")
                self.log(number, text)
                word = text.split(" ", 1)[0]
                reply = self.answer(word, text)
                if reply is None:
                    continue
                delay = self.delays.get(word, 0)
                if delay:
                    time.sleep(delay)
                link.sendall(reply.encode("latin-1"))
        except (ssl.SSLError, OSError):
            pass
        finally:
            with self.lock:
                self.links.pop(number, None)
            try:
                link.close()
            except OSError:
                pass
            self.log(number, "CLOSED")

    def publish(self, fields):
        """Opens the gateway-side port of an ADDP: a listener (types 1 to 5) or a passive data
        port (type 6, whose last field is the client). A port already open stays as it is."""
        if len(fields) != 6 or not fields[1].isdigit() or not fields[3].isdigit():
            return False
        target = ("127.0.0.1" if fields[0] in ("*", "") else fields[0], int(fields[1]))
        side_port = int(fields[3])
        announce = fields[4] != "6"
        with self.lock:
            if side_port in self.relays:
                return True
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                listener.bind((self.options.host, side_port))
                listener.listen(16)
            except OSError:
                listener.close()
                return False
            self.relays[side_port] = listener
        threading.Thread(target=self.accept_relayed, args=(listener, side_port, target, announce),
                         daemon=True).start()
        return True

    def withdraw(self, side_port):
        with self.lock:
            listener = self.relays.pop(side_port, None)
        if listener:
            try:
                listener.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            listener.close()

    def accept_relayed(self, listener, side_port, target, announce):
        while True:
            try:
                client, (address, _) = listener.accept()
            except OSError:
                return
            self.log(0, "RELAYED %d %s" % (side_port, address))
            threading.Thread(target=self.relay, args=(client, address, target, announce),
                             daemon=True).start()

    def relay(self, client, address, target, announce):
        try:
            server = socket.create_connection(target, timeout=10,
                                              source_address=(self.options.relay_from, 0))
            server.settimeout(None)
        except OSError:
            client.close()
            return
        if announce:
            server.sendall(address.encode().ljust(16, b"\0"))

        def pump(source, sink):
            try:
                while True:
                    data = source.recv(65536)
                    if not data:
                        break
                    sink.sendall(data)
            except OSError:
                pass
            try:
                sink.shutdown(socket.SHUT_WR)
            except OSError:
                pass

        back = threading.Thread(target=pump, args=(server, client), daemon=True)
        back.start()
        pump(client, server)
        back.join()
        client.close()
        server.close()

    def close_links(self):
        with self.lock:
            links = list(self.links.values())
        for link in links:
            try:
                link.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--san", default="IP:127.0.0.1")
    parser.add_argument("--ca", action="store_true")
    parser.add_argument("--refuse", action="append", default=[])
    parser.add_argument("--silent", action="append", default=[])
    parser.add_argument("--silent-handshake", action="store_true")
    parser.add_argument("--reply", action="append", default=[])
    parser.add_argument("--delay", action="append", default=[])
    parser.add_argument("--max-seconds", type=float, default=120)
    parser.add_argument("--relay", action="store_true")
    parser.add_argument("--relay-from")
    options = parser.parse_args()
    options.relay_from = options.relay_from or options.host

    make_certificate(options.dir, options.san, options.ca)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(options.dir, "cert.pem"),
                            os.path.join(options.dir, "key.pem"))
    with open(os.path.join(options.dir, "cert.pem")) as pem:
        der = ssl.PEM_cert_to_DER_cert(pem.read())
    gateway = Gateway(options)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((options.host, 0))
    listener.listen(16)
    listener.settimeout(0.2)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGUSR1, lambda *_: gateway.close_links())
    print("PORT %d" % listener.getsockname()[1])
    print("SHA256 %s" % hashlib.sha256(der).hexdigest())
    print("READY", flush=True)

    end = time.monotonic() + options.max_seconds
    while time.monotonic() < end:
        try:
            raw, _ = listener.accept()
        except socket.timeout:
            continue
        raw.settimeout(None)
        gateway.count += 1
        threading.Thread(target=gateway.serve_link, args=(gateway.count, raw, context),
                         daemon=True).start()


if __name__ == "__main__":
    main()
