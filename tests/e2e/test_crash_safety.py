"""kill -9 of the daemon while it writes settings, account and link files, a few dozen times in a
row: every file parses afterwards and holds the last change the daemon acknowledged. The long
run of the same rounds is tools/crash_rounds.py. The notes of guest uploads a kill cut are
followed at the next start only as far as they may be."""

import os
import shutil

from conftest import wait_for
from crash_rounds import CrashRig
from test_ftp_control import DOMAIN, write_domain, write_user

ROUNDS = int(os.environ.get("TULF_CRASH_ROUNDS", "30"))
MEMBER_ROUNDS = int(os.environ.get("TULF_MEMBER_CRASH_ROUNDS", "8"))


def test_files_survive_repeated_kills(installation):
    rig = CrashRig(installation, seed=os.environ.get("TULF_CRASH_SEED"))
    for _ in range(ROUNDS):
        rig.round()
    # The daemon comes up once more on what the last kill left and answers on every port.
    assert rig.start(), rig.figures.findings
    installation.stop()
    # The start removed the temporaries the kills left.
    assert rig.leftovers() == 0
    print("\n" + rig.figures.summary())
    assert rig.figures.findings == []
    # The rounds did drive saves of each kind.
    assert rig.figures.account_saves and rig.figures.link_downloads and rig.figures.ftp_sessions


def test_group_members_agree_after_repeated_kills(installation):
    """kill -9 while the member list of a group of 150 users changes on its page: after each
    start the group file lists exactly the users whose files name the group, the domain log says
    what the start mended, and no member of the acknowledged or the interrupted change is lost."""
    rig = CrashRig(installation, seed=os.environ.get("TULF_CRASH_SEED"), members=150)
    for _ in range(MEMBER_ROUNDS):
        rig.round()
    assert rig.start(), rig.figures.findings
    rig.check_memberships()
    installation.stop()
    print("\n" + rig.figures.summary())
    assert rig.figures.findings == []
    # The rounds did change the group; how many kills left one-sided memberships for the start
    # to mend depends on the machine's speed, and the summary above says it.
    assert rig.figures.group_changes


def test_a_start_after_a_kill_says_the_last_bookings_may_be_missing(installation):
    """Bookings queued for writing when the daemon was killed are gone; the next start says so
    in the domain log, and a start after a clean stop does not."""
    import signal

    from conftest import free_port, pid_alive, wait_for
    from test_ftp_control import DOMAIN, FTP, write_domain

    write_domain(installation, [(FTP, free_port())], {})
    log = f"Domains/{DOMAIN}"
    said = "The server did not stop cleanly the last time domain"

    def started():
        before = installation.logs(log).count("FTP server starts listening")
        installation.start()
        assert wait_for(lambda: installation.logs(log).count("FTP server starts listening")
                        > before, timeout=60)

    started()
    os.kill(installation.pid, signal.SIGKILL)
    assert wait_for(lambda: not pid_alive(installation.pid))
    installation.pid = None
    started()
    assert wait_for(lambda: said in installation.logs(log))
    assert "may be missing from what is stored" in installation.logs(log)
    installation.stop()
    started()
    installation.stop()
    assert installation.logs(log).count(said) == 1


def test_web_transfers_are_booked_when_they_end_and_survive_a_kill(installation, tmp_path):
    """Uploads through the web client and an upload link, and downloads through the web client
    and a web link, each book the user's counters: no session ends to write them, so each
    transfer's end does. A kill -9 right after loses none of them, and the start after it says
    from when on bookings may be missing."""
    import re
    import signal
    import subprocess
    import time
    import urllib.parse

    from conftest import pid_alive, wait_for
    from test_ftp_control import DOMAIN
    from test_full_disk_own_writes import web_api
    from test_web_client import PASSWORD, start_web_client

    size = 64 * 1024
    server = start_web_client(
        installation, {"Enable_WebLink": 1, "Enable_UploadLink": 1},
        user_extra="<EnableQuota>1</EnableQuota><MaxQuota>10485760</MaxQuota>"
                   "<EnableDownloadLimit>1</EnableDownloadLimit>"
                   "<MaxLimitDownloadLimit>10485760</MaxLimitDownloadLimit><EnableUplink>1</EnableUplink>")
    (server.path("home") / "shared.bin").write_bytes(b"s" * size)
    users_file = server.path(f"Data/{DOMAIN}/users/alice.xml")
    log = f"Domains/{DOMAIN}"
    # The saver's first round, a second after the start, would write what comes before it.
    time.sleep(3)

    jar = tmp_path / "cookies"
    origin = f"http://127.0.0.1:{server.ports['http']}"

    def curl(url, *arguments, signed_in=True):
        cookies = ["-b", str(jar), "-c", str(jar)] if signed_in else []
        result = subprocess.run(["curl", "-sS", "--fail", "--max-time", "30", *cookies,
                                 *arguments, url], capture_output=True)
        assert result.returncode == 0, result.stderr
        return result.stdout

    def counter(name):
        found = re.search(rf"<{name}>(\d+)<", users_file.read_text())
        return int(found.group(1)) if found else 0

    upload_link = web_api(server, "alice", PASSWORD, "uploadlink", name="docs")["url"]
    download_link = web_api(server, "alice", PASSWORD, "share", name="shared.bin")["url"]
    curl(server.url("/login.html"), "-d", f"username=alice&password={PASSWORD}")
    local = tmp_path / "up.bin"
    local.write_bytes(b"u" * size)
    curl(server.url("/upload.html"), "-F", f"files=@{local}",
         "-H", f"Referer: {origin}/main.html")
    guest = upload_link.split("/uploadlink.html")[1]
    curl(server.url(f"/upload.html{guest}"), "-F", f"files=@{local};filename=guest.bin",
         "-H", f"Referer: {origin}/uploadlink.html{guest}", signed_in=False)
    assert (server.path("home/docs") / "guest.bin").stat().st_size == size
    assert len(curl(server.url("/file?download&filename=shared.bin&nowpath=%2F"))) == size
    link = urllib.parse.urlsplit(download_link)
    assert len(curl(server.url(f"{link.path}?{link.query}"), signed_in=False)) == size

    assert wait_for(lambda: counter("CurrentQuota") == 2 * size
                    and counter("CurLimitDownloadLimit") == 2 * size, timeout=30), \
        users_file.read_text()
    os.kill(server.pid, signal.SIGKILL)
    assert wait_for(lambda: not pid_alive(server.pid))
    server.pid = None
    server.start()
    assert wait_for(lambda: "The server did not stop cleanly" in server.logs(log))
    assert re.search(r"bookings made after \d{4}-\d\d-\d\d \d\d:\d\d:\d\d by FTP and SFTP "
                     r"sessions and web transfers still under way", server.logs(log)), \
        server.logs(log)
    assert counter("CurrentQuota") == 2 * size
    assert counter("CurLimitDownloadLimit") == 2 * size
    server.stop()


