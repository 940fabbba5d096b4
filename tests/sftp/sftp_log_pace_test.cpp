#include "sftp/sftp_log_pace.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "config/log_line.h"
#include "sftp/sftp_request_builder.h"

namespace {

using Standing = CSftpLogPace::Standing;
using std::chrono::milliseconds;

// One line of a new request at the time given.
Standing RequestLine(CSftpLogPace& pace, bool audited, CSftpLogPace::Clock::time_point now,
                     const char*& note) {
    pace.BeginRequest(audited);
    return pace.LineStanding(now, note);
}

size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace

TEST(SftpLogPace, RequestsGetABurstThenATurnPerIntervalAndTheFirstLineLeftOutIsNoted) {
    const CSftpLogPace::Pace& request_pace = CSftpLogPace::kRequestPace;
    CSftpLogPace pace;
    const auto start = CSftpLogPace::Clock::now();
    const char* note = nullptr;
    for (int i = 0; i < request_pace.burst; ++i) {
        ASSERT_EQ(RequestLine(pace, false, start, note), Standing::Normal);
        ASSERT_EQ(note, nullptr);
    }
    EXPECT_EQ(RequestLine(pace, false, start, note), Standing::Quiet);
    ASSERT_NE(note, nullptr);
    EXPECT_STREQ(note, "Too many SFTP requests; only some of them are logged.");
    EXPECT_EQ(RequestLine(pace, false, start, note), Standing::Quiet);
    EXPECT_EQ(note, nullptr);
    // Three intervals later, three more requests are logged, and no more.
    const auto later = start + 3 * request_pace.interval;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(RequestLine(pace, false, later, note), Standing::Normal);
    }
    EXPECT_EQ(RequestLine(pace, false, later, note), Standing::Quiet);
    EXPECT_EQ(note, nullptr);
}

TEST(SftpLogPace, RequestsLogWithOneTurnAndTransfersAreSettledByTheirOutcome) {
    CSftpLogPace pace;
    const auto now = CSftpLogPace::Clock::now();
    const char* note = nullptr;
    // Every line of one request has the standing its first line took.
    pace.BeginRequest(false);
    for (int i = 0; i < 2 * CSftpLogPace::kRequestPace.burst; ++i) {
        ASSERT_EQ(pace.LineStanding(now, note), Standing::Normal);
    }
    // Requests that log nothing take no turn: the burst less one is still there.
    for (int i = 0; i < 1000; ++i) {
        pace.BeginRequest(false);
    }
    for (int i = 1; i < CSftpLogPace::kRequestPace.burst; ++i) {
        ASSERT_EQ(RequestLine(pace, false, now, note), Standing::Normal);
    }
    EXPECT_EQ(RequestLine(pace, false, now, note), Standing::Quiet);
    // With the turns used up, transfers, deletions and renames that succeed are still logged,
    // however many come, and kept; failed ones are paced like any other request.
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(RequestLine(pace, true, now, note), Standing::Held);
        ASSERT_EQ(pace.Settle(true, now, note), Standing::Kept);
        ASSERT_EQ(pace.LineStanding(now, note), Standing::Kept);
    }
    EXPECT_EQ(RequestLine(pace, true, now, note), Standing::Held);
    EXPECT_EQ(pace.Settle(false, now, note), Standing::Quiet);
    EXPECT_EQ(pace.Settle(true, now, note), Standing::Quiet) << "settled once a request";
    pace.BeginRequest(true);
    EXPECT_EQ(pace.Settle(false, now + CSftpLogPace::kRequestPace.interval, note),
              Standing::Normal);
    // The session's end keeps every line.
    pace.KeepAll();
    EXPECT_EQ(pace.LineStanding(now, note), Standing::Kept);
}

class SftpRequestLogTest : public SftpRequestTest {};

TEST_F(SftpRequestLogTest, PipelinedRequestsAreLoggedInPartAndTheUploadAfterThemInFull) {
    CStdStr flood;
    const uint32_t requests = 2000;
    for (uint32_t id = 0; id < requests; ++id) {
        flood += SftpRequest(SSH_FXP_REALPATH, id, SftpString("."));
    }
    CStdStr out;
    for (CStdStr rest = flood; !rest.empty();) {
        const int step = process_->Process(rest, out);
        ASSERT_GT(step, 0);
        rest.erase(0, static_cast<size_t>(step));
    }
    const CStdStr handle = OpenHandle("/after.bin", SSH_FXF_WRITE | SSH_FXF_CREAT);
    EXPECT_TRUE(Write(handle, 0, "after").IsStatus(SSH_FX_OK));
    EXPECT_TRUE(Close(handle).IsStatus(SSH_FX_OK));
    process_->End();

    const std::string log = DomainLogText();
    const size_t logged = Occurrences(log, "SSH_FXP_REALPATH: path .");
    // INIT took one turn of the burst.
    EXPECT_GE(logged, static_cast<size_t>(CSftpLogPace::kRequestPace.burst - 1));
    EXPECT_LT(logged, requests / 2);
    EXPECT_EQ(Occurrences(log, "Too many SFTP requests; only some of them are logged."), 1u);
    EXPECT_EQ(Occurrences(log, "SSH_FXP_OPEN: path /after.bin"), 1u);
    EXPECT_EQ(Occurrences(log, "File received successful, transferred 5 Bytes"), 1u);
    // Each request left out had its request and its reply line.
    const std::string summary = std::to_string(2 * (requests - logged)) +
                                " SFTP request and reply lines of this session were not logged.";
    EXPECT_EQ(Occurrences(log, summary), 1u) << summary;
}

TEST_F(SftpRequestLogTest, ClosingWhatHoldsNoTransferIsPacedLikeOtherRequests) {
    // Neither a directory nor an unknown handle costs the client a file operation to close.
    const int rounds = 1000;
    for (int i = 0; i < rounds; ++i) {
        const SftpReply opened = PathRequest(SSH_FXP_OPENDIR, "/");
        ASSERT_EQ(opened.type, SSH_FXP_HANDLE) << opened.message;
        ASSERT_TRUE(Close(opened.handle).IsStatus(SSH_FX_OK));
        ASSERT_TRUE(Close("no-such-handle").IsStatus(SSH_FX_OK));
    }
    const CStdStr handle = OpenHandle("/after.bin", SSH_FXF_WRITE | SSH_FXF_CREAT);
    EXPECT_TRUE(Close(handle).IsStatus(SSH_FX_OK));

    const std::string log = DomainLogText();
    // The screen copy kept every line logged.
    ASSERT_LT(Occurrences(log, "\n"), LOG_SCREEN_KEEP);
    EXPECT_LT(Occurrences(log, "SSH_FXP_CLOSE: path"), 2u * CSftpLogPace::kRequestPace.burst);
    EXPECT_EQ(Occurrences(log, "Too many SFTP requests; only some of them are logged."), 1u);
    EXPECT_EQ(Occurrences(log, "SSH_FXP_CLOSE: path /after.bin"), 1u);
    EXPECT_EQ(Occurrences(log, "File received successful, transferred 0 Bytes"), 1u);
}
