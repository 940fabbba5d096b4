"""Administration pages that report what really happened and keep what was typed: new domains
and listeners report whether their port opened and where, `*` is named as every interface,
refused forms come back as they were sent with the real reason. Pages are saved as screenshots
when TULF_SCREENSHOTS names a folder."""

import ftplib
import html
import http.client
import re
import socket
import subprocess

import paramiko
import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN
from test_web_admin import ADMINS, OTHER, WIDTHS, check, fill, log_in, logged_in_as, message, message_is, shot, web_admin  # noqa: F401
from test_web_admin_admins import Client
from test_web_admin_domains import present, set_option, submit
from test_web_client import browser, chromium, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402


def value(driver, field):
    return driver.find_element(By.ID, field).get_attribute("value")


def listener_row(driver, port):
    for row in driver.find_elements(By.CSS_SELECTOR, "#listeners tbody tr"):
        if row.find_element(By.CSS_SELECTOR, ".port").text == str(port):
            return row
    raise AssertionError(f"no listener row for port {port}")


@pytest.mark.parametrize("width", WIDTHS)
def test_new_domains_and_listeners_report_their_real_state(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url("/domains.html"))
    present(browser, "domain-form")
    assert "every interface" in browser.find_element(By.ID, "address-hint").text

    # Names the server would silently change are refused with the reason.
    for name in ("a/b", "../escape"):
        fill(browser, "name", name)
        submit(browser, "create")
        assert 'may not hold "/"' in message(browser)
        assert value(browser, "name") == name
    assert not web_admin.path("Data/ab").exists()
    assert not web_admin.path("Data/..escape").exists()

    name = f"fresh{width}"
    port = free_port()
    fill(browser, "name", name)
    fill(browser, "address", "127.0.0.1")
    fill(browser, "ftp_port", str(port))
    submit(browser, "create")
    wait_until(browser, expected_conditions.text_to_be_present_in_element((By.TAG_NAME, "h1"), f"Domain {name}"))
    message_is(browser, f"Domain {name} created.")
    assert listener_row(browser, port).find_element(By.CSS_SELECTOR, ".badge").text == "listening"

    # On every interface: the answer tells the port listens, the row where.
    everywhere = free_port()
    Select(browser.find_element(By.ID, "type")).select_by_visible_text("SFTP")
    assert value(browser, "address") == "*"
    assert "every interface" in browser.find_element(By.ID, "address-hint").text
    fill(browser, "port", str(everywhere))
    submit(browser, "add-listener")
    message_is(browser, f"Listener added; it listens on port {everywhere}.")
    row = listener_row(browser, everywhere)
    assert "every interface" in row.text
    assert "127.0.0.1" in row.find_element(By.CSS_SELECTOR, ".addresses").text
    assert "could not open" not in browser.page_source
    shot(browser, f"outcome-listeners-{width}")

    # A port another program holds is refused with the reason, and no listener is added.
    with socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))
        holder.listen()
        taken = holder.getsockname()[1]
        fill(browser, "address", "127.0.0.1")
        fill(browser, "port", str(taken))
        submit(browser, "add-listener")
        assert message(browser).startswith(f"Port {taken} is in use on this computer")
        assert str(taken) not in [cell.text for cell in browser.find_elements(By.CSS_SELECTOR, "#listeners .port")]
        assert value(browser, "port") == str(taken)
        browser.execute_script("arguments[0].scrollIntoView()", browser.find_element(By.ID, "listener-form"))
        shot(browser, f"outcome-listener-form-{width}")

    assert wait_for(lambda: f"administrator 'root' added a listener: SFTP on * port {everywhere} [{name}]"
                    in web_admin.logs("Admin"))
    browser.get(web_admin.url("/domains.html"))
    present(browser, "domain-list")
    row = [row for row in browser.find_elements(By.CSS_SELECTOR, "#domain-list tbody tr")
           if row.find_element(By.CSS_SELECTOR, ".name").text == name][0]
    assert f"SFTP {everywhere} (every interface)" in row.get_attribute("textContent")  # a phone hides the column
    browser.get(web_admin.url(f"/domain.html?domain={name}"))
    present(browser, "listeners")
    browser.execute_script("window.confirm = () => true")
    browser.find_element(By.CSS_SELECTOR, f'button[aria-label="Remove the listener on port {everywhere}"]').click()
    assert "Listener removed." in message(browser, "Listener removed.")
    assert wait_for(lambda: f"removed a listener: SFTP on * port {everywhere} [{name}]" in web_admin.logs("Admin"))


