"""The server-wide records through the administration site against the running daemon: a
certificate made on the certificates page serves FTPS, a mail server set up on its page delivers
a test mail to the loopback SMTP server, the rules page keeps what a full administrator saves and
refuses the others, the SQL function returns audit rows within the caller's rights, and every
page holds at phone and desktop width."""

import ftplib
import io
import subprocess
from pathlib import Path

import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_web_admin import WIDTHS, check, fill, log_in, logged_in_as, message, message_is, shot, write_admins
from test_web_admin_admins import Client
from test_web_client import browser, chromium, install_site, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402

SMTP_SERVER = Path(__file__).parent / "smtp_server.py"
CERTIFICATE = "apicert"

# A page of the test's own, put into the installation only: what c_DoSQL hands a page, one
# result per line, with "nil" for a refused statement.
SQL_PROBE = r"""
local function rows_of(result)
  if result == nil then return "nil" end
  local out = {}
  for _, row in ipairs(result) do
    out[#out + 1] = (row[0] or "-") .. ":" .. (row[1] or "-")
  end
  return table.concat(out, ",")
end
return function(web, admin)
  local q = admin.query()
  _CONTENTTYPE = "text/plain; charset=utf-8"
  return "rows=" .. rows_of(c_DoSQL(q.sql or "")) .. "\n" ..
         "count=" .. rows_of(c_DoSQL("select count(*) from tulf_dblogs")) .. "\n"
end
"""


@pytest.fixture
def records_site(installation):
    ftp_port = free_port()
    installation.path("Data/settings.xml").write_text(
        '<?xml version="1.0" ?>\n<TulmFtpServer><AuditDatabaseEnable>1</AuditDatabaseEnable>'
        "</TulmFtpServer>\n")
    write_domain(installation, [(FTP, ftp_port)], {"SSL_Name": CERTIFICATE})
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "alice", "alice-secret", home, "RWADLNMK")
    write_admins(installation)
    install_site(installation)
    installation.path("webadmin/pages/sqlprobe.lua").write_text(SQL_PROBE)
    installation.path("webadmin/sqlprobe.html").write_text("<!-- test page -->\n")
    installation.start()
    ftp_port = installation.port(ftp_port)
    listening = f"Administration server starts listening on port {installation.admin_port}."
    assert wait_for(lambda: listening in installation.logs("Admin")
                    or listening in installation.logs("System"))
    installation.ftp_port = ftp_port
    installation.home = home
    installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"
    return installation


