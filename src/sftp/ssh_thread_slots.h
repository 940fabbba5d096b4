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
#include "core/waiting_line.h"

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
// Sessions hold a user's work and are not taken back while they work. Once the places an
// account running none may take are gone, the idle sessions of an account holding far more than
// an equal part of its domain's give way to it, the idlest first: only one that has had no
// request for the idle age and has no request, reply or open handle, and only where the
// administrator set the account no session limit of their own (then that limit is what the
// account may hold). When none is idle yet but one may fall idle, the account waits for it in a
// line of its domain's newcomers, in order of arrival: a place that frees or falls idle goes to
// the first in line when it next asks, never to one that came later. The line is bounded and
// shared by domain and account through the one share.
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
    // Longer than a client pauses between the requests of a transfer or a synchronisation.
    static constexpr std::chrono::milliseconds kDefaultIdleAge{10000};
    // How long a newcomer account waits in line at most, and how often it asks: a session that
    // may fall idle does so within the idle age.
    static constexpr std::chrono::milliseconds kLongestWait{12000};
    static constexpr std::chrono::milliseconds kAskAgainAfter{50};

    // Why a slot was not given.
    enum class Refusal { None, Total, Address, Domain, Account };

    // What a session that gave way is told, for the domain log: whose sessions were far more
    // than an equal part, and how long it had been idle.
    struct GaveWay {
        CStdStr account;
        int account_sessions = 0;
        int domain_sessions = 0;
        std::chrono::seconds idle{0};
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
    // A newcomer account's place in its domain's line.
    using Turn = CWaitingTurn<CSshThreadSlots>;

    // other_domain_serves tells whether a domain other than the one named serves SFTP; by default
    // the listeners' count of open SFTP ports.
    explicit CSshThreadSlots(Limits limits = kDefaultLimits,
                             CFairShare::GroupsMayCome other_domain_serves = {});

    // An empty slot when a limit is reached; why receives which. With turn, an account running
    // no session that is refused for want of room while a session may fall idle for it waits:
    // turn then holds its place in the line, with which it asks again (it goes once the account
    // gets a slot or is refused without one).
    Slot Acquire(const CStdStr& address, const CStdStr& domain, const CStdStr& user, Refusal& why,
                 Yielding yielding = {}, Turn* turn = nullptr);
    // The refusal every account of the domain that runs no session would meet from this address
    // now; Refusal::None when one may still get a slot, at once or by waiting.
    Refusal Peek(const CStdStr& address, const CStdStr& domain);
    int Waiting();
    int Running();
    int Running(const CStdStr& domain);
    int Running(const CStdStr& domain, const CStdStr& user);
    void SetLimits(Limits limits);
    Limits GetLimits();
    void SetIdleAge(std::chrono::milliseconds age);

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
    static CFairShare::Limits LineLimits(Limits limits);
    static void GiveBack(CSshThreadSlots& owner, uint64_t id) { owner.Give(id); }
    // The refusal of the owner's next slot from the address, in the share given; the lock is
    // held.
    Refusal Check(const CFairShare& share, const CStdStr& address, const CShareOwner& owner) const;
    // The session that gives way to owner, holding none and refused for want of room, so that
    // it gets a slot, once it has had no request for idle_age; m_mapEntries.end() when none does.
    Entries::iterator Giver(const CStdStr& address, const CShareOwner& owner, Clock::time_point now,
                            std::chrono::milliseconds idle_age);
    // Whether a session that is not at work may fall idle for the owner: waiting can help it.
    bool MayFallIdle(const CStdStr& address, const CShareOwner& owner, Clock::time_point now);
    void Remove(Entries::iterator entry);
    void Give(uint64_t id);

    std::mutex m_mutex;
    Limits m_limits;
    std::chrono::milliseconds m_idleAge = kDefaultIdleAge;
    CFairShare m_share;
    std::map<CStdStr, int> m_mapAddress;
    // By id, which is the order of admission.
    Entries m_mapEntries;
    // The newcomer accounts waiting for a place, by the id of their turn, and the refusal each
    // met.
    CWaitingLine m_line;
    std::map<uint64_t, Refusal> m_mapWaiting;
    uint64_t m_nNextId = 1;
};
