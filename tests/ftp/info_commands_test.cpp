/*
 * Sends the informational FTP commands (FEAT, OPTS, HELP, STAT and some small ones) to a command
 * parser and compares the replies word for word. Options are switched between commands to show
 * which replies follow them. Command gives all lines of a reply and Reply a single one, while the
 * probe and the connection registry show the state a command leaves behind. Because whole texts
 * are compared, new features, verbs or wording must be entered here at their exact place.
 */
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/ftp_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class InfoCommandsTest : public ParserTest {
protected:
    // The account is only added here; tests log in themselves, because some replies are checked
    // before the login.
    void SetUp() override {
        ParserTest::SetUp();
        AddPasswordUser("bob", "secret");
    }
};

TEST_F(InfoCommandsTest, FeatListsTheExtensionsInOrder) {
    const Lines always = {"211-Extension supported",
                          " PBSZ",
                          " PROT",
                          " MDTM",
                          " SIZE",
                          " MLSD",
                          " MLST type*;size*;modify*;perm*;",
                          " CLNT",
                          " OPTS",
                          " STAT",
                          " EPRT",
                          " HELP",
                          " XCRC \"filename\" SP EP",
                          " SITE HELP",
                          " SITE MSG messagetext",
                          " SITE PSWD oldpass newpass",
                          " SITE UZIP filename.zip",
                          " SITE ZIP filename.zip sourcefile1||sourcefile2||sourcefile3||...",
                          "211 End."};
    // Only these three options are switched off; the others set further down must already be off
    // for the short list to match.
    SetOption(DomainOption::Enable_AUTH_ON, 0);
    SetOption(DomainOption::Enable_UTF8_ON, 0);
    SetServerOption(GlobalOption::EnableMFMT, 0);
    EXPECT_EQ(Command("FEAT"), always);

    SetOption(DomainOption::Enable_Mode_Z_support, 1);
    SetOption(DomainOption::Enable_UTF8_ON, 1);
    SetOption(DomainOption::Enable_AUTH_ON, 1);
    SetOption(DomainOption::Enable_FXP, 1);
    SetServerOption(GlobalOption::EnableChmod, 1);
    SetServerOption(GlobalOption::EnableMFMT, 1);
    // The full list is built from the short one, so the order of the common lines is written down
    // only once.
    Lines all = always;
    all.insert(all.begin() + 1, " MODE Z");
    // Setting a time is announced only when the server takes it, in each of its forms.
    const auto after_mdtm = std::find(all.begin(), all.end(), " MDTM") + 1;
    all.insert(after_mdtm,
               {" MDTM YYYYMMDDHHMMSS;filename", " MFMT", " MFCT", " MFF Create;Modify;"});
    const auto after_clnt = std::find(all.begin(), all.end(), " CLNT") + 1;
    all.insert(after_clnt, {" UTF8", " AUTH SSL", " AUTH TLS", " SSCN"});
    // One before the end keeps "211 End." as the last line.
    all.insert(all.end() - 1, " SITE CHMOD permissions filename");
    EXPECT_EQ(Command("FEAT"), all);
    EXPECT_NE(DomainLogText().find("FEAT response message."), std::string::npos);
}

TEST_F(InfoCommandsTest, OptsSetsUtf8AndTheCompressionLevel) {
    SetOption(DomainOption::Default_Compression_level, 8);
    SetOption(DomainOption::Min_Compression_level, 3);
    SetOption(DomainOption::Max_Compression_level, 6);
    // UTF8 is accepted before the login, whereas MODE Z is refused until the user has logged in.
    EXPECT_EQ(Reply("OPTS utf8 on"), "200 OPTS UTF8 ON");
    EXPECT_TRUE(CommandParserProbe::Utf8On(*parser_));
    EXPECT_EQ(Reply("OPTS MODE Z LEVEL 5"), "530 Please login with USER and PASS first.");
    Login();
    // The rows share one connection and their order counts: the first leaves UTF-8 off and the
    // second sets level 4. With the range 3 to 6, level 2 is refused, and "x" reads as 0 and is
    // refused too.
    const ReplyCase cases[] = {
        {"utf8 off", "OPTS UTF8 OFF", "200 OPTS UTF8 OFF"},
        {"a level in range", "OPTS mode z level 4", "200 MODE Z LEVEL set to 4"},
        {"below the range", "OPTS MODE Z LEVEL 2",
         "501 can't change MODE Z LEVEL do desired value"},
        {"no digits is level 0", "OPTS MODE Z LEVEL x",
         "501 can't change MODE Z LEVEL do desired value"},
        {"an unknown option", "OPTS MLST type;size;", "501 Option not understood"},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
    }
    // The refused rows after it left the accepted level in place.
    EXPECT_EQ(parser_->GetZlibLevel(), 4);
    // Level 4 is now below the domain's minimum but still accepted: this connection goes on with
    // the limits it had before the change.
    SetOption(DomainOption::Min_Compression_level, 5);
    EXPECT_EQ(Reply("OPTS MODE Z LEVEL 4"), "200 MODE Z LEVEL set to 4");
    // This switch, by contrast, takes effect on a running connection. The refused command leaves
    // UTF-8 off, as the first row set it.
    SetOption(DomainOption::Enable_UTF8_ON, 0);
    EXPECT_EQ(Reply("OPTS UTF8 ON"), "530 Command OPTS UTF8 ON is disabled.");
    EXPECT_FALSE(CommandParserProbe::Utf8On(*parser_));
}

