/*
 * Sends SFTP open, read, write and close requests to a session and checks the reply together with
 * its side effects: bytes on disk, user counters, used quota, raised events and log text.
 * Transfers are counted when their handle closes or the session ends, so the tests close first and
 * then compare a fresh copy of the user with one taken earlier. Quota is also charged while an
 * upload runs. The fixture registers a verifier that notes which finished uploads reach it.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/option_table.h"
#include "sftp/sftp_file_events.h"
#include "sftp/sftp_request_builder.h"
#include "vfs/upload_verifier.h"

namespace {

// The uploads handed to verification.
class RecordingVerifier : public IUploadVerifier {
public:
    // The answer is false for every upload, and the tests still expect a closed upload to be
    // counted and announced.
    bool CheckUpload(const CStdStr& /*domain*/, const CStdStr& local_path,
                     CStdStr& result_text) override {
        result_text.clear();
        checked.push_back(local_path);
        return false;
    }
    std::vector<std::string> checked;
};

class SftpFileRequestsTest : public SftpRequestTest {
protected:
    void SetUp() override {
        SftpRequestTest::SetUp();
        // What is registered is a pointer to a member of this fixture, so TearDown must clear it
        // before the object is destroyed.
        g_SetUploadVerifier(&verifier_);
        SetOption(DomainOption::Enable_SFV_Check, 1);
    }

    void TearDown() override {
        // Cleared before the base class tears down, so a handle closed during that step finds no
        // verifier.
        g_SetUploadVerifier(nullptr);
        SftpRequestTest::TearDown();
    }

    // Returns a snapshot by value. Tests compare two of them, so counts left from earlier work do
    // not matter.
    static CUser Copy(const std::string& name) {
        CUser user;
        Users().GetUserCopy(name, user, false);
        return user;
    }

    // A missing file gives -1, which keeps it apart from an empty file with size 0. For a sparse
    // file this is the logical size, not the disk space in use.
    static int64_t Size(const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int64_t>(info.st_size) : -1;
    }

    RecordingVerifier verifier_;
};

TEST_F(SftpFileRequestsTest, DownloadReadsAtAnyOffsetAfterTheEnd) {
    WriteFile(Home("a.txt"), "0123456789");
    const CUser before = Copy("alice");
    const CStdStr handle = OpenHandle("/a.txt", SSH_FXF_READ);
    // The handle text is the index of the table entry, a space and the path as the client sent it.
    EXPECT_EQ(handle, "0 /a.txt");

    SftpReply reply = Read(handle, 0, 4);
    EXPECT_EQ(reply.type, SSH_FXP_DATA);
    EXPECT_EQ(reply.data, "0123");
    // Only two bytes remain from offset 8 of the ten, so a request for 100 gets a short answer
    // rather than an error.
    reply = Read(handle, 8, 100);
    EXPECT_EQ(reply.data, "89");
    // Offset 10 is the first position past the last byte, where end of file replaces data.
    reply = Read(handle, 10, 100);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_EOF));
    EXPECT_EQ(reply.message, "File transfer successful.");
    // The end of the file does not end the handle: a client may read again anywhere.
    reply = Read(handle, 2, 3);
    EXPECT_EQ(reply.data, "234");

    reply = Close(handle);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_OK));
    EXPECT_EQ(sink_.Raised(SSH_EVENT_FILE_DOWNLOADED), 1);
    EXPECT_EQ(sink_.Asked(SSH_EVENT_BEFORE_FILE_DOWNLOADED), 1);
    const CUser user = Copy("alice");
    // One download is counted although the handle answered several reads and met the end of the
    // file on the way.
    EXPECT_EQ(user.FileDownload - before.FileDownload, 1);
    EXPECT_EQ(user.FailedDownload - before.FailedDownload, 0);
    const std::string log = DomainLogText();
    EXPECT_NE(log.find("SSH_FXP_HANDLE: /a.txt has been opened."), std::string::npos);
    // The total adds up what was sent, not the file's size: 4 + 2 + 0 + 3 = 9 bytes for the four
    // reads.
    EXPECT_NE(log.find("File sent successful, transferred 9 Bytes"), std::string::npos) << log;
    EXPECT_NE(log.find("SSH_FXP_STATUS: /a.txt has been closed."), std::string::npos);
    // The handle is gone.
    EXPECT_TRUE(Read(handle, 0, 4).IsStatus(SSH_FX_EOF));
}