@pytest.mark.parametrize("width", WIDTHS)
def test_refused_forms_keep_what_was_typed(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")

    # Administrators: every field but the passwords comes back, with the reason.
    browser.get(web_admin.url("/admins.html"))
    present(browser, "admin-form")
    cases = [
        ("mismatch", {"confirm": "other-secret"}, "The two passwords differ."),
        ("unknown domain", {"domainlist": f"{OTHER}, nosuch"}, "There is no domain nosuch."),
    ]
    for case, change, reason in cases:
        typed = {"name": "newbie", "password": "newbie-secret", "confirm": "newbie-secret",
                 "domainlist": OTHER, "mydirectory": "/srv/team"}
        typed.update(change)
        for field, text in typed.items():
            fill(browser, field, text)
        check(browser, "domainadmin", True)
        submit(browser, "save")
        assert reason in message(browser), case
        for field in ("name", "domainlist", "mydirectory"):
            assert value(browser, field) == typed[field], (case, field)
        assert browser.find_element(By.ID, "domainadmin").is_selected(), case
        assert value(browser, "password") == "" and value(browser, "confirm") == "", case
    shot(browser, f"outcome-admins-{width}")
    assert "newbie" not in web_admin.path("Data/_ADMINISTRATOR/admins.xml").read_text()

    # Mail servers: a bad port names the range and keeps the name and the host.
    browser.get(web_admin.url("/mailservers.html"))
    present(browser, "server-form")
    fill(browser, "name", "relay")
    fill(browser, "smtp_server", "mail.example")
    fill(browser, "smtp_port", "99999")
    browser.execute_script("document.getElementById('server-form').noValidate = true")
    fill(browser, "sender_email", "files@example.com")
    submit(browser, "save")
    assert "1 to 65535" in message(browser)
    assert (value(browser, "name"), value(browser, "smtp_server"), value(browser, "smtp_port"),
            value(browser, "sender_email")) == ("relay", "mail.example", "99999", "files@example.com")
    assert browser.find_element(By.ID, "name").get_attribute("readonly") is None
    shot(browser, f"outcome-mailservers-{width}")

    # Certificates: files that do not exist are named; the fields stay.
    browser.get(web_admin.url("/certificates.html"))
    present(browser, "import-form")
    missing = str(web_admin.path("nowhere/site.pem"))
    fill(browser, "import-name", "site")
    fill(browser, "certificate", missing)
    fill(browser, "key", missing)
    fill(browser, "import-password", "key-secret")
    submit(browser, "import")
    message_is(browser, f"There is no certificate file {missing} on the server; nothing was changed.")
    assert (value(browser, "import-name"), value(browser, "certificate"), value(browser, "key"),
            value(browser, "import-password")) == ("site", missing, missing, "")
    fill(browser, "create-name", "made")
    fill(browser, "common_name", "files.example")
    fill(browser, "country", "D1")
    submit(browser, "create")
    assert "two letters" in message(browser)
    assert (value(browser, "create-name"), value(browser, "common_name"), value(browser, "country")) == \
        ("made", "files.example", "D1")
    browser.execute_script("arguments[0].scrollIntoView()", browser.find_element(By.ID, "create-form"))
    shot(browser, f"outcome-certificates-{width}")

    # SSH host keys: the same for a key file that does not exist.
    browser.get(web_admin.url("/sshkeys.html"))
    present(browser, "import-form")
    fill(browser, "import-name", "host")
    fill(browser, "key", missing)
    submit(browser, "import")
    message_is(browser, f"There is no key file {missing} on the server; nothing was changed.")
    assert (value(browser, "import-name"), value(browser, "key")) == ("host", missing)

    # Made once the code is right, and the administration log keeps it.
    browser.get(web_admin.url("/certificates.html"))
    present(browser, "create-form")
    fill(browser, "create-name", "made")
    fill(browser, "common_name", "files.example")
    fill(browser, "country", "DE")
    submit(browser, "create")
    message_is(browser, "Certificate made made and registered.")
    assert wait_for(lambda: "administrator 'root' certificates: Certificate made made and registered."
                    in web_admin.logs("Admin"))


def event_page(web_admin, kind="ftp", index=0):
    return web_admin.url(f"/events.html?domain={DOMAIN}&kind={kind}&index={index}")


@pytest.mark.parametrize("width", WIDTHS)
def test_event_mail_needs_a_mail_server_of_the_domain(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")

    browser.get(event_page(web_admin))
    present(browser, "event-form")
    assert "names no mail server" in browser.find_element(By.ID, "mail-warning").text
    assert not browser.find_elements(By.ID, "smtp_name")  # the server has none to offer yet
    check(browser, "mail", True)
    fill(browser, "mail_to", "ops@example.com")
    submit(browser, "save")
    # Said once, not twice over.
    message_is(browser, "Saved. The domain names no mail server, so no mail goes out.")

    browser.get(web_admin.url("/mailservers.html"))
    present(browser, "server-form")
    fill(browser, "name", "relay")
    fill(browser, "smtp_server", "127.0.0.1")
    submit(browser, "save")
    message_is(browser, "Mail server relay saved.")

    # The event page offers the server's mail servers and links to the option.
    browser.get(event_page(web_admin))
    present(browser, "event-form")
    link = browser.find_element(By.ID, "mail-option").get_attribute("href")
    assert "/options.html?domain=" in link and "open=messages" in link
    choice = Select(browser.find_element(By.ID, "smtp_name"))
    assert [option.text for option in choice.options] == ["Choose a mail server", "relay"]
    browser.execute_script("arguments[0].scrollIntoView()", browser.find_element(By.ID, "mail-warning"))
    shot(browser, f"outcome-event-mail-{width}")
    choice.select_by_visible_text("relay")
    submit(browser, "save")
    message_is(browser, "Saved.")
    assert "<SMTP_Name>relay</SMTP_Name>" in web_admin.path(f"Data/{DOMAIN}/settings.xml").read_text()
    assert "through the mail server relay" in browser.find_element(By.ID, "mail-server").text
    assert not browser.find_elements(By.ID, "mail-warning")

    browser.get(link)
    assert browser.find_element(By.ID, "group-messages").get_attribute("open") is not None


@pytest.mark.parametrize("width", WIDTHS)
def test_a_key_file_without_a_key_the_server_reads_is_named(web_admin, browser, width, tmp_path):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    key = paramiko.Ed25519Key.from_private_key_file(str(write_ed25519(tmp_path)))
    key_file = tmp_path / "authorized_keys"
    key_file.write_text(f"ssh-ed25519 {key.get_base64()} dora@laptop\n")

    browser.get(web_admin.url(f"/user.html?domain={DOMAIN}&name=alice"))
    present(browser, "user-form")
    assert "Ed25519" in browser.page_source  # the key file's hint names the kinds read
    assert "no longer signs the user in with the password" in browser.page_source
    check(browser, "enable_ssh_pubkey_auth", True)
    fill(browser, "ssh_pubkey_path", str(key_file))
    submit(browser, "save")
    text = message(browser)
    assert text.startswith("Saved.")
    assert f"The public key file {key_file} holds no RSA (ssh-rsa) or DSA (ssh-dss) key" in text
    # A long path in the message wraps instead of widening the page.
    assert browser.execute_script("return document.documentElement.scrollWidth") <= WIDTHS[width][0]
    shot(browser, f"outcome-user-key-{width}")

    # The same goes to the domain log when the user signs in over SFTP with that key.
    port = free_port()
    browser.get(web_admin.url(f"/domain.html?domain={DOMAIN}"))
    present(browser, "listener-form")
    Select(browser.find_element(By.ID, "type")).select_by_visible_text("SFTP")
    fill(browser, "address", "127.0.0.1")
    fill(browser, "port", str(port))
    submit(browser, "add-listener")
    message_is(browser, f"Listener added; it listens on port {port}.")
    transport = paramiko.Transport(("127.0.0.1", port))
    try:
        transport.connect()
        with pytest.raises(paramiko.AuthenticationException):
            transport.auth_publickey("alice", key)
    finally:
        transport.close()
    assert wait_for(lambda: "No RSA or DSA key (ssh-rsa, ssh-dss) was read from the public key file "
                    f"'{key_file}' of user alice" in web_admin.logs(f"Domains/{DOMAIN}"))


def write_ed25519(folder):
    path = folder / "id_ed25519"
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(path)], check=True)
    return path


