/*
 * Runs the SITE sub-commands HELP, MSG, ZIP, UZIP, CHMOD and PSWD through an FTP command parser
 * and checks the replies, the files on disk, the logs and the events. The archive commands hand
 * their work to a job runner, which the fixture replaces so that a job runs at once or waits until
 * the test calls it. While a job waits, the session's last command marks it as busy, and the same
 * mark on other sessions counts towards the limit on archive jobs. Accounts with different rights
 * share one home, so refusals can be told from errors in the command.
 */
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/filesystem.hpp>

#include "core/md5_sum.h"
#include "domain/connection.h"
#include "ftp/ftp_fixture.h"
#include "vfs/archive_jobs.h"

namespace {

// bob has every right at home, may send messages and change his password; reader may only read
// and list; plain may do neither of the account's extras. The home holds file.txt, tool.exe and
// the folder sub with note.txt, and /mnt mounts a directory of its own.
class SiteCommandsTest : public ParserTest {
protected:
    void SetUp() override {
        ParserTest::SetUp();
        // Enough workers for archive jobs to be admitted; the test of the limit sets numbers of
        // its own.
        SetServerOption(GlobalOption::MaxThreadPool, 8);
        SetOption(DomainOption::Min_Password_Length, 0);
        // With the password rules off, a test can turn on just the ones it is about.
        for (int option :
             {DomainOption::Password_Have_Numerals, DomainOption::Password_Have_Lowercase,
              DomainOption::Password_Have_Uppercase, DomainOption::Password_Have_Nonalphanumeric}) {
            SetOption(option, 0);
        }
        WriteFile(Home("file.txt"), "text");
        WriteFile(Home("tool.exe"), "binary");
        WriteFile(Home("sub/note.txt"), "note");
        MakeDirs(Tree("mount"));
        AddAccount("bob", kAll, true);
        AddAccount("reader", "RL", false);
        AddAccount("plain", kAll, false);
        // Archive jobs run where the test says: at once unless a test holds them.
        CArchiveJobs::SetRunner([this](CArchiveJobs::Job job) {
            // The flag is read when a job arrives, so a test can start holding jobs at any point
            // after the setup.
            if (hold_jobs_) {
                held_jobs_.push_back(std::move(job));
            } else {
                job();
            }
        });
    }

    // The runner goes first because it captures this fixture. Jobs still held are then run and the
    // added records removed before the base class takes its own state down.
    void TearDown() override {
        CArchiveJobs::SetRunner(nullptr);
        for (auto& job : held_jobs_) {
            job();
        }
        for (long id : others_) {
            Connections().DelConnection(id);
        }
        ParserTest::TearDown();
    }

    // The rights apply to the home and to the mount alike. The file mask bans *.exe for these
    // accounts, so tool.exe is refused even to a user with full rights, and extras covers both
    // messages and password changes.
    void AddAccount(const std::string& name, const std::string& rights, bool extras) {
        CUser user;
        user.UserName = name;
        user.Password = MD5Sum("secret").GetHash();
        user.Folder = {Folder(Home(), "", true, rights),
                       Folder(Tree("mount"), "/mnt", false, rights)};
        user.File_Mask = {CFileMask{"*.exe", true}};
        user.CanSendMessageToServer = extras;
        user.CanChangePassword = extras;
        Users().AddUser(user);
    }

    // Other sessions of the domain, each running the command.
    void AddSessionsRunning(int count, const char* command) {
        for (int i = 0; i < count; ++i) {
            // A bare record with no parser behind it: it is enough for checks that look at the
            // connection table, and the test has to delete it by its id.
            CConnection record;
            record.m_strUser = "other";
            record.m_strIP = "127.0.0.2";
            const long id = Connections().AddConnection(record);
            // The command is set on the stored record, which can be reached only once
            // AddConnection has given its id.
            Connections().ChangeLastCommand(id, command);
            others_.push_back(id);
        }
    }

    long Id() const { return parser_->GetConnectionId(); }

