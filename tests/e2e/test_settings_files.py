"""Settings files an operator wrote by hand: a file that does not parse never lets its domain
serve on defaults and is never written over, while the other domains start as usual; one bad
number is clamped or refused alone, logged with its file, element and value, and the good values
beside it stay as written."""

import ftplib
import hashlib
import io
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import urllib.request
from pathlib import Path

import paramiko
import pytest

from conftest import ROOT, free_port, wait_for
from test_ftp_control import FTP, FTPS, RIGHTS
from test_ftp_control import write_domain as write_listeners

PASSWORD = "wonderland"


def write_domain(installation, name, settings_body, port, home):
    """A domain with one FTP port on loopback and the user alice; settings_body is put inside
    the DOMAIN_OPTION root as it stands, so it may be broken on purpose."""
    folder = installation.path(f"Data/{name}")
    (folder / "users").mkdir(parents=True)
    settings = folder / "settings.xml"
    settings.write_text(f'<?xml version="1.0" ?>\n<DOMAIN_OPTION>\n{settings_body}'
                        "</DOMAIN_OPTION>\n")
    (folder / "portlistener.xml").write_text(
        f'<?xml version="1.0" ?>\n<PORT_LISTENER><Port_Listener_List><Type>{FTP}</Type>'
        f"<Ip_Address>127.0.0.1</Ip_Address><Port>{port}</Port><GatewayHost></GatewayHost>"
        "<GatewayPort>0</GatewayPort></Port_Listener_List></PORT_LISTENER>\n")
    switches = "".join(f"<{element}>1</{element}>" for element in RIGHTS.values())
    (folder / "users/alice.xml").write_text(
        '<?xml version="1.0" ?>\n<USER_ACCOUNTS>\n<USER><UserName>alice</UserName>'
        f"<Password>{hashlib.md5(PASSWORD.encode()).hexdigest()}</Password>"
        f"<Folder><Path>{home}</Path><Alias></Alias><Home_Dir>1</Home_Dir>{switches}</Folder>"
        "</USER>\n</USER_ACCOUNTS>\n")
    return settings


def listening(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) == 0


def test_a_damaged_domain_file_keeps_that_domain_stopped_and_is_left_alone(installation):
    home = installation.path("home")
    home.mkdir()
    ports = {"good": free_port(), "broken": free_port()}
    write_domain(installation, "good", "<Anti_Hammer_Enable>1</Anti_Hammer_Enable>\n",
                 ports["good"], home)
    # A deny rule for loopback, then one element left open (line 5). A passive range of its
    # own keeps the harness from adding one.
    broken = write_domain(
        installation, "broken",
        "<Blocked_Ip><Ip>127.0.0.1</Ip><Refuse>1</Refuse><Comment></Comment></Blocked_Ip>\n"
        "<Min_Passive_Port>40000</Min_Passive_Port><Max_Passive_Port>40010</Max_Passive_Port>\n"
        "<Enable_Welcome_Message>1\n",
        ports["broken"], home)
    written = broken.read_bytes()
    installation.start()
    installation.follow(ports)

    # The other domain serves as usual.
    assert wait_for(lambda: listening(ports["good"]))
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", ports["good"], timeout=10)
        assert ftp.login("alice", PASSWORD).startswith("230")

    expected = (f'Domain "broken" stays stopped: {broken} cannot be read '
                "(line 6, column 1: Error reading end tag.)")
    assert wait_for(lambda: expected in installation.logs("System").replace("//", "/")), \
        installation.logs("System")
    # Nothing answers for the damaged domain: no login on defaults without its deny rule.
    assert not listening(ports["broken"])

    installation.stop()
    assert broken.read_bytes() == written
    assert not re.search(r"Domain has been started", installation.logs("Domains/broken"))


