#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// A recursive mutex that its holder can let go of whole, however deeply it holds it: for the
// length of a round trip to an account store, or to wait until another holder says that
// something changed. Locks as std::recursive_mutex does (std::lock_guard, std::unique_lock).
class CAccountMutex {
public:
    CAccountMutex() = default;
    CAccountMutex(const CAccountMutex&) = delete;
    CAccountMutex& operator=(const CAccountMutex&) = delete;

    void lock();
    bool try_lock();
    void unlock();

    // Whether the calling thread holds it.
    bool HeldByMe();

    // Lets go of every hold of the calling thread for the life of the object and takes them all
    // again at its end. Nothing when the thread holds none.
    class Released {
    public:
        explicit Released(CAccountMutex& mutex);
        ~Released();
        Released(const Released&) = delete;
        Released& operator=(const Released&) = delete;

    private:
        CAccountMutex& m_mutex;
        int m_nDepth;
    };

    // Lets go of every hold of the calling thread (which holds it), waits until Notify is called
    // or the deadline passes, and takes the holds again. False when the deadline passed.
    bool WaitChange(std::chrono::steady_clock::time_point deadline);
    void WaitChange();
    // Wakes every thread in WaitChange.
    void Notify();

private:
    int ReleaseAll(std::unique_lock<std::mutex>& guard);
    void TakeAgain(std::unique_lock<std::mutex>& guard, int depth);

    std::mutex m_guard;
    std::condition_variable m_free;
    std::condition_variable m_changed;
    std::thread::id m_owner;
    int m_nDepth = 0;
    int m_nWaiting = 0;
    uint64_t m_nChanges = 0;
};
