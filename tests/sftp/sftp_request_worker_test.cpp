#include "sftp/sftp_request_worker.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

// Requests are "<n>:<n bytes>"; the reply to each is "[<bytes>]". A request "x" ends the session.
int EchoRequests(const CStdStr& input, CStdStr& out) {
    out.clear();
    size_t position = 0;
    while (position < input.size()) {
        if (input[position] == 'x') {
            return -1;
        }
        const size_t colon = input.find(':', position);
        if (colon == CStdStr::npos) {
            break;
        }
        const size_t length = std::stoul(input.substr(position, colon - position));
        if (input.size() - colon - 1 < length) {
            break;
        }
        out += "[" + input.substr(colon + 1, length) + "]";
        position = colon + 1 + length;
    }
    return static_cast<int>(position);
}

// Waits for the worker to have answered everything given so far, gathering its replies.
CSftpRequestWorker::State Drain(CSftpRequestWorker& worker, CStdStr& replies) {
    CSftpRequestWorker::State state;
    for (int round = 0; round < 500; ++round) {
        state = worker.Take(replies);
        if (!state.busy) {
            state = worker.Take(replies);
            return state;
        }
        std::this_thread::sleep_for(2ms);
    }
    return state;
}

TEST(SftpRequestWorker, RepliesKeepTheOrderOfRequestsHoweverTheInputIsCut) {
    const std::string input = "3:abc5:hello1:z2:ok";
    for (const size_t piece : {size_t{1}, size_t{2}, size_t{4}, input.size()}) {
        std::atomic<int> wakes{0};
        CSftpRequestWorker worker(&EchoRequests, [&] { ++wakes; });
        // Both ways in, in turns: bytes copied, and a buffer handed over.
        for (size_t at = 0; at < input.size(); at += piece) {
            const std::string part = input.substr(at, piece);
            if ((at / piece) % 2 == 0) {
                EXPECT_EQ(worker.Add(part.data(), part.size()), part.size());
            } else {
                CStdStr buffer = part;
                EXPECT_EQ(worker.Add(buffer), part.size());
                EXPECT_TRUE(buffer.empty());
            }
        }
        CStdStr replies;
        const CSftpRequestWorker::State state = Drain(worker, replies);
        EXPECT_EQ(replies, "[abc][hello][z][ok]") << "pieces of " << piece;
        EXPECT_FALSE(state.ended);
        EXPECT_GT(wakes.load(), 0);
    }
}

TEST(SftpRequestWorker, AnIncompleteRequestWaitsForItsRestWithoutKeepingTheWorkerBusy) {
    CSftpRequestWorker worker(&EchoRequests, [] {});
    worker.Add("4:ab", 4);
    CStdStr replies;
    EXPECT_FALSE(Drain(worker, replies).busy);
    EXPECT_EQ(replies, "");
    worker.Add("cd", 2);
    Drain(worker, replies);
    EXPECT_EQ(replies, "[abcd]");
}

TEST(SftpRequestWorker, TheEndIsReportedAfterTheRepliesBeforeIt) {
    CSftpRequestWorker worker(&EchoRequests, [] {});
    worker.Add("2:ok", 4);
    CStdStr replies;
    EXPECT_FALSE(Drain(worker, replies).ended);
    worker.Add("x1:a", 4);
    const CSftpRequestWorker::State state = Drain(worker, replies);
    EXPECT_TRUE(state.ended);
    EXPECT_EQ(replies, "[ok]");
    // Later input is taken and dropped, so that the connection drains.
    EXPECT_EQ(worker.Add("1:b", 3), 3u);
    Drain(worker, replies);
    EXPECT_EQ(replies, "[ok]");
}

TEST(SftpRequestWorker, ASlowWorkerTakesNoMoreThanItsLimitAndUnansweredRepliesStopIt) {
    std::mutex lock;
    std::condition_variable opened;
    bool open = false;
    std::atomic<int> calls{0};
    // The first request blocks until released; each answers with a reply of a quarter of the
    // output limit.
    CSftpRequestWorker worker(
        [&](const CStdStr& input, CStdStr& out) {
            ++calls;
            std::unique_lock<std::mutex> guard(lock);
            opened.wait(guard, [&] { return open; });
            out.assign(CSftpRequestWorker::kMaxOutput / 4, 'r');
            return input.empty() ? 0 : 1;
        },
        [] {});
    const std::string input(CSftpRequestWorker::kMaxInput + 100, 'q');
    const size_t first = worker.Add(input.data(), 1);
    EXPECT_EQ(first, 1u);
    while (calls.load() == 0) {
        std::this_thread::sleep_for(1ms);
    }
    // The worker holds one byte and is blocked: the rest fits up to the limit only, that byte
    // counted.
    const size_t taken = worker.Add(input.data(), input.size());
    EXPECT_EQ(taken, CSftpRequestWorker::kMaxInput - 1);
    CStdStr none;
    EXPECT_EQ(worker.Take(none).room, 0u);
    {
        std::lock_guard<std::mutex> guard(lock);
        open = true;
    }
    opened.notify_all();
    // Without a Take the worker stops at the output limit: four replies of a quarter each.
    const auto reaches = [&](int count) {
        for (int wait = 0; wait < 2500 && calls.load() < count; ++wait) {
            std::this_thread::sleep_for(2ms);
        }
        return calls.load() >= count;
    };
    ASSERT_TRUE(reaches(4));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(calls.load(), 4);
    CStdStr replies;
    worker.Take(replies);
    EXPECT_EQ(replies.size(), CSftpRequestWorker::kMaxOutput);
    EXPECT_TRUE(reaches(5));
    worker.Stop();
}

TEST(SftpRequestWorker, InputBeingAnsweredCountsAgainstTheLimitWhileRepliesWaitUnread) {
    // Small requests with large replies, as REALPATH's are against their requests: one byte
    // each, answered with a quarter of the output limit.
    std::atomic<int> calls{0};
    CSftpRequestWorker worker(
        [&](const CStdStr& input, CStdStr& out) {
            ++calls;
            out.assign(CSftpRequestWorker::kMaxOutput / 4, 'r');
            return input.empty() ? 0 : 1;
        },
        [] {});
    const std::string input(CSftpRequestWorker::kMaxInput, 'q');
    ASSERT_EQ(worker.Add(input.data(), input.size()), CSftpRequestWorker::kMaxInput);
    for (int wait = 0; wait < 2500 && calls.load() < 4; ++wait) {
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_EQ(calls.load(), 4);
    // Nobody takes the replies: the worker waits with the rest of its input unanswered, and
    // takes no more than the four bytes it answered.
    EXPECT_LE(worker.Add(input.data(), input.size()), 4u);
    CStdStr replies;
    worker.Take(replies);
    EXPECT_EQ(replies.size(), CSftpRequestWorker::kMaxOutput);
    for (int wait = 0; wait < 2500 && calls.load() < 8; ++wait) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_GE(calls.load(), 8);
    worker.Stop();
}

}  // namespace
