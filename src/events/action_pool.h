#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

// A fixed number of threads that run the slow actions of events (programs, mails, scripts) off
// the protocol's thread, with a bounded queue: a flood of events cannot start unbounded threads
// or pile up unbounded work. The threads start on first use and end with the process.
class CActionPool {
public:
    CActionPool(const char* name, size_t threads, size_t queue_limit);
    ~CActionPool();
    CActionPool(const CActionPool&) = delete;
    CActionPool& operator=(const CActionPool&) = delete;

    // False when the queue is full or no thread could be started; the action is then dropped.
    // Actions of one share (a domain) take at most half the threads and half the queue, and
    // the share with the fewest running actions goes first, so that one domain's slow actions
    // cannot hold up the others'. A share with nothing running while every thread is held gets
    // an extra thread, up to as many as the pool has, which ends with its action.
    bool Post(std::function<void()> action, const std::string& share = std::string());

    // For tests and shut-down: true once no action is queued or running, false at the limit.
    bool WaitIdle(std::chrono::milliseconds limit);

    const char* name() const { return m_name; }

    // The pools of the event actions.
    static CActionPool& Programs();
    static CActionPool& Mails();
    static CActionPool& Scripts();

private:
    struct Queued {
        std::string share;
        std::function<void()> action;
    };
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle;
        std::deque<Queued> queue;
        std::map<std::string, size_t> running_of;
        std::map<std::string, size_t> queued_of;
        size_t running = 0;
        size_t threads = 0;
        size_t max_threads = 0;
        size_t share_threads = 1;
        bool stopping = false;
    };
    static void Work(const std::shared_ptr<State>& state);
    // The next action a thread may take, or the queue's end.
    static std::deque<Queued>::iterator NextTurn(State& state);

    const char* m_name;
    size_t m_maxThreads;
    size_t m_queueLimit;
    std::shared_ptr<State> m_state;
};
