"""FTP clients that misbehave on purpose against the running daemon: commands sent without ever
reading the replies, floods of commands before the login, a quota exceeded during an upload, and
passwords sent with odd spacing."""

import ftplib
import io
import socket

import pytest

from conftest import fill_log_past_cap, free_port, free_port_range, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user

FLOOD_LIMIT = 16 * 1024 * 1024


def passive_range(count=20):
    """Options for a passive range of free ports of the test's own, each reserved for this
    process, so that no other test's daemon draws one of them while this one serves."""
    low = free_port_range(count)
    return {"Min_Passive_Port": low, "Max_Passive_Port": low + count - 1}


def start_site(installation, options, users):
    """A domain with one FTP listener; users: (name, password, rights, extra) rows sharing one
    home."""
    port = free_port()
    write_domain(installation, [(FTP, port)], {**passive_range(), **options})
    home = installation.path("home")
    home.mkdir()
    for name, password, rights, extra in users:
        write_user(installation, name, password, home, rights, extra=extra)
    installation.start()
    port = installation.port(port)
    assert wait_for(lambda: f"FTP server starts listening on port {port}."
                    in installation.logs(f"Domains/{DOMAIN}"))
    installation.port = port
    installation.home = home
    return installation


def resident_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


def send_until_stalled(sock, data, limit, stall_seconds=3.0):
    """Sends data over and over until limit bytes went or the peer stops taking them; the
    number of bytes sent."""
    sock.settimeout(stall_seconds)
    sent = 0
    view = memoryview(data)
    position = 0
    while sent < limit:
        try:
            count = sock.send(view[position:])
        except socket.timeout:
            break
        sent += count
        position = (position + count) % len(data)
    return sent


def login(site, user, password):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", site.port, timeout=20)
    ftp.login(user, password)
    return ftp


def test_a_client_that_never_reads_cannot_grow_the_daemon(installation):
    site = start_site(installation, {}, [("alice", "wonderland", "RWADLNMKFZU", "")])
    before = resident_kb(site.pid)
    with socket.socket() as flood:
        flood.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        flood.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        flood.connect(("127.0.0.1", site.port))
        sent = send_until_stalled(flood, b"FEAT\r\n" * 20000, FLOOD_LIMIT)
        # The daemon stopped reading once the replies piled up.
        assert sent < FLOOD_LIMIT
        assert resident_kb(site.pid) - before < 32 * 1024

        # Others are still served meanwhile.
        other = login(site, "alice", "wonderland")
        assert other.pwd() == "/"
        other.quit()

        # Reading the replies lets the daemon read on: far more come than the buffers between
        # it and the client hold.
        flood.settimeout(10)
        taken = 0
        while taken < 6 * 1024 * 1024:
            chunk = flood.recv(1024 * 1024)
            assert chunk
            taken += len(chunk)


def test_a_log_file_full_to_its_cap_records_blocks_but_not_failed_logins(installation):
    """A failed login costs a client nothing, so past the cap only the block it leads to is
    written."""
    site = start_site(installation, {
        "Logfile_Maxsize": 16,
        "Logfile_Name": "day.log",
        "Anti_Hammer_Enable": 1,
        "Anti_Hammer_Login_Failed_Counts": 2,
        "Anti_Hammer_Block_Time": 120,
        "Anti_Hammer_Interval": 60,
    }, [("alice", "wonderland", "RL", "")])
    with socket.create_connection(("127.0.0.1", site.port), timeout=20) as flood:
        flood.sendall(b"FOO bar\r\n" * 2000 + b"QUIT\r\n")
        while flood.recv(65536):
            pass
    log = f"Domains/{DOMAIN}"
    assert wait_for(lambda: "Closed session" in site.logs(log))
    fill_log_past_cap(site.path(f"Log/{log}/day.log"), 16)
    for _ in range(2):
        ftp = ftplib.FTP()
        ftp.connect("127.0.0.1", site.port, timeout=20)
        # The failure that blocks the address also ends the session before its reply.
        with pytest.raises((ftplib.error_perm, EOFError)):
            ftp.login("alice", "guess")
        ftp.close()
    assert wait_for(lambda: "is blocked for 120 seconds." in site.logs(log))
    text = site.logs(log)
    assert "530 Not logged in, password error." not in text
    assert "PASS **********" not in text
    # The flooding session was logged only in part.
    assert text.count("FOO bar") < 100


def test_a_connect_flood_cannot_grow_a_full_log_past_its_bound(installation):
    """Connections that never sign in are not kept past the log's cap: a flood of them from one
    address leaves one note, and the sign-in and transfers after it are still written."""
    site = start_site(installation, {"Logfile_Maxsize": 16, "Logfile_Name": "day.log"},
                      [("alice", "wonderland", "RWADLNMKFZU", "")])
    day = site.path(f"Log/Domains/{DOMAIN}/day.log")
    filled = fill_log_past_cap(day, 16)
    for _ in range(400):
        with socket.create_connection(("127.0.0.1", site.port), timeout=20) as visit:
            visit.recv(1024)
    ftp = login(site, "alice", "wonderland")
    ftp.storbinary("STOR kept.txt", io.BytesIO(b"kept"))
    ftp.delete("kept.txt")
    ftp.quit()

    def added():
        return day.read_bytes()[filled:].decode(errors="replace")

    assert wait_for(lambda: "DELE kept.txt" in added()), added()
    text = added()
    assert day.stat().st_size <= 16 * 1280
    assert "Connected from" not in text
    assert text.count("reached its size cap of 16 KB") == 1
    for line in ("230 User alice logged in.", "STOR kept.txt", "DELE kept.txt"):
        assert line in text, line