@pytest.mark.parametrize("width", WIDTHS)
def test_option_answers_give_the_real_reason(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    settings = web_admin.path(f"Data/{DOMAIN}/settings.xml")

    browser.get(web_admin.url(f"/options.html?domain={DOMAIN}"))
    present(browser, "options-form")
    before = settings.read_text()
    set_option(browser, "o14", "50010")
    set_option(browser, "o15", "50000")
    submit(browser, "save")
    assert message(browser).startswith("The passive ports go from the lowest to the highest")
    assert settings.read_text() == before

    # Out of the range: the page names it instead of "a whole number" (the browser's own check
    # is off, as in a browser that has none).
    browser.get(web_admin.url("/options.html"))
    present(browser, "options-form")
    browser.execute_script("document.getElementById('options-form').noValidate = true")
    set_option(browser, "o13", "100000")
    submit(browser, "save")
    message_is(browser, "Worker threads must be a whole number from 0 to 256.")
    shot(browser, f"outcome-options-{width}")


def set_value(driver, field, text):
    """Date and time fields take typed text by the browser's locale; the value is set instead."""
    driver.execute_script("arguments[0].value = arguments[1]", driver.find_element(By.ID, field), text)


@pytest.mark.parametrize("width", WIDTHS)
def test_users_are_said_to_be_created_and_listed_as_sign_in_sees_them(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")

    # Created without a home: the page says both.
    browser.get(web_admin.url(f"/user.html?domain={DOMAIN}"))
    present(browser, "user-form")
    fill(browser, "username", "bob")
    fill(browser, "password", "bob-secret")
    check(browser, "enable_expire", True)
    set_value(browser, "expire_date", "2020-01-31")
    submit(browser, "save")
    text = message(browser)
    assert text.startswith("User bob created.")
    assert "no home folder" in text
    shot(browser, f"outcome-user-created-{width}")

    browser.get(web_admin.url(f"/users.html?domain={DOMAIN}"))
    present(browser, "users")
    states = {row.find_element(By.CSS_SELECTOR, ".name").text: row.find_elements(By.TAG_NAME, "td")[2].text
              for row in browser.find_elements(By.CSS_SELECTOR, "#users tbody tr")}
    assert states == {"alice": "enabled", "bob": "expired"}


@pytest.mark.parametrize("case, field, text, reason", [
    ("31 February", "datefrom", "2027-02-31", "The start date 2027-02-31 is not a day of the calendar."),
    ("script that does not parse", "script", "c_AddSystemLog('a'\nx = = 1",
     "The script does not parse, so nothing was saved: line 2:"),
])
def test_a_task_that_could_never_run_is_refused(web_admin, browser, case, field, text, reason):
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url("/task.html"))
    present(browser, "task-form")
    fill(browser, "taskname", "nightly")
    set_value(browser, "datefrom", "2027-03-01")
    fill(browser, "script", "c_AddSystemLog('nightly')")
    if field == "script":
        fill(browser, field, text)
    else:
        # Chromium's date field cannot hold a day that does not exist; a browser without one can.
        browser.execute_script("arguments[0].type = 'text'", browser.find_element(By.ID, field))
        set_value(browser, field, text)
    submit(browser, "save")
    assert message(browser).startswith(reason), case
    # The page sends back what was typed (a date field then shows it empty, as it cannot hold it).
    sent_back = browser.find_element(By.ID, field)
    shown = sent_back.get_dom_attribute("value") if field == "datefrom" else sent_back.get_attribute("value")
    assert shown.replace("\r\n", "\n") == text, case
    assert value(browser, "taskname") == "nightly", case
    browser.get(web_admin.url("/tasks.html"))
    assert "nightly" not in browser.find_element(By.TAG_NAME, "main").text, case


@pytest.mark.parametrize("width", WIDTHS)
def test_ipv6_prefix_rules_are_refused_with_the_forms_that_work(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    rule = "refuse fd00:1::140/124 lab"
    browser.get(web_admin.url(f"/lists.html?domain={DOMAIN}"))
    present(browser, "rules")
    fill(browser, "rules", rule)
    submit(browser, "save-rules")
    text = message(browser)
    assert text.startswith("The address rule fd00:1::140/124 gives an IPv6 prefix length")
    assert "fd00:1::140-14f" in text and "fd00:1::*" in text
    assert value(browser, "rules") == rule
    assert "fd00" not in web_admin.path(f"Data/{DOMAIN}/settings.xml").read_text()
    fill(browser, "rules", "refuse fd00:1::140-14f lab")
    submit(browser, "save-rules")
    message_is(browser, "Address rules saved.")

    # The volume table fits a phone without sideways scrolling.
    table = browser.find_element(By.ID, "limits")
    browser.execute_script("arguments[0].scrollIntoView()", table)
    assert browser.execute_script("return document.documentElement.scrollWidth") <= WIDTHS[width][0]
    assert table.size["width"] <= table.find_element(By.XPATH, "..").size["width"]
    shot(browser, f"outcome-lists-volume-{width}")


def status_from(server, source):
    """The status of the login page asked from the source address; None when the site closes the
    connection without one."""
    connection = http.client.HTTPConnection("127.0.0.1", server.admin_port, timeout=20,
                                            source_address=(source, 0))
    try:
        connection.request("GET", "/login.html")
        return connection.getresponse().status
    except (OSError, http.client.HTTPException):
        return None
    finally:
        connection.close()


KEPT = " Nothing was changed; what you typed is shown again."
STAR = ('is not an address rule: a "*" stands for a whole part, as in 10.0.0.*; for part of a part write a '
        'range, as in 10.0.0.80-89. As written it would match 127.0.0.80 to 127.0.0.255.')
VERB = 'this list says "refuse" where the server-wide rules say "deny"; write "refuse '

# Lines of a domain's lists that match other than they read: the list, the text, the answer.
MISREAD_LINES = [
    ("prefix past 32", "rules", "refuse 127.0.0.0/33",
     '"127.0.0.0/33" is not an address rule: the length after "/" is a whole number from 4 to 32, as in '
     '10.0.0.0/8; the server reads "/33" as /32. As written it would match 127.0.0.0 only.'
     + KEPT),
    ("star inside a part", "rules", "refuse 127.0.0.8* lab", '"127.0.0.8*" ' + STAR + KEPT),
    ("star inside a part, white list", "white", "127.0.0.8* lab", '"127.0.0.8*" ' + STAR + KEPT),
    ("the server-wide verb", "rules", "refuse 10.0.0.1\n\ndeny 127.0.0.5 lab",
     "Address rules, line 3: " + VERB + '127.0.0.5 lab".' + KEPT),
    ("the server-wide verb, file masks", "masks", "deny *.exe", "File masks, line 1: " + VERB + '*.exe".' + KEPT),
    ("the server-wide verb, site rules", "admin-rules", "allow 127.0.0.1\r\nDENY 127.0.23.17",
     "Address rules of the administration site, line 2: " + VERB + '127.0.23.17".' + KEPT),
]


@pytest.mark.parametrize("case, list_id, text, answer", MISREAD_LINES, ids=[row[0] for row in MISREAD_LINES])
def test_list_lines_that_match_other_than_they_read_are_refused(web_admin, case, list_id, text, answer):
    files = [web_admin.path(f"Data/{DOMAIN}/settings.xml"), web_admin.path("Data/_ADMINISTRATOR/settings.xml")]
    before = [path.read_text() for path in files]
    client = Client(web_admin)
    client.log_in("root", ADMINS["root"][0])
    page = client.request(f"/lists.html?domain={DOMAIN}", {"action": list_id, "entries": text, "domain": DOMAIN},
                          client.own_origin())
    shown = re.search(r'<p id="message"[^>]*>([^<]*)</p>', page)
    assert shown and html.unescape(shown.group(1)) == answer, case
    assert [path.read_text() for path in files] == before, case
    # What was typed comes back to be mended.
    assert all(line in page for line in text.splitlines()), case


@pytest.mark.parametrize("width", WIDTHS)
def test_a_site_address_rule_that_is_no_rule_is_refused_with_the_reason(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    settings = web_admin.path("Data/_ADMINISTRATOR/settings.xml")
    before = settings.read_text()
    browser.get(web_admin.url("/lists.html"))
    present(browser, "admin-rules")
    # "deny" is no keyword of this list: stored, the whole line would be an address that never
    # matches, and the address it names would still get the site.
    fill(browser, "admin-rules", "deny 127.0.23.17")
    submit(browser, "save-admin-rules")
    text = message(browser)
    assert text.startswith('Address rules of the administration site, line 1: this list says "refuse" where '
                           'the server-wide rules say "deny"; write "refuse 127.0.23.17".'), text
    assert text.endswith("Nothing was changed; what you typed is shown again."), text
    assert value(browser, "admin-rules") == "deny 127.0.23.17"
    assert settings.read_text() == before
    shot(browser, f"outcome-site-rule-refused-{width}")

    fill(browser, "admin-rules", "refuse 127.0.23.17")
    submit(browser, "save-admin-rules")
    message_is(browser, "Address rules of the administration site saved.")
    assert status_from(web_admin, "127.0.23.17") != 200
    assert status_from(web_admin, "127.0.0.1") == 200


def test_log_lines_are_tinted_only_when_they_need_a_look(web_admin, browser):
    with ftplib.FTP() as client:
        client.connect("127.0.0.1", web_admin.ftp_port, timeout=20)
        with pytest.raises(ftplib.error_perm):
            client.login("alice", "wrong-password")
    log = f"Domains/{DOMAIN}"
    assert wait_for(lambda: "Closed session" in web_admin.logs(log))
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url(f"/logs.html?log=domain&domain={DOMAIN}"))
    present(browser, "log")
    tinted = {}
    for line in browser.find_elements(By.CSS_SELECTOR, "#log .log-line"):
        tinted[line.text] = "important" in line.get_attribute("class")
    assert any(text.startswith("[02]") for text in tinted)
    for text, marked in tinted.items():
        routine = "Connected from " in text or "Closed session, disconnected from " in text
        assert marked != routine or not text.startswith("[02]"), text


def test_a_user_name_too_long_for_a_file_is_refused_without_a_read_error(web_admin, browser):
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url(f"/user.html?domain={DOMAIN}"))
    present(browser, "user-form")
    name = "n" * 300
    browser.execute_script("arguments[0].removeAttribute('maxlength')", browser.find_element(By.ID, "username"))
    fill(browser, "username", name)
    fill(browser, "password", "long-secret")
    submit(browser, "save")
    assert browser.find_element(By.ID, "message").get_attribute("class").endswith("error")
    assert not web_admin.path(f"Data/{DOMAIN}/users/{name[:200]}").exists()
    # A connection afterwards marks where the save's lines would be by now.
    with ftplib.FTP() as client:
        client.connect("127.0.0.1", web_admin.ftp_port, timeout=20)
    assert wait_for(lambda: "Closed session" in web_admin.logs(f"Domains/{DOMAIN}"))
    assert "Failed to load user" not in web_admin.logs(f"Domains/{DOMAIN}")


def test_every_page_has_one_width_and_the_sessions_table_fits_it(web_admin, browser):
    browser.set_window_size(*WIDTHS["desktop"])
    with ftplib.FTP() as client:
        client.connect("127.0.0.1", web_admin.ftp_port, timeout=20)
        client.login("alice", "alice-secret")
        log_in(browser, web_admin, "root")
        assert logged_in_as(browser, "root")
        widths = {}
        for page in ("/domains.html", f"/sessions.html?domain={DOMAIN}", "/options.html", "/admins.html"):
            browser.get(web_admin.url(page))
            widths[page] = browser.find_element(By.CSS_SELECTOR, "main.content").size["width"]
        assert len(set(widths.values())) == 1, widths
        browser.get(web_admin.url(f"/sessions.html?domain={DOMAIN}"))
        table = present(browser, "sessions")
        assert table.find_elements(By.CSS_SELECTOR, "tbody tr")
        assert browser.execute_script("const box = arguments[0].parentElement;"
                                      " return box.scrollWidth <= box.clientWidth", table)


@pytest.mark.parametrize("width", WIDTHS)
def test_the_sites_listening_box_stands_apart_from_the_options_save(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url("/options.html?scope=admin"))
    present(browser, "options-form")
    submit(browser, "save")
    message_is(browser, "Nothing changed.")
    save = browser.find_element(By.ID, "save").rect
    box = browser.find_element(By.ID, "site-form").rect
    assert box["y"] - (save["y"] + save["height"]) >= 16
    browser.execute_script("arguments[0].scrollIntoView()", browser.find_element(By.ID, "save"))
    shot(browser, f"outcome-site-options-{width}")


@pytest.mark.parametrize("width", WIDTHS)
def test_labels_read_the_same_to_change_and_to_read(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    page = f"/user.html?domain={DOMAIN}&name=alice"
    weight = "return getComputedStyle(arguments[0]).fontWeight"

    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url(page))
    present(browser, "user-form")
    labels = {field: browser.find_element(By.CSS_SELECTOR, f'label[for="{field}"]')
              for field in ("max_connection", "ratio_upload", "ratio_download")}
    # The credit pair reads as two whole labels, not one sentence cut in two.
    assert labels["ratio_upload"].text == "Upload that earns credit"
    assert labels["ratio_download"].text == "Download it earns"
    editable = browser.execute_script(weight, labels["max_connection"])
    browser.find_element(By.ID, "logout").click()
    # Signing in while the sign-out's page is still on its way would be overtaken by it.
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "login")))
    log_in(browser, web_admin, "viewer")
    assert logged_in_as(browser, "viewer")
    browser.get(web_admin.url(page))
    present(browser, "user-view")
    label = browser.find_element(By.ID, "max_connection").find_element(By.XPATH, "preceding-sibling::span")
    assert label.get_attribute("class") == "value-label"
    assert browser.execute_script(weight, label) == editable
    value_weight = browser.execute_script(weight, browser.find_element(By.ID, "max_connection"))
    assert int(value_weight) < int(editable)
    shot(browser, f"outcome-read-only-user-{width}")


