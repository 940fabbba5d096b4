"""The administration site refuses what it cannot keep, and keeps a domain administrator in its
own folder, in headless Chromium against the running daemon: bad names, numbers and homes each
get their message and nothing is stored; a domain administrator cannot give a user a home
outside its own folder or in the installation (the way to the administrators' file and the
pages); listeners that would clash are refused, and a port that did not open shows. Screenshots
are kept when TULF_SCREENSHOTS names a folder."""

import ftplib
import hashlib
import json
import socket

import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_web_admin import WIDTHS, fill, message, shot
from test_web_admin_domains import present, submit
from test_web_client import browser, chromium, install_site, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402

OTHER = "otherdomain"
PASSWORDS = {"root": "root-secret", "keeper": "keeper-secret", "bare": "bare-secret"}


def write_admins(installation, own_folder):
    rows = "".join(
        f"<ADMIN><Admin_Name>{name}</Admin_Name>"
        f"<Password>{hashlib.sha256(PASSWORDS[name].encode()).hexdigest()}</Password><Type>0</Type>"
        f"<Readonly>0</Readonly><IsDomainAdmin>{int(name != 'root')}</IsDomainAdmin>"
        f"<DomainList>{'' if name == 'root' else DOMAIN}</DomainList>"
        f"<MyDirectory>{own_folder if name == 'keeper' else ''}</MyDirectory></ADMIN>"
        for name in PASSWORDS)
    installation.path("Data/_ADMINISTRATOR/admins.xml").write_text(
        '<?xml version="1.0" ?>\n<ADMIN_ACCOUNTS Description="Tulm FTP Server Admin Accounts">'
        f"{rows}</ADMIN_ACCOUNTS>\n")


@pytest.fixture
def site(installation):
    """The domain with alice and an FTP port; a second domain whose only listener's port is
    held by another program, so it runs without listening; root, keeper (a domain
    administrator with its own folder) and bare (one without)."""
    ftp_port = free_port()
    write_domain(installation, [(FTP, ftp_port)], {})
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen()
    other = installation.path(f"Data/{OTHER}")
    other.mkdir(parents=True)
    (other / "settings.xml").write_text('<?xml version="1.0" ?>\n<DOMAIN_OPTION></DOMAIN_OPTION>\n')
    (other / "portlistener.xml").write_text(
        '<?xml version="1.0" ?>\n<PORT_LISTENER><Port_Listener_List><Type>1</Type>'
        f"<Ip_Address>127.0.0.1</Ip_Address><Port>{holder.getsockname()[1]}</Port>"
        "<GatewayHost></GatewayHost><GatewayPort>0</GatewayPort></Port_Listener_List>"
        "</PORT_LISTENER>\n")
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "alice", "alice-secret", home, "RL")
    own = installation.path("areas/keeper")
    own.mkdir(parents=True)
    write_admins(installation, own)
    install_site(installation)
    installation.start()
    ftp_port = installation.port(ftp_port)
    listening = f"Administration server starts listening on port {installation.admin_port}."
    assert wait_for(lambda: listening in installation.logs("Admin")
                    or listening in installation.logs("System"))
    installation.ftp_port = ftp_port
    installation.held_port = holder.getsockname()[1]
    installation.own = own
    installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"
    yield installation
    holder.close()


def sign_in(driver, site, name):
    driver.get(site.url("/logout.html"))
    driver.get(site.url("/login.html"))
    present(driver, "username").send_keys(name)
    driver.find_element(By.ID, "password").send_keys(PASSWORDS[name])
    submit(driver, "login")
    assert driver.find_element(By.ID, "admin").text == name


def post_from_page(driver, path, fields):
    """Sends the form as the page's own script would (same origin, the session's cookie) and
    shows the answer as the page, so values a form field cannot hold reach the server."""
    driver.execute_async_script(
        """const [path, fields, done] = arguments;
        fetch(path, {method: 'POST', body: new URLSearchParams(fields)})
          .then(r => r.text()).then(html => { document.open(); document.write(html);
                                             document.close(); done(); });""",
        path, fields)
    return driver.find_element(By.ID, "message").text


