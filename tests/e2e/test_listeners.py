"""Domains and their listeners in the running daemon: the ports open and are logged, a busy port
is retried until it is free, the implicit-TLS port presents the configured certificate, and the
administration listener accepts."""

import socket
import subprocess
import time

import pytest

from conftest import free_port, wait_for

DOMAIN = "example"
FTP, FTPS, HTTP, HTTPS, SFTP = 1, 2, 3, 4, 5


def listening_ports():
    """The TCP ports something listens on, as `ss -ltn` shows them."""
    output = subprocess.run(["ss", "-Hltn"], capture_output=True, text=True,
                            check=True).stdout
    ports = set()
    for line in output.splitlines():
        fields = line.split()
        if len(fields) >= 4:
            ports.add(int(fields[3].rsplit(":", 1)[1]))
    return ports


def greets_with(port, code):
    """True when 127.0.0.1:port accepts a connection and greets with the reply code."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
            return client.recv(256).startswith(code)
    except OSError:
        return False


def answers_http(port):
    """The status line 127.0.0.1:port answers a request for a page that does not exist with."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
            client.sendall(b"GET /missing.css HTTP/1.0\r\n\r\n")
            reply = b""
            while chunk := client.recv(4096):
                reply += chunk
            return reply.split(b"\r\n", 1)[0]
    except OSError:
        return None


def write_domain(installation, listeners, options=""):
    folder = installation.path(f"Data/{DOMAIN}")
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "settings.xml").write_text(
        f'<?xml version="1.0" ?>\n<DOMAIN_OPTION>{options}</DOMAIN_OPTION>\n')
    items = "".join(
        f"<Port_Listener_List><Type>{kind}</Type><Ip_Address>{ip}</Ip_Address>"
        f"<Port>{port}</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort>"
        "</Port_Listener_List>" for kind, ip, port in listeners)
    (folder / "portlistener.xml").write_text(
        f'<?xml version="1.0" ?>\n<PORT_LISTENER>{items}</PORT_LISTENER>\n')


def write_certificate(installation, name, common_name):
    """A self-signed certificate made for the test and its server-wide record."""
    certificate = installation.path(f"{name}.crt")
    key = installation.path(f"{name}.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={common_name}", "-keyout", str(key), "-out", str(certificate)],
                   check=True, capture_output=True)
    installation.path("Data/settings.xml").write_text(
        '<?xml version="1.0" ?>\n<TulmFtpServer>\n'
        f"    <SSL><Name>{name}</Name><CertificatePath>{certificate}</CertificatePath>"
        f"<KeyPath>{key}</KeyPath><PassWord></PassWord></SSL>\n"
        "</TulmFtpServer>\n")


def domain_log(installation):
    return installation.logs(f"Domains/{DOMAIN}")


def test_listeners_open_log_and_accept(installation):
    ftp, sftp, http = free_port(), free_port(), free_port()
    write_domain(installation, [(FTP, "127.0.0.1", ftp), (SFTP, "127.0.0.1", sftp),
                                (HTTP, "127.0.0.1", http)])
    installation.start()
    ftp, sftp, http = installation.port(ftp), installation.port(sftp), installation.port(http)

    assert wait_for(lambda: {ftp, sftp, http, installation.admin_port} <= listening_ports())
    # The domain log reaches its file once a second, so a line may follow the port by that much.
    for line in (f"FTP server starts listening on port {ftp}.  IP 127.0.0.1",
                 f"SFTP(SSH) server starts listening on port {sftp}.  IP 127.0.0.1",
                 f"HTTP server starts listening on port {http}.  IP 127.0.0.1",
                 "Domain has been started."):
        assert wait_for(lambda: line in domain_log(installation)), line
    assert greets_with(ftp, b"220")
    assert greets_with(ftp, b"220")

    installation.stop()
    assert not {ftp, sftp, http} & listening_ports()
    assert f"FTP server stops listening on port {ftp}." in domain_log(installation)


