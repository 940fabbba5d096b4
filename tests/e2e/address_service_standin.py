"""Public-address HTTP service stand-in on loopback for the passive-address tests.

Answers each request to "/w/getIP.php" with the next answer of --answers (a JSON list; the last
one repeats): {"status": "HTTP/1.1 200 OK", "body": "...", "delay": seconds before answering,
"silent": true to never answer}. Each request, headers included, is appended to --log between
lines "--- <n>" and "---". Prints "PORT <n>" and "READY" once it listens and runs until SIGTERM
or --max-seconds.
"""

import argparse
import json
import signal
import socket
import sys
import threading
import time


class Service:
    def __init__(self, options):
        self.options = options
        self.answers = json.loads(options.answers)
        self.lock = threading.Lock()
        self.count = 0

    def next_answer(self):
        with self.lock:
            self.count += 1
            index = min(self.count, len(self.answers)) - 1
            return self.count, self.answers[index]

    def serve(self, client):
        try:
            request = b""
            while b"\r\n\r\n" not in request and len(request) < 65536:
                data = client.recv(4096)
                if not data:
                    return
                request += data
            number, answer = self.next_answer()
            with self.lock:
                with open(self.options.log, "a") as out:
                    out.write("--- %d\n%s\n---\n" % (number, request.decode("latin-1")))
            if answer.get("silent"):
                while client.recv(4096):
                    pass
                return
            time.sleep(answer.get("delay", 0))
            status = answer.get("status", "HTTP/1.1 200 OK")
            body = answer.get("body", "")
            head = "%s\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n" % (
                status, len(body))
            client.sendall((head + body).encode("latin-1"))
        except OSError:
            pass
        finally:
            client.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--log", required=True)
    parser.add_argument("--answers", required=True)
    parser.add_argument("--max-seconds", type=float, default=120)
    options = parser.parse_args()
    service = Service(options)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.2)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    print("PORT %d" % listener.getsockname()[1])
    print("READY", flush=True)

    end = time.monotonic() + options.max_seconds
    while time.monotonic() < end:
        try:
            client, _ = listener.accept()
        except socket.timeout:
            continue
        client.settimeout(None)
        threading.Thread(target=service.serve, args=(client,), daemon=True).start()


if __name__ == "__main__":
    main()
