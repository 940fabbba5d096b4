/*
 * Runs queued actions on detached threads that are started on demand. Post queues an action and
 * starts a thread when the running ones do not suffice, Work is the loop of such a thread, and
 * NextTurn picks the action it takes. They meet in one shared State whose mutex guards the queue
 * and the counters, and each thread co-owns that State, so it can outlast the pool object.
 */
#include "events/action_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace {

constexpr size_t kProgramThreads = 4;
constexpr size_t kMailThreads = 4;
constexpr size_t kScriptThreads = 8;
constexpr size_t kQueueLimit = 256;

}  // namespace

CActionPool::CActionPool(const char* name, size_t threads, size_t queue_limit)
    : m_name(name),
      m_maxThreads(threads),
      m_queueLimit(queue_limit),
      m_state(std::make_shared<State>()) {
    // Half the threads, but at least one, or a pool of one thread could never run an action that
    // names a share: 8 gives 4, 1 gives 1.
    m_state->share_threads = threads > 1 ? threads / 2 : 1;
    m_state->max_threads = threads;
}

CActionPool::~CActionPool() {
    // The threads hold the state themselves; an action that still runs finishes on its own.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->stopping = true;
    m_state->queue.clear();
    m_state->wake.notify_all();
}

bool CActionPool::Post(std::function<void()> action, const std::string& share) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (m_state->stopping || m_state->queue.size() >= m_queueLimit) {
        return false;
    }
    // A new entry starts at 0 and the limit below is at least 1, so a refusal there leaves no
    // empty entry behind.
    size_t& queued = m_state->queued_of[share];
    if (!share.empty() && queued >= std::max<size_t>(1, m_queueLimit / 2)) {
        return false;
    }
    ++queued;
    m_state->queue.push_back({share, std::move(action)});
    // Counts the action just queued. With 2 threads and 1 running, busy is 2 and the waiting
    // thread takes it; with 2 running, busy is 3 and a third thread starts.
    const size_t busy = m_state->running + m_state->queue.size();
    // A share with nothing running gets a thread of its own when the others hold every one,
    // up to as many threads again: shares that are stuck cannot hold up the rest.
    const bool share_idle = !share.empty() && queued == 1 && m_state->running_of.count(share) == 0;
    const bool all_held = m_state->running >= m_state->threads;
    if ((m_state->threads < m_maxThreads && busy > m_state->threads) ||
        (share_idle && all_held && m_state->threads < 2 * m_maxThreads)) {
        try {
            std::thread(Work, m_state).detach();
            // Counted only after the start succeeded. The new thread needs the mutex held here, so
            // it cannot see the old count.
            ++m_state->threads;
        } catch (const std::system_error&) {
            // With no thread at all nobody would ever take the action, so it is withdrawn. It is
            // still the last in the queue because the lock was held throughout.
            if (m_state->threads == 0) {
                m_state->queue.pop_back();
                if (--queued == 0) {
                    m_state->queued_of.erase(share);
                }
                return false;
            }
            // The threads there are will get to it.
        }
    }
    m_state->wake.notify_one();
    return true;
}

std::deque<CActionPool::Queued>::iterator CActionPool::NextTurn(State& state) {
    auto chosen = state.queue.end();
    size_t fewest = 0;
    for (auto it = state.queue.begin(); it != state.queue.end(); ++it) {
        const auto found = state.running_of.find(it->share);
        const size_t running = found == state.running_of.end() ? 0 : found->second;
        // The empty share is exempt from the limit. When every queued share is at its limit, the
        // result is the end and the thread keeps waiting.
        if (!it->share.empty() && running >= state.share_threads) {
            continue;
        }
        // The strict comparison lets the older action win a tie, and a share with nothing running
        // ends the search since none can have fewer.
        if (chosen == state.queue.end() || running < fewest) {
            chosen = it;
            fewest = running;
            if (running == 0) {
                break;
            }
        }
    }
    return chosen;
}

void CActionPool::Work(const std::shared_ptr<State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        auto next = state->queue.end();
        state->wake.wait(lock, [&] {
            next = NextTurn(*state);
            return state->stopping || next != state->queue.end();
        });
        if (state->stopping) {
            --state->threads;
            return;
        }
        // Copied because the erase below destroys the queue entry, while the counters still need
        // the share after the action.
        const std::string share = next->share;
        std::function<void()> action = std::move(next->action);
        state->queue.erase(next);
        if (--state->queued_of[share] == 0) {
            state->queued_of.erase(share);
        }
        ++state->running_of[share];
        ++state->running;
        lock.unlock();
        try {
            action();
        } catch (...) {
            // An action reports its own failures; one that escapes must not end the thread.
        }
        // Destroys what the action captured before the lock is taken again, so those destructors
        // do not run under the mutex.
        action = nullptr;
        lock.lock();
        --state->running;
        if (--state->running_of[share] == 0) {
            state->running_of.erase(share);
        }
        // A thread that waits for a share that was at its limit may go on now.
        state->wake.notify_all();
        if (state->running == 0 && state->queue.empty()) {
            state->idle.notify_all();
        }
        // Whichever thread finishes first while there are too many ends, not necessarily the extra
        // one: of 9 threads in a pool of 8, one leaves.
        if (state->threads > state->max_threads) {
            --state->threads;
            return;
        }
    }
}

bool CActionPool::WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->idle.wait_for(lock, limit,
                                  [&] { return m_state->running == 0 && m_state->queue.empty(); });
}

CActionPool& CActionPool::Programs() {
    static CActionPool pool("program", kProgramThreads, kQueueLimit);
    return pool;
}

CActionPool& CActionPool::Mails() {
    static CActionPool pool("mail", kMailThreads, kQueueLimit);
    return pool;
}

CActionPool& CActionPool::Scripts() {
    static CActionPool pool("script", kScriptThreads, kQueueLimit);
    return pool;
}