TEST_F(SftpFileRequestsTest, OneReadIsCappedAndFarOffsetsAreRefused) {
    // The file has to be at least as long as the read cap; otherwise its end, not the cap, would
    // decide the length of the reply.
    WriteFile(Home("big.bin"), std::string(600 * 1024, 'b'));
    const CStdStr handle = OpenHandle("big.bin", SSH_FXF_READ);
    SftpReply reply = Read(handle, 0, 0xFFFFFFFFu);
    EXPECT_EQ(reply.type, SSH_FXP_DATA);
    EXPECT_EQ(reply.data.size(), ssh_sftp_process::kMaxReadLength);
    // An offset that is negative as a signed number reads nothing anywhere else.
    reply = Read(handle, 0x8000000000000000ull, 10);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_FAILURE));
    // This offset is 15 below the largest signed 64-bit number, so adding the length of 10 does
    // not overflow. It is a valid position far past the end and gives end of file, not a failure.
    reply = Read(handle, 0x7FFFFFFFFFFFFFF0ull, 10);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_EOF));
}

TEST_F(SftpFileRequestsTest, ReadErrorIsAFailureNotAnEnd) {
    WriteFile(Home("a.txt"), "abc");
    MakeDirs(Home("folder"));
    const CStdStr handle = OpenHandle("a.txt", SSH_FXF_READ);
    // A descriptor that cannot be read stands in for a failing disk.
    sftp_handle::sftphandle* entry = process_->GetHandleTable()->GetEntry(handle);
    ASSERT_NE(entry, nullptr);
    // The table entry owns its stream. The old one is closed here, and the one put in its place is
    // left for the table to close.
    std::fclose(entry->file);
    // On Linux a directory can be opened for reading as a stream, but reading from it fails. The
    // read therefore returns no bytes with the error flag set, which must not be taken for the end
    // of the file.
    entry->file = std::fopen(Home("folder").c_str(), "r");
    ASSERT_NE(entry->file, nullptr);
    const SftpReply reply = Read(handle, 0, 3);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_FAILURE));
    EXPECT_EQ(reply.message, "File a.txt read failed");
}

