#include "sftp/sftp_session.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <libssh/ssh2.h>

#include "config/server_record_lists.h"
#include "core/cert_creator.h"
#include "domain/listener_table.h"
#include "domain/port_listener.h"
#include "domain/session_factories.h"
#include "sftp/sftp_server_fixture.h"
#include "support/free_port.h"

namespace {

class SftpSessionTest : public SftpServerTest {
protected:
    static void SetUpTestSuite() {
        SftpServerTest::SetUpTestSuite();
        const std::string keys = (install_dir_ / "client").string();
        boost::filesystem::create_directories(keys);
        Run("ssh-keygen -q -t rsa -b 2048 -N '' -C 'client key' -f " + keys + "/id_rsa");
        Run("ssh-keygen -q -t rsa -b 2048 -N '' -f " + keys + "/other_rsa");
        key_ = keys + "/id_rsa";
        other_key_ = keys + "/other_rsa";
    }

    // A user that logs in with the key (and, with both, also with the password).
    void AddKeyUser(const std::string& name, const std::string& password, bool both) {
        CUser user;
        user.UserName = name;
        user.Password = MD5Sum(password).GetHash();
        user.Folder = {Folder(Home(), "", true, kAll)};
        user.EnableSSHPublicKeyAuth = true;
        user.SSHAuthMethod = both ? 1 : 0;
        user.SSHPublicKeyPath = key_ + ".pub";
        Users().AddUser(user);
    }

    // The script with KEY and OTHER_KEY set to the client key files.
    std::string PythonWithKeys(const std::string& script) const {
        return Python("KEY = paramiko.RSAKey.from_private_key_file('" + key_ +
                      "')\nOTHER_KEY = paramiko.RSAKey.from_private_key_file('" + other_key_ +
                      "')\n" + script);
    }

    static int Occurrences(const std::string& text, const std::string& part) {
        int count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++count;
        }
        return count;
    }

    static inline std::string key_;
    static inline std::string other_key_;
};

TEST_F(SftpSessionTest, ParamikoOpensAnSftpSessionWithVersionThree) {
    AddPasswordUser("carol", "secret");
    const CommandResult result = Run(Python(R"(
import logging, paramiko
records = []
class Keep(logging.Handler):
    def emit(self, record):
        records.append(record.getMessage())
logging.getLogger("paramiko").addHandler(Keep())
logging.getLogger("paramiko").setLevel(logging.INFO)
transport = paramiko.Transport(("127.0.0.1", PORT))
transport.connect(username="carol", password="secret")
sftp = paramiko.SFTPClient.from_transport(transport)
print("normalized", sftp.normalize("."))
print([m for m in records if "server version" in m])
sftp.close()
transport.close()
)"));
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("normalized /"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("server version 3"), std::string::npos) << result.output;
    EXPECT_TRUE(WaitFor([] { return events_.Count(SSH_EVENT_USER_DISCONNECT) == 1; }));
    EXPECT_EQ(events_.Count(SSH_EVENT_USER_LOGGED_IN), 1);
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("The user carol logged in successfully via SSH."), std::string::npos) << log;
    EXPECT_NE(log.find("Closed session, disconnected from 127.0.0.1"), std::string::npos) << log;
}

TEST_F(SftpSessionTest, DomainListenerHandsItsConnectionsToSessions) {
    AddPasswordUser("lou", "pw");
    g_RegisterSftpSessionFactory(&g_CreateSftpSession);
    // Reserved for this process: a port that a bind to port 0 freed could go to another.
    const auto port = static_cast<unsigned short>(FreeLoopbackPort());
    auto listener =
        std::make_shared<Server_Listener>(kDomain, LISTENER_SFTP, "127.0.0.1", port, "", 0);
    listener->start();
    ASSERT_TRUE(listener->IsListening());
    const CommandResult result = Run(Python(R"(
t = transport()
t.auth_password("lou", "pw")
print("normalized", paramiko.SFTPClient.from_transport(t).normalize("."))
)",
                                            port));
    listener->stop();
    g_RegisterSftpSessionFactory(nullptr);
    EXPECT_NE(result.output.find("normalized /"), std::string::npos) << result.output;
    EXPECT_NE(DomainLogText().find("port " + std::to_string(port) + ")"), std::string::npos)
        << DomainLogText();
    EXPECT_TRUE(WaitFor([] { return events_.Count(SSH_EVENT_USER_DISCONNECT) == 1; }));
}

TEST_F(SftpSessionTest, OpenSshSftpLogsInWithAKey) {
    AddKeyUser("kim", "unused", false);
    const CommandResult result =
        Run("echo pwd | timeout 60 sftp -b - -i " + key_ + SshOptions() + " kim@127.0.0.1");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Remote working directory: /\n"), std::string::npos)
        << result.output;
    EXPECT_NE(DomainLogText().find("Public key authentication OK."), std::string::npos);
}

TEST_F(SftpSessionTest, PasswordUserLogsInWithSshpassAndCurl) {
    AddPasswordUser("pat", "pa55word");
    CommandResult result = Run("echo pwd | timeout 60 sshpass -p pa55word sftp" + SshOptions() +
                               " -o PubkeyAuthentication=no pat@127.0.0.1");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("Remote working directory: /\n"), std::string::npos)
        << result.output;

    result = Run("timeout 60 curl -sS -v --insecure -u pat:pa55word -Q pwd -I sftp://127.0.0.1:" +
                 Port() + "/");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("SSH authentication methods available: "
                                 "publickey,keyboard-interactive,password"),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("Authentication complete"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("257 \"/\" is current directory."), std::string::npos)
        << result.output;
    EXPECT_TRUE(WaitFor([] { return events_.Count(SSH_EVENT_USER_DISCONNECT) == 2; }));
    EXPECT_EQ(events_.Count(SSH_EVENT_USER_LOGGED_IN), 2);
}

