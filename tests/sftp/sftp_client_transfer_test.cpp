/*
 * Drives the ssh-keygen, sftp, scp and ssh programs, and Python scripts using paramiko, against a
 * running SFTP server, then compares client output, files on disk and, for transfers and listings,
 * the domain log. A test first adds a user, then prepares files, then hands a batch or script to a
 * shell and reads its exit status and output. The key pair is shared by the whole suite, while the
 * local directory is set up before each test. The last test builds SFTP packets itself over a
 * paramiko channel, to control where a request is cut.
 */
#include <sys/stat.h>

#include <random>
#include <string>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "config/option_table.h"
#include "core/md5_sum.h"
#include "sftp/sftp_server_fixture.h"

namespace {

// Real clients against the in-process server: OpenSSH's sftp in batch mode with a key, and
// paramiko with a password.
class SftpClientTransferTest : public SftpServerTest {
protected:
    // One key pair serves the whole suite, so the cost of making it is paid once. The directory
    // has to exist before ssh-keygen writes into it, and the empty passphrase from -N '' matters
    // because sftp in batch mode cannot stop to ask for one.
    static void SetUpTestSuite() {
        SftpServerTest::SetUpTestSuite();
        keys_ = (install_dir_ / "transfer-keys").string();
        boost::filesystem::create_directories(keys_);
        Run("ssh-keygen -q -t rsa -b 2048 -N '' -f " + keys_ + "/id");
    }

    void SetUp() override {
        SftpServerTest::SetUp();
        // Two tests change modes through a client and expect 0640 and 0600 on disk, so this is
        // switched on before each test.
        SetServerOption(GlobalOption::EnableChmod, 1);
        local_ = Tree("local");
        MakeDirs(local_);
    }

    // The user logging in with the key, with the given rights on the home directory.
    void AddKeyUser(const std::string& name, const std::string& rights) const {
        // The client proves itself with the private file "id", passed with -i, while the account
        // points at the public half, "id.pub". The password is filled in but no test logs in with
        // it.
        CUser user;
        user.UserName = name;
        user.Password = MD5Sum("unused-password").GetHash();
        user.Folder = {Folder(Home(), "", true, rights)};
        user.EnableSSHPublicKeyAuth = true;
        user.SSHAuthMethod = 0;
        user.SSHPublicKeyPath = keys_ + "/id.pub";
        Users().AddUser(user);
    }

    // Runs the batch in the local directory; -b stops at the first failing command unless it
    // starts with "-".
    CommandResult Batch(const std::string& user, const std::string& commands) const {
        // The batch file is rewritten on each call, so a second call in one test replaces the
        // first. The shell changes to local_ first, which is why local names in the commands are
        // relative. The status is saved before "cat errors" runs, since cat would otherwise
        // replace the exit status of sftp with its own.
        WriteFile(local_ + "/batch", commands);
        // ssh turns its standard error non-blocking; sharing the output pipe, that would make
        // sftp drop output when the reader lags. Its errors go to a file, shown after.
        return Run("cd " + local_ + " && timeout 120 sftp -b batch -i " + keys_ + "/id" +
                   SshOptions() + " " + user + "@127.0.0.1 2>errors; status=$?; cat errors; " +
                   "exit $status");
    }

    // A fixed seed gives the same bytes on every run, because the standard defines the output of
    // mt19937. Varied content also matters for the comparisons: a block written at the wrong
    // offset would go unnoticed in a file of equal bytes.
    static std::string RandomBytes(size_t size, unsigned seed) {
        std::mt19937 generator(seed);
        std::string bytes(size, '\0');
        for (auto& byte : bytes) {
            byte = static_cast<char>(generator() & 0xFF);
        }
        return bytes;
    }

