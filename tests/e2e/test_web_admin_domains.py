"""The domain, listener, option and event handler pages of the administration site in headless
Chromium: a new domain with an FTP listener that ftplib logs in to, options that reach the
settings files, an event handler that reaches its event file, and a domain administrator who
cannot change another domain. Pages are saved as screenshots when TULF_SCREENSHOTS names a
folder."""

import ftplib
import os
import re
import shutil
import socket
import subprocess
import tempfile
import urllib.error

import pytest

from conftest import DAEMON, free_port, free_port_range, pid_alive, wait_for
from test_ftp_control import DOMAIN
from test_web_admin import ADMINS, OTHER, WIDTHS, check, fill, log_in, logged_in_as, message, message_is, shot, web_admin  # noqa: F401
from test_web_admin_admins import Client
from test_web_client import browser, chromium, press, replaced, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402


def connects(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2):
            return True
    except OSError:
        return False


def present(driver, element_id):
    return wait_until(driver, expected_conditions.presence_of_element_located((By.ID, element_id)))


def submit(driver, button):
    """Presses the button (an id or a locator) and waits for the next page, so nothing of the
    old one is read."""
    page = driver.find_element(By.TAG_NAME, "html")
    press(driver, (By.ID, button) if isinstance(button, str) else button)
    wait_until(driver, replaced(page))


def open_group(driver, field_id):
    """Opens the group of the options page that holds the field."""
    field = driver.find_element(By.ID, field_id)
    group = field.find_element(By.XPATH, "ancestor::details")
    if group.get_attribute("open") is None:
        group.find_element(By.TAG_NAME, "summary").click()
    return field


def set_option(driver, field_id, value):
    field = open_group(driver, field_id)
    field.clear()
    field.send_keys(value)


def element_text(path, element):
    found = re.search(f"<{element}>(.*?)</{element}>", path.read_text(), re.S)
    return found.group(1) if found else None


