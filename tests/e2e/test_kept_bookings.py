"""What the account store cannot take when the daemon stops is kept on the installation's own
disk and stored once, when the store answers again: a MySQL or ODBC store stopped or hanging at
the stop; the kept bookings applied once whatever kill comes while they are applied; and a
store that goes down and comes back with nobody logging in is told on the pages and in the
domain log."""

import ftplib
import io
import os
import re
import signal
import stat
import subprocess
import sys
import time
from pathlib import Path

import pytest

from conftest import free_port, pid_alive, run_daemon, wait_for
from test_database_hang import (DOMAIN, FTP, TABLES, HangingStore, add_user, login, ready,
                                skip_without, store_options, upload)
from test_web_client import WIDTHS, browser, chromium  # noqa: F401

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))
import mariadb_server  # noqa: E402

MIB = 1024 * 1024
SIZE = 2 * MIB
SPOOL = f"Data/{DOMAIN}/bookings-kept.xml"


class Store(HangingStore):
    """HangingStore, whose server may also be stopped and started again, and whose daemon
    runs on."""

    def counters(self, user):
        rows = self.server.sql(
            f"select CurrentQuota, TotalReceivedBytes, FileUpload from {TABLES[self.kind][0]} "
            f"where User_Name='{user}'", database=self.database)
        return tuple(int(value or 0) for value in rows[0]) if rows else None

    def outage(self, how):
        if how == "stopped":
            self.server.pause()
        else:
            self.hang()

    def end_outage(self, how):
        if how == "stopped":
            self.server.resume()
        else:
            self.go_on()

    def spool(self):
        return self.installation.path(SPOOL)

    def start(self):
        line = f"FTP server starts listening on port {self.port}."
        before = self.log().count(line)
        self.installation.start()
        self.port = self.installation.port(self.port)
        line = f"FTP server starts listening on port {self.port}."
        assert wait_for(lambda: self.log().count(line) > before, timeout=60), self.log()


@pytest.fixture(params=["mysql", "odbc"])
def store(request, installation, tmp_path, monkeypatch):
    from test_ftp_control import write_domain

    kind = request.param
    skip_without(kind)
    server = mariadb_server.MariaDB().start()
    held = None
    try:
        database = "tulf_e2e_kept"
        server.sql(f"CREATE DATABASE `{database}`")
        port = free_port()
        write_domain(installation, [(FTP, port)],
                     store_options(kind, server, database, tmp_path, monkeypatch))
        held = Store(kind, installation, server, database, port)
        held.start()
        assert wait_for(lambda: ready(server, database, kind), timeout=60)
        add_user(held, "alice", "alice-secret", 64 * MIB)
        yield held
    finally:
        if held:
            held.go_on()
        installation.stop(timeout=120)
        server.stop()


def stop_during_outage(store, how):
    """alice stores SIZE bytes over FTP and keeps her session open; the store goes away and the
    daemon is stopped."""
    ftp = login(store, "alice")
    assert upload(ftp, "one.bin", SIZE)
    store.outage(how)
    try:
        # Its stop may wait for the hanging store, but not for ever, and loses nothing.
        store.installation.stop(timeout=150)
    finally:
        ftp.close()
    spool = store.spool()
    assert spool.exists(), store.log()
    assert stat.S_IMODE(spool.stat().st_mode) == 0o600
    assert f"User alice could not be stored before its account store closed: what it booked " \
           f"is kept in {spool}" in store.log() or "User alice was still being written" in \
        store.log(), store.log()
    assert "what it held is lost" not in store.log()


@pytest.mark.parametrize("how", ["stopped", "hanging"])
def test_what_a_stop_could_not_store_is_stored_once_when_the_store_answers(store, how):
    assert store.counters("alice") == (0, 0, 0)
    stop_during_outage(store, how)
    store.end_outage(how)
    store.start()
    booked = (SIZE, SIZE, 1)
    assert wait_for(lambda: store.counters("alice") == booked, timeout=60), \
        (store.counters("alice"), store.log())
    assert not store.spool().exists()
    assert wait_for(lambda: "The bookings of user alice that the account store had not taken"
                    in store.log(), timeout=30), store.log()
    # Stored once: neither another start nor a new booking takes it again.
    store.installation.stop(timeout=60)
    store.start()
    ftp = login(store, "alice")
    assert upload(ftp, "two.bin", MIB)
    ftp.quit()
    assert wait_for(lambda: store.counters("alice") == (SIZE + MIB, SIZE + MIB, 2),
                    timeout=60), (store.counters("alice"), store.log())


def test_kept_bookings_are_stored_once_whatever_kill_comes_while_they_are_applied(store):
    stop_during_outage(store, "stopped")
    kept = store.spool().read_bytes()
    store.end_outage("stopped")
    booked = (SIZE, SIZE, 1)

    # Killed at moments of the start, the last one after the store took the bookings and
    # before the spool lost them (the spool is put back as such a kill leaves it).
    for delay in (0.0, 0.05, 0.2, 0.5, None):
        if delay is None:
            store.start()
            assert wait_for(lambda: store.counters("alice") == booked, timeout=60), store.log()
            pid = store.installation.pid
        else:
            result = run_daemon(store.installation.root)
            assert result.returncode == 0, result.stdout
            pid = wait_for(store.installation.read_pid, timeout=30)
            assert pid
            time.sleep(delay)
        os.kill(pid, signal.SIGKILL)
        assert wait_for(lambda: not pid_alive(pid))
        store.installation.pid = None
        if delay is None:
            store.spool().write_bytes(kept)
            os.chmod(store.spool(), 0o600)
        assert store.counters("alice") in ((0, 0, 0), booked), store.counters("alice")

    store.start()
    assert wait_for(lambda: not store.spool().exists(), timeout=60), store.log()
    assert store.counters("alice") == booked, store.log()