def test_past_the_cap_only_what_costs_a_client_a_real_operation_is_written(installation):
    """Failed logins and failed requests are free to send: past the cap they leave only the note
    that lines are left out. A login, an upload, a rename and a deletion are still written."""
    # The cap leaves alice's share of the room past it enough for both her sessions.
    site = start_site(installation, {"Logfile_Maxsize": 64, "Logfile_Name": "day.log",
                                     "Anti_Hammer_Enable": 0},
                      [("alice", "wonderland", "RWADLNMKFZU", "")])
    day = site.path(f"Log/Domains/{DOMAIN}/day.log")
    filled = fill_log_past_cap(day, 64)

    def added():
        return day.read_bytes()[filled:].decode(errors="replace")

    floods = (b"USER x\r\nPASS x\r\n" * 100 + b"PASS x\r\n" * 100 + b"QUIT\r\n",
              b"USER alice\r\nPASS wonderland\r\n"
              + b"".join(f"RETR missing-{n}\r\nDELE missing-{n}\r\n".encode()
                         for n in range(300)) + b"QUIT\r\n")
    for flood in floods:
        with socket.create_connection(("127.0.0.1", site.port), timeout=20) as client:
            client.sendall(flood)
            while client.recv(65536):
                pass
    assert wait_for(lambda: "Closed session" in added())
    # The signed-in flood left its login and its end, and nothing of its failed requests.
    assert len(added().splitlines()) < 10, added()
    ftp = login(site, "alice", "wonderland")
    ftp.storbinary("STOR kept.txt", io.BytesIO(b"kept"))
    ftp.rename("kept.txt", "moved.txt")
    ftp.delete("moved.txt")
    ftp.quit()
    assert wait_for(lambda: added().count("Closed session") == 2), added()
    text = added()
    assert day.stat().st_size <= 64 * 1280
    assert text.count("reached its size cap of 64 KB") == 1
    for absent in ("USER x", "missing-", "530 ", "503 ", "550 ", "Connected from"):
        assert absent not in text, absent
    for line, times in (("230 User alice logged in.", 2), ("PASS **********", 2),
                        ("STOR kept.txt", 1), ("226 File received ok.", 1),
                        ("RNFR kept.txt", 1), ("350 ", 1), ("RNTO moved.txt", 1),
                        ("250 File renamed successfully", 1), ("DELE moved.txt", 1),
                        ("250 File deleted successfully", 1)):
        assert text.count(line) == times, line


def test_pre_login_commands_of_one_session_are_logged_in_part(installation):
    site = start_site(installation, {}, [("alice", "wonderland", "RL", "")])
    with socket.create_connection(("127.0.0.1", site.port), timeout=20) as flood:
        flood.sendall(b"FOO bar\r\n" * 2000 + b"USER alice\r\nPASS wonderland\r\nNOOP\r\nQUIT\r\n")
        while flood.recv(65536):
            pass
    log = f"Domains/{DOMAIN}"
    assert wait_for(lambda: "221 " in site.logs(log))
    text = site.logs(log)
    assert 0 < text.count("FOO bar") < 100
    assert "Too many commands before login; only some of them are logged." in text
    # After the login everything is logged again.
    assert "230 User alice logged in." in text
    assert "200 OK" in text


def test_a_quota_refusal_names_the_file_as_the_client_does(installation):
    quota = "<EnableQuota>1</EnableQuota><MaxQuota>204800</MaxQuota><CurrentQuota>0</CurrentQuota>"
    site = start_site(installation, {}, [("alice", "wonderland", "RWADLNMKFZU", quota)])
    (site.home / "sub").mkdir()
    ftp = login(site, "alice", "wonderland")
    ftp.voidcmd("TYPE I")
    data = ftp.transfercmd("STOR sub/big.bin")
    try:
        data.sendall(b"x" * (4 * 1024 * 1024))
    except OSError:
        pass
    data.close()
    with pytest.raises(ftplib.error_temp) as refusal:
        ftp.voidresp()
    text = str(refusal.value)
    assert "426-Sorry, insufficient disk quota - receive file sub/big.bin aborted." in text
    assert str(site.home) not in text
    ftp.close()


@pytest.mark.parametrize("line", [
    b" PASS hunter2-secret",
    b"\tPASS hunter2-secret",
    b"PASS\thunter2-secret",
    b" \t pass  hunter2-secret",
    b"SITE\tPSWD hunter2-secret new-hunter2",
    b" site  \t pswd hunter2-secret new-hunter2",
])
def test_passwords_with_odd_spacing_are_masked_in_the_log(installation, line):
    site = start_site(installation, {}, [("alice", "wonderland", "RL", "")])
    with socket.create_connection(("127.0.0.1", site.port), timeout=20) as sock:
        sock.sendall(b"USER alice\r\nPASS wonderland\r\n" + line + b"\r\nQUIT\r\n")
        while sock.recv(65536):
            pass
    log = f"Domains/{DOMAIN}"
    assert wait_for(lambda: "221 " in site.logs(log))
    text = site.logs(log)
    assert "hunter2" not in text
    assert "**********" in text
