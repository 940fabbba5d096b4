"""The option pages of the administration site in headless Chromium: every option the server
reports is described, each group of options takes a change that reaches the settings file and
reads back after a reload, a certificate or key is chosen from the stored records, and event
handlers carry readable names. Pages are saved as screenshots when TULF_SCREENSHOTS names a
folder."""

import re

import pytest

from conftest import wait_for
from test_ftp_control import DOMAIN
from test_web_admin import ADMINS, fill, log_in, logged_in_as, message, message_is, shot, web_admin  # noqa: F401
from test_web_admin_domains import element_text, open_group, present, submit
from test_web_admin_feedback import admin_log
from test_web_client import browser, chromium  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

SCREENS = {"desktop": (1280, 800), "phone": (390, 844)}

SCOPES = {
    "domain": (f"/options.html?domain={DOMAIN}", f"Data/{DOMAIN}/settings.xml"),
    "server": ("/options.html?scope=server", "Data/settings.xml"),
    "admin": ("/options.html?scope=admin", "Data/_ADMINISTRATOR/settings.xml"),
}

# One option of every group: scope, group, field, how it is set, the value, the settings
# element and what it must hold afterwards.
CHANGES = [
    ("domain", "connections", "o89", "number", "15", "Command_Timeout_Min", "15"),
    ("domain", "limits", "o2", "number", "250", "Per_Session_Max_Download_Speed", "250"),
    ("domain", "passive", "o152", "select", "Passive only", "Allow_Passive_Active_Mode", "2"),
    ("domain", "ftp", "o33", "select", "Rename to .bad", "SFV_Check_Bad_File", "1"),
    ("domain", "security", "o41", "select", "spare", "SSL_Name", "spare"),
    ("domain", "passwords", "o140", "tick", True, "Password_Have_Numerals", "1"),
    ("domain", "ssh", "o42", "select", "sparekey", "SSH_Name", "sparekey"),
    ("domain", "web", "o46", "tick", True, "Enable_WebLink", "1"),
    ("domain", "messages", "o79", "text", "Hello %Name.", "Message_Login", "Hello %Name."),
    ("domain", "files", "o166", "number", "64", "Max_Path_Depth", "64"),
    ("domain", "storage", "o18", "text", "db.example", "MYSQL_Address", "db.example"),
    ("domain", "logging", "o135", "tick", False, "Logfile_Compress", "0"),
    ("domain", "ad", "o93", "text", "CORP", "ADUser_Domain", "CORP"),
    ("domain", "ldap", "o131", "select", "Version 2", "LDAP_Version", "2"),
    ("server", "features", "o7", "tick", True, "EnableListCache", "1"),
    ("server", "limits", "o10", "number", "5000", "MaxDownloadSpeed", "5000"),
    ("server", "security", "o18", "tick", False, "AllowFTPProtC", "0"),
    ("server", "ssh", "o31", "select", "Protocol", "SSHLogLevel", "2"),
    ("server", "files", "o19", "text", "0640", "DefaultFilePerm", "0640"),
    ("server", "logging", "o2", "number", "2048", "SystemLogfileMaxsize", "2048"),
    ("admin", "site", "o2", "select", "spare", "SSLName", "spare"),
    ("admin", "site", "o8", "tick", False, "EnableSHA256", "0"),
    ("admin", "logging", "o5", "number", "4096", "AdminLogfileMaxsize", "4096"),
]

# Fields and the unit written beside them.
UNITS = [("domain", "o2", "KB/s"), ("domain", "o89", "minutes"), ("domain", "o37", "seconds"),
         ("server", "o10", "KB/s"), ("admin", "o5", "KB")]


def make_record(driver, server, page, name):
    driver.get(server.url(page))
    fill(driver, "create-name", name)
    if page == "/certificates.html":
        fill(driver, "common_name", "localhost")
    driver.find_element(By.ID, "create").click()
    assert "registered" in message(driver, "registered")


def set_field(driver, field_id, how, value):
    field = open_group(driver, field_id)
    if how == "tick":
        if field.is_selected() != value:
            field.click()
    elif how == "select":
        Select(field).select_by_visible_text(value)
    else:
        field.clear()
        field.send_keys(value)