@pytest.mark.parametrize("width", WIDTHS)
def test_a_new_domain_with_an_ftp_listener_takes_a_login(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    name = f"shop{width}"
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url("/domains.html"))
    present(browser, "domain-form")
    assert [cell.text for cell in browser.find_elements(By.CSS_SELECTOR, "#domain-list .name")] == \
        sorted([DOMAIN, OTHER])

    # A reserved name is refused and leaves nothing behind.
    fill(browser, "name", "_UPLOADLINK")
    submit(browser, "create")
    assert 'may not start with "_"' in message(browser)
    assert not (web_admin.path("Data/_UPLOADLINK") / "settings.xml").exists()

    # The form offers a passive range no other domain uses, and names those in use.
    used = {domain: (int(element_text(web_admin.path(f"Data/{domain}/settings.xml"),
                                      "Min_Passive_Port") or 1024),
                     int(element_text(web_admin.path(f"Data/{domain}/settings.xml"),
                                      "Max_Passive_Port") or 1054))
            for domain in (DOMAIN, OTHER)}
    offered = (int(browser.find_element(By.ID, "passive_low").get_attribute("value")),
               int(browser.find_element(By.ID, "passive_high").get_attribute("value")))
    assert offered[1] - offered[0] == 30
    assert all(offered[1] < low or offered[0] > high for low, high in used.values()), (offered, used)
    hint = browser.find_element(By.ID, "passive-hint").text
    for domain, (low, high) in used.items():
        assert f"{domain} {low}-{high}" in hint, hint

    port = free_port()
    passive = free_port_range(4)
    fill(browser, "name", name)
    fill(browser, "address", "127.0.0.1")
    fill(browser, "ftp_port", str(port))
    fill(browser, "passive_low", str(passive))
    fill(browser, "passive_high", str(passive + 3))
    browser.execute_script("document.getElementById('passive-hint').scrollIntoView({block: 'center'})")
    shot(browser, f"new-domain-{width}")
    submit(browser, "create")
    wait_until(browser, expected_conditions.text_to_be_present_in_element((By.TAG_NAME, "h1"), f"Domain {name}"))
    assert [cell.text for cell in browser.find_elements(By.CSS_SELECTOR, "#listeners .port")] == [str(port)]
    settings = web_admin.path(f"Data/{name}/settings.xml")
    assert (element_text(settings, "Min_Passive_Port"), element_text(settings, "Max_Passive_Port")) \
        == (str(passive), str(passive + 3))
    assert wait_for(lambda: connects(port))
    # The administration log is written once a second.
    assert wait_for(lambda: "administrator 'root' added a domain" in web_admin.logs("Admin"))

    # A second listener: a taken combination is refused, an SFTP port is added.
    Select(browser.find_element(By.ID, "type")).select_by_visible_text("FTP")
    fill(browser, "address", "127.0.0.1")
    fill(browser, "port", str(port))
    submit(browser, "add-listener")
    assert "already" in message(browser)
    sftp_port = free_port()
    Select(browser.find_element(By.ID, "type")).select_by_visible_text("SFTP")
    fill(browser, "address", "127.0.0.1")
    fill(browser, "port", str(sftp_port))
    submit(browser, "add-listener")
    message_is(browser, f"Listener added; it listens on port {sftp_port}.")
    assert sorted(cell.text for cell in browser.find_elements(By.CSS_SELECTOR, "#listeners .port")) == \
        sorted([str(port), str(sftp_port)])
    shot(browser, f"domain-{width}")

    # An account of the new domain, then a login over FTP.
    submit(browser, "users")
    submit(browser, "add-user")
    present(browser, "user-form")
    home = web_admin.path(f"home-{width}")
    home.mkdir()
    fill(browser, "username", "dora")
    fill(browser, "password", "dora-secret")
    fill(browser, "home", str(home))
    submit(browser, "save")
    wait_until(browser, expected_conditions.text_to_be_present_in_element((By.TAG_NAME, "h1"), "User dora"))
    (home / "hello.txt").write_text("hello\n")
    with ftplib.FTP() as client:
        client.connect("127.0.0.1", port, timeout=20)
        assert client.login("dora", "dora-secret").startswith("230")
        assert client.pwd() == "/"
        # Its listings go through a port of the range the form gave it.
        _, data_port = client.makepasv()
        assert passive <= data_port <= passive + 3, data_port
        assert client.nlst() == ["hello.txt"]

    # Stopped, the listener closes; deleted, the domain's directory goes.
    browser.get(web_admin.url(f"/domain.html?domain={name}"))
    accept = "window.confirm = () => true"  # the stop and the deletion ask first
    browser.execute_script(accept)
    submit(browser, "stop")
    assert "Domain stopped." in message(browser)
    assert wait_for(lambda: not connects(port))
    assert element_text(web_admin.path(f"Data/{name}/settings.xml"), "Enable_Domain") == "0"
    submit(browser, "start")
    assert "Domain started." in message(browser)
    assert wait_for(lambda: connects(port))
    browser.execute_script(accept)
    submit(browser, "delete")
    assert "Tick the box" in message(browser)
    check(browser, "confirm", True)
    browser.execute_script(accept)
    submit(browser, "delete")
    present(browser, "domain-list")
    message_is(browser, f"Domain {name} deleted, with its accounts and settings; users' files stay on the server.")
    assert name not in [cell.text for cell in browser.find_elements(By.CSS_SELECTOR, "#domain-list .name")]
    assert not web_admin.path(f"Data/{name}").exists()
    shot(browser, f"domains-{width}")
    # A name in the address that is still a domain is not called deleted.
    browser.get(web_admin.url(f"/domains.html?deleted={DOMAIN}"))
    present(browser, "domain-list")
    assert not browser.find_elements(By.ID, "message")

    browser.get(web_admin.url("/main.html"))
    assert [link.text for link in browser.find_elements(By.CSS_SELECTOR, "#domains a.name")] == \
        sorted([DOMAIN, OTHER])
    shot(browser, f"dashboard-list-{width}")