@pytest.mark.parametrize("width", ["desktop", "phone"])
def test_a_store_down_and_back_with_nobody_logging_in_is_told(
        installation, tmp_path, monkeypatch, browser, width):
    """A MySQL server stopped and started again while nobody logs in: within 30 s of each, the
    domain log, the Domains page and the domain's page say so."""
    from selenium.webdriver.common.by import By
    from test_ftp_control import write_domain
    from test_web_admin import log_in, logged_in_as, shot, write_admins
    from test_web_client import install_site, wait_until

    skip_without("mysql")
    server = mariadb_server.MariaDB().start()
    try:
        database = "tulf_e2e_watch"
        server.sql(f"CREATE DATABASE `{database}`")
        write_domain(installation, [(FTP, free_port())],
                     store_options("mysql", server, database, tmp_path, monkeypatch))
        install_site(installation)
        write_admins(installation)
        installation.start()
        log = f"Domains/{DOMAIN}"
        assert wait_for(lambda: ready(server, database, "mysql"), timeout=60)

        browser.set_window_size(*WIDTHS[width])
        installation.url = lambda path: f"http://127.0.0.1:{installation.admin_port}{path}"
        log_in(browser, installation, "root")
        assert logged_in_as(browser, "root")

        def domains_state():
            browser.get(installation.url("/domains.html"))
            return browser.find_element(By.TAG_NAME, "body").text

        server.pause()
        went = time.monotonic()
        assert wait_for(lambda: "does not answer since" in installation.logs(log), timeout=30), \
            installation.logs(log)
        assert wait_until(browser, lambda d: "Account store unreachable since" in domains_state(),
                          timeout=max(1, 30 - (time.monotonic() - went)))
        shot(browser, f"store-watch-down-domains-{width}")
        browser.get(installation.url(f"/domain.html?domain={DOMAIN}"))
        assert "its account store cannot be reached since" in \
            browser.find_element(By.TAG_NAME, "body").text

        server.resume()
        came = time.monotonic()
        assert wait_for(lambda: "answers again since" in installation.logs(log), timeout=30), \
            installation.logs(log)
        assert wait_until(browser, lambda d: "Account store answers again since" in
                          domains_state(), timeout=max(1, 30 - (time.monotonic() - came)))
        shot(browser, f"store-watch-back-domains-{width}")
        browser.get(installation.url(f"/domain.html?domain={DOMAIN}"))
        text = browser.find_element(By.TAG_NAME, "body").text
        assert "The account store answers again since" in text, text
        assert "cannot be reached" not in text, text
        shot(browser, f"store-watch-back-domain-{width}")
    finally:
        installation.stop(timeout=120)
        server.stop()


def test_an_account_file_a_stop_cannot_write_keeps_its_bookings_for_the_next_start(
        installation):
    """The XML twin: dora's account file cannot be replaced when the daemon stops (it is
    immutable, as a read-only or broken file would be): what her open session booked is kept
    beside it and stored once at the next start that can write it."""
    from test_ftp_control import write_user
    from test_ftp_control import write_domain as write_xml_domain

    port = free_port()
    write_xml_domain(installation, [(FTP, port)], {})
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "dora", "dora-secret", home, "RWADL",
               extra=f"<EnableQuota>1</EnableQuota><MaxQuota>{1 << 30}</MaxQuota>")
    account = installation.path(f"Data/{DOMAIN}/users/dora.xml")
    installation.start()
    port = installation.port(port)
    assert wait_for(lambda: f"FTP server starts listening on port {port}."
                    in installation.logs(f"Domains/{DOMAIN}"), timeout=60)

    def received():
        found = re.search(rb"<TotalReceivedBytes>(\d+)</TotalReceivedBytes>", account.read_bytes())
        return int(found.group(1)) if found else 0

    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=60)
    ftp.login("dora", "dora-secret")
    ftp.storbinary("STOR one.bin", io.BytesIO(b"x" * SIZE))
    locked = subprocess.run(["chattr", "+i", str(account)], capture_output=True, text=True)
    if locked.returncode != 0:
        ftp.close()
        pytest.skip(f"no immutable files here: {locked.stderr.strip()}")
    try:
        installation.stop(timeout=60)
        ftp.close()
        spool = installation.path(SPOOL)
        assert spool.exists(), installation.logs(f"Domains/{DOMAIN}")
        assert received() == 0
    finally:
        subprocess.run(["chattr", "-i", str(account)], check=True)
    installation.start()
    assert wait_for(lambda: received() == SIZE, timeout=60), installation.logs(f"Domains/{DOMAIN}")
    assert not spool.exists()
    installation.stop(timeout=60)
    installation.start()
    assert received() == SIZE
