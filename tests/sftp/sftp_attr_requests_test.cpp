/*
 * Sends encoded SFTP requests that remove, rename, inspect or change files, and compares each
 * reply with what really happened on disk, in the session's record, in the quota and in the raised
 * events. Requests name their target either by path or by an open handle, and several tests make
 * sure the two are not confused. The fixture's helpers build the payload in wire order, target
 * first and attributes after it. In an attribute block the flags decide which fields count, so a
 * test sets the flag together with the value. Most refusals are checked twice, by the status and
 * by the untouched file, because a refused request must not be applied in part.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "config/option_table.h"
#include "sftp/sftp_file_events.h"
#include "sftp/sftp_request_builder.h"

namespace {

// Adds the attribute and rename requests to the base fixture, which supplies the session, the user
// alice and the event sink.
class SftpAttrRequestsTest : public SftpRequestTest {
protected:
    void SetUp() override {
        SftpRequestTest::SetUp();
        // Mode changes are refused while this option is 0, so it is switched on before each test;
        // the setstat test switches it off itself.
        SetServerOption(GlobalOption::EnableChmod, 1);
    }

    // The target is a path for STAT and LSTAT but a handle for FSTAT. Both travel as one string in
    // the same place, so one helper serves the three.
    SftpReply Stat(uint8_t type, const CStdStr& target) { return PathRequest(type, target, 6); }

    SftpReply SetStat(const CStdStr& path, const SftpAttrs& attrs) {
        return Ask(SftpRequest(SSH_FXP_SETSTAT, 7, SftpString(path) + attrs.Encode()));
    }
    SftpReply FSetStat(const CStdStr& handle, const SftpAttrs& attrs) {
        return Ask(SftpRequest(SSH_FXP_FSETSTAT, 7, SftpString(handle) + attrs.Encode()));
    }
    SftpReply Rename(const CStdStr& from, const CStdStr& to) {
        return Ask(SftpRequest(SSH_FXP_RENAME, 9, SftpString(from) + SftpString(to)));
    }

    // Returns -1 when the file cannot be examined. It follows symbolic links, so for a link the
    // time is that of its target.
    static std::time_t ModifiedAt(const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? info.st_mtime : -1;
    }
};

TEST_F(SftpAttrRequestsTest, RemoveDeletesUnderItsChecks) {
    WriteFile(Home("gone.txt"), "g");
    // This request uses an absolute path and the next a relative one; both name the same file in
    // alice's root, so the second finds it already deleted.
    SftpReply reply = PathRequest(SSH_FXP_REMOVE, "/gone.txt");
    EXPECT_TRUE(reply.IsStatus(SSH_FX_OK));
    EXPECT_EQ(reply.message, "File deleted successfully.");
    EXPECT_FALSE(Exists(Home("gone.txt")));
    EXPECT_EQ(sink_.Raised(SSH_EVENT_FILE_DELETED), 1);
    EXPECT_EQ(Connections().GetLastFile(id_), Home("gone.txt"));

    reply = PathRequest(SSH_FXP_REMOVE, "gone.txt");
    EXPECT_TRUE(reply.IsStatus(SSH_FX_NO_SUCH_FILE));

    WriteFile(Home("x.exe"), "x");
    CFileMask mask;
    mask.Mask = "*.exe";
    // The mask is added after the first deletion and matches x.exe. The ban must raise its own
    // event and leave the file in place.
    Users().AddUserFileMask("alice", mask);
    reply = PathRequest(SSH_FXP_REMOVE, "x.exe");
    EXPECT_TRUE(reply.IsStatus(SSH_FX_PERMISSION_DENIED));
    EXPECT_EQ(reply.message, "This file is banned on server!");
    EXPECT_EQ(sink_.Raised(SSH_EVENT_FILE_BANNED), 1);
    EXPECT_TRUE(Exists(Home("x.exe")));
}

TEST_F(SftpAttrRequestsTest, RefusingBeforeEventRefusesOnlyTheDeletion) {
    WriteFile(Home("stay.txt"), "s");
    // A known marker is planted so that the later check can tell an untouched record from one
    // overwritten by the refused deletion.
    Connections().SetLastFile(id_, "before");
    sink_.Refuse(SSH_EVENT_BEFORE_FILE_DELETED);
    const SftpReply reply = PathRequest(SSH_FXP_REMOVE, "stay.txt");
    EXPECT_TRUE(reply.IsStatus(SSH_FX_PERMISSION_DENIED));
    EXPECT_TRUE(Exists(Home("stay.txt")));
    EXPECT_EQ(Connections().GetLastFile(id_), "before");
    // The file can still be inspected, which shows that the refusal covers the deletion and not
    // the path as such.
    EXPECT_TRUE(Stat(SSH_FXP_STAT, "stay.txt").type == SSH_FXP_ATTRS);
}

TEST_F(SftpAttrRequestsTest, RenameNeverOverwrites) {
    WriteFile(Home("a.txt"), "a");
    WriteFile(Home("b.txt"), "b");
    WriteFile(Home("c.exe"), "c");
    CFileMask mask;
    mask.Mask = "*.exe";
    Users().AddUserFileMask("alice", mask);
    struct Row {
        const char* name;
        const char* from;
        const char* to;
        uint32_t status;
        const char* message;
    };
    // The order matters: the last row really moves a.txt, which the first row still needs as its
    // source. The banned row is refused for its source name, since d.txt does not match the mask.
    const Row rows[] = {
        {"onto an existing file", "a.txt", "b.txt", SSH_FX_FAILURE, "File already exists."},
        {"banned name", "c.exe", "d.txt", SSH_FX_PERMISSION_DENIED,
         "This file is banned on server !"},
        {"missing source", "none.txt", "e.txt", SSH_FX_FAILURE, "450 Unknown error."},
        {"moved", "/a.txt", "/moved.txt", SSH_FX_OK, "File renamed successfully"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const SftpReply reply = Rename(row.from, row.to);
        EXPECT_TRUE(reply.IsStatus(row.status)) << reply.code;
        EXPECT_EQ(reply.message, row.message);
    }
    // The target of the refused rename keeps its own content, and the moved file carries the
    // content of a.txt.
    EXPECT_EQ(ReadFile(Home("b.txt")), "b");
    EXPECT_EQ(ReadFile(Home("moved.txt")), "a");
    EXPECT_EQ(Connections().GetOldFilePath(id_), Home("a.txt"));
    EXPECT_EQ(Connections().GetNewFilePath(id_), Home("moved.txt"));
    // Four renames were asked for and one succeeded, so a count of 1 shows that refusals do not
    // raise the event.
    EXPECT_EQ(sink_.Raised(SSH_EVENT_FILE_RENAMED), 1);
}

TEST_F(SftpAttrRequestsTest, StatReportsWhatMapsAndRefusesTheRest) {
    SetOption(DomainOption::Enable_Symbolic_Link, 1);
    WriteFile(Home("f.txt"), "12345");
    MakeDirs(Home("dir"));
    Symlink(Home("dir"), Home("link"));
    MakeDirs(Home("drop"));
    WriteFile(Home("drop/theirs.txt"), "secret");
    // Everything is allowed in the home folder, but drop grants "W" alone, so a file in it can be
    // neither read nor listed by alice.
    AddUser("alice", {Folder(Home(), "", true, kAll),
                      Folder(Home("drop"), SUBDIR_PERMISSION_ALIAS, false, "W")});
    // LSTAT must answer like STAT: the link is reported as the directory it points to, not as a
    // link.
    for (const uint8_t type : {uint8_t{SSH_FXP_STAT}, uint8_t{SSH_FXP_LSTAT}}) {
        SCOPED_TRACE(static_cast<int>(type));
        SftpReply reply = Stat(type, "f.txt");
        ASSERT_EQ(reply.type, SSH_FXP_ATTRS);
        EXPECT_EQ(reply.attrs.size, 5u);
        // In octal, 0100000 marks a regular file and 0666 are its rights; below, 040000 marks a
        // directory, with 0777.
        EXPECT_EQ(reply.attrs.permissions, 0100666u);
        reply = Stat(type, "/link");
        EXPECT_EQ(reply.attrs.permissions, 040777u);
        EXPECT_EQ(reply.attrs.size, 0u);
    }
    struct Row {
        const char* name;
        const char* path;
        uint32_t status;
        const char* message;
    };
    // The first three differ in how the path fails, yet get the same answer. The last file exists,
    // and the client is told that it may not see it.
    const Row rows[] = {
        {"missing", "none.txt", SSH_FX_NO_SUCH_FILE, "File not found."},
        {"below a file", "f.txt/x", SSH_FX_NO_SUCH_FILE, "File not found."},
        {"a wildcard that maps but names nothing", "*.txt", SSH_FX_NO_SUCH_FILE, "File not found."},
        {"a file the user may neither read nor list", "drop/theirs.txt", SSH_FX_PERMISSION_DENIED,
         "permission denied."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const SftpReply reply = Stat(SSH_FXP_STAT, row.path);
        EXPECT_TRUE(reply.IsStatus(row.status)) << reply.code << " " << reply.message;
        EXPECT_EQ(reply.message, row.message);
    }
    // The directory itself stays visible, so clients can still change into it.
    EXPECT_EQ(Stat(SSH_FXP_STAT, "drop").type, SSH_FXP_ATTRS);

    const CStdStr handle = OpenHandle("f.txt", SSH_FXF_READ);
    SftpReply reply = Stat(SSH_FXP_FSTAT, handle);
    EXPECT_EQ(reply.attrs.size, 5u);
    // Has the form of a handle but was never opened. It must fail, and not be taken as a path to
    // f.txt.
    reply = Stat(SSH_FXP_FSTAT, "42 f.txt");
    EXPECT_TRUE(reply.IsStatus(SSH_FX_FAILURE));
    // A path whose text equals an open handle names its own file, not the handle's.
    WriteFile(Home(handle), "a longer file");
    for (const uint8_t type : {uint8_t{SSH_FXP_STAT}, uint8_t{SSH_FXP_LSTAT}}) {
        SCOPED_TRACE(static_cast<int>(type));
        // The new file holds 13 bytes and f.txt holds 5, so the size tells which of the two was
        // examined.
        EXPECT_EQ(Stat(type, handle).attrs.size, 13u);
    }
}

TEST_F(SftpAttrRequestsTest, SetstatChangesTimesAndModesUnderTheirSwitches) {
    WriteFile(Home("t.txt"), "t");
    SftpAttrs times;
    times.flags = SSH_FILEXFER_ATTR_ACMODTIME;
    times.atime = 1000000000;
    times.mtime = 1200000000;
    SftpReply reply = SetStat("t.txt", times);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_OK));
    EXPECT_EQ(reply.message, "Set file attribute successfully");
    EXPECT_EQ(ModifiedAt(Home("t.txt")), 1200000000);

    SftpAttrs mode;
    mode.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
    // The request carries the set-user-ID bit, 04000, on top of 0755; the mode read back is plain
    // 0755.
    mode.permissions = 04755;
    EXPECT_TRUE(SetStat("t.txt", mode).IsStatus(SSH_FX_OK));
    EXPECT_EQ(Mode(Home("t.txt")), 0755u);

    // A switched-off request is refused as not permitted, saying which and why, and the
    // domain log names the option once a session.
    SetServerOption(GlobalOption::EnableChmod, 0);
    // Times are still allowed at this point and modes are not. One forbidden part refuses the
    // whole request, and the message names just that part.
    SftpAttrs both = times;
    both.flags |= SSH_FILEXFER_ATTR_PERMISSIONS;
    both.permissions = 0600;
    reply = SetStat("t.txt", both);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_PERMISSION_DENIED));
    EXPECT_EQ(reply.message, "Changing file modes is turned off on this server.");
    EXPECT_EQ(Mode(Home("t.txt")), 0755u);

    SetServerOption(GlobalOption::EnableMFMT, 0);
    // Asked twice so that a log line written for each refusal, instead of once a session, would
    // show up as a duplicate below.
    for (int round = 0; round < 2; ++round) {
        reply = SetStat("t.txt", times);
        EXPECT_TRUE(reply.IsStatus(SSH_FX_PERMISSION_DENIED));
        EXPECT_EQ(reply.message, "Setting file times is turned off on this server.");
    }
    // With both options off the reply joins both reasons into one message, times before modes.
    reply = SetStat("t.txt", both);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_PERMISSION_DENIED));
    EXPECT_EQ(reply.message,
              "Setting file times is turned off on this server. Changing file modes is turned "
              "off on this server.");
    EXPECT_EQ(ModifiedAt(Home("t.txt")), 1200000000);
    const std::string log = DomainLogText();
    for (const char* line :
         {"Setting file times was refused to user alice: the server option EnableMFMT is 0",
          "Changing file modes was refused to user alice: the server option EnableChmod is 0"}) {
        EXPECT_NE(log.find(line), std::string::npos) << log;
        // The first and the last place where the line is found are the same, so it stands in the
        // log once, although each refusal happened more than once.
        EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    }

    // With the switch still off the request would be refused before the missing file mattered.
    SetServerOption(GlobalOption::EnableChmod, 1);
    reply = SetStat("none.txt", mode);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_NO_SUCH_FILE));
}

TEST_F(SftpAttrRequestsTest, ModesNeedTheWriteRight) {
    MakeDirs(Home("ro"));
    WriteFile(Home("ro/r.txt"), "r");
    ::chmod(Home("ro/r.txt").c_str(), 0644);
    // The narrower folder entry decides: ro grants reading and listing, so the full rights on the
    // home folder do not help.
    AddUser("alice", {Folder(Home(), "", true, kAll),
                      Folder(Home("ro"), SUBDIR_PERMISSION_ALIAS, false, "RL")});
    SftpAttrs mode;
    mode.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
    mode.permissions = 0777;
    // The switch is on here, so the missing write right is what refuses the change.
    const SftpReply reply = SetStat("ro/r.txt", mode);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_PERMISSION_DENIED));
    EXPECT_EQ(Mode(Home("ro/r.txt")), 0644u);
}

TEST_F(SftpAttrRequestsTest, OwnersAreNotChangedAndNotReportedChanged) {
    WriteFile(Home("o.txt"), "o");
    SftpAttrs owner;
    // Asks for an owner change together with a mode change. The owner part is unsupported, and the
    // mode must then stay 0640 as well, so the client is not misled by a half-applied request.
    owner.flags = SSH_FILEXFER_ATTR_UIDGID | SSH_FILEXFER_ATTR_PERMISSIONS;
    owner.uid = 0;
    owner.gid = 0;
    owner.permissions = 0777;
    ::chmod(Home("o.txt").c_str(), 0640);
    const SftpReply reply = SetStat("o.txt", owner);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_OP_UNSUPPORTED));
    EXPECT_EQ(Mode(Home("o.txt")), 0640u);
}

TEST_F(SftpAttrRequestsTest, SizeChangesUnderTheWriteRightAndTheQuota) {
    AddUser(
        "alice",
        {Folder(Home(), "", true, kAll), Folder(Home("ro"), SUBDIR_PERMISSION_ALIAS, false, "RL")},
        {}, 1000);
    MakeDirs(Home("ro"));
    WriteFile(Home("ro/keep.txt"), "keep");
    WriteFile(Home("s.txt"), std::string(100, 's'));
    // The file was written straight to disk, past the server's accounting, so its 100 bytes are
    // booked by hand. Without this the usage would not match the file when it is resized.
    ASSERT_TRUE(Users().CheckAddUserQuota("alice", 100, true));
    SftpAttrs size;
    size.flags = SSH_FILEXFER_ATTR_SIZE;

    // Shrinking from 100 to 40 gives 60 bytes back, which leaves 40 in use.
    size.size = 40;
    EXPECT_TRUE(SetStat("s.txt", size).IsStatus(SSH_FX_OK));
    EXPECT_EQ(ReadFile(Home("s.txt")).size(), 40u);
    EXPECT_EQ(UsedQuota("alice"), 40);

    // Growing from 40 to 500 books the difference of 460, so the usage again equals the file size.
    size.size = 500;
    EXPECT_TRUE(SetStat("s.txt", size).IsStatus(SSH_FX_OK));
    EXPECT_EQ(ReadFile(Home("s.txt")).size(), 500u);
    EXPECT_EQ(UsedQuota("alice"), 500);

    // This would need 4500 bytes more with 500 of the 1000 already used, so it is refused and the
    // file keeps its 500 bytes.
    size.size = 5000;
    SftpReply reply = SetStat("s.txt", size);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_PERMISSION_DENIED));
    EXPECT_EQ(ReadFile(Home("s.txt")).size(), 500u);

    // Emptying a file cannot break the quota, so this refusal comes from the missing write right
    // in ro.
    size.size = 0;
    reply = SetStat("ro/keep.txt", size);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_PERMISSION_DENIED));
    EXPECT_EQ(ReadFile(Home("ro/keep.txt")), "keep");
}

TEST_F(SftpAttrRequestsTest, FsetstatActsOnTheHandlesFileOnly) {
    const CStdStr handle = OpenHandle("up.txt", SSH_FXF_WRITE | SSH_FXF_CREAT);
    EXPECT_TRUE(Write(handle, 0, "0123456789").IsStatus(SSH_FX_OK));
    SftpAttrs attrs;
    attrs.flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_ACMODTIME;
    attrs.size = 4;
    attrs.mtime = 1300000000;
    // The change is made while the upload is still open: ten bytes are written and cut to four.
    EXPECT_TRUE(FSetStat(handle, attrs).IsStatus(SSH_FX_OK));
    // The file is closed before it is examined, because closing must neither bring back the cut
    // bytes nor replace the requested time with the current one.
    Close(handle);
    EXPECT_EQ(ReadFile(Home("up.txt")), "0123");
    EXPECT_EQ(ModifiedAt(Home("up.txt")), 1300000000);

    // An unknown handle must not reach the user's root.
    ::chmod(Home().c_str(), 0750);
    // Taken after the upload, since creating up.txt in the root changes the directory's own time.
    const std::time_t root_time = ModifiedAt(Home());
    SftpAttrs root;
    root.flags = SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME;
    root.permissions = 0777;
    root.mtime = 1000;
    // No open handle has this text. If the lookup came back with an empty path and went on, the
    // mode and time would land on the home folder itself.
    const SftpReply reply = FSetStat("77 nothing", root);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_FAILURE));
    EXPECT_EQ(Mode(Home()), 0750u);
    EXPECT_EQ(ModifiedAt(Home()), root_time);
}

TEST_F(SftpAttrRequestsTest, LinksAreNeitherReadNorMade) {
    // No file of this name was created, yet the answer is "not supported" and not "not found".
    SftpReply reply = PathRequest(SSH_FXP_READLINK, "anything");
    EXPECT_TRUE(reply.IsStatus(SSH_FX_OP_UNSUPPORTED));
    EXPECT_EQ(reply.message, "Reading symlink is not supported");
    reply = Ask(SftpRequest(SSH_FXP_SYMLINK, 3, SftpString("made-link") + SftpString("/etc")));
    EXPECT_TRUE(reply.IsStatus(SSH_FX_OP_UNSUPPORTED));
    EXPECT_FALSE(Exists(Home("made-link")));
}

// Extended attributes are read past and never applied; a count that does not match the pairs
// that follow is a bad message, and nothing of the request is applied.
TEST_F(SftpAttrRequestsTest, ExtendedAttributesAreCheckedAgainstTheirCount) {
    // Keeps the announced count apart from the number of pairs sent, so that the two can disagree.
    struct Row {
        const char* name;
        uint32_t count;
        int pairs;
        uint32_t status;
    };
    // The fourth count is the largest that 32 bits can hold, so reading must stop at the end of
    // the request and not trust the number. The last row leaves a pair over after the counted one,
    // which is wrong too.
    const Row rows[] = {
        {"as many pairs as counted", 2, 2, SSH_FX_OK},
        {"none counted and none sent", 0, 0, SSH_FX_OK},
        {"fewer pairs than counted", 3, 2, SSH_FX_BAD_MESSAGE},
        {"a count far past the request", 0xffffffffu, 1, SSH_FX_BAD_MESSAGE},
        {"more pairs than counted", 1, 2, SSH_FX_BAD_MESSAGE},
    };
    WriteFile(Home("x.txt"), "x");
    // Open for reading only, and the mode can still be changed through it: the write right on the
    // path is what counts, not how the handle was opened.
    const CStdStr handle = OpenHandle("x.txt", SSH_FXF_READ);
    ASSERT_FALSE(handle.empty());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SftpAttrs mode;
        mode.flags = SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_EXTENDED;
        // The extended block is built by hand and appended after the encoded attributes, where the
        // flag set above announces it.
        CStdStr extended = SftpU32(row.count);
        for (int pair = 0; pair < row.pairs; ++pair) {
            extended += SftpString("name@example.com") + SftpString("value");
        }
        for (const bool by_handle : {false, true}) {
            SCOPED_TRACE(by_handle ? "fsetstat" : "setstat");
            ::chmod(Home("x.txt").c_str(), 0600);
            // The two ways ask for different modes, and both differ from the 0600 set before each
            // request, so the result shows whether this very request was applied.
            mode.permissions = by_handle ? 0640 : 0644;
            const CStdStr target = SftpString(by_handle ? handle : CStdStr("x.txt"));
            const SftpReply reply = Ask(SftpRequest(by_handle ? SSH_FXP_FSETSTAT : SSH_FXP_SETSTAT,
                                                    7, target + mode.Encode() + extended));
            EXPECT_TRUE(reply.IsStatus(row.status)) << reply.message;
            // A bad count must leave 0600 in place even though the valid mode field came earlier
            // in the request, so the whole block has to be read before anything is changed.
            EXPECT_EQ(Mode(Home("x.txt")), row.status == SSH_FX_OK ? mode.permissions : 0600u);
        }
    }
}

TEST_F(SftpAttrRequestsTest, MalformedRequestsEndTheSession) {
    struct Row {
        const char* name;
        CStdStr input;
    };
    // Each request stops before a required field. In the second the flags promise an access and a
    // modification time of four bytes each, but a single value follows.
    const Row rows[] = {
        {"setstat without attributes", SftpRequest(SSH_FXP_SETSTAT, 1, SftpString("a"))},
        {"setstat cut inside the times",
         SftpRequest(SSH_FXP_SETSTAT, 1,
                     SftpString("a") + SftpU32(SSH_FILEXFER_ATTR_ACMODTIME) + SftpU32(5))},
        {"rename without its target", SftpRequest(SSH_FXP_RENAME, 1, SftpString("a"))},
        {"read without its length", SftpRequest(SSH_FXP_READ, 1, SftpString("0 a") + SftpU64(0))},
        {"open without flags", SftpRequest(SSH_FXP_OPEN, 1, SftpString("a"))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A missing field ends the session, unlike a wrong count of extended attributes, which is
        // answered with a status.
        EXPECT_TRUE(EndsSession(row.input));
    }
}

}  // namespace
