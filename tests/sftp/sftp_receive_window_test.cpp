#include "sftp/sftp_receive_window.h"

#include <cstddef>
#include <functional>

#include <gtest/gtest.h>

namespace {

constexpr size_t kStart = CSftpReceiveWindow::kStart;
constexpr size_t kBudget = CSftpReceiveWindow::kBudget;
constexpr size_t kStep = CSftpReceiveWindow::kStep;
constexpr size_t kMiB = 1024 * 1024;

// A client that sends all the window allows each round, and a worker that answers what the
// function gives of what waits before the round; replies_leave tells whether the client leaves
// room for the replies.
struct Exchange {
    CSftpReceiveWindow window;
    size_t unanswered = 0;
    size_t answered = 0;

    size_t Round(size_t answering, bool replies_leave = true) {
        unanswered -= answering;
        answered += answering;
        if (const size_t wanted = window.Wanted(unanswered, replies_leave)) {
            window.Granted(wanted);
        }
        const size_t sent = window.Open();
        window.Taken(sent);
        unanswered += sent;
        return sent;
    }
};

}  // namespace

TEST(SftpReceiveWindow, OpensAsFarAsTheSessionHasRoomForWhatTheClientSends) {
    struct Row {
        const char* name;
        size_t granted;      // the window granted last
        size_t taken;        // what the client has sent since
        size_t unanswered;   // what the session took and has not answered
        bool replies_leave;  // the client leaves room for the replies
        size_t wanted;
    };
    const Row rows[] = {
        {"a new session's window is opened to the start", 0, 0, 0, true, kStart},
        {"a window open to the start is left", kStart, 0, 0, true, 0},
        {"what was taken and waits opens nothing", kStart, kStep, kStep, true, 0},
        {"what was answered widens the window by as much", kStart, kMiB, 0, true, 3 * kMiB},
        {"up to the budget", kBudget, 3 * kMiB, 0, true, kBudget},
        {"only the room beside what waits is opened", kBudget, 3 * kMiB, kMiB, true, 3 * kMiB},
        {"less than a step of room is not worth a packet", kBudget, kStep / 2, 0, true, 0},
        {"a worker holding all it took gets no window", kBudget, 3 * kMiB, 3 * kMiB, true, 0},
        {"nor one holding more than the budget", 0, 0, 2 * kBudget, true, 0},
        {"answers the client leaves no room for widen nothing", kStart, kMiB, 0, false, kStart},
        {"nor do they once the window is open to the start", kStart, 0, 0, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CSftpReceiveWindow window;
        window.Granted(row.granted);
        window.Taken(row.taken);
        EXPECT_EQ(window.Wanted(row.unanswered, row.replies_leave), row.wanted);
    }
}

TEST(SftpReceiveWindow, GrowsWhileTheWorkerKeepsUpAndClosesWhileItFallsBehind) {
    Exchange exchange;
    for (int keeping_up = 0; keeping_up < 10; ++keeping_up) {
        SCOPED_TRACE(keeping_up);
        EXPECT_GT(exchange.Round(exchange.unanswered / 2), 0U);
        EXPECT_LE(exchange.unanswered, kBudget);
    }
    EXPECT_EQ(exchange.unanswered, kBudget) << "the window grew to the budget";
    EXPECT_EQ(exchange.Round(0), 0U) << "the window stays closed while nothing is answered";
    EXPECT_EQ(exchange.window.Wanted(exchange.unanswered - kStep / 2, true), 0U);
    EXPECT_EQ(exchange.window.Wanted(0, true), kBudget)
        << "and opens once the worker has caught up";
}

TEST(SftpReceiveWindow, AClientWhoseWorkerStallsGetsNoMoreThanANewSessionAndWhatWasAnswered) {
    // As a client that sends requests and never reads their replies: the worker answers until
    // its replies fill, then nothing more.
    Exchange exchange;
    exchange.Round(0);
    exchange.Round(kMiB / 2);
    for (int stalled = 0; stalled < 10; ++stalled) {
        exchange.Round(0);
    }
    EXPECT_EQ(exchange.unanswered + exchange.window.Open(), kStart + kMiB / 2);
    EXPECT_EQ(exchange.Round(0), 0U);
}

TEST(SftpReceiveWindow, AClientThatLeavesNoRoomForRepliesStaysAtTheStart) {
    // As a client that sends writes and reads none of their short replies: the worker answers
    // much, and none of it widens the window.
    Exchange exchange;
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        exchange.Round(exchange.unanswered, false);
        EXPECT_LE(exchange.unanswered + exchange.window.Open(), kStart);
    }
    // Once it reads, the window grows again; when it stops, the limit falls back to the start.
    for (int round = 0; round < 10; ++round) {
        exchange.Round(exchange.unanswered);
    }
    EXPECT_EQ(exchange.unanswered, kBudget);
    EXPECT_EQ(exchange.Round(exchange.unanswered, false), kStart)
        << "all of the budget answered, and only the start opened again";
    EXPECT_EQ(exchange.Round(0, false), 0U);
}
