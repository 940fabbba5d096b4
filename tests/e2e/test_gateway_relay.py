"""Clients relayed by a relay gateway: the tests' stand-in gateway (gateway_standin.py) links in
over TLS with a pinned certificate, has the domain's FTP, SFTP and HTTP listeners published on it,
and relays each client from the gateway's own relay address, announcing the client's address in
the first 16 bytes. The server must know every relayed client by its announced address - in the
session list, the domain log and the anti-hammer table - publish and withdraw the passive ports
of relayed FTP sessions, report relayed web logins to the gateway, and keep recognising the
gateway's connections once its link is gone."""

import ftplib
import hashlib
import http.client
import re
import socket
import subprocess
import sys
import urllib.parse
from pathlib import Path

import paramiko
import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_user
from test_web_admin import WIDTHS, log_in, shot, write_admins
from test_web_admin_admins import Client
from test_web_client import browser, chromium, install_site, wait_until  # noqa: F401

HTTP = 3
SFTP = 5
PASSWORD = "relay-secret"
# The gateway's link address, where it also opens the published ports; the address its relayed
# connections reach the server from, which only its answer to GWIP names.
GATEWAY = "127.0.0.2"
RELAY_FROM = "127.0.0.3"
LISTEN = "127.0.0.1"
FAILED_LOGINS = 3


class Gateway:
    def __init__(self, folder, host=GATEWAY):
        folder.mkdir()
        self.log = folder / "messages.log"
        self.log.touch()
        self.process = subprocess.Popen(
            [sys.executable, str(Path(__file__).with_name("gateway_standin.py")),
             "--dir", str(folder), "--log", str(self.log), "--host", host,
             "--san", "IP:" + host, "--password", "gw-secret", "--relay",
             "--relay-from", RELAY_FROM, "--reply", f"GWIP={host},{RELAY_FROM},",
             "--max-seconds", "600"],
            stdout=subprocess.PIPE, text=True)
        self.port = self.pin = None
        for line in self.process.stdout:
            if line.startswith("PORT "):
                self.port = int(line.split()[1])
            elif line.startswith("SHA256 "):
                self.pin = line.split()[1]
            elif line.strip() == "READY":
                break
        assert self.port and self.pin, "the stand-in gateway did not start"

    def messages(self):
        return [line.split(" ", 1)[1] for line in self.log.read_text().splitlines()]

    def received(self, text):
        return text in self.messages()

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)


def gateway_record(host, port, pin=""):
    return (f"<Gateway><Host>{host}</Host><Port>{port}</Port><PassWord>gw-secret</PassWord>"
            "<Description>stand-in</Description><EnableGateway>1</EnableGateway>"
            "<IsFailover>0</IsFailover><ListenOnSingleIP>1</ListenOnSingleIP>"
            + (f"<CertFingerprint>{pin}</CertFingerprint>" if pin else "") + "</Gateway>")


def write_relayed_domain(installation, listeners, options):
    folder = installation.path(f"Data/{DOMAIN}")
    folder.mkdir(parents=True, exist_ok=True)
    body = "".join(f"<{name}>{value}</{name}>" for name, value in options.items())
    (folder / "settings.xml").write_text(
        f'<?xml version="1.0" ?>\n<DOMAIN_OPTION>{body}</DOMAIN_OPTION>\n')
    items = "".join(
        f"<Port_Listener_List><Type>{kind}</Type><Ip_Address>{LISTEN}</Ip_Address>"
        f"<Port>{port}</Port><GatewayHost>{GATEWAY}</GatewayHost>"
        f"<GatewayPort>{gateway_port}</GatewayPort></Port_Listener_List>"
        for kind, port, gateway_port in listeners)
    (folder / "portlistener.xml").write_text(
        f'<?xml version="1.0" ?>\n<PORT_LISTENER>{items}</PORT_LISTENER>\n')


