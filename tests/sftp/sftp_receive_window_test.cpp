#include "sftp/sftp_receive_window.h"

#include <cstddef>

#include <gtest/gtest.h>

namespace {

constexpr size_t kBudget = CSftpReceiveWindow::kBudget;
constexpr size_t kStep = CSftpReceiveWindow::kStep;
constexpr size_t kMiB = 1024 * 1024;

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
        {"a new window is opened to the budget", 0, 0, 0, kBudget},
        {"a window open to the budget is left", kBudget, 0, 0, 0},
        {"less than a step taken and answered is not worth a packet", kBudget, kStep - 1, 0, 0},
        {"a step taken and answered opens it again", kBudget, kStep, 0, kBudget},
        {"what waits for the worker is not opened again", kBudget, 3 * kMiB, 3 * kMiB, 0},
        {"only the room beside what waits is opened", kBudget, 3 * kMiB, 2 * kMiB, 2 * kMiB},
        {"a worker holding the budget gets no window", 0, 0, kBudget, 0},
        {"nor one holding more", 0, 0, 2 * kBudget, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CSftpReceiveWindow window;
        window.Granted(row.granted);
        window.Taken(row.taken);
        EXPECT_EQ(window.Wanted(row.unanswered), row.wanted);
    }
}

TEST(SftpReceiveWindow, ClosesWhileTheWorkerFallsBehindAndOpensOnceItCatchesUp) {
    // The client sends all it may at once; the worker answers half of what waits each round,
    // then stalls, then catches up.
    CSftpReceiveWindow window;
    size_t unanswered = 0;
    const auto round = [&](size_t answered) {
        unanswered -= answered;
        if (const size_t wanted = window.Wanted(unanswered)) {
            window.Granted(wanted);
        }
        EXPECT_LE(window.Open() + unanswered, kBudget);
        const size_t sent = window.Open();
        window.Taken(sent);
        unanswered += sent;
        return sent;
    };
    for (int keeping_up = 0; keeping_up < 10; ++keeping_up) {
        EXPECT_GT(round(unanswered / 2), 0U);
    }
    EXPECT_EQ(unanswered, kBudget);
    EXPECT_EQ(round(0), 0U) << "the window stays closed while nothing is answered";
    EXPECT_EQ(window.Wanted(unanswered - kStep / 2), 0U);
    EXPECT_EQ(window.Wanted(0), kBudget);
}