def test_one_bad_number_is_clamped_alone_and_logged(installation):
    home = installation.path("home")
    home.mkdir()
    port = free_port()
    low = 12440
    settings = write_domain(
        installation, "example",
        f"<Min_Passive_Port>{low}</Min_Passive_Port>\n"
        "<Max_Passive_Port>99999999999999999999999</Max_Passive_Port>\n"
        "<Domain_Max_Session>-5</Domain_Max_Session>\n", port, home)
    written = settings.read_bytes()
    installation.start()
    port = installation.port(port)
    assert wait_for(lambda: listening(port))

    log = lambda: installation.logs("System").replace("//", "/")  # noqa: E731
    for line in (f'{settings}: Max_Passive_Port "99999999999999999999999" is out of range; '
                 "65535 is used.",
                 f'{settings}: Domain_Max_Session "-5" is out of range; 0 is used.'):
        assert wait_for(lambda: line in log()), log()

    # The good minimum is the one in use: the first passive port is the minimum.
    with ftplib.FTP() as ftp:
        ftp.connect("127.0.0.1", port, timeout=10)
        ftp.login("alice", PASSWORD)
        reply = ftp.sendcmd("PASV")
    numbers = [int(n) for n in re.search(r"\(([\d,]+)\)", reply).group(1).split(",")]
    assert low <= numbers[4] * 256 + numbers[5] <= 65535, reply

    # Nothing was changed by the server, so nothing is written over the operator's text.
    installation.stop()
    assert settings.read_bytes() == written


def test_ports_that_cannot_open_are_named_with_domain_and_file(installation):
    home = installation.path("home")
    home.mkdir()
    shared, twice = free_port(), free_port()
    files = {}
    for name in ("alpha", "beta"):
        write_domain(installation, name, "", shared, home)
        files[name] = installation.path(f"Data/{name}/portlistener.xml")
    # beta also names one port twice and two ports no listener can have.
    items = "".join(
        f"<Port_Listener_List><Type>{FTP}</Type><Ip_Address>127.0.0.1</Ip_Address>"
        f"<Port>{port}</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort>"
        "</Port_Listener_List>" for port in (shared, twice, twice, -21, 99999))
    files["beta"].write_text(f'<?xml version="1.0" ?>\n<PORT_LISTENER>{items}</PORT_LISTENER>\n')
    installation.start()
    shared, twice = installation.port(shared), installation.port(twice)
    assert wait_for(lambda: listening(shared) and listening(twice))

    log = lambda: installation.logs("System").replace("//", "/")  # noqa: E731
    for line in (f"{files['beta']}: listener port -21 is out of range 1 to 65535; it is not opened.",
                 f"{files['beta']}: listener port 99999 is out of range 1 to 65535; it is not opened.",
                 f"{files['beta']}: port {twice} is named twice; only the first listener opens it."):
        assert wait_for(lambda: line in log()), log()
    # Whichever domain started first holds the shared port; the other is named with both files.
    held = re.compile(rf'Port {shared} of domain "(\w+)" \((\S+)\) is held by domain "(\w+)" '
                      rf'\((\S+)\); the listener of "\1" cannot open it and its users reach "\3" there\.')
    assert wait_for(lambda: held.search(log())), log()
    late, late_file, first, first_file = held.search(log()).groups()
    assert {late, first} == {"alpha", "beta"}
    assert (late_file, first_file) == (str(files[late]), str(files[first]))


def test_a_damaged_administration_file_is_named_once_by_its_plain_path(installation):
    home = installation.path("home")
    home.mkdir()
    port = free_port()
    write_domain(installation, "example", "", port, home)
    admin = installation.path("Data/_ADMINISTRATOR/settings.xml")
    admin.write_text('<?xml version="1.0" ?>\n<Administrator>\n'
                     f"<HttpPort>{installation.admin_port}</HttpPort><EnableSHA256>1\n"
                     "</Administrator>\n")
    installation.start()
    assert wait_for(lambda: listening(installation.port(port)))
    said = f"{admin} does not parse (line 4, column 1: Error reading end tag.)"
    assert wait_for(lambda: said in installation.logs("System")), installation.logs("System")
    installation.stop()
    system = installation.logs("System")
    assert system.count(said) == 1, system
    assert f'{installation.root}//' not in system, system
    # The default certificate and key records name their files relative to the installation.
    records = installation.path("Data/settings.xml").read_text()
    assert "<CertificatePath>tulf_default_ssl.crt</CertificatePath>" in records
    assert "<KeyPath>tulf_default_ssh.key</KeyPath>" in records


