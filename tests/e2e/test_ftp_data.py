"""The FTP data channel commands of the running daemon with Python's ftplib: representation type,
transfer mode, file structure, restart offsets and the address rules of PORT and EPRT."""

import ftplib

import pytest

from conftest import free_port, wait_for
from test_ftp_control import DOMAIN, FTP, write_domain, write_user


@pytest.fixture
def data_server(installation):
    """A domain with one FTP port, FXP off, and alice with every right."""
    port = free_port()
    write_domain(installation, [(FTP, port)], {"Enable_FXP": 0, "Enable_Mode_Z_support": 0})
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "alice", "wonderland", home, "RWADLNMKFZU")
    installation.start()
    port = installation.port(port)
    assert wait_for(lambda: f"FTP server starts listening on port {port}."
                    in installation.logs(f"Domains/{DOMAIN}"))
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=10)
    ftp.login("alice", "wonderland")
    yield ftp
    ftp.close()


def test_type_mode_stru_and_rest(data_server):
    ftp = data_server
    assert ftp.sendcmd("TYPE I") == "200 Type set to I"
    assert ftp.sendcmd("TYPE a") == "200 Type set to A"
    with pytest.raises(ftplib.error_perm, match="^501 Unsupported type"):
        ftp.sendcmd("TYPE E")
    # Stream mode is accepted even with compression switched off.
    assert ftp.sendcmd("MODE S") == "200 MODE set to S."
    with pytest.raises(ftplib.error_perm, match="^502 "):
        ftp.sendcmd("MODE Z")
    assert ftp.sendcmd("STRU F") == "200 Using file structure 'File'"
    assert ftp.sendcmd("REST 5000000000") == \
        "350 REST supported. Ready to resume at byte offset 5000000000."
    with pytest.raises(ftplib.error_perm, match="^501 "):
        ftp.sendcmd("REST -1")


def test_port_may_only_name_the_client_without_fxp(data_server):
    ftp = data_server
    assert ftp.sendcmd("PORT 127,0,0,1,4,1") == "200 Port command successful"
    assert ftp.sendcmd("EPRT |1|127.0.0.1|2000|") == "200 Extended Port command successful"
    # The server must not be usable to reach a third host (FTP bounce).
    with pytest.raises(ftplib.error_perm, match="^530 Illegal IP address for the PORT command$"):
        ftp.sendcmd("PORT 10,1,2,3,4,1")
    with pytest.raises(ftplib.error_perm, match="^530 Illegal IP address for the EPRT command$"):
        ftp.sendcmd("EPRT |1|127.0.0.2|2000|")
    with pytest.raises(ftplib.error_perm, match="^530 Illegal port number"):
        ftp.sendcmd("PORT 127,0,0,1,0,25")
