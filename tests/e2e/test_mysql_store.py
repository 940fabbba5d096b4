"""Domains whose accounts live in MySQL: two daemons in their own installation directories share
one MariaDB account store and one file tree, as nodes behind a TCP load balancer would. A
password changed through one node logs in on the other, and both nodes' statistics add up. A
stopped database is answered as what it is, by every protocol, and logged once. A database that
stops or refuses in the middle of a change leaves the daemon up and every account whole, and a
text longer than its column is refused with its limit."""

import ftplib
import hashlib
import html
import http.cookiejar
import io
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from pathlib import Path

import pytest

from conftest import Installation, free_port, pid_alive, wait_for
from test_web_client import WIDTHS, browser, chromium  # noqa: F401

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import mariadb_server  # noqa: E402

DOMAIN = "example"
FTP = 1
USER = "o'brien"


def sql_text(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


@pytest.fixture(scope="module")
def mariadb():
    if not mariadb_server.installed():
        pytest.skip("mariadb-server is not installed (scripts/install-deps.sh installs it)")
    server = mariadb_server.MariaDB().start()
    yield server
    server.stop()


@pytest.fixture
def database(mariadb):
    name = f"tulf_e2e_{random.randrange(10**9)}"
    mariadb.sql(f"CREATE DATABASE `{name}`")
    yield name
    mariadb.sql(f"DROP DATABASE IF EXISTS `{name}`")


def write_mysql_domain(installation, port, mariadb, database):
    folder = installation.path(f"Data/{DOMAIN}")
    folder.mkdir(parents=True, exist_ok=True)
    options = {
        "Userdata_Access_Style": 2,
        "MYSQL_Address": "127.0.0.1",
        "MYSQL_Port": mariadb.port,
        "MYSQL_Username": mariadb.user,
        "MYSQL_Password": mariadb.password,
        "MYSQL_DatabaseName": database,
    }
    body = "".join(f"<{name}>{value}</{name}>" for name, value in options.items())
    (folder / "settings.xml").write_text(
        f'<?xml version="1.0" ?>\n<DOMAIN_OPTION>{body}</DOMAIN_OPTION>\n')
    (folder / "portlistener.xml").write_text(
        '<?xml version="1.0" ?>\n<PORT_LISTENER><Port_Listener_List>'
        f"<Type>{FTP}</Type><Ip_Address>127.0.0.1</Ip_Address><Port>{port}</Port>"
        "<GatewayHost></GatewayHost><GatewayPort>0</GatewayPort>"
        "</Port_Listener_List></PORT_LISTENER>\n")


def tables_ready(mariadb, database):
    rows = mariadb.sql("select count(*) from information_schema.tables where "
                       f"table_schema={sql_text(database)} and "
                       "table_name like 'tulf\\_mysqltable\\_%'")
    return rows[0][0] == "11"


def add_user(mariadb, database, name, password, home):
    """The rows an administrator's tool writes for a user with every right on its home."""
    mariadb.sql(
        "insert into tulf_mysqltable_user (Domain,User_Name,Password,CanChangePassword) values "
        f"({sql_text(DOMAIN)},{sql_text(name)},{sql_text(md5(password))},1);"
        "insert into tulf_mysqltable_dir (Domain,User_Name,DirPath,Home_Dir,File_Read,"
        "File_Write,File_Append,File_Delete,Directory_List,Directory_Make) values "
        f"({sql_text(DOMAIN)},{sql_text(name)},{sql_text(str(home))},1,1,1,1,1,1,1)",
        database=database)


def user_row(mariadb, database, columns):
    rows = mariadb.sql(f"select {columns} from tulf_mysqltable_user where "
                       f"Domain={sql_text(DOMAIN)} and User_Name={sql_text(USER)}",
                       database=database)
    return rows[0] if rows else None


def login(port, password):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=20)
    ftp.login(USER, password)
    return ftp


@pytest.fixture
def two_nodes(installation, mariadb, database):
    """Two daemons, each with its own installation and FTP port, on one account database."""
    second = Installation(tempfile.mkdtemp(prefix="tulf-e2e-node2-"))
    ports = [free_port(), free_port()]
    write_mysql_domain(installation, ports[0], mariadb, database)
    write_mysql_domain(second, ports[1], mariadb, database)
    try:
        installation.start()
        second.start()
        ports = [installation.port(ports[0]), second.port(ports[1])]
        for node, port in ((installation, ports[0]), (second, ports[1])):
            assert wait_for(lambda: f"FTP server starts listening on port {port}."
                            in node.logs(f"Domains/{DOMAIN}"), timeout=60)
        assert wait_for(lambda: tables_ready(mariadb, database))
        yield installation, second, ports
        for node in (installation, second):
            assert "Database query error" not in node.logs(f"Domains/{DOMAIN}")
    finally:
        second.stop()
        shutil.rmtree(second.root, ignore_errors=True)


