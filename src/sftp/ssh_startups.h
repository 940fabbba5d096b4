#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>

#include "core/budget_ticket.h"
#include "core/std_string.h"

// The SSH connections that have not logged in yet, counted apart from the running sessions so
// that sockets which never speak cannot take the sessions' places. Admission works like
// OpenSSH's MaxStartups "start:rate:full": below `start` pending connections every newcomer is
// admitted, from there on one is refused with a chance that grows from `rate` percent to 100 at
// `full`. One address (an IPv6 client by its /64) has a share of `per_address` places; beyond
// it, the address takes more only while fewer than `start` are pending, so that a client opening
// many sessions at once gets in, and those extra places are the first to go to a newcomer of an
// address within its share once the pool is busy: what one address holds beyond its share never
// gets another's newcomer refused. Before a newcomer is refused, a pending connection that has been
// stuck in its key exchange for the stale age gives way to it: the oldest such one of its own
// address when that address has used its share, otherwise the oldest of any address. Silent sockets
// thus cannot keep a client out, while a client that opens many sessions at once on a loaded
// machine, whose key exchanges take a while, never has its own younger ones pushed out by the later
// ones.
class CSshStartups {
public:
    struct Limits {
        int start;
        int rate;
        int full;
        int per_address;
    };
    // Room for a burst of fifty logins from one client before anything is refused; the threads
    // of connections logging in stay bounded by `full`.
    static constexpr Limits kDefaultLimits{64, 30, 128, 10};
    // Far longer than a key exchange takes a client that talks, so a burst of real clients
    // does not push each other out.
    static constexpr std::chrono::milliseconds kDefaultStaleAge{1000};

    // Asked to end a connection that gives way; called without the budget's lock held.
    using DropFunction = std::function<void()>;
    // A number from 0 to 99.
    using PercentSource = std::function<int()>;

    // Gives its place back when released or destroyed.
    class Ticket : public CBudgetTicket<CSshStartups, uint64_t> {
    public:
        Ticket() = default;
        // From now on the connection no longer gives way to newcomers.
        void KeysExchanged();

    private:
        friend class CSshStartups;
        Ticket(CSshStartups* owner, uint64_t id) : CBudgetTicket(owner, id) {}
    };

    explicit CSshStartups(Limits limits = kDefaultLimits, PercentSource percent = {});

    // An empty ticket when the newcomer is refused.
    Ticket Admit(const CStdStr& address, DropFunction drop);
    int Pending();
    void SetLimits(Limits limits);
    void SetStaleAge(std::chrono::milliseconds age);

    // The budget of the process's SSH connections.
    static CSshStartups& Process();

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        CStdStr address;
        Clock::time_point since;
        bool keys_exchanged = false;
        DropFunction drop;
    };

    // The roll of the early drop, once `start` are pending.
    bool EarlyDrop(int pending);
    // Removes the oldest entry stuck in its key exchange for the stale age, of the address or
    // else of any address, and returns its drop function; an empty function when there is none.
    DropFunction TakeStale(const CStdStr* address);
    // Removes a connection still in its key exchange of the address holding the most beyond its
    // share (its oldest stale one, else its youngest), and returns its drop function; an empty
    // function when no address is beyond its share.
    DropFunction TakeBeyondShare();
    // Removes the entry and returns its drop function (one that does nothing when it had none).
    DropFunction Take(std::map<uint64_t, Entry>::iterator entry);
    void Remove(std::map<uint64_t, Entry>::iterator entry);
    friend CBudgetTicket<CSshStartups, uint64_t>;
    static void GiveBack(CSshStartups& owner, uint64_t id) { owner.Leave(id); }
    void Leave(uint64_t id);
    void MarkKeysExchanged(uint64_t id);

    std::mutex m_mutex;
    Limits m_limits;
    std::chrono::milliseconds m_staleAge = kDefaultStaleAge;
    PercentSource m_percent;
    std::mt19937 m_random;
    // By id, which is the order of admission.
    std::map<uint64_t, Entry> m_mapEntries;
    std::map<CStdStr, int> m_mapAddress;
    uint64_t m_nNextId = 1;
};
