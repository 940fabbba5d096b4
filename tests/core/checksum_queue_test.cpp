#include "core/checksum_queue.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

// A fake read of a file too big to finish: a piece at a time, asking gone between pieces as a
// checksum does, until gone says stop.
struct EndlessRead {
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

// What became of one submission.
struct Outcome {
    std::atomic<bool> ran{false};
    std::mutex mutex;
    std::optional<ChecksumRefusal> refusal;

    ChecksumWork Work() {
        return [this](const std::function<bool()>&) { ran = true; };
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
    return ChecksumAccount{domain, user};
}

size_t Begun(const std::vector<EndlessRead>& reads) {
    return static_cast<size_t>(std::count_if(
        reads.begin(), reads.end(), [](const EndlessRead& read) { return read.pieces > 0; }));
}

ChecksumRefused NeverRefused() {
    return [](ChecksumRefusal) { ADD_FAILURE() << "refused"; };
}

}  // namespace

// More big reads than readers take turns, and a small one asked last is answered while they all
// read on; the end of the queue stops them.
TEST(ChecksumQueue, BigReadsTakeTurnsAndASmallOneIsNotHeldBehindThem) {
    std::vector<EndlessRead> big(3);
    Outcome small;
    {
        CChecksumQueue queue(Limits(2));
        for (size_t i = 0; i < big.size(); ++i) {
            ASSERT_TRUE(queue.Submit(Account("d", "big" + std::to_string(i)), big[i].Work(),
                                     NeverRefused()));
        }
        EXPECT_TRUE(WaitUntil(
            [&] { return big[0].pieces > 20 && big[1].pieces > 20 && big[2].pieces > 20; }));
        ASSERT_TRUE(queue.Submit(Account("d", "small"), small.Work(), small.Refused()));
        EXPECT_TRUE(WaitUntil([&] { return small.ran.load(); }));
        EXPECT_TRUE(WaitUntil([&] { return queue.Held() == big.size(); }));
        for (const EndlessRead& read : big) {
            EXPECT_FALSE(read.stopped);
        }
    }
    for (const EndlessRead& read : big) {
        EXPECT_TRUE(read.stopped);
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
        size_t domain_share;
        ChecksumRefusal refusal;
    };
    const Row rows[] = {
        {"a reader held by another account", "ann", false, 1, 16, ChecksumRefusal::kServerBusy},
        {"a reader held by the account's own job", "bob", false, 1, 16,
         ChecksumRefusal::kAccountBusy},
        {"the domain's places taken", "ann", true, 2, 1, ChecksumRefusal::kServerBusy},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Gate gate;
        EndlessRead endless;
        Outcome late;
        {
            CChecksumQueue::Limits limits = Limits(row.readers, 200ms);
            limits.domain_share = row.domain_share;
            CChecksumQueue queue(limits);
            ASSERT_TRUE(queue.Submit(Account("d", row.first_user),
                                     row.first_reads_on ? endless.Work() : gate.Work(),
                                     NeverRefused()));
            if (!row.first_reads_on) {
                ASSERT_TRUE(gate.Entered());
            }
            ASSERT_TRUE(queue.Submit(Account("d", "bob"), late.Work(), late.Refused()));
            EXPECT_TRUE(WaitUntil([&] { return late.Refusal().has_value(); }));
            EXPECT_EQ(late.Refusal(), row.refusal);
            EXPECT_TRUE(WaitUntil([&] { return queue.Held() == 1; }));
            gate.Open();
        }
        EXPECT_FALSE(late.ran);
    }
}

// An account's jobs and the line of jobs waiting for their first turn are bounded, the line
// also per domain; what does not fit is refused at once, with the reason.
TEST(ChecksumQueue, TheLineAndEachOwnersShareAreBounded) {
    struct Row {
        const char* name;
        size_t waiting;
        size_t domain_waiting;
        std::vector<ChecksumAccount> owners;  // one submission each, in order
        std::vector<std::optional<ChecksumRefusal>> refusals;
    };
    const auto taken = std::nullopt;
    const Row rows[] = {
        {"an owner's share",
         16,
         16,
         {Account("d", "alice"), Account("d", "alice"), Account("d", "alice"), Account("d", "bob")},
         {taken, taken, ChecksumRefusal::kAccountBusy, taken}},
        {"the whole line",
         3,
         16,
         {Account("d", "alice"), Account("d", "alice"), Account("e", "bob"), Account("f", "carol"),
          Account("d", "alice")},
         {taken, taken, taken, ChecksumRefusal::kServerBusy, ChecksumRefusal::kAccountBusy}},
        {"a domain's part of the line",
         16,
         2,
         {Account("d", "alice"), Account("d", "bob"), Account("d", "carol"), Account("e", "carol")},
         {taken, taken, ChecksumRefusal::kServerBusy, taken}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No readers: every job stays in line.
        CChecksumQueue::Limits limits = Limits(0);
        limits.waiting_capacity = row.waiting;
        limits.domain_waiting = row.domain_waiting;
        limits.owner_share = 2;
        CChecksumQueue queue(limits);
        std::vector<Outcome> outcomes(row.owners.size());
        for (size_t i = 0; i < row.owners.size(); ++i) {
            SCOPED_TRACE("submission " + std::to_string(i));
            const bool queued =
                queue.Submit(row.owners[i], outcomes[i].Work(), outcomes[i].Refused());
            EXPECT_EQ(queued, !row.refusals[i]);
            // Refused on the asking thread, before Submit returns.
            EXPECT_EQ(outcomes[i].Refusal(), row.refusals[i]);
        }
    }
}

// A finished job, or one whose read failed, gives its place in the owner's share back, and the
// owner's next job reads.
TEST(ChecksumQueue, AFinishedJobFreesItsPlace) {
    CChecksumQueue::Limits limits = Limits(1);
    limits.owner_share = 1;
    CChecksumQueue queue(limits);
    ASSERT_TRUE(queue.Submit(
        Account("d", "alice"),
        [](const std::function<bool()>&) { throw std::runtime_error("unreadable"); },
        NeverRefused()));
    ASSERT_TRUE(WaitUntil([&] { return queue.Held() == 0; }));
    Outcome next;
    ASSERT_TRUE(queue.Submit(Account("d", "alice"), next.Work(), next.Refused()));
    ASSERT_TRUE(WaitUntil([&] { return queue.Held() == 0; }));
    EXPECT_TRUE(next.ran);
}

// Many accounts of one domain, each with its share of endless reads, hold no more than the
// domain's share of the places: another domain's small job is queued and runs beside them.
TEST(ChecksumQueue, ADomainsManyAccountsLeaveOtherDomainsTheirPlaces) {
    CChecksumQueue::Limits limits = Limits(2);
    limits.capacity = 8;
    limits.domain_share = 4;
    limits.reserve = 2;
    limits.owner_share = 2;
    std::vector<EndlessRead> big(16);
    Outcome small;
    {
        CChecksumQueue queue(limits);
        for (size_t i = 0; i < big.size(); ++i) {
            EXPECT_TRUE(queue.Submit(Account("crowd", "u" + std::to_string(i / 2)), big[i].Work(),
                                     NeverRefused()));
        }
        EXPECT_TRUE(WaitUntil([&] { return Begun(big) == 4; }));
        EXPECT_TRUE(queue.Submit(Account("other", "ann"), small.Work(), small.Refused()));
        EXPECT_TRUE(WaitUntil([&] { return small.ran.load(); }));
        EXPECT_EQ(Begun(big), 4u);
    }
    EXPECT_FALSE(small.Refusal());
}

// Accounts at their share leave their domain's last places to its accounts that hold none.
TEST(ChecksumQueue, ADomainsLastPlacesAreForItsAccountsThatHoldNone) {
    CChecksumQueue::Limits limits = Limits(2);
    limits.domain_share = 4;
    limits.domain_reserve = 2;
    limits.owner_share = 2;
    std::vector<EndlessRead> big(4);
    Outcome newcomer;
    {
        CChecksumQueue queue(limits);
        for (size_t i = 0; i < big.size(); ++i) {
            ASSERT_TRUE(queue.Submit(Account("d", "u" + std::to_string(i / 2)), big[i].Work(),
                                     NeverRefused()));
        }
        // u0's two, and u1's first.
        EXPECT_TRUE(WaitUntil([&] { return Begun(big) == 3; }));
        EXPECT_TRUE(queue.Submit(Account("d", "new"), newcomer.Work(), newcomer.Refused()));
        EXPECT_TRUE(WaitUntil([&] { return newcomer.ran.load(); }));
        EXPECT_EQ(Begun(big), 3u);
    }
    EXPECT_FALSE(newcomer.Refusal());
}

// With the places outside the reserve taken, a burst of one domain's new accounts takes only a
// few of the reserve's places, and an account of another domain still gets one.
TEST(ChecksumQueue, ABurstOfNewAccountsLeavesTheReserveToOthers) {
    CChecksumQueue::Limits limits = Limits(2);
    limits.capacity = 8;
    limits.reserve = 2;
    limits.light_domain = 1;
    limits.domain_share = 3;
    limits.owner_share = 1;
    std::vector<EndlessRead> settled(6);
    std::vector<EndlessRead> burst(6);
    Outcome late;
    {
        CChecksumQueue queue(limits);
        for (size_t i = 0; i < settled.size(); ++i) {
            ASSERT_TRUE(queue.Submit(Account("d" + std::to_string(i % 2), "u" + std::to_string(i)),
                                     settled[i].Work(), NeverRefused()));
        }
        ASSERT_TRUE(WaitUntil([&] { return queue.UnderWay() == settled.size(); }));
        for (size_t i = 0; i < burst.size(); ++i) {
            EXPECT_TRUE(queue.Submit(Account("burst", "new" + std::to_string(i)), burst[i].Work(),
                                     NeverRefused()));
        }
        EXPECT_TRUE(WaitUntil([&] { return Begun(burst) == 1; }));
        EXPECT_TRUE(queue.Submit(Account("other", "ann"), late.Work(), late.Refused()));
        EXPECT_TRUE(WaitUntil([&] { return late.ran.load(); }));
        EXPECT_EQ(Begun(burst), 1u);
    }
    EXPECT_FALSE(late.Refusal());
}

// With readers idle an account's next jobs read at once beside its first, which reads on.
TEST(ChecksumQueue, AnAccountsNextJobsReadWhileReadersAreIdle) {
    EndlessRead first;
    std::vector<Outcome> next(3);
    {
        CChecksumQueue queue(Limits(4, 1s));
        ASSERT_TRUE(queue.Submit(Account("d", "bob"), first.Work(), NeverRefused()));
        for (Outcome& outcome : next) {
            ASSERT_TRUE(queue.Submit(Account("d", "bob"), outcome.Work(), outcome.Refused()));
        }
        for (Outcome& outcome : next) {
            EXPECT_TRUE(WaitUntil([&] { return outcome.ran || outcome.Refusal(); }));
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
    limits.reserve = 0;
    Gate gate;
    Outcome second;
    Outcome other;
    CChecksumQueue queue(limits);
    ASSERT_TRUE(queue.Submit(Account("d", "bob"), gate.Work(), NeverRefused()));
    ASSERT_TRUE(gate.Entered());
    EXPECT_TRUE(queue.Submit(Account("d", "bob"), second.Work(), second.Refused()));
    EXPECT_TRUE(queue.Submit(Account("e", "ann"), other.Work(), other.Refused()));
    EXPECT_EQ(queue.UnderWay(), 1u);
    gate.Open();
    EXPECT_TRUE(WaitUntil([&] { return second.ran && other.ran; }));
    EXPECT_FALSE(second.Refusal());
    EXPECT_FALSE(other.Refusal());
}
