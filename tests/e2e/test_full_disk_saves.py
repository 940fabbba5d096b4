"""Saves of the administration site onto a full disk: the installation's Data folder is a small
tmpfs filled to the last byte. Every page that writes a settings, list or account file says
the change could not be stored and why, keeps what was typed, and the file is left as it was;
the running server keeps acting on what its files hold. Keys and certificates made while their
own folders are full leave no file behind, and their names can be made once there is room.
Where this machine cannot mount a tmpfs the tests are skipped."""

import os
import shutil
import subprocess

import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_web_admin import check, fill, log_in, logged_in_as, message, message_is, shot, web_admin, write_admins  # noqa: F401
from test_web_admin_domains import open_group, present, submit
from test_web_client import browser, chromium, install_site  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

DISK = 1024 * 1024
FULL = "could not be stored: the disk is full."
WIDTHS = {"desktop": (1280, 800), "phone": (390, 844)}


def fill_disk(folder):
    """Writes a file until the disk takes no more byte."""
    with open(folder / "filler", "wb", buffering=0) as filler:
        block = b"\0" * 65536
        while block:
            try:
                filler.write(block)
            except OSError:
                block = block[:len(block) // 2]


@pytest.fixture
def full_data(installation, tmp_path):
    data = installation.path("Data")
    aside = installation.path("Data.before")
    data.rename(aside)
    data.mkdir()
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK},mode=0755", "tmpfs",
                              str(data)], capture_output=True, text=True)
    if mounted.returncode != 0:
        data.rmdir()
        aside.rename(data)
        pytest.skip(f"no tmpfs can be mounted here: {mounted.stderr.strip()}")
    try:
        shutil.copytree(aside, data, dirs_exist_ok=True)
        shutil.rmtree(aside)
        installation.ftp_port = free_port()
        write_domain(installation, [(FTP, installation.ftp_port)], {})
        home = installation.path("home")
        home.mkdir()
        write_user(installation, "alice", "alice-secret", home, "RL")
        write_admins(installation)
        install_site(installation)
        installation.start()
        installation.ftp_port = installation.port(installation.ftp_port)
        listening = f"Administration server starts listening on port {installation.admin_port}."
        assert wait_for(lambda: listening in installation.logs("Admin")
                        or listening in installation.logs("System"))
        installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"
        installation.data = data
        yield installation
    finally:
        installation.stop()
        subprocess.run(["umount", "-l", str(data)], capture_output=True)


def mount_small_tmpfs(folder):
    """Mounts a small tmpfs on the folder; skips the test where that cannot be done."""
    mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={DISK},mode=0700", "tmpfs",
                              str(folder)], capture_output=True, text=True)
    if mounted.returncode != 0:
        pytest.skip(f"no tmpfs can be mounted here: {mounted.stderr.strip()}")


@pytest.fixture
def record_folders(web_admin):
    """The folders the pages make keys and certificates in, each a small tmpfs of its own."""
    folders = {}
    try:
        for name in ("keys", "certificates"):
            folder = web_admin.path(name)
            folder.mkdir(mode=0o700)
            mount_small_tmpfs(folder)
            folders[name] = folder
        yield folders
    finally:
        for folder in folders.values():
            subprocess.run(["umount", "-l", str(folder)], capture_output=True)


def files_of(data):
    """Every file of the Data folder but the filler, with its bytes."""
    return {str(path.relative_to(data)): path.read_bytes() for path in sorted(data.rglob("*"))
            if path.is_file() and path.name != "filler"}


def value(driver, field):
    return driver.find_element(By.ID, field).get_attribute("value")


# Each save path: what the person does on the page, then the fields that must still show what
# was typed. Values are chosen so that each is a change.
def domain_option(driver, site):
    driver.get(site.url(f"/options.html?domain={DOMAIN}"))
    present(driver, "options-form")
    field = open_group(driver, "o89")
    field.clear()
    field.send_keys("17")
    submit(driver, "save")
    return {"o89": "17"}


def passive_range(driver, site):
    driver.get(site.url(f"/options.html?domain={DOMAIN}"))
    present(driver, "options-form")
    for field_id, text in (("o14", "40000"), ("o15", "40009")):
        field = open_group(driver, field_id)
        field.clear()
        field.send_keys(text)
    submit(driver, "save")
    return {"o14": "40000", "o15": "40009"}


