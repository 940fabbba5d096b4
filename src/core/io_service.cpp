#include "core/io_service.h"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/post.hpp>

namespace {

// Up to 256 worker threads run the service.
constexpr int kConcurrencyHint = 256;
// Room for as many connection services as the daemon may have workers.
constexpr int kMaxPinned = 256;

struct PinnedTable {
    // Never destroyed either: a connection may outlive its service's thread.
    std::vector<std::unique_ptr<boost::asio::io_context>> services;
    std::atomic<int> running{0};
    std::atomic<unsigned> turn{0};
    // The shared workers the daemon runs beside the services.
    std::atomic<int> shared_workers{0};
};

// The threads that run blocking work of connections (logins, scripts, disk syncs): apart from
// the shared workers, so that however long such work takes, listeners still accept and new
// connections still get their welcome.
struct BlockingPool {
    boost::asio::io_context service;
    std::vector<std::thread> threads;
    std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::atomic<bool> running{false};
    // Work of each share: how much of it runs, and what waits for a turn.
    struct Share {
        size_t running = 0;
        std::deque<std::function<void()>> waiting;
    };
    std::mutex shares_mutex;
    std::map<std::string, Share> shares;
    // How much of one share may run at once: half of the threads (of the fewest there are,
    // until they start).
    std::atomic<size_t> share_limit{4};
};

BlockingPool& blocking_pool() {
    // Never destroyed, as the shared service.
    static auto* pool = new BlockingPool();
    return *pool;
}

// Blocking threads per connection thread; at least kMinBlockingThreads run.
constexpr int kBlockingThreadsPerService = 2;
constexpr int kMinBlockingThreads = 8;

PinnedTable& pinned_table() {
    static auto* table = [] {
        auto made = std::make_unique<PinnedTable>();
        made->services.reserve(kMaxPinned);
        return made.release();
    }();
    return *table;
}

void run_pinned(boost::asio::io_context& service) {
    // A handler's exception must not end the thread its connections depend on.
    for (;;) {
        try {
            service.run();
            return;
        } catch (const std::exception&) {
        }
    }
}

}  // namespace

boost::asio::io_context& g_io_service() {
    // Never destroyed: handlers may still be queued when static destructors run.
    static auto* service = new boost::asio::io_context(kConcurrencyHint);
    return *service;
}

CPinnedIoServices::CPinnedIoServices(int count, int workers, bool held) : m_nWorkers(workers) {
    PinnedTable& table = pinned_table();
    if (count > kMaxPinned) {
        count = kMaxPinned;
    }
    for (int i = 0; i < count; ++i) {
        if (static_cast<int>(table.services.size()) <= i) {
            // One thread runs each: the scheduler may skip its locking of handler queues.
            table.services.push_back(std::make_unique<boost::asio::io_context>(1));
        }
        boost::asio::io_context& service = *table.services[static_cast<size_t>(i)];
        service.restart();
        m_guards.push_back(boost::asio::make_work_guard(service));
    }
    table.running.store(count > 0 ? count : 0);
    table.shared_workers.store(count > 0 ? (workers < 0 ? count : workers) : 0);
    if (!held) {
        Run();
    }
}

void CPinnedIoServices::Run() {
    if (m_bStarted) {
        return;
    }
    m_bStarted = true;
    PinnedTable& table = pinned_table();
    const int count = static_cast<int>(m_guards.size());
    const int workers = m_nWorkers;
    for (int i = 0; i < count; ++i) {
        m_threads.emplace_back(run_pinned, std::ref(*table.services[static_cast<size_t>(i)]));
    }
    if (count > 0) {
        BlockingPool& blocking = blocking_pool();
        blocking.service.restart();
        blocking.guard = std::make_unique<Guard>(boost::asio::make_work_guard(blocking.service));
        const int basis = workers < 0 ? count : std::min(workers, kMaxPinned);
        const int threads = std::max(kMinBlockingThreads, basis * kBlockingThreadsPerService);
        blocking.share_limit.store(static_cast<size_t>(threads / 2));
        for (int i = 0; i < threads; ++i) {
            blocking.threads.emplace_back(run_pinned, std::ref(blocking.service));
        }
        blocking.running.store(true);
    }
}

CPinnedIoServices::~CPinnedIoServices() {
    PinnedTable& table = pinned_table();
    table.running.store(0);
    BlockingPool& blocking = blocking_pool();
    if (blocking.running.exchange(false)) {
        blocking.guard.reset();
        blocking.service.stop();
        for (auto& thread : blocking.threads) {
            thread.join();
        }
        blocking.threads.clear();
    }
    for (size_t i = 0; i < m_guards.size(); ++i) {
        m_guards[i].reset();
        table.services[i]->stop();
    }
    for (auto& thread : m_threads) {
        thread.join();
    }
}

boost::asio::io_context& CPinnedIoServices::Next() {
    PinnedTable& table = pinned_table();
    const int running = table.running.load();
    if (running <= 0) {
        return g_io_service();
    }
    const unsigned turn = table.turn.fetch_add(1, std::memory_order_relaxed);
    return *table.services[turn % static_cast<unsigned>(running)];
}

std::vector<boost::asio::io_context*> CPinnedIoServices::Running() {
    PinnedTable& table = pinned_table();
    const auto running = static_cast<size_t>(std::max(0, table.running.load()));
    std::vector<boost::asio::io_context*> services;
    for (size_t i = 0; i < running && i < table.services.size(); ++i) {
        services.push_back(table.services[i].get());
    }
    return services;
}

