"""rclone against a default installation's FTP service: copy, check and sync, with setting file
times through MFMT switched off (the default) and on."""

import os
import shutil
import subprocess

import pytest

from conftest import wait_for
from test_ftp_hostile import DOMAIN, start_site

pytestmark = pytest.mark.skipif(shutil.which("rclone") is None, reason="rclone is not installed")


def rclone(tmp_path, *args):
    # A configuration of the test's own: nothing of the user's is read or written.
    env = {**os.environ, "RCLONE_CONFIG": str(tmp_path / "rclone.conf"),
           "HOME": str(tmp_path)}
    return subprocess.run(["rclone", "--retries", "1", "--low-level-retries", "2",
                           "--contimeout", "20s", "--timeout", "60s", *args],
                          env=env, capture_output=True, text=True, timeout=300)


def make_tree(root, files):
    for name, content in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content)


@pytest.mark.parametrize("mfmt", [0, 1])
def test_rclone_copy_check_and_sync(installation, tmp_path, mfmt):
    if mfmt:
        installation.path("Data/settings.xml").write_text(
            '<?xml version="1.0" ?>\n<TulmFtpServer><EnableMFMT>1</EnableMFMT></TulmFtpServer>\n')
    site = start_site(installation, {}, [("alice", "wonderland", "RWADLNMKFZU", "")])
    password = rclone(tmp_path, "obscure", "wonderland").stdout.strip()
    remote = (f":ftp,host=127.0.0.1,port={site.port},user=alice,pass={password}:"
              "backup")
    source = tmp_path / "source"
    make_tree(source, {
        "a.txt": b"first file\n",
        "empty.bin": b"",
        "sub/b.bin": os.urandom(300 * 1024),
        "sub/deeper/c.txt": b"third\n" * 1000,
    })

    for args in (["copy", str(source), remote], ["check", str(source), remote]):
        result = rclone(tmp_path, *args)
        assert result.returncode == 0, f"rclone {args[0]}: {result.stderr}"
    stored = site.home / "backup"
    assert (stored / "sub/b.bin").read_bytes() == (source / "sub/b.bin").read_bytes()

    (source / "a.txt").unlink()
    make_tree(source, {"sub/new.txt": b"added later\n", "sub/deeper/c.txt": b"changed\n"})
    for args in (["sync", str(source), remote], ["check", str(source), remote]):
        result = rclone(tmp_path, *args)
        assert result.returncode == 0, f"rclone {args[0]}: {result.stderr}"
    assert not (stored / "a.txt").exists()
    assert (stored / "sub/new.txt").read_bytes() == b"added later\n"
    assert (stored / "sub/deeper/c.txt").read_bytes() == b"changed\n"
    # With the option on, rclone keeps the times through MFMT; with it off, it does not try.
    log = f"Domains/{DOMAIN}"
    if mfmt:
        assert wait_for(lambda: "MFMT " in site.logs(log))
    else:
        assert "MFMT " not in site.logs(log)