def test_a_busy_port_is_retried_until_it_is_free(installation):
    busy = free_port()
    holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    holder.bind(("127.0.0.1", busy))
    holder.listen()
    try:
        write_domain(installation, [(FTP, "127.0.0.1", busy)])
        installation.start()
        busy_line = (f"FTP server cannot listen on port {busy}: it is in use "
                     "(will try again every second).")
        assert wait_for(lambda: busy_line in domain_log(installation))
        time.sleep(2.5)
    finally:
        holder.close()
    assert wait_for(lambda: f"FTP server starts listening on port {busy}.  IP 127.0.0.1"
                    in domain_log(installation))
    assert greets_with(busy, b"220")
    assert domain_log(installation).count(busy_line) == 1


def test_administration_listener_accepts(server):
    assert wait_for(lambda: server.admin_port in listening_ports())
    assert wait_for(lambda: f"Administration server starts listening on port "
                    f"{server.admin_port}.  IP 127.0.0.1" in server.logs("Admin"))
    assert answers_http(server.admin_port) == b"HTTP/1.0 404 Not found"


def listening_addresses(port):
    """The local addresses something listens on at the port, as `ss -ltn` shows them."""
    output = subprocess.run(["ss", "-Hltn"], capture_output=True, text=True,
                            check=True).stdout
    addresses = set()
    for line in output.splitlines():
        fields = line.split()
        if len(fields) >= 4:
            address, _, listened = fields[3].rpartition(":")
            if int(listened) == port:
                addresses.add(address)
    return addresses


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("wanted, where, reason", [
    ("::1", {"[::1]"}, None),
    ("127.0.0.1 ", {"127.0.0.1"}, None),
    ("127.0.0l.1", {"127.0.0.1"},
     'ListenerAddress "127.0.0l.1" is not an IP address; listening on 127.0.0.1 only.'),
    ("", {"0.0.0.0"}, None),
], ids=["IPv6 loopback", "a trailing blank", "a typo", "empty"])
def test_the_administration_site_listens_where_asked_never_everywhere_by_mistake(
        installation, wanted, where, reason):
    if wanted == "::1" and not has_ipv6_loopback():
        pytest.skip("no IPv6 loopback on this machine")
    settings = installation.path("Data/_ADMINISTRATOR/settings.xml")
    settings.write_text(settings.read_text().replace(
        "<ListenerAddress>127.0.0.1</ListenerAddress>",
        f"<ListenerAddress>{wanted}</ListenerAddress>"))
    installation.start()
    port = installation.admin_port
    assert wait_for(lambda: listening_addresses(port) == where), listening_addresses(port)
    print(f"\nListenerAddress {wanted!r}: the site listens on {sorted(where)}")
    if reason:
        assert wait_for(lambda: reason in installation.logs("Admin"))
    else:
        assert "listening on 127.0.0.1 only" not in installation.logs("Admin")
    host = "[::1]" if "[::1]" in where else "127.0.0.1"
    result = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                             f"http://{host}:{port}/missing.css"],
                            capture_output=True, text=True, timeout=30)
    assert result.stdout == "404"


def test_implicit_tls_port_presents_the_certificate_and_refuses_tls1(installation):
    ftps = free_port()
    write_certificate(installation, "e2e_site", "tulf-e2e.test")
    write_domain(installation, [(FTPS, "127.0.0.1", ftps)], "<SSL_Name>e2e_site</SSL_Name>")
    installation.start()
    ftps = installation.port(ftps)
    assert wait_for(lambda: ftps in listening_ports())

    def s_client(*options):
        return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{ftps}",
                               *options], input="", capture_output=True, text=True, timeout=20)

    modern = s_client("-tls1_2")
    assert "CN = tulf-e2e.test" in modern.stdout
    # The client offers TLS 1.0 with every cipher; the server's switch alone refuses it.
    old = s_client("-tls1", "-cipher", "DEFAULT:@SECLEVEL=0")
    assert old.returncode != 0
    assert "CN = tulf-e2e.test" not in old.stdout
