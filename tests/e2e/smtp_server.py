"""SMTP server on loopback for the mail tests: STARTTLS, AUTH LOGIN, messages kept on disk.
With --no-tls it offers no STARTTLS and takes AUTH LOGIN in clear text, as a local relay may.

Prints "PORT <n>" once it listens and runs until SIGTERM or --max-seconds. In --dir it
writes its certificate (cert.pem, key.pem, and ca.pem with --ca) and, for the n-th mail,
msg<n>.eml (the raw message), msg<n>.part<k> (the decoded body of the k-th leaf part) and
last msg<n>.txt, a summary of "key=value" lines as Python's email package reads the mail.
"""

import argparse
import asyncio
import email
import email.header
import email.utils
import logging
import os
import signal
import ssl
import subprocess
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult

OPENSSL = "/usr/bin/openssl"


def run_openssl(*args, cwd):
    subprocess.run([OPENSSL, *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificate(directory, san, with_ca):
    """Writes cert.pem and key.pem: self-signed, or issued by a new CA kept in ca.pem."""
    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    if not with_ca:
        run_openssl("req", "-x509", *key, "-keyout", "key.pem", "-out", "cert.pem",
                    "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=" + san, cwd=directory)
        return
    run_openssl("req", "-x509", *key, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                "-subj", "/CN=Mail Test CA", cwd=directory)
    run_openssl("req", "-new", *key, "-keyout", "key.pem", "-out", "leaf.csr",
                "-subj", "/CN=localhost", cwd=directory)
    with open(os.path.join(directory, "leaf.ext"), "w") as ext:
        ext.write("basicConstraints=CA:FALSE\nsubjectAltName=" + san + "\n")
    run_openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "2", "-extfile", "leaf.ext", "-out", "cert.pem",
                cwd=directory)


def one_line(value):
    return str(value).replace("\r", "\\r").replace("\n", "\\n")


def summarise(message, envelope, session):
    lines = [
        "mail_from=" + one_line(envelope.mail_from),
        "rcpt_to=" + one_line(" ".join(envelope.rcpt_tos)),
        "tls=" + ("1" if session.ssl else "0"),
    ]
    auth = session.auth_data
    if auth is not None:
        lines.append("auth_user=" + one_line(auth.login.decode("utf-8", "replace")))
        lines.append("auth_password=" + one_line(auth.password.decode("utf-8", "replace")))
    defects = len(message.defects)
    for name, value in message.items():
        lines.append("header." + name + "=" + one_line(value))
    subject = message.get("Subject")
    if subject is not None:
        decoded = str(email.header.make_header(email.header.decode_header(subject)))
        lines.append("subject_decoded=" + one_line(decoded))
    date = message.get("Date")
    if date is not None:
        parsed = email.utils.parsedate_to_datetime(date)
        lines.append("date_epoch=%d" % int(parsed.timestamp()))
        lines.append("date_offset=%d" % int(parsed.utcoffset().total_seconds()))
    lines.append("content_type=" + message.get_content_type())
    lines.append("boundary=" + one_line(message.get_boundary()))
    index = 0
    for part in message.walk():
        defects += len(part.defects)
        if part.is_multipart():
            continue
        index += 1
        prefix = "part%d." % index
        lines.append(prefix + "content_type=" + part.get_content_type())
        lines.append(prefix + "charset=" + one_line(part.get_content_charset()))
        lines.append(prefix + "encoding=" + one_line(part.get("Content-Transfer-Encoding")))
        lines.append(prefix + "disposition=" + one_line(part.get_content_disposition()))
        lines.append(prefix + "filename=" + one_line(part.get_filename()))
    lines.append("parts=%d" % index)
    lines.append("defects=%d" % defects)
    return lines


class Recorder:
    def __init__(self, directory):
        self.directory = directory
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.directory, "msg%d" % self.count)
        raw = envelope.original_content
        with open(base + ".eml", "wb") as out:
            out.write(raw)
        message = email.message_from_bytes(raw)
        index = 0
        for part in message.walk():
            if part.is_multipart():
                continue
            index += 1
            with open(base + ".part%d" % index, "wb") as out:
                out.write(part.get_payload(decode=True) or b"")
        # The summary comes last and appears whole, so a reader that sees it sees the rest.
        with open(base + ".tmp", "w", encoding="utf-8") as out:
            out.write("\n".join(summarise(message, envelope, session)) + "\n")
        os.replace(base + ".tmp", base + ".txt")
        return "250 Message accepted for delivery"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--user", default="mailer")
    parser.add_argument("--password", default="secret")
    parser.add_argument("--san", default="DNS:localhost,IP:127.0.0.1")
    parser.add_argument("--ca", action="store_true", help="issue the certificate from a new CA")
    parser.add_argument("--no-tls", action="store_true",
                        help="offer no STARTTLS; AUTH LOGIN in clear text")
    parser.add_argument("--max-seconds", type=float, default=300.0)
    args = parser.parse_args()
    # aiosmtpd logs every refused handshake and a legacy-field warning on each login;
    # the tests look at the outcome instead.
    logging.getLogger("mail.log").setLevel(logging.CRITICAL)

    make_certificate(args.dir, args.san, args.ca)
    tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    tls.load_cert_chain(os.path.join(args.dir, "cert.pem"), os.path.join(args.dir, "key.pem"))

    def authenticate(server, session, envelope, mechanism, auth_data):
        accepted = (mechanism == "LOGIN"
                    and auth_data.login == args.user.encode()
                    and auth_data.password == args.password.encode())
        return AuthResult(success=accepted, handled=False, auth_data=auth_data)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    recorder = Recorder(args.dir)

    # The clear-text login is what --no-tls is for.
    warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")

    def factory():
        if args.no_tls:
            return SMTP(recorder, hostname="localhost", auth_required=True,
                        auth_require_tls=False, authenticator=authenticate, loop=loop)
        return SMTP(recorder, hostname="localhost", tls_context=tls, require_starttls=True,
                    auth_required=True, auth_require_tls=True, authenticator=authenticate,
                    loop=loop)

    server = loop.run_until_complete(loop.create_server(factory, host="127.0.0.1",
                                                        port=args.port))
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    loop.call_later(args.max_seconds, loop.stop)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)
    try:
        loop.run_forever()
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
