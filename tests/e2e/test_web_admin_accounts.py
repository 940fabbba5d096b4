"""User and group pages of the administration site in headless Chromium: each group of fields is
set, saved, read back after a reload and found in the account store; fields the page does not
show survive a save; a read-only administrator sees the values without anything to change.
Screenshots of both pages at desktop and phone size are kept when TULF_SCREENSHOTS names a
folder, and the phone layout must not overflow."""

import ftplib
import hashlib
import re
import xml.etree.ElementTree as ElementTree
from pathlib import Path

import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_web_admin import check, fill, log_in, logged_in_as, message, shot, write_admins
from test_web_admin_confinement import post_from_page
from test_web_client import browser, chromium, install_site, wait_until  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support import expected_conditions  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402

SCREENS = {"desktop": (1280, 800), "phone": (390, 844)}
MB = 1024 * 1024

# Stored values the page shows only as figures, or not at all: a quota of 1.5 MB (shown as 1),
# 123 KB in use, five sign-ins, a file exempt from the ratio and a protocol bit the page does
# not know (64).
HATTER_EXTRA = ("<MaxQuota>1572864</MaxQuota><CurrentQuota>125952</CurrentQuota><LoginCount>5</LoginCount>"
                "<RatioUnlimitFile><FileName>*.txt</FileName></RatioUnlimitFile><ProtocolType>127</ProtocolType>")


@pytest.fixture
def accounts(installation):
    ftp_port = free_port()
    write_domain(installation, [(FTP, ftp_port)], {})
    home = installation.path("home")
    (home / "shared" / "sub").mkdir(parents=True)
    write_user(installation, "alice", "alice-secret", home, "RL")
    write_user(installation, "hatter", "tea-secret", home, "RL", extra=HATTER_EXTRA)
    write_admins(installation)
    install_site(installation)
    installation.start()
    listening = f"Administration server starts listening on port {installation.admin_port}."
    assert wait_for(lambda: listening in installation.logs("Admin")
                    or listening in installation.logs("System"))
    installation.home = home
    installation.ftp_port = installation.port(ftp_port)
    installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"
    return installation


def choose(text):
    return ("choose", text)


def set_field(driver, field, value):
    element = driver.find_element(By.ID, field)
    if isinstance(value, bool):
        check(driver, field, value)
    elif isinstance(value, tuple):
        Select(element).select_by_visible_text(value[1])
    elif element.get_attribute("type") in ("date", "time"):
        # Typing into these follows the browser's locale; the value is what the form sends.
        driver.execute_script("arguments[0].value = arguments[1]", element, value)
    else:
        fill(driver, field, value)


def shown(driver, field, value):
    element = driver.find_element(By.ID, field)
    if isinstance(value, bool):
        return element.is_selected()
    if isinstance(value, tuple):
        return choose(Select(element).first_selected_option.text)
    text = element.get_attribute("value")
    if element.get_attribute("type") == "time" and re.fullmatch(r"\d\d:\d\d", text):
        text += ":00"  # the browser leaves out zero seconds
    return text


def user_fields(home):
    """Each field group of the user page with values other than the defaults."""
    return {
        "account": {"pass_length": "8", "change_pass": True, "enable_expire": True,
                    "expire_date": "2031-05-17", "expire_time": "12:30:00", "group_1": True},
        "protocols": {"protocol_1": True, "protocol_2": False, "protocol_4": False,
                      "protocol_8": True, "protocol_16": True, "protocol_32": True},
        "folders": {"vf_dir_1": f"{home}/shared/", "vf_alias_1": "/shared", "vf_filewrite_1": True,
                    "sp_dir_1": f"{home}/shared/sub/", "sp_fileread_1": True, "sp_filedelete_1": True},
        "access": {"show_hidden_file": True, "send_message": True, "enable_weblink": True,
                   "enable_uplink": True, "ip_ip_1": "192.0.2.*", "ip_refuse_1": choose("Refuse"),
                   "fm_filename_1": "*.exe", "fm_refuse_1": choose("Refuse")},
        "schedule": {"sc_weekday_1": choose("Monday"), "sc_timefrom_1": "08:00:00",
                     "sc_timeto_1": "17:30:00"},
        "sessions": {"max_connection": "3", "connect_per_ip": "2", "connect_timeout": "15",
                     "idle_timeout": "20"},
        "speeds": {"max_download": "100", "max_upload": "50", "max_download_account": "300",
                   "max_upload_account": "150"},
        "quota": {"enable_quota": True},
        "volume": {"limit_enable_upload": True, "max_upload_size": "500", "cur_upload_size": "7",
                   "limit_enable_download": True, "max_download_size": "700",
                   "limit_reset_type": choose("Week")},
        "ratio": {"enable_ratio": True, "ratio_count_method": choose("Bytes"), "ratio_upload": "2",
                  "ratio_download": "3", "ratio_credit": "4096"},
        "keys": {"enable_ssh_pubkey_auth": True, "ssh_pubkey_path": str(home.parent / "keys" / "hatter.pub"),
                 "ssh_auth_method": choose("The password as well")},
        "notes": {"note_name": "Mad Hatter", "note_email": "hatter@example.org", "note_phone": "+44 1234",
                  "note_fax": "+44 5678", "note_address": "Tea Party Lane 1", "note_zip": "OX1",
                  "note_memo": "Late for tea"},
    }


