"""Domains whose accounts live in an ODBC data source: the daemon on a SQLite file through the
SQLite ODBC driver, or on a MariaDB database through MariaDB's ODBC driver. The data sources are
declared in ini files of the test's own (ODBCSYSINI, ODBCINI) and checked with isql first; an
administrator's rows log in over FTP, and changes made through FTP reach the tables."""

import ftplib
import hashlib
import io
import os
import random
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import free_port, wait_for
from test_web_client import browser, chromium  # noqa: F401

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import mariadb_server  # noqa: E402

DOMAIN = "example"
FTP = 1
USER = "o'brien"
DRIVERS = Path("/usr/lib/x86_64-linux-gnu/odbc")
ISQL = "/usr/bin/isql"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def sql_text(text):
    return "'" + text.replace("'", "''") + "'"


@pytest.fixture(scope="module")
def mariadb():
    if not mariadb_server.installed():
        pytest.skip("mariadb-server is not installed (scripts/install-deps.sh installs it)")
    server = mariadb_server.MariaDB().start()
    yield server
    server.stop()


class DataSource:
    """One DSN in ini files under directory, and isql on it."""

    def __init__(self, directory, name, section, user="", password=""):
        self.directory = directory
        self.name = name
        self.user = user
        self.password = password
        (directory / "odbcinst.ini").write_text(
            f"[SQLite]\nDriver={DRIVERS / 'libsqlite3odbc.so'}\n\n"
            f"[MariaDB]\nDriver={DRIVERS / 'libmaodbc.so'}\n")
        (directory / "odbc.ini").write_text(f"[{name}]\n{section}\n")

    def env(self):
        return {"ODBCSYSINI": str(self.directory), "ODBCINI": str(self.directory / "odbc.ini")}

    def isql(self, *statements):
        """Rows of the last statement, each a list of column texts."""
        args = [ISQL, "-b", "-d|", self.name] + ([self.user, self.password] if self.user else [])
        result = subprocess.run(args, input="\n".join(statements) + "\n", capture_output=True,
                                text=True, timeout=60, env={**os.environ, **self.env()})
        output = result.stdout + result.stderr
        assert result.returncode == 0 and "ERROR" not in output, output
        return [line.split("|") for line in result.stdout.splitlines() if line]


@pytest.fixture(params=["SQLite", "MariaDB"])
def data_source(request, tmp_path):
    if not Path(ISQL).exists():
        pytest.skip("isql is not installed (scripts/install-deps.sh installs unixodbc)")
    if request.param == "SQLite":
        if not (DRIVERS / "libsqlite3odbc.so").exists():
            pytest.skip("libsqliteodbc is not installed")
        yield DataSource(tmp_path, "tulf_e2e_sqlite",
                         f"Driver=SQLite\nDatabase={tmp_path / 'accounts.db'}\nTimeout=5000\n")
        return
    yield request.getfixturevalue("mariadb_source")


@pytest.fixture
def mariadb_source(mariadb, tmp_path):
    if not (DRIVERS / "libmaodbc.so").exists():
        pytest.skip("odbc-mariadb is not installed")
    database = f"tulf_e2e_{random.randrange(10**9)}"
    mariadb.sql(f"CREATE DATABASE `{database}`")
    source = DataSource(tmp_path, "tulf_e2e_mariadb",
                        f"Driver=MariaDB\nServer=127.0.0.1\nPort={mariadb.port}\n"
                        f"Database={database}\nCHARSET=utf8mb4\n", mariadb.user, mariadb.password)
    source.database = database
    yield source
    mariadb.sql(f"DROP DATABASE IF EXISTS `{database}`")


def write_odbc_domain(installation, port, source):
    folder = installation.path(f"Data/{DOMAIN}")
    folder.mkdir(parents=True, exist_ok=True)
    options = {
        "Userdata_Access_Style": 3,
        "ODBC_DSN_Address": source.name,
        "ODBC_DSN_Username": source.user,
        "ODBC_DSN_Password": source.password,
    }
    body = "".join(f"<{name}>{value}</{name}>" for name, value in options.items())
    (folder / "settings.xml").write_text(
        f'<?xml version="1.0" ?>\n<DOMAIN_OPTION>{body}</DOMAIN_OPTION>\n')
    (folder / "portlistener.xml").write_text(
        '<?xml version="1.0" ?>\n<PORT_LISTENER><Port_Listener_List>'
        f"<Type>{FTP}</Type><Ip_Address>127.0.0.1</Ip_Address><Port>{port}</Port>"
        "<GatewayHost></GatewayHost><GatewayPort>0</GatewayPort>"
        "</Port_Listener_List></PORT_LISTENER>\n")


def tables_ready(source):
    try:
        source.isql("select count(1) from tulf_table_upgrade622")
        return True
    except AssertionError:
        return False


