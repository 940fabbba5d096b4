"""Sub-directory rules hold against renames through the running daemon: a folder that holds a
rule is not moved out from under it, by FTP (ftplib) or by SFTP (paramiko)."""

import ftplib
import hashlib
import io

import paramiko
import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, RIGHTS, write_domain, write_user

SFTP = 5
PASSWORD = "e2e-rules-secret"
RULE_ALIAS = "&lt;&lt;SUBDIR PERMISSION&gt;&gt;"


def rule(path, rights=""):
    switches = "".join(f"<{element}>{1 if letter in rights else 0}</{element}>"
                       for letter, element in RIGHTS.items())
    return (f"<Folder><Path>{path}</Path><Alias>{RULE_ALIAS}</Alias><Home_Dir>0</Home_Dir>"
            f"{switches}</Folder>")


@pytest.fixture
def ruled(installation):
    """dana has every right at home and none at all in sub/private, which holds secret.txt."""
    ports = {"ftp": free_port(), "sftp": free_port()}
    write_domain(installation, [(FTP, ports["ftp"]), (SFTP, ports["sftp"])], {})
    home = installation.path("home")
    (home / "sub/private").mkdir(parents=True)
    (home / "sub/private/secret.txt").write_text("secret")
    (home / "plain").mkdir()
    write_user(installation, "dana", PASSWORD, home, "RWADLNMKFZU", digest=hashlib.sha256,
               extra=rule(home / "sub/private"))
    installation.start()
    installation.follow(ports)
    log = f"Domains/{DOMAIN}"
    assert wait_for(lambda: f"FTP server starts listening on port {ports['ftp']}."
                    in installation.logs(log))
    assert wait_for(lambda: f"SFTP(SSH) server starts listening on port {ports['sftp']}."
                    in installation.logs(log), timeout=60)
    installation.ports = ports
    installation.home = home
    return installation


def unchanged(server):
    return ((server.home / "sub/private/secret.txt").read_text() == "secret"
            and not (server.home / "sub_moved").exists())


def test_ftp_rename_of_a_folder_holding_a_rule_is_refused(ruled):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", ruled.ports["ftp"], timeout=20)
    ftp.login("dana", PASSWORD)
    with pytest.raises(ftplib.error_perm):
        ftp.rename("sub", "sub_moved")
    # The rule still holds where it was.
    with pytest.raises(ftplib.error_perm):
        ftp.retrbinary("RETR sub/private/secret.txt", io.BytesIO().write)
    ftp.rename("plain", "plain_moved")
    ftp.quit()
    assert unchanged(ruled)
    assert (ruled.home / "plain_moved").is_dir()


def test_sftp_rename_of_a_folder_holding_a_rule_is_refused(ruled):
    transport = paramiko.Transport(("127.0.0.1", ruled.ports["sftp"]))
    try:
        transport.connect(username="dana", password=PASSWORD)
        client = paramiko.SFTPClient.from_transport(transport)
        with pytest.raises(PermissionError):
            client.rename("/sub", "/sub_moved")
        with pytest.raises(PermissionError):
            client.rename("/sub", "/plain/sub")
        client.rename("/plain", "/plain_moved")
    finally:
        transport.close()
    assert unchanged(ruled)
    assert not (ruled.home / "plain/sub").exists()
    assert (ruled.home / "plain_moved").is_dir()