@pytest.mark.parametrize("width", WIDTHS)
def test_changed_options_reach_the_settings_files(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")

    domain_settings = web_admin.path(f"Data/{DOMAIN}/settings.xml")
    browser.get(web_admin.url(f"/options.html?domain={DOMAIN}"))
    present(browser, "options-form")
    set_option(browser, "o0", "7")
    set_option(browser, "o158", "HTTPS://Files.Example/Links")
    submit(browser, "save")
    message_is(browser, 'Saved. The server adjusted Address of web links to "https://files.example/links/".')
    shot(browser, f"domain-options-{width}")
    assert element_text(domain_settings, "Domain_Max_Session") == "7"
    assert element_text(domain_settings, "Weblink_URL") == "https://files.example/links/"
    assert open_group(browser, "o0").get_attribute("value") == "7"

    # A number past what the server holds is refused, alike every time, with the largest value
    # it takes (the browser's own check is off, as in a browser that has none).
    set_option(browser, "o2", "100")
    submit(browser, "save")
    message_is(browser, "Saved.")
    for typed in ("9" * 20, "4294967295", "4294967295", "2147483648", "-1"):
        browser.execute_script("document.getElementById('options-form').noValidate = true")
        set_option(browser, "o2", typed)
        submit(browser, "save")
        message_is(browser, "Download speed per session must be a whole number from 0 to 2147483647.")
        assert element_text(domain_settings, "Per_Session_Max_Download_Speed") == "100", typed
    shot(browser, f"domain-options-refused-{width}")
    set_option(browser, "o2", "100")

    # A password reads back only as set.
    set_option(browser, "o113", "bind-secret")
    submit(browser, "save")
    message_is(browser, "Saved.")
    assert element_text(domain_settings, "LDAP_BindPass") == "bind-secret"
    assert "bind-secret" not in browser.page_source
    assert open_group(browser, "o113").get_attribute("placeholder").startswith("set")

    browser.get(web_admin.url("/options.html"))
    present(browser, "options-form")
    set_option(browser, "o13", "5")
    submit(browser, "save")
    message_is(browser, "Saved.")
    assert element_text(web_admin.path("Data/settings.xml"), "MaxThreadPool") == "5"
    shot(browser, f"server-options-{width}")

    # The site's certificate is taken only when it loads.
    admin_settings = web_admin.path("Data/_ADMINISTRATOR/settings.xml")
    before = admin_settings.read_text()
    submit(browser, "admin-options")
    present(browser, "options-form")
    # A page left open while the record went away still offers it.
    field = open_group(browser, "o2")
    browser.execute_script("const gone = document.createElement('option');"
                           " gone.value = gone.text = 'no-such-certificate'; arguments[0].append(gone);", field)
    Select(field).select_by_visible_text("no-such-certificate")
    submit(browser, "save")
    assert message(browser, "did not take") == ("The server did not take these values, and kept the"
                                                " stored ones: TLS certificate of the site.")
    assert admin_settings.read_text() == before
    shot(browser, f"admin-options-{width}")


def test_an_event_handler_reaches_the_event_file(web_admin, browser):
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url(f"/domain.html?domain={DOMAIN}"))
    submit(browser, "events")
    present(browser, "event-list")
    browser.find_element(By.CSS_SELECTOR, "#event-list a.name").click()
    present(browser, "event-form")
    check(browser, "logfile", True)
    fill(browser, "log_name", "logins.log")
    fill(browser, "log_text", "%Name came in")
    submit(browser, "save")
    message_is(browser, "Saved.")
    shot(browser, "event-handler")
    events = web_admin.path(f"Data/{DOMAIN}/ftpevents.xml")
    assert wait_for(lambda: events.exists() and "%Name came in" in events.read_text())
    browser.get(web_admin.url(f"/events.html?domain={DOMAIN}"))
    assert "log line" in browser.find_element(By.ID, "event-list").text


