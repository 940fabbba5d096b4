"""Saves of the administration site's user page beside what the server changes in the same
record by itself: a password the user changes with SITE PSWD and the upload counter that FTP
uploads book. A save stores only what the administrator changed on the page; a field the
administrator changed that changed on the server too since the page was opened is refused
with a message, in the browser at desktop and phone size."""

import ftplib
import html.parser
import http.cookiejar
import io
import re
import threading
import time
import urllib.parse
import urllib.request

import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_mysql_store import database, mariadb, md5, sql_text, tables_ready, write_mysql_domain  # noqa: F401
from test_web_admin import ADMINS, fill, log_in, logged_in_as, message, shot, write_admins
from test_web_client import browser, chromium, install_site, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402

MB = 1024 * 1024
SCREENS = {"desktop": (1280, 800), "phone": (390, 844)}
USER = "hatter"
PAGE = f"/user.html?domain={DOMAIN}&name={USER}"
CHANGED_MEANWHILE = "changed since you opened the page"


@pytest.fixture
def site(installation):
    """A domain whose user hatter may change its password and upload under a 1 GB volume limit,
    and the administration site with its administrators."""
    ftp_port = free_port()
    write_domain(installation, [(FTP, ftp_port)], {})
    home = installation.path("home")
    home.mkdir()
    write_user(installation, USER, "pass-0", home, "RWADLNMKFZU",
               extra="<CanChangePassword>1</CanChangePassword><EnableUploadLimit>1</EnableUploadLimit>"
                     f"<MaxLimitUploadSize>{1024 * MB}</MaxLimitUploadSize>")
    write_admins(installation)
    install_site(installation)
    installation.start()
    installation.ftp_port = installation.port(ftp_port)
    listening = f"Administration server starts listening on port {installation.admin_port}."
    assert wait_for(lambda: listening in installation.logs("Admin")
                    or listening in installation.logs("System"))
    installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"
    return installation


class FormFields(html.parser.HTMLParser):
    """The fields the user form sends, in document order, as a browser sends them untouched:
    ticked boxes, every other input, the chosen option of each list and the text areas."""

    def __init__(self):
        super().__init__()
        self.fields = []
        self.inside = False
        self.select = None
        self.area = None

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        if tag == "form":
            self.inside = attributes.get("id") == "user-form"
        if not self.inside or "name" not in attributes and tag != "option":
            return
        if tag == "input":
            if attributes.get("type") != "checkbox" or "checked" in attributes:
                self.fields.append([attributes["name"], attributes.get("value", "")])
        elif tag == "select":
            self.select = [attributes["name"], None]
            self.fields.append(self.select)
        elif tag == "option" and self.select is not None:
            if self.select[1] is None or "selected" in attributes:
                self.select[1] = attributes.get("value", "")
        elif tag == "textarea":
            self.area = [attributes["name"], ""]
            self.fields.append(self.area)

    def handle_data(self, data):
        if self.area is not None:
            self.area[1] += data

    def handle_endtag(self, tag):
        if tag == "form":
            self.inside = False
        elif tag == "select":
            self.select = None
        elif tag == "textarea":
            self.area = None


