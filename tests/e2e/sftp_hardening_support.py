"""What the SFTP hardening tests share: carol's login and her sessions from chosen loopback
addresses, the disconnect reasons paramiko logs, and a second domain with an SFTP port of its own.
Shared by test_sftp_hardening.py and test_sftp_login_floods.py."""

import hashlib
import logging
import shutil
import socket

import paramiko

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, write_domain, write_user
from test_sftp import SFTP, PASSWORD

USER = "carol"


def waits(transport, seconds):
    """The client waits as long for the server's identification and for its key exchange: a
    server whose places are all taken sends the first at once and the second once it has one."""
    transport.banner_timeout = seconds
    transport.handshake_timeout = seconds
    return transport


def sftp_login(port, wait=5, address=None):
    """carol's login, from the loopback address given if any, with a client that waits the seconds
    given for the server; the path of her home in the SFTP channel, or None."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=wait + 30,
                                        source_address=(address, 0) if address else None)
    except OSError:
        return None
    transport = waits(paramiko.Transport(sock), wait)
    try:
        transport.connect(username="carol", password=PASSWORD)
        return paramiko.SFTPClient.from_transport(transport).normalize(".")
    except (paramiko.SSHException, EOFError, OSError):
        return None
    finally:
        transport.close()


def closed_sessions(server):
    return server.logs("Domains/example").count("Closed session, disconnected from")


class DisconnectLog(logging.Handler):
    """The disconnect reasons paramiko's transports log, as the person running it reads them."""

    def __init__(self):
        super().__init__()
        self.lines = []

    def emit(self, record):
        message = record.getMessage()
        if message.startswith("Disconnect (code"):
            self.lines.append(message)

    def __enter__(self):
        logger = logging.getLogger("paramiko.transport")
        self.level = logger.level
        logger.setLevel(logging.INFO)
        logger.addHandler(self)
        return self

    def __exit__(self, *exc):
        logger = logging.getLogger("paramiko.transport")
        logger.removeHandler(self)
        logger.setLevel(self.level)


def sftp_session_from(port, address, user):
    """An SFTP session of the user from the loopback address, left open; None when refused."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(address, 0))
    transport = waits(paramiko.Transport(sock), 30)
    try:
        transport.connect(username=user, password=PASSWORD)
        # Kept with the transport: the session is the client's for as long as the test holds it.
        transport.sftp = paramiko.SFTPClient.from_transport(transport)
        transport.sftp.normalize(".")
        return transport
    except (paramiko.SSHException, EOFError, OSError):
        transport.close()
        return None


def copy_domain(installation, name, port, kind=SFTP):
    """A copy of the domain, its accounts included, under another name and with a port of its
    own, SFTP unless told; its listener is awaited once the daemon runs."""
    copy = installation.path(f"Data/{name}")
    shutil.copytree(installation.path(f"Data/{DOMAIN}"), copy)
    (copy / "portlistener.xml").write_text(
        '<?xml version="1.0" ?>\n<PORT_LISTENER><Port_Listener_List>'
        f"<Type>{kind}</Type><Ip_Address>127.0.0.1</Ip_Address><Port>{port}</Port>"
        "<GatewayHost></GatewayHost><GatewayPort>0</GatewayPort></Port_Listener_List>"
        "</PORT_LISTENER>\n")


def start_two_sftp_domains(installation, accounts):
    """The example domain with the accounts (and carol), and a copy of it named other, each with
    an SFTP port; the ports once both listen."""
    ports = {"example": free_port(), "other": free_port()}
    write_domain(installation, [(SFTP, ports["example"])], {})
    home = installation.path("home")
    home.mkdir()
    for name in [*accounts, USER]:
        write_user(installation, name, PASSWORD, home, "RL", digest=hashlib.sha256)
    copy_domain(installation, "other", ports["other"])
    installation.start()
    installation.follow(ports)
    for domain, port in ports.items():
        assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {port}."
                        in installation.logs(f"Domains/{domain}"), timeout=60), domain
    return ports
