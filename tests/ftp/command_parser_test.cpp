/*
 * Sends command lines to a parser through a fake control connection and checks the replies, the
 * session's record and the domain log. Reply and Command give back what one line caused, while
 * TakeLines empties what the control has collected, so leftovers have to be taken before the next
 * check. Much of the code deals with the log: passwords must be masked in it, and floods of
 * commands are thinned out there although each command is still answered. The tests share one
 * session per fixture, so the order of commands within a test matters.
 */
#include "ftp/command_parser.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/ftp_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class CommandParserTest : public ParserTest {};

TEST_F(CommandParserTest, ChecksCommonToAllVerbsBeforeLogin) {
    // The rows show the order of the checks: the verb must be known (500), then a required
    // argument must be there (501), then the login is looked at (530). All rows run in one
    // session; the USER in the first one names a user but does not log in, so the later 530
    // replies still hold.
    const ReplyCase cases[] = {
        {"a lower-case verb is accepted, the argument kept as typed", "user Bob Smith",
         "331 Password required for Bob Smith"},
        {"a required argument that is missing", "USER", "501 Syntax error"},
        {"a blank is no argument", "USER ", "501 Syntax error"},
        {"the argument check comes before the login check", "CWD", "501 Syntax error"},
        {"a verb that needs a login", "CWD /", "530 Please login with USER and PASS first."},
        {"BYE needs a login, unlike QUIT", "BYE", "530 Please login with USER and PASS first."},
        {"HELP needs a login", "HELP", "530 Please login with USER and PASS first."},
        {"an unknown verb", "FOO bar", "500 Unknown command."},
        {"a line of one blank", " ", "500 Unknown command."},
        {"SITE needs a login", "SITE HELP", "530 Please login with USER and PASS first."},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
    }
}

// The verb is recorded in upper case before it is judged: FROB is unknown and CWD is refused for
// want of a login, yet both are kept.
TEST_F(CommandParserTest, RecordsEveryVerbAsTheLastCommand) {
    Reply("frob x");
    EXPECT_EQ(Connections().GetLastCommand(parser_->GetConnectionId()), "FROB");
    Reply("cwd /");
    EXPECT_EQ(Connections().GetLastCommand(parser_->GetConnectionId()), "CWD");
}

TEST_F(CommandParserTest, LogsCommandsWithPasswordsMaskedAndTheSessionTag) {
    AddPasswordUser("bob", "secret");
    Reply("USER bob");
    Reply("pass secret");
    Reply("site pswd old new");
    const std::string log = DomainLogText();
    CStdStr tag;
    // The tag is the connection id padded with zeros to seven digits, for example "(0000012) " for
    // id 12.
    tag.Format("(%07d) ", static_cast<int>(parser_->GetConnectionId()));
    EXPECT_NE(log.find(tag + "USER bob"), std::string::npos) << log;
    EXPECT_NE(log.find(tag + "PASS **********"), std::string::npos) << log;
    // Each password becomes ten asterisks whatever its length, so the log does not give the length
    // away. The verbs are logged in upper case although they were typed in lower case.
    EXPECT_NE(log.find(tag + "SITE PSWD ********** **********"), std::string::npos) << log;
    EXPECT_NE(log.find(tag + "331 Password required for bob"), std::string::npos) << log;
    // Searches the whole log, so a password repeated in a reply or another line would be found as
    // well.
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("old new"), std::string::npos) << log;
}

TEST_F(CommandParserTest, PasswordsAreMaskedWhateverBlanksAndTabsSurroundTheVerb) {
    const struct {
        const char* name;
        const char* line;
        const char* logged;
    } rows[] = {
        {"a leading blank", " PASS hunter2", "PASS **********"},
        {"a leading tab", "\tpass hunter2", "PASS **********"},
        {"a tab after the verb", "PASS\thunter2", "PASS **********"},
        {"runs of both", " \t PaSs \t hunter2", "PASS **********"},
        {"SITE PSWD after a blank", " SITE PSWD hunter2 new-hunter2",
         "SITE PSWD ********** **********"},
        {"SITE and PSWD apart by tabs", "site\t\tpswd hunter2 new-hunter2",
         "SITE PSWD ********** **********"},
    };
    AddPasswordUser("bob", "secret");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each line is sent before and after the login, because masking must not depend on whether
        // the command is accepted.
        for (const bool logged_in : {false, true}) {
            if (logged_in) {
                Login();
            }
            {
                // Empties the screen log so that the checks below see this one command and, for
                // the second turn, not the login. The inner block lets go of the log handle before
                // the command runs.
                CMultiBase<CDomainLog>::PTR log(CMultiBase<CDomainLog>::getinstance(kDomain));
                log->ClearScreenLog();
            }
            Command(row.line);
            const std::string log = DomainLogText();
            // This also finds "new-hunter2", which contains the same text, so one search covers
            // both the old and the new password.
            EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
            EXPECT_NE(log.find(row.logged), std::string::npos) << log;
        }
        // The session is logged in by now, and the next row has to start without a login. A new
        // parser on the same control gives that, and TakeLines drops whatever the change of
        // sessions sent.
        parser_->Close();
        parser_ = std::make_unique<CCommandParser>(&control_, kDomain);
        parser_->SetPeerName();
        control_.TakeLines();
    }
}