    std::string local_;
    static inline std::string keys_;
};

TEST_F(SftpClientTransferTest, OpenSshPutsGetsAndResumesTenMegabytes) {
    AddKeyUser("olga", kAll);
    const std::string big = RandomBytes(10 * 1024 * 1024, 7);
    WriteFile(local_ + "/big.bin", big);
    CommandResult result = Batch("olga", "put big.bin\nget big.bin got.bin\n");
    ASSERT_EQ(result.status, 0) << result.output;
    // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print both strings of
    // ten megabytes.
    EXPECT_TRUE(ReadFile(Home("big.bin")) == big);
    EXPECT_TRUE(ReadFile(local_ + "/got.bin") == big);

    // Resuming continues both partial copies where they end, keeping what is there.
    WriteFile(Home("part.bin"), big.substr(0, 3 * 1024 * 1024));
    // The five extra bytes put the resume point at 4194309, off any round block boundary, so an
    // offset rounded to a block would corrupt the result.
    WriteFile(local_ + "/partial.bin", big.substr(0, 4 * 1024 * 1024 + 5));
    result = Batch("olga", "reput big.bin part.bin\nreget big.bin partial.bin\n");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_TRUE(ReadFile(Home("part.bin")) == big);
    EXPECT_TRUE(ReadFile(local_ + "/partial.bin") == big);
    // Only the missing parts moved.
    EXPECT_TRUE(LogShows("File received successful, transferred 7340032 Bytes"));
    // Both counts are what the partial copies lacked of 10485760 bytes: 10485760 - 3145728 =
    // 7340032 for the upload, and 10485760 - 4194309 = 6291451 for the download. A full transfer
    // would also give equal files, so only the log tells the two apart.
    EXPECT_TRUE(LogShows("File sent successful, transferred 6291451 Bytes"));
    EXPECT_TRUE(WaitFor([] { return events_.Count(10) == 2; }));
}

TEST_F(SftpClientTransferTest, OpenSshListsALargeDirectoryInPages) {
    AddKeyUser("olga", kAll);
    MakeDirs(Home("many"));
    // 2500 entries need three pages of at most 1024: two full ones and a last one of 452.
    for (int i = 0; i < 2500; ++i) {
        WriteFile(Home("many/entry-" + std::to_string(i) + ".txt"), "x");
    }
    const CommandResult result = Batch("olga", "ls -l many\n");
    ASSERT_EQ(result.status, 0) << result.output;
    int lines = 0;
    // Each file name holds "entry-" once and the command does not hold it, so the number of
    // matches is the number of files listed. An entry lost or repeated at a page boundary changes
    // the count.
    for (size_t at = result.output.find("entry-"); at != std::string::npos;
         at = result.output.find("entry-", at + 1)) {
        ++lines;
    }
    EXPECT_EQ(lines, 2500) << result.output.substr(result.output.size() - 2000);
    EXPECT_TRUE(LogShows("SSH_FXP_NAME: 1024 items have been found")) << DomainLogText();
    EXPECT_TRUE(LogShows("SSH_FXP_NAME: 452 items have been found")) << DomainLogText();
}

TEST_F(SftpClientTransferTest, OpenSshChangesTheTreeUnderTheRights) {
    AddKeyUser("olga", kAll);
    WriteFile(local_ + "/small.txt", "small");
    // The order matters: the upload needs d1 to exist, and chmod and ls use the name that rename
    // has just given. No command starts with "-", so a status of 0 means that every step worked.
    CommandResult result = Batch("olga",
                                 "mkdir d1\nput small.txt d1/s.txt\nrename d1/s.txt d1/t.txt\n"
                                 "chmod 640 d1/t.txt\nls -l d1\n");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(ReadFile(Home("d1/t.txt")), "small");
    // The new mode is checked twice, on disk and in the listing sent to the client, where 0640
    // reads as "-rw-r-----".
    EXPECT_EQ(Mode(Home("d1/t.txt")), 0640u);
    EXPECT_NE(result.output.find("-rw-r-----"), std::string::npos) << result.output;
    // The file goes first because rmdir removes only an empty directory.
    result = Batch("olga", "rm d1/t.txt\nrmdir d1\n");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_FALSE(Exists(Home("d1")));

    // A user who may only read and list changes nothing.
    AddKeyUser("rita", "RL");
    // The test puts these in place directly on disk, since rita has no right to create them. They
    // give the rename, chmod, rm and rmdir commands real targets, so a refusal cannot be mistaken
    // for a missing file.
    MakeDirs(Home("sub"));
    WriteFile(Home("keep.txt"), "keep");
    ::chmod(Home("keep.txt").c_str(), 0644);
    // The dashes let the batch run on past each refusal. The final get has none, so a status of 0
    // still proves that reading is allowed.
    result = Batch("rita",
                   "-mkdir newdir\n-put small.txt up.txt\n-rename keep.txt moved.txt\n"
                   "-chmod 600 keep.txt\n-rm keep.txt\n-rmdir sub\nget keep.txt fetched.txt\n");
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_FALSE(Exists(Home("newdir")));
    EXPECT_FALSE(Exists(Home("up.txt")));
    EXPECT_EQ(ReadFile(Home("keep.txt")), "keep");
    EXPECT_EQ(Mode(Home("keep.txt")), 0644u);
    EXPECT_TRUE(Exists(Home("sub")));
    EXPECT_EQ(ReadFile(local_ + "/fetched.txt"), "keep");
    size_t refusals = 0;
    // Leaving out the first letter matches both "Permission denied" and "permission denied",
    // whichever the client or server writes.
    for (size_t at = result.output.find("ermission denied"); at != std::string::npos;
         at = result.output.find("ermission denied", at + 1)) {
        ++refusals;
    }
    // Six commands are refused, but the test asks for only five messages; the checks on disk above
    // cover the effect of each command.
    EXPECT_GE(refusals, 5u) << result.output;
}

TEST_F(SftpClientTransferTest, ScpAndRecursiveUploadsReachNewFolders) {
    AddKeyUser("olga", kAll);
    MakeDirs(local_ + "/tree/sub");
    WriteFile(local_ + "/tree/a.txt", "a");
    WriteFile(local_ + "/tree/sub/b.txt", "b");
    WriteFile(local_ + "/one.txt", "one");
    const std::string scp = "cd " + local_ + " && timeout 120 scp -q -i " + keys_ + "/id" +
                            SshOptions() + " ";
    // Each copy must end with success: scp reads the exit status the server sends.
    CommandResult result = Run(scp + "one.txt olga@127.0.0.1:/one.txt");
    EXPECT_EQ(result.status, 0) << result.output;
    result = Run(scp + "olga@127.0.0.1:/one.txt back.txt");
    EXPECT_EQ(result.status, 0) << result.output;
    // The target folder does not exist yet, so the content of tree lands directly in it, as
    // copied/a.txt and not copied/tree/a.txt. The recursive put below behaves the same way with
    // "uploaded".
    result = Run(scp + "-r tree olga@127.0.0.1:/copied");
    EXPECT_EQ(result.status, 0) << result.output;
    result = Batch("olga", "put -R tree uploaded\n");
    EXPECT_EQ(result.status, 0) << result.output;
    // With its input at /dev/null the client ends the session without sending an SFTP request. ssh
    // passes on the exit status it gets from the server, and the echo prints it, so the text has
    // to be searched: the status of the whole command line is that of echo.
    result = Run("timeout 60 ssh -q -i " + keys_ + "/id -F /dev/null -o StrictHostKeyChecking=no" +
                 " -o UserKnownHostsFile=/dev/null -p " + Port() +
                 " -s olga@127.0.0.1 sftp </dev/null; echo \"status $?\"");
    EXPECT_NE(result.output.find("status 0"), std::string::npos) << result.output;

    EXPECT_EQ(ReadFile(Home("one.txt")), "one");
    EXPECT_EQ(ReadFile(local_ + "/back.txt"), "one");
    for (const char* folder : {"copied", "uploaded"}) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(ReadFile(Home(std::string(folder) + "/a.txt")), "a");
        EXPECT_EQ(ReadFile(Home(std::string(folder) + "/sub/b.txt")), "b");
    }
}