def test_password_change_and_statistics_across_nodes(two_nodes, mariadb, database):
    first, second, ports = two_nodes
    # The shared file tree; the apostrophe in its name reaches the table and back unchanged.
    home = first.path("shared/team's files")
    home.mkdir(parents=True)
    add_user(mariadb, database, USER, "alpha", home)

    with login(ports[0], "alpha") as ftp:
        ftp.storbinary("STOR report.txt", io.BytesIO(b"from node one\n"))
        assert ftp.sendcmd("SITE PSWD alpha bravo").startswith("2")
    # The change went through the first node's account manager into the database.
    assert user_row(mariadb, database, "Password") != [md5("alpha")]
    # The manager wrote the folder back with the separator it ends folders with.
    paths = mariadb.sql(f"select DirPath from tulf_mysqltable_dir where User_Name={sql_text(USER)}",
                        database=database)
    assert [row[0].rstrip("/") for row in paths] == [str(home)]

    # The other node reads the account afresh at the next login.
    with pytest.raises(ftplib.error_perm):
        login(ports[1], "alpha")
    with login(ports[1], "bravo") as ftp:
        data = io.BytesIO()
        ftp.retrbinary("RETR report.txt", data.write)
        assert data.getvalue() == b"from node one\n"

    # Sessions on both nodes at once: each node writes its counts when its session ends, and
    # the row holds the sum.
    one = login(ports[0], "bravo")
    two = login(ports[1], "bravo")
    one.storbinary("STOR one.txt", io.BytesIO(b"1"))
    two.storbinary("STOR two.txt", io.BytesIO(b"2"))
    one.quit()
    two.quit()
    columns = "LoginCount,FileUpload,FileDownload"
    assert wait_for(lambda: user_row(mariadb, database, columns) == ["4", "3", "1"],
                    timeout=30), user_row(mariadb, database, columns)
    assert (home / "one.txt").read_bytes() == b"1"
    assert (home / "two.txt").read_bytes() == b"2"


@pytest.fixture
def own_mariadb():
    """A server of this test alone, which it may stop and start again."""
    if not mariadb_server.installed():
        pytest.skip("mariadb-server is not installed (scripts/install-deps.sh installs it)")
    server = mariadb_server.MariaDB().start()
    yield server
    server.stop()


STORE_DOWN = "The account store cannot be reached. Please try again later."


def ftp_refusal(port, password, user="alice"):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=30)
    try:
        ftp.login(user, password)
    except ftplib.all_errors as refused:
        return str(refused)
    finally:
        ftp.close()
    return "logged in"


def pages_say_the_store_is_down(driver, installation, http_port, width):
    """The web client's login and the administration site's user and group pages, as people see them."""
    from selenium.webdriver.common.by import By
    from test_web_admin import log_in as admin_log_in
    from test_web_admin import logged_in_as, message, shot
    from test_web_client import log_in as client_log_in
    from test_web_client import wait_until

    driver.set_window_size(*WIDTHS[width])
    installation.url = lambda path: f"http://127.0.0.1:{http_port}{path}"
    client_log_in(driver, installation, "secret")
    # The sign-in's answer replaces the page: a wait that survives the stale body it looked at.
    assert wait_until(driver, lambda d: STORE_DOWN in d.find_element(By.TAG_NAME, "body").text,
                      timeout=30)
    shot(driver, f"store-down-login-{width}")

    installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"
    admin_log_in(driver, installation, "root")
    assert logged_in_as(driver, "root")
    driver.get(installation.url(f"/users.html?domain={DOMAIN}"))
    assert "account store of this domain cannot be reached" in message(driver, "account store")
    shot(driver, f"store-down-users-{width}")
    driver.get(installation.url(f"/user.html?domain={DOMAIN}&name=alice"))
    assert "account store of this domain cannot be reached" in message(driver, "account store")
    assert "No such user" not in message(driver)
    shot(driver, f"store-down-user-{width}")
    driver.get(installation.url(f"/groups.html?domain={DOMAIN}"))
    assert "account store of this domain cannot be reached" in message(driver, "account store")
    assert "No groups yet" not in driver.find_element(By.TAG_NAME, "body").text
    driver.get(installation.url(f"/group.html?domain={DOMAIN}&name=staff"))
    assert "account store of this domain cannot be reached" in message(driver, "account store")
    assert "No such group" not in message(driver)
    shot(driver, f"store-down-group-{width}")


