/*
 * Drives the zip, unzip and new-file functions through Lua calls and checks the returned values,
 * the files on disk and, for archives, the domain log. The archive calls use the session's last
 * command as a job marker: a job already noted there makes a new one fail, and a finished job
 * leaves it empty. Refusals come in two forms: values that describe the failure, or no values at
 * all, which Results shows as "none".
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web_file_fixture.h"

namespace {

// The message comes back as the second result and also ends the failure line in the domain log, so
// both checks build on this text.
constexpr const char* kPending = "another operation is pending, please try it later.";

using ArchiveFunctions = WebFileTest;

}  // namespace

TEST_F(ArchiveFunctions, ZipAndUnzipAFolder) {
    WriteFile(Home("docs/a.txt"), "alpha");
    WriteFile(Home("docs/sub/b.txt"), "beta");
    WriteFile(Home("c.txt"), "gamma");
    // Entries are joined by "||" in the call but listed with commas in the log. The folder is
    // taken with its subfolders, as the nested b.txt shows after unpacking.
    EXPECT_EQ(Results("c_ZipFile('bob', '/', 'pack.zip', 'docs||c.txt', S)"), "true|");
    EXPECT_TRUE(Exists(Home("pack.zip")));
    // The marker has to be empty again once the job ends, otherwise the unzip below would be
    // refused as pending.
    EXPECT_EQ(Connections().GetLastCommand(session_id_), "");
    EXPECT_TRUE(Contains(DomainLogText(),
                         "Compress files(folders) 'docs,c.txt' into 'pack.zip' successfully"));

    // Unpacking goes to a folder named after the archive, so pack.zip fills pack/ and leaves the
    // source files alone.
    EXPECT_EQ(Results("c_UnzipFile('bob', '/', 'pack.zip', S)"), "true|");
    EXPECT_EQ(ReadFile(Home("pack/docs/sub/b.txt")), "beta");
    EXPECT_EQ(ReadFile(Home("pack/c.txt")), "gamma");
    EXPECT_EQ(Connections().GetLastCommand(session_id_), "");
    EXPECT_TRUE(Contains(DomainLogText(), "Decompress file 'pack.zip' successfully"));
}

// One job per session at a time, none for a session that is not registered.
TEST_F(ArchiveFunctions, JobsWaitForTheSessionsOtherJob) {
    WriteFile(Home("a.txt"), "a");
    // The archive has to exist before the refusals start, so that an unzip row fails because of
    // the session or its job and not for want of a file.
    ASSERT_EQ(Results("c_ZipFile('bob', '/', 'ready.zip', 'a.txt', S)"), "true|");
    const std::string stranger = "'" + std::string(64, 'e') + "'";
    struct Case {
        const char* name;
        std::string call;
        const char* running_job;
        const char* log_line;
    };
    const std::vector<Case> cases = {
        {"zip for an unknown session", "c_ZipFile('bob', '/', 'x.zip', 'a.txt', " + stranger + ")",
         "", "Compress files(folders) 'a.txt' into 'x.zip' failed: "},
        {"unzip for an unknown session", "c_UnzipFile('bob', '/', 'ready.zip', " + stranger + ")",
         "", "Decompress file 'ready.zip' failed: "},
        {"unzip while a copy runs", "c_UnzipFile('bob', '/', 'ready.zip', S)", "COPY",
         "Decompress file 'ready.zip' failed: "},
        {"zip while an unzip runs", "c_ZipFile('bob', '/', 'x.zip', 'a.txt', S)", "UNZIP",
         "Compress files(folders) 'a.txt' into 'x.zip' failed: "},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Plants the job name straight into the connection record, so no real job has to run in
        // parallel. Rows with an unknown session leave bob's own session idle.
        Connections().ChangeLastCommand(session_id_, row.running_job);
        EXPECT_EQ(Results(row.call), std::string("false|") + kPending);
        EXPECT_FALSE(Exists(Home("x.zip")));
        EXPECT_FALSE(Exists(Home("ready")));
        EXPECT_TRUE(Contains(DomainLogText(), row.log_line + std::string(kPending)));
    }
}

TEST_F(ArchiveFunctions, ArchiveRefusalsGiveNoValues) {
    WriteFile(Home("a.txt"), "a");
    // A parent step in the folder, with either kind of slash, and a user other than the one signed
    // in both end without results, not with "false" and a reason.
    for (const char* call : {"c_ZipFile('bob', '/../', 'x.zip', 'a.txt', S)",
                             "c_UnzipFile('bob', '..\\\\', 'x.zip', S)",
                             "c_ZipFile('eve', '/', 'x.zip', 'a.txt', S)"}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(Results(call), "none");
        EXPECT_FALSE(Exists(Home("x.zip")));
    }
}

TEST_F(ArchiveFunctions, NewEmptyFile) {
    SetServerOption(GlobalOption::DefaultFilePerm, CStdStr("0640"));
    AddUser("reader", {Folder(Home(), "", true, "RL")});
    CUser masked;
    masked.UserName = "masked";
    masked.Folder = {Folder(Home(), "", true, kAll)};
    CFileMask mask;
    mask.Mask = "*.exe";
    mask.Refuse = true;
    masked.File_Mask = {mask};
    Users().AddUser(masked);
    WriteFile(Home("there.txt"), "kept");
    struct Case {
        const char* name;
        const char* user;
        std::string file;
        std::string current;
        const char* result;
    };
    // Each refusal has its own code: -6 for a name or folder path that is not accepted, -1 for a
    // missing right, -3 for a masked name, -4 for an existing entry and -2 for a missing folder.
    // Success is 1.
    const std::vector<Case> cases = {
        {"empty name", "bob", "", "/", "-6"},
        {"257 characters", "bob", std::string(257, 'n'), "/", "-6"},
        // Within the length rule but over what the file system takes: it cannot be made.
        {"256 characters", "bob", std::string(256, 'n'), "/", "-6"},
        {"folder separator", "bob", "docs/x.txt", "/", "-6"},
        {"parent step in the name", "bob", "../x.txt", "/", "-6"},
        {"parent step in the folder", "bob", "x.txt", "/a/..\\\\", "-6"},
        {"no write right", "reader", "x.txt", "/", "-1"},
        {"masked name", "masked", "x.exe", "/", "-3"},
        {"existing entry", "bob", "there.txt", "/", "-4"},
        {"missing folder", "bob", "x.txt", "/nothere", "-2"},
    };
    // With docs in place, 'docs/x.txt' can only be turned down for its separator, not for a
    // missing folder.
    MakeDirs(Home("docs"));
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The session has to belong to the user named in the call, so it changes hands before each
        // row.
        SignIn(row.user);
        EXPECT_EQ(Results(std::string("c_CreateNewFile('") + row.user + "', '" + row.file + "', '" +
                          row.current + "')"),
                  row.result);
        EXPECT_EQ(OutsideSnapshot().size(), 1u);
    }
    EXPECT_FALSE(Exists(Home("x.txt")));
    EXPECT_FALSE(Exists(Home("x.exe")));
    EXPECT_FALSE(Exists(Home("docs/x.txt")));
    EXPECT_EQ(ReadFile(Home("there.txt")), "kept");

    SignIn("bob");
    EXPECT_EQ(Results("c_CreateNewFile('bob', 'new.txt', '/docs')"), "1");
    EXPECT_EQ(ReadFile(Home("docs/new.txt")), "");
    EXPECT_EQ(Mode(Home("docs/new.txt")), 0640u);
}