def server_option(driver, site):
    driver.get(site.url("/options.html?scope=server"))
    present(driver, "options-form")
    field = open_group(driver, "o10")
    field.clear()
    field.send_keys("5000")
    submit(driver, "save")
    return {"o10": "5000"}


def admin_option(driver, site):
    driver.get(site.url("/options.html?scope=admin"))
    present(driver, "options-form")
    field = open_group(driver, "o5")
    field.clear()
    field.send_keys("4096")
    submit(driver, "save")
    return {"o5": "4096"}


def site_move(driver, site):
    driver.get(site.url("/options.html?scope=admin"))
    present(driver, "site-form")
    fill(driver, "site_port", str(site.spare_port))
    submit(driver, "move")
    return {"site_port": str(site.spare_port)}


def domain_list(list_id, text):
    def act(driver, site):
        driver.get(site.url(f"/lists.html?domain={DOMAIN}"))
        present(driver, list_id)
        fill(driver, list_id, text)
        submit(driver, f"save-{list_id}")
        return {list_id: text}
    return act


def transfer_limits(driver, site):
    driver.get(site.url(f"/lists.html?domain={DOMAIN}"))
    present(driver, "limits")
    fill(driver, "max_upload_size_daily", "77")
    submit(driver, "save-limits")
    return {"max_upload_size_daily": "77"}


def server_rules(driver, site):
    driver.get(site.url("/masks.html"))
    present(driver, "rules-form")
    fill(driver, "addresses", "deny 10.0.0.0/8 office")
    submit(driver, "save")
    return {"addresses": "deny 10.0.0.0/8 office"}


def mail_server(driver, site):
    driver.get(site.url("/mailservers.html"))
    present(driver, "server-form")
    fill(driver, "name", "relay")
    fill(driver, "smtp_server", "mail.example")
    submit(driver, "save")
    return {"name": "relay", "smtp_server": "mail.example"}


def gateway(driver, site):
    driver.get(site.url("/gateways.html"))
    present(driver, "gateway-form")
    fill(driver, "host", "gw.example")
    fill(driver, "port", "9000")
    fill(driver, "description", "relay")
    # A disabled gateway is stored without a trial login there.
    check(driver, "enable", False)
    submit(driver, "save")
    return {"host": "gw.example", "port": "9000", "description": "relay"}


def certificate(driver, site):
    driver.get(site.url("/certificates.html"))
    present(driver, "create-form")
    fill(driver, "create-name", "made")
    fill(driver, "common_name", "files.example")
    submit(driver, "create")
    return {}


def certificate_removed(driver, site):
    driver.get(site.url("/certificates.html"))
    present(driver, "certificates")
    driver.execute_script("window.confirm = () => true")
    submit(driver, (By.CSS_SELECTOR, 'button[aria-label="Remove tulf_default_ssl"]'))
    return {}


def ssh_key(driver, site):
    driver.get(site.url("/sshkeys.html"))
    present(driver, "create-form")
    fill(driver, "create-name", "madekey")
    submit(driver, "create")
    return {}


def event_handler(driver, site):
    driver.get(site.url(f"/events.html?domain={DOMAIN}&kind=ftp&index=0"))
    present(driver, "event-form")
    check(driver, "execute", True)
    fill(driver, "program", "/bin/true")
    submit(driver, "save")
    return {"program": "/bin/true"}


def task(driver, site):
    driver.get(site.url("/task.html"))
    present(driver, "task-form")
    fill(driver, "taskname", "nightly")
    driver.execute_script("arguments[0].value = '2027-03-01'", driver.find_element(By.ID, "datefrom"))
    fill(driver, "script", "c_AddSystemLog('nightly')")
    submit(driver, "save")
    return {"taskname": "nightly", "script": "c_AddSystemLog('nightly')"}


def administrator(driver, site):
    driver.get(site.url("/admins.html"))
    present(driver, "admin-form")
    fill(driver, "name", "newbie")
    fill(driver, "password", "newbie-secret")
    fill(driver, "confirm", "newbie-secret")
    fill(driver, "mydirectory", "/srv/team")
    submit(driver, "save")
    return {"name": "newbie", "mydirectory": "/srv/team"}