    // Ids of the added records, which nothing else would remove.
    std::vector<long> others_;
    bool hold_jobs_ = false;
    // Jobs taken from the parser but not yet run, in the order they came.
    std::vector<CArchiveJobs::Job> held_jobs_;
};

// The sub-command is matched by how the text begins: HELPME therefore answers as HELP, while UNZIP
// matches nothing because the command is spelled UZIP.
TEST_F(SiteCommandsTest, SubCommandsAreRecognisedByTheirPrefixInAnyCase) {
    Login();
    const ReplyCase cases[] = {
        {"no sub-command", "SITE", "501 Syntax error"},
        {"unknown", "SITE FOO", "501 Command not implemented."},
        {"UNZIP is no sub-command", "SITE UNZIP pack.zip", "501 Command not implemented."},
        {"lower case", "SITE help", "214-The following commands are recognized."},
        {"mixed case", "SITE Msg hello", "200 Message sent to Administrator."},
        {"only the prefix counts", "SITE HELPME", "214-The following commands are recognized."},
        {"chmod while switched off", "SITE chmod 644 file.txt",
         "550 Cannot SITE CHMOD. Changing file modes is turned off on this server."},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
    }
    // As for file times, the log names the option that refused.
    EXPECT_NE(DomainLogText().find("Changing file modes was refused to user bob: the server "
                                   "option EnableChmod is 0"),
              std::string::npos);
}

TEST_F(SiteCommandsTest, SiteHelpAnswersLikeHelp) {
    Login();
    const std::vector<std::string> site_help = Command("SITE HELP");
    EXPECT_EQ(site_help, Command("HELP"));
    // The lines are joined because a command name may stand on whichever line of the help; the
    // blanks before it belong to the layout.
    std::string all;
    for (const std::string& line : site_help) {
        all += line + "\n";
    }
    EXPECT_NE(all.find("    CDUP"), std::string::npos);
    EXPECT_NE(all.find("    RNFR"), std::string::npos);
    EXPECT_EQ(site_help.back(), "214 End.");
}

// The quotes around the message are stripped for the session's site log but kept in the domain
// log.
TEST_F(SiteCommandsTest, SiteMsgReachesTheSiteMessageLogWhenAllowed) {
    Login();
    EXPECT_EQ(Reply("SITE MSG \"disk is full\""), "200 Message sent to Administrator.");
    EXPECT_EQ(events_.Count(FTP_EVENT_SITE_COMMAND_MESSAGE), 1);
    const std::string site_log = Connections().GetSiteMsg(Id());
    EXPECT_NE(site_log.find("disk is full"), std::string::npos);
    EXPECT_EQ(site_log.find('"'), std::string::npos);
    EXPECT_NE(DomainLogText().find("User bob try to send a message:\"disk is full\" to server "
                                   "using command SITE MSG command."),
              std::string::npos);
}

// A refused message raises no event and reaches no site log, but the attempt is still written to
// the domain log.
TEST_F(SiteCommandsTest, SiteMsgIsRefusedWithoutTheRight) {
    Login("plain");
    EXPECT_EQ(Reply("SITE MSG hello"), "530 Cannot send message.");
    EXPECT_EQ(events_.Count(FTP_EVENT_SITE_COMMAND_MESSAGE), 0);
    EXPECT_EQ(Connections().GetSiteMsg(Id()), "");
    EXPECT_NE(DomainLogText().find("User plain try to send a message:\"hello\""),
              std::string::npos);
}

// Several sources are given in one argument, divided by "||". Unpacking goes into a folder named
// after the archive, so file.txt from pack.zip ends up as pack/file.txt and does not overwrite the
// original.
TEST_F(SiteCommandsTest, SiteZipAndUzipPackAndUnpack) {
    Login();
    EXPECT_EQ(Reply("SITE ZIP \"pack.zip\" \"file.txt||sub\""), "200 Zip successful.");
    EXPECT_TRUE(Exists(Home("pack.zip")));
    // The mark of the running command must be cleared at the end, or the session would go on
    // counting as one with an archive job.
    EXPECT_EQ(Connections().GetLastCommand(Id()), "");
    EXPECT_EQ(Reply("SITE UZIP pack.zip"), "200 Unzip successful.");
    EXPECT_EQ(ReadFile(Home("pack/file.txt")), "text");
    EXPECT_EQ(ReadFile(Home("pack/sub/note.txt")), "note");
    EXPECT_EQ(Connections().GetLastCommand(Id()), "");
}

TEST_F(SiteCommandsTest, ArchiveJobsAnswerWhenDoneWhileTheSessionGoesOn) {
    Login();
    hold_jobs_ = true;
    // The order matters: the second command unpacks the archive that the first job has written.
    for (const char* line : {"SITE ZIP \"pack.zip\" \"file.txt||sub\"", "SITE UZIP pack.zip"}) {
        SCOPED_TRACE(line);
        // The command returns at once; the job has not run and nothing is answered yet.
        EXPECT_TRUE(Command(line).empty());
        ASSERT_EQ(held_jobs_.size(), 1u);
        // While the job is pending, NOOP is answered as usual and PWD is put off with 451, so a
        // client can keep the session alive.
        EXPECT_EQ(Reply("NOOP"), "200 OK");
        EXPECT_EQ(Reply("PWD"),
                  "451 Another command is pending currently, please try again later.");
        // The job is moved out and the list emptied before it runs, so the next round again finds
        // exactly one held job.
        const CArchiveJobs::Job job = std::move(held_jobs_.front());
        held_jobs_.clear();
        job();
        // No command was sent since the job ran, so this line can only come from the job itself.
        const std::vector<std::string> lines = control_.TakeLines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines.front().substr(0, 4), "200 ");
        EXPECT_EQ(Reply("PWD"), "257 \"/\" is current directory.");
    }
    EXPECT_EQ(ReadFile(Home("pack/sub/note.txt")), "note");
}

