#pragma once

#include <atomic>
#include <chrono>

// When a unit of a shared pool (a connection, a session) last showed life, and whether it holds
// work of its own now: written by the unit's thread as bytes or requests come, without a lock,
// and read by the pool when it looks for the unit that gives way to a newcomer, which is the
// idlest of the heaviest owner and never one that is working.
class CUnitActivity {
public:
    using Clock = std::chrono::steady_clock;

    explicit CUnitActivity(Clock::time_point now = Clock::now())
        : m_last(now.time_since_epoch().count()) {}

    void Touch(Clock::time_point now = Clock::now()) {
        m_last.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    Clock::time_point Last() const {
        return Clock::time_point(Clock::duration(m_last.load(std::memory_order_relaxed)));
    }
    // Work under way (a request being answered, a file open for a transfer): the unit does not
    // give way however long it has been quiet.
    void SetWorking(bool working) { m_working.store(working, std::memory_order_relaxed); }
    bool Working() const { return m_working.load(std::memory_order_relaxed); }

private:
    std::atomic<Clock::rep> m_last;
    std::atomic<bool> m_working{false};
};
