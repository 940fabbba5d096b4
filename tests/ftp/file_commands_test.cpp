/*
 * Runs the file commands DELE, RNFR, RNTO, SIZE and XCRC through a parser session and checks
 * replies, disk, events and the paths kept in the session record. An event sink copies those paths
 * at the moment an event is raised, since later commands overwrite them. The fixture prepares
 * users with different rights, a file mask and links that leave the home, so that a refusal can be
 * traced to one cause. A test logs in as the user it needs, and LoginAs starts a fresh session to
 * change users. RNFR and RNTO share a remembered source, which makes their order part of what is
 * tested.
 */
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "core/md5_sum.h"
#include "ftp/ftp_fixture.h"

namespace {

// One raised FTP event with the session record's file fields at that moment.
struct FileEvent {
    int event;
    // The three paths stay empty when the domain has no connection manager to ask.
    std::string last_file;
    std::string old_path;
    std::string new_path;
};

// Stands in for the base fixture's sink where a test needs the paths as they were during the
// event. Each file event is kept in the order raised, refused ones included.
class FileEventRecorder : public IFtpEventSink {
public:
    bool HasEventManager(const CStdStr& /*domain*/) override { return true; }
    void DoFTPEvent(const CStdStr& domain, int event, long session_id) override {
        Record(domain, event, session_id);
    }
    bool BeforeFTPEvent(const CStdStr& domain, int event, long session_id) override {
        // Recorded before the answer is given, so a vetoed event is still visible to the test.
        Record(domain, event, session_id);
        return !refuse_before;
    }
    bool BeforeFTPLoginEvent(const CStdStr&, bool& self_authenticated, long, const CStdStr&,
                             const CStdStr&) override {
        // Leaves the password check to the server, and refuse_before does not affect logins.
        self_authenticated = false;
        return true;
    }

    // Hands out copies made under the lock, so the result stays valid while further events come
    // in.
    std::vector<FileEvent> Of(int event) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<FileEvent> found;
        for (const FileEvent& raised : events_) {
            if (raised.event == event) {
                found.push_back(raised);
            }
        }
        return found;
    }

    // Set it right before the command to be vetoed; it applies to all the before events of
    // commands that follow, not just the next one.
    bool refuse_before = false;

private:
    // Reads the session record first and takes mutex_ only after the inner block has let go of the
    // connection manager, so the recorder does not hold both at once.
    void Record(const CStdStr& domain, int event, long session_id) {
        FileEvent raised{event, "", "", ""};
        {
            CMultiBase<CConnectionManager>::PTR connections(
                CMultiBase<CConnectionManager>::getinstance(domain));
            // Without a manager the event is still recorded, just with empty paths.
            if (connections.valid()) {
                raised.last_file = connections->GetLastFile(session_id);
                raised.old_path = connections->GetOldFilePath(session_id);
                raised.new_path = connections->GetNewFilePath(session_id);
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(raised);
    }

    std::mutex mutex_;
    std::vector<FileEvent> events_;
};

// Computes the expected XCRC answer independently of the server: upper-case hex without leading
// zeros. No bytes give "0", which matches the "250 0" expected for an empty file.
std::string Crc(const std::string& bytes) {
    // A null buffer makes zlib return its required start value.
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size()));
    CStdStr text;
    text.Format("%lX", static_cast<unsigned long>(crc));
    return text;
}

// "bob" has every right in the home; "reader" may only read and list; "deleter" may delete and
// rename but not read; "masked" has every right but is refused "*.exe".
class FileCommandsTest : public ParserTest {
protected:
    void SetUp() override {
        ParserTest::SetUp();
        // From here on events go to recorder_ and not to events_ of the base fixture. No one is
        // logged in yet; each test picks its user.
        g_SetFtpEventSink(&recorder_);
        MakeDirs(Home("sub/deeper"));
        WriteFile(Home("file.txt"), "text");
        // Two ways out of the home: a link that is itself the target, and a linked directory in
        // the middle of a path.
        Symlink(Outside("secret.txt"), Home("link.txt"));
        Symlink(Outside(), Home("outdir"));
        AddPasswordUser("bob", "secret");
        AddPasswordUser("reader", "secret", "RL");
        AddPasswordUser("deleter", "secret", "DLFN");
        // Built by hand because it needs a file mask. The password is stored as an MD5 hash, so
        // the login still sends "secret".
        CUser masked;
        masked.UserName = "masked";
        masked.Password = MD5Sum("secret").GetHash();
        masked.Folder = {Folder(Home(), "", true, kAll)};
        masked.File_Mask = {CFileMask{"*.exe", true}};
        Users().AddUser(masked);
    }

