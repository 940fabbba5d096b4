"""docs/operating.md's nftables file, loaded as written in a network namespace of its own in
front of an installation that run.sh's layout made and whose demo domain was moved to every
address as the page says: from a second namespace, FTP lists and transfers in passive and in
active mode, the web client, SFTP and implicit FTPS answer, SSH logs in, and an SSH tunnel reaches
the administration site. Needs root, ip netns, nft and sshd; skipped without them."""

import os
import re
import shutil
import signal
import socket
import subprocess
import textwrap
import uuid
from pathlib import Path

import pytest

from conftest import DAEMON, PID_FILE, ROOT, pid_alive, wait_for

DOC = ROOT / "docs" / "operating.md"
LAYOUT = ROOT / "scripts" / "lay-out-installation.sh"
SERVER_ADDRESS = "192.0.2.1"
CLIENT_ADDRESS = "192.0.2.2"
# The demo domain's ports, as the layout gives them and the page's firewall opens them; in
# namespaces of their own they meet nothing else of the machine.
FTP, FTPS, HTTP, SFTP, ADMIN = 2121, 9990, 8080, 2222, 5466


def documented_ruleset():
    """The indented block of the page that makes up /etc/nftables.conf."""
    lines = DOC.read_text().splitlines()
    start = lines.index("    #!/usr/sbin/nft -f")
    block = []
    for line in lines[start:]:
        if line and not line.startswith("    "):
            break
        block.append(line)
    return textwrap.dedent("\n".join(block)).strip() + "\n"


def run(*command, check=True, **kwargs):
    return subprocess.run([str(part) for part in command], capture_output=True, text=True,
                          check=check, timeout=kwargs.pop("timeout", 60), **kwargs)


def in_namespace(namespace, *command):
    return ["ip", "netns", "exec", namespace, *command]


@pytest.fixture
def namespaces():
    """Two network namespaces joined by a veth pair: the server's behind the page's firewall,
    and a client's."""
    if os.geteuid() != 0:
        pytest.skip("network namespaces need root")
    for program in ("ip", "nft", "ssh", "ssh-keygen", "sshpass", "sftp"):
        if not shutil.which(program) and not Path(f"/usr/sbin/{program}").exists():
            pytest.skip(f"{program} is not installed (scripts/install-deps.sh installs it)")
    if not Path("/usr/sbin/sshd").exists():
        pytest.skip("sshd is not installed (scripts/install-deps.sh installs it)")
    tag = uuid.uuid4().hex[:8]
    server, client = f"tulf-srv-{tag}", f"tulf-cli-{tag}"
    made = []
    try:
        for namespace in (server, client):
            added = run("ip", "netns", "add", namespace, check=False)
            if added.returncode != 0:
                pytest.skip(f"no network namespace can be made here: {added.stderr.strip()}")
            made.append(namespace)
        joined = run("ip", "link", "add", f"s{tag}", "netns", server, "type", "veth", "peer",
                     "name", f"c{tag}", "netns", client, check=False)
        if joined.returncode != 0:
            pytest.skip(f"no veth pair can be made here: {joined.stderr.strip()}")
        probe = run(*in_namespace(server, "nft", "add", "table", "inet", "probe"), check=False)
        if probe.returncode != 0:
            pytest.skip(f"nftables does not work here: {probe.stderr.strip()}")
        for namespace, device, address in ((server, f"s{tag}", SERVER_ADDRESS),
                                           (client, f"c{tag}", CLIENT_ADDRESS)):
            run(*in_namespace(namespace, "ip", "addr", "add", f"{address}/24", "dev", device))
            run(*in_namespace(namespace, "ip", "link", "set", device, "up"))
            run(*in_namespace(namespace, "ip", "link", "set", "lo", "up"))
        yield server, client
    finally:
        for namespace in made:
            run("ip", "netns", "del", namespace, check=False)