def stored_record(server, kind, name):
    """The first account element of the store's file for the account, as a dict of texts."""
    [path] = [p for p in server.path(f"Data/{DOMAIN}").glob(f"**/{name}.xml") if kind in str(p.parent)]
    [record] = [element for element in ElementTree.parse(path).getroot()]
    return record, path.read_text()


def no_overflow(driver):
    return driver.execute_script(
        "return document.documentElement.scrollWidth <= document.documentElement.clientWidth")


def save_and_reload(driver, server, path):
    driver.find_element(By.ID, "save").click()
    assert message(driver, "Saved") == "Saved."
    driver.get(server.url(path))


def test_each_user_field_group_is_set_and_read_back(accounts, browser):
    log_in(browser, accounts, "root")
    assert logged_in_as(browser, "root")
    # A group to choose from the domain's list.
    browser.get(accounts.url(f"/group.html?domain={DOMAIN}"))
    fill(browser, "groupname", "staff")
    browser.find_element(By.ID, "save").click()
    wait_until(browser, expected_conditions.text_to_be_present_in_element((By.TAG_NAME, "h1"), "Group staff"))

    path = f"/user.html?domain={DOMAIN}&name=hatter"
    browser.get(accounts.url(path))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "user-form")))
    # Defaults and stored values as the page first shows them.
    assert shown(browser, "quota_mb", "") == "1"
    assert shown(browser, "ratio_upload", "") == "1"
    assert shown(browser, "limit_reset_type", choose("")) == choose("Never")
    assert [shown(browser, f"protocol_{bit}", True) for bit in (1, 2, 4, 8, 16, 32)] == [True] * 6
    assert browser.find_element(By.ID, "group_1").get_attribute("value") == "staff"

    groups = user_fields(accounts.home)
    # The key file holds a key of a kind the server reads, so the page has nothing to warn of.
    key_file = Path(groups["keys"]["ssh_pubkey_path"])
    key_file.parent.mkdir(exist_ok=True)
    key_file.write_text("ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC7 hatter@example.org\n")
    for group, fields in groups.items():
        for field, value in fields.items():
            set_field(browser, field, value)
    save_and_reload(browser, accounts, path)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "user-form")))
    for group, fields in groups.items():
        for field, value in fields.items():
            assert shown(browser, field, value) == value, (group, field)
    # Saved lists end with a blank row to add the next entry.
    assert shown(browser, "vf_dir_2", "") == "" and shown(browser, "ip_ip_2", "") == ""

    record, text = stored_record(accounts, "users", "hatter")
    value = {child.tag: (child.text or "") for child in record}
    expected = {
        "PasswordLength": "8", "ExpireTime": "2031-05-17 12:30:00", "ProtocolType": str(121),
        "MaxConnection": "3", "SessionNoTransferTimeOut": "20", "MaxDownloadSpeedPerUser": "300",
        "MaxLimitUploadSize": str(500 * MB), "CurLimitUploadSize": str(7 * MB), "LimitResetType": "3",
        "RatioCountMethod": "1", "RatioUpload": "2", "RatioDownload": "3", "CurrentCredit": "4096",
        "SSHAuthMethod": "1", "NotesEmail": "hatter@example.org", "NotesMemo": "Late for tea",
        # Not shown or shown only as figures, and kept.
        "MaxQuota": "1572864", "CurrentQuota": "125952", "LoginCount": "5",
        "Password": hashlib.md5(b"tea-secret").hexdigest(),
    }
    assert {key: value.get(key) for key in expected} == expected
    assert "<FileName>*.txt</FileName>" in text
    assert re.search(r"<Group_Name>staff</Group_Name>|<Group>staff</Group>", text), text
    assert ">192.0.2.*<" in text and ">*.exe<" in text and "/shared" in text

    # Ticks taken away and a row removed come back that way.
    for field, value in (("change_pass", False), ("enable_expire", False), ("group_1", False),
                         ("protocol_1", False), ("ip_remove_1", True)):
        set_field(browser, field, value)
    save_and_reload(browser, accounts, path)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "user-form")))
    for field in ("change_pass", "enable_expire", "group_1", "protocol_1"):
        assert not shown(browser, field, True), field
    assert shown(browser, "ip_ip_1", "") == ""
    record, text = stored_record(accounts, "users", "hatter")
    assert record.find("ProtocolType").text == str(120)
    assert "192.0.2.*" not in text