TEST_F(SftpClientTransferTest, SecondChannelIsRefusedWhileTheSftpChannelRuns) {
    AddPasswordUser("paula", "pw-paula");
    // The second channel is requested while the first is still in use. The last normalize shows
    // that the refusal left the running SFTP session intact, and that a path which does not exist
    // still resolves to an absolute one.
    const CommandResult result = Run(Python(R"(
t = transport()
t.auth_password("paula", "pw-paula")
s = paramiko.SFTPClient.from_transport(t)
print("first", s.normalize("."))
# rclone opens a second session channel to probe the remote shell.
print("second", attempt(lambda: t.open_session(timeout=60)))
print("new path", s.normalize("not-yet-there.txt"))
s.close()
t.close()
)"));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("first /"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("second ChannelException"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("new path /not-yet-there.txt"), std::string::npos)
        << result.output;
}

TEST_F(SftpClientTransferTest, ParamikoWritesInsideAFileWithoutDestroyingIt) {
    AddPasswordUser("paula", "pw-paula");
    WriteFile(Home("inner.txt"), "0123456789");
    // Two megabytes take many write requests, so the round trip covers more than a single packet.
    // The script downloads the file before truncating it, which is why back.bin must equal the
    // full payload.
    const std::string payload = RandomBytes(2 * 1024 * 1024, 11);
    WriteFile(local_ + "/payload.bin", payload);
    // Writing "ab" at offset 4 turns 0123456789 into 0123ab6789, and the append adds END. Seeking
    // back to 2 and reading three bytes then gives "23a". Opening the file twice must give two
    // different handles, and closing one must leave the other readable from its start.
    const CommandResult result = Run(Python(R"(
t = transport()
t.auth_password("paula", "pw-paula")
s = paramiko.SFTPClient.from_transport(t)
with s.open("inner.txt", "r+") as f:
    f.seek(4)
    f.write(b"ab")
with s.open("inner.txt", "a") as f:
    f.write(b"END")
with s.open("inner.txt", "r") as f:
    print("content", f.read().decode())
    f.seek(2)
    print("again", f.read(3).decode())
s.put(")" + local_ + R"(/payload.bin", "payload.bin")
s.get("payload.bin", ")" + local_ + R"(/back.bin")
s.truncate("payload.bin", 1000)
print("size", s.stat("payload.bin").st_size)
s.chmod("payload.bin", 0o600)
first, second = s.open("inner.txt"), s.open("inner.txt")
print("open twice", len({first.handle, second.handle}))
first.close()
print("second reads", second.read(4).decode())
second.close()
s.close()
t.close()
)"));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("content 0123ab6789END"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("again 23a"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("size 1000"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("open twice 2"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("second reads 0123"), std::string::npos) << result.output;
    EXPECT_EQ(ReadFile(Home("inner.txt")), "0123ab6789END");
    EXPECT_TRUE(ReadFile(local_ + "/back.bin") == payload);
    EXPECT_EQ(ReadFile(Home("payload.bin")), payload.substr(0, 1000));
    EXPECT_EQ(Mode(Home("payload.bin")), 0600u);
}

// Requests written in one burst are answered together, each reply with its own id in order; a
// request whose rest is late does not hold up the reply to the one before it.
TEST_F(SftpClientTransferTest, PipelinedWritesAreAllAnsweredInOrder) {
    AddPasswordUser("pia", "pw-pia");
    // A write carries its id, the handle, a 64-bit offset and the data. The burst sends ids 100 to
    // 299 without reading in between. Then a whole request, 300, goes out together with the first
    // 20 bytes of request 400, which end before its data begins. The reply to 300 has to come
    // before the rest is sent; if it is held back, the 20 second timeout on the channel fails the
    // script.
    const CommandResult result = Run(Python(R"(
import struct
t = transport()
t.auth_password("pia", "pw-pia")
chan = t.open_session()
chan.settimeout(20)
chan.invoke_subsystem("sftp")
def text(value):
    return struct.pack(">I", len(value)) + value
def packet(kind, body):
    return struct.pack(">IB", len(body) + 1, kind) + body
def reply():
    head = b""
    while len(head) < 4:
        head += chan.recv(4 - len(head))
    length = struct.unpack(">I", head)[0]
    body = b""
    while len(body) < length:
        body += chan.recv(length - len(body))
    return body[0], struct.unpack(">I", body[1:5])[0], body[5:]
chan.sendall(packet(1, struct.pack(">I", 3)))
head = chan.recv(4)
chan.recv(struct.unpack(">I", head)[0])
chan.sendall(packet(3, struct.pack(">I", 1) + text(b"burst.bin") + struct.pack(">II", 0x1A, 0)))
kind, rid, body = reply()
handle = body[4:4 + struct.unpack(">I", body[:4])[0]]
block = 1000
burst = b"".join(packet(6, struct.pack(">I", 100 + n) + text(handle) + struct.pack(">Q", n * block) +
                        text(bytes([n % 251]) * block)) for n in range(200))
chan.sendall(burst)
ids = []
for _ in range(200):
    kind, rid, body = reply()
    ids.append(rid if kind == 101 and body[:4] == b"\0\0\0\0" else -1)
print("in order", ids == list(range(100, 300)))
late = packet(6, struct.pack(">I", 400) + text(handle) + struct.pack(">Q", 200 * block) + text(b"z" * block))
first = packet(6, struct.pack(">I", 300) + text(handle) + struct.pack(">Q", 0) + text(bytes([0]) * block))
chan.sendall(first + late[:20])
kind, rid, body = reply()
print("answered before the rest", rid)
chan.sendall(late[20:])
kind, rid, body = reply()
print("then", rid)
chan.sendall(packet(4, struct.pack(">I", 500) + text(handle)))
kind, rid, body = reply()
print("closed", rid, kind)
)"));
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_NE(result.output.find("in order True"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("answered before the rest 300"), std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("then 400"), std::string::npos) << result.output;
    // 101 is the message type of a status reply, here the answer to the close request with id 500.
    EXPECT_NE(result.output.find("closed 500 101"), std::string::npos) << result.output;
    std::string expected;
    // Request 300 writes block 0 again with the same zero bytes, so it leaves the content
    // unchanged. The z block from request 400 starts at offset 200000, right after the 200 blocks,
    // for 201000 bytes in total.
    for (int n = 0; n < 200; ++n) {
        expected += std::string(1000, static_cast<char>(n % 251));
    }
    expected += std::string(1000, 'z');
    EXPECT_TRUE(ReadFile(Home("burst.bin")) == expected);
}

}  // namespace