def read_field(driver, field_id, how):
    field = open_group(driver, field_id)
    if how == "tick":
        return field.is_selected()
    if how == "select":
        return Select(field).first_selected_option.text
    return field.get_attribute("value")


def group_of(driver, field_id):
    return driver.find_element(By.ID, field_id).find_element(By.XPATH, "ancestor::details").get_attribute("id")


@pytest.mark.parametrize("scope", SCOPES)
def test_every_option_is_described(web_admin, browser, scope):
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url(SCOPES[scope][0]))
    present(browser, "options-form")
    # An option without a description would land in a group of its own under its identifier.
    assert not browser.find_elements(By.ID, "group-other")
    labels = [label.get_attribute("textContent").strip()
              for label in browser.find_elements(By.CSS_SELECTOR, "#options-form .option label")]
    # Labels are written, not derived from identifiers ("Ssl name", "Enable upn p").
    assert labels and not [label for label in labels if re.search(r"_|\b(Ssl|Ssh|Ftp|Upn p)\b", label)], labels
    for field in browser.find_elements(By.CSS_SELECTOR, "#options-form input, #options-form select, "
                                                        "#options-form textarea"):
        if field.get_attribute("type") != "hidden":
            assert field.get_attribute("aria-describedby"), field.get_attribute("id")
    for page, field_id, unit in UNITS:
        if page == scope:
            box = browser.find_element(By.ID, field_id).find_element(By.XPATH, "..")
            assert box.find_element(By.CLASS_NAME, "unit").get_attribute("textContent") == unit


def test_each_group_takes_a_change_and_reads_it_back(web_admin, browser):
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    make_record(browser, web_admin, "/certificates.html", "spare")
    make_record(browser, web_admin, "/sshkeys.html", "sparekey")
    for scope, (path, settings) in SCOPES.items():
        rows = [row for row in CHANGES if row[0] == scope]
        browser.get(web_admin.url(path))
        present(browser, "options-form")
        for _, group, field_id, how, value, _, _ in rows:
            assert group_of(browser, field_id) == f"group-{group}", field_id
            set_field(browser, field_id, how, value)
        submit(browser, "save")
        assert message(browser, "Saved.") == "Saved.", scope
        for _, _, field_id, _, _, element, stored in rows:
            assert element_text(web_admin.path(settings), element) == stored, element
        browser.get(web_admin.url(path))
        present(browser, "options-form")
        for _, _, field_id, how, value, _, _ in rows:
            assert read_field(browser, field_id, how) == value, field_id
    # The administration log names who changed what.
    text = admin_log(browser, web_admin)
    assert "administrator 'root' changed the server options" in text and "MaxDownloadSpeed=5000" in text, text


def test_a_removed_record_stays_named_through_a_save(web_admin, browser):
    settings = web_admin.path(f"Data/{DOMAIN}/settings.xml")
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    make_record(browser, web_admin, "/certificates.html", "spare")
    browser.get(web_admin.url(SCOPES["domain"][0]))
    set_field(browser, "o41", "select", "spare")
    submit(browser, "save")
    message_is(browser, "Saved.")
    browser.get(web_admin.url("/certificates.html"))
    browser.execute_script("window.confirm = () => true")
    browser.find_element(By.CSS_SELECTOR, "button[aria-label='Remove spare']").click()
    assert "removed" in message(browser, "removed")
    # The domain still names the removed record; the page offers it as it stands and an
    # unrelated change leaves it.
    browser.get(web_admin.url(SCOPES["domain"][0]))
    present(browser, "options-form")
    assert Select(open_group(browser, "o41")).first_selected_option.text == "spare (not in the list)"
    set_field(browser, "o0", "number", "3")
    submit(browser, "save")
    message_is(browser, "Saved.")
    assert element_text(settings, "SSL_Name") == "spare"
    assert element_text(settings, "Domain_Max_Session") == "3"


