#pragma once

#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>

// Whether a database store is down, shared by the store's connections. During an outage the
// database is tried again at most once per retry interval; calls in between fail at once rather
// than each waiting out the time-outs in turn. The outage's first failure and its end are what
// the store logs, once each.
class CStoreOutage {
public:
    explicit CStoreOutage(std::chrono::milliseconds retry) : m_retry(retry) {}

    bool Down() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bDown;
    }
    // Down, and tried within the retry interval: the call fails without trying.
    bool WaitingToRetry() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_bDown && std::chrono::steady_clock::now() - m_lastFailure < m_retry;
    }
    // A call found the database down; true for the outage's first.
    bool Failed() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastFailure = std::chrono::steady_clock::now();
        const bool first = !m_bDown;
        if (first) {
            m_since = std::time(nullptr);
        }
        m_bDown = true;
        return first;
    }
    // A call was answered; true when that ends an outage.
    bool Answered() {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool ended = m_bDown;
        m_bDown = false;
        m_since = 0;
        return ended;
    }
    // The wall-clock second of the outage's first failure; 0 while the database answers.
    std::time_t Since() const {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_since;
    }
    // True once, for the store's first connection: the log names it, and later ones only as the
    // end of an outage.
    bool FirstConnection() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return !std::exchange(m_bConnected, true);
    }
    // The next call tries the database, however recently the last one failed.
    void RetryNow() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastFailure = {};
    }

private:
    mutable std::mutex m_mutex;
    const std::chrono::milliseconds m_retry;
    bool m_bDown = false;
    bool m_bConnected = false;
    std::chrono::steady_clock::time_point m_lastFailure;
    std::time_t m_since = 0;
};