def administrator_deleted(driver, site):
    driver.get(site.url("/admins.html"))
    present(driver, "admins")
    driver.execute_script("window.confirm = () => true")
    submit(driver, (By.CSS_SELECTOR, 'button[aria-label="Delete viewer"]'))
    return {}


def listener(driver, site):
    driver.get(site.url(f"/domain.html?domain={DOMAIN}"))
    present(driver, "listener-form")
    Select(driver.find_element(By.ID, "type")).select_by_visible_text("SFTP")
    fill(driver, "port", str(site.spare_port))
    submit(driver, "add-listener")
    return {"port": str(site.spare_port)}


def listener_removed(driver, site):
    driver.get(site.url(f"/domain.html?domain={DOMAIN}"))
    present(driver, "listeners")
    driver.execute_script("window.confirm = () => true")
    submit(driver, (By.CSS_SELECTOR, f'button[aria-label="Remove the listener on port {site.ftp_port}"]'))
    return {}


def domain_stopped(driver, site):
    driver.get(site.url(f"/domain.html?domain={DOMAIN}"))
    present(driver, "stop")
    driver.execute_script("window.confirm = () => true")
    submit(driver, "stop")
    return {}


def new_domain(driver, site):
    driver.get(site.url("/domains.html"))
    present(driver, "domain-form")
    fill(driver, "name", "shop")
    submit(driver, "create")
    return {"name": "shop"}


def user(driver, site):
    driver.get(site.url(f"/user.html?domain={DOMAIN}"))
    present(driver, "user-form")
    fill(driver, "username", "bob")
    fill(driver, "password", "bob-secret")
    submit(driver, "save")
    return {"username": "bob"}


SAVES = [
    ("domain option", domain_option),
    ("passive range", passive_range),
    ("server option", server_option),
    ("administration site option", admin_option),
    # The site stays where its file says: the pages after this one are asked for there.
    ("site moved", site_move),
    ("domain address rules", domain_list("rules", "refuse 10.0.0.0/8 office")),
    ("domain white list", domain_list("white", "192.168.1.* backups")),
    ("domain file masks", domain_list("masks", "refuse *.exe")),
    ("SFV folders", domain_list("sfv", "/srv/releases")),
    ("site address rules", domain_list("admin-rules", "allow 127.0.0.1")),
    ("transfer limits", transfer_limits),
    ("server rules", server_rules),
    ("mail server", mail_server),
    ("gateway", gateway),
    ("certificate", certificate),
    ("certificate removed", certificate_removed),
    ("SSH key", ssh_key),
    ("event handler", event_handler),
    ("task", task),
    ("administrator", administrator),
    ("administrator deleted", administrator_deleted),
    ("listener", listener),
    ("listener removed", listener_removed),
    ("domain", new_domain),
    ("user", user),
    # Last: the domain stays stopped until it is started again below.
    ("domain stopped", domain_stopped),
]


def test_every_save_says_it_could_not_be_stored(full_data, browser):
    browser.set_window_size(*WIDTHS["desktop"])
    log_in(browser, full_data, "root")
    assert logged_in_as(browser, "root")
    full_data.spare_port = free_port()
    fill_disk(full_data.data)
    before = files_of(full_data.data)
    problems = []
    for name, act in SAVES:
        typed = act(browser, full_data)
        said = message(browser)
        if FULL not in said:
            problems.append(f"{name}: the page said {said!r}")
        for field, text in typed.items():
            found = browser.find_elements(By.ID, field)
            shown = found[0].get_attribute("value").replace("\r\n", "\n") if found else None
            if shown != text:
                problems.append(f"{name}: {field} shows {shown!r}, not what was typed")
        if files_of(full_data.data) != before:
            problems.append(f"{name}: a settings file changed")
    assert not problems, "\n".join(problems)

    browser.get(full_data.url(f"/domain.html?domain={DOMAIN}"))
    submit(browser, "start")
    assert message(browser, "started") == "Domain started."

    # What the pages show afterwards is what the files hold, and the server acts on it.
    browser.get(full_data.url(f"/options.html?domain={DOMAIN}"))
    present(browser, "options-form")
    assert value(browser, "o89") != "17"
    for page, name in (("/admins.html", "newbie"), ("/gateways.html", "gw.example"),
                       ("/mailservers.html", "relay"), ("/tasks.html", "nightly"),
                       ("/certificates.html", "made"), ("/domains.html", "shop")):
        browser.get(full_data.url(page))
        shown = browser.find_element(By.TAG_NAME, "main").text
        assert name not in shown.split(), (page, shown)
    browser.get(full_data.url("/certificates.html"))
    assert browser.find_elements(By.CSS_SELECTOR, 'button[aria-label="Remove tulf_default_ssl"]')
    # The files made for records that could not be stored are gone again: the names stay free.
    assert not list(full_data.path("keys").glob("madekey*"))
    assert not list(full_data.path("certificates").glob("made.*"))
    browser.get(full_data.url("/logout.html"))
    log_in(browser, full_data, "viewer")
    assert logged_in_as(browser, "viewer")
    listeners = subprocess.run(["curl", "-s", "--max-time", "10", "--user", "alice:alice-secret",
                                f"ftp://127.0.0.1:{full_data.ftp_port}/"], capture_output=True)
    assert listeners.returncode == 0, listeners