@pytest.mark.parametrize("holder,site_address", [
    ("127.0.0.1", "127.0.0.1"),
    ("0.0.0.0", "*"),
], ids=["one address", "every interface"])
def test_a_refused_move_of_the_site_says_it_keeps_listening(web_admin, browser, holder,
                                                            site_address):
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url("/options.html?scope=admin"))
    present(browser, "site-form")
    with socket.socket() as held:
        held.bind((holder, 0))
        held.listen()
        taken = held.getsockname()[1]
        fill(browser, "site_port", str(taken))
        fill(browser, "site_address", site_address)
        submit(browser, "move")
        assert "could not listen there" in message(browser, "could not listen there")
    assert value(browser, "site_port") == str(web_admin.admin_port)
    line = (f"Administration server: the move to port {taken} was refused, the port could not "
            f"be opened (it may be in use); it keeps listening on port {web_admin.admin_port}.")
    assert wait_for(lambda: line in web_admin.logs("Admin")), web_admin.logs("Admin")
    assert "stops listening" not in web_admin.logs("Admin")
    assert "cannot listen" not in web_admin.logs("Admin")
    # And so it does.
    browser.get(web_admin.url("/main.html"))
    assert logged_in_as(browser, "root")


@pytest.mark.parametrize("width", WIDTHS)
@pytest.mark.parametrize("site_address,secure,where", [
    ("127.0.0.1", True, " on 127.0.0.1. It answers this computer in plain HTTP"),
    ("", False, ", on every interface of this computer"),
], ids=["https on loopback", "every interface"])
def test_a_moved_site_links_to_the_address_to_open(web_admin, browser, width, site_address, secure,
                                                   where):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url("/options.html?scope=admin"))
    present(browser, "site-form")
    # Emptying the field opens the site everywhere: the form says so beside it.
    hint = browser.find_element(By.ID, "site-address-hint")
    assert "every interface" in hint.text
    assert browser.find_element(By.ID, "site_address").get_attribute("aria-describedby") == "site-address-hint"

    port = free_port()
    fill(browser, "site_port", str(port))
    fill(browser, "site_address", site_address)
    check(browser, "site_secure", secure)
    browser.execute_script("arguments[0].scrollIntoView()", browser.find_element(By.ID, "site-form"))
    shot(browser, f"outcome-site-move-form-{width}")
    submit(browser, "move")
    # A browser on this computer gets plain HTTP there even from an HTTPS site.
    url = f"http://127.0.0.1:{port}/main.html"
    message_is(browser, f"The site now listens on port {port}{where}. Open it at {url}.")
    link = browser.find_element(By.ID, "new-address")
    assert link.get_attribute("href") == url
    shot(browser, f"outcome-site-moved-{width}-{'secure' if secure else 'plain'}")
    link.click()
    wait_until(browser, lambda driver: driver.current_url == url)
    assert logged_in_as(browser, "root")


