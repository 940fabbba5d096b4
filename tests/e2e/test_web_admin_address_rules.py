"""Address rules that would match other than an administrator reads them, on the server-wide
rules page and the domain's lists: the server-wide list's own verb is "deny" and a line in the
domain lists' form is refused saying so; a "/n" rule counted from inside its block and a length
below 4 are refused with what they would match and how to write the block, and nothing is
changed. In the browser at desktop and phone size; screenshots are kept when TULF_SCREENSHOTS
names a folder."""

import pytest

from test_ftp_control import DOMAIN
from test_web_admin import fill, log_in, logged_in_as, message, message_is, shot, web_admin  # noqa: F401
from test_web_admin_domains import present, submit
from test_web_client import browser, chromium  # noqa: F401

selenium = pytest.importorskip("selenium")
from selenium.webdriver.common.by import By  # noqa: E402

KEPT = " Nothing was changed; what you typed is shown again."
SCREENS = {"desktop": (1280, 800), "phone": (390, 844)}


def value(driver, field):
    return driver.find_element(By.ID, field).get_attribute("value")


@pytest.mark.parametrize("width", SCREENS)
def test_the_server_wide_rules_say_their_verb_and_what_a_rule_would_match(web_admin, browser, width):
    browser.set_window_size(*SCREENS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    settings = web_admin.path("Data/settings.xml")
    before = settings.read_text()
    browser.get(web_admin.url("/masks.html"))
    present(browser, "rules-form")

    cases = [
        ("refuse-verb", "addresses", "allow 127.0.0.1\n\nrefuse 127.0.23.17 lab",
         'Address rule on line 3: this list says "deny" where the domain lists say "refuse"; '
         'write "deny 127.0.23.17 lab".' + KEPT),
        ("refuse-verb-files", "files", "Refuse *.exe",
         'File rule on line 1: this list says "deny" where the domain lists say "refuse"; write "deny *.exe".' + KEPT),
        ("prefix-below-4", "addresses", "deny 127.0.23.5/3",
         '"127.0.23.5/3" is not an address rule: the length after "/" is a whole number from 4 to 32, as in '
         '10.0.0.0/8; the server reads "/3" as /4. As written it would match 127.0.23.5 to 143.0.23.4.' + KEPT),
    ]
    for name, field, text, answer in cases:
        fill(browser, "addresses", "")
        fill(browser, "files", "")
        fill(browser, field, text)
        submit(browser, "save")
        said = message(browser, "Nothing was changed")
        assert said == answer, name
        assert value(browser, field) == text, name
        assert settings.read_text() == before, name
        shot(browser, f"server-rules-{name}-{width}")


@pytest.mark.parametrize("width", SCREENS)
def test_a_block_counted_from_inside_it_is_refused_with_both_ways_to_write_it(web_admin, browser, width):
    browser.set_window_size(*SCREENS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    settings = web_admin.path(f"Data/{DOMAIN}/settings.xml")
    before = settings.read_text()
    browser.get(web_admin.url(f"/lists.html?domain={DOMAIN}"))
    present(browser, "rules")

    fill(browser, "rules", "refuse 127.0.23.5/24 lab")
    submit(browser, "save-rules")
    said = message(browser, "not an address rule")
    assert said == (
        '"127.0.23.5/24" is not an address rule: the address before "/" is not the first of its block '
        "(127.0.23.0/24), and the server counts the addresses from the one written. As written it would "
        "match 127.0.23.5 to 127.0.24.4. Write 127.0.23.0/24 for the whole block, or "
        "127.0.23.5-127.0.24.4 for the addresses counted from the one written." + KEPT), said
    assert value(browser, "rules") == "refuse 127.0.23.5/24 lab"
    assert settings.read_text() == before
    shot(browser, f"domain-rules-unaligned-{width}")

    # Either way the hint offers is taken.
    for rule in ("refuse 127.0.23.0/24 lab", "refuse 127.0.23.5-127.0.24.4 lab"):
        fill(browser, "rules", rule)
        submit(browser, "save-rules")
        message_is(browser, "Address rules saved.")
        assert rule.split()[1] in settings.read_text()


OWN_ADDRESSES = "(127.0.0.1 and ::1)"


@pytest.mark.parametrize("width", SCREENS)
def test_rules_that_refuse_the_servers_own_addresses_say_it_is_let_in_all_the_same(web_admin, browser,
                                                                                   width):
    """The server's own computer is let in whatever an administrator's or the site's rules say;
    a rule that would refuse it is saved with a word that it does not keep it out."""
    browser.set_window_size(*SCREENS[width])
    log_in(browser, web_admin, "root")
    assert logged_in_as(browser, "root")
    admin_note = (" Its address rules refuse {}, but sign-ins from the server's own computer "
                  f"{OWN_ADDRESSES} are always let in, so viewer can still sign in there.")
    site_note = (" They refuse {}, but the server's own computer "
                 f"{OWN_ADDRESSES} is always let in, so the site stays open to it.")
    cases = [
        # (name, page, field, save button, the rules, what the page says)
        ("administrator denied 127.0.0.1", "/admins.html?name=viewer", "ipmasks", "save",
         "deny 127.0.0.1", "Administrator viewer saved." + admin_note.format("127.0.0.1")),
        ("administrator allowed elsewhere only", "/admins.html?name=viewer", "ipmasks", "save",
         "allow 192.0.2.*", "Administrator viewer saved." + admin_note.format("127.0.0.1 and ::1")),
        ("administrator denied another address", "/admins.html?name=viewer", "ipmasks", "save",
         "deny 192.0.2.7", "Administrator viewer saved."),
        ("site refusing ::1", f"/lists.html?domain={DOMAIN}", "admin-rules", "save-admin-rules",
         "refuse ::1", "Address rules of the administration site saved." + site_note.format("::1")),
        ("site refusing another address", f"/lists.html?domain={DOMAIN}", "admin-rules",
         "save-admin-rules", "refuse 192.0.2.7", "Address rules of the administration site saved."),
    ]
    for name, page, field, button, rules, said in cases:
        browser.get(web_admin.url(page))
        present(browser, field)
        fill(browser, field, rules)
        submit(browser, button)
        message_is(browser, said)
        assert value(browser, field) == rules, name
        assert browser.execute_script(
            "return document.documentElement.scrollWidth <= window.innerWidth"), name
        shot(browser, f"own-addresses-{name.replace(' ', '-')}-{width}")
    # The site is let in from here all the same.
    browser.get(web_admin.url(f"/lists.html?domain={DOMAIN}"))
    fill(browser, "admin-rules", "")
    submit(browser, "save-admin-rules")
    message_is(browser, "Address rules of the administration site saved.")
