"""The operator's stop and restart: the documented stop command stops the daemon whatever was
signed in or read before it, the backup steps of docs/operating.md run as written, and every
listener, on every address as on loopback, listens again at once after a stop that closed
connections."""

import ftplib
import hashlib
import re
import shutil
import socket
import ssl
import subprocess
import tarfile
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from conftest import DAEMON, ROOT, free_port, pid_alive, run_daemon, wait_for
from test_ftp_control import DOMAIN, FTP, FTPS, write_user

HTTP, SFTP = 3, 5
PASSWORD = "wonderland"
ADMIN_PASSWORD = "keys-of-the-house"
OPERATING = ROOT / "docs" / "operating.md"


def write_listeners(installation, listeners):
    """The domain's listeners, (kind, address, port) each."""
    folder = installation.path(f"Data/{DOMAIN}")
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "settings.xml").write_text(
        '<?xml version="1.0" ?>\n<DOMAIN_OPTION></DOMAIN_OPTION>\n')
    items = "".join(
        f"<Port_Listener_List><Type>{kind}</Type><Ip_Address>{address}</Ip_Address>"
        f"<Port>{port}</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort>"
        "</Port_Listener_List>" for kind, address, port in listeners)
    (folder / "portlistener.xml").write_text(
        f'<?xml version="1.0" ?>\n<PORT_LISTENER>{items}</PORT_LISTENER>\n')


def write_admin(installation):
    digest = hashlib.sha256(ADMIN_PASSWORD.encode()).hexdigest()
    installation.path("Data/_ADMINISTRATOR/admins.xml").write_text(
        '<?xml version="1.0" ?>\n<ADMIN_ACCOUNTS Description="Tulm FTP Server Admin Accounts">'
        f"<ADMIN><Admin_Name>root</Admin_Name><Password>{digest}</Password><Type>0</Type>"
        "<Readonly>0</Readonly><IsDomainAdmin>0</IsDomainAdmin><DomainList></DomainList>"
        "<MyDirectory></MyDirectory></ADMIN></ADMIN_ACCOUNTS>\n")


def install_site(installation):
    for tree in ("webclient", "webadmin", "lua"):
        shutil.copytree(ROOT / "site" / tree, installation.path(tree), dirs_exist_ok=True)


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def sign_in(url, name, password):
    """Posts the sign-in form; the cookie the answer sets, or None."""
    form = urllib.parse.urlencode({"username": name, "password": password}).encode()
    try:
        with urllib.request.build_opener(NoRedirect).open(url, data=form, timeout=30) as answer:
            headers = answer.headers
    except urllib.error.HTTPError as answer:
        headers = answer.headers
    return headers["Set-Cookie"]


@pytest.fixture
def signed_in_server(installation):
    """A domain with a web client and an FTP port whose user alice has the installation itself
    for her home (as a restored account may), and an administrator; started."""
    ports = {"http": free_port(), "ftp": free_port()}
    write_listeners(installation, [(HTTP, "127.0.0.1", ports["http"]),
                                   (FTP, "127.0.0.1", ports["ftp"])])
    write_user(installation, "alice", PASSWORD, installation.root, "RL")
    write_admin(installation)
    install_site(installation)
    installation.start()
    installation.follow(ports)
    assert wait_for(lambda: f"HTTP server starts listening on port {ports['http']}."
                    in installation.logs(f"Domains/{DOMAIN}"))
    installation.ports = ports
    return installation


def web_client_sign_in(server):
    cookie = sign_in(f"http://127.0.0.1:{server.ports['http']}/login.html", "alice", PASSWORD)
    assert cookie and cookie.startswith("UID="), cookie


def administration_sign_in(server):
    cookie = sign_in(f"http://127.0.0.1:{server.admin_port}/login.html", "root", ADMIN_PASSWORD)
    assert cookie and cookie.startswith("ADMINID="), cookie


def download_of_the_pid_file(server):
    """The daemon opens the file for her, whether or not it then serves it (the file is locked)."""
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", server.ports["ftp"], timeout=30)
    ftp.login("alice", PASSWORD)
    pid = []
    try:
        ftp.retrlines("RETR pid-tulfserver.pid", pid.append)
    except ftplib.error_perm:
        pass
    ftp.quit()
    assert pid in ([], [str(server.pid)])


def stop_command(server):
    """The command README.md and operating.md give, with the directory filled in."""
    return ["pkill", "-L", "-F", str(server.path("pid-tulfserver.pid"))]


@pytest.mark.parametrize("before", [web_client_sign_in, administration_sign_in,
                                    download_of_the_pid_file],
                         ids=["a web-client sign-in", "an administration sign-in",
                              "a user's download of the pid file"])
def test_the_documented_stop_command_stops_the_daemon(signed_in_server, before):
    pid = signed_in_server.pid
    before(signed_in_server)
    assert signed_in_server.pid_file_locked()
    stop = subprocess.run(stop_command(signed_in_server), capture_output=True, text=True,
                          timeout=30)
    assert stop.returncode == 0, stop.stderr
    assert wait_for(lambda: not pid_alive(pid), timeout=30)
    signed_in_server.pid = None


def backup_steps(installation, archive_folder):
    """The code block of operating.md's "Backing up an installation", for the installation:
    its folder in place of /srv/tulfserver; the archive is written in archive_folder."""
    text = OPERATING.read_text()
    section = text[text.index("## Backing up an installation"):]
    block = re.search(r"\n\n((?:    .*\n)+)", section).group(1)
    lines = [line[4:].split("  #")[0].strip() for line in block.splitlines()]
    folder = installation.root
    steps = []
    for line in lines:
        line = line.replace("/srv/tulfserver", str(folder))
        if line.startswith("tar "):
            line = re.sub(r" tulfserver$", f" {folder.name}", line.replace("-C /srv", f"-C {folder.parent}"))
            line = f"cd {archive_folder} && {line}"
        steps.append(line)
    return steps