@pytest.mark.parametrize("width", WIDTHS)
def test_a_stopped_store_is_reported_as_such(installation, own_mariadb, browser, width):
    from test_ftp_control import write_domain
    from test_sftp import SFTP
    from test_web_admin import write_admins
    from test_web_client import HTTP, install_site

    database = "tulf_e2e_outage"
    own_mariadb.sql(f"CREATE DATABASE `{database}`")
    ports = {"ftp": free_port(), "sftp": free_port(), "http": free_port()}
    write_domain(installation, [(FTP, ports["ftp"]), (SFTP, ports["sftp"]),
                                (HTTP, ports["http"])], {
        "Userdata_Access_Style": 2,
        "MYSQL_Address": "127.0.0.1",
        "MYSQL_Port": own_mariadb.port,
        "MYSQL_Username": own_mariadb.user,
        "MYSQL_Password": own_mariadb.password,
        "MYSQL_DatabaseName": database,
        "Anti_Hammer_Enable": 1,
        "Anti_Hammer_Login_Failed_Counts": 2,
        "Anti_Hammer_Block_Time": 120,
        "Anti_Hammer_Interval": 120,
    })
    install_site(installation)
    write_admins(installation)
    installation.start()
    installation.follow(ports)
    log = f"Domains/{DOMAIN}"
    assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {ports['sftp']}."
                    in installation.logs(log), timeout=60)
    assert wait_for(lambda: tables_ready(own_mariadb, database))
    home = installation.path("home")
    home.mkdir()
    for name in ("alice", "bob"):
        own_mariadb.sql(
            "insert into tulf_mysqltable_user (Domain,User_Name,Password) values "
            f"({sql_text(DOMAIN)},{sql_text(name)},{sql_text(md5('secret'))});"
            "insert into tulf_mysqltable_dir (Domain,User_Name,DirPath,Home_Dir,File_Read,"
            "Directory_List) values "
            f"({sql_text(DOMAIN)},{sql_text(name)},{sql_text(str(home))},1,1,1)",
            database=database)
    assert ftp_refusal(ports["ftp"], "wrong", user="bob").startswith("530 ")

    own_mariadb.pause()
    # More tries than anti-hammer allows: none of them counts.
    for _ in range(3):
        assert ftp_refusal(ports["ftp"], "secret") == "421 Service not available, the account " \
            "store cannot be reached. Please try again later."
    sftp = subprocess.run(
        ["sshpass", "-p", "secret", "sftp", "-o", "StrictHostKeyChecking=no",
         "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=no", "-P", str(ports["sftp"]),
         "-b", "-", "alice@127.0.0.1"],
        input="pwd\n", capture_output=True, text=True, timeout=60)
    assert sftp.returncode != 0
    assert STORE_DOWN in sftp.stderr, sftp.stderr
    page = subprocess.run(
        ["curl", "-sS", "--max-time", "30", "-d", "username=alice&password=secret",
         f"http://127.0.0.1:{ports['http']}/login.html"], capture_output=True, text=True)
    assert STORE_DOWN in page.stdout, page.stdout
    pages_say_the_store_is_down(browser, installation, ports["http"], width)
    assert ftp_refusal(ports["ftp"], "secret").startswith("421 Service not available")
    # The log is written behind: wait for the last refusal's line.
    assert wait_for(lambda: installation.logs(log).count("421 Service not available") == 4)
    text = installation.logs(log)
    assert text.count("Failed to connect to mysql database") == 1, text
    assert "Failed in user/password authentication." not in text

    own_mariadb.resume()
    # The store tries the server again within a second of its last failure.
    assert wait_for(lambda: ftp_refusal(ports["ftp"], "secret") == "logged in", timeout=30)

    def back():
        text = installation.logs(log)
        return "Mysql database connected successfully." in text[text.index("Failed to connect"):]
    assert wait_for(back)
    assert installation.logs(log).count("Failed to connect to mysql database") == 1