    void TearDown() override {
        // The base is torn down while recorder_ is still the sink. Only then is the sink pointed
        // back, before the recorder is destroyed with the test object.
        ParserTest::TearDown();
        g_SetFtpEventSink(&events_);
    }

    // Starts a new session of the user.
    void LoginAs(const std::string& user) {
        // Works whether or not someone has logged in already: the old session is closed before its
        // parser is replaced.
        parser_->Close();
        parser_ = std::make_unique<CCommandParser>(&control_, kDomain);
        parser_->SetPeerName();
        // Drops lines left over from before the new login, so the next check sees only its own
        // replies.
        control_.TakeLines();
        Login(user, "secret");
    }

    long Id() const { return parser_->GetConnectionId(); }

    FileEventRecorder recorder_;
};

TEST_F(FileCommandsTest, DeleRemovesTheFileAndNamesItsMappedPath) {
    Login();
    WriteFile(Home("sub/gone.txt"), "bytes");
    Reply("CWD sub/deeper");
    // From "/sub/deeper" the backslash works as a separator, so the name means "/sub/gone.txt".
    EXPECT_EQ(Command("DELE ..\\gone.txt"),
              std::vector<std::string>{"250 File deleted successfully"});
    EXPECT_FALSE(Exists(Home("sub/gone.txt")));
    ASSERT_EQ(recorder_.Of(FTP_EVENT_BEFORE_FILE_DELETED).size(), 1u);
    // The path is already in the session record when the event before the deletion is raised, so a
    // sink can decide by it.
    EXPECT_EQ(recorder_.Of(FTP_EVENT_BEFORE_FILE_DELETED)[0].last_file, Home("sub/gone.txt"));
    ASSERT_EQ(recorder_.Of(FTP_EVENT_FILE_DELETED).size(), 1u);
    EXPECT_EQ(recorder_.Of(FTP_EVENT_FILE_DELETED)[0].last_file, Home("sub/gone.txt"));
}

TEST_F(FileCommandsTest, DeleReportsTheQuotaAfterTheDeletionFirst) {
    CUser user;
    user.UserName = "quota";
    user.Password = MD5Sum("secret").GetHash();
    user.Folder = {Folder(Home(), "", true, kAll)};
    user.EnableQuota = true;
    user.MaxQuota = 10 * 1024 * 1024;
    // Deleting 3000 of the 5000 bytes leaves 2000, which is 1 KB in whole units of 1024. A reply
    // made before the deletion would say 4 KB. The limit of 10 * 1024 * 1024 bytes reads as 10240
    // KB.
    user.CurrentQuota = 5000;
    Users().AddUser(user);
    WriteFile(Home("big.bin"), std::string(3000, 'x'));
    Login("quota", "secret");
    EXPECT_EQ(
        Command("DELE big.bin"),
        (std::vector<std::string>{"250-Maximum disk quota limited to 10240 KB, already used 1 KB.",
                                  "250 File deleted successfully"}));
    EXPECT_EQ(UsedQuota("quota"), 2000);
}

TEST_F(FileCommandsTest, DeleRefusals) {
    // This user holds every right, so the refusals below come from the mask, the kind of target or
    // the link, not from a missing right.
    Login("masked", "secret");
    WriteFile(Home("tool.exe"), "binary");
    // The table keeps all reply lines, since a banned name answers with two. In the last row the
    // parent steps end at the root, leaving "/outside/secret.txt", which does not exist inside the
    // home; the real file outside is never reached.
    const struct {
        const char* name;
        const char* line;
        std::vector<std::string> replies;
    } cases[] = {
        {"missing", "DELE nothing.txt", {"550 Invalid file name"}},
        {"a directory", "DELE sub", {"501 Internal error."}},
        {"banned by a mask",
         "DELE tool.exe",
         {"550-This file is banned on server!", "550 Cannot DELE. No permission."}},
        {"a link out of the home", "DELE link.txt", {"550 Cannot delete file. No permission."}},
        {"through a linked directory",
         "DELE outdir/secret.txt",
         {"550 Cannot delete file. No permission."}},
        {"parent steps stop at the root",
         "DELE ../../outside/secret.txt",
         {"550 Invalid file name"}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Command(row.line), row.replies);
    }
    EXPECT_TRUE(Exists(Home("tool.exe")));
    EXPECT_TRUE(Exists(Home("link.txt")));
    EXPECT_EQ(ReadFile(Outside("secret.txt")), "secret");
    // Only the masked name raises the banned event; a refused link does not count as banned.
    EXPECT_EQ(recorder_.Of(FTP_EVENT_FILE_BANNED).size(), 1u);
    EXPECT_TRUE(recorder_.Of(FTP_EVENT_FILE_DELETED).empty());

    LoginAs("reader");
    EXPECT_EQ(Reply("DELE file.txt"), "550 Cannot delete file. No permission.");
    EXPECT_TRUE(Exists(Home("file.txt")));
}

