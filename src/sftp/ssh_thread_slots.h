#pragma once

#include <map>
#include <mutex>

#include "core/std_string.h"

// Counts the running SSH session threads of logged-in users, in all and per client address, so
// that no client can make the process keep threads without bound. A session takes a slot once
// its user has logged in and gives it back when its thread ends; connections still logging in
// have a smaller budget of their own (CSshStartups).
class CSshThreadSlots {
public:
    static constexpr int kDefaultTotal = 512;
    static constexpr int kDefaultPerAddress = 64;

    // Move-only; releases its slot when destroyed.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        ~Slot();
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

        explicit operator bool() const { return m_pOwner != nullptr; }
        void Release();

    private:
        friend class CSshThreadSlots;
        Slot(CSshThreadSlots* owner, CStdStr address);

        CSshThreadSlots* m_pOwner = nullptr;
        CStdStr m_strAddress;
    };

    explicit CSshThreadSlots(int total = kDefaultTotal, int per_address = kDefaultPerAddress);

    // An empty slot when either limit is reached.
    Slot Acquire(const CStdStr& address);
    int Running();
    void SetLimits(int total, int per_address);

    // The slots of the process's sessions.
    static CSshThreadSlots& Process();

private:
    void Give(const CStdStr& address);

    std::mutex m_mutex;
    int m_nTotal;
    int m_nPerAddress;
    int m_nRunning = 0;
    std::map<CStdStr, int> m_mapAddress;
};