def test_a_locked_user_table_ends_a_login_with_421(installation, mariadb, database):
    """Another client holds the user table locked: a login waits for the store's query time-out,
    not for the lock, and gets the outage's answer; once the lock is gone logins work again."""
    port = free_port()
    write_mysql_domain(installation, port, mariadb, database)
    installation.start()
    port = installation.port(port)
    assert wait_for(lambda: f"FTP server starts listening on port {port}."
                    in installation.logs(f"Domains/{DOMAIN}"), timeout=60)
    assert wait_for(lambda: tables_ready(mariadb, database))
    home = installation.path("home")
    home.mkdir()
    add_user(mariadb, database, "alice", "secret", home)
    holder = subprocess.Popen(
        [mariadb_server.CLIENT, "--no-defaults", f"--socket={mariadb.socket}",
         f"-u{mariadb.user}", f"-p{mariadb.password}", f"--database={database}", "-e",
         "LOCK TABLES tulf_mysqltable_user WRITE; SELECT SLEEP(120);"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: mariadb.sql(
            "select count(*) from information_schema.processlist "
            "where info like 'SELECT SLEEP(120)%'") == [["1"]])
        assert ftp_refusal(port, "secret") == "421 Service not available, the account store " \
            "cannot be reached. Please try again later."
    finally:
        holder.terminate()
        holder.wait()
    assert wait_for(lambda: ftp_refusal(port, "secret") == "logged in", timeout=30)


SCREENS = {"desktop": (1280, 800), "phone": (390, 844)}


def switch_to_mysql_on_page(browser, mariadb, database):
    """Chooses the MySQL store with the server's settings on the domain's options page, which
    the browser shows, and saves it."""
    from selenium.webdriver.support.ui import Select
    from test_web_admin_domains import open_group, present, submit

    present(browser, "options-form")
    Select(open_group(browser, "o17")).select_by_visible_text("MySQL database")
    for field, value in (("o18", "127.0.0.1"), ("o19", str(mariadb.port)),
                         ("o20", mariadb.user), ("o21", mariadb.password), ("o22", database)):
        box = open_group(browser, field)
        box.clear()
        box.send_keys(value)


@pytest.mark.parametrize("width", SCREENS)
def test_a_store_switch_takes_effect_at_the_domains_next_start(installation, mariadb, database,
                                                               browser, width):
    """A domain on XML files is switched to MySQL on its options page: the page says when that
    takes effect and that the accounts stay behind. Its XML user goes on logging in until the
    domain is stopped and started on its page; from then on the database's users do."""
    from selenium.webdriver.common.by import By
    from test_ftp_control import write_domain, write_user
    from test_web_admin import log_in as admin_log_in
    from test_web_admin import logged_in_as, message, shot, write_admins
    from test_web_admin_domains import present, submit
    from test_web_client import install_site

    port = free_port()
    write_domain(installation, [(FTP, port)], {})
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "keeper", "from-xml", home, "RWL")
    install_site(installation)
    write_admins(installation)
    installation.start()
    port = installation.port(port)
    log = f"Domains/{DOMAIN}"
    listening = f"FTP server starts listening on port {port}."
    assert wait_for(lambda: listening in installation.logs(log), timeout=60)
    installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"

    browser.set_window_size(*SCREENS[width])
    admin_log_in(browser, installation, "root")
    assert logged_in_as(browser, "root")
    browser.get(installation.url(f"/options.html?domain={DOMAIN}"))
    switch_to_mysql_on_page(browser, mariadb, database)
    help_text = browser.find_element(By.ID, "o17-help").text
    assert "takes effect when the domain is next started" in help_text, help_text
    browser.execute_script("document.getElementById('o17').scrollIntoView({block: 'center'})")
    shot(browser, f"store-switch-storage-{width}")
    submit(browser, "save")
    said = message(browser, "Saved.")
    assert "goes on with the account store it started with until it is next started" in said, said
    assert "none are copied from the old one" in said, said
    browser.execute_script("document.getElementById('message').scrollIntoView({block: 'center'})")
    shot(browser, f"store-switch-saved-{width}")
    assert browser.execute_script(
        "return document.documentElement.scrollWidth <= window.innerWidth")

    # Saved, not yet taken up: the XML user logs in and the database has no tables.
    assert ftp_refusal(port, "from-xml", user="keeper") == "logged in"
    assert not tables_ready(mariadb, database)

    browser.find_element(By.ID, "domain-page").click()
    present(browser, "stop")
    browser.execute_script("window.confirm = () => true")  # the stop asks first
    submit(browser, "stop")
    assert message(browser, "Domain stopped").startswith("Domain stopped")
    submit(browser, "start")
    assert message(browser, "Domain started").startswith("Domain started")
    assert wait_for(lambda: installation.logs(log).count(listening) == 2, timeout=60), \
        installation.logs(log)
    assert "The account store changes from XML files to the MySQL database" in \
        installation.logs(log)

    # The database is the store now: its tables are made, its user logs in, the XML one does not.
    assert wait_for(lambda: tables_ready(mariadb, database))
    add_user(mariadb, database, "newcomer", "from-db", home)
    assert ftp_refusal(port, "from-db", user="newcomer") == "logged in"
    assert ftp_refusal(port, "from-xml", user="keeper").startswith("530 ")
    kept = installation.path(f"Data/{DOMAIN}/users/keeper.xml")
    assert kept.exists()

    # Carried over by hand as the documentation says: the account made anew, then the digest
    # of its XML file put in its row; the old password logs in.
    add_user(mariadb, database, "keeper", "made-anew", home)
    digest = re.search(r"<Password>([0-9a-f]+)</Password>", kept.read_text()).group(1)
    mariadb.sql(f"update tulf_mysqltable_user set Password={sql_text(digest)} where "
                f"Domain={sql_text(DOMAIN)} and User_Name='keeper'", database=database)
    assert ftp_refusal(port, "from-xml", user="keeper") == "logged in"


STORE_LOST = "421 Service not available, the account store cannot be reached. Please try " \
    "again later."