def smtp_server(folder, *options):
    """Runs the loopback SMTP server; yields its mail folder and port."""
    folder.mkdir()
    process = subprocess.Popen(
        ["/usr/bin/python3", str(SMTP_SERVER), "--dir", str(folder), "--max-seconds", "300",
         *options], stdout=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        assert line.startswith("PORT "), line
        yield folder, int(line.split()[1])
    finally:
        process.terminate()
        process.wait(timeout=20)


@pytest.fixture
def smtp(tmp_path):
    yield from smtp_server(tmp_path / "mail")


@pytest.fixture
def plain_relay(tmp_path):
    """A relay that offers no TLS and asks for a password in clear text."""
    yield from smtp_server(tmp_path / "relay", "--no-tls")


def restart(site):
    site.stop()
    site.start()
    listening = f"FTP server starts listening on port {site.ftp_port}."
    assert wait_for(lambda: site.logs(f"Domains/{DOMAIN}").count(listening) >= 2, timeout=60)


def served_certificate(port):
    """The subject of the certificate the FTP listener shows after AUTH TLS, or the output."""
    result = subprocess.run(
        ["openssl", "s_client", "-starttls", "ftp", "-connect", f"127.0.0.1:{port}",
         "-servername", "127.0.0.1"],
        input="", capture_output=True, text=True, timeout=60)
    return result.stdout + result.stderr


def open_page(driver, site, path):
    driver.get(site.url(path))
    wait_until(driver, expected_conditions.presence_of_element_located((By.TAG_NAME, "h1")))


def test_a_certificate_made_on_its_page_serves_ftps(records_site, browser):
    log_in(browser, records_site, "root")
    assert logged_in_as(browser, "root")
    open_page(browser, records_site, "/certificates.html")
    fill(browser, "create-name", CERTIFICATE)
    fill(browser, "common_name", "127.0.0.1")
    fill(browser, "organisation", "Tulm Records Test")
    fill(browser, "country", "DE")
    browser.find_element(By.ID, "create").click()
    message_is(browser, f"Certificate {CERTIFICATE} made and registered.")
    shot(browser, "certificates-made")
    row = browser.find_element(By.ID, "certificates").text
    assert CERTIFICATE in row and "Usable" in row
    key = records_site.path(f"certificates/{CERTIFICATE}.key")
    assert key.exists() and oct(key.stat().st_mode & 0o777) == "0o600"
    assert CERTIFICATE in records_site.path("Data/settings.xml").read_text()

    # The domain names the certificate in its options; it takes it when it starts.
    restart(records_site)
    served = served_certificate(records_site.ftp_port)
    assert "O = Tulm Records Test" in served and "CN = 127.0.0.1" in served, served

    ftps = ftplib.FTP_TLS()
    ftps.connect("127.0.0.1", records_site.ftp_port, timeout=20)
    ftps.login("alice", "alice-secret")
    ftps.prot_p()
    ftps.storbinary("STOR secret.txt", io.BytesIO(b"over tls"))
    ftps.quit()
    assert (records_site.home / "secret.txt").read_bytes() == b"over tls"


def test_a_mail_server_set_up_on_its_page_delivers_a_test_mail(records_site, browser, smtp):
    folder, port = smtp
    log_in(browser, records_site, "root")
    assert logged_in_as(browser, "root")
    open_page(browser, records_site, "/mailservers.html")
    fill(browser, "name", "local")
    fill(browser, "smtp_server", "localhost")
    fill(browser, "smtp_port", str(port))
    check(browser, "use_ssl", True)
    check(browser, "allow_self_signed", True)
    fill(browser, "sender_name", "Records Test")
    fill(browser, "sender_email", "server@example.com")
    check(browser, "need_auth", True)
    fill(browser, "smtp_username", "mailer")
    fill(browser, "password", "secret")
    browser.find_element(By.ID, "save").click()
    message_is(browser, "Mail server local saved.")
    # The test login takes the stored password when the field is left empty.
    browser.find_element(By.ID, "test").click()
    message_is(browser, "The server accepted the greeting and the login.")
    fill(browser, "to", "ops@example.com")
    browser.find_element(By.ID, "send").click()
    message_is(browser, "Test mail delivered to the server.")
    shot(browser, "mailservers-sent")
    summary = folder / "msg1.txt"
    assert wait_for(summary.exists, timeout=30)
    text = summary.read_text()
    assert "rcpt_to=ops@example.com" in text and "tls=1" in text, text
    assert "Lua script starts sending mail to ops@example.com." in records_site.logs("System")


@pytest.mark.parametrize("width", WIDTHS)
def test_a_test_login_where_nothing_listens_says_so(records_site, browser, width):
    port = free_port()
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, records_site, "root")
    assert logged_in_as(browser, "root")
    open_page(browser, records_site, "/mailservers.html")
    fill(browser, "name", "nowhere")
    fill(browser, "smtp_server", "127.0.0.1")
    fill(browser, "smtp_port", str(port))
    check(browser, "use_ssl", False)
    fill(browser, "sender_email", "server@example.com")
    browser.find_element(By.ID, "test").click()
    message_is(browser, f"The test failed: nothing listens at 127.0.0.1 port {port} (the connection was refused).")
    shot(browser, f"mailservers-nothing-listens-{width}")


@pytest.mark.parametrize("width", WIDTHS)
def test_a_relay_without_tls_gets_no_password_and_the_page_says_why(records_site, browser,
                                                                   plain_relay, width):
    folder, port = plain_relay
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, records_site, "root")
    assert logged_in_as(browser, "root")
    open_page(browser, records_site, "/mailservers.html")
    fill(browser, "name", "relay")
    fill(browser, "smtp_server", "127.0.0.1")
    fill(browser, "smtp_port", str(port))
    check(browser, "use_ssl", False)
    fill(browser, "sender_email", "server@example.com")
    check(browser, "need_auth", True)
    fill(browser, "smtp_username", "mailer")
    fill(browser, "password", "secret")
    browser.find_element(By.ID, "save").click()
    message_is(browser, "Mail server relay saved.")
    browser.find_element(By.ID, "test").click()
    message_is(browser, "The test failed: this server offers no TLS, so the password was not sent.")
    shot(browser, f"mailservers-no-tls-{width}")
    logged = records_site.log_sizes()
    fill(browser, "to", "ops@example.com")
    browser.find_element(By.ID, "send").click()
    message_is(browser, "The mail was not delivered; the system log tells why.")
    line = (f"Mail to ops@example.com not sent through mail server 127.0.0.1:{port}: "
            "this server offers no TLS, so the password was not sent.")
    assert wait_for(lambda: line in records_site.logs_since(logged))
    assert records_site.logs_since(logged).count(line) == 1
    assert line in records_site.logs("System")
    assert not list(folder.glob("msg*"))


