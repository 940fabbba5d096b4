"""An account database that hangs (its server stopped with SIGSTOP, as a stalled disk or network
would leave it), on MySQL and on ODBC: a booking whose write waits on it survives a new login of
its user, a password write waiting on it holds no other user's login, and the daemon's stop ends
and names what it could not write, kept on local disk."""

import ftplib
import hashlib
import io
import os
import signal
import sys
import threading
import time
from pathlib import Path

import pytest

from conftest import free_port, wait_for

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import mariadb_server  # noqa: E402

DOMAIN = "example"
FTP = 1
MIB = 1024 * 1024
QUOTA = 2 * MIB
# An upload is counted against the quota in steps, so it may end up to a step past it.
QUOTA_STEP = 256 * 1024
DRIVERS = Path("/usr/lib/x86_64-linux-gnu/odbc")
# Table names of each kind of store.
TABLES = {"mysql": ("tulf_mysqltable_user", "tulf_mysqltable_dir"),
          "odbc": ("tulf_table_user", "tulf_table_dir")}


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


class HangingStore:
    """The daemon with one FTP domain on a MariaDB server of the test's own, which the test may
    stop (SIGSTOP) and let go on (SIGCONT)."""

    def __init__(self, kind, installation, server, database, port):
        self.kind = kind
        self.installation = installation
        self.server = server
        self.database = database
        self.port = port
        self.stopped = False
        self.home = installation.path("home")

    def hang(self):
        os.kill(self.server.process.pid, signal.SIGSTOP)
        self.stopped = True

    def go_on(self):
        if self.stopped:
            os.kill(self.server.process.pid, signal.SIGCONT)
            self.stopped = False

    def booked(self, user):
        rows = self.server.sql(f"select CurrentQuota from {TABLES[self.kind][0]} where "
                               f"User_Name='{user}'", database=self.database)
        return int(rows[0][0] or 0) if rows else None

    def log(self):
        return self.installation.logs(f"Domains/{DOMAIN}")

    def server_sockets(self):
        """The stopped server's ends of its connections: (bytes unread, taken by the server)."""
        port = f"{self.server.port:04X}"
        found = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                lines = Path(table).read_text().splitlines()[1:]
            except OSError:
                continue
            for line in lines:
                fields = line.split()
                local, state, queues, inode = fields[1], fields[3], fields[4], fields[9]
                if local.endswith(":" + port) and state == "01":
                    found.append((int(queues.split(":")[1], 16), inode != "0"))
        return found

    def waiting_statements(self):
        """Whether the daemon waits on the stopped server: a statement unread in one of its
        connections, or a new connection that the server has not taken yet."""
        return any(unread or not taken for unread, taken in self.server_sockets())


def ready(server, database, kind):
    names = ("tulf\\_mysqltable\\_%" if kind == "mysql" else "tulf\\_table\\_upgrade622")
    rows = server.sql("select count(*) from information_schema.tables where "
                      f"table_schema='{database}' and table_name like '{names}'")
    return rows[0][0] == ("11" if kind == "mysql" else "1")


def add_user(store, name, password, quota=0):
    user, folder = TABLES[store.kind]
    domain = f"'{DOMAIN}'"
    numbers = "'0'" if store.kind == "odbc" else "0"
    store.server.sql(
        f"insert into {user} (Domain, User_Name, EnableAccount, EnablePassword, Password, "
        "ProtocolType, CanChangePassword, LoginCount, EnableQuota, MaxQuota, CurrentQuota) "
        f"values ({domain}, '{name}', 1, 1, '{md5(password)}', 63, 1, 0, {1 if quota else 0}, "
        f"{quota if store.kind == 'mysql' else repr(str(quota))}, {numbers});"
        f"insert into {folder} (Domain, User_Name, DirPath, DirAlias, Home_Dir, File_Read, "
        "File_Write, File_Append, File_Delete, Directory_List, Directory_Make) values "
        f"({domain}, '{name}', '{store.home / name}', '', 1, 1, 1, 1, 1, 1, 1)",
        database=store.database)
    (store.home / name).mkdir(parents=True, exist_ok=True)


