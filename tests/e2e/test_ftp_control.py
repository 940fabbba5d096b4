"""The FTP control connection of the running daemon with Python's ftplib and openssl s_client:
welcome, explicit and implicit TLS, login and the anti-hammer block, FEAT, the directory commands
under the user's rights, and pipelined commands."""

import ftplib
import hashlib
import socket
import ssl
import subprocess

import pytest

from conftest import free_port, wait_for

DOMAIN = "example"
FTP, FTPS = 1, 2
WELCOME = "Welcome to the e2e server"
RIGHTS = {"R": "File_Read", "W": "File_Write", "A": "File_Append", "D": "File_Delete",
          "L": "Directory_List", "N": "Directory_Rename", "M": "Directory_Make",
          "K": "Directory_Delete", "F": "File_Rename", "Z": "Zip_File", "U": "Unzip_File"}

FEAT_LINES = [
    "211-Extension supported", " MODE Z", " PBSZ", " PROT", " MDTM", " SIZE", " MLSD",
    " MLST type*;size*;modify*;perm*;", " CLNT", " UTF8", " AUTH SSL", " AUTH TLS", " SSCN",
    " OPTS", " STAT", " EPRT", " HELP", ' XCRC "filename" SP EP', " SITE HELP",
    " SITE MSG messagetext", " SITE PSWD oldpass newpass", " SITE UZIP filename.zip",
    " SITE ZIP filename.zip sourcefile1||sourcefile2||sourcefile3||...", "211 End."]


def write_domain(installation, listeners, options):
    folder = installation.path(f"Data/{DOMAIN}")
    folder.mkdir(parents=True, exist_ok=True)
    body = "".join(f"<{name}>{value}</{name}>" for name, value in options.items())
    (folder / "settings.xml").write_text(
        f'<?xml version="1.0" ?>\n<DOMAIN_OPTION>{body}</DOMAIN_OPTION>\n')
    items = "".join(
        f"<Port_Listener_List><Type>{kind}</Type><Ip_Address>127.0.0.1</Ip_Address>"
        f"<Port>{port}</Port><GatewayHost></GatewayHost><GatewayPort>0</GatewayPort>"
        "</Port_Listener_List>" for kind, port in listeners)
    (folder / "portlistener.xml").write_text(
        f'<?xml version="1.0" ?>\n<PORT_LISTENER>{items}</PORT_LISTENER>\n')


def write_user(installation, name, password, home, rights, digest=hashlib.md5, extra=""):
    """The user's file as the XML account store reads it, with the password's digest; extra
    holds further elements of the user."""
    folder = installation.path(f"Data/{DOMAIN}/users")
    folder.mkdir(parents=True, exist_ok=True)
    switches = "".join(f"<{element}>{1 if letter in rights else 0}</{element}>"
                       for letter, element in RIGHTS.items())
    (folder / f"{name}.xml").write_text(
        '<?xml version="1.0" ?>\n'
        '<USER_ACCOUNTS Description="Tulm FTP Server User Accounts">\n'
        f"<USER><UserName>{name}</UserName>"
        f"<Password>{digest(password.encode()).hexdigest()}</Password>{extra}"
        f"<Folder><Path>{home}</Path><Alias></Alias><Home_Dir>1</Home_Dir>{switches}</Folder>"
        "</USER>\n</USER_ACCOUNTS>\n")


@pytest.fixture
def ftp_server(installation):
    """A domain with an FTP and an implicit-FTPS port, three failed logins allowed, and two
    users sharing one home: alice with every right (MD5 digest) and reader who may only read and
    list (SHA-256 digest)."""
    ports = {"ftp": free_port(), "ftps": free_port()}
    write_domain(installation, [(FTP, ports["ftp"]), (FTPS, ports["ftps"])], {
        "Message_Welcome": WELCOME,
        "Enable_Mode_Z_support": 1,
        "Enable_FXP": 1,
        "Anti_Hammer_Enable": 1,
        "Anti_Hammer_Login_Failed_Counts": 3,
        "Anti_Hammer_Block_Time": 120,
        "Anti_Hammer_Interval": 60,
        "Anti_Hammer_Send_Message": 1,
    })
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "alice", "wonderland", home, "RWADLNMKFZU")
    write_user(installation, "reader", "glasses", home, "RL", digest=hashlib.sha256)
    installation.start()
    installation.follow(ports)
    log = f"Domains/{DOMAIN}"
    for kind, port in ((FTP, ports["ftp"]), (FTPS, ports["ftps"])):
        word = "FTP" if kind == FTP else "FTPS"
        assert wait_for(lambda: f"{word} server starts listening on port {port}."
                        in installation.logs(log))
    installation.ports = ports
    installation.home = home
    return installation


def client(server):
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", server.ports["ftp"], timeout=10)
    return ftp


def unverified_context():
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    return context


def test_welcome_login_and_directory_commands(ftp_server):
    ftp = client(ftp_server)
    assert ftp.getwelcome() == f"220 {WELCOME}"
    assert ftp.login("alice", "wonderland") == "230 User alice logged in."
    assert ftp.pwd() == "/"
    # The 257 reply carries the quoted path, so ftplib hands it back.
    assert ftp.mkd("new dir") == "/new dir"
    assert (ftp_server.home / "new dir").is_dir()
    assert ftp.cwd("new dir").startswith("250 ")
    assert ftp.pwd() == "/new dir"
    assert ftp.mkd('say "hi"') == '/new dir/say "hi"'
    assert ftp.sendcmd("CDUP") == '250 CDUP command successful. "/" is current directory.'
    with pytest.raises(ftplib.error_perm, match="^550 Cannot delete directory.$"):
        ftp.rmd("new dir")
    assert ftp.rmd('new dir/say "hi"') == "250 Directory deleted successfully"
    assert ftp.rmd("new dir") == "250 Directory deleted successfully"
    assert not (ftp_server.home / "new dir").exists()
    with pytest.raises(ftplib.error_perm, match="directory not found"):
        ftp.cwd("missing")
    assert ftp.quit() == "221 Goodbye."