@pytest.mark.parametrize("width", WIDTHS)
def test_option_labels_read_the_same_to_change_and_to_read(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    page = "/options.html?scope=admin"
    look = ("const style = getComputedStyle(arguments[0]);"
            " return [style.fontWeight, style.display, style.marginTop]")
    # A field's label, a switch's label and the labels of the site's address form.
    labels = {"o5": 'label[for="o5"]', "o8": "#group-site .switch label.check",
              "site_port": 'label[for="site_port"]', "site_address": 'label[for="site_address"]'}

    def styles():
        browser.get(web_admin.url(page))
        present(browser, "options-form")
        browser.execute_script("document.querySelectorAll('details').forEach(d => d.open = true)")
        return {name: browser.execute_script(look, browser.find_element(By.CSS_SELECTOR, selector))
                for name, selector in labels.items()}

    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    editable = styles()
    browser.find_element(By.ID, "logout").click()
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "login")))
    log_in(browser, web_admin, "viewer")
    assert logged_in_as(browser, "viewer")
    assert styles() == editable
    assert browser.find_element(By.ID, "o5").get_attribute("disabled")
    shot(browser, f"outcome-read-only-options-{width}")
    browser.execute_script("arguments[0].scrollIntoView()", browser.find_element(By.ID, "site-form"))
    shot(browser, f"outcome-read-only-site-form-{width}")
