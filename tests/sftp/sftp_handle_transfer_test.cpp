/*
 * Checks what happens around a transfer as its handle opens, runs and closes: events, counters,
 * verification, the session's transfer state and the reuse of table entries. Requests go through
 * the session as a client would send them, and one test reaches into the handle table to swap the
 * stream beneath an open entry. Verifiers are local to their test, so each is registered before
 * the transfer and unregistered once the close has returned.
 */
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/option_table.h"
#include "sftp/sftp_file_events.h"
#include "sftp/sftp_request_builder.h"
#include "vfs/upload_verifier.h"

namespace {

class CountingVerifier : public IUploadVerifier {
public:
    bool CheckUpload(const CStdStr& /*domain*/, const CStdStr& /*local_path*/,
                     CStdStr& result_text) override {
        // Only the number of calls matters here, since these tests ask whether verification ran at
        // all.
        result_text.clear();
        ++checks;
        return false;
    }
    int checks = 0;
};

// The bookkeeping of the handle table, watched through the requests that drive it.
class SftpHandleTransferTest : public SftpRequestTest {
protected:
    static CUser Copy() {
        CUser user;
        Users().GetUserCopy("alice", user, false);
        return user;
    }
};

TEST_F(SftpHandleTransferTest, ClosingAnEntryWithoutATransferOnlyFreesIt) {
    MakeDirs(Home("d"));
    const CStdStr handle = PathRequest(SSH_FXP_OPENDIR, "d").handle;
    ASSERT_FALSE(handle.empty());
    EXPECT_TRUE(Close(handle).IsStatus(SSH_FX_OK));
    // The two counts are added, so a single check shows that closing a directory announces no
    // transfer in either direction.
    EXPECT_EQ(sink_.Raised(SSH_EVENT_FILE_DOWNLOADED) + sink_.Raised(SSH_EVENT_FILE_UPLOADED), 0);
    const std::string log = DomainLogText();
    EXPECT_EQ(log.find("successful, transferred"), std::string::npos);
    EXPECT_NE(log.find("SSH_FXP_STATUS: /d has been closed."), std::string::npos);
    // An unknown handle closes just as quietly.
    EXPECT_TRUE(Close("12 nothing").IsStatus(SSH_FX_OK));
    // With no entry behind the handle the logged path is empty, and the close is still answered
    // with success.
    EXPECT_NE(DomainLogText().find("SSH_FXP_CLOSE: path \r\n"), std::string::npos);
}

TEST_F(SftpHandleTransferTest, EmptyUploadIsStillAnUpload) {
    CountingVerifier verifier;
    g_SetUploadVerifier(&verifier);
    SetOption(DomainOption::Enable_SFV_Check, 1);
    const CUser before = Copy();
    const CStdStr handle = OpenHandle("empty.bin", SSH_FXF_WRITE | SSH_FXF_CREAT);
    // State 1 stands for a running upload. It is set by the open itself, as no byte has been
    // written yet.
    EXPECT_EQ(Connections().GetConTransferState(id_), 1);
    Close(handle);
    // The verifier lives on this test's stack, so the pointer is cleared as soon as the close has
    // used it.
    g_SetUploadVerifier(nullptr);
    EXPECT_EQ(Copy().FileUpload - before.FileUpload, 1);
    EXPECT_EQ(sink_.Raised(SSH_EVENT_FILE_UPLOADED), 1);
    EXPECT_EQ(verifier.checks, 1);
    EXPECT_EQ(Connections().GetConTransferState(id_), 0);
    EXPECT_NE(DomainLogText().find("File received successful, transferred 0 Bytes"),
              std::string::npos);
    EXPECT_NE(DomainLogText().find("Transfer starting for  empty.bin"), std::string::npos);
}

TEST_F(SftpHandleTransferTest, CloseThatCannotWriteTheLastBytesIsReported) {
    CountingVerifier verifier;
    g_SetUploadVerifier(&verifier);
    SetOption(DomainOption::Enable_SFV_Check, 1);
    const CStdStr handle = OpenHandle("late.bin", SSH_FXF_WRITE | SSH_FXF_CREAT);
    ASSERT_TRUE(Write(handle, 0, "payload").IsStatus(SSH_FX_OK));
    // The file's stream now holds bytes that the device refuses when they are flushed.
    sftp_handle::sftphandle* entry = process_->GetHandleTable()->GetEntry(handle);
    ASSERT_NE(entry, nullptr);
    // On Linux every write to this device fails as if the disk were full. The four bytes of "tail"
    // stay in the stream's buffer, so the error appears only when the close flushes them.
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    std::fputs("tail", full);
    // The entry's own stream is closed before it is replaced; from then on the table owns the new
    // one and closes it with the request below.
    std::fclose(entry->file);
    entry->file = full;

    const SftpReply reply = Close(handle);
    g_SetUploadVerifier(nullptr);
    EXPECT_TRUE(reply.IsStatus(SSH_FX_FAILURE)) << reply.code;
    EXPECT_EQ(reply.message, "File late.bin close failed");
    // An upload whose last bytes were lost is incomplete and must not reach the verifier, even
    // though its earlier write was answered with success.
    EXPECT_EQ(verifier.checks, 0);
    EXPECT_EQ(DomainLogText().find("late.bin has been closed."), std::string::npos);
    // The entry is freed all the same.
    EXPECT_EQ(process_->GetHandleTable()->GetEntry(handle), nullptr);
}

TEST_F(SftpHandleTransferTest, VerificationFollowsTheDomainSwitch) {
    CountingVerifier verifier;
    g_SetUploadVerifier(&verifier);
    SetOption(DomainOption::Enable_SFV_Check, 0);
    // The upload is opened and closed without data, which would be enough for verification if the
    // option were on, as the empty upload above shows.
    Close(OpenHandle("plain.bin", SSH_FXF_WRITE | SSH_FXF_CREAT));
    g_SetUploadVerifier(nullptr);
    EXPECT_EQ(verifier.checks, 0);
}

TEST_F(SftpHandleTransferTest, StatisticsArePassedOnInChunksWhileTheTransferRuns) {
    WriteFile(Home("stats.bin"), std::string(400 * 1024, 's'));
    const CUser before = Copy();
    const CStdStr handle = OpenHandle("stats.bin", SSH_FXF_READ);
    // Eight reads of 32 KiB make 256 KiB, which leaves enough of the 400 KiB file for one more
    // full read after the pause.
    for (uint64_t offset = 0; offset < 256 * 1024; offset += 32 * 1024) {
        ASSERT_EQ(Read(handle, offset, 32 * 1024).data.size(), 32u * 1024);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Read(handle, 256 * 1024, 32 * 1024);
    // The user's total runs one read behind: it shows the first 256 KiB, while the 32 KiB of the
    // ninth read are added by the close, giving 288 KiB.
    EXPECT_EQ(Copy().TotalSentBytes - before.TotalSentBytes, 256 * 1024);
    Close(handle);
    EXPECT_EQ(Copy().TotalSentBytes - before.TotalSentBytes, 288 * 1024);
}

// The handles of a session are one transfer of it in each direction: the speed budgets count
// the session once, while any of its handles runs.
TEST_F(SftpHandleTransferTest, TheHandlesOfASessionAreOneTransferWhileAnyRuns) {
    WriteFile(Home("a.bin"), "a");
    WriteFile(Home("b.bin"), "b");
    const CStdStr first = OpenHandle("a.bin", SSH_FXF_READ);
    const CStdStr second = OpenHandle("b.bin", SSH_FXF_READ);
    // State 2 stands for a running download, and 0 for no transfer at all.
    EXPECT_EQ(Connections().GetConTransferState(id_), 2);
    Close(first);
    EXPECT_EQ(Connections().GetConTransferState(id_), 2);
    const CStdStr upload = OpenHandle("c.bin", SSH_FXF_WRITE | SSH_FXF_CREAT);
    // With both directions running, the state shows the upload; once that is closed it falls back
    // to the download that is still open.
    EXPECT_EQ(Connections().GetConTransferState(id_), 1);
    Close(upload);
    EXPECT_EQ(Connections().GetConTransferState(id_), 2) << "the download still runs";
    Close(second);
    EXPECT_EQ(Connections().GetConTransferState(id_), 0);
}

TEST_F(SftpHandleTransferTest, FreedHandleTextStopsWorkingOnceTheEntryIsReused) {
    WriteFile(Home("one.txt"), "one");
    WriteFile(Home("two.txt"), "two");
    const CStdStr old = OpenHandle("one.txt", SSH_FXF_READ);
    Close(old);
    const CStdStr reused = OpenHandle("two.txt", SSH_FXF_READ);
    // The first two characters are the index and the space, so equal prefixes prove that the same
    // entry was taken again.
    EXPECT_EQ(reused.substr(0, 2), old.substr(0, 2));
    // The index in the old text now points to an open entry, but the name behind it differs.
    // Without comparing the name, this read would return bytes of two.txt.
    EXPECT_TRUE(Read(old, 0, 3).IsStatus(SSH_FX_EOF));
    EXPECT_EQ(Read(reused, 0, 3).data, "two");
}

}  // namespace
