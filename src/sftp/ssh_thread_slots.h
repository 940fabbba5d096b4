#pragma once

#include <map>
#include <mutex>

#include "core/budget_ticket.h"
#include "core/std_string.h"

// Counts the running SSH session threads of logged-in users, in all, per client address, per
// domain and per account, so that no client can make the process keep threads without bound and
// neither an account nor a domain can take the places of the others. A session takes a slot once
// its user has logged in and gives it back when its thread ends; connections still logging in
// have a smaller budget of their own (CSshStartups).
//
// An account that runs sessions may take one more only while it then runs at most half of the
// places the other accounts leave free, the reserve not counted, so the reserve is taken only by
// the first session of an account. While another domain has an SFTP port open, a domain that runs
// sessions may take one more only while it then runs at most half of the places the other domains
// leave free: however many accounts one domain's administrator makes, the domain holds at most
// half of the server, and the other domains' users still get in. A domain alone in serving SFTP
// leaves places to no one, so only the total, the address's and the account's shares bind it; a
// domain that opens an SFTP port later gets the places the first one's sessions give back. An
// account alone may run nearly half of the places outside the reserve.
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
    enum class Refusal { None, Total, Address, Domain, Account };

    struct Key {
        CStdStr address;
        CStdStr domain;
        CStdStr account;
    };
    // Gives its slot back when released or destroyed.
    using Slot = CBudgetTicket<CSshThreadSlots, Key>;

    explicit CSshThreadSlots(Limits limits = kDefaultLimits);

    // An empty slot when a limit is reached; why receives which.
    Slot Acquire(const CStdStr& address, const CStdStr& domain, const CStdStr& user, Refusal& why);
    // The refusal every account of the domain would meet from this address now; Refusal::None
    // when one may still get a slot.
    Refusal Peek(const CStdStr& address, const CStdStr& domain);
    int Running();
    int Running(const CStdStr& domain);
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
    // Whether the domain, running sessions, has reached its half of what the other domains
    // leave while another domain serves SFTP; the lock is held.
    bool DomainAtShare(const CStdStr& domain) const;
    void Give(const Key& key);

    std::mutex m_mutex;
    Limits m_limits;
    int m_nRunning = 0;
    std::map<CStdStr, int> m_mapAddress;
    std::map<CStdStr, int> m_mapDomain;
    std::map<CStdStr, int> m_mapAccount;
};
