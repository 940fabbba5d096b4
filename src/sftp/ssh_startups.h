#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>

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
// What gives way is what is idle. A connection makes progress while its client's bytes arrive
// (the kernel's count of the socket, read when a place is sought) or it steps through the key
// exchange; one that made progress within the idle age never gives way to anyone, so a client on
// a slow link keeps its place for as long as its login goes on. A connection whose client has
// sent nothing at all has made no progress, however young. At `full`, the places of connections
// not making progress are shared by the server's one fair share, address blocks (IPv4 /24, IPv6
// /48) first, then the addresses within a block: a newcomer holding less than an equal part takes
// the place of the idlest such connection of the address holding the most within the block
// holding the most, and where every address holds as little, of the idlest of all (a bare
// connection that read the banner and sent nothing for longest), never the one that came first
// or whose address sorts first. So strangers churning fresh addresses push out each other's silent
// connections, never a user's that is logging in.
//
// A newcomer that finds the pool full of connections making progress may wait for a place
// instead of being refused at once: it asks again every little while, for at most the longest
// wait, and gets the first place that is freed or falls idle that it asks for. Strangers who
// reconnect as fast as they can then ask no more often than a user who waits, and so take no
// more of the places that fall idle. The waiting newcomers are bounded too.
//
// A connection is stuck once it has made no progress for the stale age while its client has
// sent nothing, or for the idle age after it did, unless it has begun to authenticate (a person
// may be typing the password): a client that talks has begun long before.
//
// Each connection that ends without a login (timed out, refused its password) adds to its
// address's penalty, which runs down as time passes; while much of it is left, the address is
// held back. One that gave way to another adds nothing: it was not its address's doing.
// Penalties stay per address: a block's flood already costs only the block, and its other users
// should not be held back for it.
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
    // A client that talks sends its identification at once: one that has sent nothing for this
    // long is stuck.
    static constexpr std::chrono::milliseconds kDefaultStaleAge{1000};
    // Longer than any step of a login over a slow link takes (a round trip of a second and the
    // server's own work), so that a connection making progress is never taken for idle.
    static constexpr std::chrono::milliseconds kDefaultIdleAge{2000};
    // What one connection ending without a login adds to its address's penalty, how much must be
    // left for the address to be held back, and the most that is kept.
    static constexpr std::chrono::milliseconds kPenaltyPerEnd{5000};
    static constexpr std::chrono::milliseconds kHoldBackFrom{15000};
    static constexpr std::chrono::milliseconds kMostPenalty{120000};
    // Addresses with a penalty remembered at once; past it the one whose penalty ends first goes.
    static constexpr size_t kMaxPenalised = 4096;
    // How long a newcomer waits for a place of a full pool at most, and how often it asks: a
    // connection falls idle within the idle age, and the client waits for the server's
    // identification far longer.
    static constexpr std::chrono::milliseconds kLongestWait{5000};
    static constexpr std::chrono::milliseconds kAskAgainAfter{50};

    // Why a connection gave way to a newcomer.
    enum class GiveWay {
        // In its key exchange without progress.
        StuckInKeyExchange,
        // Past its key exchange without an authentication request for the idle age.
        SilentAfterKeyExchange,
        // Its address held more than its share once the pool was busy.
        BeyondAddressShare,
        // The pool was full; its address block held the most.
        BusiestBlock,
        // The pool was full; its address held the most of the newcomer's block.
        BusiestAddress,
        // The pool was full, every holder held as little as the newcomer would, and it had been
        // idle longest.
        IdlestOfEqualHolders,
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
        // The pool is full, and the newcomer waits for a place: it asks again with its turn.
        Waiting,
    };

    // Asked to end a connection that gives way; called without the budget's lock held.
    using DropFunction = std::function<void(GiveWay)>;
    // A number from 0 to 99.
    using PercentSource = std::function<int()>;
    using TimeSource = std::function<Clock::time_point()>;
    // When the client's bytes last arrived; none when it has sent none. Called with the budget's
    // lock held, as long as the connection holds its place.
    using ArrivalProbe = std::function<std::optional<Clock::time_point>()>;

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
    // A newcomer's leave to wait for a place of a full pool; given back when released or
    // destroyed.
    class Turn : public CBudgetTicket<CSshStartups, uint64_t> {
    public:
        Turn() = default;

    private:
        friend class CSshStartups;
        Turn(CSshStartups* owner, uint64_t id) : CBudgetTicket(owner, id) {}
    };

    explicit CSshStartups(Limits limits = kDefaultLimits, PercentSource percent = {},
                          TimeSource now = {});

    // An empty ticket when the newcomer is refused; why receives the reason. Without a probe the
    // connection's progress is its steps alone. With turn, a newcomer the full pool refuses may
    // wait: why is then Waiting and turn holds its leave, with which it asks again (turn goes
    // once it gets a place); none is given when as many wait as may.
    Ticket Admit(const CStdStr& address, DropFunction drop, Refusal& why,
                 ArrivalProbe arrivals = {}, Turn* turn = nullptr);
    int Waiting();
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
        Clock::time_point admitted;
        Phase phase = Phase::KeyExchange;
        // When the last phase began; none before the first step.
        std::optional<Clock::time_point> stepped;
        bool excused = false;
        DropFunction drop;
        ArrivalProbe arrivals;
        // What the probe told in the admission decision numbered probed_in: each decision asks
        // each connection once.
        mutable std::optional<Clock::time_point> arrived;
        mutable uint64_t probed_in = 0;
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
    // The last time the connection made progress; none when its client has sent nothing yet.
    std::optional<Clock::time_point> LastProgress(const Entry& entry) const;
    // How long the connection has been quiet: since its last progress, or since it came.
    Clock::duration Quiet(const Entry& entry, Clock::time_point now) const;
    // Whether it made progress within the idle age: then it gives way to no one.
    bool MakesProgress(const Entry& entry, Clock::time_point now) const;
    bool IsStuck(const Entry& entry, Clock::time_point now) const;
    // Of the entries that qualifies accepts, the idlest (the first admitted of equals);
    // m_mapEntries.end() when none.
    template <typename Qualifies>
    Entries::iterator Idlest(Clock::time_point now, const Qualifies& qualifies);
    // The roll of the early drop, once `start` are pending.
    bool EarlyDrop(int pending);
    // How many newcomers may wait for a place at once: half as many as the pool holds.
    size_t MostWaiting() const;
    // Removes the idlest stuck entry, of the owner or else of any owner; empty when there is
    // none.
    Giving TakeStuck(const CShareOwner* owner, Clock::time_point now);
    // Removes the idlest connection not making progress of the address holding the most beyond
    // its share; empty when no address beyond its share has one.
    Giving TakeBeyondShare(Clock::time_point now);
    // In a full pool, removes the idlest connection not making progress of the owners as heavy
    // as the one the share names to give way to the newcomer; empty when none does.
    Giving TakeForNewcomer(const CShareOwner& newcomer, Clock::time_point now);
    // Removes the entry of a connection that gives way, and returns its drop function (one that
    // does nothing when it had none). Its address earns no penalty.
    DropFunction Take(Entries::iterator entry);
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
    // The ids of the turns of newcomers waiting for a place.
    std::set<uint64_t> m_setWaiting;
    // Numbers the admission decisions, so that each asks each connection's probe once.
    uint64_t m_nDecision = 0;
    // The pending connections by address block and address.
    CFairShare m_share;
    // When each penalised address's penalty has run down.
    std::map<CStdStr, Clock::time_point> m_mapPenaltyEnd;
    uint64_t m_nNextId = 1;
};