@pytest.mark.parametrize("case, field, value, refusal", [
    ("letters for a number", "max_connection", "many", "Sessions at once must be a whole number"),
    ("folder without its path", "vf_alias_1", "/x", "Each folder needs its folder on the server"),
    ("time of day", "sc_timefrom_1", "8 o'clock", "Times of day are written hh:mm"),
])
def test_a_refused_user_form_keeps_what_was_typed(accounts, browser, case, field, value, refusal):
    log_in(browser, accounts, "root")
    assert logged_in_as(browser, "root")
    path = f"/user.html?domain={DOMAIN}&name=hatter"
    before = stored_record(accounts, "users", "hatter")[1]
    text = post_from_page(browser, path, {field: value, "vf_count": "1", "sc_count": "1", "note_name": "typed"})
    assert refusal in text, case
    assert browser.find_element(By.ID, "note_name").get_attribute("value") == "typed"
    assert stored_record(accounts, "users", "hatter")[1] == before


def test_each_group_field_group_is_set_and_read_back(accounts, browser):
    log_in(browser, accounts, "root")
    assert logged_in_as(browser, "root")
    home = accounts.home
    fields = {
        "group": {"members": "alice, hatter"},
        "folders": {"home": f"{home}/", "filewrite": True, "vf_dir_1": f"{home}/shared/",
                    "vf_alias_1": "/shared", "vf_dirmake_1": True, "sp_dir_1": f"{home}/shared/sub/",
                    "sp_fileappend_1": True},
        "access": {"show_hidden_file": False, "send_message": True, "ip_ip_1": "198.51.100.0/24",
                   "ip_refuse_1": choose("Refuse"), "fm_filename_1": "*.iso",
                   "fm_refuse_1": choose("Refuse")},
        "sessions": {"max_connection": "9", "connect_per_ip": "4", "max_session_per_user": "2",
                     "max_ipsession_for_user": "1", "connect_timeout": "5", "idle_timeout": "6"},
        "speeds": {"max_download": "11", "max_upload": "12", "max_download_account": "13",
                   "max_upload_account": "14", "max_download_group": "15", "max_upload_group": "16"},
    }
    browser.get(accounts.url(f"/group.html?domain={DOMAIN}"))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "group-form")))
    # A new group shows the record's defaults.
    assert shown(browser, "show_hidden_file", True) is True
    assert shown(browser, "max_upload_group", "") == "0"
    fill(browser, "groupname", "team")
    for values in fields.values():
        for field, value in values.items():
            set_field(browser, field, value)
    browser.find_element(By.ID, "save").click()
    wait_until(browser, expected_conditions.text_to_be_present_in_element((By.TAG_NAME, "h1"), "Group team"))
    # Saved once more unchanged, the record stays as it was.
    path = f"/group.html?domain={DOMAIN}&name=team"
    browser.get(accounts.url(path))
    save_and_reload(browser, accounts, path)
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "group-form")))
    for group, values in fields.items():
        for field, value in values.items():
            assert shown(browser, field, value) == value, (group, field)
    record, text = stored_record(accounts, "groups", "team")
    for element, value in (("Max_Upload_Speed_Group", "16"), ("Max_Session_Per_Ip_For_User", "1"),
                           ("Hiden_File_Show", "0"), ("Send_Message", "1")):
        assert record.find(element) is not None and record.find(element).text == value, element
    assert ">198.51.100.0/24<" in text and "*.iso" in text
    # The members gained the group.
    assert "team" in stored_record(accounts, "users", "alice")[1]


def ftp_sessions_at_once(server, user, password, tries=2):
    """How many of tries FTP sessions of the user are admitted side by side."""
    sessions = []
    try:
        for _ in range(tries):
            ftp = ftplib.FTP()
            ftp.connect("127.0.0.1", server.ftp_port, timeout=20)
            sessions.append(ftp)
            try:
                ftp.login(user, password)
            except ftplib.error_temp as refused:
                assert "Too many users" in str(refused)
                return len(sessions) - 1
        return len(sessions)
    finally:
        for ftp in sessions:
            ftp.close()


