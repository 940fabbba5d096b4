/*
 * Drives the sending handler directly, without a RETR command, and records what it hands to the
 * data service. OnTransferBegin checks the file, answers 150 and supplies the first chunk; Carry
 * moves the rest; OnTransferEnd or OnTransferError then closes the transfer. The tests follow the
 * replies, the bytes sent and the user's download counters through these steps. The counters live
 * in the user's record and outlast a handler, so the tests compare them with a copy taken
 * beforehand. The last test sets a download against an upload of the same file.
 */
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ftp/ftp_download_handler.h"
#include "ftp/ftp_upload_handler.h"
#include "handler_fixture.h"

namespace {

class DownloadHandlerTest : public HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        CUser user;
        user.UserName = "carol";
        user.Folder = {Folder(Home(), "", true, kAll)};
        // With the ratio on, a finished transfer answers with an extra ratio line, and the credit
        // of a running download shows up in PendingDownloadFiles.
        user.EnableRatio = true;
        user.RatioCountMethod = 0;
        user.CurrentCredit = 5;
        Users().AddUser(user);
    }
};

TEST_F(DownloadHandlerTest, SendsTheFileFromTheOffsetPlainAndCompressed) {
    struct Row {
        const char* name;
        size_t size;
        int64_t offset;
        bool zlib;
    };
    // An offset equal to the size is valid and sends nothing. A plain first chunk holds at most
    // 4096 bytes, so the 10000-byte file cannot go out in one piece.
    const Row rows[] = {
        {"whole file in many chunks", 10000, 0, false},
        {"restart offset", 1000, 100, false},
        {"offset at the end", 1000, 1000, false},
        {"empty file", 0, 0, false},
        {"compressed, many chunks", 50000, 0, true},
        {"compressed from an offset", 1000, 100, true},
        {"compressed empty file", 0, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        NewService();
        const std::string content = Pattern(row.size);
        WriteFile(Home("f.bin"), content);
        const CUser before = Copy();
        // The service is new for each row, so its chunks hold the bytes of this transfer alone.
        FTP_FILE_SEDN_Event_Hander handler(&NewService());
        if (row.zlib) {
            // Compression has to be set up before the transfer begins, because OnTransferBegin
            // already produces the first chunk.
            ASSERT_TRUE(handler.InitZLib(6));
        }
        ASSERT_EQ(handler.OnTransferBegin(Home("f.bin"), row.offset, 0), 1);
        // Only the part after the offset is sent, and the 150 reply announces that length
        // uncompressed: 1000 bytes from offset 100 give 900, for the compressed row too.
        const std::string expected = content.substr(static_cast<size_t>(row.offset));
        EXPECT_EQ(Replies(), std::vector<std::string>{
                                 "150 Data connection accepted; transfer starting for  f.bin (" +
                                 std::to_string(expected.size()) + " Bytes)."});
        // The first chunk is there before Carry runs, even for an empty file. It alone carries the
        // first flag, as the loop below checks for the others.
        ASSERT_FALSE(service_->chunks.empty());
        EXPECT_TRUE(service_->chunks.front().first);
        ASSERT_TRUE(Carry(handler));
        for (size_t i = 1; i < service_->chunks.size(); ++i) {
            EXPECT_FALSE(service_->chunks[i].first);
        }
        if (row.zlib) {
            EXPECT_EQ(Inflate(service_->Sent()), expected);
            // For a compressed transfer the data length counts the bytes on the wire, not the
            // bytes of the file.
            EXPECT_EQ(service_->DataLength(), static_cast<int64_t>(service_->Sent().size()));
        } else {
            EXPECT_EQ(service_->Sent(), expected);
            EXPECT_LE(service_->chunks.front().bytes.size(), 4096u);
        }
        // The file stays pending after its last byte has gone out; only OnTransferEnd turns it
        // into a finished download.
        EXPECT_EQ(Copy().PendingDownloadFiles, 1);
        handler.OnTransferEnd();
        const std::vector<std::string> end = Replies();
        ASSERT_EQ(end.size(), 2u);
        // rfind with position 0 tests for a prefix. The dash marks a reply that goes on, the blank
        // its last line.
        EXPECT_EQ(end[0].rfind("226-Using U/D Ratio", 0), 0u);
        EXPECT_EQ(end[1].rfind("226 ", 0), 0u);
        const CUser after = Copy();
        // The rows share one user whose totals keep growing, hence the difference and not a fixed
        // number.
        EXPECT_EQ(after.FileDownload - before.FileDownload, 1);
        EXPECT_EQ(after.FailedDownload, before.FailedDownload);
        EXPECT_EQ(after.PendingDownloadFiles, 0);
        EXPECT_FALSE(handler.TransferFailed());
    }
}

TEST_F(DownloadHandlerTest, RefusalsBeforeTheTransfer) {
    WriteFile(Home("f.bin"), "0123456789");
    MakeDirs(Home("dir"));
    struct Row {
        const char* name;
        std::string path;
        int64_t offset;
        bool refuse_event;
        const char* reply;
    };
    // The file holds 10 bytes, so 11 is the first offset refused; 10 would still be its end. Both
    // parent-step paths lead back to the existing "f.bin", yet the handler refuses them for the
    // step itself.
    const Row rows[] = {
        {"offset past the end", Home("f.bin"), 11, false,
         "554 Restart offset is beyond the end of the file."},
        {"negative offset", Home("f.bin"), -1, false,
         "554 Restart offset is beyond the end of the file."},
        {"missing file", Home("none.bin"), 0, false, "550 Can't access file."},
        {"directory", Home("dir"), 0, false, "550 Can't access file."},
        {"parent step", Home("dir/../f.bin"), 0, false, "550 Can't access file."},
        {"backslash parent step", Home("dir/..\\f.bin"), 0, false, "550 Can't access file."},
        // Put in the file's place after RETR checked it.
        {"a link to a file outside", Home("planted.bin"), 0, false, "550 Can't access file."},
    };
    Symlink(Outside("secret.txt"), Home("planted.bin"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        events_.RefuseBeforeEvents(row.refuse_event);
        const CUser before = Copy();
        FTP_FILE_SEDN_Event_Hander handler(&NewService());
        // On refusal the handler has already sent its reply when it returns -1, and no chunk has
        // reached the service.
        EXPECT_EQ(handler.OnTransferBegin(row.path, row.offset, 0), -1);
        EXPECT_EQ(Replies(), std::vector<std::string>{row.reply});
        EXPECT_TRUE(service_->chunks.empty());
        EXPECT_TRUE(handler.TransferFailed());
        // An error call after a refused start must add no second reply. It counts no failed
        // download either, as no transfer ever began.
        handler.OnTransferError();
        EXPECT_TRUE(Replies().empty());
        const CUser after = Copy();
        EXPECT_EQ(after.FailedDownload, before.FailedDownload);
        EXPECT_EQ(after.PendingDownloadFiles, 0);
    }
    events_.RefuseBeforeEvents(false);
}

TEST_F(DownloadHandlerTest, AFileThatShrinksEndsTheTransfer) {
    for (bool zlib : {false, true}) {
        SCOPED_TRACE(zlib ? "compressed" : "plain");
        NewService();
        WriteFile(Home("f.bin"), Pattern(100000));
        FTP_FILE_SEDN_Event_Hander handler(&NewService());
        if (zlib) {
            ASSERT_TRUE(handler.InitZLib(1));
        }
        ASSERT_EQ(handler.OnTransferBegin(Home("f.bin"), 0, 0), 1);
        // Reading the replies also empties the list, so the 150 line does not turn up in the check
        // below.
        Replies();
        // Cut between the first chunk and the rest: the size noted at the start is 100000, but
        // only 5000 bytes are left to read.
        ASSERT_EQ(::truncate(Home("f.bin").c_str(), 5000), 0);
        EXPECT_FALSE(Carry(handler));
        EXPECT_EQ(Replies(),
                  std::vector<std::string>{
                      "451 Transfer aborted: the file became shorter while it was sent."});
        EXPECT_TRUE(handler.TransferFailed());
        // The in-progress credit is back at once; the failed count stays.
        EXPECT_EQ(Copy().PendingDownloadFiles, 0);
        // The 451 reply has already ended the transfer, so this call must not add a 426.
        handler.OnTransferError();
        EXPECT_TRUE(Replies().empty());
    }
}

TEST_F(DownloadHandlerTest, CompressedStreamHoldsTheWholeFileWhileTheChunkShrinks) {
    const std::string content = Pattern(30000);
    WriteFile(Home("f.bin"), content);
    FTP_FILE_SEDN_Event_Hander handler(&NewService());
    ASSERT_TRUE(handler.InitZLib(0));
    ASSERT_EQ(handler.OnTransferBegin(Home("f.bin"), 0, 0), 1);
    // The first chunk was made before these calls, so the compressed stream has to run on across
    // chunks of different sizes without losing a byte.
    for (int step = 0; step < 12; ++step) {
        handler.DynamicAdjustBuffer(100, 10);
    }
    EXPECT_EQ(handler.GetChunkSize(), 100);
    ASSERT_TRUE(Carry(handler));
    EXPECT_EQ(Inflate(service_->Sent()), content);
    // The 150 reply announced the uncompressed size.
    EXPECT_EQ(Replies().front(),
              "150 Data connection accepted; transfer starting for  f.bin (30000 Bytes).");
}

TEST_F(DownloadHandlerTest, ErrorRepliesOnceAndReleasesTheCreditOnce) {
    WriteFile(Home("f.bin"), Pattern(20000));
    const CUser before = Copy();
    {
        // The inner block destroys the handler before the counters are compared, so its destructor
        // is covered as well.
        FTP_FILE_SEDN_Event_Hander handler(&NewService());
        ASSERT_EQ(handler.OnTransferBegin(Home("f.bin"), 0, 0), 1);
        Replies();
        EXPECT_EQ(Copy().PendingDownloadFiles, 1);
        handler.OnTransferError();
        // The repeated call must find the transfer closed: one 426, one failed download and one
        // release of the credit.
        handler.OnTransferError();
        EXPECT_EQ(Replies(), std::vector<std::string>{"426 Data connection closed"});
        EXPECT_EQ(Copy().PendingDownloadFiles, 0);
    }
    EXPECT_EQ(Copy().FailedDownload - before.FailedDownload, 1);
    EXPECT_EQ(Copy().FileDownload, before.FileDownload);

    // An error after the end changes nothing and says nothing.
    NewService();
    FTP_FILE_SEDN_Event_Hander handler(&NewService());
    ASSERT_EQ(handler.OnTransferBegin(Home("f.bin"), 0, 0), 1);
    ASSERT_TRUE(Carry(handler));
    handler.OnTransferEnd();
    Replies();
    handler.OnTransferError();
    EXPECT_TRUE(Replies().empty());
    EXPECT_EQ(Copy().PendingDownloadFiles, 0);
    // Still the one failure from the first half; the finished transfer adds none.
    EXPECT_EQ(Copy().FailedDownload - before.FailedDownload, 1);
}

TEST_F(DownloadHandlerTest, ProbeRefusesAnUploadInProgressAndLeavesItsLock) {
    WriteFile(Home("f.bin"), "old");
    // The upload has its own service and stays in scope to the end of the test, which keeps the
    // file locked throughout.
    RecordingDataService upload_service(&control_, "carol", parser_->GetConnectionId());
    FTP_FILE_RECEIVE_Event_Hander upload(&upload_service);
    ASSERT_EQ(upload.OnTransferBegin(Home("f.bin"), 0, 0), 0);
    Replies();

    FTP_FILE_SEDN_Event_Hander download(service_.get());
    // The download is refused even though the same user on the same connection holds the lock.
    EXPECT_EQ(download.OnTransferBegin(Home("f.bin"), 0, 0), -1);
    EXPECT_EQ(Replies(), std::vector<std::string>{"550 Can't access file."});

    // The probe released nothing: a second upload is still kept out.
    RecordingDataService other_service(&control_, "carol", parser_->GetConnectionId());
    FTP_FILE_RECEIVE_Event_Hander other(&other_service);
    // Had the refused download dropped the lock, this upload would begin instead of returning -1.
    EXPECT_EQ(other.OnTransferBegin(Home("f.bin"), 0, 0), -1);
    EXPECT_EQ(Replies(), std::vector<std::string>{"550 Can't access file."});
}

}  // namespace
