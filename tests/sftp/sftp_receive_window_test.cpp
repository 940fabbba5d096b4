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
// function gives of what waits before the round.
struct Exchange {
    CSftpReceiveWindow window;
    size_t unanswered = 0;
    size_t answered = 0;

    size_t Round(size_t answering) {
        unanswered -= answering;
        answered += answering;
        if (const size_t wanted = window.Wanted(unanswered)) {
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
        size_t granted;     // the window granted last
        size_t taken;       // what the client has sent since
        size_t unanswered;  // what the session took and has not answered
        size_t wanted;
    };
    const Row rows[] = {
        {"a new session's window is opened to the start", 0, 0, 0, kStart},
        {"a window open to the start is left", kStart, 0, 0, 0},
        {"what was taken and waits opens nothing", kStart, kStep, kStep, 0},
        {"what was answered widens the window by as much", kStart, kMiB, 0, 3 * kMiB},
        {"up to the budget", kBudget, 3 * kMiB, 0, kBudget},
        {"only the room beside what waits is opened", kBudget, 3 * kMiB, kMiB, 3 * kMiB},
        {"less than a step of room is not worth a packet", kBudget, kStep / 2, 0, 0},
        {"a worker holding all it took gets no window", kBudget, 3 * kMiB, 3 * kMiB, 0},
        {"nor one holding more than the budget", 0, 0, 2 * kBudget, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CSftpReceiveWindow window;
        window.Granted(row.granted);
        window.Taken(row.taken);
        EXPECT_EQ(window.Wanted(row.unanswered), row.wanted);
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
    EXPECT_EQ(exchange.window.Wanted(exchange.unanswered - kStep / 2), 0U);
    EXPECT_EQ(exchange.window.Wanted(0), kBudget) << "and opens once the worker has caught up";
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