def test_members_edited_on_the_group_page_are_under_its_limits_while_listed(accounts, browser):
    """The user files give the rights, so a member list saved on the group page changes the
    members' files too: a member put in there is under the group's limit of one session per
    member, and one taken out there is no longer, however it joined."""
    log_in(browser, accounts, "root")
    assert logged_in_as(browser, "root")
    browser.get(accounts.url(f"/group.html?domain={DOMAIN}"))
    fill(browser, "groupname", "solo")
    fill(browser, "max_session_per_user", "1")
    browser.find_element(By.ID, "save").click()
    wait_until(browser, expected_conditions.text_to_be_present_in_element((By.TAG_NAME, "h1"), "Group solo"))
    group_page = accounts.url(f"/group.html?domain={DOMAIN}&name=solo")
    user_page = accounts.url(f"/user.html?domain={DOMAIN}&name=alice")

    def save_members(members):
        browser.get(group_page)
        fill(browser, "members", members)
        browser.find_element(By.ID, "save").click()
        assert message(browser, "Saved") == "Saved."
        browser.get(group_page)
        return browser.find_element(By.ID, "members").get_attribute("value")

    def alice_in_solo():
        browser.get(user_page)
        box = browser.find_element(By.CSS_SELECTOR, 'input[id^="group_"][value="solo"]')
        in_file = "<Group_Name>solo</Group_Name>" in stored_record(accounts, "users", "alice")[1]
        assert box.is_selected() == in_file, "the user page shows what the file holds"
        return box

    def sessions_become(count):
        return wait_for(lambda: ftp_sessions_at_once(accounts, "alice", "alice-secret") == count)

    assert sessions_become(2)
    assert save_members("alice") == "alice"
    assert alice_in_solo().is_selected()
    assert sessions_become(1), "a member put in on the group page is under its limit"

    assert save_members("") == ""
    assert not alice_in_solo().is_selected()
    assert sessions_become(2), "a member taken out on the group page is free of its limit"

    # Joined on her own page, taken out on the group's.
    alice_in_solo().click()
    browser.find_element(By.ID, "save").click()
    assert message(browser, "Saved") == "Saved."
    assert "alice" in stored_record(accounts, "groups", "solo")[1]
    assert sessions_become(1)
    assert save_members("") == ""
    assert not alice_in_solo().is_selected()
    assert sessions_become(2)


@pytest.mark.parametrize("screen", SCREENS)
def test_a_group_page_opened_before_a_member_joined_keeps_her_when_saved(accounts, browser, screen):
    """The group page saves what the administrator changed in the member list it showed: a user
    who joined on her own page after the group page was opened stays a member, and the page says
    so."""
    browser.set_window_size(*SCREENS[screen])
    log_in(browser, accounts, "root")
    assert logged_in_as(browser, "root")
    browser.get(accounts.url(f"/group.html?domain={DOMAIN}"))
    fill(browser, "groupname", "late")
    browser.find_element(By.ID, "save").click()
    wait_until(browser, expected_conditions.text_to_be_present_in_element((By.TAG_NAME, "h1"), "Group late"))
    browser.get(accounts.url(f"/group.html?domain={DOMAIN}&name=late"))
    group_tab = browser.current_window_handle

    browser.switch_to.new_window("tab")
    browser.get(accounts.url(f"/user.html?domain={DOMAIN}&name=alice"))
    browser.find_element(By.CSS_SELECTOR, 'input[id^="group_"][value="late"]').click()
    browser.find_element(By.ID, "save").click()
    assert message(browser, "Saved") == "Saved."
    browser.close()
    browser.switch_to.window(group_tab)

    # The page still shows no members; the administrator puts hatter in.
    assert browser.find_element(By.ID, "members").get_attribute("value") == ""
    fill(browser, "members", "hatter")
    browser.find_element(By.ID, "save").click()
    said = message(browser, "Saved")
    assert said == "Saved. alice joined the group since you opened the page and stays a member.", said
    shot(browser, f"group-member-joined-meanwhile-{screen}")
    members = [name.strip() for name in browser.find_element(By.ID, "members").get_attribute("value").split(",")]
    assert sorted(members) == ["alice", "hatter"]
    for user in ("alice", "hatter"):
        assert "<Group_Name>late</Group_Name>" in stored_record(accounts, "users", user)[1], user


def view_has_nothing_to_change(driver):
    main = driver.find_element(By.TAG_NAME, "main")
    return not main.find_elements(By.CSS_SELECTOR, "form, input, select, textarea, button")


