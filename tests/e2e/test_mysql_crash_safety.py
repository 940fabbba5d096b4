"""kill -9 of the daemon while a group of all 100 users of a MySQL domain is made or deleted on
the group page, round after round, on tables the daemon made (InnoDB) and on tables of an older
release (MyISAM): no user row and no folder row is ever lost or doubled, every membership row
names the group or is gone with it, and the daemon comes up again on what each kill left."""

import os
import random
import signal
import threading
import time
import urllib.error

import pytest

from conftest import free_port, pid_alive, wait_for
from test_mysql_store import (DOMAIN, AdminPages, add_members, mariadb,  # noqa: F401 (fixture)
                              sql_text, tables_ready, write_mysql_domain)

ROUNDS = int(os.environ.get("TULF_MYSQL_CRASH_ROUNDS", "8"))
MEMBERS = [f"u{number:03}" for number in range(100)]
TABLES = ["tulf_mysqltable_user_group", "tulf_mysqltable_user", "tulf_mysqltable_dir",
          "tulf_mysqltable_filemask", "tulf_mysqltable_ipmask", "tulf_mysqltable_schedule",
          "tulf_mysqltable_group", "tulf_mysqltable_dir2", "tulf_mysqltable_filemask2",
          "tulf_mysqltable_ipmask2"]


def findings_after_kill(mariadb, database, home):
    """What a kill lost or doubled: each user has exactly its row and its folder, and every
    membership names a user of the domain and the group all."""
    found = []
    users = [row[0] for row in mariadb.sql(
        "select User_Name from tulf_mysqltable_user order by 1", database=database)]
    if users != MEMBERS:
        found.append(f"user rows: {len(users)}, missing {sorted(set(MEMBERS) - set(users))}, "
                     f"doubled {sorted({name for name in users if users.count(name) > 1})}")
    # The daemon writes a folder back with the separator it ends folders with.
    folders = sorted((name, path.rstrip("/")) for name, path in mariadb.sql(
        "select User_Name, DirPath from tulf_mysqltable_dir", database=database))
    if folders != [(name, str(home)) for name in MEMBERS]:
        found.append(f"folder rows: {len(folders)}, users without one "
                     f"{sorted(set(MEMBERS) - {name for name, _ in folders})}")
    strays = mariadb.sql("select User_Name, Group_Name from tulf_mysqltable_user_group where "
                         "Group_Name != 'all' or User_Name not like 'u%'", database=database)
    if strays:
        found.append(f"membership rows of no change: {strays[:5]}")
    return found


@pytest.mark.parametrize("engine", ["InnoDB", "MyISAM"])
def test_group_changes_cut_by_kills_lose_no_account(installation, mariadb, engine):
    from test_web_admin import write_admins
    from test_web_client import install_site

    rng = random.Random(os.environ.get("TULF_CRASH_SEED"))
    database = f"tulf_e2e_kills_{random.randrange(10**9)}"
    mariadb.sql(f"CREATE DATABASE `{database}`")
    try:
        write_mysql_domain(installation, free_port(), mariadb, database)
        write_admins(installation)
        install_site(installation)
        installation.start()
        assert wait_for(lambda: tables_ready(mariadb, database), timeout=60)
        installation.stop()
        if engine == "MyISAM":
            # The tables as an older release made them.
            mariadb.sql(";".join(f"ALTER TABLE {table} ENGINE=MyISAM" for table in TABLES),
                        database=database)
        engines = mariadb.sql(
            "select distinct engine from information_schema.tables where "
            f"table_schema={sql_text(database)} and table_name in "
            f"({','.join(sql_text(table) for table in TABLES)})")
        assert engines == [[engine]]
        home = installation.path("home")
        home.mkdir()
        add_members(mariadb, database, MEMBERS, [], home)

        findings = []
        kills_in_change = 0
        for round_number in range(ROUNDS):
            installation.start()
            pages = AdminPages(installation)
            exists = mariadb.sql("select count(*) from tulf_mysqltable_group",
                                 database=database) != [["0"]]
            def memberships():
                return int(mariadb.sql("select count(*) from tulf_mysqltable_user_group",
                                       database=database)[0][0])

            before = memberships()
            if exists:
                change = {"action": "delete"}
                path = f"/group.html?domain={DOMAIN}&name=all"
                # A deletion takes the members out one by one: the kill lands once some of them
                # are out, at a random one.
                target = before - rng.randint(1, before - 1) if before > 1 else 0
            else:
                change = {"groupname": "all", "members": ",".join(MEMBERS)}
                path = f"/group.html?domain={DOMAIN}"
                target = None
            done = threading.Event()

            def send():
                try:
                    pages.post(path, **change)
                except (OSError, urllib.error.URLError):
                    pass  # killed under the request
                done.set()

            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            if target is None:
                wait_for(lambda: done.is_set() or memberships() != before, timeout=30,
                         interval=0.01)
                time.sleep(rng.uniform(0.0, 0.05))
            else:
                wait_for(lambda: done.is_set() or memberships() <= target, timeout=30,
                         interval=0.005)
            kills_in_change += 0 if done.is_set() else 1
            pid = installation.pid
            os.kill(pid, signal.SIGKILL)
            assert wait_for(lambda: not pid_alive(pid), timeout=20)
            installation.pid = None
            sender.join(timeout=30)
            for finding in findings_after_kill(mariadb, database, home):
                findings.append(f"round {round_number + 1} ({'delete' if exists else 'make'}): "
                                f"{finding}")
        # The daemon comes up on what the last kill left; a membership the cut change left of a
        # group whose own row it had not written yet (or had deleted already) is named.
        cut = mariadb.sql("select count(*) from tulf_mysqltable_user_group where Group_Name not "
                          "in (select Group_Name from tulf_mysqltable_group)", database=database)
        logged = installation.log_sizes()
        installation.start()
        if cut != [["0"]]:
            assert wait_for(lambda: "memberships in missing groups all." in
                            installation.logs_since(logged))
        installation.stop()
        print(f"\n{engine}: {ROUNDS} kills, {kills_in_change} of them while the change ran")
        assert findings == []
        # The rounds did cut changes while they ran, which is what they are for.
        assert kills_in_change > 0
    finally:
        mariadb.sql(f"DROP DATABASE IF EXISTS `{database}`")