@pytest.fixture
def relayed(installation, tmp_path):
    """The domain's FTP, SFTP and HTTP ports published on the stand-in gateway (on its single
    address), anti-hammer on after three failed logins, FXP off, passive ports forwarded."""
    gateway = Gateway(tmp_path / "gateway")
    installation.path("Data/settings.xml").write_text(
        '<?xml version="1.0" ?>\n<TulmFtpServer>'
        f"{gateway_record(GATEWAY, gateway.port, gateway.pin)}</TulmFtpServer>\n")
    kinds = {"ftp": FTP, "sftp": SFTP, "http": HTTP}
    ports = {name: free_port() for name in kinds}
    published = {name: free_port() for name in kinds}
    write_relayed_domain(installation, [(kinds[name], ports[name], published[name])
                                        for name in kinds], {
        "Anti_Hammer_Enable": 1,
        "Anti_Hammer_Login_Failed_Counts": FAILED_LOGINS,
        "Anti_Hammer_Block_Time": 120,
        "Anti_Hammer_Interval": 120,
        "Anti_Hammer_Send_Message": 1,
        "Enable_FXP": 0,
        "Auto_Passive_Port_Forward": 1,
        # Loopback clients count as LAN clients, whose passive ports would not be forwarded.
        "Use_LANIP_For_LAN_Client_Passive": 0,
    })
    home = installation.path("home")
    home.mkdir()
    (home / "readme.txt").write_text("relayed\n")
    write_user(installation, "alice", PASSWORD, home, "RWADLNMKFZU", digest=hashlib.sha256)
    write_admins(installation)
    install_site(installation)
    try:
        installation.start()
        installation.follow(ports)
        for name in kinds:
            listener = f"ADDP {LISTEN},{ports[name]},{GATEWAY},{published[name]},{kinds[name]},0"
            assert wait_for(lambda: gateway.received(listener), timeout=60), gateway.messages()
        installation.gateway = gateway
        installation.ports = ports
        installation.published = published
        installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"
        installation.home = home
        yield installation
    finally:
        gateway.stop()


def ftp_attempt(server, source, password):
    ftp = ftplib.FTP(source_address=(source, 0), timeout=20)
    try:
        ftp.connect(GATEWAY, server.published["ftp"])
    except (ftplib.error_temp, EOFError, ConnectionError) as refusal:
        return "blocked", str(refusal)
    try:
        ftp.login("alice", password)
    except (ftplib.error_perm, EOFError, ConnectionError) as refusal:
        ftp.close()
        return "refused", str(refusal)
    return "ok", ftp


def sftp_attempt(server, source, password):
    sock = socket.create_connection((GATEWAY, server.published["sftp"]), timeout=20,
                                    source_address=(source, 0))
    transport = paramiko.Transport(sock)
    try:
        transport.connect(username="alice", password=password)
    except paramiko.AuthenticationException as refusal:
        transport.close()
        return "refused", str(refusal)
    except (paramiko.SSHException, EOFError, ConnectionError) as refusal:
        transport.close()
        return "blocked", str(refusal)
    return "ok", transport


def http_attempt(server, source, password):
    connection = http.client.HTTPConnection(GATEWAY, server.published["http"], timeout=20,
                                            source_address=(source, 0))
    form = urllib.parse.urlencode({"username": "alice", "password": password})
    try:
        connection.request("POST", "/login.html", form,
                           {"Content-Type": "application/x-www-form-urlencoded"})
        answer = connection.getresponse()
        page = answer.read().decode(errors="replace")
    except (http.client.HTTPException, ConnectionError) as refusal:
        connection.close()
        return "blocked", str(refusal)
    connection.close()
    # A blocked address is answered with the "Not now" page that says so.
    if answer.status == 503 and "is blocked for" in page:
        return "blocked", page
    if answer.status in (301, 302, 303) and "UID=" in (answer.getheader("Set-Cookie") or ""):
        return "ok", connection
    return "refused", answer.status


ATTEMPTS = {"ftp": ftp_attempt, "sftp": sftp_attempt, "http": http_attempt}
# One address a protocol: every one logs in while another of the same protocol is blocked.
SOURCES = {"ftp": ("127.0.0.5", "127.0.0.6"), "sftp": ("127.0.0.7", "127.0.0.8"),
           "http": ("127.0.0.9", "127.0.0.10")}