TEST_F(CommandParserTest, CommandsArePacedButWhatSucceededIsLoggedInFull) {
    AddPasswordUser("bob", "secret");
    for (int i = 0; i < 500; ++i) {
        // Pacing touches the log alone: all 500 commands get their reply.
        ASSERT_EQ(Reply("FOO bar"), "500 Unknown command.");
    }
    const auto count = [](const std::string& text, const std::string& part) {
        size_t found = 0;
        // Moves on by one character after each match, so each place where the part begins is
        // counted.
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
            ++found;
        }
        return found;
    };
    std::string log = DomainLogText();
    EXPECT_GT(count(log, "FOO bar"), 0u);
    EXPECT_LT(count(log, "FOO bar"), 100u);
    // A command and its reply are logged together or left out together; a log with one but not the
    // other would mislead its reader.
    EXPECT_EQ(count(log, "500 Unknown command."), count(log, "FOO bar"));
    EXPECT_EQ(count(log, "Too many commands before login; only some of them are logged."), 1u);

    // A failed login is paced like any other command, a successful one is logged; after the
    // login, a burst of commands is logged, then only some.
    Reply("USER bob");
    Reply("PASS wrong");
    Reply("USER bob");
    Reply("PASS secret");
    for (int i = 0; i < 150; ++i) {
        Reply("NOOP");
    }
    log = DomainLogText();
    // Two PASS commands were sent and one is in the log: the failed one fell to the pacing, the
    // one that logged in did not.
    EXPECT_EQ(count(log, "PASS **********"), 1u);
    EXPECT_EQ(count(log, "530 Not logged in, password error."), 0u);
    EXPECT_EQ(count(log, "230 User bob logged in."), 1u);
    EXPECT_EQ(count(log, "NOOP"), 150u);
    EXPECT_EQ(count(log, "200 OK"), 150u);
    // The files are written before the next burst, because writing them takes time in which turns
    // come back; the burst then uses those up.
    constexpr int kFiles = 1500;
    for (int n = 0; n < kFiles; ++n) {
        WriteFile(Home("f" + std::to_string(n)), "x");
    }
    for (int i = 0; i < 2000; ++i) {
        Reply("NOOP");
    }
    log = DomainLogText();
    // The log was not emptied, so this counts the 150 lines from before too: fewer than 400 of
    // 2150 are there.
    EXPECT_LT(count(log, "NOOP"), 400u);
    EXPECT_EQ(count(log, "200 OK"), count(log, "NOOP"));
    EXPECT_EQ(count(log, "Too many commands; only some of them are logged."), 1u);

    // With the turns used up, failed transfers, deletions and renames are left out, while every
    // one that succeeds is logged with its reply, however fast they come.
    // The screen copy holds fewer lines than the deletions log: it is read in parts.
    const auto take_log = [] {
        // Reads and empties the log in one step, so a line is counted in one part only.
        CMultiBase<CDomainLog>::PTR screen(CMultiBase<CDomainLog>::getinstance(kDomain));
        const std::string part = screen->GetAllLog();
        screen->ClearScreenLog();
        return part;
    };
    // Throws away the lines so far; the counts below begin with the failures.
    take_log();
    constexpr int kFailures = 100;
    for (int i = 0; i < kFailures; ++i) {
        ASSERT_EQ(Reply("RETR missing.bin"), "503 Bad sequence of commands.");
        ASSERT_EQ(Reply("DELE missing.txt"), "550 Invalid file name");
        ASSERT_EQ(Reply("RNFR missing.txt"), "550 File/directory not found");
    }
    ASSERT_EQ(Reply("RNFR f0"), "350 File exists, ready for destination name.");
    ASSERT_EQ(Reply("RNTO renamed"), "250 File renamed successfully");
    ASSERT_EQ(Reply("DELE renamed"), "250 File deleted successfully");
    log = take_log();
    // Only the deletions that succeeded: a failed one is logged when a turn has come back, which
    // a slow machine gives it.
    size_t deletions = count(log, ") DELE renamed");
    size_t replies = count(log, "250 File deleted successfully");
    // Starts at 1, because f0 was renamed and deleted above. That deletion and the 1499 here make
    // up kFiles.
    for (int n = 1; n < kFiles; ++n) {
        ASSERT_EQ(Reply("DELE f" + std::to_string(n)), "250 File deleted successfully");
        // Reads at n = 250, 500 and so on up to 1250, and at the last file, 1499, so a part holds
        // at most 250 deletions and none is left unread.
        if (n % 250 == 0 || n == kFiles - 1) {
            const std::string part = take_log();
            deletions += count(part, ") DELE f");
            replies += count(part, "250 File deleted successfully");
        }
    }
    EXPECT_EQ(deletions, static_cast<size_t>(kFiles));
    EXPECT_EQ(replies, static_cast<size_t>(kFiles));
    // A turn comes back every 50 ms.
    EXPECT_LT(count(log, "missing"), 2u * kFailures / 10) << log;
    // The line end keeps a longer file name that begins with f0 from matching.
    EXPECT_EQ(count(log, "RNFR f0\r\n"), 1u);
    EXPECT_EQ(count(log, "350 File exists"), 1u);
    EXPECT_EQ(count(log, "RNTO renamed\r\n"), 1u);
    EXPECT_EQ(count(log, "250 File renamed successfully"), 1u);
}