TEST_F(SftpFileRequestsTest, OpenFlagsDecideBetweenWritingInPlaceCreatingAndRefusing) {
    struct Row {
        const char* name;
        bool exists;
        uint32_t flags;
        uint64_t offset;
        std::string data;
        uint32_t open_status;  // SSH_FX_OK for a handle
        bool file_after;
        std::string content;
    };
    const uint32_t W = SSH_FXF_WRITE;
    const uint32_t R = SSH_FXF_READ;
    const uint32_t C = SSH_FXF_CREAT;
    const uint32_t T = SSH_FXF_TRUNC;
    const uint32_t X = SSH_FXF_EXCL;
    const uint32_t A = SSH_FXF_APPEND;
    // Each existing file starts as the ten digits. Writing "ab" at offset 4 replaces only 4 and 5,
    // while "XYZ" at offset 8 replaces two bytes and adds one. Append ignores the offset 0 it is
    // given and lands after the 9. Writing at offset 2 of a new file leaves two zero bytes in
    // front, and that expected string needs its explicit length because a zero byte would
    // otherwise end it.
    const Row rows[] = {
        {"write keeps the rest of the file", true, W | C, 4, "ab", SSH_FX_OK, true, "0123ab6789"},
        {"write without create on an existing file", true, W, 8, "XYZ", SSH_FX_OK, true,
         "01234567XYZ"},
        {"read and write in place", true, R | W, 0, "Q", SSH_FX_OK, true, "Q123456789"},
        {"truncate empties first", true, W | C | T, 0, "ab", SSH_FX_OK, true, "ab"},
        {"exclusive create of an existing name", true, W | C | X, 0, "ab", SSH_FX_FAILURE, true,
         "0123456789"},
        {"exclusive create of a new name", false, W | C | X, 0, "new", SSH_FX_OK, true, "new"},
        {"append lands at the end", true, A | W, 0, "zz", SSH_FX_OK, true, "0123456789zz"},
        {"append creates", false, A | C, 0, "xy", SSH_FX_OK, true, "xy"},
        {"write creates", false, W | C, 0, "xy", SSH_FX_OK, true, "xy"},
        {"read write create", false, R | W | C, 2, "xy", SSH_FX_OK, true, std::string("\0\0xy", 4)},
        {"write without create on a missing name", false, W, 0, "xy", SSH_FX_NO_SUCH_FILE, false,
         ""},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A separate file for each row keeps one row's bytes from affecting the next; the names
        // run from f0.txt upwards in table order.
        const std::string name = "f" + std::to_string(index++) + ".txt";
        if (row.exists) {
            WriteFile(Home(name), "0123456789");
        }
        const SftpReply opened = Open("/" + name, row.flags);
        if (row.open_status != SSH_FX_OK) {
            EXPECT_TRUE(opened.IsStatus(row.open_status)) << opened.message;
        } else {
            // Stops the test here, since the write and close below mean nothing without a handle.
            ASSERT_EQ(opened.type, SSH_FXP_HANDLE) << opened.message;
            EXPECT_TRUE(Write(opened.handle, row.offset, row.data).IsStatus(SSH_FX_OK));
            EXPECT_TRUE(Close(opened.handle).IsStatus(SSH_FX_OK));
        }
        // Checked for refused opens too: a failed open must neither create a missing file nor
        // remove an existing one.
        EXPECT_EQ(Exists(Home(name)), row.file_after);
        if (row.file_after) {
            EXPECT_EQ(ReadFile(Home(name)), row.content);
        }
    }
    // Row 4 left f4.txt in place, so a second exclusive create is refused again, this time to
    // check the text.
    EXPECT_EQ(Open("/f4.txt", W | C | X).message, "File already exists.");
}

TEST_F(SftpFileRequestsTest, TruncatingGivesTheOldSizeBackToTheQuota) {
    AddHomeUser("alice", 1000000);
    WriteFile(Home("q.bin"), std::string(5000, 'q'));
    // WriteFile puts bytes on disk without going through the quota, so the 5000 bytes are charged
    // by hand.
    ASSERT_TRUE(Users().CheckAddUserQuota("alice", 5000, true));
    const CStdStr handle = OpenHandle("q.bin", SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC);
    // The open alone gives the 5000 bytes back, before a single write arrives. The three bytes
    // written next are then all that is charged.
    EXPECT_EQ(UsedQuota("alice"), 0);
    EXPECT_TRUE(Write(handle, 0, "abc").IsStatus(SSH_FX_OK));
    Close(handle);
    EXPECT_EQ(UsedQuota("alice"), 3);
    // A new file gets the server's file permissions.
    EXPECT_EQ(Mode(Home("q.bin")), 0600u);
}

TEST_F(SftpFileRequestsTest, WritingInsideAFileChargesOnlyItsGrowth) {
    AddHomeUser("alice", 10 * 1024 * 1024);
    // These 300 KiB are on disk but not charged, so the used quota at the end is exactly what the
    // writes added.
    const std::string before(300 * 1024, 'o');
    WriteFile(Home("mid.bin"), before);
    const CStdStr handle = OpenHandle("mid.bin", SSH_FXF_WRITE);
    const std::string chunk(32 * 1024, 'm');
    // Eight chunks of 32 KiB starting at 10 KiB end at 266 KiB, still inside the file. They move
    // 256 KiB, enough for the quota to be charged while the upload runs, and that charge must come
    // to nothing.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(Write(handle, 10 * 1024 + i * chunk.size(), chunk).IsStatus(SSH_FX_OK));
    }
    // Past the end by 10 bytes.
    ASSERT_TRUE(Write(handle, before.size() - 5, "0123456789").IsStatus(SSH_FX_OK));
    Close(handle);
    // The last write starts 5 bytes before the end and is 10 long, so 5 bytes overwrite and 5 are
    // growth.
    EXPECT_EQ(UsedQuota("alice"), 5);
    EXPECT_EQ(Size(Home("mid.bin")), static_cast<int64_t>(before.size() + 5));
}