def new_user(driver, site, name, home="", extra=None):
    driver.get(site.url(f"/user.html?domain={DOMAIN}"))
    present(driver, "user-form")
    fill(driver, "username", name)
    fill(driver, "password", "a-secret")
    fill(driver, "home", home)
    for field, value in (extra or {}).items():
        fill(driver, field, value)
    submit(driver, "save")


def stored_users(site):
    return sorted(p.stem for p in site.path(f"Data/{DOMAIN}/users").glob("*.xml"))


def stored_groups(site):
    folder = site.path(f"Data/{DOMAIN}/groups")
    return sorted(p.stem for p in folder.glob("*.xml")) if folder.exists() else []


def ftp_login(site, name, password):
    with ftplib.FTP() as client:
        client.connect("127.0.0.1", site.ftp_port, timeout=20)
        try:
            return client.login(name, password)
        except ftplib.error_perm as error:
            return str(error)


@pytest.mark.parametrize("width", WIDTHS)
def test_bad_input_gets_its_message_and_nothing_is_saved(site, browser, width):
    browser.set_window_size(*WIDTHS[width])
    sign_in(browser, site, "root")
    install = str(site.root)
    user_cases = [
        ("long-name", "x" * 300, "", {}, "at most 64 bytes"),
        ("dot-dot", "..", "", {}, "cannot be a user name"),
        ("dot", ".", "", {}, "cannot be a user name"),
        ("relative-home", "bob", "../..", {}, "not an absolute path"),
        ("installation-home", "bob", install, {}, "is or contains the server's installation folder"),
        ("accounts-home", "bob", install + "/Data", {}, "inside the server's own 'Data' folder"),
        ("huge-quota", "bob", "", {"quota_mb": "1e18"}, "The quota can be at most"),
    ]
    for case, name, home, extra, expected in user_cases:
        new_user(browser, site, name, home, extra)
        assert expected in message(browser), case
        shot(browser, f"refused-{case}-{width}")
    # Line breaks and tabs cannot be typed into the field, nor a group the domain lacks be
    # ticked; the page's own request carries them.
    for case, fields, expected in (
            ("line-feed", {"username": "new\nline"}, "control characters"),
            ("return", {"username": "new\rline"}, "control characters"),
            ("tab", {"username": "new\tline"}, "control characters"),
            ("unknown-group", {"username": "bob", "group_count": "1", "group_1": "nogroup"},
             "There is no group 'nogroup'")):
        text = post_from_page(browser, f"/user.html?domain={DOMAIN}", {"password": "x", "home": "", **fields})
        assert expected in text, case
    shot(browser, f"refused-line-feed-{width}")

    group_cases = [
        ("quote", 'g"x', "", "may not hold any of these characters"),
        ("brackets", "<g>", "", "may not hold any of these characters"),
        ("parent-step", "../g", "", "may not hold any of these characters"),
        ("unknown-member", "team", "alice, ghost", "There is no user 'ghost'"),
    ]
    for case, name, members, expected in group_cases:
        browser.get(site.url(f"/group.html?domain={DOMAIN}"))
        present(browser, "group-form")
        fill(browser, "groupname", name)
        fill(browser, "members", members)
        submit(browser, "save")
        assert expected in message(browser), case
        shot(browser, f"refused-group-{case}-{width}")

    assert stored_users(site) == ["alice"]
    assert stored_groups(site) == []
    assert "added or modified" not in site.logs("Admin")

    # A home that is not there yet is saved, with a warning that the login waits for it.
    new_user(browser, site, f"carol{width}", install + f"/not-yet-{width}")
    assert "does not exist" in message(browser)
    shot(browser, f"missing-home-{width}")
    assert f"carol{width}" in stored_users(site)


@pytest.mark.parametrize("width", WIDTHS)
def test_a_domain_administrator_stays_in_its_own_folder(site, browser, width):
    browser.set_window_size(*WIDTHS[width])
    sign_in(browser, site, "keeper")
    for case, home, expected in (
            ("outside", "/etc", "lies outside your own folder"),
            ("root", "/", "is or contains the server's installation folder"),
            ("installation", str(site.root), "is or contains the server's installation folder"),
            ("pages", str(site.path("webadmin/pages")), "inside the server's own 'webadmin' folder"),
            ("stepping-out", str(site.own) + "/../other", "lies outside your own folder")):
        new_user(browser, site, "mallory", home)
        assert expected in message(browser), case
        shot(browser, f"keeper-refused-{case}-{width}")
    assert stored_users(site) == ["alice"]

    home = site.own / f"dora-{width}"
    home.mkdir()
    new_user(browser, site, f"dora{width}", str(home))
    wait_until(browser, expected_conditions.text_to_be_present_in_element(
        (By.TAG_NAME, "h1"), f"User dora{width}"))
    assert ftp_login(site, f"dora{width}", "a-secret").startswith("230")

    sign_in(browser, site, "bare")
    new_user(browser, site, "erin", str(site.own / "erin"))
    assert "has no own folder" in message(browser)
    shot(browser, f"bare-refused-{width}")


