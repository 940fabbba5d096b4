/*
 * Drives an FTP session through MDTM, MFMT, MFCT and MFF and checks both the replies and the times
 * that end up on disk. The fixture pins the process to a zone other than UTC, gives the files a
 * known modification time and logs a user in; the tests then send command lines and look at the
 * files with stat. A file's time carries over from one command to the next, so the known time is
 * written again between commands that set it, while one check is enough after a run of refusals.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/md5_sum.h"
#include "ftp/ftp_fixture.h"

namespace {

// Central European time with its daylight-saving rule, written out so no zone files are needed.
constexpr const char* kCentralEurope = "CET-1CEST,M3.5.0,M10.5.0/3";
// 2020-09-13 12:26:40 UTC, 14:26:40 in Central European summer time.
constexpr std::time_t kKnownTime = 1600000000;

// Changes TZ for the whole process while it lives, then restores the former value or the unset
// state. Each change is followed by tzset, which makes the C library take up the new zone.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        // The old value is copied before setenv runs, because the pointer from getenv may not
        // outlive a change to the variable.
        if (const char* old = std::getenv("TZ")) {
            had_old_ = true;
            old_ = old;
        }
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (had_old_) {
            ::setenv("TZ", old_.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    // Tells a TZ that was unset from one that was set but empty, as old_ is empty in both cases.
    bool had_old_ = false;
    std::string old_;
};

// Follows links and returns whole seconds, or -1 when stat fails, which matches none of the times
// expected here.
std::time_t ModificationTime(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mtime : -1;
}

// Follows a link to its target. A failed ASSERT leaves only this helper, so the calling test is
// marked as failed but runs on.
void SetModificationTime(const std::string& path, std::time_t when) {
    struct timespec times[2] = {};
    // UTIME_OMIT keeps the access time; the zeroed array gives the modification time a nanosecond
    // part of 0.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = when;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// The server's local zone is not UTC, so a time read in the wrong zone shows. "bob" has every
// right, "reader" may read and list, "masked" has every right but is refused "*.exe".
class FileTimeCommandsTest : public ParserTest {
protected:
    // The base class goes first, since it makes the domain and the parser used below. The three
    // users share one home and one password, and bob is logged in last, so a test starts with
    // every right.
    void SetUp() override {
        ParserTest::SetUp();
        MakeDirs(Home("sub"));
        WriteFile(Home("file.txt"), "text");
        WriteFile(Home("sub/my file.txt"), "text");
        Symlink(Outside("secret.txt"), Home("link.txt"));
        SetModificationTime(Home("file.txt"), kKnownTime);
        // The link's target gets the known time too, so a command that wrote through link.txt
        // would show here.
        SetModificationTime(Outside("secret.txt"), kKnownTime);
        AddPasswordUser("bob", "secret");
        AddPasswordUser("reader", "secret", "RL");
        // Built by hand because AddPasswordUser sets no File_Mask.
        CUser masked;
        masked.UserName = "masked";
        masked.Password = MD5Sum("secret").GetHash();
        masked.Folder = {Folder(Home(), "", true, kAll)};
        masked.File_Mask = {CFileMask{"*.exe", true}};
        Users().AddUser(masked);
        Login();
    }

    // Replaces the session with a new one for another user. Lines sent so far are dropped, so the
    // first reply that Login reads belongs to its own USER command.
    void LoginAs(const std::string& user) {
        parser_->Close();
        parser_ = std::make_unique<CCommandParser>(&control_, kDomain);
        parser_->SetPeerName();
        control_.TakeLines();
        Login(user, "secret");
    }

    long Id() const { return parser_->GetConnectionId(); }

    // As a member it takes effect before SetUp and is undone after TearDown, so both run in the
    // same zone as the test.
    ScopedTimeZone zone_{kCentralEurope};
};

// MDTM without a time reads the file: 12:26:40 in UTC with LIST_TIME_GMT at 1, 14:26:40 in local
// summer time with 0. A directory and a link that leaves the home get the same answer as a missing
// name.
TEST_F(FileTimeCommandsTest, MdtmAnswersInTheListingZone) {
    const struct {
        const char* name;
        int gmt;
        const char* line;
        const char* reply;
    } cases[] = {
        {"utc by default", 1, "MDTM file.txt", "213 20200913122640"},
        {"local time", 0, "MDTM file.txt", "213 20200913142640"},
        {"blanks around the name", 1, "MDTM   file.txt  ", "213 20200913122640"},
        {"missing", 1, "MDTM none.txt", "550 File not found"},
        {"a directory", 1, "MDTM sub", "550 File not found"},
        {"a link out of the home", 1, "MDTM link.txt", "550 File not found"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        SetOption(DomainOption::LIST_TIME_GMT, row.gmt);
        EXPECT_EQ(Reply(row.line), row.reply);
    }
    // The last three rows fail, so this also shows that a failed lookup leaves the recorded file
    // alone.
    EXPECT_EQ(Connections().GetLastFile(Id()), Home("file.txt"));
}

// Setting must use the same zone as reading. Local 10:30 in January is one hour ahead of UTC,
// 1610706600 - 3600 = 1610703000; in July it is two, 1626345000 - 7200 = 1626337800. The offset
// therefore has to come from the date being set, not from today's.
TEST_F(FileTimeCommandsTest, TimesSetReadBackUnchanged) {
    const struct {
        const char* name;
        int gmt;
        const char* time;
        std::time_t stored;
    } cases[] = {
        {"utc in winter", 1, "20210115103000", 1610706600},
        {"utc in summer", 1, "20210715103000", 1626345000},
        {"local in winter", 0, "20210115103000", 1610703000},
        {"local in summer", 0, "20210715103000", 1626337800},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        SetOption(DomainOption::LIST_TIME_GMT, row.gmt);
        const std::string time = row.time;
        EXPECT_EQ(Reply("MFMT " + time + " file.txt"), "213 Modify=" + time + "; file.txt");
        EXPECT_EQ(ModificationTime(Home("file.txt")), row.stored);
        EXPECT_EQ(Reply("MDTM file.txt"), "213 " + time);
        // Without this the next check would pass on the time the previous command left behind.
        SetModificationTime(Home("file.txt"), kKnownTime);
        EXPECT_EQ(Reply("MDTM " + time + " file.txt"), "253 Date/time changed okay.");
        EXPECT_EQ(ModificationTime(Home("file.txt")), row.stored);
        SetModificationTime(Home("file.txt"), kKnownTime);
        // The reply says Create, yet it is the modification time that changes on disk.
        EXPECT_EQ(Reply("MFCT " + time + " file.txt"), "213 Create=" + time + "; file.txt");
        EXPECT_EQ(ModificationTime(Home("file.txt")), row.stored);
        SetModificationTime(Home("file.txt"), kKnownTime);
        EXPECT_EQ(Reply("MFF Modify=" + time + "; file.txt"), "213 Modify=" + time + "; file.txt");
        EXPECT_EQ(ModificationTime(Home("file.txt")), row.stored);
    }
}

// Blanks inside a path are kept and those around it dropped. MFMT echoes the time as it was sent,
// fraction included, but only whole seconds are compared.
TEST_F(FileTimeCommandsTest, SetFormsFindTheirPath) {
    const struct {
        const char* name;
        const char* line;
        const char* reply;
        const char* file;
    } cases[] = {
        {"mdtm with a semicolon", "MDTM 20210115103000;sub/my file.txt",
         "253 Date/time changed okay.", "sub/my file.txt"},
        {"mdtm with a blank, name with a blank", "MDTM 20210115103000 sub/my file.txt",
         "253 Date/time changed okay.", "sub/my file.txt"},
        {"mfmt with a fraction", "MFMT 20210115103000.25 file.txt",
         "213 Modify=20210115103000.25; file.txt", "file.txt"},
        {"mfmt with blanks around", "MFMT  20210115103000 sub/my file.txt ",
         "213 Modify=20210115103000; sub/my file.txt", "sub/my file.txt"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        SetModificationTime(Home(row.file), kKnownTime);
        EXPECT_EQ(Reply(row.line), row.reply);
        // 10:30:00 UTC; no row sets LIST_TIME_GMT, so this relies on UTC being the default.
        EXPECT_EQ(ModificationTime(Home(row.file)), 1610706600);
        EXPECT_EQ(Connections().GetLastFile(Id()), Home(row.file));
    }
}

// A malformed time gives 501 and a path that cannot be used gives 550. The first row has three
// digits after the dot, 18 characters in all; the 17 characters of "20210115103000.25" are
// accepted in SetFormsFindTheirPath.
TEST_F(FileTimeCommandsTest, MalformedTimesAndPathsAreRefused) {
    const ReplyCase cases[] = {
        {"18 characters", "MFMT 20210115103000.123 file.txt", "501 Syntax error"},
        {"month 13", "MFMT 20211315103000 file.txt", "501 Syntax error"},
        {"30 February", "MFCT 20210230103000 file.txt", "501 Syntax error"},
        {"hour 24", "MDTM 20210115240000 file.txt", "501 Syntax error"},
        {"a letter", "MFMT 2021011510300x file.txt", "501 Syntax error"},
        {"too short", "MFF Modify=2021011510; file.txt", "501 Syntax error"},
        {"no time", "MFMT file.txt", "550 File not found"},
        {"missing file", "MFMT 20210115103000 none.txt", "550 File not found"},
        {"a directory", "MFMT 20210115103000 sub", "550 File not found"},
        {"a link out of the home", "MFMT 20210115103000 link.txt", "550 File not found"},
        {"mdtm with a link", "MDTM 20210115103000 link.txt", "550 File not found"},
        {"mff with a link", "MFF Modify=20210115103000; link.txt", "550 File not found"},
    };
    for (const ReplyCase& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
    }
    // No row resets the time, so a change made by one of them would still be visible here.
    EXPECT_EQ(ModificationTime(Home("file.txt")), kKnownTime);
    EXPECT_EQ(ModificationTime(Outside("secret.txt")), kKnownTime);
}

// Two gates with different messages: bob has every right, so his refusals come from the option,
// while reader lacks the write right and is refused with the option on.
TEST_F(FileTimeCommandsTest, SettingNeedsTheSwitchAndTheWriteRight) {
    const ReplyCase switched_off[] = {
        {"mdtm", "MDTM 20210115103000 file.txt",
         "550 Cannot MDTM. Setting file times is turned off on this server."},
        {"mfmt", "MFMT 20210115103000 file.txt",
         "550 Cannot MFMT. Setting file times is turned off on this server."},
        {"mfct", "MFCT 20210115103000 file.txt",
         "550 Cannot MFCT. Setting file times is turned off on this server."},
        {"mff", "MFF Modify=20210115103000; file.txt",
         "550 Cannot MFF. Setting file times is turned off on this server."},
    };
    const ReplyCase refusals[] = {
        {"mdtm", "MDTM 20210115103000 file.txt", "550 Cannot MDTM. No permission."},
        {"mfmt", "MFMT 20210115103000 file.txt", "550 Cannot MFMT. No permission."},
        {"mfct", "MFCT 20210115103000 file.txt", "550 Cannot MFCT. No permission."},
        {"mff", "MFF Modify=20210115103000; file.txt", "550 Cannot MFF. No permission."},
    };
    SetServerOption(GlobalOption::EnableMFMT, 0);
    for (const ReplyCase& row : switched_off) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
    }
    // The switch covers setting only. The value also shows that the refused commands changed
    // nothing.
    EXPECT_EQ(Reply("MDTM file.txt"), "213 20200913122640");
    // The operator learns which option refused, once for the session.
    const std::string log = DomainLogText();
    const std::string line =
        "Setting file times was refused to user bob: the server option "
        "EnableMFMT is 0";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // Equal first and last positions mean a single entry for four refusals. The check before it is
    // needed because a missing line would give npos twice, which is equal as well.
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;

    SetServerOption(GlobalOption::EnableMFMT, 1);
    LoginAs("reader");
    for (const ReplyCase& row : refusals) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Reply(row.line), row.reply);
    }
    EXPECT_EQ(ModificationTime(Home("file.txt")), kKnownTime);
}

// masked has every right on the folder, so the refusal comes from the mask. Command is used
// because Reply would return only the first of the two lines.
TEST_F(FileTimeCommandsTest, BannedFileIsRecordedAndRefused) {
    WriteFile(Home("tool.exe"), "binary");
    SetModificationTime(Home("tool.exe"), kKnownTime);
    LoginAs("masked");
    // Drops whatever the login raised, so the count below covers just the two commands.
    events_.Reset();
    EXPECT_EQ(Command("MFMT 20210115103000 tool.exe"),
              (std::vector<std::string>{"550-This file is banned on server!",
                                        "550 Cannot MFMT. No permission."}));
    EXPECT_EQ(Command("MFF Create=20210115103000; tool.exe"),
              (std::vector<std::string>{"550-This file is banned on server!",
                                        "550 Cannot MFF. No permission."}));
    EXPECT_EQ(events_.Count(FTP_EVENT_FILE_BANNED), 2);
    EXPECT_EQ(Connections().GetLastFile(Id()), Home("tool.exe"));
    EXPECT_EQ(ModificationTime(Home("tool.exe")), kKnownTime);
}

// Whatever the order sent, the reply lists Create first and the Modify value stays on disk. An
// unknown, repeated or lower-case fact gives 504 and a bad value 501, and then a valid fact in
// front of it is not applied either.
TEST_F(FileTimeCommandsTest, MffFacts) {
    const struct {
        const char* name;
        const char* line;
        const char* reply;
        // The time expected on file.txt, even in the row that names sub/my file.txt; there
        // file.txt keeps the known time.
        std::time_t stored;
    } cases[] = {
        {"modify only", "MFF Modify=20210115103000; file.txt",
         "213 Modify=20210115103000; file.txt", 1610706600},
        {"create only", "MFF Create=20210115103000; file.txt",
         "213 Create=20210115103000; file.txt", 1610706600},
        {"both, modify set last", "MFF Create=20210115103000;Modify=20210715103000; file.txt",
         "213 Create=20210115103000;Modify=20210715103000; file.txt", 1626345000},
        {"both, listed create first", "MFF Modify=20210715103000;Create=20210115103000; file.txt",
         "213 Create=20210115103000;Modify=20210715103000; file.txt", 1626345000},
        {"name with blanks", "MFF Modify=20210115103000;  sub/my file.txt  ",
         "213 Modify=20210115103000; sub/my file.txt", kKnownTime},
        {"lower-case fact", "MFF modify=20210115103000; file.txt",
         "504 Parameter not implemented or syntax error.", kKnownTime},
        {"unknown first fact", "MFF UNIX.mode=0644; file.txt",
         "504 Parameter not implemented or syntax error.", kKnownTime},
        {"unknown second fact", "MFF Modify=20210115103000;UNIX.mode=0644; file.txt",
         "504 Parameter not implemented or syntax error.", kKnownTime},
        {"repeated fact", "MFF Modify=20210115103000;Modify=20210715103000; file.txt",
         "504 Parameter not implemented or syntax error.", kKnownTime},
        {"no semicolon", "MFF Modify=20210115103000 file.txt", "550 File not found", kKnownTime},
        {"missing file", "MFF Modify=20210115103000; none.txt", "550 File not found", kKnownTime},
        {"a bad second value leaves the time", "MFF Create=20210115103000;Modify=x; file.txt",
         "501 Syntax error", kKnownTime},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        SetModificationTime(Home("file.txt"), kKnownTime);
        EXPECT_EQ(Reply(row.line), row.reply);
        EXPECT_EQ(ModificationTime(Home("file.txt")), row.stored);
    }
}

}  // namespace