def user_row(source, columns):
    rows = source.isql(f"select {columns} from tulf_table_user where "
                       f"Domain={sql_text(DOMAIN)} and User_Name={sql_text(USER)}")
    return rows[0] if rows else None


def add_user(source, password, home):
    """The rows an administrator's tool writes for a user with every right on its home."""
    source.isql(
        "insert into tulf_table_user (Domain, User_Name, EnableAccount, EnablePassword, "
        "Password, ProtocolType, CanChangePassword, LoginCount) values "
        f"({sql_text(DOMAIN)}, {sql_text(USER)}, 1, 1, {sql_text(md5(password))}, 63, 1, 0)",
        "insert into tulf_table_dir (Domain, User_Name, DirPath, Home_Dir, File_Read, "
        "File_Write, File_Append, File_Delete, Directory_List, Directory_Make) values "
        f"({sql_text(DOMAIN)}, {sql_text(USER)}, {sql_text(str(home))}, 1, 1, 1, 1, 1, 1, 1)")


def start_odbc_domain(installation, source, monkeypatch):
    """The daemon with one FTP domain on source, once its tables stand; answers the FTP port."""
    for name, value in source.env().items():
        monkeypatch.setenv(name, value)
    port = free_port()
    write_odbc_domain(installation, port, source)
    installation.start()
    port = installation.port(port)
    assert wait_for(lambda: f"FTP server starts listening on port {port}."
                    in installation.logs(f"Domains/{DOMAIN}"), timeout=60)
    assert wait_for(lambda: tables_ready(source), timeout=30)
    return port


def login(port, password):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=20)
    ftp.login(USER, password)
    return ftp


def test_accounts_on_an_odbc_data_source(installation, data_source, monkeypatch):
    assert data_source.isql("select 1") == [["1"]]
    port = start_odbc_domain(installation, data_source, monkeypatch)
    log = installation.logs(f"Domains/{DOMAIN}")
    assert "ODBC database connected successfully." in log, log

    home = installation.path("shared/team's files")
    home.mkdir(parents=True)
    add_user(data_source, "alpha", home)

    with login(port, "alpha") as ftp:
        ftp.storbinary("STOR report.txt", io.BytesIO(b"stored\n"))
        # A settings change goes through StoreUser: the whole account is written again.
        assert ftp.sendcmd("SITE PSWD alpha bravo").startswith("2")
    assert (home / "report.txt").read_bytes() == b"stored\n"
    assert user_row(data_source, "Password") != [md5("alpha")]
    paths = data_source.isql("select DirPath from tulf_table_dir where "
                             f"User_Name={sql_text(USER)}")
    assert [row[0].rstrip("/") for row in paths] == [str(home)]

    with pytest.raises(ftplib.error_perm):
        login(port, "alpha")
    with login(port, "bravo") as ftp:
        data = io.BytesIO()
        ftp.retrbinary("RETR report.txt", data.write)
        assert data.getvalue() == b"stored\n"

    installation.stop()
    # The statistics went back to the row when the daemon closed its accounts.
    assert user_row(data_source, "FileUpload, FileDownload") == ["1", "1"]
    log = installation.logs(f"Domains/{DOMAIN}")
    assert "ODBC ERROR" not in log, log
    shutil.rmtree(home, ignore_errors=True)


def ftp_answer(port, password):
    """The login's refusal as text, or "logged in"."""
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=30)
    try:
        ftp.login(USER, password)
    except ftplib.all_errors as refused:
        return str(refused) or repr(refused)
    finally:
        ftp.close()
    return "logged in"


