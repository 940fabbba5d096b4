"""The domain log's room past its cap is shared out: one account signing in and out in a loop,
many accounts signing in, or wrong passwords from ever new addresses, take their share of it and
no more, so that another account's sign-ins and transfers over FTP, SFTP and the web are still
written; what was left out is counted in the file when the server stops."""

import ftplib
import hashlib
import io
import subprocess
import threading
from concurrent.futures import ThreadPoolExecutor

import paramiko
import pytest

from conftest import fill_log_past_cap, free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_sftp import SFTP
from test_web_client import HTTP, install_site

CAP_KB = 128
PASSWORD = "room-for-all"


def start_site(installation, options, cap_kb=CAP_KB, accounts=()):
    ports = {"ftp": free_port(), "sftp": free_port(), "http": free_port()}
    write_domain(installation, [(FTP, ports["ftp"]), (SFTP, ports["sftp"]), (HTTP, ports["http"])],
                 {"Logfile_Maxsize": cap_kb, "Logfile_Name": "day.log", **options})
    home = installation.path("home")
    home.mkdir()
    for name in ("demo", "bob", *accounts):
        write_user(installation, name, PASSWORD, home, "RWADLNMKFZU", digest=hashlib.sha256)
    install_site(installation)
    installation.start()
    installation.follow(ports)
    log = f"Domains/{DOMAIN}"
    # The SFTP listener opens once the domain's host keys exist (made at the first start).
    for word, port in (("FTP", ports["ftp"]), ("SFTP(SSH)", ports["sftp"]),
                       ("HTTP", ports["http"])):
        assert wait_for(lambda: f"{word} server starts listening on port {port}."
                        in installation.logs(log), timeout=60), word
    installation.ports = ports
    installation.home = home
    installation.day = installation.path(f"Log/{log}/day.log")
    return installation


def ftp_session(site, user, password=PASSWORD, source="127.0.0.1"):
    ftp = ftplib.FTP(source_address=(source, 0))
    ftp.connect("127.0.0.1", site.ports["ftp"], timeout=30)
    ftp.login(user, password)
    return ftp


def file_lines(user):
    """The lines of the account's uploads and deletions over FTP and SFTP
    (files_over_ftp_and_sftp)."""
    return (f"STOR {user}-ftp.txt", f"DELE {user}-ftp.txt", "250 File deleted successfully",
            f"SSH_FXP_OPEN: path /{user}-sftp.txt", f"SSH_FXP_REMOVE: File name /{user}-sftp.txt")


BOB_FILE_LINES = file_lines("bob")


def files_over_ftp_and_sftp(site, user):
    """The account signs in over FTP and SFTP, and uploads and deletes a file over each."""
    ftp = ftp_session(site, user)
    ftp.storbinary(f"STOR {user}-ftp.txt", io.BytesIO(b"ftp"))
    ftp.delete(f"{user}-ftp.txt")
    ftp.quit()
    transport = paramiko.Transport(("127.0.0.1", site.ports["sftp"]))
    try:
        transport.connect(username=user, password=PASSWORD)
        sftp = paramiko.SFTPClient.from_transport(transport)
        sftp.putfo(io.BytesIO(b"sftp"), f"/{user}-sftp.txt")
        sftp.remove(f"/{user}-sftp.txt")
        sftp.close()
    finally:
        transport.close()


def bob_files_over_ftp_and_sftp(site):
    files_over_ftp_and_sftp(site, "bob")


def another_account_comes(site, tmp_path):
    """bob signs in over FTP, SFTP and the web, uploads and deletes; the lines that must stay."""
    bob_files_over_ftp_and_sftp(site)
    jar = tmp_path / "cookies"
    origin = f"http://127.0.0.1:{site.ports['http']}"
    subprocess.run(["curl", "-sS", "--max-time", "30", "-b", str(jar), "-c", str(jar),
                    "-H", f"Referer: {origin}/main.html", "-d",
                    f"username=bob&password={PASSWORD}", f"{origin}/login.html"],
                   check=True, capture_output=True)
    return BOB_FILE_LINES + (
        "230 User bob logged in.", "The user bob logged in successfully via SSH.",
        # The web's line; the FTP reply has its code between the session and the text.
        ") User bob logged in.")


def added_since(site, filled):
    return site.day.read_bytes()[filled:].decode(errors="replace")