TEST_F(SftpFileRequestsTest, WritesFarPastFourGigabytesLandThere) {
    const CStdStr handle = OpenHandle("sparse.bin", SSH_FXF_WRITE | SSH_FXF_CREAT);
    // The offset needs more than 32 bits. Cut down to 32, it would become 1 GiB + 7, and the size
    // check below would notice.
    const uint64_t offset = (5ull << 30) + 7;
    ASSERT_TRUE(Write(handle, offset, "end").IsStatus(SSH_FX_OK));
    // The largest signed offset plus two bytes would overflow, so the write is refused. The size
    // checked after the close shows that it left the file alone.
    const SftpReply refused = Write(handle, 0x7FFFFFFFFFFFFFFFull, "xy");
    EXPECT_TRUE(refused.IsStatus(SSH_FX_FAILURE));
    Close(handle);
    EXPECT_EQ(Size(Home("sparse.bin")), static_cast<int64_t>(offset + 3));
    const CStdStr reader = OpenHandle("sparse.bin", SSH_FXF_READ);
    // Three bytes follow the offset, so the read stops at the end of the file with fewer than the
    // ten requested.
    EXPECT_EQ(Read(reader, offset, 10).data, "end");
    Close(reader);
}

TEST_F(SftpFileRequestsTest, ReadWriteOpenPassesBothChecks) {
    MakeDirs(Home("drop"));
    MakeDirs(Home("view"));
    WriteFile(Home("drop/d.txt"), "drop");
    WriteFile(Home("view/v.txt"), "view");
    // A read-write open has to pass the download check and the upload check. The drop folder fails
    // the first and the view folder the second, which is why the two refusals carry different
    // messages.
    AddUser("alice", {Folder(Home(), "", true, kAll),
                      Folder(Home("drop"), SUBDIR_PERMISSION_ALIAS, false, "WL"),
                      Folder(Home("view"), SUBDIR_PERMISSION_ALIAS, false, "RL")});
    const uint32_t both = SSH_FXF_READ | SSH_FXF_WRITE;
    SftpReply reply = Open("/drop/d.txt", both);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_PERMISSION_DENIED)) << reply.message;
    EXPECT_EQ(reply.message, "Cannot download file. No permission.");
    reply = Open("/view/v.txt", both);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_PERMISSION_DENIED)) << reply.message;
    EXPECT_EQ(reply.message, "Cannot STOR. No permission.");
    EXPECT_EQ(ReadFile(Home("drop/d.txt")), "drop");
    EXPECT_EQ(ReadFile(Home("view/v.txt")), "view");

    // A read handle takes no writes.
    const CStdStr reader = OpenHandle("/view/v.txt", SSH_FXF_READ);
    reply = Write(reader, 0, "XX");
    EXPECT_TRUE(reply.IsStatus(SSH_FX_PERMISSION_DENIED));
    Close(reader);
    EXPECT_EQ(ReadFile(Home("view/v.txt")), "view");

    // With both rights the one handle reads and writes.
    WriteFile(Home("both.txt"), "12345");
    const CStdStr handle = OpenHandle("/both.txt", both);
    EXPECT_EQ(Read(handle, 1, 2).data, "23");
    EXPECT_TRUE(Write(handle, 1, "xy").IsStatus(SSH_FX_OK));
    // Reads and writes share one stream here, and C streams need a seek or flush when the
    // direction changes. Reading, writing and reading again crosses that change both ways: "12345"
    // becomes "1xy45", and the last read must see it.
    EXPECT_EQ(Read(handle, 0, 10).data, "1xy45");
    Close(handle);
    // A handle opened for both directions and written through is announced as one upload.
    EXPECT_EQ(sink_.Raised(SSH_EVENT_FILE_UPLOADED), 1);
}