class AdminClient:
    """An administrator on the site over HTTP, with its session cookie."""

    def __init__(self, server, name="root"):
        self.server = server
        self.opener = urllib.request.build_opener(
            urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
        self.request("/login.html", [("username", name), ("password", ADMINS[name][0])])

    def request(self, path, fields=None):
        data = urllib.parse.urlencode(fields).encode() if fields is not None else None
        with self.opener.open(urllib.request.Request(self.server.url(path), data=data),
                              timeout=30) as answer:
            return answer.read().decode()

    def open_page(self):
        """The user form as it was just sent."""
        parser = FormFields()
        parser.feed(self.request(PAGE))
        assert parser.fields, "no user form"
        return parser.fields

    def save(self, fields, **changes):
        """Sends the form with the fields changed; answers the page's message."""
        sent = [(name, changes.get(name, value)) for name, value in fields]
        page = self.request(PAGE, sent)
        found = re.search(r'<p id="message"[^>]*>(.*?)</p>', page, re.S)
        return html.unescape(found.group(1)) if found else ""


def ftp_session(server, password):
    client = ftplib.FTP()
    client.connect("127.0.0.1", server.ftp_port, timeout=30)
    client.login(USER, password)
    return client


def upload(client, name, size):
    client.storbinary(f"STOR {name}", io.BytesIO(b"u" * size))


def stored_counter(server):
    text = server.path(f"Data/{DOMAIN}/users/{USER}.xml").read_text()
    found = re.search(r"<CurLimitUploadSize>(\d+)</CurLimitUploadSize>", text)
    return int(found.group(1)) if found else 0


def memo_of(server):
    text = server.path(f"Data/{DOMAIN}/users/{USER}.xml").read_text()
    found = re.search(r"<NotesMemo>([^<]*)</NotesMemo>", text)
    return found.group(1) if found else ""


def test_no_acknowledged_change_is_lost_beside_page_saves(site):
    """Two administrators save the page over and over, one changing the memo and one the name,
    while the user changes its password with SITE PSWD and uploads over FTP. Every save is
    answered "Saved.", every password change stays in force and every uploaded byte counts."""
    stop = threading.Event()
    failures = []
    outcome = {"saves": 0, "password": "pass-0", "changes": 0, "uploaded": 0}

    def saver(field):
        admin = AdminClient(site)
        number = 0
        while not stop.is_set():
            number += 1
            said = admin.save(admin.open_page(), **{field: f"{field} {number}"})
            if said != "Saved.":
                failures.append(f"{field} save {number}: {said}")
                return
            outcome["saves"] += 1

    # Both sessions sign in before the password changes.
    changing, uploading = ftp_session(site, "pass-0"), ftp_session(site, "pass-0")

    def changer():
        while not stop.is_set():
            new = f"pass-{outcome['changes'] + 1}"
            try:
                changing.sendcmd(f"SITE PSWD {outcome['password']} {new}")
            except ftplib.Error as error:
                failures.append(f"password change {outcome['changes'] + 1}: {error}")
                return
            outcome["password"] = new
            outcome["changes"] += 1

    def uploader():
        number = 0
        while not stop.is_set():
            number += 1
            upload(uploading, f"part{number}.bin", 40 * 1024 + number)
            outcome["uploaded"] += 40 * 1024 + number

    threads = [threading.Thread(target=saver, args=(field,)) for field in ("note_memo", "note_name")]
    threads += [threading.Thread(target=changer), threading.Thread(target=uploader)]
    for thread in threads:
        thread.start()
    time.sleep(10)
    stop.set()
    for thread in threads:
        thread.join(timeout=60)
    changing.quit()
    uploading.quit()
    assert not failures, failures
    assert outcome["saves"] >= 3 and outcome["changes"] >= 3 and outcome["uploaded"], outcome

    # The last acknowledged password signs in, the first one no longer does.
    ftp_session(site, outcome["password"]).quit()
    with pytest.raises(ftplib.error_perm):
        ftp_session(site, "pass-0")
    # With the user's sessions ended its counter reaches the file.
    assert wait_for(lambda: stored_counter(site) == outcome["uploaded"], timeout=30), \
        (stored_counter(site), outcome["uploaded"])


def stale_page_keeps_the_counter(server, counter, memo):
    """Saves a page opened before a 1.5 MB upload, then a fresh one; counter and memo read the
    store."""
    admin = AdminClient(server)
    stale = admin.open_page()
    assert dict(stale)["cur_upload_size"] == "0"
    client = ftp_session(server, "pass-0")
    upload(client, "big.bin", 3 * MB // 2)
    assert admin.save(stale, note_memo="only the memo") == "Saved."
    # A page opened afresh shows the whole MB; saved, it keeps what lies below.
    fresh = admin.open_page()
    assert dict(fresh)["cur_upload_size"] == "1"
    assert admin.save(fresh, note_memo="again") == "Saved."
    client.quit()
    assert wait_for(lambda: counter() == 3 * MB // 2), counter()
    assert memo() == "again"


def test_a_page_saved_after_an_upload_keeps_the_counter(site):
    stale_page_keeps_the_counter(site, lambda: stored_counter(site), lambda: memo_of(site))


def test_the_same_in_a_mysql_store(installation, mariadb, database):
    """The merge happens in the account manager, above the store: a MySQL store keeps the
    counter as the XML files do."""
    ftp_port = free_port()
    write_mysql_domain(installation, ftp_port, mariadb, database)
    home = installation.path("home")
    home.mkdir()
    write_admins(installation)
    install_site(installation)
    installation.start()
    installation.ftp_port = installation.port(ftp_port)
    installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"
    assert wait_for(lambda: tables_ready(mariadb, database), timeout=60)
    mariadb.sql(
        "insert into tulf_mysqltable_user (Domain,User_Name,Password,EnableUploadLimit,"
        f"MaxLimitUploadSize) values ({sql_text(DOMAIN)},{sql_text(USER)},{sql_text(md5('pass-0'))},"
        f"1,{1024 * MB});"
        "insert into tulf_mysqltable_dir (Domain,User_Name,DirPath,Home_Dir,File_Read,File_Write,"
        f"Directory_List) values ({sql_text(DOMAIN)},{sql_text(USER)},{sql_text(str(home))},1,1,1,1)",
        database=database)

    def column(name):
        rows = mariadb.sql(f"select {name} from tulf_mysqltable_user where User_Name={sql_text(USER)}",
                           database=database)
        return rows[0][0] if rows else None

    stale_page_keeps_the_counter(installation, lambda: int(column("CurLimitUploadSize")),
                                 lambda: column("NotesMemo"))


@pytest.mark.parametrize("case, fields, refusal", [
    ("values shown that are no record", {"shown": "s%ZZ;"}, "arrived without the values it had shown"),
    ("values shown of another user", {"shown": "{susername;salice;}"},
     "arrived without the values it had shown"),
])
def test_a_form_without_its_shown_values_saves_nothing(site, case, fields, refusal):
    admin = AdminClient(site)
    before = site.path(f"Data/{DOMAIN}/users/{USER}.xml").read_text()
    assert refusal in admin.save(admin.open_page(), note_memo="typed", **fields), case
    assert site.path(f"Data/{DOMAIN}/users/{USER}.xml").read_text() == before


@pytest.mark.parametrize("screen", SCREENS)
def test_a_counter_changed_on_the_server_is_not_overwritten(site, browser, screen):
    browser.set_window_size(*SCREENS[screen])
    log_in(browser, site, "root")
    assert logged_in_as(browser, "root")
    browser.get(site.url(PAGE))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "user-form")))
    fill(browser, "cur_upload_size", "5")
    fill(browser, "note_memo", "typed")
    fill(browser, "max_connection", "4")
    client = ftp_session(site, "pass-0")
    upload(client, "big.bin", 3 * MB // 2)
    client.quit()
    browser.find_element(By.ID, "save").click()
    shown = message(browser, CHANGED_MEANWHILE)
    assert shown == ('Not saved: "Uploaded this period" has changed since you opened the page. Your changes are '
                     "kept below, and beside the marked field is what the server holds now. Save again to store "
                     "what you typed there, or enter the server's value."), shown
    # Nothing was stored; the upload counted.
    assert wait_for(lambda: stored_counter(site) == 3 * MB // 2), stored_counter(site)
    assert memo_of(site) == ""
    # Every change typed is kept, and the field both changed shows the server's value beside it.
    assert browser.find_element(By.ID, "note_memo").get_attribute("value") == "typed"
    assert browser.find_element(By.ID, "max_connection").get_attribute("value") == "4"
    field = browser.find_element(By.ID, "cur_upload_size")
    assert field.get_attribute("value") == "5"
    assert field.get_attribute("aria-invalid") == "true"
    assert "refused" in field.find_element(By.XPATH, "..").get_attribute("class")
    assert browser.find_element(By.ID, "cur_upload_size-held").text == "Now on the server: 1 MB."
    assert not browser.find_elements(By.CSS_SELECTOR, "[aria-invalid]:not(#cur_upload_size)")
    shot(browser, f"user-changed-meanwhile-{screen}")
    browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", field)
    shot(browser, f"user-changed-meanwhile-field-{screen}")
    # Saved again, what was typed is stored, the marked value included.
    browser.find_element(By.ID, "save").click()
    assert message(browser, "Saved") == "Saved."
    assert stored_counter(site) == 5 * MB
    assert memo_of(site) == "typed"
    assert re.search(r"<MaxConnection>4</MaxConnection>",
                     site.path(f"Data/{DOMAIN}/users/{USER}.xml").read_text())


@pytest.mark.parametrize("screen", SCREENS)
def test_saving_a_user_deleted_in_another_tab_says_so(site, browser, screen):
    browser.set_window_size(*SCREENS[screen])
    log_in(browser, site, "root")
    assert logged_in_as(browser, "root")
    browser.get(site.url(PAGE))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "user-form")))
    fill(browser, "note_memo", "typed")
    # An administrator of another domain learns nothing of this one's users, there or gone.
    keeper = AdminClient(site, "keeper")

    def keeper_told(path):
        page = keeper.request(path, [("note_memo", "x")])
        found = re.search(r'<p id="message"[^>]*>(.*?)</p>', page, re.S)
        return found.group(1) if found else page

    assert keeper_told(PAGE) == "No such user, or you may not manage this domain."
    AdminClient(site).request(PAGE, [("action", "delete")])
    assert not site.path(f"Data/{DOMAIN}/users/{USER}.xml").exists()

    browser.find_element(By.ID, "save").click()
    said = message(browser, "deleted")
    assert said == f"User {USER} was deleted since you opened the page; nothing was saved.", said
    shot(browser, f"user-deleted-meanwhile-{screen}")
    assert not site.path(f"Data/{DOMAIN}/users/{USER}.xml").exists()
    browser.find_element(By.ID, "users-link").click()
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "users")))
    assert browser.current_url.endswith(f"/users.html?domain={DOMAIN}")

    for path in (PAGE, f"/user.html?domain={DOMAIN}&name=nobody-here"):
        assert keeper_told(path) == "No such user, or you may not manage this domain.", path


