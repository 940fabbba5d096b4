#pragma once

#include <map>
#include <mutex>

#include "core/budget_ticket.h"
#include "core/std_string.h"

// Counts the running SSH session threads of logged-in users, in all, per client address and per
// account, so that no client can make the process keep threads without bound and no account can
// take the places of the others. A session takes a slot once its user has logged in and gives it
// back when its thread ends; connections still logging in have a smaller budget of their own
// (CSshStartups).
//
// An account (a user of a domain) that runs sessions may take one more only while it then runs at
// most half of the places the other accounts leave free, the reserve not counted; an account that
// runs none takes any free place, the reserve included. Alone on the server an account may run
// nearly half of the places, and however many accounts hold their shares, a user who comes next
// still gets in.
class CSshThreadSlots {
public:
    struct Limits {
        int total;
        int per_address;
        // Places of the total that only an account running no session may take.
        int reserve;
    };
    // An eighth of the places for one address; the last eighth for accounts without a session.
    static constexpr Limits kDefaultLimits{512, 64, 64};

    // Why a slot was not given.
    enum class Refusal { None, Total, Address, Account };

    struct Key {
        CStdStr address;
        CStdStr account;
    };
    // Gives its slot back when released or destroyed.
    using Slot = CBudgetTicket<CSshThreadSlots, Key>;

    explicit CSshThreadSlots(Limits limits = kDefaultLimits);

    // An empty slot when a limit is reached; why receives which.
    Slot Acquire(const CStdStr& address, const CStdStr& domain, const CStdStr& user, Refusal& why);
    // The refusal every account would meet from this address now; Refusal::None when one may
    // still get a slot.
    Refusal Peek(const CStdStr& address);
    int Running();
    int Running(const CStdStr& domain, const CStdStr& user);
    void SetLimits(Limits limits);
    Limits GetLimits();

    // The slots of the process's sessions.
    static CSshThreadSlots& Process();

private:
    friend Slot;
    static CStdStr AccountKey(const CStdStr& domain, const CStdStr& user);
    static int CountOf(const std::map<CStdStr, int>& counts, const CStdStr& key);
    static void Decrement(std::map<CStdStr, int>& counts, const CStdStr& key);
    static void GiveBack(CSshThreadSlots& owner, const Key& key) { owner.Give(key); }
    void Give(const Key& key);

    std::mutex m_mutex;
    Limits m_limits;
    int m_nRunning = 0;
    std::map<CStdStr, int> m_mapAddress;
    std::map<CStdStr, int> m_mapAccount;
};
