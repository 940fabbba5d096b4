/*
 * Runs the page functions that list, make, remove, move, rename and copy files as Lua calls and
 * compares what they answer with what is left on disk. Besides the disk, the tests read the traces
 * a call leaves: lines in the domain log, the last folder, file and command kept for the session,
 * and the event numbers collected in events_. A test prepares files under the user's home, makes
 * the call, then checks those places. Calls are made as bob unless a test signs in someone else
 * first.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "web_file_fixture.h"

namespace {

// Event numbers as the functions pass them to the event manager. 23 and 24 are asked beforehand,
// land in events_.before and can be vetoed through events_.allow; the other four report what
// happened and land in events_.after.
constexpr int kOnDirDeleted = 2;
constexpr int kOnFileBanned = 4;
constexpr int kOnFileDeleted = 5;
constexpr int kOnFileRenamed = 7;
constexpr int kBeforeFileDeleted = 23;
constexpr int kBeforeDirDeleted = 24;

using FileManagerFunctions = WebFileTest;

}  // namespace

// Calls that must do nothing at all: unsafe paths, a user other than the session's, a domain
// without the managers a function needs.
TEST_F(FileManagerFunctions, RefusedCallsGiveNoValuesAndChangeNothing) {
    WriteFile(Home("keep.txt"), "keep");
    MakeDirs(Home("box"));
    struct Case {
        const char* name;
        std::string call;
        // True takes the event manager away for this row, which alone must be enough to refuse an
        // otherwise valid call.
        bool without_events;
    };
    const std::vector<Case> cases = {
        {"parent step in a new folder", "c_MakeDirectory('bob', '../made', '/', S)", false},
        {"parent step in the current folder", "c_MakeDirectory('bob', 'made', '/box/../', S)",
         false},
        {"backslash parent step", "c_RemoveDirectory('bob', '..\\\\box', '/', true, S)", false},
        {"parent step in a file list",
         "c_RemoveMultipleFile('bob', '', 'x||box/../keep.txt', '/', S)", false},
        {"another user than the session's", "c_MakeDirectory('eve', 'made', '/', S)", false},
        {"another user lists", "c_GetDirectoryList('eve', '/')", false},
        {"another user moves", "c_MoveFile('eve', 'keep.txt', '/', '/box', S)", false},
        {"no event manager", "c_RemoveDirectory('bob', 'keep.txt', '/', false, S)", true},
        {"no event manager for a copy", "c_CopyFile('bob', 'keep.txt', '/', '/box', S)", true},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Set on every row, so that a row without the event manager does not affect the one after
        // it.
        events_.present = !row.without_events;
        // "none" stands for a call that returned no values, which differs from a refusal that
        // answers with a negative status.
        EXPECT_EQ(Results(row.call), "none");
        EXPECT_TRUE(Exists(Home("keep.txt")));
        EXPECT_TRUE(Exists(Home("box")));
        // Here a 'made' from '/box/../' would land, as would the one asked for by eve;
        // box/keep.txt is what the refused move and copy would leave.
        EXPECT_FALSE(Exists(Home("made")));
        EXPECT_FALSE(Exists(Home("box/keep.txt")));
        EXPECT_FALSE(Exists(Tree("made")));
    }
    EXPECT_EQ(OutsideSnapshot().size(), 1u);
}

// A failed listing must not look like an empty folder.
TEST_F(FileManagerFunctions, ListingStatusIsTheListingsOwnResult) {
    MakeDirs(Home("box"));
    WriteFile(Home("box/a.txt"), "a");
    struct Case {
        const char* name;
        const char* function;
        const char* path;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"folder", "c_GetDirectoryList", "/box", "1"},
        {"missing folder", "c_GetDirectoryList", "/nothere", "-2"},
        {"document list of a folder", "c_GetDocList", "/box", "1"},
        {"document list of a missing folder", "c_GetDocList", "/nothere", "-2"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The listing functions return the status and then the text. Assigning to one local keeps
        // the first value and drops the rest, so only the status is compared.
        EXPECT_EQ(Page(std::string("local status = ") + row.function + "('bob', '" + row.path +
                       "') return status"),
                  row.status);
    }
    EXPECT_TRUE(Contains(Page("local s, text = c_GetDirectoryList('bob', '/box') return text"),
                         "<name><![CDATA[a.txt]]></name>"));
}

TEST_F(FileManagerFunctions, ChangeAndMakeDirectory) {
    MakeDirs(Home("box"));
    // The second value is the folder the page is in afterwards: '/box' on success, and the
    // unchanged '/' when the target is missing.
    EXPECT_EQ(Results("c_ChangeDirectory('bob', '/', 'box')"), "1|/box");
    EXPECT_EQ(Results("c_ChangeDirectory('bob', '/', 'nothere')"), "-2|/");

    EXPECT_EQ(Results("c_MakeDirectory('bob', 'new', '/box', S)"), "1");
    EXPECT_TRUE(Exists(Home("box/new")));
    // The session's last folder is the local path of the new folder, not the path the page sent.
    EXPECT_EQ(Connections().GetLastDir(session_id_), Home("box/new"));
    // The same name a second time gives -4, the status a move onto an existing name also gives.
    EXPECT_EQ(Results("c_MakeDirectory('bob', 'new', '/box', S)"), "-4");
}

TEST_F(FileManagerFunctions, RemoveOneEntryAsksTheBeforeEvent) {
    MakeDirs(Home("box"));
    WriteFile(Home("a.txt"), "a");
    // A marker value, so that a vetoed removal can be seen to leave the last folder as it was.
    Connections().SetLastDir(session_id_, "/earlier");

    events_.allow = [](int) { return false; };
    EXPECT_EQ(Results("c_RemoveDirectory('bob', 'box', '/', true, S)"), "-6");
    EXPECT_TRUE(Exists(Home("box")));
    EXPECT_EQ(Connections().GetLastDir(session_id_), "/earlier");
    // The fourth argument picks the event: true asks about a folder (24), false about a file (23).
    // The event carries the session id as its identity.
    EXPECT_EQ(events_.before, std::vector<int>{kBeforeDirDeleted});
    EXPECT_EQ(events_.identities, std::vector<std::string>{kSession});

    events_.allow = nullptr;
    EXPECT_EQ(Results("c_RemoveDirectory('bob', 'box', '/', true, S)"), "1");
    EXPECT_FALSE(Exists(Home("box")));
    // The last folder names the removed folder even though it no longer exists.
    EXPECT_EQ(Connections().GetLastDir(session_id_), Home("box"));
    EXPECT_EQ(Results("c_RemoveDirectory('bob', 'a.txt', '/', false, S)"), "1");
    EXPECT_FALSE(Exists(Home("a.txt")));
    EXPECT_EQ(events_.before.back(), kBeforeFileDeleted);
    // Removal through this function raises no event afterwards; c_RemoveMultipleFile does raise
    // them.
    EXPECT_TRUE(events_.after.empty());
}

TEST_F(FileManagerFunctions, RemovingAMaskedFileKeepsItAsTheLastFile) {
    CUser user;
    user.UserName = "masked";
    user.Folder = {Folder(Home(), "", true, kAll)};
    CFileMask mask;
    mask.Mask = "*.exe";
    mask.Refuse = true;
    user.File_Mask = {mask};
    Users().AddUser(user);
    SignIn("masked");
    WriteFile(Home("run.exe"), "x");
    // The user has full rights on the folder, so -3 comes from the refusing mask on *.exe alone.
    EXPECT_EQ(Results("c_RemoveDirectory('masked', 'run.exe', '/', false, S)"), "-3");
    EXPECT_TRUE(Exists(Home("run.exe")));
    EXPECT_EQ(Connections().GetLastFile(session_id_), Home("run.exe"));

    EXPECT_EQ(Results("c_RemoveMultipleFile('masked', '', 'run.exe', '/', S)"), "-3");
    // The two refused calls together raise one banned event and no deleted event.
    EXPECT_EQ(events_.after, std::vector<int>{kOnFileBanned});
    EXPECT_TRUE(Contains(DomainLogText(), "Remove file 'run.exe' failed"));
}

TEST_F(FileManagerFunctions, RemoveMultipleSkipsAVetoedFolder) {
    MakeDirs(Home("one"));
    MakeDirs(Home("two"));
    WriteFile(Home("f.txt"), "f");
    const std::string vetoed = Home("two");
    // The veto looks at the session's last folder, so the function must set it to the folder in
    // hand before it asks. Were it still 'one' when 'two' is asked about, 'two' would be deleted.
    // It must also have moved off 'two' again by the time 'f.txt' is asked about.
    events_.allow = [this, vetoed](int) { return Connections().GetLastDir(session_id_) != vetoed; };
    EXPECT_EQ(Results("c_RemoveMultipleFile('bob', 'one||two', 'f.txt', '/', S)"), "1");
    EXPECT_FALSE(Exists(Home("one")));
    EXPECT_TRUE(Exists(Home("two")));
    EXPECT_FALSE(Exists(Home("f.txt")));
    // Three questions but two reports: the vetoed folder is asked about, then gives neither an
    // event nor a log line, and the call still answers 1.
    EXPECT_EQ(events_.before,
              (std::vector<int>{kBeforeDirDeleted, kBeforeDirDeleted, kBeforeFileDeleted}));
    EXPECT_EQ(events_.after, (std::vector<int>{kOnDirDeleted, kOnFileDeleted}));
    const std::string log = DomainLogText();
    EXPECT_TRUE(Contains(log, "Remove folder 'one' successfully")) << log;
    EXPECT_FALSE(Contains(log, "'two'")) << log;
    EXPECT_TRUE(Contains(log, "Remove file 'f.txt' successfully")) << log;
}

// A refusal ends the call only when it hits the first name of a list.
TEST_F(FileManagerFunctions, RemoveMultipleStopsAtARefusedFirstName) {
    // These rights do not cover removing a folder, so 'locked' is refused by rights and not by a
    // veto.
    AddUser("keeper", {Folder(Home(), "", true, "RWLM")});
    MakeDirs(Home("locked"));
    SignIn("keeper");
    struct Case {
        const char* name;
        const char* folders;
        const char* result;
        bool failed_line;
    };
    const std::vector<Case> cases = {
        {"refused first name", "locked||missing", "-1", true},
        {"refused later name", "missing||locked", "1", false},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Without this the failed line of the first row would still be in the log when the second
        // row expects none.
        CMultiBase<CDomainLog>::PTR(CMultiBase<CDomainLog>::getinstance(kDomain))->ClearScreenLog();
        EXPECT_EQ(Results(std::string("c_RemoveMultipleFile('keeper', '") + row.folders +
                          "', '', '/', S)"),
                  row.result);
        EXPECT_TRUE(Exists(Home("locked")));
        const std::string log = DomainLogText();
        EXPECT_EQ(Contains(log, "Remove folder 'locked' failed"), row.failed_line) << log;
    }
}

TEST_F(FileManagerFunctions, MoveMultipleStopsAtTheFirstFailure) {
    MakeDirs(Home("to"));
    WriteFile(Home("a.txt"), "a");
    WriteFile(Home("to/b.txt"), "old");
    WriteFile(Home("b.txt"), "new");
    WriteFile(Home("c.txt"), "c");
    // a.txt moves, b.txt meets the old to/b.txt and ends the call with -4, and c.txt is never
    // tried. That is why the log and the disk show nothing of c.txt.
    EXPECT_EQ(Results("c_MoveMultipleFile('bob', 'a.txt||b.txt||c.txt', '/', '/to', S)"), "-4");
    EXPECT_TRUE(Exists(Home("to/a.txt")));
    EXPECT_EQ(ReadFile(Home("to/b.txt")), "old");
    EXPECT_TRUE(Exists(Home("c.txt")));
    const std::string log = DomainLogText();
    // The double slash is the folder '/' joined to the name with another slash.
    EXPECT_TRUE(Contains(log, "Move file(folder) '//a.txt' to '/to' successfully")) << log;
    EXPECT_TRUE(Contains(log, "Move file(folder) '//b.txt' to '/to' failed")) << log;
    EXPECT_FALSE(Contains(log, "c.txt")) << log;
    EXPECT_EQ(events_.after, std::vector<int>{kOnFileRenamed});

    EXPECT_EQ(Results("c_MoveFile('bob', 'c.txt', '/', '/to', S)"), "1");
    EXPECT_TRUE(Exists(Home("to/c.txt")));
    // A move leaves both local paths in the session's connection record, old and new, just as a
    // rename does.
    CConnection record;
    ASSERT_TRUE(Connections().GetConnectionInfoById(session_id_, record));
    EXPECT_EQ(record.m_strOldFilePath, Home("c.txt"));
    EXPECT_EQ(record.m_strNewFilePath, Home("to/c.txt"));
}

TEST_F(FileManagerFunctions, RenameRecordsBothPaths) {
    WriteFile(Home("old.txt"), "x");
    EXPECT_EQ(Results("c_RenameDirectory('bob', 'old.txt', 'new.txt', '/', S)"), "1");
    EXPECT_TRUE(Exists(Home("new.txt")));
    CConnection record;
    ASSERT_TRUE(Connections().GetConnectionInfoById(session_id_, record));
    EXPECT_EQ(record.m_strOldFilePath, Home("old.txt"));
    EXPECT_EQ(record.m_strNewFilePath, Home("new.txt"));
}

// One zip, unzip or copy job per session; none for a session that is not registered.
TEST_F(FileManagerFunctions, CopyWaitsForTheSessionsOtherJob) {
    MakeDirs(Home("to"));
    WriteFile(Home("a.txt"), "a");
    // As long as a session id but never registered, so it is refused for being unknown.
    const std::string other_session(64, 'f');
    struct Case {
        const char* name;
        std::string call;
        const char* running_job;
    };
    const std::vector<Case> cases = {
        {"unzip running", "c_CopyFile('bob', 'a.txt', '/', '/to', S)", "UNZIP"},
        {"zip running, list", "c_CopyMultipleFile('bob', 'a.txt', '/', '/to', S)", "ZIP"},
        {"session not registered",
         "c_CopyFile('bob', 'a.txt', '/', '/to', '" + other_session + "')", ""},
        {"session not registered, list",
         "c_CopyMultipleFile('bob', 'a.txt', '/', '/to', '" + other_session + "')", ""},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // The last command doubles as the mark of a running job. The rows with an unknown session
        // clear it on the registered one, so their -10 cannot come from a job left by an earlier
        // row.
        Connections().ChangeLastCommand(session_id_, row.running_job);
        EXPECT_EQ(Results(row.call), "-10");
        EXPECT_FALSE(Exists(Home("to/a.txt")));
    }
}

TEST_F(FileManagerFunctions, CopyMultipleCopiesAndLogsEachName) {
    MakeDirs(Home("to"));
    MakeDirs(Home("dir/sub"));
    WriteFile(Home("dir/sub/x.txt"), "x");
    WriteFile(Home("a.txt"), "a");
    EXPECT_EQ(Results("c_CopyMultipleFile('bob', 'a.txt||dir', '/', '/to', S)"), "1");
    EXPECT_EQ(ReadFile(Home("to/a.txt")), "a");
    EXPECT_EQ(ReadFile(Home("to/dir/sub/x.txt")), "x");
    EXPECT_TRUE(Exists(Home("a.txt")));
    // The job mark is cleared at the end; left in place, it would make the session's next copy
    // answer -10.
    EXPECT_EQ(Connections().GetLastCommand(session_id_), "");
    const std::string log = DomainLogText();
    EXPECT_TRUE(Contains(log, "Copy file(folder) '//a.txt' to '/to' successfully")) << log;
    EXPECT_TRUE(Contains(log, "Copy file(folder) '//dir' to '/to' successfully")) << log;

    EXPECT_EQ(Results("c_CopyMultipleFile('bob', 'missing.txt', '/', '/to', S)"), "-2");
    EXPECT_TRUE(events_.after.empty());
}

// An empty piece of a list would name the folder itself; it is passed over.
TEST_F(FileManagerFunctions, EmptyListPiecesAreSkipped) {
    MakeDirs(Home("to"));
    MakeDirs(Home("from"));
    WriteFile(Home("from/a.txt"), "a");
    // The list splits into an empty piece, 'a.txt' and another empty piece. Only the middle one
    // moves, and the empty ones do not turn the result into an error.
    EXPECT_EQ(Results("c_MoveMultipleFile('bob', '||a.txt||', '/from', '/to', S)"), "1");
    EXPECT_TRUE(Exists(Home("to/a.txt")));
    EXPECT_TRUE(Exists(Home("from")));
    EXPECT_FALSE(Exists(Home("to/from")));
}