TEST_F(SftpFileRequestsTest, EveryOpenHasItsOwnEntryAndRefusedOpensKeepNone) {
    WriteFile(Home("a.txt"), "abc");
    const CStdStr first = OpenHandle("a.txt", SSH_FXF_READ);
    const CStdStr second = OpenHandle("a.txt", SSH_FXF_READ);
    // Both handles name the same file and differ only in the index in front, so closing one must
    // leave the other readable.
    EXPECT_NE(first, second);
    Close(first);
    EXPECT_EQ(Read(second, 0, 3).data, "abc");

    // More refused opens than the table has entries leave it as it was.
    for (int i = 0; i < sftp_handle::kEntries + 10; ++i) {
        ASSERT_TRUE(
            Open("missing" + std::to_string(i), SSH_FXF_READ).IsStatus(SSH_FX_NO_SUCH_FILE));
    }
    // Index 0 became free when the first handle was closed. Getting it again shows that entries
    // are reused from the lowest and that the refused opens kept none.
    EXPECT_EQ(OpenHandle("a.txt", SSH_FXF_READ), "0 a.txt");
    Close(second);
}

TEST_F(SftpFileRequestsTest, RefusedOpensAnswerWithTheirReasons) {
    WriteFile(Home("a.exe"), "x");
    WriteFile(Home("a.txt"), "x");
    CFileMask mask;
    // The mask is matched against the name, so b.exe is refused as an upload although no such file
    // exists yet.
    mask.Mask = "*.exe";
    Users().AddUserFileMask("alice", mask);
    struct Row {
        const char* name;
        const char* path;
        uint32_t flags;
        uint32_t status;
        const char* message;
    };
    const Row rows[] = {
        {"banned download", "a.exe", SSH_FXF_READ, SSH_FX_PERMISSION_DENIED,
         "This file is banned on server!"},
        {"banned upload", "b.exe", SSH_FXF_WRITE | SSH_FXF_CREAT, SSH_FX_PERMISSION_DENIED,
         "This file is banned on server!"},
        {"missing file", "none.txt", SSH_FXF_READ, SSH_FX_NO_SUCH_FILE, "File not found"},
        {"outside every directory", "/nowhere/x.txt", SSH_FXF_WRITE | SSH_FXF_CREAT,
         SSH_FX_NO_SUCH_FILE, "FileName Error"},
        {"a directory", "/", SSH_FXF_READ, SSH_FX_NO_SUCH_FILE, "File not found"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const SftpReply reply = Open(row.path, row.flags);
        EXPECT_TRUE(reply.IsStatus(row.status)) << reply.code << " " << reply.message;
        EXPECT_EQ(reply.message, row.message);
    }
    // One event for the banned download and one for the banned upload; the other refusals raise
    // none.
    EXPECT_EQ(sink_.Raised(SSH_EVENT_FILE_BANNED), 2);

    sink_.Refuse(SSH_EVENT_BEFORE_FILE_DOWNLOADED);
    SftpReply reply = Open("a.txt", SSH_FXF_READ);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_FAILURE));
    EXPECT_EQ(reply.message, "Can't access file.");

    CUser limited;
    Users().GetUserCopy("alice", limited, false);
    limited.EnableDownloadLimit = true;
    limited.MaxLimitDownloadLimit = 10;
    // The current count already equals the maximum of 10, so the very next download is one too
    // many. The edited copy takes effect only when it is put back with AddUser.
    limited.CurLimitDownloadLimit = 10;
    Users().AddUser(limited);
    reply = Open("a.txt", SSH_FXF_READ);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_PERMISSION_DENIED));
    EXPECT_EQ(reply.message, "Maximum download exceeded.Transfer aborted.");
}