TEST_F(CommandParserTest, PendingTransferLetsOnlyQuitAbortStatusAndNoopThrough) {
    AddPasswordUser("bob", "secret");
    Login();
    // Sets the pending state directly, so no real transfer has to be kept running. QUIT comes last
    // because it closes the control.
    CommandParserProbe::SetPending(*parser_, true);
    const std::string busy = "451 Another command is pending currently, please try again later.";
    EXPECT_EQ(Reply("PWD"), busy);
    EXPECT_EQ(Reply("HELP"), busy);
    EXPECT_EQ(Reply("NOOP"), "200 OK");
    EXPECT_EQ(Reply("NOP"), "200 OK");
    EXPECT_EQ(Reply("STAT"), "211-Status for user bob:");
    EXPECT_NE(Reply("ABOR"), busy);
    EXPECT_EQ(Reply("QUIT"), "221 Goodbye.");
    EXPECT_TRUE(control_.closed);
}

TEST_F(CommandParserTest, DropsLinesWhenTheDomainIsGoing) {
    // The parser drops lines without a reply while this object of the domain is absent; once it is
    // created again, the same session answers as before.
    CMultiBase<CDynamicipManager>::uninstance(kDomain);
    EXPECT_TRUE(Command("NOOP").empty());
    CMultiBase<CDynamicipManager>::createinstance(kDomain);
    EXPECT_EQ(Reply("FEAT"), "211-Extension supported");
}

TEST_F(CommandParserTest, RefusesTooLongLinesWithoutActing) {
    // The call is given no part of the line, so there is nothing a command could be run from; the
    // refusal is all that is sent.
    parser_->RefuseLongLine();
    EXPECT_EQ(control_.TakeLines(), Lines{"500 Command line too long."});
}

struct MessageCase {
    const char* name;
    const char* text;
    Lines lines;
};

TEST_F(CommandParserTest, SendsConfiguredMessagesLineByLine) {
    // In a reply of several lines a hyphen follows the code on each line but the last, which has a
    // blank; that is how an FTP client finds the end. A line end at the close of the text adds no
    // empty line: " Hello \r\n  World  \r\n" gives two lines, not three.
    const MessageCase cases[] = {
        {"one line", "Hello there", {"230 Hello there"}},
        {"lines ended by bare LF", "Hello\nWorld", {"230-Hello", "230 World"}},
        {"CR LF line ends; the last line trimmed, earlier ones kept",
         " Hello \r\n  World  \r\n",
         {"230- Hello ", "230 World"}},
        {"only blanks", "    ", {"230    "}},
        {"empty: the bare code still answers", "", {"230 "}},
        {"variables expanded", "Dir %Dir", {"230 Dir /"}},
    };
    for (const MessageCase& row : cases) {
        SCOPED_TRACE(row.name);
        SetOption(DomainOption::Message_Login, CStdStr(row.text));
        parser_->SendResponse(DomainOption::Message_Login);
        EXPECT_EQ(control_.TakeLines(), row.lines);
    }
}

TEST_F(CommandParserTest, SendsTheWelcomeOnlyOnce) {
    SetOption(DomainOption::Message_Welcome, CStdStr("Welcome\r\nto the server"));
    parser_->SendResponse(DomainOption::Message_Welcome);
    parser_->SendResponse(DomainOption::Message_Welcome);
    // The second call sent nothing: these two lines are all that both calls produced.
    EXPECT_EQ(control_.TakeLines(), (Lines{"220-Welcome", "220 to the server"}));
}

TEST_F(CommandParserTest, CloseLogsUnregistersAndRaisesTheDisconnect) {
    const long id = parser_->GetConnectionId();
    ASSERT_GT(id, 0);
    CConnection record;
    // Proves that the session is registered, so that the failed lookup after Close means it was
    // removed and not that it was missing all along.
    ASSERT_TRUE(Connections().GetConnectionInfoById(id, record));
    EXPECT_EQ(record.m_strUser, "<not logged in>");
    EXPECT_EQ(record.m_strIP, "127.0.0.1");
    EXPECT_EQ(record.m_nProtocol, CON_PROTOCOL_FTP);
    EXPECT_EQ(record.m_pFtpSession, &control_);

    parser_->Close();
    EXPECT_FALSE(Connections().GetConnectionInfoById(id, record));
    EXPECT_EQ(events_.Count(FTP_EVENT_USER_DISCONNECT), 1);
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("Connected from 127.0.0.1 (local address 127.0.0.1, port 21)"),
              std::string::npos);
    EXPECT_NE(log.find("Closed session, disconnected from 127.0.0.1"), std::string::npos);
}

}  // namespace
