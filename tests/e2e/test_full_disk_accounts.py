"""Changes of the administration site that touch several account files, with the users or the
groups folder of the domain on a small tmpfs filled to the last byte: each change stores all its
files or none, the page says it was not made and why, no file changes or is left empty, and a
restart finds the accounts as they were. Where this machine cannot mount a tmpfs the tests are
skipped."""

import re
import subprocess

import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user
from test_full_disk_saves import fill_disk
from test_web_admin import fill, log_in, logged_in_as, message, shot, write_admins
from test_web_admin_domains import present, submit
from test_web_client import browser, chromium, install_site  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402

FOLDER_SIZE = 256 * 1024
FULL = "the disk is full"


def write_group(installation, name, members):
    users = "".join(f"<User><User_Name>{member}</User_Name></User>" for member in members)
    installation.path(f"Data/{DOMAIN}/groups/{name}.xml").write_text(
        '<?xml version="1.0" ?>\n<GROUP_ACCOUNTS Description="x"><GROUP>'
        f"<Group_Name>{name}</Group_Name>{users}</GROUP></GROUP_ACCOUNTS>\n")


def in_groups(*names):
    return "".join(f"<Group><Group_Name>{name}</Group_Name></Group>" for name in names)


@pytest.fixture
def account_folders(installation, tmp_path):
    """m1 in crew and web, m2 in crew; the users and groups folders each a tmpfs of their own."""
    write_domain(installation, [(FTP, free_port())], {})
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "m1", "m1-secret", home, "RL", extra=in_groups("crew", "web"))
    write_user(installation, "m2", "m2-secret", home, "RL", extra=in_groups("crew"))
    installation.path(f"Data/{DOMAIN}/groups").mkdir()
    write_group(installation, "crew", ["m1", "m2"])
    write_group(installation, "web", ["m1"])
    folders = {}
    try:
        for kind in ("users", "groups"):
            folder = installation.path(f"Data/{DOMAIN}/{kind}")
            aside = tmp_path / kind
            folder.rename(aside)
            folder.mkdir()
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={FOLDER_SIZE},mode=0755",
                                      "tmpfs", str(folder)], capture_output=True, text=True)
            if mounted.returncode != 0:
                folder.rmdir()
                aside.rename(folder)
                pytest.skip(f"no tmpfs can be mounted here: {mounted.stderr.strip()}")
            folders[kind] = folder
            for path in aside.iterdir():
                (folder / path.name).write_bytes(path.read_bytes())
        write_admins(installation)
        install_site(installation)
        start(installation)
        installation.folders = folders
        installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"
        yield installation
    finally:
        installation.stop()
        for folder in folders.values():
            subprocess.run(["umount", "-l", str(folder)], capture_output=True)


def start(installation):
    installation.start()
    listening = f"Administration server starts listening on port {installation.admin_port}."
    assert wait_for(lambda: listening in installation.logs("Admin")
                    or listening in installation.logs("System"))


def account_files(server):
    """Every file of both folders but the fillers, with the groups a user file names or the
    members a group file lists; a file taken back may be written anew, so its bytes can differ."""
    files = {}
    for kind, folder in server.folders.items():
        for path in sorted(folder.iterdir()):
            if path.name == "filler":
                continue
            text = path.read_text()
            assert text, f"{kind}/{path.name} is empty"
            files[f"{kind}/{path.name}"] = re.findall(r"<(?:Group_Name|User_Name)>([^<]*)<", text)
    return files


def free(server, kind):
    (server.folders[kind] / "filler").unlink()


def delete_on_page(driver, server, kind, name):
    driver.get(server.url(f"/{kind}.html?domain={DOMAIN}&name={name}"))
    present(driver, f"{kind}-form")
    driver.execute_script("window.confirm = () => true")
    submit(driver, "delete")


def group_box(driver, group):
    return driver.find_element(By.CSS_SELECTOR, f'input[id^="group_"][value="{group}"]')


