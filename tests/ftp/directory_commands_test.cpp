/*
 * Sends directory commands to a logged-in parser session and checks the reply text together with
 * what happened on disk and in the session. The fixture builds a small home tree, sets the CWD
 * message and logs in, so the tests start in the root. Paths then go two ways: replies show the
 * path as the client sees it, while events and the disk checks use the local path. Since one
 * session carries the current directory from command to command, the order of the commands inside
 * a test matters.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/ftp_fixture.h"

namespace {

class DirectoryCommandsTest : public ParserTest {
protected:
    void SetUp() override {
        ParserTest::SetUp();
        // With the directory in the message, a CWD reply alone shows where the session stands.
        SetOption(DomainOption::Message_Change_Dir,
                  CStdStr("CWD command ok. \"%Dir\" is current directory."));
        MakeDirs(Home("sub/deeper"));
        WriteFile(Home("file.txt"), "text");
        // The link lies inside the home but leads out of it, which CWD has to refuse.
        Symlink(Outside(), Home("link"));
        AddPasswordUser("bob", "secret");
        AddPasswordUser("reader", "secret", "RL");
        Login();
    }

    long Id() const { return parser_->GetConnectionId(); }

    // The last folder recorded with the last event of that kind; "" when none was raised.
    std::string LastDirOfEvent(int event) {
        std::string last_dir;
        // Runs through the whole list without stopping, so a later event of the same kind replaces
        // an earlier one.
        for (const RaisedEvent& raised : events_.Events()) {
            if (raised.event == event) {
                last_dir = raised.last_dir;
            }
        }
        return last_dir;
    }
};

TEST_F(DirectoryCommandsTest, CwdAnswersByTheMappingResult) {
    // The rows build on each other: "sub" leads to "/sub", "deeper" from there to "/sub/deeper",
    // and "/" goes back. Reordering them changes the expected replies.
    const ReplyCase cases[] = {
        {"into a directory", "CWD sub", "250 CWD command ok. \"/sub\" is current directory."},
        {"relative below the current one", "XCWD deeper",
         "250 CWD command ok. \"/sub/deeper\" is current directory."},
        {"absolute", "CWD /", "250 CWD command ok. \"/\" is current directory."},
        {"above the root stays at the root", "CWD ..",
         "250 CWD command ok. \"/\" is current directory."},
        {"a file is no directory", "CWD file.txt",
         "550 CWD command failed. \"file.txt\": directory not found."},
        {"missing", "CWD nowhere", "550 CWD command failed. \"nowhere\": directory not found."},
        {"a refused link", "CWD link", "550 CWD command failed. \"link\": permission denied."},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
    }
    // The three failed changes at the end of the table must have left the session in the root.
    EXPECT_EQ(Reply("PWD"), "257 \"/\" is current directory.");
}

TEST_F(DirectoryCommandsTest, CdupAndPwdFollowTheCurrentDirectory) {
    // Two levels down, so that the first step up gives "/sub", the second "/", and the third has
    // nowhere to go and still succeeds.
    Reply("CWD /sub/deeper");
    EXPECT_EQ(Reply("CDUP"), "250 CDUP command successful. \"/sub\" is current directory.");
    EXPECT_EQ(Connections().GetDir(Id()), "/sub");
    EXPECT_EQ(Reply("XPWD ignored argument"), "257 \"/sub\" is current directory.");
    EXPECT_EQ(Reply("XCUP"), "250 CDUP command successful. \"/\" is current directory.");
    EXPECT_EQ(Reply("CDUP"), "250 CDUP command successful. \"/\" is current directory.");
    EXPECT_EQ(Connections().GetDir(Id()), "/");
}

TEST_F(DirectoryCommandsTest, QuotesInsideQuotedPathsAreDoubled) {
    // The outer pair of quotes encloses the path and each quote within it is written twice, so say
    // "hi" comes back as "/say ""hi""".
    EXPECT_EQ(Reply("MKD say \"hi\""), "257 \"/say \"\"hi\"\"\" Directory created successfully");
    // Doubling belongs to replies only; the client sends the name with its plain quotes.
    Reply("CWD say \"hi\"");
    EXPECT_EQ(Reply("PWD"), "257 \"/say \"\"hi\"\"\" is current directory.");
}

TEST_F(DirectoryCommandsTest, MkdAnswersWithTheNewPath) {
    Reply("CWD sub");
    // Relative to "/sub", "../made" is "/made", so the new directory lies beside "sub" and not in
    // it.
    EXPECT_EQ(Reply("MKD ../made"), "257 \"/made\" Directory created successfully");
    EXPECT_TRUE(Exists(Home("made")));
    EXPECT_EQ(events_.Count(FTP_EVENT_DIR_CREATED), 1);
    // The event sees the mapped path, not the text the client sent.
    EXPECT_EQ(LastDirOfEvent(FTP_EVENT_DIR_CREATED), Home("made"));
    // The backslash counts as a separator, and at the end of the name it is dropped.
    EXPECT_EQ(Reply("XMKD inner\\"), "257 \"/sub/inner\" Directory created successfully");

    const ReplyCase cases[] = {
        {"exists already", "MKD /made", "550 Directory or file already exists"},
        {"a file exists there", "MKD /file.txt", "550 Directory or file already exists"},
        {"the root", "MKD /", "550 Invalid directory name."},
        {"below a missing parent", "MKD /none/new", "550 Invalid directory name."},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
    }
    // Counts "made" and "inner"; the four refused rows must raise no creation event.
    EXPECT_EQ(events_.Count(FTP_EVENT_DIR_CREATED), 2);
}

TEST_F(DirectoryCommandsTest, RmdRemovesEmptyDirectoriesOnly) {
    MakeDirs(Home("empty"));
    Reply("CWD sub");
    // Resolved step by step from "/sub": "/sub/deeper", "/sub", "/", then "/empty".
    EXPECT_EQ(Reply("RMD deeper/../../empty"), "250 Directory deleted successfully");
    EXPECT_FALSE(Exists(Home("empty")));
    EXPECT_EQ(LastDirOfEvent(FTP_EVENT_BEFORE_DIR_DELETED), Home("empty"));
    EXPECT_EQ(LastDirOfEvent(FTP_EVENT_DIR_DELETED), Home("empty"));

    const ReplyCase cases[] = {
        {"not empty", "RMD /sub", "550 Cannot delete directory."},
        {"missing", "XRMD /gone", "550 Invalid directory name."},
        {"a file", "RMD /file.txt", "550 Invalid directory name."},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
    }
    // The refused rows must leave their targets in place, and the count below stays at the one
    // real removal.
    EXPECT_TRUE(Exists(Home("sub/deeper")));
    EXPECT_TRUE(Exists(Home("file.txt")));
    EXPECT_EQ(events_.Count(FTP_EVENT_DIR_DELETED), 1);
}

TEST_F(DirectoryCommandsTest, VetoedRmdKeepsDirectoryAndLastFolder) {
    MakeDirs(Home("keep"));
    // The event before a removal carries the target as last folder, so a veto has to leave the
    // earlier value behind. The marker makes a leftover target visible.
    Connections().SetLastDir(Id(), "/before");
    events_.RefuseBeforeEvents(true);
    EXPECT_EQ(Reply("RMD keep"), "550 Can't access directory.");
    EXPECT_TRUE(Exists(Home("keep")));
    EXPECT_EQ(Connections().GetLastDir(Id()), "/before");
    EXPECT_EQ(events_.Count(FTP_EVENT_DIR_DELETED), 0);
}

TEST_F(DirectoryCommandsTest, RightsRefuseMakingAndRemoving) {
    // SetUp has already logged in a user with more rights, so the session is ended and a new
    // parser takes its place before "reader" logs in.
    Reply("QUIT");
    parser_->Close();
    parser_ = std::make_unique<CCommandParser>(&control_, kDomain);
    parser_->SetPeerName();
    Login("reader", "secret");
    // The directory has to exist; otherwise RMD could fail for a missing name instead of the
    // missing right.
    MakeDirs(Home("kept"));
    EXPECT_EQ(Reply("MKD new"), "550 Cannot make directory. No permission.");
    EXPECT_EQ(Reply("RMD kept"), "550 Cannot delete directory. No permission.");
    EXPECT_FALSE(Exists(Home("new")));
    EXPECT_TRUE(Exists(Home("kept")));
}

}  // namespace