SFTP = 5


def host_keys(port):
    scan = subprocess.run(["ssh-keyscan", "-p", str(port), "-t", "rsa,ecdsa", "127.0.0.1"],
                          capture_output=True, text=True, timeout=60)
    return sorted(line for line in scan.stdout.splitlines() if not line.startswith("#"))


def presented_certificate(port):
    try:
        return ssl.get_server_certificate(("127.0.0.1", port), timeout=20)
    except (OSError, ssl.SSLError) as failed:
        return f"no certificate: {failed}"


def old_release_paths(settings, root):
    """The settings file as an older release wrote it: its own files by absolute path."""
    text = settings.read_text()
    for name in ("tulf_default_ssl.crt", "tulf_default_ssl.key", "tulf_default_ssh.key"):
        text = text.replace(f">{name}<", f">{root}/{name}<")
    assert text.count(f">{root}/tulf_default_") == 3, text
    settings.write_text(text)


@pytest.mark.parametrize("written_by", ["this release", "an older release"])
def test_an_installation_restored_at_another_path_serves_its_own_keys(installation, written_by):
    """Started once (its default certificate and host key made), stopped, copied to another
    path and gone from the first (a backup restored elsewhere): started there, SFTP presents the
    same host keys and implicit FTPS the same certificate, whether Data/settings.xml names the
    installation's files relative to it, as this release writes it, or by their old absolute
    paths, as older releases did."""
    ports = {"ftps": free_port(), "sftp": free_port()}
    write_listeners(installation, [(FTPS, ports["ftps"]), (SFTP, ports["sftp"])], {})
    installation.start()
    installation.follow(ports)
    log = "Domains/example"
    assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {ports['sftp']}."
                    in installation.logs(log), timeout=60)
    keys = host_keys(ports["sftp"])
    certificate = presented_certificate(ports["ftps"])
    assert keys and "BEGIN CERTIFICATE" in certificate, (keys, certificate)
    installation.stop()
    settings = installation.path("Data/settings.xml")
    assert "<CertificatePath>tulf_default_ssl.crt</CertificatePath>" in settings.read_text()
    first = installation.root
    if written_by == "an older release":
        old_release_paths(settings, first)

    restored = Path(tempfile.mkdtemp(prefix="tulf-e2e-restored-")) / "server"
    shutil.copytree(first, restored, symlinks=True)
    shutil.rmtree(first)
    installation.root = restored
    try:
        installation.start()
        assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {ports['sftp']}."
                        in installation.logs(log), timeout=60)
        assert host_keys(ports["sftp"]) == keys
        assert presented_certificate(ports["ftps"]) == certificate
        domain_log = installation.logs(log)
        assert "cannot be used" not in domain_log and "cannot be read" not in domain_log, \
            domain_log
        if written_by == "an older release":
            moved = (f"names {first}/tulf_default_ssh.key for the SSH host key tulf_default_ssh, "
                     f"which is gone; the installation was moved from {first}/, and "
                     f"{restored}/tulf_default_ssh.key is read instead.")
            assert moved in installation.logs("System"), installation.logs("System")
        installation.stop()
        # Written back, the paths are the installation's own again.
        text = installation.path("Data/settings.xml").read_text()
        assert "<KeyPath>tulf_default_ssh.key</KeyPath>" in text, text
        assert str(first) not in text, text
    finally:
        installation.stop()
        installation.root = first
        shutil.rmtree(restored.parent, ignore_errors=True)