def test_a_locked_user_table_ends_a_login_with_421(installation, mariadb, mariadb_source,
                                                   monkeypatch):
    """Another client holds the user table locked. The MariaDB driver ignores a statement's query
    time-out, so without a bound of the store's own a login would wait for the whole lock; it
    gets the outage's answer instead, the log says why, and once the lock is gone logins work
    again."""
    port = start_odbc_domain(installation, mariadb_source, monkeypatch)
    home = installation.path("home")
    home.mkdir()
    add_user(mariadb_source, "secret", home)
    holder = subprocess.Popen(
        [mariadb_server.CLIENT, "--no-defaults", f"--socket={mariadb.socket}",
         f"-u{mariadb.user}", f"-p{mariadb.password}", f"--database={mariadb_source.database}",
         "-e", "LOCK TABLES tulf_table_user WRITE; SELECT SLEEP(120);"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: mariadb.sql(
            "select count(*) from information_schema.processlist "
            "where info like 'SELECT SLEEP(120)%'") == [["1"]])
        assert ftp_answer(port, "secret") == "421 Service not available, the account store " \
            "cannot be reached. Please try again later."
    finally:
        holder.terminate()
        holder.wait()
    log = f"Domains/{DOMAIN}"
    assert wait_for(lambda: "ODBC ERROR: the query on tulf_table_user failed: " in
                    installation.logs(log)), installation.logs(log)
    assert "Lost connection to server during query" in installation.logs(log)
    assert wait_for(lambda: ftp_answer(port, "secret") == "logged in", timeout=30)


def test_a_group_deletion_the_data_source_refuses_in_part_is_taken_back(installation, tmp_path,
                                                                        monkeypatch, browser):
    """m1 in crew, m2 in crew and web, on a SQLite data source that refuses every new membership
    row of m2: the deletion of crew writes m1 out of crew, meets the refusal at m2 and writes m1
    back, so the groups and the memberships stay, and the page says the group was not deleted."""
    if not Path(ISQL).exists() or not (DRIVERS / "libsqlite3odbc.so").exists():
        pytest.skip("isql or the SQLite ODBC driver is not installed")
    from test_web_admin import log_in, logged_in_as, message, write_admins
    from test_full_disk_accounts import delete_on_page
    from test_web_client import install_site

    source = DataSource(tmp_path, "tulf_e2e_sqlite",
                        f"Driver=SQLite\nDatabase={tmp_path / 'accounts.db'}\nTimeout=5000\n")
    write_admins(installation)
    install_site(installation)
    start_odbc_domain(installation, source, monkeypatch)
    domain = sql_text(DOMAIN)
    source.isql(
        f"insert into tulf_table_user (Domain, User_Name, Password) values ({domain}, 'm1', 'x')",
        f"insert into tulf_table_user (Domain, User_Name, Password) values ({domain}, 'm2', 'x')",
        f"insert into tulf_table_group (Domain, Group_Name) values ({domain}, 'crew')",
        f"insert into tulf_table_group (Domain, Group_Name) values ({domain}, 'web')",
        f"insert into tulf_table_user_group values ({domain}, 'm1', 'crew')",
        f"insert into tulf_table_user_group values ({domain}, 'm2', 'crew')",
        f"insert into tulf_table_user_group values ({domain}, 'm2', 'web')",
        "CREATE TRIGGER refuse_m2 BEFORE INSERT ON tulf_table_user_group WHEN NEW.User_Name = "
        "'m2' BEGIN SELECT RAISE(ABORT, 'refused for the test'); END")
    installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"
    log_in(browser, installation, "root")
    assert logged_in_as(browser, "root")
    delete_on_page(browser, installation, "group", "crew")
    said = message(browser)
    assert said == "Group crew was not deleted; the domain log says why.", said
    assert sorted(source.isql("select User_Name, Group_Name from tulf_table_user_group")) == \
        [["m1", "crew"], ["m2", "crew"], ["m2", "web"]]
    assert sorted(source.isql("select Group_Name from tulf_table_group")) == [["crew"], ["web"]]


def test_a_password_change_with_the_database_stopped_is_refused(installation, tmp_path,
                                                               monkeypatch, browser):
    """As on a MySQL domain: on a MariaDB data source that stops, SITE PSWD and the account page
    are answered that the store cannot be reached, and the old password stays in force."""
    if not Path(ISQL).exists() or not (DRIVERS / "libmaodbc.so").exists():
        pytest.skip("isql or the MariaDB ODBC driver is not installed")
    from test_mysql_store import password_change_with_the_store_stopped

    if not mariadb_server.installed():
        pytest.skip("mariadb-server is not installed (scripts/install-deps.sh installs it)")
    server = mariadb_server.MariaDB().start()
    try:
        database = "tulf_e2e_password"
        server.sql(f"CREATE DATABASE `{database}`")
        source = DataSource(tmp_path, "tulf_e2e_mariadb",
                            f"Driver=MariaDB\nServer=127.0.0.1\nPort={server.port}\n"
                            f"Database={database}\nCHARSET=utf8mb4\n", server.user,
                            server.password)
        for name, value in source.env().items():
            monkeypatch.setenv(name, value)
        options = {"Userdata_Access_Style": 3, "ODBC_DSN_Address": source.name,
                   "ODBC_DSN_Username": source.user, "ODBC_DSN_Password": source.password}

        def add_alice(home):
            assert wait_for(lambda: tables_ready(source), timeout=60)
            source.isql(
                "insert into tulf_table_user (Domain, User_Name, EnableAccount, EnablePassword, "
                "Password, ProtocolType, CanChangePassword, LoginCount, FileUpload) values "
                f"({sql_text(DOMAIN)}, 'alice', 1, 1, {sql_text(md5('old-secret'))}, 63, 1, 0, 0)",
                "insert into tulf_table_dir (Domain, User_Name, DirPath, Home_Dir, File_Read, "
                "File_Write, Directory_List) values "
                f"({sql_text(DOMAIN)}, 'alice', {sql_text(str(home))}, 1, 1, 1, 1)")

            def row(column):
                rows = server.sql(f"select {column} from tulf_table_user where "
                                  "User_Name='alice'", database=database)
                return rows[0] if rows else None
            return row

        password_change_with_the_store_stopped(installation, server, browser, options, add_alice)
    finally:
        server.stop()