def skip_without(kind):
    if not mariadb_server.installed():
        pytest.skip("mariadb-server is not installed (scripts/install-deps.sh installs it)")
    if kind == "odbc" and not (DRIVERS / "libmaodbc.so").exists():
        pytest.skip("odbc-mariadb is not installed")


def store_options(kind, server, database, tmp_path, monkeypatch):
    """The domain options of an account store of the kind on the server's database; an ODBC
    data source is described in files of the test's own, which the daemon it starts reads."""
    if kind == "mysql":
        return {"Userdata_Access_Style": 2, "MYSQL_Address": "127.0.0.1",
                "MYSQL_Port": server.port, "MYSQL_Username": server.user,
                "MYSQL_Password": server.password, "MYSQL_DatabaseName": database}
    (tmp_path / "odbcinst.ini").write_text(f"[MariaDB]\nDriver={DRIVERS / 'libmaodbc.so'}\n")
    (tmp_path / "odbc.ini").write_text(
        f"[tulf_e2e_hang]\nDriver=MariaDB\nServer=127.0.0.1\nPort={server.port}\n"
        f"Database={database}\n")
    monkeypatch.setenv("ODBCSYSINI", str(tmp_path))
    monkeypatch.setenv("ODBCINI", str(tmp_path / "odbc.ini"))
    return {"Userdata_Access_Style": 3, "ODBC_DSN_Address": "tulf_e2e_hang",
            "ODBC_DSN_Username": server.user, "ODBC_DSN_Password": server.password}


@pytest.fixture(params=["mysql", "odbc"])
def hanging_store(request, installation, tmp_path, monkeypatch):
    from test_ftp_control import write_domain

    kind = request.param
    skip_without(kind)
    server = mariadb_server.MariaDB().start()
    store = None
    try:
        database = "tulf_e2e_hang"
        server.sql(f"CREATE DATABASE `{database}`")
        options = store_options(kind, server, database, tmp_path, monkeypatch)
        port = free_port()
        write_domain(installation, [(FTP, port)], options)
        installation.start()
        port = installation.port(port)
        assert wait_for(lambda: f"FTP server starts listening on port {port}."
                        in installation.logs(f"Domains/{DOMAIN}"), timeout=60)
        listening = time.monotonic()
        assert wait_for(lambda: ready(server, database, kind), timeout=60)
        store = HangingStore(kind, installation, server, database, port)
        add_user(store, "alice", "alice-secret", QUOTA)
        add_user(store, "bob", "bob-secret")
        # The saver's first run comes a second after the domain's accounts are opened (before it
        # listens), the next minutes later: the tests' logins come after it, so that no write of
        # their counters is under way when a test stops the database.
        time.sleep(max(0.0, listening + 2.0 - time.monotonic()))
        yield store
    finally:
        if store:
            store.go_on()
        installation.stop(timeout=120)
        server.stop()


def login(store, user):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", store.port, timeout=120)
    ftp.login(user, f"{user}-secret")
    return ftp


def upload(ftp, name, size):
    """Whether the server took the whole upload."""
    try:
        ftp.storbinary(f"STOR {name}", io.BytesIO(b"x" * size))
        return True
    except ftplib.all_errors:
        return False


def home_bytes(store, user):
    return sum(path.stat().st_size for path in (store.home / user).iterdir())