def test_rules_page_saves_for_full_administrators_only(records_site, browser):
    log_in(browser, records_site, "viewer")
    assert logged_in_as(browser, "viewer")
    open_page(browser, records_site, "/masks.html")
    assert not browser.find_elements(By.ID, "save")
    # Sent all the same, the change is refused.
    viewer = Client(records_site)
    viewer.log_in("viewer", "viewer-secret")
    page = viewer.request("/masks.html", {"action": "save", "addresses": "deny 203.0.113.0\\24 documentation",
                                          "files": ""}, viewer.own_origin())
    assert "refused" in page
    assert "203.0.113.0" not in records_site.path("Data/settings.xml").read_text()

    browser.delete_all_cookies()
    log_in(browser, records_site, "root")
    assert logged_in_as(browser, "root")
    open_page(browser, records_site, "/masks.html")
    fill(browser, "addresses", "deny 203.0.113.0\\24 documentation\nallow 127.0.0.1")
    fill(browser, "files", "deny *.exe")
    browser.find_element(By.ID, "save").click()
    message_is(browser, "Rules saved.")
    assert browser.find_element(By.ID, "addresses").get_attribute("value") == \
        "deny 203.0.113.0/24 documentation\nallow 127.0.0.1"

    # The server-wide file-name rule holds for the domain's users.
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", records_site.ftp_port, timeout=20)
    ftp.login("alice", "alice-secret")
    with pytest.raises(ftplib.error_perm):
        ftp.storbinary("STOR tool.exe", io.BytesIO(b"MZ"))
    ftp.storbinary("STOR notes.txt", io.BytesIO(b"fine"))
    ftp.quit()
    assert not (records_site.home / "tool.exe").exists()


def probe(driver, site, sql):
    driver.get(site.url("/sqlprobe.html?sql=" + sql.replace(" ", "%20").replace(";", "%3B")
                        .replace("'", "%27").replace("*", "%2A")))
    return driver.find_element(By.TAG_NAME, "body").text


def test_sql_returns_audit_rows_and_refuses_a_second_statement(records_site, browser):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", records_site.ftp_port, timeout=20)
    ftp.login("alice", "alice-secret")
    ftp.storbinary("STOR audited.txt", io.BytesIO(b"row"))
    ftp.quit()
    query = "select f_username, f_filename from tulf_dblogs where f_filename = 'audited.txt'"

    log_in(browser, records_site, "root")
    assert logged_in_as(browser, "root")
    assert wait_for(lambda: "rows=alice:audited.txt" in probe(browser, records_site, query))
    total = probe(browser, records_site, "select 1").split("count=")[1].strip()
    answer = probe(browser, records_site, query + "; delete from tulf_dblogs")
    assert "rows=nil" in answer and f"count={total}" in answer, answer

    browser.delete_all_cookies()
    log_in(browser, records_site, "viewer")
    assert logged_in_as(browser, "viewer")
    assert "rows=alice:audited.txt" in probe(browser, records_site, query)
    answer = probe(browser, records_site, "delete from tulf_dblogs")
    assert "rows=nil" in answer and f"count={total}" in answer, answer

    # The domain administrator manages another domain: none of this domain's rows reach it.
    browser.delete_all_cookies()
    log_in(browser, records_site, "keeper")
    assert logged_in_as(browser, "keeper")
    answer = probe(browser, records_site, query)
    assert answer.splitlines() == ["rows=", "count=0:-"], answer


@pytest.mark.parametrize("width", WIDTHS)
def test_record_pages_hold_at_every_width(records_site, browser, width):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, records_site, "root")
    assert logged_in_as(browser, "root")
    for page in ("certificates", "sshkeys", "mailservers", "gateways", "masks"):
        open_page(browser, records_site, f"/{page}.html")
        current = browser.find_element(By.CSS_SELECTOR, 'nav.sections a[aria-current="page"]')
        assert current.get_attribute("href").endswith(f"/{page}.html")
        # Nothing wider than the window: no sideways scrolling of the page.
        overflow = browser.execute_script(
            "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
        assert overflow <= 0, page
        shot(browser, f"{page}-{width}")

    open_page(browser, records_site, "/sshkeys.html")
    fill(browser, "create-name", "hostkey")
    fill(browser, "create-password", "phrase")
    browser.find_element(By.ID, "create").click()
    message_is(browser, "Key hostkey made and registered.")
    assert "hostkey" in browser.find_element(By.ID, "keys").text
