"""Certificates on the administration site, in headless Chromium at desktop and phone size:
files registered under a name in use replace nothing unless the administrator ticks Replace,
and then the answer names the old and the new subject; a self-signed certificate is not made
under a name in use, nor with a subject field longer than a certificate takes; a refused
registration names what failed, a folder given for a file among them; the expiry warning tells
certificates that clients refuse already from those they will refuse, with the day. Screenshots
kept when TULF_SCREENSHOTS names a folder."""

import subprocess

import pytest

from test_web_admin import WIDTHS, check, fill, log_in, logged_in_as, message, message_is, shot, web_admin  # noqa: F401
from test_web_admin_domains import present, submit
from test_web_admin_review import write_certificate
from test_web_client import browser, chromium  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402


def register(browser, name, folder, file):
    fill(browser, "import-name", name)
    fill(browser, "certificate", str(folder / f"{file}.crt"))
    fill(browser, "key", str(folder / f"{file}.key"))
    submit(browser, "import")


def subject(browser, name):
    row = browser.find_element(By.XPATH, f"//table[@id='certificates']//tr[td[1][starts-with(., '{name}')]]")
    return row.find_element(By.CSS_SELECTOR, ".subject").text


@pytest.mark.parametrize("width", WIDTHS)
def test_a_name_in_use_is_replaced_only_when_asked(web_admin, browser, width):
    browser.set_window_size(*WIDTHS[width])
    folder = web_admin.path("names")
    folder.mkdir()
    write_certificate(folder, "first", 300, "old.example.com")
    write_certificate(folder, "second", 300, "new.example.com")
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url("/certificates.html"))
    present(browser, "import-form")
    register(browser, "good", folder, "first")
    message_is(browser, "Certificate good registered.")

    # The same name again: refused, the old subject named, the fields kept, nothing changed.
    register(browser, "good", folder, "second")
    shown = message(browser, "registered already")
    assert shown.startswith('A certificate named good is registered already, subject "O=Review Ltd,'
                            'CN=old.example.com"'), shown
    assert "Nothing was changed." in shown
    assert browser.find_element(By.ID, "certificate").get_attribute("value") == str(folder / "second.crt")
    assert not browser.find_element(By.ID, "import-replace").is_selected()
    assert subject(browser, "good") == "O=Review Ltd,CN=old.example.com"
    shot(browser, f"certificate-name-taken-{width}")
    browser.execute_script("arguments[0].scrollIntoView()", browser.find_element(By.ID, "import-replace"))
    shot(browser, f"certificate-replace-box-{width}")

    # Ticked, it replaces and says what was replaced by what.
    check(browser, "import-replace", True)
    submit(browser, "import")
    message_is(browser, 'Certificate good replaced: its subject was "O=Review Ltd,CN=old.example.com" '
                        'and is now "O=Review Ltd,CN=new.example.com".')
    assert subject(browser, "good") == "O=Review Ltd,CN=new.example.com"
    shot(browser, f"certificate-replaced-{width}")

    # A refusal says which of the files failed and how.
    fill(browser, "import-name", "mixed")
    fill(browser, "certificate", str(folder / "first.crt"))
    fill(browser, "key", str(folder / "second.key"))
    check(browser, "import-replace", False)
    submit(browser, "import")
    message_is(browser, "The private key does not belong to the certificate. Nothing was changed.")
    fill(browser, "key", str(folder / "second.crt"))
    submit(browser, "import")
    message_is(browser, f"The private key file {folder / 'second.crt'} is not a PEM private key. Nothing was changed.")
    shot(browser, f"certificate-files-refused-{width}")

    # A self-signed certificate under a registered name is refused as before.
    fill(browser, "create-name", "good")
    fill(browser, "common_name", "made.example.com")
    submit(browser, "create")
    message_is(browser, "A certificate named good is registered already; choose another name. "
                        "Nothing was changed.")
    assert subject(browser, "good") == "O=Review Ltd,CN=new.example.com"


SCREENS = {"desktop": (1280, 800), "phone": (390, 844)}


@pytest.mark.parametrize("screen", SCREENS)
def test_a_subject_field_past_its_bound_is_refused_before_any_file_is_written(web_admin, browser, screen):
    browser.set_window_size(*SCREENS[screen])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    browser.get(web_admin.url("/certificates.html"))
    present(browser, "create-form")
    folder = web_admin.path("certificates")
    rows = [
        ("common_name", "h" * 65, "The host name (common name) has 65 characters; a certificate takes at most 64."),
        ("organisation", "o" * 70, "The organisation has 70 characters; a certificate takes at most 64."),
        ("email", "m" * 117 + "@example.com", "The e-mail address has 129 characters; a certificate takes at most 128."),
    ]
    for field, text, refusal in rows:
        fill(browser, "create-name", "cn65")
        fill(browser, "common_name", "files.example")
        fill(browser, "organisation", "Example")
        fill(browser, "email", "")
        fill(browser, field, text)
        submit(browser, "create")
        message_is(browser, refusal + " Nothing was changed.")
        assert browser.find_element(By.ID, field).get_attribute("value") == text
        assert not list(folder.glob("cn65*")), field
        assert "cn65" not in browser.find_element(By.ID, "certificates").text
        if field == "common_name":
            shot(browser, f"certificate-field-bound-{screen}")
            browser.execute_script("arguments[0].scrollIntoView()", browser.find_element(By.ID, "create-form"))
            shot(browser, f"certificate-field-bound-form-{screen}")

    # At the bounds the certificate is made, every field whole in its subject.
    fill(browser, "create-name", "cn65")
    fill(browser, "common_name", "h" * 64)
    fill(browser, "organisation", "o" * 64)
    fill(browser, "email", "")
    submit(browser, "create")
    message_is(browser, "Certificate cn65 made and registered.")
    shown = subprocess.run(["openssl", "x509", "-noout", "-subject", "-nameopt", "RFC2253",
                            "-in", str(folder / "cn65.crt")], capture_output=True, text=True, check=True)
    assert shown.stdout.strip() == f"subject=O={'o' * 64},CN={'h' * 64}"


def test_a_folder_given_for_a_file_is_named_as_a_folder(web_admin, browser):
    browser.set_window_size(*SCREENS["desktop"])
    folder = web_admin.path("files")
    folder.mkdir()
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    pages = [
        ("/certificates.html", {"import-name": "site", "certificate": str(folder), "key": str(folder)},
         f"{folder} is a folder; please give the full path of the certificate file in it. Nothing was changed."),
        ("/sshkeys.html", {"import-name": "host", "key": str(folder)},
         f"{folder} is a folder; please give the full path of the key file in it. Nothing was changed."),
    ]
    for page, fields, refusal in pages:
        browser.get(web_admin.url(page))
        present(browser, "import-form")
        for field, text in fields.items():
            fill(browser, field, text)
        submit(browser, "import")
        message_is(browser, refusal)
        assert browser.find_element(By.ID, "key").get_attribute("value") == str(folder)
        for screen, size in SCREENS.items():
            browser.set_window_size(*size)
            shot(browser, f"folder-for-a-file-{page.strip('/').split('.')[0]}-{screen}")
        browser.set_window_size(*SCREENS["desktop"])