TEST_F(SftpFileRequestsTest, ALinkPutInTheFilesPlaceAfterTheCheckIsNotFollowed) {
    struct Row {
        const char* name;
        uint32_t flags;
        int event;
    };
    // The write row also truncates, so following the link would empty the outside file even though
    // no write request is sent.
    const Row rows[] = {
        {"write", SSH_FXF_WRITE | SSH_FXF_TRUNC, SSH_EVENT_BEFORE_FILE_UPLOADED},
        {"read", SSH_FXF_READ, SSH_EVENT_BEFORE_FILE_DOWNLOADED},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each round must begin with a plain file. The unlink that ends the round removes the
        // link, or this write would go through it into the outside file.
        WriteFile(Home("victim.txt"), "mine");
        // The name was a plain file when it was checked; a link takes its place before the open.
        sink_.Meanwhile(row.event, [this] {
            ::unlink(Home("victim.txt").c_str());
            Symlink(Outside("secret.txt"), Home("victim.txt"));
        });
        const SftpReply reply = Open("victim.txt", row.flags);
        // Any refusal will do, so the exact status is left open; what counts is that no handle is
        // given out and the outside file keeps its content.
        EXPECT_NE(reply.type, SSH_FXP_HANDLE) << reply.code << " " << reply.message;
        EXPECT_EQ(ReadFile(Outside("secret.txt")), "secret");
        ::unlink(Home("victim.txt").c_str());
    }
}

TEST_F(SftpFileRequestsTest, UploadIsExclusiveAcrossSessions) {
    WriteFile(Home("shared.bin"), "original");
    // Opened without truncating and never written to, so the file must still hold its first
    // content after the close.
    const CStdStr handle = OpenHandle("shared.bin", SSH_FXF_WRITE);
    ASSERT_FALSE(handle.empty());

    const long other_id = Register("alice");
    {
        // The inner scope ends this second session before its connection is removed from the
        // registry below.
        ssh_sftp_process other;
        other.Init("alice", kDomain, other_id);
        CStdStr out;
        // The init request comes first, as the SFTP protocol demands of a client before any other
        // request.
        other.Process(SftpInit(), out);
        // An upload shuts out readers as well as writers, so both kinds of open must fail while
        // the first handle is held.
        for (const uint32_t flags : {uint32_t{SSH_FXF_WRITE}, uint32_t{SSH_FXF_READ}}) {
            SCOPED_TRACE(flags);
            // Emptied so that parsing from position 0 finds the reply to this request and not an
            // earlier one.
            out.clear();
            other.Process(SftpRequest(SSH_FXP_OPEN, 9,
                                      SftpString("shared.bin") + SftpU32(flags) + SftpU32(0)),
                          out);
            uint32_t position = 0;
            const SftpReply reply = ParseSftpReply(out, position);
            EXPECT_TRUE(reply.IsStatus(SSH_FX_FAILURE)) << reply.message;
        }
    }
    Connections().DelConnection(other_id);
    Close(handle);
    EXPECT_EQ(ReadFile(Home("shared.bin")), "original");
    // Once closed, others may open it again.
    const CStdStr again = OpenHandle("shared.bin", SSH_FXF_READ);
    Close(again);
}

TEST_F(SftpFileRequestsTest, WritesWithoutAnOpenFileFailAndCreateNothing) {
    MakeDirs(Home("dir"));
    struct Row {
        const char* name;
        CStdStr handle;
    };
    const CStdStr directory = Ask(SftpRequest(SSH_FXP_OPENDIR, 1, SftpString("/dir"))).handle;
    // The first text is well formed but names an entry that was never opened; the last belongs to
    // a real entry that has no file behind it.
    const Row rows[] = {
        {"unknown handle", "7 /new.txt"},
        {"no handle at all", ""},
        {"directory handle", directory},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(Write(row.handle, 0, "data").IsStatus(SSH_FX_FAILURE));
        // Only the reply type is compared, because the status differs: a handle without an open
        // entry reads as end of file, an open directory handle as a failure.
        EXPECT_TRUE(Read(row.handle, 0, 4).type == SSH_FXP_STATUS);
    }
    EXPECT_FALSE(Exists(Home("new.txt")));
    EXPECT_TRUE(Read(directory, 0, 4).IsStatus(SSH_FX_FAILURE));
}