@pytest.mark.parametrize("width", SCREENS)
def test_option_and_event_pages_fit_the_screen(web_admin, browser, width):
    browser.set_window_size(*SCREENS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    pages = [("options-domain", SCOPES["domain"][0], "o152"), ("options-server", SCOPES["server"][0], "o10"),
             ("options-admin", SCOPES["admin"][0], "o2"), ("server", "/server.html", None),
             ("events", f"/events.html?domain={DOMAIN}", None),
             ("event", f"/events.html?domain={DOMAIN}&kind=ftp&index=5", None)]
    for name, path, field_id in pages:
        browser.get(web_admin.url(path))
        present(browser, "admin")
        if field_id:
            group = open_group(browser, field_id).find_element(By.XPATH, "ancestor::details")
            browser.execute_script("arguments[0].scrollIntoView()", group)
        shot(browser, f"{name}-{width}")
        assert browser.execute_script("return document.documentElement.scrollWidth") <= SCREENS[width][0], name
    # The event list and an event's own page use readable names.
    browser.get(web_admin.url(f"/events.html?domain={DOMAIN}&kind=http"))
    names = [cell.text for cell in browser.find_elements(By.CSS_SELECTOR, "#event-list a.name")]
    assert names[3] == "Too many failed logins" and "Before a download" in names, names
    browser.get(web_admin.url(f"/events.html?domain={DOMAIN}&kind=ftp&index=5"))
    assert browser.find_element(By.TAG_NAME, "h1").text == "Too many failed logins"


@pytest.mark.parametrize("width", SCREENS)
def test_the_ldap_tls_option_says_how_to_trust_a_private_ca(web_admin, browser, width):
    browser.set_window_size(*SCREENS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url(SCOPES["domain"][0]))
    present(browser, "options-form")
    field_id = browser.find_element(
        By.XPATH, "//label[normalize-space()='LDAP over TLS']/input").get_attribute("id")
    open_group(browser, field_id)
    help_text = browser.find_element(By.ID, f"{field_id}-help")
    browser.execute_script("arguments[0].scrollIntoView()",
                           help_text.find_element(By.XPATH, "ancestor::div[contains(@class, 'option')]"))
    shot(browser, f"options-ldap-tls-{width}")
    said = help_text.text
    for part in ("a CA this machine trusts", "To trust a private CA",
                 "/usr/local/share/ca-certificates/", "update-ca-certificates", "TLS_CACERT"):
        assert part in said, said
    assert browser.execute_script("return document.documentElement.scrollWidth") <= SCREENS[width][0]


# A refused value among changes in other groups: scope, the changes (field, how, value), the
# fields the server refuses, and the start of its answer.
REFUSALS = [
    ("reversed passive range", "domain",
     [("o79", "text", "Welcome, %Name."), ("o2", "number", "250"), ("o140", "tick", True),
      ("o14", "number", "50010"), ("o15", "number", "50000")],
     ["o14", "o15"], "The passive ports go from the lowest to the highest"),
    ("a number out of its range", "server",
     [("o7", "tick", True), ("o19", "text", "0640"), ("o13", "number", "100000")],
     ["o13"], "Worker threads must be a whole number from 0 to 256."),
]


@pytest.mark.parametrize("width", SCREENS)
@pytest.mark.parametrize("case, scope, changes, refused, answer", REFUSALS, ids=[row[0] for row in REFUSALS])
def test_a_refused_value_keeps_everything_typed(web_admin, browser, width, case, scope, changes, refused,
                                                answer):
    browser.set_window_size(*SCREENS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    path, settings = SCOPES[scope]
    before = web_admin.path(settings).read_text()
    browser.get(web_admin.url(path))
    present(browser, "options-form")
    # As in a browser without its own range check.
    browser.execute_script("document.getElementById('options-form').noValidate = true")
    for field_id, how, value in changes:
        set_field(browser, field_id, how, value)
    submit(browser, "save")
    assert message(browser).startswith(answer), case
    assert web_admin.path(settings).read_text() == before, case
    for field_id, how, value in changes:
        group = browser.find_element(By.ID, field_id).find_element(By.XPATH, "ancestor::details")
        # Each group that holds a change not stored is open, so nothing waits unseen.
        assert group.get_attribute("open") is not None, (case, field_id)
        assert read_field(browser, field_id, how) == value, (case, field_id)
        marked = browser.find_element(By.ID, field_id).get_attribute("aria-invalid") == "true"
        assert marked == (field_id in refused), (case, field_id)
    first = browser.find_element(By.ID, refused[0])
    for field_id in refused:
        assert browser.find_element(By.ID, f"{field_id}-refused").is_displayed(), (case, field_id)
    browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", first)
    shot(browser, f"options-refused-{scope}-{width}")
    assert browser.execute_script("return document.documentElement.scrollWidth") <= SCREENS[width][0]

    # Mended, the same form saves everything that was typed.
    set_field(browser, refused[0], "number", "40000" if scope == "domain" else "8")
    submit(browser, "save")
    assert message(browser).startswith("Saved"), case
    text = web_admin.path(settings).read_text()
    assert text != before
    if scope == "domain":
        assert element_text(web_admin.path(settings), "Message_Login") == "Welcome, %Name."
        assert element_text(web_admin.path(settings), "Min_Passive_Port") == "40000"
    else:
        assert element_text(web_admin.path(settings), "DefaultFilePerm") == "0640"
        assert element_text(web_admin.path(settings), "MaxThreadPool") == "8"


# A form sent after a restart ended the session: the options of a domain, in many folded groups,
# also with a message longer than a request without a session may carry, and of the site.
UNSENT = [
    (f"/options.html?domain={DOMAIN}", f"Data/{DOMAIN}/settings.xml", "o89", "15", "Command_Timeout_Min"),
    (f"/options.html?domain={DOMAIN}", f"Data/{DOMAIN}/settings.xml", "o79", "Welcome!" * 1200,
     "Message_Login"),
    ("/options.html?scope=admin", "Data/_ADMINISTRATOR/settings.xml", "o5", "4096", "AdminLogfileMaxsize"),
]


@pytest.mark.parametrize("width", SCREENS)
@pytest.mark.parametrize("page,settings,field,typed,element", UNSENT, ids=["domain", "long", "site"])
def test_a_change_sent_after_a_restart_comes_back_to_send_again(web_admin, browser, width, page,
                                                                settings, field, typed, element):
    browser.set_window_size(*SCREENS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url(page))
    present(browser, "options-form")
    browser.execute_script("arguments[0].value = arguments[1]", open_group(browser, field), typed)

    web_admin.stop()
    web_admin.start()
    listening = f"Administration server starts listening on port {web_admin.admin_port}."
    assert wait_for(lambda: web_admin.logs("Admin").count(listening) == 2)
    before = element_text(web_admin.path(settings), element)
    assert before != typed
    submit(browser, "save")

    # The sign-in page says the change was not saved, and why.
    notice = present(browser, "unsent")
    assert "not saved" in notice.text and "session had ended" in notice.text
    shot(browser, f"unsent-sign-in-{width}")
    assert element_text(web_admin.path(settings), element) == before
    fill(browser, "username", "root")
    fill(browser, "password", ADMINS["root"][0])
    submit(browser, "login")

    # Back on the page, what was typed is there again, its group open, and goes out on Save.
    assert "not saved" in present(browser, "unsent").text
    assert "unsent" not in browser.current_url
    shot(browser, f"unsent-message-{width}")
    restored = browser.find_element(By.ID, field)
    assert restored.get_attribute("value") == typed
    assert restored.is_displayed()
    browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", restored)
    shot(browser, f"unsent-restored-{width}")
    submit(browser, "save")
    assert "saved" in message(browser, "saved").lower()
    assert wait_for(lambda: element_text(web_admin.path(settings), element) == typed)


@pytest.mark.parametrize("width", SCREENS)
def test_saving_back_the_store_the_domain_runs_on_announces_no_switch(web_admin, browser, width):
    browser.set_window_size(*SCREENS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")

    def choose_store(label):
        browser.get(web_admin.url(SCOPES["domain"][0]))
        present(browser, "options-form")
        Select(open_group(browser, "o17")).select_by_visible_text(label)
        submit(browser, "save")
        return message(browser, "Saved.")

    # The domain runs on its XML files: another store waits for its next start.
    said = choose_store("ODBC data source")
    assert "goes on with the account store it started with until it is next started" in said, said
    # Chosen back before that start, the store is the one the domain runs on: nothing to switch.
    said = choose_store("XML files")
    assert said == ("Saved. The domain already runs on this account store, so nothing changes at "
                    "its next start."), said
    assert not browser.find_elements(By.ID, "domain-page")
    browser.execute_script("document.getElementById('message').scrollIntoView({block: 'center'})")
    shot(browser, f"store-chosen-back-{width}")
    assert element_text(web_admin.path(SCOPES["domain"][1]), "Userdata_Access_Style") == "1"