def test_the_backup_steps_run_as_written_after_sign_ins(signed_in_server, tmp_path):
    steps = backup_steps(signed_in_server, tmp_path)
    assert [step.split()[0] for step in steps] == ["pkill", "while", "cd", "cd"], steps
    pid = signed_in_server.pid
    web_client_sign_in(signed_in_server)
    administration_sign_in(signed_in_server)
    # Stop, wait for the end, copy: a stop that signals nothing leaves the loop waiting.
    for step in steps[:3]:
        done = subprocess.run(["bash", "-c", step], capture_output=True, text=True, timeout=60)
        assert done.returncode == 0, (step, done.stderr)
    assert not pid_alive(pid)
    signed_in_server.pid = None
    archives = list(tmp_path.glob("*.tar.gz"))
    assert len(archives) == 1
    with tarfile.open(archives[0]) as archive:
        assert f"{signed_in_server.root.name}/Data/{DOMAIN}/users/alice.xml" in archive.getnames()
    # And start again, in the installation directory, as the last step does.
    signed_in_server.path("tulfserver").symlink_to(DAEMON)
    # The daemon keeps the descriptors it was given: a file, not a pipe that would stay open.
    with open(tmp_path / "console.log", "w") as console:
        started = subprocess.run(["bash", "-c", steps[3]], stdout=console,
                                 stderr=subprocess.STDOUT, timeout=60)
    assert started.returncode == 0, (tmp_path / "console.log").read_text()
    signed_in_server.pid = wait_for(signed_in_server.read_pid)
    assert signed_in_server.pid and signed_in_server.pid != pid
    web_client_sign_in(signed_in_server)


# What each listener answers first, once it listens: ("ftp", "ftps", "ssh", "http").
def answers(kind, port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as client:
            if kind == "ftps":
                context = ssl.create_default_context()
                context.check_hostname = False
                context.verify_mode = ssl.CERT_NONE
                with context.wrap_socket(client) as secure:
                    return secure.recv(64).startswith(b"220")
            if kind == "http":
                client.sendall(b"GET /missing.css HTTP/1.0\r\n\r\n")
                return client.recv(64).startswith(b"HTTP/1.")
            return client.recv(64).startswith(b"220" if kind == "ftp" else b"SSH-2.0")
    except OSError:
        return False


def closed_by_the_server(kind, port):
    """A connection the server ends first, as a web request or a stop does: its closed end waits
    out TIME-WAIT on the listener's port. The socket is left open for the stop to close."""
    client = socket.create_connection(("127.0.0.1", port), timeout=10)
    if kind == "ftps":
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        client = context.wrap_socket(client)
    if kind == "http":
        client.sendall(b"GET /missing.css HTTP/1.0\r\n\r\n")
        while client.recv(4096):
            pass
        client.close()
        return None
    client.recv(64)
    return client


def time_waits(port):
    """Closed connections still holding the port (TIME-WAIT, FIN-WAIT-2)."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        for line in Path(table).read_text().splitlines()[1:]:
            fields = line.split()
            if int(fields[1].rsplit(":", 1)[1], 16) == port and fields[3] in ("05", "06"):
                count += 1
    return count


def test_every_listener_listens_again_at_once_after_a_stop(installation):
    kinds = {FTP: "ftp", FTPS: "ftps", SFTP: "ssh", HTTP: "http"}
    listeners = [(kind, address, free_port()) for address in ("*", "127.0.0.1") for kind in kinds]
    write_listeners(installation, listeners)
    settings = installation.path("Data/_ADMINISTRATOR/settings.xml")
    settings.write_text(settings.read_text().replace(
        "<ListenerAddress>127.0.0.1</ListenerAddress>", "<ListenerAddress></ListenerAddress>"))
    wanted = {port: kinds[kind] for kind, _, port in listeners}
    wanted[installation.admin_port] = "http"

    installation.start()
    for kind, address, port in listeners:
        assert installation.port(port) == port, f"{address}:{port} was taken by another program"
    # The host keys are made at the first start; SFTP listens once they are.
    assert wait_for(lambda: all(answers(kind, port) for port, kind in wanted.items()),
                    timeout=60)
    held = [closed_by_the_server(kind, port) for port, kind in wanted.items()
            for _ in range(3)]
    pid = installation.pid
    installation.stop()
    for client in held:
        if client:
            try:
                while client.recv(4096):
                    pass
            except OSError:
                pass
            client.close()
    assert all(time_waits(port) for port in wanted), \
        {port: time_waits(port) for port in wanted}

    # Started by hand: the harness would move a port it finds refused to another one.
    started = run_daemon(installation.root)
    assert started.returncode == 0, started.stdout
    installation.pid = wait_for(installation.read_pid)
    assert installation.pid and installation.pid != pid
    deadline = time.monotonic() + 5
    late = dict(wanted)
    while late and time.monotonic() < deadline:
        late = {port: kind for port, kind in late.items() if not answers(kind, port)}
    assert not late, (late, installation.logs(f"Domains/{DOMAIN}")[-2000:])
    assert "it is in use" not in installation.logs(f"Domains/{DOMAIN}")
    assert "it is in use" not in installation.logs("Admin")