// Naming the file in the event must not depend on the read right. SIZE differs here: it records
// the last file only for users who may read it.
TEST_F(FileCommandsTest, DeleteRightWithoutReadStillNamesTheFile) {
    Login("deleter", "secret");
    EXPECT_EQ(Reply("DELE file.txt"), "250 File deleted successfully");
    ASSERT_EQ(recorder_.Of(FTP_EVENT_FILE_DELETED).size(), 1u);
    EXPECT_EQ(recorder_.Of(FTP_EVENT_FILE_DELETED)[0].last_file, Home("file.txt"));
}

TEST_F(FileCommandsTest, VetoedDeleKeepsFileAndLastFile) {
    Login();
    // The before event needs the target in this field, so after a veto the earlier value has to be
    // there again.
    Connections().SetLastFile(Id(), "/before");
    recorder_.refuse_before = true;
    EXPECT_EQ(Reply("DELE file.txt"), "550 Can't access file.");
    EXPECT_TRUE(Exists(Home("file.txt")));
    EXPECT_EQ(Connections().GetLastFile(Id()), "/before");
    EXPECT_TRUE(recorder_.Of(FTP_EVENT_FILE_DELETED).empty());
}

TEST_F(FileCommandsTest, RenamePairMovesAndRecordsBothPaths) {
    Login();
    EXPECT_EQ(Reply("RNFR file.txt"), "350 File exists, ready for destination name.");
    // The source is kept as a local path, so a change of directory in between does not matter.
    Reply("CWD sub");
    // The target, unlike the source, is resolved against the directory at the time of RNTO, here
    // "/sub".
    EXPECT_EQ(Reply("RNTO renamed.txt"), "250 File renamed successfully");
    EXPECT_FALSE(Exists(Home("file.txt")));
    EXPECT_EQ(ReadFile(Home("sub/renamed.txt")), "text");
    EXPECT_EQ(Connections().GetOldFilePath(Id()), Home("file.txt"));
    EXPECT_EQ(Connections().GetNewFilePath(Id()), Home("sub/renamed.txt"));
    // After a rename the last file is the new path, as the old one no longer exists.
    EXPECT_EQ(Connections().GetLastFile(Id()), Home("sub/renamed.txt"));
    // The copies taken during the event show that both paths were recorded before it was raised,
    // not just afterwards.
    const std::vector<FileEvent> renamed = recorder_.Of(FTP_EVENT_FILE_RENAMED);
    ASSERT_EQ(renamed.size(), 1u);
    EXPECT_EQ(renamed[0].old_path, Home("file.txt"));
    EXPECT_EQ(renamed[0].new_path, Home("sub/renamed.txt"));

    // A successful RNTO uses up the source, so a second one needs another RNFR.
    EXPECT_EQ(Reply("RNTO again.txt"), "503 Bad sequence of commands!");
}

TEST_F(FileCommandsTest, RenamingADirectoryLeavesTheLastFile) {
    Login();
    // A renamed directory is not a file, so the marker must survive the move.
    Connections().SetLastFile(Id(), "/before");
    EXPECT_EQ(Reply("RNFR sub"), "350 File exists, ready for destination name.");
    EXPECT_EQ(Reply("RNTO moved"), "250 File renamed successfully");
    EXPECT_TRUE(Exists(Home("moved/deeper")));
    EXPECT_EQ(Connections().GetLastFile(Id()), "/before");
}