TEST_F(SftpFileRequestsTest, QuotaRefusalStopsTheUploadOnce) {
    // The limit lies between the two charging points: 4 chunks are 131072 bytes and fit, 8 chunks
    // are 262144 and do not.
    AddHomeUser("alice", 150000);
    const CStdStr handle = OpenHandle("up.bin", SSH_FXF_WRITE | SSH_FXF_CREAT);
    const std::string chunk(32 * 1024, 'u');
    int refused_at = -1;
    for (int i = 0; i < 8 && refused_at < 0; ++i) {
        const SftpReply reply = Write(handle, i * chunk.size(), chunk);
        if (reply.code != SSH_FX_OK) {
            EXPECT_TRUE(reply.IsStatus(SSH_FX_PERMISSION_DENIED));
            EXPECT_EQ(reply.message, "Maximum quota exceeded.Transfer aborted.");
            refused_at = i;
        }
    }
    // The quota is charged whenever more than 100 KiB have moved: at the fourth write, which
    // passes, and at the eighth, which does not.
    EXPECT_EQ(refused_at, 7);
    EXPECT_EQ(sink_.Raised(SSH_EVENT_QUOTA_EXCEEDED), 1);
    // The refusal sticks to the handle: even a single byte at offset 0 is turned down, and the
    // event is not raised a second time.
    EXPECT_TRUE(Write(handle, 0, "x").IsStatus(SSH_FX_PERMISSION_DENIED));
    EXPECT_EQ(sink_.Raised(SSH_EVENT_QUOTA_EXCEEDED), 1);
    Close(handle);
    EXPECT_EQ(Size(Home("up.bin")), static_cast<int64_t>(7 * chunk.size()));
    // What reached the disk is charged; the refused write adds nothing.
    EXPECT_EQ(UsedQuota("alice"), static_cast<int64_t>(7 * chunk.size()));
}

TEST_F(SftpFileRequestsTest, ClosedUploadIsCountedAnnouncedAndVerified) {
    const CUser before = Copy("alice");
    const CStdStr handle = OpenHandle("done.bin", SSH_FXF_WRITE | SSH_FXF_CREAT);
    EXPECT_TRUE(Write(handle, 0, "payload").IsStatus(SSH_FX_OK));
    Close(handle);
    const CUser user = Copy("alice");
    EXPECT_EQ(user.FileUpload - before.FileUpload, 1);
    EXPECT_EQ(user.FailedUpload - before.FailedUpload, 0);
    EXPECT_EQ(user.TotalReceivedBytes - before.TotalReceivedBytes, 7);
    EXPECT_EQ(sink_.Raised(SSH_EVENT_FILE_UPLOADED), 1);
    ASSERT_EQ(verifier_.checked.size(), 1u);
    // The verifier gets the path on the local disk, not the name the client used.
    EXPECT_EQ(verifier_.checked[0], Home("done.bin"));
    EXPECT_NE(DomainLogText().find("File received successful, transferred 7 Bytes"),
              std::string::npos);
}

