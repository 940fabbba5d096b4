"""The group page beside members that change on their own: a member deleted since the page was
opened is left out of the next save and named, a name typed anew that is no user is still
refused, and a group made on the page takes in the users whose files already name it, lists
them and says so. In the browser at desktop and phone size; screenshots are kept when
TULF_SCREENSHOTS names a folder."""

import pytest

from test_ftp_control import DOMAIN
from test_web_admin import fill, log_in, logged_in_as, message, shot
from test_web_admin_accounts import SCREENS, accounts, stored_record  # noqa: F401
from test_web_admin_user_saves import AdminClient
from test_web_client import browser, chromium, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402


def open_group(driver, server, name):
    driver.get(server.url(f"/group.html?domain={DOMAIN}&name={name}"))
    wait_until(driver, expected_conditions.presence_of_element_located((By.ID, "group-form")))


def new_group(driver, server, name, members=""):
    driver.get(server.url(f"/group.html?domain={DOMAIN}"))
    wait_until(driver, expected_conditions.presence_of_element_located((By.ID, "group-form")))
    fill(driver, "groupname", name)
    fill(driver, "members", members)
    driver.find_element(By.ID, "save").click()
    wait_until(driver, expected_conditions.text_to_be_present_in_element((By.TAG_NAME, "h1"), f"Group {name}"))


def members_field(driver):
    return [name.strip() for name in driver.find_element(By.ID, "members").get_attribute("value").split(",")
            if name.strip()]


def members_in_file(server, group):
    record, _ = stored_record(server, "groups", group)
    return sorted(element.text for element in record.iter("User_Name"))


@pytest.mark.parametrize("screen", SCREENS)
def test_a_member_deleted_since_the_page_was_opened_is_left_out_and_named(accounts, browser, screen):
    browser.set_window_size(*SCREENS[screen])
    log_in(browser, accounts, "root")
    assert logged_in_as(browser, "root")
    new_group(browser, accounts, "crew", "alice, hatter")
    open_group(browser, accounts, "crew")
    # Another administrator deletes hatter meanwhile.
    other = AdminClient(accounts)
    other.request(f"/user.html?domain={DOMAIN}&name=hatter", [("action", "delete")])
    assert not accounts.path(f"Data/{DOMAIN}/users/hatter.xml").exists()

    # The administrator changes a limit only: the save goes through without hatter.
    fill(browser, "max_connection", "7")
    browser.find_element(By.ID, "save").click()
    said = message(browser, "Saved")
    assert said == "Saved. hatter was deleted since you opened the page and is left out of the group.", said
    shot(browser, f"group-member-deleted-{screen}")
    assert members_field(browser) == ["alice"]
    record, _ = stored_record(accounts, "groups", "crew")
    assert record.findtext(".//Group_Max_Session") == "7"
    assert members_in_file(accounts, "crew") == ["alice"]

    # A name typed anew that is no user is refused as before, and nothing is stored.
    fill(browser, "members", "alice, hatter")
    fill(browser, "max_connection", "8")
    browser.find_element(By.ID, "save").click()
    said = message(browser, "There is no user")
    assert said == "There is no user 'hatter' in this domain; add it first or leave it out.", said
    assert stored_record(accounts, "groups", "crew")[0].findtext(".//Group_Max_Session") == "7"


@pytest.mark.parametrize("screen", SCREENS)
def test_a_new_group_lists_the_users_whose_files_name_it_already(accounts, browser, screen):
    browser.set_window_size(*SCREENS[screen])
    # A user file restored from a backup names a group the domain does not have (yet).
    users = accounts.path(f"Data/{DOMAIN}/users")
    restored = (users / "alice.xml").read_text().replace("<UserName>alice</UserName>", "<UserName>carol</UserName>")
    restored = restored.replace("</UserName>", "</UserName><Group><Group_Name>night</Group_Name></Group>", 1)
    (users / "carol.xml").write_text(restored)
    log_in(browser, accounts, "root")
    assert logged_in_as(browser, "root")

    new_group(browser, accounts, "night")
    said = message(browser, "created")
    assert said == "Group night created. carol's user file already names this group; carol is a member.", said
    shot(browser, f"group-named-by-user-files-{screen}")
    assert members_field(browser) == ["carol"]
    assert members_in_file(accounts, "night") == ["carol"]

    # Made with a member of its own, the page names only those the files brought in.
    restored = restored.replace("<UserName>carol</UserName>", "<UserName>dora</UserName>")
    (users / "dora.xml").write_text(restored.replace("night", "day"))
    (users / "erin.xml").write_text(restored.replace("dora", "erin").replace("night", "day"))
    new_group(browser, accounts, "day", "alice")
    said = message(browser, "created")
    assert said == "Group day created. The user files of dora and erin already name this group; they are members.", said
    assert sorted(members_field(browser)) == ["alice", "dora", "erin"]
    assert members_in_file(accounts, "day") == ["alice", "dora", "erin"]