TEST_F(FileCommandsTest, RntoNeedsASuccessfulRnfr) {
    Login();
    // Covers the ways to have no source: no RNFR at all, a failed one, and a failed one after a
    // good one.
    EXPECT_EQ(Reply("RNTO x.txt"), "503 Bad sequence of commands!");
    EXPECT_EQ(Reply("RNFR missing.txt"), "550 File/directory not found");
    EXPECT_EQ(Reply("RNTO x.txt"), "503 Bad sequence of commands!");
    // A failing RNFR forgets a source accepted before it.
    EXPECT_EQ(Reply("RNFR file.txt"), "350 File exists, ready for destination name.");
    EXPECT_EQ(Reply("RNFR missing.txt"), "550 File/directory not found");
    EXPECT_EQ(Reply("RNTO x.txt"), "503 Bad sequence of commands!");
    EXPECT_TRUE(Exists(Home("file.txt")));
}

TEST_F(FileCommandsTest, RntoRefusalsForgetTheSource) {
    Login("masked", "secret");
    WriteFile(Home("other.txt"), "other");
    // Taken before the attempts and compared after them, so anything written through the linked
    // directory would show.
    const auto before = OutsideSnapshot();
    // The last row ends at the root like the DELE one: "/outside/taken.txt" has no parent inside
    // the home, hence the same answer as for a missing directory.
    const struct {
        const char* name;
        const char* target;
        std::vector<std::string> replies;
    } cases[] = {
        {"the target exists", "RNTO other.txt", {"550 File already exists"}},
        {"a banned target name",
         "RNTO tool.exe",
         {"550-This file is banned on server!", "550 Cannot rename. No permission."}},
        {"into a linked directory", "RNTO outdir/taken.txt", {"550 Cannot RNTO. No permission."}},
        {"below a missing directory", "RNTO none/x.txt", {"501 Unknown error."}},
        {"parent steps stop at the root", "RNTO ../../outside/taken.txt", {"501 Unknown error."}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Each refusal drops the source, so every row has to name it again. The assertion stops
        // the test if that fails, as the rest of the row would mean nothing.
        ASSERT_EQ(Reply("RNFR file.txt"), "350 File exists, ready for destination name.");
        EXPECT_EQ(Command(row.target), row.replies);
        // Nothing is wrong with this target, so a 503 can only mean that the source was forgotten.
        EXPECT_EQ(Reply("RNTO later.txt"), "503 Bad sequence of commands!");
    }
    EXPECT_EQ(ReadFile(Home("file.txt")), "text");
    EXPECT_EQ(ReadFile(Home("other.txt")), "other");
    EXPECT_EQ(OutsideSnapshot(), before);
    EXPECT_EQ(recorder_.Of(FTP_EVENT_FILE_BANNED).size(), 1u);
    EXPECT_TRUE(recorder_.Of(FTP_EVENT_FILE_RENAMED).empty());

    // Created only now: in the table above no such file existed, which shows that the mask judges
    // the target's name. Here the same mask stops the file as a source.
    WriteFile(Home("tool.exe"), "binary");
    EXPECT_EQ(Command("RNFR tool.exe"),
              (std::vector<std::string>{"550-This file is banned on server!",
                                        "550 Cannot rename. No permission."}));
    EXPECT_EQ(Reply("RNFR outdir/secret.txt"), "550 Cannot RNFR. No permission.");
    EXPECT_EQ(Reply("RNFR sub"), "350 File exists, ready for destination name.");
    // A directory cannot be moved below itself. The file system refuses the rename, and the tree
    // must stay as it was.
    EXPECT_EQ(Reply("RNTO sub/deeper/inner"), "550 Internal error");
    EXPECT_TRUE(Exists(Home("sub/deeper")));
}

TEST_F(FileCommandsTest, RenameRights) {
    Login("reader", "secret");
    EXPECT_EQ(Reply("RNFR file.txt"), "550 Cannot RNFR. No permission.");
    EXPECT_EQ(Reply("RNFR sub"), "550 Cannot RNFR. No permission.");

    // Renaming in place needs the rename right only; moving a file elsewhere needs write too.
    LoginAs("deleter");
    EXPECT_EQ(Reply("RNFR file.txt"), "350 File exists, ready for destination name.");
    EXPECT_EQ(Reply("RNTO sub/file.txt"), "550 Cannot RNTO. No permission.");
    // The refused RNTO has dropped the source, so it is named again before the rename in place.
    EXPECT_EQ(Reply("RNFR file.txt"), "350 File exists, ready for destination name.");
    EXPECT_EQ(Reply("RNTO same-place.txt"), "250 File renamed successfully");
    EXPECT_TRUE(Exists(Home("same-place.txt")));
}

TEST_F(FileCommandsTest, RenameAndDeletionDropTheWebLinksOfTheOldPath) {
    Login();
    // Creates a web link for a local path and puts a file under its id, so the test can see
    // whether the file is removed along with the link. Returns the id and the path of that file.
    const auto link_file = [this](const std::string& local) {
        const std::string id = Files().GetLinkId("bob", local);
        const std::string file = (install_dir_ / "Data/_WEBLINK" / id).string();
        WriteFile(file, "link");
        return std::make_pair(id, file);
    };
    using Rows = std::vector<std::pair<std::string, bool>>;
    const auto renamed = link_file(Home("file.txt"));
    ASSERT_EQ(Reply("RNFR file.txt"), "350 File exists, ready for destination name.");
    ASSERT_EQ(Reply("RNTO moved.txt"), "250 File renamed successfully");
    EXPECT_FALSE(Exists(renamed.second));
    // Exactly one link is dropped, and it is the one made for the old path.
    EXPECT_EQ(rows_.deleted, Rows({{renamed.first, false}}));

    // Clears the entry of the rename, so the next comparison covers the deletion alone.
    rows_.deleted.clear();
    const auto deleted = link_file(Home("moved.txt"));
    // The leading "./" must be resolved before links are looked up, because the link was made for
    // the plain local path.
    ASSERT_EQ(Reply("DELE ./moved.txt"), "250 File deleted successfully");
    EXPECT_FALSE(Exists(deleted.second));
    EXPECT_EQ(rows_.deleted, Rows({{deleted.first, false}}));
}

TEST_F(FileCommandsTest, SizeAnswersTheSizeOnDisk) {
    Login();
    WriteFile(Home("sub/lines.txt"), "one\r\ntwo\r\n");
    // In ASCII mode a server might count converted line ends. The answer has to stay the 10 bytes
    // on disk: two words of three letters and two line ends of two bytes.
    Reply("TYPE A");
    const ReplyCase cases[] = {
        {"a file", "SIZE file.txt", "213 4"},
        {"relative with a backslash", "SIZE sub\\lines.txt", "213 10"},
        {"a directory", "SIZE sub", "550 File not found"},
        {"missing", "SIZE none.txt", "550 File not found"},
        {"a link out of the home", "SIZE link.txt", "550 Cannot SIZE. No permission."},
        {"through a linked directory", "SIZE outdir/secret.txt", "550 Cannot SIZE. No permission."},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
    }
    // Set by the last SIZE that succeeded; the missing and refused names after it leave it alone.
    EXPECT_EQ(Connections().GetLastFile(Id()), Home("sub/lines.txt"));
}

TEST_F(FileCommandsTest, SizeNeedsTheReadOrTheListRight) {
    AddPasswordUser("lister", "secret", "L");
    AddPasswordUser("writer", "secret", "WDFN");
    WriteFile(Home("sub/lines.txt"), "one\r\ntwo\r\n");
    const struct {
        const char* user;
        // True where the rights contain R or L; "writer" has neither, so both of its requests are
        // refused.
        bool shown;
    } rows[] = {{"reader", true}, {"lister", true}, {"deleter", true}, {"writer", false}};
    const std::string refused = "550 Cannot SIZE. No permission.";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.user);
        LoginAs(row.user);
        // Each user gets a new session, so the marker is set anew for every row.
        Connections().SetLastFile(Id(), "/before");
        EXPECT_EQ(Reply("SIZE file.txt"), row.shown ? "213 4" : refused);
        EXPECT_EQ(Reply("SIZE sub\\lines.txt"), row.shown ? "213 10" : refused);
        // "reader" is left out because it holds the read right, so its last file may change.
        if (std::string(row.user) != "reader") {
            // The last file is recorded only for a file the user may read.
            EXPECT_EQ(Connections().GetLastFile(Id()), "/before");
        }
    }
}