TEST_F(SftpFileRequestsTest, TransfersCutOffBySessionEndCountAsFailed) {
    AddHomeUser("alice", 1000000);
    const CUser before = Copy("alice");
    const CStdStr handle = OpenHandle("cut.bin", SSH_FXF_WRITE | SSH_FXF_CREAT);
    EXPECT_TRUE(Write(handle, 0, std::string(1000, 'c')).IsStatus(SSH_FX_OK));
    WriteFile(Home("r.txt"), "read");
    const CStdStr reader = OpenHandle("r.txt", SSH_FXF_READ);
    EXPECT_EQ(Read(reader, 0, 4).data, "read");
    // Destroying the process ends the session with both handles still open, so no close request
    // marks either transfer as complete.
    process_.reset();

    const CUser user = Copy("alice");
    EXPECT_EQ(user.FileUpload - before.FileUpload, 0);
    EXPECT_EQ(user.FailedUpload - before.FailedUpload, 1);
    EXPECT_EQ(user.TotalReceivedBytes - before.TotalReceivedBytes, 1000);
    // The reader had received all four bytes of its file; without a close it still counts as
    // failed.
    EXPECT_EQ(user.FailedDownload - before.FailedDownload, 1);
    EXPECT_EQ(sink_.Raised(SSH_EVENT_FILE_UPLOADED), 0);
    EXPECT_EQ(sink_.Raised(SSH_EVENT_FILE_DOWNLOADED), 0);
    EXPECT_TRUE(verifier_.checked.empty());
    // What reached the disk occupies the quota all the same.
    EXPECT_EQ(UsedQuota("alice"), 1000);
    EXPECT_EQ(ReadFile(Home("cut.bin")).size(), 1000u);
}

// A write the disk refuses leaves an incomplete file: closing it is no completed upload.
TEST_F(SftpFileRequestsTest, FailedWriteMakesTheClosedUploadAFailure) {
    AddHomeUser("alice", 1000000);
    const CUser before = Copy("alice");
    const CStdStr handle = OpenHandle("full.bin", SSH_FXF_WRITE | SSH_FXF_CREAT);
    EXPECT_TRUE(Write(handle, 0, std::string(1000, 'f')).IsStatus(SSH_FX_OK));
    struct sigaction ignore {};
    struct sigaction old {};
    // Writing past the file size limit raises SIGXFSZ, whose default action would end the test
    // program. With the signal ignored, the write returns an error instead.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    rlimit limited = saved;
    // The second write covers bytes 1000 to 1999, so 500 of its 1000 bytes fit under this limit.
    // Only the soft limit is lowered, so it can be raised again without special rights.
    limited.rlim_cur = 1500;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    // The result is stored and checked later, because limit and signal setting apply to the whole
    // process and must be restored before the test goes on to write anything else.
    const bool refused = Write(handle, 1000, std::string(1000, 'f')).IsStatus(SSH_FX_FAILURE);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_TRUE(refused);
    Close(handle);

    const CUser user = Copy("alice");
    EXPECT_EQ(user.FileUpload - before.FileUpload, 0);
    EXPECT_EQ(user.FailedUpload - before.FailedUpload, 1);
    EXPECT_EQ(sink_.Raised(SSH_EVENT_FILE_UPLOADED), 0);
    EXPECT_TRUE(verifier_.checked.empty());
    const std::string log = DomainLogText();
    EXPECT_EQ(log.find("File received successful"), std::string::npos) << log;
    // The short write's bytes reached the disk: they are counted and charged.
    EXPECT_NE(log.find("File receive failed, transferred 1500 Bytes"), std::string::npos) << log;
    EXPECT_EQ(Size(Home("full.bin")), 1500);
    EXPECT_EQ(UsedQuota("alice"), 1500);
}

TEST_F(SftpFileRequestsTest, DownloadIsHeldToTheSpeedLimit) {
    CUser user = Copy("alice");
    // At 256 KiB a second the 768 KiB below take about three seconds; the bounds of 2.5 and 6
    // seconds leave room for a first burst and for a slow machine. The limit is set before the
    // file is opened.
    user.MaxDownloadSpeedPerSession = 256;
    Users().AddUser(user);
    WriteFile(Home("slow.bin"), std::string(768 * 1024, 's'));
    const CStdStr handle = OpenHandle("slow.bin", SSH_FXF_READ);
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t offset = 0; offset < 768 * 1024; offset += 32 * 1024) {
        // The limit may only delay a reply, never shorten it, so each read still has to bring its
        // full 32 KiB.
        ASSERT_EQ(Read(handle, offset, 32 * 1024).data.size(), 32u * 1024);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    Close(handle);
    EXPECT_GE(elapsed, std::chrono::milliseconds(2500));
    EXPECT_LE(elapsed, std::chrono::seconds(6));
}

}  // namespace
