"""The harness's ports: drawn outside the kernel's ephemeral range, and a daemon that still
starts when another program takes a drawn port before the daemon binds it."""

import socket
import subprocess
import sys

import pytest

from conftest import free_port, wait_for
from port_reservation import port_range

DOMAIN = "example"
FTP = 1

# Binds and listens on the port given, says so, and holds it until its input closes.
HOLDER = """
import socket, sys
holder = socket.socket()
holder.bind(("127.0.0.1", int(sys.argv[1])))
holder.listen()
print("held", flush=True)
sys.stdin.read()
"""


@pytest.fixture
def foreign_holder():
    """Occupies ports from another process, as a program outside the tests would."""
    holders = []

    def hold(port):
        holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(port)], text=True,
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        holders.append(holder)
        assert holder.stdout.readline().strip() == "held"

    yield hold
    for holder in holders:
        holder.stdin.close()
        try:
            holder.wait(timeout=10)
        except subprocess.TimeoutExpired:
            holder.kill()
            holder.wait()


def write_ftp_domain(installation, port):
    folder = installation.path(f"Data/{DOMAIN}")
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "settings.xml").write_text('<?xml version="1.0" ?>\n<DOMAIN_OPTION></DOMAIN_OPTION>\n')
    (folder / "portlistener.xml").write_text(
        '<?xml version="1.0" ?>\n<PORT_LISTENER><Port_Listener_List><Type>1</Type>'
        f"<Ip_Address>127.0.0.1</Ip_Address><Port>{port}</Port><GatewayHost></GatewayHost>"
        "<GatewayPort>0</GatewayPort></Port_Listener_List></PORT_LISTENER>\n")


def first_bytes(port):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as client:
        return client.recv(3)


@pytest.mark.parametrize("listener", ["domain", "administration"])
def test_a_port_taken_by_another_program_is_replaced(installation, foreign_holder, listener):
    ftp = free_port()
    write_ftp_domain(installation, ftp)
    drawn = ftp if listener == "domain" else installation.admin_port
    foreign_holder(drawn)

    installation.start()

    moved = installation.port(drawn)
    assert moved != drawn
    if listener == "domain":
        assert wait_for(lambda: f"FTP server starts listening on port {moved}."
                        in installation.logs(f"Domains/{DOMAIN}"))
        assert first_bytes(moved) == b"220"
    else:
        assert installation.admin_port == moved
        assert wait_for(lambda: f"Administration server starts listening on port {moved}."
                        in installation.logs("Admin"))
        assert installation.port(ftp) == ftp
        assert first_bytes(ftp) == b"220"


@pytest.mark.parametrize("setting, expected", [
    ("32768\t60999\n", (20000, 32767)),
    ("15000 25000\n", (25001, 65535)),
    ("22000 64000\n", (20000, 21999)),
    ("1024 65535\n", (20000, 65535)),
    (None, (20000, 32767)),
], ids=["default", "low", "both-narrow", "everything", "unreadable"])
def test_ports_are_drawn_outside_the_ephemeral_range(tmp_path, setting, expected):
    path = tmp_path / "ip_local_port_range"
    if setting is not None:
        path.write_text(setting)
    assert port_range(str(path)) == expected


def own_stretch(first, last, count, skip):
    """Sockets bound to count consecutive loopback ports from first up to last, none of them in
    skip: while they are open, no other program can take one of those ports."""
    for start in range(first, last - count + 2):
        held = []
        for port in range(start, start + count):
            if skip(port):
                break
            holder = socket.socket()
            try:
                holder.bind(("127.0.0.1", port))
            except OSError:
                holder.close()
                break
            held.append(holder)
        if len(held) == count:
            return held
        for holder in held:
            holder.close()
    raise AssertionError(f"no {count} consecutive loopback ports could be held")


def test_a_range_is_found_among_scattered_reservations(tmp_path, monkeypatch):
    """A busy machine leaves only scattered free stretches; the one left must still be found."""
    import port_reservation

    monkeypatch.setattr(port_reservation, "LOCK_FOLDER", tmp_path)
    low, high = 20000, 23999
    monkeypatch.setattr(port_reservation, "port_range", lambda: (low, high))
    count = 16
    # The stretch to be found is the test's own, bound by its sockets before the rest is held, so
    # nothing else on the machine can take one of its ports in between. The probe finds them
    # free, as they are for the server these sockets stand in for. Ports this process drew
    # earlier are held already and are left out of it.
    owned = own_stretch(low + 2000, high, count, port_reservation.drawn_here)
    stretch = owned[0].getsockname()[1]
    ours = {holder.getsockname()[1] for holder in owned}
    probe = port_reservation.port_is_free
    monkeypatch.setattr(port_reservation, "port_is_free", lambda port: port in ours or probe(port))
    held = [port for port in range(low, high + 1) if port not in ours
            and not port_reservation.drawn_here(port)]
    try:
        for port in held:
            assert port_reservation._reserve(port)
        assert port_reservation.free_port_range(count) == stretch
        with pytest.raises(RuntimeError):
            port_reservation.free_port_range(1)
    finally:
        for port in [*held, *ours]:
            port_reservation._release(port)
        for holder in owned:
            holder.close()