def test_a_domain_administrator_cannot_change_another_domain(web_admin, browser):
    settings = web_admin.path(f"Data/{DOMAIN}/settings.xml")
    before = settings.read_text()
    log_in(browser, web_admin, "keeper")
    assert logged_in_as(browser, "keeper")
    browser.get(web_admin.url("/domains.html"))
    present(browser, "domain-list")
    assert [cell.text for cell in browser.find_elements(By.CSS_SELECTOR, "#domain-list .name")] == [OTHER]
    assert not browser.find_elements(By.ID, "domain-form")

    for page in (f"/domain.html?domain={DOMAIN}", f"/options.html?domain={DOMAIN}",
                 f"/events.html?domain={DOMAIN}", "/options.html"):
        browser.get(web_admin.url(page))
        assert "may not" in message(browser), page

    # Forms sent anyway change nothing: the domain keeps running and its options stay.
    for page, form in ((f"/domain.html?domain={DOMAIN}", "action=stop&mode=0"),
                       (f"/options.html?domain={DOMAIN}", "action=save&o0=9"),
                       (f"/domain.html?domain={DOMAIN}", "action=delete&confirm=1")):
        browser.execute_script(
            "await fetch(arguments[0], {method: 'POST', body: arguments[1],"
            " headers: {'Content-Type': 'application/x-www-form-urlencoded'}});", page, form)
    assert connects(web_admin.ftp_port)
    assert settings.read_text() == before
    assert web_admin.path(f"Data/{DOMAIN}").is_dir()

    # Its own domain it sees, but the options it may not change are shown as such.
    browser.get(web_admin.url(f"/options.html?domain={OTHER}"))
    present(browser, "options-form")
    assert "may not change" in browser.find_element(By.TAG_NAME, "main").text
    assert not browser.find_elements(By.ID, "save")


def strace_traces():
    """Whether strace is there and may trace a child here (a container may forbid it)."""
    if not shutil.which("strace"):
        return False
    return subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "true"], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=30).returncode == 0


def start_killed_at(installation, path):
    """Starts the daemon under strace, which kills it with SIGKILL at its first system call that
    names the file: a kill -9 at a known step of the work. Answers the daemon's pid."""
    logged = installation.log_sizes()
    with tempfile.TemporaryFile(mode="w+") as output:
        subprocess.run(["strace", "-D", "-f", "-qq", "-o", "/dev/null", "-e", "trace=%file", "-P", str(path),
                        "-e", "inject=%file:signal=KILL:when=1", str(DAEMON)],
                       cwd=installation.root, stdout=output, stderr=subprocess.STDOUT, timeout=60, check=True)
    # Kept, so that the fixture stops it should the test end before the kill.
    installation.pid = pid = wait_for(installation.read_pid)
    assert pid
    assert wait_for(lambda: "Tulm FTP Server started." in installation.logs_since(logged), timeout=60)
    listening = f"Administration server starts listening on port {installation.admin_port}."
    assert wait_for(lambda: listening in installation.logs_since(logged), timeout=60)
    return pid


def create_domain(installation, name, port):
    client = Client(installation)
    client.log_in("root", ADMINS["root"][0])
    return client.request("/domains.html", {"action": "create", "name": name, "address": "127.0.0.1",
                                            "ftp_port": str(port)}, client.own_origin())


# A kill -9 at the first touch of each file a new domain writes.
CUT_AT = ["portlistener.xml", "settings.xml"]


@pytest.mark.skipif(not strace_traces(), reason="strace kills the daemon at a chosen step")
@pytest.mark.parametrize("cut_at", CUT_AT)
def test_a_domain_cut_off_while_it_is_made_is_absent_or_whole_after_the_start(web_admin, cut_at):
    web_admin.stop()
    port = free_port()
    folder = web_admin.path("Data/shop")
    pid = start_killed_at(web_admin, os.path.realpath(folder / cut_at))
    with pytest.raises((urllib.error.URLError, ConnectionError)):
        create_domain(web_admin, "shop", port)
    assert wait_for(lambda: not pid_alive(pid))

    # Started again, the domain is either not there at all or there with its listener.
    web_admin.start()
    listed = (folder / "settings.xml").is_file()
    if listed:
        assert wait_for(lambda: connects(port)), "the domain runs without its port"
    assert "has no listener file" not in web_admin.logs("System")

    # Made again with the same port, it is made, whatever the cut left in its folder.
    if not listed:
        answer = create_domain(web_admin, "shop", port)
        assert "Domain shop" in answer, answer[:2000]
    assert wait_for(lambda: connects(port))
    assert "<Port>%d</Port>" % port in (folder / "portlistener.xml").read_text()