def test_a_store_unreachable_at_the_domains_start_opens_once_its_server_answers(
        installation, own_mariadb, browser):
    """The domain, on XML files so far, is switched on its options page to an empty database
    (the documented first step) whose server is stopped, and stopped and started on its page:
    logins get 421, and the Domains page, the domain's page and its log say since when the
    account store cannot be reached. Once the server runs, the store makes its tables by itself,
    a user added on the user page logs in within 30 s, and the pages say no more of the store."""
    from selenium.webdriver.common.by import By
    from test_ftp_control import write_domain
    from test_web_admin import log_in as admin_log_in
    from test_web_admin import logged_in_as, message, shot, write_admins
    from test_web_admin_domains import submit
    from test_web_client import install_site

    database = "tulf_e2e_late"
    own_mariadb.sql(f"CREATE DATABASE `{database}`")
    own_mariadb.pause()
    port = free_port()
    write_domain(installation, [(FTP, port)], {})
    install_site(installation)
    write_admins(installation)
    installation.start()
    port = installation.port(port)
    log = f"Domains/{DOMAIN}"
    listening = f"FTP server starts listening on port {port}."
    assert wait_for(lambda: listening in installation.logs(log), timeout=60)
    installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"

    browser.set_window_size(*SCREENS["desktop"])
    admin_log_in(browser, installation, "root")
    assert logged_in_as(browser, "root")
    browser.get(installation.url(f"/options.html?domain={DOMAIN}"))
    switch_to_mysql_on_page(browser, own_mariadb, database)
    submit(browser, "save")
    assert "Saved." in message(browser, "Saved.")
    pages = AdminPages(installation)
    for action in ("stop", "start"):
        pages.post(f"/domain.html?domain={DOMAIN}", action=action, mode=0)
    assert wait_for(lambda: installation.logs(log).count(listening) == 2, timeout=60)
    assert ftp_refusal(port, "secret", user="late") == STORE_LOST
    assert wait_for(lambda: "The account store cannot be reached since " in
                    installation.logs(log)), installation.logs(log)

    for width in SCREENS:
        browser.set_window_size(*SCREENS[width])
        browser.get(installation.url("/domains.html"))
        state = browser.find_element(
            By.XPATH, f"//table[@id='domain-list']//tr[td[1]/a[.='{DOMAIN}']]/td[@class='state']")
        assert "running" in state.text
        assert re.search(r"Account store unreachable since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: "
                         r"logins are refused\.", state.text), state.text
        assert browser.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth")
        shot(browser, f"store-unreachable-domains-{width}")
        browser.get(installation.url(f"/domain.html?domain={DOMAIN}"))
        said = message(browser, "account store")
        assert "its account store cannot be reached since" in said, said
        assert "every login is refused until it answers" in said, said
        shot(browser, f"store-unreachable-domain-{width}")

    own_mariadb.resume()
    resumed = time.monotonic()
    home = installation.path("home")
    home.mkdir()
    form = {"username": "late", "password": "secret", "enable_account": "1", "groups": "",
            "home": str(home), "fileread": "1", "dirlist": "1", "max_download": 0,
            "max_upload": 0, "max_connection": 0, "enable_quota": "", "quota_mb": 0}
    # The first page may still meet the pause the store keeps between tries.
    assert wait_for(lambda: page_message(pages.post(f"/user.html?domain={DOMAIN}", **form))
                    == "User late created.", timeout=30, interval=1)
    assert wait_for(lambda: ftp_refusal(port, "secret", user="late") == "logged in",
                    timeout=max(1.0, 30 - (time.monotonic() - resumed)))
    assert tables_ready(own_mariadb, database)
    browser.get(installation.url("/domains.html"))
    state = browser.find_element(
        By.XPATH, f"//table[@id='domain-list']//tr[td[1]/a[.='{DOMAIN}']]/td[@class='state']")
    assert state.text == "running"
    shot(browser, "store-back-domains-phone")


@pytest.mark.parametrize("width", SCREENS)
def test_the_speeds_a_database_does_not_keep_are_not_offered(installation, mariadb, database,
                                                             browser, width):
    """The database tables keep an account's speed per session but no speed shared by all of a
    user's sessions or by a whole group: the user and group pages do not offer those, and say
    why and what applies instead. The speeds they do offer are saved and stored."""
    from selenium.webdriver.common.by import By
    from test_web_admin import fill, log_in as admin_log_in
    from test_web_admin import logged_in_as, message, shot, write_admins
    from test_web_admin_domains import present, submit
    from test_web_client import install_site

    port = free_port()
    write_mysql_domain(installation, port, mariadb, database)
    install_site(installation)
    write_admins(installation)
    installation.start()
    port = installation.port(port)
    assert wait_for(lambda: f"FTP server starts listening on port {port}."
                    in installation.logs(f"Domains/{DOMAIN}"), timeout=60)
    assert wait_for(lambda: tables_ready(mariadb, database))
    home = installation.path("home")
    home.mkdir()
    add_user(mariadb, database, "alice", "secret", home)
    mariadb.sql("insert into tulf_mysqltable_group (Domain,Group_Name) values "
                f"({sql_text(DOMAIN)},'staff')", database=database)
    installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"

    browser.set_window_size(*SCREENS[width])
    admin_log_in(browser, installation, "root")
    assert logged_in_as(browser, "root")
    for kind, name, unkept, kept_column in (
            ("user", "alice", ["max_download_account", "max_upload_account"], "MaxDownloadSpeed"),
            ("group", "staff", ["max_download_account", "max_upload_account", "max_download_group",
                                "max_upload_group"], "MaxDownloadSpeed")):
        browser.get(installation.url(f"/{kind}.html?domain={DOMAIN}&name={name}"))
        present(browser, "max_download")
        for key in unkept:
            assert not browser.find_elements(By.ID, key), key
        note = browser.find_element(By.ID, "unkept-speeds")
        assert "keeps its accounts in a MySQL database, which has no place for" in note.text
        assert "Download speed per account" in note.text
        browser.execute_script("document.getElementById('speeds').scrollIntoView({block: 'start'})")
        shot(browser, f"unkept-speeds-{kind}-{width}")
        assert browser.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth")
        fill(browser, "max_download", "50")
        submit(browser, "save")
        assert message(browser, "Saved.").startswith("Saved.")
        table = "tulf_mysqltable_user" if kind == "user" else "tulf_mysqltable_group"
        column = "User_Name" if kind == "user" else "Group_Name"
        assert mariadb.sql(f"select {kept_column} from {table} where Domain={sql_text(DOMAIN)} "
                           f"and {column}={sql_text(name)}", database=database) == [["50"]]