TEST_F(FileCommandsTest, XcrcIsTheZlibChecksumOfTheRange) {
    Login();
    // Larger than one read piece, so the pieces must chain.
    std::string bytes;
    for (int i = 0; i < 200000; ++i) {
        // Varied bytes make a wrong range or a misplaced piece change the checksum. The product
        // peaks near 1.58 billion and fits a 32-bit int; beyond about 271,000 rounds it would
        // overflow.
        bytes += static_cast<char>((i * 7919 + i / 13) & 0xFF);
    }
    WriteFile(Home("sub/data.bin"), bytes);
    WriteFile(Home("empty.bin"), "");
    // Kept in a named string because the table stores pointers into it; a temporary would be gone
    // by the time the rows run.
    const std::string whole = "250 " + Crc(bytes);
    // A range is read only after a closing quote. Without quotes the numbers become part of the
    // name, and nothing is found. A range that is not fully numeric is ignored and an end past the
    // file is cut to its size, so both give the whole file. Numbers that are valid but out of
    // order or negative are an error.
    const ReplyCase cases[] = {
        {"whole file, no quotes", "XCRC sub/data.bin", whole.c_str()},
        {"whole file in quotes", "XCRC \"sub/data.bin\"", whole.c_str()},
        {"range that is not numeric", "XCRC \"sub/data.bin\" ten twenty", whole.c_str()},
        {"range with one number not numeric", "XCRC \"sub/data.bin\" 5 x", whole.c_str()},
        {"end beyond the file", "XCRC \"sub/data.bin\" 0 99999999", whole.c_str()},
        {"empty file", "XCRC empty.bin", "250 0"},
        {"no closing quote", "XCRC \"sub/data.bin 0 10", "550 File not found"},
        {"unquoted name with numbers", "XCRC sub/data.bin 0 10", "550 File not found"},
        {"end before start", "XCRC \"sub/data.bin\" 20 10", "550 Internal error"},
        {"negative start", "XCRC \"sub/data.bin\" -1 10", "550 Internal error"},
        {"missing", "XCRC none.bin", "550 File not found"},
        {"a directory cannot be read", "XCRC sub", "550 Internal error"},
        {"a link out of the home", "XCRC link.txt", "550 No permission."},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
    }

    // A single number is the end and the start is then 0, so "65536" means the first 65536 bytes.
    const struct {
        const char* name;
        const char* line;
        size_t start;
        size_t end;
    } ranges[] = {
        {"start and end across pieces", "XCRC \"sub/data.bin\" 1000 140000", 1000, 140000},
        {"end only", "XCRC \"sub/data.bin\" 65536", 0, 65536},
        {"blanks around the range", "XCRC \"sub/data.bin\"   7    70000  ", 7, 70000},
        {"start to the end of the file", "XCRC \"sub/data.bin\" 150000 200000", 150000, 200000},
    };
    for (const auto& row : ranges) {
        SCOPED_TRACE(row.name);
        // The end is exclusive: 1000 to 140000 covers 139000 bytes.
        EXPECT_EQ(Reply(row.line), "250 " + Crc(bytes.substr(row.start, row.end - row.start)));
    }

    LoginAs("deleter");
    EXPECT_EQ(Reply("XCRC file.txt"), "550 No permission.");
}

