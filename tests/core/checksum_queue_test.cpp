#include "core/checksum_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;

template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::seconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// How a submission ended: done, or refused and why.
struct Answered {
    std::atomic<bool> done{false};
    std::mutex mutex;
    std::optional<ChecksumRefusal> refusal;

    std::function<void()> Done() {
        return [this] { done = true; };
    }
    ChecksumRefused Refused() {
        return [this](ChecksumRefusal why) {
            std::lock_guard<std::mutex> lock(mutex);
            refusal = why;
        };
    }
    std::optional<ChecksumRefusal> Refusal() {
        std::lock_guard<std::mutex> lock(mutex);
        return refusal;
    }
};

// A fake read of a file too big to finish: a piece at a time, asking gone between pieces as a
// checksum does, until gone says stop.
struct EndlessRead : Answered {
    std::atomic<int> pieces{0};
    std::atomic<bool> stopped{false};

    ChecksumWork Work() {
        return [this](const std::function<bool()>& gone) {
            while (!gone()) {
                ++pieces;
                std::this_thread::sleep_for(1ms);
            }
            stopped = true;
        };
    }
};

// What became of one small submission.
struct Outcome : Answered {
    std::atomic<bool> ran{false};

    ChecksumWork Work() {
        return [this](const std::function<bool()>&) { ran = true; };
    }
};

// Holds a job at its start without letting it ask gone, as a read stuck on a slow disk does.
class Gate {
public:
    ChecksumWork Work() {
        return [this](const std::function<bool()>&) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_entered = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open; });
        };
    }
    bool Entered() {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, 30s, [this] { return m_entered; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    bool m_open = false;
};

CChecksumQueue::Limits Limits(size_t readers, std::chrono::milliseconds start_wait = 30s) {
    CChecksumQueue::Limits limits;
    limits.readers = readers;
    limits.slice = 10ms;
    limits.start_wait = start_wait;
    return limits;
}

ChecksumAccount Account(const std::string& domain, const std::string& user) {
    return g_ShareOwnerOfAccount(domain, user);
}

template <typename Submission>
bool SubmitTo(CChecksumQueue& queue, const ChecksumAccount& owner, Submission& submission) {
    return queue.Submit(owner, submission.Work(), submission.Done(), submission.Refused());
}

size_t Begun(const std::deque<EndlessRead>& reads) {
    return static_cast<size_t>(std::count_if(
        reads.begin(), reads.end(), [](const EndlessRead& read) { return read.pieces > 0; }));
}

size_t Refused(std::deque<EndlessRead>& reads) {
    return static_cast<size_t>(std::count_if(
        reads.begin(), reads.end(), [](EndlessRead& read) { return read.Refusal().has_value(); }));
}

}  // namespace

// More big reads than readers take turns, and a small one asked last is answered while they all
// read on; the end of the queue stops them.
TEST(ChecksumQueue, BigReadsTakeTurnsAndASmallOneIsNotHeldBehindThem) {
    std::deque<EndlessRead> big(3);
    Outcome small;
    {
        CChecksumQueue queue(Limits(2));
        for (size_t i = 0; i < big.size(); ++i) {
            ASSERT_TRUE(SubmitTo(queue, Account("d", "big" + std::to_string(i)), big[i]));
        }
        EXPECT_TRUE(WaitUntil(
            [&] { return big[0].pieces > 20 && big[1].pieces > 20 && big[2].pieces > 20; }));
        ASSERT_TRUE(SubmitTo(queue, Account("d", "small"), small));
        EXPECT_TRUE(WaitUntil([&] { return small.done.load(); }));
        EXPECT_TRUE(small.ran);
        EXPECT_TRUE(WaitUntil([&] { return queue.Held() == big.size(); }));
        for (const EndlessRead& read : big) {
            EXPECT_FALSE(read.stopped);
        }
    }
    for (EndlessRead& read : big) {
        EXPECT_TRUE(read.stopped);
        EXPECT_TRUE(read.done);
        EXPECT_FALSE(read.Refusal());
    }
    EXPECT_FALSE(small.Refusal());
}