@pytest.mark.parametrize("width", WIDTHS)
def test_the_options_page_keeps_a_change_it_could_not_store(full_data, browser, width):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, full_data, "root")
    assert logged_in_as(browser, "root")
    fill_disk(full_data.data)
    settings = full_data.path(f"Data/{DOMAIN}/settings.xml").read_bytes()
    browser.get(full_data.url(f"/options.html?domain={DOMAIN}"))
    present(browser, "options-form")
    field = open_group(browser, "o89")
    field.clear()
    field.send_keys("17")
    submit(browser, "save")
    said = message(browser)
    assert said.startswith("The options could not be stored: the disk is full."), said
    assert "Saved" not in said
    assert value(browser, "o89") == "17"
    assert browser.find_element(By.ID, "o89").is_displayed()
    shot(browser, f"options-full-disk-{width}")
    assert full_data.path(f"Data/{DOMAIN}/settings.xml").read_bytes() == settings

    # With room again the same save goes through.
    os.remove(full_data.data / "filler")
    submit(browser, "save")
    assert message(browser, "Saved.") == "Saved."
    assert b"<Command_Timeout_Min>17</Command_Timeout_Min>" in \
        full_data.path(f"Data/{DOMAIN}/settings.xml").read_bytes()


# Made on its page: the page, the folder it writes in, the fields of the form, the files made,
# the table listing them, and a file that an older version left on a full disk.
MADE = {
    "key": ("/sshkeys.html", "keys", {"create-name": "k1"}, ["k1"], "keys", "k1"),
    "certificate": ("/certificates.html", "certificates",
                    {"create-name": "c1", "common_name": "files.example"},
                    ["c1.crt", "c1.key", "c1.csr"], "certificates", "c1.csr"),
}


def listed(driver, table, name):
    return driver.find_elements(
        By.XPATH, f"//table[@id='{table}']/tbody/tr[td[1][starts-with(normalize-space(.), '{name}')]]")


@pytest.mark.parametrize("kind", MADE)
def test_a_key_or_certificate_made_on_a_full_disk_leaves_its_name_free(web_admin, record_folders, browser,
                                                                       kind):
    page, folder_name, fields, files, table, leftover = MADE[kind]
    name = fields["create-name"]
    folder = record_folders[folder_name]
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    fill_disk(folder)
    for width, size in WIDTHS.items():
        browser.set_window_size(*size)
        browser.get(web_admin.url(page))
        present(browser, "create-form")
        for field, text in fields.items():
            fill(browser, field, text)
        submit(browser, "create")
        said = message(browser)
        assert FULL in said and said.endswith("Nothing was changed."), said
        assert value(browser, "create-name") == name
        assert not listed(browser, table, name)
        assert sorted(path.name for path in folder.iterdir()) == ["filler"]
        shot(browser, f"{kind}-full-disk-{width}")

    # With room again the name is made, also over the empty file an older version left.
    (folder / leftover).write_bytes(b"")
    os.remove(folder / "filler")
    browser.get(web_admin.url(page))
    present(browser, "create-form")
    for field, text in fields.items():
        fill(browser, field, text)
    submit(browser, "create")
    message_is(browser, f"{'Key' if kind == 'key' else 'Certificate'} {name} made and registered.")
    assert listed(browser, table, name)
    assert all((folder / file).stat().st_size > 0 for file in files)
