#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/budget_ticket.h"
#include "core/fair_share.h"
#include "core/std_string.h"
#include "core/unit_activity.h"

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
//
// Fairness holds over work. Once the places an account running none may take are gone, the
// account of its domain holding the most (or, when the server is full, of the domain holding the
// most) gives up one session to it where it holds more than an equal part of its domain's
// sessions: the one moving least, idle rather than at work (a request, a reply or an open file or
// folder), then the one whose last request came longest ago; but never where the administrator
// set the account a session limit of its own (then that limit is what the account may hold). An
// account within its equal part keeps its sessions, at work or not.
//
// A refusal names the level that is full for the asker: an account that holds sessions and is
// refused while the domain still lets in its accounts that hold none is told its own part is
// taken, not its domain's.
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

    // What a session that gave way is told, for the domain log and its client: whose sessions
    // were more than an equal part, how long it had gone without a request, and whether it was at
    // work.
    struct GaveWay {
        CStdStr account;
        int account_sessions = 0;
        int domain_sessions = 0;
        std::chrono::seconds idle{0};
        bool working = false;
    };
    // Asked to end a session that gives way; called without the budget's lock held.
    using DropFunction = std::function<void(const GaveWay&)>;
    // How a session may give way: how to end it, and what tells when it last had a request and
    // whether one (or a transfer) is under way. A session without them never gives way.
    struct Yielding {
        DropFunction drop;
        std::shared_ptr<const CUnitActivity> activity;
    };
    // Gives its slot back when released or destroyed.
    using Slot = CBudgetTicket<CSshThreadSlots, uint64_t>;

    // other_domain_serves tells whether a domain other than the one named serves SFTP; by default
    // the listeners' count of open SFTP ports.
    explicit CSshThreadSlots(Limits limits = kDefaultLimits,
                             CFairShare::GroupsMayCome other_domain_serves = {});

    // An empty slot when a limit is reached; why receives which.
    Slot Acquire(const CStdStr& address, const CStdStr& domain, const CStdStr& user, Refusal& why,
                 Yielding yielding = {});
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
    using Clock = CUnitActivity::Clock;
    struct Entry {
        CStdStr address;
        CShareOwner account;
        // The account's name as its session spells it, for the log.
        CStdStr user;
        Yielding yielding;
    };
    using Entries = std::map<uint64_t, Entry>;

    friend CBudgetTicket<CSshThreadSlots, uint64_t>;
    static CFairShare::Limits ShareLimits(Limits limits);
    static void GiveBack(CSshThreadSlots& owner, uint64_t id) { owner.Give(id); }
    // The refusal of the owner's next slot from the address, in the share given; the lock is
    // held.
    Refusal Check(const CFairShare& share, const CStdStr& address, const CShareOwner& owner) const;
    // The session that gives way to owner, holding none and refused for want of room, so that
    // it gets a slot; m_mapEntries.end() when none does.
    Entries::iterator Giver(const CStdStr& address, const CShareOwner& owner);
    void Remove(Entries::iterator entry);
    void Give(uint64_t id);

    std::mutex m_mutex;
    Limits m_limits;
    CFairShare m_share;
    std::map<CStdStr, int> m_mapAddress;
    // By id, which is the order of admission.
    Entries m_mapEntries;
    uint64_t m_nNextId = 1;
};
