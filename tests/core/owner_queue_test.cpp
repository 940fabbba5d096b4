#include "core/owner_queue.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What the jobs did, in order, and a way to hold them until the test lets them go.
class Jobs {
public:
    COwnerQueue::Job Held(const std::string& name) {
        return [this, name] {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_started.push_back(name);
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_open; });
        };
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    // Waits until count jobs have started; their names in order.
    std::vector<std::string> Started(size_t count) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(30),
                           [&] { return m_started.size() >= count; });
        return m_started;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_started;
    bool m_open = false;
};

CShareOwner QueueOwner(const std::string& domain, const std::string& user) {
    return g_ShareOwnerOfAccount(domain, user);
}

bool Drained(const COwnerQueue& queue) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (queue.Held() != 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace

// An owner's jobs run one after another, in the order asked; another owner's runs on a
// free thread meanwhile, even when it was asked last.
TEST(OwnerQueue, AnOwnerRunsOneAtATimeAndLeavesTheOtherThreadsToOthers) {
    COwnerQueue queue(3, 16, 4);
    Jobs jobs;
    for (const char* name : {"alice 1", "alice 2", "alice 3"}) {
        ASSERT_EQ(queue.Submit(QueueOwner("d", "alice"), jobs.Held(name)), CShareLevel::None);
    }
    ASSERT_EQ(queue.Submit(QueueOwner("d", "bob"), jobs.Held("bob 1")), CShareLevel::None);
    // Two threads take the two owners' first jobs; which of them starts first is the
    // scheduler's choice.
    const std::set<std::string> first_two = {"alice 1", "bob 1"};
    std::vector<std::string> started = jobs.Started(2);
    EXPECT_EQ(std::set<std::string>(started.begin(), started.end()), first_two);
    // The third thread stays idle rather than run alice's second beside her first.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(jobs.Started(2).size(), 2u);
    jobs.Open();
    ASSERT_TRUE(Drained(queue));
    started = jobs.Started(4);
    ASSERT_EQ(started.size(), 4u);
    EXPECT_EQ(std::set<std::string>(started.begin(), started.begin() + 2), first_two);
    EXPECT_EQ(std::vector<std::string>(started.begin() + 2, started.end()),
              (std::vector<std::string>{"alice 2", "alice 3"}));
}

// An owner's share is bounded; where the queue is full, the domain, then the account, holding
// the most gives way to a newcomer: its oldest queued job is dropped, and told so.
TEST(OwnerQueue, TheQueueAndEachOwnersShareAreBounded) {
    struct Row {
        const char* name;
        size_t capacity;
        size_t share;
        std::vector<CShareOwner> owners;  // one submission each, in order
        std::vector<CShareLevel> full;
        // Which submissions were dropped, in order.
        std::vector<size_t> dropped;
    };
    const CShareLevel queued = CShareLevel::None;
    const CShareOwner alice = QueueOwner("d", "alice");
    const CShareOwner bob = QueueOwner("d", "bob");
    const CShareOwner carol = QueueOwner("d", "carol");
    const Row rows[] = {
        {"an owner's share",
         16,
         2,
         {alice, alice, alice, bob},
         {queued, queued, CShareLevel::Member, queued},
         {}},
        {"the whole queue: a newcomer takes the place of the heaviest's oldest job",
         3,
         2,
         {alice, alice, bob, carol, bob},
         {queued, queued, queued, queued, CShareLevel::Server},
         {0}},
        {"the whole queue at equal parts",
         2,
         2,
         {alice, bob, carol},
         {queued, queued, CShareLevel::Server},
         {}},
        {"another domain's newcomer beside many accounts of one",
         3,
         2,
         {alice, bob, carol, QueueOwner("e", "erin")},
         {queued, queued, queued, queued},
         {0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // No thread takes the jobs, so every one stays queued.
        COwnerQueue queue(0, row.capacity, row.share);
        std::vector<size_t> dropped;
        for (size_t i = 0; i < row.owners.size(); ++i) {
            EXPECT_EQ(queue.Submit(
                          row.owners[i], [] {}, [&dropped, i] { dropped.push_back(i); }),
                      row.full[i])
                << "submission " << i;
        }
        EXPECT_EQ(dropped, row.dropped);
    }
}

// A finished job gives its place in the owner's share back.
TEST(OwnerQueue, AFinishedJobFreesItsPlace) {
    COwnerQueue queue(1, 16, 1);
    ASSERT_EQ(
        queue.Submit(QueueOwner("d", "alice"), [] { throw std::runtime_error("unreadable"); }),
        CShareLevel::None);
    ASSERT_TRUE(Drained(queue));
    EXPECT_EQ(queue.Submit(QueueOwner("d", "alice"), [] {}), CShareLevel::None);
    ASSERT_TRUE(Drained(queue));
}