def test_a_list_both_administrators_changed_is_marked_and_the_rest_kept(site):
    """Two administrators change the user's address rules from the same page: the second save is
    refused, its other change kept, and the rules show what the server holds now."""
    first, second = AdminClient(site), AdminClient(site)
    seen_first, seen_second = first.open_page(), second.open_page()
    assert first.save(seen_first, ip_ip_1="192.0.2.1", ip_refuse_1="2") == "Saved."
    typed = {"ip_ip_1": "198.51.100.7", "note_memo": "from the second"}
    page = second.request(PAGE, [(name, typed.get(name, value)) for name, value in seen_second])
    found = re.search(r'<p id="message"[^>]*>(.*?)</p>', page, re.S)
    assert found and html.unescape(found.group(1)).startswith(
        'Not saved: "Address rules" has changed since you opened the page.'), page[:300]
    held = re.search(r'<p class="refusal" id="ipmasks-held">(.*?)</p>', page, re.S)
    assert held and html.unescape(held.group(1)) == '"Address rules" now on the server: refuse 192.0.2.1.'
    kept = FormFields()
    kept.feed(page)
    kept = dict(kept.fields)
    assert kept["note_memo"] == "from the second" and kept["ip_ip_1"] == "198.51.100.7"
    assert memo_of(site) == ""
