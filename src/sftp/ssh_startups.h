#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <vector>

#include "core/budget_ticket.h"
#include "core/fair_share.h"
#include "core/std_string.h"
#include "core/waiting_line.h"

// Who asks for a place among the SSH connections logging in, beside its address.
struct CSshArrival {
    // The domain of the port the client came to.
    CStdStr domain;
    // The client has sent its whole identification line.
    bool identified = true;
    // Called, without the budget's lock, when the newcomer is let in or told to wait (not when
    // refused): the server answers it as a client expects at once, with its identification, so
    // that no client gives up on a silent server while it waits. It may be called again when the
    // newcomer asks again.
    std::function<void()> answer;
};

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
// What gives way is what is idle, and progress is judged by stage, never by bytes: a byte that
// completes no step (a partial line, an SSH_MSG_IGNORE) is no progress, so a trickle keeps no
// place. A connection is at work while it makes each step of its login within its stage's
// deadline: the client's identification within the stale age of its place being given, then the
// key exchange's init, its end (NEWKEYS), the service request and the first authentication
// request each within the idle age of the step before. One that has asked to authenticate
// ("none" included) is at work for a person's time to type the password from then on, whatever
// it sends or does not send meanwhile; so is one the server is answering, or whose client's bytes
// wait unread by the server (the server, not the client, is behind). A connection at work gives
// way only where its owner holds more than an equal part (below); past its deadline it is stuck.
//
// At `full`, the places are shared by the server's one fair share: by domain (the listener the
// client came to) first, so that strangers on one domain's port leave every other domain its
// part, then by address block (IPv4 /24, IPv6 /48), then by address within the block. Stuck
// connections go first: of a domain holding more than an equal part of the pool while the
// newcomer's holds less; else, within the newcomer's domain, the idlest stuck connection (the one
// furthest past its deadline) of the address holding the most within the block holding the most,
// and where every address holds as little, of the idlest of all, never the one that came first or
// whose address sorts first; else the idlest stuck connection of any domain. Where none is stuck,
// fairness still holds over work: a domain holding more than an equal part of the pool gives up
// its connection moving least (of its heaviest block and address) to a newcomer of a domain
// holding less, and within the newcomer's domain a block (or an address of its block) holding
// more than an equal part of the domain's places, and more than the newcomer's would then hold,
// gives one up to it. An owner within its equal part keeps its connections at work, so strangers
// churning fresh addresses, one place each, push out only each other's stuck connections.
//
// A newcomer that finds the pool full of connections at work may wait for a place instead of
// being refused at once, but only as an SSH client does: once it has sent its identification line
// (which a client sends at once). Until then it holds no place in the line (the session gives it
// up kIdentificationAge after it connected). The line keeps the order of arrival. At every
// decision (a newcomer's, or a waiter's asking again every little while) a place that frees or
// falls idle goes to the first in line of its domain and is kept for it until it comes for it,
// never to one of the domain that came after it, so strangers who reconnect as fast as they can
// come after a newcomer already waiting. Each domain has a line of its own, twice as long as the
// pool, shared by address block and address: when it is full, a newcomer of a block waiting with
// less than an equal part takes the line's place of the latest arrival of the block (then
// address) waiting with the most, which is refused as it would have been without a line.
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
    // of connections logging in stay bounded by `full`. The process sizes the pool from its
    // open-file limit (LimitsFor); these are the limits of 1,024 open files.
    static constexpr Limits kDefaultLimits{64, 30, 128, 10};
    // The most places however many files the process may open: each costs a thread and the SSH
    // library's state of a login.
    static constexpr int kMostPlaces = 1024;
    // A newcomer that finds the pool full and has not sent its identification this long after it
    // connected is no client: it leaves without a place in the line.
    static constexpr std::chrono::milliseconds kIdentificationAge{2000};
    // A client that talks sends its identification at once: one that has sent none this long
    // after its place was given is stuck.
    static constexpr std::chrono::milliseconds kDefaultStaleAge{1000};
    // Longer than any step of a login over a slow link takes (a round trip of a second and the
    // server's own work), so that a connection making its steps is never taken for idle.
    static constexpr std::chrono::milliseconds kDefaultIdleAge{2000};
    // A person's time to type a password after the client asked to authenticate.
    static constexpr std::chrono::milliseconds kDefaultTypingGrace{30000};
    // What one connection ending without a login adds to its address's penalty, how much must be
    // left for the address to be held back, and the most that is kept.
    static constexpr std::chrono::milliseconds kPenaltyPerEnd{5000};
    static constexpr std::chrono::milliseconds kHoldBackFrom{15000};
    static constexpr std::chrono::milliseconds kMostPenalty{120000};
    // Addresses with a penalty remembered at once; past it the one whose penalty ends first goes.
    static constexpr size_t kMaxPenalised = 4096;
    // How long a newcomer waits for a place of a full pool at most, and how often it asks. A
    // connection the client keeps at work is stuck by the end of its stages' deadlines (the stale
    // age, four idle ages and the typing grace), so the first in line gets a place within it
    // unless the server itself is behind.
    static constexpr std::chrono::milliseconds kLongestWait{40000};
    static constexpr std::chrono::milliseconds kAskAgainAfter{50};

    // The steps of a login the server sees, in their order.
    enum class Stage {
        // Admitted; nothing complete has come yet.
        Connected,
        // The client's identification line.
        Identified,
        // Its key exchange init (KEXINIT).
        KeyExchange,
        // Its NEWKEYS: the keys are in force.
        KeysExchanged,
        // Its request for the authentication service.
        ServiceRequested,
        // Its first authentication request, "none" included.
        Authenticating,
    };

    // Why a connection gave way to a newcomer.
    enum class GiveWay {
        // Stuck before its key exchange ended.
        StuckInKeyExchange,
        // Past its key exchange without an authentication request in time.
        SilentAfterKeyExchange,
        // Still authenticating past the typing grace.
        AuthenticationOverran,
        // The pool was full, its domain held more than an equal part of it, and the newcomer's
        // domain less: it was the connection moving least of its domain's heaviest address.
        BusiestDomain,
        // The pool was full and none was stuck: at work, its address block held more than an
        // equal part of its domain's places, and it was the block's connection moving least.
        BlockOverEqualPart,
        // As above, its address holding more than an equal part of its block's places.
        AddressOverEqualPart,
        // Its address held more than its share once the pool was busy.
        BeyondAddressShare,
        // The pool was full; its address block held the most.
        BusiestBlock,
        // The pool was full; its address held the most of the newcomer's block.
        BusiestAddress,
        // The pool was full, every holder held as little as the newcomer would, and it was the
        // furthest past its stage's deadline.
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
        // The pool is full, and the newcomer has not sent its identification: it may wait for a
        // place once it has, and asks again then.
        Unidentified,
    };
    using Arrival = CSshArrival;

    // Asked to end a connection that gives way; called without the budget's lock held.
    using DropFunction = std::function<void(GiveWay)>;
    // A number from 0 to 99.
    using PercentSource = std::function<int()>;
    using TimeSource = std::function<Clock::time_point()>;
    // Whether the client's bytes wait unread by the server now. Called with the budget's lock
    // held, as long as the connection holds its place.
    using BacklogProbe = std::function<bool()>;

    // Gives its place back when released or destroyed.
    class Ticket : public CBudgetTicket<CSshStartups, uint64_t> {
    public:
        Ticket() = default;
        // The client made the step that begins the stage; an earlier or repeated step is none.
        void Reached(Stage stage);
        // The server is answering the client's last step (checking its password, waiting for a
        // running session's place): meanwhile the connection is at work, whatever its deadline.
        void Answering(bool answering);
        // Its end adds nothing to its address's penalty: it has logged in, or the server turned
        // it away for want of a running session's place.
        void Excuse();

    private:
        friend class CSshStartups;
        Ticket(CSshStartups* owner, uint64_t id) : CBudgetTicket(owner, id) {}
    };
    // A newcomer's place in the line of those waiting for a place of a full pool.
    using Turn = CWaitingTurn<CSshStartups>;

    explicit CSshStartups(Limits limits = kDefaultLimits, PercentSource percent = {},
                          TimeSource now = {});

    // An empty ticket when the newcomer is refused; why receives the reason. With turn, a
    // newcomer the full pool refuses may wait: why is then Waiting and turn holds its place in
    // the line, with which it asks again (turn goes once it gets a place, or is refused); none is
    // given when the line is full for it, nor to a newcomer that has not identified itself (why
    // is then Unidentified).
    Ticket Admit(const CStdStr& address, DropFunction drop, Refusal& why, BacklogProbe backlog = {},
                 Turn* turn = nullptr, const Arrival& arrival = {});
    int Waiting();
    int Pending();
    // Whether the address is held back now.
    bool HeldBack(const CStdStr& address);
    void SetLimits(Limits limits);
    void SetStaleAge(std::chrono::milliseconds age);
    void SetIdleAge(std::chrono::milliseconds age);
    void SetTypingGrace(std::chrono::milliseconds grace);
    void ForgetPenalties();

    // The limits of a process that may open open_files files: an eighth of them, from 128 (the
    // default limits) to kMostPlaces places, busy from half of them on.
    static Limits LimitsFor(size_t open_files);

    // The budget of the process's SSH connections.
    static CSshStartups& Process();