@pytest.fixture
def installation_behind_the_firewall(namespaces, tmp_path):
    server, client = namespaces
    target = tmp_path / "server"
    laid_out = run(LAYOUT, target, cwd=tmp_path)
    demo_password = re.search(r"user 'demo', password '([0-9a-f]+)'", laid_out.stdout).group(1)
    # "To serve other hosts, ... change Ip_Address in the file and start it again."
    listeners = target / "Data/demo/portlistener.xml"
    listeners.write_text(listeners.read_text().replace(
        "<Ip_Address>127.0.0.1</Ip_Address>", "<Ip_Address>*</Ip_Address>"))
    (target / "demo_home/notes.txt").write_text("from the server\n")

    ruleset = tmp_path / "nftables.conf"
    ruleset.write_text(documented_ruleset())
    run(*in_namespace(server, "nft", "-c", "-f", ruleset))
    run(*in_namespace(server, "nft", "-f", ruleset))

    # sshd with a configuration of its own, and a key the client logs in with.
    ssh = tmp_path / "ssh"
    ssh.mkdir()
    run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ssh / "host_key")
    run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", ssh / "client_key")
    shutil.copy(ssh / "client_key.pub", ssh / "authorized_keys")
    (ssh / "sshd_config").write_text(
        f"Port 22\nListenAddress {SERVER_ADDRESS}\nHostKey {ssh}/host_key\n"
        f"PidFile {ssh}/sshd.pid\nAuthorizedKeysFile {ssh}/authorized_keys\n"
        "PermitRootLogin prohibit-password\nPasswordAuthentication no\nStrictModes no\n"
        "UsePAM no\nAllowTcpForwarding yes\n")
    Path("/run/sshd").mkdir(exist_ok=True)
    sshd = subprocess.Popen(in_namespace(server, "/usr/sbin/sshd", "-D", "-e", "-f",
                                         str(ssh / "sshd_config")),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    daemon_pid = None
    try:
        # Through a file: the daemon keeps the descriptors it was started with.
        with open(tmp_path / "console.log", "w+") as console:
            started = subprocess.run(in_namespace(server, str(DAEMON)), cwd=target,
                                     stdout=console, stderr=subprocess.STDOUT, timeout=60)
            console.seek(0)
            assert started.returncode == 0, console.read()
        daemon_pid = int((target / PID_FILE).read_text())
        listening = f"FTP server starts listening on port {FTP}."
        assert wait_for(lambda: listening in "".join(
            path.read_text(errors="replace") for path in (target / "Log").rglob("*.log")),
            timeout=30)
        yield {"server": server, "client": client, "root": target, "ssh": ssh,
               "demo_password": demo_password}
    finally:
        if daemon_pid and pid_alive(daemon_pid):
            os.kill(daemon_pid, signal.SIGTERM)
            if not wait_for(lambda: not pid_alive(daemon_pid), timeout=20):
                os.kill(daemon_pid, signal.SIGKILL)
        sshd.terminate()
        sshd.wait(timeout=20)


# Runs in the client's namespace: each step prints one line "name: outcome".
CLIENT_STEPS = r'''
import ftplib, io, socket, ssl, sys, urllib.request
server, password, ftp_port, ftps_port, http_port = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])

def step(name, action):
    try:
        print(f"{name}: {action()}", flush=True)
    except Exception as error:
        print(f"{name}: failed: {error!r}", flush=True)

def ftp_session(passive):
    ftp = ftplib.FTP()
    ftp.connect(server, ftp_port, timeout=15)
    ftp.login("demo", password)
    ftp.set_pasv(passive)
    listed = sorted(ftp.nlst())
    kept = io.BytesIO()
    ftp.retrbinary("RETR notes.txt", kept.write)
    name = "up-passive.txt" if passive else "up-active.txt"
    ftp.storbinary(f"STOR {name}", io.BytesIO(b"from the client\n"))
    ftp.quit()
    return f"{listed} {kept.getvalue()!r} stored {name}"

def implicit_tls():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection((server, ftps_port), timeout=15) as raw:
        with context.wrap_socket(raw) as tls:
            return tls.recv(3).decode()

def web_client():
    with urllib.request.urlopen(f"http://{server}:{http_port}/login.html", timeout=15) as page:
        return page.status

step("ftp passive", lambda: ftp_session(True))
step("ftp active", lambda: ftp_session(False))
step("ftps", implicit_tls)
step("http", web_client)
'''


def test_the_documented_firewall_lets_every_service_through(installation_behind_the_firewall,
                                                           tmp_path):
    setup = installation_behind_the_firewall
    client, ssh = setup["client"], setup["ssh"]
    steps = run(*in_namespace(client, "/usr/bin/python3", "-c", CLIENT_STEPS, SERVER_ADDRESS,
                              setup["demo_password"], FTP, FTPS, HTTP), timeout=180)
    said = dict(line.split(": ", 1) for line in steps.stdout.splitlines())
    assert said["ftp passive"] == "['notes.txt'] b'from the server\\n' stored up-passive.txt", said
    assert said["ftp active"].startswith("['notes.txt', 'up-passive.txt'] "), said
    assert said["ftps"] == "220", said
    assert said["http"] == "200", said
    home = setup["root"] / "demo_home"
    assert (home / "up-active.txt").read_text() == "from the client\n"

    sftp = run(*in_namespace(client, "sshpass", "-p", setup["demo_password"], "sftp",
                             "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                             "-o", "BatchMode=no", "-P", str(SFTP), "-b", "-",
                             f"demo@{SERVER_ADDRESS}"),
               input="ls\n", check=False, timeout=60)
    assert sftp.returncode == 0 and "notes.txt" in sftp.stdout, sftp.stderr

    ssh_options = ["-i", str(ssh / "client_key"), "-o", "StrictHostKeyChecking=no",
                   "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                   "-o", "ConnectTimeout=15"]
    logged_in = run(*in_namespace(client, "ssh", *ssh_options, f"root@{SERVER_ADDRESS}", "true"),
                    check=False)
    assert logged_in.returncode == 0, logged_in.stderr

    # "reach it through SSH, ssh -L 5466:127.0.0.1:5466 HOST, then http://127.0.0.1:5466/"
    tunnel = subprocess.Popen(in_namespace(client, "ssh", *ssh_options, "-N", "-L",
                                           f"{ADMIN}:127.0.0.1:{ADMIN}", f"root@{SERVER_ADDRESS}"),
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        fetch = in_namespace(client, "curl", "-sS", "--max-time", "10", "-o", "/dev/null", "-w",
                             "%{http_code}", f"http://127.0.0.1:{ADMIN}/login.html")
        assert wait_for(lambda: run(*fetch, check=False).stdout == "200", timeout=30), \
            run(*fetch, check=False)
    finally:
        tunnel.terminate()
        tunnel.wait(timeout=20)
