/*
 * Calls the upload handler directly, without a socket: a recording service supplies the blocks and
 * collects the replies, and the tests then look at the file, the counters and the quota. The order
 * is the one a data session keeps: optionally InitZLib, then OnTransferBegin, OnTransfered for
 * each block and OnTransferEnd or OnTransferError. A refused begin returns -1 and leaves the rest
 * out. The verifier is a global pointer, so it has to be cleared after a test.
 */
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/md5_sum.h"
#include "ftp/ftp_upload_handler.h"
#include "handler_fixture.h"
#include "vfs/upload_verifier.h"

namespace {

// The uploads handed to verification, answered with a fixed result box.
class BoxVerifier : public IUploadVerifier {
public:
    bool CheckUpload(const CStdStr& /*domain*/, const CStdStr& local_path,
                     CStdStr& result_text) override {
        // Recorded before the answer is given, so a test can tell an upload that was not checked
        // from one checked without a result.
        checked.push_back(local_path);
        result_text = box;
        // An empty box answers false, as if there were no result to report.
        return !box.empty();
    }
    std::vector<std::string> checked;
    std::string box;
};

class UploadHandlerTest : public HandlerTest {
protected:
    void TearDown() override {
        // The tests register verifiers that live on their own stack. Those are gone by now, so the
        // global pointer must not survive into the next test.
        g_SetUploadVerifier(nullptr);
        HandlerTest::TearDown();
    }

    // Begins an upload, delivers the blocks and ends it as a clean close of the data socket
    // would; the replies of the end.
    std::vector<std::string> Upload(FTP_FILE_RECEIVE_Event_Hander& handler,
                                    const std::vector<std::string>& blocks) {
        for (const std::string& block : blocks) {
            service_->SetData(block);
            // A return of -1 means that the handler has already ended the upload and replied.
            // OnTransferEnd is skipped then, so the replies returned are those of the failure.
            if (handler.OnTransfered() == -1) {
                return Replies();
            }
        }
        handler.OnTransferEnd();
        return Replies();
    }
};

TEST_F(UploadHandlerTest, StoresFromTheOffset) {
    struct Row {
        const char* name;
        const char* existing;  // null: no file
        int64_t offset;
        std::string stored;
        int received_files;
        int64_t quota_change;
    };
    // The quota changes by what is cut from the old file; the 8 new bytes do not show here.
    // Overwriting 10 bytes gives -10, and restarting at 4 drops 10 - 4 = 6, so -6. Only uploads
    // from offset 0 count as a received file.
    const Row rows[] = {
        {"new file", nullptr, 0, "new data", 1, 0},
        {"overwrite", "0123456789", 0, "new data", 1, -10},
        {"resume at the size", "0123456789", 10, "0123456789new data", 0, 0},
        {"restart inside the file keeps what lies before", "0123456789", 4, "0123new data", 0, -6},
        {"existing empty file", "", 0, "new data", 1, 0},
    };
    CUser user = Copy();
    user.EnableQuota = true;
    user.MaxQuota = 1024 * 1024;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink(Home("up.bin").c_str());
        if (row.existing) {
            WriteFile(Home("up.bin"), row.existing);
        }
        // Set again for each row, so that there is usage to take the dropped bytes from and no row
        // starts from what the last one left.
        user.CurrentQuota = 1000;
        Users().AddUser(user);
        const CUser before = Copy();
        const int64_t quota_before = UsedQuota("carol");
        NewService();
        {
            FTP_FILE_RECEIVE_Event_Hander handler(&NewService());
            ASSERT_EQ(handler.OnTransferBegin(Home("up.bin"), row.offset, 0), 0);
            EXPECT_EQ(Replies(), std::vector<std::string>{
                                     "150 Opening BINARY mode data connection for file transfer."});
            EXPECT_EQ(service_->begins, 1);
            // The upload is booked as failed as soon as it begins and taken back at a good end,
            // where the count must equal the old one again. An upload that never ends properly
            // thus stays counted as failed.
            EXPECT_EQ(Copy().FailedUpload - before.FailedUpload, 1);
            const std::vector<std::string> end = Upload(handler, {"new ", "data"});
            ASSERT_FALSE(end.empty());
            // rfind with position 0 looks at the start of the string only, so this tests for a
            // final line beginning with "226 ", whatever text follows.
            EXPECT_EQ(end.back().rfind("226 ", 0), 0u);
            EXPECT_FALSE(handler.TransferFailed());
        }
        // Read after the block above has destroyed the handler, so the file is no longer open for
        // writing.
        EXPECT_EQ(ReadFile(Home("up.bin")), row.stored);
        EXPECT_EQ(Mode(Home("up.bin")), 0600u);
        const CUser after = Copy();
        EXPECT_EQ(after.FileUpload - before.FileUpload, row.received_files);
        EXPECT_EQ(after.FailedUpload, before.FailedUpload);
        EXPECT_EQ(UsedQuota("carol") - quota_before, row.quota_change);
    }
}

