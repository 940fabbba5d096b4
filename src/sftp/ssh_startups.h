#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>

#include "core/budget_ticket.h"
#include "core/fair_share.h"
#include "core/std_string.h"

// The SSH connections that have not logged in yet, counted apart from the running sessions so
// that sockets which never speak cannot take the sessions' places.
//
// Below `start` pending connections every newcomer is admitted; from there on the pool is busy.
// One address (an IPv6 client by its /64) then has a share of `per_address` places: an address at
// its share, or held back, gets a place only in place of one of its own stuck connections. Any
// other newcomer first takes a place that an address holds beyond its share (taken while the pool
// was not busy, so that a client opening many sessions at once gets in). Failing that, it is
// refused like OpenSSH's MaxStartups "start:rate:full", with a chance that grows from `rate`
// percent to 100 at `full`, unless a stuck connection of any address gives way to it; but a
// newcomer of an address that holds no place and is not held back is never dropped early.
//
// At `full`, when none is stuck, the places are shared by the server's one fair share, address
// blocks (IPv4 /24, IPv6 /48) first, then the addresses within a block: a newcomer holding less
// than an equal part takes the place of the oldest connection of the address holding the most
// within the block holding the most, and where every address holds as little, of the one that
// came first, never the one whose address sorts first. So strangers with many addresses of one
// block push out only their own block's connections, and strangers each in a block of their own
// push out a user's connection only once every one that came before it has gone.
//
// A connection is stuck once it has been in its key exchange for the stale age, or past it
// without an authentication request for the idle age: a client that talks has begun long before,
// so silent sockets, and connections that only exchange keys, keep no client out, while the
// slower handshakes of a client that opens many sessions at once on a loaded machine are never
// pushed out by its own later ones.
//
// Each connection that ends without a login (given way, timed out, refused its password) adds
// to its address's penalty, which runs down as time passes; while much of it is left, the address
// is held back. Penalties stay per address: a block's flood already costs only the block, and
// its other users should not be held back for it.
class CSshStartups {
public:
    using Clock = std::chrono::steady_clock;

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
    // A client sends its first authentication request as soon as the keys are in force; a person
    // is asked for the password only after it.
    static constexpr std::chrono::milliseconds kDefaultIdleAge{5000};
    // What one connection ending without a login adds to its address's penalty, how much must be
    // left for the address to be held back, and the most that is kept.
    static constexpr std::chrono::milliseconds kPenaltyPerEnd{5000};
    static constexpr std::chrono::milliseconds kHoldBackFrom{15000};
    static constexpr std::chrono::milliseconds kMostPenalty{120000};
    // Addresses with a penalty remembered at once; past it the one whose penalty ends first goes.
    static constexpr size_t kMaxPenalised = 4096;

    // Why a connection gave way to a newcomer.
    enum class GiveWay {
        // In its key exchange for the stale age.
        StuckInKeyExchange,
        // Past its key exchange without an authentication request for the idle age.
        SilentAfterKeyExchange,
        // Its address held more than its share once the pool was busy.
        BeyondAddressShare,
        // The pool was full; its address block held the most.
        BusiestBlock,
        // The pool was full; its address held the most of the newcomer's block.
        BusiestAddress,
        // The pool was full, every holder held as little as the newcomer would, and it came
        // first.
        FirstOfEqualHolders,
    };
    // Why a newcomer was refused.
    enum class Refusal {
        None,
        // The pool was full and no connection gave way.
        Full,
        // The pool was busy and the newcomer's address holds a place: dropped early.
        EarlyDrop,
        // The address holds its share, and none of its connections is stuck.
        Address,
        // The address is held back, and none of its connections is stuck.
        HeldBack,
    };

    // Asked to end a connection that gives way; called without the budget's lock held.
    using DropFunction = std::function<void(GiveWay)>;
    // A number from 0 to 99.
    using PercentSource = std::function<int()>;
    using TimeSource = std::function<Clock::time_point()>;

