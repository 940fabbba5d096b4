/*
 * Sends transfer commands through the parser and checks the replies given before data flows: a
 * missing data channel, missing files, missing rights, banned names and a used-up quota. The
 * fixture logs in bob, with a file and a directory in his home. Tests that need other rules add an
 * account and log in as that user on the same connection. A command that needs a data channel must
 * follow Port, or it is refused for its order before the check under test is reached.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/ftp_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class TransferCommandsTest : public ParserTest {
protected:
    void SetUp() override {
        ParserTest::SetUp();
        SetOption(DomainOption::Enable_FXP, 1);
        AddPasswordUser("bob", "secret");
        Login();
        WriteFile(Home("file.txt"), "content");
        boost::filesystem::create_directories(Home("dir"));
    }

    // Just builds the account; the caller adjusts it and then has to pass it to AddUser. The
    // password is kept as the MD5 hash of "secret", which is what LoginAs sends.
    CUser Account(const std::string& name) const {
        CUser user;
        user.UserName = name;
        user.Password = MD5Sum(std::string("secret")).GetHash();
        user.Folder = {Folder(Home(), "", true, kAll)};
        return user;
    }

    // A failed ASSERT leaves this helper but not the test that called it, so later failures may
    // follow from a login that did not work.
    void LoginAs(const std::string& name) {
        ASSERT_EQ(Reply("USER " + name), "331 Password required for " + name);
        ASSERT_EQ(Reply("PASS secret"), "230 User " + name + " logged in.");
    }

    // Prepares an active data channel; nothing connects until a transfer starts.
    void Port() { ASSERT_EQ(Reply("PORT 127,0,0,1,4,1"), "200 Port command successful"); }
};

TEST_F(TransferCommandsTest, DataCommandsNeedAPreparedChannel) {
    // The names are good ones, so that the missing channel is the one reason left for a refusal.
    for (const char* line :
         {"RETR file.txt", "STOR new.txt", "APPE file.txt", "LIST", "NLST", "MLSD"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(Command(line), Lines{"503 Bad sequence of commands."});
    }
    // MLST answers on the control connection.
    const Lines facts = Command("MLST file.txt");
    // Has to stop the test on failure, because the lines below index three entries.
    ASSERT_EQ(facts.size(), 3u);
    EXPECT_EQ(facts[0], "250-Listing Begin");
    EXPECT_EQ(facts[1].substr(0, 1), " ");
    EXPECT_NE(facts[1].find("file.txt"), std::string::npos);
    EXPECT_EQ(facts[2], "250 End.");
    EXPECT_EQ(Command("MLST"), Lines{"501 Syntax error"});
    EXPECT_EQ(Command("MLST missing.txt"), Lines{"550 Directory or file not found"});
}

TEST_F(TransferCommandsTest, RefusalsBeforeAnyTransfer) {
    const ReplyCase cases[] = {
        {"missing file", "RETR missing.txt", "550 File not found"},
        {"directory", "RETR dir", "550 File not found"},
        {"missing directory", "LIST nowhere/", "550 Directory not found"},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Prepared anew for each row, so that no row relies on a channel left over from a refused
        // command.
        Port();
        EXPECT_EQ(Reply(row.line), row.reply);
        // The next reply must belong to PWD; a second line from the refused command would turn up
        // here instead.
        EXPECT_EQ(Reply("PWD"), "257 \"/\" is current directory.") << "nothing is pending";
    }
}

TEST_F(TransferCommandsTest, RightsAreChecked) {
    // With "R" as the rights the account may read but neither store nor list, which is why the six
    // kinds of refusal need just one user.
    AddPasswordUser("reader", "secret", "R");
    LoginAs("reader");
    const ReplyCase cases[] = {
        {"store", "STOR new.txt", "550 Cannot STOR. No permission."},
        {"append", "APPE file.txt", "550 Cannot STOR. No permission."},
        {"list", "LIST", "550 Cannot LIST. No permission."},
        {"name list", "NLST", "550 Cannot LIST. No permission."},
        {"machine list", "MLSD", "550 Cannot MLSD. No permission."},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        Port();
        EXPECT_EQ(Reply(row.line), row.reply);
    }
}

TEST_F(TransferCommandsTest, BannedFileGetsTwoLinesAndAnEvent) {
    CUser user = Account("masked");
    CFileMask mask;
    mask.Mask = "*.exe";
    user.File_Mask.push_back(mask);
    Users().AddUser(user);
    LoginAs("masked");
    WriteFile(Home("tool.exe"), "binary");
    Port();
    EXPECT_EQ(Command("RETR tool.exe"),
              (Lines{"550-This file is banned on server!", "550 Cannot RETR. No permission."}));
    Port();
    // The mask looks at the name alone: other.exe does not exist and is refused as well, so each
    // of the two commands raises an event.
    EXPECT_EQ(Command("STOR other.exe"),
              (Lines{"550-This file is banned on server!", "550 Cannot STOR. No permission."}));
    EXPECT_EQ(events_.Count(FTP_EVENT_FILE_BANNED), 2);
}

TEST_F(TransferCommandsTest, StoreWithQuotaUsedUpIsRefused) {
    CUser user = Account("full");
    user.EnableQuota = true;
    // Usage equal to the maximum already counts as full. Both are 1024 bytes, which the reply
    // shows as 1 KB.
    user.MaxQuota = 1024;
    user.CurrentQuota = 1024;
    Users().AddUser(user);
    LoginAs("full");
    Port();
    EXPECT_EQ(Command("STOR big.bin"),
              (Lines{"426-Sorry, insufficient disk quota - receive file big.bin aborted.",
                     "426-Maximum disk quota limited to 1 KB, already used 1 KB.",
                     "426 Maximum quota exceeded.Transfer aborted"}));
    EXPECT_EQ(events_.Count(FTP_EVENT_QUOTA_EXCEEDED), 1);
    EXPECT_EQ(Reply("PWD"), "257 \"/\" is current directory.");
}

TEST_F(TransferCommandsTest, AborWithoutATransfer) {
    EXPECT_EQ(Command("ABOR"), Lines{"226 ABOR command successful"});
}

// A LIST with a name filter and a plain LIST of the same directory must not share a cut.
TEST_F(TransferCommandsTest, FilteredListingIsNotServedToAPlainOne) {
    WriteFile(Home("other.log"), "log");
    CStdStr filtered;
    CStdStr plain;
    // The filtered listing must come first: if its cut were kept for the directory, the plain call
    // after it would lack other.log.
    ASSERT_EQ(Files().GetDirectoryList("bob", "/", "*.txt", filtered, false), 1);
    ASSERT_EQ(Files().GetDirectoryList("bob", "/", "", plain, false), 1);
    EXPECT_EQ(filtered.find("other.log"), std::string::npos);
    EXPECT_NE(plain.find("other.log"), std::string::npos);
    CStdStr names;
    ASSERT_EQ(Files().GetShortDirectoryList("bob", "/", "*.txt", names, false), 1);
    ASSERT_EQ(Files().GetShortDirectoryList("bob", "/", "", names, false), 1);
    EXPECT_NE(names.find("other.log"), std::string::npos);
}

}  // namespace
