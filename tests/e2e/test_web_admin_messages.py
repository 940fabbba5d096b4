"""Administration pages that say what happened, once, in headless Chromium at desktop and phone
size: a new group is announced, a deleted group or user is named on the list it left, and a
reload does not repeat any of it; server-wide rules posted by an administrator who may not change
them are refused, not "saved". Screenshots kept when TULF_SCREENSHOTS names a folder."""

import re

import pytest

from test_ftp_control import DOMAIN
from test_web_admin import ADMINS, WIDTHS, fill, log_in, logged_in_as, message_is, shot, web_admin  # noqa: F401
from test_web_admin_admins import Client
from test_web_admin_domains import present, submit
from test_web_client import browser, chromium, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402


def no_message(driver):
    return not driver.find_elements(By.ID, "message")


def reload(driver):
    page = driver.find_element(By.TAG_NAME, "html")
    driver.refresh()
    wait_until(driver, lambda d: not _alive(page))


def _alive(element):
    try:
        element.tag_name
        return True
    except Exception:
        return False


def delete(driver):
    """Presses Delete and accepts the browser's question."""
    page = driver.find_element(By.TAG_NAME, "html")
    driver.execute_script("window.confirm = () => true")
    driver.find_element(By.ID, "delete").click()
    wait_until(driver, lambda d: not _alive(page))


@pytest.mark.parametrize("width", WIDTHS)
def test_new_and_deleted_accounts_are_announced_once(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")

    browser.get(web_admin.url(f"/group.html?domain={DOMAIN}"))
    present(browser, "group-form")
    fill(browser, "groupname", "staff")
    submit(browser, "save")
    message_is(browser, "Group staff created.")
    shot(browser, f"group-created-{width}")
    # The flag leaves the address, so a reload does not announce it again.
    assert "created" not in browser.current_url
    reload(browser)
    assert no_message(browser)

    delete(browser)
    message_is(browser, "Group staff deleted; its members stay.")
    assert "staff" not in browser.find_element(By.ID, "groups").text
    shot(browser, f"group-deleted-{width}")
    reload(browser)
    assert no_message(browser)

    # A name in the address that is still there is not called deleted.
    browser.get(web_admin.url(f"/users.html?domain={DOMAIN}&deleted=alice"))
    present(browser, "users")
    assert no_message(browser)

    browser.get(web_admin.url(f"/user.html?domain={DOMAIN}&name=alice"))
    present(browser, "delete")
    delete(browser)
    message_is(browser, "User alice deleted.")
    shot(browser, f"user-deleted-{width}")
    reload(browser)
    assert no_message(browser)


@pytest.mark.parametrize("who", ["viewer", "keeper"])
@pytest.mark.parametrize("rules", ["", "deny 10.9.8.7 kept"])
def test_server_rules_from_an_administrator_who_may_not_change_them_are_refused(web_admin, who, rules):
    """Empty rules posted over none read back as equal to what the server holds: no sign of a save."""
    settings = web_admin.path("Data/settings.xml")
    if rules:
        root = Client(web_admin)
        root.log_in("root", ADMINS["root"][0])
        root.request("/masks.html", {"action": "save", "addresses": rules, "files": ""}, root.own_origin())
        assert "10.9.8.7" in settings.read_text()
    before = settings.read_bytes()

    client = Client(web_admin)
    client.log_in(who, ADMINS[who][0])
    answer = client.request("/masks.html", {"action": "save", "addresses": "", "files": ""},
                            client.own_origin())
    shown = re.search(r'<p id="message"[^>]*>([^<]*)</p>', answer)
    assert shown and "refused" in shown.group(1), answer[:2000]
    assert "Rules saved." not in answer
    assert settings.read_bytes() == before


@pytest.mark.parametrize("width", WIDTHS)
def test_refused_names_get_their_own_reason(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")

    browser.get(web_admin.url("/domains.html"))
    present(browser, "domain-form")
    rows = [
        ('files"example', 'A domain name may not hold """: it names a folder of the server. '
                          "Use letters, digits, dots and hyphens, as in files.example.com."),
        ("d" * 300, "A domain name may be at most 128 bytes long (a letter outside A to Z takes two or "
                    "more); this one has 300."),
        ("_private", 'A domain name may not start with "_" or be "." or "..": the server keeps such '
                     "folders for itself."),
    ]
    for name, reason in rows:
        fill(browser, "name", name)
        submit(browser, "create")
        message_is(browser, reason)
        assert browser.find_element(By.ID, "name").get_attribute("value") == name
    shot(browser, f"domain-name-refused-{width}")

    # A user name that differs from an existing one only in capitals is refused with the reason.
    browser.get(web_admin.url(f"/user.html?domain={DOMAIN}"))
    present(browser, "save")
    fill(browser, "username", "ALICE")
    fill(browser, "password", "another-secret")
    submit(browser, "save")
    message_is(browser, "A user alice exists already; a name that differs only in capitals is easily "
                        "taken for it. Choose another name.")
    assert not web_admin.path(f"Data/{DOMAIN}/users/ALICE.xml").exists()
    shot(browser, f"user-name-capitals-{width}")


@pytest.fixture
def damaged_domain(installation):
    """A domain whose settings file an operator left with one element open; it stays stopped."""
    folder = installation.path("Data/damaged")
    folder.mkdir(parents=True)
    (folder / "settings.xml").write_text(
        '<?xml version="1.0" ?>\n<DOMAIN_OPTION>\n<Min_Passive_Port>40000</Min_Passive_Port>'
        "<Max_Passive_Port>40010</Max_Passive_Port>\n<Anti_Hammer_Enable>1\n</DOMAIN_OPTION>\n")
    (folder / "portlistener.xml").write_text('<?xml version="1.0" ?>\n<PORT_LISTENER></PORT_LISTENER>\n')
    return folder


@pytest.mark.parametrize("width", WIDTHS)
def test_starting_a_domain_whose_settings_do_not_read_says_where_to_look(damaged_domain, web_admin, browser,
                                                                        width):
    browser.set_window_size(*WIDTHS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    refusal = (f"The domain was not started: {damaged_domain / 'settings.xml'} cannot be read (line 5, "
               "column 1: Error reading end tag.). Mend the file, then start the domain again.")
    # The list of domains and the domain's own page both give the reason.
    for page, button, picture in (("/domains.html", "start-damaged", "domain-start-refused"),
                                  ("/domain.html?domain=damaged", "start", "domain-page-start-refused")):
        browser.get(web_admin.url(page))
        present(browser, button)
        submit(browser, button)
        message_is(browser, refusal)
        shot(browser, f"{picture}-{width}")
        assert present(browser, button)
    system = web_admin.logs("System").replace("//", "/")
    assert f'Domain "damaged" is not started: {damaged_domain / "settings.xml"} cannot be read (line 5, ' \
        "column 1: Error reading end tag.)" in system, system