// The job is held, the parser is closed and destroyed, and only then does the job run. It must
// finish the archive without using the session that asked for it, and send no reply.
TEST_F(SiteCommandsTest, AnArchiveJobThatOutlivesItsSessionAnswersNobody) {
    Login();
    hold_jobs_ = true;
    EXPECT_TRUE(Command("SITE ZIP pack.zip file.txt").empty());
    ASSERT_EQ(held_jobs_.size(), 1u);
    parser_->Close();
    parser_.reset();
    held_jobs_.front()();
    held_jobs_.clear();
    EXPECT_TRUE(control_.TakeLines().empty());
    EXPECT_TRUE(Exists(Home("pack.zip")));
    // TearDown closes an interpreter of its own.
    parser_ = std::make_unique<CCommandParser>(&control_, kDomain);
    parser_->SetPeerName();
}

// Failures are reported with 530 and the reason given by the archive code. ZIP needs both an
// archive name and a source, and a source may not lead out of the user's tree.
TEST_F(SiteCommandsTest, ArchiveFailuresCarryTheArchiveMessage) {
    Login();
    const ReplyCase cases[] = {
        {"one word only", "SITE ZIP pack.zip", "530 Zip failed: please specify a file name."},
        {"source climbs out", "SITE ZIP pack.zip ../outside",
         "530 Zip failed: invalid source filename."},
        {"unzip of a missing archive", "SITE UZIP missing.zip",
         "530 Unzip failed: convert path error."},
        {"unzip of no archive", "SITE UZIP file.txt",
         "530 Unzip failed: can not open the zip file."},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
        // A failed job must clear the running command just as a successful one does.
        EXPECT_EQ(Connections().GetLastCommand(Id()), "");
    }
    EXPECT_FALSE(Exists(Home("pack.zip")));
}

