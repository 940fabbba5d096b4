#pragma once

#include <map>
#include <mutex>

#include "core/budget_ticket.h"
#include "core/fair_share.h"
#include "core/std_string.h"

// Counts the running SSH session threads of logged-in users, in all, per client address, per
// domain and per account, so that no client can make the process keep threads without bound and
// neither an account nor a domain can take the places of the others. A session takes a slot once
// its user has logged in and gives it back when its thread ends; connections still logging in
// have a smaller budget of their own (CSshStartups).
//
// Domains and accounts share the places by the server's one fair share: of what a domain may
// hold, the reserve's part is kept for its accounts that run no session, and an account running
// sessions grows to at most half of what the other accounts leave outside the reserve. While
// another domain serves SFTP, a domain grows to at most half of what the others leave, so however
// many accounts one domain's administrator makes, the other domains' users still get in, and
// however few accounts of a domain hold sessions, its other accounts do. A domain alone in
// serving SFTP may fill every place, whatever the sessions of domains that no longer serve it
// hold; an account alone nearly half of those outside the reserve. A fixed share per address
// bounds one client however many accounts it uses.
class CSshThreadSlots {
public:
    struct Limits {
        int total;
        int per_address;
        // Places of the total that only an account running no session may take.
        int reserve;
    };
    // An eighth of the places for one address; an eighth kept for accounts without a session.
    static constexpr Limits kDefaultLimits{512, 64, 64};

    // Why a slot was not given.
    enum class Refusal { None, Total, Address, Domain, Account };

    struct Key {
        CStdStr address;
        CShareOwner account;
    };
    // Gives its slot back when released or destroyed.
    using Slot = CBudgetTicket<CSshThreadSlots, Key>;

    // other_domain_serves tells whether a domain other than the one named serves SFTP; by default
    // the listeners' count of open SFTP ports.
    explicit CSshThreadSlots(Limits limits = kDefaultLimits,
                             CFairShare::GroupsMayCome other_domain_serves = {});

    // An empty slot when a limit is reached; why receives which.
    Slot Acquire(const CStdStr& address, const CStdStr& domain, const CStdStr& user, Refusal& why);
    // The refusal every account of the domain that runs no session would meet from this address
    // now; Refusal::None when one may still get a slot.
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
    static CFairShare::Limits ShareLimits(Limits limits);
    static void GiveBack(CSshThreadSlots& owner, const Key& key) { owner.Give(key); }
    // The refusal of the owner's next slot from the address; the lock is held.
    Refusal Check(const CStdStr& address, const CShareOwner& owner) const;
    void Give(const Key& key);

    std::mutex m_mutex;
    Limits m_limits;
    CFairShare m_share;
    std::map<CStdStr, int> m_mapAddress;
};
