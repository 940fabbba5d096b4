#include "events/action_pool.h"

#include <system_error>
#include <thread>

namespace {

constexpr size_t kProgramThreads = 4;
constexpr size_t kMailThreads = 4;
constexpr size_t kScriptThreads = 4;
constexpr size_t kQueueLimit = 256;

}  // namespace

CActionPool::CActionPool(const char* name, size_t threads, size_t queue_limit)
    : m_name(name),
      m_maxThreads(threads),
      m_queueLimit(queue_limit),
      m_state(std::make_shared<State>()) {}

CActionPool::~CActionPool() {
    // The threads hold the state themselves; an action that still runs finishes on its own.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->stopping = true;
    m_state->queue.clear();
    m_state->wake.notify_all();
}

bool CActionPool::Post(std::function<void()> action) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (m_state->stopping || m_state->queue.size() >= m_queueLimit) {
        return false;
    }
    m_state->queue.push_back(std::move(action));
    const size_t busy = m_state->running + m_state->queue.size();
    if (m_state->threads < m_maxThreads && busy > m_state->threads) {
        try {
            std::thread(Work, m_state).detach();
            ++m_state->threads;
        } catch (const std::system_error&) {
            if (m_state->threads == 0) {
                m_state->queue.pop_back();
                return false;
            }
            // The threads there are will get to it.
        }
    }
    m_state->wake.notify_one();
    return true;
}

void CActionPool::Work(const std::shared_ptr<State>& state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        if (state->stopping) {
            --state->threads;
            return;
        }
        std::function<void()> action = std::move(state->queue.front());
        state->queue.pop_front();
        ++state->running;
        lock.unlock();
        try {
            action();
        } catch (...) {
            // An action reports its own failures; one that escapes must not end the thread.
        }
        lock.lock();
        --state->running;
        if (state->running == 0 && state->queue.empty()) {
            state->idle.notify_all();
        }
    }
}

bool CActionPool::WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->idle.wait_for(
        lock, limit, [&] { return m_state->running == 0 && m_state->queue.empty(); });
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