def add_staff(driver, server):
    """Signs in as root, adds the group staff with hatter as its member, and signs out."""
    log_in(driver, server, "root")
    driver.get(server.url(f"/group.html?domain={DOMAIN}"))
    fill(driver, "groupname", "staff")
    fill(driver, "members", "hatter")
    driver.find_element(By.ID, "save").click()
    wait_until(driver, expected_conditions.text_to_be_present_in_element((By.TAG_NAME, "h1"), "Group staff"))
    driver.get(server.url("/logout.html"))


def test_a_read_only_administrator_sees_values_without_forms(accounts, browser):
    add_staff(browser, accounts)

    log_in(browser, accounts, "viewer")
    assert logged_in_as(browser, "viewer")
    pages = [
        (f"/user.html?domain={DOMAIN}&name=hatter", "user-view", {"groups": "staff", "quota_mb": "1 MB"}),
        (f"/group.html?domain={DOMAIN}&name=staff", "group-view", {"members": "hatter"}),
        (f"/users.html?domain={DOMAIN}", "users", {}),
        (f"/groups.html?domain={DOMAIN}", "groups", {}),
    ]
    for path, view, values in pages:
        browser.get(accounts.url(path))
        wait_until(browser, expected_conditions.presence_of_element_located((By.ID, view)))
        if view.endswith("-view"):
            assert view_has_nothing_to_change(browser), path
        assert not browser.find_elements(By.CSS_SELECTOR, "#add-user, #add-group"), path
        for field, value in values.items():
            assert browser.find_element(By.ID, field).text == value, (path, field)
    browser.get(accounts.url(f"/user.html?domain={DOMAIN}"))
    assert "cannot add users" in message(browser)
    # The server still refuses a save sent around the page.
    before = stored_record(accounts, "users", "hatter")[1]
    text = post_from_page(browser, f"/user.html?domain={DOMAIN}&name=hatter", {"max_connection": "7"})
    assert "may not change" in text
    assert stored_record(accounts, "users", "hatter")[1] == before


@pytest.mark.parametrize("screen", SCREENS)
def test_user_and_group_pages_fit_the_screen(accounts, browser, screen):
    browser.set_window_size(*SCREENS[screen])
    add_staff(browser, accounts)
    for admin in ("root", "viewer"):
        log_in(browser, accounts, admin)
        assert logged_in_as(browser, admin)
        for kind, path in (("user", f"/user.html?domain={DOMAIN}&name=hatter"),
                           ("group", f"/group.html?domain={DOMAIN}&name=staff")):
            browser.get(accounts.url(path))
            wait_until(browser, expected_conditions.presence_of_element_located((By.TAG_NAME, "h1")))
            assert no_overflow(browser), (admin, kind)
            shot(browser, f"{kind}-{admin}-{screen}")
            browser.execute_script("window.scrollTo(0, document.body.scrollHeight / 2)")
            shot(browser, f"{kind}-{admin}-{screen}-middle")
        browser.get(accounts.url("/logout.html"))


@pytest.mark.parametrize("screen", SCREENS)
def test_the_users_list_opens_sorted_by_name(accounts, browser, screen):
    """Whatever order the store keeps, the list opens sorted by name, its column marked so, and
    a press on the column turns the order round."""
    browser.set_window_size(*SCREENS[screen])
    for name in ("zoe", "Bob", "mallory", "carl", "Dan", "yves", "eve"):
        write_user(accounts, name, f"{name}-secret", accounts.home, "RL")
    log_in(browser, accounts, "root")
    assert logged_in_as(browser, "root")
    browser.get(accounts.url(f"/users.html?domain={DOMAIN}"))
    wait_until(browser, expected_conditions.presence_of_element_located((By.ID, "users")))

    def names():
        return [link.text for link in browser.find_elements(By.CSS_SELECTOR, "#users tbody a.name")]

    expected = ["alice", "Bob", "carl", "Dan", "eve", "hatter", "mallory", "yves", "zoe"]
    assert names() == expected
    header = browser.find_element(By.CSS_SELECTOR, "#users thead th")
    assert header.get_attribute("aria-sort") == "ascending"
    assert browser.execute_script(
        "return getComputedStyle(arguments[0], '::after').content", header.find_element(By.TAG_NAME, "button")) == '" ▲"'
    assert no_overflow(browser)
    shot(browser, f"users-sorted-by-name-{screen}")
    header.find_element(By.TAG_NAME, "button").click()
    assert header.get_attribute("aria-sort") == "descending"
    assert names() == list(reversed(expected))