TEST_F(UploadHandlerTest, RestartOffsetBeyondTheFileIsRefused) {
    struct Row {
        const char* name;
        const char* existing;
        int64_t offset;
    };
    // The size itself, 10, is a valid offset for resuming, so 11 is the first one refused. Without
    // a file the size is 0, and 5 is already beyond it.
    const Row rows[] = {{"beyond the size", "0123456789", 11},
                        {"no file to resume", nullptr, 5},
                        {"negative", "0123456789", -1}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ::unlink(Home("up.bin").c_str());
        if (row.existing) {
            WriteFile(Home("up.bin"), row.existing);
        }
        const CUser before = Copy();
        FTP_FILE_RECEIVE_Event_Hander handler(&NewService());
        EXPECT_EQ(handler.OnTransferBegin(Home("up.bin"), row.offset, 0), -1);
        EXPECT_EQ(Replies(),
                  std::vector<std::string>{"554 Restart offset is beyond the end of the file."});
        // A refusal must neither create a file nor shorten the one that exists.
        EXPECT_EQ(Exists(Home("up.bin")), row.existing != nullptr);
        if (row.existing) {
            EXPECT_EQ(ReadFile(Home("up.bin")), row.existing);
        }
        // Unlike an upload that breaks off later, one refused at its beginning is not counted as
        // failed.
        EXPECT_EQ(Copy().FailedUpload, before.FailedUpload);
    }
}

TEST_F(UploadHandlerTest, AsciiModeIsNamedAndBytesStayAsSent) {
    FTP_FILE_RECEIVE_Event_Hander handler(&NewService());
    // The last argument picks the mode: 1 is announced as ASCII and 0 as BINARY. It has no effect
    // on the bytes, so the mixed line ends below must come back unchanged.
    ASSERT_EQ(handler.OnTransferBegin(Home("a.txt"), 0, 1), 0);
    EXPECT_EQ(Replies(), std::vector<std::string>{
                             "150 Opening ASCII mode data connection for file transfer."});
    Upload(handler, {"line\r\nline\n"});
    EXPECT_EQ(ReadFile(Home("a.txt")), "line\r\nline\n");
}

TEST_F(UploadHandlerTest, RefusalsBeforeTheTransfer) {
    CUser full;
    full.UserName = "full";
    full.Folder = {Folder(Home(), "", true, kAll)};
    full.EnableQuota = true;
    full.MaxQuota = 10;
    // 10 of 10 bytes are used, so not even an empty upload may begin. The user never logs in; the
    // service is simply made with that name.
    full.CurrentQuota = 10;
    Users().AddUser(full);
    {
        SCOPED_TRACE("quota used up");
        RecordingDataService service(&control_, "full", parser_->GetConnectionId());
        FTP_FILE_RECEIVE_Event_Hander handler(&service);
        EXPECT_EQ(handler.OnTransferBegin(Home("q.bin"), 0, 0), -1);
        EXPECT_EQ(Replies(),
                  std::vector<std::string>{"426 Maximum quota exceeded.Transfer aborted."});
        EXPECT_FALSE(Exists(Home("q.bin")));
    }
    {
        SCOPED_TRACE("directory");
        MakeDirs(Home("dir"));
        FTP_FILE_RECEIVE_Event_Hander handler(&NewService());
        EXPECT_EQ(handler.OnTransferBegin(Home("dir"), 0, 0), -1);
        EXPECT_EQ(Replies(), std::vector<std::string>{"550 Can't access file."});
    }
}

TEST_F(UploadHandlerTest, ALinkPutInTheFilesPlaceAfterTheCheckIsNotFollowed) {
    // STOR mapped the name while it was free; a link made there before the data connection
    // opened the file must not carry the upload to where it points.
    SetOption(DomainOption::Enable_Symbolic_Link, 0);
    WriteFile(Home("target.txt"), "kept");
    // The link exists before the handler opens the file and no STOR is sent, so the handler alone
    // has to notice it.
    boost::filesystem::create_symlink(Home("target.txt"), Home("planted.bin"));
    FTP_FILE_RECEIVE_Event_Hander handler(&NewService());
    EXPECT_EQ(handler.OnTransferBegin(Home("planted.bin"), 0, 0), -1);
    EXPECT_EQ(Replies(), std::vector<std::string>{"550 Can't access file."});
    EXPECT_EQ(ReadFile(Home("target.txt")), "kept");
}