def memberships(mariadb, database):
    return sorted(tuple(row) for row in mariadb.sql(
        "select User_Name, Group_Name from tulf_mysqltable_user_group", database=database))


def rows_of(mariadb, database, name):
    """Every row that names the user, table by table."""
    return {table: sorted(tuple(row) for row in mariadb.sql(
        f"select * from {table} where User_Name={sql_text(name)}", database=database))
        for table in ("tulf_mysqltable_user", "tulf_mysqltable_dir", "tulf_mysqltable_user_group")}


class AdminPages:
    """The administration site over HTTP, signed in as root."""

    def __init__(self, installation):
        jar = http.cookiejar.CookieJar()
        self.opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar))
        self.base = f"http://127.0.0.1:{installation.admin_port}"
        self.post("/login.html", username="root", password="root-secret")
        assert any(cookie.value for cookie in jar), "not signed in"

    def post(self, path, timeout=120, **fields):
        body = urllib.parse.urlencode(fields).encode()
        with self.opener.open(self.base + path, body, timeout=timeout) as answer:
            return answer.read().decode(errors="replace")


def page_message(page):
    found = re.search(r'<p id="message"[^>]*>(.*?)</p>', page, re.S)
    return html.unescape(found.group(1)) if found else None


def add_members(mariadb, database, names, groups, home, password="x"):
    """Users with home as their folder, and groups that all of them are members of."""
    statements = [
        "insert into tulf_mysqltable_user (Domain,User_Name,Password) values " +
        ",".join(f"({sql_text(DOMAIN)},{sql_text(name)},{sql_text(md5(password))})"
                 for name in names),
        "insert into tulf_mysqltable_dir (Domain,User_Name,DirPath,Home_Dir,File_Read,"
        "Directory_List) values " +
        ",".join(f"({sql_text(DOMAIN)},{sql_text(name)},{sql_text(str(home))},1,1,1)"
                 for name in names)]
    if groups:
        statements += [
            "insert into tulf_mysqltable_group (Domain,Group_Name) values " +
            ",".join(f"({sql_text(DOMAIN)},{sql_text(group)})" for group in groups),
            "insert into tulf_mysqltable_user_group values " +
            ",".join(f"({sql_text(DOMAIN)},{sql_text(name)},{sql_text(group)})"
                     for name in names for group in groups)]
    mariadb.sql(";".join(statements), database=database)


def test_a_database_stopped_during_a_group_deletion_leaves_the_daemon_up(installation,
                                                                         own_mariadb):
    """big has 100 members; its deletion on the group page is under way (a trigger holds the
    statement that takes m050 out of it) when the database server stops. The daemon stays up,
    the page says the group was not deleted because the store cannot be reached and names the
    members already out of it, as the log does, and once the server runs again every user has
    its row and folder and logs in."""
    from test_web_admin import write_admins
    from test_web_client import install_site

    database = "tulf_e2e_stopped"
    own_mariadb.sql(f"CREATE DATABASE `{database}`")
    port = free_port()
    write_mysql_domain(installation, port, own_mariadb, database)
    write_admins(installation)
    install_site(installation)
    installation.start()
    port = installation.port(port)
    assert wait_for(lambda: tables_ready(own_mariadb, database), timeout=60)
    home = installation.path("home")
    home.mkdir()
    members = [f"m{number:03}" for number in range(100)]
    add_members(own_mariadb, database, members, ["big"], home)
    own_mariadb.sql_as_root(
        f"use `{database}`; CREATE TRIGGER hold BEFORE DELETE ON tulf_mysqltable_user_group "
        "FOR EACH ROW SET @held = IF(OLD.User_Name = 'm050', SLEEP(60), 0)")
    pages = AdminPages(installation)
    answer = {}

    def delete():
        answer["page"] = pages.post(f"/group.html?domain={DOMAIN}&name=big", action="delete")

    deleting = threading.Thread(target=delete)
    deleting.start()
    assert wait_for(lambda: own_mariadb.sql_as_root(
        "select count(*) from information_schema.processlist where state='User sleep'")
        == [["1"]], timeout=60)
    own_mariadb.pause()
    deleting.join(timeout=120)
    assert pid_alive(installation.pid), "the daemon is gone"
    said = page_message(answer["page"])
    # The page names the members already out of the group, newest first.
    left = ", ".join(reversed(members[:50]))
    assert said == ("Group big was not deleted: the account store cannot be reached. These members "
                    "had left the group before the refusal and could not be put back, so they are "
                    f"out of it now: {left}."), said

    own_mariadb.resume()
    log = f"Domains/{DOMAIN}"
    assert wait_for(lambda: "these keep the change: user 'm049'" in installation.logs(log))
    assert own_mariadb.sql("select count(*) from tulf_mysqltable_user", database=database) \
        == [["100"]]
    folders = own_mariadb.sql("select User_Name, DirPath from tulf_mysqltable_dir",
                              database=database)
    assert sorted((name, path.rstrip("/")) for name, path in folders) == \
        [(name, str(home)) for name in members]
    # The members past the cut keep the group, which still stands.
    held = own_mariadb.sql("select User_Name from tulf_mysqltable_user_group order by 1",
                           database=database)
    assert [row[0] for row in held] == members[50:]
    assert own_mariadb.sql("select Group_Name from tulf_mysqltable_group",
                           database=database) == [["big"]]
    assert wait_for(lambda: ftp_refusal(port, "x", user="m050") == "logged in", timeout=30)