TEST_F(SftpSessionTest, KeyOnlyUserIsRefusedAPasswordAndAcceptedWithTheKey) {
    AddKeyUser("kim", "right", false);
    const CommandResult result = Run(PythonWithKeys(R"(
t = transport()
print("password:", attempt(lambda: t.auth_password("kim", "right")))
print("other key:", attempt(lambda: t.auth_publickey("kim", OTHER_KEY)))
print("key:", attempt(lambda: t.auth_publickey("kim", KEY)), t.is_authenticated())
t.close()
)"));
    EXPECT_NE(result.output.find("password: AuthenticationException"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("other key: AuthenticationException"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("key: [] True"), std::string::npos) << result.output;
    const std::string log = DomainLogText();
    EXPECT_EQ(log.find("User/password authentication OK."), std::string::npos) << log;
    EXPECT_NE(log.find("Failed in public key authentication."), std::string::npos) << log;
}

TEST_F(SftpSessionTest, UserWithBothMethodsNeedsPasswordAndKeyInEitherOrder) {
    AddKeyUser("bea", "right", true);
    const CommandResult result = Run(PythonWithKeys(R"(
t = transport()
print("password first:", attempt(lambda: t.auth_password("bea", "right")), t.is_authenticated())
print("then key:", attempt(lambda: t.auth_publickey("bea", KEY)), t.is_authenticated())
t.close()
t = transport()
print("key first:", attempt(lambda: t.auth_publickey("bea", KEY)), t.is_authenticated())
print("then password:", attempt(lambda: t.auth_password("bea", "right")), t.is_authenticated())
t.close()
t = transport()
print("password:", attempt(lambda: t.auth_password("bea", "right")))
print("unlisted key:", attempt(lambda: t.auth_publickey("bea", OTHER_KEY)), t.is_authenticated())
t.close()
)"));
    EXPECT_NE(result.output.find("password first: ['publickey'"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("then key: [] True"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("key first: ['"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("then password: [] True"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("unlisted key: AuthenticationException False"), std::string::npos)
        << result.output;
}

TEST_F(SftpSessionTest, KeyboardInteractiveIsAdvertisedAndTakesThePassword) {
    AddPasswordUser("ivy", "kb-pass");
    const CommandResult python = Run(Python(R"(
t = transport()
try:
    t.auth_none("ivy")
except paramiko.BadAuthenticationType as error:
    print("allowed:", sorted(error.allowed_types))
seen = []
def answer(title, instructions, prompts):
    seen.append((title, instructions, prompts))
    return ["kb-pass" for _ in prompts]
print("interactive:", attempt(lambda: t.auth_interactive("ivy", answer)), t.is_authenticated())
print(seen)
t.close()
)"));
    EXPECT_NE(python.output.find("allowed: ['keyboard-interactive', 'password', 'publickey']"),
              std::string::npos)
        << python.output;
    EXPECT_NE(python.output.find("interactive: [] True"), std::string::npos) << python.output;
    EXPECT_NE(python.output.find("[('Interactive ssh authentication', 'Type your password', "
                                 "[('Password: ', False)])]"),
              std::string::npos)
        << python.output;

    const CommandResult openssh =
        Run("echo pwd | timeout 60 sshpass -p kb-pass sftp" + SshOptions() +
            " -o PreferredAuthentications=keyboard-interactive"
            " ivy@127.0.0.1");
    EXPECT_EQ(openssh.status, 0) << openssh.output;
    EXPECT_NE(openssh.output.find("Remote working directory: /\n"), std::string::npos)
        << openssh.output;
}

TEST_F(SftpSessionTest, WrongPasswordsCountTowardTheAntiHammerBlock) {
    AddPasswordUser("hal", "right");
    SetOption(DomainOption::Anti_Hammer_Enable, 1);
    SetOption(DomainOption::Anti_Hammer_Login_Failed_Counts, 3);
    SetOption(DomainOption::Anti_Hammer_Block_Time, 120);
    SetOption(DomainOption::Anti_Hammer_Interval, 60);

    const CommandResult openssh = Run("echo pwd | timeout 60 sshpass -p wrong sftp" + SshOptions() +
                                      " -o PubkeyAuthentication=no hal@127.0.0.1");
    EXPECT_NE(openssh.status, 0) << openssh.output;
    EXPECT_FALSE(Connections().IsIpBlocked("127.0.0.1"));

    const CommandResult python = Run(Python(R"(
t = transport()
print("first:", attempt(lambda: t.auth_password("hal", "wrong")))
print("second:", attempt(lambda: t.auth_password("hal", "wrong")))
time.sleep(0.5)
print("active:", t.is_active())
print("again:", attempt(transport))
)"));
    EXPECT_NE(python.output.find("first: AuthenticationException"), std::string::npos)
        << python.output;
    EXPECT_NE(python.output.find("active: False"), std::string::npos) << python.output;
    EXPECT_NE(python.output.find("again: SSHException"), std::string::npos) << python.output;
    EXPECT_TRUE(Connections().IsIpBlocked("127.0.0.1"));
    EXPECT_EQ(events_.Count(SSH_EVENT_EXCEED_USERPASS), 1);
    EXPECT_TRUE(WaitFor([] {
        return DomainLogText().find(
                   "(0000000) Closed session, disconnected from 127.0.0.1. The "
                   "reason is: The IP 127.0.0.1 is banned temporarily.") != std::string::npos;
    })) << DomainLogText();
    EXPECT_EQ(Occurrences(DomainLogText(), "Failed in user/password authentication."), 3);
}

TEST_F(SftpSessionTest, OnlyASignedListedKeyClearsTheUsersFailedPasswords) {
    AddKeyUser("bea", "right", true);
    SetOption(DomainOption::Anti_Hammer_Enable, 1);
    SetOption(DomainOption::Anti_Hammer_Login_Failed_Counts, 3);
    SetOption(DomainOption::Anti_Hammer_Block_Time, 120);
    SetOption(DomainOption::Anti_Hammer_Interval, 60);
    const CommandResult result = Run(PythonWithKeys(R"(
t = transport()
print("first:", attempt(lambda: t.auth_password("bea", "wrong")))
print("second:", attempt(lambda: t.auth_password("bea", "wrong")))
print("unlisted key:", attempt(lambda: t.auth_publickey("bea", OTHER_KEY)))
print("third:", attempt(lambda: t.auth_password("bea", "wrong")))
t.close()
)"));
    EXPECT_NE(result.output.find("unlisted key: AuthenticationException"), std::string::npos)
        << result.output;
    EXPECT_TRUE(Connections().IsIpBlocked("127.0.0.1")) << result.output;
}

TEST_F(SftpSessionTest, KeyScanShowsTheConfiguredHostKeysAndTheBanner) {
    AddPasswordUser("carol", "secret");
    const std::string rsa_path = g_DefaultSshRsaKeyPath();
    boost::filesystem::remove(rsa_path);
    // The daemon runs with umask 0: the key file's mode must not depend on it.
    const mode_t old_mask = ::umask(0);
    CommandResult scan = Run("timeout 60 ssh-keyscan -p " + Port() + " -t rsa,ecdsa 127.0.0.1");
    ::umask(old_mask);
    EXPECT_EQ(Mode(rsa_path), 0600u);

    const auto public_key = [](const std::string& path, const std::string& phrase) {
        const std::string line = Run("ssh-keygen -y -P '" + phrase + "' -f " + path).output;
        const size_t type_end = line.find(' ');
        return line.substr(0, line.find_first_of(" \n", type_end + 1));
    };
    EXPECT_NE(scan.output.find(" " + public_key(rsa_path, "") + "\n"), std::string::npos)
        << scan.output;
    EXPECT_NE(scan.output.find(" " + public_key(g_DefaultSshEcdsaKeyPath(), "") + "\n"),
              std::string::npos)
        << scan.output;
    EXPECT_NE(scan.output.find(" SSH-2.0-TulmFTPServer"), std::string::npos) << scan.output;

    // A host-key list of its own replaces the library's.
    SetServerOption(GlobalOption::SFTPHostKey, CStdStr("ecdsa-sha2-nistp256"));
    scan = Run("timeout 60 ssh-keyscan -p " + Port() + " -t rsa,ecdsa 127.0.0.1");
    EXPECT_EQ(scan.output.find(" " + public_key(rsa_path, "") + "\n"), std::string::npos)
        << scan.output;
    EXPECT_NE(scan.output.find("ecdsa-sha2-nistp256 "), std::string::npos) << scan.output;
    SetServerOption(GlobalOption::SFTPHostKey,
                    CStdStr("ssh-rsa,rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp256"));

    // A host key record protected by a pass phrase is loaded with it.
    const std::string app = install_dir_.string();
    ASSERT_TRUE(g_CreateSshKey("protected_host.key", app, "host phrase"));
    CSSHKey record;
    record.Name = "protected";
    record.KeyPath = app + "/protected_host.key";
    record.PassWord = "host phrase";
    ASSERT_TRUE(CServerRecordLists().AddUpdateSshOpt("protected", record));
    SetOption(DomainOption::SSH_Name, CStdStr("protected"));
    SetServerOption(GlobalOption::DisableECDSAKey, 1);
    scan = Run("timeout 60 ssh-keyscan -p " + Port() + " -t rsa,ecdsa 127.0.0.1");
    EXPECT_NE(scan.output.find(" " + public_key(record.KeyPath, "host phrase") + "\n"),
              std::string::npos)
        << scan.output;
    EXPECT_EQ(scan.output.find("ecdsa-sha2-nistp256 "), std::string::npos) << scan.output;
}

TEST_F(SftpSessionTest, BannerOfUpToThirtyCharactersIsSent) {
    struct Row {
        const char* name;
        std::string banner;
        std::string sent;
    };
    const Row rows[] = {
        {"thirty characters", std::string(30, 'b'), std::string(30, 'b')},
        {"thirty-one characters", std::string(31, 'b'), "TulmFTPServer"},
        {"empty", "", "TulmFTPServer"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetOption(DomainOption::SSH_Banner, CStdStr(row.banner));
        const CommandResult scan =
            Run("timeout 60 ssh-keyscan -p " + Port() + " -t ecdsa 127.0.0.1");
        EXPECT_NE(scan.output.find(" SSH-2.0-" + row.sent + "\n"), std::string::npos)
            << scan.output;
    }
}

TEST_F(SftpSessionTest, RefusedAddressIsClosedBeforeAnySshByte) {
    CBlockedIp rule;
    rule.Ip = "127.0.0.1";
    rule.Refuse = true;
    ASSERT_TRUE(CServerRecordLists().UpdateBlockIpList({rule}));
    const CommandResult result = Run(Python(R"(
import socket
s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
print("received:", repr(s.recv(100)))
)"));
    CServerRecordLists().UpdateBlockIpList({});
    EXPECT_NE(result.output.find("received: b''"), std::string::npos) << result.output;
    EXPECT_TRUE(WaitFor([] {
        return DomainLogText().find(
                   "(0000000) Closed session, disconnected from 127.0.0.1. The "
                   "reason is: The IP 127.0.0.1 is banned permanently.") != std::string::npos;
    }));
    EXPECT_EQ(DomainLogText().find("Connected from"), std::string::npos);
}

TEST_F(SftpSessionTest, AdmissionRefusesBeforeWaitingForTheFirstPacket) {
    CUser user;
    user.UserName = "una";
    user.Password = MD5Sum("pw").GetHash();
    user.Folder = {Folder(Home(), "", true, kAll)};
    user.ConnectionPerIp = 1;
    Users().AddUser(user);
    const CommandResult result = Run(Python(R"(
first = transport()
first.auth_password("una", "pw")
sftp = paramiko.SFTPClient.from_transport(first)
second = transport()
second.auth_password("una", "pw")
channel = second.open_session()
channel.invoke_subsystem("sftp")
start = time.time()
data = channel.recv(100)
print("second closed:", repr(data), time.time() - start < 5)
print("first still works:", sftp.normalize("."))
)"));
    EXPECT_NE(result.output.find("second closed: b'' True"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("first still works: /"), std::string::npos) << result.output;
    EXPECT_TRUE(WaitFor([] {
        return DomainLogText().find(
                   "The reason is: Only 1 sessions from same IP be allowed "
                   "concurrently.") != std::string::npos;
    }));
    EXPECT_EQ(events_.Count(SSH_EVENT_TOO_MANY_CONNECTIONS_PER_IP), 1);
    EXPECT_TRUE(WaitFor([] { return events_.Count(SSH_EVENT_USER_DISCONNECT) == 1; }));
}

TEST_F(SftpSessionTest, FirstPacketIsAwaitedForALimitedTime) {
    AddPasswordUser("fay", "pw");
    SFTPsession::SetFirstPacketWait(500);
    const CommandResult result = Run(Python(R"(
t = transport()
t.auth_password("fay", "pw")
channel = t.open_session()
channel.invoke_subsystem("sftp")
start = time.time()
data = channel.recv(100)
print("closed:", repr(data), round(time.time() - start, 1) < 5)
)"));
    SFTPsession::SetFirstPacketWait(0);
    EXPECT_NE(result.output.find("closed: b'' True"), std::string::npos) << result.output;
    EXPECT_TRUE(WaitFor([] { return events_.Count(SSH_EVENT_USER_DISCONNECT) == 1; }));
    EXPECT_EQ(events_.Count(SSH_EVENT_USER_LOGGED_IN), 1);
}

// A login past a limit of the running sessions ends with a disconnect that says why, which
// paramiko logs and OpenSSH shows: before the key exchange when no account of the domain could
// get in from the address, after the password when the account runs its share. A proved password
// is answered as such and the disconnect answers the channel, so that paramiko does not raise the
// refusal as a failed authentication. Another account still gets in.
TEST_F(SftpSessionTest, LoginsPastTheSessionLimitsAreToldWhy) {
    AddPasswordUser("tom", "pw");
    AddPasswordUser("ann", "pw");
    struct Row {
        const char* name;
        CSshThreadSlots::Limits limits;
        // Sessions of other domains, one each, held before the logins.
        int other_domains;
        // Whether another domain has an SFTP port open: only then does the domain share bind.
        bool other_domain_serves;
        // Python lists of (user, address): logins that stay open, then the one refused.
        const char* held;
        const char* refused;
        // What paramiko raises for the refused login.
        const char* raised;
        int code;
        const char* told;
        const char* logged;
        // Admitted after the refusal, or empty.
        const char* admitted;
    };
    const Row rows[] = {
        {"every place taken",
         {2, 64, 0},
         2,
         false,
         "[]",
         R"(("ann", "127.0.0.3"))",
         "SSHException",
         SSH2_DISCONNECT_TOO_MANY_CONNECTIONS,
         "Too many SSH sessions are running. Try again later.",
         "The reason is: Too many SSH sessions are running.",
         ""},
        {"the address's places taken",
         {64, 2, 0},
         0,
         false,
         R"([("tom", "127.0.0.1"), ("tom", "127.0.0.1")])",
         R"(("ann", "127.0.0.1"))",
         "SSHException",
         SSH2_DISCONNECT_TOO_MANY_CONNECTIONS,
         "Too many SSH sessions from your address are running. Try again when one has ended.",
         "The reason is: Too many SSH sessions from this address are running.",
         R"(("ann", "127.0.0.2"))"},
        {"the domain's places taken",
         {4, 64, 0},
         0,
         true,
         R"([("tom", "127.0.0.1"), ("ann", "127.0.0.2")])",
         R"(("ann", "127.0.0.3"))",
         "SSHException",
         SSH2_DISCONNECT_TOO_MANY_CONNECTIONS,
         "Too many SSH sessions of this domain are running. Try again when one has ended.",
         "The reason is: The accounts of the domain run 2 SSH sessions, as many as its share of "
         "the places allows them; no more are admitted until one ends.",
         ""},
        // The account is known only once its password is proved: the library's disconnect
        // carries the text.
        {"one account from many addresses",
         {8, 2, 1},
         0,
         false,
         R"([("tom", "127.0.0.1"), ("tom", "127.0.0.2"), ("tom", "127.0.0.4")])",
         R"(("tom", "127.0.0.3"))",
         "SSHException",
         SSH2_DISCONNECT_BY_APPLICATION,
         "Too many SSH sessions of this account are running. Try again when one has ended.",
         "The reason is: The account tom runs 3 SSH sessions, its share of the places the other "
         "accounts leave; no more are admitted until one ends.",
         R"(("ann", "127.0.0.3"))"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CSshThreadSlots::Process().SetLimits(row.limits);
        std::vector<CSshThreadSlots::Slot> elsewhere;
        for (int n = 0; n < row.other_domains; ++n) {
            CSshThreadSlots::Refusal why = CSshThreadSlots::Refusal::None;
            elsewhere.push_back(CSshThreadSlots::Process().Acquire(
                "10.0.0.1", "elsewhere" + std::to_string(n), "someone", why));
            ASSERT_TRUE(elsewhere.back());
        }
        std::shared_ptr<Server_Listener> other_port;
        if (row.other_domain_serves) {
            other_port = std::make_shared<Server_Listener>("elsewhere", LISTENER_SFTP, "127.0.0.1",
                                                           FreeLoopbackPort(), "", 0);
            other_port->start();
            ASSERT_TRUE(other_port->IsListening());
        }
        const CommandResult result = Run(Python(std::string(R"(
import logging, socket, subprocess
told = []
class Keep(logging.Handler):
    def emit(self, record):
        told.append(record.getMessage())
logging.getLogger("paramiko").addHandler(Keep())
logging.getLogger("paramiko").setLevel(logging.INFO)
def login(user, address):
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=20, source_address=(address, 0))
    t = paramiko.Transport(sock)
    t.connect(username=user, password="pw")
    sftp = paramiko.SFTPClient.from_transport(t)
    sftp.normalize(".")
    return t
held = [login(user, address) for user, address in )") +
                                                row.held + R"(]
user, address = )" + row.refused + R"(
print("refused:", attempt(lambda: login(user, address)))
# Logged by the transport's thread, which the call may have outrun.
deadline = time.time() + 15
while not any(line.startswith("Disconnect") for line in told) and time.time() < deadline:
    time.sleep(0.05)
print("paramiko:", [line for line in told if line.startswith("Disconnect")])
openssh = subprocess.run(["sshpass", "-p", "pw", "sftp")" +
                                                SshArguments() +
                                                R"(, "-o", "BindAddress=" + address,
                          "-o", "BatchMode=no", "-o", "PubkeyAuthentication=no",
                          "-b", "-", user + "@127.0.0.1"],
                         input="pwd\n", capture_output=True, text=True, timeout=60)
print("openssh:", openssh.returncode, openssh.stderr)
admitted = )" + (*row.admitted ? row.admitted : "None") +
                                                R"(
if admitted:
    print("admitted:", attempt(lambda: login(*admitted).close()))
for t in held:
    t.close()
)"));
        const std::string told = ":" + std::to_string(row.code) + ": " + row.told;
        EXPECT_NE(result.output.find(std::string("refused: ") + row.raised + "\n"),
                  std::string::npos)
            << result.output;
        EXPECT_NE(
            result.output.find("Disconnect (code " + std::to_string(row.code) + "): " + row.told),
            std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find("Received disconnect from 127.0.0.1 port " + Port() + told),
                  std::string::npos)
            << result.output;
        if (*row.admitted) {
            EXPECT_NE(result.output.find("admitted: None"), std::string::npos) << result.output;
        }
        EXPECT_TRUE(LogShows(row.logged)) << DomainLogText();
        elsewhere.clear();
        if (other_port) {
            other_port->stop();
        }
        EXPECT_TRUE(WaitFor([] { return CSshThreadSlots::Process().Running() == 0; }));
        CSshThreadSlots::Process().SetLimits(CSshThreadSlots::kDefaultLimits);
    }
}

// A login that the account's own limits refuse ends with a disconnect that says why, as a
// refused session place does, not with a channel closed on a failed exit status.
TEST_F(SftpSessionTest, LoginsPastTheAccountsOwnLimitsAreToldWhy) {
    struct Row {
        const char* name;
        const char* user;
        int max_connection;
        int per_address;
        const char* told;
        const char* logged;
        int event;
    };
    const Row rows[] = {
        {"the account's sessions", "max", 1, 0,
         "Too many sessions of this account are logged in. Try again when one has ended.",
         "The reason is: Too many users logged for account max.",
         SSH_EVENT_TOO_MANY_CONNECTIONS_PER_ACCOUNT},
        {"the account's sessions from one address", "pip", 0, 1,
         "Only 1 sessions of this account from your address may be logged in at once. Try again "
         "when one has ended.",
         "The reason is: Only 1 sessions from same IP be allowed concurrently.",
         SSH_EVENT_TOO_MANY_CONNECTIONS_PER_IP},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CUser user;
        user.UserName = row.user;
        user.Password = MD5Sum("pw").GetHash();
        user.Folder = {Folder(Home(), "", true, kAll)};
        user.MaxConnection = row.max_connection;
        user.ConnectionPerIp = row.per_address;
        Users().AddUser(user);
        const int events_before = events_.Count(row.event);

        const CommandResult result = Run(Python(std::string(R"(
import logging, subprocess
told = []
class Keep(logging.Handler):
    def emit(self, record):
        told.append(record.getMessage())
logging.getLogger("paramiko").addHandler(Keep())
logging.getLogger("paramiko").setLevel(logging.INFO)
USER = ")") + row.user + R"("
def login():
    t = paramiko.Transport(("127.0.0.1", PORT))
    t.connect(username=USER, password="pw")
    sftp = paramiko.SFTPClient.from_transport(t)
    sftp.normalize(".")
    return t
held = login()
print("refused:", attempt(login))
deadline = time.time() + 15
while not any(line.startswith("Disconnect") for line in told) and time.time() < deadline:
    time.sleep(0.05)
print("paramiko:", [line for line in told if line.startswith("Disconnect")])
openssh = subprocess.run(["sshpass", "-p", "pw", "sftp")" +
                                                SshArguments() +
                                                R"(,
                          "-o", "BatchMode=no", "-o", "PubkeyAuthentication=no",
                          "-b", "-", USER + "@127.0.0.1"],
                         input="pwd\n", capture_output=True, text=True, timeout=60)
print("openssh:", openssh.returncode, openssh.stderr)
held.close()
)"));
        EXPECT_NE(result.output.find("Disconnect (code 11): " + std::string(row.told)),
                  std::string::npos)
            << result.output;
        EXPECT_NE(result.output.find("Received disconnect from 127.0.0.1 port " + Port() +
                                     ":11: " + row.told),
                  std::string::npos)
            << result.output;
        EXPECT_EQ(result.output.find("openssh: 0 "), std::string::npos) << result.output;
        EXPECT_TRUE(LogShows(row.logged)) << DomainLogText();
        EXPECT_EQ(events_.Count(row.event), events_before + 2);
        EXPECT_TRUE(WaitFor([] { return CSshThreadSlots::Process().Running() == 0; }));
    }
}

// WinSCP takes an EOF before the channel's close as an error: it gets the close alone, other
// clients both, whoever ends the session.
TEST_F(SftpSessionTest, AClientNamedWinScpGetsNoEofBeforeTheClose) {
    AddPasswordUser("win", "pw");
    struct Row {
        const char* name;
        const char* identification;
        const char* eof_received;
    };
    const Row rows[] = {
        {"WinSCP", "SSH-2.0-WinSCP_release_6.3.5", "False"},
        {"another client", "SSH-2.0-paramiko_test", "True"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const CommandResult result = Run(Python(std::string(R"(
t = paramiko.Transport(("127.0.0.1", PORT))
t.local_version = ")") + row.identification + R"("
t.connect(username="win", password="pw")
sftp = paramiko.SFTPClient.from_transport(t)
print("normalized", sftp.normalize("."))
channel = sftp.get_channel()
channel.shutdown_write()
print("exit status", channel.recv_exit_status())
deadline = time.time() + 15
while not channel.closed and time.time() < deadline:
    time.sleep(0.05)
print(f"closed {channel.closed} eof received {bool(channel.eof_received)}")
t.close()
)"));
        EXPECT_NE(result.output.find("normalized /"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find("exit status 0"), std::string::npos) << result.output;
        EXPECT_NE(result.output.find(std::string("closed True eof received ") + row.eof_received),
                  std::string::npos)
            << result.output;
        EXPECT_TRUE(WaitFor([] { return CSshThreadSlots::Process().Running() == 0; }));
    }
}

TEST_F(SftpSessionTest, RepliesLeaveWithoutWaitingForTheClientsAcknowledgement) {
    AddPasswordUser("nina", "pw");
    const std::string release = Tree("release");
    CommandResult result;
    std::thread client([&] {
        result = Run(Python(R"(
import os
t = transport()
t.auth_password("nina", "pw")
sftp = paramiko.SFTPClient.from_transport(t)
sftp.normalize(".")
deadline = time.time() + 30
while time.time() < deadline and not os.path.exists(")" +
                            release + R"("):
    time.sleep(0.05)
print("normalized again", sftp.normalize("."))
)"));
    });
    EXPECT_TRUE(WaitFor([] {
        const long id = Connections().GetSessionIDByUser("nina");
        return id > 0 && Connections().GetLastCommand(id) == "SSH_FXP_REALPATH";
    }));
    // Without it a reply's short last segment waits for the client's delayed ACK.
    int nodelay = 0;
    socklen_t length = sizeof(nodelay);
    EXPECT_EQ(::getsockopt(last_accepted_, IPPROTO_TCP, TCP_NODELAY, &nodelay, &length), 0);
    EXPECT_NE(nodelay, 0);
    WriteFile(release, "go");
    client.join();
    EXPECT_NE(result.output.find("normalized again /"), std::string::npos) << result.output;
}

TEST_F(SftpSessionTest, KickEndsABlockedSessionOnce) {
    AddPasswordUser("dan", "pw");
    CommandResult result;
    std::thread client([&] {
        result = Run(Python(R"(
t = transport()
t.auth_password("dan", "pw")
sftp = paramiko.SFTPClient.from_transport(t)
sftp.get_channel().settimeout(15)
deadline = time.time() + 15
outcome = "still open"
while time.time() < deadline:
    try:
        sftp.normalize(".")
    except Exception as error:
        outcome = "ended"
        break
    time.sleep(0.1)
print(outcome)
)"));
    });
    // Kicked once its requests flow.
    EXPECT_TRUE(WaitFor([] {
        const long id = Connections().GetSessionIDByUser("dan");
        return id > 0 && Connections().GetLastCommand(id) == "SSH_FXP_REALPATH";
    }));
    EXPECT_EQ(Connections().KickConnection(Connections().GetSessionIDByUser("dan")), 1);
    client.join();
    EXPECT_NE(result.output.find("ended"), std::string::npos) << result.output;
    EXPECT_TRUE(WaitFor([] { return CSshThreadSlots::Process().Running() == 0; }));
    EXPECT_TRUE(WaitFor([] { return events_.Count(SSH_EVENT_USER_DISCONNECT) >= 1; }));
    // A second close would come within the close handler's delay.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(events_.Count(SSH_EVENT_USER_DISCONNECT), 1);
    EXPECT_EQ(Occurrences(DomainLogText(), "Closed session"), 1);
}

TEST_F(SftpSessionTest, AuthenticationConversationLimitsAndRefusals) {
    AddPasswordUser("lee", "right");
    // Paramiko asks for the authentication service before every attempt, and that request
    // counts as one of the twelve messages too: five refused attempts leave room for a sixth.
    const CommandResult result = Run(Python(R"(
t = transport()
print([attempt(lambda: t.auth_password("lee", "wrong")) for _ in range(5)])
print("after five:", attempt(lambda: t.auth_password("lee", "right")), t.is_authenticated())
t.close()
t = transport()
results = [attempt(lambda: t.auth_password("lee", "wrong")) for _ in range(6)]
time.sleep(0.5)
print("sixth:", results[5], t.is_active())
t = transport()
attempt(lambda: t.auth_password("lee", "wrong"))
print("renamed:", attempt(lambda: t.auth_password("other", "right")), t.is_authenticated())
)"));
    EXPECT_NE(result.output.find("after five: [] True"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("sixth: AuthenticationException False"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("renamed: "), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("renamed: []"), std::string::npos) << result.output;
    EXPECT_TRUE(WaitFor([] {
        const std::string log = DomainLogText();
        return log.find("The reason is: SSH authentication failed.") != std::string::npos &&
               log.find("The reason is: User 'lee' changed the username into 'other'.") !=
                   std::string::npos;
    })) << DomainLogText();
}

TEST_F(SftpSessionTest, BeforeLoginEventCanRefuseOrAuthenticate) {
    AddPasswordUser("eve", "right");
    events_.SetLoginAnswer(true, false);
    CommandResult result = Run(Python(R"(
t = transport()
print("refused:", attempt(lambda: t.auth_password("eve", "right")), t.is_authenticated())
)"));
    EXPECT_NE(result.output.find("refused: AuthenticationException False"), std::string::npos)
        << result.output;
    events_.SetLoginAnswer(false, true);
    result = Run(Python(R"(
t = transport()
print("self-authenticated:", attempt(lambda: t.auth_password("eve", "not the password")),
      t.is_authenticated())
)"));
    EXPECT_NE(result.output.find("self-authenticated: [] True"), std::string::npos)
        << result.output;
    EXPECT_TRUE(WaitFor([] {
        return DomainLogText().find(
                   "SSH authentication failed, cancelled by "
                   "SSH_BEFORE_LOGIN_EVENT!") != std::string::npos;
    }));
}

TEST_F(SftpSessionTest, AddressListsDecideWhoIsRefused) {
    struct Row {
        const char* name;
        std::vector<CStdStr> white_list;
        std::vector<CBlockedIp> domain_rules;
        std::vector<CBlockedIp> server_rules;
        const char* address;
        bool refused;
    };
    const CBlockedIp refuse_all{"*.*.*.*", "", true};
    const CBlockedIp allow_ten{"10.0.0.*", "", false};
    const Row rows[] = {
        {"no rules", {}, {}, {}, "192.168.1.5", false},
        {"white list beats a refusing rule",
         {"192.168.1.5"},
         {refuse_all},
         {},
         "192.168.1.5",
         false},
        {"server rule refuses", {}, {}, {refuse_all}, "192.168.1.5", true},
        {"allow entry admits its range", {}, {allow_ten}, {}, "10.0.0.7", false},
        {"allow entry refuses the rest", {}, {allow_ten}, {}, "192.168.1.5", true},
        {"domain allow before a server refusal", {}, {allow_ten}, {refuse_all}, "10.0.0.7", false},
    };
    const auto session = std::make_shared<SFTPsession>(kDomain, "");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<CWhitelistIp> white_list;
        for (const CStdStr& address : row.white_list) {
            white_list.push_back({address, ""});
        }
        {
            CMultiBase<COptionManager>::PTR options(
                CMultiBase<COptionManager>::getinstance(kDomain));
            options->UpdateWhiteList(white_list);
            options->UpdateBlockIpList(row.domain_rules);
        }
        CServerRecordLists().UpdateBlockIpList(row.server_rules);
        EXPECT_EQ(session->CheckIpBlocked(row.address), row.refused);
    }
    CMultiBase<COptionManager>::PTR options(CMultiBase<COptionManager>::getinstance(kDomain));
    options->UpdateWhiteList({});
    options->UpdateBlockIpList({});
    CServerRecordLists().UpdateBlockIpList({});
}

class AuthorizedKeyFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = boost::filesystem::temp_directory_path() /
               boost::filesystem::unique_path("tulf-keys-%%%%-%%%%");
        boost::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(dir_, ignored);
    }

    std::vector<CStdStr> Read(const std::string& content) {
        const std::string path = (dir_ / "authorized_keys").string();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        std::vector<CStdStr> keys;
        SFTPsession::ReadAllPublicKeys(path, keys);
        return keys;
    }

    boost::filesystem::path dir_;
};

TEST_F(AuthorizedKeyFile, FindsRsaAndDsaKeysHoweverTheLineEnds) {
    struct Row {
        const char* name;
        std::string content;
        std::vector<CStdStr> keys;
    };
    const Row rows[] = {
        {"type, key and comment", "ssh-rsa AAAAB3NzaK1== me@host\n", {"AAAAB3NzaK1"}},
        {"key and a blank", "ssh-rsa AAAAB3NzaK2= ", {"AAAAB3NzaK2"}},
        {"no comment, line feed",
         "ssh-rsa AAAAB3NzaK3\nssh-dss AAAAB3NzaD4\n",
         {"AAAAB3NzaK3", "AAAAB3NzaD4"}},
        {"no comment at the end of the file", "ssh-rsa AAAAB3NzaK5==", {"AAAAB3NzaK5"}},
        {"carriage return and line feed", "ssh-rsa AAAAB3NzaK6\r\nx", {"AAAAB3NzaK6"}},
        {"tab after the key", "ssh-rsa AAAAB3NzaK7\tcomment", {"AAAAB3NzaK7"}},
        {"other key types are not found",
         "ecdsa-sha2-nistp256 AAAAE2VjZHNh x\nssh-ed25519 AAAAC3NzaC1lZDI1NTE5 y\n",
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Read(row.content), row.keys);
    }
}

TEST_F(AuthorizedKeyFile, NamesTheKindsOfTheLinesItSkips) {
    struct Row {
        const char* name;
        std::string content;
        std::vector<CStdStr> keys;
        std::vector<CStdStr> skipped;
    };
    std::string many;
    for (int index = 0; index < 20; ++index) {
        many += "kind-" + std::to_string(index) + " AAAAC3Nz x\n";
    }
    const Row rows[] = {
        {"RSA and DSA only",
         "ssh-rsa AAAAB3NzaK1 a\nssh-dss AAAAB3NzaD2 b\n",
         {"AAAAB3NzaK1", "AAAAB3NzaD2"},
         {}},
        {"Ed25519 beside RSA",
         "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5 y\nssh-rsa AAAAB3NzaK1 me\n",
         {"AAAAB3NzaK1"},
         {"ssh-ed25519"}},
        {"each kind once, in the order of the lines",
         "ecdsa-sha2-nistp256 AAAAE2VjZHNh x\nssh-ed25519 AAAAC3Nz a\r\nssh-ed25519 AAAAC3Nz b",
         {},
         {"ecdsa-sha2-nistp256", "ssh-ed25519"}},
        {"options before the kind",
         "from=\"10.0.0.1\",no-pty ssh-ed25519 AAAAC3Nz x\n",
         {},
         {"ssh-ed25519"}},
        {"blank lines and comments name none",
         "\n# ssh-ed25519 AAAAC3Nz old\n  \t \r\nssh-rsa AAAAB3NzaK1\n",
         {"AAAAB3NzaK1"},
         {}},
        {"a line without key text",
         "ssh-rsa AAAAB3NzaK1\nnot a key\n",
         {"AAAAB3NzaK1"},
         {"text without a key"}},
        {"key text without its kind", "AAAAC3Nz x\n", {}, {"key text without its kind"}},
        {"a kind in printable characters, bounded",
         "ssh-\x01\xc3\xa9" + std::string(100, 'k') + " AAAAC3Nz\n",
         {},
         {"ssh-???" + std::string(57, 'k')}},
        {"at most a few kinds",
         many,
         {},
         {"kind-0", "kind-1", "kind-2", "kind-3", "kind-4", "kind-5", "kind-6", "kind-7"}},
    };
    const std::string path = (dir_ / "authorized_keys").string();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << row.content;
        std::vector<CStdStr> keys;
        std::vector<CStdStr> skipped = {"left over"};
        SFTPsession::ReadAllPublicKeys(path, keys, &skipped);
        EXPECT_EQ(keys, row.keys);
        EXPECT_EQ(skipped, row.skipped);
    }
}

TEST_F(AuthorizedKeyFile, PathsThatClimbAreNotRead) {
    const std::string path = (dir_ / "keys").string();
    std::ofstream(path) << "ssh-rsa AAAAB3NzaK1 c\n";
    std::vector<CStdStr> keys;
    SFTPsession::ReadAllPublicKeys((dir_ / "x" / ".." / "keys").string(), keys);
    SFTPsession::ReadAllPublicKeys((dir_ / "x" / "..\\keys").string(), keys);
    SFTPsession::ReadAllPublicKeys((dir_ / "missing").string(), keys);
    EXPECT_TRUE(keys.empty());
    SFTPsession::ReadAllPublicKeys(path, keys);
    EXPECT_EQ(keys, std::vector<CStdStr>{"AAAAB3NzaK1"});
}

}  // namespace