def session_addresses(server):
    admin = Client(server)
    admin.log_in("root", "root-secret")
    page = admin.request(f"/sessions.html?domain={DOMAIN}")
    return re.findall(r'<td class="ip" data-label="from">([^<]*)</td>', page)


def close(client):
    if isinstance(client, ftplib.FTP):
        client.close()
    elif isinstance(client, paramiko.Transport):
        client.close()


@pytest.mark.parametrize("protocol", ["ftp", "sftp", "http"])
def test_a_relayed_client_is_known_by_its_announced_address(relayed, protocol):
    attempt = ATTEMPTS[protocol]
    own, other = SOURCES[protocol]
    outcome, client = attempt(relayed, own, PASSWORD)
    assert outcome == "ok", client
    try:
        assert wait_for(lambda: own in session_addresses(relayed))
        assert RELAY_FROM not in session_addresses(relayed)
        if protocol == "http":
            # The gateway hears which client logged in through it.
            assert wait_for(lambda: relayed.gateway.received(f"HTTP {own},HTTP"))
        else:
            assert wait_for(lambda: f"Connected from {own} " in relayed.logs(f"Domains/{DOMAIN}"))

        # Wrong passwords block the client that typed them, not everyone behind the gateway. The
        # last one may find its connection closed by the block.
        for _ in range(FAILED_LOGINS - 1):
            outcome, detail = attempt(relayed, other, "wrong")
            assert outcome == "refused", detail
        attempt(relayed, other, "wrong")
        if protocol == "http":
            assert wait_for(lambda: f"Web login of user alice from {other} failed."
                            in relayed.logs(f"Domains/{DOMAIN}"))
        outcome, detail = attempt(relayed, other, PASSWORD)
        assert outcome == "blocked", detail
        if protocol == "ftp":
            assert f"IP {other} is banned temporarily." in detail
        outcome, again = attempt(relayed, own, PASSWORD)
        assert outcome == "ok", again
        close(again)
    finally:
        close(client)
    assert RELAY_FROM not in relayed.logs(f"Domains/{DOMAIN}")


def test_a_relayed_ftp_session_has_its_passive_ports_published_and_withdrawn(relayed):
    outcome, ftp = ftp_attempt(relayed, "127.0.0.5", PASSWORD)
    assert outcome == "ok", ftp
    try:
        # ftplib connects its data connections to the control connection's peer, the gateway,
        # which relays them to the server's passive port: from the gateway, not the client.
        lines = []
        ftp.retrlines("LIST", lines.append)
        assert any(line.endswith("readme.txt") for line in lines), lines
        passive = [m for m in relayed.gateway.messages() if m.endswith(",6,127.0.0.5")]
        assert len(passive) == 1, relayed.gateway.messages()
        port = int(passive[0].split(",")[1])
        assert passive[0] == f"ADDP {LISTEN},{port},{GATEWAY},{port},6,127.0.0.5"
        # Once the data connection is in, the port is no longer needed at the gateway.
        assert wait_for(lambda: relayed.gateway.received(f"DELP {LISTEN},{port},{GATEWAY},{port}"))

        # A passive port nobody connected to goes when its session ends.
        port = ftp.makepasv()[1]
        assert relayed.gateway.received(f"ADDP {LISTEN},{port},{GATEWAY},{port},6,127.0.0.5")
        ftp.quit()
        assert wait_for(lambda: relayed.gateway.received(f"DELP {LISTEN},{port},{GATEWAY},{port}"))
    finally:
        ftp.close()