TEST_F(InfoCommandsTest, HelpListsEveryVerb) {
    Login();
    const Lines expected = {
        "214-The following commands are recognized.",
        "    AUTH    PBSZ    PROT    FEAT    USER    PASS    CWD    XCWD    PWD",
        "    XPWD    XCUP    EPSV    EPRT    ADAT    MODE    OPTS    HELP    ALLO    MLST",
        "    MLSD    PORT    PASV    PASW    P@SW    TYPE    LIST    NLST    MDTM    REST",
        "    CDUP    RETR    STOR    APPE    SIZE    DELE    RMD    XRMD    MKD    XMKD",
        "    RNFR    RNTO    ABOR    SYST    NOOP    NOP    BYE    QUIT    SITE    STRU",
        "    CLNT    XCRC    STAT    MFMT    MFCT    MFF    SSCN",
        "214 End."};
    EXPECT_EQ(Command("HELP"), expected);
    // An argument does not narrow the list to one verb.
    EXPECT_EQ(Command("HELP USER"), expected);
}

TEST_F(InfoCommandsTest, SmallInformationalVerbs) {
    Login();
    const ReplyCase cases[] = {
        {"system type", "SYST", "215 UNIX Type: L8"},
        {"noop", "NOOP", "200 OK"},
        {"nop", "NOP", "200 OK"},
        {"allo", "ALLO 100", "202 ALLO command ignored."},
        {"client name", "CLNT FileZilla 3", "200 Noted."},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
    }
    // The whole text after the verb is kept, including the blank and the number.
    EXPECT_EQ(Connections().GetClientVersion(parser_->GetConnectionId()), "FileZilla 3");
    EXPECT_TRUE(CommandParserProbe::Utf8On(*parser_));
}

TEST_F(InfoCommandsTest, StatShowsTheUsersFigures) {
    struct Row {
        const char* name;
        int64_t maximum;
        int64_t used;
        const char* quota_line;
    };
    // Sizes below 1 KB are shown in bytes: whole KB would read "limited to 0 KB".
    const Row rows[] = {
        {"large sizes in whole KB", 10 * 1024 * 1024 + 1023, 2048,
         "   Maximum disk quota limited to 10240 KB, already used 2 KB."},
        {"a quota below 1 KB nearly full", 1000, 999,
         "   Maximum disk quota limited to 1000 bytes, already used 999 bytes."},
        {"little used of a large quota", 10 * 1024 * 1024, 500,
         "   Maximum disk quota limited to 10240 KB, already used 500 bytes."},
        {"exactly 1 KB, nothing used", 1024, 0,
         "   Maximum disk quota limited to 1 KB, already used 0 bytes."},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Gives quota1 to quota4, so no row meets the quota of an earlier one.
        const std::string name = "quota" + std::to_string(++number);
        CUser user;
        user.UserName = name;
        user.Password = MD5Sum("secret").GetHash();
        user.Folder = {Folder(Home(), "", true, kAll)};
        user.EnableQuota = true;
        user.MaxQuota = row.maximum;
        user.CurrentQuota = row.used;
        Users().AddUser(user);
        // A connection of its own for each account.
        parser_->Close();
        parser_ = std::make_unique<CCommandParser>(&control_, kDomain);
        parser_->SetPeerName();
        parser_->SetServerName();
        // Drops the lines collected so far, so that the login and STAT start from an empty list.
        control_.TakeLines();
        Login(name, "secret");
        // The path does not turn the reply into a listing; the user's status comes all the same.
        const Lines lines = Command("STAT /some/path");
        // Fatal, because the checks below index up to lines[6]; a wrong count also ends the
        // remaining rows.
        ASSERT_EQ(lines.size(), 7u);
        EXPECT_EQ(lines[0], "211-Status for user " + name + ":");
        // An rfind from position 0 tests the beginning only, as the rest of the line depends on
        // the time passed.
        EXPECT_EQ(lines[1].rfind("    Connected for 0 minutes, ", 0), 0u) << lines[1];
        EXPECT_EQ(lines[2], "    1 users online.");
        EXPECT_EQ(lines[3], "    Uploaded 0 files, 0.000 KB, 0.000 KB/sec average");
        EXPECT_EQ(lines[4], "    Downloaded 0 files, 0.000 KB, 0.000 KB/sec average");
        EXPECT_EQ(lines[5], row.quota_line);
        EXPECT_EQ(lines[6], "211 End of status.");
    }
}

}  // namespace