// A job that gets no first turn within the start wait is refused, and never runs: the reason is
// the account's own job when that one is under way, the server's load otherwise.
TEST(ChecksumQueue, AJobWithoutATurnWithinTheStartWaitIsRefused) {
    struct Row {
        const char* name;
        const char* first_user;
        // The first job reads on, asking gone; otherwise it holds its reader without asking.
        bool first_reads_on;
        size_t readers;
        size_t places;
        ChecksumRefusal refusal;
    };
    const Row rows[] = {
        {"a reader held by another account", "ann", false, 1, 64, ChecksumRefusal::kServerBusy},
        {"a reader held by the account's own job", "bob", false, 1, 64,
         ChecksumRefusal::kAccountBusy},
        // Held for less than a turn: it stays.
        {"the one place taken by another account", "ann", true, 2, 1, ChecksumRefusal::kServerBusy},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Gate gate;
        EndlessRead endless;
        Outcome late;
        {
            CChecksumQueue::Limits limits = Limits(row.readers, 200ms);
            limits.capacity = row.places;
            CChecksumQueue queue(limits);
            ASSERT_TRUE(queue.Submit(Account("d", row.first_user),
                                     row.first_reads_on ? endless.Work() : gate.Work(),
                                     endless.Done(), endless.Refused()));
            if (!row.first_reads_on) {
                ASSERT_TRUE(gate.Entered());
            }
            ASSERT_TRUE(SubmitTo(queue, Account("d", "bob"), late));
            EXPECT_TRUE(WaitUntil([&] { return late.Refusal().has_value(); }));
            EXPECT_EQ(late.Refusal(), row.refusal);
            EXPECT_TRUE(WaitUntil([&] { return queue.Held() == 1; }));
            gate.Open();
        }
        EXPECT_FALSE(late.ran);
        EXPECT_FALSE(late.done);
        EXPECT_FALSE(endless.Refusal());
    }
}

