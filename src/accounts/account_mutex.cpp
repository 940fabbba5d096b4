/*
 * Builds a recursive mutex from a plain one: m_guard is held just for the bookkeeping, while
 * m_owner and m_nDepth say who holds the lock and how many times. A first lock goes through
 * TakeAgain, which sleeps on m_free until the depth is 0. Released and WaitChange give up the
 * whole depth with ReleaseAll and later restore the same number, so nested holders find their
 * count unchanged.
 */
#include "accounts/account_mutex.h"

void CAccountMutex::lock() {
    const std::thread::id me = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(m_guard);
    if (m_nDepth > 0 && m_owner == me) {
        ++m_nDepth;
        return;
    }
    TakeAgain(guard, 1);
}

bool CAccountMutex::try_lock() {
    const std::thread::id me = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(m_guard);
    if (m_nDepth > 0 && m_owner != me) {
        return false;
    }
    m_owner = me;
    ++m_nDepth;
    return true;
}

void CAccountMutex::unlock() {
    std::lock_guard<std::mutex> guard(m_guard);
    if (--m_nDepth == 0) {
        m_owner = std::thread::id();
        if (m_nWaiting > 0) {
            m_free.notify_one();
        }
    }
}

bool CAccountMutex::HeldByMe() {
    std::lock_guard<std::mutex> guard(m_guard);
    return m_nDepth > 0 && m_owner == std::this_thread::get_id();
}

int CAccountMutex::ReleaseAll(std::unique_lock<std::mutex>& /*guard*/) {
    if (m_nDepth == 0 || m_owner != std::this_thread::get_id()) {
        return 0;
    }
    const int depth = m_nDepth;
    m_nDepth = 0;
    m_owner = std::thread::id();
    if (m_nWaiting > 0) {
        m_free.notify_one();
    }
    return depth;
}

void CAccountMutex::TakeAgain(std::unique_lock<std::mutex>& guard, int depth) {
    if (depth == 0) {
        return;
    }
    ++m_nWaiting;
    // The wait lets go of m_guard while it sleeps, so that the holder can get in to unlock. Depth
    // 0 is tested again at each wake, because another thread may have taken the lock first.
    m_free.wait(guard, [this] { return m_nDepth == 0; });
    --m_nWaiting;
    m_owner = std::this_thread::get_id();
    m_nDepth = depth;
}

CAccountMutex::Released::Released(CAccountMutex& mutex) : m_mutex(mutex), m_nDepth(0) {
    std::unique_lock<std::mutex> guard(m_mutex.m_guard);
    m_nDepth = m_mutex.ReleaseAll(guard);
}

CAccountMutex::Released::~Released() {
    std::unique_lock<std::mutex> guard(m_mutex.m_guard);
    m_mutex.TakeAgain(guard, m_nDepth);
}

bool CAccountMutex::WaitChange(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(m_guard);
    // Read under the same guard that drops the holds, so a Notify right after the release still
    // counts as a change.
    const uint64_t seen = m_nChanges;
    const int depth = ReleaseAll(guard);
    const bool changed = m_changed.wait_until(guard, deadline, [&] { return m_nChanges != seen; });
    TakeAgain(guard, depth);
    return changed;
}

void CAccountMutex::WaitChange() {
    std::unique_lock<std::mutex> guard(m_guard);
    const uint64_t seen = m_nChanges;
    const int depth = ReleaseAll(guard);
    m_changed.wait(guard, [&] { return m_nChanges != seen; });
    TakeAgain(guard, depth);
}

void CAccountMutex::Notify() {
    std::lock_guard<std::mutex> guard(m_guard);
    ++m_nChanges;
    m_changed.notify_all();
}