// XCRC reads in its account's turns on the checksum threads: refused, with the reason, while the
// account's share there is taken or no turn comes soon, and given up once its client is gone.
TEST_F(FileCommandsTest, XcrcTakesItsAccountsTurn) {
    Login();
    WriteFile(Home("data.bin"), "twelve bytes");
    // The three refusals answer 450, which invites the client to try again, while a client that
    // has gone away ends the work with 550. The checksum in the first row is written out, so it
    // does not rely on Crc().
    const struct {
        const char* name;
        std::optional<ChecksumRefusal> refusal;
        bool client_gone;
        const char* reply;
    } rows[] = {
        {"a turn free", std::nullopt, false, "250 C5BFCCA0"},
        {"the account's share taken", ChecksumRefusal::kAccountBusy, false,
         "450 Checksums of files of your account are being computed already; try again later."},
        {"the domain's places taken", ChecksumRefusal::kDomainBusy, false,
         "450 The checksum places of this domain are taken; try again in a few seconds."},
        {"no turn soon", ChecksumRefusal::kServerBusy, false,
         "450 The server is busy computing checksums; try again in a few seconds."},
        {"the client gone", std::nullopt, true, "550 Internal error"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The control object outlives the rows, so its record is cleared and both settings are
        // written each time.
        control_.checksum_owners.clear();
        control_.checksum_refusal = row.refusal;
        control_.client_gone = row.client_gone;
        EXPECT_EQ(Reply("XCRC data.bin"), row.reply);
        const std::vector<ChecksumAccount> bob = {{kDomain, "bob"}};
        // One request under the domain and user name is expected in every row, including those
        // where the turn is refused.
        EXPECT_EQ(control_.checksum_owners, bob);
    }
}

}  // namespace