def test_the_gateway_stays_known_once_its_link_is_broken(relayed):
    outcome, ftp = ftp_attempt(relayed, "127.0.0.5", PASSWORD)
    assert outcome == "ok", ftp
    ftp.close()
    relayed.gateway.stop()
    # The keep-alive finds the link broken; the server then tries new links, which fail.
    assert wait_for(lambda: "Gateway::KeepAlive::" in relayed.logs("System"), timeout=120)
    log = f"Domains/{DOMAIN}"
    # A connection from the gateway's relay address that announces a client is that client.
    with socket.create_connection((LISTEN, relayed.ports["ftp"]), timeout=20,
                                  source_address=(RELAY_FROM, 0)) as raw:
        raw.sendall(b"127.0.0.11".ljust(16, b"\0"))
        greeting = raw.recv(1024)
        assert greeting.startswith(b"220"), greeting
        raw.sendall(b"USER alice\r\n")
        assert raw.recv(1024).startswith(b"331")
    assert wait_for(lambda: "Connected from 127.0.0.11 " in relayed.logs(log))
    # One that announces nothing within a second is the gateway itself.
    with socket.create_connection((LISTEN, relayed.ports["ftp"]), timeout=20,
                                  source_address=(RELAY_FROM, 0)) as raw:
        greeting = raw.recv(1024)
        assert greeting.startswith(b"220"), greeting
    assert wait_for(lambda: f"Connected from {RELAY_FROM} " in relayed.logs(log))


# A gateway whose record was made before certificates were checked: no fingerprint, and a
# self-signed certificate; and one whose record pins a certificate it no longer shows.
UNPINNED = GATEWAY
REPLACED = "127.0.0.4"


@pytest.fixture
def certificate_site(installation, tmp_path):
    unpinned = Gateway(tmp_path / "unpinned", UNPINNED)
    replaced = Gateway(tmp_path / "replaced", REPLACED)
    old_pin = hashlib.sha256(b"the certificate it had before").hexdigest()
    installation.path("Data/settings.xml").write_text(
        '<?xml version="1.0" ?>\n<TulmFtpServer>'
        f"{gateway_record(UNPINNED, unpinned.port)}{gateway_record(REPLACED, replaced.port, old_pin)}"
        "</TulmFtpServer>\n")
    write_relayed_domain(installation, [], {})
    write_admins(installation)
    install_site(installation)
    try:
        installation.start()
        installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"
        installation.unpinned = unpinned
        installation.replaced = replaced
        installation.old_pin = old_pin
        yield installation
    finally:
        unpinned.stop()
        replaced.stop()


def test_a_gateway_without_a_pin_is_pinned_at_first_sight_and_another_certificate_refused(
        certificate_site, browser):
    site = certificate_site
    pinned = f"<CertFingerprint>{site.unpinned.pin}</CertFingerprint>"
    assert wait_for(lambda: pinned in site.path("Data/settings.xml").read_text(), timeout=60)
    assert wait_for(lambda: site.unpinned.received("PASS gw-secret"))
    pin_line = (f"Gateway {UNPINNED} had no pinned certificate; the one it showed is pinned now: "
                f"SHA-256 {site.unpinned.pin}.")
    assert wait_for(lambda: pin_line in site.logs("System"))
    refusal = (f"Gateway {REPLACED} showed a certificate that is not the pinned one "
               f"(SHA-256 {site.replaced.pin}); its link is refused.")
    assert wait_for(lambda: refusal in site.logs("System"), timeout=60)
    # The refused gateway never saw the password, and its pin stays.
    assert not any(m.startswith(("AUTH", "PASS")) for m in site.replaced.messages())
    assert f"<CertFingerprint>{site.old_pin}</CertFingerprint>" in site.path(
        "Data/settings.xml").read_text()

    log_in(browser, site, "root")
    for width in ("phone", "desktop"):
        browser.set_window_size(*WIDTHS[width])
        browser.get(site.url("/gateways.html"))
        message = wait_until(browser, expected_conditions.presence_of_element_located(
            (By.CSS_SELECTOR, f'.refused-certificate[data-host="{REPLACED}"]')))
        assert site.replaced.pin in message.text and "not the pinned one" in message.text
        assert len(browser.find_elements(By.CSS_SELECTOR, ".refused-certificate")) == 1
        states = {row.find_element(By.CSS_SELECTOR, "td").text:
                  row.find_elements(By.CSS_SELECTOR, "td")[2].text
                  for row in browser.find_elements(By.CSS_SELECTOR, "#gateways tbody tr")}
        assert states == {UNPINNED: "Connected", REPLACED: "Certificate refused"}
        overflow = browser.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
        assert overflow <= 0
        shot(browser, f"gateways-refused-certificate-{width}")