@pytest.mark.parametrize("case", ["group", "user"])
def test_a_deletion_the_database_refuses_in_part_is_taken_back(installation, mariadb, database,
                                                               browser, case):
    """m1 in crew, m2 in crew and web. group: the database refuses to take m2 out of crew once
    m1 is out of it; the deletion of crew is then not made at all: m1 is written back into crew.
    user: the database refuses to delete m2's own row; m2 keeps its folder and its groups. The
    page says what was not deleted."""
    from test_web_admin import log_in, logged_in_as, message, write_admins
    from test_full_disk_accounts import delete_on_page
    from test_web_client import install_site

    port = free_port()
    write_mysql_domain(installation, port, mariadb, database)
    write_admins(installation)
    install_site(installation)
    installation.start()
    assert wait_for(lambda: tables_ready(mariadb, database), timeout=60)
    home = installation.path("home")
    home.mkdir()
    add_members(mariadb, database, ["m1", "m2"], ["crew"], home)
    mariadb.sql(
        f"insert into tulf_mysqltable_group (Domain,Group_Name) values ({sql_text(DOMAIN)},'web');"
        f"insert into tulf_mysqltable_user_group values ({sql_text(DOMAIN)},'m2','web')",
        database=database)
    refused = {"group": ("tulf_mysqltable_user_group",
                         "OLD.User_Name = 'm2' AND OLD.Group_Name = 'crew' AND (SELECT COUNT(*) "
                         "FROM tulf_mysqltable_user_group WHERE User_Name = 'm1' AND "
                         "Group_Name = 'crew') = 0"),
               "user": ("tulf_mysqltable_user", "OLD.User_Name = 'm2'")}[case]
    mariadb.sql_as_root(
        f"use `{database}`;\nDELIMITER //\n"
        f"CREATE TRIGGER refuse_one BEFORE DELETE ON {refused[0]} FOR EACH ROW "
        f"BEGIN IF {refused[1]} THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = "
        "'refused for the test'; END IF; END//\nDELIMITER ;")
    before = memberships(mariadb, database), rows_of(mariadb, database, "m2")
    installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"
    log_in(browser, installation, "root")
    assert logged_in_as(browser, "root")
    delete_on_page(browser, installation, case, {"group": "crew", "user": "m2"}[case])
    said = message(browser, "not deleted")
    assert said == {"group": "Group crew was not deleted; the domain log says why.",
                    "user": "User m2 was not deleted; the domain log says why."}[case], said
    assert (memberships(mariadb, database), rows_of(mariadb, database, "m2")) == before
    assert mariadb.sql("select Group_Name from tulf_mysqltable_group order by Group_Name",
                       database=database) == [["crew"], ["web"]]
    # the domain log is written out each second
    assert wait_for(lambda: "refused for the test" in installation.logs(f"Domains/{DOMAIN}"),
                    timeout=10), installation.logs(f"Domains/{DOMAIN}")


def test_a_text_longer_than_its_column_is_refused_with_its_limit(installation, mariadb, database):
    """A memo past the store's 512 characters is refused on the user page with the field and
    its limit, and nothing is written; one of 512 is stored whole."""
    from test_web_admin import write_admins
    from test_web_client import install_site

    write_mysql_domain(installation, free_port(), mariadb, database)
    write_admins(installation)
    install_site(installation)
    installation.start()
    assert wait_for(lambda: tables_ready(mariadb, database), timeout=60)
    home = installation.path("home")
    home.mkdir()
    pages = AdminPages(installation)
    form = {"username": "writer", "password": "secret", "enable_account": "1", "groups": "",
            "home": str(home), "fileread": "1", "dirlist": "1", "max_download": 0,
            "max_upload": 0, "max_connection": 0, "enable_quota": "", "quota_mb": 0}
    page = pages.post(f"/user.html?domain={DOMAIN}", note_memo="m" * 600, **form)
    said = page_message(page)
    assert said == ("The user could not be stored: the memo has 600 characters; the account "
                    "store takes at most 512."), said
    assert mariadb.sql("select count(*) from tulf_mysqltable_user", database=database) == [["0"]]
    pages.post(f"/user.html?domain={DOMAIN}", note_memo="m" * 512, **form)
    assert mariadb.sql("select NotesMemo from tulf_mysqltable_user", database=database) \
        == [["m" * 512]]