def test_a_booking_whose_write_waits_on_the_hanging_database_holds_the_quota(hanging_store):
    store = hanging_store
    ftp = login(store, "alice")
    store.hang()
    try:
        assert upload(ftp, "one.bin", MIB)
        # The session's end writes the booking, which waits on the database; the new login
        # goes on with the booking it holds.
        ftp.quit()
        assert wait_for(store.waiting_statements, timeout=60), \
            f"the write never reached the store: {store.server_sockets()}\n{store.log()}"
        ftp = login(store, "alice")
        upload(ftp, "two.bin", MIB + MIB // 2)
        ftp.close()
        assert home_bytes(store, "alice") <= QUOTA + QUOTA_STEP, store.log()
    finally:
        store.go_on()
    assert wait_for(lambda: store.booked("alice") == home_bytes(store, "alice"), timeout=120), \
        (store.booked("alice"), home_bytes(store, "alice"), store.log())
    ftp = login(store, "alice")
    upload(ftp, "three.bin", MIB)
    ftp.close()
    assert home_bytes(store, "alice") <= QUOTA + QUOTA_STEP, store.log()


def test_a_password_write_waiting_on_the_hanging_database_holds_no_other_login(hanging_store):
    store = hanging_store
    bob = login(store, "bob")
    alice = login(store, "alice")
    store.hang()
    answered = threading.Event()
    reply = []

    def change_password():
        try:
            reply.append(alice.sendcmd("SITE PSWD alice-secret alice-new"))
        except ftplib.all_errors as refused:
            reply.append(str(refused))
        answered.set()

    changing = threading.Thread(target=change_password)
    try:
        changing.start()
        assert wait_for(store.waiting_statements, timeout=60), \
            f"the write never reached the store: {reply} {store.server_sockets()}\n{store.log()}"
        # bob's records are cached by his session: his second login needs no store, and goes
        # on while the password write still waits.
        second = login(store, "bob")
        assert store.waiting_statements() and not answered.is_set(), \
            f"the login waited for the password write: {reply}"
        second.close()
        assert answered.wait(timeout=120), "the password write was never answered"
        assert reply[0].startswith("451"), reply
    finally:
        store.go_on()
        changing.join(timeout=120)
        bob.close()
        alice.close()


def test_a_stop_while_the_database_hangs_ends_and_names_what_it_could_not_write(hanging_store):
    store = hanging_store
    ftp = login(store, "alice")
    assert upload(ftp, "one.bin", MIB)
    store.hang()
    try:
        ftp.quit()
        store.installation.stop(timeout=120)
        log = store.log()
        assert "User alice" in log and "1,048,576" in log, log
        # Kept on local disk for the next start, not lost (the next start stores it:
        # test_kept_bookings.py).
        assert "is kept in" in log and "what it held is lost" not in log, log
    finally:
        store.go_on()


@pytest.mark.parametrize("kind", ["mysql", "odbc"])
def test_a_store_hanging_at_the_daemons_start_is_opened_once_it_answers(
        kind, installation, tmp_path, monkeypatch):
    """The daemon starts while the server of its empty account database hangs, as at a boot
    that starts the daemon before its database: logins get 421. Once the server goes on, the
    store makes its tables by itself, without a login or a restart, and its users log in."""
    from test_ftp_control import write_domain
    from test_mysql_store import STORE_LOST, ftp_refusal

    skip_without(kind)
    server = mariadb_server.MariaDB().start()
    store = None
    try:
        database = "tulf_e2e_hang"
        server.sql(f"CREATE DATABASE `{database}`")
        port = free_port()
        write_domain(installation, [(FTP, port)],
                     store_options(kind, server, database, tmp_path, monkeypatch))
        store = HangingStore(kind, installation, server, database, port)
        store.hang()
        installation.start()
        store.port = port = installation.port(port)
        assert wait_for(lambda: f"FTP server starts listening on port {port}." in store.log(),
                        timeout=60)
        assert ftp_refusal(port, "alice-secret", user="alice") == STORE_LOST
        store.go_on()
        assert wait_for(lambda: ready(server, database, kind), timeout=30), store.log()
        add_user(store, "alice", "alice-secret")
        assert wait_for(lambda: ftp_refusal(port, "alice-secret", user="alice") == "logged in",
                        timeout=30), store.log()
    finally:
        if store:
            store.go_on()
        installation.stop(timeout=120)
        server.stop()