// A new job is allowed while fewer than max(threads, 2) - 1 sessions run one. With 8 workers the
// limit is 7, so six running leave room and seven do not; with 1 or 2 workers it is 1, so a job is
// allowed only when none is running.
TEST_F(SiteCommandsTest, ArchiveJobsAreCappedBelowTheWorkerCount) {
    Login();
    struct Row {
        const char* name;
        int threads;
        int running;
        bool allowed;
    };
    const Row rows[] = {
        {"six of eight", 8, 6, true},
        {"seven of eight", 8, 7, false},
        {"one worker counts as two", 1, 0, true},
        {"one job at a time with one worker", 1, 1, false},
        {"one job at a time with two workers", 2, 1, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetServerOption(GlobalOption::MaxThreadPool, row.threads);
        // The limit is shared: sessions marked UNZIP also keep out a new ZIP.
        AddSessionsRunning(row.running, "UNZIP");
        // Results of an earlier row are removed, so that a row starts without an archive or an
        // unpacked folder.
        boost::filesystem::remove(Home("pack.zip"));
        boost::filesystem::remove_all(Home("pack"));
        if (row.allowed) {
            EXPECT_EQ(Reply("SITE ZIP pack.zip file.txt"), "200 Zip successful.");
            // Allowed even where the limit is 1, because the ZIP before it has already finished
            // and cleared its mark.
            EXPECT_EQ(Reply("SITE UZIP pack.zip"), "200 Unzip successful.");
        } else {
            EXPECT_EQ(Reply("SITE ZIP pack.zip file.txt"),
                      "530 Zip failed: another operation is pending, please try it later.");
            EXPECT_EQ(Reply("SITE UZIP pack.zip"),
                      "530 Unzip failed: another operation is pending, please try it later.");
        }
        // The next row must count only the sessions it adds itself.
        for (long id : others_) {
            Connections().DelConnection(id);
        }
        others_.clear();
    }
}

// The path is judged before the mode: a missing file gives the general failure even with the mode
// 99999, and the hint about the parameter appears only for a file that could be changed. A mode is
// exactly three octal digits, so both 0644 and 789 are turned down.
TEST_F(SiteCommandsTest, SiteChmodNeedsTheWriteRightOnAnEntryThatIsNoRoot) {
    SetServerOption(GlobalOption::EnableChmod, 1);
    ::chmod(Home("file.txt").c_str(), 0600);
    Login();
    const char* kFailed = "530 SITE CHMOD failed";
    const char* kInvalid =
        "530 Invalid SITE CHMOD parameter, you may use this command like this: SITE CHMOD 777 "
        "filename.";
    const ReplyCase cases[] = {
        {"four digits", "SITE CHMOD 0644 file.txt", kInvalid},
        {"not octal", "SITE CHMOD 789 file.txt", kInvalid},
        {"missing file, valid mode", "SITE CHMOD 644 missing.txt", kFailed},
        {"missing file, bad mode", "SITE CHMOD 99999 missing.txt", kFailed},
        {"the home root", "SITE CHMOD 777 /", kFailed},
        {"a mounted root", "SITE CHMOD 777 /mnt", kFailed},
        {"a banned name", "SITE CHMOD 777 tool.exe", kFailed},
        {"outside the tree", "SITE CHMOD 777 ../../outside/secret.txt", kFailed},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
    }
    // The replies alone would not show a mode that was changed before the refusal, so the modes on
    // disk are checked too.
    EXPECT_EQ(Mode(Home("file.txt")), 0600u);
    EXPECT_NE(Mode(Home()), 0777u);
    EXPECT_NE(Mode(Tree("mount")), 0777u);
    EXPECT_NE(Mode(Home("tool.exe")), 0777u);
    EXPECT_NE(Mode(Outside("secret.txt")), 0777u);

    // After the refusals, the same account may change a file, also with its name in quotes, and a
    // folder that is not a root.
    EXPECT_EQ(Reply("SITE CHMOD 640 \"file.txt\""), "200 SITE CHMOD successful.");
    EXPECT_EQ(Mode(Home("file.txt")), 0640u);
    EXPECT_EQ(Reply("SITE CHMOD 700 sub"), "200 SITE CHMOD successful.");
    EXPECT_EQ(Mode(Home("sub")), 0700u);
}

// The rights "RL" do not include writing, and a mode change counts as a write for files and
// folders alike.
TEST_F(SiteCommandsTest, SiteChmodIsRefusedToAReadOnlyUser) {
    SetServerOption(GlobalOption::EnableChmod, 1);
    ::chmod(Home("file.txt").c_str(), 0600);
    Login("reader");
    EXPECT_EQ(Reply("SITE CHMOD 777 file.txt"), "530 SITE CHMOD failed");
    EXPECT_EQ(Reply("SITE CHMOD 000 sub"), "530 SITE CHMOD failed");
    EXPECT_EQ(Mode(Home("file.txt")), 0600u);
    EXPECT_NE(Mode(Home("sub")), 0u);
}

// The refused rows must leave the old password in force, since the last row still uses it. "n1"
// has a digit but only 2 of the 6 characters, and "newpassword" is long enough but has no digit.
// The event is counted once, for the change that succeeded.
TEST_F(SiteCommandsTest, SitePswdAnswersByTheChangeResult) {
    Login();
    SetOption(DomainOption::Min_Password_Length, 6);
    SetOption(DomainOption::Password_Have_Numerals, 1);
    const ReplyCase cases[] = {
        {"wrong old password", "SITE PSWD wrong new1pass",
         "431 Password not changed, old password is incorrect."},
        {"too short", "SITE PSWD secret n1",
         "432 Password not changed, new password is too short."},
        {"no digit", "SITE PSWD secret newpassword",
         "432 Password not changed, the password must contain one numeral character."},
        {"changed", "SITE PSWD \"secret\" \"new1pass\"", "230 Password changed okay."},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
    }
    EXPECT_EQ(events_.Count(FTP_EVENT_SITE_COMMAND_CHANGE_PASSWORD), 1);
    // The password is new1pass by now, so the former one is refused as the old password.
    EXPECT_EQ(Reply("SITE PSWD secret other1pass"),
              "431 Password not changed, old password is incorrect.");
    // A doubled blank is still a password change as far as the log is concerned.
    Reply("SITE  PSWD typo1pass typo2pass");
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("User bob try to change password using command SITE PSWD command."),
              std::string::npos);
    // The command lines are logged, with both passwords masked.
    EXPECT_NE(log.find("SITE PSWD ********** **********"), std::string::npos);
    // The words come from refused, successful and oddly spaced commands; none of them may appear
    // in the log.
    for (const char* password : {"new1pass", "newpassword", "other1pass", "wrong", "typo1pass"}) {
        SCOPED_TRACE(password);
        EXPECT_EQ(log.find(password), std::string::npos);
    }
}

// The refusal comes before the old password matters, and the new password is kept out of the log
// for a lower-case command as well.
TEST_F(SiteCommandsTest, SitePswdIsRefusedWhenTheUserMayNotChangeIt) {
    Login("plain");
    EXPECT_EQ(Reply("site pswd secret new1pass"), "530 Cannot change password.");
    EXPECT_EQ(events_.Count(FTP_EVENT_SITE_COMMAND_CHANGE_PASSWORD), 0);
    EXPECT_EQ(DomainLogText().find("new1pass"), std::string::npos);
}

}  // namespace