def test_rights_limit_what_a_user_may_change(ftp_server):
    (ftp_server.home / "kept").mkdir()
    ftp = client(ftp_server)
    assert ftp.login("reader", "glasses") == "230 User reader logged in."
    assert ftp.cwd("kept").startswith("250 ")
    with pytest.raises(ftplib.error_perm, match="^550 Cannot make directory. No permission.$"):
        ftp.mkd("/new")
    with pytest.raises(ftplib.error_perm,
                       match="^550 Cannot delete directory. No permission.$"):
        ftp.rmd("/kept")
    assert (ftp_server.home / "kept").is_dir()
    assert not (ftp_server.home / "new").exists()
    ftp.quit()


def test_feat_lists_the_extensions_before_login(ftp_server):
    ftp = client(ftp_server)
    assert ftp.sendcmd("FEAT").split("\n") == FEAT_LINES
    # Clients switch to UTF-8 before they log in.
    assert ftp.sendcmd("OPTS UTF8 ON") == "200 OPTS UTF8 ON"
    ftp.quit()


def test_explicit_tls_login(ftp_server):
    ftps = ftplib.FTP_TLS(context=unverified_context())
    ftps.connect("127.0.0.1", ftp_server.ports["ftp"], timeout=10)
    assert ftps.auth() == "234 AUTH command OK. Initializing TLS connection."
    assert ftps.login("alice", "wonderland") == "230 User alice logged in."
    assert ftps.prot_p() == "200 Encrypting Data Channel."
    with pytest.raises(ftplib.error_perm, match="^536 "):
        ftps.sendcmd("PROT S")
    assert ftps.pwd() == "/"
    assert ftps.quit() == "221 Goodbye."


def test_implicit_tls_port_welcomes_after_the_handshake(ftp_server):
    answer = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{ftp_server.ports['ftps']}", "-quiet",
         "-ign_eof", "-crlf"],
        input="QUIT\n", capture_output=True, text=True, timeout=20)
    assert f"220 {WELCOME}" in answer.stdout
    assert "221 Goodbye." in answer.stdout


@pytest.mark.parametrize("group", ["X25519", "P-256"])
def test_tls13_clients_offering_one_key_exchange_group_connect(ftp_server, group):
    answer = subprocess.run(
        ["openssl", "s_client", "-connect", f"127.0.0.1:{ftp_server.ports['ftps']}", "-tls1_3",
         "-groups", group, "-brief", "-ign_eof", "-crlf"],
        input="QUIT\n", capture_output=True, text=True, timeout=20)
    assert f"220 {WELCOME}" in answer.stdout, answer.stderr
    assert "Protocol version: TLSv1.3" in answer.stderr, answer.stderr


def test_wrong_passwords_block_the_address(ftp_server):
    for attempt in range(2):
        ftp = client(ftp_server)
        with pytest.raises(ftplib.error_perm, match="^530 Not logged in, password error.$"):
            ftp.login("alice", "guess")
        ftp.close()
    # The third failure reaches the limit: it is answered as the others were, and then the
    # session ends.
    ftp = client(ftp_server)
    with pytest.raises(ftplib.error_perm, match="^530 Not logged in, password error.$"):
        ftp.login("alice", "guess")
    with pytest.raises((EOFError, ConnectionError)):
        ftp.sendcmd("NOOP")
    ftp.close()
    assert wait_for(lambda: "IP address:127.0.0.1 is blocked for 120 seconds."
                    in ftp_server.logs(f"Domains/{DOMAIN}"))
    with pytest.raises(ftplib.error_temp, match="banned temporarily"):
        client(ftp_server)


def test_pipelined_commands_are_all_answered(ftp_server):
    with socket.create_connection(("127.0.0.1", ftp_server.ports["ftp"]), timeout=10) as raw:
        received = b""
        while b"\r\n" not in received:
            received += raw.recv(4096)
        raw.sendall(b"USER alice\r\nPASS wonderland\r\nPWD\r\nNOOP\r\nQUIT\r\n")
        while True:
            chunk = raw.recv(4096)
            if not chunk:
                break
            received += chunk
    codes = [line[:3] for line in received.decode().split("\r\n") if line]
    assert codes == ["220", "331", "230", "257", "200", "221"]


# A file holding users none of whom it is named after: their logins fail as any wrong password
# does, so the domain log names the file and its users when the domain starts.
def test_users_of_another_users_file_are_named_in_the_log(installation):
    port = free_port()
    write_domain(installation, [(FTP, port)], {})
    home = installation.path("home")
    home.mkdir()
    write_user(installation, "dual", "dual-secret", home, "RL")
    path = installation.path(f"Data/{DOMAIN}/users/dual.xml")
    first = "<UserName>dualone</UserName>"
    path.write_text(path.read_text().replace("<UserName>dual</UserName>", first).replace(
        "</USER>", "</USER><USER><UserName>dualtwo</UserName></USER>", 1))
    installation.start()
    port = installation.port(port)
    line = ("The user file users/dual.xml holds no user named 'dual', so none is read, and "
            "'dualone', 'dualtwo' in it cannot log in.")
    assert wait_for(lambda: line in installation.logs(f"Domains/{DOMAIN}"))
    ftp = ftplib.FTP()
    ftp.connect("127.0.0.1", port, timeout=30)
    with pytest.raises(ftplib.error_perm) as refused:
        ftp.login("dualone", "dual-secret")
    assert str(refused.value).startswith("530"), refused.value
    ftp.close()
