#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

// The least rate a unit that moves bytes on its client's terms (a body arriving, an answer the
// client reads) keeps to count as at work, and the window it is judged over: each byte buys
// 1/bytes_per_second of work, and no unit holds more than the window ahead, so a burst buys no
// more than the window, a unit at the rate stays at work however long it runs, and one below it
// falls idle whatever its last byte (Apache mod_reqtimeout's MinRate).
struct CFloorRate {
    int64_t bytes_per_second = 0;
    std::chrono::milliseconds window{0};
};

// When a unit of a shared pool (a connection, a session) last showed life, whether it holds
// work of its own now, and until when the bytes it moved keep it at work: written by the unit's
// thread as bytes or requests come, without a lock, and read by the pool when it looks for the
// unit that gives way to a newcomer, which is the idlest of the heaviest owner and never one
// that is working.
class CUnitActivity {
public:
    using Clock = std::chrono::steady_clock;

    explicit CUnitActivity(Clock::time_point now = Clock::now(), CFloorRate floor = {})
        : m_floor(floor), m_last(now.time_since_epoch().count()) {}

    void Touch(Clock::time_point now = Clock::now()) {
        m_last.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    Clock::time_point Last() const { return At(m_last); }

    // Bytes moved at now: they keep the unit at work for as long as the floor rate takes to move
    // them, counted on from what earlier bytes bought, never beyond the window from now.
    void Moved(int64_t bytes, Clock::time_point now = Clock::now()) {
        Touch(now);
        if (bytes <= 0 || m_floor.bytes_per_second <= 0) {
            return;
        }
        const Clock::time_point from = std::max(At(m_bought), now);
        const auto bought =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                static_cast<double>(bytes) / static_cast<double>(m_floor.bytes_per_second)));
        const Clock::time_point until = std::min(from + bought, now + m_floor.window);
        if (until > At(m_bought)) {
            Store(m_bought, until);
        }
    }
    // At work at least until then, whatever moves: the start of a stage that has not had its
    // chance to show a rate yet, or a pause the server itself makes. Bytes buy nothing on top.
    void Credit(Clock::time_point until) {
        if (until > At(m_credit)) {
            Store(m_credit, until);
        }
    }
    // Whether what the unit moved (or a credit) keeps it at work now.
    bool KeepsFloor(Clock::time_point now = Clock::now()) const { return now < FloorUntil(); }
    // When what it moved, or its credit, stops (or stopped) keeping it at work.
    Clock::time_point FloorUntil() const { return std::max(At(m_bought), At(m_credit)); }
    const CFloorRate& Floor() const { return m_floor; }

    // Work under way (a request being answered, a file open for a transfer): the unit does not
    // give way however long it has been quiet.
    void SetWorking(bool working) { m_working.store(working, std::memory_order_relaxed); }
    bool Working() const { return m_working.load(std::memory_order_relaxed); }

private:
    static Clock::time_point At(const std::atomic<Clock::rep>& value) {
        return Clock::time_point(Clock::duration(value.load(std::memory_order_relaxed)));
    }
    static void Store(std::atomic<Clock::rep>& value, Clock::time_point at) {
        value.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    }

    const CFloorRate m_floor;
    std::atomic<Clock::rep> m_last;
    // Until when the bytes moved, and the credits given, keep the unit at work. Only the unit's
    // own thread writes them: a read, a sum and a store need no exchange.
    std::atomic<Clock::rep> m_bought{0};
    std::atomic<Clock::rep> m_credit{0};
    std::atomic<bool> m_working{false};
};