def transfers_of(site, user):
    """The account stores and deletes a file over FTP; the lines that must be written."""
    ftp = ftp_session(site, user)
    ftp.storbinary(f"STOR {user}-own.txt", io.BytesIO(b"own"))
    ftp.delete(f"{user}-own.txt")
    ftp.quit()
    return (f"STOR {user}-own.txt", f"DELE {user}-own.txt")


def sign_in_loops(site, users, cycles, threads_per_user=1):
    """Each account signs in and out over FTP cycles times, in threads of its own."""
    failures = []

    def loop(user):
        try:
            for _ in range(cycles):
                ftp_session(site, user).quit()
        except Exception as error:  # noqa: BLE001  (reported below)
            failures.append(error)

    threads = [threading.Thread(target=loop, args=(user,))
               for user in users for _ in range(threads_per_user)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures, failures


def test_one_accounts_login_loop_leaves_room_for_another_account(installation, tmp_path):
    site = start_site(installation, {})
    filled = fill_log_past_cap(site.day, CAP_KB)
    cycles = 120
    sign_in_loops(site, ["demo"], cycles, threads_per_user=4)
    # Every cycle of the loop is written, or counted once its share is used.
    assert wait_for(lambda: added_since(site, filled).count("Closed session") > 0)
    # The looping account's own transfers and deletions have a share of their own.
    expected = transfers_of(site, "demo") + another_account_comes(site, tmp_path)
    assert wait_for(lambda: all(line in added_since(site, filled) for line in expected),
                    timeout=30), [line for line in expected
                                  if line not in added_since(site, filled)]
    looped = added_since(site, filled).count("230 User demo logged in.")
    assert 0 < looped < 4 * cycles
    site.stop()
    text = added_since(site, filled)
    assert site.day.stat().st_size <= CAP_KB * 1280
    assert " more lines of the account demo were left out past the cap: its share was used up." \
        in text
    assert "of the account bob were left out" not in text


def test_blocks_of_rotating_addresses_leave_room_for_an_account(installation, tmp_path):
    site = start_site(installation, {
        "Anti_Hammer_Enable": 1,
        "Anti_Hammer_Login_Failed_Counts": 1,
        "Anti_Hammer_Block_Time": 120,
        "Anti_Hammer_Interval": 60,
    })
    filled = fill_log_past_cap(site.day, CAP_KB)
    addresses = [f"127.0.{high}.{low}" for high in range(10, 13) for low in range(1, 201)]
    for address in addresses:
        ftp = ftplib.FTP(source_address=(address, 0))
        try:
            ftp.connect("127.0.0.1", site.ports["ftp"], timeout=30)
            # The failure that blocks the address also ends the session before its reply.
            with pytest.raises((ftplib.error_perm, EOFError, ConnectionError)):
                ftp.login("demo", "guess")
        finally:
            ftp.close()
    expected = another_account_comes(site, tmp_path)
    assert wait_for(lambda: all(line in added_since(site, filled) for line in expected),
                    timeout=30), [line for line in expected
                                  if line not in added_since(site, filled)]
    text = added_since(site, filled)
    blocks = [line for line in text.splitlines() if "is blocked for 120 seconds." in line]
    # Half of the room past the cap at most: the rest is for the other kinds of lines.
    assert 0 < len(blocks) and sum(len(line) + 1 for line in blocks) <= CAP_KB * 256 // 2
    # Where the addresses' lines begin to be left out, one line says so.
    started = ("Lines of addresses without a login are left out past the cap from now on: "
               "the share of addresses was used up.")
    assert text.count(started) == 1, text[-2000:]
    site.stop()
    text = added_since(site, filled)
    assert site.day.stat().st_size <= CAP_KB * 1280
    # Every block left out is counted at the stop, under the addresses' kind.
    assert (f"{len(addresses) - len(blocks)} more lines of addresses without a login were left "
            "out past the cap: the share of addresses was used up.") in text, text[-2000:]


def test_accounts_that_fill_the_room_leave_room_for_an_account_that_comes_after(installation,
                                                                                tmp_path):
    cap_kb = 1024
    flooders = [f"flood{number:02d}" for number in range(20)]
    site = start_site(installation, {}, cap_kb=cap_kb, accounts=flooders)
    filled = fill_log_past_cap(site.day, cap_kb)
    room = cap_kb * 256
    # Four accounts take what sign-ins may take, all but the room kept for accounts that have
    # written nothing; sixteen more take their first lines from that room.
    sign_in_loops(site, flooders[:4], 200)
    sign_in_loops(site, flooders[4:], 60)
    assert wait_for(lambda: site.day.stat().st_size - filled > room * 2 // 5, timeout=30), \
        site.day.stat().st_size - filled
    # The room of the accounts not yet seen past the cap is left.
    ftp = ftp_session(site, "bob")
    ftp.storbinary("STOR bob-ftp.txt", io.BytesIO(b"ftp"))
    ftp.delete("bob-ftp.txt")
    ftp.quit()
    expected = ("230 User bob logged in.", "STOR bob-ftp.txt", "DELE bob-ftp.txt",
                "250 File deleted successfully")
    assert wait_for(lambda: all(line in added_since(site, filled) for line in expected),
                    timeout=30), [line for line in expected
                                  if line not in added_since(site, filled)]
    site.stop()
    assert site.day.stat().st_size <= cap_kb * 1280


def test_addresses_past_the_ones_told_apart_still_have_their_blocks_written(installation):
    cap_kb = 1024
    site = start_site(installation, {
        "Anti_Hammer_Enable": 1,
        "Anti_Hammer_Login_Failed_Counts": 1,
        "Anti_Hammer_Block_Time": 120,
        "Anti_Hammer_Interval": 60,
    }, cap_kb=cap_kb)
    filled = fill_log_past_cap(site.day, cap_kb)
    # More addresses than are told apart at a time; their blocks fit in the addresses' quarter.
    addresses = [f"127.0.{high}.{low}" for high in range(10, 13) for low in range(1, 201)][:540]
    for address in addresses:
        ftp = ftplib.FTP(source_address=(address, 0))
        try:
            ftp.connect("127.0.0.1", site.ports["ftp"], timeout=30)
            with pytest.raises((ftplib.error_perm, EOFError, ConnectionError)):
                ftp.login("demo", "guess")
        finally:
            ftp.close()
    last = addresses[-20:]
    assert wait_for(lambda: all(f":{address} is blocked for 120 seconds." in added_since(site, filled)
                                for address in last), timeout=30), \
        [address for address in last
         if f":{address} is blocked for 120 seconds." not in added_since(site, filled)]
    site.stop()
    assert site.day.stat().st_size <= cap_kb * 1280


def test_many_accounts_signing_in_leave_an_accounts_file_actions_written(installation):
    accounts = [f"u{number:03d}" for number in range(1, 121)]
    site = start_site(installation, {}, accounts=accounts)
    filled = fill_log_past_cap(site.day, CAP_KB)
    # Each account signs in three times, eight sessions at a time.
    with ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(lambda user: ftp_session(site, user).quit(), accounts * 3))
    bob_files_over_ftp_and_sftp(site)
    assert wait_for(lambda: all(line in added_since(site, filled) for line in BOB_FILE_LINES),
                    timeout=30), [line for line in BOB_FILE_LINES
                                  if line not in added_since(site, filled)]
    site.stop()
    assert site.day.stat().st_size <= CAP_KB * 1280


def test_many_accounts_file_actions_leave_later_accounts_file_actions_written(installation):
    """600 accounts, eight at a time, each sign in and make and remove a folder past the cap of a
    1500 KB log; the uploads and deletions of accounts that come after them are written."""
    cap_kb = 1500
    accounts = [f"u{number:03d}" for number in range(1, 601)]
    site = start_site(installation, {}, cap_kb=cap_kb, accounts=(*accounts, "carol"))
    filled = fill_log_past_cap(site.day, cap_kb)

    def folder(user):
        ftp = ftp_session(site, user)
        ftp.mkd(f"folder-{user}")
        ftp.rmd(f"folder-{user}")
        ftp.quit()

    with ThreadPoolExecutor(max_workers=8) as pool:
        list(pool.map(folder, accounts))
    expected = []
    for user in ("bob", "carol"):
        files_over_ftp_and_sftp(site, user)
        expected += file_lines(user)
    assert wait_for(lambda: all(line in added_since(site, filled) for line in expected),
                    timeout=30), [line for line in expected
                                  if line not in added_since(site, filled)]
    text = added_since(site, filled)
    print(f"\n{text.count('RMD folder-')} of 600 folder removals written, "
          f"{site.day.stat().st_size} of {cap_kb * 1280} bytes")
    site.stop()
    assert site.day.stat().st_size <= cap_kb * 1280