private:
    // Who holds or asks for a place: the domain, and the address block and address.
    struct Holder {
        std::string domain;
        CShareOwner owner;
    };
    struct Entry {
        std::string domain;
        // The address block and the address.
        CShareOwner owner;
        Stage stage = Stage::Connected;
        // When the stage began: the admission for the first.
        Clock::time_point stepped;
        bool excused = false;
        bool answering = false;
        // Given to a waiter that has not come for it yet: the server's turn.
        bool kept = false;
        DropFunction drop;
        BacklogProbe backlog;
        // What the probe told in the admission decision numbered probed_in: each decision asks
        // each connection once.
        mutable bool behind = false;
        mutable uint64_t probed_in = 0;
    };
    using Entries = std::map<uint64_t, Entry>;
    // A connection taken out of the pool for a newcomer: how to end it, and why.
    struct Giving {
        DropFunction drop;
        GiveWay reason = GiveWay::StuckInKeyExchange;

        explicit operator bool() const { return static_cast<bool>(drop); }
    };
    // A newcomer waiting in line, with what its connection's entry will need.
    struct Waiter {
        Holder holder;
        DropFunction drop;
        BacklogProbe backlog;
    };
    // What the line decided for a waiter that has not come for it yet: the place kept for it, or
    // why it has none.
    struct Decided {
        uint64_t entry = 0;
        Refusal refused = Refusal::Full;
    };

    static CFairShare::Limits ShareLimits(Limits limits);
    // The line holds twice as many as the pool, and at least one.
    static size_t LineCapacity(Limits limits);
    Clock::time_point Now() const;
    bool IsHeldBack(const CStdStr& address, Clock::time_point now) const;
    // How long the connection's stage may last without its next step.
    std::chrono::milliseconds Deadline(const Entry& entry) const;
    // How far past its stage's deadline the connection is; zero or less while within it.
    Clock::duration Overdue(const Entry& entry, Clock::time_point now) const;
    // The server is answering the client, or has its bytes unread.
    bool ServerOwes(const Entry& entry) const;
    // Past its stage's deadline, and the client's turn: it may give way.
    bool IsStuck(const Entry& entry, Clock::time_point now) const;
    // Of the stuck entries that qualifies accepts, the one furthest past its deadline (the first
    // admitted of equals); m_mapEntries.end() when none.
    template <typename Qualifies>
    Entries::iterator Idlest(Clock::time_point now, const Qualifies& qualifies);
    // Of the entries that qualifies accepts, stuck or at work, the one moving least: one the
    // server owes nothing before one it does, then the furthest past (or nearest to) its
    // deadline; never a place kept for a waiter. m_mapEntries.end() when none.
    template <typename Qualifies>
    Entries::iterator MovingLeast(Clock::time_point now, const Qualifies& qualifies);
    // The share of the domain's places by address block and address, sized to what the domain
    // holds, whose equal holders give way to a newcomer where stuck_only (an idle connection goes
    // for anyone) and not where a connection at work gives way.
    CFairShare& DomainShare(const std::string& domain, bool stuck_only);
    // The roll of the early drop, once `start` are pending.
    bool EarlyDrop(int pending);
    // Removes the idlest stuck entry, of the owner or else of any owner; empty when there is
    // none.
    Giving TakeStuck(const CShareOwner* owner, Clock::time_point now);
    // Removes the idlest stuck connection of the address holding the most beyond its share;
    // empty when no address beyond its share has one.
    Giving TakeBeyondShare(Clock::time_point now);
    // In a full pool, removes the connection that gives way to the newcomer: a stuck one the
    // share names, by domain, then within the newcomer's domain by block and address; any stuck
    // one; else one at work of an owner holding more than an equal part. Empty when none does.
    Giving TakeForNewcomer(const Holder& newcomer, Clock::time_point now);
    // The stuck connection of a domain above its part, or of the owners within the newcomer's
    // domain as heavy as the one the share names.
    Giving TakeStuckByShare(const Holder& newcomer, Clock::time_point now);
    // The connection at work moving least of a domain, block or address above its equal part.
    Giving TakeOverPart(const Holder& newcomer, Clock::time_point now);
    // Removes the entry of a connection that gives way, and returns its drop function (one that
    // does nothing when it had none). Its address earns no penalty.
    DropFunction Take(Entries::iterator entry);
    void Remove(Entries::iterator entry);
    // Whether the owner may have a place now (waited: its turn in the line has come): true with
    // the connection that gives way to it, if any; false with the refusal.
    bool Decide(const Holder& holder, Clock::time_point now, bool waited, Giving& giving,
                Refusal& why);
    // Gives the owner a place (kept for a waiter until it comes for it); its entry's id.
    uint64_t Place(const Holder& holder, DropFunction drop, BacklogProbe backlog,
                   Clock::time_point now, bool kept = false);
    // Gives places to the waiters from the front of each domain's line while there are places
    // for them, and refuses those refused for another reason than a full pool; the connections
    // that give way are added to givings.
    void Serve(Clock::time_point now, std::vector<Giving>& givings);
    // The earliest time a connection passes its stage's deadline; now when one has passed it and
    // is not stuck only because the server owes it.
    Clock::time_point NextDeadline(Clock::time_point now) const;
    // Puts the newcomer at the back of the line; one it pushes out is refused when it next asks.
    // False when the line is full for it.
    bool JoinLine(uint64_t id, Waiter waiter);
    void LeaveLine(uint64_t id);
    void Penalise(const CStdStr& address, Clock::time_point now);
    friend CBudgetTicket<CSshStartups, uint64_t>;
    static void GiveBack(CSshStartups& owner, uint64_t id) { owner.Leave(id); }
    void Leave(uint64_t id);
    void Mark(uint64_t id, Stage stage);
    void MarkAnswering(uint64_t id, bool answering);
    void MarkExcused(uint64_t id);

    std::mutex m_mutex;
    Limits m_limits;
    std::chrono::milliseconds m_staleAge = kDefaultStaleAge;
    std::chrono::milliseconds m_idleAge = kDefaultIdleAge;
    std::chrono::milliseconds m_typingGrace = kDefaultTypingGrace;
    PercentSource m_percent;
    TimeSource m_now;
    std::mt19937 m_random;
    // By id, which is the order of admission.
    Entries m_mapEntries;
    // Each domain's line of newcomers waiting for a place, and the waiters of all by the id of
    // their turn, which is their order of arrival.
    std::map<std::string, CWaitingLine> m_mapLines;
    std::map<uint64_t, Waiter> m_mapWaiting;
    // By the id of their turn.
    std::map<uint64_t, Decided> m_mapDecided;
    // Numbers the admission decisions, so that each asks each connection's probe once.
    uint64_t m_nDecision = 0;
    // Counts what may free a place (a connection gone or taken, the server no longer answering
    // one, new limits); the count at the last look at the lines, and until when that look holds.
    uint64_t m_nChanges = 0;
    uint64_t m_nChangesServed = 0;
    Clock::time_point m_servedUntil;
    // The pending connections by address block and address, of all domains (an address's share
    // of a busy pool), by domain, and of each domain by block and address.
    CFairShare m_share;
    CFairShare m_domainShare;
    std::map<std::string, CFairShare> m_mapDomainShares;
    // When each penalised address's penalty has run down.
    std::map<CStdStr, Clock::time_point> m_mapPenaltyEnd;
    uint64_t m_nNextId = 1;
};