def members_shown(driver, server, group):
    driver.get(server.url(f"/group.html?domain={DOMAIN}&name={group}"))
    present(driver, "group-form")
    return driver.find_element(By.ID, "members").get_attribute("value")


def test_a_change_of_several_account_files_is_made_whole_or_not_at_all(account_folders, browser):
    server = account_folders
    log_in(browser, server, "root")
    assert logged_in_as(browser, "root")

    # The users folder full: a group whose members cannot be written stays, members and all.
    fill_disk(server.folders["users"])
    before = account_files(server)
    delete_on_page(browser, server, "group", "crew")
    said = message(browser)
    assert said.startswith("Group crew was not deleted") and FULL in said, said
    shot(browser, "full-disk-group-not-deleted")
    assert account_files(server) == before

    # A new group with members is not made when a member cannot be written.
    browser.get(server.url(f"/group.html?domain={DOMAIN}"))
    present(browser, "group-form")
    fill(browser, "groupname", "team")
    fill(browser, "members", "m1, m2")
    submit(browser, "save")
    said = message(browser)
    assert "could not be stored: the disk is full" in said, said
    assert account_files(server) == before

    # Stopped and started while the disk is still full, the server finds the group as it was.
    server.stop()
    start(server)
    assert account_files(server) == before
    log_in(browser, server, "root")
    assert members_shown(browser, server, "crew") == "m1, m2"

    # The groups folder full: a user moved out of a group, or deleted, stays as it was.
    free(server, "users")
    fill_disk(server.folders["groups"])
    before = account_files(server)
    browser.get(server.url(f"/user.html?domain={DOMAIN}&name=m1"))
    present(browser, "user-form")
    assert group_box(browser, "crew").is_selected()
    group_box(browser, "crew").click()
    submit(browser, "save")
    said = message(browser)
    assert "could not be stored: the disk is full" in said, said
    assert account_files(server) == before
    delete_on_page(browser, server, "user", "m2")
    said = message(browser)
    assert said.startswith("User m2 was not deleted") and FULL in said, said
    assert account_files(server) == before

    # With room again the deletion goes through, and a group made later under the same name
    # starts without members.
    free(server, "groups")
    delete_on_page(browser, server, "group", "crew")
    assert "Group crew deleted; its members stay." in message(browser, "deleted")
    assert account_files(server)["users/m1.xml"] == ["web"]
    browser.get(server.url(f"/group.html?domain={DOMAIN}"))
    present(browser, "group-form")
    fill(browser, "groupname", "crew")
    submit(browser, "save")
    assert "Group crew created." in message(browser, "created")
    assert members_shown(browser, server, "crew") == ""
    browser.get(server.url(f"/user.html?domain={DOMAIN}&name=m1"))
    present(browser, "user-form")
    assert not group_box(browser, "crew").is_selected()


def test_a_member_list_saved_on_a_full_disk_changes_no_file(account_folders, browser):
    """A member list saved on the group page writes the group's file and the file of each member
    put in or taken out: with either folder full none of them changes and the page says why."""
    server = account_folders
    log_in(browser, server, "root")
    assert logged_in_as(browser, "root")

    def save_members(group, members):
        browser.get(server.url(f"/group.html?domain={DOMAIN}&name={group}"))
        present(browser, "group-form")
        fill(browser, "members", members)
        submit(browser, "save")
        return message(browser)

    for kind in ("users", "groups"):
        fill_disk(server.folders[kind])
        before = account_files(server)
        for group, members in (("crew", "m1"), ("web", "m1, m2")):
            said = save_members(group, members)
            assert "could not be stored: the disk is full" in said, (kind, group, said)
            assert account_files(server) == before, (kind, group)
        assert members_shown(browser, server, "crew") == "m1, m2"
        free(server, kind)

    # With room both sides change.
    assert save_members("crew", "m1") == "Saved."
    assert save_members("web", "m1, m2") == "Saved."
    files = account_files(server)
    assert files["groups/crew.xml"] == ["crew", "m1"]
    assert files["users/m2.xml"] == ["web"]
    assert files["users/m1.xml"] == ["crew", "web"]