// An account's jobs and the line are bounded; what does not fit is refused at once, with the
// level that was full, unless the domain, then the account, holding the most has a job waiting
// for its first turn: that one gives way, and is refused at once.
TEST(ChecksumQueue, TheLineAndEachOwnersShareAreBounded) {
    struct Row {
        const char* name;
        // Jobs the line holds (waiting or under way; no job starts here).
        size_t held;
        std::vector<ChecksumAccount> owners;  // one submission each, in order
        std::vector<bool> queued;
        // How each submission was answered in the end: refused at once, or gave way later.
        std::vector<std::optional<ChecksumRefusal>> refusals;
    };
    const auto none = std::nullopt;
    const ChecksumAccount alice = Account("d", "alice");
    const Row rows[] = {
        {"an account's share",
         16,
         {alice, alice, alice, Account("d", "bob")},
         {true, true, false, true},
         {none, none, ChecksumRefusal::kAccountBusy, none}},
        {"another domain's first job: the heaviest domain's oldest gives way",
         3,
         {alice, alice, Account("e", "bob"), Account("f", "carol"), alice},
         {true, true, true, true, false},
         {ChecksumRefusal::kServerBusy, none, none, none, ChecksumRefusal::kServerBusy}},
        {"another account's first job: the domain's heaviest account's oldest gives way",
         3,
         {alice, alice, Account("d", "bob"), Account("d", "carol")},
         {true, true, true, true},
         {ChecksumRefusal::kDomainBusy, none, none, none}},
        {"another domain beside many accounts of one: the domain's oldest gives way",
         3,
         {alice, Account("d", "bob"), Account("d", "carol"), Account("e", "dave")},
         {true, true, true, true},
         {ChecksumRefusal::kServerBusy, none, none, none}},
        {"accounts at an equal part keep their jobs",
         3,
         {alice, Account("d", "bob"), Account("d", "carol"), Account("d", "dave")},
         {true, true, true, false},
         {none, none, none, ChecksumRefusal::kServerBusy}},
        {"a domain at an equal part keeps its jobs",
         2,
         {alice, Account("e", "bob"), Account("f", "carol")},
         {true, true, false},
         {none, none, ChecksumRefusal::kServerBusy}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No readers: every job stays in line.
        CChecksumQueue::Limits limits = Limits(0);
        limits.capacity = 1;
        limits.waiting_capacity = row.held - 1;
        limits.owner_share = 2;
        std::deque<Outcome> outcomes(row.owners.size());
        CChecksumQueue queue(limits);
        for (size_t i = 0; i < row.owners.size(); ++i) {
            SCOPED_TRACE("submission " + std::to_string(i));
            EXPECT_EQ(SubmitTo(queue, row.owners[i], outcomes[i]), row.queued[i]);
            // Refused on the asking thread, before Submit returns.
            if (!row.queued[i]) {
                EXPECT_EQ(outcomes[i].Refusal(), row.refusals[i]);
            }
        }
        for (size_t i = 0; i < row.owners.size(); ++i) {
            SCOPED_TRACE("submission " + std::to_string(i));
            EXPECT_EQ(outcomes[i].Refusal(), row.refusals[i]);
            EXPECT_FALSE(outcomes[i].ran);
        }
    }
}

// Four domains' eighty accounts fill the line with their shares of jobs; a domain that asks for
// its first is queued, in place of the oldest waiting job of one of them.
TEST(ChecksumQueue, ADomainsFirstJobIsQueuedBesideOthersThatFillTheLine) {
    // No readers: every job stays in line, as when every place is taken by endless reads.
    CChecksumQueue::Limits limits = Limits(0);
    const size_t held = limits.capacity + limits.waiting_capacity;
    std::deque<Outcome> flood(held);
    Outcome other;
    CChecksumQueue queue(limits);
    for (size_t i = 0; i < flood.size(); ++i) {
        const std::string domain = "flood" + std::to_string(i % 4);
        ASSERT_TRUE(SubmitTo(queue, Account(domain, "u" + std::to_string(i / 16)), flood[i]));
    }
    EXPECT_EQ(queue.Held(), held);
    EXPECT_TRUE(SubmitTo(queue, Account("quiet", "ann"), other));
    EXPECT_FALSE(other.Refusal());
    EXPECT_EQ(queue.Held(), held);
    EXPECT_EQ(flood[0].Refusal(), ChecksumRefusal::kServerBusy);
}

// A finished job, or one whose read failed, gives its place in the owner's share back, and the
// owner's next job reads.
TEST(ChecksumQueue, AFinishedJobFreesItsPlace) {
    CChecksumQueue::Limits limits = Limits(1);
    limits.owner_share = 1;
    CChecksumQueue queue(limits);
    Outcome failed;
    ASSERT_TRUE(queue.Submit(
        Account("d", "alice"),
        [](const std::function<bool()>&) { throw std::runtime_error("unreadable"); }, failed.Done(),
        failed.Refused()));
    ASSERT_TRUE(WaitUntil([&] { return queue.Held() == 0; }));
    EXPECT_TRUE(failed.done);
    Outcome next;
    ASSERT_TRUE(SubmitTo(queue, Account("d", "alice"), next));
    ASSERT_TRUE(WaitUntil([&] { return queue.Held() == 0; }));
    EXPECT_TRUE(next.ran);
}

// Accounts whose endless reads take every place leave another account or domain its checksum
// within seconds, however few reads each holds: its job takes the place that the domain, then
// the account, holding the most has held longest, once held for a turn. No read is refused for
// it: the one that yielded waits with what it has read, and every read goes on.
TEST(ChecksumQueue, AccountsHoldingEveryPlaceLeaveANewcomerItsChecksumAndAllReadsGoOn) {
    struct Row {
        const char* name;
        size_t places;
        size_t accounts;
        size_t jobs_each;
        ChecksumAccount newcomer;
    };
    const Row rows[] = {
        {"eight accounts of a domain with four reads each", 64, 8, 4, Account("crowd", "late")},
        {"sixteen accounts of a domain holding every place", 64, 16, 4, Account("crowd", "late")},
        {"sixty-four accounts of a domain with one read each", 64, 64, 1, Account("crowd", "late")},
        {"sixty-four accounts with one read each, and another domain", 64, 64, 1,
         Account("other", "ann")},
        {"one domain's accounts holding every place, and another domain", 8, 4, 2,
         Account("other", "ann")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CChecksumQueue::Limits limits = Limits(4, 10s);
        limits.capacity = row.places;
        std::deque<EndlessRead> crowd(row.accounts * row.jobs_each);
        Outcome small;
        {
            CChecksumQueue queue(limits);
            for (size_t i = 0; i < crowd.size(); ++i) {
                ASSERT_TRUE(SubmitTo(
                    queue, Account("crowd", "u" + std::to_string(i / row.jobs_each)), crowd[i]));
            }
            ASSERT_TRUE(WaitUntil([&] { return Begun(crowd) == crowd.size(); }));
            ASSERT_TRUE(SubmitTo(queue, row.newcomer, small));
            EXPECT_TRUE(WaitUntil([&] { return small.done || small.Refusal(); }, 8s));
            EXPECT_TRUE(small.ran);
            EXPECT_FALSE(small.Refusal());
            std::vector<int> read_before;
            for (const EndlessRead& read : crowd) {
                read_before.push_back(read.pieces);
            }
            EXPECT_TRUE(WaitUntil([&] {
                for (size_t i = 0; i < crowd.size(); ++i) {
                    if (crowd[i].pieces <= read_before[i]) {
                        return false;
                    }
                }
                return true;
            })) << "a read that yielded its place never had its next turn";
            EXPECT_EQ(Refused(crowd), 0u);
        }
        for (EndlessRead& read : crowd) {
            EXPECT_TRUE(read.done);
        }
    }
}

// Where more accounts than places hold reads, the reads take turns at the places and an
// account's further jobs do not begin while one of its reads waits for a place: the threads
// pass the places by no more than one for each account beyond them.
TEST(ChecksumQueue, ReadsTakingTurnsAtThePlacesKeepTheThreadsBounded) {
    CChecksumQueue::Limits limits = Limits(2, 1s);
    limits.capacity = 4;
    limits.place_turn = 20ms;
    std::deque<EndlessRead> singles(6);
    std::deque<EndlessRead> heavy(4);
    {
        CChecksumQueue queue(limits);
        for (size_t i = 0; i < singles.size(); ++i) {
            ASSERT_TRUE(SubmitTo(queue, Account("d", "u" + std::to_string(i)), singles[i]));
        }
        for (EndlessRead& read : heavy) {
            ASSERT_TRUE(SubmitTo(queue, Account("d", "heavy"), read));
        }
        EXPECT_TRUE(
            WaitUntil([&] { return Begun(singles) == singles.size() && Begun(heavy) > 0; }));
        // The heavy account's further jobs get no first turn within their start wait.
        EXPECT_TRUE(WaitUntil([&] { return Refused(heavy) == heavy.size() - 1; }));
        EXPECT_EQ(queue.UnderWay(), limits.capacity);
        EXPECT_LE(queue.Threads(), singles.size() + 1);
        EXPECT_EQ(Refused(singles), 0u);
        for (EndlessRead& read : heavy) {
            if (read.Refusal()) {
                EXPECT_EQ(read.Refusal(), ChecksumRefusal::kAccountBusy);
                EXPECT_EQ(read.pieces, 0);
            }
        }
    }
}

// A read waiting for a place again stops once its client is gone, and leaves the line; where
// the line is full of reads of one domain that began, one that waits for its place gives way to
// another domain's first job: it stops and is told to try again.
TEST(ChecksumQueue, AWaitingReadStopsWithItsClientAndGivesWayWhereTheLineIsFull) {
    CChecksumQueue::Limits limits = Limits(1, 1s);
    limits.capacity = 1;
    limits.waiting_capacity = 1;
    limits.place_turn = 20ms;
    limits.gone_check = 10ms;
    std::deque<EndlessRead> reads(3);
    std::atomic<bool> first_gone{false};
    Outcome other;
    {
        CChecksumQueue queue(limits);
        ASSERT_TRUE(queue.Submit(Account("d", "a"), reads[0].Work(), reads[0].Done(),
                                 reads[0].Refused(), [&] { return first_gone.load(); }));
        ASSERT_TRUE(SubmitTo(queue, Account("d", "b"), reads[1]));
        // They take turns at the one place.
        ASSERT_TRUE(WaitUntil([&] { return reads[0].pieces > 0 && reads[1].pieces > 0; }));
        const int first_pieces = reads[0].pieces;
        ASSERT_TRUE(WaitUntil([&] { return reads[0].pieces > first_pieces; }));
        first_gone = true;
        ASSERT_TRUE(WaitUntil([&] { return reads[0].stopped.load(); }));
        EXPECT_TRUE(reads[0].done);
        EXPECT_FALSE(reads[0].Refusal());
        ASSERT_TRUE(WaitUntil([&] { return queue.Held() == 1; }));

        // b's read and c's: the line is full once both have begun.
        ASSERT_TRUE(SubmitTo(queue, Account("d", "c"), reads[2]));
        ASSERT_TRUE(WaitUntil([&] { return reads[2].pieces > 0; }));
        ASSERT_TRUE(SubmitTo(queue, Account("e", "ann"), other));
        EXPECT_TRUE(WaitUntil([&] { return other.done.load(); }));
        EXPECT_TRUE(WaitUntil([&] { return Refused(reads) == 1; }));
        for (size_t i = 1; i < reads.size(); ++i) {
            if (reads[i].Refusal()) {
                EXPECT_EQ(reads[i].Refusal(), ChecksumRefusal::kServerBusy);
                EXPECT_TRUE(WaitUntil([&] { return reads[i].stopped.load(); }));
                EXPECT_FALSE(reads[i].done);
            }
        }
    }
    EXPECT_FALSE(other.Refusal());
    EXPECT_TRUE(other.ran);
}

// With readers idle an account's next jobs read at once beside its first, which reads on.
TEST(ChecksumQueue, AnAccountsNextJobsReadWhileReadersAreIdle) {
    EndlessRead first;
    std::deque<Outcome> next(3);
    {
        CChecksumQueue queue(Limits(4, 1s));
        ASSERT_TRUE(SubmitTo(queue, Account("d", "bob"), first));
        for (Outcome& outcome : next) {
            ASSERT_TRUE(SubmitTo(queue, Account("d", "bob"), outcome));
        }
        for (Outcome& outcome : next) {
            EXPECT_TRUE(WaitUntil([&] { return outcome.done || outcome.Refusal(); }));
            EXPECT_TRUE(outcome.ran);
            EXPECT_FALSE(outcome.Refusal());
        }
        EXPECT_FALSE(first.stopped);
    }
}

// A job that waits for the reader its own account's job holds takes no place from others: with
// one place left, another account is still queued, and both run once the reader is free.
TEST(ChecksumQueue, AJobWaitingBehindItsAccountsOwnJobHoldsNoPlace) {
    CChecksumQueue::Limits limits = Limits(1);
    limits.capacity = 2;
    Gate gate;
    Outcome gated;
    Outcome second;
    Outcome other;
    CChecksumQueue queue(limits);
    ASSERT_TRUE(queue.Submit(Account("d", "bob"), gate.Work(), gated.Done(), gated.Refused()));
    ASSERT_TRUE(gate.Entered());
    EXPECT_TRUE(SubmitTo(queue, Account("d", "bob"), second));
    EXPECT_TRUE(SubmitTo(queue, Account("e", "ann"), other));
    EXPECT_EQ(queue.UnderWay(), 1u);
    gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return second.ran && other.ran; }));
    EXPECT_FALSE(second.Refusal());
    EXPECT_FALSE(other.Refusal());
}