UNREACHABLE = "The password was not changed: the account store cannot be reached."


def password_change_with_the_store_stopped(installation, server, browser, options, add_alice):
    """alice signed in over FTP and on the web client's account page; the database server stops.
    SITE PSWD and the page say the password was not changed, as the store cannot be reached;
    once the server runs again the daemon's stop writes the session's counters and the row keeps
    the old digest, and after the next start the old password logs in and the new one does
    not. options are the domain's store options; add_alice(home) makes her rows and answers a
    reader of a column of her row."""
    from test_ftp_control import write_domain
    from test_web_admin import shot
    from test_web_client import HTTP, install_site, log_in, replaced, wait_until
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions

    ports = {"ftp": free_port(), "http": free_port()}
    write_domain(installation, [(FTP, ports["ftp"]), (HTTP, ports["http"])], options)
    install_site(installation)
    installation.start()
    installation.follow(ports)
    log = f"Domains/{DOMAIN}"
    assert wait_for(lambda: f"HTTP server starts listening on port {ports['http']}."
                    in installation.logs(log), timeout=60)
    home = installation.path("home")
    home.mkdir()
    row_of = add_alice(home)
    installation.url = lambda path: f"http://127.0.0.1:{ports['http']}{path}"

    browser.set_window_size(1280, 800)
    log_in(browser, installation, "old-secret")
    browser.get(installation.url("/account.html"))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "passwordform")))
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", ports["ftp"], timeout=60)
    ftp.login("alice", "old-secret")
    ftp.storbinary("STOR kept.txt", io.BytesIO(b"kept\n"))

    server.pause()
    try:
        ftp.sendcmd("SITE PSWD old-secret new-secret")
        said = "230"
    except ftplib.error_temp as refused:
        said = str(refused)
    assert said == "451 " + UNREACHABLE, said
    for field, text in (("oldpassword", "old-secret"), ("newpassword", "new-secret"),
                        ("confirmpassword", "new-secret")):
        browser.find_element(By.ID, field).send_keys(text)
    form = browser.find_element(By.ID, "passwordform")
    browser.find_element(By.ID, "changepassword").click()
    wait_until(browser, replaced(form), timeout=60)
    notice = wait_until(browser, expected_conditions.visibility_of_element_located(
        (By.ID, "notice")))
    assert notice.text == UNREACHABLE
    shot(browser, "account-password-store-unreachable")

    server.resume()
    ftp.quit()
    # The stop writes the sessions' counters, and nothing else of the record changes with them.
    installation.stop()
    assert row_of("FileUpload") == ["1"], installation.logs(log)
    assert row_of("Password") == [md5("old-secret")]
    installation.start()
    assert wait_for(lambda: f"FTP server starts listening on port {ports['ftp']}."
                    in installation.logs(log), timeout=60)
    assert ftp_refusal(ports["ftp"], "new-secret").startswith("530")
    assert ftp_refusal(ports["ftp"], "old-secret") == "logged in"


def test_a_password_change_with_the_database_stopped_is_refused(installation, own_mariadb,
                                                               browser):
    database = "tulf_e2e_password"
    own_mariadb.sql(f"CREATE DATABASE `{database}`")
    options = {"Userdata_Access_Style": 2, "MYSQL_Address": "127.0.0.1",
               "MYSQL_Port": own_mariadb.port, "MYSQL_Username": own_mariadb.user,
               "MYSQL_Password": own_mariadb.password, "MYSQL_DatabaseName": database}

    def add_alice(home):
        assert wait_for(lambda: tables_ready(own_mariadb, database), timeout=60)
        own_mariadb.sql(
            "insert into tulf_mysqltable_user (Domain,User_Name,Password,CanChangePassword) "
            f"values ({sql_text(DOMAIN)},'alice',{sql_text(md5('old-secret'))},1);"
            "insert into tulf_mysqltable_dir (Domain,User_Name,DirPath,Home_Dir,File_Read,"
            "File_Write,Directory_List) values "
            f"({sql_text(DOMAIN)},'alice',{sql_text(str(home))},1,1,1,1)", database=database)

        def row(column):
            rows = own_mariadb.sql(f"select {column} from tulf_mysqltable_user where "
                                   "User_Name='alice'", database=database)
            return rows[0] if rows else None
        return row

    password_change_with_the_store_stopped(installation, own_mariadb, browser, options,
                                           add_alice)
