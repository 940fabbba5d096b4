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
    options = parser.parse_args()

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