def test_a_certificate_or_host_key_that_cannot_be_read_is_named_when_the_domain_starts(
        installation, tmp_path):
    """The domain's options name a certificate and a host key whose files are gone: its start
    names each with its path in the domain log, and SFTP says which key it presents instead."""
    gone = tmp_path / "gone"
    installation.path("Data/settings.xml").write_text(
        '<?xml version="1.0" ?>\n<TulmFtpServer>'
        f"<SSL><Name>mine</Name><CertificatePath>{gone}.crt</CertificatePath>"
        f"<KeyPath>{gone}.key</KeyPath><ExpirationDate></ExpirationDate><PassWord></PassWord></SSL>"
        f"<SSH><Name>mine</Name><KeyPath>{gone}_ssh.key</KeyPath><PassWord></PassWord></SSH>"
        "</TulmFtpServer>\n")
    ports = {"ftps": free_port(), "sftp": free_port()}
    write_listeners(installation, [(FTPS, ports["ftps"]), (SFTP, ports["sftp"])],
                    {"SSL_Name": "mine", "SSH_Name": "mine"})
    installation.start()
    installation.follow(ports)
    log = "Domains/example"
    said = (f'The TLS certificate "mine" cannot be used: There is no certificate file {gone}.crt '
            "on the server.", f'The SSH host key "mine" cannot be read from {gone}_ssh.key')
    assert wait_for(lambda: all(line in installation.logs(log) for line in said)), \
        installation.logs(log)


def test_a_login_whose_home_folder_is_gone_names_it_in_the_domain_log(installation):
    """An account restored from another installation names a home folder that is not here (the
    demo user's home inside the old installation): each of its file requests is refused, and
    each login, whatever the door, says why in the domain log."""
    ports = {"ftp": free_port(), "sftp": free_port(), "http": free_port()}
    write_listeners(installation, [(FTP, ports["ftp"]), (SFTP, ports["sftp"]), (3, ports["http"])],
                    {})
    gone = installation.path("old-installation/demo_home")
    switches = "".join(f"<{element}>1</{element}>" for element in RIGHTS.values())
    (installation.path("Data/example/users")).mkdir(parents=True, exist_ok=True)
    installation.path("Data/example/users/alice.xml").write_text(
        '<?xml version="1.0" ?>\n<USER_ACCOUNTS>\n<USER><UserName>alice</UserName>'
        f"<Password>{hashlib.md5(PASSWORD.encode()).hexdigest()}</Password>"
        f"<Folder><Path>{gone}</Path><Alias></Alias><Home_Dir>1</Home_Dir>{switches}</Folder>"
        "</USER>\n</USER_ACCOUNTS>\n")
    for tree in ("webclient", "webadmin", "lua"):
        shutil.copytree(ROOT / "site" / tree, installation.path(tree), dirs_exist_ok=True)
    installation.start()
    installation.follow(ports)
    log = "Domains/example"
    assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {ports['sftp']}."
                    in installation.logs(log), timeout=60)
    line = (f"The home folder {gone} of user alice does not exist: each of the user's file "
            "requests is refused until the folder is there, or the user's home folder is changed "
            "on the user's page.")

    def ftp_login():
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", ports["ftp"], timeout=30)
        ftp.login("alice", PASSWORD)
        with pytest.raises(ftplib.error_perm):
            ftp.storbinary("STOR note.txt", io.BytesIO(b"note\n"))
        ftp.quit()

    def sftp_login():
        transport = paramiko.Transport(("127.0.0.1", ports["sftp"]))
        try:
            transport.connect(username="alice", password=PASSWORD)
            client = paramiko.SFTPClient.from_transport(transport)
            with pytest.raises(IOError):
                client.putfo(io.BytesIO(b"note\n"), "note.txt")
            client.close()
        finally:
            transport.close()

    def web_login():
        form = f"username=alice&password={PASSWORD}".encode()
        with urllib.request.urlopen(f"http://127.0.0.1:{ports['http']}/login.html", data=form,
                                    timeout=30) as answer:
            assert answer.status == 200

    for count, login in enumerate((ftp_login, sftp_login, web_login), start=1):
        login()
        assert wait_for(lambda: installation.logs(log).count(line) == count), \
            (login.__name__, installation.logs(log)[-2000:])