def test_the_start_removes_only_partial_files_in_the_link_owners_folders(installation):
    """The notes of guest uploads a kill left, some damaged or planted: bob's account in example
    has home/bob, carol's in other home/carol, and home/bob/link leads outside every home. Only
    the partial file in bob's own folder goes; every other note leaves what it names alone and
    says so in the log of its domain, or of the server for a folder that is no domain."""
    home = installation.path("home")
    outside = installation.path("outside")
    write_domain(installation, [], {})
    write_user(installation, "bob", "builder", home / "bob", "RWADLNMKFZU")
    write_user(installation, "carol", "singer", home / "carol", "RWADLNMKFZU")
    other = installation.path("Data/other")
    (other / "users").mkdir(parents=True)
    shutil.copy(installation.path(f"Data/{DOMAIN}/settings.xml"), other / "settings.xml")
    installation.path(f"Data/{DOMAIN}/users/carol.xml").rename(other / "users/carol.xml")
    files = {"bob/box/.a.bin.upload-Aaaaaa": home, "bob/important.txt": home,
             "carol/.c.bin.upload-Cccccc": home, ".o.bin.upload-Oooooo": outside,
             ".l.bin.upload-Llllll": outside, "bob/.s.bin.upload-Ssssss": home}
    for name, root in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text("data")
    (home / "bob/link").symlink_to(outside)
    notes = {
        "bob.upload-Good01": f"{home}/bob/box/.a.bin.upload-Aaaaaa\n",
        # Read to its end, the name looks partial; cut at the NUL, it is bob's own file.
        "bob.upload-Nul001": f"{home}/bob/important.txt\0/.x.upload-Xxxxxx\n",
        "bob.upload-Lines1": f"{home}/bob/.s.bin.upload-Ssssss\n{home}/bob/important.txt\n",
        "bob.upload-Other1": f"{home}/carol/.c.bin.upload-Cccccc\n",
        "bob.upload-Nohome": f"{outside}/.o.bin.upload-Oooooo\n",
        "bob.upload-Linked": f"{home}/bob/link/.l.bin.upload-Llllll\n",
    }
    folder = installation.path(f"Data/{DOMAIN}/partial-uploads")
    folder.mkdir()
    for name, text in notes.items():
        (folder / name).write_text(text)
    stray = installation.path("Data/stray/partial-uploads")
    stray.mkdir(parents=True)
    (stray / "bob.upload-Stray1").write_text(f"{home}/bob/.s.bin.upload-Ssssss\n")

    installation.start()
    # The notes are followed just after the start is logged.
    assert wait_for(lambda: list(folder.iterdir()) == [], timeout=30)
    assert not (home / "bob/box/.a.bin.upload-Aaaaaa").exists()
    kept = [root / name for name, root in files.items() if name != "bob/box/.a.bin.upload-Aaaaaa"]
    assert [path for path in kept if not path.exists()] == []
    assert (stray / "bob.upload-Stray1").exists()
    assert wait_for(lambda: "Did not follow Data/stray/partial-uploads/bob.upload-Stray1" in
                    installation.logs("System"), timeout=30)
    assert wait_for(lambda: "upload-Linked" in installation.logs(f"Domains/{DOMAIN}"), timeout=30)
    log = installation.logs(f"Domains/{DOMAIN}")
    assert f"Removed {home}/bob/box/.a.bin.upload-Aaaaaa, the unfinished part" in log
    reasons = {"bob.upload-Nul001": "it holds a NUL byte",
               "bob.upload-Lines1": "it holds more than one line",
               "bob.upload-Other1": "it names no folder of the upload link's owner",
               "bob.upload-Nohome": "it names no folder of the upload link's owner",
               "bob.upload-Linked": "a folder on its way is a symbolic link"}
    for note, why in reasons.items():
        assert f"Did not follow Data/{DOMAIN}/partial-uploads/{note}, a note of a guest's " \
               f"upload cut when the server last stopped: {why}" in log, note