    // Gives its place back when released or destroyed.
    class Ticket : public CBudgetTicket<CSshStartups, uint64_t> {
    public:
        Ticket() = default;
        // The connection's keys are in force; it is now awaited to authenticate.
        void KeysExchanged();
        // The client has asked to authenticate: from now on the connection is not stuck.
        void AuthenticationBegun();
        // Its end adds nothing to its address's penalty: it has logged in, or the server turned
        // it away for want of a running session's place.
        void Excuse();

    private:
        friend class CSshStartups;
        Ticket(CSshStartups* owner, uint64_t id) : CBudgetTicket(owner, id) {}
    };

    explicit CSshStartups(Limits limits = kDefaultLimits, PercentSource percent = {},
                          TimeSource now = {});

    // An empty ticket when the newcomer is refused; why receives the reason.
    Ticket Admit(const CStdStr& address, DropFunction drop, Refusal& why);
    int Pending();
    // Whether the address is held back now.
    bool HeldBack(const CStdStr& address);
    void SetLimits(Limits limits);
    void SetStaleAge(std::chrono::milliseconds age);
    void SetIdleAge(std::chrono::milliseconds age);
    void ForgetPenalties();

    // The budget of the process's SSH connections.
    static CSshStartups& Process();

private:
    enum class Phase { KeyExchange, KeysExchanged, Authenticating };
    struct Entry {
        // The address block and the address.
        CShareOwner owner;
        // When the phase began.
        Clock::time_point since;
        Phase phase = Phase::KeyExchange;
        bool excused = false;
        DropFunction drop;
    };
    using Entries = std::map<uint64_t, Entry>;
    // A connection taken out of the pool for a newcomer: how to end it, and why.
    struct Giving {
        DropFunction drop;
        GiveWay reason = GiveWay::StuckInKeyExchange;

        explicit operator bool() const { return static_cast<bool>(drop); }
    };

    static CFairShare::Limits ShareLimits(Limits limits);
    Clock::time_point Now() const;
    bool IsHeldBack(const CStdStr& address, Clock::time_point now) const;
    bool IsStuck(const Entry& entry, Clock::time_point now) const;
    // The roll of the early drop, once `start` are pending.
    bool EarlyDrop(int pending);
    // Removes the oldest stuck entry, of the owner or else of any owner; empty when there is
    // none.
    Giving TakeStuck(const CShareOwner* owner, Clock::time_point now);
    // Removes a connection of the address holding the most beyond its share (its oldest stuck
    // one, else its youngest still in its key exchange); empty when no address is beyond its
    // share.
    Giving TakeBeyondShare(Clock::time_point now);
    // In a full pool, removes the oldest connection of the owner the share names to give way to
    // the newcomer; empty when none does.
    Giving TakeForNewcomer(const CShareOwner& newcomer, Clock::time_point now);
    // Removes the entry, adds to its address's penalty unless excused, and returns its drop
    // function (one that does nothing when it had none).
    DropFunction Take(Entries::iterator entry, Clock::time_point now);
    void Remove(Entries::iterator entry);
    void Penalise(const CStdStr& address, Clock::time_point now);
    friend CBudgetTicket<CSshStartups, uint64_t>;
    static void GiveBack(CSshStartups& owner, uint64_t id) { owner.Leave(id); }
    void Leave(uint64_t id);
    void Mark(uint64_t id, Phase phase);
    void MarkExcused(uint64_t id);

    std::mutex m_mutex;
    Limits m_limits;
    std::chrono::milliseconds m_staleAge = kDefaultStaleAge;
    std::chrono::milliseconds m_idleAge = kDefaultIdleAge;
    PercentSource m_percent;
    TimeSource m_now;
    std::mt19937 m_random;
    // By id, which is the order of admission.
    Entries m_mapEntries;
    // The pending connections by address block and address.
    CFairShare m_share;
    // When each penalised address's penalty has run down.
    std::map<CStdStr, Clock::time_point> m_mapPenaltyEnd;
    uint64_t m_nNextId = 1;
};