def test_the_way_to_root_through_a_user_home_is_closed(site, browser):
    """A domain administrator that sends the save itself, around the page, still cannot give a
    user the installation, the pages or the session files as its home."""
    sign_in(browser, site, "keeper")
    for home in (str(site.root), str(site.path("webadmin/pages")),
                 str(site.path("session_admin")), str(site.path("Data/_ADMINISTRATOR"))):
        fields = {"username": "mallory", "password": "mallory-secret", "home": home,
                  "enable_account": "1"}
        for right in ("fileread", "filewrite", "fileappend", "filedelete", "dirlist", "dirmake"):
            fields[right] = "1"
        text = post_from_page(browser, f"/user.html?domain={DOMAIN}", fields)
        assert "choose a folder outside it" in text, home
    assert stored_users(site) == ["alice"]
    assert not ftp_login(site, "mallory", "mallory-secret").startswith("230")
    assert "mallory" not in site.logs("Admin")


@pytest.mark.parametrize("width", WIDTHS)
def test_listener_conflicts_are_refused_and_a_closed_port_shows(site, browser, width):
    browser.set_window_size(*WIDTHS[width])
    sign_in(browser, site, "root")

    # The domain runs, but its port is held: the list and the domain page say so.
    browser.get(site.url("/domains.html"))
    present(browser, "domain-list")
    states = {row.find_element(By.CSS_SELECTOR, ".name").text:
              row.find_element(By.CSS_SELECTOR, ".state").text
              for row in browser.find_elements(By.CSS_SELECTOR, "#domain-list tbody tr")}
    assert states == {DOMAIN: "running", OTHER: "running, 1 listener not listening"}
    shot(browser, f"domains-not-listening-{width}")
    browser.get(site.url(f"/domain.html?domain={OTHER}"))
    assert "could not open their port" in message(browser)
    shot(browser, f"domain-not-listening-{width}")

    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen()
    cases = [
        ("other-domain", "1", "*", str(site.ftp_port), f"belongs to the FTP listener of the domain '{DOMAIN}'"),
        ("same-port", "5", "127.0.0.1", str(site.held_port), "This domain has a FTP listener on port"),
        ("in-use", "1", "127.0.0.1", str(taken.getsockname()[1]), "is in use on this computer"),
        ("port-0", "1", "*", "0", "Ports go from 1 to 65535"),
        ("port-70000", "1", "*", "70000", "Ports go from 1 to 65535"),
        ("type-9", "9", "*", str(free_port()), "type must be FTP, FTPS, HTTP, HTTPS or SFTP"),
        ("foreign-address", "1", "192.0.2.1", str(free_port()), "not an address of this computer"),
    ]
    try:
        for case, kind, address, port, expected in cases:
            browser.get(site.url(f"/domain.html?domain={OTHER}"))
            present(browser, "listener-form")
            # What the form's own checks would stop goes to the server as it is.
            browser.execute_script(
                """const [kind] = arguments;
                const port = document.getElementById('port');
                port.removeAttribute('min'); port.removeAttribute('max');
                const type = document.getElementById('type');
                if (![...type.options].some(o => o.value === kind)) type.add(new Option(kind, kind));
                type.value = kind;""", kind)
            fill(browser, "address", address)
            fill(browser, "port", port)
            submit(browser, "add-listener")
            assert expected in message(browser), case
            shot(browser, f"listener-refused-{case}-{width}")
    finally:
        taken.close()
    listeners = json.dumps([cell.text for cell in browser.find_elements(By.CSS_SELECTOR, "#listeners .port")])
    assert listeners == json.dumps([str(site.held_port)])