TEST_F(UploadHandlerTest, CompressedUploads) {
    const std::string content = Pattern(100000);
    const std::string compressed = Deflate(content);
    struct Row {
        const char* name;
        std::vector<std::string> blocks;
        bool stored;
        const char* failure;
    };
    const std::string corrupt = "this was never compressed";
    // The second row cuts after 7 and after 7 + 5000 bytes, so a stream has to survive being split
    // at odd places. substr throws when its start lies past the end, so the compressed content
    // must stay at least 5007 bytes long.
    const Row rows[] = {
        {"one block", {compressed}, true, nullptr},
        {"small blocks",
         {compressed.substr(0, 7), compressed.substr(7, 5000), compressed.substr(5007)},
         true,
         nullptr},
        {"corrupt data", {corrupt}, false, "451 Transfer aborted: the compressed data is corrupt."},
        {"stream cut off",
         {compressed.substr(0, compressed.size() / 2)},
         false,
         "451 Transfer aborted: the compressed data is incomplete."},
        {"bytes after the stream's end in its last block",
         {compressed + "trailing"},
         false,
         "451 Transfer aborted: data follows the end of the compressed stream."},
        {"a second stream in a later block",
         {compressed, Deflate("more")},
         false,
         "451 Transfer aborted: data follows the end of the compressed stream."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NewService();
        const CUser before = Copy();
        FTP_FILE_RECEIVE_Event_Hander handler(&NewService());
        // Comes before OnTransferBegin, so the handler already knows that the blocks are
        // compressed when the first one arrives.
        ASSERT_TRUE(handler.InitZLib(0));
        ASSERT_EQ(handler.OnTransferBegin(Home("z.bin"), 0, 0), 0);
        // Drops the 150 line, so that a failing row can compare its whole reply with one line.
        Replies();
        const std::vector<std::string> end = Upload(handler, row.blocks);
        ASSERT_FALSE(end.empty());
        if (row.stored) {
            EXPECT_EQ(end.back().rfind("226 ", 0), 0u);
            EXPECT_EQ(ReadFile(Home("z.bin")), content);
        } else {
            EXPECT_EQ(end, std::vector<std::string>{row.failure});
            EXPECT_TRUE(handler.TransferFailed());
            // Stays at one above the old value, because a failed upload never takes back the mark
            // set at its beginning.
            EXPECT_EQ(Copy().FailedUpload - before.FailedUpload, 1);
            EXPECT_EQ(Copy().FileUpload, before.FileUpload);
            // The end that may still follow from the data connection changes nothing.
            handler.OnTransferEnd();
            EXPECT_TRUE(Replies().empty());
        }
    }
}

TEST_F(UploadHandlerTest, AFailedWriteEndsTheUpload) {
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // A write past the file size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored the write fails with an error instead, and that is the case tested here.
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    // Lowers the soft limit and leaves the hard one alone, so that the old value can be restored
    // without special rights.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<std::string> end;
    bool failed = false;
    {
        FTP_FILE_RECEIVE_Event_Hander handler(&NewService());
        // A plain if instead of an ASSERT: an early return would leave the whole test process with
        // the small limit and the ignored signal. For the same reason the results are kept and
        // checked after both have been restored.
        if (handler.OnTransferBegin(Home("big.bin"), 0, 0) == 0) {
            Replies();
            // The limit of 1000 bytes lies inside the first block of 5000, so the file cannot take
            // even that one.
            end = Upload(handler, {Pattern(5000), Pattern(5000)});
            failed = handler.TransferFailed();
        }
    }
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(failed);
    EXPECT_EQ(end,
              std::vector<std::string>{"451 Transfer aborted: the file could not be written."});
}

TEST_F(UploadHandlerTest, FullDiskRepliesWith452) {
    struct Row {
        const char* name;
        int error_number;
        const char* reply;
    };
    const Row rows[] = {
        {"no space", ENOSPC, "452 Insufficient storage space; transfer aborted."},
        {"quota of the file system", EDQUOT, "452 Insufficient storage space; transfer aborted."},
        {"input/output error", EIO, "451 Transfer aborted: the file could not be written."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The mapping from error number to reply is called by itself, so the test does not need a
        // disk that is really full.
        EXPECT_EQ(FTP_FILE_RECEIVE_Event_Hander::WriteFailureReply(row.error_number), row.reply);
    }
}

TEST_F(UploadHandlerTest, AFailedUploadCountsAsFailedAndIsNotVerified) {
    BoxVerifier verifier;
    g_SetUploadVerifier(&verifier);
    // Checking is switched on, so an empty list below comes from the failure and not from the
    // option.
    SetOption(DomainOption::Enable_SFV_Check, 1);
    const CUser before = Copy();
    FTP_FILE_RECEIVE_Event_Hander handler(&NewService());
    ASSERT_EQ(handler.OnTransferBegin(Home("f.bin"), 0, 0), 0);
    Replies();
    service_->SetData("part");
    handler.OnTransfered();
    handler.OnTransferError();
    EXPECT_EQ(Replies(), std::vector<std::string>{"426 Data connection closed"});
    // An end that comes after the error must neither send a second reply nor turn the failure into
    // a success.
    handler.OnTransferEnd();
    EXPECT_TRUE(Replies().empty());
    EXPECT_TRUE(handler.TransferFailed());
    EXPECT_TRUE(verifier.checked.empty());
    EXPECT_EQ(Copy().FailedUpload - before.FailedUpload, 1);
    EXPECT_EQ(Copy().FileUpload, before.FileUpload);
    // What arrived before the error stays on disk, so a client can resume from there.
    EXPECT_EQ(ReadFile(Home("f.bin")), "part");
}

TEST_F(UploadHandlerTest, VerificationLinesFollowTheDomainSwitch) {
    BoxVerifier verifier;
    verifier.box = "+--+\r\n|ok|\r\n";
    g_SetUploadVerifier(&verifier);
    SetOption(DomainOption::Enable_SFV_Check, 1);
    for (int send_result : {1, 0}) {
        SCOPED_TRACE(send_result);
        SetOption(DomainOption::SFV_Check_Send_Result, send_result);
        FTP_FILE_RECEIVE_Event_Hander handler(&NewService());
        ASSERT_EQ(handler.OnTransferBegin(Home("v.bin"), 0, 0), 0);
        Replies();
        std::vector<std::string> end = Upload(handler, {"data"});
        ASSERT_FALSE(end.empty());
        EXPECT_EQ(end.back().rfind("226 ", 0), 0u);
        // Takes off the closing 226 line, which comes in both cases, and leaves just the lines
        // about the check.
        end.pop_back();
        if (send_result == 1) {
            // The box "+--+\r\n|ok|\r\n" appears split at its carriage returns, so each line feed
            // stands at the head of the following entry and the last one stands alone.
            EXPECT_EQ(end, (std::vector<std::string>{"226-SFV Check Start.", "+--+", "\n|ok|", "\n",
                                                     "226-SFV Check End"}));
        } else {
            EXPECT_TRUE(end.empty());
        }
    }
    // The file is listed twice, once per pass: the option decides whether the result is sent, not
    // whether the upload is checked.
    EXPECT_EQ(verifier.checked, (std::vector<std::string>{Home("v.bin"), Home("v.bin")}));
}

TEST_F(UploadHandlerTest, OverwriteDropsTheWebLinkAndSetsThePermissions) {
    SetServerOption(GlobalOption::DefaultFilePerm, CStdStr("0644"));
    WriteFile(Home("l.bin"), "old");
    CStdStr link_id;
    {
        CMultiBase<CUserFileManager>::PTR files(CMultiBase<CUserFileManager>::getinstance(kDomain));
        link_id = files->GetLinkId("carol", Home("l.bin"));
    }
    const std::string link_file = (install_dir_ / "Data" / "_WEBLINK" / link_id.c_str()).string();
    // The pass that keeps the link runs first. The link file is written again and the recorded
    // deletions are cleared in each pass, so neither depends on what the other left.
    for (int keep : {1, 0}) {
        SCOPED_TRACE(keep);
        SetOption(DomainOption::Keep_Old_Weblink, keep);
        WriteFile(link_file, "link");
        rows_.deleted.clear();
        FTP_FILE_RECEIVE_Event_Hander handler(&NewService());
        ASSERT_EQ(handler.OnTransferBegin(Home("l.bin"), 0, 0), 0);
        Upload(handler, {"new"});
        EXPECT_EQ(Exists(link_file), keep == 1);
        // The stored row for the link has to go together with its file: one deletion when the link
        // is dropped, none when it is kept.
        EXPECT_EQ(rows_.deleted.size(), keep == 1 ? 0u : 1u);
        EXPECT_EQ(Mode(Home("l.bin")), 0644u);
    }
    // Looks at the deletion recorded by the last pass, the one with the option at 0.
    EXPECT_EQ(rows_.deleted.front().first, link_id);
    EXPECT_FALSE(rows_.deleted.front().second);
}

TEST_F(UploadHandlerTest, QuotaLineAndCountsAtTheEnd) {
    CUser user = Copy();
    user.EnableQuota = true;
    user.MaxQuota = 10 * 1024 * 1024;
    Users().AddUser(user);
    FTP_FILE_RECEIVE_Event_Hander handler(&NewService());
    ASSERT_EQ(handler.OnTransferBegin(Home("q.bin"), 0, 0), 0);
    Replies();
    const std::vector<std::string> end = Upload(handler, {"abc"});
    // One line about the quota and the closing 226. The limit of 10 * 1024 * 1024 bytes is shown
    // as 10240 KB; the amount used is left open by comparing just the beginning of the line.
    ASSERT_EQ(end.size(), 2u);
    EXPECT_EQ(end[0].rfind("226-Maximum disk quota limited to 10240 KB, already used ", 0), 0u);
}

}  // namespace