namespace {

bool is_running_pinned(const boost::asio::io_context& service) {
    const PinnedTable& table = pinned_table();
    const auto running = static_cast<size_t>(std::max(0, table.running.load()));
    for (size_t i = 0; i < running && i < table.services.size(); ++i) {
        if (table.services[i].get() == &service) {
            return true;
        }
    }
    return false;
}

// How long a thread that ran its turn of a task waits for the others to take theirs.
constexpr auto kGatherWait = std::chrono::milliseconds(50);

// Posts task once per thread of a service several threads run: each turn waits a moment for
// the others, so that an idle thread does not take two turns and leave another without.
void post_to_threads(boost::asio::io_context& service, size_t threads, void (*task)()) {
    struct Gathering {
        std::mutex mutex;
        std::condition_variable all_in;
        size_t arrived = 0;
    };
    auto gathering = std::make_shared<Gathering>();
    for (size_t i = 0; i < threads; ++i) {
        boost::asio::post(service, [gathering, threads, task] {
            task();
            std::unique_lock<std::mutex> lock(gathering->mutex);
            if (++gathering->arrived >= threads) {
                gathering->all_in.notify_all();
                return;
            }
            gathering->all_in.wait_for(lock, kGatherWait,
                                       [&] { return gathering->arrived >= threads; });
        });
    }
}

}  // namespace

void CPinnedIoServices::RunOnEveryThread(void (*task)()) {
    PinnedTable& table = pinned_table();
    const int running = table.running.load();
    for (int i = 0; i < running; ++i) {
        boost::asio::post(*table.services[static_cast<size_t>(i)], task);
    }
    BlockingPool& blocking = blocking_pool();
    if (running > 0 && blocking.running.load()) {
        post_to_threads(blocking.service, blocking.threads.size(), task);
        post_to_threads(g_io_service(), static_cast<size_t>(table.shared_workers.load()), task);
    }
}

boost::asio::ip::tcp::socket g_PinSocket(boost::asio::ip::tcp::socket socket) {
    // A socket the listener accepted onto a connection service stays where it is.
    if (!socket.is_open() || is_running_pinned(g_ContextOf(socket.get_executor()))) {
        return socket;
    }
    boost::asio::io_context& target = CPinnedIoServices::Next();
    if (&g_ContextOf(socket.get_executor()) == &target) {
        return socket;
    }
    boost::system::error_code error;
    const auto protocol = socket.local_endpoint(error).protocol();
    if (error) {
        return socket;
    }
    boost::asio::ip::tcp::socket moved(target);
    const int handle = socket.release(error);
    if (error) {
        return socket;
    }
    moved.assign(protocol, handle, error);
    if (error) {
        ::close(handle);
    }
    return moved;
}

boost::asio::io_context& g_ContextOf(const boost::asio::any_io_executor& executor) {
    if (const auto* inner = executor.target<boost::asio::io_context::executor_type>()) {
        return inner->context();
    }
    return g_io_service();
}

int g_UsableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) {
        return std::max(1, CPU_COUNT(&set));
    }
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

bool g_HasBlockingThreads() { return blocking_pool().running.load(); }

namespace {

void post_blocking(std::function<void()> job) {
    BlockingPool& blocking = blocking_pool();
    boost::asio::post(blocking.running.load() ? blocking.service : g_io_service(), std::move(job));
}

void run_shared(const std::string& share, std::function<void()> job);

// A job of the share has ended (or thrown): its turn goes to the share's next waiting job.
void hand_over_turn(const std::string& share) {
    BlockingPool& blocking = blocking_pool();
    std::function<void()> next;
    {
        std::lock_guard<std::mutex> lock(blocking.shares_mutex);
        auto found = blocking.shares.find(share);
        if (found == blocking.shares.end()) {
            return;
        }
        BlockingPool::Share& state = found->second;
        if (state.waiting.empty()) {
            if (--state.running == 0) {
                blocking.shares.erase(found);
            }
            return;
        }
        next = std::move(state.waiting.front());
        state.waiting.pop_front();
    }
    run_shared(share, std::move(next));
}

void run_shared(const std::string& share, std::function<void()> job) {
    post_blocking([share, job = std::move(job)]() mutable {
        struct Turn {
            const std::string& share;
            ~Turn() { hand_over_turn(share); }
        } turn{share};
        job();
    });
}

}  // namespace

void g_RunBlockingThen(const boost::asio::any_io_executor& back, std::function<void()> work,
                       std::function<void()> finish, const std::string& share) {
    std::function<void()> job = [back, work = std::move(work),
                                 finish = std::move(finish)]() mutable {
        work();
        boost::asio::post(back, std::move(finish));
    };
    if (share.empty()) {
        post_blocking(std::move(job));
        return;
    }
    BlockingPool& blocking = blocking_pool();
    {
        std::lock_guard<std::mutex> lock(blocking.shares_mutex);
        BlockingPool::Share& state = blocking.shares[share];
        if (state.running >= std::max<size_t>(1, blocking.share_limit.load())) {
            state.waiting.push_back(std::move(job));
            return;
        }
        ++state.running;
    }
    run_shared(share, std::move(job));
}
